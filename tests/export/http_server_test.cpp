// The exporter's HTTP endpoint on real loopback sockets: the server runs on an
// event loop of its own thread, the test speaks HTTP to it with blocking
// Beast clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <cerrno>
#include <sys/time.h>
#include <zlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "export/http_server.h"
#include "test_pki.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Prometheus 2.42's own Accept header.
constexpr const char* PROMETHEUS_ACCEPT =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// Given as the configured hash only in tests that replace check_password, so the server treats it
// as an opaque string that the test's own checker compares with.
constexpr const char* FAKE_HASH = "$2b$04$abcdefghijklmnopqrstuuN2k6v1bIuYcGjE7g5pQm8tTq1W1m5Ce";

// Each format gets a body the tests can recognise. The OpenMetrics one is short and ends in "#
// EOF". The text one is 200 near-identical lines numbered 0 to 199. That is why RoutesAndMethods
// looks for n="199", and why the gzip test can expect the compressed body to be smaller.
std::string body_for(ExpositionFormat format) {
  if (format == ExpositionFormat::openmetrics) return "# TYPE up gauge\nup 1\n# EOF\n";
  std::string text;
  for (int i = 0; i < 200; ++i) text += "dorvane_test_series{n=\"" + std::to_string(i) + "\"} 1\n";
  return text;
}

// Decompresses in a single inflate call. Window bits 15 + 16 tell zlib to expect a gzip header and
// trailer rather than a raw zlib stream. The output buffer is 1 MiB, enough for the roughly 7 KB
// text body. Anything larger would not reach Z_STREAM_END, and the expectation below would fail.
std::string gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  // Trims the unused zero bytes, leaving exactly what inflate produced.
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(status, Z_STREAM_END);
  return out;
}

