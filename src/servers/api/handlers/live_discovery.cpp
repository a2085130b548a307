/*
 * Finds running vantles by listing the ".sock" files of a directory, sending each a health.check
 * JSON-RPC request and turning the replies into VantleInfo records. The three handlers share
 * answer_live, which resolves the directory, awaits discover_live_vantles and keeps the records
 * that the handler's predicate accepts. The scan runs its probes concurrently, and each leaves its
 * outcome in a slot that is read only after the whole group has completed. A socket that fails or
 * times out is logged and left out, so the reply holds whatever could be reached. Each request
 * scans anew.
 */
#include "servers/api/handlers/live_discovery.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> live_discovery_log() {
  return base::module_logger(base::log_targets::kApiHandlersLiveDiscovery);
}

// Both arrays have a fixed size, so shorter rows end in empty views that readers must skip. The
// first capability of a row also serves as the vantle type, so it must stay filled.
struct CapabilityPattern {
  std::array<std::string_view, 9> keywords;
  std::array<std::string_view, 5> capabilities;
};

// Rows are tried in order and empty slots are unused: "keystore" is a security vantle (key)
// before it is a storage one, "gateway" a discovery vantle before a compute one.
constexpr std::array<CapabilityPattern, 5> kCapabilityPatterns{{
    {{"security", "crypto", "encrypt", "sign", "vault", "key", "trust", "identity", "lineage"},
     {"security", "crypto.encrypt", "crypto.decrypt", "crypto.sign", "crypto.verify"}},
    {{"discovery", "http", "network", "gateway", "proxy", "route", "mesh", "relay", "beacon"},
     {"discovery", "http.request", "http.get", "http.post"}},
    {{"storage", "persist", "store", "data", "cache", "db", "archive", "backup"},
     {"storage", "storage.get", "storage.put"}},
    {{"shell", "compute", "exec", "run", "process", "container", "gate", "sandbox"},
     {"shell", "shell.execute"}},
    {{"ai", "ml", "inference", "model", "llm", "chat", "mcp"}, {"ai", "ai.chat", "ai.complete"}},
}};

// A keyword counts wherever it occurs in the name, not only as a whole word: "designer" lands in
// the security row through "sign". The keywords are lower case, so the caller must lower the name
// first. The returned pointer refers to the constant table and stays valid.
const CapabilityPattern* matching_pattern(std::string_view lower_name) {
  for (const auto& pattern : kCapabilityPatterns) {
    for (std::string_view keyword : pattern.keywords) {
      // Searching for an empty view succeeds at position 0, so without the emptiness test the
      // padded slot of the storage row would claim every name that reached it.
      if (!keyword.empty() && lower_name.find(keyword) != std::string_view::npos) return &pattern;
    }
  }
  return nullptr;
}

// The part of a file name after its last ".", none when there is no "." or the only one is the
// first character (".sock" has no extension).
std::optional<std::string_view> extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

// Cuts at the same last "." that extension_of uses: "relay-7.sock" gives "relay-7", while ".sock"
// has no extension and stays whole.
std::string_view stem_of(std::string_view file_name) {
  if (!extension_of(file_name)) return file_name;
  return file_name.substr(0, file_name.rfind('.'));
}

