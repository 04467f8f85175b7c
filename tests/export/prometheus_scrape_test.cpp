// A real Prometheus (Debian's, a child process on loopback) scraping: itself,
// a port where nothing listens, and the exporter's endpoint over TLS behind
// basic auth, whose hostile label values it must read back as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/worker_pool.h"
#include "export/exposition.h"
#include "export/http_server.h"
#include "prometheus_server.h"
#include "test_pki.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::PrometheusServer;
using testing::QueryResult;
using testing::ScrapeTarget;

// Whether the result holds exactly one series, of `value`.
auto one_series_of(double value) {
  // Predicate for `wait_for`: true only when the query returns exactly one series and that series
  // has exactly `value`.
  return [value](const QueryResult& result) { return result.size() == 1 && result[0].value == value; };
}

// The value of each series by its job label.
std::map<std::string, double> by_job(const QueryResult& result) {
  std::map<std::string, double> values;
  // A series without a job label is stored under the empty string; two series with the same job
  // keep only the last one's value.
  for (const auto& row : result) values[row.labels.count("job") ? row.labels.at("job") : ""] = row.value;
  return values;
}

TEST(RealPrometheus, ScrapesItself) {
  // Skipped, with the server's own reason, where no Prometheus can be run.
  if (!PrometheusServer::available()) GTEST_SKIP() << PrometheusServer::unavailable();
  PrometheusServer prometheus({.scrape_self = true});
  // The result is asserted again below with the scrape report and log tail attached, so a failure
  // shows why the target never came up.
  const QueryResult up = prometheus.wait_for("up", one_series_of(1));
  ASSERT_EQ(up.size(), 1u) << testing::describe(up) << prometheus.scrape_report() << prometheus.log_tail();
  EXPECT_EQ(up[0].labels, (std::map<std::string, std::string>{
                              {"__name__", "up"}, {"instance", prometheus.address()}, {"job", "prometheus"}}));
  EXPECT_EQ(up[0].value, 1.0) << prometheus.scrape_report();

  // A scalar is one row without labels; an expression Prometheus refuses is
  // a failure carrying its words.
  const QueryResult scalar = prometheus.query("scalar(up) * 2 + 0.5");
  ASSERT_EQ(scalar.size(), 1u);
  EXPECT_TRUE(scalar[0].labels.empty());
  EXPECT_EQ(scalar[0].value, 2.5);
  // Reaching ADD_FAILURE means the query returned instead of throwing.
  try {
    prometheus.query("sum(up");
    ADD_FAILURE() << "no failure for an unclosed parenthesis";
  } catch (const std::runtime_error& e) {
    // The error text must carry Prometheus's error type and the rejected expression.
    EXPECT_THAT(e.what(), HasSubstr("bad_data"));
    EXPECT_THAT(e.what(), HasSubstr("sum(up"));
  }
}

TEST(RealPrometheus, ATargetThatRefusesIsDown) {
  if (!PrometheusServer::available()) GTEST_SKIP() << PrometheusServer::unavailable();
  // A port that was free a moment ago: nothing listens there.
  asio::io_context io;
  // Port 0 asks the kernel for a free port; it is read before the acceptor closes, so the address
  // refuses connections once Prometheus scrapes it.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  PrometheusServer prometheus({.targets = {{.address = closed, .job = "closed"}}});
  const QueryResult up = prometheus.wait_for("up", one_series_of(0));
  ASSERT_EQ(up.size(), 1u) << testing::describe(up) << prometheus.scrape_report() << prometheus.log_tail();
  EXPECT_EQ(up[0].labels.at("instance"), closed);
  EXPECT_EQ(up[0].labels.at("job"), "closed");
  EXPECT_EQ(up[0].value, 0.0);
  // The report carries the scrape error text for the down target.
  EXPECT_THAT(prometheus.scrape_report(), HasSubstr("connection refused"));
}

// A server that ends before it is ready is a failure that carries the end of
// its log, where Prometheus says why.
TEST(RealPrometheus, AServerThatCannotStartSaysWhy) {
  if (!PrometheusServer::available()) GTEST_SKIP() << PrometheusServer::unavailable();
  // Two targets with the same job name give a configuration Prometheus rejects at startup.
  const ScrapeTarget twice{.address = "127.0.0.1:9", .job = "same"};
  try {
    // The constructor must throw; reaching the next line means the server started anyway.
    PrometheusServer prometheus({.targets = {twice, twice}});
    ADD_FAILURE() << "a configuration with one job name twice was taken:\n" << prometheus.log_tail();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("prometheus exited with 2 before it was ready"));
    // Backslashes appear before the quotes because the log text escapes the quoted job name.
    EXPECT_THAT(e.what(), HasSubstr("found multiple scrape configs with job name \\\"same\\\""));
  }
}

