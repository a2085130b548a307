/*
 * Pairs a record for each `wendrake` subcommand with the declaration that binds its fields to
 * command-line rows. The subcommands that commit, branch or merge name an agent DID and offer a
 * dry run, while diff and status have neither. WendrakeCommands holds the chosen record, and the
 * dispatcher passes it whole to `run_wendrake`, so the choice between subcommands is made beyond
 * dispatch.cpp.
 */
#pragma once

// The `wendrake` group: version control through the provenance trio. Each record with its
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

// The session and the agent are plain strings because their rows are `required`; socket and family
// ID are optionals so that the command can tell when they were left out.
struct WendrakeCommitArgs {
  std::string session_id{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeCommitArgs&) const = default;
};

inline CommandDeclaration<WendrakeCommitArgs> declaration(std::type_identity<WendrakeCommitArgs>) {
  using R = WendrakeCommitArgs;
  using namespace rows;
  // The two IDs are named options and not positionals, so their order on the command line carries
  // no meaning.
  return {
      "commit",
      "Commit a session (dehydrate + sign + store + commit + attribute)",
      {required(&R::session_id, "session_id", ValueKind::Text, "Provenance session ID to commit"),
       required(&R::agent_did, "agent_did", ValueKind::Text, "Agent DID performing the commit"),
       socket(&R::socket, help_text::kSocket),
       optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyIdDiscovered),
       dry_run(&R::dry_run, "Dry run (show what would happen)")}};
}

// `session_id` is the session branched from, and `branch_name` names the result.
struct WendrakeBranchArgs {
  std::string session_id{};
  std::string branch_name{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeBranchArgs&) const = default;
};

inline CommandDeclaration<WendrakeBranchArgs> declaration(std::type_identity<WendrakeBranchArgs>) {
  using R = WendrakeBranchArgs;
  using namespace rows;
  // Three required rows bind to fields of the same type, so a row tied to the wrong member would
  // still compile; check each member pointer against its id.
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

// Direction matters: the source is merged into the target. Both are strings, so swapping them goes
// unnoticed by the compiler.
struct WendrakeMergeArgs {
  std::string source_session{};
  std::string target_session{};
  std::string agent_did{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool dry_run = false;
  bool operator==(const WendrakeMergeArgs&) const = default;
};

inline CommandDeclaration<WendrakeMergeArgs> declaration(std::type_identity<WendrakeMergeArgs>) {
  using R = WendrakeMergeArgs;
  using namespace rows;
  // The help texts state the direction of the merge and must keep matching the fields they are
  // bound to.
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

// `from` is the first commit and `to` the second; they are commit references, unlike the session
// IDs the other records carry.
struct WendrakeDiffArgs {
  std::string from{};
  std::string to{};
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const WendrakeDiffArgs&) const = default;
};

inline CommandDeclaration<WendrakeDiffArgs> declaration(std::type_identity<WendrakeDiffArgs>) {
  using R = WendrakeDiffArgs;
  using namespace rows;
  return {"diff",
          "Diff between two commits",
          {required(&R::from, "from", ValueKind::Text, "First commit reference"),
           required(&R::to, "to", ValueKind::Text, "Second commit reference"),
           socket(&R::socket, help_text::kSocket),
           optional(&R::family_id, "family_id", ValueKind::Text, help_text::kFamilyId)}};
}

// Nothing is required, so `wendrake status` can be given bare.
struct WendrakeStatusArgs {
  std::optional<std::filesystem::path> socket{};
  std::optional<std::string> family_id{};
  bool operator==(const WendrakeStatusArgs&) const = default;
};

inline CommandDeclaration<WendrakeStatusArgs> declaration(std::type_identity<WendrakeStatusArgs>) {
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
  // Commit is the first alternative, so a default-constructed value is a Commit with empty IDs,
  // not a neutral state. A new alternative needs no new arm in dispatch.cpp, but `run_wendrake`
  // has to handle it.
  std::variant<Commit, Branch, Merge, Diff, Status> value;
  bool operator==(const WendrakeCommands&) const = default;
};

}  // namespace halvex::cli
