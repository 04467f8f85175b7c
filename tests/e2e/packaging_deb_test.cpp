// The Debian package: its maintainer scripts run against a scratch root with
// the system tools they call stubbed, and the .deb that cpack builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "app/cli.h"
#include "core/config.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::shell_quote;
using testing::TempDir;

// Two parent_path steps up from the fixtures directory give the root that packaging/ and
// cmake/packaging.cmake are read from; the tests compare the package's contents against the files
// under PACKAGING.
const fs::path REPO = fs::path(DORVANE_FIXTURES_DIR).parent_path().parent_path();
const fs::path PACKAGING = REPO / "packaging";

// lstat is used so a symlink reports its own mode, not its target's; the 07777 mask drops the
// file-type bits and keeps permissions plus setuid, setgid and sticky. When lstat fails, a
// nonfatal failure is recorded and the zero-initialised st yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// status is the shell's exit code, or -1 when it did not exit normally (for example, killed by a
// signal); out holds standard output and standard error interleaved, as written to one file.
struct Shell {
  int status = -1;
  std::string out;
};

// Both streams go to one file in a TempDir that lives only for this call, so the file is read
// before the directory goes away. The redirection is appended after `command` and binds to its
// last simple command only, which is why callers wrap lists in braces when every part must be
// captured.
Shell shell(const std::string& command) {
  TempDir capture;
  const int raw = std::system((command + " >" + capture.file("out") + " 2>&1").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(capture.file("out"))};
}

// POSIX `command -v` exits 0 exactly when the shell can find the name as a builtin, a function or
// an executable on PATH.
bool have(const std::string& tool) { return shell("command -v " + tool).status == 0; }

// Splits on newlines with getline, so a trailing newline adds no empty last element and empty text
// gives an empty vector; "a\n\nb" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// --- Maintainer scripts -----------------------------------------------------------------------

// A scratch root ($DPKG_ROOT) and stubs of the system tools the scripts call, each logging its
// arguments. getent finds the account only when ACCOUNT_EXISTS is set; deb-systemd-helper
// reports a fresh installation as was-enabled; no statoverride is set.
class MaintainerScripts : public ::testing::Test {
 protected:
  // Each stub first appends its name and arguments to calls.log, then runs its body, whose status
  // becomes the stub's. getent's body tests ACCOUNT_EXISTS for being non-empty, so it succeeds
  // only when run() is given that assignment. dpkg-statoverride's exit 1 is what leads, in the
  // expected calls, to the script's own chown.
  void SetUp() override {
    fs::create_directories(root() / "usr/local/sbin");
    fs::create_directories(root() / "run/systemd/system");  // systemd is running
    const std::map<std::string, std::string> stubs = {
        {"getent", "[ -n \"$ACCOUNT_EXISTS\" ]"},
        {"dpkg-statoverride", "exit 1"},
        {"adduser", "exit 0"},
        {"chown", "exit 0"},
        {"deb-systemd-helper", "exit 0"},
        {"deb-systemd-invoke", "exit 0"},
        {"systemctl", "exit 0"},
    };
    // The log path is shell-quoted inside each stub because it is spliced into script text; bin/
    // is put first on PATH by run(), so these shadow the host's tools.
    for (const auto& [name, body] : stubs) {
      dir_.write("bin/" + name, "#!/bin/sh\necho \"" + name + " $*\" >>" + shell_quote(log()) + "\n" + body + "\n",
                 0755);
    }
  }

  // rooted() joins strings rather than paths, so its argument must begin with "/":
  // "/var/lib/dorvane" becomes "<root>/var/lib/dorvane", the form the scripts pass to chown after
  // prefixing $DPKG_ROOT.
  fs::path root() const { return dir_.path() / "root"; }
  std::string log() const { return dir_.file("calls.log"); }
  std::string rooted(const std::string& path) const { return root().string() + path; }

  // Runs packaging/deb/{script} with `argument`; returns its status and the logged calls. What
  // the script prints must be `expected_out` (nothing, unless a test says otherwise).
  std::pair<int, std::vector<std::string>> run(const std::string& script, const std::string& argument,
                                               const std::string& env = "", const std::string& expected_out = "") {
    // Removing the log first makes the returned calls belong to this run alone, since the stubs
    // only ever append.
    fs::remove(log());
    // `env` is spliced in unquoted as assignments, and so is `argument`, so that "configure 0.0.9"
    // reaches the script as two words. Example: ACCOUNT_EXISTS=1 DPKG_ROOT='<root>'
    // PATH='<bin>':/usr/bin:/bin sh '<packaging>/deb/postinst' configure 0.0.9.
    const Shell result = shell(env + " DPKG_ROOT=" + shell_quote(root().string()) + " PATH=" +
                               shell_quote(dir_.file("bin")) + ":/usr/bin:/bin sh " +
                               shell_quote((PACKAGING / "deb" / script).string()) + " " + argument);
    // A nonfatal check, so the status and the calls are still returned and checked by the caller
    // even when the output differs.
    EXPECT_EQ(result.out, expected_out) << script << " " << argument;
    return {result.status, lines_of(read_file(log()))};
  }