// "5s" for whole seconds, else "250ms".
std::string limit_text(std::chrono::nanoseconds limit) {
  // A limit of 1500 ms is not a whole number of seconds and prints as "1500ms"; 5000 ms prints as
  // "5s". Anything finer than a millisecond is cut off.
  if (limit % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// A null object is accepted, so a reply that is no JSON object reads like one without members. A
// member that is not a string counts as absent.
std::optional<std::string> optional_text(const boost::json::object* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// The socket paths of `directory` the scan probes, in listing order; none when the directory
// cannot be listed (each failure logged).
std::optional<std::vector<std::string>> socket_paths_in(const std::string& directory) {
  std::error_code error;
  (void)fs::status(directory, error);
  if (error) {
    live_discovery_log()->warn("⚠️  Socket directory does not exist: {}", directory);
    return std::nullopt;
  }
  // The error_code overloads are used so that an unreadable directory becomes an empty optional
  // for the scan and does not throw out of the request.
  fs::directory_iterator entries(directory, error);
  if (error) {
    live_discovery_log()->warn("⚠️  Cannot read socket directory: {}", os_error_text(error));
    return std::nullopt;
  }
  std::vector<std::string> paths;
  host::SocketScan scan;
  // Stepping with increment(error) and not ++ keeps a read failure from throwing. Such a failure
  // ends the loop, and the paths gathered before it are still returned.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    const std::string file_name = path.filename().string();
    // The comparison is exact, so "a.SOCK" is skipped. An empty optional never equals a value, so
    // names without an extension are skipped too.
    if (extension_of(file_name) != std::string_view("sock")) continue;
    std::string text = path.string();
    // The text of the path later becomes the record's endpoint, so names that are not valid UTF-8
    // are dropped here.
    if (!base::is_valid_utf8(text)) continue;
    // The gate's own sockets and other users' are no vantles of this user's; a stranger is named.
    if (!scan.may_be_vantle(path)) continue;
    paths.push_back(std::move(text));
  }
  return paths;
}

// What one probe task leaves behind for the scan.
struct ProbeSlot {
  // Empty until the probe has returned. The outer optional tells "no outcome stored" apart from a
  // stored error.
  std::optional<base::Result<VantleInfo>> outcome;
};

// Takes its arguments by value because the coroutine starts after the call that creates it.
// Sharing ownership of the slot keeps the write valid even if the scan's own frame is gone by
// then.
asio::awaitable<void> probe_into(std::string socket_path, std::chrono::nanoseconds limit,
                                 std::shared_ptr<ProbeSlot> slot) {
  auto probe = probe_live_vantle(std::move(socket_path), limit);
  slot->outcome.emplace(co_await std::move(probe));
}

// Rethrowing is how the stored exception's type is reached; the catch-all covers thrown objects
// that do not derive from std::exception.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<HttpResponse> answer_live(std::function<bool(const VantleInfo&)> keep) {
  auto discovering = discover_live_vantles(resolve_live_socket_dir());
  std::vector<VantleInfo> found = co_await std::move(discovering);
  VantlesReply reply;
  for (auto& vantle : found) {
    if (keep(vantle)) reply.vantles.push_back(std::move(vantle));
  }
  // Counted after filtering and before the reply is moved away, so the count matches the vantles
  // listed, not the sockets found.
  reply.count = reply.vantles.size();
  co_return vantles_reply_into_response(std::move(reply));
}

HttpResponse missing_parameter() {
  return HttpResponse::text(500, "No paths parameters found for matched route");
}

}  // namespace

std::string resolve_live_socket_dir() {
  // resolve_runtime_dir takes HALVEX_SOCKET_DIR as it is, the empty text included, and falls
  // back exactly as the system paths do.
  return base::utf8_lossy(host::resolve_runtime_dir().native());
}

// "gateway-east" matches the discovery row and yields its four capabilities, the empty fifth slot
// being dropped. A name that matches no row gets the single capability "vantle".
std::vector<std::string> infer_capabilities(std::string_view lower_name) {
  const CapabilityPattern* pattern = matching_pattern(lower_name);
  if (pattern == nullptr) return {"vantle"};
  std::vector<std::string> capabilities;
  for (std::string_view capability : pattern->capabilities) {
    if (!capability.empty()) capabilities.emplace_back(capability);
  }
  return capabilities;
}

// Uses the same row as infer_capabilities, so the inferred type equals the first inferred
// capability.
std::string infer_vantle_type(std::string_view lower_name) {
  const CapabilityPattern* pattern = matching_pattern(lower_name);
  if (pattern == nullptr) return "vantle";
  return std::string(pattern->capabilities.front());
}

// Takes the file name, drops the extension and keeps what precedes the first "-":
// "/run/x/relay-node-7.sock" gives "relay". A path ending in "/" has no file name and gives
// "unknown".
std::string live_name_hint(std::string_view socket_path) {
  const auto slash = socket_path.rfind('/');
  const std::string_view file_name =
      slash == std::string_view::npos ? socket_path : socket_path.substr(slash + 1);
  if (file_name.empty() || file_name == "." || file_name == "..") return "unknown";
  const std::string_view stem = stem_of(file_name);
  if (!base::is_valid_utf8(stem)) return "unknown";
  return std::string(stem.substr(0, stem.find('-')));
}

