#pragma once

// The parsed command line of the halvex executable: the global options and one record per
// subcommand, nested for the command groups. `parse_cli` builds the command description, parses
// the arguments against it and converts the result into these records, or says how the process
// must end instead (help, version, usage error).
//
// Every record is a plain value that owns its texts and paths. Texts are valid UTF-8; paths hold
// the argument's bytes unchanged. Optional values are empty when not given; the member
// initialisers below are the values an absent option gives. Beside each record, its `spec` names
// the subcommand and binds each of its arguments to the member that receives it
// (cli/command_spec.hpp); a group's spec names it, and its nested commands are the alternatives
// of its variant, in help order.

#include "cli/command_spec.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvex::cli {

// Help texts that several subcommands share.
namespace help_text {
inline constexpr const char* kBind =
    "TCP bind address (default: 127.0.0.1). Use 0.0.0.0 for all interfaces";
inline constexpr const char* kGraphToml = "Path to the graph TOML file";
inline constexpr const char* kGenomePath = "Path to genomeBin";
inline constexpr const char* kOutputGenome = "Output genomeBin path";
inline constexpr const char* kSocket = "Neural API Unix socket path";
inline constexpr const char* kSocketDiscovered =
    "Neural API Unix socket path (auto-discovered if not specified)";
inline constexpr const char* kFamilyId = "Family ID";
inline constexpr const char* kFamilyIdDerived =
    "Family ID (auto-derived from .family.seed if not specified)";
inline constexpr const char* kFamilyIdDiscovered =
    "Family ID (auto-discovered from .family.seed if not specified)";
}  // namespace help_text

namespace rows {

// The socket and dry-run options of the commands that talk to a running server.
template <typename Record, typename T>
Argument<Record> socket(T Record::*field, const char* help) {
  return optional(field, "socket", ValueKind::Path, help);
}

template <typename Record>
Argument<Record> dry_run(bool Record::*field, const char* help) {
  return flag(field, "dry_run", help, 'n');
}

// The hidden, deprecated `--tcp-only` switch of `neural-api` and `nucleus start`; it needs
// `--port`.
template <typename Record>
Argument<Record> deprecated_tcp_only(bool Record::*field) {
  return declared(
      field, {.id = "tcp_only",
              .kind = ValueKind::Flag,
              .help = "DEPRECATED: use --bind-mode dual. Transport resolved by atomic composition",
              .hidden = true,
              .requires_id = "port"});
}

}  // namespace rows

// ---- genome ----------------------------------------------------------------------------------

struct GenomeBuildArgs {
  std::optional<std::filesystem::path> binary_x86_64{};
  std::optional<std::filesystem::path> binary_aarch64{};
  std::filesystem::path output{};
  std::optional<std::string> name{};
  std::string version = "1.0.0";
  std::optional<std::string> description{};
  bool operator==(const GenomeBuildArgs&) const = default;
};

inline CommandSpec<GenomeBuildArgs> spec(std::type_identity<GenomeBuildArgs>) {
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
  std::vector<std::filesystem::path> genomes{};
  std::filesystem::path output{};
  bool operator==(const GenomeComposeArgs&) const = default;
};

