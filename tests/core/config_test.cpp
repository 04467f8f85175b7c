#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "core/config.h"
#include "test_support.h"

namespace dorvane {
namespace {

using testing::TempDir;

const std::string BASE = "agent:\n  id: agent-1\nauthentication:\n  api_key: dorvane_test_abc\nserver:\n  url: https://host\n";

class ConfigFile : public ::testing::Test {
 protected:
  Config load(const std::string& yaml) { return load_config(dir_.write("agent.yaml", yaml)); }

  std::string error_of(const std::string& yaml) {
    try {
      load(yaml);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "(loaded)";
  }

  TempDir dir_;
};

TEST_F(ConfigFile, MinimalFileTakesEveryDefault) {
  const Config cfg = load(BASE);
  EXPECT_EQ(cfg.agent_id, "agent-1");
  EXPECT_EQ(cfg.api_key, "dorvane_test_abc");
  EXPECT_EQ(cfg.websocket_url, "wss://host/ws/agent");
  EXPECT_EQ(cfg.log_level, "INFO");
  const Intervals i = cfg.intervals;
  EXPECT_EQ(std::vector<double>({i.gpu, i.cpu, i.memory, i.network, i.disk, i.os}),
            std::vector<double>({2.0, 2.0, 2.0, 2.0, 30.0, 60.0}));
  const Collectors c = cfg.collectors;
  EXPECT_TRUE(c.gpu && c.cpu && c.memory && c.network && c.disk && c.os);
  EXPECT_FALSE(c.process);
  EXPECT_FALSE(c.gpu_processes) << "who uses a GPU is off by default";
  EXPECT_EQ(i.gpu_processes, std::nullopt) << "the gpu interval";
  EXPECT_TRUE(cfg.buffer.enabled);
  EXPECT_EQ(cfg.buffer.path, "/var/lib/dorvane/agent-buffer.sqlite");
  EXPECT_EQ(cfg.buffer.max_items, 10000);
  EXPECT_EQ(cfg.buffer.sync, BufferSync::Normal);
  EXPECT_TRUE(cfg.commands.enabled);
  EXPECT_EQ(cfg.commands.helper_path, "/usr/local/sbin/dorvane-update-helper");
  EXPECT_EQ(cfg.commands.apt_check_timeout_sec, 120.0);
  EXPECT_EQ(cfg.commands.apt_update_timeout_sec, 300.0);
  EXPECT_EQ(cfg.commands.apt_upgrade_timeout_sec, 3600.0);
  EXPECT_EQ(cfg.commands.reboot_timeout_sec, 60.0);
}

TEST_F(ConfigFile, ValuesAreTypedAndStoredAsSpecified) {
  const Config cfg = load(
      "agent: {id: '  12345  '}\n"
      "authentication: {api_key: \"\\u00a0key\\t\"}\n"
      "server: {ws_url: ' wss://h/x/ '}\n"
      "intervals: {cpu: 5, memory: .inf, disk: 1:30, os: 0.5, gpu_processes: 10}\n"
      "collectors: {gpu: yes, cpu: On, memory: True, network: off, process: true, gpu_processes: yes}\n"
      "buffer: {path: '  rel/buf.sqlite ', max_items: 010, enabled: no}\n"
      "logging: {level: debug}\n"
      "commands: {helper_path: '  /opt/helper  ', reboot_timeout_sec: 1_0}\n"
      "unknown_section: {x: 1}\n");
  EXPECT_EQ(cfg.agent_id, "12345");
  EXPECT_EQ(cfg.api_key, "key");
  EXPECT_EQ(cfg.websocket_url, "wss://h/x");
  EXPECT_EQ(cfg.intervals.cpu, 5.0);
  EXPECT_TRUE(std::isinf(cfg.intervals.memory));
  EXPECT_EQ(cfg.intervals.disk, 90.0);
  EXPECT_EQ(cfg.intervals.os, 0.5);
  EXPECT_TRUE(cfg.collectors.gpu && cfg.collectors.cpu && cfg.collectors.memory && cfg.collectors.process);
  EXPECT_FALSE(cfg.collectors.network);
  EXPECT_TRUE(cfg.collectors.gpu_processes);
  EXPECT_EQ(cfg.intervals.gpu_processes, 10.0);
  EXPECT_EQ(cfg.buffer.path, "  rel/buf.sqlite ");
  EXPECT_EQ(cfg.buffer.max_items, 8);
  EXPECT_FALSE(cfg.buffer.enabled);
  EXPECT_EQ(cfg.log_level, "DEBUG");
  EXPECT_EQ(cfg.commands.helper_path, "/opt/helper");
  EXPECT_EQ(cfg.commands.reboot_timeout_sec, 10.0);
}

TEST_F(ConfigFile, ServerKeyPrecedenceAndRepeatedKeys) {
  const std::string head = "agent: {id: a}\nauthentication: {api_key: k}\n";
  EXPECT_EQ(load(head + "server: {websocket_url: 'ws://b', url: 'https://a'}\n").websocket_url, "wss://a/ws/agent");
  EXPECT_EQ(load(head + "server: {backend_url: 'http://c:81/'}\n").websocket_url, "ws://c:81/ws/agent");
  EXPECT_EQ(load(head + "server:\n  url: https://first\n  url: https://second\n").websocket_url,
            "wss://second/ws/agent");
  EXPECT_EQ(load(BASE + "buffer:\n  max_items: 1_000\n").buffer.max_items, 1000);
}

TEST_F(ConfigFile, BufferSyncIsFullOrNormal) {
  const std::pair<const char*, BufferSync> cases[] = {
      {"buffer: {sync: full}\n", BufferSync::Full},
      {"buffer: {sync: normal}\n", BufferSync::Normal},
      {"buffer: {sync: 'full', max_items: 5}\n", BufferSync::Full},
      {"buffer: {}\n", BufferSync::Normal},
  };
  for (const auto& [yaml, sync] : cases) EXPECT_EQ(load(BASE + yaml).buffer.sync, sync) << yaml;
}

TEST_F(ConfigFile, LoggingLevelTakesTheTextOfAnyValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"logging:\n", "INFO"},          {"logging: {}\n", "INFO"},         {"logging: {level: warn}\n", "WARN"},
      {"logging: {level: ~}\n", "NONE"}, {"logging: {level: true}\n", "TRUE"}, {"logging: {level: 10}\n", "10"},
      {"logging: {level: [a]}\n", "['A']"},
  };
  for (const auto& [yaml, level] : cases) EXPECT_EQ(load(BASE + yaml).log_level, level) << yaml;
}

TEST_F(ConfigFile, EveryFaultHasItsMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"- a\n- b\n", "config top level must be a mapping, got list"},
      {"2024-01-31\n", "config top level must be a mapping, got date"},
      {"just text\n", "config top level must be a mapping, got str"},
      {"agent: x\n", "'agent' must be a mapping, got str"},
      {"agent: {id: 12345}\n", "missing required field 'agent.id'"},
      {"agent: {id: '   '}\n", "missing required field 'agent.id'"},
      {"agent: {id: a}\n", "missing required field 'authentication.api_key'"},
      {"agent: {id: a}\nauthentication: [k]\n", "'authentication' must be a mapping, got list"},
      {"agent: {id: a}\nauthentication: {api_key: k}\nserver: https://host\n", "'server' must be a mapping, got str"},
      {"agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: ~, websocket_url: 'wss://h'}\n",
       "server.url must be a non-empty string"},
      {"agent: {id: a}\nauthentication: {api_key: k}\nserver: {ws_url: 5}\n", "server.ws_url must be a non-empty string"},
      {"agent: {id: a}\nauthentication: {api_key: k}\nserver: {other: x}\n",
       "missing server URL: set server.url (https://host) or server.websocket_url"},
      {"agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: 'ftp://host'}\n",
       "unsupported URL scheme 'ftp' (use http/https/ws/wss): 'ftp://host'"},
      {"agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: 'https:///ws'}\n",
       "server URL is missing a host: 'https:///ws'"},
      {BASE + "intervals: {cpu: 0}\n", "intervals.cpu must be a positive number, got 0"},
      {BASE + "intervals: {cpu: -1.5}\n", "intervals.cpu must be a positive number, got -1.5"},
      {BASE + "intervals: {cpu: true}\n", "intervals.cpu must be a positive number, got True"},
      {BASE + "intervals: {cpu: '5'}\n", "intervals.cpu must be a positive number, got '5'"},
      {BASE + "intervals: {cpu: ~}\n", "intervals.cpu must be a positive number, got None"},
      {BASE + "intervals: {cpu: .nan}\n", "intervals.cpu must be a positive number, got nan"},
      {BASE + "intervals: {cpu: 0, gpu: 0}\n", "intervals.gpu must be a positive number, got 0"},
      {BASE + "intervals: {os: -.inf}\n", "intervals.os must be a positive number, got -inf"},
      {BASE + "collectors: {gpu: 'yes'}\n", "collectors.gpu must be true/false, got 'yes'"},
      {BASE + "collectors: {process: y}\n", "collectors.process must be true/false, got 'y'"},
      {BASE + "collectors: {gpu_processes: 1}\n", "collectors.gpu_processes must be true/false, got 1"},
      {BASE + "intervals: {gpu_processes: 0}\n", "intervals.gpu_processes must be a positive number, got 0"},
      {BASE + "collectors: {disk: 1}\n", "collectors.disk must be true/false, got 1"},
      {BASE + "buffer: {enabled: ~}\n", "buffer.enabled must be true/false, got None"},
      {BASE + "buffer: {path: ' '}\n", "buffer.path must be a non-empty string"},
      {BASE + "buffer: {path: 7}\n", "buffer.path must be a non-empty string"},
      {BASE + "buffer: {max_items: 10000.0}\n", "buffer.max_items must be a positive integer, got 10000.0"},
      {BASE + "buffer: {max_items: 0}\n", "buffer.max_items must be a positive integer, got 0"},
      {BASE + "buffer: {max_items: false}\n", "buffer.max_items must be a positive integer, got False"},
      {BASE + "buffer: {sync: FULL}\n", "buffer.sync must be 'full' or 'normal', got 'FULL'"},
      {BASE + "buffer: {sync: off}\n", "buffer.sync must be 'full' or 'normal', got False"},
      {BASE + "buffer: {sync: ~}\n", "buffer.sync must be 'full' or 'normal', got None"},
      {BASE + "buffer: {sync: ' full'}\n", "buffer.sync must be 'full' or 'normal', got ' full'"},
      {BASE + "logging: [debug]\n", "'logging' must be a mapping"},
      {BASE + "logging: debug\n", "'logging' must be a mapping"},
      {BASE + "commands: {enabled: 'no'}\n", "commands.enabled must be true/false, got 'no'"},
      {BASE + "commands: {helper_path: ''}\n", "commands.helper_path must be a non-empty string"},
      {BASE + "commands: {apt_check_timeout_sec: 0}\n", "commands.apt_check_timeout_sec must be a positive number, got 0"},
      {BASE + "commands: {reboot_timeout_sec: {a: 1}}\n",
       "commands.reboot_timeout_sec must be a positive number, got {'a': 1}"},
      {"intervals: {cpu: -1}\n", "missing required field 'agent.id'"},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(error_of(yaml), message) << yaml;
}

