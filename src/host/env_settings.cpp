/*
 * Turns environment variables into typed settings by two routes: a single variable through
 * env_text, or a snapshot of the whole environment through collect_env_map and lookup. Both drop
 * text that is not valid UTF-8, so later code can treat a missing and an unreadable variable
 * alike. Parsers refuse bad input with an empty optional, and the functions above them choose the
 * fallback: loopback, a default name or the limit already in place. Numbers, whether ports, scope
 * ids or milliseconds, go through one strict decimal parser.
 */
#include "host/env_settings.hpp"

#include "base/ascii_case.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

// Declared at global scope because it is the C library's variable; inside the namespace it would
// name a different one.
extern char** environ;

namespace halvex::host {
namespace {

// Gives back a copy, since callers pass temporary maps that are gone once the call's expression
// ends.
std::optional<std::string> lookup(const EnvMap& env, const char* name) {
  const auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only (leading zeros allowed, no sign), at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is at most max before the next multiplication and
    // cannot wrap for the 32-bit and smaller bounds used here. With max 65535, "65536" reaches
    // 6553, then 65536, and is refused.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<BindAddress> parse_ipv4(std::string_view text) {
  // c_str() ends at the first NUL, so without this test an address followed by a NUL and other
  // bytes would pass as the address alone.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  BindAddress result;
  // inet_pton already writes network order, the order octets keeps, so the bytes are copied
  // without swapping.
  std::memcpy(result.octets.data(), &address, 4);
  return result;
}

std::optional<BindAddress> parse_ipv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  BindAddress result;
  result.is_v6 = true;
  std::memcpy(result.octets.data(), &address, 16);
  return result;
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port", the whole text.
std::optional<BindAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    // For "[fe80::1%2]:8080" the bracket closes at index 10, the text inside is "fe80::1%2" and
    // the port starts at index 12. The size test must come before text[close + 1] is read.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope_id = 0;
    // The scope is cut off first because inet_pton does not take one. It must be a number: an
    // interface name, as in "%eth0", makes the whole text fail.
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      const auto scope = parse_decimal(inside.substr(percent + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      scope_id = static_cast<std::uint32_t>(*scope);
      inside = inside.substr(0, percent);
    }
    const auto port = parse_decimal(text.substr(close + 2), 0xFFFF);
    auto address = parse_ipv6(inside);
    if (!port || !address) return std::nullopt;
    address->port = static_cast<std::uint16_t>(*port);
    address->scope_id = scope_id;
    return address;
  }
  // Splitting at the first colon also turns away bare IPv6 text: "::1" leaves ":1" as its port,
  // which is not all digits, so parse_bind_addr can go on to try it as a plain address.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 0xFFFF);
  auto address = parse_ipv4(text.substr(0, colon));
  if (!port || !address) return std::nullopt;
  address->port = static_cast<std::uint16_t>(*port);
  return address;
}

// The octets not set here stay zero from the member initialisers, giving 127.0.0.1.
BindAddress loopback(std::uint16_t port) {
  BindAddress address;
  address.octets[0] = 127;
  address.octets[3] = 1;
  address.port = port;
  return address;
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because getenv's pointer refers to the environment itself and a later change
  // to it could invalidate the text.
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

EnvMap collect_env_map() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so a value may hold more of them: "A=b=c" gives A the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    // emplace leaves an existing key alone, which is what lets the first of two equal names win.
    env.emplace(std::string(name), std::string(value));
  }
  return env;
}

std::optional<std::string> network_provider_from_env() {
  return lookup(collect_env_map(), "HALVEX_NETWORK_PROVIDER");
}

std::optional<std::string> security_provider_from_env() {
  return lookup(collect_env_map(), "HALVEX_SECURITY_PROVIDER");
}

// Both names are looked up in one snapshot. An empty HALVEX_FAMILY_ID is still a value and stops
// the fallback.
std::optional<std::string> family_id_from_env() {
  const EnvMap env = collect_env_map();
  if (auto family = lookup(env, "HALVEX_FAMILY_ID")) return family;
  return lookup(env, "FAMILY_ID");
}

std::optional<BindMode> parse_bind_mode(std::string_view text) {
  const std::string lowered = base::ascii_lower(text);
  if (lowered == "unix" || lowered == "uds_only" || lowered == "uds-only" || lowered == "udsonly") {
    return BindMode::UdsOnly;
  }
  if (lowered == "tcp_only" || lowered == "tcp-only" || lowered == "tcponly") {
    return BindMode::TcpOnly;
  }
  if (lowered == "dual" || lowered == "both") return BindMode::Dual;
  return std::nullopt;
}

bool bind_mode_from_env() {
  const auto value = env_text("VANTLE_BIND_MODE");
  // A text that parse_bind_mode refuses gives an empty optional, which is unequal to TcpOnly, so a
  // misspelt mode reads as false, as "dual" does.
  return value && parse_bind_mode(*value) == BindMode::TcpOnly;
}

std::optional<IpcProtocol> ipc_protocol_from_env() {
  const auto value = env_text("IPC_PROTOCOL");
  if (!value) return std::nullopt;
  if (*value == "jsonrpc" || *value == "json-rpc") return IpcProtocol::JsonRpc;
  if (*value == "prefer-jsonrpc") return IpcProtocol::PreferJsonRpc;
  if (*value == "prefer-tarpc") return IpcProtocol::PreferTarpc;
  if (*value == "tarpc") return IpcProtocol::Tarpc;
  return std::nullopt;
}

