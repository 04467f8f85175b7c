#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "app/cli.h"
#include "app/composition.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_agent;
using testing::TempDir;

// Remote commands are off so that no update helper needs to exist on the test host.
const std::string VALID =
    "agent:\n  id: ' agent-7 '\nauthentication:\n  api_key: dorvane_live_SECRETKEY\nserver:\n  url: https://host\n"
    "commands: {enabled: false}\n";
// A text of bcrypt's form, for the exporter's users.
const std::string EXPORTER_HASH = "$2b$04$" + std::string(53, 'h');

TEST(CommandLine, NoCommandLogsStartAndPrintsHelp) {
  const auto r = run_agent({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO dorvane_agent\.main: dorvane-agent 0\.1\.0 starting\n)")))
      << r.out;
  for (const char* command : {"init", "validate-config", "show-inventory", "run"}) EXPECT_THAT(r.out, HasSubstr(command));
  EXPECT_THAT(r.out, HasSubstr("Dorvane agent \u2014 a lightweight collector"));
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, HelpAndVersion) {
  const auto version = run_agent({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dorvane-agent 0.1.0\n");
  EXPECT_EQ(run_agent({"--version", "run", "--bogus"}).out, "dorvane-agent 0.1.0\n");
  EXPECT_EQ(run_agent({"--vers"}).out, "dorvane-agent 0.1.0\n");

  const auto help = run_agent({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: dorvane-agent [-h] [--version]"));
  EXPECT_THAT(help.out, HasSubstr("{init,validate-config,show-inventory,run,status} ...\n"));
  EXPECT_THAT(help.out, HasSubstr("    validate-config     load and validate the config file without starting the\n"
                                  "                        agent\n"));

  const auto init_help = run_agent({"init", "--help"});
  EXPECT_EQ(init_help.status, 0);
  EXPECT_THAT(init_help.out, StartsWith("usage: dorvane-agent init [-h] [--backend BACKEND]"));
  for (const char* text : {"--agent-id AGENT_ID", "agent UUID from the UI", "--force", "overwrite an existing config file",
                           "path to write config (default: /etc/dorvane/agent.yaml)"}) {
    EXPECT_THAT(init_help.out, HasSubstr(text));
  }
  EXPECT_THAT(run_agent({"run", "-h"}).out, HasSubstr("path to the config file (default: /etc/dorvane/agent.yaml)"));
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"frobnicate"}, "dorvane-agent: error: argument command: invalid choice: 'frobnicate'"},
      {{"run", "--version"}, "dorvane-agent: error: unrecognized arguments: --version"},
      {{"--bogus"}, "dorvane-agent: error: unrecognized arguments: --bogus"},
      {{"validate-config", "extra"}, "dorvane-agent: error: unrecognized arguments: extra"},
      {{"validate-config", "--config"}, "dorvane-agent validate-config: error: argument --config: expected one argument"},
      {{"init", "--a", "x"}, "dorvane-agent init: error: ambiguous option: --a could match --agent-id, --api-key"},
      {{"init", "--force=yes"}, "dorvane-agent init: error: argument --force: ignored explicit argument 'yes'"},
      {{"run", "--backend", "x"}, "dorvane-agent: error: unrecognized arguments: --backend x"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_THAT(r.err, StartsWith("usage: dorvane-agent")) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message + "")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ArgParser, OptionForms) {
  const ArgParser parser = build_parser();
  auto config_of = [&](std::vector<std::string> args) {
    const ParseResult r = parser.parse(args);
    EXPECT_FALSE(r.exit) << r.err;
    return r.values.count("--config") ? r.values.at("--config") : "(default)";
  };
  EXPECT_EQ(config_of({"run", "--config", "a.yaml"}), "a.yaml");
  EXPECT_EQ(config_of({"run", "--config=b.yaml"}), "b.yaml");
  EXPECT_EQ(config_of({"run", "--conf", "c.yaml"}), "c.yaml");
  EXPECT_EQ(config_of({"run", "--c=d.yaml"}), "d.yaml");
  EXPECT_EQ(config_of({"run", "--config", "a", "--config", "last"}), "last");
  EXPECT_EQ(config_of({"run", "--config", "-5"}), "-5");
  EXPECT_EQ(config_of({"run", "--config", ""}), "");
  EXPECT_EQ(config_of({"run"}), "(default)");

  const ParseResult init = parser.parse({"init", "--force", "--api-key=k=v", "--agent", "id", "--back", "https://h"});
  ASSERT_FALSE(init.exit) << init.err;
  EXPECT_EQ(init.values.at("--api-key"), "k=v");
  EXPECT_EQ(init.values.at("--agent-id"), "id");
  EXPECT_EQ(init.values.at("--backend"), "https://h");
  EXPECT_EQ(init.values.count("--force"), 1u);
}

class ValidateConfig : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ValidateConfig, ValidFilePrintsSummary) {
  dir_.write("agent.yaml", VALID);
  const auto r = run_agent({"validate-config", "--config", "./agent.yaml"}, dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "config OK: agent.yaml\n"
            "  agent_id: agent-7\n"
            "  websocket_url: wss://host/ws/agent\n"
            "  collectors: cpu, memory, os, disk, network, gpu\n"
            "  remote commands: disabled\n");
}

TEST_F(ValidateConfig, PermissionWarningComesFirst) {
  const std::string loose = dir_.write("loose.yaml", VALID + "collectors: {cpu: off, memory: off, os: off, disk: off, "
                                                             "network: off, gpu: off, process: on}\n", 0644);
  const auto r = run_agent({"validate-config", "--config", loose});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "warning: " + loose + " has mode 0o644 (expected 0600) \u2014 secrets may be exposed\n");
  EXPECT_THAT(r.out, HasSubstr("  collectors: (none)\n"));

  const std::string invalid = dir_.write("invalid.yaml", "agent: {}\n", 0640);
  const auto bad = run_agent({"validate-config", "--config", invalid});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "warning: " + invalid + " has mode 0o640 (expected 0600) \u2014 secrets may be exposed\n"
                     "error: missing required field 'agent.id'\n");
  EXPECT_EQ(bad.out, "");

  const std::string setuid = dir_.write("setuid.yaml", VALID, 04600);
  EXPECT_THAT(run_agent({"validate-config", "--config", setuid}).err, HasSubstr("has mode 0o4600 (expected 0600)"));
  const std::string none = dir_.write("none.yaml", VALID, 0);
  EXPECT_THAT(run_agent({"validate-config", "--config", none}).err, HasSubstr("has mode 0o0 (expected 0600)"));
}