  // The YAML content is minimal; the cases below show that what postinst reacts to is whether a
  // regular file exists at this path, not what it says.
  void write_config() {
    fs::create_directories(root() / "etc/dorvane");
    std::ofstream(root() / "etc/dorvane/agent.yaml") << "agent: {}\n";
  }

  // A fresh TempDir for each test holds bin/ (the stubs), calls.log and root/; bin/ and the log
  // lie outside root/, so clearing root/ leaves the stubs in place.
  TempDir dir_;
};

// What postinst prints while no configuration exists.
const std::string NEXT_STEP_HINT =
    "dorvane-agent: no configuration in /etc/dorvane/agent.yaml yet; the service starts once it exists.\n"
    "Next step: sudo dorvane-agent init --backend https://<backend host> --agent-id <agent ID>\n";

// With ACCOUNT_EXISTS unset, getent fails and adduser runs; with no configuration the service is
// enabled but never restarted, and the hint is printed. ElementsAre fixes the exact order of every
// stub call.
TEST_F(MaintainerScripts, FreshInstallCreatesAccountAndDirectoriesAndEnablesWithoutStarting) {
  const auto [status, calls] = run("postinst", "configure", "", NEXT_STEP_HINT);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(calls, ElementsAre("getent passwd dorvane",
                                 "adduser --system --group --quiet --no-create-home --home /var/lib/dorvane "
                                 "--gecos Dorvane monitoring agent dorvane",
                                 "dpkg-statoverride --list /var/lib/dorvane",
                                 "chown dorvane:dorvane " + rooted("/var/lib/dorvane"),
                                 "dpkg-statoverride --list /etc/dorvane", "chown root:dorvane " + rooted("/etc/dorvane"),
                                 "deb-systemd-helper unmask dorvane-agent.service",
                                 "deb-systemd-helper --quiet was-enabled dorvane-agent.service",
                                 "deb-systemd-helper enable dorvane-agent.service", "systemctl --system daemon-reload"));
  EXPECT_EQ(mode_of(root() / "var/lib/dorvane"), 0700u);
  EXPECT_EQ(mode_of(root() / "etc/dorvane"), 0750u);
  const fs::path link = root() / "usr/local/sbin/dorvane-update-helper";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("/usr/sbin/dorvane-update-helper"));
}

// ACCOUNT_EXISTS=1 makes getent succeed, so no adduser call may appear; with a configuration
// present the run ends with a restart. The regular file put where postinst would make its symlink
// must come back byte for byte.
TEST_F(MaintainerScripts, ConfiguredUpgradeRestartsAndLeavesAdministratorsFilesAlone) {
  write_config();
  std::ofstream(root() / "usr/local/sbin/dorvane-update-helper") << "#!/bin/sh\n# the administrator's own\n";
  const auto [status, calls] = run("postinst", "configure 0.0.9", "ACCOUNT_EXISTS=1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls.front(), "getent passwd dorvane");
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains(HasSubstr("adduser"))));
  EXPECT_EQ(calls.back(), "deb-systemd-invoke restart dorvane-agent.service");
  EXPECT_EQ(read_file(rooted("/usr/local/sbin/dorvane-update-helper")), "#!/bin/sh\n# the administrator's own\n");
}

