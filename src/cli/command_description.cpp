/*
 * Builds a tree of CLI11 commands together with a side table of what was declared for each
 * argument, and later answers questions about a parse of that tree. CommandBuilder fills the
 * table, keyed by CLI11 command, while it registers the matching options. CommandDescription reads
 * both: counts and results from CLI11, names, defaults and environment values from the table. The
 * checks and value lookups need a parsed root, whereas help and usage text need just the built
 * tree. Global options are copied into a command when it is created, so they have to be declared
 * before the subcommands that should carry them.
 */
#include "cli/command_description.hpp"

#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace halvex::cli {
namespace {

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// CLI11 accepts `--flag=true` for a flag. Giving every flag name this default value, together with
// `disable_flag_override`, makes any value given to a flag a usage error.
constexpr std::string_view kFlagValueGuard = "{\x1f}";

// Gives the placeholder for a declaration that names none: log_level becomes LOG_LEVEL. The
// unsigned char parameter matters, because toupper is undefined for negative char values.
std::string upper_id(std::string_view id) {
  std::string out(id);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Turns an id into the default spelling of its long option, so log_level is typed as --log-level.
std::string dashed_id(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The left column of an option or positional in help and in messages.
std::string display(const ArgumentMeta& argument) {
  // The brackets tell the presence: <FILE> must be given, [FILE]... may repeat and [FILE] may be
  // left out.
  if (argument.decl.positional) {
    switch (argument.decl.presence) {
      case Presence::Required:
        return "<" + argument.value_name + ">";
      case Presence::List:
        return "[" + argument.value_name + "]...";
      default:
        return "[" + argument.value_name + "]";
    }
  }
  // The long spelling wins when both exist, so a message about -o speaks of --output <OUTPUT>.
  std::string name = argument.long_name.empty() ? argument.short_name : argument.long_name;
  if (argument.decl.kind != ValueKind::Flag) {
    name += " <" + argument.value_name + ">";
  }
  return name;
}

std::string option_column(const ArgumentMeta& argument) {
  // Four spaces stand in for an absent short name, the width of "-o, ", so that the long names
  // line up.
  std::string left = argument.short_name.empty() ? "    " : argument.short_name + ", ";
  left += argument.long_name;
  if (argument.decl.kind != ValueKind::Flag) {
    left += " <" + argument.value_name + ">";
  }
  return left;
}

std::string help_column(const ArgumentMeta& argument) {
  std::string text = argument.decl.help;
  if (!argument.decl.env.empty()) {
    // Shows the value captured while the command was built; without one the text reads [env:
    // NAME=].
    text += " [env: " + argument.decl.env + "=" + argument.env_value.value_or("") + "]";
  }
  if (argument.decl.presence == Presence::Defaulted && argument.decl.kind != ValueKind::Flag) {
    text += " [default: " + argument.decl.default_value + "]";
  }
  return text;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Writes a titled block of two columns, or nothing when there are no rows, so callers may pass
// empty sections. Widths are counted in bytes.
void append_section(std::string& out, std::string_view heading, const Rows& rows) {
  if (rows.empty()) {
    return;
  }
  std::size_t width = 0;
  for (const auto& row : rows) {
    width = std::max(width, row.first.size());
  }
  out += "\n";
  out += heading;
  out += ":\n";
  for (const auto& [left, right] : rows) {
    out += "  ";
    out += left;
    if (!right.empty()) {
      // Pads to the widest left cell plus two: with a widest cell of 9 bytes, a 5-byte cell is
      // followed by 6 spaces. The subtraction cannot wrap, as width is the maximum over these same
      // rows.
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += "\n";
  }
}

// Reason a port text is refused, or empty when it is a port.
std::string port_problem(const std::string& text) {
  if (text.empty()) {
    return "cannot parse integer from empty string";
  }
  if (!std::all_of(text.begin(), text.end(),
                   [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  // Leading zeros do not count towards the size, so 00080 passes as 80. Text made of zeros alone
  // is port 0 and passes too.
  std::size_t digits = text.find_first_not_of('0');
  if (digits == std::string::npos) {
    return {};
  }
  // The digit count is tested first, which keeps stoul from throwing on a number too long for it.
  // 65536 has five digits and fails the comparison, while 100000 is already refused for its six.
  if (text.size() - digits > 5 || std::stoul(text.substr(digits)) > 65535) {
    return text + " is not in 0..=65535";
  }
  return {};
}

}  // namespace

// ---- CommandDescription ----------------------------------------------------------------------

CommandDescription::CommandDescription(std::string name, std::string about)
    : root_(std::make_unique<CLI::App>(std::move(about), std::move(name))) {
  // Both help flags are set before a subcommand exists, because CLI11 copies them to a subcommand
  // as it is created. They are two separate flags so that parse_with can tell a short request from
  // a long one.
  root_->set_help_flag("-h", "Print help");
  root_->set_help_all_flag("--help", "Print help");
  // At most one subcommand per level; commands created later inherit the limit, which keeps CLI11
  // from re-entering a sibling command for a surplus positional.
  root_->require_subcommand(0, 1);
  meta_[root_.get()].top_level = true;
}

// Unlike the non-const overload, this lookup does not insert. A command without a record gets one
// shared empty record, so callers can loop over its arguments without a check.
const CommandMeta& CommandDescription::meta(const CLI::App* app) const {
  static const CommandMeta kNone;
  auto it = meta_.find(app);
  return it == meta_.end() ? kNone : it->second;
}

// The pointer refers into the command's argument vector, so adding another argument to that
// command can invalidate it.
const ArgumentMeta* CommandDescription::find(const CLI::App* app, std::string_view id) const {
  for (const auto& argument : meta(app).arguments) {
    if (argument.decl.id == id) {
      return &argument;
    }
  }
  return nullptr;
}

std::vector<const CLI::App*> CommandDescription::chain() const {
  std::vector<const CLI::App*> out{root_.get()};
  for (;;) {
    // Without a filter CLI11 returns the subcommands chosen by the parse, not the declared ones.
    // The limit of one per level makes the first entry the whole selection.
    auto selected = out.back()->get_subcommands();
    if (selected.empty()) {
      return out;
    }
    out.push_back(selected.front());
  }
}

// A default does not count here. A captured empty text does, as the test is for presence and not
// for content.
bool CommandDescription::has_value(const ArgumentMeta& argument) const {
  return argument.option->count() > 0 || argument.env_value.has_value();
}

// The first source that has something wins: command line, captured environment, then declared
// default. With a default of info, giving debug yields debug and giving nothing yields info.
// Without a default the result is nullopt.
std::optional<std::string> CommandDescription::value(const ArgumentMeta& argument) const {
  if (argument.option->count() > 0 && !argument.option->results().empty()) {
    return argument.option->results().front();
  }
  if (argument.env_value) {
    return argument.env_value;
  }
  if (argument.decl.presence == Presence::Defaulted) {
    return argument.decl.default_value;
  }
  return std::nullopt;
}

// Environment values and defaults are not consulted, so an argument that was not typed gives an
// empty vector.
std::vector<std::string> CommandDescription::values(const ArgumentMeta& argument) const {
  return argument.option->results();
}

// Climbs from the command to the root and joins the names in reverse. The root is the one without
// a parent, and bin_name takes its place.
std::string CommandDescription::command_path(const CLI::App* app, std::string_view bin_name) const {
  std::vector<std::string> names;
  for (const CLI::App* at = app; at != nullptr; at = at->get_parent()) {
    names.push_back(at->get_parent() == nullptr ? std::string(bin_name) : at->get_name());
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += (out.empty() ? "" : " ") + *it;
  }
  return out;
}

// Keeps a fixed order whatever the order of declaration: path, [OPTIONS], required options,
// positionals, <COMMAND>. Options that may be omitted are folded into [OPTIONS], and hidden
// arguments are skipped.
std::string CommandDescription::usage(const CLI::App* app, std::string_view bin_name) const {
  std::string out = command_path(app, bin_name);

  const CommandMeta& m = meta(app);
  bool optional_options = m.top_level;  // `-V`
  std::string required_options;
  std::string positionals;
  for (const auto& argument : m.arguments) {
    if (argument.decl.hidden) {
      continue;
    }
    if (argument.decl.positional) {
      positionals += " " + display(argument);
    } else if (argument.decl.presence == Presence::Required) {
      required_options += " " + display(argument);
    } else {
      optional_options = true;
    }
  }
  if (optional_options) {
    out += " [OPTIONS]";
  }
  out += required_options;
  out += positionals;
  if (m.group) {
    out += " <COMMAND>";
  }
  return out;
}

std::string CommandDescription::help(const CLI::App* app, HelpMode mode,
                                     std::string_view bin_name) const {
  const CommandMeta& m = meta(app);
  std::string out;
  // A command without a long about shows its short one for --help too.
  const std::string about = mode == HelpMode::Long && !m.long_about.empty()
                                ? m.long_about
                                : std::string(app->get_description());
  if (!about.empty()) {
    out += about + "\n\n";
  }
  out += "Usage: " + usage(app, bin_name) + "\n";

  Rows commands;
  // The accept-all filter makes CLI11 list the declared subcommands; without a filter it would
  // return the parsed ones.
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    commands.emplace_back(sub->get_name(), sub->get_description());
  }
  append_section(out, "Commands", commands);

  Rows positionals;
  Rows options;
  // Globals come first in a subcommand's argument list, since subcommand() adds them before the
  // command's own. Collecting them apart moves them below the local options.
  Rows globals;
  for (const auto& argument : m.arguments) {
    if (argument.decl.hidden) {
      continue;
    }
    if (argument.decl.positional) {
      positionals.emplace_back(display(argument), help_column(argument));
    } else {
      (argument.global ? globals : options)
          .emplace_back(option_column(argument), help_column(argument));
    }
  }
  options.insert(options.end(), globals.begin(), globals.end());
  std::string help_text = "Print help";
  // The hint to the other help flag appears just when a long about makes the two texts differ.
  if (!m.long_about.empty()) {
    help_text +=
        mode == HelpMode::Long ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  options.emplace_back("-h, --help", help_text);
  if (!m.version.empty()) {
    options.emplace_back("-V, --version", "Print version");
  }
  append_section(out, "Arguments", positionals);
  append_section(out, "Options", options);
  return out;
}

std::string CommandDescription::usage_error_text(const UsageError& error,
                                                 std::string_view bin_name) const {
  // An error that names no command is shown with the usage of the root.
  const CLI::App* app = error.command != nullptr ? error.command : root_.get();
  return "error: " + error.message + "\n\nUsage: " + usage(app, bin_name) +
         "\n\nFor more information, try '--help'.\n";
}

UsageError CommandDescription::from_parse_error(const CLI::ParseError& error) const {
  const auto selected = chain();
  const CLI::App* deepest = selected.back();

  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // remaining(false) leaves out nested commands, so walking from the innermost command outwards
    // ties a leftover to the command that holds it.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
      const auto left = (*it)->remaining(false);
      if (left.empty()) {
        continue;
      }
      const std::string token = base::utf8_lossy(left.front());
      // A lone - is not taken for an option. In a group a plain word is read as a mistyped
      // subcommand, elsewhere as a surplus argument.
      if (token.size() > 1 && token.front() == '-') {
        return {"unexpected argument '" + token + "' found", *it};
      }
      if (meta(*it).group) {
        return {"unrecognized subcommand '" + token + "'", *it};
      }
      return {"unexpected argument '" + token + "' found", *it};
    }
  }

  const std::string what = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    constexpr std::string_view kFlagOverride = " was given a disallowed flag override";
    // CLI11 puts the bare flag name before this phrase, so the dashes are added back: v becomes -v
    // and verbose becomes --verbose. The match depends on CLI11's exact wording.
    if (auto at = what.find(kFlagOverride); at != std::string::npos) {
      const std::string name = what.substr(0, at);
      const std::string spelled = (name.size() == 1 ? "-" : "--") + name;
      return {"unexpected value for '" + spelled + "': a flag takes no value", deepest};
    }
    // "--format: 1 required TEXT missing": the option is named before the colon.
    if (auto colon = what.find(':'); colon != std::string::npos && what.find("missing") > colon) {
      const std::string name = what.substr(0, colon);
      // Global options exist on several commands under one name, and starting at the deepest picks
      // the closest declaration. A name that matches nothing ends in CLI11's own text.
      for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        for (const auto& argument : meta(*it).arguments) {
          if (argument.long_name == name || argument.short_name == name) {
            return {"a value is required for '" + display(argument) + "' but none was supplied",
                    *it};
          }
        }
      }
    }
  }
  return {what, deepest};
}

// Stops at the first problem, in declaration order. It needs a finished parse, as it reads counts
// and results from the CLI11 options.
std::optional<UsageError> CommandDescription::check_values(const CLI::App* app) const {
  for (const auto& argument : meta(app).arguments) {
    const CLI::Option& option = *argument.option;
    if (option.count() == 0) {
      continue;
    }
    // With --output a --output b the count is 2, which is refused unless the argument is a list.
    if (argument.decl.presence != Presence::List && option.count() > 1) {
      return UsageError{"the argument '" + display(argument) + "' cannot be used multiple times",
                        app};
    }
    if (argument.decl.kind == ValueKind::Flag) {
      continue;
    }
    for (const std::string& text : option.results()) {
      // UTF-8 is tested here just for the Text kind. The message names the argument and leaves out
      // the value.
      if (argument.decl.kind == ValueKind::Text && !base::is_valid_utf8(text)) {
        return UsageError{"invalid UTF-8 was detected in the value of '" + display(argument) + "'",
                          app};
      }
      if (argument.decl.kind == ValueKind::Port) {
        if (auto problem = port_problem(text); !problem.empty()) {
          return UsageError{"invalid value '" + base::utf8_lossy(text) + "' for '" +
                                display(argument) + "': " + problem,
                            app};
        }
      }
    }
  }
  return std::nullopt;
}

// Collects the gaps instead of stopping at the first: required arguments, then companions of
// options that were given. A default does not fill a gap, because has_value ignores defaults.
std::optional<UsageError> CommandDescription::check_required(const CLI::App* app) const {
  std::vector<std::string> missing;
  const CommandMeta& m = meta(app);
  for (const auto& argument : m.arguments) {
    if (argument.decl.presence == Presence::Required && !has_value(argument)) {
      missing.push_back(display(argument));
    }
  }
  for (const auto& argument : m.arguments) {
    // A companion is demanded when the option was typed; a value from the environment does not
    // trigger it.
    if (argument.decl.requires_id.empty() || argument.option->count() == 0) {
      continue;
    }
    const ArgumentMeta* needed = find(app, argument.decl.requires_id);
    if (needed != nullptr && !has_value(*needed)) {
      const std::string name = display(*needed);
      // The companion may itself be required and already listed, and must not show twice.
      if (std::find(missing.begin(), missing.end(), name) == missing.end()) {
        missing.push_back(name);
      }
    }
  }
  if (missing.empty()) {
    return std::nullopt;
  }
  std::string message = "the following required arguments were not provided:";
  for (const auto& name : missing) {
    message += "\n  " + name;
  }
  return UsageError{std::move(message), app};
}

// ---- CommandBuilder --------------------------------------------------------------------------

CommandBuilder CommandBuilder::subcommand(const std::string& name) {
  CLI::App* sub = app_->add_subcommand(name);
  CommandBuilder builder(*description_, sub);
  // Globals are copied at this moment, so one declared afterwards does not reach this command.
  // Going through arg gives the command its own CLI11 option with its own count, and back() is the
  // entry arg has just appended.
  for (const auto& decl : description_->global_decls_) {
    builder.arg(decl);
    description_->meta(sub).arguments.back().global = true;
  }
  return builder;
}

CommandBuilder& CommandBuilder::about(const std::string& text) {
  app_->description(text);
  return *this;
}

CommandBuilder& CommandBuilder::long_about(const std::string& text) {
  description_->meta(app_).long_about = text;
  return *this;
}

CommandBuilder& CommandBuilder::arg(ArgumentDecl decl) {
  ArgumentMeta argument;
  argument.value_name = decl.value_name.empty() ? upper_id(decl.id) : decl.value_name;
  if (!decl.positional) {
    argument.long_name = "--" + (decl.long_name.empty() ? dashed_id(decl.id) : decl.long_name);
    if (decl.short_name != '\0') {
      argument.short_name = std::string{'-', decl.short_name};
    }
  }
  if (decl.kind == ValueKind::Flag) {
    argument.value_name.clear();
  }
  if (!decl.env.empty()) {
    // The variable is read while the command is being built, so a later change to the environment
    // is not seen by this description.
    argument.env_value = host::env_text(decl.env);
  }

  CLI::Option* option = nullptr;
  if (decl.positional) {
    // A name without dashes makes CLI11 treat the option as a positional.
    option = app_->add_option(decl.id)->description(decl.help);
    if (decl.presence == Presence::List) {
      // A list takes one or more words once present. Leaving it out still parses, as the option is
      // not marked required in CLI11.
      option->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
    } else {
      option->expected(1);
    }
  } else if (decl.kind == ValueKind::Flag) {
    std::string names;
    if (!argument.short_name.empty()) {
      names += argument.short_name + std::string(kFlagValueGuard) + ",";
    }
    names += argument.long_name + std::string(kFlagValueGuard);
    option = app_->add_flag(names)->description(decl.help)->disable_flag_override();
  } else {
    std::string names = argument.short_name.empty() ? "" : argument.short_name + ",";
    names += argument.long_name;
    // TakeAll keeps repeated values instead of having CLI11 reject them, so that check_values can
    // report the repetition.
    option = app_->add_option(names)->description(decl.help)->expected(1)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
  }
  if (decl.hidden) {
    option->group("");
  }
  argument.option = option;
  // The move comes last because the steps above still read decl, for the names as well as for the
  // CLI11 option.
  argument.decl = std::move(decl);
  description_->meta(app_).arguments.push_back(std::move(argument));
  return *this;
}

CommandBuilder& CommandBuilder::global_arg(ArgumentDecl decl) {
  // The copy has to be stored before the next line moves the declaration away.
  description_->global_decls_.push_back(decl);
  arg(std::move(decl));
  description_->meta(app_).arguments.back().global = true;
  return *this;
}

CommandBuilder& CommandBuilder::group() {
  // The minimum of 0 lets a group without a nested command through the parse; parse_with then
  // answers with help or an error of its own.
  app_->require_subcommand(0, 1);
  description_->meta(app_).group = true;
  // Created directly and not through subcommand(), so the help command carries no globals. The
  // help_command function relies on this when it takes the first argument as the list of names.
  CLI::App* help = app_->add_subcommand("help", std::string(kHelpCommandAbout));
  CommandBuilder(*description_, help)
      .arg({.id = "command",
            .kind = ValueKind::Text,
            .presence = Presence::List,
            .help = "Print help for the subcommand(s)",
            .positional = true});
  description_->meta(help).help_command = true;
  return *this;
}

CommandBuilder& CommandBuilder::version_flag(const std::string& text) {
  CommandMeta& meta = description_->meta(app_);
  meta.version = text;
  // The flag stays out of the arguments vector, so the checks that walk it do not see it. It is
  // read through version_option instead, and help adds its row separately.
  meta.version_option = app_->add_flag("-V" + std::string(kFlagValueGuard) + ",--version" +
                                       std::string(kFlagValueGuard))
                            ->description("Print version")
                            ->disable_flag_override();
  return *this;
}

}  // namespace halvex::cli
