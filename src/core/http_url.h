// An http:// or https:// URL taken apart for a client that connects to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

struct HttpUrl {
  bool tls = false;        // https
  std::string host;        // a name or an address; an IPv6 address without its brackets
  std::uint16_t port = 0;  // as written, else 80 or 443
  std::string target;      // the path and query ("/" when the URL has none)

  // "host:port" as the Host header wants it ("[::1]:9090" for IPv6; the
  // port left out where it is the scheme's own).
  std::string host_header() const;
};

// `url` taken apart, or why not: a scheme other than http or https, no host,
// credentials before the host (they belong in the settings made for them),
// a port that is not 1 to 65535, a fragment, spaces or control characters.
struct HttpUrlResult {
  std::optional<HttpUrl> url;
  std::string problem;
};
HttpUrlResult parse_http_url(std::string_view url);

}  // namespace dorvane
