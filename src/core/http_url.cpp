/*
 * Takes an http or https URL apart into a TLS flag, host, port and request target, and rebuilds a
 * Host header value from them. Parsing refuses rather than repairs. Each failure returns no URL
 * and a problem text phrased as a clause about the URL.
 */
#include "core/http_url.h"

#include <fmt/format.h>

namespace dorvane {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string HttpUrl::host_header() const {
  // Any colon marks an IPv6 host, which gets its brackets back. Host ::1 on port 9090 gives
  // "[::1]:9090", while https on port 443 gives the bare host.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port == (tls ? 443 : 80)) return shown;
  return fmt::format("{}:{}", shown, port);
}

HttpUrlResult parse_http_url(std::string_view url) {
  const auto fail = [](std::string problem) { return HttpUrlResult{std::nullopt, std::move(problem)}; };
  for (const char c : url) {
    // Bytes up to 0x20, the space included, and DEL are refused; bytes above 0x7f pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("it holds a space or a control character");
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail("it has no scheme (write http:// or https://)");
  const std::string scheme = lower(url.substr(0, colon));
  HttpUrl out;
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return fail(fmt::format("the scheme {} is neither http nor https", scheme));
  }
  std::string_view rest = url.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return fail("it has a fragment (#...)");
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // An '@' anywhere in the authority is refused, even when it is not followed by credentials.
  if (authority.find('@') != std::string_view::npos) {
    return fail("it holds credentials; put them in bearer_token or basic_auth");
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.substr(0, 1) == "[") {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("its IPv6 host has no closing bracket");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // After the closing bracket only ":port" may follow.
      if (after.front() != ':') return fail("text follows its IPv6 host");
      port = after.substr(1);
      if (port.empty()) return fail("its port is empty");
    }
  } else if (const auto at = authority.rfind(':'); at != std::string_view::npos) {
    host = authority.substr(0, at);
    port = authority.substr(at + 1);
    if (port.empty()) return fail("its port is empty");
  }
  if (host.empty()) return fail("it has no host");
  out.host = std::string(host);
  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    for (const char c : port) {
      // value is at most 65535 before each multiply, so it cannot wrap. "700000" fails at its
      // sixth digit. "70000" ends the loop and is caught below. Leading zeros pass, so "0080"
      // gives 80.
      if (c < '0' || c > '9' || value > 65535) return fail("its port is not a number from 1 to 65535");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("its port is not a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(value);
  }
  // A query-only target gets a leading slash; a missing one becomes "/".
  out.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return {std::move(out), ""};
}

}  // namespace dorvane