// Cannot reject a reply: each missing or mistyped member falls back to a default, so even a bare
// number as the result yields a record named after its socket.
VantleInfo live_vantle_from_reply(const boost::json::value& reply, std::string_view socket_path) {
  const boost::json::object* object = reply.if_object();
  VantleInfo info;
  // "vantle_name" stands in only for an absent "name": a "name" of another kind means the hint.
  const bool has_name = object != nullptr && object->contains("name");
  info.name = optional_text(object, has_name ? "name" : "vantle_name")
                  .value_or(live_name_hint(socket_path));
  info.version = optional_text(object, "version").value_or("unknown");
  info.health = optional_text(object, "status").value_or("healthy");
  info.family_id = optional_text(object, "family_id");

  // Only the keyword matching and the id use the lowered name; info.name keeps the case it was
  // reported in.
  const std::string lower_name = base::to_lower_full(info.name);
  const auto* capabilities = object != nullptr ? object->if_contains("capabilities") : nullptr;
  // A reported array is taken as it stands, even when empty; only a missing or non-array member
  // leads to inference. A "relay" reporting [] therefore keeps no capabilities, yet still gets the
  // type "discovery" from its name.
  if (capabilities != nullptr && capabilities->is_array()) {
    for (const auto& element : capabilities->get_array()) {
      if (element.is_string()) info.capabilities.emplace_back(element.get_string());
    }
  } else {
    info.capabilities = infer_capabilities(lower_name);
  }
  info.vantle_type =
      info.capabilities.empty() ? infer_vantle_type(lower_name) : info.capabilities.front();
  // "Relay" with family "f1" becomes "relay-f1", and without a family "relay-local".
  info.id = info.family_id ? fmt::format("{}-{}", lower_name, *info.family_id)
                           : fmt::format("{}-local", lower_name);
  info.endpoint = std::string(socket_path);
  return info;
}

// Folds a timeout, a transport failure, an error sent by the peer and a missing result into one
// error chain, so a caller that gets a value knows it is not null.
asio::awaitable<base::Result<boost::json::value>> live_rpc_call(std::string socket_path,
                                                                std::string method,
                                                                boost::json::value params,
                                                                std::chrono::nanoseconds limit) {
  live_discovery_log()->debug("📡 Sending RPC to {}: {}", socket_path, method);
  types::JsonRpcRequest request = types::JsonRpcRequest::make(method, std::move(params));
  types::TransportEndpoint endpoint(types::UnixSocket{socket_path});
  auto call = core::ipc::jsonrpc_call_unix(std::move(endpoint), std::move(request));
  // One deadline spans the whole exchange, not each step of it.
  auto bounded = base::with_deadline(std::move(call), limit);
  std::optional<base::Result<types::JsonRpcResponse>> answered = co_await std::move(bounded);
  // Two layers are unwrapped in order: an empty optional means the deadline passed, and only then
  // may the Result inside be examined for a transport error.
  if (!answered) {
    co_return base::ErrorChain::because(
        fmt::format("RPC request timed out after {}", limit_text(limit)));
  }
  if (!*answered) {
    co_return std::move(*answered).error().context(fmt::format("Failed RPC to {}", socket_path));
  }
  types::JsonRpcResponse& response = **answered;
  // Checked before the result, so an error member wins even if a result came with it.
  if (response.error) {
    co_return base::ErrorChain::because(
        fmt::format("RPC error {}: {}", response.error->code, response.error->message));
  }
  if (!response.result || response.result->is_null()) {
    co_return base::ErrorChain::because("No result in RPC response");
  }
  co_return std::move(*response.result);
}

// Success depends on getting a non-null result, not on what it says: a vantle reporting another
// status than "healthy" is still discovered, with that status as its health.
asio::awaitable<base::Result<VantleInfo>> probe_live_vantle(std::string socket_path,
                                                            std::chrono::nanoseconds limit) {
  live_discovery_log()->info("🔍 Discovering vantle at socket: {} (hint: {})", socket_path,
                             live_name_hint(socket_path));
  auto call = live_rpc_call(socket_path, "health.check", boost::json::object(), limit);
  base::Result<boost::json::value> reply = co_await std::move(call);
  if (!reply) {
    live_discovery_log()->warn("⚠️  Vantle at {} not responding: {}", socket_path,
                               reply.error().message());
    co_return std::move(reply).error();
  }
  VantleInfo info = live_vantle_from_reply(*reply, socket_path);
  live_discovery_log()->info("✅ Discovered vantle: {} v{} ({}) - {} capabilities", info.name,
                             info.version, info.health, info.capabilities.size());
  co_return info;
}

