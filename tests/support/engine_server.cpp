/*
 * Runs an engine program as a child process on a loopback port, waits until its ready path answers
 * 200, and reads its state back over HTTP for tests. http_exchange makes one blocking HTTP/1.1
 * exchange under a single deadline; the URL form splits host, port and target and then calls it.
 * EngineServer::launch calls prepare() and arguments(), forks and execs the program with its
 * output in a per-name log under dir_, and polls until the engine is ready, ends, or runs out of
 * time. start_on_free_port retries when another process takes the port, and stop sends SIGTERM and
 * then SIGKILL. query and stored_samples unpack the engine's status/data JSON envelope into rows
 * and series, and wait_for and wait_for_samples poll until a predicate holds or time runs out.
 */
#include "engine_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.h"

namespace dorvane::testing {

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// is_stale_marker compares all 64 bits against this pattern, so a value counts as the marker only
// on an exact bit match, never by comparing equal as a double.
constexpr std::uint64_t STALE_MARKER_BITS = 0x7ff0000000000002ULL;

// Returns the first executable regular file with this name, searching the PATH directories in
// order. An unset PATH falls back to a fixed list, empty entries are skipped, and "" means nothing
// was found.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    // access() alone also accepts directories that have the execute bit set, hence the
    // regular-file check.
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  }
  return "";
}

// A loopback port nothing listens on right now.
std::uint16_t free_port() {
  // The zeroed sin_port is port 0, so the kernel picks a port. The socket is closed again at once,
  // which means the port is only known to be free at that instant; start_on_free_port copes with
  // losing the race.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The last `count` lines of `text`, each ending in a newline.
std::string last_lines(const std::string& text, std::size_t count) {
  // The deque never holds more than count lines. With count 2 over "a\nb\nc", it keeps b and c and
  // returns "b\nc\n"; with count 0, it returns "".
  std::deque<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > count) lines.pop_front();
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// ---- HTTP ----

HttpAnswer http_exchange(const std::string& host, std::uint16_t port, const HttpRequest& request,
                         double timeout_sec) {
  // An unrecognised method is refused before any connection is made.
  const http::verb method = http::string_to_verb(request.method);
  if (method == http::verb::unknown) throw std::invalid_argument("no HTTP method " + request.method);
  // 11 is HTTP/1.1. The Connection: close header below makes the server end the connection after
  // one answer.
  http::request<http::string_body> message{method, request.target, 11};
  message.set(http::field::host, host + ":" + std::to_string(port));
  message.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = request.body;
  // prepare_payload sets the body length. A POST always gets it, even with an empty body; other
  // methods get it only when they carry a body.
  if (!request.body.empty() || method == http::verb::post) message.prepare_payload();

  // One deadline over connect, write and read: a server that takes the
  // connection and never answers fails the exchange too.
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  boost::beast::tcp_stream stream(io);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer body larger than 64 << 20 = 67,108,864 bytes makes the read fail.
  parser.body_limit(64 << 20);
  boost::system::error_code failure;
  // Name resolution is synchronous and runs before the expiry is set, so the deadline does not
  // cover it.
  const auto endpoints = resolver.resolve(host, std::to_string(port));
  // The expiry is set once and shared by connect, write and read. For example, 2.0 becomes a 2 s
  // steady_clock duration for the whole exchange.
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_sec)));
  // The handlers nest: the write starts only after a successful connect, and the read only after a
  // successful write. The first error is stored in failure and ends the chain.
  stream.async_connect(endpoints, [&](boost::system::error_code ec, const tcp::endpoint&) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_write(stream, message, [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](boost::system::error_code ec, std::size_t) { failure = ec; });
    });
  });
  // run() returns when the chain finishes or the expiry cancels the pending operation; a
  // cancellation shows up as an error in failure.
  io.run();
  // Transport failures throw with the method and the full URL. Any HTTP status, including 4xx and
  // 5xx, is returned as an answer.
  if (failure) {
    throw boost::system::system_error(
        failure, request.method + " http://" + host + ":" + std::to_string(port) + request.target);
  }
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  return answer;
}

