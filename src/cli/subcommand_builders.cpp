/*
 * Declares the nested subcommands of two command groups; nothing here parses input or runs a
 * command. Each add function takes its group by value, attaches one chain of options and an about
 * text per subcommand, and returns that same object. Small helpers produce the recurring option
 * declarations, so an option keeps its kind and presence wherever it appears and mostly varies in
 * its help. The order of the blocks is the order of the help, so moving a block moves its entry.
 */
#include "cli/subcommand_builders.hpp"

namespace halvex::cli {
namespace {

// Designated initialisers have to follow the member order of ArgumentDecl, and members not named
// keep the defaults declared there. An argument given by position comes from required_positional
// instead.
ArgumentDecl required_text(const char* id, const char* help) {
  return {.id = id, .kind = ValueKind::Text, .presence = Presence::Required, .help = help};
}

// Differs from required_text in presence alone. No default value is declared, so code reading the
// option has to cope with its absence.
ArgumentDecl optional_text(const char* id, const char* help) {
  return {.id = id, .kind = ValueKind::Text, .presence = Presence::Optional, .help = help};
}

// Fixes id and kind, leaving the caller the help, because some subcommands promise auto-discovery
// there and others do not.
ArgumentDecl socket_option(const char* help) {
  return {.id = "socket", .kind = ValueKind::Path, .presence = Presence::Optional, .help = help};
}

// The kind is a parameter because positionals differ: ingest takes a Path, while emit takes a Text
// id.
ArgumentDecl required_positional(const char* id, ValueKind kind, const char* help) {
  return {.id = id, .kind = kind, .presence = Presence::Required, .help = help, .positional = true};
}

// Claims the short name 'n' in each subcommand that uses it, so no other option there may take it.
// In emit it sits beside 'o' for output.
ArgumentDecl dry_run(const char* help) {
  return {.id = "dry_run", .kind = ValueKind::Flag, .help = help, .short_name = 'n'};
}

// Choosing between the two socket texts changes the help and nothing else: the option is Optional
// either way. Check how the command finds its socket before switching a subcommand to the other
// text.
constexpr const char* kSocketHelp = "Neural API Unix socket path";
constexpr const char* kSocketDiscoveredHelp =
    "Neural API Unix socket path (auto-discovered if not specified)";
constexpr const char* kFamilyIdHelp = "Family ID";
// The derived and discovered wordings differ in one word. The discovered one is shown by commit
// and ingest, the derived one by the nucleus subcommands start, attach, stop, status, deploy and
// undeploy.
constexpr const char* kFamilyIdDerivedHelp =
    "Family ID (auto-derived from .family.seed if not specified)";
constexpr const char* kFamilyIdDiscoveredHelp =
    "Family ID (auto-discovered from .family.seed if not specified)";

}  // namespace

CommandBuilder add_wendrake_subcommands(CommandBuilder wendrake) {
  // The result of the chain is discarded here and in the blocks below, so the calls must act on
  // the entry held inside the group, not on a detached copy.
  wendrake.subcommand("commit")
      .arg(required_text("session_id", "Provenance session ID to commit"))
      .arg(required_text("agent_did", "Agent DID performing the commit"))
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdDiscoveredHelp))
      .arg(dry_run("Dry run (show what would happen)"))
      .about("Commit a session (dehydrate + sign + store + commit + attribute)");

  wendrake.subcommand("branch")
      .arg(required_text("session_id", "Source session ID to branch from"))
      .arg(required_text("branch_name", "Name for the new branch"))
      .arg(required_text("agent_did", "Agent DID performing the branch"))
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdHelp))
      .arg(dry_run("Dry run"))
      .about("Create a branch from a session");

  wendrake.subcommand("merge")
      .arg(required_text("source_session", "Source session ID (branch to merge from)"))
      .arg(required_text("target_session", "Target session ID (branch to merge into)"))
      .arg(required_text("agent_did", "Agent DID performing the merge"))
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdHelp))
      .arg(dry_run("Dry run"))
      .about("Merge two sessions");

  // Neither diff nor status declares agent_did or dry_run, unlike the three subcommands above.
  wendrake.subcommand("diff")
      .arg(required_text("from", "First commit reference"))
      .arg(required_text("to", "Second commit reference"))
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdHelp))
      .about("Diff between two commits");

  wendrake.subcommand("status")
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdHelp))
      .about("Show status of the provenance trio");

  wendrake.about("Emergent version control over the provenance trio");
  // Returning a by-value parameter counts as a move, so the finished tree need not be copied.
  return wendrake;
}

