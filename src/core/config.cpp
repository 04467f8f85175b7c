/*
 * Turns the agent's YAML configuration file into a Config: load_config normalizes the path,
 * read_config_text reads the file with a size limit and a UTF-8 check, parse_yaml builds a Value
 * tree, and Config::from_dict checks each section through one builder per section. Most builders
 * start from the defaults of their struct and override only the keys present, throwing ConfigError
 * with a message that names the offending key. The authentication and server sections are required
 * unless remote_write is present without either of them. Helpers also rewrite the server URL to ws
 * or wss and check exporter listen addresses, TLS files, bcrypt hashes and remote-write headers
 * and labels.
 */
#include "core/config.h"

#include <arpa/inet.h>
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

#include "core/http_url.h"
#include "core/literal.h"
#include "core/redaction.h"
#include "core/text.h"
#include "core/yaml.h"

namespace dorvane {

namespace {

// Keys of the `server` section that may hold the backend URL, in order of precedence.
constexpr std::array<std::string_view, 4> SERVER_URL_KEYS = {"url", "websocket_url", "backend_url", "ws_url"};

// A configuration file larger than this is refused rather than read into memory.
constexpr std::uintmax_t MAX_CONFIG_BYTES = 256u << 20;

// section_of returns this by reference for absent or null sections, so it needs static lifetime.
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

// A non-string, empty or all-space value counts as missing; the stored text is trimmed with
// trim_space.
std::string required_str(const Value& section, std::string_view key, std::string_view label) {
  const Value* value = section.find(key);
  if (value == nullptr || !value->is_str() || !has_non_space(value->as_str())) {
    throw ConfigError(fmt::format("missing required field {}", literal_str(label)));
  }
  return std::string(trim_space(value->as_str()));
}

// The first key present in SERVER_URL_KEYS wins, so url beats websocket_url when both are set; a
// key that is present but blank throws instead of falling through to the next one.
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
  // An integer beyond 64 bits is judged by its sign character alone, without converting it to a
  // double.
  if (value.kind() == Value::Kind::BigInt) return value.as_big_int().digits.front() != '-';
  return value.is_number() && value.to_double() > 0;  // NaN is not greater than zero
}

// An absent key keeps the fallback; a present one must be positive, so zero, negatives and
// non-numbers throw with the value shown.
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

// Each entry of COLLECTOR_SETTINGS carries a member pointer into Intervals; the loop reads
// intervals.<name>, falling back to the value of a default-built Intervals.
Intervals build_intervals(const Value& section) {
  const Intervals d;
  Intervals r;
  for (const auto& kind : COLLECTOR_SETTINGS) {
    r.*kind.interval = positive_number(section, "intervals", kind.name, d.*kind.interval);
  }
  // When the key is absent, gpu_processes keeps the value of the default-built Intervals.
  if (section.find("gpu_processes") != nullptr) {
    r.gpu_processes = positive_number(section, "intervals", "gpu_processes", r.gpu);
  }
  return r;
}

// Same member-pointer loop for the enabled flags; process and gpu_processes are read on their own
// after it.
Collectors build_collectors(const Value& section) {
  const Collectors d;
  Collectors r;
  for (const auto& kind : COLLECTOR_SETTINGS) {
    r.*kind.enabled = flag(section, "collectors", kind.name, d.*kind.enabled);
  }
  r.process = flag(section, "collectors", "process", d.process);
  r.gpu_processes = flag(section, "collectors", "gpu_processes", d.gpu_processes);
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
    // Only the exact texts from buffer_sync_name match, so "Full", true or 1 all throw.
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

// The level is not checked against known names here: a string is uppercased as is, e.g. "debug"
// gives "DEBUG", and any other value is uppercased in its literal() rendering.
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
  // Each timeout keeps the CommandsConfig default unless the key is given, and must then be
  // positive.
  r.apt_check_timeout_sec = positive_number(section, "commands", "apt_check_timeout_sec", r.apt_check_timeout_sec);
  r.apt_update_timeout_sec = positive_number(section, "commands", "apt_update_timeout_sec", r.apt_update_timeout_sec);
  r.apt_upgrade_timeout_sec =
      positive_number(section, "commands", "apt_upgrade_timeout_sec", r.apt_upgrade_timeout_sec);
  r.reboot_timeout_sec = positive_number(section, "commands", "reboot_timeout_sec", r.reboot_timeout_sec);
  return r;
}

// A text setting of the exporter: absent, null or blank gives "".
std::string exporter_text(const Value& section, std::string_view key) {
  const Value* value = section.find(key);
  if (value == nullptr || value->is_null()) return "";
  if (!value->is_str()) {
    throw ConfigError(fmt::format("exporter.{} must be a string, got {}", key, literal(*value)));
  }
  return std::string(trim_space(value->as_str()));
}

// inet_pton gives 1 only for a complete address of that family; 16 bytes hold an IPv6 address.
bool is_ip_address(const std::string& host, int family) {
  unsigned char address[16];
  return ::inet_pton(family, host.c_str(), address) == 1;
}

void parse_listen(ExporterConfig& r) {
  const std::string_view listen = r.listen;
  const auto bad = [&](std::string_view reason) {
    return ConfigError(
        fmt::format("exporter.listen {}: {} (write host:port or [v6]:port)", literal_str(listen), reason));
  };
  std::string_view port;
  if (listen.front() == '[') {
    const auto close = listen.find(']');
    if (close == std::string_view::npos) throw bad("the IPv6 address has no closing bracket");
    r.host = std::string(listen.substr(1, close - 1));
    if (listen.substr(close + 1, 1) != ":") throw bad("no port");
    port = listen.substr(close + 2);
    if (!is_ip_address(r.host, AF_INET6)) throw bad("the host must be an IPv6 address inside the brackets");
  } else {
    // The last colon separates the port, so an unbracketed "::1:9100" leaves a colon in the host
    // and gets the bracket hint.
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) throw bad("no port");
    r.host = std::string(listen.substr(0, colon));
    port = listen.substr(colon + 1);
    if (r.host.find(':') != std::string::npos) throw bad("an IPv6 address goes inside brackets");
    if (!is_ip_address(r.host, AF_INET)) throw bad("the host must be an IP address");
  }
  unsigned value = 0;
  // A non-digit, or a value already above 65535, zeroes the value and stops; with at most five
  // digits the arithmetic cannot overflow. For example "9100" gives 9100, "65536" gives 65536 and
  // "9a" gives 0.
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) {
      value = 0;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (port.empty() || port.size() > 5 || value == 0 || value > 65535) {
    throw bad("the port must be a number from 1 to 65535");
  }
  r.port = static_cast<std::uint16_t>(value);
}