HttpAnswer http_exchange(const std::string& url, HttpRequest request) {
  constexpr std::string_view SCHEME = "http://";
  if (url.rfind(SCHEME, 0) != 0) throw std::invalid_argument("not an http:// URL: " + url);
  // When no slash follows the host, path is npos, and the substr below takes the rest of the URL
  // as the authority.
  const std::size_t path = url.find('/', SCHEME.size());
  const std::string authority = url.substr(SCHEME.size(), path - SCHEME.size());
  const std::size_t colon = authority.rfind(':');
  std::string host = authority;
  std::uint16_t port = 80;
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    const std::string digits = authority.substr(colon + 1);
    const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // At most five digits are allowed before stoul runs, so stoul cannot throw or overflow.
    // "99999" passes the length test but is refused as above 65535, and so is an empty port after
    // a trailing colon.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
        std::stoul(digits) > 65535) {
      throw std::invalid_argument("no port in " + url);
    }
    port = static_cast<std::uint16_t>(std::stoul(digits));
  }
  if (host.empty()) throw std::invalid_argument("no host in " + url);
  request.target = path == std::string::npos ? "/" : url.substr(path);
  return http_exchange(host, port, request);
}

// Percent-encodes every byte except letters, digits and -_.~ . For example, up{a="b"} becomes
// up%7Ba%3D%22b%22%7D, and a space becomes %20, never '+'.
std::string url_encoded(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The cast keeps isalnum defined for bytes above 127; those bytes are then written as two
    // upper-case hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
  return out;
}

// ---- the engines' JSON answers ----

const Value& json_member(const Value& object, std::string_view key, const std::string& context) {
  // A value that is not an object and a missing key both throw, with the context and the member's
  // name in the message.
  const Value* found = object.is_map() ? object.find(key) : nullptr;
  if (found == nullptr) throw std::runtime_error(context + ": no member " + std::string(key));
  return *found;
}

// A string comes back as its bare text without JSON quotes; any other value comes back in its JSON
// form.
std::string json_text(const Value& value) { return value.is_str() ? value.as_str() : to_json(value); }

double sample_value_of(const std::string& text, const std::string& context) {
  char* end = nullptr;
  // The end-pointer checks refuse empty text and trailing characters, such as "1.5x".
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw std::runtime_error(context + ": a value that is no number: " + text);
  return value;
}

// ---- what an engine holds ----

std::string describe(const QueryResult& result) {
  // An empty result still describes itself in one line, so a failure message never shows a blank.
  if (result.empty()) return "(no series)\n";
  std::ostringstream out;
  for (const QueryRow& row : result) {
    PrintTo(row, &out);
    out << '\n';
  }
  return out.str();
}

namespace {

// Labels print in the map's sorted name order, for example {job="a", le="1"}.
void print_labels(const std::map<std::string, std::string>& labels, std::ostream& out) {
  out << '{';
  const char* separator = "";
  for (const auto& [name, value] : labels) {
    out << separator << name << "=\"" << value << '"';
    separator = ", ";
  }
  out << '}';
}

}  // namespace

void PrintTo(const QueryRow& row, std::ostream* out) {
  print_labels(row.labels, *out);
  *out << ' ' << row.value;
}

double stale_marker() { return std::bit_cast<double>(STALE_MARKER_BITS); }
bool is_stale_marker(double value) { return std::bit_cast<std::uint64_t>(value) == STALE_MARKER_BITS; }

// Timestamps must match first. Two NaNs are equal only when both are stale markers or both are
// not, so a stale sample never equals an ordinary NaN. Other values use ==, so 0.0 equals -0.0.
bool operator==(const SamplePoint& a, const SamplePoint& b) {
  if (a.timestamp_ms != b.timestamp_ms) return false;
  if (std::isnan(a.value) || std::isnan(b.value)) {
    return std::isnan(a.value) && std::isnan(b.value) && is_stale_marker(a.value) == is_stale_marker(b.value);
  }
  return a.value == b.value;
}

void PrintTo(const SamplePoint& point, std::ostream* out) {
  *out << point.timestamp_ms << ": ";
  if (is_stale_marker(point.value)) {
    *out << "stale";
  } else {
    std::ostringstream value;
    // 17 significant digits print any two different doubles differently in failure messages.
    value.precision(17);
    value << point.value;
    *out << value.str();
  }
}

void PrintTo(const StoredSeries& series, std::ostream* out) {
  print_labels(series.labels, *out);
  const char* separator = " ";
  for (const SamplePoint& point : series.samples) {
    *out << separator;
    PrintTo(point, out);
    separator = ", ";
  }
}

