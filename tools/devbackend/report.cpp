/*
 * Turns received agent frames into operator text and keeps the run's record. show renders one
 * member for the summary lines, summary_line picks members by frame type, and closing_summary
 * walks all kept frames to count types, samples per collector and the metrics seq range. Report
 * masks each frame's api_key before storing it or writing it as a JSON line. detach stops both
 * streams while the kept frames remain.
 */
#include "devbackend/report.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/literal.h"
#include "devbackend/frame_check.h"

namespace dorvane::devbackend {

namespace {

constexpr std::string_view REDACTED = "[REDACTED]";

bool printable_ascii(std::string_view text) {
  // Only space through tilde pass. Bytes from 0x80 up fail whether char is signed (negative) or
  // not (0x7f and above).
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Items are joined by bare commas so the list stays one token, e.g. caps=a,b. An absent member or
// a non-list falls back to show.
std::string show_list(const Value* value) {
  if (value == nullptr || !value->is_list()) return show(value);
  std::string out;
  for (const Value& item : value->as_list()) {
    if (!out.empty()) out += ',';
    out += show(&item);
  }
  return out;
}

// Counts in order of first appearance.
class Tally {
 public:
  void add(const std::string& key, std::size_t n = 1) {
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == key; });
    if (it == counts_.end()) {
      counts_.emplace_back(key, n);
    } else {
      it->second += n;
    }
    total_ += n;
  }
  std::size_t total() const { return total_; }
  // "cpu:2 memory:2" with separator ":" and " ".
  std::string join(std::string_view between, std::string_view separator) const {
    std::string out;
    for (const auto& [key, n] : counts_) {
      if (!out.empty()) out += separator;
      out += fmt::format("{}{}{}", key, between, n);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::size_t>> counts_;
  std::size_t total_ = 0;
};

Tally samples_by_collector(const Value& metrics) {
  Tally tally;
  const Value* samples = metrics.find("samples");
  // An absent or non-list samples member gives an empty tally with total 0. A sample without a
  // collector is counted under "-".
  if (samples == nullptr || !samples->is_list()) return tally;
  for (const Value& sample : samples->as_list()) tally.add(show(sample.find("collector")));
  return tally;
}

}  // namespace

std::string_view frame_type(const Value& frame) {
  const Value* type = frame.find("type");
  // The view points into the frame's own string, so it is valid only while that frame lives.
  return type != nullptr && type->is_str() ? std::string_view(type->as_str()) : std::string_view();
}

std::string show(const Value* member) {
  if (member == nullptr) return "-";
  switch (member->kind()) {
    case Value::Kind::Str:
      // Text with a control or non-ASCII byte goes through literal_str, so an odd value cannot
      // split or garble the line.
      return printable_ascii(member->as_str()) ? member->as_str() : literal_str(member->as_str());
    case Value::Kind::Int:
      return number_text(member->as_int());
    case Value::Kind::Real:
      return number_text(member->as_real());
    case Value::Kind::Bool:
      return member->as_bool() ? "true" : "false";
    case Value::Kind::Null:
      return "null";
    // Lists and maps are shown as JSON, and literal is used when to_json throws.
    default:
      try {
        return to_json(*member);
      } catch (const JsonWriteError&) {
        return literal(*member);
      }
  }
}

Value mask_secrets(Value frame) {
  // Only a top-level api_key of a map frame is replaced. Frames without one do not gain the
  // member.
  if (frame.is_map() && frame.find("api_key") != nullptr) frame.set("api_key", REDACTED);
  return frame;
}

std::string summary_line(const Value& frame, std::string_view outcome) {
  const Value* type = frame.find("type");
  const std::string_view name = frame_type(frame);
  std::string line;
  if (name == wire::TYPE_AUTH) {
    line = fmt::format("auth agent={} caps={}", show(frame.find("agent_id")),
                       show_list(frame.find("capabilities")));
  } else if (name == wire::TYPE_HEARTBEAT) {
    line = fmt::format("heartbeat uptime={}", show(frame.find("uptime_sec")));
  } else if (name == wire::TYPE_METRICS) {
    const Tally samples = samples_by_collector(frame);
    line = fmt::format("metrics seq={} samples={} buffered={} [{}]", show(frame.find("seq")),
                       samples.total(), show(frame.find("buffered")), samples.join(":", " "));
  } else if (name == wire::TYPE_COMMAND_ACK) {
    line = fmt::format("command_ack {} {}", show(frame.find("command_id")), show(frame.find("status")));
  } else if (name == wire::TYPE_COMMAND_RESULT) {
    line = fmt::format("command_result {} {} exit={}", show(frame.find("command_id")),
                       show(frame.find("status")), show(frame.find("exit_code")));
  } else {
    // An unknown type shows its raw type member, or "-" when it is absent.
    line = fmt::format("{} (not an agent frame)", show(type));
  }
  if (!outcome.empty()) line += fmt::format(" -> {}", outcome);
  return line;
}

std::vector<std::string> closing_summary(const std::vector<Value>& frames, std::size_t sessions_accepted,
                                         std::size_t sessions_rejected, const std::vector<std::string>& violations,
                                         std::string_view remote_write) {
  Tally types, samples;
  std::optional<std::int64_t> first_seq, last_seq;
  for (const Value& frame : frames) {
    const Value* type = frame.find("type");
    // A non-text type is counted under show's text for it, "-" when absent, so every frame lands
    // in the type count.
    types.add(type != nullptr && type->is_str() ? type->as_str() : show(type));
    if (frame_type(frame) != wire::TYPE_METRICS) continue;
    if (const Value* list = frame.find("samples"); list != nullptr && list->is_list()) {
      for (const Value& sample : list->as_list()) samples.add(show(sample.find("collector")));
    }
    const Value* seq = frame.find("seq");
    // Min and max rather than first and last seq, so seqs 5, 3, 9 give "seq: 3..9". value_or seeds
    // both from the first seq found.
    if (seq != nullptr && seq->kind() == Value::Kind::Int) {
      first_seq = std::min(first_seq.value_or(seq->as_int()), seq->as_int());
      last_seq = std::max(last_seq.value_or(seq->as_int()), seq->as_int());
    }
  }
  auto with_parts = [](const Tally& tally) {
    // An empty tally shows a bare "0" with no empty parentheses.
    return tally.total() == 0 ? fmt::format("{}", tally.total())
                              : fmt::format("{} ({})", tally.total(), tally.join(" ", ", "));
  };
  std::vector<std::string> lines = {
      "frames: " + with_parts(types),
      "samples: " + with_parts(samples),
      first_seq ? fmt::format("seq: {}..{}", *first_seq, *last_seq) : std::string("seq: none"),
      fmt::format("sessions: {} accepted, {} rejected", sessions_accepted, sessions_rejected),
  };
  if (!remote_write.empty()) lines.emplace_back(remote_write);
  lines.push_back(fmt::format("frame checks: {} violation{}", violations.size(), violations.size() == 1 ? "" : "s"));
  // For example, 13 violations give ten listed lines plus "... and 3 more".
  constexpr std::size_t LISTED = 10;
  for (std::size_t i = 0; i < std::min(violations.size(), LISTED); ++i) lines.push_back("  " + violations[i]);
  if (violations.size() > LISTED) lines.push_back(fmt::format("  ... and {} more", violations.size() - LISTED));
  return lines;
}

// The streams are not owned; either may be null.
Report::Report(std::ostream* frames_out, std::ostream* lines_out) : frames_out_(frames_out), lines_out_(lines_out) {}

Value Report::record(const Value& frame) {
  Value masked = mask_secrets(frame);
  frames_.push_back(masked);
  // Flushing after each frame keeps the file readable while the backend still runs.
  if (frames_out_ != nullptr) *frames_out_ << to_json(masked) << '\n' << std::flush;
  return masked;
}

void Report::line(std::string_view text) const {
  if (lines_out_ != nullptr) *lines_out_ << text << '\n' << std::flush;
}

// Frames recorded after this are still kept in frames_, only not written.
void Report::detach() {
  frames_out_ = nullptr;
  lines_out_ = nullptr;
}

}  // namespace dorvane::devbackend
