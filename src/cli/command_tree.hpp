#pragma once

// The parsed command line of the halvex executable: the global options and one record per
// subcommand, nested for the command groups. `parse_cli` builds the command description, parses
// the arguments against it and converts the result into these records, or says how the process
// must end instead (help, version, usage error).
//
// Every record is a plain value that owns its texts and paths. Texts are valid UTF-8; paths hold
// the argument's bytes unchanged. Optional values are empty when not given; the member
// initialisers are the values an absent option gives. Beside each record, its `declaration` names
// the subcommand and binds each of its arguments to the member that receives it
// (cli/command_declaration.hpp); a group's declaration names it, and its nested commands are the
// alternatives of its variant, in help order. The groups' records live in cli/commands/, one file
// per group.

#include "cli/command_declaration.hpp"
#include "cli/commands/enroll.hpp"
#include "cli/commands/genome.hpp"
#include "cli/commands/graph.hpp"
#include "cli/commands/model_cache.hpp"
#include "cli/commands/nucleus.hpp"
#include "cli/commands/plasmodium.hpp"
#include "cli/commands/shared_rows.hpp"
#include "cli/commands/wendrake.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvex::cli {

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

inline CommandDeclaration<Commands::Cli> declaration(std::type_identity<Commands::Cli>) {
  return {"cli", "CLI mode - System management commands (default)"};
}

inline GroupDeclaration declaration(std::type_identity<Commands::Genome>) {
  return {"genome",
          "Genome mode - Build and manage genomeBins (self-extracting multi-arch binaries)"};
}

inline CommandDeclaration<Commands::NeuralApi> declaration(
    std::type_identity<Commands::NeuralApi>) {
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

inline CommandDeclaration<Commands::Deploy> declaration(std::type_identity<Commands::Deploy>) {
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

inline GroupDeclaration declaration(std::type_identity<Commands::Graph>) {
  return {"graph", "Graph operations - Sign and verify deployment graphs"};
}

inline CommandDeclaration<Commands::Api> declaration(std::type_identity<Commands::Api>) {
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

inline CommandDeclaration<Commands::VerifyLineage> declaration(
    std::type_identity<Commands::VerifyLineage>) {
  using R = Commands::VerifyLineage;
  using namespace rows;
  return {"verify-lineage",
          "Verify lineage - Validate genetic lineage",
          {positional(&R::path, "path", ValueKind::Path, "Path to verify"),
           flag(&R::detailed, "detailed", "Detailed output", 'd')}};
}

inline CommandDeclaration<Commands::Doctor> declaration(std::type_identity<Commands::Doctor>) {
  using R = Commands::Doctor;
  using namespace rows;
  return {
      "doctor",
      "Doctor mode - Health diagnostics",
      {flag(&R::detailed, "detailed", "Detailed diagnostics", 'd'),
       defaulted(&R::format, "format", ValueKind::Text, "Output format (text, json)", "text", 'f'),
       optional(&R::subsystem, "subsystem", ValueKind::Text, "Check specific subsystem", 's')}};
}

inline CommandDeclaration<Commands::Version> declaration(std::type_identity<Commands::Version>) {
  return {
      "version",
      "Version information",
      {rows::flag(&Commands::Version::detailed, "detailed", "Show detailed version info", 'd')}};
}

inline GroupDeclaration declaration(std::type_identity<Commands::ModelCache>) {
  return {"model-cache", "Model cache - Manage cached AI models across the mesh"};
}

inline GroupDeclaration declaration(std::type_identity<Commands::Daroruradu>) {
  return {"plasmodium", "Daroruradu - Over-VEZERAR collective view (slime mold coordination)"};
}

inline GroupDeclaration declaration(std::type_identity<Commands::Wendrake>) {
  return {"wendrake", "Wendrake - Emergent version control via provenance trio coordination"};
}

inline CommandDeclaration<Commands::Continuous> declaration(
    std::type_identity<Commands::Continuous>) {
  using R = Commands::Continuous;
  using namespace rows;
  return {"continuous",
          "Continuous mode - Run a continuous coordination graph (game loops, dashboards)",
          {positional(&R::graph, "graph", ValueKind::Path,
                      "Graph file path (must use coordination = \"continuous\")"),
           flag(&R::dry_run, "dry_run", "Dry run (show pipeline without executing)", 'n')}};
}

inline GroupDeclaration declaration(std::type_identity<Commands::Nucleus>) {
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

// The same with a description that cli_command built before, which may parse any number of
// command lines one after the other, each as a fresh description would; it reads the environment
// fallbacks only when it is built.
ParseOutcome parse_cli(CommandDescription& description, const std::vector<std::string>& args);

// Writes the request's text to its stream and returns its status, for the caller to exit with.
int emit_exit_request(const ExitRequest& request);

}  // namespace halvex::cli
