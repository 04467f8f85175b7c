// The Grafana dashboard the package installs (packaging/grafana): a
// Prometheus dashboard with a data source and an instance variable, whose
// every panel queries only series the exporter produces, each for the
// instances picked; and the reading of its expressions that tests hand to a
// real Prometheus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "export/exposition.h"
#include "export/metric_names.h"
#include "prometheus_server.h"
#include "test_support.h"
#include "whole_scrape.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::DashboardPanel;
using testing::PromqlSelector;

// The address the tests put in place of the dashboard's instance variable. The instance check in
// dashboard_faults looks for `instance=~"` followed by exactly this text, so a selector written
// with `=` or without the filter fails it.
constexpr const char* INSTANCE = "10.1.2.3:9559";

// Every series name the exporter can produce: the name table's metrics, the
// gauges made of meta members and the info gauges, and every name of a whole
// scrape with the agent's full health and the process figures.
std::set<std::string> exported_names() {
  // A set, so a name that comes from more than one source below is held once, and dashboard_faults
  // can look names up exactly.
  std::set<std::string> names;
  for (const MetricName& metric : metric_names()) names.emplace(metric.name);
  for (const MetaName& meta : meta_names()) {
    // Only meta members used as gauges are series of their own; members with any other use add no
    // name.
    if (meta.use == MetaUse::gauge) names.emplace(meta.name);
  }
  for (const CollectorNames& collector : collector_names()) {
    // A collector with an empty info name adds nothing here.
    if (!collector.info_name.empty()) names.emplace(collector.info_name);
  }
  // The rendered scrape supplies the names the tables above do not hold, such as the agent's
  // health families and the process figures. The text format is used because its sample lines
  // carry the stored names, with counters keeping their _total.
  std::string scrape;
  render_exposition(testing::every_collector_delivering(), testing::every_health_reading(),
                    testing::every_process_figure(), 1, ExpositionFormat::text, scrape);
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    // Comment lines are skipped. A sample line's name ends at its first brace or space, so
    // `dorvane_agent_samples_dropped_total{reason="evicted"} 5` yields
    // `dorvane_agent_samples_dropped_total` and `dorvane_cpu_load1 0.5` yields
    // `dorvane_cpu_load1`.
    if (!line.starts_with("#")) names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// What is wrong with the panels' expressions, one line a fault: a panel
// without any, a variable left unfilled, an expression naming no series, a
// series the exporter does not produce, a selector without the instance
// filter.
std::vector<std::string> dashboard_faults(const std::vector<DashboardPanel>& panels) {
  const std::set<std::string> names = exported_names();
  const std::string filter = std::string("instance=~\"") + INSTANCE + "\"";
  std::vector<std::string> faults;
  for (const DashboardPanel& panel : panels) {
    // A panel without expressions gets this single fault, and the loop below has nothing to check
    // for it.
    if (panel.exprs.empty()) faults.push_back(panel.title + ": no expression");
    for (const std::string& written : panel.exprs) {
      // Filling replaces the instance variable and the interval variables ($__rate_interval
      // becomes 1m and $__interval 15s, as the reading test shows), so every fault message quotes
      // the filled text.
      const std::string expr = testing::fill_dashboard_variables(written, INSTANCE);
      const std::string where = panel.title + ": " + expr;
      // Any dollar sign left is a variable the filler does not know, such as `[$rate]`. The
      // expression is still checked below, so it may earn further faults.
      if (expr.find('$') != std::string::npos) faults.push_back(where + ": a variable is left unfilled");
      const std::vector<PromqlSelector> selectors = testing::promql_selectors(expr);
      // An expression made only of numbers and functions such as time() names no series.
      if (selectors.empty()) faults.push_back(where + ": names no series");
      // Each selector is checked on its own and both checks always run, so one selector can give
      // two faults.
      for (const PromqlSelector& selector : selectors) {
        if (!names.contains(selector.metric)) faults.push_back(where + ": " + selector.metric + " is not exported");
        // A plain substring search: other matchers may stand beside the filter, but `instance="…"`
        // written with `=` does not contain `instance=~"` and fails.
        if (selector.matchers.find(filter) == std::string::npos) {
          faults.push_back(where + ": " + selector.metric + " without the instance filter");
        }
      }
    }
  }
  return faults;
}

// Reads the installed dashboard before each test. text_ keeps the raw JSON so a test can alter it
// as text, and document_ is its parsed form.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = testing::read_file(testing::dashboard_file());
    // An ASSERT in SetUp ends the test at once, so no test body runs on an empty or unparsed file.
    ASSERT_FALSE(text_.empty()) << testing::dashboard_file();
    document_ = parse_json(text_);
    ASSERT_TRUE(document_.is_map());
  }
  // Throws instead of returning null, so a missing member ends the test with the member's name in
  // the error.
  const Value& at(const Value& object, std::string_view key) const {
    const Value* found = object.find(key);
    if (found == nullptr) throw std::runtime_error("no member " + std::string(key));
    return *found;
  }

  std::string text_;
  Value document_;
};

