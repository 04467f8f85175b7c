// The exposition: the latest tick of each collector rendered in both formats,
// hostile label values escaped, stale collectors and vanished resources left
// out, the agent's counters declared from the first scrape, the process
// figures read from /proc, and a whole scrape that promtool accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/gpu.h"
#include "export/exposition.h"
#include "test_support.h"
#include "whole_scrape.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A disk of 1000 bytes total with `used` bytes in use; the mount point is both the third argument
// and the mountpoint label. The renderer writes these labels as mountpoint, device, fstype
// whatever order they are given in, as the expected lines show.
Sample disk_sample(const std::string& mountpoint, std::int64_t used) {
  return Sample("disk", 1.0, mountpoint, {{"total_bytes", std::int64_t{1000}}, {"used_bytes", used}},
                {{"fstype", "ext4"}, {"mountpoint", mountpoint}, {"device", "/dev/sda1"}});
}

// A GPU with every reading these tests look at set, told apart only by index and uuid. Its
// utilization of 57 is rendered as 0.57, and its PCIe link generation of 5 as dorvane_gpu_pcie_gen
// 5.
Sample gpu_of(unsigned index) {
  GpuReadings r;
  r.index = index;
  r.uuid = "GPU-" + std::to_string(index);
  r.name = "NVIDIA H100";
  r.utilization = nvmlUtilization_t{57, 20};
  r.memory = nvmlMemory_t{80, 30, 50};
  r.temperature_c = 64;
  r.power_usage_mw = 300500;
  r.power_limit_mw = 700000;
  r.driver_version = "550.54.15";
  r.cuda_version = "12.4";
  r.xid_errors = 0;
  r.energy_mj = 1234567;
  r.clock_sm_mhz = 1755;
  r.remapped_rows = RemappedRows{0, 0, false, false};
  r.clock_event_reasons = 0;
  r.max_pcie_link_generation = 5;
  return gpu_sample(r, 1.0);
}

// Only one drop reason is given, yet the scrape lists all four reasons with the others at 0.
// Timing figures exist for the cpu collector only, so duration and last-success series appear for
// cpu alone, while the up gauge covers every tracked collector.
AgentHealthMetrics small_health() {
  AgentHealthMetrics health;
  health.version = "1.4.0";
  health.start_time = 1700000000;
  health.buffer_rows = 12;
  health.samples_sent = 340;
  health.samples_dropped = {{"evicted", 5}};
  health.connected = true;
  health.connection_attempts = 2;
  health.collectors = {{"cpu", 0.0015, 1700000100.5}};
  health.commands = {{"apt_check", "ok", 3}};
  return health;
}

// Only three figures are set, and the scrapes carry exactly these three process series, so a
// figure left unset produces no series.
ProcessStats small_process() {
  ProcessStats process;
  process.cpu_seconds = 1.25;
  process.resident_bytes = 11218944;
  process.start_time = 1700000000.5;
  return process;
}

// Health and process default to empty values, so a test that passes neither still gets the agent's
// families, as the first-scrape test relies on.
std::string render(const LatestSamples& samples, double now, ExpositionFormat format,
                   const AgentHealthMetrics& health = AgentHealthMetrics{}, const ProcessStats& process = {}) {
  std::string out;
  render_exposition(samples, health, process, now, format, out);
  return out;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) found.push_back(line);
    // npos marks the last line, which may lack a newline; moving to text.size() ends the loop
    // after taking it.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return found;
}

// Three collectors are tracked with intervals 10, 30 and 10, and each delivers at time 100. The
// tests render at 105, well inside three intervals, so every collector is up.
class SmallHost : public ::testing::Test {
 protected:
  SmallHost() {
    samples_.track("cpu", 10);
    samples_.track("disk", 30);
    samples_.track("gpu", 10);
    // utilization_pct 12.5 is rendered as the ratio 0.125.
    samples_.deliver("cpu", {Sample("cpu", 1.0, "cpu", {{"utilization_pct", 12.5}, {"load_1", 0.5}})}, 100);
    samples_.deliver("disk", {disk_sample("/", 250)}, 100);
    // Only temperature, energy, SM clock and identity are set, so the scrapes hold just three GPU
    // series and the info gauge.
    GpuReadings r;
    r.index = 0;
    r.uuid = "GPU-0";
    r.name = "NVIDIA H100";
    r.temperature_c = 64;
    // 1500 here comes out as 1.5 joules, and the clock of 1755 as 1755000000 hertz.
    r.energy_mj = 1500;
    r.clock_sm_mhz = 1755;
    r.driver_version = "550.54.15";
    r.cuda_version = "12.4";
    samples_.deliver("gpu", {gpu_sample(r, 1.0)}, 100);
  }
  LatestSamples samples_;
};

