/*
 * Holds the sample record's conversions and the collectors' shared plumbing. A Sample goes out as
 * a Value through to_dict and comes back either from a parsed Value (sample_from_dict) or straight
 * from JSON text through SampleReader. SampleReader is an event handler that tracks its place with
 * depth, skipping and building counters, and it must accept exactly what sample_from_dict accepts.
 * DeltaRate keeps one baseline per key across calls. HostCollector wraps a subclass's read or
 * read_async so that any failure becomes a logged warning, a stored reason and an empty tick.
 */
#include "collectors/base.h"

#include <algorithm>
#include <exception>

#include "core/failure.h"
#include "core/json.h"

namespace dorvane {

namespace {

// Linear search of an ordered map, so with a key given twice the first entry wins; the pointer
// stays valid because a Sample never changes its maps.
template <typename Entries>
auto find_entry(const Entries& entries, std::string_view key) -> decltype(&entries.front().second) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& entry) { return entry.first == key; });
  return it == entries.end() ? nullptr : &it->second;
}

}  // namespace

// Each kind keeps its own Value kind, so 0 and 0.0 stay distinct; a null reading becomes a null
// Value.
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
  // All five members must be present with their kinds; empty metrics and meta still pass.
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
      // Text, lists, maps and big integers are no reading kind, so one such reading refuses the
      // whole sample.
      default: return std::nullopt;
    }
  }
  MetaMap members;
  members.reserve(meta->as_map().size());
  for (const auto& [key, value] : meta->as_map()) {
    // Meta values are kept whatever their kind, but every member name must be text.
    if (!key.is_str()) return std::nullopt;
    members.emplace_back(key.as_str(), value);
  }
  return Sample(collector->as_str(), *when, resource_key->as_str(), std::move(readings), std::move(members));
}

namespace {

// The JSON form of a sample read straight into the sample's parts. Each part
// is judged on the value its member ends with, as parse_json keeps a
// document: a member name given twice keeps its first place and takes the
// later value, in the top object, in metrics and in meta alike.
class SampleReader final : public JsonHandler {
 public:
  // Each of the five must have ended with a value of its kind, and no reading may end on a wrong
  // kind. In metrics, {"a":"x","a":2} clears a's mark, while {"a":2,"a":"x"} leaves bad_readings_
  // at 1 and refuses the sample.
  std::optional<Sample> take() {
    if (!root_is_object_ || !collector_ || !collected_at_ || !resource_key_ || !metrics_ || !meta_ ||
        bad_readings_ != 0) {
      return std::nullopt;
    }
    return Sample(std::move(*collector_), *collected_at_, std::move(*resource_key_), std::move(*metrics_),
                  std::move(*meta_));
  }

  // Inside a container that is a value of meta, everything goes to the
  // builder of that value.
  void null() override {
    if (building_ > 0) return meta_value_.null();
    scalar(MetricValue(), [] { return Value(); });
  }
  void boolean(bool value) override {
    if (building_ > 0) return meta_value_.boolean(value);
    scalar(MetricValue(value), [&] { return Value(value); });
  }
  void integer(std::int64_t value) override {
    if (building_ > 0) return meta_value_.integer(value);
    scalar(MetricValue(value), [&] { return Value(value); });
  }
  void big_integer(std::string_view digits) override {
    if (building_ > 0) return meta_value_.big_integer(digits);
    // A big integer cannot be a reading, so in metrics it marks the reading bad; in meta it stays
    // as BigInt digits.
    scalar(std::nullopt, [&] { return Value(BigInt{std::string(digits)}); });
  }
  void real(double value) override {
    if (building_ > 0) return meta_value_.real(value);
    scalar(MetricValue(value), [&] { return Value(value); });
  }
  void text(std::string_view value) override {
    if (building_ > 0) return meta_value_.text(value);
    // At the top level, text fills collector, collected_at or resource_key, or voids metrics or
    // meta; deeper text goes through scalar as a meta value or a bad reading.
    if (skipping_ == 0 && depth_ == 1) return member_text(value);
    scalar(std::nullopt, [&] { return Value(value); });
  }

  void start_object() override { open(true); }
  void start_array() override { open(false); }
  void end_object() override { close(true); }
  void end_array() override { close(false); }

