/*
 * Runs a real Prometheus as a child process for tests and reads the packaged Grafana dashboard.
 * The server side builds a YAML configuration from the caller's scrape targets, passes its file,
 * storage directory and listen address as arguments, and then asks the HTTP API for raw samples
 * and target health. The dashboard side parses the JSON into panels in order, fills in Grafana
 * variables, and scans each PromQL expression with a small hand-written tokenizer for the metric
 * selectors it names. The program lookup is cached once and shared by the availability checks and
 * the constructor.
 */
#include "prometheus_server.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/json.h"

namespace dorvane::testing {

namespace {

// A function-local static, so the lookup runs once per process and its result is shared by
// available(), unavailable() and every constructor.
const InstalledProgram& prometheus_program() {
  static const InstalledProgram program = find_installed_program("prometheus", "--version", "prometheus");
  return program;
}

// YAML single quotes escape a quote by doubling it, so it's becomes 'it''s'. Every other
// character, backslashes included, passes through unchanged.
std::string yaml_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// ---- PromQL ----

bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
// A digit may continue an identifier but not start one, so 5m is read as a duration and not as a
// name.
bool identifier_char(char c) { return identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The position after the bracketed text that starts at `at` (`open` there),
// skipping quoted strings inside it.
std::size_t skip_bracketed(std::string_view expr, std::size_t at, char open, char close) {
  // The character at `at` is expected to be `open`. For "[5m]" from 0, depth becomes 1 at '[' and
  // drops back to 0 at ']', so the result is 4.
  int depth = 0;
  while (at < expr.size()) {
    const char c = expr[at];
    // Brackets inside a quoted string are not counted. A backslash skips the next character,
    // except in backtick strings, which have no escapes. An unclosed quote runs to the end of the
    // text.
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
  // When the brackets are unbalanced, the result is expr.size().
  return at;
}

std::size_t skip_space(std::string_view expr, std::size_t at) {
  while (at < expr.size() && std::isspace(static_cast<unsigned char>(expr[at]))) ++at;
  return at;
}

}  // namespace

// ---- the server ----

bool PrometheusServer::available() { return prometheus_program().unavailable.empty(); }
std::string PrometheusServer::unavailable() { return prometheus_program().unavailable; }

// Each target becomes a job of its own, written in the order given.
std::string prometheus_config(const std::vector<ScrapeTarget>& targets, const std::string& self_address,
                              int out_of_order_window_sec) {
  std::ostringstream out;
  // With every interval at one second, a target gets a fresh sample each second.
  out << "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n";
  // The storage block is written only when the window is not 0.
  if (out_of_order_window_sec != 0) {
    out << "storage:\n"
           "  tsdb:\n"
           "    out_of_order_time_window: " << out_of_order_window_sec << "s\n";
  }
  out << "scrape_configs:\n";
  if (!self_address.empty()) {
    out << "  - job_name: prometheus\n"
           "    static_configs:\n"
           "      - targets: [" << yaml_quoted(self_address) << "]\n";
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ScrapeTarget& target = targets[i];
    // An empty job name falls back to its index, so the third target with no job is named
    // 'target-2'.
    out << "  - job_name: " << yaml_quoted(target.job.empty() ? "target-" + std::to_string(i) : target.job) << "\n"
        << "    scheme: " << yaml_quoted(target.scheme) << "\n"
        << "    metrics_path: " << yaml_quoted(target.metrics_path) << "\n";
    if (!target.username.empty()) {
      out << "    basic_auth:\n"
          << "      username: " << yaml_quoted(target.username) << "\n"
          << "      password: " << yaml_quoted(target.password) << "\n";
    }
    // The tls_config block appears only when at least one of its two keys has a value.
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

// The base is already constructed when the availability check runs, and the check throws before
// start_on_free_port, so nothing is started for a missing program.
PrometheusServer::PrometheusServer(Options options)
    : EngineServer("prometheus", prometheus_program().path, "/-/ready", options.ready_timeout_sec),
      options_(std::move(options)) {
  if (!available()) throw std::runtime_error(unavailable());
  start_on_free_port();
}

// The self-scrape job is given the server's own address only when scrape_self is set. An empty
// address leaves that job out of the configuration.
void PrometheusServer::prepare() {
  dir().write("prometheus.yml",
              prometheus_config(options_.targets, options_.scrape_self ? address() : "", options_.out_of_order_window_sec),
              0644);
}

// The configuration and the TSDB data both live inside the server's temporary directory, so runs
// do not share storage.
std::vector<std::string> PrometheusServer::arguments() const {
  std::vector<std::string> args = {
      "--config.file=" + config_file(),
      "--storage.tsdb.path=" + dir().file("data"),
      "--web.listen-address=" + address(),
  };
  if (options_.remote_write_receiver) args.push_back("--web.enable-remote-write-receiver");
  return args;
}

StoredSamples PrometheusServer::raw_samples(const std::string& selector, std::int64_t start_ms,
                                            std::int64_t end_ms) const {
  const std::string context = "raw samples of " + selector;
  // A reversed range is refused before any query is sent.
  if (end_ms < start_ms) throw std::invalid_argument(context + ": a range that ends before it starts");
  // One millisecond more than the range, whether the selector's range
  // includes its start or not; what lies before start_ms is left out below.
  const std::string promql = selector + "[" + std::to_string(end_ms - start_ms + 1) + "ms]";
  // Example: start 1000 and end 3000 give "[2001ms]" evaluated at 3000. That covers back to 999,
  // so 1000 is included whether the range's left edge is open or closed.
  const Value data =
      api_data(get("/api/v1/query?query=" + url_encoded(promql) + "&time=" + api_seconds(end_ms)), context);
  // Prometheus never shows a stale marker: a NaN it shows is a plain one.
  return stored_samples(data, start_ms, end_ms, std::numeric_limits<double>::quiet_NaN(), context);
}

std::string PrometheusServer::scrape_report() const {
  const std::string context = "scrape targets";
  // state=active leaves out dropped targets.
  const Value data = api_data(get("/api/v1/targets?state=active"), context);
  const Value& targets = json_member(data, "activeTargets", context);
  // A missing or empty list gives a single placeholder line instead of an empty string.
  if (!targets.is_list() || targets.as_list().empty()) return "(no scrape targets)\n";
  std::string out;
  for (const Value& target : targets.as_list()) {
    const Value& labels = json_member(target, "labels", context);
    out += json_text(json_member(labels, "job", context)) + " " + json_text(json_member(target, "scrapeUrl", context)) +
           " " + json_text(json_member(target, "health", context));
    // lastError is empty for a healthy target, so only a failing one gets ": <error>" after its
    // health.
    const std::string error = json_text(json_member(target, "lastError", context));
    if (!error.empty()) out += ": " + error;
    out += "\n";
  }
  return out;
}

// ---- the Grafana dashboard ----

namespace {

// Returns "" when the object is not a map, the key is missing, or its value is not a string.
std::string string_member(const Value& object, std::string_view key) {
  const Value* found = object.is_map() ? object.find(key) : nullptr;
  return found != nullptr && found->is_str() ? found->as_str() : std::string();
}

// `row` is passed by reference, so a row met at this level names every panel after it until the
// next row. Panels of an open row are siblings that follow it.
void collect_panels(const Value& panels, const std::string& context, std::string& row,
                    std::vector<DashboardPanel>& out) {
  if (!panels.is_list()) throw std::runtime_error(context + ": panels is not a list");
  for (const Value& panel : panels.as_list()) {
    if (!panel.is_map()) throw std::runtime_error(context + ": a panel that is not an object");
    const std::string type = string_member(panel, "type");
    if (type == "row") {
      // Rows are not listed themselves; they only set the title given to the panels that follow.
      row = string_member(panel, "title");
      // A collapsed row holds its panels; an open one has them after it.
      if (const Value* inner = panel.find("panels")) {
        // A copy, so a row nested inside the collapsed one does not change the row title of the
        // outer level.
        std::string inner_row = row;
        collect_panels(*inner, context + " / " + row, inner_row, out);
      }
      continue;
    }
    // A panel without a title or type gets "" for it.
    DashboardPanel entry{string_member(panel, "title"), type, row, {}};
    if (const Value* targets = panel.find("targets")) {
      if (!targets->is_list()) throw std::runtime_error(context + " / " + entry.title + ": targets is not a list");
      for (const Value& target : targets->as_list()) {
        const std::string expr = string_member(target, "expr");
        // Targets with no expr, or an empty one, are skipped, so exprs may be empty.
        if (!expr.empty()) entry.exprs.push_back(expr);
      }
    }
    out.push_back(std::move(entry));
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not scanned
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Two levels above the fixtures directory: with fixtures at /src/tests/fixtures, the result is
// /src/packaging/grafana/dorvane-agent.json.
std::string dashboard_file() {
  return (std::filesystem::path(DORVANE_FIXTURES_DIR).parent_path().parent_path() / "packaging" / "grafana" /
          "dorvane-agent.json")
      .string();
}

std::vector<DashboardPanel> dashboard_panels_of(std::string_view json) {
  const Value dashboard = parse_json(json);
  // A top level that is not an object, or that has no panels key, throws. A panels value that is
  // not a list throws in collect_panels.
  const Value* panels = dashboard.is_map() ? dashboard.find("panels") : nullptr;
  if (panels == nullptr) throw std::runtime_error("a dashboard without panels");
  std::vector<DashboardPanel> out;
  // Starts empty, so panels above the first row get "" as their row.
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

// Expressions keep dashboard order, and a panel with no expressions adds nothing.
std::vector<DashboardExpression> dashboard_expressions(const std::string& path, const std::string& instance) {
  std::vector<DashboardExpression> out;
  for (const DashboardPanel& panel : dashboard_panels(path)) {
    for (const std::string& expr : panel.exprs) out.push_back({panel.title, fill_dashboard_variables(expr, instance)});
  }
  return out;
}

// One left-to-right scan: strings, brackets, comments and numbers are skipped, and each remaining
// identifier is classified by the word itself and by what follows it after spaces.
std::vector<PromqlSelector> promql_selectors(std::string_view expr) {
  static constexpr std::string_view KEYWORDS[] = {"and",    "or",  "unless", "bool", "offset", "atan2",
                                                  "inf",    "nan", "by",     "without", "on", "ignoring",
                                                  "group_left", "group_right"};
  // After these words, a parenthesised label list is skipped whole, so names like job in by (job)
  // are not taken as metrics.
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
      // Steps past the closing quote.
      ++at;
    } else if (c == '[') {  // a range or a subquery's durations
      // The contents of a range or subquery, such as [5m:1m], are durations and are skipped whole.
      at = skip_bracketed(expr, at, '[', ']');
    } else if (c == '{') {  // matchers of a selector without a name
      // A selector without a name, like {__name__="up"}, is skipped and not reported.
      at = skip_bracketed(expr, at, '{', '}');
    } else if (c == '#') {  // a comment, to the end of the line
      while (at < expr.size() && expr[at] != '\n') ++at;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && at + 1 < expr.size() &&
                                                               std::isdigit(static_cast<unsigned char>(expr[at + 1])))) {
      // A number or a duration (1e6, 0x1f, 5m, 1h30m).
      while (at < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[at])) || expr[at] == '.' ||
                                  ((expr[at] == '+' || expr[at] == '-') && (expr[at - 1] == 'e' || expr[at - 1] == 'E')))) {
        // A sign continues the token only right after e or E, so 1e-3 is one token while 5-3 stops
        // at the minus.
        ++at;
      }
    } else if (identifier_start(c)) {
      const std::size_t start = at;
      while (at < expr.size() && identifier_char(expr[at])) ++at;
      const std::string_view word = expr.substr(start, at - start);
      // Spaces are skipped before checking what follows, so "sum (x)" is still seen as a call.
      const std::size_t next = skip_space(expr, at);
      if (is_one_of(word, LABEL_LISTS)) {
        // A label-list word without a parenthesis is simply passed over.
        if (next < expr.size() && expr[next] == '(') at = skip_bracketed(expr, next, '(', ')');
        continue;
      }
      if (is_one_of(word, KEYWORDS)) continue;
      // Any identifier followed by '(' is a function or an aggregation, never a metric.
      if (next < expr.size() && expr[next] == '(') continue;  // a function or an aggregation
      std::size_t word_end = next;
      while (word_end < expr.size() && identifier_char(expr[word_end])) ++word_end;
      const std::string_view following = expr.substr(next, word_end - next);
      // Example: in "sum by (job) (up)", sum is followed by the word by, so sum is skipped. Later,
      // by skips (job), and up is reported.
      if (following == "by" || following == "without") continue;  // an aggregation: sum by (...) (...)
      PromqlSelector selector{std::string(word), ""};
      if (next < expr.size() && expr[next] == '{') {
        at = skip_bracketed(expr, next, '{', '}');
        // `at` is one past '}', so the substring drops both braces: up{job="a"} gives the matchers
        // job="a".
        selector.matchers = std::string(expr.substr(next + 1, at - next - 2));
      }
      selectors.push_back(std::move(selector));
    } else {
      // Operators, parentheses, commas and other characters are passed over one at a time.
      ++at;
    }
  }
  return selectors;
}

}  // namespace dorvane::testing
