// The YAML writer: a document as block-style YAML text on libyaml's emitter,
// with every text written so that parse_yaml reads it back unchanged.
#pragma once

#include <stdexcept>
#include <string>

#include "core/value.h"

namespace dorvane {

// A value that cannot be written: text that is not UTF-8, or a kind the
// writer does not handle (bytes, dates, sets). what() says which.
class YamlEmitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The YAML text of `document` (mappings, sequences, texts, integers, reals,
// booleans, null): block style, two-space indentation, no document markers,
// UTF-8, a line feed after every line, no folding of long texts. A text is
// written plain when it reads back as the same text, otherwise in single
// quotes (double quotes when it holds characters single quotes cannot carry).
// Reals always carry a point or .inf/.nan so they read back as reals.
std::string emit_yaml(const Value& document);

}  // namespace dorvane
