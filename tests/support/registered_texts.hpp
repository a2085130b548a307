#pragma once

// Texts at the bounds of what a registry entry keeps, and the refusal of one a byte longer: the
// registration methods refuse every text past its bound in these words.

#include "types/registry_records.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace halvex::test_support {

// A name exactly as long as a registry entry keeps.
inline std::string name_at_bound() { return std::string(types::kMaxRegisteredNameBytes, 'n'); }
// A Unix socket path exactly as long as a registry entry keeps.
inline std::string path_at_bound() {
  return "/" + std::string(types::kMaxRegisteredEndpointBytes - 1, 'p');
}

// The refusal of the text that a request calls `what`, one byte longer than `limit`.
inline std::string one_byte_too_long(std::string_view what,
                                     std::size_t limit = types::kMaxRegisteredNameBytes) {
  return fmt::format("'{}' is {} bytes long; at most {} bytes are accepted", what, limit + 1,
                     limit);
}

}  // namespace halvex::test_support
