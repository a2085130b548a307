/*
 * Pairs a plain record for each `nucleus` subcommand with a `declaration` overload that names it
 * and ties its fields to command-line rows. The rows hold pointers to members, so a declaration
 * describes where values go without owning a record. NucleusCommands then carries the one chosen
 * record to dispatch.cpp, where the type of the held alternative selects the `nucleus_arm` to run.
 * Adding a subcommand therefore means a record, a declaration, an alternative in the variant and
 * an arm.
 */
#pragma once

// The `nucleus` group: starting a VEZERAR and talking to a running one. Each record with its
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

// `bind_mode` and `tcp_only` are two spellings of one choice. Both are kept raw here, and the
// dispatcher passes them together to `resolve_bind_mode`, handing on a single flag.
struct NucleusStartArgs {
  // The same default is spelled again in the `defaulted` row below; change both together, or a
  // record built in code will differ from what the help promises.
  std::string mode = "full";
  // Not an optional, because its row is `required`; the empty string is merely the state before a
  // value is stored.
  std::string node_id{};
  std::optional<std::string> family_id{};
  // An absent port stays distinct from port 0. The 16-bit type covers 0 to 65535.
  std::optional<std::uint16_t> port{};
  // Free text; the bind-mode resolution judges it.
  std::optional<std::string> bind_mode{};
  bool tcp_only = false;
  std::optional<std::string> bind{};
  bool operator==(const NucleusStartArgs&) const = default;
};

// The `std::type_identity` argument is an empty tag: it picks the overload by record type without
// a record having to be built first.
inline CommandDeclaration<NucleusStartArgs> declaration(std::type_identity<NucleusStartArgs>) {
  using R = NucleusStartArgs;
  using namespace rows;
  // `bind_mode` is written out through `declared` because it sets its own value name, MODE. The id
  // "port" is also referred to by text: `deprecated_tcp_only` names it in `requires_id`, so
  // renaming that row means changing shared_rows.hpp too.
  return {"start",
          "Start a VEZERAR, the vantle orchestrator",
          {defaulted(&R::mode, "mode", ValueKind::Text, "Deployment mode: tower|node|nest|full",
                     "full"),
           required(&R::node_id, "node_id", ValueKind::Text, "Node ID (required)"),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived),
           optional(&R::port, "port", ValueKind::Port,
                    "TCP port for Neural API (mobile/cross-gate orchestration, alongside UDS)"),
           declared(&R::bind_mode,
                    {.id = "bind_mode",
                     .kind = ValueKind::Text,
                     .presence = Presence::Optional,
                     .help = "Transport bind mode: uds_only | dual. Reads VANTLE_BIND_MODE env if "
                             "not specified. tcp_only: DEPRECATED \u2014 use dual instead. "
                             "Transport resolved by composition",
                     .value_name = "MODE"}),
           deprecated_tcp_only(&R::tcp_only),
           optional(&R::bind, "bind", ValueKind::Text, help_text::kBind)}};
}

// The dispatcher hands this record over whole to `run_nucleus_ingest`, so a new field needs no
// change in its arm.
struct NucleusIngestArgs {
  std::filesystem::path pseudospore_dir{};
  // Empty means the option was not given, which an empty path could not tell apart from a given
  // value.
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusIngestArgs&) const = default;
};

inline CommandDeclaration<NucleusIngestArgs> declaration(std::type_identity<NucleusIngestArgs>) {
  using R = NucleusIngestArgs;
  using namespace rows;
  // The `dry_run` row brings the short form `-n` with it, so no other row of this subcommand may
  // claim that letter.
  return {"ingest",
          "Ingest a pseudoSpore into VEZERAR via provenance trio",
          {positional(&R::pseudospore_dir, "pseudospore_dir", ValueKind::Path,
                      "Path to the pseudoSpore directory"),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDiscovered),
           dry_run(&R::dry_run, "Dry run (show what would happen)")}};
}

// Only the spore ID must be given; the other fields have a meaningful unset state, with `dry_run`
// off unless asked for.
struct NucleusEmitArgs {
  std::string spore_id{};
  std::optional<std::filesystem::path> output{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusEmitArgs&) const = default;
};

inline CommandDeclaration<NucleusEmitArgs> declaration(std::type_identity<NucleusEmitArgs>) {
  using R = NucleusEmitArgs;
  using namespace rows;
  // Two short letters are taken here: 'o' by the output row and 'n' by the shared `dry_run` row.
  return {"emit",
          "Emit a spore from VEZERAR (retrieve, package, sign)",
          {positional(&R::spore_id, "spore_id", ValueKind::Text, "Spore ID to emit"),
           optional(&R::output, "output", ValueKind::Path,
                    "Output directory for the emitted spore package", 'o'),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId),
           dry_run(&R::dry_run, "Dry run")}};
}

