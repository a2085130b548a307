/*
 * Finds the endpoint of a named vantle by trying one transport after another until one answers.
 * discover_vantle looks in the cache first, then search_tiers goes through environment, runtime
 * directory, abstract socket, fallback directory, manifests, registry and TCP, and a hit is
 * written back to the cache. A registry question passes from query_registry_for_vantle through
 * ask_neural_api_registry to query_registry, whose detailed errors are reduced to "nothing found"
 * on the way back. The cache is the state shared between calls: lookups take its mutex shared,
 * stores take it exclusively.
 */
#include "core/socket_discovery/engine.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/redact.hpp"
#include "core/socket_discovery/internal/overloaded.hpp"
#include "core/socket_discovery/internal/probe_io.hpp"
#include "core/socket_discovery/internal/probes.hpp"
#include "host/neural_api_socket.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/throw_exception.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;

// g++12 temps, throughout this file.

namespace fs = std::filesystem;
using types::TransportEndpoint;

// Search messages and registry failures go to separate log targets, so their levels can be set
// independently.
std::shared_ptr<spdlog::logger> engine_logger() {
  return base::module_logger(base::log_targets::kSocketDiscoveryEngine);
}
std::shared_ptr<spdlog::logger> registry_logger() {
  return base::module_logger(base::log_targets::kSocketDiscoveryRegistryQueries);
}

// "<vantle>-<family>.sock", then "<vantle>.sock", in `dir`; none when the names cannot form a
// file name there. Neither name may lead out of the directory the file is looked for in, and
// then the family-scoped file name is a plain name.
std::vector<fs::path> vantle_socket_candidates(const fs::path& dir, std::string_view vantle,
                                               std::string_view family_id) {
  // The check runs on the joined text, so a separator in either part is caught: "a/b" with family
  // "f1" gives "a/b-f1.sock", which is no plain file name, and the caller gets no candidates at
  // all.
  std::string scoped = fmt::format("{}-{}.sock", vantle, family_id);
  if (!base::is_plain_name(scoped)) return {};
  return {dir / std::move(scoped), host::socket_path_in(dir, vantle)};
}

// Probes one candidate at a time in the given order, so a family-scoped socket wins over the
// unscoped one when both accept. An empty list simply gives none.
asio::awaitable<std::optional<fs::path>> first_connectable(std::vector<fs::path> candidates) {
  for (auto& candidate : candidates) {
    if (co_await probe_unix_socket(candidate)) co_return std::move(candidate);
  }
  co_return std::nullopt;
}

// The last tier: the caller's hint or NAME_TCP (as an endpoint, then as a port on the engine's
// host), then the port derived from the name. A port nobody named may be any local account's:
// core/ipc's connect takes it only when the kernel's socket tables show its listener this user's
// or root's, and the probe sends nothing either way.
asio::awaitable<std::optional<TransportEndpoint>> tcp_fallback_endpoint(
    const SocketDiscovery& engine, const std::string& name,
    const std::optional<std::string>& tcp_hint) {
  std::optional<std::string> given = tcp_hint;
  // The variable is read only when the caller gave no hint; a hint that turns out to be unusable
  // does not bring it back.
  if (!given) given = host::env_text(vantle_env_stem(name) + "_TCP");
  if (given) {
    if (auto endpoint = TransportEndpoint::parse(*given)) {
      // Text that parses as another transport is not used as an endpoint in this tier. A TCP
      // endpoint that does not answer falls through to the port reading below and finally to the
      // derived port.
      if (std::holds_alternative<types::TcpSocket>(endpoint->address)) {
        TransportEndpoint named = types::user_named(std::move(*endpoint));
        if (co_await probe_tcp(named)) co_return std::move(named);
      }
    }
    if (auto port = types::parse_port(*given)) {
      // A bare port is combined with the engine's host. Both given forms are marked with
      // user_named and the derived endpoint is not, which is the distinction the rule about
      // unnamed ports rests on.
      TransportEndpoint named = types::user_named(types::TcpSocket{engine.tcp_host, *port});
      if (co_await probe_tcp(named)) co_return std::move(named);
    }
  }
  const std::uint16_t port = derived_tcp_port(engine.tcp_port_base, name);
  TransportEndpoint derived(types::TcpSocket{engine.tcp_host, port});
  if (co_await probe_tcp(derived)) co_return std::move(derived);
  co_return std::nullopt;
}

