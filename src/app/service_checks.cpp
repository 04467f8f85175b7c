/*
 * Works out which account the service would run as and reports configuration problems it would
 * meet as that account. service_warnings checks the update helper only when commands can actually
 * arrive. It then finds the buffer's nearest existing directory and asks may_create_in whether the
 * account could create files there, using the kernel's owner, group, other order. service_account
 * prefers the packaged service user's passwd and group entries and falls back to this process's
 * effective identity.
 */
#include "app/service_checks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "agent/buffer.h"
#include "app/init_command.h"

namespace dorvane {

namespace {

std::optional<Account> account_named(const std::string& name) {
  // A fixed buffer for the reentrant lookup: an entry too large for it yields none, just like a
  // missing user.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  Account account{name, found->pw_uid, found->pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When more than 64 groups exist, getgrouplist returns -1 and sets count to the full number, so
  // the list is grown once and read again.
  if (::getgrouplist(name.c_str(), found->pw_gid, groups.data(), &count) == -1) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(name.c_str(), found->pw_gid, groups.data(), &count);
  }
  // Trims the list to the entries actually filled; a negative count leaves it empty.
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  account.groups = std::move(groups);
  return account;
}

Account current_account() {
  Account account;
  account.uid = ::geteuid();
  account.gid = ::getegid();
  const passwd* entry = ::getpwuid(account.uid);
  account.name = entry ? entry->pw_name : fmt::format("uid {}", account.uid);
  // A size of zero asks only for the number of supplementary groups; the second call's result sets
  // the final size, as it may return fewer.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    account.groups.resize(static_cast<std::size_t>(count));
    account.groups.resize(static_cast<std::size_t>(std::max(::getgroups(count, account.groups.data()), 0)));
  }
  return account;
}

}  // namespace

Account service_account() {
  if (auto account = account_named(std::string(SERVICE_USER))) return *account;
  return current_account();
}

bool may_create_in(uid_t owner, gid_t group, mode_t mode, const Account& account) {
  if (account.uid == 0) return true;
  constexpr mode_t write_search = S_IWOTH | S_IXOTH;
  // Only the first matching class decides: with mode 0575 the owner is refused, since (0575 >> 6)
  // & 3 is 1, although group and others may write.
  if (owner == account.uid) return ((mode >> 6) & write_search) == write_search;
  const bool member = group == account.gid ||
                      std::find(account.groups.begin(), account.groups.end(), group) != account.groups.end();
  if (member) return ((mode >> 3) & write_search) == write_search;
  return (mode & write_search) == write_search;
}

std::vector<std::string> service_warnings(const Config& config, const Account& account) {
  std::vector<std::string> warnings;
  // Without a backend session no command can arrive: the helper is never run.
  if (config.commands.enabled && config.websocket()) {
    const std::string& helper = config.commands.helper_path;
    struct stat st {};
    if (::stat(helper.c_str(), &st) != 0) {
      warnings.push_back(fmt::format("commands.enabled is true but the update helper {} does not exist", helper));
    } else if (st.st_uid != 0) {
      warnings.push_back(fmt::format(
          "commands.enabled is true but the update helper {} is owned by uid {}, not root", helper, st.st_uid));
    }
  }

  // The buffer creates its missing directories, so the nearest existing one decides.
  std::filesystem::path directory = parent_directory(config.buffer.path);
  struct stat st {};
  while (::stat(directory.c_str(), &st) != 0 && directory.has_relative_path()) directory = directory.parent_path();
  // Only a path found to be a directory is judged.
  if (S_ISDIR(st.st_mode) && !may_create_in(st.st_uid, st.st_gid, st.st_mode, account)) {
    warnings.push_back(fmt::format("the service user {} could not write the buffer directory {}", account.name,
                                   directory.string()));
  }
  return warnings;
}

}  // namespace dorvane
