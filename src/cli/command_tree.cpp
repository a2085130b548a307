#include "cli/command_tree.hpp"

#include "cli/command_description.hpp"
#include "cli/subcommand_builders.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace halvex::cli {
namespace {

constexpr const char* kProgramName = "halvex";
constexpr const char* kVersionLine = "halvex 4.57.0";
constexpr const char* kAbout = "\U0001F9E0 halvex Universal Nucleus & Orchestrator";
constexpr const char* kLongAbout =
    "halvex: Self-evolving ecosystem coordinator with RizUdo architecture";

// ---- construction ----------------------------------------------------------------------------

ArgumentDecl flag(const char* id, const char* help, char short_name = '\0') {
  return {.id = id, .kind = ValueKind::Flag, .help = help, .short_name = short_name};
}

ArgumentDecl optional(const char* id, ValueKind kind, const char* help, char short_name = '\0') {
  return {.id = id,
          .kind = kind,
          .presence = Presence::Optional,
          .help = help,
          .short_name = short_name};
}

ArgumentDecl required(const char* id, ValueKind kind, const char* help, char short_name = '\0') {
  return {.id = id,
          .kind = kind,
          .presence = Presence::Required,
          .help = help,
          .short_name = short_name};
}

ArgumentDecl defaulted(const char* id, ValueKind kind, const char* help, const char* value,
                       char short_name = '\0') {
  return {.id = id,
          .kind = kind,
          .presence = Presence::Defaulted,
          .help = help,
          .short_name = short_name,
          .default_value = value};
}

ArgumentDecl positional(const char* id, ValueKind kind, const char* help) {
  return {.id = id, .kind = kind, .presence = Presence::Required, .help = help, .positional = true};
}

ArgumentDecl from_env(ArgumentDecl decl, const char* variable) {
  decl.env = variable;
  return decl;
}

constexpr const char* kBindHelp =
    "TCP bind address (default: 127.0.0.1). Use 0.0.0.0 for all interfaces";
constexpr const char* kGraphTomlHelp = "Path to the graph TOML file";
constexpr const char* kGenomePathHelp = "Path to genomeBin";
constexpr const char* kOutputGenomeHelp = "Output genomeBin path";

void add_genome(CommandBuilder& top) {
  CommandBuilder genome = top.subcommand("genome");
  genome.subcommand("build")
      .arg(optional("binary_x86_64", ValueKind::Path, "Path to vantle binary (x86_64)"))
      .arg(optional("binary_aarch64", ValueKind::Path, "Path to vantle binary (aarch64)"))
      .arg(required("output", ValueKind::Path, kOutputGenomeHelp, 'o'))
      .arg(optional("name", ValueKind::Text, "Genome name (defaults to binary filename)"))
      .arg(defaulted("version", ValueKind::Text, "Version", "1.0.0"))
      .arg(optional("description", ValueKind::Text, "Description"))
      .about("Build a new genomeBin from vantle binary");
  genome.subcommand("compose")
      .arg(required("name", ValueKind::Text, "Atomic name (e.g., \"tower\", \"node\", \"nest\")",
                    'n'))
      .arg({.id = "genomes",
            .kind = ValueKind::Path,
            .presence = Presence::List,
            .help = "Genome paths to compose",
            .short_name = 'g'})
      .arg(required("output", ValueKind::Path, kOutputGenomeHelp, 'o'))
      .about("Compose multiple genomes into an atomic");
  genome.subcommand("verify")
      .arg(positional("path", ValueKind::Path, kGenomePathHelp))
      .about("Verify a genomeBin");
  genome.subcommand("info")
      .arg(positional("path", ValueKind::Path, kGenomePathHelp))
      .about("Show genomeBin info");
  genome.subcommand("list")
      .arg({.id = "directory",
            .kind = ValueKind::Path,
            .presence = Presence::Defaulted,
            .help = "Directory to list (defaults to verovorIre/)",
            .positional = true,
            .default_value = "verovorIre"})
      .about("List genomeBins in a directory");
  genome.group().about(
      "Genome mode - Build and manage genomeBins (self-extracting multi-arch binaries)");
}

void add_neural_api(CommandBuilder& top) {
  constexpr const char* kAboutLine =
      "Neural API server mode (DEPRECATED: use `halvex api` or `halvex nucleus` instead)";
  top.subcommand("neural-api")
      .arg(defaulted("graphs_dir", ValueKind::Path, "Graphs directory", "graphs"))
      .arg(optional("family_id", ValueKind::Text,
                    "Family ID (auto-discovered from .family.seed or env if not specified)"))
      .arg(optional("socket", ValueKind::Path, "Unix socket path"))
      .arg(optional("port", ValueKind::Port,
                    "TCP port for mobile/cross-gate orchestration (alongside UDS by default)"))
      .arg({.id = "bind_mode",
            .kind = ValueKind::Text,
            .presence = Presence::Optional,
            .help = "Transport bind mode: uds_only | dual. Reads VANTLE_BIND_MODE env if not "
                    "specified. dual: UDS primary + TCP alongside (recommended for cross-gate "
                    "access). uds_only: UDS only (default). tcp_only: DEPRECATED \u2014 use dual "
                    "instead. Transport resolved by composition",
            .value_name = "MODE"})
      .arg(deprecated_tcp_only_flag())
      .arg(optional("bind", ValueKind::Text, kBindHelp))
      .arg(flag("zrqn_optional",
                "Disable ZRQN enforcement for unauthenticated JSON-RPC clients. Auto-inferred "
                "when bind-mode is tcp_only (legacy) or dual with external peers"))
      .about(kAboutLine)
      .long_about(std::string(kAboutLine) +
                  "\n\nBoth `api` and `nucleus` modes now include the Neural API automatically "
                  "(G22). This standalone mode is kept for backward compatibility but will be "
                  "removed.");
}

void add_graph(CommandBuilder& top) {
  CommandBuilder graph = top.subcommand("graph");
  graph.subcommand("sign")
      .arg(positional("path", ValueKind::Path, kGraphTomlHelp))
      .about("Sign a graph TOML via FerRox delegation");
  graph.subcommand("verify")
      .arg(positional("path", ValueKind::Path, kGraphTomlHelp))
      .about("Verify a graph's integrity (content hash + signature)");
  graph.subcommand("execute")
      .arg(positional("graph", ValueKind::Text,
                      "Path to the graph TOML file (or graph ID from the graphs directory)"))
      .arg({.id = "params",
            .kind = ValueKind::Text,
            .presence = Presence::List,
            .help = "Parameters as key=value pairs (e.g. --param SESSION_ID=abc123)",
            .long_name = "param",
            .value_name = "KEY=VALUE"})
      .arg(optional("socket", ValueKind::Path,
                    "Neural API socket path (auto-discovered from family if not set)"))
      .arg(optional("family_id", ValueKind::Text, "Family ID"))
      .arg(flag("dry_run", "Dry run \u2014 show what would be sent without executing", 'n'))
      .about("Execute a graph TOML against the live Neural API server");
  graph.group().about("Graph operations - Sign and verify deployment graphs");
}

void add_enroll(CommandBuilder& top) {
  ArgumentDecl security_socket = optional("security_socket", ValueKind::Text,
                                          "Security provider socket path (for seed derivation)");
  security_socket.long_name = "security-provider-socket";
  top.subcommand("enroll")
      .arg(from_env(required("family_id", ValueKind::Text, "Family ID (e.g., \"1894e909e454\")"),
                    "FAMILY_ID"))
      .arg(from_env(required("node_id", ValueKind::Text,
                             "Node ID - human-friendly name (e.g., \"tower\", \"pixel8a\")"),
                    "NODE_ID"))
      .arg(from_env(optional("device_id", ValueKind::Text,
                             "Device ID - unique hardware identifier Defaults to "
                             "/etc/machine-id content or generated UUID"),
                    "DEVICE_ID"))
      .arg(defaulted("family_seed", ValueKind::Path, "Path to family seed file", ".family.seed"))
      .arg(defaulted("lineage_seed", ValueKind::Path, "Path to output lineage seed file",
                     ".lineage.seed"))
      .arg(from_env(std::move(security_socket), "SECURITY_PROVIDER_SOCKET"))
      .arg(flag("force", "Force re-enrollment even if lineage already exists"))
      .about("Enroll device - Derive unique lineage seed from family root");
}

void add_model_cache(CommandBuilder& top) {
  CommandBuilder model_cache = top.subcommand("model-cache");
  model_cache.subcommand("import-hf").about("Import all models from HuggingFace cache");
  model_cache.subcommand("list").about("List all cached models");
  model_cache.subcommand("resolve")
      .arg(positional("model_id", ValueKind::Text,
                      "Model ID (e.g., \"TinyLlama/TinyLlama-1.1B-Chat-v1.0\")"))
      .about("Resolve a model (check local, then mesh)");
  model_cache.subcommand("register")
      .arg(positional("model_id", ValueKind::Text, "Model ID"))
      .arg(positional("path", ValueKind::Path, "Path to model directory"))
      .about("Register a model from a local path");
  model_cache.subcommand("status").about("Show model cache status");
  model_cache.group().about("Model cache - Manage cached AI models across the mesh");
}

void add_plasmodium(CommandBuilder& top) {
  CommandBuilder plasmodium = top.subcommand("plasmodium");
  plasmodium.subcommand("status").about("Show collective status of all bonded gates");
  plasmodium.subcommand("gates").about("List all gates with hardware details");
  plasmodium.subcommand("models").about("Aggregate model caches across all gates");
  plasmodium.group().about("Daroruradu - Over-VEZERAR collective view (slime mold coordination)");
}

// ---- conversion ------------------------------------------------------------------------------

// A conversion that finds the description and the records disagreeing; rendered like a usage
// error. It cannot happen once the checks of the description have passed.
struct ConversionFailure {
  std::string message;
};

[[noreturn]] void fail_missing(std::string_view id) {
  throw ConversionFailure{"the following required argument was not provided: " + std::string(id)};
}

// Reads the fields of one selected command by id.
class Fields {
 public:
  Fields(const CommandDescription& description, const CLI::App* app)
      : description_(description), app_(app) {}

