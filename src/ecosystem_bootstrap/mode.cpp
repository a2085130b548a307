/*
 * Settles the operating mode in two stages. An override text is matched against a short list of
 * keywords, and a match ends the matter without touching the file system. Failing that, the
 * security and network provider names are resolved, turned into socket paths for the family, and
 * probed one after the other until a connection succeeds. Problems met on the way are logged and
 * turned into a false probe or a fall back to detection, so callers get a mode rather than an
 * error.
 */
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

std::shared_ptr<spdlog::logger> mode_logger() {
  return base::module_logger(base::log_targets::kMode);
}

enum class Keyword { Bootstrap, Coordinated, Unknown };

// The whole lower-cased text must match, with no trimming here: "JOIN" gives Coordinated, while
// "join now" gives Unknown.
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
std::string mode_provider_name(std::optional<std::string> from_env, std::string_view capability,
                               std::string_view role, std::string_view fallback) {
  if (from_env) return std::move(*from_env);
  if (auto provider = host::default_provider_for_capability(capability)) {
    return std::string(*provider);
  }
  // `role` serves this message alone; the lookup goes by `capability`, and the two can differ, as
  // for the network provider, which is looked up as "discovery".
  mode_logger()->debug("{} provider: taxonomy miss, using name fallback", role);
  return std::string(fallback);
}

}  // namespace

std::string_view to_string(OperatingMode mode) {
  return mode == OperatingMode::Bootstrap ? "Bootstrap" : "Coordinated";
}

bool explicit_coordinated_mode_requested() {
  const auto mode = host::env_text("HALVEX_MODE");
  // An unset variable and an unrecognised text both give false, so false does not mean that
  // Bootstrap was asked for.
  return mode && mode_keyword(*mode) == Keyword::Coordinated;
}

asio::awaitable<bool> probe_endpoint(std::string path) {
  // A path with a zero byte names nothing the system can look up.
  std::error_code error;
  // The order matters: the zero byte is ruled out before the lookup, and `error` is read after
  // status() has filled it. The overload taking `error` reports a failed lookup, such as a denied
  // directory, without throwing, and that counts as not found. The file's type is not checked, so
  // an ordinary file gets past this point and is turned down by the connection attempt.
  const bool found = path.find('\0') == std::string::npos &&
                     fs::status(fs::path(path), error).type() != fs::file_type::not_found && !error;
  if (!found) {
    mode_logger()->debug("Transport endpoint not found: {}", path);
    co_return false;
  }

  // The endpoint gets its own copy of the path, because the messages below still need it after the
  // endpoint has been moved away.
  types::TransportEndpoint endpoint{types::UnixSocket{path}};
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // either the connection or the error of connecting.
  auto outcome = co_await base::with_deadline(core::ipc::connect_unix_socket(std::move(endpoint)),
                                              kProbeTimeout);
  if (!outcome) {
    mode_logger()->debug("Connection timeout: {}", path);
    co_return false;
  }
  auto& connected = *outcome;
  if (!connected) {
    mode_logger()->debug("Endpoint exists but connection failed: {} - {}", path,
                         connected.error().message());
    co_return false;
  }
  connected->close();
  mode_logger()->debug("Successfully connected to {}", path);
  co_return true;
}

// Both arguments are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<OperatingMode> detect_operating_mode(std::string family_id,
                                                     std::optional<std::string> mode_override) {
  mode_logger()->info("🔍 Detecting halvex operating mode...");
  if (mode_override) {
    switch (mode_keyword(*mode_override)) {
      case Keyword::Bootstrap:
        mode_logger()->info("🌱 HALVEX_MODE={} - entering BOOTSTRAP MODE (explicit)",
                            *mode_override);
        co_return OperatingMode::Bootstrap;
      case Keyword::Coordinated:
        mode_logger()->info("✅ HALVEX_MODE={} - entering COORDINATED MODE (explicit)",
                            *mode_override);
        co_return OperatingMode::Coordinated;
      case Keyword::Unknown:
        mode_logger()->warn("⚠️  Unknown HALVEX_MODE '{}', falling back to auto-detect",
                            *mode_override);
        // Leaves just the switch, so an unknown keyword goes on to the probing below as if no
        // override had been given.
        break;
    }
  }

  const std::string security =
      mode_provider_name(host::security_provider_from_env(), "security", "security", "ferrox");
  const std::string network =
      mode_provider_name(host::network_provider_from_env(), "discovery", "network", "lyrion");

  // Both paths are assigned before anything is probed.
  host::SocketNucleation nucleation;
  const std::string security_path = base::utf8_lossy(
      host::assign_socket_in_runtime_dir(nucleation, security, family_id).native());
  const std::string network_path =
      base::utf8_lossy(host::assign_socket_in_runtime_dir(nucleation, network, family_id).native());

  // Bootstrap is the starting assumption, and one successful probe is enough to change it.
  OperatingMode mode = OperatingMode::Bootstrap;
  // The probe consumes its argument, so it gets a copy and the original stays for the messages.
  std::string security_probe = security_path;
  // The network provider is probed just when this probe fails. With both connections hanging, the
  // two waits of 100 ms add up to roughly 200 ms before Bootstrap is chosen.
  if (co_await probe_endpoint(std::move(security_probe))) {
    mode_logger()->debug("✅ Security provider ({}) reachable at {}", security, security_path);
    mode = OperatingMode::Coordinated;
  } else {
    std::string network_probe = network_path;
    if (co_await probe_endpoint(std::move(network_probe))) {
      mode_logger()->debug("✅ Network provider ({}) reachable at {}", network, network_path);
      mode = OperatingMode::Coordinated;
    } else {
      mode_logger()->debug("❌ Roduv Ozuvuz not found (checked {} and {})", security_path,
                           network_path);
    }
  }

  if (mode == OperatingMode::Coordinated) {
    mode_logger()->info("✅ Roduv Ozuvuz detected - entering COORDINATED MODE");
  } else {
    mode_logger()->info("🌱 No Roduv Ozuvuz found - entering BOOTSTRAP MODE");
  }
  co_return mode;
}

}  // namespace halvex::ecosystem_bootstrap