inline CommandSpec<GenomeComposeArgs> spec(std::type_identity<GenomeComposeArgs>) {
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

inline CommandSpec<GenomeVerifyArgs> spec(std::type_identity<GenomeVerifyArgs>) {
  return {
      "verify",
      "Verify a genomeBin",
      {rows::positional(&GenomeVerifyArgs::path, "path", ValueKind::Path, help_text::kGenomePath)}};
}

struct GenomeInfoArgs {
  std::filesystem::path path{};
  bool operator==(const GenomeInfoArgs&) const = default;
};

inline CommandSpec<GenomeInfoArgs> spec(std::type_identity<GenomeInfoArgs>) {
  return {
      "info",
      "Show genomeBin info",
      {rows::positional(&GenomeInfoArgs::path, "path", ValueKind::Path, help_text::kGenomePath)}};
}

struct GenomeListArgs {
  std::filesystem::path directory = "verovorIre";
  bool operator==(const GenomeListArgs&) const = default;
};

inline CommandSpec<GenomeListArgs> spec(std::type_identity<GenomeListArgs>) {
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
  std::variant<Build, Compose, Verify, Info, List> value;
  bool operator==(const GenomeCommands&) const = default;
};

// ---- graph -----------------------------------------------------------------------------------

struct GraphSignArgs {
  std::filesystem::path path{};
  bool operator==(const GraphSignArgs&) const = default;
};

inline CommandSpec<GraphSignArgs> spec(std::type_identity<GraphSignArgs>) {
  return {"sign",
          "Sign a graph TOML via FerRox delegation",
          {rows::positional(&GraphSignArgs::path, "path", ValueKind::Path, help_text::kGraphToml)}};
}

struct GraphVerifyArgs {
  std::filesystem::path path{};
  bool operator==(const GraphVerifyArgs&) const = default;
};

inline CommandSpec<GraphVerifyArgs> spec(std::type_identity<GraphVerifyArgs>) {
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
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const GraphExecuteArgs&) const = default;
};

inline CommandSpec<GraphExecuteArgs> spec(std::type_identity<GraphExecuteArgs>) {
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
  std::variant<Sign, Verify, Execute> value;
  bool operator==(const GraphCommands&) const = default;
};

// ---- enroll ----------------------------------------------------------------------------------

struct EnrollArgs {
  std::string family_id{};
  std::string node_id{};
  std::optional<std::string> device_id{};
  std::filesystem::path family_seed = ".family.seed";
  std::filesystem::path lineage_seed = ".lineage.seed";
  // Spelled `--security-provider-socket` on the command line.
  std::optional<std::string> security_socket{};
  bool force = false;
  bool operator==(const EnrollArgs&) const = default;
};

inline CommandSpec<EnrollArgs> spec(std::type_identity<EnrollArgs>) {
  using R = EnrollArgs;
  using namespace rows;
  Argument<R> security_socket = optional(&R::security_socket, "security_socket", ValueKind::Text,
                                         "Security provider socket path (for seed derivation)");
  security_socket.decl.long_name = "security-provider-socket";
  return {"enroll",
          "Enroll device - Derive unique lineage seed from family root",
          {from_env(required(&R::family_id, "family_id", ValueKind::Text,
                             "Family ID (e.g., \"1894e909e454\")"),
                    "FAMILY_ID"),
           from_env(required(&R::node_id, "node_id", ValueKind::Text,
                             "Node ID - human-friendly name (e.g., \"tower\", \"pixel8a\")"),
                    "NODE_ID"),
           from_env(optional(&R::device_id, "device_id", ValueKind::Text,
                             "Device ID - unique hardware identifier Defaults to "
                             "/etc/machine-id content or generated UUID"),
                    "DEVICE_ID"),
           defaulted(&R::family_seed, "family_seed", ValueKind::Path, "Path to family seed file",
                     ".family.seed"),
           defaulted(&R::lineage_seed, "lineage_seed", ValueKind::Path,
                     "Path to output lineage seed file", ".lineage.seed"),
           from_env(std::move(security_socket), "SECURITY_PROVIDER_SOCKET"),
           flag(&R::force, "force", "Force re-enrollment even if lineage already exists")}};
}

// ---- model-cache -----------------------------------------------------------------------------

struct ModelCacheImportHfArgs {
  bool operator==(const ModelCacheImportHfArgs&) const = default;
};

inline CommandSpec<ModelCacheImportHfArgs> spec(std::type_identity<ModelCacheImportHfArgs>) {
  return {"import-hf", "Import all models from HuggingFace cache"};
}

struct ModelCacheListArgs {
  bool operator==(const ModelCacheListArgs&) const = default;
};

inline CommandSpec<ModelCacheListArgs> spec(std::type_identity<ModelCacheListArgs>) {
  return {"list", "List all cached models"};
}

