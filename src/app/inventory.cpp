#include "app/inventory.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/cli.h"
#include "app/composition.h"
#include "collectors/gpu.h"
#include "core/async.h"
#include "core/literal.h"

namespace dorvane {

namespace {

const Sample* first_of(const std::vector<Sample>& samples, std::string_view collector) {
  for (const Sample& sample : samples) {
    if (sample.collector() == collector) return &sample;
  }
  return nullptr;
}

std::vector<const Sample*> all_of(const std::vector<Sample>& samples, std::string_view collector) {
  std::vector<const Sample*> found;
  for (const Sample& sample : samples) {
    if (sample.collector() == collector) found.push_back(&sample);
  }
  return found;
}

// A meta value as shown: "?" when missing (or null), text as it is (empty
// stays empty), anything else in literal form.
std::string meta_text(const Sample* sample, std::string_view key) {
  const Value* value = sample ? sample->meta_value(key) : nullptr;
  if (!value || value->is_null()) return "?";
  return value->is_str() ? value->as_str() : literal(*value);
}

MetricValue metric_of(const Sample& sample, std::string_view key) {
  const MetricValue* value = sample.metric(key);
  return value ? *value : MetricValue{};
}

// A load average in number text, as read; "?" when the collector had none.
std::string load_text(const Sample& sample, std::string_view key) {
  const MetricValue value = metric_of(sample, key);
  if (value.is_int()) return number_text(value.as_int());
  if (value.is_real()) return number_text(value.as_real());
  return "?";
}

// One reading from each collector, in order, through the agent's own tick:
// the reads that can hang in the kernel (statvfs on a dead mount, NVML on a
// lost GPU) run on worker threads with the agent's deadlines.
Task<void> collect_each(const std::vector<std::unique_ptr<Collector>>& collectors, std::vector<Sample>& samples) {
  for (const auto& collector : collectors) {
    std::vector<Sample> tick = co_await collector->collect_async();
    for (Sample& sample : tick) samples.push_back(std::move(sample));
  }
}

std::string usage_text(const Sample& sample, std::string_view separator) {
  return humanize(metric_of(sample, "used_bytes")) + std::string(separator) +
         humanize(metric_of(sample, "total_bytes"));
}

}  // namespace

std::string humanize(const MetricValue& num) {
  if (num.is_null()) return "?";
  double value = num.is_int() ? static_cast<double>(num.as_int()) : num.as_real();
  static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  while (!(std::fabs(value) < 1024.0) && unit + 1 < std::size(UNITS)) {
    value /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value to nearest, halfway cases to even.
  char text[512];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f%s" : "%.1f%s", value, UNITS[unit]);
  return text;
}

std::string format_inventory(const std::vector<Sample>& samples, bool gpu_processes) {
  const Sample* os = first_of(samples, "os");
  const Sample* cpu = first_of(samples, "cpu");
  const Sample* memory = first_of(samples, "memory");
  const auto disks = all_of(samples, "disk");
  const auto interfaces = all_of(samples, "network");
  const auto gpus = all_of(samples, "gpu");

  std::vector<std::string> lines;
  lines.push_back("Dorvane inventory for " + meta_text(os, "hostname"));
  if (os && !os->meta().empty()) {
    const Value* distribution = os->meta_value("distribution");
    const bool named = distribution && !distribution->is_null() &&
                       !(distribution->is_str() && distribution->as_str().empty());
    lines.push_back(fmt::format("OS: {} (kernel {}, arch {})", named ? meta_text(os, "distribution") : "unknown",
                                meta_text(os, "kernel"), meta_text(os, "architecture")));
  }
  if (cpu) {
    lines.push_back(fmt::format("CPU: load 1/5/15 = {}/{}/{}", load_text(*cpu, "load_1"), load_text(*cpu, "load_5"),
                                load_text(*cpu, "load_15")));
  }
  if (memory) lines.push_back("Memory: " + usage_text(*memory, " / "));
  lines.push_back(fmt::format("Disks ({}):", disks.size()));
  for (const Sample* disk : disks) {
    lines.push_back(fmt::format("  - {} ({}): {}", disk->resource_key(), meta_text(disk, "fstype"),
                                usage_text(*disk, "/")));
  }
  lines.push_back(fmt::format("Network ({}):", interfaces.size()));
  for (const Sample* nic : interfaces) lines.push_back("  - " + nic->resource_key());
  lines.push_back(fmt::format("GPUs ({}):", gpus.size()));
  const auto processes = all_of(samples, GPU_PROCESSES_COLLECTOR);
  for (const Sample* gpu : gpus) {
    lines.push_back(fmt::format("  - {} [{}]", meta_text(gpu, "name"), gpu->resource_key()));
    if (!gpu_processes) continue;
    const std::string prefix = gpu->resource_key() + "/";
    std::size_t shown = 0;
    for (const Sample* process : processes) {
      if (!process->resource_key().starts_with(prefix)) continue;
      const std::string name = meta_text(process, "name");
      const std::string user = meta_text(process, "user");
      lines.push_back(fmt::format("      pid {} {} ({}, {}): {}", meta_text(process, "pid"), name.empty() ? "?" : name,
                                  user.empty() ? "?" : user, meta_text(process, "kind"),
                                  humanize(metric_of(*process, "used_memory_bytes"))));
      ++shown;
    }
    if (shown == 0) lines.push_back("      processes: none");
  }
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) report += (i ? "\n" : "") + lines[i];
  return report;
}

int cmd_show_inventory(const Args& args, Console console) {
  Config config;
  try {
    config = load_config(normal_path(args.config));
  } catch (const ConfigError& e) {
    console.err << "error: " << e.what() << std::endl;
    return 1;
  }
  // Collectors never fail outward; a hung mount costs its deadline, not the command.
  asio::io_context io;
  const Collaborators collaborators = production_collaborators(io.get_executor());
  const auto collectors = enabled_collectors(config, collaborators);
  std::vector<Sample> samples;
  // The probe's own tasks go on past the round: the round's end ends the loop.
  asio::co_spawn(io, collect_each(collectors, samples), [&io](std::exception_ptr) { io.stop(); });
  io.run();
  console.out << format_inventory(samples, config.collectors.gpu && config.collectors.gpu_processes) << std::endl;
  // A call still stuck in the kernel holds only its probe process.
  return 0;
}

}  // namespace dorvane
