// A file that is read again and again (a /proc or /sys file read on every
// collection tick): opened once and re-read with pread from offset 0 into a
// buffer that is kept between reads. procfs and sysfs regenerate a file's
// contents on a read at offset 0, so each read sees the current figures
// without the cost of an open and a close per tick.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane {

class KeptFile {
 public:
  explicit KeptFile(std::string path) : path_(std::move(path)) {}
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  const std::string& path() const noexcept { return path_; }

  // The whole current contents, handed to `use` as a view that is valid only
  // during the call. Opens the file at the first read; a failed open or read
  // throws std::system_error naming the path, and the next read opens the
  // file again (so a file that appears later is found).
  template <typename Use>
  auto read(Use use) {
    std::lock_guard lock(mutex_);
    return use(read_locked());
  }

 private:
  std::string_view read_locked();
  void close_fd() noexcept;

  std::string path_;
  std::mutex mutex_;  // the disk collector's worker threads share the facility
  int fd_ = -1;
  std::vector<char> buffer_;
};

}  // namespace dorvane
