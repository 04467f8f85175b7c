// A dynamically typed document value: what the YAML reader builds from the
// configuration file and the JSON reader builds from a frame, and what the
// literal form shows in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dorvane {

class Value;

using List = std::vector<Value>;
// Members in insertion order; keys are unique (a repeated key replaces the value
// in place, as a dictionary does).
using Map = std::vector<std::pair<Value, Value>>;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// An integer outside the 64-bit range, kept as its decimal text.
struct BigInt {
  std::string digits;  // optional '-' then digits, no leading zeros
  bool operator==(const BigInt&) const = default;
};

struct Date {
  int year = 1970, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};

struct DateTime {
  Date date;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_minutes;  // absent: a calendar time without a zone
  bool operator==(const DateTime&) const = default;
};

struct Set {
  List items;  // unique members in insertion order
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, BigInt, Real, Str, Bytes, Date, DateTime, List, Map, Set };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(dorvane::BigInt b) : v_(std::move(b)) {}
  Value(dorvane::Bytes b) : v_(std::move(b)) {}
  Value(dorvane::Date d) : v_(d) {}
  Value(dorvane::DateTime d) : v_(d) {}
  Value(dorvane::List l) : v_(std::move(l)) {}
  Value(dorvane::Map m) : v_(std::move(m)) {}
  Value(dorvane::Set s) : v_(std::move(s)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  // Integers of any size; a boolean is not an integer here.
  bool is_int() const { return kind() == Kind::Int || kind() == Kind::BigInt; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_number() const { return is_int() || is_real(); }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_str() const { return std::get<std::string>(v_); }
  const dorvane::BigInt& as_big_int() const { return std::get<dorvane::BigInt>(v_); }
  const dorvane::Bytes& as_bytes() const { return std::get<dorvane::Bytes>(v_); }
  const dorvane::Date& as_date() const { return std::get<dorvane::Date>(v_); }
  const dorvane::DateTime& as_datetime() const { return std::get<dorvane::DateTime>(v_); }
  const dorvane::List& as_list() const { return std::get<dorvane::List>(v_); }
  dorvane::List& as_list() { return std::get<dorvane::List>(v_); }
  const dorvane::Map& as_map() const { return std::get<dorvane::Map>(v_); }
  dorvane::Map& as_map() { return std::get<dorvane::Map>(v_); }
  const dorvane::Set& as_set() const { return std::get<dorvane::Set>(v_); }

  // The numeric value of an integer or real, for comparisons.
  double to_double() const;

  // The value of the text key `key` in a map, or nullptr when absent. Only
  // text keys match: a key written as the integer 1 is not the text "1".
  const Value* find(std::string_view key) const;

  // Inserts or replaces a member of a map, keeping the first position of a
  // key that is set again.
  void set(Value key, Value value);

  // Equality as dictionaries see it: numbers compare by value across kinds
  // (true == 1 == 1.0), text and bytes never equal each other.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, dorvane::BigInt, double, std::string,
               dorvane::Bytes, dorvane::Date, dorvane::DateTime, dorvane::List, dorvane::Map,
               dorvane::Set>
      v_;
};

// The word a message uses for the kind of a value: str, int, float, bool,
// list, date, datetime, bytes, set, dict, NoneType.
std::string_view type_name(const Value& v);

}  // namespace dorvane