// The hint names the next step exactly when there is no configuration, whether or not systemd
// runs (a container, a chroot) and whether this is an installation or an upgrade; anything
// else at the configuration's path is no configuration.
TEST_F(MaintainerScripts, PostinstNamesTheNextStepOnlyWithoutAConfiguration) {
  // Directory stands for a directory at the configuration's path, which the hint must treat like
  // no configuration at all.
  enum class AtConfigPath { Nothing, File, Directory };
  struct Case {
    const char* name;
    AtConfigPath at_config_path;
    bool systemd_running;
    const char* argument;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"fresh installation", AtConfigPath::Nothing, true, "configure", true},
      {"fresh installation without systemd", AtConfigPath::Nothing, false, "configure", true},
      {"upgrade before init was run", AtConfigPath::Nothing, true, "configure 0.0.9", true},
      {"a directory where the file belongs", AtConfigPath::Directory, true, "configure", true},
      {"upgrade with a configuration", AtConfigPath::File, true, "configure 0.0.9", false},
      {"configuration, no systemd", AtConfigPath::File, false, "configure", false},
      {"reinstall with a configuration", AtConfigPath::File, true, "configure", false},
  };
  // The fixture's SetUp runs once for the whole loop, so each case rebuilds root/ from nothing;
  // the stubs and log live outside it and are not affected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root() / "usr/local/sbin");
    if (c.systemd_running) fs::create_directories(root() / "run/systemd/system");
    if (c.at_config_path == AtConfigPath::File) write_config();
    if (c.at_config_path == AtConfigPath::Directory) fs::create_directories(root() / "etc/dorvane/agent.yaml");
    // The expected output is the hint or nothing, so any other text printed by postinst fails the
    // case through run()'s check.
    const auto [status, calls] = run("postinst", c.argument, "", c.hint ? NEXT_STEP_HINT : "");
    // && binds tighter than ?:, so the expected count is (!hint && systemd_running) ? 1 : 0; for
    // "configuration, no systemd" that is 0, and for "reinstall with a configuration" it is 1.
    EXPECT_EQ(status, 0);
    // Started exactly when it was not told to wait for a configuration and systemd runs.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "deb-systemd-invoke restart dorvane-agent.service"),
              !c.hint && c.systemd_running ? 1 : 0);
  }
}

// postinst runs first to create the account's directories, the modes and the symlink; prerm with
// "upgrade" must call no stub at all, while "remove" only stops the service.
TEST_F(MaintainerScripts, RemoveStopsAndPurgeDeletesStateButNotForeignFiles) {
  ASSERT_EQ(run("postinst", "configure", "", NEXT_STEP_HINT).first, 0);
  std::ofstream(root() / "var/lib/dorvane/agent-buffer.sqlite") << "rows";
  std::ofstream(root() / "etc/dorvane/agent.yaml") << "secret";

  EXPECT_THAT(run("prerm", "upgrade 0.1.1").second, IsEmpty());
  const auto prerm = run("prerm", "remove");
  EXPECT_EQ(prerm.first, 0);
  EXPECT_THAT(prerm.second, ElementsAre("deb-systemd-invoke stop dorvane-agent.service"));

  const auto removed = run("postrm", "remove");
  EXPECT_EQ(removed.first, 0);
  EXPECT_THAT(removed.second,
              ElementsAre("systemctl --system daemon-reload", "deb-systemd-helper mask dorvane-agent.service"));
  // symlink_status is needed because the link points at an absolute host path: plain fs::exists
  // would follow it and report false even while the link is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "usr/local/sbin/dorvane-update-helper")));
  EXPECT_TRUE(fs::exists(root() / "var/lib/dorvane/agent-buffer.sqlite"));  // kept until purge

  // The buffer file and agent.yaml written earlier are gone after purge together with both
  // directories, so purge removes files postinst never created.
  const auto purged = run("postrm", "purge");
  EXPECT_EQ(purged.first, 0);
  EXPECT_THAT(purged.second, ElementsAre("systemctl --system daemon-reload",
                                         "deb-systemd-helper purge dorvane-agent.service",
                                         "deb-systemd-helper unmask dorvane-agent.service"));
  EXPECT_FALSE(fs::exists(root() / "var/lib/dorvane"));
  EXPECT_FALSE(fs::exists(root() / "etc/dorvane"));
}

// A symlink with a different target sits where postinst's link would be; purge must leave it, and
// must delete agent.yaml while keeping notes.txt, so /etc/dorvane itself survives.
TEST_F(MaintainerScripts, PurgeKeepsWhatElseTheAdministratorPutInTheConfigDirectory) {
  fs::create_directories(root() / "etc/dorvane");
  std::ofstream(root() / "etc/dorvane/agent.yaml") << "secret";
  std::ofstream(root() / "etc/dorvane/notes.txt") << "mine";
  fs::create_symlink("/opt/other-helper", root() / "usr/local/sbin/dorvane-update-helper");
  EXPECT_EQ(run("postrm", "purge").first, 0);
  EXPECT_FALSE(fs::exists(root() / "etc/dorvane/agent.yaml"));
  EXPECT_TRUE(fs::exists(root() / "etc/dorvane/notes.txt"));
  EXPECT_TRUE(fs::is_symlink(root() / "usr/local/sbin/dorvane-update-helper"));  // not our link
}