std::string BindAddress::ip_text() const {
  // Large enough for either family, and zeroed so that the result is an empty string if the
  // conversion writes nothing.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, octets.data(), text, sizeof text);
  return text;
}

// Writes the forms parse_socket_address reads back; flowinfo has no place in the text and is lost.
std::string BindAddress::to_string() const {
  if (!is_v6) return fmt::format("{}:{}", ip_text(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip_text(), scope_id, port);
  return fmt::format("[{}]:{}", ip_text(), port);
}

BindAddress parse_bind_addr(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return loopback(port);
  if (auto complete = parse_socket_address(*host)) return *complete;
  auto address = parse_ipv4(*host);
  if (!address) address = parse_ipv6(*host);
  if (!address) return loopback(port);
  address->port = port;
  return *address;
}

std::string vantle_socket_env_var(std::string_view vantle_name) {
  std::string_view base = vantle_name;
  constexpr std::string_view kServer = "-server";
  constexpr std::string_view kOrchestrator = "-orchestrator";
  // The size test keeps the subtraction from wrapping on short names. Only one suffix goes:
  // "a-orchestrator-server" becomes "A_ORCHESTRATOR_SOCKET".
  if (base.size() >= kServer.size() && base.substr(base.size() - kServer.size()) == kServer) {
    base.remove_suffix(kServer.size());
  } else if (base.size() >= kOrchestrator.size() &&
             base.substr(base.size() - kOrchestrator.size()) == kOrchestrator) {
    base.remove_suffix(kOrchestrator.size());
  }
  std::string name;
  name.reserve(base.size() + 7);
  for (std::size_t at = 0; at < base.size();) {
    const base::Utf8Char step = base::decode_utf8_at(base, at);
    // Bytes that do not decode are copied unchanged, so a malformed name still yields a variable
    // name.
    if (!step.valid) {
      name.append(base.substr(at, step.length));
    } else if (step.code_point == '-') {
      name.push_back('_');
    } else {
      base::append_upper(name, step.code_point);
    }
    at += step.length;
  }
  name.append("_SOCKET");
  return name;
}

// Unlike family_id_from_env, this does not consult HALVEX_FAMILY_ID.
std::string node_family_id_from_env() {
  if (auto family = env_text("FAMILY_ID")) return std::move(*family);
  if (auto family = env_text("NODE_FAMILY_ID")) return std::move(*family);
  return "default";
}

std::string gate_id_from_env(const std::filesystem::path& hostname_file) {
  if (auto gate = env_text("HALVEX_GATE_ID")) return std::move(*gate);
  if (auto host = env_text("HOSTNAME")) return std::move(*host);
  // Reached only when both variables are absent. The trim below removes the file's usual final
  // newline; a file of white space alone gives an empty id, not "unknown".
  const auto content =
      base::read_outside_file(hostname_file, {base::kSmallOutsideFileCap, base::Links::follow});
  if (!content || !base::is_valid_utf8(*content)) return "unknown";
  return std::string(base::trim_unicode_white_space(*content));
}

namespace {

// Sets `limit` from the variable `name` when it holds a whole number of milliseconds from 1 to
// `most`; leaves it otherwise.
void take_milliseconds(const char* name, std::chrono::milliseconds& limit, std::uint64_t most) {
  const auto text = env_text(name);
  if (!text) return;
  const auto value = parse_decimal(*text, most);
  // Zero parses but is refused here, so a variable cannot set a wait that ends at once.
  if (value && *value > 0) limit = std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

}  // namespace

ClientWaitLimits client_wait_limits_from_env() {
  // One day, 86,400,000 ms; "86400001" is over it and leaves the default.
  constexpr std::uint64_t kMostMilliseconds = 24ULL * 60 * 60 * 1000;
  ClientWaitLimits limits;
  const auto take = [&](const char* name, std::chrono::milliseconds& limit) {
    take_milliseconds(name, limit, kMostMilliseconds);
  };
  take("HALVEX_REPLY_WRITE_LIMIT_MS", limits.reply_write);
  take("HALVEX_FIRST_BYTES_LIMIT_MS", limits.first_bytes);
  take("HALVEX_API_REQUEST_LIMIT_MS", limits.api_request);
  take("HALVEX_TARPC_FRAME_LIMIT_MS", limits.tarpc_frame);
  return limits;
}

PeerWaitLimits peer_wait_limits_from_env() {
  PeerWaitLimits limits;
  // Each can only lower its default.
  const auto take = [](const char* name, std::chrono::milliseconds& limit) {
    // The limit still holds its default when it is passed in, so that default is the ceiling: for
    // the 10,000 ms call limit "5000" is taken and "10001" is ignored. Each field must therefore
    // be taken before anything else changes it.
    take_milliseconds(name, limit, static_cast<std::uint64_t>(limit.count()));
  };
  take("HALVEX_COLLECTIVE_LIMIT_MS", limits.collective);
  take("HALVEX_MESH_LISTING_LIMIT_MS", limits.mesh_listing);
  take("HALVEX_TARPC_CALL_LIMIT_MS", limits.tarpc_call);
  take("HALVEX_NEURAL_API_CALL_LIMIT_MS", limits.neural_api_command);
  return limits;
}

}  // namespace halvex::host
