#include "net/http_client.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "net/tls_client.h"

namespace dorvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpClient::Stream {
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  bool used = false;  // a request was answered on it

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

namespace {

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

template <typename AsyncStream>
Task<HttpResponse> send_and_read(AsyncStream& stream, beast::flat_buffer& buffer,
                                 http::request<http::string_body>& request, std::size_t max_body_bytes,
                                 bool& keep_alive) {
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) throw boost::system::system_error(write_error);
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body_bytes);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) throw boost::system::system_error(read_error);
  auto& response = parser.get();
  keep_alive = response.keep_alive();
  HttpResponse answer;
  answer.status = response.result_int();
  answer.retry_after = std::string(response[http::field::retry_after]);
  answer.body = std::move(response.body());
  co_return answer;
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

void HttpClient::close() {
  if (!stream_) return;
  boost::system::error_code ignored;
  stream_->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_->lowest().close();
  stream_.reset();
}

Task<HttpResponse> HttpClient::post(const HttpHeaders& headers, std::string body) {
  // A connection kept from an earlier request may have been closed by the
  // peer meanwhile; that shows only now. Such a failure earns one retry on a
  // fresh connection; a failure of a fresh one is the answer.
  for (bool retry = stream_ && stream_->used;; retry = false) {
    std::exception_ptr failure;
    HttpResponse answer;
    try {
      answer = co_await exchange(headers, body);
    } catch (const boost::system::system_error&) {
      failure = std::current_exception();
    }
    if (!failure) co_return answer;
    close();
    if (!retry || co_await cancellation_requested()) std::rethrow_exception(failure);
  }
}

Task<HttpResponse> HttpClient::exchange(const HttpHeaders& headers, const std::string& body) {
  const HttpUrl& url = options_.url;
  if (!stream_) {
    auto stream = std::make_unique<Stream>();
    tcp::resolver resolver(executor_);
    beast::tcp_stream* tcp_layer = nullptr;
    if (url.tls) {
      stream->tls = client_tls_context();
      stream->secure.emplace(executor_, *stream->tls);
      expect_peer(*stream->secure, url.host);
      tcp_layer = &beast::get_lowest_layer(*stream->secure);
    } else {
      stream->plain.emplace(executor_);
      tcp_layer = &*stream->plain;
    }
    tcp_layer->expires_after(seconds(options_.timeout_sec));
    auto [resolve_error, addresses] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                                      asio::as_tuple(asio::use_awaitable));
    if (resolve_error) throw boost::system::system_error(resolve_error);
    co_await connect_first(*tcp_layer, addresses);
    if (url.tls) co_await client_handshake(*stream->secure);
    stream_ = std::move(stream);
  }

  http::request<http::string_body> request{http::verb::post, url.target, 11};
  request.set(http::field::host, url.host_header());
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  request.keep_alive(true);

  Stream& stream = *stream_;
  stream.lowest().expires_after(seconds(options_.timeout_sec));
  bool keep_alive = false;
  HttpResponse answer;
  if (stream.secure) {
    answer = co_await send_and_read(*stream.secure, stream.buffer, request, options_.max_body_bytes, keep_alive);
  } else {
    answer = co_await send_and_read(*stream.plain, stream.buffer, request, options_.max_body_bytes, keep_alive);
  }
  stream.lowest().expires_never();
  stream.used = true;
  if (!keep_alive) close();
  co_return answer;
}

PostRequest http_post(HttpClient::Options options) {
  auto client = std::make_shared<std::unique_ptr<HttpClient>>();
  return [client, options = std::move(options)](const HttpHeaders& headers, std::string body) -> Task<HttpResponse> {
    if (!*client) *client = std::make_unique<HttpClient>(co_await asio::this_coro::executor, options);
    co_return co_await (*client)->post(headers, std::move(body));
  };
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  const std::string plain = std::string(user) + ":" + std::string(password);
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return "Basic " + encoded;
}

}  // namespace dorvane
