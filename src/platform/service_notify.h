// Tells the service manager about the service: readiness, a status line and
// watchdog pings, as datagrams on the unix socket named by NOTIFY_SOCKET
// (a path, or "@name" for the abstract namespace). Without NOTIFY_SOCKET
// nothing is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

class ServiceNotifier {
 public:
  // A notifier that sends nothing.
  ServiceNotifier() = default;
  // Sends to the socket at `socket_path` ("@..." for an abstract name).
  explicit ServiceNotifier(std::string socket_path);
  ~ServiceNotifier();
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, which are then taken
  // out of the environment so that child processes do not talk in the
  // agent's name.
  static ServiceNotifier from_environment();

  bool enabled() const { return fd_ >= 0; }
  // Seconds between the watchdog's deadlines, when the manager keeps one for this process.
  std::optional<double> watchdog_sec() const { return watchdog_sec_; }
  void set_watchdog_sec(std::optional<double> seconds) { watchdog_sec_ = seconds; }

  // Sends one message ("READY=1", "STATUS=...\nWATCHDOG=1"); false when it
  // could not be sent. Does nothing (and returns false) when disabled.
  bool notify(std::string_view message);

 private:
  int fd_ = -1;
  std::string address_;  // sun_path bytes; a leading NUL for an abstract name
  std::optional<double> watchdog_sec_;
};

}  // namespace dorvane