// Runs each script without the stubs on PATH and without DPKG_ROOT; only the status 1 and the
// exact message, which the shell helper captures together with standard error, are checked.
TEST_F(MaintainerScripts, UnknownActionsFail) {
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const Shell result = shell("sh " + shell_quote((PACKAGING / "deb" / script).string()) + " bogus");
    EXPECT_EQ(result.status, 1) << script;
    EXPECT_EQ(result.out, std::string(script) + " called with unknown argument 'bogus'\n");
  }
}

// --- The .deb ---------------------------------------------------------------------------------

// The packaging files that other work adds to the repository; until one is there the package
// is built from a stand-in, made only in the test's own copy of packaging/.
const std::map<std::string, std::string> SYSTEM_FILES = {
    {"dorvane-agent.service", "[Unit]\nDescription=stand-in\n[Service]\nExecStart=/usr/bin/dorvane-agent run\n"},
    {"dorvane-update-helper", "#!/bin/sh\nexit 0\n"},
    {"sudoers.d/dorvane-agent", "# stand-in\n"},
};

// The package is built once for the suite and shared through the static members. A missing tool
// sets skip_reason_ so every test skips; an ASSERT failing in SetUpTestSuite returns from it
// early, leaving deb_ empty, so each test then fails in SetUp on the missing file.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loop stops at the first missing tool, so work_ stays null and TearDownTestSuite deletes
    // nothing.
    for (const char* tool : {"cmake", "cpack", "dpkg-deb", "dpkg"}) {
      if (!have(tool)) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    work_ = new TempDir;
    const fs::path packaging = work_->path() / "packaging";
    // The copy lets files be added for the build without writing into the repository; only the
    // paths that the copy lacks are written.
    fs::copy(PACKAGING, packaging, fs::copy_options::recursive);
    for (const auto& [name, content] : SYSTEM_FILES) {
      if (!fs::exists(packaging / name)) work_->write("packaging/" + name, content, 0644);
    }
    // The real packaging rules around the real executable; the top level of the build adds
    // only its own `install(TARGETS dorvane-agent ...)` to them.
    auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
    // AGENT_VERSION becomes the project version that the package's Version field and file name are
    // checked against; DORVANE_PACKAGING_DIR is cached so packaging.cmake reads the copied
    // packaging/ rather than the repository's. The quoted lambda keeps paths with spaces as single
    // CMake arguments.
    work_->write("project/CMakeLists.txt",
                 "cmake_minimum_required(VERSION 3.25)\n"
                 "project(dorvane_agent VERSION " + std::string(AGENT_VERSION) + " LANGUAGES CXX)\n"
                 "install(PROGRAMS " + quoted(DORVANE_AGENT_BINARY) + " DESTINATION bin)\n"
                 "set(DORVANE_PACKAGING_DIR " + quoted(packaging) + " CACHE PATH \"\")\n"
                 "include(" + quoted(REPO / "cmake/packaging.cmake") + ")\n");
    const fs::path project = work_->path() / "project";
    // The configure step fails, with cmake's output in the assertion message, if the Ninja
    // generator is not available on the host.
    const Shell configured = shell("cmake -S " + shell_quote(project.string()) + " -B " +
                                   shell_quote((project / "build").string()) +
                                   " -G Ninja -DCMAKE_INSTALL_PREFIX=/opt/elsewhere");  // the package ignores it
    ASSERT_EQ(configured.status, 0) << configured.out;
    // cpack runs from project/ so that -B out puts the .deb in project/out, where deb_ is computed
    // to be.
    const Shell packed = shell("cd " + shell_quote(project.string()) + " && cpack --config build/CPackConfig.cmake -B out");
    ASSERT_EQ(packed.status, 0) << packed.out;
    // The name follows dorvane-agent_<version>_<architecture>.deb; with version 0.1.2 on amd64 it
    // is dorvane-agent_0.1.2_amd64.deb. at(0) throws if dpkg prints nothing.
    const std::string arch = lines_of(shell("dpkg --print-architecture").out).at(0);
    deb_ = (project / "out" / ("dorvane-agent_" + std::string(AGENT_VERSION) + "_" + arch + ".deb")).string();
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  // Skipping or failing here only returns from SetUp; derived fixtures must check IsSkipped or
  // HasFatalFailure before going on.
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(fs::exists(deb_)) << deb_ << " was not built";
  }

  // inline statics give each a single definition for the suite; work_ is owned here and freed in
  // TearDownTestSuite.
  static inline TempDir* work_ = nullptr;
  static inline std::string deb_;
  static inline std::string skip_reason_;
};

