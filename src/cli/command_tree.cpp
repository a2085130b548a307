/*
 * Turns a command line into either a filled Cli record or an exit request with text, stream and
 * status. The command tree is generated from the record types: describe walks the variant of
 * commands at compile time and adds a subcommand per alternative, and select and convert later
 * walk the same variant to fill the record of the chosen command. In between, parse_with runs
 * CLI11 and then deals with help, version, value checks, a missing subcommand and required
 * arguments, in that order. Conversion comes last and builds on those checks.
 */
#include "cli/command_tree.hpp"

#include "base/version.hpp"
#include "cli/command_description.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::cli {
namespace {

constexpr const char* kProgramName = "halvex";
constexpr const char* kAbout = "\U0001F9E0 halvex Universal Nucleus & Orchestrator";
constexpr const char* kLongAbout =
    "halvex: Self-evolving ecosystem coordinator with RizUdo architecture";

// ---- conversion ------------------------------------------------------------------------------

// A conversion that finds the description and the records disagreeing; rendered like a usage
// error. It cannot happen once the checks of the description have passed.
struct ConversionFailure {
  std::string message;
};

// Reached when an id is not declared on the command or when no source has a value for it. Being
// noreturn, it lets callers go on as if the value exists.
[[noreturn]] void fail_missing(std::string_view id) {
  throw ConversionFailure{"the following required argument was not provided: " + std::string(id)};
}

// Reads the fields of one selected command by id.
class Fields {
 public:
  // Keeps a reference to the description and a pointer to the command, so both have to outlive the
  // object. Lookups go by id on this one command and do not climb to its parents.
  Fields(const CommandDescription& description, const CLI::App* app)
      : description_(description), app_(app) {}

  // Reads the count, so a flag is on when it was typed; an environment value or a default has no
  // effect here.
  bool flag(std::string_view id) const { return argument(id).option->count() > 0; }

  // Includes the fallbacks of value(), so a Defaulted argument yields its default, and empty text
  // is a valid result. Having no value at all ends the conversion.
  std::string text(std::string_view id) const {
    auto value = description_.value(argument(id));
    if (!value) {
      fail_missing(id);
    }
    return std::move(*value);
  }

  std::optional<std::string> optional_text(std::string_view id) const {
    return description_.value(argument(id));
  }

  std::filesystem::path path(std::string_view id) const { return text(id); }

  std::optional<std::filesystem::path> optional_path(std::string_view id) const {
    auto value = optional_text(id);
    if (!value) {
      return std::nullopt;
    }
    return std::filesystem::path(std::move(*value));
  }

  std::optional<std::uint16_t> optional_port(std::string_view id) const {
    auto value = optional_text(id);
    if (!value) {
      return std::nullopt;
    }
    // The description has checked the text: decimal digits, at most 65535.
    return static_cast<std::uint16_t>(std::stoul(*value));
  }

  // Lists come from the command line alone, and nothing given is an empty vector, not a failure.
  std::vector<std::string> texts(std::string_view id) const {
    return description_.values(argument(id));
  }

  std::vector<std::filesystem::path> paths(std::string_view id) const {
    std::vector<std::filesystem::path> out;
    for (auto& value : texts(id)) {
      out.emplace_back(std::move(value));
    }
    return out;
  }

 private:
  // Throws for an id the command does not declare instead of returning null, which lets the
  // accessors use the result unchecked.
  const ArgumentMeta& argument(std::string_view id) const {
    const ArgumentMeta* found = description_.find(app_, id);
    if (found == nullptr) {
      fail_missing(id);
    }
    return *found;
  }

