#include "ecosystem_bootstrap/mode.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "host/default_provider.hpp"
#include "host/env_settings.hpp"
#include "host/vantle_socket.hpp"
#include "types/endpoint.hpp"
#include "types/vantles.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace halvex::ecosystem_bootstrap {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return base::module_logger(base::log_targets::kMode); }

enum class Keyword { Bootstrap, Coordinated, Unknown };

Keyword mode_keyword(std::string_view text) {
  const std::string lowered = base::to_lower_full(text);
  if (lowered == "bootstrap" || lowered == "boot" || lowered == "genesis") {
    return Keyword::Bootstrap;
  }
  if (lowered == "coordinated" || lowered == "coord" || lowered == "join") {
    return Keyword::Coordinated;
  }
  return Keyword::Unknown;
}

// The provider's name: its variable when set (even empty), else the taxonomy's default provider
// of the capability, else the fixed name.
std::string provider_name(std::optional<std::string> from_env, std::string_view capability,
                          std::string_view role, std::string_view fallback) {
  if (from_env) return std::move(*from_env);
  if (auto provider = host::default_provider_for_capability(capability)) {
    return std::string(*provider);
  }
  logger()->debug("{} provider: taxonomy miss, using name fallback", role);
  return std::string(fallback);
}

}  // namespace

std::string_view to_string(OperatingMode mode) {
  return mode == OperatingMode::Bootstrap ? "Bootstrap" : "Coordinated";
}

bool explicit_coordinated_mode_requested() {
  const auto mode = host::env_text("HALVEX_MODE");
  return mode && mode_keyword(*mode) == Keyword::Coordinated;
}

asio::awaitable<bool> probe_endpoint(std::string path) {
  // A path with a zero byte names nothing the system can look up.
  std::error_code error;
  const bool found = path.find('\0') == std::string::npos &&
                     fs::status(fs::path(path), error).type() != fs::file_type::not_found && !error;
  if (!found) {
    logger()->debug("Transport endpoint not found: {}", path);
    co_return false;
  }

  types::TransportEndpoint endpoint{types::UnixSocket{path}};
  auto outcome = co_await base::with_deadline(core::ipc::connect_unix_socket(std::move(endpoint)),
                                              kProbeTimeout);
  if (!outcome) {
    logger()->debug("Connection timeout: {}", path);
    co_return false;
  }
  auto& connected = *outcome;
  if (!connected) {
    logger()->debug("Endpoint exists but connection failed: {} - {}", path,
                    connected.error().message());
    co_return false;
  }
  connected->close();
  logger()->debug("Successfully connected to {}", path);
  co_return true;
}

asio::awaitable<OperatingMode> detect_operating_mode(std::string family_id,
                                                     std::optional<std::string> mode_override) {
  logger()->info("🔍 Detecting halvex operating mode...");
  if (mode_override) {
    switch (mode_keyword(*mode_override)) {
      case Keyword::Bootstrap:
        logger()->info("🌱 HALVEX_MODE={} - entering BOOTSTRAP MODE (explicit)", *mode_override);
        co_return OperatingMode::Bootstrap;
      case Keyword::Coordinated:
        logger()->info("✅ HALVEX_MODE={} - entering COORDINATED MODE (explicit)", *mode_override);
        co_return OperatingMode::Coordinated;
      case Keyword::Unknown:
        logger()->warn("⚠️  Unknown HALVEX_MODE '{}', falling back to auto-detect",
                       *mode_override);
        break;
    }
  }

  const std::string security =
      provider_name(host::security_provider_from_env(), "security", "security", "ferrox");
  const std::string network =
      provider_name(host::network_provider_from_env(), "discovery", "network", "lyrion");

  // Both paths are assigned before anything is probed.
  host::SocketNucleation nucleation;
  const std::string security_path = base::utf8_lossy(
      host::assign_socket_in_runtime_dir(nucleation, security, family_id).native());
  const std::string network_path =
      base::utf8_lossy(host::assign_socket_in_runtime_dir(nucleation, network, family_id).native());

  OperatingMode mode = OperatingMode::Bootstrap;
  std::string security_probe = security_path;
  if (co_await probe_endpoint(std::move(security_probe))) {
    logger()->debug("✅ Security provider ({}) reachable at {}", security, security_path);
    mode = OperatingMode::Coordinated;
  } else {
    std::string network_probe = network_path;
    if (co_await probe_endpoint(std::move(network_probe))) {
      logger()->debug("✅ Network provider ({}) reachable at {}", network, network_path);
      mode = OperatingMode::Coordinated;
    } else {
      logger()->debug("❌ Roduv Ozuvuz not found (checked {} and {})", security_path, network_path);
    }
  }

  if (mode == OperatingMode::Coordinated) {
    logger()->info("✅ Roduv Ozuvuz detected - entering COORDINATED MODE");
  } else {
    logger()->info("🌱 No Roduv Ozuvuz found - entering BOOTSTRAP MODE");
  }
  co_return mode;
}

}  // namespace halvex::ecosystem_bootstrap