TEST_F(SmallHost, TextFormat) {
  // The whole text scrape: collector families first (cpu, disk, gpu), then the agent's health,
  // then the process figures. Counters keep _total on their HELP and TYPE lines, and there is no
  // EOF line.
  EXPECT_EQ(render(samples_, 105, ExpositionFormat::text, small_health(), small_process()), R"EXP(# HELP dorvane_cpu_utilization_ratio Share of CPU time spent busy since the previous reading, all cores.
# TYPE dorvane_cpu_utilization_ratio gauge
dorvane_cpu_utilization_ratio 0.125
# HELP dorvane_cpu_load1 Load average over 1 minute.
# TYPE dorvane_cpu_load1 gauge
dorvane_cpu_load1 0.5
# HELP dorvane_disk_total_bytes Size of the file system.
# TYPE dorvane_disk_total_bytes gauge
dorvane_disk_total_bytes{mountpoint="/",device="/dev/sda1",fstype="ext4"} 1000
# HELP dorvane_disk_used_bytes Space in use on the file system.
# TYPE dorvane_disk_used_bytes gauge
dorvane_disk_used_bytes{mountpoint="/",device="/dev/sda1",fstype="ext4"} 250
# HELP dorvane_gpu_temperature_celsius GPU core temperature.
# TYPE dorvane_gpu_temperature_celsius gauge
dorvane_gpu_temperature_celsius{gpu="0",uuid="GPU-0"} 64
# HELP dorvane_gpu_energy_joules_total Energy the GPU used since the driver loaded.
# TYPE dorvane_gpu_energy_joules_total counter
dorvane_gpu_energy_joules_total{gpu="0",uuid="GPU-0"} 1.5
# HELP dorvane_gpu_clock_sm_hertz Streaming multiprocessor clock.
# TYPE dorvane_gpu_clock_sm_hertz gauge
dorvane_gpu_clock_sm_hertz{gpu="0",uuid="GPU-0"} 1755000000
# HELP dorvane_gpu_info Identity, driver and CUDA version of a GPU (value 1).
# TYPE dorvane_gpu_info gauge
dorvane_gpu_info{gpu="0",uuid="GPU-0",name="NVIDIA H100",driver_version="550.54.15",cuda_version="12.4"} 1
# HELP dorvane_agent_build_info The agent's version (value 1).
# TYPE dorvane_agent_build_info gauge
dorvane_agent_build_info{version="1.4.0"} 1
# HELP dorvane_agent_start_time_seconds When the agent started, in Unix seconds.
# TYPE dorvane_agent_start_time_seconds gauge
dorvane_agent_start_time_seconds 1700000000
# HELP dorvane_agent_buffer_rows Samples waiting in the durable queue.
# TYPE dorvane_agent_buffer_rows gauge
dorvane_agent_buffer_rows 12
# HELP dorvane_agent_samples_sent_total Samples the backend acknowledged.
# TYPE dorvane_agent_samples_sent_total counter
dorvane_agent_samples_sent_total 340
# HELP dorvane_agent_samples_dropped_total Samples dropped before delivery, by reason.
# TYPE dorvane_agent_samples_dropped_total counter
dorvane_agent_samples_dropped_total{reason="disk_full"} 0
dorvane_agent_samples_dropped_total{reason="evicted"} 5
dorvane_agent_samples_dropped_total{reason="rejected"} 0
dorvane_agent_samples_dropped_total{reason="write_failed"} 0
# HELP dorvane_agent_connected 1 while the backend session is authenticated.
# TYPE dorvane_agent_connected gauge
dorvane_agent_connected 1
# HELP dorvane_agent_connection_attempts_total Connections to the backend the agent attempted.
# TYPE dorvane_agent_connection_attempts_total counter
dorvane_agent_connection_attempts_total 2
# HELP dorvane_agent_collector_up 1 while the collector delivered within three of its intervals.
# TYPE dorvane_agent_collector_up gauge
dorvane_agent_collector_up{collector="cpu"} 1
dorvane_agent_collector_up{collector="disk"} 1
dorvane_agent_collector_up{collector="gpu"} 1
# HELP dorvane_agent_collector_duration_seconds Duration of the collector's last tick.
# TYPE dorvane_agent_collector_duration_seconds gauge
dorvane_agent_collector_duration_seconds{collector="cpu"} 0.0015
# HELP dorvane_agent_collector_last_success_timestamp_seconds When the collector last completed a tick, in Unix seconds.
# TYPE dorvane_agent_collector_last_success_timestamp_seconds gauge
dorvane_agent_collector_last_success_timestamp_seconds{collector="cpu"} 1700000100.5
# HELP dorvane_agent_commands_total Remote commands the agent ran, by command and result.
# TYPE dorvane_agent_commands_total counter
dorvane_agent_commands_total{command="apt_check",result="ok"} 3
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.25
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 11218944
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1700000000.5
)EXP");
}