  bool flag(std::string_view id) const { return argument(id).option->count() > 0; }

  std::string text(std::string_view id) const {
    auto value = description_.value(argument(id));
    if (!value) {
      fail_missing(id);
    }
    return std::move(*value);
  }

  std::optional<std::string> optional_text(std::string_view id) const {
    return description_.value(argument(id));
  }

  std::filesystem::path path(std::string_view id) const { return text(id); }

  std::optional<std::filesystem::path> optional_path(std::string_view id) const {
    auto value = optional_text(id);
    if (!value) {
      return std::nullopt;
    }
    return std::filesystem::path(std::move(*value));
  }

  std::optional<std::uint16_t> optional_port(std::string_view id) const {
    auto value = optional_text(id);
    if (!value) {
      return std::nullopt;
    }
    // The description has checked the text: decimal digits, at most 65535.
    return static_cast<std::uint16_t>(std::stoul(*value));
  }

  std::vector<std::string> texts(std::string_view id) const {
    return description_.values(argument(id));
  }

  std::vector<std::filesystem::path> paths(std::string_view id) const {
    std::vector<std::filesystem::path> out;
    for (auto& value : texts(id)) {
      out.emplace_back(std::move(value));
    }
    return out;
  }

 private:
  const ArgumentMeta& argument(std::string_view id) const {
    const ArgumentMeta* found = description_.find(app_, id);
    if (found == nullptr) {
      fail_missing(id);
    }
    return *found;
  }