// Every listing line must match the pattern or the test stops, so an entry printed with " ->
// target" (a symlink) fails it. Directories are left out of the map, and the map must equal the
// list below exactly, so any extra or missing file fails.
TEST_F(DebianPackage, InstallsEachFileInItsPlaceWithItsMode) {
  const Shell listing = shell("dpkg-deb -c " + shell_quote(deb_));
  ASSERT_EQ(listing.status, 0) << listing.out;
  // "-rwxr-xr-x root/root  1234 2024-01-31 10:00 ./usr/bin/dorvane-agent"
  const std::regex entry(R"(^([-dlrwxs]{10}) (\S+)\s+\d+ \S+ \S+ \.(/\S*)$)");
  std::map<std::string, std::string> files;  // path -> "mode owner"
  for (const std::string& line : lines_of(listing.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    // The first mode character is 'd' for directories; only non-directories are recorded, keyed by
    // the path after the leading ".".
    if (m[1].str()[0] != 'd') files[m[3]] = m[1].str() + " " + m[2].str();
    // rfind with position 0 can only match at the start, so this is a starts-with test applied to
    // every entry, directories included.
    EXPECT_EQ(m[3].str().rfind("/usr/local", 0), std::string::npos) << "a package may not install under /usr/local";
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"/usr/bin/dorvane-agent", "-rwxr-xr-x root/root"},
                       {"/usr/sbin/dorvane-update-helper", "-rwxr-xr-x root/root"},
                       {"/lib/systemd/system/dorvane-agent.service", "-rw-r--r-- root/root"},
                       {"/etc/sudoers.d/dorvane-agent", "-r--r----- root/root"},
                       {"/usr/share/man/man1/dorvane-agent.1.gz", "-rw-r--r-- root/root"},
                       {"/usr/share/bash-completion/completions/dorvane-agent", "-rw-r--r-- root/root"},
                       {"/usr/share/doc/dorvane-agent/examples/agent.yaml", "-rw-r--r-- root/root"},
                       {"/usr/share/dorvane-agent/grafana/dorvane-agent.json", "-rw-r--r-- root/root"},
                   }));
}

TEST_F(DebianPackage, ControlFieldsAndMaintainerScripts) {
  const Shell info = shell("dpkg-deb -I " + shell_quote(deb_));
  ASSERT_EQ(info.status, 0) << info.out;
  // dpkg-deb -I indents control fields by one space; the leading space and the trailing newline
  // pin each match to a whole field line, so "Section: admin" would not match a longer value.
  for (const char* field : {" Package: dorvane-agent\n", " Section: admin\n", " Priority: optional\n",
                            " Recommends: sudo\n"}) {
    EXPECT_THAT(info.out, HasSubstr(field));
  }
  EXPECT_THAT(info.out, HasSubstr(" Version: " + std::string(AGENT_VERSION) + "\n"));
  EXPECT_THAT(info.out, HasSubstr(" Architecture: " + lines_of(shell("dpkg --print-architecture").out).at(0) + "\n"));
  const std::string depends = shell("dpkg-deb -f " + shell_quote(deb_) + " Depends").out;
  EXPECT_THAT(depends, HasSubstr("adduser"));
  // The libyaml dependency is asserted only on hosts where dpkg-shlibdeps exists; adduser is
  // required everywhere.
  if (have("dpkg-shlibdeps")) {
    EXPECT_THAT(depends, HasSubstr("libyaml-0-2")) << depends;
  }

  TempDir control;
  // dpkg-deb -e extracts the control area into DEBIAN/, so the maintainer scripts can be compared
  // byte for byte with the repository's and their modes read.
  ASSERT_EQ(shell("dpkg-deb -e " + shell_quote(deb_) + " " + shell_quote(control.file("DEBIAN"))).status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(read_file(control.file(std::string("DEBIAN/") + script)),
              read_file((PACKAGING / "deb" / script).string()))
        << script;
    EXPECT_EQ(mode_of(control.file(std::string("DEBIAN/") + script)), 0755u) << script;
  }
  EXPECT_EQ(read_file(control.file("DEBIAN/conffiles")), "/etc/sudoers.d/dorvane-agent\n");
}

