#include "handlers/topology/topology_handlers.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/deadline.hpp"
#include "base/asio/loop_turns.hpp"
#include "base/debug_form.hpp"
#include "base/json/values.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/socket_discovery/capability_probe.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/neural_router/vantle_lookup.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::topology_handlers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kSockSuffix = ".sock";

std::shared_ptr<spdlog::logger> vantle_collection_logger() {
  return base::module_logger(base::log_targets::kHandlersTopology);
}

// A vantle socket found by the scan, before it is probed.
struct ScannedSocket {
  fs::path directory;
  std::string file_name;
  std::string socket_text;
  VantleSocketNames names;
};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The directory joined with the name, "/" between them unless the directory ends with one; bytes
// of the directory that are not UTF-8 shown as U+FFFD.
std::string joined_text(const fs::path& directory, std::string_view file_name) {
  std::string text = base::utf8_lossy(directory.native());
  if (text.empty() || text.back() != '/') text.push_back('/');
  text.append(file_name);
  return text;
}

std::string directory_list_text(const std::vector<fs::path>& directories) {
  std::string text = "[";
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::debug_value(directories[i]).text();
  }
  text += "]";
  return text;
}

// The vantle sockets of the family in the socket directories: directories in their order,
// entries as the file system lists them, each socket once, the gate's own sockets and other users'
// left out.
// Blocking.
std::vector<ScannedSocket> scan_vantle_sockets(std::string_view family_id) {
  const auto directories = host::socket_dir_candidates();
  vantle_collection_logger()->debug("Scanning socket directories: {}",
                                    directory_list_text(directories));
  std::vector<ScannedSocket> found;
  host::SocketScan scan;
  for (const auto& directory : directories) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string file_name = it->path().filename().native();
      if (!base::is_valid_utf8(file_name)) continue;
      auto names = vantle_socket_names(file_name, family_id);
      if (!names || !scan.may_be_vantle(directory / file_name)) continue;
      found.push_back({directory, file_name, joined_text(directory, file_name), std::move(*names)});
    }
  }
  return found;
}

struct ProbeOutcome {
  bj::array capabilities;
  std::optional<std::string> failure;
};

// "capabilities.list", then "capability.list" when the first answers an error or a reply of no
// known shape. A time-out or a failed call ends the probe with its failure text.
asio::awaitable<ProbeOutcome> probe_socket(const std::string& socket_text) {
  ProbeOutcome outcome;
  for (const auto method : {"capabilities.list"sv, "capability.list"sv}) {
    // A fresh request each time: its id is the next of the process's counter.
    auto request = types::JsonRpcRequest::make(base::SharedText(method), bj::object{});
    types::TransportEndpoint endpoint = types::UnixSocket{socket_text};
    auto call = core::ipc::jsonrpc_call_unix(std::move(endpoint), std::move(request));
    auto reply = co_await base::with_deadline(std::move(call), kProbeCallLimit);
    if (!reply) {
      outcome.failure = fmt::format("connect timed out after {}ms", kProbeCallLimit.count());
    } else if (!*reply) {
      outcome.failure = fmt::format("connect failed: {}", reply->error().message());
    }
    if (outcome.failure) {
      vantle_collection_logger()->warn("capabilities probe {}: {}", socket_text, *outcome.failure);
      co_return outcome;
    }
    const bj::value value = (*reply)->to_json_value();
    if (value.as_object().contains("error")) {
      vantle_collection_logger()->debug("capabilities probe {}: returned error, trying next method",
                                        socket_text);
      continue;
    }
    const auto names = core::socket_discovery::parse_capabilities_response(value);
    if (names.empty()) continue;
    for (const auto& name : names) outcome.capabilities.emplace_back(name);
    co_return outcome;
  }
  co_return outcome;
}