TEST_F(Dashboard, IsAPrometheusDashboardWithADataSourceAndAnInstanceVariable) {
  EXPECT_GE(at(document_, "schemaVersion").as_int(), 37);
  EXPECT_EQ(at(document_, "uid").as_str(), "dorvane-agent");
  const auto& variables = at(at(document_, "templating"), "list").as_list();
  // Exactly two variables, in this order. The data source comes first because the instance query
  // refers to it.
  ASSERT_EQ(variables.size(), 2u);
  const Value& datasource = variables[0];
  EXPECT_EQ(at(datasource, "name").as_str(), "datasource");
  EXPECT_EQ(at(datasource, "type").as_str(), "datasource");
  EXPECT_EQ(at(datasource, "query").as_str(), "prometheus");
  const Value& instance = variables[1];
  EXPECT_EQ(at(instance, "name").as_str(), "instance");
  EXPECT_EQ(at(instance, "type").as_str(), "query");
  // The instance choices come from the instance label of the build info gauge, so only instances
  // exposing that gauge can be picked.
  EXPECT_EQ(at(instance, "definition").as_str(), "label_values(dorvane_agent_build_info, instance)");
  EXPECT_EQ(at(at(instance, "query"), "query").as_str(), "label_values(dorvane_agent_build_info, instance)");
  EXPECT_EQ(at(at(instance, "datasource"), "uid").as_str(), "${datasource}");
  EXPECT_EQ(at(at(instance, "datasource"), "type").as_str(), "prometheus");

  // Rows in their order; every panel and every query on the chosen data
  // source; no two panels with one id.
  std::vector<std::string> rows;
  std::set<std::int64_t> ids;
  int panels = 0;
  // A std::function, so the lambda can call itself for a row's nested panels. Rows are counted,
  // and their ids and positions are checked like any panel's.
  const std::function<void(const Value&)> walk = [&](const Value& list) {
    for (const Value& panel : list.as_list()) {
      ++panels;
      // insert reports false in .second when the id is already in the set.
      EXPECT_TRUE(ids.insert(at(panel, "id").as_int()).second) << "id " << at(panel, "id").as_int() << " twice";
      for (const char* member : {"x", "y", "w", "h"}) EXPECT_NE(at(panel, "gridPos").find(member), nullptr) << member;
      // A row has no queries of its own; only its nested panels are checked. Its title is recorded
      // so the order of rows can be compared.
      if (at(panel, "type").as_str() == "row") {
        rows.push_back(at(panel, "title").as_str());
        walk(at(panel, "panels"));
        continue;
      }
      const std::string title = at(panel, "title").as_str();
      EXPECT_EQ(at(at(panel, "datasource"), "uid").as_str(), "${datasource}") << title;
      for (const Value& target : at(panel, "targets").as_list()) {
        EXPECT_EQ(at(at(target, "datasource"), "uid").as_str(), "${datasource}") << title;
      }
    }
  };
  walk(at(document_, "panels"));
  EXPECT_THAT(rows, ElementsAre("Host", "GPU health", "Agent delivery"));
  EXPECT_EQ(static_cast<int>(ids.size()), panels);
}

