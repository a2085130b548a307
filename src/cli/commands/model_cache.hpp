/*
 * Defines the nested commands of one group as records with matching declarations, gathered in a
 * variant. Three of the commands take no arguments, so their records are empty and the type alone
 * carries the choice. The other two take positional arguments, which the parser writes through the
 * member pointers in their rows.
 */
#pragma once

// The `model-cache` group: the cached models across the mesh. Each record with its declaration
// (cli/command_declaration.hpp), in help order.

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

// An empty record still needs its own type: two values of it are equal by default, and the variant
// tells it from the other empty records by alternative.
struct ModelCacheImportHfArgs {
  bool operator==(const ModelCacheImportHfArgs&) const = default;
};

inline CommandDeclaration<ModelCacheImportHfArgs> declaration(
    std::type_identity<ModelCacheImportHfArgs>) {
  return {"import-hf", "Import all models from HuggingFace cache"};
}

struct ModelCacheListArgs {
  bool operator==(const ModelCacheListArgs&) const = default;
};

inline CommandDeclaration<ModelCacheListArgs> declaration(std::type_identity<ModelCacheListArgs>) {
  return {"list", "List all cached models"};
}

struct ModelCacheResolveArgs {
  // Held as text, not as a path, although an id may contain a slash, as in the example of the help
  // text.
  std::string model_id{};
  bool operator==(const ModelCacheResolveArgs&) const = default;
};

inline CommandDeclaration<ModelCacheResolveArgs> declaration(
    std::type_identity<ModelCacheResolveArgs>) {
  return {"resolve",
          "Resolve a model (check local, then mesh)",
          {rows::positional(&ModelCacheResolveArgs::model_id, "model_id", ValueKind::Text,
                            "Model ID (e.g., \"TinyLlama/TinyLlama-1.1B-Chat-v1.0\")")}};
}

struct ModelCacheRegisterArgs {
  std::string model_id{};
  std::filesystem::path path{};
  bool operator==(const ModelCacheRegisterArgs&) const = default;
};

// Both arguments are positional, so they are told apart by place and not by name: the id comes
// first, then the directory. Swapping the rows would change the command line users type.
inline CommandDeclaration<ModelCacheRegisterArgs> declaration(
    std::type_identity<ModelCacheRegisterArgs>) {
  using R = ModelCacheRegisterArgs;
  return {"register",
          "Register a model from a local path",
          {rows::positional(&R::model_id, "model_id", ValueKind::Text, "Model ID"),
           rows::positional(&R::path, "path", ValueKind::Path, "Path to model directory")}};
}

struct ModelCacheStatusArgs {
  bool operator==(const ModelCacheStatusArgs&) const = default;
};

inline CommandDeclaration<ModelCacheStatusArgs> declaration(
    std::type_identity<ModelCacheStatusArgs>) {
  return {"status", "Show model cache status"};
}

struct ModelCacheCommands {
  using ImportHf = ModelCacheImportHfArgs;
  using List = ModelCacheListArgs;
  using Resolve = ModelCacheResolveArgs;
  using Register = ModelCacheRegisterArgs;
  using Status = ModelCacheStatusArgs;
  // A default-made value holds `ImportHf`, so code must not read it as "nothing chosen"; it means
  // that command.
  std::variant<ImportHf, List, Resolve, Register, Status> value;
  bool operator==(const ModelCacheCommands&) const = default;
};

}  // namespace halvex::cli
