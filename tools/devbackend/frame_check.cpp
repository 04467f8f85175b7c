/*
 * Checks each frame an agent sends against a fixed table of the five agent-to-backend kinds: first
 * the encoding (binary message, first non-ASCII byte), then the kind, then member names in exact
 * count and order, then each member's JSON type, and last the metrics rules on sample count and
 * rising seq. A name mismatch ends the check, since types are compared position by position. The
 * checker keeps last_seq_ across calls, so one instance serves one session.
 */
#include "devbackend/frame_check.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "devbackend/report.h"

namespace dorvane::devbackend {

namespace {

// The list kinds require every item to match, so an empty list passes the type check.
enum class Json { Text, Integer, Real, Boolean, TextList, ObjectList, Object, IntegerOrNull, TextOrNull };

struct Member {
  std::string_view name;
  Json type;
};

struct FrameRule {
  std::string_view type;
  std::vector<Member> members;
  std::string_view optional_last;  // a member that may follow the others (command_result's `check`)
};

// Built once on first use; the member order in each rule is the order in which the agent must
// write them.
const std::array<FrameRule, 5>& frame_rules() {
  static const std::array<FrameRule, 5> rules = {{
      {wire::TYPE_AUTH,
       {{"type", Json::Text}, {"protocol_version", Json::Integer}, {"agent_id", Json::Text},
        {"api_key", Json::Text}, {"agent_version", Json::Text}, {"hostname", Json::Text},
        {"capabilities", Json::TextList}},
       ""},
      {wire::TYPE_HEARTBEAT,
       {{"type", Json::Text}, {"agent_id", Json::Text}, {"sent_at", Json::Text}, {"uptime_sec", Json::Real}},
       ""},
      {wire::TYPE_METRICS,
       {{"type", Json::Text}, {"protocol_version", Json::Integer}, {"agent_id", Json::Text}, {"sent_at", Json::Text},
        {"seq", Json::Integer}, {"buffered", Json::Boolean}, {"samples", Json::ObjectList}},
       ""},
      {wire::TYPE_COMMAND_ACK,
       {{"type", Json::Text}, {"command_id", Json::Text}, {"agent_id", Json::Text}, {"status", Json::Text},
        {"sent_at", Json::Text}},
       ""},
      {wire::TYPE_COMMAND_RESULT,
       {{"type", Json::Text}, {"command_id", Json::Text}, {"agent_id", Json::Text}, {"sent_at", Json::Text},
        {"status", Json::Text}, {"exit_code", Json::IntegerOrNull}, {"output", Json::Text},
        {"started_at", Json::TextOrNull}, {"finished_at", Json::TextOrNull}},
       "check"},
  }};
  return rules;
}

// Calls the given Value predicate through a member-function pointer on every item; false for a
// non-list, true for an empty list.
bool all_of_list(const Value& value, bool (Value::*is)() const) {
  if (!value.is_list()) return false;
  const auto& items = value.as_list();
  return std::all_of(items.begin(), items.end(), [&](const Value& item) { return (item.*is)(); });
}

bool has_type(const Value& value, Json type) {
  switch (type) {
    case Json::Text: return value.is_str();
    case Json::Integer: return value.is_int();
    case Json::Real: return value.is_real();
    case Json::Boolean: return value.is_bool();
    case Json::TextList: return all_of_list(value, &Value::is_str);
    case Json::ObjectList: return all_of_list(value, &Value::is_map);
    case Json::Object: return value.is_map();
    case Json::IntegerOrNull: return value.is_int() || value.is_null();
    case Json::TextOrNull: return value.is_str() || value.is_null();
  }
  // Reached only when type holds a value outside the enum.
  return false;
}

// Lists the received keys comma-separated, each rendered by show, for the mismatch message.
std::string member_names(const Map& members) {
  std::string out;
  for (const auto& [key, value] : members) out += (out.empty() ? "" : ",") + show(&key);
  return out;
}

}  // namespace

std::vector<std::string> FrameChecker::check(std::string_view raw, bool binary, const Value& frame) {
  std::vector<std::string> violations;
  const std::string_view type = frame_type(frame);
  // A frame with an empty type is named "frame" in every message.
  const std::string kind = type.empty() ? std::string("frame") : std::string(type);
  if (binary) violations.push_back(kind + ": sent as a binary message, not text");
  // Only the first non-ASCII byte is reported, with its offset; raw "a\xc3" gives byte 0xc3 at
  // offset 1.
  const auto non_ascii = std::find_if(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (non_ascii != raw.end()) {
    violations.push_back(fmt::format("{}: byte 0x{:02x} at offset {} is not ASCII", kind,
                                     static_cast<unsigned char>(*non_ascii), non_ascii - raw.begin()));
  }
  const auto& rules = frame_rules();
  const auto rule = std::find_if(rules.begin(), rules.end(), [&](const FrameRule& r) { return r.type == type; });
  if (rule == rules.end()) {
    violations.push_back(kind + ": not a kind of frame an agent sends");
    return violations;
  }

  const Map& members = frame.as_map();
  // The optional member counts only as one extra last member: a command_result with 10 members
  // whose tenth key is "check"; "check" anywhere else makes the names mismatch.
  const bool optional_present = !rule->optional_last.empty() && members.size() == rule->members.size() + 1 &&
                                members.back().first.is_str() && members.back().first.as_str() == rule->optional_last;
  // std::equal walks only the rule's members, so together with the size test both count and order
  // must match exactly.
  const bool names_match =
      (members.size() == rule->members.size() || optional_present) &&
      std::equal(rule->members.begin(), rule->members.end(), members.begin(), [](const Member& m, const auto& pair) {
        return pair.first.is_str() && pair.first.as_str() == m.name;
      });
  if (!names_match) {
    std::string expected;
    for (const Member& m : rule->members) expected += (expected.empty() ? "" : ",") + std::string(m.name);
    violations.push_back(fmt::format("{}: members {} where {} belong", kind, member_names(members), expected));
    return violations;
  }
  for (std::size_t i = 0; i < rule->members.size(); ++i) {
    if (!has_type(members[i].second, rule->members[i].type)) {
      violations.push_back(fmt::format("{}: {} has the wrong JSON type ({})", kind, rule->members[i].name,
                                       show(&members[i].second)));
    }
  }
  if (optional_present && !has_type(members.back().second, Json::Object)) {
    violations.push_back(fmt::format("{}: {} is not an object", kind, rule->optional_last));
  }

  if (type == wire::TYPE_METRICS) {
    // find cannot return null here because the name check above proved that samples and seq are
    // present.
    const Value& samples = *frame.find("samples");
    if (samples.is_list() && (samples.as_list().empty() || samples.as_list().size() > wire::MAX_SAMPLES_PER_FRAME)) {
      violations.push_back(fmt::format("metrics: {} samples (1 to {} belong in a frame)", samples.as_list().size(),
                                       wire::MAX_SAMPLES_PER_FRAME));
    }
    const Value& seq = *frame.find("seq");
    // A seq of the wrong type was already reported and leaves last_seq_ alone; a repeated or lower
    // seq is reported but still becomes the new last, so 5, 3, 4 reports only the 3.
    if (seq.kind() == Value::Kind::Int) {
      if (last_seq_ && seq.as_int() <= *last_seq_) {
        violations.push_back(fmt::format("metrics: seq {} after seq {} in the same session", seq.as_int(), *last_seq_));
      }
      last_seq_ = seq.as_int();
    }
  }
  return violations;
}

}  // namespace dorvane::devbackend
