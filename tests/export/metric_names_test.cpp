// The name table: every key the collectors produce has a name (and every
// name a key), the names operators rely on are exactly as they know them,
// and each name follows the rewriting rules of its key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"
#include "core/worker_pool.h"
#include "export/metric_names.h"
#include "gpu_readings.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"
#include "gpu_readings.h"
#include "local_probe.h"
#include "test_support.h"

namespace dorvane {
namespace {

using testing::FixtureTree;

// One sample of every shape the collectors give: the host collectors over
// the odd fixture tree (two ticks, so that the rates are there), a GPU with
// every reading, one with none, and a lost one.
std::vector<Sample> samples_of_every_collector(const FixtureTree& tree) {
  // Directories under the fixture root, made before any collector reads the tree; their names
  // include a space, a tab and a backslash, so the disk samples carry awkward mountpoint strings.
  for (const char* dir : {"boot/efi", "mnt/data disk", "srv/a", "srv/b", "tank", "mnt/tab\tback\\slash"}) {
    tree.make_dir(dir);
  }
  const auto metrics = std::make_shared<ProcfsSystemMetrics>(tree.root());
  // The disk and network clocks capture `mono` by reference, so raising it between the two collect
  // rounds gives those collectors a 2.0 second gap between ticks.
  double mono = 10.0;
  // Every collector shares one fixed wall clock, so no sample's time depends on the machine
  // running the test.
  const Clock wall = [] { return 1700000100.0; };
  DiskCollector disk(metrics, [&] { return mono; }, wall, testing::disk_probe(metrics));
  NetworkCollector network(metrics, [&] { return mono; }, wall);
  CpuCollector cpu(metrics, wall);
  MemoryCollector memory(metrics, wall);
  OsCollector os(metrics, std::make_shared<LinuxHostIdentity>(tree.root()), wall);

  std::vector<Sample> all;
  const auto add = [&](std::vector<Sample> samples) {
    // An empty round would silently leave a collector's keys out of the set, and the reverse check
    // in the next test would then blame the table instead of the collector.
    EXPECT_FALSE(samples.empty());
    for (Sample& sample : samples) all.push_back(std::move(sample));
  };
  add(disk.collect());
  add(network.collect());
  // Only disk and network read `mono`; the other collectors are called once, after the second
  // tick.
  mono += 2.0;
  add(disk.collect());
  add(network.collect());
  add(cpu.collect());
  add(memory.collect());
  add(os.collect());

  // A readings set with everything filled and a default-constructed one, so both extremes of the
  // GPU sample shape enter the key set.
  const GpuReadings full = testing::every_gpu_reading(1);
  all.push_back(gpu_sample(full, 1.0));
  GpuReadings none;
  all.push_back(gpu_sample(none, 1.0));
  // The backend factory throws, so this collector has no device to read; it is used only to build
  // the lost-GPU sample for index 0.
  GpuCollector gpu(testing::gpu_probe([]() -> std::unique_ptr<GpuBackend> { throw std::runtime_error("no NVML here"); }),
                   wall);
  all.push_back(gpu.lost_sample(0, 1.0));
  GpuProcess process;
  process.pid = 4242;
  process.kind = "both";
  // 1 << 30 is 1073741824 bytes, which still fits in an int.
  process.used_memory = 1 << 30;
  process.sm_util_pct = 40;
  // The first process sample carries an identity, so its identity keys are produced.
  process.identity = ProcessIdentity{"python3", "ada", {"c0ffee", "", "", "", "/"}};
  all.push_back(gpu_process_sample(full, process, 1.0));
  // The second process sample has MIG instance ids and its identity cleared, giving the other
  // process sample shape.
  process.gpu_instance_id = 1;  // on MIG
  process.compute_instance_id = 0;
  process.identity.reset();
  all.push_back(gpu_process_sample(full, process, 1.0));
  return all;
}

TEST(MetricNames, EveryKeyTheCollectorsProduceHasANameAndEveryNameAKey) {
  FixtureTree tree("odd");
  const std::vector<Sample> samples = samples_of_every_collector(tree);
  // Pairs of collector and key, because one key such as `used_bytes` appears under several
  // collectors with different names.
  std::set<std::pair<std::string, std::string>> metric_keys, meta_keys;
  for (const Sample& sample : samples) {
    for (const auto& [key, value] : sample.metrics()) {
      // Forward direction: any key a collector emits without a table entry fails here, with the
      // collector and key printed.
      EXPECT_NE(find_metric_name(sample.collector(), key), nullptr) << sample.collector() << " " << key;
      metric_keys.emplace(sample.collector(), key);
    }
    for (const auto& [key, value] : sample.meta()) {
      EXPECT_NE(find_meta_name(sample.collector(), key), nullptr) << sample.collector() << " meta " << key;
      meta_keys.emplace(sample.collector(), key);
    }
  }
  // Reverse direction: a table entry that no sample above produced fails, so the sample set must
  // cover every shape the table names.
  for (const MetricName& metric : metric_names()) {
    EXPECT_TRUE(metric_keys.contains({std::string(metric.collector), std::string(metric.key)}))
        << "no collector produces " << metric.collector << " " << metric.key;
  }
  for (const MetaName& meta : meta_names()) {
    EXPECT_TRUE(meta_keys.contains({std::string(meta.collector), std::string(meta.key)}))
        << "no collector produces meta " << meta.collector << " " << meta.key;
  }
}

TEST(MetricNames, TheNamesOperatorsKnowAreExact) {
  struct Case {
    const char* collector;
    const char* key;
    const char* name;
    MetricType type;
  };
  const Case cases[] = {
      {"cpu", "utilization_pct", "dorvane_cpu_utilization_ratio", MetricType::gauge},
      {"cpu", "load_1", "dorvane_cpu_load1", MetricType::gauge},
      {"memory", "used_bytes", "dorvane_memory_used_bytes", MetricType::gauge},
      {"memory", "total_bytes", "dorvane_memory_total_bytes", MetricType::gauge},
      {"disk", "used_bytes", "dorvane_disk_used_bytes", MetricType::gauge},
      {"disk", "total_bytes", "dorvane_disk_total_bytes", MetricType::gauge},
      {"network", "bytes_recv_per_sec", "dorvane_network_receive_bytes_per_second", MetricType::gauge},
      {"network", "errors_in", "dorvane_network_receive_errors_total", MetricType::counter},
      {"gpu", "utilization_pct", "dorvane_gpu_utilization_ratio", MetricType::gauge},
      {"gpu", "memory_used_bytes", "dorvane_gpu_memory_used_bytes", MetricType::gauge},
      {"gpu", "temperature_c", "dorvane_gpu_temperature_celsius", MetricType::gauge},
      {"gpu", "power_draw_w", "dorvane_gpu_power_draw_watts", MetricType::gauge},
      {"gpu", "energy_mj", "dorvane_gpu_energy_joules_total", MetricType::counter},
      {"gpu", "xid_errors", "dorvane_gpu_xid_errors_total", MetricType::counter},
      {"gpu", "remapped_rows_uncorrectable", "dorvane_gpu_remapped_rows_uncorrectable_total", MetricType::counter},
      {"gpu", "clock_sm_mhz", "dorvane_gpu_clock_sm_hertz", MetricType::gauge},
      {"gpu", "gpu_lost", "dorvane_gpu_lost", MetricType::gauge},
      {"gpu_processes", "used_memory_bytes", "dorvane_gpu_process_memory_used_bytes", MetricType::gauge},
      {"gpu_processes", "sm_util_pct", "dorvane_gpu_process_sm_utilization_ratio", MetricType::gauge},
  };
  // ASSERT stops the test at a missing key before `metric` is dereferenced.
  for (const Case& c : cases) {
    const MetricName* metric = find_metric_name(c.collector, c.key);
    ASSERT_NE(metric, nullptr) << c.key;
    EXPECT_EQ(metric->name, c.name);
    EXPECT_EQ(metric->type, c.type) << c.name;
  }
  // The labels of each collector's series, in their order.
  std::vector<std::string> labels;
  // Collector and label are joined as "collector:label" so one ordered list checks both the labels
  // and their order across collectors.
  for (const IdentityLabel& label : identity_labels()) {
    labels.push_back(std::string(label.collector) + ":" + std::string(label.label));
  }
  // ElementsAre checks the count and the order, so adding, dropping or reordering an identity
  // label fails here.
  EXPECT_THAT(labels, ::testing::ElementsAre("disk:mountpoint", "disk:device", "disk:fstype", "network:device",
                                             "gpu:gpu", "gpu:uuid", "gpu_processes:gpu", "gpu_processes:uuid",
                                             "gpu_processes:pid", "gpu_processes:name", "gpu_processes:user",
                                             "gpu_processes:container_id", "gpu_processes:pod_uid",
                                             "gpu_processes:slurm_job_id", "gpu_processes:systemd_unit"));
}

// Each key's ending decides its name's ending and its scale; a name the
// table gives by hand still keeps the unit and the scale of its key.
TEST(MetricNames, EveryNameFollowsTheRulesOfItsKey) {
  // One rewriting rule: the key ending it matches, the ending its family name must have, its unit,
  // and the factors that turn a raw value into the base unit.
  struct Rule {
    std::string key_suffix;
    std::string name_suffix;  // before `_total` for a counter
    std::string unit;
    double multiplier;
    double divisor;
  };
  // The first matching rule wins, so `_per_sec` must stay ahead of `_sec`: `bytes_recv_per_sec`
  // ends with both, and must map to `_per_second` with no unit, not to `_seconds`.
  const Rule rules[] = {
      {"_per_sec", "_per_second", "", 1, 1}, {"_pct", "_ratio", "ratio", 1, 100},
      {"_mhz", "_hertz", "hertz", 1e6, 1},   {"_mj", "_joules", "joules", 1, 1000},
      {"_sec", "_seconds", "seconds", 1, 1}, {"_c", "_celsius", "celsius", 1, 1},
      {"_w", "_watts", "watts", 1, 1},       {"_bytes", "_bytes", "bytes", 1, 1},
  };
  // The Prometheus metric name syntax: a letter, underscore or colon, then letters, digits,
  // underscores or colons.
  const std::regex valid("[a-zA-Z_:][a-zA-Z0-9_:]*");
  // Gauge meta names go into this same set later, so a meta gauge may not reuse a metric's name
  // either.
  std::set<std::string_view> names;
  for (const MetricName& metric : metric_names()) {
    const std::string name(metric.name);
    EXPECT_TRUE(std::regex_match(name, valid)) << name;
    EXPECT_TRUE(names.insert(metric.name).second) << "twice: " << name;
    // Each name starts with its collector's; a process's series are named in the singular.
    const std::string prefix =
        metric.collector == "gpu_processes" ? std::string("gpu_process") : std::string(metric.collector);
    EXPECT_TRUE(name.starts_with("dorvane_" + prefix + "_")) << name;
    // A name ends in `_total` exactly when it is a counter, in both directions.
    EXPECT_EQ(name.ends_with("_total"), metric.type == MetricType::counter) << name;
    EXPECT_FALSE(metric.help.empty()) << name;
    // The rule's ending is checked on the family name, because a counter's full name has `_total`
    // after the unit: `energy_mj` gives `dorvane_gpu_energy_joules_total`, and its family must end
    // in `_joules`.
    const std::string family(family_name(metric));
    const std::string key(metric.key);
    const Rule* rule = nullptr;
    for (const Rule& r : rules) {
      if (key.ends_with(r.key_suffix)) {
        rule = &r;
        break;
      }
    }
    // Keys with no listed ending, such as `load_1`, `errors_in` or `xid_errors`, must have no unit
    // and pass through unscaled.
    if (rule == nullptr) {
      EXPECT_EQ(metric.unit, "") << name;
      EXPECT_EQ(metric.multiplier, 1) << name;
      EXPECT_EQ(metric.divisor, 1) << name;
      continue;
    }
    EXPECT_TRUE(family.ends_with(rule->name_suffix)) << name << " from " << key;
    EXPECT_EQ(metric.unit, rule->unit) << name;
    // For example `_pct` divides by 100 and `_mhz` multiplies by 1e6, whatever name the table
    // gives the key by hand.
    EXPECT_EQ(metric.multiplier, rule->multiplier) << name;
    EXPECT_EQ(metric.divisor, rule->divisor) << name;
  }
  for (const MetaName& meta : meta_names()) {
    EXPECT_TRUE(std::regex_match(std::string(meta.name), valid)) << meta.name;
    // Only meta values exported as gauges share the name space with metrics; other meta uses are
    // only checked for syntax.
    if (meta.use == MetaUse::gauge) {
      EXPECT_TRUE(names.insert(meta.name).second) << "twice: " << meta.name;
    }
  }
}

TEST(MetricNames, ValuesLeaveInBaseUnits) {
  struct Case {
    const char* collector;
    const char* key;
    MetricValue value;
    // An empty expected value means the key has no reading and nothing is exported for it.
    std::optional<double> expected;
  };
  // Worked conversions: 57 % gives 0.57, 1755 MHz gives 1.755e9 Hz, 987654321098 mJ divided by
  // 1000 gives 987654321.098 J, and booleans give 1.0 or 0.0.
  const Case cases[] = {
      {"gpu", "utilization_pct", MetricValue(57), 0.57},
      {"cpu", "utilization_pct", MetricValue(12.5), 0.125},
      {"gpu", "clock_sm_mhz", MetricValue(1755), 1.755e9},
      {"cpu", "freq_mhz", MetricValue(2100.5), 2.1005e9},
      {"gpu", "energy_mj", MetricValue(std::int64_t{987654321098}), 987654321.098},
      {"gpu", "power_draw_w", MetricValue(612.345), 612.345},
      {"gpu", "gpu_lost", MetricValue(true), 1.0},
      {"gpu", "row_remap_failed", MetricValue(false), 0.0},
      {"gpu", "temperature_c", MetricValue(), std::nullopt},
  };
  for (const Case& c : cases) {
    const MetricName* metric = find_metric_name(c.collector, c.key);
    ASSERT_NE(metric, nullptr) << c.key;
    // Both sides are optionals, so an empty MetricValue must give nullopt rather than 0.
    EXPECT_EQ(scaled_value(*metric, c.value), c.expected) << c.collector << " " << c.key;
  }
}

}  // namespace
}  // namespace dorvane