// The exporter's endpoint on an event loop of its own thread, serving a real
// scrape of `samples`.
class Exporter {
 public:
  // The render callback runs once per scrape on the loop thread and renders the fixed samples in
  // the format the scraper asked for, counting OpenMetrics requests.
  Exporter(HttpServer::Options options, LatestSamples samples) : samples_(std::move(samples)) {
    server_.emplace(io_.get_executor(), std::move(options), [this](ExpositionFormat format) {
      if (format == ExpositionFormat::openmetrics) ++openmetrics_scrapes_;
      std::string out;
      render_exposition(samples_, AgentHealthMetrics{}, ProcessStats{}, 0, format, out);
      return out;
    });
    // The serve coroutine is spawned before the thread starts running the loop, so the server is
    // accepting by the time the constructor returns.
    asio::co_spawn(io_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The loop is stopped and its thread joined before the server is destroyed, so no handler runs
  // against a destroyed server.
  ~Exporter() {
    io_.stop();
    thread_.join();
    server_.reset();
  }
  std::string address() const { return server_->address(); }
  int openmetrics_scrapes() const { return openmetrics_scrapes_; }

 private:
  // Declared first, so the samples the callback reads outlive the loop and the server.
  LatestSamples samples_;
  asio::io_context io_;
  std::optional<HttpServer> server_;
  std::thread thread_;
  // Atomic because the loop thread increments it while the test thread reads it.
  std::atomic<int> openmetrics_scrapes_{0};
};

TEST(RealPrometheus, ReadsTheExportersHostileLabelsBackOverTlsWithBasicAuth) {
  if (!PrometheusServer::available()) GTEST_SKIP() << PrometheusServer::unavailable();
  const testing::TestPki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";

  struct Case {
    std::string mountpoint;  // as the host has it
    std::string label;       // as Prometheus must give it back
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/mnt/a \"quoted\" b", "/mnt/a \"quoted\" b"},
      {"/mnt/back\\slash\\", "/mnt/back\\slash\\"},
      {"/mnt/two\nlines", "/mnt/two\nlines"},
      {"/mnt/données/日本", "/mnt/données/日本"},
      {"/mnt/with spaces/and\ttab", "/mnt/with spaces/and\ttab"},
      {"/mnt/latin\xe9-1", "/mnt/latin\xef\xbf\xbd-1"},  // not UTF-8: the byte becomes U+FFFD
  };
  LatestSamples samples;
  // Disk samples are registered before they are delivered.
  samples.track("disk", 1e9);
  std::vector<Sample> disks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each mountpoint gets its own sample with `used_bytes` of 100 + i, so each value read back
    // identifies its case.
    disks.emplace_back("disk", 1.0, cases[i].mountpoint,
                       MetricMap{{"used_bytes", static_cast<std::int64_t>(100 + i)}},
                       MetaMap{{"mountpoint", cases[i].mountpoint}, {"device", "/dev/sda1"}, {"fstype", "ext4"}});
  }
  samples.deliver("disk", std::move(disks), 0);

  WorkerPool pool;
  HttpServer::Options options;
  options.tls_cert_file = pki.file("good.pem");
  options.tls_key_file = pki.file("good.key");
  // The stored hash is the string "stored", and check_password accepts only "s3cret" against it,
  // so any other password is refused.
  options.basic_auth_users = {{"prometheus", "stored"}};
  options.pool = &pool;
  options.check_password = [](const std::string& password, const std::string& hash) {
    return password == "s3cret" && hash == "stored";
  };
  Exporter exporter(options, std::move(samples));

  // Prometheus checks the server certificate against the test CA for the name "localhost".
  const ScrapeTarget agent{.address = exporter.address(),
                           .scheme = "https",
                           .username = "prometheus",
                           .password = "s3cret",
                           .ca_file = pki.file("ca.pem"),
                           .server_name = "localhost",
                           .job = "agent"};
  // A copy differing only in password and job, so its failure can only come from authentication.
  ScrapeTarget wrong_password = agent;
  wrong_password.password = "wrong";
  wrong_password.job = "wrong-password";
  PrometheusServer prometheus({.targets = {agent, wrong_password}});

  // Waits until the good target is up and the wrong-password target is down at the same time.
  const QueryResult up = prometheus.wait_for("up", [](const QueryResult& result) {
    return by_job(result) == std::map<std::string, double>{{"agent", 1}, {"wrong-password", 0}};
  });
  EXPECT_EQ(by_job(up), (std::map<std::string, double>{{"agent", 1}, {"wrong-password", 0}}))
      << testing::describe(up) << prometheus.scrape_report() << prometheus.log_tail();
  EXPECT_THAT(prometheus.scrape_report(), HasSubstr("401 Unauthorized"));

  // Waits until one series per case is stored, since the first scrape may not yet have been
  // ingested.
  const QueryResult used = prometheus.wait_for("dorvane_disk_used_bytes", [&](const QueryResult& result) {
    return result.size() == cases.size();
  });
  ASSERT_EQ(used.size(), cases.size()) << testing::describe(used) << prometheus.scrape_report();
  std::map<std::string, double> by_mountpoint;
  for (const auto& row : used) {
    EXPECT_EQ(row.labels.at("job"), "agent");
    EXPECT_EQ(row.labels.at("device"), "/dev/sda1");
    EXPECT_EQ(row.labels.at("fstype"), "ext4");
    // Keyed by the label Prometheus returned; two cases collapsing to one label would leave a case
    // missing in the check below.
    by_mountpoint[row.labels.at("mountpoint")] = row.value;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(by_mountpoint.contains(cases[i].label)) << cases[i].label << "\n" << testing::describe(used);
    // The value 100 + i ties each returned label to the case it came from.
    EXPECT_EQ(by_mountpoint[cases[i].label], static_cast<double>(100 + i)) << cases[i].label;
  }
  // Prometheus asked for OpenMetrics: its parser of that format took the scrape.
  EXPECT_GT(exporter.openmetrics_scrapes(), 0);
}

}  // namespace
}  // namespace dorvane
