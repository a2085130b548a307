/*
 * Defines the nested commands of one group, each as a record of parsed values with an overload of
 * `declaration` that describes its arguments. The overloads are chosen by an empty
 * `std::type_identity` tag, so the description of a command can be fetched from its type without
 * making a record. The variant at the end gathers the records, and the one it holds after parsing
 * says which command was given. A new command needs a record, a declaration and a place in that
 * variant.
 */
#pragma once

// The `genome` group: building, composing, verifying and listing genomeBins. Each record with its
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

struct GenomeBuildArgs {
  // The two binaries are independent options: one, both or neither may be given, and the rows do
  // not tie them together.
  std::optional<std::filesystem::path> binary_x86_64{};
  std::optional<std::filesystem::path> binary_aarch64{};
  std::filesystem::path output{};
  std::optional<std::string> name{};
  // Kept as text, with no check of its form here. The same default stands in the declaration and
  // must match, so that the help shows what an absent option gives.
  std::string version = "1.0.0";
  std::optional<std::string> description{};
  bool operator==(const GenomeBuildArgs&) const = default;
};

inline CommandDeclaration<GenomeBuildArgs> declaration(std::type_identity<GenomeBuildArgs>) {
  using R = GenomeBuildArgs;
  using namespace rows;
  return {"build",
          "Build a new genomeBin from vantle binary",
          {optional(&R::binary_x86_64, "binary_x86_64", ValueKind::Path,
                    "Path to vantle binary (x86_64)"),
           optional(&R::binary_aarch64, "binary_aarch64", ValueKind::Path,
                    "Path to vantle binary (aarch64)"),
           required(&R::output, "output", ValueKind::Path, help_text::kOutputGenome, 'o'),
           optional(&R::name, "name", ValueKind::Text, "Genome name (defaults to binary filename)"),
           defaulted(&R::version, "version", ValueKind::Text, "Version", "1.0.0"),
           optional(&R::description, "description", ValueKind::Text, "Description")}};
}

struct GenomeComposeArgs {
  std::string name{};
  // A list argument, so several paths can be collected; the vector is empty until the parser adds
  // to it.
  std::vector<std::filesystem::path> genomes{};
  std::filesystem::path output{};
  bool operator==(const GenomeComposeArgs&) const = default;
};

// The `genomes` row is spelled out with `declared` because it sets the list presence along with a
// short name. The designated initialisers must follow the order in which the fields are declared,
// or the code does not compile.
inline CommandDeclaration<GenomeComposeArgs> declaration(std::type_identity<GenomeComposeArgs>) {
  using R = GenomeComposeArgs;
  using namespace rows;
  return {"compose",
          "Compose multiple genomes into an atomic",
          {required(&R::name, "name", ValueKind::Text,
                    "Atomic name (e.g., \"tower\", \"node\", \"nest\")", 'n'),
           declared(&R::genomes, {.id = "genomes",
                                  .kind = ValueKind::Path,
                                  .presence = Presence::List,
                                  .help = "Genome paths to compose",
                                  .short_name = 'g'}),
           required(&R::output, "output", ValueKind::Path, help_text::kOutputGenome, 'o')}};
}

struct GenomeVerifyArgs {
  std::filesystem::path path{};
  bool operator==(const GenomeVerifyArgs&) const = default;
};

inline CommandDeclaration<GenomeVerifyArgs> declaration(std::type_identity<GenomeVerifyArgs>) {
  return {
      "verify",
      "Verify a genomeBin",
      {rows::positional(&GenomeVerifyArgs::path, "path", ValueKind::Path, help_text::kGenomePath)}};
}

// Has the same shape as the record for `verify` but must stay a type of its own: the declaration
// overload and the variant alternative are both picked by type.
struct GenomeInfoArgs {
  std::filesystem::path path{};
  bool operator==(const GenomeInfoArgs&) const = default;
};

inline CommandDeclaration<GenomeInfoArgs> declaration(std::type_identity<GenomeInfoArgs>) {
  return {
      "info",
      "Show genomeBin info",
      {rows::positional(&GenomeInfoArgs::path, "path", ValueKind::Path, help_text::kGenomePath)}};
}

struct GenomeListArgs {
  std::filesystem::path directory = "verovorIre";
  bool operator==(const GenomeListArgs&) const = default;
};

// The argument is positional and has a default, so `list` alone gives `verovorIre` while `list
// out` gives `out`. The name appears in the member initialiser, the help text and the default
// value, and the three have to agree.
inline CommandDeclaration<GenomeListArgs> declaration(std::type_identity<GenomeListArgs>) {
  return {"list",
          "List genomeBins in a directory",
          {rows::declared(&GenomeListArgs::directory,
                          {.id = "directory",
                           .kind = ValueKind::Path,
                           .presence = Presence::Defaulted,
                           .help = "Directory to list (defaults to verovorIre/)",
                           .positional = true,
                           .default_value = "verovorIre"})}};
}

struct GenomeCommands {
  using Build = GenomeBuildArgs;
  using Compose = GenomeComposeArgs;
  using Verify = GenomeVerifyArgs;
  using Info = GenomeInfoArgs;
  using List = GenomeListArgs;
  // The order here is the help order. A default-made value holds the first alternative, an empty
  // `Build`, so it cannot stand for "no command given".
  std::variant<Build, Compose, Verify, Info, List> value;
  bool operator==(const GenomeCommands&) const = default;
};

}  // namespace halvex::cli
