/*
 * Works out which directories may hold sockets and which endpoint the environment names for a
 * vantle. The runtime directory lookups try the engine's override before the environment, and
 * list_family_sockets builds on them, turning to the fallback directory only after
 * fallback_dir_usable has accepted it. env_endpoint derives variable names from vantle_env_stem,
 * reads them through env_value and skips values that do not parse. A place or value that does not
 * serve leads to the next choice or to an empty answer, not to an error.
 */
#include "core/socket_discovery/socket_dirs.hpp"

#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"
#include "core/socket_discovery/internal/probe_io.hpp"
#include "core/socket_discovery/internal/probes.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace halvex::core::socket_discovery {
namespace {

namespace fs = std::filesystem;
using probe_io::exists_at;

constexpr std::string_view kTcpPrefix = "tcp://";

// The size is compared first, since the unsigned subtraction would wrap around for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<fs::path> existing_xdg_runtime_dir() {
  if (auto xdg = host::env_text("XDG_RUNTIME_DIR"); xdg && exists_at(*xdg)) return fs::path(*xdg);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> runtime_dir(const SocketDiscovery& engine) {
  // An override that does not exist is passed over, and the search goes on to XDG_RUNTIME_DIR.
  if (engine.runtime_dir_override && exists_at(*engine.runtime_dir_override)) {
    return *engine.runtime_dir_override;
  }
  return existing_xdg_runtime_dir();
}

std::optional<fs::path> runtime_socket_dir(const SocketDiscovery& engine) {
  // The existence test is made on the override, not on the sub-directory: an existing /run/x gives
  // /run/x/vellix even when that has not been made yet, so users of the path must cope with its
  // absence.
  if (engine.runtime_dir_override && exists_at(*engine.runtime_dir_override)) {
    return *engine.runtime_dir_override / kSocketSubdir;
  }
  // Where this gate's servers were told to put their sockets comes before the per-user default.
  if (auto dir = host::env_text("HALVEX_SOCKET_DIR"); dir && exists_at(*dir)) return fs::path(*dir);
  if (auto xdg = existing_xdg_runtime_dir()) return *xdg / kSocketSubdir;
  return std::nullopt;
}

fs::path fallback_dir(const SocketDiscovery& engine) {
  if (engine.fallback_dir_override) return *engine.fallback_dir_override;
  return fs::path(kDefaultFallbackDir);
}

bool fallback_dir_usable(const fs::path& dir) {
  struct stat link_info {};
  if (::lstat(dir.c_str(), &link_info) != 0) return true;  // nothing there to be misled by
  const uid_t me = ::geteuid();
  // lstat describes the link itself, so a link passes only when this user owns it; anything that
  // is not a link goes on to the ownership test below.
  bool ours = !S_ISLNK(link_info.st_mode) || link_info.st_uid == me;
  struct stat info {};
  if (ours && ::stat(dir.c_str(), &info) != 0) return true;  // a dangling link leads nowhere
  // stat has followed any link, so owner and mode are now those of the target. Mode 0755 passes,
  // while 0777 is refused, and so is 1777, because the sticky bit is not taken into account.
  ours = ours && info.st_uid == me && (info.st_mode & S_IWOTH) == 0;
  if (ours) return true;
  probe_io::probes_logger()->warn(
      "Skipping {}: it belongs to another user or others can write to it", probe_io::display(dir));
  return false;
}

std::vector<fs::path> list_family_sockets(const SocketDiscovery& engine) {
  auto dir = runtime_socket_dir(engine);
  if (!dir) {
    // No runtime directory: the fallback directory, which anyone may have made first under /tmp.
    const auto fallback = fallback_dir(engine);
    if (!exists_at(fallback) || !fallback_dir_usable(fallback)) return {};
    dir = fallback;
  }
  // For the family "abc" this is "-abc.sock", so "ferrox-abc.sock" matches and "ferrox-abd.sock"
  // does not.
  const std::string suffix = fmt::format("-{}.sock", engine.family_id.view());
  std::vector<fs::path> found;
  std::error_code error;
  // The error_code form reports a missing or unreadable directory through `error` instead of
  // throwing, and the answer is then an empty list.
  fs::directory_iterator entry(*dir, error);
  if (error) return {};
  // Kept outside the loop because telling a second name of the same socket takes knowledge of the
  // entries before it.
  host::SocketScan scan;
  for (; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) return {};
    const std::string file_name = entry->path().filename().native();
    if (!base::is_valid_utf8(file_name) || !ends_with(file_name, suffix)) continue;
    // The gate's own sockets are no vantles, and a socket someone else put into a shared
    // directory is not one of this gate's; an entry that cannot be examined is skipped, and so is
    // a second name of a socket met already.
    const fs::path path = *dir / file_name;
    if (!scan.may_be_vantle(path)) continue;
    found.push_back(path);
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before the
  // test inside it can run. This test keeps a partly read directory from being returned as a full
  // list.
  if (error) return {};
  // Directory order is unspecified; sorting gives the same list for the same entries.
  std::sort(found.begin(), found.end());
  return found;
}

std::string vantle_env_stem(std::string_view vantle) {
  std::string stem = base::upper_case_full(vantle);
  std::replace(stem.begin(), stem.end(), '-', '_');
  return stem;
}

std::optional<std::string> env_value(std::string_view key,
                                     const std::optional<EnvOverrides>& overrides) {
  if (overrides && !overrides->empty()) {
    if (auto found = overrides->find(std::string(key)); found != overrides->end()) {
      return found->second;
    }
  }
  return host::env_text(key);
}

std::optional<types::TransportEndpoint> env_endpoint(std::string_view vantle,
                                                     const std::optional<EnvOverrides>& overrides) {
  const std::string stem = vantle_env_stem(vantle);

  if (auto value = env_value(fmt::format("{}_TCP", stem), overrides)) {
    auto endpoint = types::TransportEndpoint::parse(*value);
    if (endpoint && std::holds_alternative<types::TcpSocket>(endpoint->address)) return endpoint;
    // A bare "host:port" that the reader took for something else gets its scheme spelled out.
    if (auto prefixed = types::TransportEndpoint::parse(std::string(kTcpPrefix) + *value)) {
      return prefixed;
    }
  }

  if (auto value = env_value(fmt::format("{}_ENDPOINT", stem), overrides)) {
    // Whatever parses is taken as it stands; unlike the socket variables below, a Unix path is not
    // tested for existence here.
    if (auto endpoint = types::TransportEndpoint::parse(*value)) return endpoint;
  }

  // The array order is the order of precedence. For neural-api the keys are NEURAL_API_SOCKET,
  // NEURAL_API_SOCKET_PATH and HALVEX_NEURAL_API_SOCKET.
  const std::string socket_keys[] = {fmt::format("{}_SOCKET", stem),
                                     fmt::format("{}_SOCKET_PATH", stem),
                                     fmt::format("HALVEX_{}_SOCKET", stem)};
  for (const auto& key : socket_keys) {
    auto value = env_value(key, overrides);
    if (!value) continue;
    auto endpoint = types::TransportEndpoint::parse(*value);
    if (!endpoint) continue;
    if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint->address)) {
      // A path that is gone does not end the search, so a later variable can still answer.
      // Endpoints of other kinds skip this test.
      if (!exists_at(unix_socket->path)) continue;
    }
    return endpoint;
  }
  return std::nullopt;
}

