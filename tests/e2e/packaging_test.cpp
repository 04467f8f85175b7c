#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
  const std::string full = command + " </dev/null >" + capture.file("out") + " 2>" + capture.file("err");
  const int raw = std::system(full.c_str());
  testing::ProcessResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(capture.file("out"));
  result.err = read_file(capture.file("err"));
  return result;
}

// visudo from the search path, then from the system directories.
std::optional<std::string> find_visudo() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / "visudo";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

TEST(UpdateHelperTest, IsAnExecutableShellScript) {
  struct stat status;
  ASSERT_EQ(::stat(HELPER.c_str(), &status), 0);
  EXPECT_TRUE(status.st_mode & S_IXUSR);
  EXPECT_EQ(run_shell("sh -n " + shell_quote(HELPER)).status, 0);
}

// Only the refusals are run here: the four accepted subcommands would touch
// the host's packages or restart it. So would the helper's inner form,
// `update|upgrade|reboot --direct`, which the transient unit runs; sudoers
// grants only the four plain subcommands, so only root reaches the inner form,
// by design. Everything around it is refused.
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
      {"--direct"},
      {"check", "--direct"},
      {"--direct", "upgrade"},
      {"upgrade", "--direct", "--direct"},
      {"update", "direct"},
      {"reboot", "--Direct"},
      {"install", "--direct"},
  };
  for (const auto& args : refused) {
    std::string command = shell_quote(HELPER);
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
  const std::string report = "#!/bin/sh\necho \"args: $*\"\nenv | grep -v '^PWD=' | LC_ALL=C sort\n";
  const std::string fake_apt = dir.write("apt-get", report, 0755);
  dir.write("bin/apt-get", "#!/bin/sh\necho 'apt-get from the inherited PATH'\n", 0755);
  const std::string dirty = "env LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 APT_CONFIG=/tmp/apt.conf FOO=bar "
                            "PATH=" + dir.file("bin") + ":/usr/bin:/bin " +
                            "'MULTI=one\nPATH=/usr/sbin:/usr/bin:/sbin:/bin' ";
  for (const std::string& environment : {dirty, std::string("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ")}) {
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

// A shell command started in the background, both streams into files.
class Background {
 public:
  Background(const std::string& command, const std::string& out, const std::string& err) {
    const std::string full = "exec " + command + " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    reaped_ = pid_ < 0;
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { wait(); }

  pid_t pid() const { return pid_; }
  bool running() { return !reaped_ && !reap(WNOHANG); }
  // The exit status, -1 after a signal.
  int wait() {
    while (!reaped_ && !reap(0)) {
    }
    return status_;
  }

 private:
  bool reap(int flags) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, flags);
    if (got == 0 || (got < 0 && errno == EINTR)) return false;
    reaped_ = true;
    status_ = got == pid_ && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

const std::string BUSY_LOCK =
    "dorvane-update-helper: another update, upgrade or reboot is running "
    "(lock /run/dorvane-update-helper.lock held); try again when it has ended\n";
const std::string BUSY_UNIT =
    "dorvane-update-helper: another update, upgrade or reboot is running "
    "(unit dorvane-update.service is active); try again when it has ended\n";
std::string packages_busy(const std::string& lock) {
  return "dorvane-update-helper: reboot refused: the package manager is running (lock " + lock +
         " held); try again when it has ended\n";
}

const std::string CLEAN_ENVIRONMENT = "LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
const std::string UPGRADE_ARGS =
    "-y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade";
const std::string SIMULATE_ARGS = "--simulate -o Debug::NoLocking=1 upgrade";

// The helper's update, upgrade and reboot, run for real in a private mount
// namespace: a tmpfs over /run (where the helper keeps its lock, and where
// /run/systemd/system tells it that systemd is the service manager) and
// stand-ins bind-mounted over apt-get, systemctl, systemd-run and dpkg's two
// lock files. Each stand-in appends its command line to one log.
//   apt-get prints its arguments and environment and a line on standard error;
//     a run that is no simulation then waits until the test releases it (or a
//     minute has passed), prints "apt-get ends" and exits with the status in
//     the file apt-get-status.
//   systemd-run keeps the file unit-active while it runs the command after its
//     options, in an environment like the service manager's, and exits with
//     that command's status.
//   systemctl answers is-active from unit-active, records kill, and for reboot
//     prints a line on each stream and exits with the status in
//     systemctl-status.
class UpdateHelperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
    }
    for (const char* target : {"/usr/bin/apt-get", "/usr/bin/systemctl", "/usr/bin/systemd-run",
                               "/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
      if (!std::filesystem::exists(target)) GTEST_SKIP() << target << " does not exist: no stand-in can cover it";
    }
    const std::string d = dir_.path().string();
    dir_.write("apt-get",
               "#!/bin/sh\n"
               "echo \"apt-get $*\" >>'" + d + "/calls'\n"
               "echo \"apt-get $*\"\n"
               "env | grep -v '^PWD=' | LC_ALL=C sort\n"
               "echo 'apt-get on standard error' >&2\n"
               "case \"$*\" in\n"
               "*--simulate*) ;;\n"
               "*)\n"
               "    : >'" + d + "/apt-get-started'\n"
               "    n=0\n"
               "    while [ ! -e '" + d + "/release' ] && [ \"$n\" -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done\n"
               "    echo 'apt-get ends' ;;\n"
               "esac\n"
               "exit \"$(cat '" + d + "/apt-get-status')\"\n",
               0755);
    dir_.write("systemd-run",
               "#!/bin/sh\n"
               "echo \"systemd-run $*\" >>'" + d + "/calls'\n"
               ": >'" + d + "/unit-active'\n"
               "while [ \"$#\" -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done\n"
               "status=0\n"
               "env LANG=C.UTF-8 HOME=/root INVOCATION_ID=0123456789abcdef \"$@\" || status=$?\n"
               "rm -f '" + d + "/unit-active'\n"
               "exit \"$status\"\n",
               0755);
    dir_.write("systemctl",
               "#!/bin/sh\n"
               "echo \"systemctl $*\" >>'" + d + "/calls'\n"
               "case \"$1\" in\n"
               "is-active)\n"
               "    if [ -e '" + d + "/unit-active' ]; then echo active; exit 0; fi\n"
               "    echo inactive; exit 3 ;;\n"
               "reboot)\n"
               "    echo 'systemctl reboot'\n"
               "    echo 'systemctl on standard error' >&2\n"
               "    exit \"$(cat '" + d + "/systemctl-status')\" ;;\n"
               "esac\n",
               0755);
    dir_.write("lock-frontend", "", 0640);
    dir_.write("lock", "", 0640);
    dir_.write("unrelated", "", 0640);
    set_statuses(0, 0);
  }

  void TearDown() override {
    release();
    background_.clear();  // waits for each
  }

  void set_statuses(int apt_get, int systemctl) const {
    dir_.write("apt-get-status", std::to_string(apt_get) + "\n");
    dir_.write("systemctl-status", std::to_string(systemctl) + "\n");
  }
  void release() const { dir_.write("release", ""); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // `args` given to the helper inside a fresh namespace; with `systemd` the
  // helper finds /run/systemd/system there.
  std::string in_namespace(bool systemd, const std::string& args) const {
    std::string setup = "set -e; mount -t tmpfs tmpfs /run; ";
    if (systemd) setup += "mkdir -p /run/systemd/system; ";
    for (const char* tool : {"apt-get", "systemctl", "systemd-run"}) {
      setup += "mount --bind " + shell_quote(dir_.file(tool)) + " /usr/bin/" + tool + "; ";
    }
    for (const char* lock : {"lock-frontend", "lock"}) {
      setup += "mount --bind " + shell_quote(dir_.file(lock)) + " /var/lib/dpkg/" + lock + "; ";
    }
    return "unshare -m sh -c " + shell_quote(setup + "exec " + shell_quote(HELPER) + " " + args);
  }
  // `args` given to the helper inside the namespace of the process `pid`.
  static std::string beside(pid_t pid, const std::string& args) {
    return "nsenter -t " + std::to_string(pid) + " -m -- " + shell_quote(HELPER) + " " + args;
  }

  // The helper started in the background; it has got as far as apt-get when
  // this returns.
  Background& start_blocked_operation(bool systemd, const std::string& args) {
    background_.push_back(std::make_unique<Background>(in_namespace(systemd, args), file("first.out"),
                                                       file("first.err")));
    if (!testing::eventually([&] { return std::filesystem::exists(file("apt-get-started")); }, 60.0)) {
      ADD_FAILURE() << "the first helper never reached apt-get: " << read_file(file("first.err"));
    }
    return *background_.back();
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(dir_.file("calls")));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> calls_since(std::size_t count) const {
    auto all = calls();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
    return all;
  }

  // The line systemd-run is given for `operation`.
  static std::string unit_run(const std::string& operation) {
    return "systemd-run --unit=dorvane-update.service --description=dorvane update helper: " + operation +
           " --wait --pipe --collect --quiet " + std::filesystem::canonical(HELPER).string() + " " + operation +
           " --direct";
  }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<Background>> background_;
};

// Without systemd the helper runs the operation itself; under systemd it asks
// systemd-run for the transient unit, whose inner run does it. Output and exit
// status come back the same either way.
TEST_F(UpdateHelperRun, RunsEachOperationDirectlyOrInTheTransientUnit) {
  struct Case {
    bool systemd;
    std::string operation;
    int status;  // of the stand-in that does the operation
    std::vector<std::string> calls;
    std::string out;
    std::string err;
  };
  const std::string apt_err = "apt-get on standard error\n";
  const std::string update_out = "apt-get update\n" + CLEAN_ENVIRONMENT + "apt-get ends\n";
  const std::string upgrade_out =
      "apt-get " + UPGRADE_ARGS + "\nDEBIAN_FRONTEND=noninteractive\n" + CLEAN_ENVIRONMENT + "apt-get ends\n";
  const std::string is_active = "systemctl is-active dorvane-update.service";
  const std::vector<Case> cases = {
      {false, "update", 100, {"apt-get update"}, update_out, apt_err},
      {false, "upgrade", 0, {"apt-get " + UPGRADE_ARGS}, upgrade_out, apt_err},
      {false, "reboot", 1, {"systemctl reboot"}, "systemctl reboot\n", "systemctl on standard error\n"},
      {true, "update", 0, {is_active, unit_run("update"), "apt-get update"}, update_out, apt_err},
      {true, "upgrade", 100, {is_active, unit_run("upgrade"), "apt-get " + UPGRADE_ARGS}, upgrade_out, apt_err},
      {true, "reboot", 1, {is_active, unit_run("reboot"), "systemctl reboot"}, "systemctl reboot\n",
       "systemctl on standard error\n"},
  };
  release();
  for (const auto& c : cases) {
    const std::string name = (c.systemd ? "systemd: " : "direct: ") + c.operation;
    set_statuses(c.status, c.status);
    const std::size_t before = calls().size();
    const auto result = run_shell(in_namespace(c.systemd, c.operation));
    EXPECT_EQ(result.status, c.status) << name << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << name;
    EXPECT_EQ(result.err, c.err) << name;
    EXPECT_EQ(calls_since(before), c.calls) << name;
  }
}

// While one update, upgrade or reboot runs, a second exits at once with 75 and
// names what holds it, whatever path it takes; check takes no lock and runs.
TEST_F(UpdateHelperRun, ASecondOperationIsRefusedWhileOneRuns) {
  struct Case {
    bool systemd;
    std::string first;   // blocks in apt-get until released
    std::string second;  // started beside it
    int status;
    std::vector<std::string> calls;  // of the second
    std::string out;
    std::string err;
  };
  const std::string is_active = "systemctl is-active dorvane-update.service";
  const std::string check_out = "apt-get " + SIMULATE_ARGS + "\n" + CLEAN_ENVIRONMENT;
  const std::vector<Case> cases = {
      {false, "upgrade", "upgrade", 75, {}, "", BUSY_LOCK},
      {false, "update", "reboot", 75, {}, "", BUSY_LOCK},
      {false, "upgrade", "update --direct", 75, {}, "", BUSY_LOCK},
      {true, "upgrade", "update", 75, {is_active}, "", BUSY_UNIT},
      {true, "update", "reboot", 75, {is_active}, "", BUSY_UNIT},
      // An inner run started by hand holds the lock while no unit is active:
      // the unit's own inner run is refused, and says so through systemd-run.
      {true, "upgrade --direct", "reboot", 75, {is_active, unit_run("reboot")}, "", BUSY_LOCK},
      {false, "upgrade", "check", 0, {"apt-get " + SIMULATE_ARGS}, check_out, "apt-get on standard error\n"},
      {true, "upgrade", "check", 0, {"apt-get " + SIMULATE_ARGS}, check_out, "apt-get on standard error\n"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.systemd ? "systemd: " : "direct: ") + c.first + ", then " + c.second;
    SCOPED_TRACE(name);
    std::filesystem::remove(file("release"));
    std::filesystem::remove(file("apt-get-started"));
    Background& first = start_blocked_operation(c.systemd, c.first);
    const std::size_t before = calls().size();
    const auto second = run_shell(beside(first.pid(), c.second));
    EXPECT_EQ(second.status, c.status) << second.err;
    EXPECT_EQ(second.out, c.out);
    EXPECT_EQ(second.err, c.err);
    EXPECT_EQ(calls_since(before), c.calls);
    // The first goes on to its end, undisturbed.
    EXPECT_TRUE(first.running());
    release();
    EXPECT_EQ(first.wait(), 0) << read_file(file("first.err"));
    EXPECT_THAT(read_file(file("first.out")), ::testing::EndsWith("apt-get ends\n"));
  }
}

// A reboot waits for apt and dpkg: while a process holds a record lock on
// dpkg's frontend lock or its database lock, the helper refuses with 76; a
// lock on any other file does not stop it.
TEST_F(UpdateHelperRun, RebootIsRefusedWhileThePackageManagerHoldsItsLocks) {
  struct Case {
    bool systemd;
    std::string held;  // the stand-in file the test locks
    int command;       // F_SETLK (a process's lock, as apt and dpkg take) or F_OFD_SETLK
    std::string refusal;  // empty: the reboot goes ahead
  };
  const std::vector<Case> cases = {
      {false, "lock-frontend", F_SETLK, packages_busy("/var/lib/dpkg/lock-frontend")},
      {true, "lock-frontend", F_SETLK, packages_busy("/var/lib/dpkg/lock-frontend")},
      {false, "lock", F_SETLK, packages_busy("/var/lib/dpkg/lock")},
      {true, "lock", F_SETLK, packages_busy("/var/lib/dpkg/lock")},
      {false, "lock-frontend", F_OFD_SETLK, packages_busy("/var/lib/dpkg/lock-frontend")},
      {false, "unrelated", F_SETLK, ""},
      {true, "unrelated", F_SETLK, ""},
  };
  set_statuses(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.systemd ? "systemd: " : "direct: ") + c.held + " locked" +
                 (c.command == F_OFD_SETLK ? " (open file description)" : ""));
    const int fd = ::open(file(c.held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, c.command, &lock), 0) << std::strerror(errno);
    const std::size_t before = calls().size();
    const auto result = run_shell(in_namespace(c.systemd, "reboot"));
    ::close(fd);
    const auto made = calls_since(before);
    const bool rebooted = std::find(made.begin(), made.end(), "systemctl reboot") != made.end();
    if (c.refusal.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "systemctl reboot\n");
      EXPECT_TRUE(rebooted);
    } else {
      EXPECT_EQ(result.status, 76);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.refusal);
      EXPECT_FALSE(rebooted);
    }
  }
}

