#pragma once

// A row of the Neural API route table as a request carries it: found once, by the method's name,
// when the message is classified, and run from there without looking the name up again.

#include <compare>
#include <cstddef>
#include <optional>

namespace halvex::neural_api_server {

// One row of the table: every method name of the row reaches it. Rows are numbered in the order
// the table assembles them.
struct Route {
  std::size_t row = 0;
  friend auto operator<=>(const Route&, const Route&) = default;
};

// What a method's name finds in the table: its row, none when the table does not hold it, and
// whether the row's handler reads its params as records, in which a member given twice is an
// error (its request must then carry the members its text repeated inside them).
struct FoundRoute {
  std::optional<Route> route;
  bool reads_params_as_records = false;
};

}  // namespace halvex::neural_api_server