TEST_F(SmallHost, OpenMetrics) {
  // The same scrape in OpenMetrics. A UNIT line follows the TYPE line of each family here whose
  // name ends in its unit (ratio, bytes, celsius, joules, hertz, seconds). Counter families are
  // declared without _total while their samples keep it, and the scrape ends with # EOF.
  EXPECT_EQ(render(samples_, 105, ExpositionFormat::openmetrics, small_health(), small_process()), R"EXP(# HELP dorvane_cpu_utilization_ratio Share of CPU time spent busy since the previous reading, all cores.
# TYPE dorvane_cpu_utilization_ratio gauge
# UNIT dorvane_cpu_utilization_ratio ratio
dorvane_cpu_utilization_ratio 0.125
# HELP dorvane_cpu_load1 Load average over 1 minute.
# TYPE dorvane_cpu_load1 gauge
dorvane_cpu_load1 0.5
# HELP dorvane_disk_total_bytes Size of the file system.
# TYPE dorvane_disk_total_bytes gauge
# UNIT dorvane_disk_total_bytes bytes
dorvane_disk_total_bytes{mountpoint="/",device="/dev/sda1",fstype="ext4"} 1000
# HELP dorvane_disk_used_bytes Space in use on the file system.
# TYPE dorvane_disk_used_bytes gauge
# UNIT dorvane_disk_used_bytes bytes
dorvane_disk_used_bytes{mountpoint="/",device="/dev/sda1",fstype="ext4"} 250
# HELP dorvane_gpu_temperature_celsius GPU core temperature.
# TYPE dorvane_gpu_temperature_celsius gauge
# UNIT dorvane_gpu_temperature_celsius celsius
dorvane_gpu_temperature_celsius{gpu="0",uuid="GPU-0"} 64
# HELP dorvane_gpu_energy_joules Energy the GPU used since the driver loaded.
# TYPE dorvane_gpu_energy_joules counter
# UNIT dorvane_gpu_energy_joules joules
dorvane_gpu_energy_joules_total{gpu="0",uuid="GPU-0"} 1.5
# HELP dorvane_gpu_clock_sm_hertz Streaming multiprocessor clock.
# TYPE dorvane_gpu_clock_sm_hertz gauge
# UNIT dorvane_gpu_clock_sm_hertz hertz
dorvane_gpu_clock_sm_hertz{gpu="0",uuid="GPU-0"} 1755000000
# HELP dorvane_gpu_info Identity, driver and CUDA version of a GPU (value 1).
# TYPE dorvane_gpu_info gauge
dorvane_gpu_info{gpu="0",uuid="GPU-0",name="NVIDIA H100",driver_version="550.54.15",cuda_version="12.4"} 1
# HELP dorvane_agent_build_info The agent's version (value 1).
# TYPE dorvane_agent_build_info gauge
dorvane_agent_build_info{version="1.4.0"} 1
# HELP dorvane_agent_start_time_seconds When the agent started, in Unix seconds.
# TYPE dorvane_agent_start_time_seconds gauge
# UNIT dorvane_agent_start_time_seconds seconds
dorvane_agent_start_time_seconds 1700000000
# HELP dorvane_agent_buffer_rows Samples waiting in the durable queue.
# TYPE dorvane_agent_buffer_rows gauge
dorvane_agent_buffer_rows 12
# HELP dorvane_agent_samples_sent Samples the backend acknowledged.
# TYPE dorvane_agent_samples_sent counter
dorvane_agent_samples_sent_total 340
# HELP dorvane_agent_samples_dropped Samples dropped before delivery, by reason.
# TYPE dorvane_agent_samples_dropped counter
dorvane_agent_samples_dropped_total{reason="disk_full"} 0
dorvane_agent_samples_dropped_total{reason="evicted"} 5
dorvane_agent_samples_dropped_total{reason="rejected"} 0
dorvane_agent_samples_dropped_total{reason="write_failed"} 0
# HELP dorvane_agent_connected 1 while the backend session is authenticated.
# TYPE dorvane_agent_connected gauge
dorvane_agent_connected 1
# HELP dorvane_agent_connection_attempts Connections to the backend the agent attempted.
# TYPE dorvane_agent_connection_attempts counter
dorvane_agent_connection_attempts_total 2
# HELP dorvane_agent_collector_up 1 while the collector delivered within three of its intervals.
# TYPE dorvane_agent_collector_up gauge
dorvane_agent_collector_up{collector="cpu"} 1
dorvane_agent_collector_up{collector="disk"} 1
dorvane_agent_collector_up{collector="gpu"} 1
# HELP dorvane_agent_collector_duration_seconds Duration of the collector's last tick.
# TYPE dorvane_agent_collector_duration_seconds gauge
# UNIT dorvane_agent_collector_duration_seconds seconds
dorvane_agent_collector_duration_seconds{collector="cpu"} 0.0015
# HELP dorvane_agent_collector_last_success_timestamp_seconds When the collector last completed a tick, in Unix seconds.
# TYPE dorvane_agent_collector_last_success_timestamp_seconds gauge
# UNIT dorvane_agent_collector_last_success_timestamp_seconds seconds
dorvane_agent_collector_last_success_timestamp_seconds{collector="cpu"} 1700000100.5
# HELP dorvane_agent_commands Remote commands the agent ran, by command and result.
# TYPE dorvane_agent_commands counter
dorvane_agent_commands_total{command="apt_check",result="ok"} 3
# HELP process_cpu_seconds Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds counter
# UNIT process_cpu_seconds seconds
process_cpu_seconds_total 1.25
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
# UNIT process_resident_memory_bytes bytes
process_resident_memory_bytes 11218944
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
# UNIT process_start_time_seconds seconds
process_start_time_seconds 1700000000.5
# EOF
)EXP");
}