// The long options (and "-h") that a help text lists, in order, each once.
std::vector<std::string> options_in(const std::string& help) {
  std::vector<std::string> options;
  // An option must start the text or follow whitespace, '[' or ','; group 2 is one or two dashes
  // and then lowercase letters and dashes. Only names beginning with "--" are kept, in first-seen
  // order, so "usage: x [-h] [--config PATH] --config" gives just "--config".
  const std::regex option(R"((^|[\s\[,])(--?[a-z][a-z-]*))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if (name.starts_with("--") && std::find(options.begin(), options.end(), name) == options.end()) {
      options.push_back(name);
    }
  }
  return options;
}

// The commands the agent's own parser knows: "{init,validate-config,...}" in its help.
std::vector<std::string> parser_commands() {
  // Takes the first "{...}" group in the top-level help; "{init,run,status}" gives init, run,
  // status. Without a match the check fails nonfatally, choices[1] is empty and the result is
  // empty, which callers assert against.
  const std::string help = build_parser().format_help();
  std::smatch choices;
  EXPECT_TRUE(std::regex_search(help, choices, std::regex(R"(\{([a-z,-]+)\})"))) << help;
  std::vector<std::string> commands;
  std::istringstream list(choices[1].str());
  for (std::string command; std::getline(list, command, ',');) commands.push_back(command);
  return commands;
}

// The options of one command, from its --help as the agent prints it.
std::vector<std::string> parser_options(const std::string& command) {
  // A per-command --help is expected to finish with status 0 and to print its text into
  // parsed.out, which options_in then scans.
  const ParseResult parsed = build_parser().parse({command, "--help"});
  EXPECT_EQ(parsed.status, 0) << command;
  return options_in(parsed.out);
}

// Takes its argument by value, so the caller's vector keeps its order; used where the completion's
// order is not part of the contract.
std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

// The package's files, unpacked once per test.
class PackagingFiles : public DebianPackage {
 protected:
  // The base SetUp may have skipped or hit a fatal assertion, which only returns from that
  // function; unpacking is not attempted then.
  void SetUp() override {
    DebianPackage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Shell unpacked = shell("dpkg-deb -x " + shell_quote(deb_) + " " + shell_quote(tree_.path().string()));
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
  }
  // The path is joined under the unpacked tree, so it must be relative: a leading "/" would make
  // operator/ discard the tree and point at the host.
  fs::path packaged(const std::string& path) const { return tree_.path() / path; }

  // What the packaged completion offers for `dorvane-agent {words...}` (the last word is the
  // one being completed), run by real bash in `cwd`.
  std::vector<std::string> complete(const std::vector<std::string>& words, const fs::path& cwd = "/") const {
    // The words become bash's positional parameters after "_" (which is $0), so COMP_CWORD=$#
    // indexes the last word. For {"init", "--a"}: COMP_WORDS=(dorvane-agent init --a),
    // COMP_CWORD=2, and the function is called with "--a" and "init". sed takes the function's
    // name from the -F part of `complete -p`; exit codes 9, 8 and 7 tell which step failed.
    std::string args;
    for (const auto& word : words) args += " " + shell_quote(word);
    const std::string script =
        "source " + shell_quote(packaged(COMPLETION).string()) + " || exit 9\n"
        "spec=$(complete -p dorvane-agent) || exit 8\n"
        "function=$(printf %s \"$spec\" | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
        "COMP_WORDS=(dorvane-agent \"$@\"); COMP_CWORD=$#\n"
        "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
        "\"$function\" dorvane-agent \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" || exit 7\n"
        "for word in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$word\"; done\n";
    // cd sets the directory that file-name completion lists; --norc and --noprofile keep the
    // user's bash setup from adding or changing completions.
    const Shell result =
        shell("cd " + shell_quote(cwd.string()) + " && bash --norc --noprofile -c " + shell_quote(script) + " _" + args);
    EXPECT_EQ(result.status, 0) << "dorvane-agent" << args << "\n" << result.out;
    return lines_of(result.out);
  }

  // These paths are relative to the unpacked tree and match the entries the listing test expects.
  static constexpr const char* MAN_PAGE = "usr/share/man/man1/dorvane-agent.1.gz";
  static constexpr const char* COMPLETION = "usr/share/bash-completion/completions/dorvane-agent";
  static constexpr const char* EXAMPLE = "usr/share/doc/dorvane-agent/examples/agent.yaml";
  static constexpr const char* DASHBOARD = "usr/share/dorvane-agent/grafana/dorvane-agent.json";
  TempDir tree_;
};