// The tiers after the cache, in order; the first answer ends the search.
asio::awaitable<std::optional<DiscoveryResult>> search_tiers(
    const SocketDiscovery& engine, const std::string& name,
    const std::optional<EnvOverrides>& env_overrides, const std::optional<std::string>& tcp_hint) {
  const std::string family_id = engine.family_id.str();

  if (engine.env_lookup) {
    // The environment's endpoint is taken as it stands, without a probe, so an override wins even
    // when nothing listens there yet. For "ferrox" the recorded source is "FERROX_*".
    if (auto endpoint = env_endpoint(name, env_overrides)) {
      co_return discovery_result_from_endpoint(
          std::move(*endpoint), DiscoverySource::environment(base::upper_case_full(name) + "_*"));
    }
  }
  if (engine.xdg_probe) {
    // Without a runtime directory this tier is skipped and the search goes on.
    if (auto dir = runtime_socket_dir(engine)) {
      auto candidates = vantle_socket_candidates(*dir, name, family_id);
      if (auto path = co_await first_connectable(std::move(candidates))) {
        co_return discovery_result_from_path(
            std::move(*path), DiscoverySource::of(DiscoverySource::Kind::XdgRuntime));
      }
    }
  }
  if (engine.abstract_probe) {
    if (auto abstract_name = co_await probe_abstract_socket(family_id, name)) {
      co_return discovery_result_from_endpoint(
          TransportEndpoint(types::AbstractSocket{std::move(*abstract_name)}),
          DiscoverySource::of(DiscoverySource::Kind::AbstractSocket));
    }
  }
  if (engine.fallback_dir_probe) {
    const fs::path dir = fallback_dir(engine);
    // The directory itself has to pass this check before any socket in it is tried; otherwise the
    // tier counts as having found nothing.
    if (fallback_dir_usable(dir)) {
      auto candidates = vantle_socket_candidates(dir, name, family_id);
      if (auto path = co_await first_connectable(std::move(candidates))) {
        co_return discovery_result_from_path(
            std::move(*path), DiscoverySource::of(DiscoverySource::Kind::FallbackDir));
      }
    }
  }
  // No engine flag guards the manifest tier, so it runs whenever the tiers before it found
  // nothing, even with those switched off.
  auto manifest_runtime_dir = runtime_dir(engine);
  auto manifest_fallback_dir = fallback_dir(engine);
  if (auto found = co_await probe_manifests(name, std::move(manifest_runtime_dir),
                                            std::move(manifest_fallback_dir))) {
    co_return found;
  }
  if (engine.registry_query) {
    // Comes after the local tiers because it needs a round trip to another server, bounded by the
    // registry limits.
    if (auto found = co_await query_registry_for_vantle(engine, name)) co_return found;
  }
  if (engine.tcp_fallback) {
    if (auto endpoint = co_await tcp_fallback_endpoint(engine, name, tcp_hint)) {
      co_return discovery_result_from_endpoint(
          std::move(*endpoint), DiscoverySource::of(DiscoverySource::Kind::TcpFallback));
    }
  }
  co_return std::nullopt;
}

// Writes all of `bytes`, bounded by `limit`; a write that does not finish in time fails as
// timed out.
asio::awaitable<boost::system::error_code> write_within(ipc::IpcStream& stream,
                                                        std::string_view bytes,
                                                        std::chrono::nanoseconds limit) {
  // The buffer refers to the caller's bytes without copying them, so they must stay alive until
  // this coroutine returns. query_registry meets this by keeping its line in a local.
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(bytes.data(), bytes.size())};
  auto outcome = co_await base::with_deadline(stream.write_all(buffers), limit);
  // Folding the deadline into an error code leaves callers one value to test. A request that
  // cannot be written in time is therefore reported as Write, not as ResponseTimeout.
  if (!outcome) co_return make_error_code(boost::system::errc::timed_out);
  co_return outcome->error;
}

}  // namespace