// A text of bcrypt's form (cost 04): the loader checks the form, not the password.
const std::string HASH = "$2b$04$" + std::string(53, 'a');

TEST_F(ConfigFile, ExporterSectionIsOptionalAndTakesAddressFilesAndUsers) {
  EXPECT_FALSE(load(BASE).exporter.enabled());
  EXPECT_FALSE(load(BASE + "exporter: {listen: '  '}\n").exporter.enabled());
  const std::string cert = dir_.write("cert.pem", "cert");
  const std::string key = dir_.write("key.pem", "key");
  struct Case {
    std::string listen;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9559", "127.0.0.1", 9559},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:9559", "::1", 9559},
      {"[::]:65535", "::", 65535},
      {"[fe80::1]:80", "fe80::1", 80},
  };
  for (const auto& c : cases) {
    const Config cfg = load(BASE + "exporter:\n  listen: '" + c.listen + "'\n  tls_cert_file: " + cert +
                            "\n  tls_key_file: " + key + "\n  basic_auth_users: {prom: '" + HASH + "', b: '" +
                            "$2y$31$" + std::string(53, '/') + "'}\n");
    EXPECT_TRUE(cfg.exporter.enabled()) << c.listen;
    EXPECT_EQ(cfg.exporter.listen, c.listen);
    EXPECT_EQ(cfg.exporter.host, c.host);
    EXPECT_EQ(cfg.exporter.port, c.port) << c.listen;
    EXPECT_TRUE(cfg.exporter.tls());
    EXPECT_EQ(cfg.exporter.tls_key_file, key);
    EXPECT_EQ(cfg.exporter.basic_auth_users,
              (std::map<std::string, std::string>{{"prom", HASH}, {"b", "$2y$31$" + std::string(53, '/')}}));
  }
  // Empty file settings, as the example shows them, mean plain HTTP without users.
  const Config plain = load(BASE + "exporter: {listen: '127.0.0.1:9559', tls_cert_file: '', tls_key_file: '', "
                                   "basic_auth_users: {}}\n");
  EXPECT_FALSE(plain.exporter.tls());
  EXPECT_TRUE(plain.exporter.basic_auth_users.empty());
}

