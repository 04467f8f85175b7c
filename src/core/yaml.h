// The YAML 1.1 reader of the configuration file: safe loading on top of
// libyaml's events, with the standard YAML 1.1 typing of plain scalars.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace dorvane {

// A fault in YAML text; what() is the details text shown after "invalid YAML in {path}: ".
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mapping key given more than once (the last value counts).
struct DuplicateKey {
  std::string path;  // dotted, e.g. "agent.id"
  std::size_t line;  // 1-based line of the repeated key
};

// Parses one YAML 1.1 document with safe loading and returns it as a Value; an
// empty stream (no document, only comments or blank lines) gives a null Value.
// Throws YamlError on any YAML fault. Keys given twice in one mapping are
// appended to `duplicates` when it is given.
Value parse_yaml(std::string_view text, std::vector<DuplicateKey>* duplicates = nullptr);

}  // namespace dorvane
