// Remote-write requests for the development backend's tests: messages
// encoded by the protobuf compiler (protoc, a child process) from protobuf
// text format, compressed with libsnappy, and posted over a real HTTP
// connection.
#pragma once

#include <snappy.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "test_support.h"

namespace dorvane::devbackend::rw_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The bits of the stale marker, the NaN that ends a series.
inline constexpr std::uint64_t STALE_NAN_BITS = 0x7ff0000000000002ULL;

inline bool have_protoc() { return std::system("command -v protoc >/dev/null 2>&1") == 0; }

// `text` (protobuf text format) as protoc encodes the message `message` of
// the schema `proto_file` in `proto_dir`; the fixture schema by default.
inline std::string protoc_encode(const std::string& text, const std::string& proto_dir = DORVANE_FIXTURES_DIR,
                                 const std::string& proto_file = "remote_write.proto",
                                 const std::string& message = "prometheus.WriteRequest") {
  dorvane::testing::TempDir dir;
  const std::string in = dir.write("request.txt", text);
  const std::string command = fmt::format(
      "protoc --encode={} --proto_path={} {} <{} >{} 2>{}", message, dorvane::testing::shell_quote(proto_dir),
      dorvane::testing::shell_quote(proto_file), dorvane::testing::shell_quote(in),
      dorvane::testing::shell_quote(dir.file("out")), dorvane::testing::shell_quote(dir.file("err")));
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("protoc --encode failed: " + dorvane::testing::read_file(dir.file("err")));
  }
  return dorvane::testing::read_file(dir.file("out"));
}

// One series in protobuf text format; each point a (timestamp, value).
inline std::string series_text(const std::vector<std::pair<std::string, std::string>>& labels,
                               const std::vector<std::pair<std::int64_t, double>>& points) {
  std::string text = "timeseries {\n";
  for (const auto& [name, value] : labels) text += fmt::format("  labels {{ name: \"{}\" value: \"{}\" }}\n", name, value);
  for (const auto& [timestamp, value] : points) {
    text += fmt::format("  samples {{ value: {} timestamp: {} }}\n", value, timestamp);
  }
  return text + "}\n";
}

// The encoded message with the one double `placeholder` (a Sample's value,
// field 1 as fixed64) replaced by the stale marker, which text format cannot
// write.
inline std::string with_stale_marker(std::string message, double placeholder) {
  auto bytes_of = [](std::uint64_t bits) {
    std::string out(1, '\x09');
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
  };
  const std::string from = bytes_of(std::bit_cast<std::uint64_t>(placeholder));
  const auto at = message.find(from);
  if (at == std::string::npos || message.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("the placeholder value is not in the message exactly once");
  }
  return message.replace(at, from.size(), bytes_of(STALE_NAN_BITS));
}

inline std::string snappy_block(std::string_view bytes) {
  std::string out;
  snappy::Compress(bytes.data(), bytes.size(), &out);
  return out;
}

// CRC-32C (Castagnoli), bit by bit.
inline std::uint32_t crc32c(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// `bytes` in snappy's framed format: the stream identifier, then one
// compressed chunk with the masked CRC-32C of its data.
inline std::string snappy_framed(std::string_view bytes) {
  const std::uint32_t crc = crc32c(bytes);
  const std::uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
  const std::string compressed = snappy_block(bytes);
  std::string chunk;
  for (int i = 0; i < 4; ++i) chunk += static_cast<char>((masked >> (8 * i)) & 0xff);
  chunk += compressed;
  std::string out("\xff\x06\x00\x00sNaPpY", 10);
  out += '\x00';
  for (int i = 0; i < 3; ++i) out += static_cast<char>((chunk.size() >> (8 * i)) & 0xff);
  return out + chunk;
}

using Request = http::request<http::string_body>;

// A remote-write request with the protocol's headers around `body`.
inline Request write_request(std::string body, std::string_view target = "/api/v1/write") {
  Request request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_encoding, "snappy");
  request.set(http::field::content_type, "application/x-protobuf");
  request.set("X-Prometheus-Remote-Write-Version", "0.1.0");
  request.set(http::field::user_agent, "dorvane-agent/test");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

struct Answer {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> retry_after;
  bool keep_alive = false;
};

template <typename Stream>
asio::awaitable<Answer> post(Stream& stream, beast::flat_buffer& buffer, Request request) {
  co_await http::async_write(stream, request, asio::use_awaitable);
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  Answer answer;
  answer.status = response.result_int();
  answer.body = response.body();
  if (auto it = response.find(http::field::retry_after); it != response.end()) {
    answer.retry_after = std::string(it->value());
  }
  answer.keep_alive = response.keep_alive();
  co_return answer;
}

inline asio::awaitable<std::unique_ptr<beast::tcp_stream>> connect_http(std::uint16_t port) {
  auto stream = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
  co_await stream->async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 asio::use_awaitable);
  co_return stream;
}

// One request on a connection of its own.
inline asio::awaitable<Answer> post_once(std::uint16_t port, Request request) {
  auto stream = co_await connect_http(port);
  beast::flat_buffer buffer;
  co_return co_await post(*stream, buffer, std::move(request));
}

}  // namespace dorvane::devbackend::rw_testing
