#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/remote_writer.h"
#include "core/json.h"
#include "devbackend/remote_write.h"
#include "test_support.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::VirtualTime;

// A disk tick of the given mount points, as the queue stores it.
std::vector<std::string> disk_tick(const std::vector<std::string>& mounts) {
  std::vector<std::string> rows;
  for (const auto& mount : mounts) {
    rows.push_back(to_json(Sample("disk", 1772373785.0, mount, {{"total_bytes", MetricValue(std::int64_t{1000})}},
                                  {{"mountpoint", Value(mount)}, {"device", Value("/dev/x")}, {"fstype", Value("ext4")}})
                               .to_dict(),
                           JsonStyle::Spaced));
  }
  return rows;
}

// What one request carried: the points of each series named by its mount point.
std::map<std::string, std::vector<devbackend::Point>> points_by_mount(const std::string& body) {
  std::map<std::string, std::vector<devbackend::Point>> out;
  for (const auto& series : devbackend::parse_write_request(snappy_uncompress(body)).timeseries) {
    std::string mount;
    for (const auto& [name, value] : series.labels) {
      if (name == "mountpoint") mount = value;
    }
    for (const auto& point : series.samples) out[mount].push_back(point);
  }
  return out;
}

class RemoteWriterTest : public ::testing::Test {
 protected:
  RemoteWriterTest() { configure_logging(DEBUG, &log_); }
  ~RemoteWriterTest() override { configure_logging(); }

  RemoteWriter& writer(double max_age_sec = 3600.0) {
    MetricBuffer::Options buffer;
    buffer.readers = {std::string(REMOTE_WRITE_READER)};
    buffer.wall_clock = [this] { return wall_; };
    buffer_ = std::make_unique<MetricBuffer>(dir_.file("b.sqlite"), 1000, buffer);
    RemoteWriter::Options options;
    options.url = "http://tsdb/api/v1/write";
    options.headers = {{"Authorization", "Bearer t"}};
    options.labels = {{"instance", "a-1"}, {"job", "dorvane-agent"}};
    options.max_sample_age_sec = max_age_sec;
    options.wall_clock = [this] { return wall_; };
    options.clock = time_.clock();
    options.sleep = time_.sleeper();
    options.random = [] { return 1.0; };  // the whole back-off: delays are exact
    options.post = [this](const HttpHeaders& headers, std::string body) -> Task<HttpResponse> {
      headers_ = headers;
      bodies_.push_back(std::move(body));
      if (answers_.empty()) co_return HttpResponse{204, "", ""};
      const auto answer = answers_.front();
      answers_.pop_front();
      if (!answer) throw boost::system::system_error(asio::error::connection_refused);
      co_return *answer;
    };
    writer_ = std::make_unique<RemoteWriter>(io_.get_executor(), *buffer_, std::move(options));
    buffer_->on_rows_added([this] { writer_->rows_added(); });
    asio::co_spawn(io_, writer_->run(), asio::detached);
    return *writer_;
  }
  void queue(const std::vector<std::string>& rows, double at) {
    wall_ = at;
    buffer_->enqueue_many(rows);
  }

  testing::TempDir dir_;
  asio::io_context io_;
  VirtualTime time_{io_};
  std::ostringstream log_;
  double wall_ = 1000.0;
  std::unique_ptr<MetricBuffer> buffer_;
  std::unique_ptr<RemoteWriter> writer_;
  std::deque<std::optional<HttpResponse>> answers_;  // none: a network fault
  std::vector<std::string> bodies_;
  HttpHeaders headers_;
};