TEST_F(ValidateConfig, NotFoundGivesNoWarning) {
  const auto missing = run_agent({"validate-config", "--config", dir_.file("missing.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: config file not found: " + dir_.file("missing.yaml") + "\n");

  EXPECT_EQ(run_agent({"validate-config", "--config", dir_.path()}).err,
            "error: config file not found: " + dir_.path().string() + "\n");
  EXPECT_EQ(run_agent({"validate-config", "--config", ""}, dir_.path()).err, "error: config file not found: .\n");
}

TEST_F(ValidateConfig, ApiKeyIsNeverShown) {
  const std::string path = dir_.write("agent.yaml", VALID, 0644);
  for (const auto& args : {std::vector<std::string>{"validate-config", "--config", path},
                           std::vector<std::string>{"validate-config", "--config", dir_.write("b.yaml", VALID + "intervals: 0\n")}}) {
    const auto r = run_agent(args);
    EXPECT_EQ(r.out.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(r.err.find("SECRETKEY"), std::string::npos);
  }
}

// The part of a configuration every case below shares; `server` and `rest` vary.
std::string config_text(const std::string& server_url, const std::string& rest) {
  return "agent: {id: a}\nauthentication: {api_key: k}\nserver:\n  url: " + server_url + "\n" + rest;
}

TEST_F(ValidateConfig, LevelThatRunRefusesFails) {
  struct Case {
    std::string level;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"verbose", 1, "error: unknown logging.level 'VERBOSE'\n"},
      {"'10'", 1, "error: unknown logging.level '10'\n"},
      {"debug", 0, ""},
      {"Warning", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write("level.yaml", config_text("https://host", "commands: {enabled: false}\n"
                                                                                  "logging: {level: " + c.level + "}\n"));
    const auto r = run_agent({"validate-config", "--config", path});
    EXPECT_EQ(r.status, c.status) << c.level;
    EXPECT_EQ(r.err, c.err) << c.level;
    EXPECT_EQ(r.out.empty(), c.status != 0) << c.level;
  }
}

TEST_F(ValidateConfig, WarnsWithoutChangingTheStatus) {
  const std::string helper_missing = dir_.file("no-such-helper");
  const std::string helper_foreign = dir_.write("foreign-helper", "#!/bin/sh\n", 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(helper_foreign.c_str(), 65534, 65534), 0);
  }
  const std::string tls = "tls_cert_file: '" + dir_.write("cert.pem", "cert") + "', tls_key_file: '" +
                          dir_.write("key.pem", "key") + "'";
  const std::string users = "basic_auth_users: {prom: '" + EXPORTER_HASH + "'}";
  struct Case {
    std::string server_url;
    std::string rest;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"https://host", "commands: {enabled: false}\ncollectors: {gpuu: true}\n",
       {"unknown key collectors.gpuu (did you mean collectors.gpu?)"}},
      {"https://host", "commands: {enabled: false}\ncolectors: {gpu: true}\nfrobnicate: 1\n",
       {"unknown key colectors (did you mean collectors?)", "unknown key frobnicate"}},
      {"https://host", "commands: {enabled: false, helper: /x, Enabled: true}\n",
       {"unknown key commands.helper", "unknown key commands.Enabled (did you mean commands.enabled?)"}},
      {"https://host", "commands: {enabled: false}\nintervals:\n  cpu: 5\n  cpu: 7\n",
       {"duplicate key intervals.cpu (line 8): the last value counts"}},
      {"https://host", "commands:\n  enabled: true\n  enabled: false\n",
       {"duplicate key commands.enabled (line 7): the last value counts"}},
      {"http://host:8000", "commands: {enabled: false}\n",
       {"the server URL is not encrypted (ws://host:8000/ws/agent): the API key and all metrics travel unencrypted"}},
      {"ws://host/ws", "commands: {enabled: false}\n",
       {"the server URL is not encrypted (ws://host/ws): the API key and all metrics travel unencrypted"}},
      {"http://agent:s3cr3t-pw@host:8000", "commands: {enabled: false}\n",
       {"the server URL is not encrypted (ws://***@host:8000/ws/agent): the API key and all metrics travel "
        "unencrypted"}},
      {"https://host", "commands: {enabled: true, helper_path: '" + helper_missing + "'}\n",
       {"commands.enabled is true but the update helper " + helper_missing + " does not exist"}},
      {"https://host", "commands: {helper_path: '" + helper_foreign + "'}\n",
       {"commands.enabled is true but the update helper " + helper_foreign + " is owned by uid " +
        std::to_string(::geteuid() == 0 ? 65534 : ::geteuid()) + ", not root"}},
      {"https://host", "commands: {enabled: false}\nexporter: {lisen: '127.0.0.1:9559', tls_cert: x}\n",
       {"unknown key exporter.lisen (did you mean exporter.listen?)", "unknown key exporter.tls_cert"}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: '0.0.0.0:9559'}\n",
       {"the exporter listens on 0.0.0.0:9559, not a loopback address, without TLS or basic auth: anyone who can "
        "reach the port can read the metrics, unencrypted"}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: '[::]:9559', " + tls + "}\n",
       {"the exporter listens on [::]:9559, not a loopback address, without basic auth: anyone who can reach the "
        "port can read the metrics"}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: '10.1.2.3:9559', " + users + "}\n",
       {"the exporter listens on 10.1.2.3:9559, not a loopback address, without TLS: the metrics and the basic auth "
        "passwords travel unencrypted"}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: '10.1.2.3:9559', " + tls + ", " + users + "}\n",
       {}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: '127.0.0.1:9559'}\n", {}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: '[::1]:9559'}\n", {}},
      {"https://host", "commands: {enabled: false}\nexporter: {listen: ''}\n", {}},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write("agent.yaml", config_text(c.server_url, c.rest));
    const auto r = run_agent({"validate-config", "--config", path});
    std::string expected;
    for (const auto& warning : c.warnings) expected += "warning: " + warning + "\n";
    EXPECT_EQ(r.status, 0) << c.rest;
    EXPECT_EQ(r.err, expected) << c.rest;
    EXPECT_THAT(r.out, StartsWith("config OK: " + path + "\n")) << c.rest;
    EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos) << "a URL's password shown: " << r.err;
  }
}