std::string describe(const StoredSamples& stored) {
  if (stored.empty()) return "(no series)\n";
  std::ostringstream out;
  for (const StoredSeries& series : stored) {
    PrintTo(series, &out);
    out << '\n';
  }
  return out.str();
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats milliseconds as seconds with three decimals: 1234 gives "1.234" and -1500 gives
// "-1.500". The sign is written separately because the digits come from llabs.
std::string api_seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%03lld", ms < 0 ? "-" : "", static_cast<long long>(std::llabs(ms) / 1000),
                static_cast<long long>(std::llabs(ms) % 1000));
  return text;
}

// ---- the engines ----

InstalledProgram find_installed_program(const std::string& name, const std::string& version_flag,
                                        const std::string& package) {
  // An empty unavailable field means the program can be used. Otherwise it gives the reason: the
  // program is not on PATH, or running it with version_flag exits non-zero. std::system goes
  // through the shell, hence the quoted path.
  InstalledProgram program;
  program.path = find_on_path(name);
  if (program.path.empty()) {
    program.unavailable = name + " is not installed (scripts/setup installs the " + package + " package)";
  } else if (std::system((shell_quote(program.path) + " " + version_flag + " >/dev/null 2>&1").c_str()) != 0) {
    program.unavailable = program.path + " " + version_flag + " fails: this " + name + " cannot run here";
  }
  return program;
}

EngineServer::EngineServer(std::string name, std::string program, std::string ready_path, double ready_timeout_sec)
    : name_(std::move(name)),
      program_(std::move(program)),
      ready_path_(std::move(ready_path)),
      ready_timeout_sec_(ready_timeout_sec) {
  // The data directory exists before prepare() or the engine ever runs.
  std::filesystem::create_directories(dir_.path() / "data");
}

EngineServer::~EngineServer() { stop(); }

// port_ is the port chosen by start_on_free_port, which start() then reuses.
std::string EngineServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string EngineServer::remote_write_url() const { return "http://" + address() + "/api/v1/write"; }

void EngineServer::start_on_free_port() {
  // Another process may take the free port before the engine binds it: the
  // engine then ends at once, and gets another port.
  std::string failure;
  // At most three ports are tried. Only a failure whose text contains "address already in use",
  // taken from the engine's log, leads to another port; any other failure throws at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    if (launch(true, failure)) return;
    if (failure.find("address already in use") == std::string::npos) break;
  }
  throw std::runtime_error(failure);
}

void EngineServer::start() {
  // Calling start while the engine runs does nothing. Otherwise the engine starts on the same
  // port_ and its output is appended to the existing log.
  if (running()) return;
  std::string failure;
  if (!launch(false, failure)) throw std::runtime_error(failure);
}

