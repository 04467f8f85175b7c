// The development backend as a remote-write receiver, over real HTTP on
// loopback: request bodies are encoded by the protobuf compiler and
// compressed with libsnappy, and a Beast client in the test posts them to a
// real Backend on the same io_context.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "devbackend/backend.h"
#include "devbackend/remote_write.h"
#include "devbackend/report.h"
#include "net/protocol.h"
#include "remote_write_client.h"
#include "test_support.h"

namespace dorvane::devbackend {
namespace {

using namespace rw_testing;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using dorvane::testing::TempDir;

// This is the real-time limit for each client task passed to run(). A task still pending after 3 s
// makes run() throw instead of hanging the test.
constexpr double DEADLINE_SEC = 3;
// Every backend started by the fixture requires this key. The WebSocket auth in
// ServesBesideTheWebSocketPath sends the same key and is therefore answered with auth_ok.
constexpr std::string_view KEY = "s3cret-Key-42";
// This is an ordinary double that protoc can write in text form. with_stale_marker swaps its
// encoding in the protobuf bytes for the stale-marker NaN. NamesEachBrokenRule spots it by
// searching a series' text for fmt's rendering of this value.
constexpr double STALE_PLACEHOLDER = 271828.5;

// A last line without a trailing break still counts as a line. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The labels are sorted by name with no repeats and no empty values, so this series passes every
// label check. It also serves as the key into remote_write_series().
const LabelSet UP_A = {{"__name__", "up"}, {"job", "a"}};

// The backend and every client coroutine share io_. run() advances the server and the client
// together on the test's own thread.
class DevBackendRemoteWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test builds its request bodies with protoc, so without protoc nothing can be sent.
    if (!have_protoc()) GTEST_SKIP() << "protoc is not installed: the request bodies are made with it";
  }

  // Port 0 lets the backend pick a free port, which port() then reports. The summary stream is
  // cleared so summary_lines() sees only this backend's lines. The previous Backend is destroyed
  // before the new one is made, so at most one is live on io_ at a time.
  void start(BackendOptions options = {}) {
    options.port = 0;
    options.api_key = KEY;
    options.frames_out = &frames_out_;
    options.summary_out = &summary_out_;
    summary_out_.str("");
    backend_.reset();
    backend_ = std::make_unique<Backend>(io_, std::move(options));
    backend_->start();
  }

  // Same as start(), with the /api/v1/write receiver turned on and no failure status set.
  void start_receiver() {
    BackendOptions options;
    options.remote_write = true;
    start(std::move(options));
  }

  // Works like run_task but on the fixture's io_, so the backend's handlers run while the client
  // task waits. A failure of the task is rethrown here, and missing DEADLINE_SEC throws
  // std::runtime_error.
  template <typename T>
  T run(awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    if (!dorvane::testing::run_io_until(io_, [&] { return done; }, DEADLINE_SEC)) {
      throw std::runtime_error("client task did not finish in time");
    }
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Each call opens its own connection through post_once.
  Answer send(Request request) { return run(post_once(backend_->port(), std::move(request))); }
  Answer send_text(const std::string& text) { return send(write_request(snappy_block(protoc_encode(text)))); }

  // Returns one entry per line the backend has written to its summary stream since the last
  // start().
  std::vector<std::string> summary_lines() const { return lines_of(summary_out_.str()); }

  // Declared before backend_, so the Backend is destroyed before the io_context it was built on.
  asio::io_context io_;
  // Because this guard keeps io_ from running out of work, run_io_until waits in run_one_for
  // instead of taking its stopped branch.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::ostringstream frames_out_, summary_out_;
  std::unique_ptr<Backend> backend_;
};

// Two series are sent, one ending in a stale marker, plus a metadata entry. The metadata becomes
// neither a series nor a sample, so the totals are 2 series and 4 samples.
TEST_F(DevBackendRemoteWrite, RecordsEveryPointOfAGoodRequest) {
  start_receiver();
  const LabelSet cpu = {{"__name__", "dorvane_cpu_usage_percent"}, {"instance", "host-a"}, {"job", "dorvane-agent"}};
  const LabelSet memory = {{"__name__", "dorvane_memory_used_bytes"}, {"job", "dorvane-agent"}};
  const std::string text = series_text(cpu, {{1767225600000, 12.5}, {1767225600500, -3.25}}) +
                           series_text(memory, {{1767225600000, 8.0e9}, {1767225601000, STALE_PLACEHOLDER}}) +
                           "metadata { type: GAUGE metric_family_name: \"dorvane_cpu_usage_percent\" help: \"CPU\" }\n";
  // The stale marker is patched into the uncompressed protobuf bytes before snappy compresses
  // them. After compression, the placeholder's bytes could no longer be found.
  const Answer answer = send(write_request(snappy_block(with_stale_marker(protoc_encode(text), STALE_PLACEHOLDER))));
  // A successful write is answered with 204, an empty body and no Retry-After.
  EXPECT_EQ(answer.status, 204u);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.retry_after, std::nullopt);

