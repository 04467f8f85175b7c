// Masking of secrets in text, applied to every log line: the value after a
// key word such as api_key, token or password (with ":" or "=" between), and
// bare backend API keys, become "[REDACTED]"; and the form of a URL that may
// be shown.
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

// The URL as it may be shown or logged: credentials before the host
// ("wss://user:secret@host/") become "***".
std::string shown_url(std::string_view url);

}  // namespace dorvane