  const CommandDescription& description_;
  const CLI::App* app_;
};

// Builds the variant whose name matches the selected command at `level` of the chain (1 for the
// subcommands of the top level, 2 for those of a group).
template <typename Variant>
using Converter = std::function<Variant(const Fields&)>;

template <typename Variant>
Variant select(const CommandDescription& description, const std::vector<const CLI::App*>& chain,
               std::size_t level,
               const std::vector<std::pair<std::string_view, Converter<Variant>>>& table) {
  if (level >= chain.size()) {
    throw ConversionFailure{"a subcommand is required but one was not provided"};
  }
  const std::string& name = chain[level]->get_name();
  for (const auto& [candidate, convert] : table) {
    if (candidate == name) {
      return convert(Fields(description, chain[level]));
    }
  }
  throw ConversionFailure{"the subcommand '" + name + "' wasn't recognized"};
}

Commands convert_commands(const CommandDescription& d, const std::vector<const CLI::App*>& chain) {
  using V = decltype(Commands::value);

  auto genome = [&](const Fields&) -> V {
    using G = decltype(GenomeCommands::value);
    G value = select<G>(
        d, chain, 2,
        {{"build",
          [](const Fields& f) -> G {
            return GenomeBuildArgs{f.optional_path("binary_x86_64"),
                                   f.optional_path("binary_aarch64"),
                                   f.path("output"),
                                   f.optional_text("name"),
                                   f.text("version"),
                                   f.optional_text("description")};
          }},
         {"compose",
          [](const Fields& f) -> G {
            return GenomeComposeArgs{f.text("name"), f.paths("genomes"), f.path("output")};
          }},
         {"verify", [](const Fields& f) -> G { return GenomeVerifyArgs{f.path("path")}; }},
         {"info", [](const Fields& f) -> G { return GenomeInfoArgs{f.path("path")}; }},
         {"list", [](const Fields& f) -> G { return GenomeListArgs{f.path("directory")}; }}});
    return Commands::Genome{GenomeCommands{std::move(value)}};
  };

  auto graph = [&](const Fields&) -> V {
    using G = decltype(GraphCommands::value);
    G value = select<G>(
        d, chain, 2,
        {{"sign", [](const Fields& f) -> G { return GraphCommands::Sign{f.path("path")}; }},
         {"verify", [](const Fields& f) -> G { return GraphCommands::Verify{f.path("path")}; }},
         {"execute", [](const Fields& f) -> G {
            return GraphCommands::Execute{f.text("graph"), f.texts("params"),
                                          f.optional_path("socket"), f.optional_text("family_id"),
                                          f.flag("dry_run")};
          }}});
    return Commands::Graph{GraphCommands{std::move(value)}};
  };

  auto model_cache = [&](const Fields&) -> V {
    using M = decltype(ModelCacheCommands::value);
    M value = select<M>(
        d, chain, 2,
        {{"import-hf", [](const Fields&) -> M { return ModelCacheCommands::ImportHf{}; }},
         {"list", [](const Fields&) -> M { return ModelCacheCommands::List{}; }},
         {"resolve",
          [](const Fields& f) -> M { return ModelCacheCommands::Resolve{f.text("model_id")}; }},
         {"register",
          [](const Fields& f) -> M {
            return ModelCacheCommands::Register{f.text("model_id"), f.path("path")};
          }},
         {"status", [](const Fields&) -> M { return ModelCacheCommands::Status{}; }}});
    return Commands::ModelCache{ModelCacheCommands{std::move(value)}};
  };

  auto plasmodium = [&](const Fields&) -> V {
    using P = decltype(PlasmodiumCommands::value);
    P value =
        select<P>(d, chain, 2,
                  {{"status", [](const Fields&) -> P { return PlasmodiumCommands::Status{}; }},
                   {"gates", [](const Fields&) -> P { return PlasmodiumCommands::Gates{}; }},
                   {"models", [](const Fields&) -> P { return PlasmodiumCommands::Models{}; }}});
    return Commands::Daroruradu{PlasmodiumCommands{std::move(value)}};
  };

  auto wendrake = [&](const Fields&) -> V {
    using W = decltype(WendrakeCommands::value);
    W value = select<W>(
        d, chain, 2,
        {{"commit",
          [](const Fields& f) -> W {
            return WendrakeCommands::Commit{f.text("session_id"), f.text("agent_did"),
                                            f.optional_path("socket"), f.optional_text("family_id"),
                                            f.flag("dry_run")};
          }},
         {"branch",
          [](const Fields& f) -> W {
            return WendrakeCommands::Branch{f.text("session_id"),         f.text("branch_name"),
                                            f.text("agent_did"),          f.optional_path("socket"),
                                            f.optional_text("family_id"), f.flag("dry_run")};
          }},
         {"merge",
          [](const Fields& f) -> W {
            return WendrakeCommands::Merge{f.text("source_session"),     f.text("target_session"),
                                           f.text("agent_did"),          f.optional_path("socket"),
                                           f.optional_text("family_id"), f.flag("dry_run")};
          }},
         {"diff",
          [](const Fields& f) -> W {
            return WendrakeCommands::Diff{f.text("from"), f.text("to"), f.optional_path("socket"),
                                          f.optional_text("family_id")};
          }},
         {"status", [](const Fields& f) -> W {
            return WendrakeCommands::Status{f.optional_path("socket"),
                                            f.optional_text("family_id")};
          }}});
    return Commands::Wendrake{WendrakeCommands{std::move(value)}};
  };

  auto nucleus = [&](const Fields&) -> V {
    using N = decltype(NucleusCommands::value);
    N value = select<N>(
        d, chain, 2,
        {{"start",
          [](const Fields& f) -> N {
            return NucleusCommands::Start{f.text("mode"),
                                          f.text("node_id"),
                                          f.optional_text("family_id"),
                                          f.optional_port("port"),
                                          f.optional_text("bind_mode"),
                                          f.flag("tcp_only"),
                                          f.optional_text("bind")};
          }},
         {"ingest",
          [](const Fields& f) -> N {
            return NucleusCommands::Ingest{f.path("pseudospore_dir"), f.optional_path("socket"),
                                           f.optional_text("family_id"), f.flag("dry_run")};
          }},
         {"emit",
          [](const Fields& f) -> N {
            return NucleusCommands::Emit{f.text("spore_id"), f.optional_path("output"),
                                         f.optional_path("socket"), f.optional_text("family_id"),
                                         f.flag("dry_run")};
          }},
         {"attach",
          [](const Fields& f) -> N {
            return NucleusCommands::Attach{f.path("cell_graph"), f.optional_path("socket"),
                                           f.optional_text("family_id"), f.flag("dry_run")};
          }},
         {"stop",
          [](const Fields& f) -> N {
            return NucleusCommands::Stop{f.optional_path("socket"), f.optional_text("family_id")};
          }},
         {"status",
          [](const Fields& f) -> N {
            return NucleusCommands::Status{f.optional_path("socket"), f.optional_text("family_id")};
          }},
         {"deploy",
          [](const Fields& f) -> N {
            return NucleusCommands::Deploy{f.path("spore_file"), f.optional_path("socket"),
                                           f.optional_text("family_id")};
          }},
         {"undeploy", [](const Fields& f) -> N {
            return NucleusCommands::Undeploy{f.optional_text("vantle"), f.optional_path("socket"),
                                             f.optional_text("family_id")};
          }}});
    return Commands::Nucleus{NucleusCommands{std::move(value)}};
  };

  V value = select<V>(
      d, chain, 1,
      {{"cli", [](const Fields&) -> V { return Commands::Cli{}; }},
       {"genome", genome},
       {"neural-api",
        [](const Fields& f) -> V {
          return Commands::NeuralApi{f.path("graphs_dir"),         f.optional_text("family_id"),
                                     f.optional_path("socket"),    f.optional_port("port"),
                                     f.optional_text("bind_mode"), f.flag("tcp_only"),
                                     f.optional_text("bind"),      f.flag("zrqn_optional")};
        }},
       {"deploy",
        [](const Fields& f) -> V {
          return Commands::Deploy{f.path("graph"), f.flag("validate_only"), f.flag("dry_run"),
                                  f.flag("skip_signature_check")};
        }},
       {"graph", graph},
       {"api",
        [](const Fields& f) -> V {
          return Commands::Api{f.optional_port("port"), f.optional_path("socket"),
                               f.optional_text("bind"), f.flag("unix_only")};
        }},
       {"verify-lineage",
        [](const Fields& f) -> V {
          return Commands::VerifyLineage{f.path("path"), f.flag("detailed")};
        }},
       {"doctor",
        [](const Fields& f) -> V {
          return Commands::Doctor{f.flag("detailed"), f.text("format"),
                                  f.optional_text("subsystem")};
        }},
       {"version", [](const Fields& f) -> V { return Commands::Version{f.flag("detailed")}; }},
       {"enroll",
        [](const Fields& f) -> V {
          return EnrollArgs{
              f.text("family_id"),   f.text("node_id"),      f.optional_text("device_id"),
              f.path("family_seed"), f.path("lineage_seed"), f.optional_text("security_socket"),
              f.flag("force")};
        }},
       {"model-cache", model_cache},
       {"plasmodium", plasmodium},
       {"wendrake", wendrake},
       {"continuous",
        [](const Fields& f) -> V {
          return Commands::Continuous{f.path("graph"), f.flag("dry_run")};
        }},
       {"nucleus", nucleus}});
  return Commands{std::move(value)};
}

// ---- parsing ---------------------------------------------------------------------------------

std::string program_file_name(const std::vector<std::string>& args) {
  if (args.empty()) {
    return kProgramName;
  }
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? kProgramName : name;
}

ExitRequest usage_exit(std::string text) {
  return ExitRequest{2, OutputStream::Stderr, std::move(text)};
}

ExitRequest output_exit(std::string text) {
  return ExitRequest{0, OutputStream::Stdout, std::move(text)};
}

// The help subcommand: help for the command named by its arguments, starting at its parent.
ParseOutcome help_command(const CommandDescription& d, const CLI::App* help,
                          const std::string& bin) {
  const CLI::App* target = help->get_parent();
  for (const std::string& name : d.values(d.meta(help).arguments.front())) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) {
        next = sub;
      }
    }
    if (next == nullptr) {
      return usage_exit(d.usage_error_text({"unrecognized subcommand '" + name + "'", help}, bin));
    }
    target = next;
  }
  return output_exit(d.help(target, HelpMode::Long, bin));
}