  const RemoteWriteSeries& series = backend_->remote_write_series();
  ASSERT_EQ(series.size(), 2u);
  // Points are stored per label set, in the order sent.
  EXPECT_THAT(series.at(cpu), ElementsAre(Point{1767225600000, 12.5}, Point{1767225600500, -3.25}));
  const auto& points = series.at(memory);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], (Point{1767225600000, 8.0e9}));
  EXPECT_EQ(points[1].first, 1767225601000);
  // A NaN never compares equal to itself, so the stale point is checked by its timestamp and its
  // exact bit pattern instead of as a whole Point.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(points[1].second), STALE_NAN_BITS);

  // Each request gets one record, which holds the status and the counts decoded from that request.
  EXPECT_EQ(backend_->remote_write_requests(), 1u);
  ASSERT_EQ(backend_->remote_write_answers().size(), 1u);
  const RemoteWriteRecord& record = backend_->remote_write_answers()[0];
  EXPECT_EQ(record.status, 204u);
  EXPECT_TRUE(record.decoded);
  EXPECT_EQ(record.series, 2u);
  EXPECT_EQ(record.samples, 4u);
  EXPECT_THAT(backend_->violations(), IsEmpty());
  // Every request adds one line to the summary stream. remote_write_summary() totals all requests
  // by status.
  EXPECT_THAT(summary_lines(), ElementsAre("remote write: 2 series, 4 samples"));
  EXPECT_EQ(backend_->remote_write_summary(), "remote write: 1 request (204 1), 4 samples in 2 series");
  EXPECT_EQ(frames_out_.str(), "");  // the frames file holds WebSocket frames only
}

// A message of a later version of the schema: every field this backend does
// not know (of each wire type, in every message) is skipped, as protobuf
// readers do, and a negative timestamp takes all ten bytes of a varint.
TEST_F(DevBackendRemoteWrite, SkipsFieldsItDoesNotKnow) {
  // A newer schema is written to a temporary directory that protoc reads. It adds fields of every
  // wire type to every message, and a new message nested inside TimeSeries.
  TempDir dir;
  dir.write("later.proto", R"(syntax = "proto3";
package later;
message WriteRequest {
  repeated TimeSeries timeseries = 1;
  fixed32 flags = 9;
  sint64 shard = 10;
  string tenant = 11;
}
message TimeSeries {
  repeated Label labels = 1;
  repeated Sample samples = 2;
  repeated Exemplar exemplars = 3;
  double weight = 7;
}
message Exemplar {
  repeated Label labels = 1;
  double value = 2;
  int64 timestamp = 3;
}
message Label {
  string name = 1;
  string value = 2;
  uint64 hint = 3;
}
message Sample {
  double value = 1;
  int64 timestamp = 2;
  fixed64 start = 3;
  float rounded = 4;
}
)");
  // The text sets every added field. Timestamp 4000000000000 needs more than 32 bits.
  const std::string text = R"(timeseries {
  labels { name: "__name__" value: "up" hint: 300 }
  labels { name: "job" value: "a" hint: 1 }
  samples { value: 1 timestamp: -1 start: 77 rounded: 0.5 }
  samples { value: 2 timestamp: 4000000000000 start: 78 }
  exemplars { labels { name: "trace_id" value: "abc" } value: 9 timestamp: 5 }
  weight: 0.75
}
flags: 7
shard: -12
tenant: "team-a"
)";
  // The backend is started after the schema and text are ready.
  start_receiver();
  // The protoc_encode overload takes an include directory, a .proto file and the full message
  // name.
  const Answer answer =
      send(write_request(snappy_block(protoc_encode(text, dir.path().string(), "later.proto", "later.WriteRequest"))));
  EXPECT_EQ(answer.status, 204u) << answer.body;
  EXPECT_THAT(backend_->violations(), IsEmpty());
  ASSERT_EQ(backend_->remote_write_series().size(), 1u);
  // Only labels and samples are kept. Hint, start, rounded, the exemplars, weight, flags, shard
  // and tenant leave no trace.
  EXPECT_THAT(backend_->remote_write_series().at(UP_A), ElementsAre(Point{-1, 1.0}, Point{4000000000000, 2.0}));
}

