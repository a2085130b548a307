#pragma once

// Settings halvex takes from its environment, turned into typed values. Every operation reads the
// environment when it is called; nothing is cached, so a change made while halvex runs is seen
// by the next call.
//
// A variable is read as text: it is absent when unset or when its value is not valid UTF-8, and
// a variable set to the empty text is present with an empty value.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvex::host {

// The value of one environment variable as text, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// The whole process environment at the moment it is taken, name to value. Entries whose name or
// value is not valid UTF-8 are left out (they count as absent everywhere else too), and when a
// name occurs twice the first occurrence wins, as it does for a lookup of the variable.
using EnvMap = std::unordered_map<std::string, std::string>;
EnvMap collect_env_map();

// HALVEX_NETWORK_PROVIDER, unchanged (the empty text included).
std::optional<std::string> network_provider_from_env();
// HALVEX_SECURITY_PROVIDER, unchanged (the empty text included).
std::optional<std::string> security_provider_from_env();
// HALVEX_FAMILY_ID, else FAMILY_ID (only when the first is absent), unchanged.
std::optional<std::string> family_id_from_env();

// How a server binds its listeners.
enum class BindMode {
  UdsOnly,  // only the Unix-domain socket (the default)
  TcpOnly,  // only TCP
  Dual,     // both
};

// The whole text, ASCII letters lowered and nothing trimmed: "unix", "uds_only", "uds-only",
// "udsonly" are UdsOnly; "tcp_only", "tcp-only", "tcponly" are TcpOnly; "dual", "both" are Dual;
// anything else (the empty text too) is none.
std::optional<BindMode> parse_bind_mode(std::string_view text);

// True exactly when VANTLE_BIND_MODE is present and parses as TcpOnly.
bool bind_mode_from_env();

// The protocol preference for IPC connections.
enum class IpcProtocol {
  JsonRpc,        // JSON-RPC only
  PreferJsonRpc,  // JSON-RPC preferred
  PreferTarpc,    // binary RPC preferred
  Tarpc,          // binary RPC only
};

// IPC_PROTOCOL compared exactly (case matters, nothing trimmed): "jsonrpc" and "json-rpc",
// "prefer-jsonrpc", "prefer-tarpc", "tarpc"; anything else, or an absent variable, is none.
std::optional<IpcProtocol> ipc_protocol_from_env();

// An IPv4 or IPv6 address with a port, where a TCP listener binds.
struct BindAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> octets{};  // network order; IPv4 uses the first four
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  // The address alone: "127.0.0.1", "::1".
  std::string ip_text() const;
  // "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:8080" (the scope id only when it is not 0).
  std::string to_string() const;

  friend bool operator==(const BindAddress&, const BindAddress&) = default;
};

// Where a TCP listener binds. No host gives 127.0.0.1 with the port; a host that is a complete
// socket address ("0.0.0.0:9000", "[::1]:9000") is taken as it is and the port is not used; a
// host that is an IPv4 or IPv6 address gets the port; anything else, host names included, gives
// 127.0.0.1 with the port. Host names are not resolved here: a listener binds to addresses.
BindAddress parse_bind_addr(std::optional<std::string_view> host, std::uint16_t port);

// The variable through which a vantle learns another vantle's socket path: one trailing
// "-server", else one trailing "-orchestrator", is removed, the rest is upper-cased (full Unicode
// upper-casing), every "-" becomes "_" and "_SOCKET" is appended. ferrox-server gives
// FERROX_SOCKET.
std::string vantle_socket_env_var(std::string_view vantle_name);

// The family a gate declares for the collective: FAMILY_ID, else NODE_FAMILY_ID, else "default".
// A present but empty variable counts.
std::string node_family_id_from_env();

// This gate's id: HALVEX_GATE_ID, else HOSTNAME (present but empty counts), else the content of
// the host-name file with surrounding white space removed, else "unknown" when that file cannot
// be read or is not valid UTF-8.
std::string gate_id_from_env(const std::filesystem::path& hostname_file = "/etc/hostname");

// How long halvex's servers wait on a client. Each limit bounds its wait as a whole: what the
// client sends meanwhile does not renew it. A server takes them once, when it starts.
struct ClientWaitLimits {
  // Every reply write, on every server: a client that does not read its replies is let go then.
  std::chrono::milliseconds reply_write{30'000};
  // A new connection's first bytes, up to what says which protocol follows.
  std::chrono::milliseconds first_bytes{30'000};
  // The HTTP API's wait for a request (a raw JSON-RPC line, an HTTP request, a WebSocket message):
  // its first byte within this, and all of it within this again from its first byte.
  std::chrono::milliseconds api_request{60'000};
  // The binary RPC's wait for each frame, the first one included.
  std::chrono::milliseconds tarpc_frame{30'000};
};

// The limits above, each from a variable holding a whole number of milliseconds, from 1 to
// 86,400,000 (a day): HALVEX_REPLY_WRITE_LIMIT_MS, HALVEX_FIRST_BYTES_LIMIT_MS,
// HALVEX_API_REQUEST_LIMIT_MS and HALVEX_TARPC_FRAME_LIMIT_MS. A variable that is absent or holds
// anything else leaves its default.
ClientWaitLimits client_wait_limits_from_env();

// How long halvex waits as a client, each from connect to the last byte of the reply, over every
// call the bound covers: a peer that trickles its bytes renews none of them.
struct PeerWaitLimits {
  // The collective view as a whole: this gate's vantles, the family's peer list and every peer
  // probe together.
  std::chrono::milliseconds collective{30'000};
  // The model cache's mesh listing as a whole: the listing and every entry fetched after it.
  std::chrono::milliseconds mesh_listing{30'000};
  // One call forwarded over the binary RPC, its connect included.
  std::chrono::milliseconds tarpc_call{10'000};
  // One exchange of a client command (nucleus status, emit and the like) with a Neural API.
  std::chrono::milliseconds neural_api_command{60'000};
};

// The limits above, each from a variable holding a whole number of milliseconds from 1 up to its
// default, which it can only lower: HALVEX_COLLECTIVE_LIMIT_MS, HALVEX_MESH_LISTING_LIMIT_MS,
// HALVEX_TARPC_CALL_LIMIT_MS and HALVEX_NEURAL_API_CALL_LIMIT_MS. A variable that is absent or
// holds anything else leaves its default. Read afresh at each call.
PeerWaitLimits peer_wait_limits_from_env();

// What the model cache and the collective's gate snapshot are opened with.
struct ModelCacheConfig {
  std::filesystem::path cache_dir;     // the model cache directory: manifest.json lies there
  std::string family_id;               // the family of this gate
  std::string gate_id;                 // this gate's id
  std::optional<std::string> hf_home;  // HF_HOME, the HuggingFace home directory, when present
};

}  // namespace halvex::host
