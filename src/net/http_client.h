// A small HTTP/1.1 client for one origin: one request at a time over a kept
// connection (plain or TLS, verified as every connection of the agent is),
// opened again when the peer has closed it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/http_url.h"

namespace dorvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned status = 0;
  std::string body;         // up to HttpClient::Options::max_body_bytes
  std::string retry_after;  // the Retry-After header as sent, "" without one
};

class HttpClient {
 public:
  struct Options {
    HttpUrl url;
    double timeout_sec = 30.0;  // of one request: connecting, sending and the whole answer
    std::size_t max_body_bytes = 1 << 20;
  };

  HttpClient(asio::any_io_executor executor, Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to the URL with `headers` (Host and Content-Length are set
  // here). A kept connection the peer closed while idle is replaced and the
  // request sent once more. Any status is an answer; throws
  // boost::system::system_error for a fault of the network, of TLS or of the
  // answer, and for the time-out.
  Task<HttpResponse> post(const HttpHeaders& headers, std::string body);
  // Drops the kept connection.
  void close();

  const HttpUrl& url() const { return options_.url; }

 private:
  struct Stream;
  Task<HttpResponse> exchange(const HttpHeaders& headers, const std::string& body);

  asio::any_io_executor executor_;
  Options options_;
  std::unique_ptr<Stream> stream_;
};

// Sends one request body with the given headers and returns the answer.
using PostRequest = std::function<Task<HttpResponse>(const HttpHeaders&, std::string)>;
// A PostRequest for the URL of `options`: one HttpClient, made on the
// executor of its first call and kept for every later one.
using MakePost = std::function<PostRequest(HttpClient::Options)>;
PostRequest http_post(HttpClient::Options options);

// The Authorization value of HTTP basic auth: "Basic " and the base64 of
// "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace dorvane