// Label values from the host's own text: quotes, backslashes and line breaks
// escaped, non-ASCII text kept, bytes that are not UTF-8 repaired.
TEST(Exposition, HostileLabelValuesAreEscaped) {
  // A mount point and the label value the renderer must write for it.
  struct Case {
    std::string mountpoint;
    std::string label;
  };
  // Quotes, backslashes and line breaks take a backslash escape, while UTF-8 text and tabs pass
  // unchanged. Each of the two bytes that are not valid UTF-8, \xe9 and \xff, becomes the
  // three-byte replacement character EF BF BD.
  const Case cases[] = {
      {"/mnt/a \"quoted\" b", R"(/mnt/a \"quoted\" b)"},
      {"/mnt/back\\slash\\", R"(/mnt/back\\slash\\)"},
      {"/mnt/two\nlines", R"(/mnt/two\nlines)"},
      {"/mnt/données/日本", "/mnt/données/日本"},
      {"/mnt/latin\xe9-1\xff", "/mnt/latin\xef\xbf\xbd-1\xef\xbf\xbd"},
      {"/mnt/tab\there", "/mnt/tab\there"},
  };
  // Both formats must escape label values the same way.
  for (const ExpositionFormat format : {ExpositionFormat::text, ExpositionFormat::openmetrics}) {
    for (const Case& c : cases) {
      LatestSamples samples;
      samples.track("disk", 30);
      samples.deliver("disk", {disk_sample(c.mountpoint, 7)}, 0);
      EXPECT_THAT(lines_with(render(samples, 0, format), "dorvane_disk_used_bytes{"),
                  ::testing::ElementsAre("dorvane_disk_used_bytes{mountpoint=\"" + c.label +
                                         "\",device=\"/dev/sda1\",fstype=\"ext4\"} 7"))
          << c.mountpoint;
    }
  }
}