// A file with remote write may leave out the backend: then there is no
// session. With either backend section present, both are required as before.
TEST_F(ConfigFile, RemoteWriteIsReadAndMakesTheBackendOptional) {
  const std::string agent = "agent: {id: agent-1}\n";
  const Config only = load(agent +
                           "remote_write:\n"
                           "  url: https://tsdb.example/api/v1/write\n"
                           "  bearer_token: ' tok3n '\n"
                           "  headers: {X-Scope-OrgID: fleet-a}\n"
                           "  external_labels: {cluster: gpu-east, region: eu}\n"
                           "  max_sample_age_sec: 600\n"
                           "  timeout_sec: 5\n");
  EXPECT_FALSE(only.websocket());
  EXPECT_EQ(only.websocket_url, "");
  EXPECT_EQ(only.api_key, "");
  EXPECT_TRUE(only.remote_write.enabled());
  EXPECT_EQ(only.remote_write.url, "https://tsdb.example/api/v1/write");
  EXPECT_EQ(only.remote_write.bearer_token, "tok3n");
  EXPECT_FALSE(only.remote_write.basic_auth());
  EXPECT_EQ(only.remote_write.headers, (std::map<std::string, std::string>{{"X-Scope-OrgID", "fleet-a"}}));
  EXPECT_EQ(only.remote_write.external_labels,
            (std::map<std::string, std::string>{{"cluster", "gpu-east"}, {"region", "eu"}}));
  EXPECT_EQ(only.remote_write.max_sample_age_sec, 600.0);
  EXPECT_EQ(only.remote_write.timeout_sec, 5.0);

  const Config both = load(BASE + "remote_write: {url: 'http://127.0.0.1:8428/api/v1/write', "
                                  "basic_auth: {username: writer, password: s3cret}}\n");
  EXPECT_TRUE(both.websocket());
  EXPECT_EQ(both.websocket_url, "wss://host/ws/agent");
  EXPECT_EQ(both.remote_write.basic_auth_username, "writer");
  EXPECT_EQ(both.remote_write.basic_auth_password, "s3cret");
  EXPECT_EQ(both.remote_write.max_sample_age_sec, 3600.0);
  EXPECT_EQ(both.remote_write.timeout_sec, 30.0);
  EXPECT_FALSE(load(BASE).remote_write.enabled());
  EXPECT_FALSE(load(BASE + "remote_write: ~\n").remote_write.enabled());

  // Without remote write, or with one of the backend's sections, the backend's rules hold as they are.
  const std::string rw = "remote_write: {url: 'https://tsdb.example/api/v1/write'}\n";
  EXPECT_EQ(error_of(agent), "missing required field 'authentication.api_key'");
  EXPECT_EQ(error_of(agent + "authentication: {api_key: k}\n"),
            "missing server URL: set server.url (https://host) or server.websocket_url");
  EXPECT_EQ(error_of(agent + rw + "server: {url: 'https://host'}\n"), "missing required field 'authentication.api_key'");
  EXPECT_EQ(error_of(agent + rw + "authentication: {api_key: k}\n"),
            "missing server URL: set server.url (https://host) or server.websocket_url");
  EXPECT_EQ(error_of(agent + "remote_write: ~\n"),
            "missing server URL: set server.url (https://host) or server.websocket_url");
}

