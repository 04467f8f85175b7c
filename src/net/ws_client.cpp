#include "net/ws_client.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/literal.h"
#include "core/text.h"
#include "net/protocol.h"

namespace dorvane {

namespace {

// A decimal number written as text ("15", " 2.5 ", "1e1"); nullopt otherwise.
std::optional<double> parse_decimal(std::string_view text) {
  const std::string trimmed(trim_space(text));
  if (trimmed.empty() || trimmed.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

std::string text_or_literal(const Value& value) { return value.is_str() ? value.as_str() : literal(value); }

bool is_auth_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AuthError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string logged_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AuthError& e) {
    return e.logged();
  } catch (...) {
    return failure_text(failure);
  }
}

WsClient::WsClient(std::string url, AgentIdentity identity, Options options)
    : url_(std::move(url)),
      identity_(std::move(identity)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : get_logger("dorvane_agent.ws_client")),
      backoff_([this] { return options_.random(); }, {.long_session_sec = options_.long_session_sec}) {
  if (!options_.connect || !options_.random || !options_.uptime) {
    throw std::invalid_argument("the session client needs connect, random and uptime");
  }
  if (!options_.clock) options_.clock = monotonic_now;
}

double WsClient::compute_backoff(std::int64_t attempt) { return backoff_.compute_backoff(attempt); }

Task<void> WsClient::run() {
  backoff_.reset();
  while (!stopped_) {
    authenticated_at_.reset();
    tell(SessionEvent::Connecting);
    // A cancelled session travels on to the owner of this loop.
    const std::exception_ptr failure = co_await settle(run_session());
    if (!failure) {
      backoff_.reset();
      continue;
    }
    if (!is_auth_failure(failure) && !is_connection_failure(failure)) std::rethrow_exception(failure);
    std::optional<double> authenticated_for;
    if (authenticated_at_) authenticated_for = options_.clock() - *authenticated_at_;
    const auto wait = backoff_.after_failure(authenticated_for);
    logger_.info("reconnect in {:.1f}s (attempt {}): {}", wait.delay, wait.attempt, logged_failure_text(failure));
    tell(SessionEvent::Retrying, failure);
    co_await options_.sleep(wait.delay);
  }
}

void WsClient::tell(SessionEvent event, const std::exception_ptr& failure) {
  if (!options_.on_event) return;
  try {
    options_.on_event(event, failure);
  } catch (...) {
    logger_.warning("session observer failed: {}", failure_text());  // an observer never ends the loop
  }
}

Task<void> WsClient::send_frame(Value frame) {
  const ConnectionPtr connection = live_;
  if (!connection) throw WebSocketError("no live agent session");
  co_await connection->send(serialize(frame));
}

Task<Value> WsClient::authenticate(Connection& connection) {
  co_await connection.send(serialize(build_auth(identity_.agent_id, identity_.api_key, identity_.agent_version,
                                                identity_.hostname, identity_.capabilities)));

  // The first reply races a bounded wait; whichever ends first cancels the other.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, recv_error, message, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, connection.recv(), asio::deferred),
          asio::co_spawn(executor, options_.sleep(AUTH_REPLY_TIMEOUT_SEC), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    if (sleep_error) std::rethrow_exception(sleep_error);
    throw AuthError("timed out waiting for auth reply");
  }
  if (recv_error) std::rethrow_exception(recv_error);

  Value frame;
  try {
    frame = parse_message(message.data, message.binary);
  } catch (const ProtocolError& e) {
    throw AuthError(e.what());
  }
  const Value& type = *frame.find("type");
  if (type.is_str() && type.as_str() == TYPE_AUTH_OK) co_return frame;
  if (type.is_str() && type.as_str() == TYPE_AUTH_ERROR) {
    const Value* reason = frame.find("message");
    if (reason == nullptr) throw AuthRejected("auth rejected");
    throw AuthRejected(text_or_literal(*reason), literal_excerpt(*reason));
  }
  throw AuthError("unexpected first frame type: " + text_or_literal(type),
                  "unexpected first frame type: " + literal_excerpt(type));
}

double WsClient::heartbeat_period(const Value& auth_ok) {
  const Value* given = auth_ok.find("heartbeat_interval_sec");
  if (given == nullptr) return options_.heartbeat_interval;
  std::optional<double> seconds;
  if (given->is_number()) seconds = given->to_double();
  if (given->is_str()) seconds = parse_decimal(given->as_str());
  if (seconds && std::isfinite(*seconds) && *seconds > 0) return *seconds;
  logger_.warning("heartbeat_interval_sec {} is not a positive number of seconds; using {}s", literal_excerpt(*given),
                  number_text(options_.heartbeat_interval));
  return options_.heartbeat_interval;
}

Task<void> WsClient::run_session() {
  const ConnectionPtr connection = co_await options_.connect(url_);
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::optional<ChildTask> heartbeat;
  std::optional<ChildTask> ready;
  std::optional<ChildTask> receive;
  try {
    const Value auth_ok = co_await authenticate(*connection);
    const double period = heartbeat_period(auth_ok);
    logger_.info("authenticated");
    authenticated_at_ = options_.clock();
    live_ = connection;
    tell(SessionEvent::Authenticated);
    heartbeat.emplace(executor, heartbeat_loop(connection, period));
    if (options_.on_ready) ready.emplace(executor, options_.on_ready(connection));
    // The receive loop runs as a task of its own: cancelling this session
    // interrupts only the wait below, never a read in progress, so the
    // connection stays fit for the closing handshake.
    receive.emplace(executor, receive_loop(connection));
    failure = co_await receive->join();
  } catch (...) {
    failure = std::current_exception();
  }

  // Whatever ended the session, cancellation included, its tasks are stopped
  // and awaited, the live connection withdrawn and the connection closed.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr task_failure;
  for (auto* task : {&heartbeat, &ready}) {
    if (!*task) continue;
    (*task)->cancel();
    const std::exception_ptr ended_with = co_await (*task)->join();
    if (ended_with && !is_cancellation(ended_with) && !task_failure) task_failure = ended_with;
  }
  live_.reset();
  try {
    co_await connection->close();  // a read still pending ends with the close
  } catch (...) {
    // The connection may already be gone; closing is best effort.
  }
  if (receive && !receive->done()) {
    receive->cancel();
    co_await receive->join();
  }
  co_await asio::this_coro::throw_if_cancelled(true);

  if (failure) std::rethrow_exception(failure);
  if (task_failure) std::rethrow_exception(task_failure);
}

Task<void> WsClient::receive_loop(ConnectionPtr connection) {
  while (!stopped_) {
    const Message message = co_await connection->recv();
    Value frame;
    try {
      frame = parse_message(message.data, message.binary);
    } catch (const ProtocolError&) {
      continue;  // an invalid frame after authentication is dropped
    }
    if (options_.on_frame) options_.on_frame(frame);
  }
}

Task<void> WsClient::heartbeat_loop(ConnectionPtr connection, double period) {
  while (!stopped_) {
    const std::exception_ptr failure =
        co_await settle(connection->send(serialize(build_heartbeat(identity_.agent_id, options_.uptime()))));
    if (failure) {
      if (!is_connection_failure(failure)) std::rethrow_exception(failure);
      co_return;  // a failed send ends the heartbeats quietly
    }
    co_await options_.sleep(period);
  }
}

}  // namespace dorvane