// A server on its own event loop thread.
class Running {
 public:
  // The order matters: the server is built on io_'s executor, its serve coroutine is queued, and
  // only then does the thread start running the loop. The render callback counts every call, so
  // tests can tell which requests actually rendered. renders_ is atomic because it is incremented
  // on the loop thread and read on the test thread.
  explicit Running(HttpServer::Options options) {
    server_.emplace(io_.get_executor(), std::move(options), [this](ExpositionFormat format) {
      ++renders_;
      return body_for(format);
    });
    asio::co_spawn(io_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The loop is stopped and its thread joined before the server is reset, so no handler can still
  // be touching the server when it is destroyed.
  ~Running() {
    io_.stop();
    thread_.join();
    server_.reset();
  }
  // Tests bind to port 0, so this is the only way to learn which port the kernel picked.
  std::uint16_t port() const { return server_->local_port(); }
  int renders() const { return renders_; }

 private:
  asio::io_context io_;
  std::optional<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> renders_{0};
};

HttpServer::Options loopback() {
  HttpServer::Options options;
  options.host = "127.0.0.1";
  options.port = 0;
  return options;
}

// A blocking client connection; every read gives up after a few seconds, so
// a server that never answers fails the test instead of hanging it.
class Client {
 public:
  // Connects synchronously, then sets a five-second SO_RCVTIMEO directly on the native socket.
  // This is the limit closed_by_server relies on.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // Writes the bytes exactly as given. Tests use it for requests the Beast serializer would not
  // produce: oversized heads, bodies on a GET, or half a request.
  void send_raw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads one response; nullopt when the server closed the connection (or reset it) first.
  std::optional<http::response<http::string_body>> read(bool head = false) {
    // skip(head) tells the parser that a HEAD response has no body despite its Content-Length;
    // without it, the read would wait for body bytes that never come. buffer_ is a member, so any
    // bytes read past one response are kept for the next read.
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(1 << 24);
    beast::error_code error;
    http::read(socket_, buffer_, parser, error);
    if (error) return std::nullopt;
    return parser.release();
  }

  // version 11 means HTTP/1.1 and 10 means HTTP/1.0. The Host header is set first, and a
  // caller-supplied field of the same name replaces it.
  std::optional<http::response<http::string_body>> request(
      http::verb method, const std::string& target, const std::vector<std::pair<http::field, std::string>>& fields = {},
      int version = 11) {
    http::request<http::empty_body> req{method, target, version};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [field, value] : fields) req.set(field, value);
    http::write(socket_, req);
    return read(method == http::verb::head);
  }

  // True when the server ends the connection without sending anything more.
  // A plain recv, so that the socket's own read limit applies: after it, false.
  bool closed_by_server() {
    // Bytes already buffered mean the server did send more, so the answer is false without
    // touching the socket. recv returning 0 is an orderly close, and ECONNRESET is a reset. A
    // received byte or a timeout error gives false.
    if (buffer_.size() > 0) return false;
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Runs nine requests on one keep-alive connection. Each checks the status, the content type where
// one is given, and a piece of the body.
TEST(ExporterHttp, RoutesAndMethods) {
  Running server(loopback());
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string content_type;  // empty: not checked
    std::string body_part;
  };
  const Case cases[] = {
      {http::verb::get, "/metrics", 200, std::string(TEXT_CONTENT_TYPE), "dorvane_test_series{n=\"199\"} 1\n"},
      {http::verb::get, "/metrics?debug=1", 200, std::string(TEXT_CONTENT_TYPE), "dorvane_test_series"},
      {http::verb::get, "/", 200, "text/html; charset=utf-8", "<a href=\"/metrics\">"},
      {http::verb::get, "/metrics/", 404, "", "Not Found"},
      {http::verb::get, "/favicon.ico", 404, "", "Not Found"},
      {http::verb::post, "/nowhere", 404, "", "Not Found"},
      {http::verb::post, "/metrics", 405, "", "Method Not Allowed"},
      {http::verb::put, "/", 405, "", "Method Not Allowed"},
      {http::verb::delete_, "/metrics", 405, "", "Method Not Allowed"},
  };
  Client client(server.port());  // one connection for all: each answer keeps it open
  for (const auto& c : cases) {
    const auto response = client.request(c.method, c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->result_int(), c.status) << c.target;
    if (!c.content_type.empty()) {
      EXPECT_EQ((*response)[http::field::content_type], c.content_type) << c.target;
    }
    EXPECT_THAT(response->body(), HasSubstr(c.body_part)) << c.target;
    // Every 405 answer must name the methods the server does allow.
    if (c.status == 405) {
      EXPECT_EQ((*response)[http::field::allow], "GET, HEAD") << c.target;
    }
  }
  // Both GET /metrics variants render. The trailing-slash path, the 404s and the 405 on /metrics
  // do not.
  EXPECT_EQ(server.renders(), 2);  // only the scrapes render
}

// Content-Length on the HEAD answer must match the byte length of the GET body, while no body
// bytes follow.
TEST(ExporterHttp, HeadGivesTheHeadersOfGetWithoutABody) {
  Running server(loopback());
  Client client(server.port());
  const auto got = client.request(http::verb::get, "/metrics");
  const auto head = client.request(http::verb::head, "/metrics");
  ASSERT_TRUE(got && head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(got->body().size()));
  EXPECT_EQ((*head)[http::field::content_type], TEXT_CONTENT_TYPE);
  EXPECT_TRUE(head->body().empty());
  // The connection is still in step: no stray body bytes sit before the next answer.
  const auto after = client.request(http::verb::get, "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 200u);
}

// Three renders for three requests show that each scrape on a kept-alive connection renders
// afresh.
TEST(ExporterHttp, KeepAliveServesManyRequestsOnOneConnection) {
  Running server(loopback());
  Client client(server.port());
  for (int i = 0; i < 3; ++i) {
    const auto response = client.request(http::verb::get, "/metrics");
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_TRUE(response->keep_alive());
  }
  EXPECT_EQ(server.renders(), 3);
  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  Client old(server.port());
  // An HTTP/1.0 request carrying no Connection header defaults to close, so the server must answer
  // once and then end the connection.
  const auto response = old.request(http::verb::get, "/metrics", {}, 10);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_TRUE(old.closed_by_server());
}

// The table covers several rules. The type match ignores case. Parameters after the type are
// tolerated. An OpenMetrics version other than 1.0.0 or 0.0.1 falls back to text. A higher q wins,
// and q=0 excludes a type. An unknown type such as protobuf is passed over even at a higher q. An
// empty or wildcard Accept header gives text.
TEST(ExporterHttp, NegotiatesTheFormatAsPrometheusDoes) {
  struct Case {
    std::string accept;
    ExpositionFormat format;
  };
  const Case cases[] = {
      {PROMETHEUS_ACCEPT, ExpositionFormat::openmetrics},
      {"", ExpositionFormat::text},
      {"*/*", ExpositionFormat::text},
      {"text/plain;version=0.0.4;q=0.5,*/*;q=0.1", ExpositionFormat::text},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", ExpositionFormat::openmetrics},
      {"application/openmetrics-text;version=0.0.1", ExpositionFormat::openmetrics},
      {"Application/OpenMetrics-Text", ExpositionFormat::openmetrics},
      {"application/openmetrics-text;version=2.0.0", ExpositionFormat::text},  // a version not spoken
      {"text/plain;q=0.9,application/openmetrics-text;q=0.5", ExpositionFormat::text},
      {"text/plain;q=0.5,application/openmetrics-text;q=0.9", ExpositionFormat::openmetrics},
      {"application/openmetrics-text;q=0,text/plain", ExpositionFormat::text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "application/openmetrics-text;version=1.0.0;q=0.5",
       ExpositionFormat::openmetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_format(c.accept), c.format) << c.accept;

  // End to end, Prometheus's own header must get the OpenMetrics content type and the OpenMetrics
  // body.
  Running server(loopback());
  Client client(server.port());
  const auto open_metrics = client.request(http::verb::get, "/metrics", {{http::field::accept, PROMETHEUS_ACCEPT}});
  ASSERT_TRUE(open_metrics);
  EXPECT_EQ((*open_metrics)[http::field::content_type], OPENMETRICS_CONTENT_TYPE);
  EXPECT_EQ(open_metrics->body(), body_for(ExpositionFormat::openmetrics));
}

// "*" counts as accepting gzip, the coding name ignores case, and an explicit q=0 refuses it even
// though gzip is named.
TEST(ExporterHttp, AnswersGzipWhenAsked) {
  struct Case {
    std::string accept_encoding;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},  {"deflate, gzip;q=0.5", true}, {"*", true},  {"GZIP", true},
      {"gzip;q=0", false}, {"identity", false},      {"", false}, {"deflate, br", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.accept_encoding), c.gzip) << c.accept_encoding;

  // The compressed answer must be smaller than the 200-line text body and must inflate back to it
  // exactly.
  Running server(loopback());
  Client client(server.port());
  const auto zipped = client.request(http::verb::get, "/metrics", {{http::field::accept_encoding, "gzip"}});
  ASSERT_TRUE(zipped);
  EXPECT_EQ((*zipped)[http::field::content_encoding], "gzip");
  const std::string expected = body_for(ExpositionFormat::text);
  EXPECT_LT(zipped->body().size(), expected.size());
  EXPECT_EQ(gunzip(zipped->body()), expected);
  const auto plain = client.request(http::verb::get, "/metrics", {{http::field::accept_encoding, "gzip;q=0"}});
  ASSERT_TRUE(plain);
  // Beast's operator[] returns an empty string for a missing field, so this asserts that no
  // Content-Encoding header was sent at all.
  EXPECT_EQ((*plain)[http::field::content_encoding], "");
  EXPECT_EQ(plain->body(), expected);
}

// The request head is 54 bytes plus the filler: 23 for the request line, 17 for Host, 10 for the
// field name and 4 for the closing CRLFs. So 7054 bytes must pass and 9054 must get 431. The 64
// KiB case checks that a head far over the limit still gets a 431 answer rather than only a
// dropped connection. Each case uses a fresh client, because a 431 ends the connection.
TEST(ExporterHttp, RequestHeadOverTheLimitGets431AndTheConnectionCloses) {
  Running server(loopback());
  struct Case {
    std::size_t filler;
    unsigned status;
    bool closes;
  };
  const Case cases[] = {{7000, 200, false}, {9000, 431, true}, {64 * 1024, 431, true}};
  for (const auto& c : cases) {
    Client client(server.port());
    client.send_raw("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(c.filler, 'x') +
                    "\r\n\r\n");
    const auto response = client.read();
    ASSERT_TRUE(response) << c.filler;
    EXPECT_EQ(response->result_int(), c.status) << c.filler;
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server()) << c.filler;
    }
  }
}

// A GET with a four-byte body gets 413, the connection is closed, and nothing is rendered.
TEST(ExporterHttp, ARequestWithABodyIsRefused) {
  Running server(loopback());
  Client client(server.port());
  client.send_raw("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody");
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 413u);
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(server.renders(), 0);
}

