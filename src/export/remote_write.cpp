/*
 * Turns one sample into Prometheus remote-write series, each a sorted label set with __name__
 * slotted in and a single timestamped point, using the names and scales of the metric table. A
 * WriteBatch gathers series, merging the points of equal label sets through a hash index. Its body
 * encodes them as a WriteRequest protobuf, sized exactly before writing, and compresses it with
 * snappy. StalenessTracker remembers each collector's label sets from the previous tick, so that
 * sets which vanished can be sent as stale markers.
 */
#include "export/remote_write.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "core/text.h"
#include "export/metric_names.h"

namespace dorvane {

// ---- the series of a sample ----

namespace {

constexpr std::string_view NAME_LABEL = "__name__";

// Compares names only. So stable_sort leaves a sample's own label ahead of a common label of the
// same name, and unique then keeps the sample's.
bool by_name(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
  return a.first < b.first;
}

// `own` joined by the labels of `common` whose name it lacks: empty values
// left out (so a common label fills in for an empty one of the sample),
// values made valid UTF-8, sorted by name, the first of a repeated name kept,
// and no `__name__` (each series sets its own).
LabelSet joined(LabelSet own, const LabelSet& common) {
  own.reserve(own.size() + common.size());
  for (const auto& label : common) own.push_back(label);
  // Empty values are dropped before sorting, so an empty own value cannot shadow the common one:
  // own gpu="" with common gpu=a leaves gpu=a, while own gpu=0 keeps gpu=0.
  std::erase_if(own, [](const auto& label) { return label.second.empty() || label.first == NAME_LABEL; });
  for (auto& label : own) {
    if (invalid_utf8_offset(label.second) != std::string_view::npos) label.second = to_valid_utf8(label.second);
  }
  std::stable_sort(own.begin(), own.end(), by_name);
  own.erase(std::unique(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            own.end());
  return own;
}

}  // namespace

// name_at is where __name__ sorts into labels. Because joined removed any __name__, the labels
// stay sorted when named inserts it there. By byte order __name__ falls after uppercase names and
// before lowercase ones, so for {Zone, gpu} name_at is 1.
SeriesLabels::SeriesLabels(LabelSet sorted)
    : labels(std::move(sorted)),
      name_at(static_cast<std::size_t>(
          std::lower_bound(labels.begin(), labels.end(), NAME_LABEL,
                           [](const auto& label, std::string_view key) { return label.first < key; }) -
          labels.begin())) {}

// Copies the labels in two halves around the new __name__ pair, so the result is sorted without
// another sort, and this SeriesLabels stays unchanged for the next name.
LabelSet SeriesLabels::named(std::string_view name) const {
  LabelSet out;
  out.reserve(labels.size() + 1);
  out.insert(out.end(), labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(name_at));
  out.emplace_back(NAME_LABEL, name);
  out.insert(out.end(), labels.begin() + static_cast<std::ptrdiff_t>(name_at), labels.end());
  return out;
}

void for_each_series(const Sample& sample, const LabelSet& common,
                     const std::function<void(const SeriesLabels& labels, std::string_view name, double value)>& series) {
  LabelSet own;
  for_each_identity_label(sample, [&](std::string_view name, std::string_view text) {
    own.emplace_back(std::string(name), std::string(text));
  });
  // joined takes own by copy here, so own stays intact for the info labels built below. This one
  // SeriesLabels serves every metric and meta gauge of the sample.
  const SeriesLabels labels(joined(own, common));

  for (const MetricName& metric : metric_names()) {
    if (metric.collector != sample.collector()) continue;
    const MetricValue* reading = sample.metric(metric.key);
    // A key the sample lacks and a null reading both produce no series.
    if (reading == nullptr) continue;
    if (const std::optional<double> value = scaled_value(metric, *reading)) series(labels, metric.name, *value);
  }
  for (const MetaName& meta : meta_names()) {
    if (meta.collector != sample.collector() || meta.use != MetaUse::gauge) continue;
    if (const std::optional<double> value = meta_gauge_value(sample.meta_value(meta.key))) {
      series(labels, meta.name, *value);
    }
  }
  std::optional<SeriesLabels> info;  // made at the first `_info` series
  for (const CollectorNames& names : collector_names()) {
    if (names.collector != sample.collector() || names.info_name.empty()) continue;
    // Built at most once, starting from the identity labels and adding the info labels. The result
    // is joined with common again, so it ends up sorted and deduplicated like the rest.
    if (!info) {
      LabelSet info_labels = std::move(own);
      for_each_info_label(sample, [&](std::string_view name, std::string_view text) {
        info_labels.emplace_back(std::string(name), std::string(text));
      });
      info.emplace(joined(std::move(info_labels), common));
    }
    series(*info, names.info_name, 1.0);
  }
}

// The reserve counts one series per metric and meta member plus the info gauge. It is only an
// estimate, since not every member becomes a series.
std::vector<TimeSeries> sample_series(const Sample& sample, std::int64_t timestamp_ms, const LabelSet& common) {
  std::vector<TimeSeries> series;
  series.reserve(sample.metrics().size() + sample.meta().size() + 1);
  for_each_series(sample, common, [&](const SeriesLabels& labels, std::string_view name, double value) {
    series.push_back(TimeSeries{labels.named(name), {{timestamp_ms, value}}});
  });
  return series;
}

// ---- the stale marker ----

double stale_marker() { return std::bit_cast<double>(STALE_NAN_BITS); }

// Compares the bits, because the marker is a NaN and a NaN never compares equal, not even to
// itself. Any other NaN is not a marker.
bool is_stale_marker(double value) { return std::bit_cast<std::uint64_t>(value) == STALE_NAN_BITS; }

// ---- the batch ----

namespace {

// Eight bytes at a time, multiplied and folded; label texts are short, so
// this beats a call of the library's byte hash per text.
std::uint64_t hash_text(std::uint64_t hash, std::string_view text) {
  constexpr std::uint64_t K = 0x9e3779b97f4a7c15ULL;
  const char* at = text.data();
  std::size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    hash = (hash ^ word) * K;
    hash ^= hash >> 29;
  }
  // The remaining bytes, fewer than 8, are copied into a zeroed word and mixed with the length in
  // the top byte. So "a" and "a\0" hash differently even though their tails match.
  std::uint64_t tail = 0;
  std::memcpy(&tail, at, left);
  hash = (hash ^ tail ^ (std::uint64_t{text.size()} << 56)) * K;
  return hash ^ (hash >> 32);
}

}  // namespace

// Seeded with the label count, then chained through each name and its value in order. So the hash
// depends on order, as LabelSet equality does.
std::size_t label_set_hash(const LabelSet& labels) {
  std::uint64_t hash = labels.size();
  for (const auto& [name, value] : labels) hash = hash_text(hash_text(hash, name), value);
  return static_cast<std::size_t>(hash);
}

void WriteBatch::add(TimeSeries series) {
  // A series without points is ignored and adds nothing to the index.
  if (series.samples.empty()) return;
  points_ += series.samples.size();
  // Equal hashes can come from different label sets, so each candidate under the hash is compared
  // in full before its points are appended in arrival order.
  const std::size_t hash = label_set_hash(series.labels);
  const auto [first, last] = index_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    TimeSeries& known = series_[it->second];
    if (known.labels != series.labels) continue;
    known.samples.insert(known.samples.end(), series.samples.begin(), series.samples.end());
    return;
  }
  index_.emplace(hash, series_.size());
  series_.push_back(std::move(series));
}

