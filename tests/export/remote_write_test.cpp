// Remote write: the series of every collector's samples under the name
// table (the same series a scrape shows, plus the sender's common labels),
// requests that the protobuf compiler decodes (and encodes to the same
// bytes), the stale marker's bits, snappy's block format and its refusal of
// damaged input, and the staleness of series that went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/gpu.h"
#include "core/text.h"
#include "export/exposition.h"
#include "export/metric_names.h"
#include "export/remote_write.h"
#include "gpu_readings.h"
#include "test_support.h"
#include "whole_scrape.h"

namespace dorvane {
namespace {

// The sender's common labels for most tests, given with job before instance; a set built from them
// must be sorted, so expected sets list instance before job.
const LabelSet COMMON = {{"job", "dorvane-agent"}, {"instance", "host-1"}};
// The timestamp, in milliseconds, handed to sample_series. It is 250 ms past the samples' own time
// of 1700000000.0 s, so expected points at AT show that a series' point takes this argument and
// not the sample's time.
constexpr std::int64_t AT = 1700000000250;

// Flattens the samples of every entry, entries in the order entries() gives them, each entry's
// samples in its own order.
std::vector<Sample> every_sample(const LatestSamples& samples) {
  std::vector<Sample> all;
  for (const auto& entry : samples.entries()) all.insert(all.end(), entry.samples.begin(), entry.samples.end());
  return all;
}

// Renders a label set only for failure messages: no escaping, and the last pair keeps its comma,
// as in {job="x",}.
std::string labels_text(const LabelSet& labels) {
  std::string text = "{";
  for (const auto& [name, value] : labels) text += name + "=\"" + value + "\",";
  return text + "}";
}

// ---------------------------------------------------------------- the series of a sample

struct SeriesCase {
  // Text for SCOPED_TRACE, naming what the case exercises.
  const char* what;
  Sample sample;
  LabelSet common;
  // In the order sample_series must return them; the check compares index by index.
  std::vector<TimeSeries> expected;
};

// An expected series with the single point every case expects, at AT.
TimeSeries at(LabelSet labels, double value) { return TimeSeries{std::move(labels), {{AT, value}}}; }

TEST(RemoteWriteSeries, NamesScaledValuesAndLabelsOfOneSample) {
  // Worked values from the first case: utilization_pct 87 gives 0.87, clock_graphics_mhz 1980
  // gives 1.98e9 Hz, energy_mj 987654321098 gives 987654321.098 J; temperature_c (null) and
  // made_up_key give no series, and the empty driver_version and null pcie_width are absent from
  // the info series.
  const SeriesCase cases[] = {
      {"a GPU: readings scaled by the table, booleans 1 and 0, null and unknown keys left out, a numeric meta "
       "as a gauge, the info series with its non-empty text meta",
       Sample("gpu", 1700000000.0, "GPU-abc",
              {{"utilization_pct", 87},
               {"temperature_c", nullptr},
               {"power_draw_w", 612.345},
               {"clock_graphics_mhz", 1980},
               {"row_remap_pending", false},
               {"retired_pages_pending", true},
               {"energy_mj", std::int64_t{987654321098}},
               {"made_up_key", 5}},
              {{"name", "NVIDIA H100"},
               {"uuid", "GPU-abc"},
               {"index", 3},
               {"driver_version", ""},
               {"cuda_version", "12.4"},
               {"pcie_gen", 5},
               {"pcie_width", nullptr},
               {"mig_mode", "Disabled"}}),
       COMMON,
       {
           at({{"__name__", "dorvane_gpu_utilization_ratio"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"uuid", "GPU-abc"}},
              0.87),
           at({{"__name__", "dorvane_gpu_power_draw_watts"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"uuid", "GPU-abc"}},
              612.345),
           at({{"__name__", "dorvane_gpu_clock_graphics_hertz"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"uuid", "GPU-abc"}},
              1.98e9),
           at({{"__name__", "dorvane_gpu_row_remap_pending"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"uuid", "GPU-abc"}},
              0),
           at({{"__name__", "dorvane_gpu_retired_pages_pending"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"uuid", "GPU-abc"}},
              1),
           at({{"__name__", "dorvane_gpu_energy_joules_total"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"uuid", "GPU-abc"}},
              987654321.098),
           at({{"__name__", "dorvane_gpu_pcie_gen"}, {"gpu", "3"}, {"instance", "host-1"}, {"job", "dorvane-agent"},
               {"uuid", "GPU-abc"}},
              5),
           at({{"__name__", "dorvane_gpu_info"}, {"cuda_version", "12.4"}, {"gpu", "3"}, {"instance", "host-1"},
               {"job", "dorvane-agent"}, {"mig_mode", "Disabled"}, {"name", "NVIDIA H100"}, {"uuid", "GPU-abc"}},
              1),
       }},
      {"a mount: the sample's own labels win over common ones, an empty one is filled in by a common one, empty "
       "common values and a common __name__ are left out, names sort bytewise (upper case first), malformed "
       "UTF-8 becomes U+FFFD",
       Sample("disk", 1700000000.0, "/mnt/latin\xe9-1", {{"used_bytes", std::int64_t{1000}}},
              {{"fstype", "ext4"}, {"mountpoint", "/mnt/latin\xe9-1"}, {"device", ""}}),
       {{"job", "dorvane-agent"},
        {"mountpoint", "/common"},
        {"device", "from-common"},
        {"Zone", "eu-1"},
        {"__name__", "bogus"},
        {"rack", ""},
        {"job", "second-job"}},
       {
           at({{"Zone", "eu-1"}, {"__name__", "dorvane_disk_used_bytes"}, {"device", "from-common"},
               {"fstype", "ext4"}, {"job", "dorvane-agent"}, {"mountpoint", "/mnt/latin\xef\xbf\xbd-1"}},
              1000),
       }},
      {"an interface: its resource key is the device label; an integer counter of zero is a series",
       Sample("network", 1700000000.0, "wlan-\xc3\xbc", {{"errors_in", std::int64_t{0}}, {"bytes_recv_per_sec", 125000.5}}),
       COMMON,
       {
           at({{"__name__", "dorvane_network_receive_bytes_per_second"}, {"device", "wlan-\xc3\xbc"},
               {"instance", "host-1"}, {"job", "dorvane-agent"}},
              125000.5),
           at({{"__name__", "dorvane_network_receive_errors_total"}, {"device", "wlan-\xc3\xbc"},
               {"instance", "host-1"}, {"job", "dorvane-agent"}},
              0),
       }},
      {"the host: no identity labels, its text meta on the info series only",
       Sample("os", 1700000000.0, "gpu-n\xc3\xb6" "de", {{"uptime_sec", 86400.5}},
              {{"hostname", "gpu-n\xc3\xb6" "de"},
               {"kernel", "6.1.0-18-amd64"},
               {"distribution", ""},
               {"architecture", "x86_64"},
               {"boot_time", "2023-11-14T22:13:20Z"}}),
       COMMON,
       {
           at({{"__name__", "dorvane_os_uptime_seconds"}, {"instance", "host-1"}, {"job", "dorvane-agent"}}, 86400.5),
           at({{"__name__", "dorvane_os_info"}, {"architecture", "x86_64"}, {"boot_time", "2023-11-14T22:13:20Z"},
               {"hostname", "gpu-n\xc3\xb6" "de"}, {"instance", "host-1"}, {"job", "dorvane-agent"},
               {"kernel", "6.1.0-18-amd64"}},
              1),
       }},
      {"the CPU: a percentage becomes a ratio and MHz hertz; without common labels only the name is left",
       Sample("cpu", 1700000000.0, "cpu", {{"utilization_pct", 12.5}, {"load_1", nullptr}, {"freq_mhz", 2100.5}}),
       {},
       {
           at({{"__name__", "dorvane_cpu_utilization_ratio"}}, 0.125),
           at({{"__name__", "dorvane_cpu_freq_hertz"}}, 2100.5e6),
       }},
      {"a lost GPU: its flag, and the info series with the name it still has",
       Sample("gpu", 1700000000.0, "GPU-lost", {{"gpu_lost", true}},
              {{"name", "NVIDIA H100"}, {"uuid", "GPU-lost"}, {"index", 2}}),
       {{"job", "dorvane-agent"}},
       {
           at({{"__name__", "dorvane_gpu_lost"}, {"gpu", "2"}, {"job", "dorvane-agent"}, {"uuid", "GPU-lost"}}, 1),
           at({{"__name__", "dorvane_gpu_info"}, {"gpu", "2"}, {"job", "dorvane-agent"}, {"name", "NVIDIA H100"},
               {"uuid", "GPU-lost"}},
              1),
       }},
      {"a collector the table does not know gives nothing",
       Sample("sensors", 1700000000.0, "fan0", {{"rpm", 1200}}), COMMON, {}},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TimeSeries> series = sample_series(c.sample, AT, c.common);
    // Asserted first so the index loop below never reads past either vector.
    ASSERT_EQ(series.size(), c.expected.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
      // Labels and points are compared apart so a failure says which of the two differs.
      EXPECT_EQ(series[i].labels, c.expected[i].labels) << labels_text(series[i].labels);
      EXPECT_EQ(series[i].samples, c.expected[i].samples) << labels_text(series[i].labels);
    }
  }
}

// The label pairs and value of one line of text format 0.0.4.
struct ScrapedSeries {
  // Pairs are not sorted and may hold empty values; the caller drops those and sorts.
  LabelSet labels;  // __name__ included, in the line's order
  double value;
};

// A small reader for the renderer's text output: it splits at newlines, skips blank and '#' lines,
// and for `m{a="x\"y"} 2` yields __name__=m, a=x"y and 2. An escaped 'n' becomes a newline and any
// other escaped byte is kept as is.
std::vector<ScrapedSeries> parse_scrape(const std::string& text) {
  std::vector<ScrapedSeries> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    ScrapedSeries series;
    // The name ends at '{' when labels follow, else at the space before the value.
    std::size_t i = line.find_first_of("{ ");
    series.labels.emplace_back("__name__", line.substr(0, i));
    if (line[i] == '{') {
      ++i;
      while (line[i] != '}') {
        const std::size_t eq = line.find('=', i);
        std::string name = line.substr(i, eq - i);
        std::string value;
        // Starts two past '=' to skip the opening quote, and stops at the first unescaped quote.
        for (i = eq + 2; line[i] != '"'; ++i) {
          if (line[i] == '\\') {
            ++i;
            // The byte after a backslash is taken whatever it is, so an escaped quote does not end
            // the value.
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        series.labels.emplace_back(std::move(name), std::move(value));
        // Steps over the closing quote, then over the comma that separates one pair from the next.
        ++i;
        if (line[i] == ',') ++i;
      }
      // Steps over '}' so that i sits on the space before the value.
      ++i;
    }
    // Skips that space; strtod stops at the end of the number, so a trailing timestamp would be
    // ignored.
    series.value = std::strtod(line.c_str() + i + 1, nullptr);
    out.push_back(std::move(series));
  }
  return out;
}

TEST(RemoteWriteSeries, AreTheSeriesOfAScrapeWithTheCommonLabels) {
  // The renderer and the sender follow one table: every series of a scrape
  // of every collector (hostile label values, a lost GPU) is a series of the
  // sender with the same value, its empty labels left out and the common
  // labels added, and the sender has no other.
  const LatestSamples samples = testing::every_collector_delivering();
  std::string scrape;
  // Zero-valued agent health and process stats, since only collector series are compared below.
  render_exposition(samples, AgentHealthMetrics{}, ProcessStats{}, 0, ExpositionFormat::text, scrape);

  std::map<LabelSet, double> expected;
  for (ScrapedSeries& series : parse_scrape(scrape)) {
    // The agent's own series come from the health and process stats, not from any sample, so the
    // sender is not expected to have them.
    if (series.labels.front().second.starts_with("dorvane_agent_")) continue;
    LabelSet labels;
    for (auto& label : series.labels) {
      // The sender leaves empty label values out, so the scrape's are dropped before comparing.
      if (!label.second.empty()) labels.push_back(std::move(label));
    }
    // Appended and then sorted, giving the exact set the sender should produce: sorting pairs
    // orders by name, then value.
    for (const auto& label : COMMON) labels.push_back(label);
    std::sort(labels.begin(), labels.end());
    // A second scrape line with the same set would make the map lose a value, so each insert must
    // be new.
    EXPECT_TRUE(expected.emplace(std::move(labels), series.value).second);
  }
  // Guards against a scrape that parse_scrape read as nearly nothing, which would leave the
  // comparison with little to prove.
  ASSERT_GT(expected.size(), 100u);  // the scrape was read: 141 series of the collectors

  std::map<LabelSet, double> pushed;
  for (const Sample& sample : every_sample(samples)) {
    for (const TimeSeries& series : sample_series(sample, AT, COMMON)) {
      // Every series the sender makes from one sample carries one point, at the timestamp passed
      // in.
      ASSERT_EQ(series.samples.size(), 1u);
      EXPECT_EQ(series.samples[0].first, AT);
      // Two samples yielding one label set would clash on the wire, so a repeat fails here.
      EXPECT_TRUE(pushed.emplace(series.labels, series.samples[0].second).second) << labels_text(series.labels);
    }
  }
  // Checked both ways: each scrape series must be pushed with an equal value, and the loop after
  // that rejects any pushed series the scrape lacks.
  for (const auto& [labels, value] : expected) {
    const auto it = pushed.find(labels);
    if (it == pushed.end()) {
      ADD_FAILURE() << "not pushed: " << labels_text(labels);
    } else {
      EXPECT_EQ(it->second, value) << labels_text(labels);
    }
  }
  for (const auto& [labels, value] : pushed) {
    EXPECT_TRUE(expected.contains(labels)) << "not in the scrape: " << labels_text(labels);
  }
}

TEST(RemoteWriteSeries, LabelsAreSortedUniqueNonEmptyValidUtf8WithATableName) {
  std::vector<Sample> samples = every_sample(testing::every_collector_delivering());
  // Eight GPUs, each with every reading from every_gpu_reading and a distinct uuid, added to every
  // collector's samples.
  for (unsigned i = 0; i < 8; ++i) {
    GpuReadings readings = testing::every_gpu_reading(i);
    readings.uuid = "GPU-" + std::to_string(i);
    samples.push_back(gpu_sample(readings, 1700000000.0));
  }
  // The allowed __name__ values: each metric of the table, each meta used as a gauge, and each
  // non-empty info name.
  std::vector<std::string_view> names;
  for (const MetricName& metric : metric_names()) names.push_back(metric.name);
  for (const MetaName& meta : meta_names()) {
    if (meta.use == MetaUse::gauge) names.push_back(meta.name);
  }
  for (const CollectorNames& collector : collector_names()) {
    if (!collector.info_name.empty()) names.push_back(collector.info_name);
  }
  // An empty env must vanish (values are checked non-empty) while job, instance and cluster must
  // reach every series.
  const LabelSet common = {{"job", "dorvane-agent"}, {"instance", "host-1"}, {"cluster", "a"}, {"env", ""}};

  std::size_t checked = 0;
  for (const Sample& sample : samples) {
    for (const TimeSeries& series : sample_series(sample, AT, common)) {
      SCOPED_TRACE(labels_text(series.labels));
      ++checked;
      for (std::size_t i = 0; i < series.labels.size(); ++i) {
        const auto& [name, value] = series.labels[i];
        EXPECT_FALSE(name.empty());
        EXPECT_FALSE(value.empty());
        EXPECT_EQ(invalid_utf8_offset(value), std::string_view::npos);
        if (i > 0) {
          // Strictly increasing names prove both the byte order and that no name repeats.
          EXPECT_LT(series.labels[i - 1].first, name);  // sorted, so no repeats
        }
      }
      const auto name = std::find_if(series.labels.begin(), series.labels.end(),
                                     [](const auto& label) { return label.first == "__name__"; });
      ASSERT_NE(name, series.labels.end());
      EXPECT_NE(std::find(names.begin(), names.end(), name->second), names.end());
      for (const char* joined : {"job", "instance", "cluster"}) {
        EXPECT_TRUE(std::any_of(series.labels.begin(), series.labels.end(),
                                [&](const auto& label) { return label.first == joined; }))
            << joined;
      }
    }
  }
  // The loop must have checked more than 8 * 40 = 320 series, so an encoder giving few or none
  // cannot pass unnoticed.
  EXPECT_GT(checked, 8u * 40u);
}

// ---------------------------------------------------------------- the request

const std::string PROTO_DIR = std::string(DORVANE_FIXTURES_DIR);

// The shell's `command -v` exits 0 only when it finds protoc on PATH.
bool protoc_present() { return std::system("command -v protoc >/dev/null 2>&1") == 0; }

// Runs protoc with `args`, `input` on its standard input.
testing::ProcessResult protoc(const std::string& args, const std::string& input) {
  // Input, output and errors go through files in a temporary directory rather than pipes.
  testing::TempDir dir;
  const std::string in = dir.write("in", input);
  const std::string command = "protoc " + args + " <" + testing::shell_quote(in) + " >" +
                              testing::shell_quote(dir.file("out")) + " 2>" + testing::shell_quote(dir.file("err"));
  const int raw = std::system(command.c_str());
  testing::ProcessResult result;
  // A protoc killed by a signal gives -1, which no test accepts as success.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = testing::read_file(dir.file("out"));
  result.err = testing::read_file(dir.file("err"));
  return result;
}

// --decode reads a binary WriteRequest on standard input and prints protobuf's text format;
// --encode does the reverse.
const std::string DECODE =
    "--proto_path=" + testing::shell_quote(PROTO_DIR) + " --decode=prometheus.WriteRequest remote_write.proto";
const std::string ENCODE =
    "--proto_path=" + testing::shell_quote(PROTO_DIR) + " --encode=prometheus.WriteRequest remote_write.proto";

const LabelSet GPU_TEMPERATURE = {
    {"__name__", "dorvane_gpu_temperature_celsius"}, {"gpu", "0"}, {"instance", "host-1"}, {"job", "dorvane-agent"}};
// A mountpoint with multi-byte UTF-8, which protoc prints as octal escapes in MOUNT_AND_UP_TEXT.
const LabelSet MOUNT_USED = {{"__name__", "dorvane_disk_used_bytes"}, {"mountpoint", "/mnt/donn\xc3\xa9" "es/\xe6\x97\xa5\xe6\x9c\xac"}};
const LabelSet UP = {{"__name__", "up"}};

// Points of two series, added one tick at a time as a sender does: a
// temperature's ticks merge into one series.
WriteBatch two_series() {
  // Adds series in order temperature, mount, temperature, up: the second temperature tick joins
  // the first series, so three series result, in first-added order.
  WriteBatch batch;
  batch.add(TimeSeries{GPU_TEMPERATURE, {{1700000000000, 71}}});
  // Extreme timestamps at both ends of int64, -1, and a point whose timestamp and value are both
  // zero.
  batch.add(TimeSeries{MOUNT_USED,
                       {{std::numeric_limits<std::int64_t>::min(), 0.25},
                        {-1, -2.5},
                        {0, 0},
                        {std::numeric_limits<std::int64_t>::max(), 1.5e300}}});
  batch.add(TimeSeries{GPU_TEMPERATURE, {{1700000000500, 72.5}}});
  // Negative zero differs in its bits from zero, so it is encoded and protoc prints it as -0.
  batch.add(TimeSeries{UP, {{1, -0.0}}});
  return batch;
}

// protoc's text for the temperature series, its closing brace left off so tests can append a stale
// point or just close it.
const char* const TWO_SERIES_TEXT = R"(timeseries {
  labels {
    name: "__name__"
    value: "dorvane_gpu_temperature_celsius"
  }
  labels {
    name: "gpu"
    value: "0"
  }
  labels {
    name: "instance"
    value: "host-1"
  }
  labels {
    name: "job"
    value: "dorvane-agent"
  }
  samples {
    value: 71
    timestamp: 1700000000000
  }
  samples {
    value: 72.5
    timestamp: 1700000000500
  }
)";

// The empty `samples { }` is the point at time 0 with value 0: protobuf omits both default fields.
const char* const MOUNT_AND_UP_TEXT = R"(timeseries {
  labels {
    name: "__name__"
    value: "dorvane_disk_used_bytes"
  }
  labels {
    name: "mountpoint"
    value: "/mnt/donn\303\251es/\346\227\245\346\234\254"
  }
  samples {
    value: 0.25
    timestamp: -9223372036854775808
  }
  samples {
    value: -2.5
    timestamp: -1
  }
  samples {
  }
  samples {
    value: 1.5e+300
    timestamp: 9223372036854775807
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "up"
  }
  samples {
    value: -0
    timestamp: 1
  }
}
)";

