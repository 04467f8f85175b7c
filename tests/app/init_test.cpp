/*
 * Tests the init subcommand and the code under it: building the configuration map, writing it as
 * YAML, creating the configuration and buffer directories, and the command's prompts, refusals and
 * failures. Tests of the command run the real agent executable as a child process, in one of two
 * ways. run_detached starts it in a new session with files for its standard streams.
 * run_in_terminal starts it on a pseudo-terminal and types scripted replies once each prompt
 * appears. As root, ChildSpec::exec drops the child to the runner account, and WorkDir hands its
 * directory to that account first so the child can write there. The remaining tests call
 * build_config_dict, emit_yaml, write_config and ensure_buffer_dir in this process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "app/cli.h"
#include "app/init_command.h"
#include "core/config.h"
#include "core/literal.h"
#include "core/yaml.h"
#include "core/yaml_writer.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;

// The file init writes for values that need no quoting.
std::string twenty_seven_lines(const std::string& id, const std::string& url, const std::string& key) {
  // The file's exact 27 lines. id, url and key are spliced in raw, which is why callers pass only
  // values that need no quoting; the order of sections and keys must match the writer's.
  return "agent:\n"
         "  id: " + id + "\n"
         "server:\n"
         "  websocket_url: " + url + "\n"
         "authentication:\n"
         "  api_key: " + key + "\n"
         "intervals:\n"
         "  gpu: 2.0\n"
         "  cpu: 2.0\n"
         "  memory: 2.0\n"
         "  network: 2.0\n"
         "  disk: 30.0\n"
         "  os: 60.0\n"
         "collectors:\n"
         "  gpu: true\n"
         "  cpu: true\n"
         "  memory: true\n"
         "  network: true\n"
         "  disk: true\n"
         "  os: true\n"
         "  process: false\n"
         "buffer:\n"
         "  enabled: true\n"
         "  path: /var/lib/dorvane/agent-buffer.sqlite\n"
         "  max_items: 10000\n"
         "logging:\n"
         "  level: INFO\n";
}

// Keeps the permission, setuid, setgid and sticky bits (07777) and drops the file type. If stat
// fails, the test is marked failed and 0 comes back from the zeroed struct.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names are sorted, so comparisons do not depend on the order in which the directory is read.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- The agent as a child process -------------------------------------------------------------
//
// Run as root, the tests start the agent as an unprivileged account: init then cannot create
// /var/lib/dorvane on this host and hands no file to the service user, as for an ordinary operator.

struct Account {
  uid_t uid;
  gid_t gid;
};

// When not root, the agent runs as the current effective user and group. As root it runs as
// nobody, or as 65534:65534 when no such entry exists.
Account runner() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  if (const passwd* nobody = ::getpwnam("nobody")) return {nobody->pw_uid, nobody->pw_gid};
  return {65534, 65534};
}

// The agent executable where the runner account can reach it: the build tree
// may sit below a directory that only root may enter (a private clone, say),
// so as root a link to it (or a copy) is made in a world-readable directory.
const std::string& runner_binary() {
  // Computed once per test program. As root it tries a hard link, then a copy, into a 0755
  // directory. If both fail, the build path is used as it stands.
  static const std::string path = [] {
    if (::geteuid() == 0) {
      // Static, so the directory outlives every test that uses the returned path.
      static TempDir shared;  // removed when the test program ends
      ::chmod(shared.path().c_str(), 0755);
      const fs::path target = shared.path() / "dorvane-agent";
      std::error_code ec;
      // A hard link fails across filesystems; the error code sends that case on to the copy.
      fs::create_hard_link(DORVANE_AGENT_BINARY, target, ec);
      if (ec) fs::copy_file(DORVANE_AGENT_BINARY, target, ec);
      if (!ec) {
        ::chmod(target.c_str(), 0755);
        return target.string();
      }
    }
    return std::string(DORVANE_AGENT_BINARY);
  }();
  return path;
}

// A temporary directory the agent child may write in.
class WorkDir : public TempDir {
 public:
  // Hands the directory to the runner account, so a child that has dropped to that account can
  // create the configuration in it. When not root this is a chown to oneself.
  WorkDir() {
    const Account who = runner();
    EXPECT_EQ(::chown(path().c_str(), who.uid, who.gid), 0);
  }
  std::string config() const { return file("agent.yaml"); }
};

// The expected buffer-directory warning, given this host: an unprivileged run can create
// /var/lib/dorvane only when it already exists.
std::string buffer_warning_lines() {
  // The agent logs this warning only when it has to create /var/lib/dorvane, and an unprivileged
  // child cannot do that.
  if (fs::exists("/var/lib/dorvane")) return "";
  return "WARNING dorvane_agent.cli: could not create buffer dir /var/lib/dorvane: Permission denied\n";
}

struct AgentRun {
  // Stays -1 until the run has been waited for.
  int status = -1;
  std::string out;  // standard output (and, in a terminal, everything the terminal showed)
  std::string err;
  // Only run_in_terminal sets this.
  bool echo_after = false;  // a terminal run: whether the terminal echoes again once the agent ended
};

class ChildSpec {
 public:
  // strings_ and env_ are filled completely before any pointer is taken, so argv_ and envp_ point
  // into strings that never move afterwards. The environment is just the given entries plus a
  // fixed PATH.
  ChildSpec(const std::vector<std::string>& args, std::vector<std::string> env)
      : strings_{runner_binary()}, env_(std::move(env)) {
    strings_.insert(strings_.end(), args.begin(), args.end());
    env_.push_back("PATH=/usr/bin:/bin");
    for (auto& s : strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }

  // In the child: drop to the runner account and become the agent. Never returns.
  [[noreturn]] void exec() {
    // setgroups and setgid come before setuid, because after setuid the process could no longer
    // change its groups. Exit 126 marks a failed drop and 127 a failed exec, apart from the
    // agent's own codes.
    const Account who = runner();
    if (::geteuid() == 0) {
      ::fchown(STDIN_FILENO, who.uid, who.gid);  // a terminal stays usable after the drop
      if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(126);
    }
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> strings_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Retries waitpid when a signal interrupts it. The result is the exit code, or 128 plus the signal
// number as a shell reports it, so SIGKILL gives 137.
int wait_status(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Runs the agent in a new session, so it has no controlling terminal, with `input` on
// standard input and a clean environment plus `env`.
AgentRun run_detached(const std::vector<std::string>& args, std::vector<std::string> env = {},
                 const std::string& input = "") {
  TempDir capture;
  // The files are created and opened by the test's own account before the child drops privileges,
  // so the runner never needs access to this directory.
  const std::string in = capture.write("in", input), out = capture.file("out"), err = capture.file("err");
  ChildSpec spec(args, std::move(env));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int in_fd = ::open(in.c_str(), O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit 125 marks a capture file the child could not open, apart from the codes exec uses.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(125);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    spec.exec();
  }
  AgentRun run;
  // The child is waited for before its files are read, so all of its output is already there.
  run.status = wait_status(pid);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// One step of a terminal session: wait until the screen shows `expect`, then type `reply`.
struct Exchange {
  std::string expect;
  std::string reply;
};

// Runs the agent on a new pseudo-terminal (its controlling terminal), typing the replies of
// `script`. Standard output and standard error both land on the terminal.
AgentRun run_in_terminal(const std::vector<std::string>& args, const std::vector<Exchange>& script,
                    std::vector<std::string> env = {}) {
  // The argument and environment arrays are built before forkpty, so the child only drops
  // privileges and execs.
  ChildSpec spec(args, std::move(env));
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) spec.exec();
  EXPECT_GT(pid, 0);

  std::string screen;
  // Reads what the terminal shows; false once the agent closed it or the wait gave up.
  auto read_some = [&](std::chrono::steady_clock::time_point deadline) {
    // Time left until the deadline. poll waits at most that long, and zero or less counts as
    // giving up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: the agent's side is closed
    screen.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  // Offset just past the last matched prompt. Each expectation is searched only in text after it,
  // so a prompt seen earlier is never matched twice.
  std::size_t seen = 0;
  for (const Exchange& step : script) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t at;
    while ((at = screen.find(step.expect, seen)) == std::string::npos) {
      if (!read_some(deadline)) break;
    }
    if (at == std::string::npos) {
      ADD_FAILURE() << "the terminal never showed " << step.expect << "; it showed:\n" << screen;
      ::kill(pid, SIGKILL);
      break;
    }
    seen = at + step.expect.size();
    EXPECT_EQ(::write(master, step.reply.data(), step.reply.size()), static_cast<ssize_t>(step.reply.size()));
  }
  // Reads until the agent closes the terminal or 20 seconds pass, so everything it printed after
  // the last reply is captured.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_some(deadline)) {
  }
  AgentRun run;
  run.status = wait_status(pid);
  termios after{};
  // The master reports the terminal's modes. Read after the agent has exited, ECHO shows whether
  // it restored echoing after hiding the key.
  run.echo_after = ::tcgetattr(master, &after) == 0 && (after.c_lflag & ECHO);
  ::close(master);
  // The terminal turns each newline into a carriage return plus newline. Dropping the carriage
  // returns lets expectations use plain newlines.
  std::erase(screen, '\r');
  run.out = screen;
  return run;
}

std::string without_log_times(const std::string& out) {
  // Strips the timestamp (date, time, comma and milliseconds, then a space) at the start of each
  // line. $1 puts back the newline that preceded it.
  return std::regex_replace(out, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )"), "$1");
}

std::string closing_lines(const std::string& path) {
  // What init prints after a successful write, with the path in normal form.
  return "Config saved to " + path + " (mode 0600).\nNext steps:\n  dorvane-agent validate-config --config " + path +
         "\n  sudo systemctl enable --now dorvane-agent\n";
}

// --- The written file --------------------------------------------------------------------------

TEST(InitCommand, WritesTheTwentySevenLinesWithOwnerOnlyMode) {
  WorkDir dir;
  const AgentRun run = run_detached({"init", "--backend", "https://host", "--agent-id", "3f0c1a52-agent",
                                "--api-key", "dorvane_live_k3y", "--config", dir.config()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.config()), twenty_seven_lines("3f0c1a52-agent", "wss://host/ws/agent", "dorvane_live_k3y"));
  EXPECT_EQ(mode_of(dir.config()), 0600u);
  EXPECT_EQ(without_log_times(run.out), buffer_warning_lines() + "INFO dorvane_agent.cli: config written to " +
                                            dir.config() + "\n" + closing_lines(dir.config()));
  // The directory holds only agent.yaml, so the write left no temporary file behind.
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"agent.yaml"});  // no temporary file left

  const Config cfg = load_config(dir.config());
  EXPECT_EQ(cfg.agent_id, "3f0c1a52-agent");
  EXPECT_EQ(cfg.api_key, "dorvane_live_k3y");
  EXPECT_EQ(cfg.websocket_url, "wss://host/ws/agent");
  const auto validated = testing::run_agent({"validate-config", "--config", dir.config()});
  EXPECT_EQ(validated.status, 0) << validated.err;
  // Mode 0600: no permission warning. The file enables remote commands, so a
  // host without the update helper is told so.
  const std::string helper = CommandsConfig{}.helper_path;
  // The warning depends on whether the default helper path exists on this host, so both outcomes
  // are accepted.
  EXPECT_EQ(validated.err, std::filesystem::exists(helper)
                               ? ""
                               : "warning: commands.enabled is true but the update helper " + helper +
                                     " does not exist\n");
  EXPECT_THAT(validated.out, HasSubstr("  collectors: cpu, memory, os, disk, network, gpu\n"));
}

TEST(InitCommand, CreatesMissingParentsAndShowsThePathInNormalForm) {
  WorkDir dir;
  // A doubled slash and a "." component; the file must land at the normal path, and the closing
  // lines must show that path.
  const std::string given = dir.path().string() + "//etc/./dorvane/agent.yaml";
  const std::string path = dir.file("etc/dorvane/agent.yaml");
  // The ws URL keeps its port and path and loses only the trailing slash; no /ws/agent is added
  // because a path was given.
  const AgentRun run = run_detached({"init", "--backend", "ws://h:8080/x/", "--agent-id", "a", "--api-key", "k",
                                "--config", given});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(path), twenty_seven_lines("a", "ws://h:8080/x", "k"));
  EXPECT_THAT(run.out, EndsWith(closing_lines(path)));
}

TEST(InitConfigText, TextsReadBackUnchanged) {
  const std::string long_text(300, 'x');
  const std::vector<std::string> texts = {
      "12345", "0x1F", "010", "1:30", "1_000", "2.5", ".inf", "true", "yes", "off", "null", "~", "",
      "2024-01-31", "2024-01-31 10:00:00", " padded ", "a: b", "a:b", "#hash", "a #b", "- dash", "? q", "[x]",
      "{x}", "&anchor", "*alias", "!tag", "|", ">", "%", "@", "`", "'single'", "\"double\"", "it's", "<<", "=",
      "line\nbreak", "trailing\n", "tab\there", "bell\x07", "caf\xc3\xa9 \xe2\x80\x94 \xe6\x9d\xb1", "\xc2\xa0nbsp",
      "dorvane_live_abc-DEF_123", long_text + " " + long_text};
  TempDir dir;
  for (const std::string& text : texts) {
    // Each text is used both as the agent id and as the API key, then written to disk and parsed
    // back to the same map.
    const Value data = build_config_dict(text, "wss://host/ws/agent", text);
    write_config(dir.file("agent.yaml"), data);
    const std::string written = read_file(dir.file("agent.yaml"));
    EXPECT_EQ(parse_yaml(written), data) << literal(Value(text)) << " written as:\n" << written;
    const Value extra_key = Value(Map{{Value(text), Value(text)}});
    // The same text must also survive a round trip as a map key.
    EXPECT_EQ(parse_yaml(emit_yaml(extra_key)), extra_key) << "as a key: " << literal(Value(text));
  }
  // A very long text stays on one line: the writer does not fold.
  const std::string long_line = emit_yaml(Value(Map{{Value("k"), Value(long_text + " " + long_text)}}));
  EXPECT_EQ(long_line, "k: " + long_text + " " + long_text + "\n");
}

TEST(InitConfigText, QuotesOnlyWhatPlainTextWouldChange) {
  struct Case {
    std::string id;
    std::string line;  // the second line of the file
  };
  // Text that would read back as a number or a boolean, that has blanks at its ends, or that holds
  // ": " gets single quotes. A mid-word apostrophe stays plain, and single quotes inside are
  // doubled. A control character forces double quotes with an escape.
  const Case cases[] = {
      {"agent-7", "  id: agent-7"},
      {"12345", "  id: '12345'"},
      {"true", "  id: 'true'"},
      {" padded ", "  id: ' padded '"},
      {"a: b", "  id: 'a: b'"},
      {"it's", "  id: it's"},
      {"'q'", "  id: '''q'''"},
      {"", "  id: ''"},
      {"bell\x07", "  id: \"bell\\a\""},
  };
  for (const Case& c : cases) {
    // Cuts out the second line of the emitted file, between its first and second newline, which
    // holds the agent id.
    const std::string text = emit_yaml(build_config_dict(c.id, "wss://h/ws/agent", "k"));
    EXPECT_EQ(text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1), c.line)
        << literal(Value(c.id));
  }
  // A key holding ": " or surrounding blanks is quoted too.
  EXPECT_EQ(emit_yaml(Value(Map{{Value("a: b"), Value(1)}, {Value(" k"), Value(2)}, {Value("two words"), Value(3)}})),
            "'a: b': 1\n' k': 2\ntwo words: 3\n");
}

// build_config_dict, write_config and load_config together keep the leading zeros of a digits-only
// id, and the other fields keep the defaults shown.
TEST(InitConfigText, DigitsOnlyIdLoadsAsTextThroughTheLoader) {
  TempDir dir;
  write_config(dir.file("agent.yaml"), build_config_dict("0012345", "wss://host/ws/agent", "dorvane_test_k"));
  const Config cfg = load_config(dir.file("agent.yaml"));
  EXPECT_EQ(cfg.agent_id, "0012345");
  EXPECT_EQ(cfg.api_key, "dorvane_test_k");
  EXPECT_EQ(cfg.collectors.process, false);
  EXPECT_EQ(cfg.buffer.max_items, 10000);
  EXPECT_EQ(cfg.intervals.disk, 30.0);
}

TEST(InitConfigText, WriterKeepsKindsAndRefusesWhatItCannotWrite) {
  // Floats are written in exponent form (1e-05 as 1.0e-05, 1e16 as 1.0e+16), negative infinity as
  // -.inf, and null as null. The text "2" in the list is quoted so it stays text.
  EXPECT_EQ(emit_yaml(Value(Map{{Value("r"), Value(1e-05)},
                                {Value("big"), Value(1e16)},
                                {Value("inf"), Value(-HUGE_VAL)},
                                {Value("n"), Value(nullptr)},
                                {Value("l"), Value(List{Value(1), Value("2")})}})),
            "r: 1.0e-05\nbig: 1.0e+16\ninf: -.inf\nn: null\nl:\n- 1\n- '2'\n");
  try {
    emit_yaml(Value(Map{{Value("api_key"), Value(std::string("dorvane_live_\xff"))}}));
    ADD_FAILURE() << "invalid UTF-8 was written";
  } catch (const YamlEmitError& e) {
    // The error message never contains the offending text, which may be a key.
    EXPECT_STREQ(e.what(), "a text value is not valid UTF-8");  // the text itself, maybe a key, is not shown
  }
  // A date value is refused rather than written.
  EXPECT_THROW(emit_yaml(Value(Map{{Value("d"), Value(Date{2024, 1, 31})}})), YamlEmitError);
}

// --- Writing: modes, owners, links, failures --------------------------------------------------

TEST(InitWriteConfig, ModeIsOwnerOnlyOnCreateAndOverwrite) {
  TempDir dir;
  const std::string path = dir.write("agent.yaml", "old: content\n", 0644);
  // A umask of 0277 removes even owner write, yet the file still ends up 0600, overwriting an
  // existing 0644 file.
  const mode_t old_umask = ::umask(0077 | 0200);  // even a umask without owner write gives 0600
  write_config(path, build_config_dict("a", "wss://h/ws/agent", "k"));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), twenty_seven_lines("a", "wss://h/ws/agent", "k"));
}

// The link dangles until the write. Afterwards the link itself remains and its target holds the
// content.
TEST(InitWriteConfig, FollowsALinkAndKeepsIt) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink("real/agent.yaml", dir.path() / "agent.yaml");  // dangling until written
  write_config(dir.file("agent.yaml"), build_config_dict("a", "wss://h/ws/agent", "k"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "agent.yaml"));
  EXPECT_EQ(read_file(dir.file("real/agent.yaml")), twenty_seven_lines("a", "wss://h/ws/agent", "k"));
}

TEST(InitWriteConfig, HandsTheFileToTheGivenOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  const Account who = runner();
  // The FileOwner names nobody but carries the runner's ids; the test checks that the file's
  // owner, group and 0600 mode match them.
  write_config(dir.file("agent.yaml"), build_config_dict("a", "wss://h/ws/agent", "k"),
                FileOwner{"nobody", who.uid, who.gid});
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("agent.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, who.uid);
  EXPECT_EQ(st.st_gid, who.gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(InitWriteConfig, ServiceOwnerOnlyForRootAndAnExistingUser) {
  // service_owner should return an owner only for root when SERVICE_USER exists. The uid
  // comparison looks up "dorvane" directly, so it expects SERVICE_USER to name that account.
  const bool expected = ::geteuid() == 0 && ::getpwnam(std::string(SERVICE_USER).c_str()) != nullptr;
  const auto owner = service_owner();
  EXPECT_EQ(owner.has_value(), expected);
  if (owner) {
    EXPECT_EQ(owner->uid, ::getpwnam("dorvane")->pw_uid);
  }
}

TEST(InitWriteConfig, FailuresLeaveNothingBehind) {
  TempDir dir;
  dir.write("plain-file", "x");
  fs::create_directory(dir.path() / "a-directory");
  const Value data = build_config_dict("a", "wss://h/ws/agent", "k");
  struct Case {
    std::string path;
    std::string reason;
  };
  // A parent that is a plain file, and a target that is a directory; each must throw
  // ConfigWriteError with exactly the system's reason.
  const Case cases[] = {
      {dir.file("plain-file/agent.yaml"), "Not a directory"},
      {dir.file("a-directory"), "Is a directory"},
  };
  for (const Case& c : cases) {
    try {
      write_config(c.path, data);
      ADD_FAILURE() << c.path << " was written";
    } catch (const ConfigWriteError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason) << c.path;
    }
  }
  // Only the two prepared entries remain, and the directory stays empty, so a failed write leaves
  // no temporary file.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"a-directory", "plain-file"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "a-directory"));
}

TEST(InitBufferDir, CreatesOwnerOnlyOrWarnsAndCarriesOn) {
  std::ostringstream log;
  configure_logging(INFO, &log);
  TempDir dir;
  Logger& logger = get_logger("dorvane_agent.cli");

  const fs::path nested = dir.path() / "var/lib/dorvane";
  ::chmod(dir.path().c_str(), 01777);  // an existing, shared parent keeps its mode
  ensure_buffer_dir(logger, std::nullopt, nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(dir.path().string()), 01777u);
  for (const char* made : {"var", "var/lib", "var/lib/dorvane"}) EXPECT_EQ(mode_of(dir.file(made)), 0700u) << made;

  ::chmod(nested.c_str(), 0750);
  // A second call on an existing directory neither changes its 0750 mode nor logs anything.
  ensure_buffer_dir(logger, std::nullopt, nested);  // an existing directory is left as it is
  EXPECT_EQ(mode_of(nested.string()), 0750u);
  EXPECT_EQ(log.str(), "");

  dir.write("file", "x");
  // A path below a plain file cannot be created; this is logged as a warning rather than thrown.
  ensure_buffer_dir(logger, std::nullopt, dir.path() / "file/dorvane");
  configure_logging(INFO, nullptr);
  EXPECT_THAT(without_log_times(log.str()), EndsWith("WARNING dorvane_agent.cli: could not create buffer dir " +
                                                     dir.file("file/dorvane") + ": Not a directory\n"));
  EXPECT_EQ(default_buffer_dir(), fs::path("/var/lib/dorvane"));
}

TEST(InitBufferDir, HandsEveryDirectoryItCreatedToTheOwnerAndNoOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  std::ostringstream log;
  configure_logging(INFO, &log);
  TempDir dir;
  const Account who = runner();
  ::chmod(dir.path().c_str(), 01777);
  // As root, every directory created is handed to the given owner with 0700, while the existing
  // parent keeps root as owner and 01777. Nothing is logged.
  ensure_buffer_dir(get_logger("dorvane_agent.cli"), FileOwner{"nobody", who.uid, who.gid},
                     dir.path() / "var/lib/dorvane");
  configure_logging(INFO, nullptr);
  EXPECT_EQ(log.str(), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  for (const char* made : {"var", "var/lib", "var/lib/dorvane"}) {
    ASSERT_EQ(::stat(dir.file(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, who.uid) << made;
    EXPECT_EQ(st.st_gid, who.gid) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

// The configuration's missing directories: owner-only, or, when the file goes
// to the service's user, that user's group may enter and read them (as the
// package makes /etc/dorvane); existing ones keep mode and owner.
TEST(InitWriteConfig, CreatedDirectoriesAreOwnerOnlyOrOpenToTheServiceGroup) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const Value data = build_config_dict("a", "wss://h/ws/agent", "k");
  // Without an owner, the directories created get 0700 and the existing parent keeps its mode.
  write_config(dir.file("etc/dorvane/agent.yaml"), data);
  EXPECT_EQ(mode_of(dir.path().string()), 01777u);
  for (const char* made : {"etc", "etc/dorvane"}) EXPECT_EQ(mode_of(dir.file(made)), 0700u) << made;
  EXPECT_EQ(mode_of(dir.file("etc/dorvane/agent.yaml")), 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the file to another user needs root";
  const Account who = runner();
  // With an owner, each directory created is owned by the effective user, carries the owner's
  // group and gets 0750, so that group may enter.
  write_config(dir.file("srv/conf/agent.yaml"), data, FileOwner{"nobody", who.uid, who.gid});
  struct stat st {};
  for (const char* made : {"srv", "srv/conf"}) {
    ASSERT_EQ(::stat(dir.file(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, ::geteuid()) << made;
    EXPECT_EQ(st.st_gid, who.gid) << made;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << made;
  }
  // The service's user reads the file through them.
  const auto read = testing::run_agent({"validate-config", "--config", dir.file("srv/conf/agent.yaml")}, "/",
                                       "setpriv --reuid=" + std::to_string(who.uid) +
                                           " --regid=" + std::to_string(who.gid) + " --clear-groups");
  EXPECT_THAT(read.out, HasSubstr("config OK: " + dir.file("srv/conf/agent.yaml"))) << read.err;
  // An existing directory is left as it is, owner included.
  write_config(dir.file("etc/dorvane/agent.yaml"), data, FileOwner{"nobody", who.uid, who.gid});
  ASSERT_EQ(::stat(dir.file("etc/dorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// --- The command's sources, refusals and failures ---------------------------------------------

TEST(InitCommand, RefusesAnExistingPathBeforeAnyPrompt) {
  WorkDir dir;
  const std::string file = dir.write("agent.yaml", "keep: me\n", 0644);
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink("agent.yaml", dir.path() / "link.yaml");
  // A file, a directory and a symlink to a file each count as existing. Each run must fail with
  // status 1 and print nothing on standard output.
  for (const std::string& path : {file, dir.file("dir"), dir.file("link.yaml")}) {
    // No option and no terminal: any prompt would fail differently.
    const AgentRun run = run_detached({"init", "--config", path}, {"DORVANE_API_KEY=k"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: " + path + " already exists (use --force to overwrite)\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(read_file(file), "keep: me\n");
}

TEST(InitCommand, ForceOverwritesAndNarrowsTheMode) {
  WorkDir dir;
  const std::string path = dir.write("agent.yaml", "old: file\n", 0644);
  // The file is handed to the runner account, so the dropped child may replace it; the mode then
  // narrows from 0644 to 0600.
  ASSERT_EQ(::chown(path.c_str(), runner().uid, runner().gid), 0);
  const AgentRun run = run_detached({"init", "--force", "--backend", "https://h", "--agent-id", "a", "--api-key", "k",
                                "--config", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(path), twenty_seven_lines("a", "wss://h/ws/agent", "k"));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(InitCommand, ApiKeyFromTheEnvironmentUnlessGiven) {
  WorkDir dir;
  const std::vector<std::string> base = {"init", "--backend", "https://h", "--agent-id", "a", "--config",
                                         dir.config()};
  // Detached from any terminal, so reaching the key prompt would fail.
  const AgentRun from_env = run_detached(base, {"DORVANE_API_KEY= env key "});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_THAT(read_file(dir.config()), HasSubstr("  api_key: ' env key '\n"));  // used unchanged

  std::vector<std::string> with_option = base;
  with_option.insert(with_option.end(), {"--force", "--api-key", "option-key"});
  // --api-key takes precedence over DORVANE_API_KEY; --force is needed because the first run left
  // the file.
  const AgentRun from_option = run_detached(with_option, {"DORVANE_API_KEY=env-key"});
  ASSERT_EQ(from_option.status, 0) << from_option.err;
  EXPECT_THAT(read_file(dir.config()), HasSubstr("  api_key: option-key\n"));
}

TEST(InitCommand, FailuresReportAndWriteNothing) {
  WorkDir dir;
  dir.write("plain-file", "x");
  fs::create_directory(dir.path() / "a-directory");
  fs::create_directory(dir.path() / "locked");
  ::chmod(dir.file("locked").c_str(), 0555);
  const std::vector<std::string> all = {"--backend", "https://h", "--agent-id", "a", "--api-key", "k"};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    std::string out;
    std::string err;
  };
  const std::string config = dir.config();
  // The first case has no key and no terminal. The next two run out of standard input at the first
  // or second prompt: each prompt is printed to standard output, then a newline. Then come the
  // refused URL scheme, a blank URL, and the write errors with the system's reason.
  const Case cases[] = {
      {{"init", "--backend", "https://h", "--agent-id", "a", "--config", config}, {}, "", "",
       "error: no terminal for the API key prompt; pass --api-key or set DORVANE_API_KEY\n"},
      {{"init", "--config", config}, {"DORVANE_API_KEY=k"}, "", "Backend URL: \n", "error: input aborted\n"},
      {{"init", "--config", config}, {"DORVANE_API_KEY=k"}, "https://h\n", "Backend URL: Agent ID: \n",
       "error: input aborted\n"},
      {{"init", "--config", config, "--backend", "ftp://host", "--agent-id", "a", "--api-key", "k"}, {}, "", "",
       "error: unsupported URL scheme 'ftp' (use http/https/ws/wss): 'ftp://host'\n"},
      {{"init", "--config", config, "--backend", "   ", "--agent-id", "a", "--api-key", "k"}, {}, "", "",
       "error: server URL is empty\n"},
      {with({"init", "--config", dir.file("plain-file/agent.yaml")}, all), {}, "", "",
       "error: cannot write " + dir.file("plain-file/agent.yaml") + ": Not a directory\n"},
      {with({"init", "--force", "--config", dir.file("a-directory")}, all), {}, "", "",
       "error: cannot write " + dir.file("a-directory") + ": Is a directory\n"},
      {with({"init", "--config", dir.file("locked/agent.yaml")}, all), {}, "", "",
       "error: cannot write " + dir.file("locked/agent.yaml") + ": Permission denied\n"},
      {with({"init", "--config", dir.file("locked/new/agent.yaml")}, all), {}, "", "",
       "error: cannot write " + dir.file("locked/new/agent.yaml") + ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    const AgentRun run = run_detached(c.args, c.env, c.input);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // Only the prepared entries remain, so no failing case left a file or a temporary behind.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"a-directory", "locked", "plain-file"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "a-directory"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "locked"));
}

TEST(InitCommand, AnswersFromStandardInputAreTrimmed) {
  WorkDir dir;
  // An empty --agent-id still prompts. Both answers are read from standard input with their blanks
  // and tab trimmed, and the URL's trailing slash is dropped.
  const AgentRun run = run_detached({"init", "--agent-id", "", "--config", dir.config()}, {"DORVANE_API_KEY=k"},
                               "  https://h/api/  \n\tagent-9 \n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("Backend URL: Agent ID: "));
  EXPECT_EQ(read_file(dir.config()), twenty_seven_lines("agent-9", "wss://h/api", "k"));
}

// --- Prompts on a terminal --------------------------------------------------------------------

TEST(InitPrompts, AsksForEachValueAndHidesTheKey) {
  WorkDir dir;
  // Each reply is typed only after its prompt has appeared on the terminal.
  const AgentRun run = run_in_terminal({"init", "--config", dir.config()}, {
                                                                          {"Backend URL: ", " https://host \n"},
                                                                          {"Agent ID: ", "agent-1\n"},
                                                                          {"API key: ", "  s3cr3t-typed  \n"},
                                                                      });
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir.config()), twenty_seven_lines("agent-1", "wss://host/ws/agent", "s3cr3t-typed"));
  // The typed URL is echoed with its blanks, but nothing typed after "API key: " is; only the
  // newline follows.
  EXPECT_THAT(run.out, HasSubstr("Backend URL:  https://host \nAgent ID: agent-1\nAPI key: \n"));  // echo, then none
  EXPECT_THAT(run.out, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(run.out, EndsWith(closing_lines(dir.config())));
  EXPECT_TRUE(run.echo_after);
}

// A blank backend answer does not stop the questions: all three are asked, and then the missing
// value is reported with status 1.
TEST(InitPrompts, EmptyAnswerStillAsksTheRest) {
  WorkDir dir;
  const AgentRun run = run_in_terminal({"init", "--config", dir.config()}, {
                                                                          {"Backend URL: ", "   \n"},
                                                                          {"Agent ID: ", "agent-1\n"},
                                                                          {"API key: ", "key\n"},
                                                                      });
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, EndsWith("API key: \nerror: backend URL, agent ID, and API key are all required\n"));
  EXPECT_FALSE(fs::exists(dir.config()));
}

TEST(InitPrompts, InterruptOrEndOfInputAborts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<Exchange> script;
  };
  WorkDir dir;
  // \x03 is Ctrl-C and \x04 is Ctrl-D. Text typed before Ctrl-C does not count as an answer. Each
  // case must abort with status 1, write nothing and leave echo on.
  const Case cases[] = {
      {"Ctrl-C at the key prompt", {"--backend", "https://h", "--agent-id", "a"}, {{"API key: ", "half\x03"}}},
      {"Ctrl-D at the key prompt", {"--backend", "https://h", "--agent-id", "a"}, {{"API key: ", "\x04"}}},
      {"Ctrl-C at the first prompt", {}, {{"Backend URL: ", "\x03"}}},
      {"Ctrl-D at the second prompt", {}, {{"Backend URL: ", "https://h\n"}, {"Agent ID: ", "\x04"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"init", "--config", dir.config()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const AgentRun run = run_in_terminal(args, c.script);
    EXPECT_EQ(run.status, 1) << c.name << ":\n" << run.out;
    EXPECT_THAT(run.out, EndsWith("\nerror: input aborted\n")) << c.name;
    // WorkDir holds nothing but the configuration, so an empty directory shows that no file was
    // written.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
    EXPECT_TRUE(run.echo_after) << c.name;
  }
}

}  // namespace
}  // namespace dorvane
