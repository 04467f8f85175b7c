#include "remote_write_push.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <snappy.h>

namespace dorvane::testing {

namespace {

const InstalledProgram& protoc_program() {
  static const InstalledProgram program = find_installed_program("protoc", "--version", "protobuf-compiler");
  return program;
}

// A string literal of protobuf's text format: the bytes as they are, quotes,
// backslashes and everything outside printable ASCII escaped in octal.
std::string text_format_string(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

// Whether the text format cannot be trusted to carry `value`'s bits: a NaN
// comes out as the parser's own NaN, and the sign of a zero is the parser's
// business too.
bool needs_stand_in(double value) { return std::isnan(value) || (value == 0 && std::signbit(value)); }

// The text format of `value`, exact for every finite value and the infinities.
std::string text_format_double(double value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The 9 bytes of a Sample's value field (number 1, 64-bit) holding `bits`.
std::string value_field(std::uint64_t bits) {
  std::string out(1, '\x09');
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

// Runs `args` with stdin from `in_path`, stdout to `out_path` and stderr to
// `err_path`; its wait status.
int run_program(const std::vector<std::string>& args, const std::string& in_path, const std::string& out_path,
                const std::string& err_path) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
  }
  return status;
}

}  // namespace

bool protoc_available() { return protoc_program().unavailable.empty(); }
std::string protoc_unavailable() { return protoc_program().unavailable; }

std::string encode_write_request(const std::vector<WriteSeries>& series) {
  if (!protoc_available()) throw std::runtime_error(protoc_unavailable());

  // Values the text format cannot carry go in as stand-ins: finite values
  // found nowhere else in the request, one for each such value's bits, put
  // back in protoc's output.
  std::map<std::uint64_t, std::uint64_t> stand_in_of;  // the value's bits -> the stand-in's
  std::map<std::uint64_t, int> uses;                    // the stand-in's bits -> samples using it
  std::uint64_t next_stand_in = 0x0123456789ab0000ULL;  // about 1e-300
  const auto is_used = [&](std::uint64_t bits) {
    for (const WriteSeries& one : series) {
      for (const SamplePoint& point : one.samples) {
        if (std::bit_cast<std::uint64_t>(point.value) == bits) return true;
      }
    }
    return false;
  };

  std::string text;
  for (const WriteSeries& one : series) {
    text += "timeseries {\n";
    for (const auto& [name, value] : one.labels) {
      text += "  labels { name: " + text_format_string(name) + " value: " + text_format_string(value) + " }\n";
    }
    for (const SamplePoint& point : one.samples) {
      double value = point.value;
      if (needs_stand_in(value)) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        auto found = stand_in_of.find(bits);
        if (found == stand_in_of.end()) {
          while (is_used(next_stand_in)) ++next_stand_in;
          found = stand_in_of.emplace(bits, next_stand_in++).first;
        }
        ++uses[found->second];
        value = std::bit_cast<double>(found->second);
      }
      text += "  samples { value: " + text_format_double(value) + " timestamp: " + std::to_string(point.timestamp_ms) +
              " }\n";
    }
    text += "}\n";
  }

  TempDir work;
  const std::string in = work.write("request.txt", text);
  const std::filesystem::path schema = std::filesystem::path(DORVANE_FIXTURES_DIR) / "remote_write.proto";
  const int status = run_program({protoc_program().path, "--proto_path=" + schema.parent_path().string(),
                                  "--encode=prometheus.WriteRequest", schema.filename().string()},
                                 in, work.file("request.bin"), work.file("protoc.err"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("protoc --encode=prometheus.WriteRequest fails (wait status " + std::to_string(status) +
                             "): " + read_file(work.file("protoc.err")) + "\nits input:\n" + text.substr(0, 2000));
  }
  std::string encoded = read_file(work.file("request.bin"));

  for (const auto& [bits, stand_in] : stand_in_of) {
    const std::string from = value_field(stand_in);
    const std::string to = value_field(bits);
    int replaced = 0;
    for (std::size_t at = encoded.find(from); at != std::string::npos; at = encoded.find(from, at + to.size())) {
      encoded.replace(at, from.size(), to);
      ++replaced;
    }
    if (replaced != uses[stand_in]) {
      throw std::runtime_error("the stand-in value's bytes occur " + std::to_string(replaced) +
                               " times in protoc's output, not once for each of its " +
                               std::to_string(uses[stand_in]) + " samples");
    }
  }
  return encoded;
}

std::vector<std::pair<std::string, std::string>> remote_write_headers() {
  return {
      {"Content-Encoding", "snappy"},
      {"Content-Type", "application/x-protobuf"},
      {"X-Prometheus-Remote-Write-Version", "0.1.0"},
      {"User-Agent", "dorvane-tests"},
  };
}

HttpAnswer push_remote_write(const std::string& url, const std::vector<WriteSeries>& series) {
  const std::string encoded = encode_write_request(series);
  HttpRequest request;
  request.method = "POST";
  request.headers = remote_write_headers();
  snappy::Compress(encoded.data(), encoded.size(), &request.body);
  return http_exchange(url, std::move(request));
}

}  // namespace dorvane::testing