  void key(std::string_view name) override {
    if (building_ > 0) return meta_value_.key(name);
    if (skipping_ > 0) return;  // inside a value nobody reads
    // A top-level name picks which member the next value fills; a deeper name becomes the key of a
    // reading or meta member.
    if (depth_ == 1) {
      member_ = member_of(name);
    } else {
      key_.assign(name);
    }
  }

 private:
  // The members sample_from_dict reads.
  enum class Member { Other, Collector, CollectedAt, ResourceKey, Metrics, Meta };

  static Member member_of(std::string_view name) {
    if (name == "collector") return Member::Collector;
    if (name == "collected_at") return Member::CollectedAt;
    if (name == "resource_key") return Member::ResourceKey;
    if (name == "metrics") return Member::Metrics;
    if (name == "meta") return Member::Meta;
    return Member::Other;
  }

  // The place of `key_` among `entries`: a repeated name keeps its first
  // place, a new one comes last.
  template <typename Entries>
  std::size_t place(Entries& entries) {
    // A new entry starts default-constructed (a null reading or null Value) until the caller
    // overwrites its value.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == key_) return i;
    }
    entries.emplace_back(key_, typename Entries::value_type::second_type());
    return entries.size() - 1;
  }

  // A scalar outside meta's containers: a reading (none: a kind no reading
  // has), or a meta value made by `meta_value`.
  template <typename MakeValue>
  void scalar(std::optional<MetricValue> reading, MakeValue meta_value) {
    if (skipping_ > 0) return;  // inside a value nobody reads
    if (depth_ == 1) {
      // A scalar directly under a top-level member voids that member; for example "collector": 5
      // clears an earlier collector text.
      member_not_text();
    } else if (depth_ == 2 && in_metrics_) {
      set_reading(reading);
    } else if (depth_ == 2) {
      (*meta_)[place(*meta_)].second = meta_value();
    }
    // depth 0: a document that is no object
  }

  void set_reading(std::optional<MetricValue> reading) {
    const std::size_t at = place(*metrics_);
    // New readings are placed only here, so bad_ grows in step with metrics_ and a new place
    // always equals bad_.size().
    if (at == bad_.size()) bad_.push_back(false);
    // A repeated reading first withdraws its old mark, so bad_readings_ counts only the values the
    // readings end with.
    if (bad_[at]) --bad_readings_;
    bad_[at] = !reading.has_value();
    if (bad_[at]) ++bad_readings_;
    (*metrics_)[at].second = reading.value_or(MetricValue());
  }

  // A text value of a member of the top object.
  void member_text(std::string_view value) {
    switch (member_) {
      case Member::Collector: collector_.emplace(value); break;
      case Member::CollectedAt: collected_at_ = parse_iso_utc(value); break;
      case Member::ResourceKey: resource_key_.emplace(value); break;
      // Text where metrics or meta should be voids any object read earlier under that name.
      case Member::Metrics: metrics_.reset(); break;
      case Member::Meta: meta_.reset(); break;
      case Member::Other: break;
    }
  }

  // A value of a member of the top object that is no text: what was there
  // before no longer counts, and only metrics and meta may be objects.
  void member_not_text() {
    switch (member_) {
      case Member::Collector: collector_.reset(); break;
      case Member::CollectedAt: collected_at_.reset(); break;
      case Member::ResourceKey: resource_key_.reset(); break;
      case Member::Metrics: metrics_.reset(); break;
      case Member::Meta: meta_.reset(); break;
      case Member::Other: break;
    }
  }