struct ModelCacheResolveArgs {
  std::string model_id{};
  bool operator==(const ModelCacheResolveArgs&) const = default;
};

inline CommandSpec<ModelCacheResolveArgs> spec(std::type_identity<ModelCacheResolveArgs>) {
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

inline CommandSpec<ModelCacheRegisterArgs> spec(std::type_identity<ModelCacheRegisterArgs>) {
  using R = ModelCacheRegisterArgs;
  return {"register",
          "Register a model from a local path",
          {rows::positional(&R::model_id, "model_id", ValueKind::Text, "Model ID"),
           rows::positional(&R::path, "path", ValueKind::Path, "Path to model directory")}};
}

struct ModelCacheStatusArgs {
  bool operator==(const ModelCacheStatusArgs&) const = default;
};

inline CommandSpec<ModelCacheStatusArgs> spec(std::type_identity<ModelCacheStatusArgs>) {
  return {"status", "Show model cache status"};
}

struct ModelCacheCommands {
  using ImportHf = ModelCacheImportHfArgs;
  using List = ModelCacheListArgs;
  using Resolve = ModelCacheResolveArgs;
  using Register = ModelCacheRegisterArgs;
  using Status = ModelCacheStatusArgs;
  std::variant<ImportHf, List, Resolve, Register, Status> value;
  bool operator==(const ModelCacheCommands&) const = default;
};

// ---- plasmodium ------------------------------------------------------------------------------

struct PlasmodiumStatusArgs {
  bool operator==(const PlasmodiumStatusArgs&) const = default;
};

inline CommandSpec<PlasmodiumStatusArgs> spec(std::type_identity<PlasmodiumStatusArgs>) {
  return {"status", "Show collective status of all bonded gates"};
}

struct PlasmodiumGatesArgs {
  bool operator==(const PlasmodiumGatesArgs&) const = default;
};

inline CommandSpec<PlasmodiumGatesArgs> spec(std::type_identity<PlasmodiumGatesArgs>) {
  return {"gates", "List all gates with hardware details"};
}

struct PlasmodiumModelsArgs {
  bool operator==(const PlasmodiumModelsArgs&) const = default;
};

inline CommandSpec<PlasmodiumModelsArgs> spec(std::type_identity<PlasmodiumModelsArgs>) {
  return {"models", "Aggregate model caches across all gates"};
}

struct PlasmodiumCommands {
  using Status = PlasmodiumStatusArgs;
  using Gates = PlasmodiumGatesArgs;
  using Models = PlasmodiumModelsArgs;
  std::variant<Status, Gates, Models> value;
  bool operator==(const PlasmodiumCommands&) const = default;
};

// ---- wendrake --------------------------------------------------------------------------------

struct WendrakeCommitArgs {
  std::string session_id{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeCommitArgs&) const = default;
};

inline CommandSpec<WendrakeCommitArgs> spec(std::type_identity<WendrakeCommitArgs>) {
  using R = WendrakeCommitArgs;
  using namespace rows;
  return {
      "commit",
      "Commit a session (dehydrate + sign + store + commit + attribute)",
      {required(&R::session_id, "session_id", ValueKind::Text, "Provenance session ID to commit"),
       required(&R::agent_did, "agent_did", ValueKind::Text, "Agent DID performing the commit"),
       socket(&R::socket, help_text::kSocket),
       optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDiscovered),
       dry_run(&R::dry_run, "Dry run (show what would happen)")}};
}

struct WendrakeBranchArgs {
  std::string session_id{};
  std::string branch_name{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeBranchArgs&) const = default;
};

inline CommandSpec<WendrakeBranchArgs> spec(std::type_identity<WendrakeBranchArgs>) {
  using R = WendrakeBranchArgs;
  using namespace rows;
  return {
      "branch",
      "Create a branch from a session",
      {required(&R::session_id, "session_id", ValueKind::Text, "Source session ID to branch from"),
       required(&R::branch_name, "branch_name", ValueKind::Text, "Name for the new branch"),
       required(&R::agent_did, "agent_did", ValueKind::Text, "Agent DID performing the branch"),
       socket(&R::socket, help_text::kSocket),
       optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId),
       dry_run(&R::dry_run, "Dry run")}};
}

