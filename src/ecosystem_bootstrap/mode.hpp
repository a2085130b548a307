#pragma once

// The operating mode of the Neural API server: whether it creates the ecosystem foundation
// itself (Bootstrap) or joins a Roduv Ozuvuz that is already running (Coordinated), chosen
// through HALVEX_MODE or found by probing the sockets of the family's security and network
// providers.

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::ecosystem_bootstrap {

enum class OperatingMode { Bootstrap, Coordinated };

// "Bootstrap" or "Coordinated".
std::string_view to_string(OperatingMode mode);

// The longest wait for one probe's connection.
inline constexpr std::chrono::milliseconds kProbeTimeout{100};

// The mode. With `mode_override` (the serve sequence passes HALVEX_MODE), its full lower-cased
// text decides when it is a keyword: "bootstrap", "boot", "genesis" or "coordinated", "coord",
// "join"; any other text is warned about. Otherwise the security provider's socket of the family
// is probed, then the network provider's: one that answers means Coordinated, none Bootstrap.
// Never fails.
boost::asio::awaitable<OperatingMode> detect_operating_mode(
    std::string family_id, std::optional<std::string> mode_override);

// Whether a Unix stream connection to the socket at `path` succeeds within kProbeTimeout. The
// connection is closed at once, nothing is sent. Never fails.
boost::asio::awaitable<bool> probe_endpoint(std::string path);

// Whether HALVEX_MODE, lower-cased, is exactly one of the coordinated keywords.
bool explicit_coordinated_mode_requested();

}  // namespace halvex::ecosystem_bootstrap

template <>
struct fmt::formatter<halvex::ecosystem_bootstrap::OperatingMode>
    : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(halvex::ecosystem_bootstrap::OperatingMode mode, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(halvex::ecosystem_bootstrap::to_string(mode),
                                                    ctx);
  }
};
