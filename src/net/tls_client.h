// The client side of every connection the agent opens: TCP to the first
// address that answers, and TLS (1.2 at the least) verified against the
// system trust store, the peer's name checked by OpenSSL itself.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/async.h"

namespace dorvane {

// What the kernel may hold unsent before a socket connect_first made stops
// reporting itself writable.
inline constexpr int UNSENT_LIMIT_BYTES = 16 * 1024;

// Connects to the first address that answers, with TCP_NODELAY and
// TCP_NOTSENT_LOWAT set (UNSENT_LIMIT_BYTES), the socket close-on-exec.
// Throws boost::system::system_error with the last address's failure.
Task<void> connect_first(boost::beast::tcp_stream& stream,
                         const boost::asio::ip::tcp::resolver::results_type& addresses);

// A fresh client context: TLS 1.2 at the least, the peer verified against the
// system trust store (read afresh, so a renewed CA bundle needs no restart).
std::shared_ptr<boost::asio::ssl::context> client_tls_context();

// The name (or address) the peer's certificate must carry; a name is also
// sent as SNI.
void expect_peer(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host);

// The client handshake. Throws TlsVerifyError (net/connection.h) when the
// peer's certificate was refused, else boost::system::system_error.
Task<void> client_handshake(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream);

}  // namespace dorvane
