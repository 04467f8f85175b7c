// The real remote-write receivers the tests push to (Debian's prometheus
// with its receiver on, and victoria-metrics, child processes on loopback),
// and the push made apart from the agent's encoder: every sample pushed is
// read back at once and in order, a stop and a start keep storage, port and
// URL, a push to a stopped engine fails, and each engine's answer to an
// older sample once another writer pushed one two hours ahead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <snappy.h>

#include "prometheus_server.h"
#include "remote_write_push.h"
#include "victoria_metrics_server.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::EngineServer;
using testing::HttpAnswer;
using testing::PrometheusServer;
using testing::QueryResult;
using testing::SamplePoint;
using testing::StoredSamples;
using testing::StoredSeries;
using testing::VictoriaMetricsServer;
using testing::WriteSeries;
using Labels = std::map<std::string, std::string>;

// ---- the engines ----

struct EngineCase {
  std::string name;
  std::function<bool()> available;
  std::function<std::string()> unavailable;
  std::function<std::unique_ptr<EngineServer>()> start;
};

std::ostream& operator<<(std::ostream& out, const EngineCase& engine) { return out << engine.name; }

const EngineCase PROMETHEUS{
    "prometheus", [] { return PrometheusServer::available(); }, [] { return PrometheusServer::unavailable(); },
    [] { return std::make_unique<PrometheusServer>(PrometheusServer::Options{.remote_write_receiver = true}); }};
const EngineCase VICTORIA_METRICS{
    "victoria_metrics", [] { return VictoriaMetricsServer::available(); },
    [] { return VictoriaMetricsServer::unavailable(); }, [] { return std::make_unique<VictoriaMetricsServer>(); }};

bool is_2xx(const HttpAnswer& answer) { return answer.status >= 200 && answer.status < 300; }

std::string told(const HttpAnswer& answer) { return "HTTP " + std::to_string(answer.status) + ": " + answer.body; }

// The series of `pushed` as an engine stores them: labels as a map, in the
// order of their labels.
StoredSamples as_stored(const std::vector<WriteSeries>& pushed) {
  StoredSamples stored;
  for (const WriteSeries& series : pushed) {
    stored.push_back({Labels(series.labels.begin(), series.labels.end()), series.samples});
  }
  std::sort(stored.begin(), stored.end(),
            [](const StoredSeries& a, const StoredSeries& b) { return a.labels < b.labels; });
  return stored;
}

class RemoteWriteEngine : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().unavailable();
    engine_ = GetParam().start();
  }

  // Pushes `series` and expects it taken.
  void push(const std::vector<WriteSeries>& series) {
    const HttpAnswer answer = testing::push_remote_write(engine_->remote_write_url(), series);
    ASSERT_TRUE(is_2xx(answer)) << told(answer) << "\n" << engine_->log_tail();
  }

  std::unique_ptr<EngineServer> engine_;
};

