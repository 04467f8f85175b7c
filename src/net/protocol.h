// The agent's side of the wire protocol: frame builders, the exact JSON text
// of a frame, and the rules by which a received message becomes a frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace dorvane {

inline constexpr int PROTOCOL_VERSION = 1;
// Most samples in one metrics frame; also the page size of buffer reads.
inline constexpr int MAX_SAMPLES_PER_FRAME = 100;

// Frame types, agent to backend.
inline constexpr std::string_view TYPE_AUTH = "auth";
inline constexpr std::string_view TYPE_HEARTBEAT = "heartbeat";
inline constexpr std::string_view TYPE_METRICS = "metrics";
inline constexpr std::string_view TYPE_COMMAND_ACK = "command_ack";
inline constexpr std::string_view TYPE_COMMAND_RESULT = "command_result";
// Frame types, backend to agent.
inline constexpr std::string_view TYPE_AUTH_OK = "auth_ok";
inline constexpr std::string_view TYPE_AUTH_ERROR = "auth_error";
inline constexpr std::string_view TYPE_HEARTBEAT_ACK = "heartbeat_ack";
inline constexpr std::string_view TYPE_METRICS_ACK = "metrics_ack";
inline constexpr std::string_view TYPE_COMMAND = "command";

// The status of a command_result.
inline constexpr std::string_view RESULT_SUCCESS = "success";
inline constexpr std::string_view RESULT_ERROR = "error";
inline constexpr std::string_view RESULT_TIMEOUT = "timeout";
inline constexpr std::string_view RESULT_UNSUPPORTED = "unsupported";
inline constexpr std::string_view RESULT_REBOOTING = "rebooting";

// A frame that cannot be written, or a received message that is not a frame.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The `check` member of a successful apt_check result. Its
// `upgradable_count` is the number of names in `upgradable`, so it is
// derived when the frame is built rather than stored.
struct CheckPayload {
  std::vector<std::string> upgradable;
  bool reboot_required = false;
  std::vector<std::string> reboot_pkgs;
};

// The builders return frame objects with their members in wire order; those
// with a `sent_at` member stamp it with iso_utc_now() when called.
Value build_auth(std::string_view agent_id, std::string_view api_key,
                 std::string_view agent_version, std::string_view hostname,
                 const std::vector<std::string>& capabilities);

Value build_heartbeat(std::string_view agent_id, double uptime_sec);

// `samples` holds sample objects, oldest first.
Value build_metrics(std::string_view agent_id, std::int64_t seq, List samples,
                    bool buffered = false);

Value build_command_ack(std::string_view command_id, std::string_view agent_id);

// Absent optionals are written as null; `check`, when given, is the last
// member, and is left out entirely otherwise.
Value build_command_result(std::string_view command_id, std::string_view agent_id,
                           std::string_view status,
                           std::optional<std::int64_t> exit_code = std::nullopt,
                           std::string_view output = "",
                           std::optional<std::string> started_at = std::nullopt,
                           std::optional<std::string> finished_at = std::nullopt,
                           const std::optional<CheckPayload>& check = std::nullopt);

// The wall clock now as UTC timestamp text.
std::string iso_utc_now();

// The frame as compact, pure-ASCII JSON text.
std::string serialize(const Value& frame);

// One received message (`binary` for a binary message, whose bytes are first
// decoded from UTF-8, UTF-16 or UTF-32) as a frame object with a `type` member.
Value parse_message(std::string_view data, bool binary);

// Consecutive runs of at most `max_per_frame` elements, in order.
template <typename T>
std::vector<std::vector<T>> chunk_samples(const std::vector<T>& samples,
                                          int max_per_frame = MAX_SAMPLES_PER_FRAME) {
  if (max_per_frame <= 0) throw std::invalid_argument("max_per_frame must be positive");
  const auto step = static_cast<size_t>(max_per_frame);
  std::vector<std::vector<T>> runs;
  runs.reserve((samples.size() + step - 1) / step);
  for (size_t start = 0; start < samples.size(); start += step) {
    const size_t end = std::min(samples.size(), start + step);
    runs.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(start),
                      samples.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return runs;
}

}  // namespace dorvane
