#pragma once

// The built-in ordering knowledge between the operations of a few capability domains: an edge
// leads from an operation to one that needs it first (a key is generated before it signs). The
// capability listing shows the edges whose two operations a capability actually offers.

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_handlers {

// One edge of the table. `from` and `to` are name endings, not whole operation names:
// "generate_key" stands for crypto.generate_key.
struct OperationDependency {
  std::string_view from;
  std::string_view to;
};

// The table's rows for `capability` (compared byte for byte), in table order; empty for a
// capability the table does not know.
std::span<const OperationDependency> operation_dependency_rows(std::string_view capability);

// The edges of `capability` whose `from` ending and `to` ending each end at least one of
// `operations` (tested independently, anywhere in the list), as {"from", "to"} objects holding
// the table's texts, in table order. Empty when none qualifies.
std::vector<boost::json::value> infer_operation_dependencies(
    std::string_view capability, std::span<const std::string> operations);

}  // namespace halvex::capability_handlers