// Several series, of one metric and of two, with values of every kind a
// gauge takes and label values that need escaping: everything pushed is
// there at once, without waiting, in order, and a range includes both ends.
TEST_P(RemoteWriteEngine, ShowsEverySamplePushedAtOnceAndInOrder) {
  const std::int64_t t0 = testing::unix_ms_now() - 5000;
  const std::vector<WriteSeries> pushed = {
      {{{"__name__", "rw_gauge"}, {"device", "sda"}, {"host", "h1"}},
       {{t0, 1.5}, {t0 + 500, -2.25}, {t0 + 1000, 0}, {t0 + 1500, 1e6}, {t0 + 2000, 7}}},
      {{{"__name__", "rw_gauge"}, {"device", "sdb"}, {"host", "h1"}}, {{t0 + 250, 3}, {t0 + 750, 4}}},
      {{{"__name__", "rw_info"}, {"model", "quote \" back\\slash\nnew line, caf\xc3\xa9"}},
       {{t0 + 100, 1}, {t0 + 3000, std::numeric_limits<double>::infinity()}}},
  };
  push(pushed);

  const StoredSamples all = engine_->raw_samples("{__name__=~\"rw_.*\"}", t0, t0 + 3000);
  EXPECT_EQ(all, as_stored(pushed)) << testing::describe(all) << engine_->log_tail();

  // Both ends of a range are in it, and nothing outside it.
  const StoredSamples middle = engine_->raw_samples("rw_gauge{device=\"sda\"}", t0 + 500, t0 + 1500);
  EXPECT_EQ(middle, (StoredSamples{{Labels{{"__name__", "rw_gauge"}, {"device", "sda"}, {"host", "h1"}},
                                    {{t0 + 500, -2.25}, {t0 + 1000, 0}, {t0 + 1500, 1e6}}}}))
      << testing::describe(middle);
  const StoredSamples between = engine_->raw_samples("rw_gauge", t0 + 1, t0 + 249);
  EXPECT_EQ(between, StoredSamples{}) << testing::describe(between);

  // An instant query now sees the newest sample of each series.
  const QueryResult latest = engine_->query("rw_gauge");
  std::map<std::string, double> by_device;
  for (const auto& row : latest) by_device[row.labels.count("device") ? row.labels.at("device") : ""] = row.value;
  EXPECT_EQ(by_device, (std::map<std::string, double>{{"sda", 7}, {"sdb", 4}})) << testing::describe(latest);
}

// An outage as the tests make one: the engine stopped, pushes failing, the
// engine started again on the same storage, port and URL, with everything
// it had and taking new pushes.
TEST_P(RemoteWriteEngine, KeepsItsStoragePortAndUrlOverAStopAndAStart) {
  const std::int64_t t0 = testing::unix_ms_now() - 10'000;
  const Labels labels{{"__name__", "rw_outage"}, {"job", "dorvane-agent"}};
  const std::vector<std::pair<std::string, std::string>> label_list(labels.begin(), labels.end());
  push({{label_list, {{t0, 1}, {t0 + 500, 2}}}});

  const std::uint16_t port = engine_->port();
  const std::string url = engine_->remote_write_url();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/api/v1/write");
  engine_->stop();
  EXPECT_FALSE(engine_->running());
  EXPECT_EQ(engine_->pid(), -1);
  try {
    const HttpAnswer answer = testing::push_remote_write(url, {{label_list, {{t0 + 1000, 3}}}});
    ADD_FAILURE() << "a stopped engine answered: " << told(answer);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::connection_refused) << e.what();
  }

  engine_->start();
  ASSERT_TRUE(engine_->running());
  EXPECT_EQ(engine_->port(), port);
  EXPECT_EQ(engine_->remote_write_url(), url);
  const StoredSamples kept = engine_->raw_samples("rw_outage", t0, t0 + 5000);
  EXPECT_EQ(kept, (StoredSamples{{labels, {{t0, 1}, {t0 + 500, 2}}}}))
      << testing::describe(kept) << engine_->log_tail();

  push({{label_list, {{t0 + 1500, 4}, {t0 + 2000, 5}}}});
  const StoredSamples after = engine_->raw_samples("rw_outage", t0, t0 + 5000);
  EXPECT_EQ(after, (StoredSamples{{labels, {{t0, 1}, {t0 + 500, 2}, {t0 + 1500, 4}, {t0 + 2000, 5}}}}))
      << testing::describe(after) << engine_->log_tail();
}

// A start again on a port another process took meanwhile fails with the
// engine's own words; once the port is free again, the engine starts there
// with its storage.
TEST_P(RemoteWriteEngine, AStartOnAPortTakenMeanwhileSaysWhy) {
  const std::int64_t t0 = testing::unix_ms_now() - 1000;
  push({{{{"__name__", "rw_port"}}, {{t0, 1}}}});
  engine_->stop();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::make_address("127.0.0.1"), engine_->port()});
    try {
      engine_->start();
      ADD_FAILURE() << "started on a port that another process holds:\n" << engine_->log_tail();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("before it was ready"));
      EXPECT_THAT(e.what(), HasSubstr("address already in use"));
    }
    EXPECT_FALSE(engine_->running());
  }
  engine_->start();
  const StoredSamples kept = engine_->raw_samples("rw_port", t0, t0);
  EXPECT_EQ(kept, (StoredSamples{{Labels{{"__name__", "rw_port"}}, {{t0, 1}}}})) << testing::describe(kept);
}

