// The configuration file: its records, their defaults, and the loader that
// validates a YAML document into one immutable Config.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.h"

namespace dorvane {

inline constexpr std::string_view DEFAULT_CONFIG_PATH = "/etc/dorvane/agent.yaml";

// Every fault of loading or validating the configuration; what() is the message.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Collection interval of each collector, in seconds.
struct Intervals {
  double gpu = 2.0;
  double cpu = 2.0;
  double memory = 2.0;
  double network = 2.0;
  double disk = 30.0;
  double os = 60.0;
  // The processes on each GPU, read within the GPU tick: empty means the gpu
  // interval.
  std::optional<double> gpu_processes;
};

struct Collectors {
  bool gpu = true;
  bool cpu = true;
  bool memory = true;
  bool network = true;
  bool disk = true;
  bool os = true;
  bool process = false;  // validated and written, read by no component
  bool gpu_processes = false;
};

// The configuration keys of one collector kind (its key in the `intervals`
// and `collectors` sections) and the members they fill.
struct CollectorSetting {
  std::string_view name;
  double Intervals::*interval;
  bool Collectors::*enabled;
};

// One row per collector kind, in the order the configuration file lists them.
inline constexpr std::array<CollectorSetting, 6> COLLECTOR_SETTINGS{{
    {"gpu", &Intervals::gpu, &Collectors::gpu},
    {"cpu", &Intervals::cpu, &Collectors::cpu},
    {"memory", &Intervals::memory, &Collectors::memory},
    {"network", &Intervals::network, &Collectors::network},
    {"disk", &Intervals::disk, &Collectors::disk},
    {"os", &Intervals::os, &Collectors::os},
}};

// The row of the kind named `name`; in a constant expression an unknown name
// does not compile.
constexpr const CollectorSetting& collector_setting(std::string_view name) {
  for (const auto& setting : COLLECTOR_SETTINGS) {
    if (setting.name == name) return setting;
  }
  throw std::invalid_argument("unknown collector kind");
}

// When a committed sample reaches the disk. Normal: the write-ahead log is
// synced about a second after the first sample committed since the last sync,
// so a crash of the process loses nothing and an operating-system crash or
// power loss loses about the last second. Full:
// every commit waits for the disk.
enum class BufferSync { Normal, Full };

// "normal" or "full", as the configuration file spells it.
std::string_view buffer_sync_name(BufferSync sync);

struct BufferConfig {
  bool enabled = true;
  std::string path = "/var/lib/dorvane/agent-buffer.sqlite";
  std::int64_t max_items = 10000;
  BufferSync sync = BufferSync::Normal;
};

struct CommandsConfig {
  bool enabled = true;
  std::string helper_path = "/usr/local/sbin/dorvane-update-helper";
  double apt_check_timeout_sec = 120.0;
  double apt_update_timeout_sec = 300.0;
  double apt_upgrade_timeout_sec = 3600.0;
  double reboot_timeout_sec = 60.0;
};

// The `/metrics` endpoint (the `exporter` section). Without `listen` there is
// no endpoint.
struct ExporterConfig {
  std::string listen;  // as written: "host:port" or "[v6]:port"; empty: no endpoint
  std::string host;    // the IP address of `listen`, without brackets
  std::uint16_t port = 0;
  // Both set (HTTPS only) or neither.
  std::string tls_cert_file;
  std::string tls_key_file;
  // User name -> bcrypt hash. The hashes are secrets: never logged or printed.
  std::map<std::string, std::string> basic_auth_users;

  bool enabled() const { return !listen.empty(); }
  bool tls() const { return !tls_cert_file.empty(); }
};

// Pushing the queue to a remote-write engine (the `remote_write` section).
// Without `url` nothing is pushed.
struct RemoteWriteConfig {
  std::string url;  // http:// or https://, as written
  // At most one of the two. Secrets: never logged or printed.
  std::string bearer_token;
  std::string basic_auth_username;
  std::string basic_auth_password;
  std::map<std::string, std::string> headers;          // extra request headers
  std::map<std::string, std::string> external_labels;  // added to every series
  double max_sample_age_sec = 3600.0;  // older samples are dropped, never sent
  double timeout_sec = 30.0;           // of one request

  bool enabled() const { return !url.empty(); }
  bool basic_auth() const { return !basic_auth_username.empty(); }
};

// The headers remote write sets itself, and the ones that carry credentials
// or the address: `headers` may not name them (compared without case).
inline constexpr std::array<std::string_view, 6> REMOTE_WRITE_RESERVED_HEADERS = {
    "Content-Encoding", "Content-Type", "X-Prometheus-Remote-Write-Version", "User-Agent", "Authorization", "Host"};

// Whether `hash` has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost
// from 04 to 31, then 53 characters of bcrypt's base64.
bool is_bcrypt_hash(std::string_view hash);

// Whether `host` (an IP address text) is a loopback address.
bool is_loopback_address(std::string_view host);

struct Config {
  std::string agent_id;
  std::string api_key;  // a secret: never logged or printed
  // Empty when the file configures no backend session (only remote write).
  std::string websocket_url;
  Intervals intervals;
  Collectors collectors;
  BufferConfig buffer;
  std::string log_level = "INFO";
  CommandsConfig commands;
  ExporterConfig exporter;
  RemoteWriteConfig remote_write;

  // Whether the agent keeps a session with the backend: always, unless a
  // file with remote write leaves out both `server` and `authentication`.
  bool websocket() const { return !websocket_url.empty(); }

  // Validates a parsed document (any YAML value) into a Config.
  static Config from_dict(const Value& data);
};

// The normal form of a path text: runs of slashes become one (exactly two
// leading slashes stay two), "." segments and a trailing slash are dropped,
// ".." stays, and an empty text is ".".
std::string normal_path(std::string_view path);

// Reads, parses and validates the file at `path` (the default path when absent).
Config load_config(const std::optional<std::string>& path = std::nullopt);

// Turns a backend URL (https://host, wss://host/path, ...) into the agent's
// WebSocket endpoint.
std::string normalize_url(std::string_view url);

}  // namespace dorvane
