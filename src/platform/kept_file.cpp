#include "platform/kept_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dorvane {

namespace {

// Large enough for /proc/stat of a few hundred CPUs in one read; grows when
// a file is larger.
constexpr std::size_t INITIAL_CAPACITY = 16 * 1024;

}  // namespace

KeptFile::~KeptFile() { close_fd(); }

void KeptFile::close_fd() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string_view KeptFile::read_locked() {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_);
  }
  if (buffer_.empty()) buffer_.resize(INITIAL_CAPACITY);
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer_.data() + size, buffer_.size() - size, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close_fd();
      throw std::system_error(error, std::generic_category(), path_);
    }
    size += static_cast<std::size_t>(n);
    // A read that did not fill the buffer reached the end: procfs and sysfs
    // hand out as much as fits, so this saves a second call per tick.
    if (n == 0 || size < buffer_.size()) break;
    buffer_.resize(buffer_.size() * 2);
  }
  return {buffer_.data(), size};
}

}  // namespace dorvane
