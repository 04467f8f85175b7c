// The sample record, its JSON form, the rate helper and the interface every
// metric source implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/async.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "core/value.h"

namespace dorvane {

// One reading: an integer, a real, a boolean (a state such as "a reset is
// pending"), or null (the platform failed to supply it). Integers and reals
// stay distinct so a byte count of zero is written 0 and a rate of zero 0.0.
class MetricValue {
 public:
  MetricValue() = default;
  MetricValue(std::nullptr_t) {}
  MetricValue(int value) : v_(std::int64_t{value}) {}
  MetricValue(std::int64_t value) : v_(value) {}
  MetricValue(double value) : v_(value) {}
  MetricValue(bool value) : v_(value) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_real() const { return std::get<double>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }

  Value to_value() const;

  bool operator==(const MetricValue&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, bool> v_;
};

// Ordered maps: members keep the order in which the collector inserted them.
using MetricMap = std::vector<std::pair<std::string, MetricValue>>;
using MetaMap = std::vector<std::pair<std::string, Value>>;

// One metric snapshot of one resource; immutable once built.
class Sample {
 public:
  Sample(std::string collector, double collected_at, std::string resource_key,
         MetricMap metrics = {}, MetaMap meta = {});

  const std::string& collector() const { return collector_; }
  // Wall clock, seconds since the Unix epoch.
  double collected_at() const { return collected_at_; }
  const std::string& resource_key() const { return resource_key_; }
  const MetricMap& metrics() const { return metrics_; }
  const MetaMap& meta() const { return meta_; }

  // The reading or meta value of a key, nullptr when the key is absent.
  const MetricValue* metric(std::string_view key) const;
  const Value* meta_value(std::string_view key) const;

  // The JSON form: collector, collected_at (UTC timestamp text), resource_key,
  // metrics, meta, in that order; copies of the maps.
  Value to_dict() const;

 private:
  std::string collector_;
  double collected_at_;
  std::string resource_key_;
  MetricMap metrics_;
  MetaMap meta_;
};

// The sample of a JSON form that Sample::to_dict wrote (as the queue stores
// it, read back by parse_json): integer, real, boolean and null readings stay
// apart, meta is taken as it is, and collected_at is the timestamp text's
// seconds (a fraction of a second in the text is kept). Members beyond the
// five are ignored. None for a value that is not a sample: not a dict, a
// member missing or of another kind, a timestamp that is not UTC timestamp
// text, a reading that is no integer, real, boolean or null (text, a list,
// an integer beyond 64 bits).
std::optional<Sample> sample_from_dict(const Value& dict);

// The sample of a JSON text, as the queue stores it: exactly what
// sample_from_dict(parse_json(text)) gives, read in one pass without the
// document's Value; none for text that parse_json refuses as well.
std::optional<Sample> sample_from_json(std::string_view text);

// Turns cumulative counters into per-second rates. Remembers the last reading
// of each key for its whole life; entries are never removed.
class DeltaRate {
 public:
  // The rate since the previous reading of `key`, or nullopt on the first
  // reading or when `now` did not advance. Never negative: a counter that
  // went down (reset, wrap) gives 0.0. The new reading always becomes the
  // baseline.
  std::optional<double> rate(const std::string& key, std::int64_t value, double now);
  std::optional<double> rate(const std::string& key, double value, double now);

 private:
  struct Reading {
    long double value;  // exact for every int64 and double, so differences stay signed and exact
    double at;
  };
  std::optional<double> rate_of(const std::string& key, long double value, double now);

  std::unordered_map<std::string, Reading> last_;
};

// A collector whose samples another collector's tick reads along with its
// own (the processes on each GPU, in the GPU tick's NVML call).
struct CompanionCollector {
  std::string name;
  double interval;
};

// A metric source. `collect` reads the host once and returns the samples of
// one tick; it never fails outward: a failure is logged on the collector's
// logger and the tick returns an empty list (or leaves out one resource).
// `collect_async` is the same tick for the event loop: a collector whose reads
// can block in the kernel or a vendor library runs them off the loop there,
// with a deadline; the others keep this default, which calls `collect`.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string name() const { return {}; }
  // The collectors whose samples this one's ticks may carry after its own.
  virtual std::vector<CompanionCollector> companions() const { return {}; }
  // Those that ticked in the last tick, also where they found nothing.
  virtual std::vector<std::string> companions_ticked() const { return {}; }
  virtual std::vector<Sample> collect() = 0;
  virtual Task<std::vector<Sample>> collect_async() { co_return collect(); }
  // Why the last tick failed; none after a tick that succeeded.
  virtual std::optional<std::string> last_failure() const { return std::nullopt; }
};

// The base of the host collectors: `collect` reads the host through the
// kind's `read` and turns any failure into one "{name} collect failed: {reason}"
// WARNING on the collector's logger and an empty tick.
class HostCollector : public Collector {
 public:
  std::vector<Sample> collect() final;
  // The same failure rule around `read_async`; a cancellation travels on.
  Task<std::vector<Sample>> collect_async() final;
  std::optional<std::string> last_failure() const final { return last_failure_; }

 protected:
  explicit HostCollector(Logger& log) : log_(log) {}
  virtual std::vector<Sample> read() = 0;
  virtual Task<std::vector<Sample>> read_async() { co_return read(); }

  Logger& log_;

 private:
  std::optional<std::string> last_failure_;
};

}  // namespace dorvane