std::string RegistryQueryError::message() const {
  return std::visit(
      Overloaded{
          [](const ConnectionTimeout&) -> std::string { return "connection timeout"; },
          [](const Connect& e) { return fmt::format("connect: {}", e.error.full()); },
          [](const Write& e) { return fmt::format("write: {}", e.error.full()); },
          [](const ResponseTimeout&) -> std::string { return "response timeout"; },
          [](const Read& e) { return fmt::format("read: {}", e.error.full()); },
          [](const Serialize& e) { return fmt::format("serialize request: {}", e.message); },
          [](const Parse& e) { return fmt::format("parse response: {}", e.message); },
          [](const Registry& e) {
            // The error object comes from the registry and may carry secrets, so it is redacted
            // before it becomes text, here and in debug_form. The `detail` member keeps it
            // unredacted, so print it only through these two.
            return fmt::format("registry error: {}",
                               json::to_sorted_text(ipc::redact_secrets(e.error)));
          },
          [](const NoResult&) -> std::string { return "no result in response"; },
      },
      detail);
}

base::DebugForm RegistryQueryError::debug_form() const {
  using base::DebugForm;
  return std::visit(
      Overloaded{
          [](const ConnectionTimeout&) { return DebugForm::unit("ConnectionTimeout"); },
          [](const Connect& e) { return DebugForm::tuple("Connect", e.error); },
          [](const Write& e) { return DebugForm::tuple("Write", e.error); },
          [](const ResponseTimeout&) { return DebugForm::unit("ResponseTimeout"); },
          [](const Read& e) { return DebugForm::tuple("Read", e.error); },
          [](const Serialize& e) { return DebugForm::tuple("Serialize", e.message); },
          [](const Parse& e) { return DebugForm::tuple("Parse", e.message); },
          [](const Registry& e) {
            return DebugForm::tuple("Registry", json::to_sorted_text(ipc::redact_secrets(e.error)));
          },
          [](const NoResult&) { return DebugForm::unit("NoResult"); },
      },
      detail);
}

// Called by Boost's result when value() is used on a failure, and found through the error type's
// namespace.
void throw_exception_from_error(const RegistryQueryError& error,
                                const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.message()), location);
}

std::optional<DiscoveryResult> lookup_cache(const SocketDiscovery& engine, std::string_view key) {
  // The hit is copied out under the lock, because a writer may replace the entry as soon as the
  // lock is released. The log call waits until after the block so that writers are not held up by
  // it.
  std::optional<DiscoveryResult> hit;
  std::uint64_t age_secs = 0;
  {
    std::shared_lock lock(engine.cache->mutex);
    const auto found = engine.cache->entries.find(std::string(key));
    if (found == engine.cache->entries.end()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const auto cached_at = found->second.cached_at;
    // The age stays 0 unless the entry is strictly older than now; a negative difference cast to
    // unsigned would look like an enormous age.
    if (cached_at < now) {
      age_secs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - cached_at).count());
    }
    // Ages are cut to whole seconds: with a limit of 30, an entry 29.9 s old counts as 29 and is
    // served, while one of 30 s is not. A limit of 0 makes every lookup miss. An expired entry
    // stays in place, since the lock held here is only shared, until a later store under the same
    // key overwrites it.
    if (age_secs >= engine.cache_ttl_secs) return std::nullopt;
    hit = found->second.result;
  }
  engine_logger()->debug("Cache hit for {} (age: {}s)", key, age_secs);
  return hit;
}

void cache_result(const SocketDiscovery& engine, std::string key, const DiscoveryResult& result) {
  // Stores check the flag here, but lookup_cache does not, so its callers have to check
  // cache_enabled themselves, as discover_vantle does.
  if (!engine.cache_enabled) return;
  // The entry is built before the lock is taken, which keeps the exclusive section down to the
  // insertion.
  CachedDiscovery entry{result, std::chrono::steady_clock::now()};
  std::unique_lock lock(engine.cache->mutex);
  engine.cache->entries.insert_or_assign(std::move(key), std::move(entry));
}

