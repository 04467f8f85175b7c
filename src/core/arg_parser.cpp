/*
 * Parses a command line made of top-level options, one command word and then that command's
 * options, and formats usage and help text wrapped to a fixed width. `parse` walks the top-level
 * arguments and answers a help or version option at once; at the first argument that is not an
 * option it looks up the command and hands the rest to `parse_command`, which fills `values` by
 * option name. Every error becomes a ParseResult with `exit` set, status 2 and `err` holding a
 * usage text followed by "prog: error: message". Unknown options from both levels are gathered and
 * reported together, only once no other error or help request has ended the parse.
 */
#include "core/arg_parser.h"

#include <algorithm>

#include <fmt/format.h>

namespace dorvane {

namespace {

// Width that usage lines, descriptions and help text are wrapped to.
constexpr std::size_t TEXT_WIDTH = 78;
// Caps the help column, so a long header puts its help text on the next line instead of pushing
// the column right.
constexpr std::size_t MAX_HELP_POSITION = 24;

// Matches are told apart by address (`m.option == &HELP_OPTION`), so every option list must hold
// this one object.
const OptionSpec HELP_OPTION{"--help", false, "show this help message and exit", ""};

// Without an explicit metavar, one is derived from the name past its two dashes: "--config-file"
// gives "CONFIG_FILE".
std::string metavar_of(const OptionSpec& option) {
  if (!option.metavar.empty()) return option.metavar;
  std::string name = option.name.substr(2);
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string usage_part(const OptionSpec& option) {
  return option.takes_value ? fmt::format("[{} {}]", option.name, metavar_of(option))
                            : fmt::format("[{}]", option.name);
}

// "usage: prog part part ...", wrapped with continuation lines aligned after the program name.
std::string wrap_usage(const std::string& prog, const std::vector<std::string>& parts) {
  const std::string head = "usage: " + prog;
  std::string out = head;
  std::size_t line_length = head.size();
  const std::string indent(head.size() + 1, ' ');
  for (const auto& part : parts) {
    // The first line starts at head.size(), which is one less than the indent, so the first part
    // always stays on the usage line, however long; later parts move to a new line once one would
    // pass the width.
    if (line_length + 1 + part.size() > TEXT_WIDTH && line_length > indent.size()) {
      out += "\n" + indent + part;
      line_length = indent.size() + part.size();
    } else {
      out += " " + part;
      line_length += 1 + part.size();
    }
  }
  return out + "\n";
}

// Splits on single spaces, so two spaces in a row yield an empty word. A word longer than `width`
// is not broken and sits alone on its line.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto space = text.find(' ', pos);
    const std::string word = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// An entry with empty `help` is printed as its header alone.
struct HelpEntry {
  std::size_t indent;
  std::string header;
  std::string help;
};

// The help column is shared by every group of one help text, as the longest
// entry decides it.
std::size_t help_position_for(const std::vector<HelpEntry>& entries) {
  // Example: "-h, --help" at indent 2 is 12 columns, giving a column of 14; anything reaching 22
  // or more is capped at 24.
  std::size_t longest = 0;
  for (const auto& e : entries) longest = std::max(longest, e.indent + e.header.size());
  return std::min(longest + 2, MAX_HELP_POSITION);
}

std::string format_entries(const std::vector<HelpEntry>& entries, std::size_t help_position) {
  // With the column capped at 24, the help text always gets at least 54 columns; the floor of 11
  // does not come into play.
  const std::size_t help_width = std::max<std::size_t>(TEXT_WIDTH - help_position, 11);
  std::string out;
  for (const auto& e : entries) {
    std::string line = std::string(e.indent, ' ') + e.header;
    if (e.help.empty()) {
      out += line + "\n";
      continue;
    }
    const auto help_lines = wrap_words(e.help, help_width);
    const std::string margin(help_position, ' ');
    // When the header plus two spaces fits before the column, the help starts on the same line,
    // padded out; otherwise the header stands alone and the help starts on the next line at the
    // column.
    if (line.size() + 2 <= help_position) {
      line.resize(help_position, ' ');
      out += line + help_lines.front() + "\n";
    } else {
      out += line + "\n" + margin + help_lines.front() + "\n";
    }
    for (std::size_t i = 1; i < help_lines.size(); ++i) out += margin + help_lines[i] + "\n";
  }
  return out;
}

// "{init,validate-config,...}"
std::string command_choices(const std::vector<CommandSpec>& commands) {
  std::string choices;
  for (const auto& c : commands) choices += (choices.empty() ? "{" : ",") + c.name;
  return choices + "}";
}

std::string option_header(const OptionSpec& option) {
  // The help option is listed with both spellings because match_option also accepts "-h".
  if (option.name == "--help") return "-h, --help";
  return option.takes_value ? option.name + " " + metavar_of(option) : option.name;
}

// Arguments that look like negative numbers are values, not options.
// "-5", "-.5" and "-0.5", not "-5." or "-".
bool looks_like_negative_number(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const std::string_view rest = std::string_view(arg).substr(1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto point = rest.find('.');
  const std::string_view whole = rest.substr(0, point);
  if (!std::all_of(whole.begin(), whole.end(), digit)) return false;
  // "-5" is a number; "-.5" reaches the fraction test with an empty whole part and passes.
  if (point == std::string_view::npos) return !whole.empty();
  const std::string_view fraction = rest.substr(point + 1);
  return !fraction.empty() && std::all_of(fraction.begin(), fraction.end(), digit);
}

// A lone "-" is not an option. A single-dash argument containing a space, such as "-a b", counts
// as a value, while "--a b" still counts as an option.
bool looks_like_option(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && !looks_like_negative_number(arg) &&
         (arg.rfind("--", 0) == 0 || arg.find(' ') == std::string::npos);
}

// A match with neither `option` nor `ambiguous` set means the argument names no known option.
struct OptionMatch {
  const OptionSpec* option = nullptr;
  std::optional<std::string> explicit_value;
  std::vector<const OptionSpec*> ambiguous;
};

// Resolves "--name", "--name=value" and unique prefixes of long names.
OptionMatch match_option(const std::string& arg, const std::vector<const OptionSpec*>& options) {
  OptionMatch m;
  // "-h" is the only short form; any other single-dash argument returns an empty match and ends up
  // unrecognized.
  if (arg == "-h") {
    m.option = &HELP_OPTION;
    return m;
  }
  if (arg.rfind("--", 0) != 0) return m;
  std::string name = arg;
  // Splits at the first '=': "--config=a=b" gives the name "--config" and the value "a=b".
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    name = arg.substr(0, eq);
    m.explicit_value = arg.substr(eq + 1);
  }
  std::vector<const OptionSpec*> candidates;
  for (const auto* option : options) {
    // An exact name wins at once, even when it is also a prefix of a longer option name.
    if (option->name == name) {
      m.option = option;
      return m;
    }
    // A prefix needs at least one character past the dashes; "--ver" selects "--version" when no
    // other name starts with it.
    if (name.size() > 2 && option->name.rfind(name, 0) == 0) candidates.push_back(option);
  }
  if (candidates.size() == 1) {
    m.option = candidates.front();
  } else if (candidates.size() > 1) {
    m.ambiguous = candidates;
  }
  // An unknown or ambiguous name drops its value, so the caller sees only an empty match or the
  // candidates.
  if (!m.option) m.explicit_value.reset();
  return m;
}

std::string ambiguity_message(const std::string& arg, const std::vector<const OptionSpec*>& candidates) {
  std::string names;
  for (const auto* c : candidates) names += (names.empty() ? "" : ", ") + c->name;
  const auto eq = arg.find('=');
  // The message quotes the argument only up to its '='.
  return fmt::format("ambiguous option: {} could match {}", eq == std::string::npos ? arg : arg.substr(0, eq), names);
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

ArgParser::ArgParser(std::string prog, std::string description, std::string version_text)
    : prog_(std::move(prog)), description_(std::move(description)), version_text_(std::move(version_text)) {}

void ArgParser::add_version_option(std::string name, std::string help) {
  // The version option never takes a value; matching it prints `version_text_`.
  version_option_ = OptionSpec{std::move(name), false, std::move(help), ""};
}

void ArgParser::add_command(CommandSpec command) { commands_.push_back(std::move(command)); }

std::string ArgParser::format_usage() const {
  // "[-h]" always leads, followed by the optional version option, the command choices and "..."
  // for the command's own arguments.
  std::vector<std::string> parts{"[-h]"};
  if (version_option_) parts.push_back(usage_part(*version_option_));
  parts.push_back(command_choices(commands_));
  parts.push_back("...");
  return wrap_usage(prog_, parts);
}

std::string ArgParser::format_help() const {
  // The choices row has no help and prints as a header; each command is listed under it at indent
  // 4.
  std::vector<HelpEntry> positional{{2, command_choices(commands_), ""}};
  for (const auto& c : commands_) positional.push_back({4, c.name, c.help});
  std::vector<HelpEntry> options{{2, option_header(HELP_OPTION), HELP_OPTION.help}};
  if (version_option_) options.push_back({2, option_header(*version_option_), version_option_->help});

  std::vector<HelpEntry> all = positional;
  all.insert(all.end(), options.begin(), options.end());
  // One help column is computed over both groups so that their help texts line up.
  const std::size_t help_position = help_position_for(all);
  std::string out = format_usage() + "\n";
  for (const auto& line : wrap_words(description_, TEXT_WIDTH)) out += line + "\n";
  out += "\npositional arguments:\n" + format_entries(positional, help_position);
  out += "\noptions:\n" + format_entries(options, help_position);
  return out;
}

std::string ArgParser::format_command_usage(const CommandSpec& command) const {
  std::vector<std::string> parts{"[-h]"};
  for (const auto& option : command.options) parts.push_back(usage_part(option));
  // A command's usage names the program followed by the command word.
  return wrap_usage(prog_ + " " + command.name, parts);
}

std::string ArgParser::format_command_help(const CommandSpec& command) const {
  std::vector<HelpEntry> entries{{2, option_header(HELP_OPTION), HELP_OPTION.help}};
  for (const auto& option : command.options) entries.push_back({2, option_header(option), option.help});
  return format_command_usage(command) + "\noptions:\n" + format_entries(entries, help_position_for(entries));
}

ParseResult ArgParser::usage_error(const std::string& usage, const std::string& prog,
                                   const std::string& message) const {
  ParseResult r;
  r.exit = true;
  r.status = 2;
  r.err = usage + fmt::format("{}: error: {}\n", prog, message);
  return r;
}

ParseResult ArgParser::parse(const std::vector<std::string>& args) const {
  std::vector<const OptionSpec*> top_options{&HELP_OPTION};
  if (version_option_) top_options.push_back(&*version_option_);

  std::vector<std::string> unrecognized;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" ends the top-level options; the argument after it is taken as the command word.
    if (arg == "--") {
      ++i;
      break;
    }
    // The first argument that is not an option is the command word.
    if (!looks_like_option(arg)) break;
    const OptionMatch m = match_option(arg, top_options);
    if (!m.ambiguous.empty()) return usage_error(format_usage(), prog_, ambiguity_message(arg, m.ambiguous));
    // Unknown top-level options are only collected here; a later help or version option, or an
    // invalid command word, still takes precedence.
    if (!m.option) {
      unrecognized.push_back(arg);
      continue;
    }
    if (m.explicit_value) {
      return usage_error(format_usage(), prog_,
                         fmt::format("argument {}: ignored explicit argument '{}'", option_header(*m.option),
                                     *m.explicit_value));
    }
    ParseResult r;
    r.exit = true;
    // Help or version wins at once, even over unknown options seen before it.
    r.out = m.option == &HELP_OPTION ? format_help() : version_text_ + "\n";
    return r;
  }

  // With no command word, the result names no command, unless unknown options were seen.
  if (i == args.size()) {
    if (!unrecognized.empty()) {
      return usage_error(format_usage(), prog_, "unrecognized arguments: " + join_args(unrecognized));
    }
    return ParseResult{};
  }

  const std::string& word = args[i];
  const auto command = std::find_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.name == word; });
  if (command == commands_.end()) {
    std::string choices;
    for (const auto& c : commands_) choices += (choices.empty() ? "'" : ", '") + c.name + "'";
    return usage_error(format_usage(), prog_,
                       fmt::format("argument command: invalid choice: '{}' (choose from {})", word, choices));
  }
  // Unknown top-level options travel along so that one error lists them with the command's own.
  return parse_command(*command, std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()),
                       std::move(unrecognized));
}

