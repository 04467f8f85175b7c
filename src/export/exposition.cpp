/*
 * Keeps the latest samples of each collector, reads the agent's own process figures from a
 * proc-style directory tree, and renders both, with the agent's health figures, as metrics text in
 * the plain exposition format or, with ExpositionFormat::openmetrics, in OpenMetrics.
 * LatestSamples needs track before deliver for a collector, and up compares the delivery time with
 * that collector's interval. render_exposition clears the output, writes each known collector that
 * is tracked and up, then the health families, then the process families, all through one Writer
 * that appends to the caller's string. In OpenMetrics the Writer closes the text with an EOF line.
 */
#include "export/exposition.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "export/metric_names.h"

namespace dorvane {

// ---- the store ----

LatestSamples::Entry* LatestSamples::find_mutable(std::string_view collector) {
  // Linear search that returns the first entry with this name; track never adds a second entry for
  // a name, so there is at most one.
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.collector == collector; });
  return it == entries_.end() ? nullptr : &*it;
}

// Same search as find_mutable, for read-only callers such as up and render_exposition.
const LatestSamples::Entry* LatestSamples::find(std::string_view collector) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.collector == collector; });
  return it == entries_.end() ? nullptr : &*it;
}

// Tracking a known collector again only changes its interval and keeps its samples and delivery
// time. A new entry starts with no delivery, so up is false for it until the first deliver.
void LatestSamples::track(std::string_view collector, double interval_sec) {
  if (Entry* entry = find_mutable(collector)) {
    entry->interval_sec = interval_sec;
    return;
  }
  entries_.push_back(Entry{std::string(collector), interval_sec, std::nullopt, {}});
}

// Replaces the whole sample list, not merging it with the old one. It throws for a collector that
// track has not added, so track must come first.
void LatestSamples::deliver(std::string_view collector, std::vector<Sample> samples, double now) {
  Entry* entry = find_mutable(collector);
  if (entry == nullptr) throw std::invalid_argument(fmt::format("collector {} is not tracked", collector));
  entry->samples = std::move(samples);
  entry->delivered_at = now;
}

// The limit is inclusive: with interval 10 and delivery at 100, up holds while now - 100 <=
// STALE_INTERVALS * 10. An untracked collector, or one never delivered, is never up.
bool LatestSamples::up(std::string_view collector, double now) const {
  const Entry* entry = find(collector);
  return entry != nullptr && entry->delivered_at &&
         now - *entry->delivered_at <= STALE_INTERVALS * entry->interval_sec;
}

// ---- the process figures ----

