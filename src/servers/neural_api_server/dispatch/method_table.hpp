#pragma once

// The Neural API method table: the 224 method names the server answers itself (or, for route 67,
// forwards as capability calls) and the route number of each. Routes are numbered 0 to 107;
// kNoRoute marks a name the table does not hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvex::neural_api_server {

// The route of a name that is not in the table.
inline constexpr std::uint8_t kNoRoute = 108;

struct MethodEntry {
  std::string_view name;
  std::uint8_t route = kNoRoute;
};

inline constexpr std::size_t kMethodCount = 224;
inline constexpr std::size_t kRouteCount = 108;

// Every name with its route, grouped by route in route order (route 67's forwarded names in
// their own order where route 67 stands). Names are unique and compared byte for byte.
extern const std::array<MethodEntry, kMethodCount> kMethodTable;

// The route of `method`, exact and case-sensitive; kNoRoute when the table does not hold it.
// A binary search over a sorted copy of the table made on first use.
std::uint8_t lookup_method_route(std::string_view method);

}  // namespace halvex::neural_api_server
