// Findings about a configuration file that loads but probably does not say
// what its author meant: keys the loader ignores, keys given twice, a backend
// reached without encryption. Each finding is one warning text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/value.h"

namespace dorvane {

// Number of single-character insertions, deletions, substitutions and swaps
// of neighbours that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `key`, when it is near enough to be a likely typo.
std::optional<std::string_view> closest_key(std::string_view key, const std::vector<std::string_view>& candidates);

// "unknown key collectors.gpuu (did you mean collectors.gpu?)" for every key
// or section of the document the loader does not read, in document order.
std::vector<std::string> unknown_key_warnings(const Value& document);

// "duplicate key agent.id (line 4): the last value counts" for every key
// given twice in one mapping.
std::vector<std::string> duplicate_key_warnings(std::string_view yaml_text);

// A warning when the backend is reached over ws:// (from an http:// or ws:// URL).
std::optional<std::string> plaintext_url_warning(const Config& config);

// A warning when the exporter listens on an address beyond loopback without
// TLS or without basic auth; `run` logs the same text at start.
std::optional<std::string> exporter_exposure_warning(const ExporterConfig& exporter);

// A warning when remote write pushes over http:// to a host beyond loopback;
// `run` logs the same text at start.
std::optional<std::string> remote_write_plaintext_warning(const RemoteWriteConfig& remote_write);

// All of the above for the text of a configuration file that loaded as `config`.
std::vector<std::string> config_text_warnings(std::string_view yaml_text, const Config& config);

}  // namespace dorvane