// Three requests are sent on one TCP connection. The first two keep it open, and the third asks
// for it to close.
TEST_F(DevBackendRemoteWrite, KeepsTheConnectionForTheNextRequest) {
  start_receiver();
  auto stream = run(connect_http(backend_->port()));
  // One buffer serves every read on the stream, because bytes read past one answer belong to the
  // next one.
  beast::flat_buffer buffer;
  const Answer first = run(post(*stream, buffer, write_request(snappy_block(protoc_encode(series_text(UP_A, {{1000, 1}}))))));
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.keep_alive);
  const Answer second = run(post(*stream, buffer, write_request(snappy_block(protoc_encode(series_text(UP_A, {{2000, 0}}))))));
  EXPECT_EQ(second.status, 204u);
  EXPECT_TRUE(second.keep_alive);

  // A client that asks to close gets its answer, then the end of the stream.
  Request closing = write_request(snappy_block(protoc_encode(series_text(UP_A, {{3000, 1}}))));
  // This turns keep-alive off for the third request only.
  closing.keep_alive(false);
  const Answer third = run(post(*stream, buffer, std::move(closing)));
  EXPECT_EQ(third.status, 204u);
  EXPECT_FALSE(third.keep_alive);
  // Tries to read a further answer after the closing exchange. The only expected outcome is
  // end_of_stream, meaning the server closed its side after answering.
  auto read_end = [](beast::tcp_stream& s, beast::flat_buffer& b) -> awaitable<boost::system::error_code> {
    http::response<http::string_body> response;
    auto [ec, size] = co_await http::async_read(s, b, response, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  EXPECT_EQ(run(read_end(*stream, buffer)), http::error::end_of_stream);

  // All three requests land on the same series, their points appended in arrival order.
  EXPECT_EQ(backend_->remote_write_requests(), 3u);
  EXPECT_THAT(backend_->remote_write_series().at(UP_A), ElementsAre(Point{1000, 1}, Point{2000, 0}, Point{3000, 1}));
  EXPECT_THAT(backend_->violations(), IsEmpty());
  EXPECT_THAT(summary_lines(), ElementsAre("remote write: 1 series, 1 sample", "remote write: 1 series, 1 sample",
                                           "remote write: 1 series, 1 sample"));
}

// Each rule of the protocol, broken alone: exactly its check line, and the
// answer the request gets (204 when it can still be read).
TEST_F(DevBackendRemoteWrite, NamesEachBrokenRule) {
  // Block is the format the protocol requires. Framed and Uncompressed are wrong encodings.
  // Truncated drops the protobuf's last byte before compressing, so snappy still decodes the body
  // but the protobuf does not.
  enum class Body { Block, Framed, Uncompressed, Truncated };
  // A change defaults to a no-op and a status to 204. violations lists every check line expected,
  // in order, with an empty list meaning the request is in order.
  struct Case {
    std::string name;
    std::string before;  // a request sent first, which follows the rules
    std::string text;
    std::function<void(Request&)> change = [](Request&) {};
    Body body = Body::Block;
    unsigned status = 204;
    std::vector<std::string> violations;
  };
  // The conforming baseline that most cases reuse: the single series UP_A with one point at 1000.
  const std::string up = series_text(UP_A, {{1000, 1}});
  const std::string check = "remote write check: ";
  // Cases with a before request show that order checks span requests. "the same timestamp again"
  // and "an older timestamp" fail against the earlier request. A stale marker also counts as that
  // series' last timestamp. The "a series is its label set" case proves that labels in another
  // order still name UP_A.
  const std::vector<Case> cases = {
      {"no Content-Encoding", "", up, [](Request& r) { r.erase(http::field::content_encoding); }, Body::Block, 204,
       {check + "no Content-Encoding header (snappy belongs)"}},
      {"gzip encoding", "", up, [](Request& r) { r.set(http::field::content_encoding, "gzip"); }, Body::Block, 204,
       {check + "Content-Encoding 'gzip' (snappy belongs)"}},
      {"JSON content type", "", up, [](Request& r) { r.set(http::field::content_type, "application/json"); },
       Body::Block, 204, {check + "Content-Type 'application/json' (application/x-protobuf belongs)"}},
      {"no content type", "", up, [](Request& r) { r.erase(http::field::content_type); }, Body::Block, 204,
       {check + "no Content-Type header (application/x-protobuf belongs)"}},
      {"no version", "", up, [](Request& r) { r.erase("X-Prometheus-Remote-Write-Version"); }, Body::Block, 204,
       {check + "no X-Prometheus-Remote-Write-Version header (0.1.0 belongs)"}},
      {"version 2.0.0", "", up, [](Request& r) { r.set("X-Prometheus-Remote-Write-Version", "2.0.0"); }, Body::Block,
       204, {check + "X-Prometheus-Remote-Write-Version '2.0.0' (0.1.0 belongs)"}},
      {"no User-Agent", "", up, [](Request& r) { r.erase(http::field::user_agent); }, Body::Block, 204,
       {check + "no User-Agent header"}},
      {"empty User-Agent", "", up, [](Request& r) { r.set(http::field::user_agent, ""); }, Body::Block, 204,
       {check + "an empty User-Agent header"}},
      {"GET", "", up, [](Request& r) { r.method(http::verb::get); }, Body::Block, 405,
       {check + "a GET request (POST belongs)"}},
      {"framed snappy", "", up, {}, Body::Framed, 400,
       {check + "the body is in snappy's framed format (the block format belongs)"}},
      {"not compressed", "", up, {}, Body::Uncompressed, 400, {check + "the body is not snappy block-compressed data"}},
      // The expected length is the message's first field, cut one byte short.
      {"truncated message", "", up, {}, Body::Truncated, 400,
       {check + fmt::format("the body is not a WriteRequest: field 1 at byte 0: length {} runs past the end of its "
                            "message", protoc_encode(up).size() - 2)}},
      {"no __name__", "", series_text({{"job", "a"}}, {{1000, 1}}), {}, Body::Block, 204,
       {check + R"(series {job="a"} has no __name__)"}},
      {"labels out of order", "", series_text({{"__name__", "up"}, {"job", "a"}, {"instance", "h"}}, {{1000, 1}}), {},
       Body::Block, 204, {check + R"(series {__name__="up",job="a",instance="h"} has labels out of order (job before instance))"}},
      {"repeated label", "", series_text({{"__name__", "up"}, {"job", "a"}, {"job", "b"}}, {{1000, 1}}), {},
       Body::Block, 204, {check + R"(series {__name__="up",job="a",job="b"} repeats the label job)"}},
      {"empty value", "", series_text({{"__name__", "up"}, {"instance", ""}, {"job", "a"}}, {{1000, 1}}), {},
       Body::Block, 204, {check + R"(series {__name__="up",instance="",job="a"} has an empty value for instance)"}},
      {"back in time within a request", "", series_text(UP_A, {{2000, 1}, {1000, 1}}), {}, Body::Block, 204,
       {check + R"(series {__name__="up",job="a"} has timestamp 1000 after 2000)"}},
      {"one timestamp twice in a series", "", series_text(UP_A, {{1000, 1}, {1000, 2}}), {}, Body::Block, 204,
       {check + R"(series {__name__="up",job="a"} has timestamp 1000 twice in one request)"}},
      {"one series twice with one timestamp", "", up + series_text(UP_A, {{1000, 2}}), {}, Body::Block, 204,
       {check + R"(series {__name__="up",job="a"} has timestamp 1000 twice in one request)"}},
      {"one series twice, later points", "", up + series_text(UP_A, {{2000, 2}}), {}, Body::Block, 204, {}},
      {"the same timestamp again", series_text(UP_A, {{5000, 1}}), series_text(UP_A, {{5000, 1}}), {}, Body::Block,
       204, {check + R"(series {__name__="up",job="a"} has timestamp 5000 after 5000)"}},
      {"an older timestamp", series_text(UP_A, {{5000, 1}}), series_text(UP_A, {{4000, 1}}), {}, Body::Block, 204,
       {check + R"(series {__name__="up",job="a"} has timestamp 4000 after 5000)"}},
      {"a point after a stale marker", series_text(UP_A, {{5000, STALE_PLACEHOLDER}}), series_text(UP_A, {{5000, 3}}),
       {}, Body::Block, 204, {check + R"(series {__name__="up",job="a"} has timestamp 5000 after 5000)"}},
      {"another series", series_text(UP_A, {{5000, 1}}), series_text({{"__name__", "up"}, {"job", "b"}}, {{1000, 1}}),
       {}, Body::Block, 204, {}},
      {"a series is its label set", series_text(UP_A, {{5000, 1}}), series_text({{"job", "a"}, {"__name__", "up"}}, {{4000, 1}}),
       {}, Body::Block, 204,
       {check + R"(series {job="a",__name__="up"} has labels out of order (job before __name__))",
        check + R"(series {job="a",__name__="up"} has timestamp 4000 after 5000)"}},
      {"escaped in the line", "", series_text({{"__name__", "up"}, {"path", "C:\\\\x \\\"y\\\"\\n"}, {"job", "a"}}, {{1000, 1}}),
       {}, Body::Block, 204,
       {check + R"(series {__name__="up",path="C:\\x \"y\"\n",job="a"} has labels out of order (path before job))"}},
      {"several rules at once", "", series_text({{"job", ""}}, {{1000, 1}}),
       [](Request& r) { r.erase(http::field::content_type); }, Body::Block, 204,
       {check + "no Content-Type header (application/x-protobuf belongs)", check + R"(series {job=""} has no __name__)",
        check + R"(series {job=""} has an empty value for job)"}},
  };
  // Each case restarts the receiver, so no series, counts or violations carry over from the
  // previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_receiver();
    // When present, the earlier request must itself pass cleanly, so any violation seen later
    // belongs to the case's own request.
    if (!c.before.empty()) {
      const std::string message = protoc_encode(c.before);
      // The stale marker is only patched in when the before text contains the placeholder as fmt
      // prints it.
      const bool stale = c.before.find(fmt::format("{}", STALE_PLACEHOLDER)) != std::string::npos;
      ASSERT_EQ(send(write_request(snappy_block(stale ? with_stale_marker(message, STALE_PLACEHOLDER) : message))).status,
                204u);
      ASSERT_THAT(backend_->violations(), IsEmpty());
    }
    const std::string message = protoc_encode(c.text);
    std::string body;
    switch (c.body) {
      case Body::Block: body = snappy_block(message); break;
      case Body::Framed: body = snappy_framed(message); break;
      case Body::Uncompressed: body = message; break;
      case Body::Truncated: body = snappy_block(message.substr(0, message.size() - 1)); break;
    }
    Request request = write_request(body);
    // The change is applied after write_request has set the remote-write headers, so a case can
    // remove or override them.
    if (c.change) c.change(request);
    // Content-Length is recomputed after the change, so it matches the body whatever the case
    // altered.
    request.prepare_payload();
    const Answer answer = send(std::move(request));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_THAT(backend_->violations(), ::testing::ElementsAreArray(c.violations));
    // Every violation is also written to the summary stream, which may hold other lines besides.
    EXPECT_THAT(summary_lines(), IsSupersetOf(c.violations));
    // The request count includes the conforming before request when there is one.
    EXPECT_EQ(backend_->remote_write_requests(), c.before.empty() ? 1u : 2u);
    // An unreadable body yields exactly one violation.
    if (c.status == 400) {
      // The reason is the answer's body; nothing of the request is kept.
      ASSERT_EQ(c.violations.size(), 1u);
      // The answer's body is that violation without the "remote write check: " prefix, followed by
      // a newline.
      EXPECT_EQ(answer.body, c.violations[0].substr(check.size()) + "\n");
      EXPECT_THAT(backend_->remote_write_series(), IsEmpty());
      // The summary line quotes the same reason, without its trailing newline.
      EXPECT_EQ(summary_lines().back(), "remote write: undecodable body -> 400 (" + answer.body.substr(0, answer.body.size() - 1) + ")");
    }
  }
}

