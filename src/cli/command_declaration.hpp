#pragma once

// How a subcommand is declared: each of its options and positional arguments together with the
// member of its record that receives the value, so that one row says both what the command line
// accepts and where it goes. The command tree builds the command description from these rows and
// fills the records from them; nothing here knows CLI11.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::cli {

enum class ValueKind {
  Flag,  // no value; true when present
  Text,  // valid UTF-8
  Path,  // any bytes
  Port,  // decimal 0..65535
};

enum class Presence {
  Optional,   // absent gives none
  Required,   // absent is a usage error (an environment value satisfies it)
  Defaulted,  // absent gives `default_value`
  List,       // one value per occurrence, in command-line order
};

// One option or positional argument as declared.
struct ArgumentDecl {
  std::string id{};
  ValueKind kind = ValueKind::Text;
  Presence presence = Presence::Optional;
  std::string help{};
  char short_name = '\0';
  // Empty: the id with "_" replaced by "-" (ignored for positionals).
  std::string long_name{};
  // Empty: the id in upper case (ignored for flags).
  std::string value_name{};
  bool positional = false;
  std::string default_value{};
  // Variable read once, when the description is built.
  std::string env{};
  bool hidden = false;
  // Id of an option of the same command that must be present when this one is.
  std::string requires_id{};
};

// The member of `Record` that an argument's value goes to; its type says how the value is read.
template <typename Record>
using RecordField =
    std::variant<bool Record::*, std::string Record::*, std::optional<std::string> Record::*,
                 std::filesystem::path Record::*, std::optional<std::filesystem::path> Record::*,
                 std::optional<std::uint16_t> Record::*, std::vector<std::string> Record::*,
                 std::vector<std::filesystem::path> Record::*>;

template <typename Record>
struct Argument {
  ArgumentDecl decl;
  RecordField<Record> field;
};

// A subcommand that runs: its name, its about texts and its arguments in help order.
template <typename Record>
struct CommandDeclaration {
  std::string name;
  std::string about;
  std::vector<Argument<Record>> arguments{};
  std::string long_about{};
};

// A subcommand that only groups others: `Record::command.value` is the variant of its nested
// subcommands, each with a declaration of its own, listed in help order.
struct GroupDeclaration {
  std::string name;
  std::string about;
};

// Each record type has one `declaration(std::type_identity<Record>)`, found by argument-dependent
// lookup: a CommandDeclaration<Record> for a command, a GroupDeclaration for a group.
template <typename Record>
concept GroupRecord = requires(Record record) {
  record.command.value;
};

// ---- rows ------------------------------------------------------------------------------------

// The usual shapes of a row, kept in a namespace of their own so that their short names meet
// nothing else of the command line's.
namespace rows {

template <typename Record, typename T>
Argument<Record> flag(T Record::*field, const char* id, const char* help, char short_name = '\0') {
  return {{.id = id, .kind = ValueKind::Flag, .help = help, .short_name = short_name}, field};
}

// An option whose presence rule is given.
template <typename Record, typename T>
Argument<Record> option(T Record::*field, const char* id, ValueKind kind, Presence presence,
                        const char* help, char short_name = '\0') {
  return {{.id = id, .kind = kind, .presence = presence, .help = help, .short_name = short_name},
          field};
}

template <typename Record, typename T>
Argument<Record> optional(T Record::*field, const char* id, ValueKind kind, const char* help,
                          char short_name = '\0') {
  return option(field, id, kind, Presence::Optional, help, short_name);
}

template <typename Record, typename T>
Argument<Record> required(T Record::*field, const char* id, ValueKind kind, const char* help,
                          char short_name = '\0') {
  return option(field, id, kind, Presence::Required, help, short_name);
}

template <typename Record, typename T>
Argument<Record> defaulted(T Record::*field, const char* id, ValueKind kind, const char* help,
                           const char* value, char short_name = '\0') {
  Argument<Record> argument = option(field, id, kind, Presence::Defaulted, help, short_name);
  argument.decl.default_value = value;
  return argument;
}

template <typename Record, typename T>
Argument<Record> positional(T Record::*field, const char* id, ValueKind kind, const char* help) {
  return {
      {.id = id, .kind = kind, .presence = Presence::Required, .help = help, .positional = true},
      field};
}

// Any declaration, for the arguments the helpers above do not cover.
template <typename Record, typename T>
Argument<Record> declared(T Record::*field, ArgumentDecl decl) {
  return {std::move(decl), field};
}

template <typename Record>
Argument<Record> from_env(Argument<Record> argument, const char* variable) {
  argument.decl.env = variable;
  return argument;
}

}  // namespace rows
}  // namespace halvex::cli
