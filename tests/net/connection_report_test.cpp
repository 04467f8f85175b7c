#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/redaction.h"
#include "net/connection.h"
#include "net/connection_report.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* URL = "wss://backend.example:8443/ws/agent";

template <typename Failure>
std::exception_ptr failure_of(Failure failure) {
  return std::make_exception_ptr(std::move(failure));
}

boost::system::system_error system_failure(boost::system::error_code code) { return boost::system::system_error(code); }

TEST(DescribeConnectionFailure, NamesTheCauseInWordsWithAHint) {
  const auto declined = boost::beast::websocket::error::upgrade_declined;
  const auto tls = boost::system::error_code(1, asio::error::get_ssl_category());
  struct Case {
    std::exception_ptr failure;
    std::string cause;
    std::string hint;
  };
  const Case cases[] = {
      {failure_of(system_failure(asio::error::host_not_found)), "name backend.example not resolved",
       "check the host name in server.url and this host's DNS"},
      {failure_of(system_failure(asio::error::connection_refused)), "connection refused by backend.example:8443",
       "check that the backend runs and listens on that port"},
      {failure_of(system_failure(asio::error::timed_out)), "no answer from backend.example:8443 in time",
       "check the network path and firewalls to the backend"},
      {failure_of(TlsVerifyError(tls, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)),
       "TLS certificate not trusted (unable to get local issuer certificate)", "install the CA or set SSL_CERT_FILE"},
      {failure_of(TlsVerifyError(tls, X509_V_ERR_HOSTNAME_MISMATCH)),
       "host name mismatch: the backend's certificate is not made out to backend.example",
       "use a name the certificate holds in server.url, or reissue the certificate"},
      {failure_of(UpgradeDeclined(declined, 404, "/ws/agent")), "the backend answered 404 for /ws/agent",
       "check server.url"},
      {failure_of(AuthError("timed out waiting for auth reply")),
       "no valid answer to the login: timed out waiting for auth reply",
       "check that server.url names the backend's agent endpoint"},
  };
  for (const Case& c : cases) {
    const ConnectionTrouble trouble = describe_connection_failure(c.failure, URL);
    EXPECT_EQ(trouble.cause, c.cause);
    EXPECT_EQ(trouble.hint, c.hint) << c.cause;
    EXPECT_FALSE(trouble.auth_rejected) << c.cause;
  }
  EXPECT_TRUE(describe_connection_failure(failure_of(AuthRejected("invalid api key")), URL).auth_rejected);
}

TEST(ShownUrl, MasksCredentialsOnly) {
  EXPECT_EQ(shown_url("wss://user:secret@backend:8443/ws/agent?x=@"), "wss://***@backend:8443/ws/agent?x=@");
  EXPECT_EQ(shown_url("wss://backend/ws/agent?next=a@b"), "wss://backend/ws/agent?next=a@b");
  EXPECT_EQ(shown_url("ws://[::1]:8080/ws/agent"), "ws://[::1]:8080/ws/agent");
}

class ConnectionReportTest : public ::testing::Test {
 protected:
  ConnectionReportTest() { configure_logging(DEBUG, &log_); }
  ~ConnectionReportTest() override { configure_logging(); }

  ConnectionReport report() {
    ConnectionReport::Options options;
    options.url = "wss://agent:pw@backend.example:8443/ws/agent";
    options.agent_id = "gpu-node-7";
    options.rows_queued = [this] { return rows_; };
    options.clock = [this] { return now_; };
    return ConnectionReport(std::move(options));
  }

  // The lines since the last call, without their time stamps.
  std::vector<std::string> take_lines() {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(24));
    log_.str("");
    return out;
  }

  std::ostringstream log_;
  double now_ = 1000.0;
  std::int64_t rows_ = 0;
};

TEST_F(ConnectionReportTest, OneLinePerOutageAndItsRepeatsThenTheRecovery) {
  ConnectionReport connection = report();
  const auto refused = failure_of(system_failure(asio::error::connection_refused));
  const std::string failed =
      "WARNING dorvane_agent.ws_client: connection to wss://***@backend.example:8443/ws/agent failed: connection "
      "refused by backend.example:8443; check that the backend runs and listens on that port";

  // The first attempt fails: told at once; the retries within ten minutes are not.
  connection.on_event(SessionEvent::Connecting, nullptr);
  connection.on_event(SessionEvent::Retrying, refused);
  EXPECT_THAT(take_lines(), ElementsAre(failed));
  for (double at : {1001.0, 1100.0, 1599.0}) {
    now_ = at;
    connection.on_event(SessionEvent::Retrying, refused);
  }
  EXPECT_THAT(take_lines(), IsEmpty());
  now_ = 1600.0;
  connection.on_event(SessionEvent::Retrying, refused);
  EXPECT_THAT(take_lines(),
              ElementsAre("WARNING dorvane_agent.ws_client: connection to wss://***@backend.example:8443/ws/agent "
                          "still failing after 10m 0s: connection refused by backend.example:8443; check that the "
                          "backend runs and listens on that port"));

  // Back: how long it was down and what waits in the buffer.
  now_ = 1754.0;
  rows_ = 1234;
  connection.on_event(SessionEvent::Authenticated, nullptr);
  EXPECT_THAT(take_lines(), ElementsAre("INFO dorvane_agent.ws_client: connected to "
                                        "wss://***@backend.example:8443/ws/agent again after 12m 34s down; 1234 "
                                        "rows queued"));

  // A session that was up and fails is told at once, even soon after.
  now_ = 1760.0;
  connection.on_event(SessionEvent::Retrying, refused);
  EXPECT_THAT(take_lines(), ElementsAre(failed));
}

TEST_F(ConnectionReportTest, RejectedApiKeyIsAnErrorNamingTheAgent) {
  ConnectionReport connection = report();
  connection.on_event(SessionEvent::Retrying, failure_of(AuthRejected("invalid api key")));
  connection.on_event(SessionEvent::Retrying, failure_of(AuthRejected("invalid api key")));
  EXPECT_THAT(take_lines(),
              ElementsAre("ERROR dorvane_agent.ws_client: the backend rejected the API key of agent gpu-node-7"));
  // A session that never went down has no recovery line.
  ConnectionReport fresh = report();
  fresh.on_event(SessionEvent::Authenticated, nullptr);
  EXPECT_THAT(take_lines(), IsEmpty());
}

}  // namespace
}  // namespace dorvane