TEST_F(ConfigFile, RemoteWriteFaultsHaveTheirMessages) {
  const auto rw = [](const std::string& body) {
    return "agent: {id: a}\nremote_write:\n  url: https://tsdb.example/api/v1/write\n" + body;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"agent: {id: a}\nremote_write: {bearer_token: x}\n", "missing required field 'remote_write.url'"},
      {"agent: {id: a}\nremote_write: [x]\n", "'remote_write' must be a mapping, got list"},
      {"agent: {id: a}\nremote_write: {url: 'ftp://host/write'}\n",
       "remote_write.url 'ftp://host/write': the scheme ftp is neither http nor https"},
      {"agent: {id: a}\nremote_write: {url: 'tsdb.example/api/v1/write'}\n",
       "remote_write.url 'tsdb.example/api/v1/write': it has no scheme (write http:// or https://)"},
      {"agent: {id: a}\nremote_write: {url: 'https:///api/v1/write'}\n",
       "remote_write.url 'https:///api/v1/write': it has no host"},
      {"agent: {id: a}\nremote_write: {url: 'https://host:0/w'}\n",
       "remote_write.url 'https://host:0/w': its port is not a number from 1 to 65535"},
      {"agent: {id: a}\nremote_write: {url: 'https://u:secret@host/w'}\n",
       "remote_write.url 'https://***@host/w': it holds credentials; put them in bearer_token or basic_auth"},
      {rw("  bearer_token: t\n  basic_auth: {username: u, password: p}\n"),
       "remote_write.bearer_token and remote_write.basic_auth exclude each other: set one"},
      {rw("  basic_auth: {password: p}\n"), "remote_write.basic_auth.username must be a non-empty text without ':'"},
      {rw("  basic_auth: [u]\n"), "remote_write.basic_auth must be a mapping with username and password"},
      {rw("  bearer_token: 5\n"), "remote_write.bearer_token must be a string"},
      {rw("  headers: {Authorization: 'Bearer x'}\n"),
       "remote_write.headers may not set Authorization: remote write sets it itself (use bearer_token or basic_auth)"},
      {rw("  headers: {content-type: text/plain}\n"),
       "remote_write.headers may not set content-type: remote write sets it itself"},
      {rw("  headers: {HOST: elsewhere}\n"), "remote_write.headers may not set HOST: remote write sets it itself"},
      {rw("  headers: {'X Bad': v}\n"), "remote_write.headers: 'X Bad' is not a header name"},
      {rw("  headers: {X-Tenant: \"a\\r\\nX-Injected: 1\"}\n"), "remote_write.headers.X-Tenant holds a line break"},
      {rw("  headers: [a]\n"), "remote_write.headers must be a mapping of names to texts, got list"},
      {rw("  external_labels: {job: x}\n"), "remote_write.external_labels may not set job: the agent sets it"},
      {rw("  external_labels: {instance: x}\n"),
       "remote_write.external_labels may not set instance: the agent sets it"},
      {rw("  external_labels: {__name__: x}\n"),
       "remote_write.external_labels: '__name__' is not a label name (letters, digits and _, not starting with a "
       "digit or __)"},
      {rw("  external_labels: {1dc: x}\n"),
       "remote_write.external_labels: '1dc' is not a label name (letters, digits and _, not starting with a digit "
       "or __)"},
      {rw("  external_labels: {dc: ''}\n"), "remote_write.external_labels.dc is empty"},
      {rw("  max_sample_age_sec: 0\n"), "remote_write.max_sample_age_sec must be a positive number, got 0"},
      {rw("  timeout_sec: -1\n"), "remote_write.timeout_sec must be a positive number, got -1"},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(error_of(yaml), message) << yaml;
}

