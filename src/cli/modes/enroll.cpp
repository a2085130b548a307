#include "cli/modes/enroll.hpp"

#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "base/uuid.hpp"
#include "host/default_provider.hpp"
#include "host/encryption_socket.hpp"
#include "host/env_settings.hpp"
#include "host/listener_owner.hpp"
#include "host/system_paths.hpp"
#include "host/trusted_tmp_dir.hpp"
#include "packaging/spore/beacon_genetics/capability.hpp"
#include "packaging/spore/beacon_genetics/derivation/lineage_deriver.hpp"
#include "packaging/spore/beacon_genetics/device_entropy.hpp"
#include "packaging/spore/spore_error.hpp"
#include "types/vantles.hpp"

#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <utility>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> enroll_logger() {
  return base::module_logger(base::log_targets::kModesEnroll);
}

// Something exists at the path, symbolic links followed; any error counts as nothing there.
bool exists_at(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// A text that stays one file-name component after a fixed prefix.
bool fits_in_file_name(std::string_view text) {
  return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The family the socket search looks for: HALVEX_FAMILY_ID when set (empty: none, and FAMILY_ID
// is not consulted), else FAMILY_ID, else none.
std::optional<std::string> search_family_id() {
  std::optional<std::string> family = host::env_text("HALVEX_FAMILY_ID");
  if (!family) family = host::env_text("FAMILY_ID");
  if (family && family->empty()) return std::nullopt;
  return family;
}

// The "encryption" member of the vellix runtime directory's socket registry, when it is a string.
std::optional<std::string> registered_encryption_socket(const fs::path& registry) {
  auto text = base::read_utf8_file(registry.native());
  if (!text) return std::nullopt;
  auto document = json::read(*text);
  if (!document) return std::nullopt;
  const auto* root = document->if_object();
  const auto* member = root ? root->if_contains("encryption") : nullptr;
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// The spore error as the cause beneath a mode's message: its display text, then what it wraps.
base::ErrorChain spore_cause(const spore::SporeError& error, std::string message) {
  std::optional<base::ErrorChain> wrapped = error.cause();
  base::ErrorChain chain = wrapped ? std::move(*wrapped).context(error.message())
                                   : base::ErrorChain::because(error.message());
  return std::move(chain).context(std::move(message));
}

// The device id and whether it had to be made up: a given non-empty id, else the machine id,
// else a fresh UUID.
std::pair<std::string, bool> device_id_from(const std::optional<std::string>& given,
                                            std::optional<std::string> machine_id) {
  if (given && !given->empty()) return {*given, false};
  if (machine_id) return {std::move(*machine_id), false};
  return {base::Uuid::random_v4().to_string(), true};
}

// Logs the enrollment found at the lineage seed path; an enrollment that cannot be loaded is
// passed over in silence.
void show_existing_enrollment(const fs::path& lineage_seed) {
  const auto log = enroll_logger();
  log->warn("⚠️  Device already enrolled (lineage exists at {})",
            base::path_text(lineage_seed));
  log->warn("   Use --force to re-enroll");
  auto existing = spore::LineageDeriver::load_lineage(lineage_seed);
  if (!existing) return;
  log->info("   Existing enrollment:");
  log->info("      Device ID: {}", existing->device_id);
  log->info("      Node ID: {}", existing->node_id);
  log->info("      Family: {}", existing->family_id);
  log->info("      Generation: {}", existing->generation);
}

}  // namespace

std::string_view enroll_error_message(EnrollError error) {
  switch (error) {
    case EnrollError::AlreadyEnrolled:
      return "Device already enrolled. Use --force to re-enroll";
    case EnrollError::FamilySeedNotFound:
      return "Family seed not found";
  }
  return {};
}

boost::system::result<void, EnrollError> check_enrollment(const fs::path& lineage_seed,
                                                          const fs::path& family_seed, bool force) {
  if (!force && exists_at(lineage_seed)) return EnrollError::AlreadyEnrolled;
  if (!exists_at(family_seed)) return EnrollError::FamilySeedNotFound;
  return {};
}

std::optional<std::string> read_machine_id(const fs::path& file) {
  auto text = base::read_utf8_file(file.native());
  if (!text) return std::nullopt;
  std::string trimmed(base::trim_unicode_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string resolve_device_id(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  return device_id_from(given, read_machine_id()).first;
}

std::optional<std::string> named_security_socket() {
  const std::string capability = "encryption";
  std::string variable = upper_ascii(capability);
  for (char& c : variable) {
    if (c == '.') c = '_';
  }
  if (auto socket = host::env_text(fmt::format("{}_PROVIDER_SOCKET", variable))) return socket;
  if (const auto provider = host::default_provider(types::Capability::from_name(capability))) {
    if (auto socket = host::env_text(fmt::format("{}_SOCKET", upper_ascii(*provider)))) {
      return socket;
    }
  }
  return std::nullopt;
}

std::optional<std::string> discover_security_socket(const fs::path& tmp_socket_dir) {
  if (auto socket = named_security_socket()) return socket;
  const std::optional<std::string_view> provider =
      host::default_provider(types::Capability::from_name("encryption"));

  const std::optional<std::string> runtime_dir = host::env_text("XDG_RUNTIME_DIR");
  const std::optional<std::string> family = search_family_id();
  const std::string_view family_text = family ? std::string_view(*family) : std::string_view();

  // The gate's own socket directory when it is set apart from the runtime directory's default.
  if (auto socket_dir = host::env_text("HALVEX_SOCKET_DIR"); socket_dir && !socket_dir->empty()) {
    if (auto found = host::capability_socket_candidates(*socket_dir, provider, family_text)) {
      return found;
    }
  }
  if (runtime_dir) {
    if (auto found = host::capability_socket_candidates(fs::path(*runtime_dir) / "vellix", provider,
                                                        family_text)) {
      return found;
    }
  }

  // A directory under /tmp may have been made by anyone: the family seed goes to no socket there
  // unless the directory is this user's own.
  if (!family || fits_in_file_name(*family)) {
    const fs::path tmp_dir =
        family ? fs::path(fmt::format("{}-{}", tmp_socket_dir.native(), *family)) : tmp_socket_dir;
    if (host::trusted_tmp_dir(tmp_dir)) {
      if (auto found = host::capability_socket_candidates(tmp_dir, provider, family_text)) {
        return found;
      }
    }
  }

  if (runtime_dir) {
    if (auto found = registered_encryption_socket(fs::path(*runtime_dir) / "vellix" /
                                                  "socket-registry.json")) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> enrollment_neural_api_socket(std::string_view family_id) {
  // Servers bind the family's name: the plain default alone would never find them.
  const fs::path runtime_dir = host::SystemPaths::with_fallbacks().runtime_dir;
  if (fits_in_file_name(family_id)) {
    const fs::path family_socket = runtime_dir / fmt::format("neural-api-{}.sock", family_id);
    if (host::usable_derived_socket(family_socket)) {
      return base::utf8_lossy(family_socket.native());
    }
  }
  const spore::NeuralApiCapabilityCaller default_caller = spore::NeuralApiCapabilityCaller::make();
  if (host::usable_derived_socket(default_caller.socket_path())) {
    return default_caller.socket_path();
  }
  return std::nullopt;
}

boost::asio::awaitable<base::Result<void>> run_enroll(EnrollArgs args) {
  const auto log = enroll_logger();
  log->info("🧬 Device Enrollment for halvex");
  log->info("   Family: {}", args.family_id);
  log->info("   Node: {}", args.node_id);

  if (auto checked = check_enrollment(args.lineage_seed, args.family_seed, args.force);
      !checked && checked.error() == EnrollError::AlreadyEnrolled) {
    show_existing_enrollment(args.lineage_seed);
    co_return base::Result<void>();
  }
  if (auto checked = check_enrollment(args.lineage_seed, args.family_seed, args.force); !checked) {
    co_return base::ErrorChain::because(std::string(enroll_error_message(checked.error())));
  }

  std::string device_id;
  try {
    auto [id, generated] = device_id_from(args.device_id, read_machine_id());
    device_id = std::move(id);
    if (generated && !args.device_id) log->warn("No device ID provided, generated: {}", device_id);
  } catch (const std::exception& e) {
    co_return base::ErrorChain::because(e.what()).context("Failed to generate a device ID");
  }
  log->info("   Device ID: {}", device_id);

  if (auto checked = check_enrollment(args.lineage_seed, args.family_seed, args.force); !checked) {
    co_return base::ErrorChain::because(std::string(enroll_error_message(checked.error())));
  }
  log->info("📝 Deriving unique device seed...");

  std::shared_ptr<const spore::CapabilityCaller> caller;
  std::string route_failure;
  if (auto neural_api = enrollment_neural_api_socket(args.family_id)) {
    log->info("   Neural API: {} (capability routing)", *neural_api);
    caller = std::make_shared<spore::NeuralApiCapabilityCaller>(std::move(*neural_api));
    route_failure = "Device enrollment failed (via Neural API)";
  } else {
    // The flag (or SECURITY_PROVIDER_SOCKET), or a variable naming the provider's socket, is the
    // user's word; a socket found in the socket directories counts only when it is this user's
    // or root's (core/ipc's connect).
    std::optional<std::string> socket = args.security_socket;
    if (!socket) socket = named_security_socket();
    const bool named_by_user = socket.has_value();
    if (!socket) socket = discover_security_socket();
    if (!socket) {
      co_return base::ErrorChain::because(
          "Could not find security provider socket (Neural API not available). Is the security "
          "provider running?");
    }
    log->info("   Security provider (direct, bootstrap): {}", *socket);
    caller = std::make_shared<spore::DirectFerroxCaller>(std::move(*socket), named_by_user);
    route_failure = "Device enrollment failed (direct security provider)";
  }

  const spore::LineageDeriver deriver(caller);
  // g++12 temps
  auto enrolling = deriver.enroll_device(args.family_seed, args.lineage_seed, args.family_id,
                                         device_id, args.node_id);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return spore_cause(enrolled.error(), std::move(route_failure));

  log->info("✅ Device enrolled successfully!");
  log->info("   Lineage seed: {}", base::path_text(enrolled->lineage_seed_path));
  log->info("   Method: {}", enrolled->lineage.derivation_method);
  log->info("   Generation: {}", enrolled->lineage.generation);

  const auto entropy = spore::generate_device_entropy();
  if (!entropy) co_return spore_cause(entropy.error(), "Failed to generate device entropy");
  log->info("   Device entropy: {} bytes generated", entropy->size());
  co_return base::Result<void>();
}

}  // namespace halvex::cli
