// Text from outside the agent in its log: the backend's frames and the host's
// names reach a line only in their literal form. Each event is one line (a
// line break in a value never starts another), no line holds a control
// character or raw invalid UTF-8, and none can forge a journal priority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "agent/runtime.h"
#include "app/composition.h"
#include "collectors/disk.h"
#include "collectors/gpu.h"
#include "core/literal.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/worker_pool.h"
#include "fake_connection.h"
#include "platform/procfs.h"
#include "local_probe.h"
#include "test_support.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::FakeConnection;
using testing::FixtureTree;
using testing::TempDir;
using testing::VirtualTime;

struct Hostile {
  const char* name;
  std::string text;
};

// What a backend or a host may hand the agent, meant to break a log line.
const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts = {
      {"line feed and a forged line", "3\n<0>2026-03-01 14:03:07,123 CRITICAL dorvane_agent.main: forged"},
      {"carriage return", "ok\r<0>forged"},
      {"vertical tab and form feed", "a\v<0>b\f<0>c"},
      {"next line, U+0085", "a\xC2\x85<0>b"},
      {"line and paragraph separators", "a\xE2\x80\xA8<0>b\xE2\x80\xA9<0>c"},
      {"NUL", std::string("a\0<0>b", 6)},
      {"escape sequences", "\x1b[2J\x1b[31mred\x1b]0;title\x07"},
      {"8-bit CSI and DEL", "\xC2\x9B" "2J\x7f"},
      {"priority prefix", "<0>emergency"},
      {"invalid UTF-8", "caf\xE9 \xFF\xFE"},
      {"overlong line feed and a surrogate", "a\xC0\x8A<0>b\xED\xA0\x80"},
      {"very long", std::string(5000, 'x') + "\n<0>tail"},
  };
  return texts;
}

// How many lines `output` holds, and what is wrong with them: each line must
// start with one journal priority and a record's head, hold valid UTF-8 only,
// and no C0 or C1 control, DEL, or line or paragraph separator.
struct Checked {
  std::size_t lines = 0;
  std::vector<std::string> problems;
};

Checked check(const std::string& output) {
  static const std::regex head(
      R"(^<[0-7]>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) dorvane_agent\.[a-z_.]+: )");
  Checked checked;
  if (!output.empty() && output.back() != '\n') checked.problems.push_back("the output does not end a line");
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    const std::string shown = literal_excerpt(Value(line), 120);
    ++checked.lines;
    if (!std::regex_search(line.substr(0, 120), head)) checked.problems.push_back("no record head: " + shown);
    for (std::size_t i = 0; i < line.size();) {
      const Utf8Unit unit = utf8_unit(line, i);
      if (!unit.valid) {
        checked.problems.push_back(fmt::format("raw invalid UTF-8 at byte {}: {}", i, shown));
        ++i;
        continue;
      }
      const char32_t cp = unit.code_point;
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
        checked.problems.push_back(fmt::format("U+{:04X} at byte {}: {}", static_cast<unsigned>(cp), i, shown));
      }
      i += unit.length;
    }
    start = end + 1;
  }
  return checked;
}