// Sixteen clients each get an answer and then stay idle on keep-alive. The seventeenth must then
// see a close well within its five-second read limit.
TEST(ExporterHttp, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  auto options = loopback();
  options.max_connections = 16;
  options.request_timeout_sec = 3600;  // the seventeenth is closed at once, not when its time is up
  Running server(options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    // An answer shows the connection was taken in.
    const auto response = clients.back()->request(http::verb::get, "/");
    ASSERT_TRUE(response) << i;
  }
  Client seventeenth(server.port());
  EXPECT_TRUE(seventeenth.closed_by_server());
  // Once one of the sixteen goes, a new connection is served again.
  clients.pop_back();
  EXPECT_TRUE(testing::eventually([&] {
    Client next(server.port());
    return next.request(http::verb::get, "/").has_value();
  }));
}

// A 0.2-second limit is set, so fractional seconds are accepted. One case sends nothing. The other
// sends a request head without its closing blank line.
TEST(ExporterHttp, ASlowClientIsCutAtTheRequestTimeLimit) {
  auto options = loopback();
  options.request_timeout_sec = 0.2;
  Running server(options);
  struct Case {
    std::string sent;  // the part of a request the client sends, then stalls
  };
  const Case cases[] = {{""}, {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"}};
  for (const auto& c : cases) {
    Client client(server.port());
    if (!c.sent.empty()) client.send_raw(c.sent);
    EXPECT_TRUE(client.closed_by_server()) << c.sent;  // the client's own read limit is 5 s
  }
  // After a complete request the limit starts again: an idle keep-alive connection is cut too.
  Client idle(server.port());
  ASSERT_TRUE(idle.request(http::verb::get, "/metrics"));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(server.renders(), 1);
}

// Binding happens in the constructor, which throws std::runtime_error naming host, port and cause.
// The first case reuses the port of a running server. The second uses a documentation-range
// address that no local interface holds. The third shows that host names are not resolved, only IP
// literals are accepted.
TEST(ExporterHttp, BindingFailureNamesTheAddressAndTheCause) {
  Running taken(loopback());
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1", taken.port(),
       "cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use"},
      {"192.0.2.1", 9559, "cannot listen on 192.0.2.1:9559: Cannot assign requested address"},
      {"localhost", 9559, "cannot listen on localhost:9559: not an IP address"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto options = loopback();
    options.host = c.host;
    options.port = c.port;
    try {
      HttpServer server(io.get_executor(), options, body_for);
      ADD_FAILURE() << "no failure for " << c.host;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An IPv6 address is shown in brackets.
  auto options = loopback();
  // Binding ::1 needs an IPv6 loopback interface on the machine running the test.
  options.host = "::1";
  HttpServer v6(io.get_executor(), options, body_for);
  EXPECT_EQ(v6.address(), "[::1]:" + std::to_string(v6.local_port()));
}

// The certificates are made once per test program that runs these tests,
// not at the start of every test program: making them takes a second.
class ExporterTls : public ::testing::Test {
 protected:
  // The PKI is created once for the whole suite, and deleted and nulled when the suite ends.
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Each test fails here with a clear message if certificate creation failed, instead of failing
  // later on missing files.
  void SetUp() override { ASSERT_TRUE(pki().ok()) << "openssl could not make the test certificates"; }
  static const testing::TestPki& pki() { return *pki_; }

 private:
  static testing::TestPki* pki_;
};
testing::TestPki* ExporterTls::pki_ = nullptr;

// The client trusts only the test CA, and sends and verifies the name "localhost" while connecting
// to 127.0.0.1. The handshake therefore passes only if good.pem is valid for localhost and chains
// to that CA. The five-second expiry bounds the connect-phase handshake and the reads.
TEST_F(ExporterTls, ServesHttpsOnly) {
  auto options = loopback();
  options.tls_cert_file = pki().file("good.pem");
  options.tls_key_file = pki().file("good.key");
  Running server(options);

  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(pki().file("ca.pem"));
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  ::SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(ssl::host_name_verification("localhost"));
  beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), server.port()});
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  stream.handshake(ssl::stream_base::client);
  for (int i = 0; i < 2; ++i) {  // keep-alive over TLS too
    http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), body_for(ExpositionFormat::text));
  }

  // Plain HTTP to the same port gets no HTTP answer.
  Client plain(server.port());
  plain.send_raw("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_FALSE(plain.read().has_value());
  EXPECT_EQ(server.renders(), 2);
}