// Points: the temperature's 71, 72.5 and stale marker make 3, the mount's 4 and up's 1, so 8;
// add_stale joins the existing temperature series, keeping three series.
TEST(RemoteWriteRequest, TheProtobufCompilerDecodesIt) {
  if (!protoc_present()) GTEST_SKIP() << "protoc is not installed";
  WriteBatch batch = two_series();
  batch.add_stale(GPU_TEMPERATURE, 1700000001000);
  ASSERT_EQ(batch.series().size(), 3u);
  EXPECT_EQ(batch.points(), 8u);

  const auto decoded = protoc(DECODE, encode_write_request(batch.series()));
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // protoc's text prints the stale marker as a plain nan, appended as the temperature series'
  // third point.
  EXPECT_EQ(decoded.out, std::string(TWO_SERIES_TEXT) +
                             "  samples {\n"
                             "    value: nan\n"
                             "    timestamp: 1700000001000\n"
                             "  }\n"
                             "}\n" +
                             MOUNT_AND_UP_TEXT);
}

TEST(RemoteWriteRequest, IsTheProtobufCompilersOwnEncoding) {
  if (!protoc_present()) GTEST_SKIP() << "protoc is not installed";
  const auto encoded = protoc(ENCODE, std::string(TWO_SERIES_TEXT) + "}\n" + MOUNT_AND_UP_TEXT);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  // The sender's bytes must equal protoc's, field order and lengths included.
  EXPECT_EQ(encode_write_request(two_series().series()), encoded.out);

  // Empty texts and zero values are left out as protobuf leaves them out;
  // lengths past 127 take two bytes.
  const std::string long_value(300, 'v');
  // A label with an empty value, one with an empty name and a 300-byte value, a series with no
  // points, and one with no labels and a zero point. Length 300 takes two varint bytes: 0xAC (low
  // seven bits 0x2C plus the continuation bit) and 0x02.
  const TimeSeries odd[] = {TimeSeries{{{"a", ""}, {"", long_value}}, {}}, TimeSeries{{}, {{0, 0.0}}}};
  const auto odd_encoded = protoc(ENCODE,
                                  "timeseries { labels { name: \"a\" } labels { value: \"" + long_value +
                                      "\" } }\n"
                                      "timeseries { samples { } }\n");
  ASSERT_EQ(odd_encoded.status, 0) << odd_encoded.err;
  EXPECT_EQ(encode_write_request(odd), odd_encoded.out);

  // An empty request is zero bytes for both protoc and the sender.
  const auto empty = protoc(ENCODE, "");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(encode_write_request({}), empty.out);
  EXPECT_TRUE(empty.out.empty());
}

