/*
 * Searches one place per function for a vantle or a capability: environment variables, socket
 * directories, manifests, the socket registry file. Each search returns the first answer its place
 * yields, or none, which lets the caller go on to its next place. Candidates from capability
 * sockets, manifests and the registry file count only after probe_unix_socket has connected to
 * them; environment hints and a vantle's own socket files are accepted without a connection.
 * Nothing is remembered here between calls.
 */
#include "core/socket_discovery/internal/probes.hpp"

#include "base/ascii_case.hpp"
#include "base/plain_name.hpp"
#include "core/socket_discovery/internal/probe_io.hpp"
#include "core/socket_discovery/internal/socket_registry.hpp"
#include "core/socket_discovery/socket_dirs.hpp"
#include "host/listener_owner.hpp"
#include "types/announcement.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

namespace halvex::core::socket_discovery {
namespace {

namespace fs = std::filesystem;
using probe_io::display;
using probe_io::exists_at;

// Joined to the runtime directory itself, not to the runtime socket directory, and to the fallback
// directory.
constexpr std::string_view kManifestSubdir = "norvane/manifests";

// What the runtime-directory and fallback-directory probes say at each step.
struct DirProbeWords {
  DiscoverySource::Kind source;
  // Formatted with the vantle and the capability, while the other two lines get the vantle alone.
  // They go through fmt::runtime, so a wrong number of placeholders is not caught when compiling.
  const char* capability_line;  // "Discovered {} via capability socket {}.sock (...)"
  const char* family_line;      // "Discovered {} via ..."
  const char* legacy_line;
};

constexpr DirProbeWords kXdgWords{
    DiscoverySource::Kind::XdgRuntime, "Discovered {} via capability socket {}.sock (XDG)",
    "Discovered {} via XDG runtime", "Discovered {} via XDG runtime (legacy)"};
constexpr DirProbeWords kTmpWords{
    DiscoverySource::Kind::FallbackDir, "Discovered {} via capability socket {}.sock (tmp)",
    "Discovered {} via family temp dir", "Discovered {} via temp dir (legacy)"};

// The default capability sockets of the vantle (connected), then its family-scoped and its
// plain socket file (existence only, and only a file of this user's or root's: another user's is
// passed over, so the search goes on), all in `base`.
boost::asio::awaitable<std::optional<DiscoveryResult>> probe_socket_dir(std::string vantle,
                                                                        std::string family_id,
                                                                        fs::path base,
                                                                        DirProbeWords words) {
  // Names put into file names must stay one component of a path inside the searched directory.
  if (!base::is_plain_name(fmt::format("{}.sock", vantle))) co_return std::nullopt;
  const auto log = probe_io::probes_logger();
  const auto source = DiscoverySource::of(words.source);
  for (const auto& capability : types::default_capabilities_for_vantle(vantle)) {
    fs::path path = base / fmt::format("{}.sock", capability);
    // The probe gets a copy of the path, since the original is moved into the answer when the
    // connection succeeds.
    const bool connected = co_await probe_unix_socket(path);
    if (connected) {
      log->debug(fmt::runtime(words.capability_line), vantle, capability);
      co_return with_shared_name(discovery_result_from_path(std::move(path), source), vantle);
    }
  }
  // The check at the top covered the vantle only, so the name with the family in it is checked
  // again. Vantle "ferrox" and family "default" give "ferrox-default.sock". A family id that makes
  // the name unfit skips this step alone; the plain "ferrox.sock" is still tried.
  if (const std::string scoped = fmt::format("{}-{}.sock", vantle, family_id);
      base::is_plain_name(scoped) && host::usable_derived_socket(base / scoped)) {
    fs::path path = base / scoped;
    log->debug(fmt::runtime(words.family_line), vantle);
    co_return with_shared_name(discovery_result_from_path(std::move(path), source), vantle);
  }
  // Needs no further name check: this is the very file name tested at the start. The scoped file
  // comes first, so when both exist the family's own socket wins.
  if (fs::path path = base / fmt::format("{}.sock", vantle); host::usable_derived_socket(path)) {
    log->debug(fmt::runtime(words.legacy_line), vantle);
    co_return with_shared_name(discovery_result_from_path(std::move(path), source), vantle);
  }
  co_return std::nullopt;
}

}  // namespace

// True means that something accepted a connection at the path within the limit. It does not tell
// who is listening, as nothing is sent or read. A missing file returns early, without a connection
// attempt or a log line.
boost::asio::awaitable<bool> probe_unix_socket(fs::path socket_path) {
  if (!exists_at(socket_path)) co_return false;
  // g++12 temps
  types::TransportEndpoint endpoint(types::UnixSocket{socket_path.native()});
  auto outcome = co_await probe_io::connect_within(kProbeConnectLimit, std::move(endpoint));
  if (outcome.stream) {
    // The connection was only a test; whoever uses the answer opens a new one.
    outcome.stream->close();
    co_return true;
  }
  const auto log = probe_io::probes_logger();
  if (outcome.timed_out) {
    log->trace("Unix socket connection timed out: {}", display(socket_path));
  } else {
    log->trace("Unix socket exists but connection failed: {} - {}", display(socket_path),
               outcome.error.full());
  }
  co_return false;
}

// The endpoint must hold a TcpSocket: std::get throws std::bad_variant_access for any other kind,
// and the exception reaches the awaiting caller.
boost::asio::awaitable<bool> probe_tcp(types::TransportEndpoint endpoint) {
  const auto& tcp = std::get<types::TcpSocket>(endpoint.address);
  // Built before the connection attempt because `tcp` refers into `endpoint`, which is moved away
  // on the next step, while the log lines still need the address.
  const std::string address = fmt::format("{}:{}", tcp.host.view(), tcp.port);
  auto outcome = co_await probe_io::connect_within(kProbeConnectLimit, std::move(endpoint));
  const auto log = probe_io::probes_logger();
  if (outcome.stream) {
    log->trace("TCP connection verified: {}", address);
    outcome.stream->close();
    co_return true;
  }
  if (outcome.timed_out) {
    log->trace("TCP connection timed out: {}", address);
  } else {
    log->trace("TCP connection failed: {} - {}", address, outcome.error.full());
  }
  co_return false;
}

// The keys are tried in the order listed. With the stem FERROX they are FERROX_SOCKET,
// FERROX_SOCKET_PATH and HALVEX_FERROX_SOCKET.
std::optional<DiscoveryResult> probe_env_hints(std::string_view vantle) {
  const std::string stem = vantle_env_stem(vantle);
  const std::string keys[] = {fmt::format("{}_SOCKET", stem), fmt::format("{}_SOCKET_PATH", stem),
                              fmt::format("HALVEX_{}_SOCKET", stem)};
  for (const auto& key : keys) {
    auto value = host::env_text(key);
    // A variable that is unset, empty or names a path that does not exist is passed over and the
    // next key is tried, so a stale first variable does not hide a good second one. Existence is
    // enough; no connection is made.
    if (!value || !exists_at(*value)) continue;
    probe_io::probes_logger()->debug("Discovered {} via env hint: {}", vantle, key);
    // The matching key becomes the source's label, and the Environment kind makes
    // discovery_result_from_path mark the endpoint as named by the user.
    return with_shared_name(
        discovery_result_from_path(fs::path(std::move(*value)), DiscoverySource::environment(key)),
        vantle);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<DiscoveryResult>> probe_xdg_runtime(
    std::string vantle, std::string family_id, std::optional<fs::path> socket_dir) {
  if (!socket_dir) co_return std::nullopt;
  co_return co_await probe_socket_dir(std::move(vantle), std::move(family_id),
                                      std::move(*socket_dir), kXdgWords);
}

boost::asio::awaitable<std::optional<DiscoveryResult>> probe_fallback_dir(std::string vantle,
                                                                          std::string family_id,
                                                                          fs::path fallback) {
  // Checked before any lookup, so a directory that fails the test contributes no socket at all.
  // The manifest and capability searches apply the same test.
  if (!fallback_dir_usable(fallback)) co_return std::nullopt;
  co_return co_await probe_socket_dir(std::move(vantle), std::move(family_id), std::move(fallback),
                                      kTmpWords);
}

boost::asio::awaitable<std::optional<DiscoveryResult>> probe_manifests(
    std::string vantle, std::optional<fs::path> runtime_dir, fs::path fallback) {
  const std::string file_name = fmt::format("{}.json", vantle);
  if (!base::is_plain_name(file_name)) co_return std::nullopt;
  // The runtime directory's manifest is placed ahead of the fallback's, and the loop keeps that
  // order. Either may be left out; with both gone the loop does not run and the answer is none.
  std::vector<fs::path> candidates;
  if (runtime_dir) candidates.push_back(*runtime_dir / kManifestSubdir / file_name);
  if (fallback_dir_usable(fallback)) candidates.push_back(fallback / kManifestSubdir / file_name);

  const auto log = probe_io::probes_logger();
  for (auto& candidate : candidates) {
    auto text = co_await probe_io::read_text_file(candidate);
    // A file that is missing, too large or not valid UTF-8 gives no text and is skipped silently;
    // only text that fails to parse leaves a trace line. In both cases the next candidate still
    // gets its turn.
    if (!text) continue;
    auto manifest = types::read_vantle_manifest(*text);
    if (!manifest) {
      log->trace("Invalid manifest at {}: {}", display(candidate), manifest.error().message);
      continue;
    }
    // Kept as a string of its own because the path made from it is moved into the probe, while the
    // trace line and the answer need the text afterwards.
    const std::string socket = manifest->socket.str();
    fs::path socket_path(socket);
    const bool connected = co_await probe_unix_socket(std::move(socket_path));
    // A manifest can outlive its vantle, so a dead socket in the runtime directory's manifest only
    // moves the search on to the fallback's.
    if (!connected) {
      log->trace("Manifest for {} found but socket not connectable: {}", vantle, socket);
      continue;
    }
    log->debug("Discovered {} via manifest at {}", vantle, display(candidate));
    co_return with_shared_name(
        discovery_result_set_capabilities(
            discovery_result_from_path(socket,
                                       DiscoverySource::of(DiscoverySource::Kind::Manifest)),
            std::move(manifest->capabilities)),
        vantle);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<DiscoveryResult>> probe_socket_registry(
    std::string vantle, std::optional<fs::path> socket_dir) {
  if (!socket_dir) co_return std::nullopt;
  const fs::path path = socket_registry_path(*socket_dir);
  auto text = co_await probe_io::read_text_file(path);
  if (!text) co_return std::nullopt;
  auto registry = SocketRegistry::parse(*text);
  // One malformed entry makes the whole file unusable, since parse rejects it entirely; the search
  // then ends here without a log line.
  if (!registry) co_return std::nullopt;

  // Entries are tried in file order and duplicates matter: if the first entry for a vantle does
  // not accept a connection, a later one for the same vantle can still win.
  for (auto& entry : registry->entries) {
    // An entry "Ferrox" matches a request for "ferrox". The answer carries the name as requested,
    // not as the file spells it.
    if (!base::equals_ignoring_ascii_case(entry.vantle, vantle)) continue;
    fs::path socket_path(entry.socket);
    const bool connected = co_await probe_unix_socket(std::move(socket_path));
    if (!connected) continue;
    probe_io::probes_logger()->debug("Discovered {} via socket-registry at {}", vantle,
                                     display(path));
    co_return with_shared_name(
        discovery_result_set_capabilities(
            discovery_result_from_path(entry.socket,
                                       DiscoverySource::of(DiscoverySource::Kind::RegistryFile)),
            std::move(entry.capabilities)),
        vantle);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<DiscoveryResult>> probe_capability_socket(
    std::string capability, std::optional<fs::path> socket_dir, fs::path fallback) {
  const std::string file_name = fmt::format("{}.sock", capability);
  const auto log = probe_io::probes_logger();
  // A capability that cannot be a single file name gets no answer from either directory.
  if (!base::is_plain_name(file_name)) co_return std::nullopt;
  if (socket_dir) {
    fs::path path = *socket_dir / file_name;
    const bool connected = co_await probe_unix_socket(path);
    if (connected) {
      log->debug("Discovered capability '{}' via XDG socket", capability);
      // No name and no capabilities are set, because a socket file named after a capability does
      // not say which vantle owns it.
      co_return discovery_result_from_path(std::move(path),
                                           DiscoverySource::of(DiscoverySource::Kind::XdgRuntime));
    }
  }
  // Reached when the runtime directory is absent or its socket did not accept a connection, so a
  // dead socket there does not block the fallback.
  if (fallback_dir_usable(fallback)) {
    fs::path path = fallback / file_name;
    const bool connected = co_await probe_unix_socket(path);
    if (connected) {
      log->debug("Discovered capability '{}' via tmp socket", capability);
      co_return discovery_result_from_path(std::move(path),
                                           DiscoverySource::of(DiscoverySource::Kind::FallbackDir));
    }
  }
  co_return std::nullopt;
}

}  // namespace halvex::core::socket_discovery