TEST_F(Dashboard, EveryPanelQueriesOnlyExportedSeriesOfTheChosenInstances) {
  const std::vector<DashboardPanel> panels = testing::dashboard_panels(testing::dashboard_file());
  // A lower bound, so that a reader finding no panels cannot pass unnoticed.
  EXPECT_GE(panels.size(), 20u);
  // An empty matcher list requires no faults at all; on failure gmock prints every fault line.
  EXPECT_THAT(dashboard_faults(panels), ElementsAre());

  // Each row's panels, the collapsed row's too.
  std::set<std::string> titles;
  // A panel above every row has an empty row name, so its key starts with " / ".
  for (const DashboardPanel& panel : panels) titles.insert(panel.row + " / " + panel.title);
  for (const char* title : {"Host / CPU utilization", "Host / Network", "GPU health / XID errors",
                            "GPU health / GPUs lost", "Agent delivery / Samples dropped",
                            "Agent delivery / Remote commands"}) {
    EXPECT_TRUE(titles.contains(title)) << title;
  }

  // The series each part of the dashboard stands for are there.
  std::set<std::string> used;
  // Gathers every metric that any filled expression selects, so each name below must be charted by
  // at least one panel.
  for (const auto& [panel, expr] : testing::dashboard_expressions(testing::dashboard_file(), INSTANCE)) {
    for (const PromqlSelector& selector : testing::promql_selectors(expr)) used.insert(selector.metric);
  }
  for (const char* name :
       {"dorvane_cpu_utilization_ratio", "dorvane_cpu_load1", "dorvane_memory_used_bytes", "dorvane_memory_total_bytes",
        "dorvane_disk_used_bytes", "dorvane_network_receive_bytes_per_second",
        "dorvane_network_transmit_bytes_per_second", "dorvane_gpu_utilization_ratio", "dorvane_gpu_memory_used_bytes",
        "dorvane_gpu_temperature_celsius", "dorvane_gpu_power_draw_watts", "dorvane_gpu_xid_errors_total",
        "dorvane_gpu_ecc_errors_total", "dorvane_gpu_remapped_rows_uncorrectable_total",
        "dorvane_gpu_throttle_hw_slowdown", "dorvane_gpu_pcie_link_gen", "dorvane_gpu_clock_sm_hertz",
        "dorvane_gpu_lost", "dorvane_agent_buffer_rows", "dorvane_agent_buffer_oldest_sample_age_seconds",
        "dorvane_agent_samples_sent_total", "dorvane_agent_samples_dropped_total", "dorvane_agent_connected",
        "dorvane_agent_collector_up", "dorvane_agent_collector_duration_seconds", "dorvane_agent_commands_total"}) {
    EXPECT_TRUE(used.contains(name)) << name;
  }
}

