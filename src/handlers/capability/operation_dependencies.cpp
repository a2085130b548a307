/*
 * Keeps a constant table of ordered operation pairs per capability and reports those pairs whose
 * two endings both occur among the operations given.
 */
#include "handlers/capability/operation_dependencies.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace halvex::capability_handlers {
namespace {

// Holds exactly two rows; a group given only one would get a second with empty endings, which
// match any operation name.
struct DependencyGroup {
  std::string_view capability;
  std::array<OperationDependency, 2> rows;
};

constexpr std::array<DependencyGroup, 3> kOperationDependencyTable = {{
    {"crypto", {{{"generate_key", "sign"}, {"generate_key", "encrypt"}}}},
    {"dag", {{{"session.create", "session.merge"}, {"session.create", "node.add"}}}},
    {"compute", {{{"compile", "dispatch"}, {"dispatch", "status"}}}},
}};

// A plain suffix test: no separator is needed before the ending, so crypto.ed25519_sign ends
// with "sign".
bool any_ends_with(std::span<const std::string> operations, std::string_view ending) {
  return std::any_of(operations.begin(), operations.end(),
                     [&](const std::string& name) { return name.ends_with(ending); });
}

}  // namespace

// The span points into the constant table, so it stays valid after the call.
std::span<const OperationDependency> operation_dependency_rows(std::string_view capability) {
  for (const auto& group : kOperationDependencyTable) {
    if (group.capability == capability) return group.rows;
  }
  return {};
}

std::vector<boost::json::value> infer_operation_dependencies(
    std::string_view capability, std::span<const std::string> operations) {
  std::vector<boost::json::value> edges;
  for (const auto& row : operation_dependency_rows(capability)) {
    // For "crypto" with crypto.generate_key and crypto.ed25519_sign, the "sign" row gives an edge
    // and the "encrypt" row is skipped.
    if (!any_ends_with(operations, row.from) || !any_ends_with(operations, row.to)) continue;
    boost::json::object edge;
    edge["from"] = row.from;
    edge["to"] = row.to;
    edges.emplace_back(std::move(edge));
  }
  return edges;
}

}  // namespace halvex::capability_handlers
