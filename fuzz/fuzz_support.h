// Shared pieces of the fuzz harnesses: a scratch directory that lives as long
// as the process, file writing, and logging kept off standard output (one
// fuzzing process runs millions of inputs; their warnings are not findings).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/logging.h"

namespace dorvane::fuzz {

// A fresh directory under the system temp directory, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `relative`, creating the folders on the way.
  void write(const std::string& relative, std::string_view bytes) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  }

 private:
  std::filesystem::path path_;
};

// Every log line of the process goes to a sink that is emptied per input.
inline std::ostringstream& quiet_logging() {
  static std::ostringstream sink;
  static const bool configured = (configure_logging(DEBUG, &sink), true);
  (void)configured;
  sink.str("");
  return sink;
}

// Stops the process with a message that names the broken promise; libFuzzer
// then saves the input as a crash reproducer.
[[noreturn]] inline void broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

}  // namespace dorvane::fuzz