TEST_F(ValidateConfig, SummaryNamesTheHelperOfEnabledCommands) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-owned helper needs root to create";
  const std::string helper = dir_.write("helper", "#!/bin/sh\n", 0755);
  const std::string path =
      dir_.write("agent.yaml", config_text("wss://host/custom/", "commands: {helper_path: '" + helper + "'}\n"));
  const auto r = run_agent({"validate-config", "--config", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("  websocket_url: wss://host/custom\n"));
  EXPECT_THAT(r.out, HasSubstr("  remote commands: enabled (helper " + helper + ")\n"));
}

TEST_F(ValidateConfig, SummaryShowsTheExporterWithItsUsersButNeverTheirHashes) {
  const std::string tls = "tls_cert_file: '" + dir_.write("cert.pem", "cert") + "', tls_key_file: '" +
                          dir_.write("key.pem", "key") + "'";
  const std::string base = "agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: 'https://host'}\n"
                           "commands: {enabled: false}\n";
  struct Case {
    std::string exporter;
    std::string line;  // empty: no exporter line
  };
  const Case cases[] = {
      {"", ""},
      {"exporter: {listen: ''}\n", ""},
      {"exporter: {listen: '127.0.0.1:9559'}\n", "  exporter: http://127.0.0.1:9559/metrics (no authentication)\n"},
      {"exporter: {listen: '[::1]:9559', " + tls + ", basic_auth_users: {prom: '" + EXPORTER_HASH + "', alice: '" +
           EXPORTER_HASH + "'}}\n",
       "  exporter: https://[::1]:9559/metrics (basic auth: alice, prom)\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write("agent.yaml", base + c.exporter);
    const auto r = run_agent({"validate-config", "--config", path});
    EXPECT_EQ(r.status, 0) << c.exporter;
    EXPECT_EQ(r.err, "") << c.exporter;
    EXPECT_EQ(r.out, "config OK: " + path +
                         "\n"
                         "  agent_id: a\n"
                         "  websocket_url: wss://host/ws/agent\n"
                         "  collectors: cpu, memory, os, disk, network, gpu\n"
                         "  remote commands: disabled\n" +
                         c.line)
        << c.exporter;
    EXPECT_EQ((r.out + r.err).find("$2b$"), std::string::npos) << "a hash shown: " << r.out;
  }
}

// Remote write is shown without its secrets or header values; without a
// backend session there are no remote commands; pushing over http:// to
// another host is warned about.
TEST_F(ValidateConfig, SummaryShowsRemoteWriteButNeverItsSecrets) {
  const std::string backend = "authentication: {api_key: k}\nserver: {url: 'https://host'}\n";
  struct Case {
    std::string body;
    std::string websocket;
    std::string commands;
    std::string line;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"remote_write: {url: 'https://tsdb.example/api/v1/write', bearer_token: s3cr3t-token, "
       "headers: {X-Scope-OrgID: s3cr3t-tenant}, external_labels: {cluster: gpu-east}}\n",
       "(none)", "disabled (no backend session)",
       "https://tsdb.example/api/v1/write (bearer token; headers: X-Scope-OrgID; external labels: "
       "cluster='gpu-east'), samples kept for 3600s",
       ""},
      {backend + "remote_write: {url: 'http://10.0.0.9:8428/api/v1/write', basic_auth: {username: w, "
                 "password: s3cr3t}, max_sample_age_sec: 90}\n",
       "wss://host/ws/agent", "disabled",
       "http://10.0.0.9:8428/api/v1/write (basic auth: w), samples kept for 90s",
       "the remote write URL is not encrypted (http://10.0.0.9:8428/api/v1/write): the basic auth password and all "
       "metrics travel unencrypted"},
      {"remote_write: {url: 'http://localhost:9090/api/v1/write'}\n", "(none)", "disabled (no backend session)",
       "http://localhost:9090/api/v1/write (no authentication), samples kept for 3600s", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write("agent.yaml", "agent: {id: a}\ncommands: {enabled: false}\n" + c.body);
    const auto r = run_agent({"validate-config", "--config", path});
    EXPECT_EQ(r.status, 0) << c.body << r.err;
    EXPECT_EQ(r.err, c.warning.empty() ? "" : "warning: " + c.warning + "\n") << c.body;
    EXPECT_EQ(r.out, "config OK: " + path +
                         "\n"
                         "  agent_id: a\n"
                         "  websocket_url: " + c.websocket + "\n"
                         "  collectors: cpu, memory, os, disk, network, gpu\n"
                         "  remote commands: " + c.commands + "\n"
                         "  remote write: " + c.line + "\n")
        << c.body;
    EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos) << "a secret shown: " << r.out;
  }
}

