#pragma once

// The visitor that the discovery results' variants are taken apart with: one call operator per
// alternative, each a lambda.

namespace halvex::core::socket_discovery {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace halvex::core::socket_discovery