  const CommandDescription& description_;
  const CLI::App* app_;
};

// ---- description and conversion, from the declarations ---------------------------------------

template <typename Record>
std::string name_of() {
  // The type_identity argument selects the declaration overload by type, without needing an object
  // of the record.
  return declaration(std::type_identity<Record>{}).name;
}

// Declared ahead because describe and describe_alternatives call each other for nested groups.
template <typename Variant, std::size_t... I>
void describe_alternatives(CommandBuilder& parent, std::index_sequence<I...>);

// Adds the subcommand of `Record` under `parent`: its arguments in help order, or for a group its
// nested subcommands and then the help subcommand.
template <typename Record>
void describe(CommandBuilder& parent) {
  const auto declared = declaration(std::type_identity<Record>{});
  CommandBuilder command = parent.subcommand(declared.name);
  if constexpr (GroupRecord<Record>) {
    using Nested = decltype(Record::command.value);
    describe_alternatives<Nested>(command, std::make_index_sequence<std::variant_size_v<Nested>>{});
    // Has to follow the nested commands, so that help is listed after them.
    command.group();
  } else {
    for (const Argument<Record>& argument : declared.arguments) command.arg(argument.decl);
    if (!declared.long_about.empty()) command.long_about(declared.long_about);
  }
  command.about(declared.about);
}

// The comma fold runs left to right, so subcommands are created, and listed in help, in the order
// of the variant's alternatives.
template <typename Variant, std::size_t... I>
void describe_alternatives(CommandBuilder& parent, std::index_sequence<I...>) {
  (describe<std::variant_alternative_t<I, Variant>>(parent), ...);
}

template <typename Record>
void assign(Record& record, const Fields& fields, const Argument<Record>& argument) {
  const std::string_view id = argument.decl.id;
  // The argument carries a pointer to a member of the record, and that member's type picks the
  // accessor. For an optional<uint16_t> member, the text 8080 goes through optional_port and
  // arrives as the number 8080.
  std::visit(
      [&](auto member) {
        using Field = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<Field, bool>) {
          record.*member = fields.flag(id);
        } else if constexpr (std::is_same_v<Field, std::string>) {
          record.*member = fields.text(id);
        } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
          record.*member = fields.optional_text(id);
        } else if constexpr (std::is_same_v<Field, std::filesystem::path>) {
          record.*member = fields.path(id);
        } else if constexpr (std::is_same_v<Field, std::optional<std::filesystem::path>>) {
          record.*member = fields.optional_path(id);
        } else if constexpr (std::is_same_v<Field, std::optional<std::uint16_t>>) {
          record.*member = fields.optional_port(id);
        } else if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
          record.*member = fields.texts(id);
        } else {
          // A field type without a branch above stops the build here, so a new type needs both a
          // branch and a reader in Fields.
          static_assert(std::is_same_v<Field, std::vector<std::filesystem::path>>);
          record.*member = fields.paths(id);
        }
      },
      argument.field);
}

// Declared ahead because convert and select recurse through each other, one chain level per group.
template <typename Variant>
Variant select(const CommandDescription& description, const std::vector<const CLI::App*>& chain,
               std::size_t level);

// The record of the command selected at `level` of the chain (1 for the subcommands of the top
// level, 2 for those of a group), filled from what was given.
template <typename Record>
Record convert(const CommandDescription& description, const std::vector<const CLI::App*>& chain,
               std::size_t level) {
  Record record{};
  if constexpr (GroupRecord<Record>) {
    // With a chain of root, genome, build, where genome is a group, select at level 1 picks
    // genome, and this call at level 2 picks build and reads its fields from chain[2].
    record.command.value = select<decltype(Record::command.value)>(description, chain, level + 1);
  } else {
    // The index is in range because select compares level with the chain's size before it calls
    // down to here.
    const Fields fields(description, chain[level]);
    for (const Argument<Record>& argument : declaration(std::type_identity<Record>{}).arguments) {
      assign(record, fields, argument);
    }
  }
  return record;
}

template <typename Variant, std::size_t... I>
std::optional<Variant> select_by_name(const CommandDescription& description,
                                      const std::vector<const CLI::App*>& chain, std::size_t level,
                                      const std::string& name, std::index_sequence<I...>) {
  // The || fold stops at the first alternative whose name matches, so convert runs for that one
  // alone. The trailing true makes the emplace count as a match; without a match the optional
  // stays empty.
  std::optional<Variant> selected;
  (void)((name_of<std::variant_alternative_t<I, Variant>>() == name &&
          (selected.emplace(std::in_place_index<I>, convert<std::variant_alternative_t<I, Variant>>(
                                                        description, chain, level)),
           true)) ||
         ...);
  return selected;
}

// The alternative of `Variant` whose name is the selected command's at `level`.
template <typename Variant>
Variant select(const CommandDescription& description, const std::vector<const CLI::App*>& chain,
               std::size_t level) {
  // This is the case where the chain ended at a group, with no nested command chosen.
  if (level >= chain.size()) {
    throw ConversionFailure{"a subcommand is required but one was not provided"};
  }
  const std::string& name = chain[level]->get_name();
  std::optional<Variant> selected = select_by_name<Variant>(
      description, chain, level, name, std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!selected) throw ConversionFailure{"the subcommand '" + name + "' wasn't recognized"};
  return std::move(*selected);
}