TEST(RemoteWriteRequest, TheStaleMarkersBitsReachTheWire) {
  if (!protoc_present()) GTEST_SKIP() << "protoc is not installed";
  // Text format prints every NaN alike; the raw decoding shows the fixed64.
  WriteBatch batch;
  batch.add_stale(UP, 1700000001000);
  // --decode_raw shows field numbers: timeseries 1, labels 1 and samples 2 within it, and in a
  // sample the value as field 1 and the timestamp as field 2.
  const auto raw = protoc("--decode_raw", encode_write_request(batch.series()));
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out,
            "1 {\n"
            "  1 {\n"
            "    1: \"__name__\"\n"
            "    2: \"up\"\n"
            "  }\n"
            "  2 {\n"
            "    1: 0x7ff0000000000002\n"
            "    2: 1700000001000\n"
            "  }\n"
            "}\n");
}

TEST(RemoteWriteRequest, StaleMarkerIsThatOneNaN) {
  // These are the exact bits, not just any NaN.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(stale_marker()), 0x7ff0000000000002ULL);
  EXPECT_TRUE(std::isnan(stale_marker()));
  EXPECT_TRUE(is_stale_marker(stale_marker()));
  // A quiet NaN, a NaN with another payload, the marker with its sign bit set, +infinity, and a
  // subnormal with the same low bits: none may count, so the check needs the whole pattern.
  for (const std::uint64_t bits : {0x7ff8000000000000ULL, 0x7ff0000000000001ULL, 0xfff0000000000002ULL,
                                   0x7ff0000000000000ULL, 0x0000000000000002ULL}) {
    EXPECT_FALSE(is_stale_marker(std::bit_cast<double>(bits))) << std::hex << bits;
  }
}