// A difficult receiver: each failure status answers every request, with
// Retry-After where a sender should wait; nothing of a failed request is
// kept, so the same batch sent again once the receiver is well is in order.
TEST_F(DevBackendRemoteWrite, PlaysADifficultReceiver) {
  // The receiver starts with a failure status set. The loop below then changes it before every
  // send.
  BackendOptions options;
  options.remote_write = true;
  options.remote_write_failure = 500;
  start(std::move(options));
  const std::string batch = protoc_encode(series_text(UP_A, {{1000, 1}, {2000, 2}}));

  struct Step {
    std::optional<int> failure;
    unsigned status;
    std::optional<std::string> retry_after;
  };
  // 500 and 429 carry Retry-After "1". 400 carries none. A cleared failure (nullopt) gives 204.
  // The same batch is sent at each step.
  const Step steps[] = {{500, 500, "1"}, {429, 429, "1"}, {400, 400, std::nullopt}, {std::nullopt, 204, std::nullopt}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    backend_->set_remote_write_failure(step.failure);
    const Answer answer = send(write_request(snappy_block(batch)));
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.retry_after, step.retry_after);
    // Series stay empty through the three failures and are filled only by the 204.
    EXPECT_EQ(backend_->remote_write_series().empty(), step.status != 204);
  }
  EXPECT_EQ(backend_->remote_write_requests(), 4u);
  EXPECT_THAT(backend_->remote_write_series().at(UP_A), ElementsAre(Point{1000, 1}, Point{2000, 2}));
  EXPECT_THAT(backend_->violations(), IsEmpty());
  // A failed request's summary line ends in "-> status". The successful one has no suffix.
  EXPECT_THAT(summary_lines(),
              ElementsAre("remote write: 1 series, 2 samples -> 500", "remote write: 1 series, 2 samples -> 429",
                          "remote write: 1 series, 2 samples -> 400", "remote write: 1 series, 2 samples"));
  EXPECT_EQ(backend_->remote_write_summary(),
            "remote write: 4 requests (204 1, 400 1, 429 1, 500 1), 2 samples in 1 series");

  // The failure answers a request that cannot be read too; its faults are
  // still checked.
  backend_->set_remote_write_failure(500);
  // The failure status takes the place of the 400 an unreadable body would otherwise get. The
  // decoding fault is still recorded as a violation.
  EXPECT_EQ(send(write_request("not snappy")).status, 500u);
  EXPECT_THAT(backend_->violations(), ElementsAre("remote write check: the body is not snappy block-compressed data"));
  EXPECT_EQ(summary_lines().back(), "remote write: undecodable body -> 500");

  // Each of these statuses is refused when set at run time, whereas 500, 429 and 400 were accepted
  // above.
  for (int status : {200, 302, 399, 600}) {
    EXPECT_THROW(backend_->set_remote_write_failure(status), std::invalid_argument) << status;
  }
}

