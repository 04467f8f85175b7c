#include "collectors/gpu.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/failure.h"
#include "core/literal.h"
#include "core/text.h"

namespace dorvane {

std::unique_ptr<GpuBackend> load_nvml_binding() { return std::make_unique<NvmlLibrary>(); }

GpuCollector::GpuCollector(GpuBackendLoader load_binding, Clock wall_clock, std::shared_ptr<WorkerPool> pool,
                           double nvml_deadline)
    : HostCollector(get_logger("dorvane_agent.collectors.gpu")),
      load_binding_(std::move(load_binding)),
      wall_clock_(std::move(wall_clock)),
      pool_(std::move(pool)),
      nvml_deadline_(nvml_deadline) {}

Task<std::vector<Sample>> GpuCollector::read_async() {
  if (outstanding_) {
    if (!outstanding_->done()) co_return std::vector<Sample>{};
    // Its samples are stale by now; this tick reads afresh.
    log_.info("NVML calls returned after {:.1f}s; GPU samples resume", outstanding_->elapsed());
    outstanding_.reset();
  }
  if (unavailable_) co_return std::vector<Sample>{};

  auto call = pool_->try_submit<std::vector<Sample>>([this] { return read(); });
  if (!call) {
    if (!pool_full_reported_) {
      log_.warning("gpu collect skipped: all {} worker threads are held by calls that have not returned",
                   pool_->max_threads());
      pool_full_reported_ = true;
    }
    co_return std::vector<Sample>{};
  }
  pool_full_reported_ = false;
  if (!co_await call->wait_for(nvml_deadline_)) {
    log_.warning("NVML calls did not return within {}s; GPU samples are skipped until they return",
                 number_text(nvml_deadline_));
    outstanding_ = std::move(call);
    co_return std::vector<Sample>{};
  }
  co_return call->result();
}

std::vector<Sample> GpuCollector::read() {
  if (unavailable_) return {};
  if (!nvml_) {
    try {
      nvml_ = load_binding_();
      if (!nvml_) throw std::runtime_error("no binding was built");
    } catch (...) {
      _disable("loading the NVML binding failed: " + failure_text());
      return {};
    }
  }

  unsigned count = 0;
  try {
    nvml_->init();
    count = nvml_->device_get_count();
  } catch (...) {
    _disable("NVML unavailable: " + failure_text());
    return {};
  }

  const double collected_at = wall_clock_();
  std::vector<Sample> samples;
  samples.reserve(count);
  for (unsigned index = 0; index < count; ++index) {
    try {
      samples.push_back(_sample_one(index, collected_at));
    } catch (...) {
      log_.warning("gpu {} sample failed: {}", index, failure_text());
    }
  }
  return samples;
}

Sample GpuCollector::_sample_one(unsigned index, double collected_at) {
  GpuBackend& nvml = *nvml_;
  const nvmlDevice_t device = nvml.device_get_handle_by_index(index);
  // UUIDs are ASCII; the check only keeps a corrupt one from making the
  // sample impossible to write as JSON.
  const std::string uuid = _to_str(nvml.device_get_uuid(device));
  const nvmlUtilization_t utilization = nvml.device_get_utilization_rates(device);
  const nvmlMemory_t memory = nvml.device_get_memory_info(device);
  const unsigned temperature = nvml.device_get_temperature(device, NVML_TEMPERATURE_GPU);
  const MetricValue power_draw = _mw_to_w(to_metric(nvml.device_get_power_usage(device)));
  const MetricValue power_limit = _mw_to_w(to_metric(nvml.device_get_power_management_limit(device)));
  const MetricValue fan_speed = _safe([&] { return nvml.device_get_fan_speed(device); });
  const MetricValue clock_graphics = _safe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_GRAPHICS); });
  const MetricValue clock_memory = _safe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_MEM); });
  const MetricValue ecc_errors = _safe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_SINGLE_BIT_ECC_ERROR, NVML_VOLATILE_ECC_ERROR);
  });
  std::string name = _to_str(nvml.device_get_name(device));
  std::string driver_version = _to_str(nvml.system_get_driver_version());
  std::string cuda_version = _cuda_version();
  const MetricValue pcie_gen = _safe([&] { return nvml.device_get_max_pcie_link_generation(device); });
  const MetricValue pcie_width = _safe([&] { return nvml.device_get_max_pcie_link_width(device); });

  MetricMap metrics;
  metrics.reserve(11);
  metrics.emplace_back("utilization_pct", to_metric(utilization.gpu));
  metrics.emplace_back("memory_used_bytes", to_metric(memory.used));
  metrics.emplace_back("memory_free_bytes", to_metric(memory.free));
  metrics.emplace_back("memory_total_bytes", to_metric(memory.total));
  metrics.emplace_back("temperature_c", to_metric(temperature));
  metrics.emplace_back("power_draw_w", power_draw);
  metrics.emplace_back("power_limit_w", power_limit);
  metrics.emplace_back("fan_speed_pct", fan_speed);
  metrics.emplace_back("clock_graphics_mhz", clock_graphics);
  metrics.emplace_back("clock_memory_mhz", clock_memory);
  metrics.emplace_back("ecc_errors_total", ecc_errors);

  MetaMap meta;
  meta.reserve(7);
  meta.emplace_back("name", std::move(name));
  meta.emplace_back("uuid", uuid);
  meta.emplace_back("index", static_cast<std::int64_t>(index));
  meta.emplace_back("driver_version", std::move(driver_version));
  meta.emplace_back("cuda_version", std::move(cuda_version));
  meta.emplace_back("pcie_gen", pcie_gen.to_value());
  meta.emplace_back("pcie_width", pcie_width.to_value());

  std::string resource_key = uuid.empty() ? fmt::format("gpu:{}", index) : uuid;
  return Sample("gpu", collected_at, std::move(resource_key), std::move(metrics), std::move(meta));
}

void GpuCollector::_disable(const std::string& reason) {
  if (unavailable_) return;
  log_.info("GPU collector inactive: {}", reason);
  unavailable_ = true;
}

std::string GpuCollector::_cuda_version() {
  int version = 0;
  try {
    version = nvml_->system_get_cuda_driver_version();
  } catch (...) {
    return {};
  }
  return fmt::format("{}.{}", version / 1000, version / 10 % 100);
}

MetricValue GpuCollector::_mw_to_w(MetricValue milliwatts) {
  if (milliwatts.is_null()) return milliwatts;
  const double value = milliwatts.is_int() ? static_cast<double>(milliwatts.as_int()) : milliwatts.as_real();
  return MetricValue(value / 1000.0);
}

std::string GpuCollector::_to_str(std::string_view bytes) { return to_valid_utf8(bytes); }

MetricValue GpuCollector::to_metric(unsigned long long value) {
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  return MetricValue(static_cast<std::int64_t>(value < max ? value : max));
}

}  // namespace dorvane
