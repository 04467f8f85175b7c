// The init command: settles the backend URL, agent ID and API key from the
// options, the environment and prompts, and writes the configuration file.
#include "app/init_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "agent/buffer.h"
#include "app/cli.h"
#include "core/config.h"
#include "core/text.h"
#include "core/yaml_writer.h"

namespace dorvane {

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

std::string system_message(int err) { return std::system_category().message(err); }

// While alive, SIGINT only sets a flag, and it is blocked except inside the
// wait for input, so an interrupt either ends that wait or is seen afterwards.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_action_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    ::sigprocmask(SIG_BLOCK, &block, &old_mask_);
    wait_mask_ = old_mask_;
    sigdelset(&wait_mask_, SIGINT);
  }
  ~InterruptCatcher() {
    // Unblock first so a pending interrupt still reaches our handler.
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGINT, &old_action_, nullptr);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  const sigset_t* wait_mask() const { return &wait_mask_; }

 private:
  struct sigaction old_action_ {};
  sigset_t old_mask_{};
  sigset_t wait_mask_{};
};

PromptError aborted() { return PromptError(PromptError::Kind::Aborted, "input aborted"); }

// One line from `fd` without its line feed, read a byte at a time so nothing
// after it is consumed; nullopt on end of input before any byte, on an
// interrupt and on a read error. A last line without a line feed still counts.
std::optional<std::string> read_line(int fd, const InterruptCatcher& catcher) {
  std::string line;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::ppoll(&ready, 1, nullptr, catcher.wait_mask()) < 0) {
      if (errno == EINTR && !g_interrupted) continue;
      return std::nullopt;
    }
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a prompt that cannot be shown still reads its answer
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Echo is switched off while alive and restored afterwards.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd), saved_(::tcgetattr(fd, &old_) == 0) {
    if (!saved_) return;
    termios quiet = old_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (saved_) ::tcsetattr(fd_, TCSAFLUSH, &old_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios old_{};
  bool saved_;
};

// Interrupts are caught before the prompt shows, so Ctrl-C at any moment of
// it aborts cleanly; one that lands after the line was read still aborts.
std::string prompt_stdin(std::string_view label) {
  std::optional<std::string> line;
  {
    InterruptCatcher catcher;
    std::cout << label << ": " << std::flush;
    line = read_line(STDIN_FILENO, catcher);
  }
  if (!line || g_interrupted) {
    std::cout << std::endl;  // end the prompt's line before the error
    throw aborted();
  }
  return *line;
}

std::string prompt_terminal(std::string_view label) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    throw PromptError(PromptError::Kind::NoTerminal,
                      "no terminal for the API key prompt; pass --api-key or set DORVANE_API_KEY");
  }
  std::optional<std::string> line;
  {
    InterruptCatcher catcher;
    // Echo goes off (and pending input is flushed) before the prompt shows,
    // so nothing typed after it can be echoed or lost.
    EchoOff quiet(tty);
    write_text(tty, std::string(label) + ": ");
    line = read_line(tty, catcher);
  }
  write_text(tty, "\n");  // the operator's line feed was not echoed
  ::close(tty);
  if (!line || g_interrupted) throw aborted();
  return *line;
}

// A symbolic link at the path is followed to the file it names (which need not
// exist yet), so the link itself survives the rename.
fs::path link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) throw ConfigWriteError(ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  throw ConfigWriteError(system_message(ELOOP));
}

// A new file next to the target, removed again unless it replaced the target.
class TempFile {
 public:
  TempFile(const fs::path& dir, const fs::path& name)
      : path_((dir / ("." + name.string() + ".XXXXXX")).string()), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
    if (fd_ < 0) throw ConfigWriteError(system_message(errno));
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }

  void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Makes the content durable, then puts the file in the target's place.
  void replace(const fs::path& target) {
    if (::fsync(fd_) != 0) fail();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
    if (::rename(path_.c_str(), target.c_str()) != 0) fail();
    committed_ = true;
  }

  [[noreturn]] static void fail() { throw ConfigWriteError(system_message(errno)); }

 private:
  std::string path_;
  int fd_;
  bool committed_ = false;
};

// The directory entry of a renamed file is durable only once its directory is synced.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

Value section(std::vector<std::pair<const char*, Value>> members) {
  Map map;
  for (auto& [key, value] : members) map.emplace_back(Value(key), std::move(value));
  return Value(std::move(map));
}

}  // namespace

std::string ask(std::string_view label, bool secret) {
  const std::string answer = secret ? prompt_terminal(label) : prompt_stdin(label);
  return std::string(trim_space(answer));
}