  // Routes an opening bracket by state. Inside a meta value it nests the builder, and inside a
  // skipped value it deepens the skip. At the root it decides whether the document is an object,
  // at the top it starts metrics or meta afresh, and in metrics it marks the reading bad.
  void open(bool object) {
    if (building_ > 0) {
      ++building_;
      object ? meta_value_.start_object() : meta_value_.start_array();
    } else if (skipping_ > 0) {
      ++skipping_;
    } else if (depth_ == 0) {
      root_is_object_ = object;
      if (object) {
        depth_ = 1;
      } else {
        // A root array is read to its end but yields nothing, since root_is_object_ stays false.
        skipping_ = 1;
      }
    } else if (depth_ == 1) {
      // Any container under a member voids that member's earlier value; only an object under
      // metrics or meta becomes the new value, so a later "metrics" object replaces an earlier one
      // whole.
      member_not_text();
      if (object && (member_ == Member::Metrics || member_ == Member::Meta)) {
        in_metrics_ = member_ == Member::Metrics;
        if (in_metrics_) {
          metrics_.emplace();
          bad_.clear();
          bad_readings_ = 0;
        } else {
          meta_.emplace();
        }
        depth_ = 2;
      } else {
        skipping_ = 1;
      }
    } else if (in_metrics_) {
      // A list or object cannot be a reading: it is marked bad under key_, and its contents are
      // skipped.
      set_reading(std::nullopt);
      skipping_ = 1;
    } else {
      // The container becomes a meta value built whole by meta_value_; key_ is untouched
      // meanwhile, because inner names go to the builder.
      building_ = 1;
      object ? meta_value_.start_object() : meta_value_.start_array();
    }
  }

  void close(bool object) {
    if (building_ > 0) {
      object ? meta_value_.end_object() : meta_value_.end_array();
      // The outermost container of a meta value has closed, so the built value is stored under
      // key_, taking the place of an earlier member of that name.
      if (--building_ == 0) (*meta_)[place(*meta_)].second = meta_value_.take();
    } else if (skipping_ > 0) {
      --skipping_;
    } else {
      // Leaving metrics or meta returns to depth 1; leaving the top object returns to 0.
      --depth_;
    }
  }

  bool root_is_object_ = false;
  int depth_ = 0;     // objects read: 1 in the top object, 2 in its metrics or meta
  int skipping_ = 0;  // containers open inside a value nobody reads
  int building_ = 0;  // containers open inside a value of meta
  Member member_ = Member::Other;
  // Set on each opening of metrics or meta; consulted only at depth 2.
  bool in_metrics_ = false;
  std::string key_;  // the name of the reading or meta member being read
  std::optional<std::string> collector_;
  std::optional<double> collected_at_;
  std::optional<std::string> resource_key_;
  std::optional<MetricMap> metrics_;
  std::vector<bool> bad_;  // by reading: its value is no reading's kind
  // The number of true entries in bad_; take requires zero.
  int bad_readings_ = 0;
  std::optional<MetaMap> meta_;
  JsonValueBuilder meta_value_;
};

}  // namespace

std::optional<Sample> sample_from_json(std::string_view text) {
  SampleReader reader;
  try {
    read_json(text, reader);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
  return reader.take();
}

std::optional<double> DeltaRate::rate(const std::string& key, std::int64_t value, double now) {
  return rate_of(key, static_cast<long double>(value), now);
}

std::optional<double> DeltaRate::rate(const std::string& key, double value, double now) {
  return rate_of(key, static_cast<long double>(value), now);
}

std::optional<double> DeltaRate::rate_of(const std::string& key, long double value, double now) {
  // The first reading of a key only sets its baseline. Every later reading replaces the baseline
  // before the checks, so a reading whose time did not advance still becomes the next reference.
  auto [it, first] = last_.try_emplace(key, Reading{value, now});
  if (first) return std::nullopt;
  const Reading previous = it->second;
  it->second = Reading{value, now};

  const double elapsed = now - previous.at;
  if (elapsed <= 0) return std::nullopt;
  const long double difference = value - previous.value;
  // Equal or lower values give 0.0. For example, 100 at t=10 then 250 at t=13 gives 150/3 = 50.0,
  // and a drop to 40 at t=14 gives 0.0.
  if (difference <= 0) return 0.0;
  return static_cast<double>(difference / elapsed);
}

// A successful read clears the stored failure, so last_failure describes only the latest tick.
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
  // The exception is kept and handled after the catch block, because a coroutine may not co_await
  // inside a handler and the cancellation check needs to.
  std::exception_ptr failure;
  try {
    auto samples = co_await read_async();
    last_failure_.reset();
    co_return samples;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation is passed on only when cancellation was really requested; a stray cancellation,
  // like any other failure, is reported as a failed read.
  if (is_cancellation(failure) && co_await cancellation_requested()) std::rethrow_exception(failure);
  last_failure_ = failure_text(failure);
  log_.warning("{} collect failed: {}", name(), *last_failure_);
  co_return std::vector<Sample>{};
}

}  // namespace dorvane
