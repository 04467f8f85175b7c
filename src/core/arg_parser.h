// A small command-line parser with the conventions operators know from
// Python tools: long options shortened to any unique prefix, "--opt=value" or
// "--opt value", the last occurrence wins, -h/--help at every level,
// generated help texts, and usage errors that exit with status 2.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvane {

struct OptionSpec {
  std::string name;     // "--config"
  bool takes_value;     // false: a flag
  std::string help;
  std::string metavar;  // shown after the name in usage and help; defaults from the name
};

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<OptionSpec> options;
};

// What a parse produced: either the values, or an early end of the process
// (help, version or a usage error) with the text to show and the status.
struct ParseResult {
  std::optional<std::string> command;
  std::map<std::string, std::string> values;  // option name -> value ("" for a set flag)

  bool exit = false;
  int status = 0;
  std::string out;  // text for standard output
  std::string err;  // text for standard error
};

class ArgParser {
 public:
  ArgParser(std::string prog, std::string description, std::string version_text);

  // A top-level flag that prints `version_text` and exits 0 ("--version").
  void add_version_option(std::string name, std::string help);
  void add_command(CommandSpec command);

  ParseResult parse(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;
  std::string format_command_usage(const CommandSpec& command) const;
  std::string format_command_help(const CommandSpec& command) const;

 private:
  ParseResult usage_error(const std::string& usage, const std::string& prog, const std::string& message) const;
  ParseResult parse_command(const CommandSpec& command, const std::vector<std::string>& args,
                            std::vector<std::string> unrecognized) const;

  std::string prog_;
  std::string description_;
  std::string version_text_;
  std::optional<OptionSpec> version_option_;
  std::vector<CommandSpec> commands_;
};

}  // namespace dorvane