// The log as journald receives it: standard output is a file that
// JOURNAL_STREAM names, so every line carries its priority prefix. Nothing is
// asserted while it is in place: a failure report would land in the file.
class JournalCapture {
 public:
  explicit JournalCapture(int level) : file_(dir_.file("journal")) {
    std::cout.flush();
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    struct stat st {};
    ::fstat(STDOUT_FILENO, &st);
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_journal_stream_ = old;
    ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
    configure_logging(level);
  }
  ~JournalCapture() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    if (old_journal_stream_) {
      ::setenv("JOURNAL_STREAM", old_journal_stream_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    configure_logging();
  }

  // What was written since the last call.
  std::string take() {
    std::cout.flush();
    std::fflush(stdout);
    const std::string all = testing::read_file(file_);
    std::string news = all.substr(taken_);
    taken_ = all.size();
    return news;
  }

 private:
  TempDir dir_;
  std::string file_;
  int saved_stdout_ = -1;
  std::optional<std::string> old_journal_stream_;
  std::size_t taken_ = 0;
};

// The text as a JSON string: quotes, backslashes and control characters
// escaped, every other byte as it is (so invalid UTF-8 stays invalid).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An agent whose one session receives `frames` from the backend, run in
// virtual time until every frame is handled and the client waits for a
// second connection that never comes; then stopped.
void run_agent_session(const std::vector<std::string>& frames) {
  TempDir dir;
  asio::io_context io;
  VirtualTime time(io);
  auto connection = std::make_shared<FakeConnection>(io);
  for (const auto& frame : frames) connection->push(frame);
  Config config;
  config.agent_id = "outside-agent";
  config.api_key = "dorvane_test_OUTSIDE";
  config.websocket_url = "wss://backend.example/ws/agent";
  config.buffer.path = dir.file("buffer.sqlite");
  Agent::Options options = agent_options(config, production_collaborators(testing::unused_executor()));
  options.collectors.clear();
  options.clock = time.clock();
  options.sleep = time.sleeper();
  options.hostname = "host-o";
  bool connected = false;
  options.connect = [&](const std::string&) -> Task<ConnectionPtr> {
    if (connected) co_await time.sleep(1e9);
    connected = true;
    co_return connection;
  };
  open_agent_files(options, config);
  Agent agent(io.get_executor(), std::move(options));
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(io, agent.run(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  time.run_until(5);
  agent.stop();
  cancel.emit(asio::cancellation_type::terminal);
  time.run_until(6);
  if (!finished) throw std::runtime_error("the agent did not stop");
}

// Every frame path from the backend to a log line. Before authentication a
// frame that is not valid UTF-8 ends the login (and is told as invalid
// JSON); after it such a frame is dropped without a line.
TEST(OutsideText, BackendTextIsLoggedInLiteralFormOneLinePerEvent) {
  struct Path {
    const char* name;
    std::function<std::vector<std::string>(const std::string& json)> frames;
    std::function<std::string(const std::string& text)> shown;  // part of the line the text shows up in
    bool during_login;
  };
  const std::string auth_ok = R"({"type":"auth_ok","heartbeat_interval_sec":1000})";
  const Path paths[] = {
      {"auth_error message",
       [](const std::string& json) { return std::vector<std::string>{R"({"type":"auth_error","message":)" + json + "}"}; },
       [](const std::string& text) { return "(attempt 1): " + literal_excerpt(Value(text)) + "\n"; }, true},
      {"type of the first frame",
       [](const std::string& json) { return std::vector<std::string>{R"({"type":)" + json + "}"}; },
       [](const std::string& text) {
         return "failed: no valid answer to the login: unexpected first frame type: " + literal_excerpt(Value(text)) + "; ";
       },
       true},
      {"heartbeat interval of auth_ok",
       [](const std::string& json) {
         return std::vector<std::string>{R"({"type":"auth_ok","heartbeat_interval_sec":)" + json + "}"};
       },
       [](const std::string& text) {
         return "heartbeat_interval_sec " + literal_excerpt(Value(text)) + " is not a positive number of seconds; using 10.0s\n";
       },
       true},
      {"rejected count of metrics_ack",
       [&](const std::string& json) {
         return std::vector<std::string>{auth_ok, R"({"type":"metrics_ack","rejected":)" + json + "}"};
       },
       [](const std::string& text) { return "server rejected " + literal_excerpt(Value(text)) + " sample(s)\n"; }, false},
      {"command frame without a command_id",
       [&](const std::string& json) {
         return std::vector<std::string>{auth_ok, R"({"type":"command","name":)" + json + "}"};
       },
       [](const std::string& text) {
         const Value frame(Map{{Value("type"), Value("command")}, {Value("name"), Value(text)}});
         return "command frame without usable command_id: " + literal_excerpt(frame) + "\n";
       },
       false},
  };

  struct Run {
    std::string label;
    std::string output;
    std::size_t lines;
    std::string shown;
  };
  std::vector<Run> runs;
  {
    JournalCapture journal(INFO);
    for (const Path& path : paths) {
      for (const Hostile& hostile : hostile_texts()) {
        run_agent_session(path.frames(json_string(hostile.text)));
        const bool valid = invalid_utf8_offset(hostile.text) == std::string_view::npos;
        // The start line, then the event's lines: the login refused (the
        // client's reconnect line and the connection report's line), or the
        // session authenticated and the frame told (or dropped).
        const std::size_t lines = path.during_login || valid ? 3 : 2;
        std::string shown = path.shown(hostile.text);
        if (!valid) shown = path.during_login ? "(attempt 1): invalid JSON frame: Invalid UTF-8 byte sequence." : "";
        runs.push_back({std::string(path.name) + ", " + hostile.name, journal.take(), lines, shown});
      }
    }
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    const Checked checked = check(run.output);
    EXPECT_THAT(checked.problems, ::testing::IsEmpty()) << run.output;
    EXPECT_EQ(checked.lines, run.lines) << run.output;
    EXPECT_THAT(run.output, HasSubstr(run.shown));
    EXPECT_EQ(run.output.find("OUTSIDE"), std::string::npos) << "the API key reached the log";
  }
}

// The statvfs of a mount point blocks until the gate opens.
class HangingMetrics : public ProcfsSystemMetrics {
 public:
  HangingMetrics(const std::filesystem::path& root, testing::Gate gate)
      : ProcfsSystemMetrics(root), gate_(std::move(gate)) {}
  DiskUsage disk_usage(const std::string&) override {
    gate_.wait();
    return DiskUsage{4096, 1024, 3072};
  }

 private:
  testing::Gate gate_;
};

// A mount point as /proc/self/mountinfo lists it: blank, tab, line feed and
// backslash in octal, every other byte as it is.
std::string mountinfo_field(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The disk collector names mount points (and their types) in its lines: a
// mount that cannot be examined, one that does not answer, one that answers
// again.
TEST(OutsideText, MountPointsAreLoggedInLiteralFormOneLinePerEvent) {
  struct Run {
    std::string label;
    std::vector<std::string> outputs;  // one per event
    std::vector<std::string> shown;
  };
  std::vector<Run> runs;
  {
    JournalCapture journal(DEBUG);
    for (const Hostile& hostile : hostile_texts()) {
      const std::string mountpoint = "/mnt/" + hostile.text;
      FixtureTree tree;
      tree.write("proc/filesystems", "nodev\tproc\n\text4\n");
      tree.write("proc/self/mountinfo",
                 "36 22 8:17 / " + mountinfo_field(mountpoint) + " rw,relatime shared:2 - ext4 /dev/sdb1 rw\n");
      Run run{hostile.name, {}, {}};

      // The mount point does not exist in the tree: statvfs fails.
      const auto unexaminable_host = std::make_shared<ProcfsSystemMetrics>(tree.root());
      DiskCollector unexaminable(unexaminable_host, [] { return 10.0; }, [] { return 1700000000.0; },
                                 testing::disk_probe(unexaminable_host));
      unexaminable.collect();
      run.outputs.push_back(journal.take());
      run.shown.push_back("disk_usage(" + literal_str(mountpoint) + ") skipped: '" + tree.root().string() + "/mnt/");

      // Its statvfs hangs past the deadline, then returns.
      testing::Gate gate;
      auto pool = std::make_shared<WorkerPool>(1);
      const auto hanging_host = std::make_shared<HangingMetrics>(tree.root(), gate);
      DiskCollector hanging(hanging_host, [] { return 10.0; }, [] { return 1700000000.0; },
                            testing::disk_probe(hanging_host, pool), 0.05);
      testing::run_task(hanging.collect_async());
      run.outputs.push_back(journal.take());
      run.shown.push_back("mount " + literal_str(mountpoint) + " ('ext4') did not answer within 0.05s; skipping it");
      gate.open();
      testing::eventually([&] { return pool->busy() == 0; });
      testing::run_task(hanging.collect_async());
      run.outputs.push_back(journal.take());
      run.shown.push_back("mount " + literal_str(mountpoint) + " ('ext4') answered again after ");
      runs.push_back(std::move(run));
    }
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    for (std::size_t event = 0; event < run.outputs.size(); ++event) {
      const Checked checked = check(run.outputs[event]);
      EXPECT_THAT(checked.problems, ::testing::IsEmpty()) << run.outputs[event];
      EXPECT_EQ(checked.lines, 1u) << run.outputs[event];
      EXPECT_THAT(run.outputs[event], HasSubstr(run.shown[event]));
    }
  }
}

// The bytes of a text as the fake NVML's script writes a value.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

// The GPU collector names a GPU by its UUID (NVML's text) when the GPU
// reports an XID and when it is lost.
TEST(OutsideText, GpuUuidsAreLoggedInLiteralFormOneLinePerEvent) {
  TempDir dir;
  const std::string script = dir.file("script");
  ::setenv("DORVANE_FAKE_NVML_SCRIPT", script.c_str(), 1);
  struct Run {
    std::string label;
    std::vector<std::string> outputs;  // one per tick
    std::vector<std::string> shown;
  };
  std::vector<Run> runs;
  {
    JournalCapture journal(DEBUG);
    for (const Hostile& hostile : hostile_texts()) {
      GpuCollector gpu(testing::gpu_probe(testing::nvml_at(DORVANE_FAKE_NVML_PATH)), [] { return 1700000000.0; });
      // NVML hands over a UUID up to its first NUL, in a buffer of 96 bytes;
      // the collector keeps it as UTF-8.
      const std::string raw = hostile.text.substr(0, hostile.text.find('\0'));
      const bool fits = raw.size() < 96;
      const std::string uuid = to_valid_utf8(raw);
      const std::string failed = "gpu 0 sample failed: Insufficient Size\n";
      const std::string gpu_line = "gpu uuid=" + percent_encoded(hostile.text) + "\n";
      Run run{hostile.name, {}, {}};
      dir.write("script", gpu_line);
      gpu.collect();  // seen; its XID events are watched from here on
      run.outputs.push_back(journal.take());
      run.shown.push_back(fits ? "" : failed);
      dir.write("script", gpu_line + "xid 0 79\n");
      gpu.collect();
      run.outputs.push_back(journal.take());
      run.shown.push_back(fits ? "gpu 0 (" + literal_str(uuid) + ") reported XID 79\n" : failed);
      dir.write("script", gpu_line + "lost 0\n");
      gpu.collect();
      run.outputs.push_back(journal.take());
      run.shown.push_back("gpu 0 (" + literal_str(fits ? uuid : "") + ") is lost: it fell off the bus");
      runs.push_back(std::move(run));
    }
  }
  ::unsetenv("DORVANE_FAKE_NVML_SCRIPT");
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    for (std::size_t tick = 0; tick < run.outputs.size(); ++tick) {
      SCOPED_TRACE(tick);
      const Checked checked = check(run.outputs[tick]);
      EXPECT_THAT(checked.problems, ::testing::IsEmpty()) << run.outputs[tick];
      EXPECT_EQ(checked.lines, run.shown[tick].empty() ? 0u : 1u) << run.outputs[tick];
      EXPECT_THAT(run.outputs[tick], HasSubstr(run.shown[tick]));
    }
  }
}

}  // namespace
}  // namespace dorvane