INSTANTIATE_TEST_SUITE_P(Engines, RemoteWriteEngine, ::testing::Values(PROMETHEUS, VICTORIA_METRICS),
                         [](const auto& info) { return info.param.name; });

// ---- what each engine keeps of NaNs, stale markers and a resent sample ----

struct KeepingCase {
  EngineCase engine;
  // Which of the samples 1, NaN, 2, stale marker raw_samples reads back.
  std::vector<std::size_t> kept;
  // How many times a sample pushed twice is stored.
  std::size_t copies_of_resent;
  // What comes back of 3.14159265358979 and 12345678901234567 in one series.
  std::vector<double> digits_kept;
};

std::ostream& operator<<(std::ostream& out, const KeepingCase& c) { return out << c.engine.name; }

class RemoteWriteKeeping : public ::testing::TestWithParam<KeepingCase> {};

TEST_P(RemoteWriteKeeping, NaNsStaleMarkersResentSamplesAndDigits) {
  const KeepingCase& c = GetParam();
  if (!c.engine.available()) GTEST_SKIP() << c.engine.unavailable();
  const std::unique_ptr<EngineServer> engine = c.engine.start();
  const std::int64_t t0 = testing::unix_ms_now() - 4000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {1, nan, 2, testing::stale_marker()};
  WriteSeries ending{{{"__name__", "rw_ending"}}, {}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    ending.samples.push_back({t0 + static_cast<std::int64_t>(i) * 500, values[i]});
  }
  const WriteSeries resent{{{"__name__", "rw_resent"}}, {{t0, 5}}};
  const WriteSeries digits{{{"__name__", "rw_digits"}}, {{t0, 3.14159265358979}, {t0 + 500, 12345678901234567.0}}};
  for (const auto& request :
       {std::vector<WriteSeries>{ending, resent, digits}, std::vector<WriteSeries>{resent}}) {
    const HttpAnswer answer = testing::push_remote_write(engine->remote_write_url(), request);
    ASSERT_TRUE(is_2xx(answer)) << told(answer) << "\n" << engine->log_tail();
  }

  std::vector<SamplePoint> expected;
  for (const std::size_t i : c.kept) expected.push_back(ending.samples[i]);
  const StoredSamples read = engine->raw_samples("rw_ending", t0, t0 + 2000);
  EXPECT_EQ(read, (StoredSamples{{Labels{{"__name__", "rw_ending"}}, expected}})) << testing::describe(read);
  // Both: after its stale marker, an instant query no longer finds the series.
  const QueryResult now = engine->query("rw_ending");
  EXPECT_TRUE(now.empty()) << testing::describe(now);

  const StoredSamples twice = engine->raw_samples("rw_resent", t0, t0);
  EXPECT_EQ(twice, (StoredSamples{{Labels{{"__name__", "rw_resent"}},
                                   std::vector<SamplePoint>(c.copies_of_resent, SamplePoint{t0, 5})}}))
      << testing::describe(twice);

  const StoredSamples kept_digits = engine->raw_samples("rw_digits", t0, t0 + 500);
  ASSERT_EQ(c.digits_kept.size(), 2u);
  EXPECT_EQ(kept_digits, (StoredSamples{{Labels{{"__name__", "rw_digits"}},
                                         {{t0, c.digits_kept[0]}, {t0 + 500, c.digits_kept[1]}}}}))
      << testing::describe(kept_digits);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, RemoteWriteKeeping,
    ::testing::Values(
        // Prometheus keeps a plain NaN, hides the stale marker from every
        // query, keeps one of two equal samples, and every value's bits.
        KeepingCase{PROMETHEUS, {0, 1, 2}, 1, {3.14159265358979, 12345678901234567.0}},
        // VictoriaMetrics drops a plain NaN, keeps the stale marker, keeps
        // both of two equal samples, and rounds the values of a series to
        // one decimal exponent.
        KeepingCase{VICTORIA_METRICS, {0, 2, 3}, 2, {3.14, 12345678901234567.0}}),
    [](const auto& info) { return info.param.engine.name; });

