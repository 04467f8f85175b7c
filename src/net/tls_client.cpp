#include "net/tls_client.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/connection.h"

namespace dorvane {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The system trust store, read the cheap way. OpenSSL's default directory
// names each CA by a hash of its subject, so a handshake reads only the CA
// its chain names; the default bundle file holds the same certificates
// (Debian's update-ca-certificates writes both) but is parsed whole, about
// 140 certificates and 1.4 MiB of memory for the life of the connection. The
// bundle is read only when the directory is missing. SSL_CERT_FILE and
// SSL_CERT_DIR are honoured as OpenSSL's own default paths honour them. As
// there, a file that cannot be read leaves the store without it, and the
// handshake then reports the certificate as not trusted.
void trust_system_store(ssl::context& tls) {
  const char* const file = std::getenv(X509_get_default_cert_file_env());
  const char* const dir_from_env = std::getenv(X509_get_default_cert_dir_env());
  const char* const dir = dir_from_env ? dir_from_env : X509_get_default_cert_dir();
  boost::system::error_code ignored;
  if (file) tls.load_verify_file(file, ignored);
  tls.add_verify_path(dir, ignored);
  if (!file && !dir_from_env && ::access(dir, F_OK) != 0) tls.load_verify_file(X509_get_default_cert_file(), ignored);
  ::ERR_clear_error();  // a failed load leaves its reason queued, where it would be blamed on the handshake
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

boost::system::system_error ssl_failure(const char* what) {
  return boost::system::system_error(
      boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), what);
}

}  // namespace

// Each socket is made here with SOCK_CLOEXEC (Asio opens its sockets without
// it), so that no child process can inherit the connection. The unsent limit
// bounds what a peer that stops reading and then resets can make us lose; it
// is no bound on throughput, as bytes in flight are not counted.
Task<void> connect_first(beast::tcp_stream& stream, const tcp::resolver::results_type& addresses) {
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : addresses) {
    const tcp::endpoint endpoint = entry.endpoint();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    // Best effort: a kernel without the option keeps its usual buffering.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UNSENT_LIMIT_BYTES, sizeof UNSENT_LIMIT_BYTES);
    // A frame leaves at once: Nagle's algorithm would hold its last piece
    // until the backend's delayed acknowledgement, 40 ms on Linux.
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    stream.socket().assign(endpoint.protocol(), fd);
    auto [error] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!error) co_return;
    if (error == asio::error::operation_aborted || error == beast::error::timeout) {
      throw boost::system::system_error(error);
    }
    last = error;
  }
  throw boost::system::system_error(last);
}


std::shared_ptr<ssl::context> client_tls_context() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // TLS 1.2 at the least, whatever the system's OpenSSL configuration allows.
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    throw ssl_failure("set the lowest TLS version");
  }
  trust_system_store(*tls);
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

void expect_peer(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host) {
  // OpenSSL checks the name itself, so a mismatch has its own verify result.
  SSL* const session = stream.native_handle();
  const bool named = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1
                                         : SSL_set1_host(session, host.c_str()) == 1 &&
                                               SSL_set_tlsext_host_name(session, host.c_str()) == 1;
  if (!named) throw ssl_failure("set the host name to verify");
}

Task<void> client_handshake(beast::ssl_stream<beast::tcp_stream>& stream) {
  auto [error] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (!error) co_return;
  const long verify_result = SSL_get_verify_result(stream.native_handle());
  if (verify_result != X509_V_OK) throw TlsVerifyError(error, verify_result);
  throw boost::system::system_error(error);
}

}  // namespace dorvane