// ---- parsing ---------------------------------------------------------------------------------

std::string program_file_name(const std::vector<std::string>& args) {
  if (args.empty()) {
    return kProgramName;
  }
  // /usr/bin/halvex gives halvex. A path ending in a slash has an empty file name and falls back
  // to the built-in name, as an empty argument list does.
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? kProgramName : name;
}

// Also carries the short help shown for a group that was given nothing, which therefore ends with
// status 2 on stderr, unlike help that was asked for.
ExitRequest usage_exit(std::string text) {
  return ExitRequest{2, OutputStream::Stderr, std::move(text)};
}

ExitRequest output_exit(std::string text) {
  return ExitRequest{0, OutputStream::Stdout, std::move(text)};
}

// The help subcommand: help for the command named by its arguments, starting at its parent.
ParseOutcome help_command(const CommandDescription& d, const CLI::App* help,
                          const std::string& bin) {
  // Starts at the command that owns this help subcommand: halvex help genome build steps from the
  // root to genome and then to build. With no names, the parent's own help is shown.
  const CLI::App* target = help->get_parent();
  for (const std::string& name : d.values(d.meta(help).arguments.front())) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) {
        next = sub;
      }
    }
    // One unknown name ends the walk with an error, followed by the usage of the help command
    // itself.
    if (next == nullptr) {
      return usage_exit(d.usage_error_text({"unrecognized subcommand '" + name + "'", help}, bin));
    }
    target = next;
  }
  return output_exit(d.help(target, HelpMode::Long, bin));
}

// The global options may be given once anywhere along the chain of selected commands.
std::optional<UsageError> check_global_repeats(const CommandDescription& d,
                                               const std::vector<const CLI::App*>& chain) {
  // check_values covers repeats within one command, while this sums across levels: one -v on the
  // root and another on a subcommand count 2 and are refused. The ids have to match those passed
  // to global_arg in cli_command; a global missing from this list is not compared across levels.
  for (const char* id : {"verbose", "log_level"}) {
    std::size_t count = 0;
    for (const CLI::App* app : chain) {
      if (const ArgumentMeta* argument = d.find(app, id); argument != nullptr) {
        count += argument->option->count();
        if (count > 1) {
          std::string name = argument->long_name;
          if (argument->decl.kind != ValueKind::Flag) {
            name += " <" + argument->value_name + ">";
          }
          return UsageError{"the argument '" + name + "' cannot be used multiple times", app};
        }
      }
    }
  }
  return std::nullopt;
}

// Whether any argument of the command was given on the command line.
bool given_anything(const CommandDescription& d, const CLI::App* app) {
  // Values from the environment do not count, so a group with just those still shows its help.
  for (const auto& argument : d.meta(app).arguments) {
    if (argument.option->count() > 0) {
      return true;
    }
  }
  return false;
}

