/*
 * Sends service-manager notifications as unix datagrams. The constructor checks the socket name
 * and opens the socket, from_environment adds the watchdog interval, and notify sends each message
 * to the stored address. A negative descriptor means nothing is sent; the move operations pass it
 * on so that only one object closes it.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dorvane {

ServiceNotifier::ServiceNotifier(std::string socket_path) {
  // The name must fit sun_path, and only "/" paths and "@" abstract names are accepted; otherwise
  // fd_ stays -1.
  if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) return;
  if (socket_path.front() != '/' && socket_path.front() != '@') return;
  // An abstract name is addressed by a leading NUL byte in sun_path.
  if (socket_path.front() == '@') socket_path.front() = '\0';
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address_ = std::move(socket_path);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::move(other.address_)),
      watchdog_sec_(other.watchdog_sec_) {}

ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    watchdog_sec_ = other.watchdog_sec_;
  }
  return *this;
}

ServiceNotifier ServiceNotifier::from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  ServiceNotifier notifier(socket ? socket : "");
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // A watchdog meant for another process (the one that started us) is not ours.
  const bool ours = pid == nullptr || std::strtoll(pid, nullptr, 10) == ::getpid();
  if (usec != nullptr && ours) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    // Only a whole, nonzero decimal is accepted, in microseconds: "30000000" gives 30.0 seconds.
    if (end != usec && *end == '\0' && value > 0) notifier.watchdog_sec_ = static_cast<double>(value) / 1e6;
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notifier;
}

bool ServiceNotifier::notify(std::string_view message) {
  if (fd_ < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  // The length is taken from the stored bytes with no trailing NUL, because an abstract name is
  // exactly that many bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  for (;;) {
    const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    // A short send counts as a failure.
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

}  // namespace dorvane