awaitable<std::string> websocket_exchange(std::uint16_t port, std::string first, std::string second) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/ws/agent", asio::use_awaitable);
  std::string replies;
  for (const std::string& text : {first, second}) {
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    replies += beast::buffers_to_string(buffer.data()) + "\n";
  }
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  co_return replies;
}

// Remote write shares the address with the WebSocket path, which keeps its
// answers; other paths keep theirs, and without remote write its path is one
// of them.
TEST_F(DevBackendRemoteWrite, ServesBesideTheWebSocketPath) {
  // Remote write and a WebSocket session are interleaved on the same port.
  start_receiver();
  const std::string auth = serialize(build_auth("agent-1", KEY, "0.1.0", "host-a", {"cpu"}));
  const std::string heartbeat = serialize(build_heartbeat("agent-1", 12.5));
  EXPECT_EQ(send(write_request(snappy_block(protoc_encode(series_text(UP_A, {{1000, 1}}))))).status, 204u);
  // The auth with KEY is answered with auth_ok and a heartbeat interval of 10. The heartbeat is
  // answered with heartbeat_ack.
  EXPECT_EQ(run(websocket_exchange(backend_->port(), auth, heartbeat)),
            "{\"type\":\"auth_ok\",\"heartbeat_interval_sec\":10}\n{\"type\":\"heartbeat_ack\"}\n");
  EXPECT_EQ(send(write_request(snappy_block(protoc_encode(series_text(UP_A, {{2000, 1}}))))).status, 204u);
  // The session counts as accepted, and the requests on either side of it are counted as remote
  // writes.
  EXPECT_EQ(backend_->sessions_accepted(), 1u);
  EXPECT_EQ(backend_->remote_write_requests(), 2u);

  // A remote-write body sent to another path is refused with 404 and is not counted as a write.
  EXPECT_EQ(send(write_request(snappy_block(protoc_encode(series_text(UP_A, {{3000, 1}}))), "/api/v1/read")).status,
            404u);
  // A plain GET on the WebSocket path, without an upgrade, gets 426.
  Request plain_get{http::verb::get, "/ws/agent", 11};
  plain_get.set(http::field::host, "127.0.0.1");
  EXPECT_EQ(send(plain_get).status, 426u);
  EXPECT_EQ(backend_->remote_write_requests(), 2u);
  EXPECT_THAT(backend_->violations(), IsEmpty());
  EXPECT_THAT(summary_lines(), IsSupersetOf({"connection: refused /api/v1/read (404)",
                                             "connection: refused /ws/agent (426)"}));

  // start() without options leaves remote write off. It also clears the summary, so the only line
  // left is the refusal below.
  start();  // without remote write
  EXPECT_EQ(send(write_request(snappy_block(protoc_encode(series_text(UP_A, {{1000, 1}}))))).status, 404u);
  EXPECT_EQ(backend_->remote_write_requests(), 0u);
  EXPECT_THAT(summary_lines(), ElementsAre("connection: refused /api/v1/write (404)"));
}