TEST(RemoteWriteBatch, MergesPointsOfALabelSetInTheOrderAdded) {
  WriteBatch batch;
  EXPECT_TRUE(batch.empty());
  batch.add(TimeSeries{UP, {{1000, 1}}});
  batch.add(TimeSeries{GPU_TEMPERATURE, {{1000, 70}, {1500, 70.5}}});
  batch.add(TimeSeries{UP, {{2000, 0}}});
  // A series with no points adds no series, so two series remain after these adds.
  batch.add(TimeSeries{MOUNT_USED, {}});  // no points: nothing to send
  batch.add_stale(GPU_TEMPERATURE, 2500);
  EXPECT_FALSE(batch.empty());
  // UP's two points and the temperature's 1000, 1500 and stale 2500 make 5.
  EXPECT_EQ(batch.points(), 5u);
  ASSERT_EQ(batch.series().size(), 2u);
  EXPECT_EQ(batch.series()[0].labels, UP);
  EXPECT_EQ(batch.series()[0].samples, (std::vector<std::pair<std::int64_t, double>>{{1000, 1}, {2000, 0}}));
  EXPECT_EQ(batch.series()[1].labels, GPU_TEMPERATURE);
  ASSERT_EQ(batch.series()[1].samples.size(), 3u);
  EXPECT_EQ(batch.series()[1].samples[1], (std::pair<std::int64_t, double>{1500, 70.5}));
  EXPECT_EQ(batch.series()[1].samples[2].first, 2500);
  EXPECT_TRUE(is_stale_marker(batch.series()[1].samples[2].second));

  // A label set differing only in a value, or with one label more, is a series of its own.
  LabelSet other_gpu = GPU_TEMPERATURE;
  // Index 1 is the gpu label, changed from "0" to "1".
  other_gpu[1].second = "1";
  LabelSet more = UP;
  // Appended after __name__; merging compares the whole set, so this is a new series.
  more.emplace_back("job", "x");
  batch.add(TimeSeries{other_gpu, {{3000, 1}}});
  batch.add(TimeSeries{more, {{3000, 1}}});
  EXPECT_EQ(batch.series().size(), 4u);

  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.points(), 0u);
  // An emptied batch encodes to no bytes, and snappy's block of nothing is a single zero length
  // byte.
  EXPECT_EQ(batch.body(), std::string(1, '\0'));  // an empty block: its length, 0
  // After clear, merging starts afresh on the same batch.
  batch.add(TimeSeries{GPU_TEMPERATURE, {{4000, 1}}});
  batch.add(TimeSeries{GPU_TEMPERATURE, {{4500, 2}}});
  ASSERT_EQ(batch.series().size(), 1u);
  EXPECT_EQ(batch.series()[0].samples.size(), 2u);
  EXPECT_EQ(batch.points(), 2u);
}

