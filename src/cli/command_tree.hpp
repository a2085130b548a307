#pragma once

// The parsed command line of the halvex executable: the global options and one record per
// subcommand, nested for the command groups. `parse_cli` builds the command description, parses
// the arguments against it and converts the result into these records, or says how the process
// must end instead (help, version, usage error).
//
// Every record is a plain value that owns its texts and paths. Texts are valid UTF-8; paths hold
// the argument's bytes unchanged. Optional values are empty when not given; the member
// initialisers below are the values an absent option gives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvex::cli {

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

struct GenomeComposeArgs {
  std::string name{};
  std::vector<std::filesystem::path> genomes{};
  std::filesystem::path output{};
  bool operator==(const GenomeComposeArgs&) const = default;
};

struct GenomeVerifyArgs {
  std::filesystem::path path{};
  bool operator==(const GenomeVerifyArgs&) const = default;
};

struct GenomeInfoArgs {
  std::filesystem::path path{};
  bool operator==(const GenomeInfoArgs&) const = default;
};

struct GenomeListArgs {
  std::filesystem::path directory = "verovorIre";
  bool operator==(const GenomeListArgs&) const = default;
};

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

struct GraphVerifyArgs {
  std::filesystem::path path{};
  bool operator==(const GraphVerifyArgs&) const = default;
};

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

// ---- model-cache -----------------------------------------------------------------------------

struct ModelCacheImportHfArgs {
  bool operator==(const ModelCacheImportHfArgs&) const = default;
};

struct ModelCacheListArgs {
  bool operator==(const ModelCacheListArgs&) const = default;
};

struct ModelCacheResolveArgs {
  std::string model_id{};
  bool operator==(const ModelCacheResolveArgs&) const = default;
};

struct ModelCacheRegisterArgs {
  std::string model_id{};
  std::filesystem::path path{};
  bool operator==(const ModelCacheRegisterArgs&) const = default;
};

struct ModelCacheStatusArgs {
  bool operator==(const ModelCacheStatusArgs&) const = default;
};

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

struct PlasmodiumGatesArgs {
  bool operator==(const PlasmodiumGatesArgs&) const = default;
};

struct PlasmodiumModelsArgs {
  bool operator==(const PlasmodiumModelsArgs&) const = default;
};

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

struct WendrakeBranchArgs {
  std::string session_id{};
  std::string branch_name{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeBranchArgs&) const = default;
};

struct WendrakeMergeArgs {
  std::string source_session{};
  std::string target_session{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeMergeArgs&) const = default;
};

struct WendrakeDiffArgs {
  std::string from{};
  std::string to{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const WendrakeDiffArgs&) const = default;
};

struct WendrakeStatusArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const WendrakeStatusArgs&) const = default;
};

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

struct NucleusIngestArgs {
  std::filesystem::path pseudospore_dir{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusIngestArgs&) const = default;
};

struct NucleusEmitArgs {
  std::string spore_id{};
  std::optional<std::filesystem::path> output{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusEmitArgs&) const = default;
};

struct NucleusAttachArgs {
  std::filesystem::path cell_graph{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const NucleusAttachArgs&) const = default;
};

struct NucleusStopArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusStopArgs&) const = default;
};

struct NucleusStatusArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusStatusArgs&) const = default;
};

struct NucleusDeployArgs {
  std::filesystem::path spore_file{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusDeployArgs&) const = default;
};

struct NucleusUndeployArgs {
  // Optional here: the undeploy command itself refuses to run without it.
  std::optional<std::string> vantle{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const NucleusUndeployArgs&) const = default;
};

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
class CommandBuilder;

// The complete command description, built afresh on each call.
std::unique_ptr<CommandDescription> cli_command();

// Adds every subcommand to the top-level command, in help order.
void add_subcommands(CommandBuilder& top);

// Parses the process arguments (`argv[0]` is the program path; its file name is the name shown
// in usage lines). Reads the environment fallbacks of `enroll` once, while building the command
// description. Writes nothing and never ends the process itself.
ParseOutcome parse_cli(int argc, const char* const* argv);

// The same, for arguments held as strings (program path first).
ParseOutcome parse_cli(const std::vector<std::string>& args);

// Writes the request's text to its stream and returns its status, for the caller to exit with.
int emit_exit_request(const ExitRequest& request);

}  // namespace halvex::cli
