#pragma once

// Help texts and argument rows that several subcommands share.

#include "cli/command_declaration.hpp"

#include <cstdint>
#include <filesystem>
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

}  // namespace halvex::cli