// A collector is up for three of its intervals after its last tick; then its
// series leave and its up gauge turns 0. One that never delivered is down.
TEST(Exposition, AStaleCollectorsSeriesLeave) {
  struct Case {
    double now;
    bool up;
  };
  // disk has an interval of 10 and delivers at 100, so it stays up through 100 + 3 × 10 = 130: at
  // 130 it is still up, at 130.1 it is not.
  const Case cases[] = {{100, true}, {129.9, true}, {130, true}, {130.1, false}, {1000, false}};
  for (const Case& c : cases) {
    LatestSamples samples;
    samples.track("disk", 10);
    // gpu is tracked but never delivers, so its up gauge is 0 at every time.
    samples.track("gpu", 5);
    samples.deliver("disk", {disk_sample("/", 7)}, 100);
    const std::string out = render(samples, c.now, ExpositionFormat::text);
    // The disk series is present only while its collector is up, whereas its up gauge is always
    // rendered.
    EXPECT_EQ(lines_with(out, "dorvane_disk_used_bytes{").size(), c.up ? 1u : 0u) << c.now;
    EXPECT_THAT(lines_with(out, "dorvane_agent_collector_up{"),
                ::testing::ElementsAre(std::string("dorvane_agent_collector_up{collector=\"disk\"} ") + (c.up ? "1" : "0"),
                                       "dorvane_agent_collector_up{collector=\"gpu\"} 0"))
        << c.now;
    // LatestSamples::up agrees with the rendered gauge at each time.
    EXPECT_EQ(samples.up("disk", c.now), c.up);
  }
  LatestSamples samples;
  // This LatestSamples tracks nothing, so delivering to disk throws. An empty delivery to a
  // tracked collector is accepted, as the next test shows.
  EXPECT_THROW(samples.deliver("disk", {}, 0), std::invalid_argument);
}

TEST(Exposition, AResourceMissingFromTheNewestTickLeaves) {
  LatestSamples samples;
  samples.track("disk", 10);
  samples.track("gpu", 10);
  // Two resources per collector at first; the later ticks keep one of each.
  samples.deliver("disk", {disk_sample("/", 1), disk_sample("/data", 2)}, 0);
  samples.deliver("gpu", {gpu_of(0), gpu_of(1)}, 0);
  std::string out = render(samples, 1, ExpositionFormat::text);
  EXPECT_EQ(lines_with(out, "dorvane_disk_used_bytes{").size(), 2u);
  EXPECT_EQ(lines_with(out, "dorvane_gpu_info{").size(), 2u);

  // Each tick replaces the collector's whole set of resources. "/data" and GPU-0 are missing from
  // the newer ticks, so their series leave even though both collectors are up.
  samples.deliver("disk", {disk_sample("/", 3)}, 5);
  samples.deliver("gpu", {gpu_of(1)}, 5);
  out = render(samples, 6, ExpositionFormat::text);
  EXPECT_THAT(lines_with(out, "dorvane_disk_used_bytes{"),
              ::testing::ElementsAre("dorvane_disk_used_bytes{mountpoint=\"/\",device=\"/dev/sda1\",fstype=\"ext4\"} 3"));
  EXPECT_THAT(lines_with(out, "dorvane_gpu_temperature_celsius{"),
              ::testing::ElementsAre("dorvane_gpu_temperature_celsius{gpu=\"1\",uuid=\"GPU-1\"} 64"));
  // No series of GPU-0 remains, its info gauge included.
  EXPECT_THAT(out, Not(HasSubstr("GPU-0")));

  samples.deliver("gpu", {}, 10);  // every GPU gone: no GPU family is declared at all
  EXPECT_THAT(render(samples, 11, ExpositionFormat::text), Not(HasSubstr("dorvane_gpu_")));
}

// A null reading leaves its series out (and its family when no resource has
// it); the GPU's other series and its info gauge stay.
TEST(Exposition, NullReadingsLeaveTheirSeriesOut) {
  // Only index and uuid are set. This GPU therefore has no utilization or PCIe series, and its
  // info gauge carries only the gpu and uuid labels, without name, driver or CUDA version.
  GpuReadings empty;
  empty.index = 3;
  empty.uuid = "GPU-3";
  LatestSamples samples;
  samples.track("gpu", 10);
  samples.deliver("gpu", {gpu_sample(empty, 1.0), gpu_of(4)}, 0);
  const std::string out = render(samples, 0, ExpositionFormat::text);
  EXPECT_THAT(lines_with(out, "dorvane_gpu_utilization_ratio"),
              ::testing::ElementsAre("dorvane_gpu_utilization_ratio{gpu=\"4\",uuid=\"GPU-4\"} 0.57"));
  EXPECT_THAT(lines_with(out, "dorvane_gpu_info"),
              ::testing::ElementsAre(
                  "dorvane_gpu_info{gpu=\"3\",uuid=\"GPU-3\"} 1",
                  "dorvane_gpu_info{gpu=\"4\",uuid=\"GPU-4\",name=\"NVIDIA H100\",driver_version=\"550.54.15\","
                  "cuda_version=\"12.4\"} 1"));
  // Neither GPU has a fan reading, so the fan family is not declared at all.
  EXPECT_THAT(out, Not(HasSubstr("dorvane_gpu_fan_speed_ratio")));
  EXPECT_THAT(lines_with(out, "dorvane_gpu_pcie_gen{"),
              ::testing::ElementsAre("dorvane_gpu_pcie_gen{gpu=\"4\",uuid=\"GPU-4\"} 5"));
}