// The check above finds each kind of fault in a dashboard that has it.
TEST_F(Dashboard, AFaultyDashboardIsCaught) {
  // Each case replaces the first occurrence of from with to in the raw JSON. The strings are
  // written as they appear there, with the quotes inside expressions escaped as \".
  struct Case {
    std::string from;  // in the dashboard's JSON text
    std::string to;
    std::string fault;
  };
  // Each change brings exactly one fault, and ElementsAre with one matcher requires exactly one. A
  // check that reports too much therefore fails, as does one that reports nothing.
  const Case cases[] = {
      {"dorvane_gpu_temperature_celsius{", "dorvane_gpu_temperature_celcius{",
       "dorvane_gpu_temperature_celcius is not exported"},
      {"dorvane_agent_samples_sent_total{", "dorvane_agent_samples_sent{", "dorvane_agent_samples_sent is not exported"},
      {"dorvane_cpu_load5{instance=~\\\"$instance\\\"}", "dorvane_cpu_load5", "dorvane_cpu_load5 without the instance filter"},
      {"dorvane_gpu_info{instance=~\\\"$instance\\\"}", "dorvane_gpu_info{instance=\\\"$instance\\\"}",
       "dorvane_gpu_info without the instance filter"},
      {"[$__rate_interval]", "[$rate]", "a variable is left unfilled"},
      {"\"expr\": \"dorvane_agent_buffer_rows{instance=~\\\"$instance\\\"}\"", "\"expr\": \"\"",
       "Buffered samples: no expression"},
  };
  for (const Case& c : cases) {
    std::string doctored = text_;
    const auto at = doctored.find(c.from);
    // If the dashboard no longer contains the text, the case fails here rather than checking an
    // unchanged dashboard.
    ASSERT_NE(at, std::string::npos) << c.from;
    doctored.replace(at, c.from.size(), c.to);
    const std::vector<std::string> faults = dashboard_faults(testing::dashboard_panels_of(doctored));
    EXPECT_THAT(faults, ElementsAre(HasSubstr(c.fault))) << c.from;
  }
}

TEST(DashboardReading, PanelsOfOpenAndCollapsedRowsAndTheirFilledExpressions) {
  testing::TempDir dir;
  // A panel before any row, an open row whose panels follow it as siblings, a collapsed row
  // holding its panels inside, and a panel after the collapsed row.
  const std::string path = dir.write("dashboard.json", R"JSON({
    "panels": [
      {"type": "stat", "title": "above", "targets": [{"expr": "a{instance=~\"$instance\"}"}]},
      {"type": "row", "title": "open", "collapsed": false, "panels": []},
      {"type": "timeseries", "title": "one",
       "targets": [{"expr": "rate(b{instance=~\"${instance}\"}[$__rate_interval])"},
                   {"expr": "sum_over_time(c[$__interval])"}, {"refId": "no expression"}]},
      {"type": "row", "title": "shut", "collapsed": true, "panels": [
        {"type": "timeseries", "title": "two", "targets": [{"expr": "d"}]},
        {"type": "text", "title": "words"}
      ]},
      {"type": "timeseries", "title": "after", "targets": [{"expr": "e"}]}
    ]})JSON");
  const auto panels = testing::dashboard_panels(path);
  // A row is not an entry of its own here: five entries come from seven objects, two of them rows.
  ASSERT_EQ(panels.size(), 5u);
  // Panels take the title of the last row above them, open or collapsed, so "after" belongs to
  // "shut". "above" comes before any row and has an empty row name.
  const std::vector<std::pair<std::string, std::string>> placed = {
      {"", "above"}, {"open", "one"}, {"shut", "two"}, {"shut", "words"}, {"shut", "after"}};
  for (std::size_t i = 0; i < panels.size(); ++i) {
    EXPECT_EQ(std::make_pair(panels[i].row, panels[i].title), placed[i]);
  }
  // The target without an expr is not counted.
  EXPECT_EQ(panels[1].exprs.size(), 2u);
  EXPECT_TRUE(panels[3].exprs.empty());

  std::vector<std::string> exprs;
  // One entry per expression, so the text panel "words", which has none, is absent. The instance
  // variable becomes "h:1" in both spellings, $instance and ${instance}.
  for (const auto& e : testing::dashboard_expressions(path, "h:1")) exprs.push_back(e.panel + " | " + e.expr);
  EXPECT_THAT(exprs, ElementsAre("above | a{instance=~\"h:1\"}", "one | rate(b{instance=~\"h:1\"}[1m])",
                                 "one | sum_over_time(c[15s])", "two | d", "after | e"));
  // A missing file and a document without a panels member both throw, instead of giving no panels.
  EXPECT_THROW(testing::dashboard_panels(dir.file("missing.json")), std::runtime_error);
  EXPECT_THROW(testing::dashboard_panels_of("{\"title\": \"no panels\"}"), std::runtime_error);
}