// ---------------------------------------------------------------- snappy

TEST(RemoteWriteSnappy, TheBodyIsOneSnappyBlockOfTheRequest) {
  WriteBatch batch;
  for (unsigned i = 0; i < 8; ++i) {
    GpuReadings readings = testing::every_gpu_reading(i);
    readings.uuid = "GPU-" + std::to_string(i);
    // Ten ticks 500 ms apart for each of eight GPUs; the series repeat their labels tick after
    // tick, which snappy compresses well below a third.
    for (std::int64_t tick = 0; tick < 10; ++tick) {
      for (TimeSeries& series : sample_series(gpu_sample(readings, 1700000000.0), AT + tick * 500, COMMON)) {
        batch.add(std::move(series));
      }
    }
  }
  const std::string raw = encode_write_request(batch.series());
  const std::string body = batch.body();
  EXPECT_LT(body.size(), raw.size() / 3);
  // The block format opens with the uncompressed length as a varint (the
  // framing format would open with a stream identifier chunk).
  std::uint64_t length = 0;
  int shift = 0;
  std::size_t at = 0;
  // A varint, low seven bits first: a byte with 0x80 set is followed by another, so 0x96 0x01
  // reads as 0x16 | 1 << 7 = 150.
  while (static_cast<unsigned char>(body[at]) & 0x80) {
    length |= std::uint64_t{static_cast<unsigned char>(body[at++]) & 0x7fu} << shift;
    shift += 7;
  }
  length |= std::uint64_t{static_cast<unsigned char>(body[at])} << shift;
  EXPECT_EQ(length, raw.size());
  EXPECT_EQ(snappy_uncompress(body), raw);
  // Compressing nothing and back gives nothing.
  EXPECT_EQ(snappy_uncompress(snappy_compress("")), "");
}

