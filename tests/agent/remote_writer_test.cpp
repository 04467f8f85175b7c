#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/remote_writer.h"
#include "collectors/gpu.h"
#include "core/json.h"
#include "devbackend/remote_write.h"
#include "gpu_readings.h"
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

// Each page of several ticks goes as one request that is exactly what its
// rows' series make in one WriteBatch: each label set once, in the order it
// first comes, its points in the order of the rows, the stale markers of a
// tick ahead of the tick's points. A mount and a GPU leave and come back
// within a page, a GPU reading turns null, another collector's tick comes
// between, a row without a sample's form is passed over, and the second page
// starts with a tick that leaves series out.
TEST_F(RemoteWriterTest, APageGoesAsTheBatchOfItsRowsSeries) {
  const auto disk = [](const std::string& mount, double at) {
    return Sample("disk", at, mount, {{"total_bytes", MetricValue(std::int64_t{1000})}},
                  {{"mountpoint", Value(mount)}, {"device", Value("/dev/x")}, {"fstype", Value("ext4")}});
  };
  const auto gpu = [](unsigned index, double at, bool fan_reading = true) {
    const Sample sample = gpu_sample(testing::every_gpu_reading(index), at);
    MetricMap metrics = sample.metrics();
    for (auto& [key, value] : metrics) {
      if (key == "fan_speed_pct" && !fan_reading) value = MetricValue();
    }
    return Sample(sample.collector(), at, sample.resource_key(), std::move(metrics), sample.meta());
  };
  struct Tick {
    double at;
    std::vector<std::vector<Sample>> collectors;  // the samples of each collector's tick, queued together
  };
  const std::vector<std::vector<Tick>> pages = {
      {{1000.0, {{disk("/", 1000), disk("/a", 1000), disk("/b", 1000)}, {gpu(0, 1000), gpu(1, 1000)}}},
       {1002.0, {{disk("/", 1002), disk("/a", 1002)}, {Sample("cpu", 1002, "cpu", {{"utilization_pct", 12.5}})},
                 {gpu(0, 1002, false)}}},
       {1004.0, {{disk("/", 1004), disk("/a", 1004), disk("/b", 1004)}, {gpu(0, 1004), gpu(1, 1004)}}}},
      {{1006.0, {{disk("/a", 1006)}, {gpu(1, 1006)}}}},
  };
  const LabelSet common = {{"instance", "a-1"}, {"job", "dorvane-agent"}};

  auto& w = writer();
  std::map<std::string, std::vector<LabelSet>> last_tick;  // by collector
  std::uint64_t sent = 0;
  for (std::size_t page = 0; page < pages.size(); ++page) {
    SCOPED_TRACE(page);
    WriteBatch expected;
    std::size_t markers = 0;
    for (const Tick& tick : pages[page]) {
      std::vector<std::string> rows;
      const auto at = static_cast<std::int64_t>(tick.at * 1000);
      for (const auto& samples : tick.collectors) {
        std::vector<LabelSet> now;
        for (const Sample& sample : samples) {
          for (const TimeSeries& series : sample_series(sample, at, common)) now.push_back(series.labels);
        }
        // Stale: what the collector's last tick had and this one lacks, in the last tick's order.
        for (const LabelSet& labels : last_tick[samples.front().collector()]) {
          if (std::find(now.begin(), now.end(), labels) == now.end()) {
            expected.add_stale(labels, at);
            ++markers;
          }
        }
        for (const Sample& sample : samples) {
          for (TimeSeries& series : sample_series(sample, at, common)) expected.add(std::move(series));
          rows.push_back(to_json(sample.to_dict(), JsonStyle::Spaced));
        }
        last_tick[samples.front().collector()] = std::move(now);
      }
      if (tick.at == 1002.0) rows.push_back("{not json");
      queue(rows, tick.at);
    }
    ASSERT_GT(markers, 2u) << "mounts, GPUs and a reading leave series";

    time_.run_until(100.0 * static_cast<double>(page + 1));
    ASSERT_EQ(bodies_.size(), page + 1) << "one request a page";
    EXPECT_EQ(snappy_uncompress(bodies_[page]), encode_write_request(expected.series()));
    sent += expected.points();
    EXPECT_EQ(w.totals().sent, sent);
  }
  const auto points = points_by_mount(bodies_[0]);
  ASSERT_EQ(points.at("/b").size(), 3u);
  EXPECT_EQ(points.at("/b")[0], (devbackend::Point{1000000, 1000.0}));
  EXPECT_EQ(points.at("/b")[1].first, 1002000);
  EXPECT_TRUE(is_stale_marker(points.at("/b")[1].second));
  EXPECT_EQ(points.at("/b")[2], (devbackend::Point{1004000, 1000.0}));
  EXPECT_EQ(w.pending_rows(), 0);
}

}  // namespace
}  // namespace dorvane