namespace {

// Reads the whole file as bytes. It gives nullopt when the file cannot be opened or the read
// fails, and an empty text for an empty file.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The whole text must be a number: "12x", "" and " 12" give nullopt, as does a value that
// overflows T (from_chars reports result_out_of_range).
template <typename T>
std::optional<T> number_of(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Returns nullopt when there is no ')' or clock_ticks is not positive, because the tick count is
// the divisor below.
std::optional<ProcSelfStat> parse_proc_self_stat(std::string_view text, long clock_ticks, long page_size) {
  // The command name is in parentheses and may hold spaces and parentheses of
  // its own: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || clock_ticks <= 0) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields from the third (state) on; utime is the 14th, stime 15th,
  // starttime 22nd, vsize 23rd, rss 24th.
  std::vector<std::string_view> fields;
  // Splits on spaces and line feeds, skipping runs of them, so fields[0] is field 3 (the state)
  // and field n sits at fields[n - 3].
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  const auto field = [&](std::size_t number) { return number_of<unsigned long long>(fields[number - 3]); };
  // Fields 3 through 24 make 22 entries. With fewer, rss would be out of reach, so the parse fails
  // instead of indexing past the end.
  if (fields.size() < 24 - 2) return std::nullopt;
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23);
  // rss is parsed as signed and the other four as unsigned; any of the five failing to parse makes
  // the whole result nullopt.
  const auto rss = number_of<long long>(fields[24 - 3]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  const double ticks = static_cast<double>(clock_ticks);
  // Example: utime 250 and stime 50 at 100 ticks per second give 3.0 CPU seconds. Start is seconds
  // since boot, vsize is already bytes, and an rss of 1000 pages at a page size of 4096 gives
  // 4096000 bytes.
  return ProcSelfStat{static_cast<double>(*utime + *stime) / ticks, static_cast<double>(*start) / ticks,
                      static_cast<double>(*vsize), static_cast<double>(*rss) * static_cast<double>(page_size)};
}

// Only the first line starting with "btime " counts. If its value does not parse, the result is
// nullopt and no later line is tried.
std::optional<double> parse_boot_time(std::string_view proc_stat) {
  std::size_t at = 0;
  while (at < proc_stat.size()) {
    auto end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    std::string_view line = proc_stat.substr(at, end - at);
    if (line.starts_with("btime ")) {
      if (const auto value = number_of<unsigned long long>(trim_ascii_space(line.substr(6)))) {
        return static_cast<double>(*value);
      }
      return std::nullopt;
    }
    // Steps past the line feed. On the last line end equals the size, so at goes beyond it and the
    // loop stops.
    at = end + 1;
  }
  return std::nullopt;
}

// Takes the rest of the first line that holds the name, trims it, and reads its first token as the
// soft limit. Example: "Max open files  1024  4096  files" gives 1024, while "unlimited" gives
// nullopt, so no max-fds figure is written.
std::optional<double> parse_max_open_files(std::string_view limits) {
  constexpr std::string_view name = "Max open files";
  const auto at = limits.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = limits.substr(at + name.size());
  rest = rest.substr(0, rest.find('\n'));
  rest = trim_ascii_space(rest);
  const std::string_view soft = rest.substr(0, rest.find(' '));
  if (soft == "unlimited") return std::nullopt;
  if (const auto value = number_of<unsigned long long>(soft)) return static_cast<double>(*value);
  return std::nullopt;
}

// Each figure is read on its own, and a file that is missing or does not parse only leaves its
// figures unset. The start time needs both the boot time and the process stat.
ProcessStats read_process_stats(const std::filesystem::path& proc_root) {
  ProcessStats stats;
  const std::filesystem::path self = proc_root / "self";
  const auto boot = read_text(proc_root / "stat");
  const std::optional<double> boot_time = boot ? parse_boot_time(*boot) : std::nullopt;
  if (const auto text = read_text(self / "stat")) {
    if (const auto stat = parse_proc_self_stat(*text, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE))) {
      stats.cpu_seconds = stat->cpu_seconds;
      stats.virtual_bytes = stat->virtual_bytes;
      stats.resident_bytes = stat->resident_bytes;
      if (boot_time) stats.start_time = *boot_time + stat->start_time_since_boot;
    }
  }
  std::error_code ec;
  // The error_code forms keep a missing or unreadable fd directory from throwing, and open_fds is
  // then left unset.
  std::filesystem::directory_iterator fds(self / "fd", ec);
  if (!ec) {
    double count = 0;
    // increment(ec) reports failure through ec instead of throwing. An error partway through
    // discards the partial count rather than reporting too few descriptors.
    for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++count;
    }
    if (!ec) stats.open_fds = count;
  }
  if (const auto limits = read_text(self / "limits")) stats.max_fds = parse_max_open_files(*limits);
  return stats;
}

// ---- rendering ----

namespace {

// Backslash and line feed are always escaped. A double quote is escaped only when quote is set;
// otherwise it falls through and is copied as is.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// Text as the format allows it: valid UTF-8 (a malformed unit becomes
// U+FFFD), with backslash, line feed and (where `quote`) the double quote
// escaped. Valid text, the usual case, is escaped without a copy.
void append_text(std::string& out, std::string_view text, bool quote) {
  if (invalid_utf8_offset(text) == std::string_view::npos) {
    append_escaped(out, text, quote);
  } else {
    append_escaped(out, to_valid_utf8(text), quote);
  }
}

// The format's own spellings cover NaN and the infinities. Finite values use fmt's shortest
// round-trip form, so 0.1 is written "0.1" and 1e20 is written "1e+20".
void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// Appends to the caller's string and never clears it. A series must be written as begin, any
// number of label calls, then one value. labels_ counts the labels of the current series so the
// writer knows whether to open a brace and whether to close one.
class Writer {
 public:
  Writer(std::string& out, ExpositionFormat format) : out_(out), openmetrics_(format == ExpositionFormat::openmetrics) {}

