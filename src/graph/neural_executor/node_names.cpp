/*
 * Looks node kinds up in a fixed alias table and matches wire protocol names against literals. The
 * two lookups are independent and keep no mutable state.
 */
#include "graph/neural_executor/node_names.hpp"

#include <array>
#include <utility>

#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"

namespace halvex::neural_executor {

namespace {

// No canonical name here is itself an alias, so one lookup is enough and normalizing twice changes
// nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNodeTypeAliases{{
    {"rpc", "rpc_call"},
    {"send_rpc", "rpc_call"},
    {"log", "log.info"},
    {"info", "log.info"},
    {"warn", "log.warn"},
    {"call", "capability_call"},
    {"invoke", "capability_call"},
    {"dispatch", "capability_call"},
    {"launch", "start"},
    {"start_vantle", "start"},
    {"start_service", "start"},
    {"verify", "lineage.verify_siblings"},
    {"verify_lineage", "lineage.verify_siblings"},
    {"register", "register_capabilities"},
    {"wire_data", "register_capabilities"},
    {"wire_content", "register_capabilities"},
    {"check_vantle", "health_check"},
    {"check_health", "health_check"},
}};

}  // namespace

std::string_view normalize_node_type(std::string_view name) {
  for (const auto& [alias, canonical] : kNodeTypeAliases) {
    if (name == alias) return canonical;
  }
  // This view still points into the caller's text, which must outlive the result.
  return name;
}

std::optional<WireProtocol> parse_rpc_protocol(std::string_view name) {
  // Trimming and lowering come first, so " JSON-RPC " is compared as "json-rpc".
  const auto lowered = base::to_lower_full(base::trim_unicode_white_space(name));
  if (lowered == "tarpc") return WireProtocol::Tarpc;
  if (lowered == "jsonrpc" || lowered == "json-rpc" || lowered == "json_rpc") {
    return WireProtocol::JsonRpc;
  }
  return std::nullopt;
}

}  // namespace halvex::neural_executor
