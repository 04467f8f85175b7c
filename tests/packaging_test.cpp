/*
 * Tests the packaging files, the update helper script and the sudoers drop-in, in the source tree.
 * Every command runs through run_shell, which returns the exit status, stdout and stderr. The
 * helper tests check that the script is executable and parses, and that bad arguments get status 2
 * and a usage line. As root with unshare -m, they also check that apt-get sees a fixed
 * environment. The sudoers tests parse the alias and the rule, and run visudo when one is found.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "test_support.h"

namespace dorvane {
namespace {

using testing::read_file;
using testing::shell_quote;
using testing::TempDir;

const std::filesystem::path PACKAGING = std::filesystem::path(DORVANE_FIXTURES_DIR) / ".." / ".." / "packaging";
const std::string HELPER = (PACKAGING / "dorvane-update-helper").string();
const std::string SUDOERS = (PACKAGING / "sudoers.d" / "dorvane-agent").string();

testing::ProcessResult run_shell(const std::string& command) {
  TempDir capture;
  // The command is appended unquoted, so callers quote every path and argument themselves. The
  // capture files live in a TempDir that stays alive until both files are read.
  const std::string full = command + " </dev/null >" + capture.file("out") + " 2>" + capture.file("err");
  const int raw = std::system(full.c_str());
  testing::ProcessResult result;
  // A command that did not exit normally, for example one killed by a signal, is reported as
  // status -1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(capture.file("out"));
  result.err = read_file(capture.file("err"));
  return result;
}

// visudo from the search path, then from the system directories.
std::optional<std::string> find_visudo() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system directories are searched after PATH. PATH=/usr/bin becomes
  // /usr/bin:/usr/sbin:/sbin, and an unset PATH searches only those two.
  dirs += ":/usr/sbin:/sbin";
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    // Empty entries, such as those from '::' or a leading colon, are skipped instead of meaning
    // the current directory.
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / "visudo";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

TEST(UpdateHelperTest, IsAnExecutableShellScript) {
  struct stat status;
  ASSERT_EQ(::stat(HELPER.c_str(), &status), 0);
  // Only the owner's execute bit is checked; sh -n then parses the script without running it.
  EXPECT_TRUE(status.st_mode & S_IXUSR);
  EXPECT_EQ(run_shell("sh -n " + shell_quote(HELPER)).status, 0);
}

// Only the refusals are run here: the four accepted subcommands would touch
// the host's packages or restart it.
TEST(UpdateHelperTest, RefusesEverythingButTheFourSubcommands) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {""},
      {"CHECK"},
      {"install"},
      {"--help"},
      {"check;reboot"},
      {"check", "extra"},
      {"update", "upgrade"},
      {"reboot", "now"},
  };
  for (const auto& args : refused) {
    std::string command = shell_quote(HELPER);
    // Each argument is quoted, so 'check;reboot' reaches the helper as one argument and the shell
    // never runs reboot.
    for (const auto& arg : args) command += " " + shell_quote(arg);
    const auto result = run_shell(command);
    EXPECT_EQ(result.status, 2) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_EQ(result.err, "usage: dorvane-update-helper check|update|upgrade|reboot\n") << command;
  }
}

// The helper runs apt-get with an environment of its own making, whatever it
// was started with. apt-get is replaced, inside a private mount namespace, by
// a script that reports its arguments and environment.
TEST(UpdateHelperTest, RunsWithAClearedEnvironment) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  }
  TempDir dir;
  // The fake apt-get prints its arguments and its environment, sorted and without PWD, which would
  // differ between runs.
  const std::string report = "#!/bin/sh\necho \"args: $*\"\nenv | grep -v '^PWD=' | LC_ALL=C sort\n";
  const std::string fake_apt = dir.write("apt-get", report, 0755);
  // A decoy apt-get sits on the dirty PATH; its line in the output would show that the helper used
  // the inherited PATH.
  dir.write("bin/apt-get", "#!/bin/sh\necho 'apt-get from the inherited PATH'\n", 0755);
  // The last variable's value holds a newline followed by a PATH= line, so a leaked MULTI would
  // appear as extra lines in env's output.
  const std::string dirty = "env LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 APT_CONFIG=/tmp/apt.conf FOO=bar "
                            "PATH=" + dir.file("bin") + ":/usr/bin:/bin " +
                            "'MULTI=one\nPATH=/usr/sbin:/usr/bin:/sbin:/bin' ";
  for (const std::string& environment : {dirty, std::string("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ")}) {
    // The bind mount over /usr/bin/apt-get is visible only inside the private mount namespace, and
    // exec runs the helper in place of that sh.
    const auto result = run_shell("unshare -m sh -c " +
                                  shell_quote("mount --bind " + shell_quote(fake_apt) + " /usr/bin/apt-get && exec " +
                                              environment + shell_quote(HELPER) + " check"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "args: --simulate -o Debug::NoLocking=1 upgrade\n"
              "LC_ALL=C\n"
              "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n")
        << environment;
  }
}

TEST(SudoersDropInTest, GrantsExactlyTheFourHelperInvocations) {
  // Join continued lines, then collect the commands of the alias.
  const std::string text = std::regex_replace(read_file(SUDOERS), std::regex("\\\\\n"), " ");
  std::smatch alias;
  ASSERT_TRUE(std::regex_search(text, alias, std::regex("Cmnd_Alias DORVANE_UPDATE = ([^\n]*)")));
  std::vector<std::string> commands;
  std::istringstream list(alias[1]);
  for (std::string command; std::getline(list, command, ',');) {
    // Each comma-separated entry is trimmed and its inner runs of whitespace collapsed, so spacing
    // and joined lines in the file do not matter.
    command = std::regex_replace(command, std::regex("^\\s+|\\s+$"), "");
    commands.push_back(std::regex_replace(command, std::regex("\\s+"), " "));
  }
  EXPECT_THAT(commands, ::testing::ElementsAre("/usr/local/sbin/dorvane-update-helper check",
                                               "/usr/local/sbin/dorvane-update-helper update",
                                               "/usr/local/sbin/dorvane-update-helper upgrade",
                                               "/usr/local/sbin/dorvane-update-helper reboot"));
  // One rule, for the agent's user, as root, without a password, for the alias only.
  std::vector<std::string> rules;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Every non-empty line that is neither a comment nor the alias counts as a rule, so any extra
    // rule lengthens the list and fails.
    if (!line.empty() && line[0] != '#' && !line.starts_with("Cmnd_Alias")) rules.push_back(line);
  }
  EXPECT_THAT(rules, ::testing::ElementsAre("dorvane ALL = (root) NOPASSWD: DORVANE_UPDATE"));
}

TEST(SudoersDropInTest, PassesVisudo) {
  const auto visudo = find_visudo();
  if (!visudo) GTEST_SKIP() << "visudo is not installed on this host; the drop-in was not validated";
  // visudo -c -f checks the file's syntax without installing it.
  const auto result = run_shell(shell_quote(*visudo) + " -cf " + shell_quote(SUDOERS));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
}  // namespace dorvane
