// The host-identity facility: the uname fields and the os-release file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane {

struct UnameInfo {
  std::string nodename;
  std::string release;
  std::string machine;
};

// Key/value pairs of the os-release file, in file order.
using OsRelease = std::vector<std::pair<std::string, std::string>>;

class HostIdentity {
 public:
  virtual ~HostIdentity() = default;
  // Throws std::system_error when uname(2) fails.
  virtual UnameInfo uname() = 0;
  // /etc/os-release, else /usr/lib/os-release; throws std::system_error
  // naming the file when neither can be read.
  virtual OsRelease os_release() = 0;
};

class LinuxHostIdentity : public HostIdentity {
 public:
  // os-release is looked up under `root`; uname always describes this kernel.
  explicit LinuxHostIdentity(std::filesystem::path root = "/");

  UnameInfo uname() override;
  OsRelease os_release() override;

 private:
  std::filesystem::path root_;
};

// os-release syntax: KEY=value lines; blank lines and '#' comments skipped;
// values unquoted (a backslash escapes the next character), in single quotes
// (taken literally) or in double quotes (backslash escapes only \" \\ \$ \`).
// Lines that do not follow the syntax are skipped.
OsRelease parse_os_release(std::string_view text);

}  // namespace dorvane
