#pragma once

// The socket discovery engine's own work: the result cache shared by its three resolutions, the
// query to the discovery registry behind the Neural API socket, and the endpoint resolution of a
// named vantle through the discovery tiers.
//
// Resolutions take the engine by value: a copy shares the original's cache, and a coroutine that
// holds its own copy never refers to a caller's engine after the caller has gone.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "core/socket_discovery/records.hpp"
#include "core/socket_discovery/socket_dirs.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <spdlog/common.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvex::core::socket_discovery {

// The limits of one registry exchange: for the connect and for the answer line (and, so that no
// step can hang, for the write of the request line).
inline constexpr std::chrono::seconds kRegistryConnectLimit{5};
inline constexpr std::chrono::seconds kRegistryResponseLimit{5};

// Why a registry query failed; the message is what the failure's log line shows.
struct RegistryQueryError {
  struct ConnectionTimeout {};  // "connection timeout"
  struct Connect {              // "connect: {error}"
    base::ErrorChain error;
  };
  struct Write {  // "write: {error}"
    base::ErrorChain error;
  };
  struct ResponseTimeout {};  // "response timeout"
  struct Read {               // "read: {error}"
    base::ErrorChain error;
  };
  struct Serialize {  // "serialize request: {message}"
    std::string message;
  };
  struct Parse {  // "parse response: {message}"
    std::string message;
  };
  struct Registry {  // "registry error: {value as compact JSON, object keys sorted}"
    boost::json::value error;
  };
  struct NoResult {};  // "no result in response"

  using Variant = std::variant<ConnectionTimeout, Connect, Write, ResponseTimeout, Read, Serialize,
                               Parse, Registry, NoResult>;

  RegistryQueryError() = default;  // result<T, RegistryQueryError>::error() needs a default
  RegistryQueryError(ConnectionTimeout error) : detail(error) {}
  RegistryQueryError(Connect error) : detail(std::move(error)) {}
  RegistryQueryError(Write error) : detail(std::move(error)) {}
  RegistryQueryError(ResponseTimeout error) : detail(error) {}
  RegistryQueryError(Read error) : detail(std::move(error)) {}
  RegistryQueryError(Serialize error) : detail(std::move(error)) {}
  RegistryQueryError(Parse error) : detail(std::move(error)) {}
  RegistryQueryError(Registry error) : detail(std::move(error)) {}
  RegistryQueryError(NoResult error) : detail(error) {}

  std::string message() const;
  base::DebugForm debug_form() const;

  Variant detail;
};

[[noreturn]] void throw_exception_from_error(const RegistryQueryError& error,
                                             const boost::source_location& location);

// The live cache entry under `key`, copied out: one whose age in whole monotonic seconds is
// below the engine's cache_ttl_secs (logged at DEBUG as a hit). An expired entry stays in the
// map. Does not look at cache_enabled; callers check the switch first.
std::optional<DiscoveryResult> lookup_cache(const SocketDiscovery& engine, std::string_view key);

// Stores `result` under `key` with the current monotonic time, replacing an older entry; nothing
// when cache_enabled is off.
void cache_result(const SocketDiscovery& engine, std::string key, const DiscoveryResult& result);

// One JSON-RPC 2.0 exchange with the discovery registry at the Unix socket `socket`: the request
// line {"jsonrpc":"2.0","method":...,"params":...,"id":n}, then one answer line, whose "result"
// is the answer. A reply with an "error" member (even null) is a failure, and so is one without
// "result".
boost::asio::awaitable<boost::system::result<boost::json::value, RegistryQueryError>>
query_registry(std::filesystem::path socket, std::string method, boost::json::value params);

// One registry query at the Neural API socket of the engine's family, answering the reply when
// it is an object. None without a Neural API socket, when the answer is not an object, or on a
// failed query, which is logged at DEBUG as "Registry query failed for <subject>: <error>".
boost::asio::awaitable<std::optional<boost::json::object>> ask_neural_api_registry(
    const SocketDiscovery& engine, std::string method, boost::json::object params,
    std::string subject);

// The registry tier: "vantle.discover" with {"name": name} at the Neural API socket of the
// engine's family. The answer's "socket_path", else "tcp_endpoint" (which must parse), else
// "abstract_socket" gives the endpoint; its string "capabilities" come along. Source Registry.
// None without a Neural API socket, on a failed query (logged at DEBUG) or without an endpoint.
boost::asio::awaitable<std::optional<DiscoveryResult>> query_registry_for_vantle(
    SocketDiscovery engine, std::string name);

// Where the vantle `name` is reachable now. The tiers, in order, the first answer winning:
// the cache ("endpoint:<name>"), the environment, the runtime socket directory, the abstract
// socket namespace, the fallback directory, manifests, the discovery registry, and a TCP
// fallback (the hint, NAME_TCP, or the port derived from the name). The winner is cached whole;
// only its endpoint is answered. None, after one line at `not_found_level` (WARN unless the
// caller works on without the vantle and says so), when no tier finds the vantle.
// `env_overrides` is consulted before the process environment by the environment tier;
// `tcp_hint` is an endpoint text or a port number the caller already knows.
boost::asio::awaitable<std::optional<types::TransportEndpoint>> discover_vantle(
    SocketDiscovery engine, std::string name, std::optional<EnvOverrides> env_overrides = {},
    std::optional<std::string> tcp_hint = {},
    spdlog::level::level_enum not_found_level = spdlog::level::warn);

// Where a provider of `capability` is reachable. The cache ("capability:<capability>") first;
// then, the first answer winning: a live socket "<capability>.sock" (runtime socket directory,
// then fallback directory; no name, no capabilities), the capability's default provider
// resolved by name (skipped while HALVEX_STRICT_DISCOVERY is set), and the discovery registry's
// "capability.discover" (source Registry, capabilities = the one capability, the provider's name
// when the answer gives one). The winner is cached. None, after one WARN line naming the
// variable "<CAPABILITY>_SOCKET", when nothing is found; a miss is not cached.
boost::asio::awaitable<std::optional<DiscoveryResult>> discover_capability(SocketDiscovery engine,
                                                                           std::string capability);

// The TCP port tried last for a vantle: base + (sum of the name's bytes mod 100), every step in
// wrapping 16-bit arithmetic. ferrox on the default base 9100 gives 9162.
std::uint16_t derived_tcp_port(std::uint16_t base, std::string_view name);

}  // namespace halvex::core::socket_discovery
