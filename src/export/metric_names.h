// The one table from what the collectors produce to what leaves the agent as
// Prometheus series: for each (collector, key) its name, type, scale and
// unit, and for each collector the labels that tell its resources apart.
// The /metrics endpoint renders through it, and so does every other output
// that speaks Prometheus names.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "collectors/base.h"

namespace dorvane {

enum class MetricType { gauge, counter };

// The word for a type on a `# TYPE` line.
std::string_view type_word(MetricType type);

// One metric key of a collector. The value leaves as
// value * multiplier / divisor (booleans as 1 and 0); the name of a counter
// ends in `_total`.
struct MetricName {
  std::string_view collector;
  std::string_view key;
  std::string_view name;
  MetricType type;
  double multiplier;
  double divisor;
  std::string_view unit;  // the base unit the name ends in ("" for rates, counts and states)
  std::string_view help;
};

// What a meta member of a sample becomes.
enum class MetaUse {
  label,          // a label of the resource's series (identity)
  info_label,     // a label of the collector's `_info` gauge only
  gauge,          // a gauge of its own, named `name`
};

struct MetaName {
  std::string_view collector;
  std::string_view key;
  MetaUse use;
  std::string_view name;  // the label name, or the gauge's name
  std::string_view help;  // of a gauge
};

// A label every series of a collector's resource carries: from a meta member,
// or from the resource key where `meta_key` is empty.
struct IdentityLabel {
  std::string_view collector;
  std::string_view label;
  std::string_view meta_key;
};

// The collectors in the order their series are rendered, each with the name
// of its `_info` gauge (value 1, the text meta as labels), empty where no
// text meta goes beyond the labels of the series.
struct CollectorNames {
  std::string_view collector;
  std::string_view info_name;
  std::string_view info_help;
};

// Every table, in the order the series are rendered.
std::span<const CollectorNames> collector_names();
std::span<const MetricName> metric_names();
std::span<const MetaName> meta_names();
std::span<const IdentityLabel> identity_labels();

// The entry of one key, or nullptr when the table has none.
const MetricName* find_metric_name(std::string_view collector, std::string_view key);
const MetaName* find_meta_name(std::string_view collector, std::string_view key);

// The name of a metric family: a counter's name without its `_total`, as
// OpenMetrics declares it; other names as they are.
std::string_view family_name(const MetricName& metric);

// The value a reading leaves as, or nullopt when the reading is null.
std::optional<double> scaled_value(const MetricName& metric, const MetricValue& value);

// ---- the labels and values of a sample's series, for every output ----

// The text of a meta member as a label value: text as it is, an integer in
// decimal (written into `digits`), anything else (absent, null, a real, a
// boolean) empty.
std::string_view meta_label_text(const Value* value, std::array<char, 24>& digits);

// Calls `label(name, text)` for each label that tells the sample's resource
// apart, in the table's order. A text may be empty (its meta member absent,
// or neither text nor an integer); the texts are as the sample has them, not
// made valid UTF-8.
template <typename Label>
void for_each_identity_label(const Sample& sample, Label&& label) {
  std::array<char, 24> digits;
  for (const IdentityLabel& identity : identity_labels()) {
    if (identity.collector != sample.collector()) continue;
    if (identity.meta_key.empty()) {
      label(identity.label, std::string_view(sample.resource_key()));
    } else {
      label(identity.label, meta_label_text(sample.meta_value(identity.meta_key), digits));
    }
  }
}

// Calls `label(name, text)` for each label the collector's `_info` series has
// beyond the identity: the meta members the table puts there that are
// non-empty text, in the table's order.
template <typename Label>
void for_each_info_label(const Sample& sample, Label&& label) {
  for (const MetaName& meta : meta_names()) {
    if (meta.collector != sample.collector() || meta.use != MetaUse::info_label) continue;
    const Value* value = sample.meta_value(meta.key);
    if (value != nullptr && value->is_str() && !value->as_str().empty()) {
      label(meta.name, std::string_view(value->as_str()));
    }
  }
}

// The value of a meta member the table makes a gauge: an integer or a real;
// nullopt for anything else (absent, null, text, an integer beyond 64 bits).
std::optional<double> meta_gauge_value(const Value* value);

}  // namespace dorvane
