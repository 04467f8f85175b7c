/*
 * Implements numeric conversion, map lookup and update, equality, and the kind names for Value.
 * Maps are vectors of pairs, so find and set scan linearly and equality searches for each key.
 * Equality treats bools, integers of both sizes and reals as one numeric family before comparing
 * kinds; every other kind must match exactly.
 */
#include "core/value.h"

#include <cmath>
#include <cstdlib>

namespace dorvane {

double Value::to_double() const {
  switch (kind()) {
    case Kind::Bool: return as_bool() ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(as_int());
    // Big integers are converted through their decimal text.
    case Kind::BigInt: return std::strtod(as_big_int().digits.c_str(), nullptr);
    case Kind::Real: return as_real();
    // Non-numeric kinds give NaN, which compares unequal to every number, including itself.
    default: return std::nan("");
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : as_map()) {
    // Keys of any other kind are skipped, even when their text form would match.
    if (k.is_str() && k.as_str() == key) return &v;
  }
  return nullptr;
}

// Only for a map: as_map uses std::get, which throws bad_variant_access otherwise. Keys match
// through operator==, so setting key 1.0 replaces the value stored under key 1 but keeps the key
// 1.
void Value::set(Value key, Value value) {
  auto& members = as_map();
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(key), std::move(value));
}

namespace {

bool is_numeric(const Value& v) { return v.is_bool() || v.is_number(); }

bool numbers_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // A BigInt equals only another BigInt. Its digits have no leading zeros, so equal values have
  // equal text.
  if (a.kind() == K::BigInt || b.kind() == K::BigInt) {
    return a.kind() == b.kind() && a.as_big_int() == b.as_big_int();
  }
  // When either side is real, both sides go through to_double, so 1 == 1.0 and true == 1.0.
  if (a.kind() == K::Real || b.kind() == K::Real) return a.to_double() == b.to_double();
  auto as_i64 = [](const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); };
  return as_i64(a) == as_i64(b);
}

// Ignores order: the sizes must match and every item of a must occur in b, found by a nested scan.
bool same_members(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (const auto& item : a) {
    bool found = false;
    for (const auto& other : b) {
      if (item == other) { found = true; break; }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // The numeric check comes before the kind check so that Bool, Int, BigInt and Real can equal one
  // another across kinds.
  if (is_numeric(a) && is_numeric(b)) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null: return true;
    case K::Str: return a.as_str() == b.as_str();
    case K::Bytes: return a.as_bytes() == b.as_bytes();
    case K::Date: return a.as_date() == b.as_date();
    case K::DateTime: return a.as_datetime() == b.as_datetime();
    case K::List: return a.as_list() == b.as_list();
    case K::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      // Ignores order: each key of x is looked up in y by value equality, and the value under that
      // key must be equal as well.
      for (const auto& [k, v] : x) {
        bool found = false;
        for (const auto& [k2, v2] : y) {
          if (k == k2) { found = v == v2; break; }
        }
        if (!found) return false;
      }
      return true;
    }
    case K::Set: return same_members(a.as_set().items, b.as_set().items);
    default: return false;
  }
}

std::string_view type_name(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return "NoneType";
    case K::Bool: return "bool";
    case K::Int:
    case K::BigInt: return "int";
    case K::Real: return "float";
    case K::Str: return "str";
    case K::Bytes: return "bytes";
    case K::Date: return "date";
    case K::DateTime: return "datetime";
    case K::List: return "list";
    case K::Map: return "dict";
    case K::Set: return "set";
  }
  return "object";
}

}  // namespace dorvane