// The members of both kinds of entry, in ascending key order.
bj::object vantle_entry(bj::array capabilities, std::optional<std::string> probe_error,
                        std::string_view health, std::string_view id, std::string_view name,
                        bj::value pid, std::string_view socket) {
  bj::object entry;
  entry["capabilities"] = std::move(capabilities);
  if (probe_error) entry["capability_probe_error"] = *probe_error;
  entry["health"] = health;
  entry["id"] = id;
  entry["name"] = name;
  entry["pid"] = std::move(pid);
  entry["resource_usage"] = nullptr;
  entry["socket"] = socket;
  entry["socket_path"] = socket;
  entry["status"] = health;
  entry["vantle_type"] = name;
  entry["version"] = nullptr;
  return entry;
}

}  // namespace

std::optional<VantleSocketNames> vantle_socket_names(std::string_view file_name,
                                                     std::string_view family_id) {
  const std::string marker = fmt::format("-{}", family_id);
  // ".sock" alone never qualifies: it cannot hold the marker.
  if (!file_name.ends_with(kSockSuffix) || file_name.find(marker) == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view id = file_name;
  while (id.ends_with(kSockSuffix)) id.remove_suffix(kSockSuffix.size());
  return VantleSocketNames{std::string(file_name.substr(0, file_name.find('-'))), std::string(id)};
}

std::optional<std::uint32_t> read_socket_pid_file(const fs::path& directory,
                                                  std::string_view file_name) {
  // The directory's own bytes, not its lossy text, name the file.
  const fs::path file = directory / replace_all(file_name, kSockSuffix, ".pid");
  // Whoever can write the socket directory can put a FIFO, a device or a link there: only a small
  // regular file that is no link is read, and anything else is a problem with the pid file.
  const auto read =
      base::read_outside_file(file, {base::kSmallOutsideFileCap, base::Links::refuse});
  if (!read || !base::is_valid_utf8(*read)) return std::nullopt;
  const std::string& text = *read;
  std::string_view number = base::trim_unicode_white_space(text);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, pid);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return pid;
}

asio::awaitable<bj::array> collect_running_vantles(const TopologyHandlers& state) {
  const std::string family_id = state.family_id;
  const auto scan = [family_id] { return scan_vantle_sockets(family_id); };
  const auto sockets = co_await base::on_blocking_pool(scan);

  bj::array entries;
  // The sockets listed so far, so that each registration is looked up once rather than against
  // every entry made before it.
  std::unordered_set<std::string> listed;
  for (const auto& socket : sockets) {
    auto probe = co_await probe_socket(socket.socket_text);
    types::TransportEndpoint endpoint = types::UnixSocket{socket.socket_text};
    const bool alive = co_await neural_router::health_check_vantle(std::move(endpoint));
    const auto read_pid = [&socket] {
      return read_socket_pid_file(socket.directory, socket.file_name);
    };
    const auto pid = co_await base::on_blocking_pool(read_pid);
    entries.push_back(vantle_entry(
        std::move(probe.capabilities), std::move(probe.failure), alive ? "running" : "unreachable",
        socket.names.id, socket.names.name, json::value_or_null(pid), socket.socket_text));
    listed.insert(socket.socket_text);
  }

  // The registry as it is now, held without a lock; the loop takes turns with the rest of its
  // event loop. What the gate registered at its own sockets is the gate itself, no vantle.
  const auto registry = state.router->capabilities_snapshot();
  base::LoopTurns turns;
  for (const auto& [capability, registrations] : *registry) {
    for (const auto& registration : registrations) {
      if (turns.due()) co_await base::yield_to_loop();
      const auto* unix_socket = std::get_if<types::UnixSocket>(&registration.endpoint.address);
      if (unix_socket && host::is_own_socket(unix_socket->path)) continue;
      const std::string uri = registration.endpoint.to_uri();
      if (!listed.insert(uri).second) continue;
      const std::string_view vantle = registration.vantle_name;
      entries.push_back(vantle_entry(bj::array{bj::string(capability)}, std::nullopt, "running",
                                     fmt::format("{}-{}", vantle, state.family_id), vantle, nullptr,
                                     uri));
    }
  }
  co_return entries;
}

}  // namespace halvex::topology_handlers