struct WendrakeMergeArgs {
  std::string source_session{};
  std::string target_session{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeMergeArgs&) const = default;
};

inline CommandSpec<WendrakeMergeArgs> spec(std::type_identity<WendrakeMergeArgs>) {
  using R = WendrakeMergeArgs;
  using namespace rows;
  return {"merge",
          "Merge two sessions",
          {required(&R::source_session, "source_session", ValueKind::Text,
                    "Source session ID (branch to merge from)"),
           required(&R::target_session, "target_session", ValueKind::Text,
                    "Target session ID (branch to merge into)"),
           required(&R::agent_did, "agent_did", ValueKind::Text, "Agent DID performing the merge"),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId),
           dry_run(&R::dry_run, "Dry run")}};
}

struct WendrakeDiffArgs {
  std::string from{};
  std::string to{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const WendrakeDiffArgs&) const = default;
};

inline CommandSpec<WendrakeDiffArgs> spec(std::type_identity<WendrakeDiffArgs>) {
  using R = WendrakeDiffArgs;
  using namespace rows;
  return {"diff",
          "Diff between two commits",
          {required(&R::from, "from", ValueKind::Text, "First commit reference"),
           required(&R::to, "to", ValueKind::Text, "Second commit reference"),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId)}};
}

struct WendrakeStatusArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const WendrakeStatusArgs&) const = default;
};

inline CommandSpec<WendrakeStatusArgs> spec(std::type_identity<WendrakeStatusArgs>) {
  using R = WendrakeStatusArgs;
  using namespace rows;
  return {"status",
          "Show status of the provenance trio",
          {socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId)}};
}

struct WendrakeCommands {
  using Commit = WendrakeCommitArgs;
  using Branch = WendrakeBranchArgs;
  using Merge = WendrakeMergeArgs;
  using Diff = WendrakeDiffArgs;
  using Status = WendrakeStatusArgs;
  std::variant<Commit, Branch, Merge, Diff, Status> value;
  bool operator==(const WendrakeCommands&) const = default;
};

// ---- nucleus ---------------------------------------------------------------------------------

struct NucleusStartArgs {
  std::string mode = "full";
  std::string node_id{};
  std::optional<std::string> family_id{};
  std::optional<std::uint16_t> port{};
  // Free text; the bind-mode resolution judges it.
  std::optional<std::string> bind_mode{};
  bool tcp_only = false;
  std::optional<std::string> bind{};
  bool operator==(const NucleusStartArgs&) const = default;
};

inline CommandSpec<NucleusStartArgs> spec(std::type_identity<NucleusStartArgs>) {
  using R = NucleusStartArgs;
  using namespace rows;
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

struct NucleusIngestArgs {
  std::filesystem::path pseudospore_dir{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusIngestArgs&) const = default;
};

inline CommandSpec<NucleusIngestArgs> spec(std::type_identity<NucleusIngestArgs>) {
  using R = NucleusIngestArgs;
  using namespace rows;
  return {"ingest",
          "Ingest a pseudoSpore into VEZERAR via provenance trio",
          {positional(&R::pseudospore_dir, "pseudospore_dir", ValueKind::Path,
                      "Path to the pseudoSpore directory"),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDiscovered),
           dry_run(&R::dry_run, "Dry run (show what would happen)")}};
}

struct NucleusEmitArgs {
  std::string spore_id{};
  std::optional<std::filesystem::path> output{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusEmitArgs&) const = default;
};

inline CommandSpec<NucleusEmitArgs> spec(std::type_identity<NucleusEmitArgs>) {
  using R = NucleusEmitArgs;
  using namespace rows;
  return {"emit",
          "Emit a spore from VEZERAR (retrieve, package, sign)",
          {positional(&R::spore_id, "spore_id", ValueKind::Text, "Spore ID to emit"),
           optional(&R::output, "output", ValueKind::Path,
                    "Output directory for the emitted spore package", 'o'),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId),
           dry_run(&R::dry_run, "Dry run")}};
}