TEST_F(ConfigFile, ExporterFaultsHaveTheirMessages) {
  const std::string cert = dir_.write("cert.pem", "cert");
  const std::string key = dir_.write("key.pem", "key");
  const std::string missing = dir_.file("missing.pem");
  const std::string folder = dir_.path().string();
  const auto listen = [](const std::string& address) { return BASE + "exporter: {listen: '" + address + "'}\n"; };
  const auto files = [](const std::string& c, const std::string& k) {
    return BASE + "exporter:\n  listen: 127.0.0.1:9559\n  tls_cert_file: '" + c + "'\n  tls_key_file: '" + k + "'\n";
  };
  const auto user = [](const std::string& entry) {
    return BASE + "exporter:\n  listen: 127.0.0.1:9559\n  basic_auth_users:\n    " + entry + "\n";
  };
  const std::string way = " (write host:port or [v6]:port)";
  const std::pair<std::string, std::string> cases[] = {
      {BASE + "exporter: [x]\n", "'exporter' must be a mapping, got list"},
      {BASE + "exporter: {listen: 9559}\n", "exporter.listen must be a string, got 9559"},
      {listen("127.0.0.1"), "exporter.listen '127.0.0.1': no port" + way},
      {listen("localhost:9559"), "exporter.listen 'localhost:9559': the host must be an IP address" + way},
      {listen(":9559"), "exporter.listen ':9559': the host must be an IP address" + way},
      {listen("::1:9559"), "exporter.listen '::1:9559': an IPv6 address goes inside brackets" + way},
      {listen("[::1]9559"), "exporter.listen '[::1]9559': no port" + way},
      {listen("[::1:9559"), "exporter.listen '[::1:9559': the IPv6 address has no closing bracket" + way},
      {listen("[127.0.0.1]:9559"),
       "exporter.listen '[127.0.0.1]:9559': the host must be an IPv6 address inside the brackets" + way},
      {listen("127.0.0.1:0"), "exporter.listen '127.0.0.1:0': the port must be a number from 1 to 65535" + way},
      {listen("127.0.0.1:65536"),
       "exporter.listen '127.0.0.1:65536': the port must be a number from 1 to 65535" + way},
      {listen("127.0.0.1:99999999999"),
       "exporter.listen '127.0.0.1:99999999999': the port must be a number from 1 to 65535" + way},
      {listen("127.0.0.1:-1"), "exporter.listen '127.0.0.1:-1': the port must be a number from 1 to 65535" + way},
      {listen("127.0.0.1:"), "exporter.listen '127.0.0.1:': the port must be a number from 1 to 65535" + way},
      {files(cert, ""),
       "exporter.tls_cert_file is set without exporter.tls_key_file: HTTPS needs both, plain HTTP neither"},
      {files("", key),
       "exporter.tls_key_file is set without exporter.tls_cert_file: HTTPS needs both, plain HTTP neither"},
      {files(missing, key), "exporter.tls_cert_file cannot be read: " + missing + ": No such file or directory"},
      {files(cert, missing), "exporter.tls_key_file cannot be read: " + missing + ": No such file or directory"},
      {files(folder, key), "exporter.tls_cert_file is not a file: " + folder},
      {BASE + "exporter: {tls_cert_file: 5}\n", "exporter.tls_cert_file must be a string, got 5"},
      {BASE + "exporter: {basic_auth_users: [a]}\n",
       "exporter.basic_auth_users must be a mapping of user names to bcrypt hashes, got list"},
      {user("alice: 'plain-password'"), "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("alice: '$1$" + HASH.substr(3) + "'"),
       "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("alice: '$2x$" + HASH.substr(4) + "'"),
       "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("alice: '$2b$03$" + HASH.substr(7) + "'"),
       "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("alice: '" + HASH + "a'"), "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("alice: '" + HASH.substr(0, 59) + "!'"),
       "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("alice: ~"), "exporter.basic_auth_users.alice must be a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {user("'a:b': '" + HASH + "'"),
       "exporter.basic_auth_users: the user name 'a:b' must be a non-empty text without ':'"},
      {user("'': '" + HASH + "'"), "exporter.basic_auth_users: the user name '' must be a non-empty text without ':'"},
      {user("7: '" + HASH + "'"), "exporter.basic_auth_users: the user name 7 must be a non-empty text without ':'"},
  };
  for (const auto& [yaml, message] : cases) {
    const std::string error = error_of(yaml);
    EXPECT_EQ(error, message) << yaml;
    EXPECT_EQ(error.find("plain-password"), std::string::npos) << "a password shown: " << error;
  }
}

TEST(LoopbackAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},  {"10.0.0.1", false},  {"::", false},        {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false}, {"fe80::1", false},  {"localhost", false}, {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_address(host), loopback) << host;
}