asio::awaitable<boost::system::result<boost::json::value, RegistryQueryError>> query_registry(
    fs::path socket, std::string method, boost::json::value params) {
  using Error = RegistryQueryError;
  // The registry is a Neural API server's, which may be this very process's own.
  TransportEndpoint endpoint = host::neural_api_endpoint(socket);
  auto connected = co_await probe_io::connect_within(kRegistryConnectLimit, std::move(endpoint));
  // Tested before the stream so that a timeout gets its own error and is not reported as a failed
  // connect.
  if (connected.timed_out) co_return Error::ConnectionTimeout{};
  if (!connected.stream) co_return Error::Connect{std::move(connected.error)};
  ipc::IpcStream stream = std::move(*connected.stream);

  const std::string line = types::encode_request_line(method, params);
  // The writer copies texts as they are; bytes that are not UTF-8 would not make JSON.
  if (!base::is_valid_utf8(line)) {
    co_return Error::Serialize{"the request holds text that is not valid UTF-8"};
  }
  // Despite its name, `written` is an error code, so the branch is entered when the write failed.
  if (auto written = co_await write_within(stream, line, kRegistryResponseLimit); written) {
    co_return Error::Write{base::ErrorChain::from_io(written)};
  }

  // The reply has its own full limit, so a query can last as long as the connect limit plus twice
  // the response limit.
  auto read = co_await base::with_deadline(ipc::read_line(stream), kRegistryResponseLimit);
  // One connection serves one request, so it is closed here whether a line, an error or a timeout
  // came back.
  stream.close();
  if (!read) co_return Error::ResponseTimeout{};
  auto& answer_line = *read;
  if (!answer_line) co_return Error::Read{answer_line.error()};

  auto reply = json::read(base::trim_unicode_white_space(*answer_line));
  if (!reply) co_return Error::Parse{std::move(reply.error().message)};
  if (const auto* object = reply->if_object()) {
    // "error" is looked at first and wins over a "result" in the same reply. A reply that is not
    // an object, or has neither member, ends as NoResult.
    if (const auto* error = object->if_contains("error")) co_return Error::Registry{*error};
    if (const auto* result = object->if_contains("result")) co_return *result;
  }
  co_return Error::NoResult{};
}

asio::awaitable<std::optional<boost::json::object>> ask_neural_api_registry(
    const SocketDiscovery& engine, std::string method, boost::json::object params,
    std::string subject) {
  const auto socket =
      host::neural_api_socket_path(engine.family_id.view(), engine.neural_api_socket);
  // Having no socket path to ask is treated as having no registry, and is not logged.
  if (!socket) co_return std::nullopt;
  auto answer = co_await query_registry(*socket, std::move(method), std::move(params));
  if (!answer) {
    // A failed query is logged at debug level only, and the caller sees the same empty answer as
    // for a result that is not an object.
    registry_logger()->debug("Registry query failed for {}: {}", subject, answer.error().message());
    co_return std::nullopt;
  }
  if (auto* reply = answer->if_object()) co_return std::move(*reply);
  co_return std::nullopt;
}

