/*
 * Declares subcommands that take no arguments of their own, so the type of an empty record is all
 * that says which one was chosen. The dispatcher makes the same collective query for each of them
 * and passes PlasmodiumCommands to `plasmodium_output` along with the result.
 */
#pragma once

// The `plasmodium` group: the collective view over the bonded gates. Each record with its
// declaration (cli/command_declaration.hpp), in help order.

#include "cli/command_declaration.hpp"
#include "cli/commands/shared_rows.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvex::cli {

// With no members, two of these records compare equal whenever they meet.
struct PlasmodiumStatusArgs {
  bool operator==(const PlasmodiumStatusArgs&) const = default;
};

inline CommandDeclaration<PlasmodiumStatusArgs> declaration(
    std::type_identity<PlasmodiumStatusArgs>) {
  // No rows are listed, so the declaration's argument list keeps its default.
  return {"status", "Show collective status of all bonded gates"};
}

struct PlasmodiumGatesArgs {
  bool operator==(const PlasmodiumGatesArgs&) const = default;
};

inline CommandDeclaration<PlasmodiumGatesArgs> declaration(
    std::type_identity<PlasmodiumGatesArgs>) {
  return {"gates", "List all gates with hardware details"};
}

struct PlasmodiumModelsArgs {
  bool operator==(const PlasmodiumModelsArgs&) const = default;
};

inline CommandDeclaration<PlasmodiumModelsArgs> declaration(
    std::type_identity<PlasmodiumModelsArgs>) {
  return {"models", "Aggregate model caches across all gates"};
}

struct PlasmodiumCommands {
  using Status = PlasmodiumStatusArgs;
  using Gates = PlasmodiumGatesArgs;
  using Models = PlasmodiumModelsArgs;
  // Status comes first and is thus what a default-constructed value holds.
  std::variant<Status, Gates, Models> value;
  bool operator==(const PlasmodiumCommands&) const = default;
};

}  // namespace halvex::cli