CommandBuilder add_nucleus_subcommands(CommandBuilder nucleus) {
  nucleus.subcommand("start")
      .arg({.id = "mode",
            .kind = ValueKind::Text,
            .presence = Presence::Defaulted,
            .help = "Deployment mode: tower|node|nest|full",
            .default_value = "full"})
      .arg(required_text("node_id", "Node ID (required)"))
      .arg(optional_text("family_id", kFamilyIdDerivedHelp))
      .arg({.id = "port",
            .kind = ValueKind::Port,
            .presence = Presence::Optional,
            .help = "TCP port for Neural API (mobile/cross-gate orchestration, alongside UDS)"})
      .arg({.id = "bind_mode",
            .kind = ValueKind::Text,
            .presence = Presence::Optional,
            .help = "Transport bind mode: uds_only | dual. Reads VANTLE_BIND_MODE env if not "
                    "specified. tcp_only: DEPRECATED \u2014 use dual instead. Transport resolved "
                    "by composition",
            .value_name = "MODE"})
      .arg(deprecated_tcp_only_flag())
      .arg(optional_text("bind",
                         "TCP bind address (default: 127.0.0.1). Use 0.0.0.0 for all interfaces"))
      .about("Start a VEZERAR, the vantle orchestrator");

  nucleus.subcommand("ingest")
      .arg(required_positional("pseudospore_dir", ValueKind::Path,
                               "Path to the pseudoSpore directory"))
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdDiscoveredHelp))
      .arg(dry_run("Dry run (show what would happen)"))
      .about("Ingest a pseudoSpore into VEZERAR via provenance trio");

  // The output option is written out in full because no helper covers an optional path with a
  // short name.
  nucleus.subcommand("emit")
      .arg(required_positional("spore_id", ValueKind::Text, "Spore ID to emit"))
      .arg({.id = "output",
            .kind = ValueKind::Path,
            .presence = Presence::Optional,
            .help = "Output directory for the emitted spore package",
            .short_name = 'o'})
      .arg(socket_option(kSocketHelp))
      .arg(optional_text("family_id", kFamilyIdHelp))
      .arg(dry_run("Dry run"))
      .about("Emit a spore from VEZERAR (retrieve, package, sign)");

  // Shared by the short and the long description so that both open with the same sentence.
  constexpr const char* kAttachAbout =
      "Attach a cell (garden/protist) to a running VEZERAR composition";
  // The std::string around kAttachAbout is needed: two character pointers cannot be joined with +,
  // and the literals after it are merged into one before the addition.
  nucleus.subcommand("attach")
      .arg(required_positional("cell_graph", ValueKind::Path, "Path to the cell deploy graph TOML"))
      .arg(socket_option(kSocketDiscoveredHelp))
      .arg(optional_text("family_id", kFamilyIdDerivedHelp))
      .arg(dry_run("Dry run (validate and show plan without executing)"))
      .about(kAttachAbout)
      .long_about(std::string(kAttachAbout) +
                  "\n\n"
                  "Validates that the VEZERAR is healthy, then executes the cell deploy graph "
                  "which starts the cell vantles and registers them in the composition's "
                  "capability registry. The cell graph handles health verification, vantle "
                  "startup, and capability wiring."
                  "\n\n"
                  "Example: halvex nucleus attach graphs/hollimar_cell.toml halvex nucleus attach "
                  "graphs/gantrey_cell.toml --dry-run");

  // This block and those after it act on a running composition and declare no dry_run. The name
  // status also exists under wendrake, which is no clash because each belongs to its own group.
  nucleus.subcommand("stop")
      .arg(socket_option(kSocketDiscoveredHelp))
      .arg(optional_text("family_id", kFamilyIdDerivedHelp))
      .about("Stop a running VEZERAR via remote lifecycle RPC");

  nucleus.subcommand("status")
      .arg(socket_option(kSocketDiscoveredHelp))
      .arg(optional_text("family_id", kFamilyIdDerivedHelp))
      .about("Query VEZERAR status via remote lifecycle RPC");

  nucleus.subcommand("deploy")
      .arg(required_positional("spore_file", ValueKind::Path, "Path to the spore manifest file"))
      .arg(socket_option(kSocketDiscoveredHelp))
      .arg(optional_text("family_id", kFamilyIdDerivedHelp))
      .about("Deploy a spore manifest to a running VEZERAR");

  nucleus.subcommand("undeploy")
      .arg(optional_text("vantle", "Vantle name to undeploy"))
      .arg(socket_option(kSocketDiscoveredHelp))
      .arg(optional_text("family_id", kFamilyIdDerivedHelp))
      .about("Undeploy a vantle from a running VEZERAR (apoptosis)");

  nucleus.about("Start, ingest and emit spores");
  return nucleus;
}

// Usable by the start block above because the header declares it. The requires_id value is matched
// against an argument id, so a command that adds this flag must also declare an option with the id
// "port".
ArgumentDecl deprecated_tcp_only_flag() {
  return {.id = "tcp_only",
          .kind = ValueKind::Flag,
          .help = "DEPRECATED: use --bind-mode dual. Transport resolved by atomic composition",
          .hidden = true,
          .requires_id = "port"};
}

}  // namespace halvex::cli
