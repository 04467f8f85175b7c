// The agent's state file and the verdicts drawn from it.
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

TEST(StateFile, IsReplacedWholeWithMode0600) {
  testing::TempDir dir;
  // The state path is the buffer path with ".state" appended; a file that does not exist reads as
  // nullopt, not as an error.
  const auto path = state_file_path(dir.file("buffer.sqlite"));
  EXPECT_EQ(path.string(), dir.file("buffer.sqlite.state"));
  EXPECT_EQ(read_state_file(path), std::nullopt);

  AgentState state = sample_state();
  write_state_file(path, state);
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  ASSERT_EQ(read_state_file(path), state_document(state));

  // A new version arrives by rename: a new file, never a half-written old one.
  state.samples_sent = 121;
  write_state_file(path, state);
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // A different inode shows the new version was written to a new file and renamed over the old one
  // rather than rewritten in place.
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(second.st_mode & 07777, 0600u);
  EXPECT_EQ(read_state_file(path)->find("samples_sent")->as_int(), 121);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  // The directory must hold only the state file, so the temporary written before the rename must
  // not remain.
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
}

TEST(StateFile, DocumentCarriesEveryField) {
  const Value document = state_document(sample_state());
  // Fields follow a fixed order, and absent values such as last_error and a collector's
  // last_failure appear as null rather than being left out.
  EXPECT_EQ(to_json(document, JsonStyle::Spaced),
            R"({"pid": 4242, "version": "0.1.0", "started_at": "2026-03-01T14:03:05Z", )"
            R"("connection": {"state": "connected", "since": "2026-03-01T14:03:10Z", "url": "wss://host/ws/agent"}, )"
            R"("last_error": null, "last_send": "2026-03-01T14:03:20Z", "rows_queued": 3, "samples_sent": 120, )"
            R"("samples_dropped": 2, "rows_evicted": 1, "buffer_failing": false, )"
            R"("collectors": [{"name": "cpu", "last_duration_sec": 0.002, "last_failure": null}, )"
            R"({"name": "gpu", "last_duration_sec": 0.25, "last_failure": "NVML: GPU is lost"}], )"
            R"("last_command": {"id": "c-9", "name": "upgrade", "result": "ok", "exit_code": 0, )"
            R"("at": "2026-03-01T14:03:30Z"}, "updated_at": "2026-03-01T14:03:35Z"})");
}

TEST(StateFile, ContentThatIsNoStateIsRefused) {
  testing::TempDir dir;
  // Empty text, broken JSON, a non-object and an object lacking the required fields all throw,
  // unlike a missing file.
  for (const std::string text : {"", "{not json", "[1, 2]", R"({"version": "0.1.0"})"}) {
    const std::string path = dir.write("buffer.sqlite.state", text);
    EXPECT_THROW(read_state_file(path), std::runtime_error) << text;
  }
}

TEST(StatusVerdicts, FollowConnectionBufferPidAndAge) {
  struct Case {
    std::string_view connection;
    bool buffer_failing;
    bool alive;
    double age;
    int exit_status;
    std::string headline_start;
  };
  // Exit status 0 only for a live, fresh, connected agent with a working buffer; any degraded
  // state gives 1 and a gone process 3. The stale case gives 35s, so STATE_STALE_SEC is 30.
  const Case cases[] = {
      {CONNECTION_CONNECTED, false, true, 1.0, 0, "running, connected to wss://host/ws/agent since 2026-03-01T14:03:10Z, 3 rows queued"},
      {CONNECTION_CONNECTED, true, true, 1.0, 1, "running, connected to wss://host/ws/agent since 2026-03-01T14:03:10Z, 3 rows queued, buffer failing"},
      {CONNECTION_RETRYING, false, true, 1.0, 1, "running, not connected to wss://host/ws/agent since 2026-03-01T14:03:10Z ('connection refused'), 3 rows queued"},
      {CONNECTION_CONNECTING, false, true, 1.0, 1, "running, connecting to wss://host/ws/agent since"},
      {CONNECTION_CONNECTED, false, true, STATE_STALE_SEC + 5, 1, "running, but its state was last updated 35s ago"},
      {CONNECTION_CONNECTED, false, false, 1.0, 3, "not running (pid 4242 is gone; last state 2026-03-01T14:03:35Z)"},
  };
  for (const auto& c : cases) {
    AgentState state = sample_state();
    state.connection = std::string(c.connection);
    state.buffer_failing = c.buffer_failing;
    state.last_error = "connection refused";
    const StatusVerdict verdict = judge_status(state_document(state), c.alive, c.age);
    EXPECT_EQ(verdict.exit_status, c.exit_status) << c.headline_start;
    EXPECT_THAT(verdict.headline, StartsWith(c.headline_start));
  }
}

TEST(StatusVerdicts, DescriptionShowsTheDetails) {
  AgentState state = sample_state();
  // Without rows_queued the headline says the queue depth is unknown instead of giving a count; a
  // null last_error is shown as "none".
  state.rows_queued.reset();
  const Value document = state_document(state);
  const std::string text = describe_status(document, judge_status(document, true, 1.0));
  EXPECT_THAT(text, StartsWith("running, connected to wss://host/ws/agent since 2026-03-01T14:03:10Z, queue depth unknown\n"));
  for (const char* line : {"  pid: 4242\n", "  last send: 2026-03-01T14:03:20Z\n", "  last error: none\n",
                           "  samples since start: 120 sent, 2 dropped, 1 evicted\n",
                           "  collector cpu: last tick took 0.002s\n",
                           "  collector gpu: last tick took 0.25s, failed: 'NVML: GPU is lost'\n",
                           "  last command: 'upgrade' (id 'c-9'): ok, exit code 0 at 2026-03-01T14:03:30Z\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(StateFile, ReadsAtMost64KiB) {
  testing::TempDir dir;
  const std::string path = dir.file("b.sqlite.state");
  const std::string text = to_json(state_document(sample_state()), JsonStyle::Spaced);
  ASSERT_LT(text.size(), STATE_FILE_MAX_BYTES);
  // Padding to exactly STATE_FILE_MAX_BYTES still parses because trailing spaces are valid JSON;
  // one more byte must be refused before parsing, with UnsafeStateFile naming the limit.
  dir.write("b.sqlite.state", text + std::string(STATE_FILE_MAX_BYTES - text.size(), ' '));  // white space is JSON
  EXPECT_EQ(read_state_file(path), state_document(sample_state()));
  dir.write("b.sqlite.state", text + std::string(STATE_FILE_MAX_BYTES - text.size() + 1, ' '));
  try {
    read_state_file(path);
    ADD_FAILURE() << "a file of 64 KiB and one byte was read";
  } catch (const UnsafeStateFile& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + path + " safely: it is larger than 65536 bytes");
  }
}

TEST(StateFile, TextsThatAreNotUtf8AreRepairedSoTheFileIsWritten) {
  testing::TempDir dir;
  AgentState state = sample_state();
  // Invalid bytes would otherwise break the JSON write; each one becomes the three-byte
  // replacement sequence, and last_error is stored as an object with a "message" field.
  state.last_error = "mount /mnt/caf\xe9: stale";
  state.collectors[0].last_failure = "\xff";
  write_state_file(dir.file("b.sqlite.state"), state);
  const auto document = read_state_file(dir.file("b.sqlite.state"));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->find("last_error")->find("message")->as_str(), "mount /mnt/caf\xef\xbf\xbd: stale");
  EXPECT_EQ(document->find("collectors")->as_list().at(0).find("last_failure")->as_str(), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace dorvane