asio::awaitable<std::vector<VantleInfo>> discover_live_vantles(std::string directory,
                                                               std::chrono::nanoseconds limit) {
  live_discovery_log()->info("🔍 Scanning for vantles in: {}", directory);
  std::optional<std::vector<std::string>> paths = socket_paths_in(directory);
  // A directory that cannot be listed gives the same empty list as one without sockets; only the
  // log tells them apart.
  if (!paths) co_return std::vector<VantleInfo>{};
  live_discovery_log()->info("📂 Found {} socket files", paths->size());

  // Every probe is a task of its own on this connection's loop, so a silent socket costs the
  // request one probe limit, not one per socket; the group completes when the last probe has.
  std::vector<VantleInfo> discovered;
  if (!paths->empty()) {
    const auto executor = co_await asio::this_coro::executor;
    // Slots, probes, paths and the group's failures share one index, so the loops must add exactly
    // one slot and one probe per path.
    std::vector<std::shared_ptr<ProbeSlot>> slots;
    using Probe = decltype(asio::co_spawn(
        executor, probe_into(std::string(), limit, std::shared_ptr<ProbeSlot>()), asio::deferred));
    std::vector<Probe> probes;
    slots.reserve(paths->size());
    probes.reserve(paths->size());
    for (const std::string& path : *paths) {
      auto slot = std::make_shared<ProbeSlot>();
      slots.push_back(slot);
      auto probe = probe_into(path, limit, slot);
      // The deferred token only packages the probe; it starts when the group is awaited.
      probes.push_back(asio::co_spawn(executor, std::move(probe), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(probes));
    const auto completed =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The first tuple element is the order of completion; the second holds one exception pointer
    // per probe in the order they were added, null where none was thrown.
    const auto& failures = std::get<1>(completed);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (failures[i]) {
        live_discovery_log()->debug("⚠️  Task join error: {}", exception_text(failures[i]));
        continue;
      }
      if (!slots[i]->outcome) {
        live_discovery_log()->debug("⚠️  Task join error: the probe of {} did not finish",
                                    (*paths)[i]);
        continue;
      }
      base::Result<VantleInfo>& outcome = *slots[i]->outcome;
      if (!outcome) {
        live_discovery_log()->debug("⚠️  Vantle discovery failed: {}",
                                    outcome.error().message());
        continue;
      }
      live_discovery_log()->info("✅ Discovered: {} ({}) at {}", outcome->name, outcome->vantle_type,
                                 outcome->endpoint);
      // Collected by index, so the result follows the directory listing and not the speed of the
      // answers.
      discovered.push_back(std::move(*outcome));
    }
  }
  live_discovery_log()->info("🎯 Total vantles discovered: {}", discovered.size());
  co_return discovered;
}

asio::awaitable<HttpResponse> list_live_vantles_handler(RouteCall call) {
  auto answering = answer_live([](const VantleInfo&) { return true; });
  co_return co_await std::move(answering);
}

asio::awaitable<HttpResponse> live_vantles_by_capability_handler(RouteCall call) {
  if (call.params.empty()) co_return missing_parameter();
  // The predicate refers to this copy, which lives in the coroutine's frame until the awaited
  // answer is complete.
  const std::string domain = call.params.front();
  std::function<bool(const VantleInfo&)> keep = [&domain](const VantleInfo& vantle) {
    for (const std::string& capability : vantle.capabilities) {
      if (capability == domain) return true;
      // Accepts sub-capabilities at a "." boundary: "http" matches "http.get" but not "httpx". The
      // length test comes first so that the index of the following character exists.
      if (capability.size() > domain.size() && capability.starts_with(domain) &&
          capability[domain.size()] == '.') {
        return true;
      }
    }
    return false;
  };
  auto answering = answer_live(std::move(keep));
  co_return co_await std::move(answering);
}

// Compares the type whole and with case, without the "." rule of the capability route: "storage"
// does not find a vantle whose type is "storage.get".
asio::awaitable<HttpResponse> live_vantles_by_type_handler(RouteCall call) {
  if (call.params.empty()) co_return missing_parameter();
  const std::string vantle_type = call.params.front();
  std::function<bool(const VantleInfo&)> keep = [&vantle_type](const VantleInfo& vantle) {
    return vantle.vantle_type == vantle_type;
  };
  auto answering = answer_live(std::move(keep));
  co_return co_await std::move(answering);
}

}  // namespace halvex::api
