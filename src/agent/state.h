// The running agent's own state, as it keeps it in a small JSON file beside
// its buffer for `dorvane-agent status` (and, in short, for the service
// manager's status line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/value.h"

namespace dorvane {

// How often the running agent replaces its state file.
inline constexpr double STATE_INTERVAL_SEC = 5.0;
// A state file older than this means the agent's loop has stopped turning.
inline constexpr double STATE_STALE_SEC = 30.0;

// Exit statuses of `status` (the LSB convention for init scripts).
inline constexpr int STATUS_DELIVERING = 0;
inline constexpr int STATUS_NOT_DELIVERING = 1;
inline constexpr int STATUS_NOT_RUNNING = 3;
inline constexpr int STATUS_UNKNOWN = 4;

// Where the connection to the backend stands.
inline constexpr std::string_view CONNECTION_CONNECTING = "connecting";
inline constexpr std::string_view CONNECTION_CONNECTED = "connected";
inline constexpr std::string_view CONNECTION_RETRYING = "retrying";
inline constexpr std::string_view CONNECTION_NONE = "none";  // the agent keeps no backend session

struct AgentState {
  struct CollectorState {
    std::string name;
    double last_duration_sec = 0.0;
    std::optional<std::string> last_failure;
  };
  struct CommandState {
    std::string id;
    std::string name;
    std::string result;  // "received", "accepted", then the result's status
    std::optional<std::int64_t> exit_code;
    double at = 0.0;  // wall clock of the last change
  };
  struct RemoteWriteState {
    std::string url;
    std::optional<std::int64_t> pending;  // samples not yet pushed
    std::optional<double> oldest_pending_age_sec;
    std::uint64_t sent = 0;  // points
    std::uint64_t failed = 0;
    std::uint64_t dropped_too_old = 0;
    std::uint64_t dropped_rejected = 0;
    bool failing = false;
  };

  std::int64_t pid = 0;
  std::string version;
  double started_at = 0.0;  // wall clock, as every time below
  std::string connection{CONNECTION_CONNECTING};
  double connection_since = 0.0;
  std::string url;
  std::optional<std::string> last_error;
  std::optional<double> last_error_at;
  std::optional<double> last_send;
  std::optional<std::int64_t> rows_queued;  // none when the buffer could not count
  std::int64_t samples_sent = 0;
  std::int64_t samples_dropped = 0;
  std::int64_t rows_evicted = 0;
  bool buffer_failing = false;
  std::vector<CollectorState> collectors;
  std::optional<CommandState> last_command;
  double updated_at = 0.0;
  std::optional<RemoteWriteState> remote_write;
};

// "{buffer path}.state"
std::filesystem::path state_file_path(const std::filesystem::path& buffer_path);

// The JSON document of the state file (times as UTC timestamp text). Texts
// that are not valid UTF-8 (a host's bytes in a failure) are repaired, each
// malformed sequence becoming U+FFFD, so the document always has a JSON form.
Value state_document(const AgentState& state);

// Replaces the file at `path` atomically (a temporary file in the same
// directory, written and renamed over it) with mode 0600.
// Throws std::system_error.
void write_state_file(const std::filesystem::path& path, const AgentState& state);

// The most a state file may hold; the agent's own stays far below it.
inline constexpr std::size_t STATE_FILE_MAX_BYTES = 64 * 1024;

// A state file that cannot be read safely: not a regular file (a symbolic
// link, a FIFO, a device) or larger than STATE_FILE_MAX_BYTES. The file
// sits in a directory of the service's user, and `status` runs as root.
class UnsafeStateFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document of a state file; nullopt when there is none. Opens the path
// without following a symbolic link and without waiting (a FIFO never
// blocks the reader), and reads only a regular file of at most
// STATE_FILE_MAX_BYTES: anything else throws UnsafeStateFile. Throws
// std::system_error when it cannot be read, std::runtime_error when it holds
// no state document.
std::optional<Value> read_state_file(const std::filesystem::path& path);

// One line: "connected to wss://host/ws/agent since 2026-03-01T14:03:05Z, 0 rows queued".
std::string short_status(const Value& document);

// What `status` concludes from a state document, whether its pid is alive
// and how many seconds ago the file was last replaced.
struct StatusVerdict {
  int exit_status = STATUS_NOT_RUNNING;
  std::string headline;  // "running, connected to ... , 0 rows queued"
};
StatusVerdict judge_status(const Value& document, bool pid_alive, double age_sec);

// The verdict's headline and the state's details, one item per line, for a
// person. Texts from outside the agent (the last error, a collector's
// failure, the last command's id and name: words of the backend and the
// host) are shown in literal form ('...' with escapes); the agent's own
// texts as they are, unless they hold a character that is not printable.
// Either way no line break, escape sequence or other control character
// from the state file reaches the terminal.
std::string describe_status(const Value& document, const StatusVerdict& verdict);

}  // namespace dorvane