// A failed page goes again, the same, after 0.5 s doubling to 30 s or what
// Retry-After asks; a refused page is dropped and counted; a mount that
// leaves the tick gets a stale marker at that tick; the progress is kept.
TEST_F(RemoteWriterTest, RetriesWithBackOffDropsRefusedPagesAndMarksWhatLeft) {
  auto& w = writer();
  answers_ = {HttpResponse{503, "busy", ""}, std::nullopt, HttpResponse{429, "", "7"}, HttpResponse{204, "", ""},
              HttpResponse{400, "out of order sample", ""}};
  queue(disk_tick({"/", "/data"}), 1000.0);
  time_.run_until(100);
  ASSERT_EQ(bodies_.size(), 4u);
  EXPECT_EQ(bodies_[0], bodies_[3]) << "the same page again";
  EXPECT_THAT(time_.sleeps(), ::testing::IsSupersetOf({0.5, 1.0, 7.0}));
  EXPECT_EQ(w.totals().failed, 3u);
  EXPECT_EQ(w.totals().sent, 2u);
  EXPECT_EQ(w.pending_rows(), 0);
  EXPECT_THAT(headers_, ::testing::Contains(std::pair<std::string, std::string>("Content-Encoding", "snappy")));
  EXPECT_THAT(headers_, ::testing::Contains(std::pair<std::string, std::string>("Authorization", "Bearer t")));
  EXPECT_THAT(log_.str(), HasSubstr("WARNING dorvane_agent.remote_write: remote write to http://tsdb/api/v1/write "
                                    "failed: the engine answered status 503\n"));
  EXPECT_THAT(log_.str(), HasSubstr("INFO dorvane_agent.remote_write: remote write to http://tsdb/api/v1/write "
                                    "works again after 8s; 0 rows still queued\n"));

  // /data leaves: its series is marked stale at the tick without it; the engine refuses that page.
  queue(disk_tick({"/"}), 1010.0);
  time_.run_until(200);
  ASSERT_EQ(bodies_.size(), 5u);
  const auto points = points_by_mount(bodies_[4]);
  ASSERT_EQ(points.at("/data").size(), 1u);
  EXPECT_EQ(points.at("/data")[0].first, 1010000);
  EXPECT_TRUE(is_stale_marker(points.at("/data")[0].second));
  EXPECT_THAT(points.at("/"), ElementsAre(devbackend::Point{1010000, 1000.0}));
  EXPECT_EQ(w.totals().dropped_rejected, 2u);
  EXPECT_THAT(log_.str(), HasSubstr("the engine refused 2 sample(s) with status 400: 'out of order sample'"));
  EXPECT_EQ(w.pending_rows(), 0);
}

// Rows past the age limit are dropped before each attempt, so an engine that
// keeps failing never holds the queue: what is left goes once it answers.
TEST_F(RemoteWriterTest, RowsPastTheAgeLimitAreDroppedBeforeEachAttempt) {
  auto& w = writer(5.0);
  answers_ = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  queue(disk_tick({"/"}), 1000.0);
  time_.run_until(1.0);                         // attempt at 0, then 0.5 s, 1 s...
  wall_ = 1006.0;                               // the row is now too old
  queue(disk_tick({"/", "/data"}), 1006.0);     // a newer page waits behind it
  time_.run_until(100);
  EXPECT_EQ(w.totals().dropped_too_old, 1u);
  EXPECT_EQ(w.totals().sent, 2u);
  EXPECT_EQ(w.pending_rows(), 0);
  const auto last = points_by_mount(bodies_.back());
  EXPECT_EQ(last.count("/"), 1u);
  EXPECT_EQ(last.at("/")[0].first, 1006000);
}

// An orderly stop pushes what is still queued, then marks every series
// stale; when the engine fails meanwhile, neither goes (markers ahead of the
// rows left would have an engine refuse those rows).
TEST_F(RemoteWriterTest, StopPushesWhatIsLeftThenMarksEverySeries) {
  auto& w = writer();
  answers_ = {std::nullopt, std::nullopt};  // the first attempt and the one at stop fail
  queue(disk_tick({"/", "/data"}), 1000.0);
  time_.run_until(0.1);
  ASSERT_EQ(bodies_.size(), 1u);
  w.stop();
  wall_ = 1001.0;
  bool done = false;
  asio::co_spawn(io_, w.mark_all_stale(), [&](std::exception_ptr) { done = true; });
  time_.run_until(5);
  ASSERT_TRUE(done);
  EXPECT_EQ(bodies_.size(), 2u) << "one more try of the page, and no markers";
  EXPECT_THAT(log_.str(), HasSubstr("no stale markers delivered at stop (2 rows still to push)"));

  // Another stop with the engine back: the page, then the markers after it.
  wall_ = 1012.0;
  done = false;
  asio::co_spawn(io_, w.mark_all_stale(), [&](std::exception_ptr) { done = true; });
  time_.run_until(11);
  ASSERT_TRUE(done);
  ASSERT_EQ(bodies_.size(), 4u);
  EXPECT_EQ(w.pending_rows(), 0);
  EXPECT_EQ(points_by_mount(bodies_[2]).at("/")[0].first, 1000000);
  const auto markers = points_by_mount(bodies_[3]);
  for (const char* mount : {"/", "/data"}) {
    ASSERT_EQ(markers.at(mount).size(), 1u) << mount;
    EXPECT_EQ(markers.at(mount)[0].first, 1012000);
    EXPECT_TRUE(is_stale_marker(markers.at(mount)[0].second));
  }
}

}  // namespace
}  // namespace dorvane