struct NucleusAttachArgs {
  std::filesystem::path cell_graph{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusAttachArgs&) const = default;
};

inline CommandSpec<NucleusAttachArgs> spec(std::type_identity<NucleusAttachArgs>) {
  using R = NucleusAttachArgs;
  using namespace rows;
  constexpr const char* kAbout = "Attach a cell (garden/protist) to a running VEZERAR composition";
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

struct NucleusStopArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusStopArgs&) const = default;
};

inline CommandSpec<NucleusStopArgs> spec(std::type_identity<NucleusStopArgs>) {
  using R = NucleusStopArgs;
  using namespace rows;
  return {"stop",
          "Stop a running VEZERAR via remote lifecycle RPC",
          {socket(&R::socket, help_text::kSocketDiscovered),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived)}};
}

struct NucleusStatusArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusStatusArgs&) const = default;
};

inline CommandSpec<NucleusStatusArgs> spec(std::type_identity<NucleusStatusArgs>) {
  using R = NucleusStatusArgs;
  using namespace rows;
  return {"status",
          "Query VEZERAR status via remote lifecycle RPC",
          {socket(&R::socket, help_text::kSocketDiscovered),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDerived)}};
}

struct NucleusDeployArgs {
  std::filesystem::path spore_file{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusDeployArgs&) const = default;
};