// The family comes first among the parameters but last in the name. Both are string views, so
// swapped arguments would compile and give a wrong name.
std::string abstract_socket_name(std::string_view family_id, std::string_view vantle) {
  return fmt::format("halvex_{}_{}", vantle, family_id);
}

boost::asio::awaitable<std::optional<std::string>> probe_abstract_socket(std::string family_id,
                                                                         std::string vantle) {
  const auto log = probe_io::probes_logger();
  std::string name = abstract_socket_name(family_id, vantle);
  // The fixed parts "halvex_" and "_" take 8 bytes, which leaves 99 for vantle and family
  // together. A name of 107 bytes passes and one of 108 is turned away before an endpoint is
  // built.
  if (name.size() > kMaxAbstractNameBytes) {
    log->trace("Failed to create abstract socket addr: {}",
               "abstract socket name must be shorter than SUN_LEN");
    co_return std::nullopt;
  }
  // g++12 temps
  types::TransportEndpoint endpoint(types::AbstractSocket{name});
  // The endpoint gets its own copy of the name, which is still needed afterwards for the log lines
  // and the answer.
  auto outcome = co_await probe_io::connect_within(kProbeConnectLimit, std::move(endpoint));
  if (outcome.stream) {
    log->debug("Abstract socket available for {}: @{}", vantle, name);
    outcome.stream->close();
    co_return name;
  }
  // A timeout is described by the standard timed_out message; the outcome's own error text is used
  // for the other failures.
  const std::string reason = outcome.timed_out
                                 ? std::make_error_code(std::errc::timed_out).message()
                                 : outcome.error.full();
  log->trace("Abstract socket not available for {}: @{} - {}", vantle, name, reason);
  co_return std::nullopt;
}

}  // namespace halvex::core::socket_discovery
