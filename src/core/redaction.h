// Masking of secrets in text, applied to every log line: the value after a
// key word such as api_key, token or password (with ":" or "=" between), and
// bare backend API keys, become "[REDACTED]".
#pragma once

#include <string>
#include <string_view>

namespace dorvane {

// What a masked value is replaced with.
inline constexpr std::string_view REDACTED = "[REDACTED]";

// The text with key/value secrets and bare API keys masked. Never fails;
// bytes that are not UTF-8 count as characters that are neither white space
// nor part of a word.
std::string redact_text(std::string_view text);

}  // namespace dorvane
