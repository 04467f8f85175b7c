// First-run setup: the pieces of the init command (cmd_init itself is
// declared with the other commands in cli.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/logging.h"
#include "core/value.h"

namespace dorvane {

// The user the packaged service runs as; init hands its files to this user.
inline constexpr std::string_view SERVICE_USER = "dorvane";

// A prompt that got no answer.
class PromptError : public std::runtime_error {
 public:
  enum class Kind {
    Aborted,     // end of input or an interrupt (Ctrl-C) at the prompt
    NoTerminal,  // hidden input asked for, but no controlling terminal to read it from
  };
  PromptError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A configuration file that could not be written; what() is the reason.
class ConfigWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The account that receives the files init writes.
struct FileOwner {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// Shows "{label}: " and returns the answer trimmed at both ends. Plain prompts
// use standard output and standard input; secret ones the controlling terminal
// with echo off. Throws PromptError.
std::string ask(std::string_view label, bool secret);

// The document init writes: agent, server, authentication, then the default
// intervals, collectors, buffer and logging sections.
Value build_config_dict(const std::string& agent_id, const std::string& websocket_url, const std::string& api_key);

// Writes the document as YAML with mode 0600 (and `owner`, when given) through
// a temporary file in the target's directory, so the path holds either its old
// content or the whole new file. Creates missing parent directories with mode
// 0700, or, with an `owner`, 0750 and the owner's group so that the service
// can reach the file; existing ones keep their mode. A symbolic link at the
// path is followed. Throws ConfigWriteError.
void write_config(const std::string& path, const Value& data, const std::optional<FileOwner>& owner = std::nullopt);

// The directory of the default buffer path, /var/lib/dorvane.
std::filesystem::path default_buffer_dir();

// Creates the buffer directory with its missing parents; each new one gets
// mode 0700 and, when given, `owner`; existing ones keep their mode and
// owner. A refusal is logged as a WARNING and is not an error.
void ensure_buffer_dir(Logger& logger, const std::optional<FileOwner>& owner = std::nullopt,
                        const std::filesystem::path& dir = default_buffer_dir());

// SERVICE_USER when this process runs as root and that user exists: only then
// can and should init hand it the files.
std::optional<FileOwner> service_owner();

}  // namespace dorvane
