#include "collectors/base.h"

#include <algorithm>
#include <exception>

#include "core/failure.h"

namespace dorvane {

namespace {

template <typename Entries>
auto find_entry(const Entries& entries, std::string_view key) -> decltype(&entries.front().second) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& entry) { return entry.first == key; });
  return it == entries.end() ? nullptr : &it->second;
}

}  // namespace

Value MetricValue::to_value() const {
  if (is_int()) return Value(as_int());
  if (is_real()) return Value(as_real());
  if (is_bool()) return Value(as_bool());
  return Value();
}

Sample::Sample(std::string collector, double collected_at, std::string resource_key,
               MetricMap metrics, MetaMap meta)
    : collector_(std::move(collector)),
      collected_at_(collected_at),
      resource_key_(std::move(resource_key)),
      metrics_(std::move(metrics)),
      meta_(std::move(meta)) {}

const MetricValue* Sample::metric(std::string_view key) const { return find_entry(metrics_, key); }

const Value* Sample::meta_value(std::string_view key) const { return find_entry(meta_, key); }

Value Sample::to_dict() const {
  Map metrics;
  metrics.reserve(metrics_.size());
  for (const auto& [key, value] : metrics_) metrics.emplace_back(Value(key), value.to_value());
  Map meta;
  meta.reserve(meta_.size());
  for (const auto& [key, value] : meta_) meta.emplace_back(Value(key), value);

  Map dict;
  dict.emplace_back(Value("collector"), Value(collector_));
  dict.emplace_back(Value("collected_at"), Value(iso_utc(collected_at_)));
  dict.emplace_back(Value("resource_key"), Value(resource_key_));
  dict.emplace_back(Value("metrics"), Value(std::move(metrics)));
  dict.emplace_back(Value("meta"), Value(std::move(meta)));
  return Value(std::move(dict));
}

std::optional<Sample> sample_from_dict(const Value& dict) {
  if (!dict.is_map()) return std::nullopt;
  const Value* collector = dict.find("collector");
  const Value* collected_at = dict.find("collected_at");
  const Value* resource_key = dict.find("resource_key");
  const Value* metrics = dict.find("metrics");
  const Value* meta = dict.find("meta");
  if (collector == nullptr || !collector->is_str() || collected_at == nullptr || !collected_at->is_str() ||
      resource_key == nullptr || !resource_key->is_str() || metrics == nullptr || !metrics->is_map() ||
      meta == nullptr || !meta->is_map()) {
    return std::nullopt;
  }
  const std::optional<double> when = parse_iso_utc(collected_at->as_str());
  if (!when) return std::nullopt;

  MetricMap readings;
  readings.reserve(metrics->as_map().size());
  for (const auto& [key, value] : metrics->as_map()) {
    if (!key.is_str()) return std::nullopt;
    switch (value.kind()) {
      case Value::Kind::Null: readings.emplace_back(key.as_str(), MetricValue()); break;
      case Value::Kind::Bool: readings.emplace_back(key.as_str(), MetricValue(value.as_bool())); break;
      case Value::Kind::Int: readings.emplace_back(key.as_str(), MetricValue(value.as_int())); break;
      case Value::Kind::Real: readings.emplace_back(key.as_str(), MetricValue(value.as_real())); break;
      default: return std::nullopt;
    }
  }
  MetaMap members;
  members.reserve(meta->as_map().size());
  for (const auto& [key, value] : meta->as_map()) {
    if (!key.is_str()) return std::nullopt;
    members.emplace_back(key.as_str(), value);
  }
  return Sample(collector->as_str(), *when, resource_key->as_str(), std::move(readings), std::move(members));
}

std::optional<double> DeltaRate::rate(const std::string& key, std::int64_t value, double now) {
  return rate_of(key, static_cast<long double>(value), now);
}

std::optional<double> DeltaRate::rate(const std::string& key, double value, double now) {
  return rate_of(key, static_cast<long double>(value), now);
}

std::optional<double> DeltaRate::rate_of(const std::string& key, long double value, double now) {
  auto [it, first] = last_.try_emplace(key, Reading{value, now});
  if (first) return std::nullopt;
  const Reading previous = it->second;
  it->second = Reading{value, now};

  const double elapsed = now - previous.at;
  if (elapsed <= 0) return std::nullopt;
  const long double difference = value - previous.value;
  if (difference <= 0) return 0.0;
  return static_cast<double>(difference / elapsed);
}

std::vector<Sample> HostCollector::collect() {
  try {
    auto samples = read();
    last_failure_.reset();
    return samples;
  } catch (...) {
    last_failure_ = failure_text();
    log_.warning("{} collect failed: {}", name(), *last_failure_);
    return {};
  }
}

Task<std::vector<Sample>> HostCollector::collect_async() {
  std::exception_ptr failure;
  try {
    auto samples = co_await read_async();
    last_failure_.reset();
    co_return samples;
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure) && co_await cancellation_requested()) std::rethrow_exception(failure);
  last_failure_ = failure_text(failure);
  log_.warning("{} collect failed: {}", name(), *last_failure_);
  co_return std::vector<Sample>{};
}

}  // namespace dorvane
