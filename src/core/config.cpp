#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/literal.h"
#include "core/text.h"
#include "core/yaml.h"

namespace dorvane {

namespace {

// Keys of the `server` section that may hold the backend URL, in order of precedence.
constexpr std::array<std::string_view, 4> SERVER_URL_KEYS = {"url", "websocket_url", "backend_url", "ws_url"};

// A configuration file larger than this is refused rather than read into memory.
constexpr std::uintmax_t MAX_CONFIG_BYTES = 256u << 20;

const Value EMPTY_SECTION{Map{}};

// Reads one section: absent or null gives an empty mapping.
const Value& section_of(const Value& data, std::string_view name) {
  const Value* section = data.find(name);
  if (section == nullptr || section->is_null()) return EMPTY_SECTION;
  if (!section->is_map()) {
    throw ConfigError(fmt::format("{} must be a mapping, got {}", literal_str(name), type_name(*section)));
  }
  return *section;
}

std::string required_str(const Value& section, std::string_view key, std::string_view label) {
  const Value* value = section.find(key);
  if (value == nullptr || !value->is_str() || !has_non_space(value->as_str())) {
    throw ConfigError(fmt::format("missing required field {}", literal_str(label)));
  }
  return std::string(trim_space(value->as_str()));
}

std::string server_url(const Value& server) {
  for (std::string_view key : SERVER_URL_KEYS) {
    const Value* value = server.find(key);
    if (value == nullptr) continue;
    if (!value->is_str() || !has_non_space(value->as_str())) {
      throw ConfigError(fmt::format("server.{} must be a non-empty string", key));
    }
    return std::string(trim_space(value->as_str()));
  }
  throw ConfigError("missing server URL: set server.url (https://host) or server.websocket_url");
}

bool is_positive_number(const Value& value) {
  if (value.kind() == Value::Kind::BigInt) return value.as_big_int().digits.front() != '-';
  return value.is_number() && value.to_double() > 0;  // NaN is not greater than zero
}

double positive_number(const Value& section, std::string_view prefix, std::string_view key, double fallback) {
  const Value* value = section.find(key);
  if (value == nullptr) return fallback;
  if (!is_positive_number(*value)) {
    throw ConfigError(fmt::format("{}.{} must be a positive number, got {}", prefix, key, literal(*value)));
  }
  return value->to_double();
}

bool flag(const Value& section, std::string_view prefix, std::string_view key, bool fallback) {
  const Value* value = section.find(key);
  if (value == nullptr) return fallback;
  if (!value->is_bool()) {
    throw ConfigError(fmt::format("{}.{} must be true/false, got {}", prefix, key, literal(*value)));
  }
  return value->as_bool();
}

Intervals build_intervals(const Value& section) {
  const Intervals d;
  Intervals r;
  for (const auto& kind : COLLECTOR_SETTINGS) {
    r.*kind.interval = positive_number(section, "intervals", kind.name, d.*kind.interval);
  }
  return r;
}

Collectors build_collectors(const Value& section) {
  const Collectors d;
  Collectors r;
  for (const auto& kind : COLLECTOR_SETTINGS) {
    r.*kind.enabled = flag(section, "collectors", kind.name, d.*kind.enabled);
  }
  r.process = flag(section, "collectors", "process", d.process);
  return r;
}

BufferConfig build_buffer(const Value& section) {
  BufferConfig r;
  r.enabled = flag(section, "buffer", "enabled", r.enabled);
  if (const Value* path = section.find("path")) {
    if (!path->is_str() || !has_non_space(path->as_str())) {
      throw ConfigError("buffer.path must be a non-empty string");
    }
    r.path = path->as_str();  // kept as written, surrounding white space included
  }
  if (const Value* max_items = section.find("max_items")) {
    if (!max_items->is_int() || !is_positive_number(*max_items)) {
      throw ConfigError(fmt::format("buffer.max_items must be a positive integer, got {}", literal(*max_items)));
    }
    // A limit beyond 64 bits means "no practical limit".
    r.max_items = max_items->kind() == Value::Kind::Int ? max_items->as_int()
                                                         : std::numeric_limits<std::int64_t>::max();
  }
  if (const Value* sync = section.find("sync")) {
    const auto is = [&](BufferSync choice) { return sync->is_str() && sync->as_str() == buffer_sync_name(choice); };
    if (is(BufferSync::Normal)) {
      r.sync = BufferSync::Normal;
    } else if (is(BufferSync::Full)) {
      r.sync = BufferSync::Full;
    } else {
      throw ConfigError(fmt::format("buffer.sync must be 'full' or 'normal', got {}", literal(*sync)));
    }
  }
  return r;
}

std::string parse_log_level(const Value& data) {
  const Value* section = data.find("logging");
  if (section == nullptr || section->is_null()) return "INFO";
  if (!section->is_map()) throw ConfigError("'logging' must be a mapping");
  const Value* level = section->find("level");
  if (level == nullptr) return "INFO";
  return ascii_upper(level->is_str() ? level->as_str() : literal(*level));
}

CommandsConfig build_commands(const Value& section) {
  CommandsConfig r;
  r.enabled = flag(section, "commands", "enabled", r.enabled);
  if (const Value* helper = section.find("helper_path")) {
    if (!helper->is_str() || !has_non_space(helper->as_str())) {
      throw ConfigError("commands.helper_path must be a non-empty string");
    }
    r.helper_path = std::string(trim_space(helper->as_str()));
  }
  r.apt_check_timeout_sec = positive_number(section, "commands", "apt_check_timeout_sec", r.apt_check_timeout_sec);
  r.apt_update_timeout_sec = positive_number(section, "commands", "apt_update_timeout_sec", r.apt_update_timeout_sec);
  r.apt_upgrade_timeout_sec =
      positive_number(section, "commands", "apt_upgrade_timeout_sec", r.apt_upgrade_timeout_sec);
  r.reboot_timeout_sec = positive_number(section, "commands", "reboot_timeout_sec", r.reboot_timeout_sec);
  return r;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string read_config_text(const std::string& path) {
  auto cannot_read = [&](std::string_view reason) {
    return ConfigError(fmt::format("cannot read config file {}: {}", path, reason));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
      throw ConfigError(fmt::format("config file not found: {}", path));
    }
    throw cannot_read(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) throw ConfigError(fmt::format("config file not found: {}", path));
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_CONFIG_BYTES) throw cannot_read("file is too large");

  // Opened close-on-exec, like every descriptor of the agent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannot_read(std::strerror(errno));
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw cannot_read(std::strerror(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (const auto bad = invalid_utf8_offset(text); bad != std::string::npos) {
    throw cannot_read(fmt::format("invalid UTF-8 (byte 0x{:02x} at offset {})",
                                  static_cast<unsigned char>(text[bad]), bad));
  }
  return text;
}

}  // namespace

std::string_view buffer_sync_name(BufferSync sync) { return sync == BufferSync::Full ? "full" : "normal"; }

Config Config::from_dict(const Value& data) {
  if (!data.is_map()) {
    throw ConfigError(fmt::format("config top level must be a mapping, got {}", type_name(data)));
  }
  Config cfg;
  cfg.agent_id = required_str(section_of(data, "agent"), "id", "agent.id");
  cfg.api_key = required_str(section_of(data, "authentication"), "api_key", "authentication.api_key");
  cfg.websocket_url = normalize_url(server_url(section_of(data, "server")));
  cfg.intervals = build_intervals(section_of(data, "intervals"));
  cfg.collectors = build_collectors(section_of(data, "collectors"));
  cfg.buffer = build_buffer(section_of(data, "buffer"));
  cfg.log_level = parse_log_level(data);
  cfg.commands = build_commands(section_of(data, "commands"));
  return cfg;
}

std::string normalize_url(std::string_view url) {
  const std::string_view raw = trim_space(url);
  if (raw.empty()) throw ConfigError("server URL is empty");

  // Tabs and line breaks inside the URL do not take part in the split.
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  }

  std::string scheme;
  std::string_view rest = text;
  if (const auto colon = text.find(':'); colon != std::string::npos && colon > 0 && is_ascii_alpha(text[0])) {
    bool valid = true;
    for (char c : std::string_view(text).substr(0, colon)) valid = valid && is_scheme_char(c);
    if (valid) {
      scheme = ascii_lower(std::string_view(text).substr(0, colon));
      rest = std::string_view(text).substr(colon + 1);
    }
  }

  std::string_view host;
  if (rest.substr(0, 2) == "//") {
    const auto end = rest.find_first_of("/?#", 2);
    host = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::string_view path = rest.substr(0, rest.find('#'));
  path = path.substr(0, path.find('?'));
  if (scheme == "http" || scheme == "https") {
    const auto last_slash = path.rfind('/');
    const auto semicolon = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    path = path.substr(0, semicolon);
  }

  std::string mapped;
  if (scheme == "https" || scheme == "wss") {
    mapped = "wss";
  } else if (scheme == "http" || scheme == "ws") {
    mapped = "ws";
  } else {
    throw ConfigError(fmt::format("unsupported URL scheme {} (use http/https/ws/wss): {}", literal_str(scheme),
                                  literal_str(raw)));
  }
  if (host.empty()) throw ConfigError(fmt::format("server URL is missing a host: {}", literal_str(raw)));
  const bool opens = host.find('[') != std::string_view::npos;
  const bool closes = host.find(']') != std::string_view::npos;
  if (opens != closes) throw ConfigError(fmt::format("server URL has an invalid IPv6 host: {}", literal_str(raw)));

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("{}://{}{}", mapped, host, path.empty() ? std::string_view("/ws/agent") : path);
}

std::string normal_path(std::string_view path) {
  if (path.empty()) return ".";
  std::string root;
  if (path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
    root = "//";
  } else if (path.front() == '/') {
    root = "/";
  }
  std::string out = root;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto segment = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!segment.empty() && segment != ".") {
      if (!first) out += '/';
      out += segment;
      first = false;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out.empty() ? "." : out;
}

Config load_config(const std::optional<std::string>& path) {
  const std::string file = normal_path(path ? *path : std::string(DEFAULT_CONFIG_PATH));
  const std::string text = read_config_text(file);
  Value document;
  try {
    document = parse_yaml(text);
  } catch (const YamlError& e) {
    throw ConfigError(fmt::format("invalid YAML in {}: {}", file, e.what()));
  }
  if (document.is_null()) throw ConfigError(fmt::format("config file is empty: {}", file));
  return Config::from_dict(document);
}

}  // namespace dorvane
