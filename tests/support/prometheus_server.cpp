#include "prometheus_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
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

// ---- finding the program ----

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  }
  return "";
}

struct Program {
  std::string path;
  std::string unavailable;  // why it cannot be used, or ""
};

const Program& prometheus_program() {
  static const Program program = [] {
    Program p;
    p.path = find_on_path("prometheus");
    if (p.path.empty()) {
      p.unavailable = "prometheus is not installed (scripts/setup installs the prometheus package)";
    } else if (std::system((shell_quote(p.path) + " --version >/dev/null 2>&1").c_str()) != 0) {
      p.unavailable = p.path + " --version fails: this prometheus cannot run here";
    }
    return p;
  }();
  return program;
}

// A loopback port nothing listens on right now.
std::uint16_t free_port() {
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

// ---- HTTP ----

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One GET on a connection of its own; throws boost::system::system_error
// when the server cannot be reached or does not answer within 10 s.
HttpAnswer http_get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  http::read(socket, buffer, parser);
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  return answer;
}

std::string url_encoded(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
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

const Value& member(const Value& object, std::string_view key, const std::string& context) {
  const Value* found = object.is_map() ? object.find(key) : nullptr;
  if (found == nullptr) throw std::runtime_error(context + ": no member " + std::string(key));
  return *found;
}

std::string text_of(const Value& value) { return value.is_str() ? value.as_str() : to_json(value); }

// [<unix time>, "<value>"]: the value as Prometheus writes it (NaN, +Inf too).
double sample_value(const Value& pair, const std::string& context) {
  if (!pair.is_list() || pair.as_list().size() != 2 || !pair.as_list()[1].is_str()) {
    throw std::runtime_error(context + ": a value that is not [time, \"number\"]: " + to_json(pair));
  }
  const std::string& text = pair.as_list()[1].as_str();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw std::runtime_error(context + ": a value that is no number: " + text);
  return value;
}

// The API's answer as JSON, its "data" member; throws with Prometheus's own
// error for one that failed.
Value api_data(const HttpAnswer& answer, const std::string& context) {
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
                             (type != nullptr ? text_of(*type) : std::string("no error type")) + ": " +
                             (error != nullptr ? text_of(*error) : answer.body.substr(0, 500)));
  }
  return member(document, "data", context);
}

std::string yaml_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// ---- PromQL ----

bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool identifier_char(char c) { return identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The position after the bracketed text that starts at `at` (`open` there),
// skipping quoted strings inside it.
std::size_t skip_bracketed(std::string_view expr, std::size_t at, char open, char close) {
  int depth = 0;
  while (at < expr.size()) {
    const char c = expr[at];
    if (c == '"' || c == '\'' || c == '`') {
      const char quote = c;
      for (++at; at < expr.size() && expr[at] != quote; ++at) {
        if (expr[at] == '\\' && quote != '`') ++at;
      }
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return at + 1;
    }
    ++at;
  }
  return at;
}

std::size_t skip_space(std::string_view expr, std::size_t at) {
  while (at < expr.size() && std::isspace(static_cast<unsigned char>(expr[at]))) ++at;
  return at;
}

}  // namespace

// ---- results ----

std::string describe(const QueryResult& result) {
  if (result.empty()) return "(no series)\n";
  std::ostringstream out;
  for (const QueryRow& row : result) {
    PrintTo(row, &out);
    out << '\n';
  }
  return out.str();
}

void PrintTo(const QueryRow& row, std::ostream* out) {
  *out << '{';
  const char* separator = "";
  for (const auto& [name, value] : row.labels) {
    *out << separator << name << "=\"" << value << '"';
    separator = ", ";
  }
  *out << "} " << row.value;
}

// ---- the server ----

bool PrometheusServer::available() { return prometheus_program().unavailable.empty(); }
std::string PrometheusServer::unavailable() { return prometheus_program().unavailable; }

std::string prometheus_config(const std::vector<ScrapeTarget>& targets, const std::string& self_address) {
  std::ostringstream out;
  out << "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n"
         "scrape_configs:\n";
  if (!self_address.empty()) {
    out << "  - job_name: prometheus\n"
           "    static_configs:\n"
           "      - targets: [" << yaml_quoted(self_address) << "]\n";
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ScrapeTarget& target = targets[i];
    out << "  - job_name: " << yaml_quoted(target.job.empty() ? "target-" + std::to_string(i) : target.job) << "\n"
        << "    scheme: " << yaml_quoted(target.scheme) << "\n"
        << "    metrics_path: " << yaml_quoted(target.metrics_path) << "\n";
    if (!target.username.empty()) {
      out << "    basic_auth:\n"
          << "      username: " << yaml_quoted(target.username) << "\n"
          << "      password: " << yaml_quoted(target.password) << "\n";
    }
    if (!target.ca_file.empty() || !target.server_name.empty()) {
      out << "    tls_config:\n";
      if (!target.ca_file.empty()) out << "      ca_file: " << yaml_quoted(target.ca_file) << "\n";
      if (!target.server_name.empty()) out << "      server_name: " << yaml_quoted(target.server_name) << "\n";
    }
    out << "    static_configs:\n"
        << "      - targets: [" << yaml_quoted(target.address) << "]\n";
  }
  return out.str();
}