// Opens the file only to prove it can be read now and is a regular file, then closes it; a failing
// fstat also counts as not a file.
void check_readable(std::string_view key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ConfigError(fmt::format("exporter.{} cannot be read: {}: {}", key, path, std::strerror(errno)));
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) throw ConfigError(fmt::format("exporter.{} is not a file: {}", key, path));
}

ExporterConfig build_exporter(const Value& section) {
  ExporterConfig r;
  r.listen = exporter_text(section, "listen");
  // An empty listen skips the parse and leaves host and port as the struct sets them.
  if (!r.listen.empty()) parse_listen(r);
  r.tls_cert_file = exporter_text(section, "tls_cert_file");
  r.tls_key_file = exporter_text(section, "tls_key_file");
  // Certificate and key go together: setting only tls_cert_file throws and names the missing
  // tls_key_file.
  if (r.tls_cert_file.empty() != r.tls_key_file.empty()) {
    const bool cert = !r.tls_cert_file.empty();
    throw ConfigError(fmt::format("exporter.{} is set without exporter.{}: HTTPS needs both, plain HTTP neither",
                                  cert ? "tls_cert_file" : "tls_key_file", cert ? "tls_key_file" : "tls_cert_file"));
  }
  if (!r.tls_cert_file.empty()) {
    check_readable("tls_cert_file", r.tls_cert_file);
    check_readable("tls_key_file", r.tls_key_file);
  }
  const Value* users = section.find("basic_auth_users");
  if (users == nullptr || users->is_null()) return r;
  if (!users->is_map()) {
    throw ConfigError(fmt::format("exporter.basic_auth_users must be a mapping of user names to bcrypt hashes, got {}",
                                  type_name(*users)));
  }
  for (const auto& [name, hash] : users->as_map()) {
    // A ':' cannot appear in a Basic authentication user name, since that scheme separates user
    // and password with the first colon.
    if (!name.is_str() || name.as_str().empty() || name.as_str().find(':') != std::string::npos) {
      throw ConfigError(fmt::format("exporter.basic_auth_users: the user name {} must be a non-empty text without ':'",
                                    literal(name)));
    }
    // The hash itself is never shown: it is a secret.
    if (!hash.is_str() || !is_bcrypt_hash(hash.as_str())) {
      throw ConfigError(fmt::format("exporter.basic_auth_users.{} must be a bcrypt hash ($2a$, $2b$ or $2y$)",
                                    name.as_str()));
    }
    r.basic_auth_users[name.as_str()] = hash.as_str();
  }
  return r;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Declared ahead because build_remote_write uses it before its definition.
bool same_ignoring_case(std::string_view a, std::string_view b);

// A text setting of remote write: absent or null gives "".
std::string remote_write_text(const Value& section, std::string_view key, std::string_view prefix = "remote_write") {
  const Value* value = section.find(key);
  if (value == nullptr || value->is_null()) return "";
  if (!value->is_str()) throw ConfigError(fmt::format("{}.{} must be a string", prefix, key));
  return std::string(trim_space(value->as_str()));
}

// A mapping of texts to texts; absent or null gives none.
std::map<std::string, std::string> text_mapping(const Value& section, std::string_view key) {
  std::map<std::string, std::string> out;
  const Value* value = section.find(key);
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_map()) {
    throw ConfigError(fmt::format("remote_write.{} must be a mapping of names to texts, got {}", key,
                                  type_name(*value)));
  }
  // Keys and values must both be strings; a number such as 1 is refused, not converted.
  for (const auto& [name, text] : value->as_map()) {
    if (!name.is_str() || !text.is_str()) {
      throw ConfigError(fmt::format("remote_write.{}: {} must map a name to a text", key, literal(name)));
    }
    out[name.as_str()] = text.as_str();
  }
  return out;
}

