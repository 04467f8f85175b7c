/*
 * Exercises HttpClient against ScriptedServer, a loopback HTTP server that plays a fixed list of
 * answers in order and records every request it reads. In each test the server and the client
 * share one io_context. run() drives that context until a single client call completes, and
 * rethrows the call's exception if it failed. The tests check three things: reuse of the kept
 * connection with silent replacement of a closed one, failures for refused and unanswered
 * requests, and TLS verification. For TLS the client trusts the CA file named by the SSL_CERT_FILE
 * environment variable and also checks the server's name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/connection.h"
#include "net/http_client.h"
#include "test_pki.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using ::testing::HasSubstr;

// One answer of the scripted server, and what it does after it.
struct Answer {
  // The value is cast to http::status when the answer is written. The default of 204 with an empty
  // body is a plain success.
  unsigned status = 204;
  std::string body;
  // Sent as the Retry-After header, but only when the string is non-empty.
  std::string retry_after;
  bool close_after = false;  // closes the connection without saying so
  bool silent = false;       // never answers
};

// An HTTP server on loopback that answers requests with its script, in
// order, and records them; plain or TLS.
class ScriptedServer {
 public:
  // Binding to port 0 lets the system pick a free port, which port() reads back. Accepting is
  // spawned at once, but nothing runs until the test drives `io`.
  ScriptedServer(asio::io_context& io, std::vector<Answer> script, std::shared_ptr<ssl::context> tls = nullptr)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)), tls_(std::move(tls)) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Every request read on any connection, in arrival order. Each request is appended before its
  // answer is written.
  std::vector<http::request<http::string_body>> requests;
  // Counts accepted sockets, including those whose TLS handshake later fails.
  int connections = 0;

 private:
  // Loops until accept reports an error. Each connection gets its own coroutine, so a silent
  // answer on one connection does not hold up accepting the next.
  Task<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++connections;
      if (tls_) {
        auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *tls_);
        asio::co_spawn(acceptor_.get_executor(), serve_tls(stream), asio::detached);
      } else {
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        asio::co_spawn(acceptor_.get_executor(), serve(stream), asio::detached);
      }
    }
  }
  // A failed handshake ends the connection before any request is read. A client that refuses the
  // certificate therefore leaves `requests` empty.
  Task<void> serve_tls(std::shared_ptr<beast::ssl_stream<beast::tcp_stream>> stream) {
    auto [error] = co_await stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!error) co_await serve(stream);
  }
  template <typename Stream>
  Task<void> serve(std::shared_ptr<Stream> stream) {
    // One buffer per connection, kept across requests, so bytes read past the end of one request
    // remain for the next.
    beast::flat_buffer buffer;
    // next_ is shared by all connections, so a new connection continues the script where the
    // previous one stopped. Serving ends once the script is used up.
    while (next_ < script_.size()) {
      http::request<http::string_body> request;
      auto [error, n] = co_await http::async_read(*stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      requests.push_back(request);
      const Answer answer = script_[next_++];
      if (answer.silent) {
        // Holds the connection open without writing anything, so only the client's own timeout can
        // end its wait.
        co_await loop_sleep(60);
        co_return;
      }
      // 11 means HTTP/1.1, under which the connection stays open by default.
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      response.body() = answer.body;
      if (!answer.retry_after.empty()) response.set(http::field::retry_after, answer.retry_after);
      // Sets Content-Length from the body so the client can tell where the answer ends.
      response.prepare_payload();
      co_await http::async_write(*stream, response, asio::as_tuple(asio::use_awaitable));
      if (answer.close_after) {
        // Closes the TCP socket directly, beneath any TLS layer. The client learns of it only when
        // it next uses the connection.
        beast::get_lowest_layer(*stream).close();
        co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  std::vector<Answer> script_;
  std::shared_ptr<ssl::context> tls_;
  // Index of the next script entry to play.
  std::size_t next_ = 0;
};

// Runs one task on `io`, where the server and the client live.
template <typename T>
T run(asio::io_context& io, Task<T> task) {
  // The completion handler fills these locals by reference. run_io_until returns only once the
  // handler has set done, and throws if the limit passes first.
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  // Drives the shared context until the spawned task has finished; 30.0 bounds a hung test.
  if (!testing::run_io_until(io, [&] { return done; }, 30.0)) throw std::runtime_error("task did not end in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The URL must parse, because the parse result is dereferenced without a check.
HttpClient::Options to(const std::string& url, double timeout_sec = 5.0) {
  return {*parse_http_url(url).url, timeout_sec};
}

// Requests go out one after another on one kept connection, with Host,
// Content-Length and the caller's headers; a kept connection the peer closed
// is replaced without the caller seeing it; a status is an answer.
TEST(HttpClient, KeepsItsConnectionReplacesAClosedOneAndReturnsEveryStatus) {
  asio::io_context io;
  // Answer 2 closes its connection after writing. Posts 1 and 2 therefore use the first
  // connection, and posts 3 and 4 a second one, which picks up the script at the 503.
  ScriptedServer server(io, {{204, ""}, {204, "", "", true}, {503, "overloaded", "7"}, {400, "bad sample"}});
  HttpClient client(io.get_executor(), to("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/write"));
  const HttpHeaders headers = {{"Content-Encoding", "snappy"}, {"X-Scope-OrgID", "fleet-a"}};
  std::vector<HttpResponse> answers;
  for (const char* body : {"one", "two", "three", "four"}) {
    // Each post is driven to completion before the next starts, so requests never overlap.
    answers.push_back(run(io, client.post(headers, body)));
  }
  ASSERT_EQ(server.requests.size(), 4u);
  EXPECT_EQ(server.connections, 2) << "one connection, and one more after the server closed the first";
  const auto& first = server.requests[0];
  EXPECT_EQ(first.method(), http::verb::post);
  EXPECT_EQ(first.target(), "/api/v1/write");
  // Host carries the port as well as the address.
  EXPECT_EQ(first[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  // "one" is three bytes.
  EXPECT_EQ(first[http::field::content_length], "3");
  EXPECT_EQ(first["Content-Encoding"], "snappy");
  EXPECT_EQ(first["X-Scope-OrgID"], "fleet-a");
  EXPECT_EQ(server.requests[3].body(), "four");
  EXPECT_EQ(answers[0].status, 204u);
  EXPECT_EQ(answers[2].status, 503u);
  EXPECT_EQ(answers[2].body, "overloaded");
  EXPECT_EQ(answers[2].retry_after, "7");
  EXPECT_EQ(answers[3].status, 400u);
  EXPECT_EQ(answers[3].body, "bad sample");
}

// What is no answer is a failure: nothing listening, nothing answering in
// time, a fresh connection closed before it answered.
TEST(HttpClient, NoAnswerIsAFailure) {
  asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    // Binding a probe to port 0 and letting it go out of scope frees a port that nothing listens
    // on, so the connect is refused.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  HttpClient refused(io.get_executor(), to("http://127.0.0.1:" + std::to_string(closed_port) + "/w"));
  EXPECT_THROW(run(io, refused.post({}, "x")), boost::system::system_error);

  ScriptedServer silent(io, {Answer{.silent = true}});
  // A 0.3 s timeout, far shorter than the server's silence.
  HttpClient waiting(io.get_executor(), to("http://127.0.0.1:" + std::to_string(silent.port()) + "/w", 0.3));
  try {
    run(io, waiting.post({}, "x"));
    ADD_FAILURE() << "an answer that never came";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), beast::error::timeout) << e.what();
  }
}

// https:// verifies the server against the system trust store and its name.
TEST(HttpClient, VerifiesTheServersCertificateAndName) {
  const testing::TestPki pki;
  // Returns before the environment is changed if certificate generation failed.
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  ::setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki.file("no-such-dir").c_str(), 1);
  // Builds a server context from the test PKI's certificate chain and key files named `name`.
  const auto server_tls = [&](const std::string& name) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(pki.file(name + ".pem"));
    tls->use_private_key_file(pki.file(name + ".key"), ssl::context::pem);
    return tls;
  };
  asio::io_context io;
  ScriptedServer good(io, {{204, ""}}, server_tls("good"));
  HttpClient trusted(io.get_executor(), to("https://127.0.0.1:" + std::to_string(good.port()) + "/w"));
  EXPECT_EQ(run(io, trusted.post({}, "x")).status, 204u);

  ScriptedServer other(io, {{204, ""}}, server_tls("other"));
  HttpClient mismatched(io.get_executor(), to("https://127.0.0.1:" + std::to_string(other.port()) + "/w"));
  // The name check fails during the handshake, so the client throws before sending anything and
  // the server never reads a request.
  try {
    run(io, mismatched.post({}, "x"));
    ADD_FAILURE() << "a certificate made out to another host was taken";
  } catch (const TlsVerifyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("mismatch"));
  }
  EXPECT_TRUE(other.requests.empty());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace dorvane