// Before anything happened the agent's counters are there, each drop reason
// with a 0 series; the commands counter is declared without series.
TEST(Exposition, TheAgentsCountersAreDeclaredFromTheFirstScrape) {
  // No collector is tracked and health is default, yet the agent's families still appear.
  const LatestSamples samples;
  const std::string text = render(samples, 0, ExpositionFormat::text);
  // Each drop reason gets a series at 0, in alphabetical order, before anything was dropped.
  EXPECT_THAT(lines_with(text, "dorvane_agent_samples_dropped_total"),
              ::testing::ElementsAre("dorvane_agent_samples_dropped_total{reason=\"disk_full\"} 0",
                                     "dorvane_agent_samples_dropped_total{reason=\"evicted\"} 0",
                                     "dorvane_agent_samples_dropped_total{reason=\"rejected\"} 0",
                                     "dorvane_agent_samples_dropped_total{reason=\"write_failed\"} 0"));
  EXPECT_THAT(lines_with(text, "dorvane_agent_samples_sent_total"),
              ::testing::ElementsAre("dorvane_agent_samples_sent_total 0"));
  // The commands counter gets its TYPE line with no sample lines: under its _total name in text,
  // and without it in OpenMetrics.
  EXPECT_THAT(lines_with(text, "# TYPE dorvane_agent_commands_total"),
              ::testing::ElementsAre("# TYPE dorvane_agent_commands_total counter"));
  const std::string om = render(samples, 0, ExpositionFormat::openmetrics);
  EXPECT_THAT(lines_with(om, "# TYPE dorvane_agent_commands"),
              ::testing::ElementsAre("# TYPE dorvane_agent_commands counter"));
  // Only OpenMetrics ends with an EOF line.
  EXPECT_TRUE(om.ends_with("\n# EOF\n"));
  EXPECT_FALSE(text.ends_with("# EOF\n"));
}

TEST(ProcessStats, ParsersReadTheKernelsFiles) {
  // A command name with spaces and parentheses of its own.
  const std::string stat =
      "4242 (dorvane (x) agent) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 125 0 0 20 0 3 0 5000 "
      "104857600 2739 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  // The tick rate of 100 a second and 4096-byte pages are passed in, and the inner parentheses of
  // the command name must not shift the fields after it. utime 250 plus stime 125 makes 375 ticks,
  // which is 3.75 seconds; a start of 5000 ticks after boot is 50 seconds; 2739 resident pages are
  // 2739 × 4096 bytes.
  const auto parsed = parse_proc_self_stat(stat, 100, 4096);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->cpu_seconds, 3.75);
  EXPECT_EQ(parsed->start_time_since_boot, 50.0);
  EXPECT_EQ(parsed->virtual_bytes, 104857600.0);
  EXPECT_EQ(parsed->resident_bytes, 2739.0 * 4096);
  // Too few fields after the name, or no parenthesis at all, give no result.
  EXPECT_FALSE(parse_proc_self_stat("4242 (short) S 1 2 3\n", 100, 4096));
  EXPECT_FALSE(parse_proc_self_stat("no parenthesis", 100, 4096));

  // The boot time is read from the btime line; without that line there is no value.
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"), 1700000000.0);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
  // The soft limit, the first number, is the one taken; an unlimited soft limit gives no value.
  EXPECT_EQ(parse_max_open_files("Limit Soft Limit Hard Limit Units\n"
                                 "Max open files            1024                 524288               files\n"),
            1024.0);
  EXPECT_EQ(parse_max_open_files("Max open files  unlimited  unlimited  files\n"), std::nullopt);

  // A fake proc tree: stat, self/stat, self/limits and two entries under self/fd, which count as
  // two open descriptors.
  testing::FixtureTree tree;
  tree.write("stat", "btime 1700000000\n");
  tree.write("self/stat", stat);
  tree.write("self/limits", "Max open files            1024                 524288               files\n");
  tree.write("self/fd/0", "");
  tree.write("self/fd/1", "");
  const ProcessStats read = read_process_stats(tree.root());
  // read_process_stats uses the system's clock tick rate, not the 100 above, so the expected
  // values divide by sysconf's figure. The start time is btime plus 5000 ticks.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(read.cpu_seconds, 375 / ticks);
  EXPECT_EQ(read.start_time, 1700000000 + 5000 / ticks);
  EXPECT_EQ(read.open_fds, 2.0);
  EXPECT_EQ(read.max_fds, 1024.0);
  // A root without these files gives missing figures rather than an error.
  EXPECT_EQ(read_process_stats(tree.root() / "missing").cpu_seconds, std::nullopt);
}

