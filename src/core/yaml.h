// The YAML 1.1 reader of the configuration file: safe loading on top of
// libyaml's events, with the standard YAML 1.1 typing of plain scalars.
#pragma once

#include <stdexcept>
#include <string_view>

#include "core/value.h"

namespace dorvane {

// A fault in YAML text; what() is the details text shown after "invalid YAML in {path}: ".
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one YAML 1.1 document with safe loading and returns it as a Value; an
// empty stream (no document, only comments or blank lines) gives a null Value.
// Throws YamlError on any YAML fault.
Value parse_yaml(std::string_view text);

}  // namespace dorvane