// Routed through add, so a stale point joins an existing series with the same labels instead of
// starting another.
void WriteBatch::add_stale(const LabelSet& labels, std::int64_t timestamp_ms) {
  add(TimeSeries{labels, {{timestamp_ms, stale_marker()}}});
}

std::string WriteBatch::body() const { return snappy_compress(encode_write_request(series_)); }

void WriteBatch::clear() {
  series_.clear();
  index_.clear();
  points_ = 0;
}

// ---- the protobuf form ----
//
// WriteRequest { repeated TimeSeries timeseries = 1; }
// TimeSeries   { repeated Label labels = 1; repeated Sample samples = 2; }
// Label        { string name = 1; string value = 2; }
// Sample       { double value = 1; int64 timestamp = 2; }
//
// Every length is computed before anything is written, so the request is
// written once into a buffer of its exact size.

namespace {

// Field tags: (field number << 3) | wire type (0 varint, 1 fixed64, 2 length-delimited).
constexpr char TAG_TIMESERIES = (1 << 3) | 2;
constexpr char TAG_LABELS = (1 << 3) | 2;
constexpr char TAG_SAMPLES = (2 << 3) | 2;
constexpr char TAG_LABEL_NAME = (1 << 3) | 2;
constexpr char TAG_LABEL_VALUE = (2 << 3) | 2;
constexpr char TAG_SAMPLE_VALUE = (1 << 3) | 1;
constexpr char TAG_SAMPLE_TIMESTAMP = (2 << 3) | 0;

// Seven bits per byte: 127 takes 1 byte, 300 takes 2, and a negative int64 cast to uint64 takes
// 10.
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// A field of a message or text of `size` bytes, with its tag and length.
constexpr std::size_t delimited_size(std::size_t size) { return 1 + varint_size(size) + size; }

// An empty string is left out entirely, as proto3 omits default values. ProtoWriter::text skips it
// too, so the counted sizes and the writes agree.
constexpr std::size_t text_field_size(std::size_t size) { return size == 0 ? 0 : delimited_size(size); }

std::size_t label_size(const std::pair<std::string, std::string>& label) {
  return text_field_size(label.first.size()) + text_field_size(label.second.size());
}

// A value whose bits are all zero (+0.0) and a zero timestamp are omitted as defaults. The value
// -0.0 has its sign bit set, so it is written.
std::size_t sample_size(std::int64_t timestamp_ms, double value) {
  std::size_t size = 0;
  if (std::bit_cast<std::uint64_t>(value) != 0) size += 1 + 8;
  if (timestamp_ms != 0) size += 1 + varint_size(static_cast<std::uint64_t>(timestamp_ms));
  return size;
}

std::size_t series_size(const TimeSeries& series) {
  std::size_t size = 0;
  for (const auto& label : series.labels) size += delimited_size(label_size(label));
  for (const auto& [timestamp, value] : series.samples) size += delimited_size(sample_size(timestamp, value));
  return size;
}

class ProtoWriter {
 public:
  explicit ProtoWriter(char* at) : at_(at) {}
  char* at() const { return at_; }