// A header name is a token: letters, digits and !#$%&'*+-.^_`|~.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The Prometheus label name rule: letters, digits and underscore, not starting with a digit.
bool is_label_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// An absent or empty section leaves remote write unset; a section with other keys but no url
// throws.
RemoteWriteConfig build_remote_write(const Value& section) {
  RemoteWriteConfig r;
  r.url = remote_write_text(section, "url");
  if (r.url.empty()) {
    if (section.as_map().empty()) return r;
    throw ConfigError("missing required field 'remote_write.url'");
  }
  if (const HttpUrlResult parsed = parse_http_url(r.url); !parsed.url) {
    throw ConfigError(fmt::format("remote_write.url {}: {}", literal_str(shown_url(r.url)), parsed.problem));
  }
  r.bearer_token = remote_write_text(section, "bearer_token");
  const Value* basic = section.find("basic_auth");
  if (basic != nullptr && !basic->is_null()) {
    if (!basic->is_map()) throw ConfigError("remote_write.basic_auth must be a mapping with username and password");
    r.basic_auth_username = remote_write_text(*basic, "username", "remote_write.basic_auth");
    r.basic_auth_password = remote_write_text(*basic, "password", "remote_write.basic_auth");
    // The username must be non-empty and free of ':' for Basic authentication; an empty password
    // is allowed.
    if (r.basic_auth_username.empty() || r.basic_auth_username.find(':') != std::string::npos) {
      throw ConfigError("remote_write.basic_auth.username must be a non-empty text without ':'");
    }
  }
  // Only one kind of credential may be configured.
  if (!r.bearer_token.empty() && r.basic_auth()) {
    throw ConfigError("remote_write.bearer_token and remote_write.basic_auth exclude each other: set one");
  }
  r.headers = text_mapping(section, "headers");
  for (const auto& [name, value] : r.headers) {
    if (!is_header_name(name)) {
      throw ConfigError(fmt::format("remote_write.headers: {} is not a header name", literal_str(name)));
    }
    // Header names compare case-insensitively, so "authorization" matches "Authorization" and gets
    // the hint about bearer_token and basic_auth.
    for (const std::string_view reserved : REMOTE_WRITE_RESERVED_HEADERS) {
      if (same_ignoring_case(name, reserved)) {
        throw ConfigError(fmt::format("remote_write.headers may not set {}: remote write sets it itself{}", name,
                                      same_ignoring_case(name, "Authorization")
                                          ? " (use bearer_token or basic_auth)"
                                          : ""));
      }
    }
    // A CR, LF or NUL in a value could end the header line early and start another one.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      throw ConfigError(fmt::format("remote_write.headers.{} holds a line break", name));
    }
  }
  r.external_labels = text_mapping(section, "external_labels");
  for (const auto& [name, value] : r.external_labels) {
    // Names starting with "__" are reserved in Prometheus.
    if (!is_label_name(name) || name.starts_with("__")) {
      throw ConfigError(fmt::format("remote_write.external_labels: {} is not a label name "
                                    "(letters, digits and _, not starting with a digit or __)",
                                    literal_str(name)));
    }
    if (name == "job" || name == "instance") {
      throw ConfigError(fmt::format("remote_write.external_labels may not set {}: the agent sets it", name));
    }
    if (value.empty()) throw ConfigError(fmt::format("remote_write.external_labels.{} is empty", name));
  }
  r.max_sample_age_sec = positive_number(section, "remote_write", "max_sample_age_sec", r.max_sample_age_sec);
  r.timeout_sec = positive_number(section, "remote_write", "timeout_sec", r.timeout_sec);
  return r;
}

// Folds ASCII letters only; other bytes must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A character allowed in a URL scheme after its first letter.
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

