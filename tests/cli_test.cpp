/*
 * Runs the agent binary through run_agent, which returns its exit status, stdout and stderr, and
 * fixes the exact texts of its command line. It covers the start log and help, --version, usage
 * errors with exit status 2, the validate-config report and its mode warning, and the run command
 * refusing a bad config before anything starts. ArgParser cases call build_parser directly and
 * read the parsed values without a process. ValidateConfig cases share a TempDir fixture, and
 * run_agent can take a working directory, so relative --config paths resolve inside it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/cli.h"
#include "collectors/kinds.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_agent;
using testing::TempDir;

const std::string VALID =
    "agent:\n  id: ' agent-7 '\nauthentication:\n  api_key: dorvane_live_SECRETKEY\nserver:\n  url: https://host\n";

// With no subcommand the agent still logs its start line on stdout, then prints help and exits 0.
// The regex fixes the time stamp layout (a comma before three millisecond digits) and the logger
// name.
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
  // --version before the subcommand wins even when an unknown option follows it, and an
  // unambiguous prefix such as --vers is read as --version.
  EXPECT_EQ(run_agent({"--version", "run", "--bogus"}).out, "dorvane-agent 0.1.0\n");
  EXPECT_EQ(run_agent({"--vers"}).out, "dorvane-agent 0.1.0\n");

  const auto help = run_agent({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: dorvane-agent [-h] [--version]"));
  EXPECT_THAT(help.out, HasSubstr("{init,validate-config,show-inventory,run} ...\n"));
  // Help text wraps at a fixed width, so a long subcommand description goes on, on a line indented
  // to the description column.
  EXPECT_THAT(help.out, HasSubstr("    validate-config     load and validate the config file without starting the\n"
                                  "                        agent\n"));

  const auto init_help = run_agent({"init", "--help"});
  EXPECT_EQ(init_help.status, 0);
  EXPECT_THAT(init_help.out, StartsWith("usage: dorvane-agent init [-h] [--backend BACKEND]"));
  for (const char* text : {"--agent-id AGENT_ID", "agent UUID from the UI", "--force", "overwrite an existing config file",
                           "path to write config (default: /etc/dorvane/agent.yaml)"}) {
    EXPECT_THAT(init_help.out, HasSubstr(text));
  }
  // run shares the config option and its default path with validate-config and init.
  EXPECT_THAT(run_agent({"run", "-h"}).out, HasSubstr("path to the config file (default: /etc/dorvane/agent.yaml)"));
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown arguments are reported under the top-level program name even after a subcommand, while
  // errors about a known option carry the subcommand's name. --version exists only before the
  // subcommand, --a matches two init options, --force takes no value, and --backend belongs to
  // init only.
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
  // Every case must exit 2, with the usage line first on stderr and nothing on stdout.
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
  // Parses without a process and gives --config's value, or (default) when the option was never
  // given, because an option left unset is absent from values.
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
  // A value that looks like a negative number is taken as the option's value, and an empty value
  // is kept as given.
  EXPECT_EQ(config_of({"run", "--config", "-5"}), "-5");
  EXPECT_EQ(config_of({"run", "--config", ""}), "");
  EXPECT_EQ(config_of({"run"}), "(default)");

  // An = splits option from value at the first =, so k=v stays whole. --agent and --back are
  // prefixes of --agent-id and --backend, and a flag shows up as one entry in values.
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

// The path is given relative to the fixture directory and is reported without its ./ prefix. With
// no collectors section, all six kinds are listed in fixed order.
TEST_F(ValidateConfig, ValidFilePrintsFourLines) {
  dir_.write("agent.yaml", VALID);
  const auto r = run_agent({"validate-config", "--config", "./agent.yaml"}, dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "config OK: agent.yaml\n"
            "  agent_id: agent-7\n"
            "  websocket_url: wss://host/ws/agent\n"
            "  collectors: cpu, memory, os, disk, network, gpu\n");
}

// A file more open than 0600 draws a warning on stderr, with the mode in octal after 0o. The
// collectors line says (none) when only process is on, since process is never listed.
TEST_F(ValidateConfig, PermissionWarningComesFirst) {
  const std::string loose = dir_.write("loose.yaml", VALID + "collectors: {cpu: off, memory: off, os: off, disk: off, "
                                                             "network: off, gpu: off, process: on}\n", 0644);
  const auto r = run_agent({"validate-config", "--config", loose});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "warning: " + loose + " has mode 0o644 (expected 0600) \u2014 secrets may be exposed\n");
  EXPECT_THAT(r.out, HasSubstr("  collectors: (none)\n"));

  // The warning comes even for a file that then fails validation: stderr holds the warning, then
  // the error, and the exit status is 1.
  const std::string invalid = dir_.write("invalid.yaml", "agent: {}\n", 0640);
  const auto bad = run_agent({"validate-config", "--config", invalid});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "warning: " + invalid + " has mode 0o640 (expected 0600) \u2014 secrets may be exposed\n"
                     "error: missing required field 'agent.id'\n");
  EXPECT_EQ(bad.out, "");

  // Bits beyond the permission bits, such as setuid, show in the mode, and mode 0 prints as 0o0.
  const std::string setuid = dir_.write("setuid.yaml", VALID, 04600);
  EXPECT_THAT(run_agent({"validate-config", "--config", setuid}).err, HasSubstr("has mode 0o4600 (expected 0600)"));
  const std::string none = dir_.write("none.yaml", VALID, 0);
  EXPECT_THAT(run_agent({"validate-config", "--config", none}).err, HasSubstr("has mode 0o0 (expected 0600)"));
}

// A missing file, a directory and an empty path all count as not found. No mode warning is
// printed, and the empty path is reported as a dot.
TEST_F(ValidateConfig, NotFoundGivesNoWarning) {
  const auto missing = run_agent({"validate-config", "--config", dir_.file("missing.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: config file not found: " + dir_.file("missing.yaml") + "\n");

  EXPECT_EQ(run_agent({"validate-config", "--config", dir_.path()}).err,
            "error: config file not found: " + dir_.path().string() + "\n");
  EXPECT_EQ(run_agent({"validate-config", "--config", ""}, dir_.path()).err, "error: config file not found: .\n");
}

// Neither stream may contain the API key, whether the file draws the mode warning or fails
// validation on intervals.
TEST_F(ValidateConfig, ApiKeyIsNeverShown) {
  const std::string path = dir_.write("agent.yaml", VALID, 0644);
  for (const auto& args : {std::vector<std::string>{"validate-config", "--config", path},
                           std::vector<std::string>{"validate-config", "--config", dir_.write("b.yaml", VALID + "intervals: 0\n")}}) {
    const auto r = run_agent(args);
    EXPECT_EQ(r.out.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(r.err.find("SECRETKEY"), std::string::npos);
  }
}

// Names come in the fixed order cpu, memory, os, disk, network, gpu, whatever order the flags are
// set in. process is never named, and a default Config enables all six.
TEST(EnabledNames, FixedOrderWithoutProcess) {
  Config cfg;
  cfg.collectors = Collectors{.gpu = true, .cpu = true, .memory = false, .network = false, .disk = false, .os = false};
  EXPECT_EQ(_enabled_names(cfg), (std::vector<std::string>{"cpu", "gpu"}));
  // The positional form follows the field order of Collectors: gpu, cpu, memory, network, disk,
  // os, process.
  cfg.collectors = Collectors{false, false, false, false, false, false, true};
  EXPECT_TRUE(_enabled_names(cfg).empty());
  EXPECT_EQ(_enabled_names(Config{}), (std::vector<std::string>{"cpu", "memory", "os", "disk", "network", "gpu"}));
}

}  // namespace
}  // namespace dorvane

namespace dorvane {
namespace {

// A config that fails validation, including one with an unknown logging level, ends run with exit
// status 1 and one error line. The level is reported upper-cased.
TEST(RunCommand, RefusesBeforeStarting) {
  testing::TempDir dir;
  // The buffer path points into a sub-directory of the temp dir, so its absence afterwards shows
  // that run stopped before opening the buffer.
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

// A buffer path whose parent is a regular file cannot be opened, and run must end with exit status
// 1 and a line starting with error.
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