PrometheusServer::PrometheusServer(Options options) : options_(std::move(options)) {
  if (!available()) throw std::runtime_error(unavailable());
  // Another process may take the free port before the server binds it: the
  // server then ends at once, and gets another port.
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(failure)) return;
    if (failure.find("address already in use") == std::string::npos) break;
  }
  throw std::runtime_error(failure);
}

PrometheusServer::~PrometheusServer() { stop(); }

std::string PrometheusServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool PrometheusServer::start(std::string& failure) {
  port_ = free_port();
  std::filesystem::create_directories(dir_.path() / "data");
  dir_.write("prometheus.yml", prometheus_config(options_.targets, options_.scrape_self ? address() : ""), 0644);

  const std::string program = prometheus_program().path;
  const std::vector<std::string> args = {
      program,
      "--config.file=" + config_file(),
      "--storage.tsdb.path=" + dir_.file("data"),
      "--web.listen-address=" + address(),
  };
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string log = dir_.file("prometheus.log");
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    failure = "cannot open " + log + " or /dev/null: " + std::strerror(errno);
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe between fork and exec: the server ends with
    // the test process even when the test never reaches its destructor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
  if (pid_ < 0) {
    failure = std::string("fork: ") + std::strerror(errno);
    return false;
  }

  const auto deadline = Clock::now() + std::chrono::duration<double>(options_.ready_timeout_sec);
  std::string last;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                                : "ended by signal " + std::to_string(WTERMSIG(status));
      failure = "prometheus " + how + " before it was ready; its log ends:\n" + log_tail();
      return false;
    }
    try {
      const HttpAnswer answer = http_get(port_, "/-/ready");
      if (answer.status == 200) return true;
      last = "HTTP " + std::to_string(answer.status) + ": " + answer.body;
    } catch (const std::exception& e) {
      last = e.what();
    }
    if (Clock::now() > deadline) {
      stop();
      failure = "prometheus was not ready after " + std::to_string(options_.ready_timeout_sec) + " s (" + last +
                "); its log ends:\n" + log_tail();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PrometheusServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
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

QueryResult PrometheusServer::query(const std::string& promql) const {
  const std::string context = "query " + promql;
  const Value data = api_data(http_get(port_, "/api/v1/query?query=" + url_encoded(promql)), context);
  const std::string type = text_of(member(data, "resultType", context));
  const Value& result = member(data, "result", context);
  QueryResult rows;
  if (type == "scalar") {
    rows.push_back(QueryRow{{}, sample_value(result, context)});
    return rows;
  }
  if (type != "vector") throw std::runtime_error(context + ": a " + type + " result, not an instant vector");
  if (!result.is_list()) throw std::runtime_error(context + ": a result that is no list: " + to_json(result));
  for (const Value& element : result.as_list()) {
    QueryRow row;
    const Value& metric = member(element, "metric", context);
    if (!metric.is_map()) throw std::runtime_error(context + ": labels that are no object: " + to_json(metric));
    for (const auto& [name, value] : metric.as_map()) row.labels[text_of(name)] = text_of(value);
    row.value = sample_value(member(element, "value", context), context);
    rows.push_back(std::move(row));
  }
  return rows;
}

QueryResult PrometheusServer::wait_for(const std::string& promql, const std::function<bool(const QueryResult&)>& done,
                                       double timeout_sec) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_sec);
  while (true) {
    QueryResult result = query(promql);
    if (done(result) || Clock::now() > deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string PrometheusServer::scrape_report() const {
  const std::string context = "scrape targets";
  const Value data = api_data(http_get(port_, "/api/v1/targets?state=active"), context);
  const Value& targets = member(data, "activeTargets", context);
  if (!targets.is_list() || targets.as_list().empty()) return "(no scrape targets)\n";
  std::string out;
  for (const Value& target : targets.as_list()) {
    const Value& labels = member(target, "labels", context);
    out += text_of(member(labels, "job", context)) + " " + text_of(member(target, "scrapeUrl", context)) + " " +
           text_of(member(target, "health", context));
    const std::string error = text_of(member(target, "lastError", context));
    if (!error.empty()) out += ": " + error;
    out += "\n";
  }
  return out;
}

std::string PrometheusServer::log_tail(std::size_t lines) const {
  std::ifstream in(dir_.file("prometheus.log"));
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(std::move(line));
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const std::string& line : tail) out += line + "\n";
  return out;
}

// ---- the Grafana dashboard ----

namespace {

std::string string_member(const Value& object, std::string_view key) {
  const Value* found = object.is_map() ? object.find(key) : nullptr;
  return found != nullptr && found->is_str() ? found->as_str() : std::string();
}

void collect_panels(const Value& panels, const std::string& context, std::string& row,
                    std::vector<DashboardPanel>& out) {
  if (!panels.is_list()) throw std::runtime_error(context + ": panels is not a list");
  for (const Value& panel : panels.as_list()) {
    if (!panel.is_map()) throw std::runtime_error(context + ": a panel that is not an object");
    const std::string type = string_member(panel, "type");
    if (type == "row") {
      row = string_member(panel, "title");
      // A collapsed row holds its panels; an open one has them after it.
      if (const Value* inner = panel.find("panels")) {
        std::string inner_row = row;
        collect_panels(*inner, context + " / " + row, inner_row, out);
      }
      continue;
    }
    DashboardPanel entry{string_member(panel, "title"), type, row, {}};
    if (const Value* targets = panel.find("targets")) {
      if (!targets->is_list()) throw std::runtime_error(context + " / " + entry.title + ": targets is not a list");
      for (const Value& target : targets->as_list()) {
        const std::string expr = string_member(target, "expr");
        if (!expr.empty()) entry.exprs.push_back(expr);
      }
    }
    out.push_back(std::move(entry));
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string dashboard_file() {
  return (std::filesystem::path(DORVANE_FIXTURES_DIR).parent_path().parent_path() / "packaging" / "grafana" /
          "dorvane-agent.json")
      .string();
}

std::vector<DashboardPanel> dashboard_panels_of(std::string_view json) {
  const Value dashboard = parse_json(json);
  const Value* panels = dashboard.is_map() ? dashboard.find("panels") : nullptr;
  if (panels == nullptr) throw std::runtime_error("a dashboard without panels");
  std::vector<DashboardPanel> out;
  std::string row;
  collect_panels(*panels, "dashboard", row, out);
  return out;
}

std::vector<DashboardPanel> dashboard_panels(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no dashboard at " + path);
  return dashboard_panels_of(read_file(path));
}

std::string fill_dashboard_variables(std::string expr, const std::string& instance) {
  replace_all(expr, "${instance}", instance);
  replace_all(expr, "$instance", instance);
  replace_all(expr, "$__rate_interval", "1m");
  replace_all(expr, "$__interval", "15s");
  return expr;
}

std::vector<DashboardExpression> dashboard_expressions(const std::string& path, const std::string& instance) {
  std::vector<DashboardExpression> out;
  for (const DashboardPanel& panel : dashboard_panels(path)) {
    for (const std::string& expr : panel.exprs) out.push_back({panel.title, fill_dashboard_variables(expr, instance)});
  }
  return out;
}

std::vector<PromqlSelector> promql_selectors(std::string_view expr) {
  static constexpr std::string_view KEYWORDS[] = {"and",    "or",  "unless", "bool", "offset", "atan2",
                                                  "inf",    "nan", "by",     "without", "on", "ignoring",
                                                  "group_left", "group_right"};
  static constexpr std::string_view LABEL_LISTS[] = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  const auto is_one_of = [](std::string_view word, const auto& words) {
    for (const std::string_view w : words) {
      if (w == word) return true;
    }
    return false;
  };
  std::vector<PromqlSelector> selectors;
  std::size_t at = 0;
  while (at < expr.size()) {
    const char c = expr[at];
    if (c == '"' || c == '\'' || c == '`') {  // a string
      const char quote = c;
      for (++at; at < expr.size() && expr[at] != quote; ++at) {
        if (expr[at] == '\\' && quote != '`') ++at;
      }
      ++at;
    } else if (c == '[') {  // a range or a subquery's durations
      at = skip_bracketed(expr, at, '[', ']');
    } else if (c == '{') {  // matchers of a selector without a name
      at = skip_bracketed(expr, at, '{', '}');
    } else if (c == '#') {  // a comment, to the end of the line
      while (at < expr.size() && expr[at] != '\n') ++at;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && at + 1 < expr.size() &&
                                                               std::isdigit(static_cast<unsigned char>(expr[at + 1])))) {
      // A number or a duration (1e6, 0x1f, 5m, 1h30m).
      while (at < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[at])) || expr[at] == '.' ||
                                  ((expr[at] == '+' || expr[at] == '-') && (expr[at - 1] == 'e' || expr[at - 1] == 'E')))) {
        ++at;
      }
    } else if (identifier_start(c)) {
      const std::size_t start = at;
      while (at < expr.size() && identifier_char(expr[at])) ++at;
      const std::string_view word = expr.substr(start, at - start);
      const std::size_t next = skip_space(expr, at);
      if (is_one_of(word, LABEL_LISTS)) {
        if (next < expr.size() && expr[next] == '(') at = skip_bracketed(expr, next, '(', ')');
        continue;
      }
      if (is_one_of(word, KEYWORDS)) continue;
      if (next < expr.size() && expr[next] == '(') continue;  // a function or an aggregation
      std::size_t word_end = next;
      while (word_end < expr.size() && identifier_char(expr[word_end])) ++word_end;
      const std::string_view following = expr.substr(next, word_end - next);
      if (following == "by" || following == "without") continue;  // an aggregation: sum by (...) (...)
      PromqlSelector selector{std::string(word), ""};
      if (next < expr.size() && expr[next] == '{') {
        at = skip_bracketed(expr, next, '{', '}');
        selector.matchers = std::string(expr.substr(next + 1, at - next - 2));
      }
      selectors.push_back(std::move(selector));
    } else {
      ++at;
    }
  }
  return selectors;
}

}  // namespace dorvane::testing