TEST_F(ConfigFile, FileLevelFaults) {
  const std::string path = dir_.file("agent.yaml");
  const std::pair<std::string, std::string> cases[] = {
      {"", "config file is empty: " + path},
      {"# only a comment\n\n", "config file is empty: " + path},
      {"---\n", "config file is empty: " + path},
      {"~\n", "config file is empty: " + path},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(error_of(yaml), message) << yaml;

  for (const std::string yaml : {"a: 1\n---\nb: 2\n", "a: [1\n", "a: !custom 1\n", "? [a]\n: 1\n", "a: =\n"}) {
    const std::string error = error_of(yaml);
    EXPECT_EQ(error.rfind("invalid YAML in " + path + ": ", 0), 0u) << yaml << " -> " << error;
  }
  EXPECT_NE(error_of("a:\n  b: [1\n").find("line"), std::string::npos);
}

TEST_F(ConfigFile, MissingAndUnreadableFiles) {
  auto error = [](const std::string& path) {
    try {
      load_config(path);
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    return std::string("(loaded)");
  };
  EXPECT_EQ(error(dir_.file("nope.yaml")), "config file not found: " + dir_.file("nope.yaml"));
  EXPECT_EQ(error(dir_.path().string()), "config file not found: " + dir_.path().string());
  ASSERT_EQ(::symlink(dir_.file("gone").c_str(), dir_.file("dangling").c_str()), 0);
  EXPECT_EQ(error(dir_.file("dangling")), "config file not found: " + dir_.file("dangling"));
  // The path is shown in normal form.
  EXPECT_EQ(error(dir_.path().string() + "//./nope.yaml/"), "config file not found: " + dir_.file("nope.yaml"));

  const std::string bad = dir_.write("latin1.yaml", BASE + "x: caf\xe9\n");
  EXPECT_EQ(error(bad), "cannot read config file " + bad + ": invalid UTF-8 (byte 0xe9 at offset " +
                            std::to_string(BASE.size() + 6) + ")");
}

// Permission faults need an unprivileged process: root reads everything.
TEST_F(ConfigFile, PermissionFaultsAreReportedNotCrashed) {
  const std::string locked_dir = dir_.path().string() + "/locked";
  const std::string through_dir = dir_.write("locked/agent.yaml", BASE);
  const std::string unreadable = dir_.write("unreadable.yaml", BASE, 0000);
  ::chmod(locked_dir.c_str(), 0600);  // no search permission
  ::chmod(dir_.path().c_str(), 0755);

  auto error_as_unprivileged = [](const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
      std::string message = "(loaded)";
      try {
        load_config(path);
      } catch (const ConfigError& e) {
        message = e.what();
      }
      (void)!::write(fds[1], message.data(), message.size());
      _exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return message;
  };
  EXPECT_EQ(error_as_unprivileged(unreadable), "cannot read config file " + unreadable + ": Permission denied");
  EXPECT_EQ(error_as_unprivileged(through_dir), "cannot read config file " + through_dir + ": Permission denied");
}

TEST_F(ConfigFile, DeepAndLargeFilesFailOrLoadCleanly) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']') + "\n";
  EXPECT_EQ(error_of(deep).rfind("invalid YAML in ", 0), 0u);

  std::string big = BASE + "notes: |\n";
  const std::string line = "  a line of filler text in a large block scalar\n";
  big.reserve((50u << 20) + line.size());
  while (big.size() < (50u << 20)) big += line;
  EXPECT_EQ(load(big).agent_id, "agent-1");
}