// Traced: 0x14 is 5 << 2 with tag 00, a literal of 6 bytes; 0x05 is tag 01 with (0x05 >> 2) & 7 =
// 1, length 1 + 4 = 5; offset 6 from position 6 starts at 'h', ending at length 11.
TEST(RemoteWriteSnappy, ReadsAHandWrittenBlock) {
  // Length 11, a literal "hello " (tag (6-1)<<2), a copy of 5 bytes from
  // offset 6 (tag 1 with length-4 in bits 2..4, offset in the next byte).
  EXPECT_EQ(snappy_uncompress(std::string("\x0b\x14hello \x05\x06", 10)), "hello hello");
}

TEST(RemoteWriteSnappy, RefusesDamagedInput) {
  const std::string good = snappy_compress(encode_write_request(two_series().series()));
  ASSERT_FALSE(good.empty());
  std::string longer = good;
  longer[0] = static_cast<char>(static_cast<unsigned char>(longer[0]) + 1);  // claims one byte more
  // Each input is wrong in one way, for example "\x05\x01\x01": a copy of length 4 at offset 1
  // before any byte was written.
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"nothing", ""},
      {"a literal cut short", std::string("\x05\x10hell", 6)},
      {"a length larger than the data", std::string("\x06\x10hello", 7)},
      {"a length smaller than the data", std::string("\x04\x10hello", 7)},
      {"a copy before the start", std::string("\x05\x01\x01", 3)},
      {"a length varint that never ends", std::string("\xff\xff\xff\xff\xff\xff", 6)},
      {"a real body without its last byte", good.substr(0, good.size() - 1)},
      {"a real body whose length claims more", longer},
      {"the framing format's stream identifier", std::string("\xff\x06\x00\x00sNaPpY", 10)},
  };
  for (const auto& c : cases) {
    // Each refusal must be a runtime_error, not a crash or a short result.
    EXPECT_THROW(snappy_uncompress(c.input), std::runtime_error) << c.what;
  }
}