TEST_F(DevBackendRemoteWrite, ReceivesOverTlsWhenTheBackendServesTls) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  // Makes a one-day self-signed certificate for localhost and 127.0.0.1. The backend serves it,
  // and the client trusts it as its only CA.
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 1 -keyout {} -out {} >/dev/null 2>&1",
      dorvane::testing::shell_quote(key), dorvane::testing::shell_quote(cert));
  ASSERT_EQ(std::system(command.c_str()), 0);
  BackendOptions options;
  options.remote_write = true;
  options.cert_file = cert;
  options.key_file = key;
  start(std::move(options));

  // The client verifies the peer and checks that the certificate names localhost, so the handshake
  // succeeds only against this certificate.
  ssl::context trusting(ssl::context::tls_client);
  trusting.load_verify_file(cert);
  trusting.set_verify_mode(ssl::verify_peer);
  trusting.set_verify_callback(ssl::host_name_verification("localhost"));
  const std::string body = snappy_block(protoc_encode(series_text(UP_A, {{1000, 1}})));
  auto over_tls = [](ssl::context& context, std::uint16_t port, std::string body) -> awaitable<Answer> {
    ssl::stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, context);
    co_await beast::get_lowest_layer(stream).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    // Sets SNI to localhost before the handshake.
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    beast::flat_buffer buffer;
    // Sends the same request that post() sends over plain TCP, here over the TLS stream.
    co_return co_await post(stream, buffer, write_request(std::move(body)));
  };
  EXPECT_EQ(run(over_tls(trusting, backend_->port(), body)).status, 204u);
  EXPECT_THAT(backend_->remote_write_series().at(UP_A), ElementsAre(Point{1000, 1}));
  // Plain HTTP gets no answer from a TLS backend.
  EXPECT_THROW(send(write_request(body)), boost::system::system_error);
  // Only the TLS request counts as a write.
  EXPECT_EQ(backend_->remote_write_requests(), 1u);
}

