/*
 * Turns environment variables and the socket files on disk into the secure channel's decisions:
 * whether a family is configured, where the security vantle listens, which paths need a handshake
 * and whether start-up may go on. The family decisions go through usable_family_id, so
 * enforcement, the insecure guard, the posture line and the socket name agree on what counts as a
 * family. security_provider_endpoint is the one search for the socket; the path form and the
 * strict-mode check build on it. Nothing is cached, so two calls can differ if a variable or file
 * changes in between.
 */
#include "core/secure_channel/zrqn_config.hpp"

#include "base/ascii_case.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/zrqn_constants.hpp"
#include "host/default_provider.hpp"
#include "host/env_settings.hpp"
#include "host/listener_owner.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <vector>

namespace halvex::core::secure_channel {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a failed lookup from throwing. Links are followed, so a dangling
// one counts as absent, and a file of any kind counts as present, not just a socket.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// The components that make a path what it is: empty elements (repeated or trailing separators)
// and "." after the start say nothing about where it leads.
std::vector<std::string> components(const fs::path& path) {
  // "/run//vellix/./a.sock/" gives "/", "run", "vellix", "a.sock". ".." is kept, because dropping
  // it with its parent could lead elsewhere when that parent is a link.
  std::vector<std::string> out;
  for (const auto& element : path) {
    const auto& text = element.native();
    if (text.empty()) continue;
    // A leading "." stays, so "./a.sock" and "a.sock" compare as different.
    if (text == "." && !out.empty()) continue;
    out.push_back(text);
  }
  return out;
}

// The last component when it is a plain file name (not the root, not "..", not ".") in UTF-8.
std::optional<std::string> normal_file_name(const fs::path& path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const auto& last = parts.back();
  if (last == ".." || last == "." || last == "/") return std::nullopt;
  if (!base::is_valid_utf8(last)) return std::nullopt;
  return last;
}

// The text after the last ".", when the name has a "." that is not its first character.
std::optional<std::string_view> extension(std::string_view name) {
  // "ferrox.sock" gives "sock", "ferrox." an empty text and ".sock" nothing. The view points into
  // the caller's text, which must outlive it.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool strict_switch_on() {
  // The second variable counts only when the first is unset: "0" in the first keeps strict mode
  // off even if the second is "1".
  auto value = host::env_text("FERROX_UDS_REQUIRE_ZRQN");
  if (!value) value = host::env_text("ZRQN_STRICT_MODE");
  return value && base::trim_unicode_white_space(*value) == "1";
}

bool env_names_path(std::string_view variable, const fs::path& path) {
  const auto value = host::env_text(variable);
  return value && same_path_components(fs::path(*value), path);
}

// The security provider's socket found by its name in the socket directory (below): the first of
// its names there that is this user's or root's, another user's file passed over.
std::optional<fs::path> derived_security_provider_socket();

std::optional<std::string> usable_family_id() {
  // No second lookup follows an unusable value: FAMILY_ID="default" hides HALVEX_FAMILY_ID="fam1"
  // and gives none.
  auto id = family_id_from_env();
  if (!id || id->empty() || *id == "default") return std::nullopt;
  return id;
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

std::optional<std::string> family_id_from_env() {
  if (auto value = host::env_text("FAMILY_ID")) return value;
  return host::env_text("HALVEX_FAMILY_ID");
}

bool family_id_configured() { return usable_family_id().has_value(); }

bool zrqn_enforced() {
  if (!family_id_configured()) return false;
  const auto value = host::env_text("HALVEX_ZRQN_ENFORCE");
  // Enforcement is the default: unset, or any other spelling such as "False" or "no", leaves it
  // on.
  return !value || (*value != "false" && *value != "0");
}

bool insecure_requested() {
  const auto value = host::env_text("HALVEX_INSECURE");
  return value && (*value == "true" || *value == "1");
}

std::string security_provider_name() {
  if (auto name = host::env_text("HALVEX_SECURITY_PROVIDER")) return std::move(*name);
  if (const auto provider = host::default_provider_for_capability("security")) {
    return std::string(*provider);
  }
  return "ferrox";
}

std::optional<types::TransportEndpoint> security_provider_endpoint() {
  // A variable naming a path that does not exist is passed over, and the search goes on to the
  // next one and then to the derived names.
  for (const std::string_view variable : {"HALVEX_SECURITY_SOCKET", "SECURITY_PROVIDER_SOCKET"}) {
    if (const auto value = host::env_text(variable)) {
      if (path_exists(*value)) return types::user_named(types::UnixSocket{*value});
    }
  }
  auto found = derived_security_provider_socket();
  if (!found) return std::nullopt;
  return types::TransportEndpoint(types::UnixSocket{found->native()});
}

std::optional<fs::path> resolve_security_provider_socket() {
  auto endpoint = security_provider_endpoint();
  if (!endpoint) return std::nullopt;
  // std::get throws on any other address kind, so this relies on security_provider_endpoint
  // building only UnixSocket addresses.
  return fs::path(std::get<types::UnixSocket>(endpoint->address).path);
}

namespace {

std::optional<fs::path> derived_security_provider_socket() {
  const auto name = security_provider_name();
  fs::path directory;
  // Once this variable is set, the runtime directory is not tried, even if no usable socket turns
  // up here.
  if (const auto socket_dir = host::env_text("HALVEX_SOCKET_DIR")) {
    directory = *socket_dir;
  } else if (const auto runtime = host::env_text("XDG_RUNTIME_DIR")) {
    directory = fs::path(*runtime) / "vellix";
    if (!directory_exists(directory)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The family's own socket comes before the shared one: for "ferrox" and "fam1", ferrox-fam1.sock
  // and then ferrox.sock.
  if (const auto family = usable_family_id()) {
    auto scoped = directory / fmt::format("{}-{}.sock", name, *family);
    if (host::usable_derived_socket(scoped)) return scoped;
  }
  auto plain = directory / fmt::format("{}.sock", name);
  if (host::usable_derived_socket(plain)) return plain;
  return std::nullopt;
}

}  // namespace

bool is_family_scoped_socket(const fs::path& path) {
  const auto name = normal_file_name(path);
  constexpr std::string_view kSuffix = ".sock";
  // The length test must come first: for a name shorter than the suffix the unsigned subtraction
  // would wrap and substr would throw.
  if (!name || name->size() < kSuffix.size() ||
      std::string_view(*name).substr(name->size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const auto stem = std::string_view(*name).substr(0, name->size() - kSuffix.size());
  return !stem.empty() && stem.find('-') != std::string_view::npos;
}

bool socket_requires_zrqn(const fs::path& path) {
  if (!strict_switch_on()) return false;
  // These three match on the path's text alone, so a named socket needs the handshake even before
  // its file exists.
  if (env_names_path("HALVEX_SECURITY_SOCKET", path)) return true;
  if (env_names_path("SECURITY_PROVIDER_SOCKET", path)) return true;
  if (env_names_path("FERROX_SOCKET", path)) return true;
  if (const auto resolved = resolve_security_provider_socket()) {
    if (same_path_components(*resolved, path)) return true;
  }
  // Last resort, by name in whatever directory: with provider "ferrox", /tmp/ferrox-fam2.SOCK
  // matches. A name shorter than the provider's is no problem, as substr stops at its end.
  const auto name = normal_file_name(path);
  if (!name) return false;
  const auto provider = security_provider_name();
  if (std::string_view(*name).substr(0, provider.size()) != provider) return false;
  const auto ext = extension(*name);
  return ext && base::equals_ignoring_ascii_case(*ext, "sock");
}

boost::system::result<void, ZrqnError> check_insecure_guard() {
  if (family_id_configured() && insecure_requested()) return ZrqnError::insecure_guard();
  return {};
}

void log_zrqn_posture() {
  auto log = base::module_logger(base::log_targets::kZrqnClientConfig);
  // A usable family is tested first, so it decides the line even when HALVEX_INSECURE is on;
  // refusing that pair is left to check_insecure_guard.
  if (const auto family_id = usable_family_id()) {
    log->info(
        "Secure Socket Architecture: ZRQN authentication required for all vantle connections "
        "family_id={} mode=production",
        *family_id);
  } else if (insecure_requested()) {
    log->warn("INSECURE MODE — no ZRQN authentication. Development only.");
  } else {
    log->info("No FAMILY_ID set — running in development/standalone mode mode=standalone");
  }
}

}  // namespace halvex::core::secure_channel
