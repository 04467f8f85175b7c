// What a remote-write request carries: the series of a sample under the name
// table, their points gathered into one request, its protobuf form
// (`prometheus.WriteRequest` of remote write 1.0) compressed in snappy's
// block format, and the stale markers of series that went away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/base.h"

namespace dorvane {

// Label names and values, sorted by name, names unique, no empty value.
using LabelSet = std::vector<std::pair<std::string, std::string>>;

struct TimeSeries {
  LabelSet labels;                                       // "__name__" included
  std::vector<std::pair<std::int64_t, double>> samples;  // timestamp in ms, value; in time order
};

// The series of one sample at `timestamp_ms`: each reading the name table
// names (value * multiplier / divisor, booleans 1 and 0; a null or absent
// reading gives no series), each numeric meta member the table makes a gauge,
// and the collector's `_info` series (value 1, its text meta as labels), as
// the /metrics renderer has them. Each carries the sample's identity labels
// and `common` (the sender's job, instance and external labels); where a name
// is in both, the sample's own label wins, and an empty value counts as no
// label. Labels are sorted by name, unique (the first of a repeated name
// wins), without empty values, and valid UTF-8 (a malformed unit becomes
// U+FFFD).
std::vector<TimeSeries> sample_series(const Sample& sample, std::int64_t timestamp_ms, const LabelSet& common);

// The labels that series of one sample share, but their name, and where the
// name goes among them.
struct SeriesLabels {
  explicit SeriesLabels(LabelSet sorted);  // sorted by name, no `__name__`
  // The labels of the series called `name`.
  LabelSet named(std::string_view name) const;

  LabelSet labels;
  std::size_t name_at;
};

// The series of one sample, in sample_series' order, each told to `series`
// as its labels but the name, its name and its value; sample_series(...)
// makes each TimeSeries of `labels.named(name)`. Series that share their
// labels get the same SeriesLabels object, for as long as the call lasts.
void for_each_series(const Sample& sample, const LabelSet& common,
                     const std::function<void(const SeriesLabels& labels, std::string_view name, double value)>& series);

// A hash of the label set's names and values, in order.
std::size_t label_set_hash(const LabelSet& labels);

// The stale marker: a NaN with these exact bits says a series ended.
inline constexpr std::uint64_t STALE_NAN_BITS = 0x7ff0000000000002ULL;
double stale_marker();
// Whether `value` has exactly the stale marker's bits (any other NaN is not).
bool is_stale_marker(double value);

// Series points gathered for one request: points of the same label set are
// merged into one TimeSeries (kept in the order they were added, which the
// sender keeps in time order); series keep the order in which their label
// set first came.
class WriteBatch {
 public:
  // A series without points adds nothing.
  void add(TimeSeries series);
  // One stale marker point of `labels`.
  void add_stale(const LabelSet& labels, std::int64_t timestamp_ms);

  // Points of every series.
  std::size_t points() const { return points_; }
  bool empty() const { return series_.empty(); }
  const std::vector<TimeSeries>& series() const { return series_; }

  // The protobuf `prometheus.WriteRequest` (remote write 1.0) of the batch,
  // snappy block-compressed.
  std::string body() const;

  void clear();

 private:
  std::vector<TimeSeries> series_;
  std::unordered_multimap<std::size_t, std::size_t> index_;  // hash of a label set -> its place in series_
  std::size_t points_ = 0;
};

// The protobuf `prometheus.WriteRequest` of `series`, uncompressed. Fields
// holding their type's default (a value whose bits are all zero, timestamp 0,
// empty text) are left out, as protobuf encoders do.
std::string encode_write_request(std::span<const TimeSeries> series);

// Snappy's block format (not its framing format).
std::string snappy_compress(std::string_view raw);
// Throws std::runtime_error for input that is not a whole, valid snappy block.
std::string snappy_uncompress(std::string_view compressed);

// The series each resource of each collector last had. A tick of a collector
// that lacks a resource (a mount, an interface, a GPU) its previous tick had
// makes those series stale, and so does one where a series of a resource that
// is still there is gone (a reading turned null).
class StalenessTracker {
 public:
  // One tick of `collector`: the series of each of its samples (by resource
  // key). Returns the label sets that were in the collector's previous tick
  // but are in none of its resources now, each once, in the order the
  // previous tick had them. An empty tick makes every series of the
  // collector stale.
  std::vector<LabelSet> tick(std::string_view collector,
                             const std::vector<std::pair<std::string, std::vector<LabelSet>>>& resources);
  // The same tick given the label sets of its series, resource after
  // resource. The tracker keeps one copy of each series: a tick with the
  // series of the previous one, in the same order (the usual tick), is
  // compared with it and copies nothing.
  std::vector<LabelSet> tick_series(std::string_view collector, std::span<const LabelSet* const> series);

  // Every series last seen, for the stale markers of an orderly stop: each
  // collector's in the order of its first tick, each once.
  std::vector<LabelSet> all() const;

 private:
  struct Collector {
    std::string name;
    std::vector<LabelSet> series;  // of its last tick, in order
  };
  std::vector<Collector> collectors_;
};

}  // namespace dorvane
