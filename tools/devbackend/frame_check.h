// The development backend's check of what an agent sends: every frame a text
// message of pure ASCII, of a kind the agent may send, with exactly its
// members in their order and of their JSON types, and metrics frames whose
// `seq` goes up within the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace dorvane::devbackend {

// The frames of the protocol by their names on the wire, and the most samples
// in one metrics frame, written out here rather than taken from the agent's
// protocol header: a name the agent gets wrong is then a frame this backend
// does not know, instead of one both sides agree on.
namespace wire {
// Agent to backend.
inline constexpr std::string_view TYPE_AUTH = "auth";
inline constexpr std::string_view TYPE_HEARTBEAT = "heartbeat";
inline constexpr std::string_view TYPE_METRICS = "metrics";
inline constexpr std::string_view TYPE_COMMAND_ACK = "command_ack";
inline constexpr std::string_view TYPE_COMMAND_RESULT = "command_result";
// Backend to agent.
inline constexpr std::string_view TYPE_AUTH_OK = "auth_ok";
inline constexpr std::string_view TYPE_AUTH_ERROR = "auth_error";
inline constexpr std::string_view TYPE_HEARTBEAT_ACK = "heartbeat_ack";
inline constexpr std::string_view TYPE_METRICS_ACK = "metrics_ack";
inline constexpr std::string_view TYPE_COMMAND = "command";

inline constexpr std::size_t MAX_SAMPLES_PER_FRAME = 100;
}  // namespace wire

class FrameChecker {
 public:
  // The rules `frame` (read from `raw`) breaks, each as one short text;
  // empty when it follows them all. One checker per session.
  std::vector<std::string> check(std::string_view raw, bool binary, const Value& frame);

 private:
  std::optional<std::int64_t> last_seq_;
};

}  // namespace dorvane::devbackend
