#pragma once

// The security posture halvex starts under: whether vantle connections must be authenticated
// through the secure channel (a family id is configured) or may run without it (development).

#include "types/error_chain.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvex::cli {

// The refusal when a family id and the insecure switch are both set.
inline constexpr std::string_view kInsecureGuardMessage =
    "FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
    "authentication";

// The family id the posture is judged by: FAMILY_ID when present (even when empty), else
// HALVEX_FAMILY_ID; configured only when neither empty nor "default".
std::optional<std::string> configured_family_id();

// True when HALVEX_INSECURE is exactly "true" or "1".
bool insecure_requested();

// Refuses to start when a family id is configured and the insecure switch is on: production
// families must never run unauthenticated. Logs nothing.
types::Result<void> check_insecure_guard();

// Logs the one line that states the posture: authentication required (with the family id),
// insecure development mode, or standalone mode.
void log_zrqn_posture();

}  // namespace halvex::cli
