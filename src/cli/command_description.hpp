#pragma once

// The command description that the command line is parsed against: a CLI11 command tree plus what
// CLI11 does not keep for us (field ids, value names, value types, required arguments, defaults,
// captured environment values, long abouts, which commands are groups), the help and usage text
// rendered from it, and the checks that run after CLI11 has matched the arguments.
//
// CLI11 only splits and matches here. Defaults, environment fallbacks, required arguments and value
// checks are ours, so that an environment variable set to the empty text still satisfies a
// required option and a usage error names every missing argument at once.

#include "cli/command_declaration.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::cli {

// A declared argument with its resolved spellings and its CLI11 option.
struct ArgumentMeta {
  ArgumentDecl decl;
  std::string long_name;   // "--output"; empty for positionals
  std::string short_name;  // "-o" or empty
  std::string value_name;  // "OUTPUT"; empty for flags
  std::optional<std::string> env_value;
  bool global = false;
  CLI::Option* option = nullptr;
};

struct CommandMeta {
  std::string long_about;
  bool group = false;         // requires a nested subcommand; help when given nothing
  bool help_command = false;  // the `help` subcommand of a group
  bool top_level = false;
  // Text of the `-V`/`--version` flag; empty when the command has none.
  std::string version;
  CLI::Option* version_option = nullptr;
  std::vector<ArgumentMeta> arguments;  // in declaration order
};

// Help for `-h` (about) or for `--help` and the help subcommand (long about when there is one).
enum class HelpMode { Short, Long };

// A usage error: its message and the command whose usage follows it.
struct UsageError {
  std::string message;
  const CLI::App* command = nullptr;
};

class CommandDescription {
 public:
  CommandDescription(std::string name, std::string about);
  CommandDescription(const CommandDescription&) = delete;
  CommandDescription& operator=(const CommandDescription&) = delete;

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }

  CommandMeta& meta(const CLI::App* app) { return meta_[app]; }
  const CommandMeta& meta(const CLI::App* app) const;

  // The declared argument of `app` with this id, or null.
  const ArgumentMeta* find(const CLI::App* app, std::string_view id) const;

  // The selected commands from the top level down.
  std::vector<const CLI::App*> chain() const;

  // "halvex genome build": the names from the top level down, `bin_name` for the top level.
  std::string command_path(const CLI::App* app, std::string_view bin_name) const;
  // Help text of `app`; `bin_name` replaces the top-level name in usage lines.
  std::string help(const CLI::App* app, HelpMode mode, std::string_view bin_name) const;
  std::string usage(const CLI::App* app, std::string_view bin_name) const;
  // "error: ..." followed by the usage of the error's command and a hint, ending in a newline.
  std::string usage_error_text(const UsageError& error, std::string_view bin_name) const;

  // Translates a CLI11 parse error into our wording, for the deepest selected command.
  UsageError from_parse_error(const CLI::ParseError& error) const;

  // Value checks of the given arguments of one command: repeated options, flags given a value,
  // text that is not UTF-8, ports out of range.
  std::optional<UsageError> check_values(const CLI::App* app) const;
  // Every required argument of `app` without a value, and options whose companion is absent.
  std::optional<UsageError> check_required(const CLI::App* app) const;

  // Whether the argument got a value from the command line or its captured environment.
  bool has_value(const ArgumentMeta& argument) const;
  // The argument's single value: given, else from the environment, else its default, else none.
  std::optional<std::string> value(const ArgumentMeta& argument) const;
  // Every value given to the argument, in command-line order.
  std::vector<std::string> values(const ArgumentMeta& argument) const;

 private:
  friend class CommandBuilder;

  std::unique_ptr<CLI::App> root_;
  std::unordered_map<const CLI::App*, CommandMeta> meta_;
  // Declared on the top level and repeated on every command created after them.
  std::vector<ArgumentDecl> global_decls_;
};

// A handle on one command of a description while it is being built. Copies refer to the same
// command.
class CommandBuilder {
 public:
  CommandBuilder(CommandDescription& description, CLI::App* app)
      : description_(&description), app_(app) {}

  // A nested command, with the global options already on it.
  CommandBuilder subcommand(const std::string& name);
  CommandBuilder& about(const std::string& text);
  CommandBuilder& long_about(const std::string& text);
  CommandBuilder& arg(ArgumentDecl decl);
  // The options that every command of the tree accepts.
  CommandBuilder& global_arg(ArgumentDecl decl);
  // Requires a nested subcommand, shows help when given nothing, and adds the help subcommand.
  CommandBuilder& group();
  // Adds `-V`/`--version`, which prints `text`.
  CommandBuilder& version_flag(const std::string& text);

  CLI::App* app() const { return app_; }
  CommandDescription& description() const { return *description_; }

 private:
  CommandDescription* description_;
  CLI::App* app_;
};

}  // namespace halvex::cli