// ---- an older sample after one stamped two hours ahead ----

struct AheadCase {
  std::string name;
  EngineCase engine;
  std::function<std::unique_ptr<EngineServer>()> start;
  unsigned status;   // the answer to the older sample
  std::string body;  // its body, exactly
  bool stored;       // whether the older sample is stored
};

std::ostream& operator<<(std::ostream& out, const AheadCase& c) { return out << c.name; }

class RemoteWriteAhead : public ::testing::TestWithParam<AheadCase> {};

// Another writer pushes one sample stamped two hours ahead; the agent's
// series, taken a moment before, then pushes a sample stamped now.
TEST_P(RemoteWriteAhead, AnswerToAnOlderSampleOnceAnotherWriterIsTwoHoursAhead) {
  const AheadCase& c = GetParam();
  if (!c.engine.available()) GTEST_SKIP() << c.engine.unavailable();
  const std::unique_ptr<EngineServer> engine = c.start();
  const std::string url = engine->remote_write_url();
  const std::int64_t now = testing::unix_ms_now();
  const std::vector<std::pair<std::string, std::string>> agent = {{"__name__", "rw_agent"}, {"instance", "a"}};

  const HttpAnswer before = testing::push_remote_write(url, {{agent, {{now - 1000, 1}}}});
  ASSERT_TRUE(is_2xx(before)) << told(before);
  const HttpAnswer ahead =
      testing::push_remote_write(url, {{{{"__name__", "rw_other_writer"}}, {{now + 2 * 3600 * 1000, 9}}}});
  ASSERT_TRUE(is_2xx(ahead)) << told(ahead);

  const HttpAnswer older = testing::push_remote_write(url, {{agent, {{now, 2}}}});
  EXPECT_EQ(older.status, c.status) << told(older) << "\n" << engine->log_tail();
  EXPECT_EQ(older.body, c.body) << engine->log_tail();
  // The same again: the answer does not change by itself.
  const HttpAnswer again = testing::push_remote_write(url, {{agent, {{now + 1, 3}}}});
  EXPECT_EQ(again.status, c.status) << told(again);

  std::vector<SamplePoint> expected = {{now - 1000, 1}};
  if (c.stored) expected.insert(expected.end(), {{now, 2}, {now + 1, 3}});
  const StoredSamples stored = engine->raw_samples("rw_agent", now - 1000, now + 1);
  EXPECT_EQ(stored, (StoredSamples{{Labels(agent.begin(), agent.end()), expected}})) << testing::describe(stored);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, RemoteWriteAhead,
    ::testing::Values(
        // With an out-of-order window, Prometheus 2.42 answers 500 to a
        // sample older than the newest sample less the window: a sender
        // that retries every 5xx retries it forever.
        AheadCase{"prometheus_with_an_out_of_order_window", PROMETHEUS,
                  [] {
                    return std::make_unique<PrometheusServer>(PrometheusServer::Options{
                        .remote_write_receiver = true, .out_of_order_window_sec = 30 * 60});
                  },
                  500, "too old sample\n", false},
        // Without one (its default), it answers 400 to a sample more than an
        // hour older than the newest.
        AheadCase{"prometheus_without_an_out_of_order_window", PROMETHEUS,
                  [] {
                    return std::make_unique<PrometheusServer>(PrometheusServer::Options{.remote_write_receiver = true});
                  },
                  400, "out of bounds\n", false},
        // VictoriaMetrics takes and keeps samples of any age within its
        // retention.
        AheadCase{"victoria_metrics", VICTORIA_METRICS, [] { return std::make_unique<VictoriaMetricsServer>(); }, 204,
                  "", true}),
    [](const auto& info) { return info.param.name; });

// ---- the push itself ----