// A whole scrape of a busy host, hostile mount points included, in the
// text format: promtool finds nothing to say about it.
TEST(Exposition, PromtoolFindsNothingInAWholeScrape) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup installs the prometheus package)";
  }
  LatestSamples samples;
  // Six collectors with interval 10, all delivering at 0 and rendered at 1, so every one is up.
  for (const char* collector : {"cpu", "memory", "os", "disk", "network", "gpu"}) samples.track(collector, 10);
  samples.deliver("cpu", {Sample("cpu", 1.0, "cpu", {{"utilization_pct", 12.5}, {"load_1", 0.5}, {"freq_mhz", 2100.0}})},
                  0);
  samples.deliver("memory", {Sample("memory", 1.0, "memory", {{"total_bytes", std::int64_t{1} << 40}})}, 0);
  // Quotes in the OS labels test escaping in an info gauge's labels as well as in disk series.
  samples.deliver("os", {Sample("os", 1.0, "h", {{"uptime_sec", 5.5}},
                                {{"hostname", "h\"ost"}, {"kernel", "6.1"}, {"distribution", "Odd \"Quoted\" Linux"},
                                 {"architecture", "x86_64"}, {"boot_time", "2023-11-14T22:13:20Z"}})},
                  0);
  samples.deliver("disk",
                  {disk_sample("/", 1), disk_sample("/mnt/a \"quoted\" b", 2), disk_sample("/mnt/back\\slash", 3),
                   disk_sample("/mnt/two\nlines", 4), disk_sample("/mnt/données", 5), disk_sample("/mnt/\xff", 6)},
                  0);
  samples.deliver("network", {Sample("network", 1.0, "eth0", {{"errors_in", std::int64_t{0}}, {"bytes_recv_per_sec", 1.5}})},
                  0);
  std::vector<Sample> gpus;
  for (unsigned i = 0; i < 8; ++i) gpus.push_back(gpu_of(i));
  samples.deliver("gpu", std::move(gpus), 0);
  AgentHealthMetrics health = small_health();
  health.buffer_oldest_sample_age_sec = 2.5;
  std::string out;
  render_exposition(samples, health, read_process_stats(), 1, ExpositionFormat::text, out);

  testing::TempDir dir;
  dir.write("scrape.txt", out, 0644);
  // promtool check metrics reads the scrape on its standard input. Standard error goes into the
  // pipe too, so a message on either stream fails the empty-output check.
  const std::string command = "promtool check metrics < '" + (dir.path() / "scrape.txt").string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, n);
  // pclose returns the wait status; 0 means promtool exited with status 0.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(said, "");
}

// The outcome of one promtool run.
struct PromtoolVerdict {
  // Stays -1 when the pipe could not be opened or promtool did not exit normally.
  int status = -1;
  std::string said;  // its standard output and standard error together
};

// Runs promtool through the shell with the given arguments, so redirections in command work, and
// collects all it prints until it exits.
PromtoolVerdict run_promtool(const std::string& command) {
  FILE* pipe = ::popen(("promtool " + command + " 2>&1").c_str(), "r");
  // A verdict with status -1 and no output.
  if (pipe == nullptr) return {};
  PromtoolVerdict verdict;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) verdict.said.append(buffer, n);
  const int raw = ::pclose(pipe);
  verdict.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return verdict;
}

// The sample lines of a scrape (every line that is not a comment).
std::vector<std::string> sample_lines(const std::string& scrape) {
  std::vector<std::string> samples;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) samples.push_back(line);
  }
  return samples;
}