asio::awaitable<std::optional<DiscoveryResult>> query_registry_for_vantle(SocketDiscovery engine,
                                                                          std::string name) {
  boost::json::object params;
  params["name"] = name;
  // g++12 temps
  std::string method = "vantle.discover";
  std::string subject = name;
  // The name goes in twice, as the request parameter and as the subject that appears in the log if
  // the query fails.
  const auto answer = co_await ask_neural_api_registry(engine, std::move(method), std::move(params),
                                                       std::move(subject));
  if (!answer) co_return std::nullopt;
  const auto* reply = &*answer;
  // A member of the wrong type counts as missing, so {"socket_path":null,"tcp_endpoint":"..."}
  // goes on to the TCP endpoint. The pointer it captures refers to `answer`, which lives until the
  // function returns.
  const auto string_member = [reply](std::string_view key) -> const boost::json::string* {
    const auto* member = reply->if_contains(key);
    return member != nullptr ? member->if_string() : nullptr;
  };

  std::optional<TransportEndpoint> endpoint;
  // The order of the branches is the preference when a reply names several transports. The
  // endpoint is not probed here, so what the registry says is returned as it is.
  if (const auto* path = string_member("socket_path")) {
    endpoint = TransportEndpoint(types::UnixSocket{std::string(*path)});
  } else if (const auto* tcp = string_member("tcp_endpoint")) {
    endpoint = TransportEndpoint::parse(*tcp);
    // A TCP text that does not parse ends the query, even if the reply also has an
    // "abstract_socket".
    if (!endpoint) co_return std::nullopt;
  } else if (const auto* abstract_name = string_member("abstract_socket")) {
    endpoint = TransportEndpoint(types::AbstractSocket{std::string(*abstract_name)});
  } else {
    co_return std::nullopt;
  }

  std::vector<std::string> capabilities;
  // Capabilities are optional: without an array the list stays empty and the endpoint is still
  // returned, and elements that are not strings are skipped.
  if (const auto* listed = reply->if_contains("capabilities"); listed && listed->is_array()) {
    for (const auto& element : listed->get_array()) {
      if (const auto* text = element.if_string()) capabilities.emplace_back(*text);
    }
  }
  co_return discovery_result_set_capabilities(
      with_shared_name(
          discovery_result_from_endpoint(std::move(*endpoint),
                                         DiscoverySource::of(DiscoverySource::Kind::Registry)),
          name),
      std::move(capabilities));
}

asio::awaitable<std::optional<TransportEndpoint>> discover_vantle(
    SocketDiscovery engine, std::string name, std::optional<EnvOverrides> env_overrides,
    std::optional<std::string> tcp_hint, spdlog::level::level_enum not_found_level) {
  // Lookup and store must use this same key, for example "endpoint:ferrox".
  std::string key = fmt::format("endpoint:{}", name);
  if (engine.cache_enabled) {
    // A hit is returned without a new probe and before env_overrides or tcp_hint is looked at. The
    // engine's cache_ttl_secs bounds how long an entry can be served this way.
    if (auto cached = lookup_cache(engine, key)) co_return std::move(cached->endpoint);
  }
  auto found = co_await search_tiers(engine, name, env_overrides, tcp_hint);
  if (!found) {
    // Misses are not cached, so the next call searches all enabled tiers again. The caller picks
    // the level because for some lookups an absent vantle is nothing unusual.
    engine_logger()->log(not_found_level, "Vantle '{}' not found via any transport", name);
    co_return std::nullopt;
  }
  DiscoveryResult result = with_shared_name(std::move(*found), name);
  if (result.source.kind == DiscoverySource::Kind::TcpFallback) {
    engine_logger()->info("Discovered {} via TCP fallback (Tier 2): {}", name,
                          result.endpoint.to_uri());
  }
  // Has to come before the return, which moves the endpoint out of `result`; in the other order
  // the cache would keep a moved-from endpoint.
  cache_result(engine, std::move(key), result);
  co_return std::move(result.endpoint);
}

// Adds up the bytes of the name and uses the last two decimal digits as an offset from 0 to 99.
// "ferrox" sums to 102+101+114+114+111+120 = 662, so a base of 9000 gives 9062. Different names
// can share a port, as names with the same letters in another order do.
std::uint16_t derived_tcp_port(std::uint16_t base, std::string_view name) {
  // Every step in 16-bit arithmetic, wrapping: a very long name cannot overflow anything.
  std::uint16_t byte_sum = 0;
  for (const char c : name) {
    // The cast to unsigned char keeps bytes above 127 positive on platforms where char is signed,
    // so the port is the same everywhere.
    byte_sum = static_cast<std::uint16_t>(byte_sum + static_cast<unsigned char>(c));
  }
  // The remainder is taken before the addition, and the sum wraps at 65536: base 65500 with offset
  // 62 gives 26.
  return static_cast<std::uint16_t>(base + byte_sum % 100);
}

}  // namespace halvex::core::socket_discovery
