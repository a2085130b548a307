/*
 * Defines three nested commands that work on deployment graphs, each as a record with a matching
 * `declaration`. Two of them take a single graph file path, while the third also takes parameters,
 * a socket, a family id and a dry-run switch. The parser fills one record through the member
 * pointers in its rows, and the variant at the end carries it to the caller.
 */
#pragma once

// The `graph` group: signing, verifying and executing deployment graphs. Each record with its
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

struct GraphSignArgs {
  std::filesystem::path path{};
  bool operator==(const GraphSignArgs&) const = default;
};

inline CommandDeclaration<GraphSignArgs> declaration(std::type_identity<GraphSignArgs>) {
  return {"sign",
          "Sign a graph TOML via Ferrox delegation",
          {rows::positional(&GraphSignArgs::path, "path", ValueKind::Path, help_text::kGraphToml)}};
}

struct GraphVerifyArgs {
  std::filesystem::path path{};
  bool operator==(const GraphVerifyArgs&) const = default;
};

inline CommandDeclaration<GraphVerifyArgs> declaration(std::type_identity<GraphVerifyArgs>) {
  return {
      "verify",
      "Verify a graph's integrity (content hash + signature)",
      {rows::positional(&GraphVerifyArgs::path, "path", ValueKind::Path, help_text::kGraphToml)}};
}

struct GraphExecuteArgs {
  // A graph file path or a graph id from the graphs directory, hence text.
  std::string graph{};
  // Each `--param` occurrence as given, in command-line order; not split at "=".
  std::vector<std::string> params{};
  // Empty when the option is not given; the discovery mentioned in the help text does not happen
  // in this record.
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const GraphExecuteArgs&) const = default;
};

// The `params` row sets its long name because the option is spelled in the singular, once per
// pair, while the id is plural. For example, `--param A=1 --param A=2` leaves two entries, `A=1`
// and `A=2`, so a repeated key is not merged here.
inline CommandDeclaration<GraphExecuteArgs> declaration(std::type_identity<GraphExecuteArgs>) {
  using R = GraphExecuteArgs;
  using namespace rows;
  return {"execute",
          "Execute a graph TOML against the live Neural API server",
          {positional(&R::graph, "graph", ValueKind::Text,
                      "Path to the graph TOML file (or graph ID from the graphs directory)"),
           declared(&R::params,
                    {.id = "params",
                     .kind = ValueKind::Text,
                     .presence = Presence::List,
                     .help = "Parameters as key=value pairs (e.g. --param SESSION_ID=abc123)",
                     .long_name = "param",
                     .value_name = "KEY=VALUE"}),
           optional(&R::socket, "socket", ValueKind::Path,
                    "Neural API socket path (auto-discovered from family if not set)"),
           optional(&R::family_id, "family_id", ValueKind::Text, "Family ID"),
           flag(&R::dry_run, "dry_run", "Dry run \u2014 show what would be sent without executing",
                'n')}};
}

struct GraphCommands {
  using Sign = GraphSignArgs;
  using Verify = GraphVerifyArgs;
  using Execute = GraphExecuteArgs;
  // Comparison looks at the alternative first and then at its members, so `Sign` and `Verify` with
  // the same path are not equal.
  std::variant<Sign, Verify, Execute> value;
  bool operator==(const GraphCommands&) const = default;
};

}  // namespace halvex::cli