ParseOutcome parse_with(CommandDescription& d, const std::vector<std::string>& args) {
  const std::string bin = program_file_name(args);
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  // CLI11 takes the first entry as the program name, so one is supplied for an empty argument
  // list. The pointers borrow from args, which must stay unchanged during the parse.
  if (args.empty()) {
    argv.push_back(kProgramName);
  }
  for (const auto& arg : args) {
    argv.push_back(arg.c_str());
  }

  try {
    // CLI11 reports a help request by throwing. Success derives from ParseError, so its handler
    // has to come first, or asking for help would end as a usage error.
    d.root().parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success&) {
    // A help flag: which command asked for help is found below.
  } catch (const CLI::ParseError& error) {
    return usage_exit(d.usage_error_text(d.from_parse_error(error), bin));
  }

  const auto chain = d.chain();

  // `-h` or `--help` anywhere: help of the outermost command that was asked for it.
  for (const CLI::App* app : chain) {
    // Both flags on one command give the long help. Help is answered ahead of the checks below, so
    // a command line that lacks required arguments can still ask for it.
    const bool long_help = app->get_help_all_ptr() != nullptr && app->get_help_all_ptr()->count();
    const bool short_help = app->get_help_ptr() != nullptr && app->get_help_ptr()->count();
    if (long_help || short_help) {
      return output_exit(d.help(app, long_help ? HelpMode::Long : HelpMode::Short, bin));
    }
  }
  // Looked up on the root and after the help loop, so -h wins over -V.
  if (const CLI::Option* version = d.meta(chain.front()).version_option;
      version != nullptr && version->count() > 0) {
    return output_exit(d.meta(chain.front()).version + "\n");
  }
  // The help command has to leave here: it carries no globals, and the lookup of verbose in the
  // conversion below would throw for it.
  if (d.meta(chain.back()).help_command) {
    return help_command(d, chain.back(), bin);
  }

  for (const CLI::App* app : chain) {
    if (auto error = d.check_values(app)) {
      return usage_exit(d.usage_error_text(*error, bin));
    }
  }
  if (auto error = check_global_repeats(d, chain)) {
    return usage_exit(d.usage_error_text(*error, bin));
  }

  const CLI::App* last = chain.back();
  if (d.meta(last).group) {
    // The root counts the words of the command line, a nested group its own arguments. So halvex
    // alone prints help, halvex -v reports the missing subcommand, and halvex -v genome prints the
    // help of genome if that is a group.
    const bool nothing = last == &d.root() ? argv.size() <= 1 : !given_anything(d, last);
    if (nothing) {
      return usage_exit(d.help(last, HelpMode::Short, bin));
    }
    std::string names;
    for (const CLI::App* sub : last->get_subcommands([](const CLI::App*) { return true; })) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return usage_exit(d.usage_error_text(
        {"'" + d.command_path(last, bin) +
             "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]",
         last},
        bin));
  }
  // Runs after the group test, so a missing subcommand is reported ahead of missing arguments. The
  // whole chain is checked, not just its last command.
  for (const CLI::App* app : chain) {
    if (auto error = d.check_required(app)) {
      return usage_exit(d.usage_error_text(*error, bin));
    }
  }

  try {
    Cli cli;
    for (const CLI::App* app : chain) {
      const Fields fields(d, app);
      cli.verbose = cli.verbose || fields.flag("verbose");
      // Takes over a typed level alone. Without the count test, the default info on a later
      // command would overwrite the debug of halvex --log-level debug genome build. When no level
      // was typed, the initial value in Cli stays.
      if (const ArgumentMeta* level = d.find(app, "log_level"); level && level->option->count()) {
        cli.log_level = fields.text("log_level");
      }
    }
    cli.command.value = select<decltype(Commands::value)>(d, chain, 1);
    return cli;
  } catch (const ConversionFailure& failure) {
    // A conversion failure does not record its command, so the root's usage is shown.
    return usage_exit(d.usage_error_text({failure.message, &d.root()}, bin));
  }
}

}  // namespace

std::unique_ptr<CommandDescription> cli_command() {
  auto description = std::make_unique<CommandDescription>(kProgramName, kAbout);
  CommandBuilder top(*description, &description->root());
  // The globals must be in place before describe_alternatives creates the subcommands, which copy
  // them on creation.
  top.long_about(kLongAbout)
      .version_flag(fmt::format("{} {}", kProgramName, base::kProgramVersion))
      .global_arg({.id = "verbose",
                   .kind = ValueKind::Flag,
                   .help = "Enable verbose logging",
                   .short_name = 'v'})
      .global_arg({.id = "log_level",
                   .kind = ValueKind::Text,
                   .presence = Presence::Defaulted,
                   .help = "Log level (trace, debug, info, warn, error)",
                   .default_value = "info"});
  using Top = decltype(Commands::value);
  describe_alternatives<Top>(top, std::make_index_sequence<std::variant_size_v<Top>>{});
  // Marks the root as a group, which is what makes parse_with ask for a subcommand when none was
  // chosen.
  top.group();
  return description;
}

// Builds a new tree on each call, so declared environment variables are looked up again each time.
ParseOutcome parse_cli(const std::vector<std::string>& args) {
  auto description = cli_command();
  return parse_with(*description, args);
}

// Works on a tree built earlier, with the environment values captured at that time.
ParseOutcome parse_cli(CommandDescription& description, const std::vector<std::string>& args) {
  return parse_with(description, args);
}

ParseOutcome parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // An argc of 0 gives an empty list, for which parse_with supplies the program name.
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return parse_cli(args);
}

// Writes by length, so the text is not cut at a zero byte. The status is handed back to the
// caller; the process is not ended here.
int emit_exit_request(const ExitRequest& request) {
  std::FILE* stream = request.stream == OutputStream::Stdout ? stdout : stderr;
  std::fwrite(request.text.data(), 1, request.text.size(), stream);
  std::fflush(stream);
  return request.status;
}

}  // namespace halvex::cli