inline CommandSpec<NucleusDeployArgs> spec(std::type_identity<NucleusDeployArgs>) {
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

inline CommandSpec<NucleusUndeployArgs> spec(std::type_identity<NucleusUndeployArgs>) {
  using R = NucleusUndeployArgs;
  using namespace rows;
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
  std::variant<Start, Ingest, Emit, Attach, Stop, Status, Deploy, Undeploy> value;
  bool operator==(const NucleusCommands&) const = default;
};

// ---- top level -------------------------------------------------------------------------------

// One alternative per subcommand, in the order the help lists them.
struct Commands {
  struct Cli {
    bool operator==(const Cli&) const = default;
  };
  struct Genome {
    GenomeCommands command{};
    bool operator==(const Genome&) const = default;
  };
  struct NeuralApi {
    std::filesystem::path graphs_dir = "graphs";
    std::optional<std::string> family_id{};
    std::optional<std::filesystem::path> socket{};
    std::optional<std::uint16_t> port{};
    // Free text; the bind-mode resolution judges it.
    std::optional<std::string> bind_mode{};
    bool tcp_only = false;
    std::optional<std::string> bind{};
    bool zrqn_optional = false;
    bool operator==(const NeuralApi&) const = default;
  };
  struct Deploy {
    std::filesystem::path graph{};
    bool validate_only = false;
    bool dry_run = false;
    bool skip_signature_check = false;
    bool operator==(const Deploy&) const = default;
  };
  struct Graph {
    GraphCommands command{};
    bool operator==(const Graph&) const = default;
  };
  struct Api {
    std::optional<std::uint16_t> port{};
    std::optional<std::filesystem::path> socket{};
    std::optional<std::string> bind{};
    bool unix_only = false;
    bool operator==(const Api&) const = default;
  };
  struct VerifyLineage {
    std::filesystem::path path{};
    bool detailed = false;
    bool operator==(const VerifyLineage&) const = default;
  };
  struct Doctor {
    bool detailed = false;
    std::string format = "text";
    std::optional<std::string> subsystem{};
    bool operator==(const Doctor&) const = default;
  };
  struct Version {
    bool detailed = false;
    bool operator==(const Version&) const = default;
  };
  using Enroll = EnrollArgs;
  struct ModelCache {
    ModelCacheCommands command{};
    bool operator==(const ModelCache&) const = default;
  };
  // The `plasmodium` subcommand.
  struct Daroruradu {
    PlasmodiumCommands command{};
    bool operator==(const Daroruradu&) const = default;
  };
  struct Wendrake {
    WendrakeCommands command{};
    bool operator==(const Wendrake&) const = default;
  };
  struct Continuous {
    std::filesystem::path graph{};
    bool dry_run = false;
    bool operator==(const Continuous&) const = default;
  };
  struct Nucleus {
    NucleusCommands command{};
    bool operator==(const Nucleus&) const = default;
  };

  std::variant<Cli, Genome, NeuralApi, Deploy, Graph, Api, VerifyLineage, Doctor, Version, Enroll,
               ModelCache, Daroruradu, Wendrake, Continuous, Nucleus>
      value;
  bool operator==(const Commands&) const = default;
};

inline CommandSpec<Commands::Cli> spec(std::type_identity<Commands::Cli>) {
  return {"cli", "CLI mode - System management commands (default)"};
}

inline GroupSpec spec(std::type_identity<Commands::Genome>) {
  return {"genome",
          "Genome mode - Build and manage genomeBins (self-extracting multi-arch binaries)"};
}

inline CommandSpec<Commands::NeuralApi> spec(std::type_identity<Commands::NeuralApi>) {
  using R = Commands::NeuralApi;
  using namespace rows;
  constexpr const char* kAbout =
      "Neural API server mode (DEPRECATED: use `halvex api` or `halvex nucleus` instead)";
  return {
      "neural-api",
      kAbout,
      {defaulted(&R::graphs_dir, "graphs_dir", ValueKind::Path, "Graphs directory", "graphs"),
       optional(&R::family_id, "family_id", ValueKind::Text,
                "Family ID (auto-discovered from .family.seed or env if not specified)"),
       optional(&R::socket, "socket", ValueKind::Path, "Unix socket path"),
       optional(&R::port, "port", ValueKind::Port,
                "TCP port for mobile/cross-gate orchestration (alongside UDS by default)"),
       declared(&R::bind_mode,
                {.id = "bind_mode",
                 .kind = ValueKind::Text,
                 .presence = Presence::Optional,
                 .help = "Transport bind mode: uds_only | dual. Reads VANTLE_BIND_MODE env if "
                         "not specified. dual: UDS primary + TCP alongside (recommended for "
                         "cross-gate access). uds_only: UDS only (default). tcp_only: "
                         "DEPRECATED \u2014 use dual instead. Transport resolved by composition",
                 .value_name = "MODE"}),
       deprecated_tcp_only(&R::tcp_only),
       optional(&R::bind, "bind", ValueKind::Text, help_text::kBind),
       flag(&R::zrqn_optional, "zrqn_optional",
            "Disable ZRQN enforcement for unauthenticated JSON-RPC clients. Auto-inferred "
            "when bind-mode is tcp_only (legacy) or dual with external peers")},
      std::string(kAbout) +
          "\n\nBoth `api` and `nucleus` modes now include the Neural API automatically "
          "(G22). This standalone mode is kept for backward compatibility but will be "
          "removed."};
}

inline CommandSpec<Commands::Deploy> spec(std::type_identity<Commands::Deploy>) {
  using R = Commands::Deploy;
  using namespace rows;
  return {"deploy",
          "Deploy mode - Execute deployment graph",
          {positional(&R::graph, "graph", ValueKind::Path, "Graph file path"),
           flag(&R::validate_only, "validate_only", "Validate only (don't execute)"),
           flag(&R::dry_run, "dry_run", "Dry run (show what would happen)", 'n'),
           flag(&R::skip_signature_check, "skip_signature_check",
                "Skip signature verification (development only)")}};
}

inline GroupSpec spec(std::type_identity<Commands::Graph>) {
  return {"graph", "Graph operations - Sign and verify deployment graphs"};
}

inline CommandSpec<Commands::Api> spec(std::type_identity<Commands::Api>) {
  using R = Commands::Api;
  using namespace rows;
  return {"api",
          "API server mode - HTTP/WebSocket API",
          {optional(&R::port, "port", ValueKind::Port, "Port to bind (HTTP mode)", 'p'),
           optional(&R::socket, "socket", ValueKind::Path,
                    "Unix socket path (Unix socket mode, preferred)"),
           optional(&R::bind, "bind", ValueKind::Text, help_text::kBind),
           flag(&R::unix_only, "unix_only", "Disable HTTP, Unix socket only")}};
}

inline CommandSpec<Commands::VerifyLineage> spec(std::type_identity<Commands::VerifyLineage>) {
  using R = Commands::VerifyLineage;
  using namespace rows;
  return {"verify-lineage",
          "Verify lineage - Validate genetic lineage",
          {positional(&R::path, "path", ValueKind::Path, "Path to verify"),
           flag(&R::detailed, "detailed", "Detailed output", 'd')}};
}

inline CommandSpec<Commands::Doctor> spec(std::type_identity<Commands::Doctor>) {
  using R = Commands::Doctor;
  using namespace rows;
  return {
      "doctor",
      "Doctor mode - Health diagnostics",
      {flag(&R::detailed, "detailed", "Detailed diagnostics", 'd'),
       defaulted(&R::format, "format", ValueKind::Text, "Output format (text, json)", "text", 'f'),
       optional(&R::subsystem, "subsystem", ValueKind::Text, "Check specific subsystem", 's')}};
}

inline CommandSpec<Commands::Version> spec(std::type_identity<Commands::Version>) {
  return {
      "version",
      "Version information",
      {rows::flag(&Commands::Version::detailed, "detailed", "Show detailed version info", 'd')}};
}

inline GroupSpec spec(std::type_identity<Commands::ModelCache>) {
  return {"model-cache", "Model cache - Manage cached AI models across the mesh"};
}

inline GroupSpec spec(std::type_identity<Commands::Daroruradu>) {
  return {"plasmodium", "Daroruradu - Over-VEZERAR collective view (slime mold coordination)"};
}

inline GroupSpec spec(std::type_identity<Commands::Wendrake>) {
  return {"wendrake", "Wendrake - Emergent version control via provenance trio coordination"};
}

inline CommandSpec<Commands::Continuous> spec(std::type_identity<Commands::Continuous>) {
  using R = Commands::Continuous;
  using namespace rows;
  return {"continuous",
          "Continuous mode - Run a continuous coordination graph (game loops, dashboards)",
          {positional(&R::graph, "graph", ValueKind::Path,
                      "Graph file path (must use coordination = \"continuous\")"),
           flag(&R::dry_run, "dry_run", "Dry run (show pipeline without executing)", 'n')}};
}

inline GroupSpec spec(std::type_identity<Commands::Nucleus>) {
  return {"nucleus", "VEZERAR - Start, ingest, and emit spores"};
}

// The parsed command line.
struct Cli {
  bool verbose = false;
  std::string log_level = "info";
  Commands command{};
  bool operator==(const Cli&) const = default;
};

// Where the text of an exit request goes.
enum class OutputStream { Stdout, Stderr };

// The command line asked for the process to end before any mode runs: help or version (status 0,
// standard output) or a usage error (status 2, standard error). `text` ends with a newline.
struct ExitRequest {
  int status = 0;
  OutputStream stream = OutputStream::Stdout;
  std::string text{};
};

using ParseOutcome = std::variant<Cli, ExitRequest>;

class CommandDescription;  // cli/command_description.hpp

// The complete command description, built afresh on each call.
std::unique_ptr<CommandDescription> cli_command();

// Parses the process arguments (`argv[0]` is the program path; its file name is the name shown
// in usage lines). Reads the environment fallbacks of `enroll` once, while building the command
// description. Writes nothing and never ends the process itself.
ParseOutcome parse_cli(int argc, const char* const* argv);

// The same, for arguments held as strings (program path first).
ParseOutcome parse_cli(const std::vector<std::string>& args);

// Writes the request's text to its stream and returns its status, for the caller to exit with.
int emit_exit_request(const ExitRequest& request);

}  // namespace halvex::cli
