#pragma once

// The bound of the router's capability registry, which every vantle and client can add to: past
// it a new (capability, vantle) entry is refused with the reason, while an entry that exists can
// always be registered again, so that a known vantle can still move.

#include "routing/neural_router/router.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {

// (capability, vantle) entries the router's registry holds before new ones are refused.
inline constexpr std::size_t kMaxCapabilityRegistrations = 100'000;

// The refusal of registering `capabilities` for `vantle` when the entries not registered yet (a
// name repeated counts once) would take the registry past its bound; none otherwise.
std::optional<std::string> registry_bound_refusal(const NeuralRouter& router,
                                                  std::string_view vantle,
                                                  const std::vector<std::string>& capabilities);

}  // namespace halvex::neural_router