// There are three failures: a certificate file that does not exist, a key path pointing at a
// certificate file, and a key that does not match the certificate. The last two are both reported
// as key errors naming the key path. StartsWith leaves room for detail after the file name.
TEST_F(ExporterTls, UnloadableCertificateOrKeyIsNamed) {
  struct Case {
    std::string cert;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {pki().file("missing.pem"), pki().file("good.key"), "cannot load the TLS certificate " + pki().file("missing.pem")},
      {pki().file("good.pem"), pki().file("good.pem"), "cannot load the TLS key " + pki().file("good.pem")},
      {pki().file("good.pem"), pki().file("other.key"), "cannot load the TLS key " + pki().file("other.key")},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto options = loopback();
    options.tls_cert_file = c.cert;
    options.tls_key_file = c.key;
    try {
      HttpServer server(io.get_executor(), options, body_for);
      ADD_FAILURE() << "no failure for " << c.cert << " " << c.key;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
}

// EVP_EncodeBlock writes unbroken base64 plus a terminating NUL and returns the length without it.
// The buffer holds 4 * ceil(n / 3) + 1 bytes. For "prometheus:s3cret", 17 bytes, that is 24
// characters plus the NUL.
std::string basic(const std::string& user_and_password) {
  std::string out(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(user_and_password.data()),
                                   static_cast<int>(user_and_password.size()));
  out.resize(static_cast<std::size_t>(size));
  return "Basic " + out;
}

// Makes a real "$2b$" hash at cost 4, the lowest bcrypt cost, to keep the test fast. The result
// points into data, so it is copied into the returned std::string before data goes out of scope.
std::string real_bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  return hash;
}

// A longer password, an empty one and a malformed hash must each fail to match.
TEST(ExporterAuth, BcryptHashesAreCheckedWithLibcrypt) {
  const std::string hash = real_bcrypt("s3cret");
  EXPECT_TRUE(bcrypt_matches("s3cret", hash));
  EXPECT_FALSE(bcrypt_matches("s3cret!", hash));
  EXPECT_FALSE(bcrypt_matches("", hash));
  EXPECT_FALSE(bcrypt_matches("s3cret", "$2b$04$not-a-hash"));
}

// The table shows the following. Each password is tied to its own user. A value with no colon, or
// with no valid base64, is refused. The scheme name ignores case, but a Bearer scheme is refused
// even with a valid credential. Every 401 must carry the realm challenge, and its body must not
// echo a hash.
TEST(ExporterAuth, BasicAuthAdmitsOnlyAConfiguredUserWithTheRightPassword) {
  WorkerPool pool;
  auto options = loopback();
  options.basic_auth_users = {{"prometheus", real_bcrypt("s3cret")}, {"grafana", real_bcrypt("other")}};
  options.pool = &pool;
  Running server(options);
  struct Case {
    std::optional<std::string> authorization;
    unsigned status;
  };
  const Case cases[] = {
      {std::nullopt, 401},
      {basic("prometheus:s3cret"), 200},
      {basic("grafana:other"), 200},
      {basic("prometheus:wrong"), 401},
      {basic("grafana:s3cret"), 401},  // another user's password
      {basic("nobody:s3cret"), 401},
      {basic("prometheus"), 401},  // no colon
      {"Basic !!!not-base64", 401},
      {"Bearer " + basic("prometheus:s3cret").substr(6), 401},
      {"basic " + basic("prometheus:s3cret").substr(6), 200},  // the scheme in any case
  };
  Client client(server.port());
  for (const auto& c : cases) {
    std::vector<std::pair<http::field, std::string>> fields;
    if (c.authorization) fields.emplace_back(http::field::authorization, *c.authorization);
    const auto response = client.request(http::verb::get, "/metrics", fields);
    ASSERT_TRUE(response) << c.authorization.value_or("(none)");
    EXPECT_EQ(response->result_int(), c.status) << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ((*response)[http::field::www_authenticate], "Basic realm=\"dorvane-agent\"");
      EXPECT_THAT(response->body(), ::testing::Not(HasSubstr("$2b$")));
    }
  }
  // The page and unknown paths are behind the same door.
  EXPECT_EQ(client.request(http::verb::get, "/")->result_int(), 401u);
  EXPECT_EQ(client.request(http::verb::get, "/x")->result_int(), 401u);
  // Only the three 200 answers rendered.
  EXPECT_EQ(server.renders(), 3);
}

