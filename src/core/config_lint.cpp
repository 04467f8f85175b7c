/*
 * Produces the warning texts for a configuration file that already loaded: keys the loader does
 * not read, keys repeated in one mapping, and traffic without encryption to the backend, the
 * exporter or remote write. Unknown keys are found by walking the parsed document against a table
 * of known sections and keys that is built once. A near miss is suggested through an edit distance
 * that treats a swap of neighbours as one edit. Duplicates come from a second parse that records
 * them. A text the YAML parser rejects yields no key warnings, but the checks on the loaded Config
 * still run.
 */
#include "core/config_lint.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/http_url.h"
#include "core/literal.h"
#include "core/redaction.h"
#include "core/yaml.h"

namespace dorvane {

namespace {

// One section name and the keys under it that the loader reads.
struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Every section and key the loader reads, in the order of the file `init` writes.
const std::vector<KnownSection>& known_sections() {
  // Built on the first call only. The intervals and collectors keys come from COLLECTOR_SETTINGS,
  // so a new collector kind is known here without editing this table. Only collectors adds
  // "process"; both sections add "gpu_processes".
  static const std::vector<KnownSection> sections = [] {
    std::vector<std::string_view> collector_keys;
    for (const auto& kind : COLLECTOR_SETTINGS) collector_keys.push_back(kind.name);
    std::vector<std::string_view> flags = collector_keys;
    flags.push_back("process");
    flags.push_back("gpu_processes");
    std::vector<std::string_view> intervals = collector_keys;
    intervals.push_back("gpu_processes");
    return std::vector<KnownSection>{
        {"agent", {"id"}},
        {"authentication", {"api_key"}},
        {"server", {"url", "websocket_url", "backend_url", "ws_url"}},
        {"intervals", intervals},
        {"collectors", flags},
        {"buffer", {"enabled", "path", "max_items", "sync"}},
        {"logging", {"level"}},
        {"commands",
         {"enabled", "helper_path", "apt_check_timeout_sec", "apt_update_timeout_sec", "apt_upgrade_timeout_sec",
          "reboot_timeout_sec"}},
        {"exporter", {"listen", "tls_cert_file", "tls_key_file", "basic_auth_users"}},
        {"remote_write",
         {"url", "bearer_token", "basic_auth", "headers", "external_labels", "max_sample_age_sec", "timeout_sec"}},
    };
  }();
  return sections;
}

// A non-string key, such as a number or a boolean, is shown as its literal text so the warning can
// name it. Callers test is_str separately, so such a key never matches a known name.
std::string key_text(const Value& key) { return key.is_str() ? key.as_str() : literal(key); }

// Lowers ASCII letters only; every other byte passes unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A key inside a section gets its suggestion prefixed with the section, as in "unknown key
// buffer.pth (did you mean buffer.path?)". A top-level key gets a bare suggestion.
std::string unknown(const std::string& path, std::optional<std::string_view> section,
                    std::optional<std::string_view> suggestion) {
  if (!suggestion) return fmt::format("unknown key {}", path);
  if (section) return fmt::format("unknown key {} (did you mean {}.{}?)", path, *section, *suggestion);
  return fmt::format("unknown key {} (did you mean {}?)", path, *suggestion);
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: a swap of neighbours looks two rows back.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // The row for an empty prefix of `a`: reaching the first j characters of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Turning the first i characters of `a` into an empty text takes i deletions.
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Example "gpu" against "gup": two substitutions would cost 2, but at i=3, j=3 this check
      // gives before[1] + 1 = 0 + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // before is read only when i > 1, so its starting zeros never take part.
    before = previous;
    previous = current;
  }
  // For an empty `a` no row was computed, and the result is b.size().
  return previous[b.size()];
}

// Only `key` is lowercased, so matching ignores case only against lowercase candidates, as all
// known names are. The limit scales with the candidate: "gpu" allows 1 edit, "helper_path" allows
// 3. On a tie the earlier candidate stays, because only a strictly smaller distance replaces it.
// An empty candidate list gives no suggestion.
std::optional<std::string_view> closest_key(std::string_view key, const std::vector<std::string_view>& candidates) {
  const std::string wanted = lower(key);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(wanted, candidate);
    // A third of the candidate's length (at least one edit) still reads as a typo.
    if (distance > std::max<std::size_t>(1, candidate.size() / 3)) continue;
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<std::string> unknown_key_warnings(const Value& document) {
  std::vector<std::string> warnings;
  // A document that is not a mapping, for example an empty file, yields no warnings.
  if (!document.is_map()) return warnings;
  std::vector<std::string_view> section_names;
  for (const auto& section : known_sections()) section_names.push_back(section.name);
  for (const auto& [key, value] : document.as_map()) {
    const std::string name = key_text(key);
    const KnownSection* known = nullptr;
    for (const auto& section : known_sections()) {
      // Only string keys can name a section; a numeric key 1 stays unknown even if its text
      // matched.
      if (key.is_str() && section.name == name) known = &section;
    }
    if (known == nullptr) {
      warnings.push_back(unknown(name, std::nullopt, closest_key(name, section_names)));
      continue;
    }
    // A known section whose value is a scalar, a list or null is not inspected; only its members
    // could be unknown.
    if (!value.is_map()) continue;
    for (const auto& member : value.as_map()) {
      const Value& inner = member.first;
      const std::string inner_name = key_text(inner);
      // The comparison is exact, so "Enabled" is reported. It still gets "enabled" as a
      // suggestion, because closest_key lowercases first.
      if (inner.is_str() && std::find(known->keys.begin(), known->keys.end(), inner_name) != known->keys.end()) {
        continue;
      }
      warnings.push_back(
          unknown(fmt::format("{}.{}", name, inner_name), known->name, closest_key(inner_name, known->keys)));
    }
  }
  return warnings;
}

std::vector<std::string> duplicate_key_warnings(std::string_view yaml_text) {
  std::vector<DuplicateKey> duplicates;
  try {
    // Only the list of duplicates is wanted; the parsed value is discarded.
    parse_yaml(yaml_text, &duplicates);
  } catch (const YamlError&) {
    return {};  // the loader reports a faulty text itself
  }
  std::vector<std::string> warnings;
  for (const auto& duplicate : duplicates) {
    warnings.push_back(fmt::format("duplicate key {} (line {}): the last value counts", duplicate.path, duplicate.line));
  }
  return warnings;
}

std::optional<std::string> plaintext_url_warning(const Config& config) {
  if (config.websocket_url.rfind("ws://", 0) != 0) return std::nullopt;
  return fmt::format("the server URL is not encrypted ({}): the API key and all metrics travel unencrypted",
                     shown_url(config.websocket_url));
}

std::optional<std::string> remote_write_plaintext_warning(const RemoteWriteConfig& remote_write) {
  if (!remote_write.enabled()) return std::nullopt;
  const HttpUrlResult parsed = parse_http_url(remote_write.url);
  // A URL that parse_http_url rejects gives no warning here, and neither does any https URL.
  if (!parsed.url || parsed.url->tls) return std::nullopt;
  const std::string& host = parsed.url->host;
  if (host == "localhost" || is_loopback_address(host)) return std::nullopt;
  // Names the credential that would go out in the clear; a bearer token is checked before basic
  // auth.
  const std::string_view secret = !remote_write.bearer_token.empty() ? "the bearer token and "
                                  : remote_write.basic_auth()       ? "the basic auth password and "
                                                                    : "";
  return fmt::format("the remote write URL is not encrypted ({}): {}all metrics travel unencrypted",
                     shown_url(remote_write.url), secret);
}

std::optional<std::string> exporter_exposure_warning(const ExporterConfig& exporter) {
  // A loopback listen address is never warned about, whatever its TLS and auth settings.
  if (!exporter.enabled() || is_loopback_address(exporter.host)) return std::nullopt;
  const bool auth = !exporter.basic_auth_users.empty();
  // Only TLS together with basic auth is quiet; each of the other three cases names what is
  // lacking.
  if (exporter.tls() && auth) return std::nullopt;
  std::string_view lacking;
  if (!exporter.tls() && !auth) {
    lacking = "without TLS or basic auth: anyone who can reach the port can read the metrics, unencrypted";
  } else if (!auth) {
    lacking = "without basic auth: anyone who can reach the port can read the metrics";
  } else {
    lacking = "without TLS: the metrics and the basic auth passwords travel unencrypted";
  }
  return fmt::format("the exporter listens on {}, not a loopback address, {}", exporter.listen, lacking);
}

std::vector<std::string> config_text_warnings(std::string_view yaml_text, const Config& config) {
  std::vector<std::string> warnings;
  try {
    // The text is parsed once here and again inside duplicate_key_warnings. A parse failure
    // silences both key checks, but the Config-based checks below still run.
    warnings = unknown_key_warnings(parse_yaml(yaml_text));
  } catch (const YamlError&) {
    // the loader reports a faulty text itself
  }
  for (auto& warning : duplicate_key_warnings(yaml_text)) warnings.push_back(std::move(warning));
  if (auto plaintext = plaintext_url_warning(config)) warnings.push_back(std::move(*plaintext));
  if (auto exposed = exporter_exposure_warning(config.exporter)) warnings.push_back(std::move(*exposed));
  if (auto plaintext = remote_write_plaintext_warning(config.remote_write)) warnings.push_back(std::move(*plaintext));
  return warnings;
}

}  // namespace dorvane
