#pragma once

// The loggers of discovery whose lines the tests check.

namespace halvex::core::socket_discovery::testing {

inline constexpr const char* kEngineTarget = "halvex_core::socket_discovery::engine";
inline constexpr const char* kProbesTarget = "halvex_core::socket_discovery::engine_probes";
inline constexpr const char* kRegistryTarget = "halvex_core::socket_discovery::registry_queries";

}  // namespace halvex::core::socket_discovery::testing