// The gzip-decompressed page must equal the repository's source exactly; the skip comes after that
// check, so it runs even on hosts without man or groff.
TEST_F(PackagingFiles, ManPageIsTheRepositorysSourceAndRendersWithoutWarnings) {
  const std::string page = shell_quote(packaged(MAN_PAGE).string());
  const Shell source = shell("gzip -dc " + page);
  ASSERT_EQ(source.status, 0) << source.out;
  EXPECT_EQ(source.out, read_file((PACKAGING / "dorvane-agent.1").string()));
  if (!have("man") || !have("groff")) GTEST_SKIP() << "man or groff is not installed; the page was not rendered";

  // Only the warnings reach the output; both tools exit 0 with warnings, so the text decides.
  for (const std::string& check : {"{ LC_ALL=C man --warnings -l " + page + " 2>&1 >/dev/null; }",
                                   "gzip -dc " + page + " | LC_ALL=C groff -man -ww -z"}) {
    const Shell warnings = shell(check);
    EXPECT_EQ(warnings.status, 0) << check;
    EXPECT_EQ(warnings.out, "") << check;
  }

  // Every command and option the agent's parser knows is in the page; a wide page keeps words whole.
  const Shell rendered = shell("LC_ALL=C MANWIDTH=250 man -l " + page + " 2>/dev/null");
  ASSERT_EQ(rendered.status, 0);
  EXPECT_THAT(rendered.out, HasSubstr("dorvane-agent - monitoring agent for Linux GPU servers"));
  const std::vector<std::string> commands = parser_commands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    EXPECT_THAT(rendered.out, HasSubstr("dorvane-agent " + command + " [")) << "synopsis of " << command;
    for (const std::string& option : parser_options(command)) {
      EXPECT_THAT(rendered.out, HasSubstr(option)) << command << " " << option;
    }
  }
  EXPECT_THAT(rendered.out, HasSubstr("--version"));
}

TEST_F(PackagingFiles, CompletionIsValidBashAndOffersWhatTheParserAccepts) {
  const Shell syntax = shell("bash -n " + shell_quote(packaged(COMPLETION).string()));
  EXPECT_EQ(syntax.status, 0);
  EXPECT_EQ(syntax.out, "");

  // Commands and each command's options, as the agent's own parser has them.
  const std::vector<std::string> commands = parser_commands();
  ASSERT_FALSE(commands.empty());
  // The empty word must offer the commands in exactly the parser's order; the other comparisons
  // sort both sides.
  EXPECT_EQ(complete({""}), commands);
  // A lone "-" must offer exactly the top-level long options; options_in drops single-dash names,
  // so an offered "-h" would fail this.
  EXPECT_EQ(sorted(complete({"-"})), sorted(options_in(build_parser().format_help())));
  for (const std::string& command : commands) {
    EXPECT_EQ(sorted(complete({command, "--"})), sorted(parser_options(command))) << command;
  }

  // Two files in the completion's working directory: "ag" after --config narrows them to
  // agent.yaml, and an empty word offers both.
  TempDir cwd;
  cwd.write("agent.yaml", "", 0600);
  cwd.write("other.yaml", "", 0600);
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {{"s"}, {"show-inventory", "status"}},
      {{"va"}, {"validate-config"}},
      {{"init", "--a"}, {"--agent-id", "--api-key"}},
      {{"status", "--json", "--"}, {"--config", "--help"}},             // an option given is not offered again
      {{"init", "--config", "x", "--f"}, {"--force"}},                  // past an option's value
      {{"status", "--config", "ag"}, {"agent.yaml"}},                   // file names after --config
      {{"run", "--config", ""}, {"agent.yaml", "other.yaml"}},
      {{"init", "--backend", ""}, {}},                                  // a value, not a word list
      {{"init", "--agent-id", "st"}, {}},
      {{"status", "r"}, {}},                                            // no second command
      {{"bogus", "--"}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& word : c.words) line += " " + word;
    // Each case's expected list is written in sorted order because only the completion's result is
    // sorted before comparing.
    EXPECT_EQ(sorted(complete(c.words, cwd.path())), c.offered) << "dorvane-agent" << line;
  }
}

// The Grafana dashboard is the repository's, the one whose expressions the tests check.
TEST_F(PackagingFiles, GrafanaDashboardIsTheRepositorys) {
  // Fatal, so the byte comparison below never runs against a file that was not packaged.
  ASSERT_TRUE(fs::is_regular_file(packaged(DASHBOARD))) << DASHBOARD << " is not in the package";
  // Compared whole, without printing two copies of a long file when they differ.
  EXPECT_TRUE(read_file(packaged(DASHBOARD).string()) ==
              read_file((PACKAGING / "grafana" / "dorvane-agent.json").string()))
      << DASHBOARD << " differs from packaging/grafana/dorvane-agent.json";
}