// for_each_series tells sample_series' series, in its order, and hands the
// series that share their labels one SeriesLabels object.
TEST(RemoteWriteSeries, EachSeriesIsToldWithTheLabelsItShares) {
  const Sample gpu = gpu_sample(testing::every_gpu_reading(1), 1700000000.0);
  // A host sample whose text metas can only go on its info series.
  const Sample os("os", 1700000000.0, "host-1", {{"uptime_sec", 12.5}},
                  {{"hostname", Value("host-1")}, {"kernel", Value("6.1")}, {"boot_time", Value("2023-11-14T22:13:20Z")}});
  for (const Sample& sample : {gpu, os}) {
    SCOPED_TRACE(sample.collector());
    std::vector<LabelSet> told;
    std::vector<const SeriesLabels*> shared;
    // Each call gets the shared labels, one name and one value; named(name) builds the full set
    // that sample_series puts in its series.
    for_each_series(sample, COMMON, [&](const SeriesLabels& labels, std::string_view name, double value) {
      told.push_back(labels.named(name));
      shared.push_back(&labels);
      EXPECT_FALSE(std::isnan(value));
    });
    const std::vector<TimeSeries> series = sample_series(sample, AT, COMMON);
    ASSERT_EQ(told.size(), series.size());
    // Same count, same order, same label sets as sample_series.
    for (std::size_t i = 0; i < series.size(); ++i) EXPECT_EQ(told[i], series[i].labels) << i;
    // Every series but the last (`_info`, with the info labels) shares one object.
    ASSERT_GE(shared.size(), 2u);
    // The front object counted size - 1 times means every call but the last got the same object.
    EXPECT_EQ(std::count(shared.begin(), shared.end(), shared.front()), static_cast<long>(shared.size()) - 1);
    EXPECT_NE(shared.back(), shared.front());
    EXPECT_NE(series.back().labels, series.front().labels);
  }
}

// ---------------------------------------------------------------- staleness

LabelSet series_of(const char* name, const char* resource) { return {{"__name__", name}, {"device", resource}}; }