// SIGTERM to the helper (sudo passes on the agent's) goes on to the unit's
// main process as SIGINT, and the helper still waits for the unit: it ends
// with the operation's own status once the operation has ended.
TEST_F(UpdateHelperRun, AStopReachesTheUnitAndTheHelperWaitsForItsEnd) {
  set_statuses(100, 0);
  Background& helper = start_blocked_operation(true, "upgrade");
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  const std::string stop = "systemctl kill --kill-whom=main --signal=INT dorvane-update.service";
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto made = calls();
        return std::find(made.begin(), made.end(), stop) != made.end();
      },
      60.0))
      << read_file(file("first.err"));
  EXPECT_TRUE(helper.running());
  release();
  EXPECT_EQ(helper.wait(), 100) << read_file(file("first.err"));
  EXPECT_EQ(read_file(file("first.out")),
            "apt-get " + UPGRADE_ARGS + "\nDEBIAN_FRONTEND=noninteractive\n" + CLEAN_ENVIRONMENT + "apt-get ends\n");
  EXPECT_EQ(read_file(file("first.err")), "apt-get on standard error\n");
  EXPECT_THAT(calls(), ::testing::ElementsAre("systemctl is-active dorvane-update.service", unit_run("upgrade"),
                                              "apt-get " + UPGRADE_ARGS, stop));
}

TEST(SudoersDropInTest, GrantsExactlyTheFourHelperInvocations) {
  // Join continued lines, then collect the commands of the alias.
  const std::string text = std::regex_replace(read_file(SUDOERS), std::regex("\\\\\n"), " ");
  std::smatch alias;
  ASSERT_TRUE(std::regex_search(text, alias, std::regex("Cmnd_Alias DORVANE_UPDATE = ([^\n]*)")));
  std::vector<std::string> commands;
  std::istringstream list(alias[1]);
  for (std::string command; std::getline(list, command, ',');) {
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
    if (!line.empty() && line[0] != '#' && !line.starts_with("Cmnd_Alias")) rules.push_back(line);
  }
  EXPECT_THAT(rules, ::testing::ElementsAre("dorvane ALL = (root) NOPASSWD: DORVANE_UPDATE"));
}

TEST(SudoersDropInTest, PassesVisudo) {
  const auto visudo = find_visudo();
  if (!visudo) GTEST_SKIP() << "visudo is not installed on this host; the drop-in was not validated";
  const auto result = run_shell(shell_quote(*visudo) + " -cf " + shell_quote(SUDOERS));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
}  // namespace dorvane