  void tag(char tag) { *at_++ = tag; }
  // Low seven bits first, with the high bit set on every byte but the last: 300 is written as 0xAC
  // 0x02.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      *at_++ = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    *at_++ = static_cast<char>(value);
  }
  void fixed64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8) *at_++ = static_cast<char>(value & 0xff);
  }
  void text(char tag_of_field, std::string_view text) {
    if (text.empty()) return;
    tag(tag_of_field);
    varint(text.size());
    at_ = std::copy(text.begin(), text.end(), at_);
  }

 private:
  char* at_;
};

}  // namespace

// The first pass sizes every series and the total. The second writes into a string of exactly that
// length, so the buffer never grows.
std::string encode_write_request(std::span<const TimeSeries> series) {
  std::vector<std::size_t> sizes;
  sizes.reserve(series.size());
  std::size_t total = 0;
  for (const TimeSeries& one : series) {
    sizes.push_back(series_size(one));
    total += delimited_size(sizes.back());
  }

  std::string out(total, '\0');
  ProtoWriter writer(out.data());
  for (std::size_t i = 0; i < series.size(); ++i) {
    writer.tag(TAG_TIMESERIES);
    writer.varint(sizes[i]);
    for (const auto& label : series[i].labels) {
      writer.tag(TAG_LABELS);
      writer.varint(label_size(label));
      writer.text(TAG_LABEL_NAME, label.first);
      writer.text(TAG_LABEL_VALUE, label.second);
    }
    for (const auto& [timestamp, value] : series[i].samples) {
      writer.tag(TAG_SAMPLES);
      writer.varint(sample_size(timestamp, value));
      if (const auto bits = std::bit_cast<std::uint64_t>(value); bits != 0) {
        writer.tag(TAG_SAMPLE_VALUE);
        writer.fixed64(bits);
      }
      if (timestamp != 0) {
        writer.tag(TAG_SAMPLE_TIMESTAMP);
        writer.varint(static_cast<std::uint64_t>(timestamp));  // two's complement, not zig-zag
      }
    }
  }
  // Counted and written bytes must meet exactly; otherwise this throws instead of returning the
  // request.
  if (writer.at() != out.data() + out.size()) throw std::logic_error("write request size miscounted");
  return out;
}

