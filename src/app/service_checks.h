// Checks of a loaded configuration against the host it will run on: things
// `run` would only stumble over later (a missing update helper, a buffer
// directory the service cannot write).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

namespace dorvane {

// A user account as the kernel sees it for permission checks.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The account the service runs as: the packaged service user when it exists
// on this host, otherwise the user running this command.
Account service_account();

// Whether `account` may create files in a directory of this owner and mode
// (write and search permission by the owner, group and other classes).
bool may_create_in(uid_t owner, gid_t group, mode_t mode, const Account& account);

// The warnings for commands enabled with a helper that is missing or not
// owned by root, and for a buffer directory (or, when it does not exist yet,
// its nearest existing ancestor) that `account` could not write.
std::vector<std::string> service_warnings(const Config& config, const Account& account);

}  // namespace dorvane