TEST(DashboardReading, SelectorsOfPromql) {
  struct Case {
    std::string expr;
    // Each entry is the metric name, a bar, then the text inside the braces, which is empty when a
    // selector has none.
    std::vector<std::string> selectors;  // metric|matchers
  };
  // These are not selectors: names in by, without, on and group_left lists, function names,
  // keywords such as or, unless, bool, ignoring and offset, numbers like 1e-3 and 0x1F, durations
  // and subquery steps, and text inside quoted strings, even a brace or " or ". A name with colons
  // is a selector, and so are absent's argument and each metric around a binary operator.
  const Case cases[] = {
      {"up", {"up|"}},
      {R"P(sum by (instance, reason) (rate(dropped_total{instance=~"x"}[1m])))P", {R"P(dropped_total|instance=~"x")P"}},
      {R"P(max by (gpu) (lost{i="1"} or 0 * info{i="1"}))P", {R"P(lost|i="1")P", R"P(info|i="1")P"}},
      {R"P(sum(f) without (device) > bool 1e-3)P", {"f|"}},
      {R"P(time() - stamp{job="a}b", l!~"(x|y)"})P", {R"P(stamp|job="a}b", l!~"(x|y)")P"}},
      {R"P(rate(d[5m:30s]) * on (instance) group_left (name, uuid) e offset 1h30m)P", {"d|", "e|"}},
      {R"P(label_replace(g, "dst", "$1", "src", "(.*) or h"))P", {"g|"}},
      {R"P(topk(3, recording:rule_name:rate5m) unless ignoring(job) absent(zero))P",
       {"recording:rule_name:rate5m|", "zero|"}},
      {R"P(avg without(cpu) (x) / 2.5e+3 - 0x1F)P", {"x|"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const PromqlSelector& s : testing::promql_selectors(c.expr)) found.push_back(s.metric + "|" + s.matchers);
    EXPECT_EQ(found, c.selectors) << c.expr;
  }
}

// Prometheus's own parser (promtool's rule check) takes every expression of
// the dashboard once its variables are filled.
TEST(DashboardReading, PromtoolParsesEveryExpression) {
  // Skips, rather than fails, where promtool is not on the PATH.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup installs the prometheus package)";
  }
  const auto expressions = testing::dashboard_expressions(testing::dashboard_file(), INSTANCE);
  ASSERT_FALSE(expressions.empty());
  // Every expression becomes a recording rule in a YAML rule file, since `promtool check rules`
  // parses each rule's expression with Prometheus's own parser.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    std::string quoted;
    // Inside a YAML single-quoted scalar a single quote is written twice; every other character,
    // double quotes and backslashes included, stands as it is.
    for (const char c : expressions[i].expr) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The record name must be a valid metric name; the index keeps each one distinct.
    rules += "      - record: dashboard:expression_" + std::to_string(i) + "\n        expr: '" + quoted + "'\n";
  }
  testing::TempDir dir;
  const std::string file = dir.write("rules.yml", rules, 0644);
  const std::string out = dir.file("out");
  const int raw = std::system(("promtool check rules " + testing::shell_quote(file) + " >" + out + " 2>&1").c_str());
  // system returns a wait status; only a normal exit with status 0 passes. A failure message shows
  // promtool's output and the generated rules.
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << testing::read_file(out) << rules;
  // The count must equal the number of expressions, so no rule was lost from the file.
  EXPECT_THAT(testing::read_file(out), HasSubstr("SUCCESS: " + std::to_string(expressions.size()) + " rules found"));
}

}  // namespace
}  // namespace dorvane
