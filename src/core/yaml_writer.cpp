#include "core/yaml_writer.h"

#include <cmath>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <yaml.h>

#include "core/literal.h"
#include "core/text.h"
#include "core/yaml.h"

namespace dorvane {

namespace {

// How texts are styled: the real document asks for quotes where plain text
// would not read back; the probe that decides it always asks for plain.
// The text itself stays out of the message: it may be a secret.
constexpr const char* NOT_UTF8 = "a text value is not valid UTF-8";

enum class TextPolicy { QuoteWhenNeeded, AlwaysPlain };

struct EmitterDeleter {
  void operator()(yaml_emitter_t* emitter) const noexcept {
    yaml_emitter_delete(emitter);
    delete emitter;
  }
};

int append_output(void* target, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(target)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* chars(const std::string& text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
}

// One emitter writing one document into a text.
class Emitter {
 public:
  explicit Emitter(TextPolicy policy) : policy_(policy), emitter_(new yaml_emitter_t{}) {
    if (!yaml_emitter_initialize(emitter_.get())) throw YamlEmitError("cannot start the YAML emitter");
    yaml_emitter_set_output(emitter_.get(), append_output, &output_);
    yaml_emitter_set_unicode(emitter_.get(), 1);
    yaml_emitter_set_indent(emitter_.get(), 2);
    yaml_emitter_set_width(emitter_.get(), -1);
    yaml_emitter_set_break(emitter_.get(), YAML_LN_BREAK);
  }

  std::string document(const Value& root) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(root, false);
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    return std::move(output_);
  }

 private:
  // The emitter owns and frees the event whether or not it succeeds.
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(emitter_.get(), &event)) {
      throw YamlEmitError(emitter_->problem ? emitter_->problem : "the YAML emitter failed");
    }
  }

  void scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr, chars(text), static_cast<int>(text.size()), 1, 1,
                                      style)) {
      throw YamlEmitError(NOT_UTF8);
    }
    emit(event);
  }

  void text(const std::string& value, bool as_key);

  void node(const Value& value, bool as_key) {
    switch (value.kind()) {
      case Value::Kind::Null:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Bool:
        return scalar(value.as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Int:
        return scalar(number_text(value.as_int()), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::BigInt:
        return scalar(value.as_big_int().digits, YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Real:
        return scalar(real_text(value.as_real()), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::Str:
        return text(value.as_str(), as_key);
      case Value::Kind::List: {
        yaml_event_t event;
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        emit(event);
        for (const Value& item : value.as_list()) node(item, false);
        yaml_sequence_end_event_initialize(&event);
        return emit(event);
      }
      case Value::Kind::Map: {
        yaml_event_t event;
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        emit(event);
        for (const auto& [key, item] : value.as_map()) {
          node(key, true);
          node(item, false);
        }
        yaml_mapping_end_event_initialize(&event);
        return emit(event);
      }
      default:
        throw YamlEmitError(fmt::format("cannot write a {} value", type_name(value)));
    }
  }

  // Number text reads back as a real only with a point (1e-05 would be text
  // under YAML 1.1), and the non-finite values have YAML spellings of their own.
  static std::string real_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    std::string out = number_text(value);
    if (out.find('.') == std::string::npos) out.insert(std::min(out.find('e'), out.size()), ".0");
    return out;
  }

  TextPolicy policy_;
  std::unique_ptr<yaml_emitter_t, EmitterDeleter> emitter_;
  std::string output_;
};

// Whether `text`, written plain in the position of a mapping key or value,
// reads back as the same text: "12345", "true", "" and "2024-01-31" do not.
// libyaml itself falls back to quotes where plain style is not even valid
// YAML (": " inside, surrounding blanks, leading indicators).
bool reads_back_plain(const std::string& text, bool as_key) {
  const Value probe = as_key ? Value(Map{{Value(text), Value("v")}}) : Value(Map{{Value("k"), Value(text)}});
  try {
    const Value back = parse_yaml(Emitter(TextPolicy::AlwaysPlain).document(probe));
    if (!back.is_map() || back.as_map().size() != 1) return false;
    const Value& read = as_key ? back.as_map().front().first : back.as_map().front().second;
    return read.is_str() && read.as_str() == text;
  } catch (const YamlError&) {
    return false;
  }
}

void Emitter::text(const std::string& value, bool as_key) {
  if (invalid_utf8_offset(value) != std::string_view::npos) throw YamlEmitError(NOT_UTF8);
  const bool plain = policy_ == TextPolicy::AlwaysPlain || reads_back_plain(value, as_key);
  scalar(value, plain ? YAML_PLAIN_SCALAR_STYLE : YAML_SINGLE_QUOTED_SCALAR_STYLE);
}

}  // namespace

std::string emit_yaml(const Value& document) { return Emitter(TextPolicy::QuoteWhenNeeded).document(document); }

}  // namespace dorvane