// The global options may be given once anywhere along the chain of selected commands.
std::optional<UsageError> check_global_repeats(const CommandDescription& d,
                                               const std::vector<const CLI::App*>& chain) {
  for (const char* id : {"verbose", "log_level"}) {
    std::size_t count = 0;
    for (const CLI::App* app : chain) {
      if (const ArgumentMeta* argument = d.find(app, id); argument != nullptr) {
        count += argument->option->count();
        if (count > 1) {
          std::string name = argument->long_name;
          if (argument->decl.kind != ValueKind::Flag) {
            name += " <" + argument->value_name + ">";
          }
          return UsageError{"the argument '" + name + "' cannot be used multiple times", app};
        }
      }
    }
  }
  return std::nullopt;
}

// Whether any argument of the command was given on the command line.
bool given_anything(const CommandDescription& d, const CLI::App* app) {
  for (const auto& argument : d.meta(app).arguments) {
    if (argument.option->count() > 0) {
      return true;
    }
  }
  return false;
}

ParseOutcome parse_with(CommandDescription& d, const std::vector<std::string>& args) {
  const std::string bin = program_file_name(args);
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  if (args.empty()) {
    argv.push_back(kProgramName);
  }
  for (const auto& arg : args) {
    argv.push_back(arg.c_str());
  }

  try {
    d.root().parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success&) {
    // A help flag: which command asked for help is found below.
  } catch (const CLI::ParseError& error) {
    return usage_exit(d.usage_error_text(d.from_parse_error(error), bin));
  }

  const auto chain = d.chain();

  // `-h` or `--help` anywhere: help of the outermost command that was asked for it.
  for (const CLI::App* app : chain) {
    const bool long_help = app->get_help_all_ptr() != nullptr && app->get_help_all_ptr()->count();
    const bool short_help = app->get_help_ptr() != nullptr && app->get_help_ptr()->count();
    if (long_help || short_help) {
      return output_exit(d.help(app, long_help ? HelpMode::Long : HelpMode::Short, bin));
    }
  }
  if (const CLI::Option* version = d.meta(chain.front()).version_option;
      version != nullptr && version->count() > 0) {
    return output_exit(d.meta(chain.front()).version + "\n");
  }
  if (d.meta(chain.back()).help_command) {
    return help_command(d, chain.back(), bin);
  }

  for (const CLI::App* app : chain) {
    if (auto error = d.check_values(app)) {
      return usage_exit(d.usage_error_text(*error, bin));
    }
  }
  if (auto error = check_global_repeats(d, chain)) {
    return usage_exit(d.usage_error_text(*error, bin));
  }

  const CLI::App* last = chain.back();
  if (d.meta(last).group) {
    const bool nothing = last == &d.root() ? argv.size() <= 1 : !given_anything(d, last);
    if (nothing) {
      return usage_exit(d.help(last, HelpMode::Short, bin));
    }
    std::string names;
    for (const CLI::App* sub : last->get_subcommands([](const CLI::App*) { return true; })) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return usage_exit(d.usage_error_text(
        {"'" + d.command_path(last, bin) +
             "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]",
         last},
        bin));
  }
  for (const CLI::App* app : chain) {
    if (auto error = d.check_required(app)) {
      return usage_exit(d.usage_error_text(*error, bin));
    }
  }

  try {
    Cli cli;
    for (const CLI::App* app : chain) {
      const Fields fields(d, app);
      cli.verbose = cli.verbose || fields.flag("verbose");
      if (const ArgumentMeta* level = d.find(app, "log_level"); level && level->option->count()) {
        cli.log_level = fields.text("log_level");
      }
    }
    cli.command = convert_commands(d, chain);
    return cli;
  } catch (const ConversionFailure& failure) {
    return usage_exit(d.usage_error_text({failure.message, &d.root()}, bin));
  }
}

}  // namespace