bool EngineServer::launch(bool first, std::string& failure) {
  // prepare() and arguments() run on every launch, so a restart calls them again.
  prepare();
  std::vector<std::string> args = arguments();
  // The program path becomes argv[0], which execv also uses as the file to run.
  args.insert(args.begin(), program_);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The first start begins the log; a start again adds to it.
  const std::string log = dir_.file(name_ + ".log");
  // Both descriptors are close-on-exec. The copies that dup2 makes in the child are not, so of
  // these only standard input, output and error reach the engine.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : O_APPEND), 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    failure = "cannot open " + log + " or /dev/null: " + std::strerror(errno);
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  // log_start marks where this start's output begins, so a failure quotes only this start even
  // when the log is being appended to.
  const off_t log_start = ::lseek(log_fd, 0, SEEK_END);
  // The parent's pid is read before fork, so the child can compare it with getppid().
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe between fork and exec: the engine ends with
    // the test process even when the test never reaches its destructor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died between fork and prctl, the death signal would never arrive; this
    // check covers that gap.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  // Both descriptors are already closed on this path too.
  if (pid_ < 0) {
    failure = std::string("fork: ") + std::strerror(errno);
    return false;
  }

  // The end of what this start wrote to the log, for a failure's message.
  const auto this_start = [&] {
    const std::string text = read_file(log);
    // log_start is clamped, because lseek returns -1 on failure (clamped to 0) and the file may be
    // shorter than the offset (giving an empty tail).
    return last_lines(text.substr(std::min(static_cast<std::size_t>(std::max<off_t>(log_start, 0)), text.size())),
                      30);
  };
  // Whether the engine has ended; then `failure` says how.
  const auto ended = [&] {
    int status = 0;
    // WNOHANG returns 0 while the engine runs. Once the engine is reaped, pid_ becomes -1 so
    // stop() never signals a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    // For example "exited with 1" or "ended by signal 9".
    const std::string how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                              : "ended by signal " + std::to_string(WTERMSIG(status));
    failure = name_ + " " + how + " before it was ready; its log ends:\n" + this_start();
    return true;
  };
  const auto deadline = Clock::now() + std::chrono::duration<double>(ready_timeout_sec_);
  std::string last;
  while (true) {
    if (ended()) return false;
    try {
      // Short: whatever else holds the port must not hold the wait.
      HttpRequest probe;
      probe.target = ready_path_;
      // Each probe gets 2 s, well inside the overall ready deadline.
      const HttpAnswer answer = http_exchange("127.0.0.1", port_, probe, 2.0);
      // The answer may come from another process on the port, while the
      // engine ends for want of it.
      if (answer.status == 200) return !ended();
      // last keeps the most recent answer or error for the timeout message.
      last = "HTTP " + std::to_string(answer.status) + ": " + answer.body;
    } catch (const std::exception& e) {
      last = e.what();
    }
    // The deadline is checked after a probe, so at least one probe always happens. stop() then
    // ends the engine before the failure is reported.
    if (Clock::now() > deadline) {
      stop();
      failure = name_ + " was not ready after " + std::to_string(ready_timeout_sec_) + " s (" + last +
                "); its log ends:\n" + this_start();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void EngineServer::stop() {
  // A pid_ of 0 or less means nothing runs, so calling stop again does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets up to 10 s, polled every 20 ms; then SIGKILL and a blocking wait follow.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

HttpAnswer EngineServer::get(const std::string& target) const {
  HttpRequest request;
  request.target = target;
  return http_exchange("127.0.0.1", port_, request);
}

// Throws if the body is not JSON, or if "status" is not the string "success". The message then
// carries the HTTP status, errorType and error, or the first 500 bytes of the body. Otherwise it
// returns the "data" member.
Value EngineServer::api_data(const HttpAnswer& answer, const std::string& context) {
  Value document;
  try {
    document = parse_json(answer.body);
  } catch (const std::exception& e) {
    throw std::runtime_error(context + ": HTTP " + std::to_string(answer.status) + " and no JSON (" + e.what() +
                             "): " + answer.body.substr(0, 500));
  }
  const Value* status = document.is_map() ? document.find("status") : nullptr;
  if (status == nullptr || !status->is_str() || status->as_str() != "success") {
    const Value* type = document.is_map() ? document.find("errorType") : nullptr;
    const Value* error = document.is_map() ? document.find("error") : nullptr;
    throw std::runtime_error(context + ": HTTP " + std::to_string(answer.status) + ", " +
                             (type != nullptr ? json_text(*type) : std::string("no error type")) + ": " +
                             (error != nullptr ? json_text(*error) : answer.body.substr(0, 500)));
  }
  return json_member(document, "data", context);
}

// Returns one StoredSeries per distinct label set, with samples whose times lie in [start_ms,
// end_ms] inclusive, sorted by time. Each NaN value is replaced by the caller's nan. A series with
// no sample inside the range is left out.
StoredSamples EngineServer::stored_samples(const Value& data, std::int64_t start_ms, std::int64_t end_ms, double nan,
                                           const std::string& context) {
  const std::string type = json_text(json_member(data, "resultType", context));
  if (type != "matrix") throw std::runtime_error(context + ": a " + type + " result, not a range vector");
  const Value& result = json_member(data, "result", context);
  if (!result.is_list()) throw std::runtime_error(context + ": a result that is no list: " + to_json(result));
  // A series may come in more than one element.
  std::map<std::map<std::string, std::string>, std::vector<SamplePoint>> by_labels;
  for (const Value& element : result.as_list()) {
    const Value& metric = json_member(element, "metric", context);
    if (!metric.is_map()) throw std::runtime_error(context + ": labels that are no object: " + to_json(metric));
    std::map<std::string, std::string> labels;
    for (const auto& [name, value] : metric.as_map()) labels[json_text(name)] = json_text(value);
    // The entry is created before its values are read; an entry that ends up empty is skipped
    // below.
    std::vector<SamplePoint>& samples = by_labels[labels];
    const Value& values = json_member(element, "values", context);
    if (!values.is_list()) throw std::runtime_error(context + ": values that are no list: " + to_json(values));
    for (const Value& pair : values.as_list()) {
      // [<unix time in seconds, to the millisecond>, "<value>"]
      if (!pair.is_list() || pair.as_list().size() != 2 || !pair.as_list()[0].is_number() ||
          !pair.as_list()[1].is_str()) {
        throw std::runtime_error(context + ": a sample that is not [time, \"number\"]: " + to_json(pair));
      }
      // Seconds become rounded milliseconds: 12.345 gives 12345, and llround absorbs
      // floating-point error such as 12.3449999.
      const std::int64_t timestamp_ms = std::llround(pair.as_list()[0].to_double() * 1000.0);
      if (timestamp_ms < start_ms || timestamp_ms > end_ms) continue;
      const double value = sample_value_of(pair.as_list()[1].as_str(), context);
      // Every NaN the engine reports becomes the caller's nan, so the caller decides which NaN
      // bits operator== compares.
      samples.push_back({timestamp_ms, std::isnan(value) ? nan : value});
    }
  }
  StoredSamples stored;
  for (auto& [labels, samples] : by_labels) {
    if (samples.empty()) continue;
    // stable_sort keeps the arrival order of equal timestamps that came in separate elements.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const SamplePoint& a, const SamplePoint& b) { return a.timestamp_ms < b.timestamp_ms; });
    stored.push_back({labels, std::move(samples)});
  }
  return stored;
}

// Runs make_visible() first. A scalar result gives one unlabelled row and a vector gives one row
// per series; any other result type throws.
QueryResult EngineServer::query(const std::string& promql) const {
  make_visible();
  const std::string context = "query " + promql;
  const Value data = api_data(get("/api/v1/query?query=" + url_encoded(promql)), context);
  const std::string type = json_text(json_member(data, "resultType", context));
  const Value& result = json_member(data, "result", context);
  // [<unix time>, "<value>"]: the value as the engine writes it (NaN, +Inf too).
  const auto value_of = [&](const Value& pair) {
    if (!pair.is_list() || pair.as_list().size() != 2 || !pair.as_list()[1].is_str()) {
      throw std::runtime_error(context + ": a value that is not [time, \"number\"]: " + to_json(pair));
    }
    return sample_value_of(pair.as_list()[1].as_str(), context);
  };
  QueryResult rows;
  if (type == "scalar") {
    rows.push_back(QueryRow{{}, value_of(result)});
    return rows;
  }
  if (type != "vector") throw std::runtime_error(context + ": a " + type + " result, not an instant vector");
  if (!result.is_list()) throw std::runtime_error(context + ": a result that is no list: " + to_json(result));
  for (const Value& element : result.as_list()) {
    QueryRow row;
    const Value& metric = json_member(element, "metric", context);
    if (!metric.is_map()) throw std::runtime_error(context + ": labels that are no object: " + to_json(metric));
    for (const auto& [name, value] : metric.as_map()) row.labels[json_text(name)] = json_text(value);
    row.value = value_of(json_member(element, "value", context));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Queries every 200 ms, at least once. It returns the last result once done holds or time has
// passed, so a timeout does not throw and the caller must check the result.
QueryResult EngineServer::wait_for(const std::string& promql, const std::function<bool(const QueryResult&)>& done,
                                   double timeout_sec) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_sec);
  while (true) {
    QueryResult result = query(promql);
    if (done(result) || Clock::now() > deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Polls raw_samples the same way as wait_for: every 200 ms, returning the last samples on timeout
// without throwing.
StoredSamples EngineServer::wait_for_samples(const std::string& selector, std::int64_t start_ms, std::int64_t end_ms,
                                             const std::function<bool(const StoredSamples&)>& done,
                                             double timeout_sec) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_sec);
  while (true) {
    StoredSamples samples = raw_samples(selector, start_ms, end_ms);
    if (done(samples) || Clock::now() > deadline) return samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The log holds the output of every start since the first one, so the tail may reach back into
// earlier runs.
std::string EngineServer::log_tail(std::size_t lines) const {
  return last_lines(read_file(dir_.file(name_ + ".log")), lines);
}

}  // namespace dorvane::testing