// The example installs as the documented step does (mode 0600) and is read by the real agent.
TEST_F(PackagingFiles, ExampleConfigurationPassesValidateConfigAndShowsTheDefaults) {
  TempDir etc;
  // The example is written with mode 0600, and write's returned path is the one validate-config
  // must echo back after "config OK: ".
  const std::string config = etc.write("agent.yaml", read_file(packaged(EXAMPLE).string()), 0600);
  const std::string errors = etc.file("stderr");
  // Inside the braces only standard error goes to its own file, so validated.out holds standard
  // output alone, and the warnings are checked line by line from errors.
  const Shell validated = shell("{ " + shell_quote(DORVANE_AGENT_BINARY) + " validate-config --config " +
                                shell_quote(config) + " 2>" + shell_quote(errors) + "; }");
  EXPECT_EQ(validated.status, 0) << validated.out << read_file(errors);
  EXPECT_THAT(validated.out, ::testing::StartsWith("config OK: " + config + "\n"));
  EXPECT_THAT(validated.out, HasSubstr("  websocket_url: wss://monitoring.example.com/ws/agent\n"));
  // Only what depends on this host may be warned about: the helper and the buffer's directory
  // are installed by the package, not here. Unknown or repeated keys are the example's fault.
  const std::regex host_dependent(
      "warning: (commands\\.enabled is true but the update helper /usr/local/sbin/dorvane-update-helper "
      "(does not exist|is owned by uid \\d+, not root)|"
      "the service user \\S+ could not write the buffer directory \\S+)");
  for (const std::string& line : lines_of(read_file(errors))) {
    EXPECT_TRUE(std::regex_match(line, host_dependent)) << line;
  }

  // "Every setting at its default value": the file says what the agent would do without it.
  const Config example = load_config(config);
  const Config defaults{};
  // Each COLLECTOR_SETTINGS entry supplies pointers to members, applied with .* to both configs;
  // kind.name labels any mismatch.
  for (const auto& kind : COLLECTOR_SETTINGS) {
    EXPECT_EQ(example.intervals.*kind.interval, defaults.intervals.*kind.interval) << kind.name;
    EXPECT_EQ(example.collectors.*kind.enabled, defaults.collectors.*kind.enabled) << kind.name;
  }
  EXPECT_EQ(example.collectors.process, defaults.collectors.process);
  EXPECT_EQ(example.buffer.enabled, defaults.buffer.enabled);
  EXPECT_EQ(example.buffer.path, defaults.buffer.path);
  EXPECT_EQ(example.buffer.max_items, defaults.buffer.max_items);
  EXPECT_EQ(example.buffer.sync, defaults.buffer.sync);
  EXPECT_EQ(example.log_level, defaults.log_level);
  EXPECT_EQ(example.commands.enabled, defaults.commands.enabled);
  EXPECT_EQ(example.commands.helper_path, defaults.commands.helper_path);
  EXPECT_EQ(example.commands.apt_check_timeout_sec, defaults.commands.apt_check_timeout_sec);
  EXPECT_EQ(example.commands.apt_update_timeout_sec, defaults.commands.apt_update_timeout_sec);
  EXPECT_EQ(example.commands.apt_upgrade_timeout_sec, defaults.commands.apt_upgrade_timeout_sec);
  EXPECT_EQ(example.commands.reboot_timeout_sec, defaults.commands.reboot_timeout_sec);
}

TEST_F(DebianPackage, UnitPassesSystemdVerification) {
  // Without a unit in the repository, the package holds the content from SYSTEM_FILES, so the test
  // skips before that is verified.
  if (!fs::exists(PACKAGING / "dorvane-agent.service")) GTEST_SKIP() << "the unit is not in the repository yet";
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir unpacked;
  ASSERT_EQ(shell("dpkg-deb -x " + shell_quote(deb_) + " " + shell_quote(unpacked.path().string())).status, 0);
  // The agent is not installed on this host: verify the packaged unit against the built one.
  const std::string unit = std::regex_replace(read_file(unpacked.file("lib/systemd/system/dorvane-agent.service")),
                                              std::regex("/usr/bin/dorvane-agent"), DORVANE_AGENT_BINARY);
  const std::string path = unpacked.write("check/dorvane-agent.service", unit, 0644);
  const Shell verify = shell("systemd-analyze verify " + shell_quote(path));
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");  // unknown keys and bad values are only warnings
}

}  // namespace
}  // namespace dorvane
