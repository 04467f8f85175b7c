/*
 * Keeps SHA-256 digests of started command ids in a small text file. The constructor loads and
 * parses the file, sorts it by time and trims it to the age and count limits. contains hashes an
 * id and looks for a digest still within the age limit. remember builds the new list on a copy and
 * trims it. It then writes it through a temporary file, fdatasync, rename and a directory fsync,
 * and only then replaces the list in memory.
 */
#include "commands/command_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/unique_fd.h"


namespace dorvane {

namespace {

// SHA-256 gives 32 bytes, two hex digits each.
constexpr std::size_t DIGEST_HEX_LENGTH = 64;
// Far beyond MAX_IDS lines of ~80 bytes: anything larger is not our file.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  // With a null library context, EVP_Q_digest hashes in one call; the buffer is sized for
  // OpenSSL's largest digest.
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, text.data(), text.size(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    // High nibble first, so byte 0xA3 becomes "a3".
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

bool is_digest(std::string_view text) {
  // Only lowercase hex, as sha256_hex writes it; a line in uppercase counts as damaged.
  return text.size() == DIGEST_HEX_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole file, or nullopt when there is none. Only a regular file of a
// sane size is read, without following a symbolic link.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO placed at the path; the fstat check below then
  // refuses it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a missing file means an empty journal; a symbolic link fails open under O_NOFOLLOW and
    // is thrown as an error.
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot open " + path.string());
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) throw_errno(errno, "cannot examine " + path.string());
  if (!S_ISREG(status.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
  if (static_cast<std::size_t>(status.st_size) > MAX_FILE_BYTES) {
    throw std::runtime_error(path.string() + " is larger than a command journal can be");
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, "cannot read " + path.string());
    // The file shrank since fstat; the resize below keeps just what was read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

// Writes all of `text` to `fd`.
void write_all(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, what);
    // write may take fewer bytes than asked; the loop sends the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::filesystem::path command_journal_path(const std::filesystem::path& buffer_path) {
  // Appends to the whole name rather than replacing an extension: "/var/x/buffer.db" gives
  // "/var/x/buffer.db.commands".
  return buffer_path.string() + ".commands";
}

CommandJournal::CommandJournal(std::filesystem::path path, Logger& logger, Options options)
    : path_(std::move(path)), logger_(logger), options_(std::move(options)) {
  // load catches read failures and logs them, so an unreadable file leaves an empty journal
  // instead of failing construction.
  load();
}

void CommandJournal::load() {
  std::optional<std::string> text;
  try {
    text = read_small_file(path_);
  } catch (const std::exception& failure) {
    logger_.warning("command journal {} cannot be read ({}); it starts empty", path_.string(), failure.what());
    return;
  }
  if (!text) return;
  std::vector<Entry> entries;
  std::size_t damaged = 0;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline is still parsed, and a final newline adds no empty line, since
    // the loop stops when rest is empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t blank = line.find(' ');
    double at = 0;
    // from_chars reads only up to the first blank; with no blank, min gives the whole line, and
    // the check below rejects it.
    const auto [stop, error] = std::from_chars(line.data(), line.data() + std::min(blank, line.size()), at);
    // A line counts only when the number ends exactly at the blank, is finite (from_chars accepts
    // "inf"), and the rest is exactly 64 lowercase hex digits.
    if (blank == std::string_view::npos || error != std::errc() || stop != line.data() + blank ||
        !std::isfinite(at) || !is_digest(line.substr(blank + 1))) {
      ++damaged;
      continue;
    }
    entries.push_back(Entry{at, std::string(line.substr(blank + 1))});
  }
  if (damaged > 0) {
    logger_.warning("command journal {}: {} damaged line(s) ignored", path_.string(), damaged);
  }
  // trim drops from the front, so the list must be oldest first; a stable sort keeps file order
  // among equal times.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
  // Trimmed at load, so the list in memory keeps the limits even before the next remember.
  trim(entries, options_.wall_clock());
  entries_ = std::move(entries);
}

void CommandJournal::trim(std::vector<Entry>& entries, double now) const {
  // An entry exactly max_age_sec old is kept, matching the <= in contains.
  std::erase_if(entries, [&](const Entry& entry) { return now - entry.at > options_.max_age_sec; });
  if (entries.size() > options_.max_ids) {
    // Keeps the newest max_ids: with 1003 entries and max_ids 1000, the first three go.
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(options_.max_ids));
  }
}

bool CommandJournal::contains(std::string_view command_id) const {
  const double now = options_.wall_clock();
  const std::string digest = sha256_hex(command_id);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    // Age is checked again because entries grow old after trimming; they are forgotten here
    // without a rewrite.
    return entry.digest == digest && now - entry.at <= options_.max_age_sec;
  });
}

void CommandJournal::remember(std::string_view command_id) {
  const double now = options_.wall_clock();
  // Working on a copy means a throw from write leaves entries_ as it was.
  std::vector<Entry> entries = entries_;
  entries.push_back(Entry{now, sha256_hex(command_id)});
  trim(entries, now);
  write(entries);
  entries_ = std::move(entries);
}

void CommandJournal::write(const std::vector<Entry>& entries) const {
  std::string text;
  // A rough size per line: the digest, a blank, a newline and the number.
  text.reserve(entries.size() * (DIGEST_HEX_LENGTH + 20));
  // Millisecond precision; load reads the number back with from_chars.
  for (const Entry& entry : entries) fmt::format_to(std::back_inserter(text), "{:.3f} {}\n", entry.at, entry.digest);

  std::string temporary = path_.string() + ".XXXXXX";
  // The temporary file sits in the same directory, so the rename below replaces the journal within
  // one file system.
  const int raw = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
  if (raw < 0) throw_errno(errno, "cannot create a file beside " + path_.string());
  try {
    // The descriptor closes when the try block ends, whether by return or throw.
    const UniqueFd fd(raw);
    write_all(fd.get(), text, "cannot write " + temporary);
    // The new list must be on disk before a command it names may start.
    if (::fdatasync(fd.get()) != 0) throw_errno(errno, "cannot flush " + temporary);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) throw_errno(errno, "cannot replace " + path_.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    // The temporary file is removed before the error goes on, so a failed write leaves no stray
    // file beside the journal.
    throw;
  }
  // The rename itself reaches the disk with its directory.
  const std::filesystem::path parent = path_.has_parent_path() ? path_.parent_path() : ".";
  // If opening or fsyncing the directory fails, remember throws before it assigns, so entries_
  // keeps its previous list.
  const UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) throw_errno(errno, "cannot flush " + parent.string());
}

}  // namespace dorvane
