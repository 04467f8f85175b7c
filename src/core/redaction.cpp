#include "core/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.h"

namespace dorvane {

namespace {

// A key word, its separator and the value that follows; only the value is
// masked. White space includes line breaks and the separators U+001C..U+001F,
// which PCRE2's \s leaves out even with UCP.
constexpr std::string_view KV_PATTERN =
    R"((?i)(api[_-]?key|secret|token|password|passphrase|authorization))"
    R"(([\s\x{1c}-\x{1f}]*[:=][\s\x{1c}-\x{1f}]*)[^\s\x{1c}-\x{1f}]+)";
// A bare backend API key, masked whole.
constexpr std::string_view DORVANE_KEY_PATTERN = R"(\bdorvane_(?:live|test)_[A-Za-z0-9_-]+)";

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// A span of a text that masking replaces: [begin, keep) stays, [keep, end)
// becomes "[REDACTED]".
struct Hit {
  std::size_t begin, keep, end;
};

// A compiled pattern and the capture group whose end marks where the masked
// part of a match begins (0: the whole match is masked).
class MaskRule {
 public:
  MaskRule(std::string_view pattern, int kept_group) : kept_group_(kept_group) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Invalid UTF-8 never reaches the matcher (see transcoding below); the
    // option only keeps a stray byte from turning into a match error.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr));
    if (!code_) {
      // The patterns are constants: only a PCRE2 built without Unicode
      // support gets here, and logging without masking is not an option.
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      std::cerr << "logging: cannot compile the masking pattern: "
                << reinterpret_cast<const char*>(message) << std::endl;
      std::abort();
    }
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is absent
  }

  // Every match in a valid UTF-8 text, left to right, without overlap.
  std::vector<Hit> find_all(std::string_view text) const {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(3, nullptr));
    std::vector<Hit> hits;
    std::size_t start = 0;
    while (start < text.size()) {
      const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), start, 0, data.get(), nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        // A matching error (a resource limit): the rest cannot be searched,
        // so none of it is shown.
        hits.push_back({start, start, text.size()});
        break;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      const std::size_t keep = kept_group_ == 0 ? ovector[0] : ovector[2 * kept_group_ + 1];
      hits.push_back({ovector[0], keep, ovector[1]});
      start = std::max<std::size_t>(ovector[1], ovector[0] + 1);  // the patterns never match empty text
    }
    return hits;
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
  int kept_group_;
};

// A valid UTF-8 copy of a text in which each malformed byte stands as U+FFFD
// (neither white space nor a word character, as an undecodable byte is), with
// the offset in the original text of every offset in the copy.
struct Transcoded {
  std::string text;
  std::vector<std::size_t> origin;  // text.size() + 1 entries
};

std::optional<Transcoded> transcode_if_malformed(std::string_view text) {
  if (invalid_utf8_offset(text) == std::string_view::npos) return std::nullopt;

  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  Transcoded out;
  out.text.reserve(text.size() + 16);
  out.origin.reserve(text.size() + 17);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = utf8_unit(text, i);
    const std::size_t length = unit.valid ? unit.length : 0;  // each malformed byte on its own
    if (length == 0) {
      out.text += REPLACEMENT;
      out.origin.insert(out.origin.end(), REPLACEMENT.size(), i);
      ++i;
    } else {
      out.text.append(text, i, length);
      for (std::size_t k = 0; k < length; ++k) out.origin.push_back(i + k);
      i += length;
    }
  }
  out.origin.push_back(text.size());
  return out;
}

// One masking pass: every match of the rule replaced, on any bytes.
std::string mask_pass(const MaskRule& rule, std::string_view text) {
  std::vector<Hit> hits;
  if (auto transcoded = transcode_if_malformed(text)) {
    hits = rule.find_all(transcoded->text);
    for (Hit& hit : hits) {
      hit = {transcoded->origin[hit.begin], transcoded->origin[hit.keep],
             transcoded->origin[hit.end]};
    }
  } else {
    hits = rule.find_all(text);
  }
  if (hits.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Hit& hit : hits) {
    out.append(text, copied, hit.keep - copied);
    out += REDACTED;
    copied = hit.end;
  }
  out.append(text, copied);
  return out;
}

const MaskRule& key_value_rule() {
  static const MaskRule rule(KV_PATTERN, 2);  // key word and separator stay
  return rule;
}

const MaskRule& api_key_rule() {
  static const MaskRule rule(DORVANE_KEY_PATTERN, 0);
  return rule;
}

}  // namespace

std::string redact_text(std::string_view text) {
  return mask_pass(api_key_rule(), mask_pass(key_value_rule(), text));
}

std::string shown_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + "***" + std::string(url.substr(authority_start + at));
}

}  // namespace dorvane