TEST(RemoteWriteStaleness, SeriesThatWentAwayAreStaleOnce) {
  using Resources = std::vector<std::pair<std::string, std::vector<LabelSet>>>;
  const LabelSet eth0_rx = series_of("rx", "eth0"), eth0_tx = series_of("tx", "eth0");
  const LabelSet eth1_rx = series_of("rx", "eth1"), eth1_tx = series_of("tx", "eth1");
  const LabelSet sda = series_of("used", "sda");
  struct Step {
    const char* what;
    const char* collector;
    Resources resources;
    std::vector<LabelSet> stale;
  };
  const Step steps[] = {
      {"a first tick has nothing stale", "network", {{"eth0", {eth0_rx, eth0_tx}}, {"eth1", {eth1_rx, eth1_tx}}}, {}},
      {"the same series again: nothing stale", "network", {{"eth0", {eth0_rx, eth0_tx}}, {"eth1", {eth1_rx, eth1_tx}}},
       {}},
      {"another collector's first tick leaves the network alone", "disk", {{"sda", {sda}}}, {}},
      {"an interface is gone: its series, in their order", "network", {{"eth0", {eth0_rx, eth0_tx}}}, {eth1_rx, eth1_tx}},
      {"gone series are not stale again", "network", {{"eth0", {eth0_rx, eth0_tx}}}, {}},
      {"a reading of a resource still there turned null", "network", {{"eth0", {eth0_rx}}}, {eth0_tx}},
      {"series that come back are not stale", "network", {{"eth0", {eth0_rx, eth0_tx}}, {"eth1", {eth1_rx}}}, {}},
      {"a series under another resource key is still there", "network",
       {{"eth0-renamed", {eth0_rx, eth0_tx}}, {"eth1", {eth1_rx}}}, {}},
      {"a series may be in two resources", "network",
       {{"eth0", {eth0_rx, eth0_tx}}, {"eth0-alias", {eth0_tx}}, {"eth1", {eth1_rx}}}, {}},
      {"one that was in two resources is reported once", "network", {{"eth1", {eth1_rx}}}, {eth0_rx, eth0_tx}},
      {"an empty tick makes every series of the collector stale", "network", {}, {eth1_rx}},
      {"the disk's series were never touched by the network's ticks", "disk", {{"sda", {sda}}}, {}},
  };
  // One tracker for all steps: each tick compares against that collector's previous tick only.
  StalenessTracker tracker;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A tick returns the series seen in the collector's last tick and absent now, in their former
    // order; for instance, once eth1 is gone, eth1_rx then eth1_tx.
    EXPECT_EQ(tracker.tick(step.collector, step.resources), step.stale);
  }
}

// The tracker keeps its own copy of the series: the label sets of a tick may
// go as soon as it returns, and a tick with the same series in another order
// makes none stale.
TEST(RemoteWriteStaleness, KeepsItsOwnCopyOfEachSeries) {
  StalenessTracker tracker;
  const LabelSet gpu0 = series_of("temp", "gpu0"), gpu1 = series_of("temp", "gpu1");
  // The vector lives only for the call, so the tracker must have copied the sets by the next tick.
  const auto tick = [&](std::vector<LabelSet> series) {
    std::vector<const LabelSet*> told;
    for (const LabelSet& labels : series) told.push_back(&labels);
    return tracker.tick_series("gpu", told);  // `series` is gone after this
  };
  EXPECT_TRUE(tick({gpu0, gpu1}).empty());
  EXPECT_TRUE(tick({gpu0, gpu1}).empty());
  EXPECT_TRUE(tick({gpu1, gpu0}).empty());
  // gpu0 is missing, so it is stale, and all() then holds gpu1 alone.
  EXPECT_EQ(tick({gpu1}), (std::vector<LabelSet>{gpu0}));
  EXPECT_EQ(tracker.all(), (std::vector<LabelSet>{gpu1}));
  // Same count as before but a different series, so the tracker compares series, not counts.
  EXPECT_EQ(tick({gpu0}), (std::vector<LabelSet>{gpu1})) << "as many series as before, another one";
  EXPECT_TRUE(tick({gpu0, gpu1}).empty());
  // An empty tick gives both, in the order of the last tick.
  EXPECT_EQ(tick({}), (std::vector<LabelSet>{gpu0, gpu1}));
  EXPECT_TRUE(tracker.all().empty());
}

TEST(RemoteWriteStaleness, AllIsEverySeriesLastSeen) {
  StalenessTracker tracker;
  EXPECT_TRUE(tracker.all().empty());
  const LabelSet gpu0 = series_of("temp", "gpu0"), gpu1 = series_of("temp", "gpu1"), sda = series_of("used", "sda");
  tracker.tick("gpu", {{"GPU-0", {gpu0}}, {"GPU-1", {gpu1}}});
  tracker.tick("disk", {{"sda", {sda}}});
  // Collectors in the order of their first tick, each collector's series in their order.
  EXPECT_EQ(tracker.all(), (std::vector<LabelSet>{gpu0, gpu1, sda}));
  // gpu1 given twice in one resource is listed once in all().
  tracker.tick("gpu", {{"GPU-1", {gpu1, gpu1}}});  // a GPU lost
  EXPECT_EQ(tracker.all(), (std::vector<LabelSet>{gpu1, sda}));
  tracker.tick("disk", {});
  // The disk's empty tick removes sda, leaving the GPU's series.
  EXPECT_EQ(tracker.all(), (std::vector<LabelSet>{gpu1}));
}

}  // namespace
}  // namespace dorvane