// Every collector delivering every key, the agent's health and the process
// figures, with hostile label values. promtool's linter (`check metrics`,
// fed on its standard input) has nothing to say about the text format. It
// reads only that format, so the OpenMetrics scrape goes through promtool's
// parser of OpenMetrics instead: a backfill of it into a block (which wants a
// timestamp on every sample) must take every sample, with its label values
// as they were.
TEST(Exposition, PromtoolTakesEveryCollectorsHostileScrapeInBothFormats) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup installs the prometheus package)";
  }
  const LatestSamples samples = testing::every_collector_delivering();
  std::map<ExpositionFormat, std::string> scrapes;
  for (const ExpositionFormat format : {ExpositionFormat::text, ExpositionFormat::openmetrics}) {
    // scrapes[format] creates an empty string for the format, which the renderer then fills.
    render_exposition(samples, testing::every_health_reading(), testing::every_process_figure(), 1, format,
                      scrapes[format]);
    // Every family is in this scrape, so promtool sees each of them.
    for (const char* family : {"dorvane_cpu_freq_hertz", "dorvane_memory_swap_used_bytes", "dorvane_os_info{",
                               "dorvane_disk_write_bytes_per_second", "dorvane_network_transmit_errors_total",
                               "dorvane_gpu_memory_copy_util_ratio", "dorvane_gpu_lost", "dorvane_gpu_info{",
                               "dorvane_gpu_pcie_width", "dorvane_agent_buffer_oldest_sample_age_seconds",
                               "dorvane_agent_commands_total{", "process_max_fds"}) {
      EXPECT_THAT(scrapes[format], HasSubstr(family));
    }
  }

  testing::TempDir dir;
  const std::string text = dir.write("scrape.txt", scrapes[ExpositionFormat::text], 0644);
  // The path is shell-quoted because the command line goes through the shell.
  const PromtoolVerdict lint = run_promtool("check metrics < " + testing::shell_quote(text));
  EXPECT_EQ(lint.status, 0) << lint.said;
  // Any lint message fails the test, even one that comes with exit status 0.
  EXPECT_EQ(lint.said, "");

  std::string stamped;
  std::istringstream in(scrapes[ExpositionFormat::openmetrics]);
  // The backfill needs a timestamp on each sample, so every non-comment line gets the same
  // 1700000000 in seconds, the unit OpenMetrics uses. Comment lines, the EOF line among them, stay
  // as they are.
  for (std::string line; std::getline(in, line);) stamped += line + (line.starts_with("#") ? "\n" : " 1700000000\n");
  const std::string openmetrics = dir.write("scrape.om", stamped, 0644);
  const std::string blocks = dir.file("blocks");
  // Writes the stamped samples into the blocks directory as TSDB blocks.
  const PromtoolVerdict backfill = run_promtool("tsdb create-blocks-from openmetrics " +
                                                testing::shell_quote(openmetrics) + " " + testing::shell_quote(blocks));
  ASSERT_EQ(backfill.status, 0) << backfill.said;
  std::filesystem::create_directories(dir.path() / "blocks" / "wal");  // the dump opens the block as a database
  // Prints each stored sample on its own line, with its labels as stored.
  const PromtoolVerdict dump = run_promtool("tsdb dump " + testing::shell_quote(blocks));
  ASSERT_EQ(dump.status, 0) << dump.said;
  const std::vector<std::string> series = sample_lines(dump.said);
  // With one timestamp for all, each scrape sample should give exactly one dump line, so equal
  // counts mean no sample was lost or merged.
  EXPECT_EQ(series.size(), sample_lines(scrapes[ExpositionFormat::openmetrics]).size()) << dump.said;
  // Each hostile mount point, as the dump prints it, must be on exactly five lines. Every label
  // value must therefore have been stored as written, including the one holding the replacement
  // character.
  for (const char* mountpoint : {R"("/mnt/with spaces")", R"("/mnt/a \"quoted\" b")", R"("/mnt/back\\slash\\")",
                                 R"("/mnt/two\nlines")", "\"/mnt/données/日本\"", "\"/mnt/latin\uFFFD-1\""}) {
    const std::string label = std::string("mountpoint=") + mountpoint;
    EXPECT_EQ(std::count_if(series.begin(), series.end(),
                            [&](const std::string& s) { return s.find(label) != std::string::npos; }),
              5)
        << label << "\n" << dump.said;
  }
}

}  // namespace
}  // namespace dorvane