// What one request to a loopback listener looked like.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Accepts one connection on a thread of its own, reads one request and
// answers it 204.
class OneRequestListener {
 public:
  OneRequestListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      namespace http = boost::beast::http;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;  // no request came
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      received_.method = std::string(request.method_string());
      received_.target = std::string(request.target());
      for (const auto& field : request) received_.headers[std::string(field.name_string())] = std::string(field.value());
      received_.body = request.body();
      http::response<http::empty_body> answer{http::status::no_content, 11};
      http::write(socket, answer, ec);
    });
  }
  ~OneRequestListener() {
    if (!thread_.joinable()) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a wait for a connection that never came
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const Received& received() {
    thread_.join();
    return received_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  Received received_;
};

// The 9 bytes of a Sample's value field holding `bits`, as the wire format
// has them: field 1 with the 64-bit wire type, then the bits little-endian.
std::string value_field(std::uint64_t bits) {
  std::string out(1, '\x09');
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

TEST(RemoteWritePush, EncodesWithProtocBitForBit) {
  if (!testing::protoc_available()) GTEST_SKIP() << testing::protoc_unavailable();
  // One series, one label with bytes to escape, and values whose bits the
  // text format alone would not carry: the stale marker, another NaN, a
  // negative zero; then an ordinary one.
  const double other_nan = std::bit_cast<double>(std::uint64_t{0x7ff800000000beefULL});
  const std::string value = "a\"b\\c\nd\xc3\xa9";
  const std::string encoded = testing::encode_write_request(
      {{{{"job", value}}, {{1000, testing::stale_marker()}, {1, other_nan}, {2, -0.0}, {3, 1.0}}}});

  // Label: name (field 1) "job", value (field 2), each length-delimited.
  const std::string label = std::string("\x0a\x03job\x12", 6) + static_cast<char>(value.size()) + value;
  // Sample: the value field, then the timestamp (field 2, varint).
  const std::string samples[] = {
      value_field(0x7ff0000000000002ULL) + std::string("\x10\xe8\x07", 3),  // 1000 as a varint
      value_field(0x7ff800000000beefULL) + std::string("\x10\x01", 2),
      value_field(0x8000000000000000ULL) + std::string("\x10\x02", 2),
      value_field(0x3ff0000000000000ULL) + std::string("\x10\x03", 2),
  };
  std::string series = std::string(1, '\x0a') + static_cast<char>(label.size()) + label;  // labels: field 1
  for (const std::string& sample : samples) series += std::string(1, '\x12') + static_cast<char>(sample.size()) + sample;
  const std::string request = std::string(1, '\x0a') + static_cast<char>(series.size()) + series;  // timeseries: field 1
  EXPECT_EQ(encoded, request) << ::testing::PrintToString(encoded);
}

TEST(RemoteWritePush, PostsTheSnappyCompressedRequestWithTheProtocolsHeaders) {
  if (!testing::protoc_available()) GTEST_SKIP() << testing::protoc_unavailable();
  const std::vector<WriteSeries> series = {
      {{{"__name__", "up"}, {"instance", "h1"}}, {{1700000000000, 1}, {1700000000500, 0}}},
      {{{"__name__", "load"}}, {{1700000000000, 0.25}}},
  };
  OneRequestListener listener;
  const HttpAnswer answer =
      testing::push_remote_write("http://127.0.0.1:" + std::to_string(listener.port()) + "/api/v1/write", series);
  EXPECT_EQ(answer.status, 204u);
  const Received& received = listener.received();
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/api/v1/write");
  EXPECT_EQ(received.headers.at("Content-Encoding"), "snappy");
  EXPECT_EQ(received.headers.at("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(received.headers.at("X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_FALSE(received.headers.at("User-Agent").empty());
  EXPECT_EQ(received.headers.at("Content-Length"), std::to_string(received.body.size()));
  std::string uncompressed;
  ASSERT_TRUE(snappy::Uncompress(received.body.data(), received.body.size(), &uncompressed))
      << "not snappy's block format";
  EXPECT_EQ(uncompressed, testing::encode_write_request(series));
}

}  // namespace
}  // namespace dorvane