// ---- snappy ----

std::string snappy_compress(std::string_view raw) {
  std::string out;
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

std::string snappy_uncompress(std::string_view compressed) {
  // Checked whole first, so a damaged length never sizes the output.
  std::string out;
  if (!snappy::IsValidCompressedBuffer(compressed.data(), compressed.size()) ||
      !snappy::Uncompress(compressed.data(), compressed.size(), &out)) {
    throw std::runtime_error("invalid snappy block");
  }
  return out;
}

// ---- staleness ----

namespace {

// These hash and compare the pointed-to label sets, so pointer sets find equal labels held at
// different addresses without copying them.
struct LabelSetPointerHash {
  std::size_t operator()(const LabelSet* labels) const { return label_set_hash(*labels); }
};
struct LabelSetPointerEqual {
  bool operator()(const LabelSet* a, const LabelSet* b) const { return *a == *b; }
};
using LabelSetPointers = std::unordered_set<const LabelSet*, LabelSetPointerHash, LabelSetPointerEqual>;

}  // namespace

std::vector<LabelSet> StalenessTracker::tick(
    std::string_view collector, const std::vector<std::pair<std::string, std::vector<LabelSet>>>& resources) {
  std::vector<const LabelSet*> series;
  for (const auto& resource : resources) {
    for (const LabelSet& labels : resource.second) series.push_back(&labels);
  }
  return tick_series(collector, series);
}

std::vector<LabelSet> StalenessTracker::tick_series(std::string_view collector,
                                                    std::span<const LabelSet* const> series) {
  // A collector seen for the first time starts with no history, so its first tick reports nothing
  // stale.
  auto it = std::find_if(collectors_.begin(), collectors_.end(), [&](const Collector& c) { return c.name == collector; });
  if (it == collectors_.end()) {
    collectors_.push_back(Collector{std::string(collector), {}});
    it = std::prev(collectors_.end());
  }
  std::vector<LabelSet>& last = it->series;
  // Fast path: the same label sets in the same order mean nothing vanished and the history is
  // already current. The same sets in another order take the slow path, which finds nothing stale
  // but rewrites the history.
  if (std::equal(last.begin(), last.end(), series.begin(), series.end(),
                 [](const LabelSet& kept, const LabelSet* now) { return kept == *now; })) {
    return {};
  }

  LabelSetPointers now(series.begin(), series.end());
  std::vector<LabelSet> stale;
  LabelSetPointers reported;
  for (const LabelSet& labels : last) {
    // A set repeated in the history is reported once. For example, history {A, B, A} and now {B,
    // C} give stale {A} and a new history of {B, C}.
    if (!now.contains(&labels) && reported.insert(&labels).second) stale.push_back(labels);
  }
  last.clear();
  last.reserve(series.size());
  for (const LabelSet* labels : series) last.push_back(*labels);
  return stale;
}

// Every label set remembered across all collectors, each distinct set once, in collector order and
// then history order.
std::vector<LabelSet> StalenessTracker::all() const {
  std::vector<LabelSet> every;
  LabelSetPointers seen;
  for (const Collector& collector : collectors_) {
    for (const LabelSet& labels : collector.series) {
      if (seen.insert(&labels).second) every.push_back(labels);
    }
  }
  return every;
}

}  // namespace dorvane
