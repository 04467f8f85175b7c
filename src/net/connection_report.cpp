/*
 * Turns a failed session into a short cause and a hint, and logs when the connection goes down and
 * comes back. describe_connection_failure parses the URL for host and port, rethrows the failure
 * and picks the text by its type, passing TLS verification codes to certificate_trouble and other
 * system errors to system_trouble. ConnectionReport keeps state across session events: whether the
 * session is up, when the outage began and when its last line was logged. on_event sends each
 * Retrying to report_failure, and an Authenticated after an outage logs one recovery line and
 * clears that outage.
 */
#include "net/connection_report.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "core/failure.h"
#include "core/redaction.h"
#include "core/text.h"
#include "net/connection.h"

namespace dorvane {

namespace {

// Groups OpenSSL's verification codes by what the operator can do; `reason` is OpenSSL's own text
// for the code, and a code outside these groups gets that text with an empty hint.
ConnectionTrouble certificate_trouble(const TlsVerifyError& error, const WsEndpoint* endpoint) {
  const std::string reason = X509_verify_cert_error_string(error.verify_result());
  switch (error.verify_result()) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return {"host name mismatch: the backend's certificate is not made out to " +
                  (endpoint ? endpoint->host : std::string("the host in server.url")),
              "use a name the certificate holds in server.url, or reissue the certificate"};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return {"TLS certificate not trusted (" + reason + ")", "install the CA or set SSL_CERT_FILE"};
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {"TLS certificate not valid now (" + reason + ")",
              "renew the backend's certificate, or check this host's clock"};
    default:
      return {"TLS certificate rejected (" + reason + ")", ""};
  }
}

// Checks run from name resolution through refusal, timeout and reachability to TLS, so a code
// matching several is told by the first; anything else falls back to the failure's text with no
// hint.
ConnectionTrouble system_trouble(const boost::system::system_error& failure, const WsEndpoint* endpoint) {
  const boost::system::error_code code = failure.code();
  // With no parsed endpoint the messages say "the backend" instead of host:port.
  const std::string where = endpoint ? endpoint->host + ":" + endpoint->port : std::string("the backend");
  namespace error = asio::error;
  if (code.category() == error::get_netdb_category() || code.category() == error::get_addrinfo_category() ||
      code == error::host_not_found || code == error::host_not_found_try_again) {
    return {"name " + (endpoint ? endpoint->host : std::string("of the backend")) + " not resolved",
            "check the host name in server.url and this host's DNS"};
  }
  if (code == error::connection_refused) {
    return {"connection refused by " + where, "check that the backend runs and listens on that port"};
  }
  if (code == error::timed_out || code == boost::beast::error::timeout) {
    return {"no answer from " + where + " in time", "check the network path and firewalls to the backend"};
  }
  if (code == error::network_unreachable || code == error::host_unreachable) {
    return {where + " unreachable (" + code.message() + ")", "check this host's network and routes"};
  }
  if (code.category() == error::get_ssl_category() || code.category() == asio::ssl::error::get_stream_category()) {
    return {"TLS handshake failed (" + failure_text(std::make_exception_ptr(failure)) + ")",
            "check that the backend serves wss:// on that port"};
  }
  return {failure_text(std::make_exception_ptr(failure)), ""};
}

}  // namespace

// UpgradeDeclined and TlsVerifyError are system_errors, so they must be caught before
// boost::system::system_error or they would get its generic description.
ConnectionTrouble describe_connection_failure(const std::exception_ptr& failure, const std::string& url) {
  std::optional<WsEndpoint> endpoint;
  try {
    endpoint = parse_ws_url(url);
  } catch (const WebSocketError&) {
    // The cause below is told without the host and port.
  }
  // Null when the URL did not parse; the helpers then leave host and port out.
  const WsEndpoint* where = endpoint ? &*endpoint : nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const AuthRejected& e) {
    // The third field marks the trouble as an API key rejection, which report_failure logs on its
    // own terms.
    return {"the backend rejected the API key: " + e.logged(), "check agent.api_key", true};
  } catch (const AuthError& e) {
    return {"no valid answer to the login: " + e.logged(),
            "check that server.url names the backend's agent endpoint"};
  } catch (const UpgradeDeclined& e) {
    return {fmt::format("the backend answered {} for {}", e.status(), e.target()), "check server.url"};
  } catch (const TlsVerifyError& e) {
    return certificate_trouble(e, where);
  } catch (const boost::system::system_error& e) {
    return system_trouble(e, where);
  } catch (...) {
    return {failure_text(failure), ""};
  }
}

ConnectionReport::ConnectionReport(Options options)
    : options_(std::move(options)),
      shown_url_(shown_url(options_.url)),
      logger_(options_.logger ? *options_.logger : get_logger("dorvane_agent.ws_client")) {
  if (!options_.clock) options_.clock = monotonic_now;
}

void ConnectionReport::on_event(SessionEvent event, const std::exception_ptr& failure) {
  const double now = options_.clock();
  switch (event) {
    case SessionEvent::Connecting: break;
    case SessionEvent::Authenticated: {
      up_ = true;
      // An authentication with no outage open, such as the first one, logs nothing.
      if (!down_since_) break;
      std::optional<std::int64_t> rows;
      if (options_.rows_queued) rows = options_.rows_queued();
      logger_.info("connected to {} again after {} down; {} rows queued", shown_url_,
                   duration_text(now - *down_since_), rows ? std::to_string(*rows) : std::string("an unknown number of"));
      down_since_.reset();
      last_line_at_.reset();
      break;
    }
    case SessionEvent::Retrying: report_failure(failure, now); break;
  }
}

void ConnectionReport::report_failure(const std::exception_ptr& failure, double now) {
  // A session that was up, or the very first attempt, is reported at once;
  // the failures that follow it only once per interval.
  const bool episode_starts = up_ || !attempted_;
  attempted_ = true;
  up_ = false;
  if (episode_starts && !down_since_) down_since_ = now;
  // Returning before describe_connection_failure means a suppressed failure is never parsed or
  // rethrown.
  if (!episode_starts && last_line_at_ && now - *last_line_at_ < REPEAT_INTERVAL_SEC) return;
  last_line_at_ = now;

  const ConnectionTrouble trouble = describe_connection_failure(failure, options_.url);
  // Logged as an error naming the agent id, without URL, cause or hint.
  if (trouble.auth_rejected) {
    logger_.error("the backend rejected the API key of agent {}", options_.agent_id);
    return;
  }
  const std::string advice = trouble.hint.empty() ? "" : "; " + trouble.hint;
  if (episode_starts) {
    logger_.warning("connection to {} failed: {}{}", shown_url_, trouble.cause, advice);
  } else {
    logger_.warning("connection to {} still failing after {}: {}{}", shown_url_,
                    duration_text(now - down_since_.value_or(now)), trouble.cause, advice);
  }
}

}  // namespace dorvane