// Options are checked when the Backend is constructed. A failure status requires remote write and
// must be a non-success status below 600. 429 and remote write without a failure are accepted.
TEST(DevBackendRemoteWriteOptions, RefusesAFailureWithoutRemoteWriteOrOutOfRange) {
  asio::io_context io;
  struct Case {
    std::string name;
    bool remote_write;
    std::optional<int> failure;
    bool accepted;
  };
  const Case cases[] = {
      {"failure without remote write", false, 500, false},
      {"a success status", true, 204, false},
      {"beyond the statuses", true, 600, false},
      {"429", true, 429, true},
      {"remote write alone", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendOptions options;
    options.api_key = KEY;
    options.port = 0;
    options.remote_write = c.remote_write;
    options.remote_write_failure = c.failure;
    if (c.accepted) {
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // argument.
      EXPECT_NO_THROW((Backend{io, options}));
    } else {
      EXPECT_THROW((Backend{io, options}), BackendOptionError);
    }
  }
}

// The reader on bytes no encoder would make: each fault named with its
// offset, inside nested messages too.
TEST(DevBackendWriteRequestReader, NamesTheFirstFaultOfAMalformedMessage) {
  using namespace std::string_literals;
  // Eight zero bytes, enough for one complete fixed64 payload.
  const std::string eight_zeros(8, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"truncated varint", "\x0a"s, "truncated varint at byte 1"},
      {"length past the end", "\x0a\x05\x61\x62"s, "field 1 at byte 0: length 5 runs past the end of its message"},
      {"length past the end of a nested message", "\x0a\x02\x0a\x05\x0a\x00"s,
       "field 1 at byte 2: length 5 runs past the end of its message"},
      {"known field of another wire type", "\x08\x01"s, "WriteRequest.timeseries at byte 0 has wire type 0 (2 belongs)"},
      {"timestamp as fixed64", "\x0a\x0b\x12\x09\x11"s + eight_zeros,
       "Sample.timestamp at byte 4 has wire type 1 (0 belongs)"},
      {"value as varint", "\x0a\x04\x12\x02\x08\x01"s, "Sample.value at byte 4 has wire type 0 (1 belongs)"},
      {"label name as varint", "\x0a\x04\x0a\x02\x08\x01"s, "Label.name at byte 4 has wire type 0 (2 belongs)"},
      {"group wire type", "\x0b"s, "unsupported wire type 3 at byte 0"},
      {"field number 0", "\x02\x00"s, "field number 0 at byte 0 is out of range"},
      {"varint of 11 bytes", "\x10"s + std::string(9, '\xff') + "\x02"s, "varint of more than 64 bits at byte 1"},
      {"fixed64 cut short", "\x0a\x05\x12\x03\x09\x00\x00"s, "fixed64 field 1 at byte 4 runs past the end of its message"},
      {"fixed32 cut short", "\x1d\x00\x00"s, "fixed32 field 3 at byte 0 runs past the end of its message"},
      {"name not UTF-8", "\x0a\x05\x0a\x03\x0a\x01\xff"s, "Label.name at byte 6 is not UTF-8"},
      {"value not UTF-8", "\x0a\x06\x0a\x04\x12\x02\x61\xc3"s, "Label.value at byte 7 is not UTF-8"},
  };
  // Every case must throw WriteRequestError with exactly the expected text. Returning normally
  // counts as a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_write_request(c.bytes);
      ADD_FAILURE() << "read without a fault";
    } catch (const WriteRequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The largest varint there is, unknown fields of each wire type, and an
  // empty message.
  const std::string unknown_fields = "\x10"s + std::string(9, '\xff') + "\x01"s + "\x19"s + eight_zeros +
                                     "\x22\x01\x00"s + "\x2d\x00\x00\x00\x00"s;
  // Fields the reader does not know are skipped whatever their wire type, leaving no series
  // behind.
  EXPECT_THAT(parse_write_request(unknown_fields).timeseries, IsEmpty());
  // An empty body is a valid, empty WriteRequest.
  EXPECT_THAT(parse_write_request("").timeseries, IsEmpty());
  // show_labels escapes the double quote, the backslash and the line break. It writes a byte that
  // is not valid UTF-8 as \xc3, and it keeps an empty value as "".
  EXPECT_EQ(show_labels({{"a", "x\"y\\z\n\xc3"}, {"b", ""}}), R"({a="x\"y\\z\n\xc3",b=""})");
}

TEST(DevBackendRemoteWriteSummary, SitsBeforeTheChecksInTheClosingSummary) {
  // The remote-write totals come after the sessions line and before the frame-check count. Each
  // violation is listed under that count, indented by two spaces.
  EXPECT_THAT(closing_summary({}, 0, 0, {"remote write check: no User-Agent header"},
                              "remote write: 1 request (204 1), 1 sample in 1 series"),
              ElementsAre("frames: 0", "samples: 0", "seq: none", "sessions: 0 accepted, 0 rejected",
                          "remote write: 1 request (204 1), 1 sample in 1 series", "frame checks: 1 violation",
                          "  remote write check: no User-Agent header"));
  // A receiver that has had no requests reports zero requests and no sample counts.
  EXPECT_EQ(RemoteWriteReceiver().summary(), "remote write: 0 requests");
}

}  // namespace
}  // namespace dorvane::devbackend