Value build_config_dict(const std::string& agent_id, const std::string& websocket_url, const std::string& api_key) {
  const Intervals intervals;
  const Collectors collectors;
  const BufferConfig buffer;
  std::vector<std::pair<const char*, Value>> interval_keys;
  std::vector<std::pair<const char*, Value>> collector_keys;
  for (const auto& kind : COLLECTOR_SETTINGS) {
    interval_keys.emplace_back(kind.name.data(), intervals.*kind.interval);
    collector_keys.emplace_back(kind.name.data(), collectors.*kind.enabled);
  }
  collector_keys.emplace_back("process", collectors.process);
  return section({
      {"agent", section({{"id", agent_id}})},
      {"server", section({{"websocket_url", websocket_url}})},
      {"authentication", section({{"api_key", api_key}})},
      {"intervals", section(std::move(interval_keys))},
      {"collectors", section(std::move(collector_keys))},
      {"buffer", section({{"enabled", buffer.enabled}, {"path", buffer.path}, {"max_items", buffer.max_items}})},
      {"logging", section({{"level", "INFO"}})},
  });
}

void write_config(const std::string& path, const Value& data, const std::optional<FileOwner>& owner) {
  std::string text;
  try {
    text = emit_yaml(data);
  } catch (const YamlEmitError& e) {
    throw ConfigWriteError(e.what());
  }
  const fs::path target = link_target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::vector<fs::path> created;
  try {
    created = create_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    throw ConfigWriteError(e.code().message());
  }
  // The service reads the file it is given through the directories made
  // for it: those get its group and group search and read, as the package
  // makes /etc/dorvane (0750 root:dorvane). Existing ones are left alone.
  if (owner) {
    for (const fs::path& made : created) {
      if (::chown(made.c_str(), static_cast<uid_t>(-1), owner->gid) != 0 || ::chmod(made.c_str(), 0750) != 0) {
        throw ConfigWriteError(system_message(errno));
      }
    }
  }

  TempFile file(dir, target.filename());
  // mkostemp creates the file 0600 already; fchmod also undoes a narrower umask.
  if (::fchmod(file.fd(), 0600) != 0) TempFile::fail();
  if (owner && ::fchown(file.fd(), owner->uid, owner->gid) != 0) TempFile::fail();
  file.write_all(text);
  file.replace(target);
  sync_directory(dir);
}

void ensure_buffer_dir(Logger& logger, const std::optional<FileOwner>& owner, const fs::path& dir) {
  std::vector<fs::path> created;
  try {
    created = create_private_directories(dir);  // each new one 0700, existing ones as they are
  } catch (const fs::filesystem_error& e) {
    logger.warning("could not create buffer dir {}: {}", dir.string(), e.code().message());
    return;
  }
  if (!owner) return;
  // The service must be able to reach and write the buffer's directory.
  for (const fs::path& made : created) {
    if (::chown(made.c_str(), owner->uid, owner->gid) != 0) {
      logger.warning("could not hand buffer dir {} to {}: {}", made.string(), owner->name, system_message(errno));
      return;
    }
  }
}

fs::path default_buffer_dir() { return fs::path(BufferConfig{}.path).parent_path(); }

std::optional<FileOwner> service_owner() {
  if (::geteuid() != 0) return std::nullopt;
  const std::string name(SERVICE_USER);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return FileOwner{name, found->pw_uid, found->pw_gid};
}

int cmd_init(const Args& args, Console console) {
  const std::string path = normal_path(args.config);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !args.force) {
    console.err << "error: " << path << " already exists (use --force to overwrite)" << std::endl;
    return 1;
  }

  // Every value is settled before any is tested, so the operator is asked for
  // each missing one even after an empty answer.
  std::string backend, agent_id, api_key;
  try {
    backend = given(args.backend) ? *args.backend : ask("Backend URL", false);
    agent_id = given(args.agent_id) ? *args.agent_id : ask("Agent ID", false);
    if (auto key = given(args.api_key)) {
      api_key = *key;
    } else if (auto env_key = from_environment("DORVANE_API_KEY")) {
      api_key = *env_key;
    } else {
      api_key = ask("API key", true);
    }
  } catch (const PromptError& e) {
    console.err << "error: " << e.what() << std::endl;
    return 1;
  }
  if (backend.empty() || agent_id.empty() || api_key.empty()) {
    console.err << "error: backend URL, agent ID, and API key are all required" << std::endl;
    return 1;
  }

  std::string websocket_url;
  try {
    websocket_url = normalize_url(backend);
  } catch (const ConfigError& e) {
    console.err << "error: " << e.what() << std::endl;
    return 1;
  }

  const std::optional<FileOwner> owner = service_owner();
  try {
    write_config(path, build_config_dict(agent_id, websocket_url, api_key), owner);
  } catch (const ConfigWriteError& e) {
    console.err << "error: cannot write " << path << ": " << e.what() << std::endl;
    return 1;
  }
  Logger& log = get_logger("dorvane_agent.cli");
  ensure_buffer_dir(log, owner);
  log.info("config written to {}", path);

  console.out << "Config saved to " << path << " (mode 0600).\n";
  if (owner) console.out << "Owner set to " << owner->name << ", the user the service runs as.\n";
  console.out << "Next steps:\n"
              << "  dorvane-agent validate-config --config " << path << "\n"
              << "  sudo systemctl enable --now dorvane-agent" << std::endl;
  return 0;
}

}  // namespace dorvane
