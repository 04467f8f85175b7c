// Notifications to the service manager over a real unix datagram socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/service_notify.h"
#include "test_support.h"

namespace dorvane {
namespace {

using testing::NotifySocket;

// Both names get the same round trip: a file in the temporary directory and an '@' name. Two
// messages in a row check that the channel still works after its first send.
TEST(ServiceNotifier, SendsDatagramsToPathAndAbstractSockets) {
  testing::TempDir dir;
  // The process id keeps this abstract name apart from the one another test run may be using at
  // the same time.
  const std::string abstract = "@dorvane-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.file("notify"), abstract}) {
    NotifySocket manager(name);
    ServiceNotifier notifier(name);
    ASSERT_TRUE(notifier.enabled()) << name;
    EXPECT_TRUE(notifier.notify("READY=1\nSTATUS=connected"));
    EXPECT_EQ(manager.receive(2.0), "READY=1\nSTATUS=connected") << name;
    EXPECT_TRUE(notifier.notify("WATCHDOG=1"));
    EXPECT_EQ(manager.receive(2.0), "WATCHDOG=1") << name;
  }
}

TEST(ServiceNotifier, SendsNothingWithoutAUsableSocket) {
  testing::TempDir dir;
  // The three names are an empty name, a relative path, and a 200-character path, which is longer
  // than a unix socket address can hold. None of them enables the notifier, and a notifier that is
  // not enabled reports every send as failed.
  for (const std::string& name : {std::string(), std::string("relative/path"), std::string(200, '/')}) {
    ServiceNotifier notifier(name);
    EXPECT_FALSE(notifier.enabled()) << name;
    EXPECT_FALSE(notifier.notify("READY=1"));
  }
  // Nothing is bound at this path, yet the notifier counts as enabled: only the send itself fails.
  ServiceNotifier nobody_listens(dir.file("gone"));
  EXPECT_TRUE(nobody_listens.enabled());
  EXPECT_FALSE(nobody_listens.notify("READY=1"));  // a failed send is reported, never thrown
}

TEST(ServiceNotifier, TakesItsSettingsOutOfTheEnvironment) {
  struct Case {
    const char* socket;
    const char* watchdog_usec;
    std::string watchdog_pid;
    bool enabled;
    std::optional<double> watchdog_sec;
  };
  const std::string own_pid = std::to_string(::getpid());
  // WATCHDOG_USEC is in microseconds, so 30000000 gives 30.0 s and 500000 gives 0.5 s. A
  // WATCHDOG_PID naming another process, or a value that is not a number, leaves no watchdog,
  // while the socket alone still enables the notifier.
  const Case cases[] = {
      {"/run/x/notify", "30000000", "", true, 30.0},
      {"/run/x/notify", "500000", own_pid, true, 0.5},
      {"/run/x/notify", "500000", "1", true, std::nullopt},  // another process's watchdog
      {"/run/x/notify", "junk", "", true, std::nullopt},
      {nullptr, nullptr, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case sets or clears all three variables, so nothing carries over from the case before
    // it.
    c.socket ? ::setenv("NOTIFY_SOCKET", c.socket, 1) : ::unsetenv("NOTIFY_SOCKET");
    c.watchdog_usec ? ::setenv("WATCHDOG_USEC", c.watchdog_usec, 1) : ::unsetenv("WATCHDOG_USEC");
    c.watchdog_pid.empty() ? ::unsetenv("WATCHDOG_PID") : ::setenv("WATCHDOG_PID", c.watchdog_pid.c_str(), 1);
    const ServiceNotifier notifier = ServiceNotifier::from_environment();
    EXPECT_EQ(notifier.enabled(), c.enabled);
    EXPECT_EQ(notifier.watchdog_sec(), c.watchdog_sec);
    // Children (sudo, the update helper) do not inherit the agent's channel.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
}

}  // namespace
}  // namespace dorvane