// Reads the file whole after checks by stat: a missing path, a missing directory in it, a symlink
// loop, a name too long or a non-regular file all report "not found", while other errors such as
// EACCES report their strerror text.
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
  // 256u << 20 is 268435456 bytes, that is 256 MiB; larger files are refused before any read.
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_CONFIG_BYTES) throw cannot_read("file is too large");

  // Opened close-on-exec, like every descriptor of the agent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannot_read(std::strerror(errno));
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read cut short by a signal is retried; any other error closes the descriptor before
    // throwing.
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
  // The message shows the first invalid byte in hex and its offset.
  if (const auto bad = invalid_utf8_offset(text); bad != std::string::npos) {
    throw cannot_read(fmt::format("invalid UTF-8 (byte 0x{:02x} at offset {})",
                                  static_cast<unsigned char>(text[bad]), bad));
  }
  return text;
}

}  // namespace

// Accepts "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 53 characters of
// bcrypt's alphabet (letters, digits, '.' and '/'): 7 + 53 = 60 characters.
bool is_bcrypt_hash(std::string_view hash) {
  constexpr std::size_t SIZE = 60;  // "$2b$" "12" "$" and 53 characters
  if (hash.size() != SIZE || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : hash.substr(7)) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '.' && c != '/') return false;
  }
  return true;
}

bool is_loopback_address(std::string_view host) {
  const std::string text(host);
  unsigned char address[16];
  if (::inet_pton(AF_INET, text.c_str(), address) == 1) return address[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), address) != 1) return false;
  static constexpr unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, LOOPBACK, 16) == 0) return true;
  return std::memcmp(address, MAPPED, 12) == 0 && address[12] == 127;  // ::ffff:127.x.y.z
}

std::string_view buffer_sync_name(BufferSync sync) { return sync == BufferSync::Full ? "full" : "normal"; }

// agent.id is checked first, so its error comes before all others. The backend is needed when
// remote_write is absent, or when server or authentication appears beside it: a file with
// remote_write alone skips api_key and the server URL, while remote_write plus server also
// requires authentication.api_key.
Config Config::from_dict(const Value& data) {
  if (!data.is_map()) {
    throw ConfigError(fmt::format("config top level must be a mapping, got {}", type_name(data)));
  }
  Config cfg;
  cfg.agent_id = required_str(section_of(data, "agent"), "id", "agent.id");
  const Value& remote_write = section_of(data, "remote_write");
  // A file that pushes to a remote-write engine may do without the backend.
  const bool backend = data.find("remote_write") == nullptr || data.find("server") != nullptr ||
                       data.find("authentication") != nullptr;
  if (backend) {
    cfg.api_key = required_str(section_of(data, "authentication"), "api_key", "authentication.api_key");
    cfg.websocket_url = normalize_url(server_url(section_of(data, "server")));
  }
  cfg.intervals = build_intervals(section_of(data, "intervals"));
  cfg.collectors = build_collectors(section_of(data, "collectors"));
  cfg.buffer = build_buffer(section_of(data, "buffer"));
  cfg.log_level = parse_log_level(data);
  cfg.commands = build_commands(section_of(data, "commands"));
  cfg.exporter = build_exporter(section_of(data, "exporter"));
  cfg.remote_write = build_remote_write(remote_write);
  // Without the backend, remote write must be enabled, or the agent has nowhere to send data.
  if (!backend && !cfg.remote_write.enabled()) {
    throw ConfigError("missing server URL: set server.url (https://host) or server.websocket_url");
  }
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
  // A scheme is taken only when the text starts with a letter and every character before the first
  // colon is a scheme character; so "localhost:8080/x" reads as scheme "localhost" and is refused
  // as unsupported.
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
    // For http and https, a ';' parameter in the last segment is cut: "/a;b/c;d" gives "/a;b/c".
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
  // Only the presence of brackets is compared: "[::1" is refused, while their contents are not
  // checked.
  const bool opens = host.find('[') != std::string_view::npos;
  const bool closes = host.find(']') != std::string_view::npos;
  if (opens != closes) throw ConfigError(fmt::format("server URL has an invalid IPv6 host: {}", literal_str(raw)));

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("{}://{}{}", mapped, host, path.empty() ? std::string_view("/ws/agent") : path);
}

// Collapses repeated slashes and drops "." segments, leaving ".." as written; exactly two leading
// slashes are kept, three or more become one. For example "/etc//dorvane/./agent.yaml" gives
// "/etc/dorvane/agent.yaml", "///x" gives "/x", "a/b/" gives "a/b" and "" gives ".".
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

// Without a path the default is used; YAML errors are rethrown with the file name, and a document
// that parses to null is reported as an empty file.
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