TEST(NormalizeUrl, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host", "wss://host/ws/agent"},
      {"https://host/", "wss://host/ws/agent"},
      {"https://host/api/?q=1#top", "wss://host/api"},
      {"HTTP://Host:8080", "ws://Host:8080/ws/agent"},
      {"WSS://host/custom/", "wss://host/custom"},
      {"https://host/a;v=1", "wss://host/a"},
      {"wss://host/a;v=1", "wss://host/a;v=1"},
      {"  ws://user:pw@h:1/x//  ", "ws://user:pw@h:1/x"},
      {"https://[::1]:8443", "wss://[::1]:8443/ws/agent"},
      {"ht\ttps://ho\nst/p", "wss://host/p"},
      {"http://h/a;b/c;d", "ws://h/a;b/c"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(normalize_url(url), expected) << url;
}

TEST(NormalizeUrl, Faults) {
  auto error = [](const char* url) {
    try {
      normalize_url(url);
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(error("   "), "server URL is empty");
  EXPECT_EQ(error("localhost:8080"), "unsupported URL scheme 'localhost' (use http/https/ws/wss): 'localhost:8080'");
  EXPECT_EQ(error("host/ws"), "unsupported URL scheme '' (use http/https/ws/wss): 'host/ws'");
  EXPECT_EQ(error("https:///ws"), "server URL is missing a host: 'https:///ws'");
  EXPECT_EQ(error("ftp:///x"), "unsupported URL scheme 'ftp' (use http/https/ws/wss): 'ftp:///x'");
  EXPECT_EQ(error("1http://h"), "unsupported URL scheme '' (use http/https/ws/wss): '1http://h'");
  EXPECT_EQ(error("https://[::1/x"), "server URL has an invalid IPv6 host: 'https://[::1/x'");
}

TEST(NormalPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},           {"./agent.yaml", "agent.yaml"}, {"a//b/", "a/b"},
      {"/", "/"},          {"//", "//"},         {"///x//y", "/x/y"},            {"//x/./y/", "//x/y"},
      {"a/../b", "a/../b"}, {"/etc/dorvane/agent.yaml", "/etc/dorvane/agent.yaml"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normal_path(path), expected) << path;
}

}  // namespace
}  // namespace dorvane
