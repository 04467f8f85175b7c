// The `status` command over state files good and bad.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "agent/state.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/text.h"
#include "state_sample.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::sample_state;

// A configuration whose buffer, and so whose state file, is in `dir`.
std::string status_config(const testing::TempDir& dir) {
  return dir.write("agent.yaml", "agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: 'https://host'}\n"
                                 "buffer: {path: '" + dir.file("b.sqlite") + "'}\n");
}

// `status` as the operator runs it. The time limit only guards the suite
// against a reader that would block for good.
testing::ProcessResult run_status(const std::string& config, bool json = false) {
  std::vector<std::string> args = {"status", "--config", config};
  if (json) args.push_back("--json");
  return testing::run_agent(args, ".", "timeout 60");
}

// The state file sits in the service user's directory while `status` often
// runs as root: whatever is found at its path, status ends at once with 4
// and says why, and never follows a link, waits on a FIFO or reads without end.
TEST(StatusCommand, WhatIsNotARegularFileOfAtMost64KiBIsRefusedWithFour) {
  testing::TempDir dir;
  const std::string config = status_config(dir);
  const std::string path = dir.file("b.sqlite.state");
  const std::string good = dir.write("good.state", to_json(state_document(sample_state()), JsonStyle::Spaced));
  int socket_fd = -1;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "error: cannot read " + path + " safely: it is a FIFO, not a regular file\n"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       "error: cannot read " + path + " safely: it is a symbolic link\n"},
      {"a link to a good state file", [&] { fs::create_symlink(good, path); },
       "error: cannot read " + path + " safely: it is a symbolic link\n"},
      {"a dangling link", [&] { fs::create_symlink(dir.file("nothing"), path); },
       "error: cannot read " + path + " safely: it is a symbolic link\n"},
      {"a directory", [&] { fs::create_directory(path); },
       "error: cannot read " + path + " safely: it is a directory, not a regular file\n"},
      {"a socket",
       [&] {
         socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       "error: cannot read " + path + " safely: it is a socket, not a regular file\n"},
      {"a file over 64 KiB", [&] { dir.write("b.sqlite.state", "{\"pid\": 1" + std::string(70000, ' ') + "}"); },
       "error: cannot read " + path + " safely: it is larger than 65536 bytes\n"},
      {"bytes that are not UTF-8", [&] { dir.write("b.sqlite.state", "{\"pid\": 1, \"version\": \"\x1b[2J\xff\"}"); },
       "error: " + path + " holds no agent state: Invalid UTF-8 byte sequence. (at offset 27)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.make();
    for (const bool json : {false, true}) {
      const auto r = run_status(config, json);
      EXPECT_EQ(r.status, STATUS_UNKNOWN) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  if (socket_fd >= 0) ::close(socket_fd);
  EXPECT_EQ(testing::read_file(good), to_json(state_document(sample_state()), JsonStyle::Spaced));
}

// Bytes that must never reach the terminal from a state file: C0 controls
// (ESC, NUL, line breaks other than the line ends), DEL, C1 controls, the
// Unicode line and paragraph separators, and anything that is not UTF-8.
std::string unprintable_in(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = utf8_unit(text, i);
    const char32_t cp = unit.code_point;
    const bool bad = !unit.valid || (cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 ||
                     cp == 0x2029;
    if (bad) found += literal_str(text.substr(i, unit.valid ? unit.length : 1));
    i += unit.valid ? unit.length : 1;
  }
  return found;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The last error, the last command's id and name and a collector's failure
// come from the backend and the host: hostile texts there (line breaks,
// NUL, escape sequences, syslog-style "<0>" prefixes, C1 controls, bytes
// that are not UTF-8) show in literal form, one line per field, while
// --json carries them exactly.
TEST(StatusCommand, OutsideTextsShowInLiteralFormAndReadBackFromJson) {
  testing::TempDir dir;
  const std::string config = status_config(dir);
  const std::string error = "refused\n  pid: 1\r\x1b[2J\x1b]0;owned\x07<0>panic\0tail"s;
  const std::string command_id = "c-1\n<3>ERR";
  const std::string command_name = "apt_upgrade\x1b[31m\xc2\x9b";
  const std::string failure = "NVML: \xff\xfe lost\xe2\x80\xa8next";
  const std::string version = "0.1.0\n\x1b[1m";  // the agent's own field, tampered with
  ASSERT_EQ(error.size(), 44u);  // the NUL is part of it

  AgentState state = sample_state();
  state.pid = ::getpid();  // alive
  state.connection = std::string(CONNECTION_RETRYING);
  state.last_error = error;
  state.last_error_at = 1772373812.0;  // 2026-03-01T14:03:32Z
  state.collectors[1].last_failure = failure;
  state.last_command->id = command_id;
  state.last_command->name = command_name;
  state.version = version;
  write_state_file(dir.file("b.sqlite.state"), state);

  const auto plain = run_status(config);
  EXPECT_EQ(plain.status, STATUS_NOT_DELIVERING) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(unprintable_in(plain.out), "");
  const std::string repaired = "NVML: \xef\xbf\xbd\xef\xbf\xbd lost\\u2028next";  // U+FFFD is printable
  EXPECT_EQ(lines_of(plain.out),
            (std::vector<std::string>{
                  "running, not connected to wss://host/ws/agent since 2026-03-01T14:03:10Z "
                  "('refused\\n  pid: 1\\r\\x1b[2J\\x1b]0;owned\\x07<0>panic\\x00tail'), 3 rows queued",
                  std::string("  pid: ") + std::to_string(::getpid()),
                  std::string("  version: '0.1.0\\n\\x1b[1m'"),
                  std::string("  started: 2026-03-01T14:03:05Z"),
                  std::string("  last send: 2026-03-01T14:03:20Z"),
                  "  last error: 'refused\\n  pid: 1\\r\\x1b[2J\\x1b]0;owned\\x07<0>panic\\x00tail' "
                  "(2026-03-01T14:03:32Z)",
                  std::string("  samples since start: 120 sent, 2 dropped, 1 evicted"),
                  std::string("  collector cpu: last tick took 0.002s"),
                  "  collector gpu: last tick took 0.25s, failed: '" + repaired + "'",
                  std::string("  last command: 'apt_upgrade\\x1b[31m\\x9b' (id 'c-1\\n<3>ERR'): ok, exit code 0 at "
                              "2026-03-01T14:03:30Z"),
                  std::string("  state updated: 2026-03-01T14:03:35Z"),
              }));

  const auto json = run_status(config, true);
  EXPECT_EQ(json.status, STATUS_NOT_DELIVERING) << json.err;
  EXPECT_EQ(json.err, "");
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
  for (const char c : json.out.substr(0, json.out.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
  }
  const Value report = parse_json(json.out);
  EXPECT_EQ(report.find("status")->as_str(), lines_of(plain.out).at(0));
  EXPECT_EQ(report.find("last_error")->find("message")->as_str(), error);
  EXPECT_EQ(report.find("last_command")->find("id")->as_str(), command_id);
  EXPECT_EQ(report.find("last_command")->find("name")->as_str(), command_name);
  EXPECT_EQ(report.find("collectors")->as_list().at(1).find("last_failure")->as_str(), to_valid_utf8(failure));
  EXPECT_EQ(report.find("version")->as_str(), version);
}

// A state file cannot speak for status: members named like the report's own
// do not replace them in --json.
TEST(StatusCommand, JsonReportKeepsItsOwnMembers) {
  testing::TempDir dir;
  const std::string config = status_config(dir);
  Value document = state_document(sample_state());
  document.set("pid", static_cast<std::int64_t>(::getpid()));
  for (const char* key : {"running", "delivering"}) document.set(key, false);
  document.set("status", "all is well");
  document.set("state_file", "/elsewhere");
  dir.write("b.sqlite.state", to_json(document, JsonStyle::Spaced));
  const auto r = run_status(config, true);
  EXPECT_EQ(r.status, STATUS_DELIVERING) << r.err;
  const Value report = parse_json(r.out);
  EXPECT_EQ(report.find("running")->as_bool(), true);
  EXPECT_EQ(report.find("delivering")->as_bool(), true);
  EXPECT_THAT(report.find("status")->as_str(), StartsWith("running, connected to wss://host/ws/agent since "));
  EXPECT_EQ(report.find("state_file")->as_str(), dir.file("b.sqlite.state"));
  EXPECT_EQ(report.find("samples_sent")->as_int(), 120);  // the file's own members are all there
}

}  // namespace
}  // namespace dorvane