  // The HELP, TYPE and (in OpenMetrics) UNIT lines of a family whose series
  // are called `name`; a counter's family drops `_total` in OpenMetrics.
  void family(std::string_view name, MetricType type, std::string_view unit, std::string_view help) {
    std::string_view family = name;
    // Example: counter "x_total" is declared as family "x" in OpenMetrics but keeps "x_total" in
    // the plain format; its series lines still use the full name.
    if (openmetrics_ && type == MetricType::counter && family.ends_with("_total")) family.remove_suffix(6);
    out_ += "# HELP ";
    out_ += family;
    out_ += ' ';
    // HELP text escapes double quotes only in OpenMetrics.
    append_text(out_, help, openmetrics_);
    out_ += "\n# TYPE ";
    out_ += family;
    out_ += ' ';
    out_ += type_word(type);
    out_ += '\n';
    // The plain format has no UNIT line, and an empty unit is left out in OpenMetrics too.
    if (openmetrics_ && !unit.empty()) {
      out_ += "# UNIT ";
      out_ += family;
      out_ += ' ';
      out_ += unit;
      out_ += '\n';
    }
  }

  // Starts a series: its name, then labels through `label`, then `value`.
  void begin(std::string_view name) {
    out_ += name;
    labels_ = 0;
  }
  void label(std::string_view name, std::string_view value) {
    // The first label opens the brace and each later one is preceded by a comma; label values
    // always have their quotes escaped.
    out_ += labels_++ == 0 ? '{' : ',';
    out_ += name;
    out_ += "=\"";
    append_text(out_, value, true);
    out_ += '"';
  }
  void value(double number) {
    end_labels();
    append_number(out_, number);
    out_ += '\n';
  }
  // The integer overloads write exact digits, so counts above 2^53 are not rounded as they would
  // be through double.
  void value(std::uint64_t count) {
    end_labels();
    fmt::format_to(std::back_inserter(out_), "{}", count);
    out_ += '\n';
  }
  void value(std::int64_t count) {
    end_labels();
    fmt::format_to(std::back_inserter(out_), "{}", count);
    out_ += '\n';
  }

  // Must be called last and only once: nothing may follow the EOF line in OpenMetrics.
  void end() {
    if (openmetrics_) out_ += "# EOF\n";
  }

 private:
  // Example: "x{a=\"b\"} 1" with labels, or "x 1" without.
  void end_labels() { out_ += labels_ == 0 ? " " : "} "; }