// The dispatcher passes these fields one by one to `run_nucleus_attach`, so a field added here has
// no effect until that arm forwards it.
struct NucleusAttachArgs {
  std::filesystem::path cell_graph{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusAttachArgs&) const = default;
};

inline CommandDeclaration<NucleusAttachArgs> declaration(std::type_identity<NucleusAttachArgs>) {
  using R = NucleusAttachArgs;
  using namespace rows;
  // Serves both as the short description and as the first paragraph of the long one, so the two
  // cannot drift apart. It points to a string literal, which outlives this call.
  constexpr const char* kAbout = "Attach a cell (garden/protist) to a running VEZERAR composition";
  // The `std::string` wrapper on the long text is needed: `kAbout` is a pointer, and adding a
  // literal to it directly would not compile. The literals after the plus sign are joined into one
  // before the addition.
  return {"attach",
          kAbout,
          {positional(&R::cell_graph, "cell_graph", ValueKind::Path,
                      "Path to the cell deploy graph TOML"),
           socket(&R::socket, help_text::kSocketDiscovered),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived),
           dry_run(&R::dry_run, "Dry run (validate and show plan without executing)")},
          std::string(kAbout) +
              "\n\n"
              "Validates that the VEZERAR is healthy, then executes the cell deploy graph "
              "which starts the cell vantles and registers them in the composition's "
              "capability registry. The cell graph handles health verification, vantle "
              "startup, and capability wiring."
              "\n\n"
              "Example: halvex nucleus attach graphs/hollimar_cell.toml halvex nucleus attach "
              "graphs/gantrey_cell.toml --dry-run"};
}

// Both fields may be absent, so a bare `nucleus stop` already gives a complete record.
struct NucleusStopArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusStopArgs&) const = default;
};

inline CommandDeclaration<NucleusStopArgs> declaration(std::type_identity<NucleusStopArgs>) {
  using R = NucleusStopArgs;
  using namespace rows;
  return {"stop",
          "Stop a running VEZERAR via remote lifecycle RPC",
          {socket(&R::socket, help_text::kSocketDiscovered),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived)}};
}

// Has the same fields as NucleusStopArgs but must remain its own type, since the type alone tells
// the two commands apart in the variant and in overload selection.
struct NucleusStatusArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusStatusArgs&) const = default;
};

inline CommandDeclaration<NucleusStatusArgs> declaration(std::type_identity<NucleusStatusArgs>) {
  using R = NucleusStatusArgs;
  using namespace rows;
  return {"status",
          "Query VEZERAR status via remote lifecycle RPC",
          {socket(&R::socket, help_text::kSocketDiscovered),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived)}};
}

// The manifest path is the one value without an unset state, matching its positional row.
struct NucleusDeployArgs {
  std::filesystem::path spore_file{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusDeployArgs&) const = default;
};

inline CommandDeclaration<NucleusDeployArgs> declaration(std::type_identity<NucleusDeployArgs>) {
  using R = NucleusDeployArgs;
  using namespace rows;
  return {
      "deploy",
      "Deploy a spore manifest to a running VEZERAR",
      {positional(&R::spore_file, "spore_file", ValueKind::Path, "Path to the spore manifest file"),
       socket(&R::socket, help_text::kSocketDiscovered),
       optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived)}};
}

struct NucleusUndeployArgs {
  // Optional here: the undeploy command itself refuses to run without it.
  std::optional<std::string> vantle{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusUndeployArgs&) const = default;
};

inline CommandDeclaration<NucleusUndeployArgs> declaration(
    std::type_identity<NucleusUndeployArgs>) {
  using R = NucleusUndeployArgs;
  using namespace rows;
  // The vantle name is an `optional` row and not a positional one, so leaving it out passes the
  // declaration and reaches the command as an empty optional.
  return {"undeploy",
          "Undeploy a vantle from a running VEZERAR (apoptosis)",
          {optional(&R::vantle, "vantle", ValueKind::Text, "Vantle name to undeploy"),
           socket(&R::socket, help_text::kSocketDiscovered),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived)}};
}

struct NucleusCommands {
  using Start = NucleusStartArgs;
  using Ingest = NucleusIngestArgs;
  using Emit = NucleusEmitArgs;
  using Attach = NucleusAttachArgs;
  using Stop = NucleusStopArgs;
  using Status = NucleusStatusArgs;
  using Deploy = NucleusDeployArgs;
  using Undeploy = NucleusUndeployArgs;
  // A default-constructed value holds the first alternative, Start, with mode "full" and an empty
  // node ID. Each alternative needs a matching `nucleus_arm`, or the visit in dispatch.cpp fails
  // to compile.
  std::variant<Start, Ingest, Emit, Attach, Stop, Status, Deploy, Undeploy> value;
  // Variants compare the held alternative first, then its fields: a Stop and a Status with the
  // same socket and family ID are unequal.
  bool operator==(const NucleusCommands&) const = default;
};

}  // namespace halvex::cli
