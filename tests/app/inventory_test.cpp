/*
 * Tests the byte formatting in humanize and the report layout of format_inventory on hand-built
 * samples, then runs the show-inventory command as a child process against configs written to a
 * temporary directory. The helpers os_sample, disk and config_with build the inputs, while
 * run_agent and TempDir come from test support. The format tests pin the exact text. The command
 * test on the real host checks only what varies per machine, by pattern: the hostname and
 * architecture from uname, and list headers that must match their item counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>

#include "app/cli.h"
#include "app/inventory.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::run_agent;
using testing::TempDir;

// The table pins that the unit is picked from the raw value before any rounding. 1048575 is below
// 1048576, so it stays in KB and prints 1024.0KB, not 1.0MB. TB is the largest unit, so 2^60
// prints 1048576.0TB. An empty MetricValue prints "?", and negative values keep their sign through
// the unit choice.
TEST(InventoryHumanize, UnitIsChosenBeforeRounding) {
  struct Case {
    MetricValue num;
    std::string text;
  };
  const Case cases[] = {
      {MetricValue{}, "?"},
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {std::int64_t{1} << 30, "1.0GB"},
      {std::int64_t{1099511627776}, "1.0TB"},
      {std::int64_t{1} << 50, "1024.0TB"},
      {std::int64_t{1} << 60, "1048576.0TB"},
      {1280, "1.2KB"},   // 1.25: the half goes to the even digit
      {1792, "1.8KB"},   // 1.75
      {1075, "1.0KB"},   // 1.0498...: below the half
      {2.5, "2B"},       // halves to even without decimals too
      {3.5, "4B"},
      {1023.9, "1024B"},  // below 1024, so bytes, even though it rounds up to 1024
      {-2048, "-2.0KB"},
      {512.0, "512B"},
  };
  // Streaming c.text names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(humanize(c.num), c.text) << c.text;
}

// An "os" sample with no metrics, only metadata, and the key "host".
Sample os_sample(MetaMap meta) { return Sample("os", 0, "host", {}, std::move(meta)); }

// The mount point becomes the sample key, which the report prints as the disk's list item.
Sample disk(const std::string& mount, MetaMap meta, MetricMap metrics) {
  return Sample("disk", 0, mount, std::move(metrics), std::move(meta));
}

// Each case pins the whole report. With no os, cpu or memory sample, those lines are left out and
// the hostname is "?". Disks, Network and GPUs always get a header with a count, even when the
// count is zero. An os sample with empty meta also prints no OS line. Missing meta values print
// "?" or "unknown", but empty strings print as empty. Only the first os, cpu and memory sample
// counts.
TEST(InventoryFormat, LinesFollowTheSamples) {
  const MetaMap full_os = {{"hostname", Value("gpu-07")},
                           {"kernel", Value("6.1.0-18-amd64")},
                           {"distribution", Value("Debian GNU/Linux 12 (bookworm)")},
                           {"architecture", Value("x86_64")},
                           {"boot_time", Value("2024-01-31T10:00:00Z")}};
  // utilization_pct never shows in the report. The loads print as given: the int 1 prints "1",
  // while the double 1.0 in a later case prints "1.0".
  const Sample cpu("cpu", 0, "cpu", {{"utilization_pct", 0.0}, {"load_1", 0.5}, {"load_5", 1}, {"load_15", 2.25}});
  // 17179869184 is 16 GiB, giving "16.0GB". A used value of 1536 gives "1.5KB", and used is
  // printed before total.
  const Sample memory("memory", 0, "memory", {{"total_bytes", std::int64_t{17179869184}}, {"used_bytes", 1536}});
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    std::string report;
  };
  const Case cases[] = {
      {"nothing read", {}, "Dorvane inventory for ?\nDisks (0):\nNetwork (0):\nGPUs (0):"},
      {"every line",
       {cpu, memory, os_sample(full_os),
        disk("/", {{"fstype", Value("ext4")}}, {{"used_bytes", 1048575}, {"total_bytes", std::int64_t{1} << 40}}),
        disk("/mnt/my data", {{"fstype", Value("")}}, {{"total_bytes", 0}}), Sample("network", 0, "eth0"),
        Sample("network", 0, "lo"),
        Sample("gpu", 0, "GPU-8f2c", {}, {{"name", Value("NVIDIA A100-SXM4-40GB")}}), Sample("gpu", 0, "gpu1")},
       "Dorvane inventory for gpu-07\n"
       "OS: Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64, arch x86_64)\n"
       "CPU: load 1/5/15 = 0.5/1/2.25\n"
       "Memory: 1.5KB / 16.0GB\n"
       "Disks (2):\n"
       "  - / (ext4): 1024.0KB/1.0TB\n"
       "  - /mnt/my data (): ?/0B\n"
       "Network (2):\n"
       "  - eth0\n"
       "  - lo\n"
       "GPUs (2):\n"
       "  - NVIDIA A100-SXM4-40GB [GPU-8f2c]\n"
       "  - ? [gpu1]"},
      {"os meta empty", {os_sample({})}, "Dorvane inventory for ?\nDisks (0):\nNetwork (0):\nGPUs (0):"},
      {"os values missing",
       {os_sample({{"hostname", Value("h")}})},
       "Dorvane inventory for h\nOS: unknown (kernel ?, arch ?)\nDisks (0):\nNetwork (0):\nGPUs (0):"},
      {"os values empty",
       {os_sample({{"hostname", Value("")}, {"distribution", Value("")}, {"kernel", Value("")},
                   {"architecture", Value("")}})},
       "Dorvane inventory for \nOS: unknown (kernel , arch )\nDisks (0):\nNetwork (0):\nGPUs (0):"},
      {"first os, cpu and memory samples only",
       {os_sample({{"hostname", Value("first")}}), os_sample({{"hostname", Value("second")}}),
        Sample("cpu", 0, "cpu", {{"load_1", 1.0}}), cpu, Sample("memory", 0, "memory"), memory},
       "Dorvane inventory for first\nOS: unknown (kernel ?, arch ?)\nCPU: load 1/5/15 = 1.0/?/?\n"
       "Memory: ? / ?\nDisks (0):\nNetwork (0):\nGPUs (0):"},
      {"disk without fstype",
       {disk("/boot", {}, {{"used_bytes", 0}, {"total_bytes", 1023}})},
       "Dorvane inventory for ?\nDisks (1):\n  - /boot (?): 0B/1023B\nNetwork (0):\nGPUs (0):"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_inventory(c.samples), c.report) << c.name;
}

// The process samples use keys that begin with their GPU's key, and with the second argument true
// they are listed under that GPU. Here 3<<30 prints 3.0GB, an empty name or user prints "?", and
// empty memory prints "?". A GPU with no processes gets "processes: none".
TEST(InventoryFormat, GpuProcessesUnderTheirGpuWhenTheCollectorIsOn) {
  const auto process = [](const char* key, std::int64_t pid, const char* name, const char* user, const char* kind,
                          MetricValue memory) {
    return Sample("gpu_processes", 0, key, {{"used_memory_bytes", memory}},
                  {{"pid", Value(pid)}, {"name", Value(name)}, {"user", Value(user)}, {"kind", Value(kind)}});
  };
  const std::vector<Sample> samples = {
      Sample("gpu", 0, "GPU-a", {}, {{"name", Value("H100")}}), Sample("gpu", 0, "GPU-b", {}, {{"name", Value("H100")}}),
      process("GPU-a/4242", 4242, "python3", "ada", "both", MetricValue(std::int64_t{3} << 30)),
      process("GPU-a/77", 77, "", "", "compute", MetricValue())};
  EXPECT_EQ(format_inventory(samples, true),
            "Dorvane inventory for ?\nDisks (0):\nNetwork (0):\nGPUs (2):\n"
            "  - H100 [GPU-a]\n"
            "      pid 4242 python3 (ada, both): 3.0GB\n"
            "      pid 77 ? (?, compute): ?\n"
            "  - H100 [GPU-b]\n"
            "      processes: none");
  EXPECT_EQ(format_inventory(samples),
            "Dorvane inventory for ?\nDisks (0):\nNetwork (0):\nGPUs (2):\n  - H100 [GPU-a]\n  - H100 [GPU-b]")
      << "the collector off: no process line";
}

// The collectors text is appended under "collectors:", so each of its lines must be indented two
// spaces.
std::string config_with(const std::string& collectors) {
  return "agent:\n  id: a\nauthentication:\n  api_key: k\nserver:\n  url: https://host\ncollectors:\n" + collectors;
}

// With all six collectors off, the command prints the same three empty headers as format_inventory
// of no samples, plus a final newline. It exits 0 and writes nothing to stderr.
TEST(InventoryCommand, EveryCollectorOffGivesFourLines) {
  TempDir dir;
  const std::string path = dir.write(
      "agent.yaml", config_with("  gpu: false\n  cpu: false\n  memory: false\n  network: false\n  disk: false\n"
                                "  os: false\n"));
  const auto run = run_agent({"show-inventory", "--config", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Dorvane inventory for ?\nDisks (0):\nNetwork (0):\nGPUs (0):\n");
  EXPECT_EQ(run.err, "");
}

// Only the process collector is named; the others keep their defaults and read the real host.
TEST(InventoryCommand, ReportsThisHost) {
  TempDir dir;
  const std::string path = dir.write("agent.yaml", config_with("  process: true\n"), 0644);
  const auto run = run_agent({"show-inventory", "--config", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no permission warning from show-inventory
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);

  // Collector log lines, if any, come first; then the report.
  const std::size_t start = run.out.find("Dorvane inventory for ");
  ASSERT_NE(start, std::string::npos) << run.out;
  // A log line has a date, a time with comma-separated milliseconds, an uppercase level and a
  // logger name under dorvane_agent.
  const std::regex log_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [A-Z]+ dorvane_agent\.[a-z_.]+: .*)");
  std::istringstream before(run.out.substr(0, start));
  for (std::string line; std::getline(before, line);) EXPECT_TRUE(std::regex_match(line, log_line)) << line;
  const std::string report = run.out.substr(start);
  EXPECT_THAT(report, ::testing::StartsWith(std::string("Dorvane inventory for ") + host.nodename + "\nOS: "));
  EXPECT_THAT(report, HasSubstr(std::string(", arch ") + host.machine + ")\nCPU: load 1/5/15 = "));
  EXPECT_THAT(report, HasSubstr("\nMemory: "));
  EXPECT_THAT(report, EndsWith("\n"));
  // Each list header counts the list lines that follow it.
  const std::regex lists(R"(\nDisks \((\d+)\):\n((?:  - .+ \(.*\): .+/.+\n)*)Network \((\d+)\):\n((?:  - .+\n)*))"
                         R"(GPUs \((\d+)\):\n((?:  - .+ \[.+\]\n)*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, lists)) << report;
  // Groups 1, 3 and 5 hold the header counts, and 2, 4 and 6 the item blocks that follow them.
  // Each item ends in one newline, so "Disks (2):" must be followed by a block with exactly two
  // '\n'. The count is compared as text.
  for (int header : {1, 3, 5}) {
    const std::string items = m[header + 1].str();
    EXPECT_EQ(std::to_string(std::count(items.begin(), items.end(), '\n')), m[header].str()) << report;
  }
}

// A missing api_key is named by its dotted field path. A missing file is reported under its
// normalised path, so "/./missing.yaml" prints as dir.file("missing.yaml"). Each case exits 1 and
// writes nothing to stdout.
TEST(InventoryCommand, ConfigurationFaultsEndWithoutAReport) {
  TempDir dir;
  const std::string no_key =
      dir.write("no-key.yaml", "agent:\n  id: a\nserver:\n  url: https://host\ncollectors:\n  os: false\n");
  struct Case {
    std::string config;
    std::string err;
  };
  const Case cases[] = {
      {no_key, "error: missing required field 'authentication.api_key'\n"},
      {dir.file("missing.yaml"), "error: config file not found: " + dir.file("missing.yaml") + "\n"},
      {dir.path().string() + "/./missing.yaml", "error: config file not found: " + dir.file("missing.yaml") + "\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_agent({"show-inventory", "--config", c.config});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace dorvane