std::unique_ptr<CommandDescription> cli_command() {
  auto description = std::make_unique<CommandDescription>(kProgramName, kAbout);
  CommandBuilder top(*description, &description->root());
  top.long_about(kLongAbout)
      .version_flag(kVersionLine)
      .global_arg({.id = "verbose",
                   .kind = ValueKind::Flag,
                   .help = "Enable verbose logging",
                   .short_name = 'v'})
      .global_arg({.id = "log_level",
                   .kind = ValueKind::Text,
                   .presence = Presence::Defaulted,
                   .help = "Log level (trace, debug, info, warn, error)",
                   .default_value = "info"});
  add_subcommands(top);
  top.group();
  return description;
}

void add_subcommands(CommandBuilder& top) {
  top.subcommand("cli").about("CLI mode - System management commands (default)");
  add_genome(top);
  add_neural_api(top);
  top.subcommand("deploy")
      .arg(positional("graph", ValueKind::Path, "Graph file path"))
      .arg(flag("validate_only", "Validate only (don't execute)"))
      .arg(flag("dry_run", "Dry run (show what would happen)", 'n'))
      .arg(flag("skip_signature_check", "Skip signature verification (development only)"))
      .about("Deploy mode - Execute deployment graph");
  add_graph(top);

  top.subcommand("api")
      .arg(optional("port", ValueKind::Port, "Port to bind (HTTP mode)", 'p'))
      .arg(optional("socket", ValueKind::Path, "Unix socket path (Unix socket mode, preferred)"))
      .arg(optional("bind", ValueKind::Text, kBindHelp))
      .arg(flag("unix_only", "Disable HTTP, Unix socket only"))
      .about("API server mode - HTTP/WebSocket API");
  top.subcommand("verify-lineage")
      .arg(positional("path", ValueKind::Path, "Path to verify"))
      .arg(flag("detailed", "Detailed output", 'd'))
      .about("Verify lineage - Validate genetic lineage");
  top.subcommand("doctor")
      .arg(flag("detailed", "Detailed diagnostics", 'd'))
      .arg(defaulted("format", ValueKind::Text, "Output format (text, json)", "text", 'f'))
      .arg(optional("subsystem", ValueKind::Text, "Check specific subsystem", 's'))
      .about("Doctor mode - Health diagnostics");
  top.subcommand("version")
      .arg(flag("detailed", "Show detailed version info", 'd'))
      .about("Version information");
  add_enroll(top);
  add_model_cache(top);
  add_plasmodium(top);
  add_wendrake_subcommands(top.subcommand("wendrake"))
      .group()
      .about("Wendrake - Emergent version control via provenance trio coordination");
  top.subcommand("continuous")
      .arg(positional("graph", ValueKind::Path,
                      "Graph file path (must use coordination = \"continuous\")"))
      .arg(flag("dry_run", "Dry run (show pipeline without executing)", 'n'))
      .about("Continuous mode - Run a continuous coordination graph (game loops, dashboards)");
  add_nucleus_subcommands(top.subcommand("nucleus"))
      .group()
      .about("VEZERAR - Start, ingest, and emit spores");
}

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  auto description = cli_command();
  return parse_with(*description, args);
}

ParseOutcome parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return parse_cli(args);
}

int emit_exit_request(const ExitRequest& request) {
  std::FILE* stream = request.stream == OutputStream::Stdout ? stdout : stderr;
  std::fwrite(request.text.data(), 1, request.text.size(), stream);
  std::fflush(stream);
  return request.status;
}

}  // namespace halvex::cli
