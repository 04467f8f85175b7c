// A scripted in-memory WebSocket connection for tests of the session client
// and the runtime: the test pushes incoming messages and reads what was sent.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/connection.h"

namespace dorvane::testing {

class FakeConnection : public Connection {
 public:
  explicit FakeConnection(asio::io_context& io) : wake_(io) {}

  // What the client sent, in order.
  std::vector<std::string> sent;
  bool closed = false;
  int close_calls = 0;
  // Sends fail (as on a dropped connection) while this is set.
  bool fail_sends = false;
  // Runs during each send that succeeds, as other tasks do while a real send waits.
  std::function<void()> on_send;

  void push(std::string text, bool binary = false) {
    incoming_.push_back(Message{std::move(text), binary});
    wake_.cancel();
  }
  // The peer goes away: pending and later reads fail.
  void drop() {
    dropped_ = true;
    wake_.cancel();
  }

  Task<void> send(std::string text) override {
    if (closed || dropped_ || fail_sends) {
      throw boost::system::system_error(boost::beast::websocket::error::closed);
    }
    sent.push_back(std::move(text));
    if (on_send) on_send();
    co_return;
  }

  Task<Message> recv() override {
    for (;;) {
      if (!incoming_.empty()) {
        Message m = std::move(incoming_.front());
        incoming_.pop_front();
        co_return m;
      }
      if (closed || dropped_) throw boost::system::system_error(boost::beast::websocket::error::closed);
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec && co_await cancellation_requested()) throw boost::system::system_error(ec);
    }
  }

  Task<void> close() override {
    ++close_calls;
    closed = true;
    wake_.cancel();
    co_return;
  }

 private:
  asio::steady_timer wake_;
  std::deque<Message> incoming_;
  bool dropped_ = false;
};

}  // namespace dorvane::testing
