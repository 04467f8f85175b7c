/*
 * Reports the host's identity. uname(2) supplies the node name, kernel release and machine, and an
 * os-release file under a configurable root supplies key/value pairs. Parsing keeps only
 * well-formed KEY=value lines and undoes shell-style quoting. The lookup falls back from
 * etc/os-release to usr/lib/os-release only when the first file does not exist.
 */
#include "platform/host_identity.h"

#include <sys/utsname.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/procfs.h"

namespace dorvane {

namespace {

// Keys are ASCII letters, digits and underscores only, so "VERSION_ID" passes and a line keyed
// "my-key" is skipped.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Shell-style value: quoted and unquoted pieces may follow one another.
std::optional<std::string> unquote_value(std::string_view raw) {
  // Undoes the quoting piece by piece, so `"a b"'c'd` yields "a bcd". An unclosed quote or a lone
  // trailing backslash gives nullopt, and parse_os_release then drops the line.
  std::string value;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {
      const auto close = raw.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value.append(raw.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < raw.size()) {
        const char d = raw[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes, a backslash before any other character is kept, so "a\nb" keeps
        // both the backslash and the n.
        if (d == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
          value.push_back(raw[i + 1]);
          i += 2;
        } else {
          value.push_back(d);
          ++i;
        }
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= raw.size()) return std::nullopt;
      value.push_back(raw[i + 1]);
      i += 2;
    } else {
      value.push_back(c);
      ++i;
    }
  }
  return value;
}

}  // namespace

// Each line loses its leading blanks and its trailing blanks and carriage return, so CRLF files
// parse too. A key repeated in the file is kept each time, in file order.
OsRelease parse_os_release(std::string_view text) {
  OsRelease pairs;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const auto equals = line.find('=');
    if (equals == 0 || equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    bool valid_key = true;
    for (const char c : key) valid_key = valid_key && is_key_char(c);
    if (!valid_key) continue;
    if (auto value = unquote_value(line.substr(equals + 1))) pairs.emplace_back(std::string(key), std::move(*value));
  }
  return pairs;
}

LinuxHostIdentity::LinuxHostIdentity(std::filesystem::path root) : root_(std::move(root)) {}

UnameInfo LinuxHostIdentity::uname() {
  struct utsname names {};
  if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return UnameInfo{names.nodename, names.release, names.machine};
}

OsRelease LinuxHostIdentity::os_release() {
  // /etc/os-release takes precedence; /usr/lib/os-release is the fallback.
  const auto etc = (root_ / "etc/os-release").native();
  try {
    return parse_os_release(read_text_file(etc));
  } catch (const std::system_error& e) {
    // Only a missing file falls through to the second path. Any other failure to read the first,
    // such as a permission error, propagates.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  return parse_os_release(read_text_file((root_ / "usr/lib/os-release").native()));
}

}  // namespace dorvane
