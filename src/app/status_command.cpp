// The status command: what the running agent last wrote about itself.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "agent/state.h"
#include "app/cli.h"
#include "core/clock.h"
#include "core/json.h"

namespace dorvane {

namespace {

bool process_exists(std::int64_t pid) {
  if (pid <= 0) return false;
  // EPERM: the process exists but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Seconds since the file was last replaced (the file itself, never what a
// link put there since would point at).
double age_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0.0;
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return std::max(0.0, wall_now() - modified);
}

}  // namespace

int cmd_status(const Args& args, Console console) {
  const std::string path = normal_path(args.config);
  Config cfg;
  try {
    cfg = load_config(path);  // read only to find the buffer, and so the state file
  } catch (const ConfigError& e) {
    console.err << "error: " << e.what() << std::endl;
    return STATUS_UNKNOWN;
  }
  const std::filesystem::path state_path = state_file_path(cfg.buffer.path);
  std::optional<Value> document;
  try {
    document = read_state_file(state_path);
  } catch (const std::exception& e) {
    console.err << "error: " << e.what() << std::endl;
    return STATUS_UNKNOWN;
  }

  if (!document) {
    const std::string headline = "not running (no state file " + state_path.string() + ")";
    if (args.json) {
      const Value report = Map{{"running", false}, {"delivering", false}, {"status", headline},
                               {"state_file", state_path.string()}};
      console.out << to_json(report, JsonStyle::Spaced) << std::endl;
    } else {
      console.out << headline << std::endl;
    }
    return STATUS_NOT_RUNNING;
  }

  const bool alive = process_exists(document->find("pid")->as_int());
  const double age = age_of(state_path);
  const StatusVerdict verdict = judge_status(*document, alive, age);
  if (args.json) {
    Value report = Map{{"running", alive},
                       {"delivering", verdict.exit_status == STATUS_DELIVERING},
                       {"status", verdict.headline},
                       {"state_file", state_path.string()},
                       {"state_age_sec", std::round(age * 10.0) / 10.0}};
    // The file's members follow; none may stand in for the verdict's own.
    for (const auto& [key, value] : document->as_map()) {
      if (!key.is_str() || report.find(key.as_str()) == nullptr) report.set(key, value);
    }
    console.out << to_json(report, JsonStyle::Spaced) << std::endl;
  } else {
    console.out << describe_status(*document, verdict) << std::flush;
  }
  return verdict.exit_status;
}

}  // namespace dorvane
