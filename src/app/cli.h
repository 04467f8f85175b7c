// The command line: grammar, dispatch to the commands, and the
// validate-config command with the configuration file's permission warning.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/arg_parser.h"
#include "core/config.h"
#include "core/version.h"

namespace dorvane {

// The parsed command line; options that were not given keep these defaults.
struct Args {
  std::optional<std::string> command;
  std::string config{DEFAULT_CONFIG_PATH};
  std::optional<std::string> backend;
  std::optional<std::string> agent_id;
  std::optional<std::string> api_key;
  bool force = false;
  bool json = false;  // status: the state as JSON
};

// Where a command writes its results (out) and its errors and warnings (err).
struct Console {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

ArgParser build_parser();

// Parses `argv` (the process's own arguments when absent), runs one command
// and returns the exit status.
int main(std::optional<std::vector<std::string>> argv = std::nullopt, Console console = {});

// The executable's entry.
int main_entry(int argc, char** argv);

int cmd_validate_config(const Args& args, Console console = {});
int cmd_init(const Args& args, Console console = {});
int cmd_show_inventory(const Args& args, Console console = {});
int cmd_run(const Args& args, Console console = {});
// Exit status 0 running and delivering, 1 running but not delivering, 3 not
// running, 4 when the configuration or the state file cannot be read.
int cmd_status(const Args& args, Console console = {});

// Warns on `err` when the file's mode is anything but 0600.
void warn_if_loose_perms(const std::string& path, std::ostream& err = std::cerr);

}  // namespace dorvane
