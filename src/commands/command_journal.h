// The ids of the commands this agent has started, kept on disk so that a
// command delivered again (a reboot frame replayed after the host came back,
// say) never runs twice. The memory is bounded: the newest MAX_IDS ids, none
// older than MAX_AGE_SEC.
//
// The file holds one line per command, "{unix seconds} {SHA-256 of the id in
// hex}": fixed-size entries whatever the backend sends as an id, and no text
// from outside the agent on disk. It is replaced whole and flushed to disk
// before `remember` returns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/logging.h"

namespace dorvane {

class CommandJournal {
 public:
  static constexpr std::size_t MAX_IDS = 1000;
  static constexpr double MAX_AGE_SEC = 30 * 24 * 3600.0;

  struct Options {
    std::size_t max_ids = MAX_IDS;
    double max_age_sec = MAX_AGE_SEC;
    Clock wall_clock = wall_now;
  };

  // Loads the ids kept at `path`. A missing file is an empty journal; one
  // that cannot be read or parsed is logged as a WARNING on `logger` and
  // replaced by the next `remember`.
  CommandJournal(std::filesystem::path path, Logger& logger, Options options);
  CommandJournal(std::filesystem::path path, Logger& logger) : CommandJournal(std::move(path), logger, Options{}) {}

  // Whether a command with this id was started within the bounds.
  bool contains(std::string_view command_id) const;

  // Records the id durably (the file is on disk when this returns). Throws
  // std::system_error when it cannot be written; the journal in memory is
  // then unchanged.
  void remember(std::string_view command_id);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    double at;
    std::string digest;  // SHA-256 of the id, lowercase hex
  };

  void load();
  // Drops entries past the age limit, then the oldest beyond the count limit.
  void trim(std::vector<Entry>& entries, double now) const;
  void write(const std::vector<Entry>& entries) const;

  std::filesystem::path path_;
  Logger& logger_;
  Options options_;
  std::vector<Entry> entries_;  // oldest first
};

// "{buffer path}.commands"
std::filesystem::path command_journal_path(const std::filesystem::path& buffer_path);

}  // namespace dorvane