TEST_F(ValidateConfig, WarnsWhenTheServiceUserCannotWriteTheBufferDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  // Checked as an unprivileged user (the packaged service user when it
  // exists, else the user running the check): a root-owned 0755 directory
  // is closed to it, a 0777 one is open.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const std::string closed = dir_.file("closed");
  const std::string open = dir_.file("open");
  std::filesystem::create_directories(closed);
  std::filesystem::create_directories(open);
  std::filesystem::permissions(closed, std::filesystem::perms(0755));
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  struct Case {
    std::string buffer_path;
    std::string warned_directory;  // empty: no warning
  };
  const Case cases[] = {
      {closed + "/b.sqlite", closed},
      {closed + "/not/yet/b.sqlite", closed},  // the nearest existing ancestor decides
      {open + "/b.sqlite", ""},
      {open + "/later/b.sqlite", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write(
        "agent.yaml", config_text("https://host", "commands: {enabled: false}\nbuffer: {path: '" + c.buffer_path + "'}\n"));
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const auto r = run_agent({"validate-config", "--config", path}, ".",
                             "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(r.status, 0) << c.buffer_path << r.err;
    if (c.warned_directory.empty()) {
      EXPECT_EQ(r.err, "") << c.buffer_path;
    } else {
      EXPECT_THAT(r.err, ::testing::MatchesRegex("warning: the service user .+ could not write the buffer directory " +
                                                 c.warned_directory + "\n"))
          << c.buffer_path;
    }
  }
}

TEST_F(ValidateConfig, StatusWithoutARunningAgent) {
  const std::string buffer = dir_.file("buf/b.sqlite");
  const std::string path =
      dir_.write("agent.yaml", config_text("https://host", "buffer: {path: '" + buffer + "'}\n"));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> state_text;  // none: no state file
    int status;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {{"status", "--config", path}, std::nullopt, 3, "not running (no state file " + buffer + ".state)\n", ""},
      {{"status", "--config", path, "--json"}, std::nullopt, 3,
       "{\"running\": false, \"delivering\": false, \"status\": \"not running (no state file " + buffer +
           ".state)\", \"state_file\": \"" + buffer + ".state\"}\n",
       ""},
      {{"status", "--config", path}, "{\"pid\": \"x\"}", 4, "", "error: " + buffer + ".state holds no agent state"},
      {{"status", "--config", dir_.file("none.yaml")}, std::nullopt, 4, "",
       "error: config file not found: " + dir_.file("none.yaml")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(buffer + ".state");
    if (c.state_text) dir_.write("buf/b.sqlite.state", *c.state_text);
    const auto r = run_agent(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
  }
}

TEST(EnabledNames, FixedOrderWithoutProcess) {
  Config cfg;
  cfg.collectors = Collectors{.gpu = true, .cpu = true, .memory = false, .network = false, .disk = false, .os = false};
  EXPECT_EQ(enabled_collector_names(cfg), (std::vector<std::string>{"cpu", "gpu"}));
  cfg.collectors = Collectors{false, false, false, false, false, false, true};
  EXPECT_TRUE(enabled_collector_names(cfg).empty());
  EXPECT_EQ(enabled_collector_names(Config{}), (std::vector<std::string>{"cpu", "memory", "os", "disk", "network", "gpu"}));
}

}  // namespace
}  // namespace dorvane

namespace dorvane {
namespace {

TEST(RunCommand, RefusesBeforeStarting) {
  testing::TempDir dir;
  const std::string base = "agent: {id: a}\nauthentication: {api_key: dorvane_test_RUNKEY}\nserver: {url: 'ws://127.0.0.1:9'}\n"
                           "buffer: {path: '" + dir.file("buf/b.sqlite") + "'}\n";
  // A file that fails validation draws only the error, even with a loose mode.
  const std::string invalid = dir.write("invalid.yaml", base + "intervals: {cpu: 0}\n", 0644);
  const auto bad = testing::run_agent({"run", "--config", invalid});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: intervals.cpu must be a positive number, got 0\n");

  const std::string level = dir.write("level.yaml", base + "logging: {level: verbose}\n");
  const auto unknown = testing::run_agent({"run", "--config", level});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: unknown logging.level 'VERBOSE'\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("buf/b.sqlite")));  // nothing was started

  const auto missing = testing::run_agent({"run", "--config", dir.file("none.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: config file not found: " + dir.file("none.yaml") + "\n");
}

TEST(RunCommand, ABufferThatCannotBeOpenedEndsWithAnError) {
  testing::TempDir dir;
  dir.write("not-a-dir", "x");
  const std::string cfg = dir.write(
      "agent.yaml", "agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: 'ws://127.0.0.1:9'}\n"
                    "buffer: {path: '" + dir.file("not-a-dir/b.sqlite") + "'}\n");
  const auto r = testing::run_agent({"run", "--config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: "));
}

}  // namespace
}  // namespace dorvane