// The clock and password checker are injected, so the test controls time and counts checks. Ten
// good scrapes cost one check. The two wrong ones are checked each time, bringing the count to 3,
// and the good credential is still served from memory. After 301 seconds, past the 300-second
// window, one new check is made and then remembered again, bringing the count to 4.
TEST(ExporterAuth, AVerifiedCredentialIsRememberedForAWhile) {
  WorkerPool pool;
  std::atomic<int> checks{0};
  std::atomic<double> now{1000.0};
  auto options = loopback();
  options.basic_auth_users = {{"prometheus", FAKE_HASH}};
  options.pool = &pool;
  options.credential_cache_sec = 300.0;
  options.clock = [&] { return now.load(); };
  options.check_password = [&](const std::string& password, const std::string& hash) {
    ++checks;
    return password == "s3cret" && hash == FAKE_HASH;
  };
  Running server(options);
  Client client(server.port());
  const auto scrape = [&](const std::string& credential) {
    return client.request(http::verb::get, "/metrics", {{http::field::authorization, basic(credential)}})
        ->result_int();
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(scrape("prometheus:s3cret"), 200u) << i;
  EXPECT_EQ(checks, 1);
  // A wrong password is never taken from the memory of the right one, and never remembered.
  EXPECT_EQ(scrape("prometheus:s3cret2"), 401u);
  EXPECT_EQ(scrape("prometheus:s3cret2"), 401u);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(scrape("prometheus:s3cret"), 200u);
  EXPECT_EQ(checks, 3);
  // Once the time is up, the next scrape checks again, and is remembered anew.
  now = 1000.0 + 301.0;
  EXPECT_EQ(scrape("prometheus:s3cret"), 200u);
  EXPECT_EQ(scrape("prometheus:s3cret"), 200u);
  EXPECT_EQ(checks, 4);
}

// The server is built here rather than through Running, so that the loop thread's id is known.
// Rendering must happen on that thread, and the password check on some other thread.
TEST(ExporterAuth, PasswordChecksRunOffTheEventLoop) {
  WorkerPool pool;
  std::atomic<std::thread::id> checked_on{};
  auto options = loopback();
  options.basic_auth_users = {{"prometheus", FAKE_HASH}};
  options.pool = &pool;
  options.check_password = [&](const std::string&, const std::string&) {
    checked_on = std::this_thread::get_id();
    return true;
  };
  std::atomic<std::thread::id> rendered_on{};
  asio::io_context io;
  HttpServer server(io.get_executor(), options, [&](ExpositionFormat format) {
    rendered_on = std::this_thread::get_id();
    return body_for(format);
  });
  asio::co_spawn(io, server.serve(), asio::detached);
  std::thread loop([&] { io.run(); });
  {
    Client client(server.local_port());
    const auto response =
        client.request(http::verb::get, "/metrics", {{http::field::authorization, basic("prometheus:x")}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
  }
  // The id is read before join, because a joined std::thread reports a default id.
  const std::thread::id loop_id = loop.get_id();
  io.stop();
  loop.join();
  EXPECT_EQ(rendered_on.load(), loop_id);
  EXPECT_NE(checked_on.load(), std::thread::id{});
  EXPECT_NE(checked_on.load(), loop_id);
}

}  // namespace
}  // namespace dorvane