ParseResult ArgParser::parse_command(const CommandSpec& command, const std::vector<std::string>& args,
                                     std::vector<std::string> unrecognized) const {
  const std::string prog = prog_ + " " + command.name;
  const std::string usage = format_command_usage(command);
  std::vector<const OptionSpec*> options{&HELP_OPTION};
  for (const auto& o : command.options) options.push_back(&o);

  ParseResult result;
  result.command = command.name;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Commands take no positional arguments, so every non-option and everything after "--" counts
    // as unrecognized.
    if (options_ended || !looks_like_option(arg)) {
      if (!options_ended && arg == "--") {
        options_ended = true;
        continue;
      }
      unrecognized.push_back(arg);
      continue;
    }
    const OptionMatch m = match_option(arg, options);
    if (!m.ambiguous.empty()) return usage_error(usage, prog, ambiguity_message(arg, m.ambiguous));
    if (!m.option) {
      unrecognized.push_back(arg);
      continue;
    }
    // "--help=x" is not taken as help; it falls through to the value-less branch and fails as an
    // ignored explicit argument.
    if (m.option == &HELP_OPTION && !m.explicit_value) {
      ParseResult r;
      r.exit = true;
      r.out = format_command_help(command);
      return r;
    }
    if (!m.option->takes_value) {
      if (m.explicit_value) {
        return usage_error(usage, prog,
                           fmt::format("argument {}: ignored explicit argument '{}'", option_header(*m.option),
                                       *m.explicit_value));
      }
      // A flag is stored with an empty value; its presence in `values` is what counts.
      result.values[m.option->name] = "";
      continue;
    }
    if (m.explicit_value) {
      result.values[m.option->name] = *m.explicit_value;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--") {
      result.values[m.option->name] = args[++i];
    } else {
      return usage_error(usage, prog, fmt::format("argument {}: expected one argument", m.option->name));
    }
  }
  if (!unrecognized.empty()) {
    // This error shows the top-level usage and program name, not the command's, since the unknown
    // arguments may come from either level.
    return usage_error(format_usage(), prog_, "unrecognized arguments: " + join_args(unrecognized));
  }
  return result;
}

}  // namespace dorvane