  std::string& out_;
  bool openmetrics_;
  int labels_ = 0;
};

void identity(Writer& writer, const Sample& sample) {
  for_each_identity_label(sample, [&](std::string_view name, std::string_view text) { writer.label(name, text); });
}

// For each metric of this collector, the family lines are written once, just before the first
// sample that has a non-null reading, so a metric no sample carries is left out entirely. Integer
// readings with no multiplier or divisor are written exactly; all others go through scaled_value
// as doubles.
void render_collector(Writer& writer, const CollectorNames& names, const std::vector<Sample>& samples) {
  for (const MetricName& metric : metric_names()) {
    if (metric.collector != names.collector) continue;
    bool declared = false;
    for (const Sample& sample : samples) {
      const MetricValue* reading = sample.metric(metric.key);
      if (reading == nullptr || reading->is_null()) continue;
      if (!declared) writer.family(metric.name, metric.type, metric.unit, metric.help);
      declared = true;
      writer.begin(metric.name);
      identity(writer, sample);
      if (reading->is_int() && metric.multiplier == 1 && metric.divisor == 1) {
        writer.value(reading->as_int());
      } else {
        writer.value(*scaled_value(metric, *reading));
      }
    }
  }
  // Meta fields used as gauges follow the same pattern: the family is declared lazily and samples
  // without a numeric meta value are skipped.
  for (const MetaName& meta : meta_names()) {
    if (meta.collector != names.collector || meta.use != MetaUse::gauge) continue;
    bool declared = false;
    for (const Sample& sample : samples) {
      const std::optional<double> value = meta_gauge_value(sample.meta_value(meta.key));
      if (!value) continue;
      if (!declared) writer.family(meta.name, MetricType::gauge, "", meta.help);
      declared = true;
      writer.begin(meta.name);
      identity(writer, sample);
      writer.value(*value);
    }
  }
  // The info family gets one series per sample, valued 1, with its identity labels followed by its
  // info labels. It is skipped when the collector has no info name or no samples.
  if (names.info_name.empty() || samples.empty()) return;
  writer.family(names.info_name, MetricType::gauge, "", names.info_help);
  for (const Sample& sample : samples) {
    writer.begin(names.info_name);
    identity(writer, sample);
    for_each_info_label(sample, [&](std::string_view name, std::string_view text) { writer.label(name, text); });
    writer.value(std::int64_t{1});
  }
}

// Writes the agent's own families in a fixed order. Optional figures that are unset leave out
// their whole family, HELP and TYPE included.
void render_health(Writer& writer, const LatestSamples& samples, const AgentHealthMetrics& health, double now) {
  writer.family("dorvane_agent_build_info", MetricType::gauge, "", "The agent's version (value 1).");
  writer.begin("dorvane_agent_build_info");
  writer.label("version", health.version);
  writer.value(std::int64_t{1});

  writer.family("dorvane_agent_start_time_seconds", MetricType::gauge, "seconds",
                "When the agent started, in Unix seconds.");
  writer.begin("dorvane_agent_start_time_seconds");
  writer.value(health.start_time);

  if (health.buffer_rows) {
    writer.family("dorvane_agent_buffer_rows", MetricType::gauge, "", "Samples waiting in the durable queue.");
    writer.begin("dorvane_agent_buffer_rows");
    writer.value(*health.buffer_rows);
  }
  if (health.buffer_oldest_sample_age_sec) {
    writer.family("dorvane_agent_buffer_oldest_sample_age_seconds", MetricType::gauge, "seconds",
                  "Age of the oldest sample waiting in the durable queue.");
    writer.begin("dorvane_agent_buffer_oldest_sample_age_seconds");
    writer.value(*health.buffer_oldest_sample_age_sec);
  }

  writer.family("dorvane_agent_samples_sent_total", MetricType::counter, "", "Samples the backend acknowledged.");
  writer.begin("dorvane_agent_samples_sent_total");
  writer.value(health.samples_sent);

  writer.family("dorvane_agent_samples_dropped_total", MetricType::counter, "",
                "Samples dropped before delivery, by reason.");
  // Takes the first entry with this reason, or 0 when the reason never occurred.
  const auto dropped = [&](std::string_view reason) -> std::uint64_t {
    for (const auto& [name, count] : health.samples_dropped) {
      if (name == reason) return count;
    }
    return 0;
  };
  // Every reason in DROP_REASONS gets a series even at zero, so these series exist from the start.
  // Reasons outside the list come after, in the order they were recorded. Example: with only {"x",
  // 3} recorded, each listed reason shows 0 and then reason "x" shows 3.
  for (const std::string_view reason : DROP_REASONS) {
    writer.begin("dorvane_agent_samples_dropped_total");
    writer.label("reason", reason);
    writer.value(dropped(reason));
  }
  for (const auto& [reason, count] : health.samples_dropped) {
    if (std::find(DROP_REASONS.begin(), DROP_REASONS.end(), reason) != DROP_REASONS.end()) continue;
    writer.begin("dorvane_agent_samples_dropped_total");
    writer.label("reason", reason);
    writer.value(count);
  }

  writer.family("dorvane_agent_connected", MetricType::gauge, "", "1 while the backend session is authenticated.");
  writer.begin("dorvane_agent_connected");
  writer.value(std::int64_t{health.connected ? 1 : 0});

  writer.family("dorvane_agent_connection_attempts_total", MetricType::counter, "",
                "Connections to the backend the agent attempted.");
  writer.begin("dorvane_agent_connection_attempts_total");
  writer.value(health.connection_attempts);

  writer.family("dorvane_agent_collector_up", MetricType::gauge, "",
                "1 while the collector delivered within three of its intervals.");
  // One series per tracked collector, including those that are down (value 0), whereas
  // render_collector leaves the families of down collectors out.
  for (const LatestSamples::Entry& entry : samples.entries()) {
    writer.begin("dorvane_agent_collector_up");
    writer.label("collector", entry.collector);
    writer.value(std::int64_t{samples.up(entry.collector, now) ? 1 : 0});
  }

  // The member pointer picks which optional timing to write. The family is declared only once some
  // collector has that timing set, so it is left out when none does.
  const auto timing = [&](std::string_view name, std::string_view help,
                          std::optional<double> AgentHealthMetrics::CollectorTiming::*member) {
    bool declared = false;
    for (const auto& collector : health.collectors) {
      if (!(collector.*member)) continue;
      if (!declared) writer.family(name, MetricType::gauge, "seconds", help);
      declared = true;
      writer.begin(name);
      writer.label("collector", collector.collector);
      writer.value(*(collector.*member));
    }
  };
  timing("dorvane_agent_collector_duration_seconds", "Duration of the collector's last tick.",
         &AgentHealthMetrics::CollectorTiming::duration_sec);
  timing("dorvane_agent_collector_last_success_timestamp_seconds",
         "When the collector last completed a tick, in Unix seconds.",
         &AgentHealthMetrics::CollectorTiming::last_success_timestamp);

  writer.family("dorvane_agent_commands_total", MetricType::counter, "",
                "Remote commands the agent ran, by command and result.");
  for (const auto& command : health.commands) {
    writer.begin("dorvane_agent_commands_total");
    writer.label("command", command.command);
    writer.label("result", command.result);
    writer.value(command.count);
  }

  // Remote-write families appear only when health.remote_write is set. Within it, pending and age
  // are optional, while sent, failed and both dropped reasons are always written.
  if (!health.remote_write) return;
  const AgentHealthMetrics::RemoteWrite& push = *health.remote_write;
  if (push.pending_samples) {
    writer.family("dorvane_agent_remote_write_pending_samples", MetricType::gauge, "",
                  "Samples in the durable queue that remote write has not pushed yet.");
    writer.begin("dorvane_agent_remote_write_pending_samples");
    writer.value(*push.pending_samples);
  }
  if (push.oldest_pending_age_sec) {
    writer.family("dorvane_agent_remote_write_oldest_pending_age_seconds", MetricType::gauge, "seconds",
                  "Age of the oldest sample remote write has not pushed yet.");
    writer.begin("dorvane_agent_remote_write_oldest_pending_age_seconds");
    writer.value(*push.oldest_pending_age_sec);
  }
  writer.family("dorvane_agent_remote_write_sent_total", MetricType::counter, "",
                "Points (one sample of one series) the remote-write engine accepted.");
  writer.begin("dorvane_agent_remote_write_sent_total");
  writer.value(push.sent);
  writer.family("dorvane_agent_remote_write_failed_total", MetricType::counter, "",
                "Remote-write requests that failed and were tried again.");
  writer.begin("dorvane_agent_remote_write_failed_total");
  writer.value(push.failed);
  writer.family("dorvane_agent_remote_write_dropped_total", MetricType::counter, "",
                "Points remote write dropped, by reason.");
  writer.begin("dorvane_agent_remote_write_dropped_total");
  writer.label("reason", "too_old");
  writer.value(push.dropped_too_old);
  writer.begin("dorvane_agent_remote_write_dropped_total");
  writer.label("reason", "rejected");
  writer.value(push.dropped_rejected);
}

// Each process figure is its own family and is left out when read_process_stats could not fill it.
void render_process(Writer& writer, const ProcessStats& process) {
  const auto one = [&](std::string_view name, MetricType type, std::string_view unit, std::string_view help,
                       const std::optional<double>& value) {
    if (!value) return;
    writer.family(name, type, unit, help);
    writer.begin(name);
    writer.value(*value);
  };
  one("process_cpu_seconds_total", MetricType::counter, "seconds", "Total user and system CPU time spent in seconds.",
      process.cpu_seconds);
  one("process_open_fds", MetricType::gauge, "", "Number of open file descriptors.", process.open_fds);
  one("process_max_fds", MetricType::gauge, "", "Maximum number of open file descriptors.", process.max_fds);
  one("process_virtual_memory_bytes", MetricType::gauge, "bytes", "Virtual memory size in bytes.",
      process.virtual_bytes);
  one("process_resident_memory_bytes", MetricType::gauge, "bytes", "Resident memory size in bytes.",
      process.resident_bytes);
  one("process_start_time_seconds", MetricType::gauge, "seconds",
      "Start time of the process since unix epoch in seconds.", process.start_time);
}

}  // namespace

// Collectors are visited in collector_names() order, not tracking order. A tracked entry that is
// not in that list, or that is not up at now, has no sample families here.
void render_exposition(const LatestSamples& samples, const AgentHealthMetrics& health, const ProcessStats& process,
                       double now, ExpositionFormat format, std::string& out) {
  // Clearing first lets a caller reuse one buffer across scrapes without old text leaking into the
  // new one.
  out.clear();
  Writer writer(out, format);
  for (const CollectorNames& names : collector_names()) {
    const LatestSamples::Entry* entry = samples.find(names.collector);
    if (entry == nullptr || !samples.up(names.collector, now)) continue;
    render_collector(writer, names, entry->samples);
  }
  render_health(writer, samples, health, now);
  render_process(writer, process);
  writer.end();
}

}  // namespace dorvane
