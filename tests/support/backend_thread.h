// The development backend on a thread of its own, for end-to-end tests whose
// own thread waits on an agent process rather than running a loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "devbackend/backend.h"

namespace dorvane::testing {

class BackendThread {
 public:
  explicit BackendThread(devbackend::BackendOptions options)
      : backend_(std::make_unique<devbackend::Backend>(io_, std::move(options))) {
    backend_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BackendThread() {
    boost::asio::post(io_, [this] { backend_->stop(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  BackendThread(const BackendThread&) = delete;
  BackendThread& operator=(const BackendThread&) = delete;

  std::uint16_t port() const { return backend_->port(); }
  // Runs `action` with the backend on its own thread.
  void post(std::function<void(devbackend::Backend&)> action) {
    boost::asio::post(io_, [this, action = std::move(action)] { action(*backend_); });
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<devbackend::Backend> backend_;
  std::thread thread_;
};

}  // namespace dorvane::testing
