// standin-vantle: a small program that plays one of the vantles halvex talks to (ferrox, lyrion,
// corlath, vimble, grubwick or any other name), so that halvex can be run and tested end to end
// without the real programs.
//
// Starting it. The vantle played is --name NAME, else the executable's file name: the build
// copies this program to verovorIre/<name> for each core vantle. The command lines of halvex's
// launch profiles are accepted: a leading mode word ("server", "serve", "daemon", ...), then
//   --socket PATH      Unix socket to serve; "@name" serves the abstract name instead
//   --port N           also serve TCP on 127.0.0.1:N (0 picks a free port)
//   --listen HOST:PORT serve TCP on this address (wins over --port)
//   --family-id ID     family id reported by the health methods
//   --script FILE      extra methods, see below
//   --zrqn             serve the zrqn secure channel too, see below
//   --tarpc            serve the binary RPC beside the socket too, see below
//   --record FILE      append every request received to FILE, see below
//   --http             answer HTTP JSON-RPC on the TCP port instead of lines, see below
//   --ignore-sigterm   keep serving on SIGTERM (SIGINT and "lifecycle.stop" still stop it)
//   --crash-on-start   exit at once with status 70, before binding anything
//   --signature-encoding hex|base64   how the security vantle's Ed25519 signatures are written
// Without arguments at all it serves the socket named by the environment (see below); so every
// launch profile of nucleus start (`server --socket P`, `daemon --family-id F`, nothing) starts
// it. Any other flag is ignored together with its value (the next word unless it starts with "-").
// Environment: the socket path falls back to <NAME>_SOCKET (lyrion: LYRION_SOCKET; a trailing
// "-server" or "-orchestrator" of the name is dropped), then VANTLE_SOCKET; the TCP port to
// VANTLE_TCP_PORT; the family id to FAMILY_ID, then HALVEX_FAMILY_ID; the script to
// STANDIN_SCRIPT; STANDIN_ZRQN=1 (or "true") is --zrqn; STANDIN_RECORD=FILE is --record FILE,
// and STANDIN_RECORD_DIR=DIR records into DIR/<name>.jsonl (for vantles that halvex starts, each
// with its own file). A socket or a TCP address must be given; there is no default socket.
// STANDIN_DIR=DIR is a directory for vantles that halvex starts with command lines of its own:
// DIR/<name>.json, when it exists, is the script (unless --script or STANDIN_SCRIPT names one),
// and DIR/<name>.record is the request record (unless --record, STANDIN_RECORD or
// STANDIN_RECORD_DIR names one), which then begins with one line of how the program was started:
//   {"argv": [argv[0], ...], "env": {"NAME": "value", ...}}
// with the whole environment, where a variable whose name contains SECRET, KEY, TOKEN, PASSWORD
// or SEED (letter case ignored) holds the length of its value instead of the value. Each start
// appends such a line; the requests of that run follow it.
//
// Once every listener is bound it prints one line per listener on standard output and flushes:
//   listening unix <path or @name>
//   listening tcp <port>
//   listening tarpc <path>
// so that a test can learn the port picked for --port 0. Logs go to standard error (spdlog,
// SPDLOG_LEVEL); no key, seed, token or secret ever reaches them. The socket file gets mode 0660;
// an existing file at the path is replaced only when it is a socket nobody listens on. SIGTERM
// (unless --ignore-sigterm), SIGINT and the method "lifecycle.stop" stop the program with status
// 0 and remove its socket file. Status 2 means a bad command line, environment or script or a
// record file that cannot be opened, 1 a failed bind.
//
// Protocol. Newline-delimited JSON-RPC 2.0: one compact JSON text per line, one answer line per
// request, in order, many requests per connection until the peer closes. A connection may begin
// with the two-byte connection signal 0xEC 0x01, which is dropped. A line longer than 16 MiB is
// answered with a parse error (-32700) and the connection is closed; invalid JSON gets -32700,
// a JSON text that is no request -32600, an unknown method -32601 "Method not found", and the
// connection goes on. Requests without an id are answered too, with "id": null.
//
// Request record (--record FILE, STANDIN_RECORD, STANDIN_RECORD_DIR): every request as received
// is appended to the file (created with mode 0600: requests may carry keys) before it is
// answered, as one compact JSON text per line, each line written whole at once, so that a test
// or a later run can read what a vantle was asked, in order, while it still runs. The connection
// signal is not part of a request, the handshake lines of the zrqn server mode are not requests,
// and a request of an encrypted frame is recorded as decrypted. The "plaintext" of a
// "pyrrhen.encrypt" request is recorded as its length in bytes, like a secret of the start line;
// tokens ("ciphertext") are recorded as they came. A line that is no JSON text
// (nor a blank line) is not recorded. With --record-connections (STANDIN_RECORD_CONNECTIONS=1)
// the record also holds a line where each connection opens, {"connection":"open","signal":B},
// B telling whether it began with the connection signal, and one where it closes,
// {"connection":"closed"} (standin_connections.hpp).
//
// Built-in methods (the capability list is the vantle's default capability set; the security
// vantle adds "beacon" and "trust", under which its family methods below are routed):
//   capabilities.list, capability.list, vantle.capabilities ->
//     {"vantle": N, "name": N, "version": V, "capabilities": [...], "methods": [...]}
//   health, health.check, health.status ->
//     {"status": "healthy", "healthy": true, "name": N, "vantle": N, "version": V,
//      "capabilities": [...], "uptime_s": S, "family_id": F (only when known)}
//   health.liveness -> {"status": "alive", "vantle": N, "version": V, "uptime_s": S}
//   ping -> {"pong": true, "vantle": N}
//   lifecycle.stop -> {"stopping": true, "vantle": N}; once the answer has been written the
//     program stops as on SIGTERM (even with --ignore-sigterm: a vantle that will not stop when
//     asked is scripted by replacing this method).
//
// HTTP gate (--http, with --port or --listen): the TCP listener speaks HTTP/1.1 instead of lines,
// as a gate reached over HTTP JSON-RPC: one "POST /jsonrpc" per connection with a Content-Length
// body (at most 16 MiB, head at most 64 KiB) holding one JSON-RPC request, answered as a line
// request would be (built-in and scripted methods, a scripted "delay_ms" stalling the answer) in
// one 200 response with Content-Type application/json (the body is the reply line, newline
// included), then the connection is closed. Another
// path gets 404, another method 405, no Content-Length 411, too large a body 413; a scripted
// "close" closes without a response. A gate's "lifecycle.status", "system.compute" and
// "system.load" (and lyrion's "mesh.peers", on its socket) are scripted in any shape.
//
// Mesh relay (--mesh-gate NAME=SOCKET, repeatable): "capability.call" {"capability", "operation",
// "params", "routing", "target_gate"?, "target_vantle"?}, as a Neural API server hands a call to
// the mesh, is sent on as "capability.call" {"capability", "operation", "args": params} to the
// named gate's Neural API socket (with "target_gate" only that gate, else each gate in order until
// one answers with a result), within 15 s a gate. The answer is {"result": the gate's result,
// "gate": its name, "provider": the provider the gate's routing trace names, else "unknown"};
// when no gate answers, the last gate's error, or -32000 "No gate of this mesh serves {c}.{o}" /
// "Gate '{g}' is not in this mesh".
//
// Security methods, served with real cryptography (OpenSSL) when the vantle played is the
// security vantle (its capabilities include "security": ferrox). These formats are the
// stand-in's own choices; halvex passes most of the texts through unchanged, and only relies on
// the shared secret being 64 hex digits of the key the server side of a handshake uses.
//   x25519_generate_ephemeral {} -> {"public_key": b64(32-byte X25519 public),
//                                    "secret_key": b64(32-byte X25519 private)}
//   crypto.x25519_derive_secret {"secret_key": b64, "peer_public": b64}
//     -> {"shared_secret": 64 lower-case hex digits of the X25519 shared secret}
//   hmac_sha256 {"key", "data"} -> {"hmac": b64(HMAC-SHA-256)}. A key of exactly 64 hex digits
//     is the 32 bytes it spells, any other key its UTF-8 bytes; data that is canonical standard
//     base64 is the bytes it encodes, any other data its UTF-8 bytes. So a client's answer is
//     HMAC(shared secret, challenge bytes).
//   zrqn.session.create {"client_ephemeral_pub", "family_seed_ref"} -> {"session_id": 32 random
//     hex digits, "server_ephemeral_pub": b64 X25519 public, "challenge": b64 of 32 random bytes}.
//     Sessions wait for their verification in a map of at most 4096 (the oldest is dropped).
//     "family_seed_ref" ("env:FAMILY_SEED") is taken as naming the family seed below; no other
//     variable is ever read on a client's say-so.
//   zrqn.session.verify {"challenge", "client_ephemeral_pub", "client_response",
//     "server_ephemeral_pub", "session_id"} -> {"verified": true, "session_key": hex of the
//     32-byte shared secret} when the response equals b64(HMAC(X25519(server private, client
//     public), challenge bytes)); else {"verified": true} (no key: a consumer handshake) when a
//     family seed is set and the response equals b64(HMAC(trimmed seed bytes, challenge
//     bytes)); else {"verified": false}, also for an unknown session or a challenge or server
//     value that is not the session's. Responses are compared in constant time; the session ends
//     with its verification. The family seed is FAMILY_SEED, else HALVEX_FAMILY_SEED, else
//     FERROX_FAMILY_SEED (the first set decides), trimmed of white space; blank means none.
//   auth.issue_ionic {"claims": {...}} -> {"token": "H.P.S"}: H = b64url({"alg":"EdDSA",
//     "typ":"ionic"}), P = b64url(compact claims JSON), S = b64url(Ed25519 signature of the
//     ASCII "H.P"), all URL-safe base64 without padding. The signing key is made at start, or
//     from the 32-byte seed given as 64 hex digits in STANDIN_IONIC_SEED, so that several
//     processes share it.
//   auth.verify_ionic {"token"} -> {"valid": true, "sub": the claims' "sub" (null if none)} when
//     the signature verifies and "exp", unless 0 or absent, is not before the current second;
//     else {"valid": false}.
//   crypto.sign_ed25519 {"message"} (or {"data"}) -> {"signature": b64 Ed25519 signature of the
//     text's UTF-8 bytes by the token signing key (see auth.issue_ionic), "public_key": its hex};
//     with --signature-encoding hex the signature is its 128 lower-case hex digits instead
//   crypto.derive_public_key {"purpose"} -> {"public_key": 64 lower-case hex digits of the
//     Ed25519 public key of the token signing key above}, whatever the purpose.
// Bad params (a missing member, a value of the wrong kind or size) get -32602 with a message
// naming the member. A scripted method of the same name wins over a security method.
//
// Family methods of the security vantle, beside its security methods (capabilities "beacon",
// "crypto", "trust"). The family key of a family id F is HKDF-SHA-256 with an empty salt, the
// family seed above (trimmed UTF-8 bytes) as input and the info "beacon-token:F"; without a seed
// a random secret of the process takes its place, so that tokens then open only in the process
// that sealed them.
//   pyrrhen.encrypt {"plaintext", "family_id"} -> {"ciphertext": b64(12-byte random nonce ‖
//     ChaCha20-Poly1305 ciphertext of the plaintext's UTF-8 bytes ‖ 16-byte tag)}, empty
//     associated data, under the family key of "family_id"
//   pyrrhen.decrypt {"ciphertext", "family_id"} -> {"success": true, "plaintext": P,
//     "family_id": F} when the token opens under the family key of "family_id"; else (not base64,
//     too short, forged, sealed for another family or under another seed) {"success": false}
//   crypto.blake3_hash {"data": standard base64} -> {"hash": 64 lower-case hex digits of the
//     BLAKE3 hash of the decoded bytes}
//   trust.identity {} -> {"encryption_tag": "beacon-" and 16 hex digits of HKDF as above with
//     the info "encryption-tag:F" for the own family F, "capabilities": [...], "family_id": F};
//     F is "unknown" when the stand-in was given no family id
//   trust.evaluate {"peer_id", "peer_tags": [strings]} -> {"decision": "trust", "confidence": 1,
//     "reason", "trust_level": "family", "metadata": {"peer_id", "family_id", "matched_tag"}}
//     when a tag is the own encryption tag, else {"decision": "unknown", "confidence": 0,
//     "reason", "trust_level": "none", "metadata": {"peer_id", "family_id"}}
// Other replies (another "family_id", "success" false, a confidence out of range, metadata null,
// a member missing) are scripted by replacing the method. Bad params get -32602 naming the
// members.
//
// Lineage methods of the security vantle (standin_lineage.cpp), deterministic so that a test can
// recompute what halvex stores. All members are strings unless said otherwise; seeds and keys
// never reach the log.
//   genetic.derive_lineage_key {"our_family_id", "peer_family_id", "context", "lineage_seed":
//     b64 of at least one byte} -> {"key": b64 of 32 bytes of HKDF-SHA-256 with an empty salt,
//     the decoded lineage_seed as input and the context as info, "method": "hkdf-sha256"}
//   genetic.mix_entropy {"sources": [{"type", "data": b64}, ...], "purpose"} -> {"mixed_seed":
//     b64 of SHA-256 over the decoded data of the sources, in order}
//   Both also answer under their bare operation ("derive_lineage_key", "mix_entropy"): that is
//   what a Neural API server without a translation for the method forwards.
//   crypto.sign {"data", "purpose", "family_id"} -> the answer of crypto.sign_ed25519 for "data"
//     (so "signature", in the --signature-encoding, and "public_key")
//   lineage.verify {"family_id", "node_id", "seed": b64} -> {"valid": true, "generation": 1,
//     "parent_id": family_id} when the seed decodes to 64 bytes, else {"valid": false, "reason":
//     "seed length"}
// Other verdicts are scripted by replacing the method. Bad params get -32602 naming the member.
//
// Storage methods, when the vantle played offers "storage" (corlath): records kept in memory for
// the life of the process, addressed by a family id and a key; a value is any JSON value.
//   storage.store {"family_id", "key", "value"} -> {"key": K, "stored": true}; a new record
//     beyond 65,536 gets -32000 "storage full: ..." (replacing a value always succeeds)
//   storage.exists {"family_id", "key"} -> {"exists": bool}
//   storage.retrieve {"family_id", "key"} -> {"data": the value, or null when there is none}
//   storage.list {"family_id", "prefix"} -> {"keys": the family's keys beginning with the
//     prefix, in byte order}
// Families do not see each other's records. Bad params (a member missing or not a string) get
// -32602 naming the member. A scripted method of the same name wins over a storage method.
//
// zrqn server mode (--zrqn), for any vantle played. The first line of a connection (after the
// optional signal) that is a ClientHello of the protocol "zrqn" opens the server side of the
// handshake, run in-process with the session functions above: ServerHello line, then the
// ChallengeResponse within 5 s, then a HandshakeError {"error":"handshake_failed",
// "reason":"family_verification"} and the close when it does not verify, or a HandshakeComplete
// {"cipher": the client's preferred cipher when its name contains "chacha20" (ASCII case
// ignored), else "null", "session_id"}. Any other first line is served as a plain request. On
// the connection "zrqn.negotiate" is then answered as halvex's own server answers it: the
// offered cipher is "preferred_cipher", else the first ChaCha20 name of "ciphers", else "null";
// keys are made when it is a ChaCha20 name, the handshake gave a key (the X25519 shared secret)
// and "client_nonce" is given (hex when it is an even count above 23 of hex digits, else
// canonical base64, else its hex pairs); the result is {"allowed": true, "cipher":
// "chacha20-poly1305" or "null", "server_nonce": b64 of 32 fresh random bytes}. Without a string
// "session_id" the error (-32602) is "zrqn.negotiate requires 'session_id' parameter"; for any
// id but the connection's own, "Unknown session_id: {id}". After a "chacha20-poly1305" answer
// the connection carries encrypted frames: u32 BE N | 12-byte nonce | ciphertext | 16-byte tag,
// ChaCha20-Poly1305 with empty associated data, N at most 16 MiB, keys from HKDF-SHA-256 with
// salt = client nonce bytes ‖ server nonce bytes, the handshake key as input and the channel's
// two direction labels. Each request frame is opened with the client-to-server key and its
// answer sealed with the server-to-client key under a fresh random nonce; a frame too large or
// failing to open closes the connection.
//
// Binary RPC (--tarpc, which needs a --socket path). On the socket named after the JSON-RPC
// socket (".sock" replaced by ".tarpc.sock", else ".tarpc" appended) the stand-in serves one
// service of the binary RPC, framed (u32 BE length, at most 8 MiB) and encoded as halvex's peers
// encode it, with an encoder and decoder of its own (standin_tarpc.cpp). The service follows
// the part played: the discovery provider (lyrion) serves DiscoveryRpc, the security vantle
// (ferrox) SecurityRpc, every other vantle HealthRpc. Every request is answered at once; the
// deadline is not checked and a Cancel frame is dropped. Anything malformed (an unknown call
// index, bytes left over, a bad boolean, option tag or integer tag, text that is not UTF-8)
// closes the connection without a reply, as a binary-RPC server does.
//   HealthRpc     health_check -> healthy, "<name> healthy", uptime in seconds;
//                 health_metrics -> healthy, all zeros but total_requests (requests served);
//                 version -> the stand-in's version, no commit or build time, [jsonrpc, tarpc]
//   DiscoveryRpc  discover(capability) -> [itself] when it offers the capability, else [];
//                 discover_all -> [itself] (last_seen: its start in Unix seconds);
//                 register -> success with id "reg-<name>" (remembered, at most 4096), or
//                 success false with an error for an empty name; unregister(id) -> whether the
//                 name was registered; protocols -> jsonrpc "2.0" and tarpc "1" with their
//                 sockets
//   SecurityRpc   sign(data) -> the base64 Ed25519 signature by its token key (see
//                 auth.issue_ionic); verify(data, signature, public key) -> whether the
//                 signature verifies under that same key (the public key given is not used);
//                 get_jwt_secret(service) -> a per-service hex secret derived from a random
//                 master, never logged; verify_lineage(id) -> verified with its family id and
//                 generation 1 when it knows a family id and the id is not empty
//
// Script. A JSON file {"methods": {"<method>": {<behaviour>}, ...}, "zrqn": {...}}, either part
// optional; a scripted method takes precedence over a built-in one of the same name. A behaviour
// holds exactly one action:
//   "result": <any JSON>                          answer with this result
//   "error": {"code": <int>, "message": "...", "data": <any, optional>}   answer with this error
//   "error_echo": {"code": <int>, "message": "..."}  answer with this error, the request's params
//                                                 (null if none) appended to its message as an
//                                                 ASCII-only JSON writer writes them: ", " and
//                                                 ": " between members, every character outside
//                                                 printable ASCII as \uXXXX (lower-case hex)
//   "echo": true                                  answer with the request's params (null if none)
//   "empty": true                                 answer with neither a result nor an error
//   "close": true                                 close the connection without answering
//   "crash": true                                 end the process at once with status 70
//   "sequence": [<behaviour>, ...]                one behaviour per call, in order, the last
//                                                 repeating for every later call; calls count
//                                                 over all connections (standin_sequence.hpp)
// and optionally "delay_ms": <non-negative int>, a pause before the action (other connections
// are served meanwhile), and "crash_after": <positive int> N, which ends the process at once
// with status 70 on the N-th call of the method, counted over all connections, without an
// answer to that call. With "crash_after" the action may be left out: the calls before the N-th
// are then answered as without the script (a built-in "health" that dies on its third call is
// {"health": {"crash_after": 3}}). A step of a sequence holds no "crash_after". Example:
//   {"methods": {"crypto.sign": {"result": {"signature": "00"}, "delay_ms": 50},
//                "storage.put": {"error": {"code": -32000, "message": "disk full"}}}}
// The "zrqn" object bends the zrqn server mode, each member optional: "reject": "<reason>"
// answers every ClientHello with {"error":"handshake_failed","reason":<reason>}; "cipher": "null"
// makes every negotiation answer "null" (no keys); "negotiate_error": "<message>" answers every
// negotiation with a -32602 error of that message.
// Two more top-level members bend the start: "bind_delay_ms": <non-negative int> binds the
// listeners (and prints the "listening" lines) that much later, playing a vantle slow to come
// up; "ignore_sigterm": true is --ignore-sigterm; "crash_on_start": true is --crash-on-start (for
// a vantle started by halvex with a command line of its own). A script may hold only these.
// A mute vantle, whose socket exists but which answers no health call, is scripted as
//   {"methods": {"health": {"close": true}, "health.status": {"close": true}}}
// A job polled until it is done (playing the Neural API, --name neural-api):
//   {"methods": {"graph.status": {"sequence": [{"result": {"state": "running"}},
//                                              {"result": {"state": "completed"}}]}}}

#include "standin_beacon.hpp"
#include "standin_connections.hpp"
#include "standin_crypto.hpp"
#include "standin_http.hpp"
#include "standin_lineage.hpp"
#include "standin_mesh.hpp"
#include "standin_options.hpp"
#include "standin_security.hpp"
#include "standin_sequence.hpp"
#include "standin_storage.hpp"
#include "standin_tarpc.hpp"
#include "standin_zrqn.hpp"

#include "core/secure_channel/zrqn_constants.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "types/vantles.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvex::standin {
namespace {

namespace asio = boost::asio;
namespace channel = core::secure_channel;
using asio::awaitable;
using asio::use_awaitable;
using Unix = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVersion = "0.1.0";
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kReadChunk = 65536;
constexpr std::string_view kNegotiate = "zrqn.negotiate";
constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

constexpr std::string_view kBuiltinMethods[] = {
    "capabilities.list", "capability.list", "vantle.capabilities", "health",
    "health.check",      "health.status",   "health.liveness",     "ping",
    "lifecycle.stop",
};

constexpr std::string_view kLifecycleStop = "lifecycle.stop";

// The discovery provider also takes the capability registrations of nucleus start.
constexpr std::string_view kDiscoveryProvider = "lyrion";
constexpr std::string_view kRegisterCapability = "discovery.register_capability";
// What the tower's bootstrap graph asks of its network vantle once it has started, each answered
// with the one member that says it was done.
constexpr std::pair<std::string_view, std::string_view> kTowerMethods[] = {
    {"onion.start", "started"}, {"mesh.init", "initialized"}, {"mesh.announce", "announced"}};

std::shared_ptr<spdlog::logger> make_logger() {
  auto logger = std::make_shared<spdlog::logger>("standin_vantle",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::register_logger(logger);
  spdlog::cfg::load_env_levels();
  return logger;
}

// One answer line: {"jsonrpc":"2.0","<member>":<value>,"id":<id>} and a newline.
std::string answer_line(std::string_view member, const boost::json::value& value,
                        const boost::json::value& id) {
  std::string out = R"({"jsonrpc":"2.0",)";
  json::write_string(out, member);
  out += ':';
  json::write(out, value);
  out += R"(,"id":)";
  json::write(out, id);
  out += "}\n";
  return out;
}

// `value` as an ASCII-only JSON writer of a scripting language writes it: a blank after each ","
// and ":", and every character of a string outside printable ASCII escaped, as \uXXXX in
// lower-case hex (a surrogate pair beyond the first plane); a byte that is not UTF-8 as \ufffd.
void append_ascii_json(std::string& out, const boost::json::value& value) {
  const auto string = [&out](std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      char32_t code_point = byte;
      std::size_t length = 1;
      if (byte >= 0x80) {
        const auto decoded = base::decode_utf8_at(text, pos);
        code_point = decoded.valid ? decoded.code_point : U'\ufffd';
        length = decoded.length;
      }
      pos += length;
      if (code_point == '"' || code_point == '\\') {
        out += '\\';
        out += static_cast<char>(code_point);
      } else if (code_point == '\n') {
        out += "\\n";
      } else if (code_point == '\r') {
        out += "\\r";
      } else if (code_point == '\t') {
        out += "\\t";
      } else if (code_point >= 0x20 && code_point < 0x7F) {
        out += static_cast<char>(code_point);
      } else if (code_point > 0xFFFF) {
        const char32_t rest = code_point - 0x10000;
        fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}",
                       static_cast<unsigned>(0xD800 + (rest >> 10)),
                       static_cast<unsigned>(0xDC00 + (rest & 0x3FF)));
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(code_point));
      }
    }
    out += '"';
  };
  if (const auto* text = value.if_string()) return string(*text);
  if (const auto* object = value.if_object()) {
    out += '{';
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ", ";
      first = false;
      string(member.key());
      out += ": ";
      append_ascii_json(out, member.value());
    }
    out += '}';
    return;
  }
  if (const auto* array = value.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      append_ascii_json(out, (*array)[i]);
    }
    out += ']';
    return;
  }
  json::write(out, value);
}

std::string result_reply(const boost::json::value& result, const boost::json::value& id) {
  return answer_line("result", result, id);
}

// {"jsonrpc":"2.0","id":<id>}: neither a result nor an error.
std::string empty_reply(const boost::json::value& id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::write(out, id);
  out += "}\n";
  return out;
}

std::string error_reply(std::int64_t code, std::string_view message, const boost::json::value& id) {
  boost::json::object error;
  error["code"] = code;
  error["message"] = message;
  return answer_line("error", error, id);
}

// Completion of a detached task: an exception is a bug; it is logged and ends only that task.
auto report_failure(std::shared_ptr<spdlog::logger> log, std::string_view task) {
  return [log = std::move(log), task](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log->error("{} failed: {}", task, e.what());
    }
  };
}

std::string answer_reply(const Answer& answer, const boost::json::value& id) {
  if (answer) return result_reply(*answer, id);
  return error_reply(answer.error().code, answer.error().message, id);
}

// What to do after one request line.
struct Outcome {
  std::optional<std::string> reply;  // none: close the connection without answering
  bool stop = false;                 // stop the program once the reply has been written
};

// The request record: one line per request, each written with a single write() to a file opened
// for appending, so lines reach the file whole and in order without a buffer to flush.
class RequestRecord {
 public:
  RequestRecord() = default;
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  ~RequestRecord() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` for appending; on failure returns the message naming it.
  std::optional<std::string> open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return fmt::format("cannot open the record file {}: {}", path, std::strerror(errno));
    }
    return std::nullopt;
  }

  // The first line of a stand-in directory's record: {"argv": [...], "env": {...}}, the command
  // line as given (argv[0] included) and the whole environment, where a variable whose name
  // looks secret has its value replaced by the value's length, so that a test can check that a
  // secret arrived without the record holding it.
  void add_start(int argc, const char* const* argv, const char* const* environment,
                 spdlog::logger& log) {
    boost::json::array args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    boost::json::object env;
    for (const char* const* entry = environment; entry && *entry; ++entry) {
      const std::string_view text = *entry;
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = text.substr(0, eq);
      const std::string_view value = text.substr(eq + 1);
      if (secret_name(name)) {
        env[name] = value.size();
      } else {
        env[name] = value;
      }
    }
    boost::json::object start;
    start["argv"] = std::move(args);
    start["env"] = std::move(env);
    add(start, log);
  }

  static bool secret_name(std::string_view name) {
    std::string upper(name);
    for (auto& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (std::string_view marker : {"SECRET", "KEY", "TOKEN", "PASSWORD", "SEED"}) {
      if (upper.find(marker) != std::string::npos) return true;
    }
    return false;
  }

  // The request as the record holds it when it differs from the request: the "plaintext" of a
  // "pyrrhen.encrypt" request is the secret that the token protects, and is recorded by its
  // length, as a secret variable of the start line is. None when the request is recorded as is.
  static std::optional<boost::json::value> without_plaintext(const boost::json::value& request) {
    const auto* object = request.if_object();
    const auto* method = object ? object->if_contains("method") : nullptr;
    if (!method || *method != "pyrrhen.encrypt") return std::nullopt;
    const auto* params = object->if_contains("params");
    const auto* plaintext =
        params && params->is_object() ? params->get_object().if_contains("plaintext") : nullptr;
    if (!plaintext || !plaintext->is_string()) return std::nullopt;
    boost::json::value redacted = request;
    redacted.get_object()["params"].get_object()["plaintext"] = plaintext->get_string().size();
    return redacted;
  }

  void add(const boost::json::value& request, spdlog::logger& log) {
    if (fd_ < 0) return;
    std::string line;
    json::write(line, request);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log.warn("cannot write the request record: {}", std::strerror(errno));
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// One accepted connection: the socket and the bytes received on it but not yet consumed.
template <class Socket>
struct Link {
  explicit Link(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::string buffer;
  std::size_t start = 0;     // the first unconsumed byte of `buffer`
  std::size_t searched = 0;  // `buffer` holds no newline between `start` and this offset
  std::size_t available() const { return buffer.size() - start; }
};

enum class Got { kData, kClosed, kOverlong };

struct LineRead {
  Got got = Got::kClosed;
  std::string line;  // without its newline
};

struct FrameRead {
  Got got = Got::kClosed;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> body;
};

// What the zrqn server mode knows of one connection.
struct Connection {
  std::optional<ZrqnSession> session;       // set by a completed handshake
  std::optional<crypto::SessionKeys> keys;  // set once a negotiation turned encryption on
};

crypto::Ed25519Key token_key(const Options& options) {
  if (!options.ionic_seed) return crypto::Ed25519Key::generate();
  return crypto::Ed25519Key::from_seed(*options.ionic_seed);
}

bool plays_security_vantle(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "security") != capabilities.end();
}

// The vantle's default capability set; the security vantle also offers its family methods under
// the capabilities they are routed by.
std::vector<std::string> capabilities_of(std::string_view name) {
  auto capabilities = types::default_capabilities_for_vantle(name);
  if (!plays_security_vantle(capabilities)) return capabilities;
  for (std::string_view extra : BeaconVantle::kCapabilities) {
    if (std::find(capabilities.begin(), capabilities.end(), extra) == capabilities.end()) {
      capabilities.emplace_back(extra);
    }
  }
  return capabilities;
}

bool plays_storage_vantle(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "storage") != capabilities.end();
}

class Server {
 public:
  Server(asio::io_context& io, Options options, Script script, std::shared_ptr<spdlog::logger> log,
         RequestRecord& record)
      : io_(io),
        record_(record),
        options_(std::move(options)),
        script_(std::move(script)),
        log_(std::move(log)),
        capabilities_(capabilities_of(options_.name)),
        security_role_(plays_security_vantle(capabilities_)),
        security_(token_key(options_), options_.signature_encoding),
        lineage_(security_),
        beacon_(options_.family_id, capabilities_),
        storage_role_(plays_storage_vantle(capabilities_)),
        mesh_(options_.mesh_gates),
        started_(std::chrono::steady_clock::now()),
        unix_acceptor_(io),
        tcp_acceptor_(io),
        tarpc_acceptor_(io),
        signals_(io, SIGINT, SIGTERM) {}

  // Binds every listener; on failure returns the message naming what could not be bound.
  // The main socket is bound last: a client that waits for it finds every other listener up.
  std::optional<std::string> bind() {
    if (options_.tarpc) {
      if (!options_.socket || options_.socket->front() == '@') {
        return std::string("--tarpc needs a --socket path");
      }
      const std::string path = tarpc::socket_beside(*options_.socket);
      if (auto failure = bind_unix(tarpc_acceptor_, path, tarpc_file_)) return failure;
      tarpc_ = std::make_shared<tarpc::Responder>(tarpc_service(), tarpc_identity(path),
                                                  token_key(options_));
    }
    if (options_.tcp) {
      if (auto failure = bind_tcp(*options_.tcp)) return failure;
    }
    if (options_.socket) {
      if (auto failure = bind_unix(unix_acceptor_, *options_.socket, socket_file_)) {
        return failure;
      }
    }
    return std::nullopt;
  }

  void announce() {
    if (unix_acceptor_.is_open()) std::printf("listening unix %s\n", options_.socket->c_str());
    if (tcp_acceptor_.is_open()) {
      std::printf("listening tcp %u\n",
                  static_cast<unsigned>(tcp_acceptor_.local_endpoint().port()));
    }
    if (tarpc_acceptor_.is_open()) std::printf("listening tarpc %s\n", tarpc_file_->path.c_str());
    std::fflush(stdout);
    log_->info("playing {} (mode \"{}\"{}{}{}{})", options_.name, options_.mode,
               options_.socket ? ", socket " + *options_.socket : std::string(),
               tcp_acceptor_.is_open()
                   ? fmt::format(", tcp {}", tcp_acceptor_.local_endpoint().port())
                   : std::string(),
               options_.family_id ? ", family " + *options_.family_id : std::string(),
               options_.zrqn ? ", zrqn" : "");
  }

  void start() {
    if (unix_acceptor_.is_open()) {
      asio::co_spawn(io_, accept_loop(unix_acceptor_), report_failure(log_, "unix accept loop"));
    }
    if (tcp_acceptor_.is_open()) {
      asio::co_spawn(io_, accept_loop(tcp_acceptor_), report_failure(log_, "tcp accept loop"));
    }
    if (tarpc_acceptor_.is_open()) {
      asio::co_spawn(io_, accept_loop(tarpc_acceptor_, /*binary_rpc=*/true),
                     report_failure(log_, "tarpc accept loop"));
    }
  }

  // A process that ignores SIGTERM plays a vantle that does not stop when asked, so that its
  // supervisor has to kill it.
  void wait_for_signal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (signal == SIGTERM && options_.ignore_sigterm) {
        log_->info("signal {}: ignored (--ignore-sigterm)", signal);
        wait_for_signal();
        return;
      }
      log_->info("signal {}: stopping", signal);
      stop();
    });
  }

  void stop() {
    boost::system::error_code ignored;
    unix_acceptor_.close(ignored);
    tcp_acceptor_.close(ignored);
    tarpc_acceptor_.close(ignored);
    remove_own_socket_file();
    io_.stop();
  }

  // Removes the socket files only while they are still the ones this process bound.
  void remove_own_socket_file() {
    remove_socket_file(socket_file_);
    remove_socket_file(tarpc_file_);
  }

 private:
  struct SocketFile {
    std::string path;
    dev_t device;
    ino_t inode;
  };

  // Whether something accepts connections on the socket file at `path`: true or false, or an
  // error text when that cannot be told. Non-blocking, so that a server with a full backlog
  // counts as alive instead of stalling the start.
  static std::variant<bool, std::string> someone_listens(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return true;
    if (error == ECONNREFUSED) return false;
    return std::string(std::strerror(error));
  }

  static void remove_socket_file(std::optional<SocketFile>& file) {
    if (!file) return;
    struct stat st {};
    if (::lstat(file->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == file->device && st.st_ino == file->inode) {
      ::unlink(file->path.c_str());
    }
    file.reset();
  }

  // The binary-RPC service follows the part played.
  tarpc::Service tarpc_service() const {
    if (options_.name == kDiscoveryProvider) return tarpc::Service::Discovery;
    if (security_role_) return tarpc::Service::Security;
    return tarpc::Service::Health;
  }

  tarpc::Identity tarpc_identity(const std::string& tarpc_path) const {
    tarpc::Identity identity;
    identity.name = options_.name;
    identity.version = std::string(kVersion);
    identity.capabilities = capabilities_;
    identity.family_id = options_.family_id;
    identity.jsonrpc_socket = *options_.socket;
    identity.tarpc_socket = tarpc_path;
    identity.started = started_;
    identity.started_epoch_s = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    return identity;
  }

  std::optional<std::string> bind_unix(Unix::acceptor& acceptor, const std::string& socket,
                                       std::optional<SocketFile>& file) {
    const bool abstract = socket.front() == '@';
    if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return fmt::format("socket path {} is too long", socket);
    }
    if (!abstract) {
      struct stat st {};
      if (::lstat(socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
          return fmt::format("{} exists and is not a socket; not replacing it", socket);
        }
        const auto listening = someone_listens(socket);
        if (const auto* failure = std::get_if<std::string>(&listening)) {
          return fmt::format("cannot tell whether {} is in use: {}", socket, *failure);
        }
        if (std::get<bool>(listening)) {
          return fmt::format("{} is in use by a running server", socket);
        }
        log_->info("removing stale socket {}", socket);
        if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
          return fmt::format("cannot remove stale socket {}: {}", socket, std::strerror(errno));
        }
      }
    }
    // An abstract name is bound as a leading zero byte followed by the name.
    std::string address = socket;
    if (abstract) address.front() = '\0';
    const Unix::endpoint endpoint(address);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      // Group and owner only: the socket is born with mode 0660 at most.
      const mode_t old_mask = ::umask(0117);
      acceptor.bind(endpoint, ec);
      ::umask(old_mask);
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("cannot bind {}: {}", socket, ec.message());
    if (!abstract) {
      struct stat st {};
      if (::lstat(socket.c_str(), &st) == 0) {
        file = SocketFile{socket, st.st_dev, st.st_ino};
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> bind_tcp(const TcpAddress& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    if (ec) return fmt::format("cannot listen on {}: not an IP address", address.host);
    const Tcp::endpoint endpoint(ip, address.port);
    tcp_acceptor_.open(endpoint.protocol(), ec);
    if (!ec) tcp_acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_acceptor_.bind(endpoint, ec);
    if (!ec) tcp_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fmt::format("cannot listen on {}:{}: {}", address.host, address.port, ec.message());
    }
    return std::nullopt;
  }

  template <class Acceptor>
  awaitable<void> accept_loop(Acceptor& acceptor, bool binary_rpc = false) {
    auto backoff = std::chrono::milliseconds(10);
    asio::steady_timer pause(io_);
    while (acceptor.is_open()) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // A failing accept (out of descriptors, say) must not spin.
        log_->warn("accept failed: {}; retrying in {} ms", ec.message(), backoff.count());
        pause.expires_after(backoff);
        co_await pause.async_wait(kAsTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backoff = std::chrono::milliseconds(10);
      if (*open_connections_ >= kMaxConnections) {
        log_->warn("{} connections open; refusing another", *open_connections_);
        continue;  // the socket closes as it goes out of scope
      }
      if constexpr (std::is_same_v<Acceptor, Unix::acceptor>) {
        if (binary_rpc) {
          asio::co_spawn(io_, serve_tarpc(std::move(socket)),
                         report_failure(log_, "tarpc connection"));
          continue;
        }
      }
      asio::co_spawn(io_, serve(std::move(socket)), report_failure(log_, "connection"));
    }
  }

  // Reads more bytes into the link; false when the peer closed, the read failed or the deadline
  // passed first.
  template <class Socket>
  awaitable<bool> receive(Link<Socket>& link, std::optional<Clock::time_point> deadline) {
    if (link.start > 0) {
      link.buffer.erase(0, link.start);
      link.searched = link.searched > link.start ? link.searched - link.start : 0;
      link.start = 0;
    }
    const std::size_t held = link.buffer.size();
    link.buffer.resize(held + kReadChunk);
    const auto space = asio::buffer(link.buffer.data() + held, kReadChunk);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!deadline) {
      std::tie(ec, n) = co_await link.socket.async_read_some(space, kAsTuple);
    } else {
      auto outcome =
          co_await base::with_deadline(link.socket.async_read_some(space, kAsTuple), *deadline);
      if (!outcome) {
        ec = asio::error::timed_out;
      } else {
        std::tie(ec, n) = *outcome;
      }
    }
    link.buffer.resize(held + (ec ? 0 : n));
    co_return !ec && n > 0;
  }

  // The next line, without its newline.
  template <class Socket>
  awaitable<LineRead> next_line(Link<Socket>& link, std::optional<Clock::time_point> deadline) {
    for (;;) {
      const auto newline = link.buffer.find('\n', std::max(link.start, link.searched));
      if (newline != std::string::npos) {
        LineRead read{Got::kData, link.buffer.substr(link.start, newline - link.start)};
        link.start = newline + 1;
        link.searched = link.start;
        co_return read;
      }
      link.searched = link.buffer.size();
      if (link.available() > kMaxLineBytes) co_return LineRead{Got::kOverlong, {}};
      if (!co_await receive(link, deadline)) co_return LineRead{};
    }
  }

  // The next encrypted frame's body; its length is checked against the cap before any of the
  // body is buffered.
  template <class Socket>
  awaitable<FrameRead> next_frame(Link<Socket>& link) {
    while (link.available() < channel::kFrameLengthBytes) {
      if (!co_await receive(link, std::nullopt)) co_return FrameRead{};
    }
    const auto* header = reinterpret_cast<const std::uint8_t*>(link.buffer.data() + link.start);
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > channel::kMaxFrameBodyBytes) co_return FrameRead{Got::kOverlong, length, {}};
    while (link.available() < channel::kFrameLengthBytes + length) {
      if (!co_await receive(link, std::nullopt)) co_return FrameRead{};
    }
    const auto* body = reinterpret_cast<const std::uint8_t*>(link.buffer.data() + link.start) +
                       channel::kFrameLengthBytes;
    FrameRead read{Got::kData, length, std::vector<std::uint8_t>(body, body + length)};
    link.start += channel::kFrameLengthBytes + length;
    link.searched = link.start;
    co_return read;
  }

  template <class Socket>
  awaitable<bool> write_all(Link<Socket>& link, asio::const_buffer bytes) {
    auto [ec, written] = co_await asio::async_write(link.socket, bytes, kAsTuple);
    co_return !ec;
  }

  template <class Socket>
  awaitable<void> refuse_overlong(Link<Socket>& link) {
    log_->warn("request line longer than {} bytes; closing the connection", kMaxLineBytes);
    const std::string reply =
        error_reply(-32700, "Parse error: request line exceeds 16 MiB", nullptr);
    co_await write_all(link, asio::buffer(reply));
  }

  // Answers one plain line; false when the connection is to close.
  template <class Socket>
  awaitable<bool> answer(Link<Socket>& link, Connection& connection, std::string_view line) {
    const Outcome outcome = co_await handle_line(line, connection, /*may_encrypt=*/true);
    if (!outcome.reply) {
      log_->debug("closing the connection without an answer");
      co_return false;
    }
    if (outcome.reply->empty()) co_return true;
    const bool written = co_await write_all(link, asio::buffer(*outcome.reply));
    if (outcome.stop) stop_as_asked();
    co_return written;
  }

  void stop_as_asked() {
    log_->info("{}: stopping", kLifecycleStop);
    stop();
  }

  awaitable<void> serve_tarpc(Unix::socket socket) {
    ++*open_connections_;
    struct Release {
      std::shared_ptr<std::size_t> count;
      ~Release() { --*count; }
    } release{open_connections_};
    co_await tarpc::serve_connection(std::move(socket), tarpc_, log_);
  }

  template <class Socket>
  awaitable<void> serve(Socket socket) {
    // The count outlives the server: frames of connections still open at shutdown are destroyed
    // with the io_context, after the server.
    ++*open_connections_;
    struct Release {
      std::shared_ptr<std::size_t> count;
      ~Release() { --*count; }
    } release{open_connections_};

    Link<Socket> link(std::move(socket));
    if constexpr (std::is_same_v<Socket, Tcp::socket>) {
      if (options_.http) {
        co_await serve_http(link);
        co_return;
      }
    }
    while (link.available() == 0) {
      if (!co_await receive(link, std::nullopt)) co_return;  // closed before a byte came
    }
    const bool signalled = static_cast<unsigned char>(link.buffer[0]) == 0xEC;
    if (signalled) {
      while (link.available() < 2) {
        if (!co_await receive(link, std::nullopt)) co_return;  // the version byte never came
      }
      link.start = link.searched = 2;
      log_->debug("connection signal received");
    }
    // Written when the frame goes, however the connection ends; the record and the logger
    // outlive the server, whose connections' frames are destroyed after it.
    struct ClosedMark {
      RequestRecord* record;
      std::shared_ptr<spdlog::logger> log;
      ~ClosedMark() {
        if (record) record->add(connection_closed_mark(), *log);
      }
    } closed_mark{options_.record_connections ? &record_ : nullptr, log_};
    if (options_.record_connections) record_.add(connection_opened_mark(signalled), *log_);

    Connection connection;
    if (options_.zrqn) {
      const LineRead first = co_await next_line(link, std::nullopt);
      if (first.got == Got::kOverlong) co_await refuse_overlong(link);
      if (first.got != Got::kData) co_return;
      if (const auto hello = parse_client_hello(first.line)) {
        if (!co_await zrqn_handshake(link, connection, *hello)) co_return;
      } else if (!co_await answer(link, connection, first.line)) {
        co_return;
      }
    }
    while (!connection.keys) {
      const LineRead read = co_await next_line(link, std::nullopt);
      if (read.got == Got::kOverlong) co_await refuse_overlong(link);
      if (read.got != Got::kData) co_return;
      if (!co_await answer(link, connection, read.line)) co_return;
    }
    co_await serve_frames(link, connection);
  }

  // One HTTP request on the connection, answered as a line request; the connection then closes.
  awaitable<void> serve_http(Link<Tcp::socket>& link) {
    std::optional<std::size_t> head_size;
    while (!(head_size = http::head_end(link.buffer))) {
      if (link.buffer.size() > http::kMaxHeadBytes) co_return;
      if (!co_await receive(link, std::nullopt)) co_return;
    }
    const http::Head head = http::read_head(std::string_view(link.buffer).substr(0, *head_size));
    if (!head.content_length) {
      co_await write_all(link, asio::buffer(head.refusal));
      co_return;
    }
    while (link.buffer.size() < *head_size + *head.content_length) {
      if (!co_await receive(link, std::nullopt)) co_return;
    }
    const std::string body = link.buffer.substr(*head_size, *head.content_length);
    Connection connection;
    const Outcome outcome = co_await handle_line(body, connection, /*may_encrypt=*/false);
    if (!outcome.reply) co_return;  // a scripted close
    // The reply keeps the line's newline: the body is that one line.
    const std::string message = http::response(200, "OK", "application/json", *outcome.reply);
    co_await write_all(link, asio::buffer(message));
    if (outcome.stop) stop_as_asked();
  }

  // The server side of the handshake; true when it completed and the connection goes on.
  template <class Socket>
  awaitable<bool> zrqn_handshake(Link<Socket>& link, Connection& connection,
                                 const ClientHello& hello) {
    log_->debug("zrqn ClientHello, version {}", hello.version);
    if (script_.zrqn.reject) {
      const std::string refusal =
          handshake_error_line(channel::kHandshakeFailedCode, *script_.zrqn.reject);
      co_await write_all(link, asio::buffer(refusal));
      co_return false;
    }
    const CreatedSession created = security_.create_session(hello.client_ephemeral_pub);
    const std::string server_hello = server_hello_line(created);
    if (!co_await write_all(link, asio::buffer(server_hello))) {
      security_.end_session(created.session_id);
      co_return false;
    }
    const LineRead line = co_await next_line(link, Clock::now() + channel::kHandshakeReadTimeout);
    const auto response =
        line.got == Got::kData ? parse_challenge_response(line.line) : std::nullopt;
    if (!response) {
      log_->warn("zrqn handshake failed: {}", line.got == Got::kData
                                                  ? "invalid ChallengeResponse"
                                                  : "no ChallengeResponse in time");
      security_.end_session(created.session_id);
      co_return false;
    }
    const Verification verification =
        security_.verify_session(created.session_id, hello.client_ephemeral_pub, response->response,
                                 created.server_ephemeral_pub, created.challenge);
    if (!verification.verified) {
      log_->warn("zrqn handshake failed: the challenge answer did not verify");
      const std::string refusal =
          handshake_error_line(channel::kHandshakeFailedCode, channel::kFamilyVerificationReason);
      co_await write_all(link, asio::buffer(refusal));
      co_return false;
    }
    connection.session.emplace();
    connection.session->id = created.session_id;
    connection.session->handshake_key = verification.session_key;
    log_->debug("zrqn handshake complete, session {}, key {}", created.session_id,
                verification.session_key ? "agreed" : "none");
    const std::string complete =
        handshake_complete_line(handshake_cipher(response->preferred_cipher), created.session_id);
    co_return co_await write_all(link, asio::buffer(complete));
  }

  // The encrypted phase: one request per frame, one answer frame per answered request.
  template <class Socket>
  awaitable<void> serve_frames(Link<Socket>& link, Connection& connection) {
    for (;;) {
      const FrameRead frame = co_await next_frame(link);
      if (frame.got == Got::kOverlong) {
        log_->warn("encrypted frame of {} bytes is over the limit; closing the connection",
                   frame.length);
      }
      if (frame.got != Got::kData) co_return;
      const auto plaintext = crypto::open_frame(connection.keys->client_to_server, frame.body);
      if (!plaintext) {
        log_->warn("an encrypted frame failed to open; closing the connection");
        co_return;
      }
      const Outcome outcome = co_await handle_line(*plaintext, connection, /*may_encrypt=*/false);
      if (!outcome.reply) co_return;
      if (outcome.reply->empty()) continue;
      std::string_view text = *outcome.reply;
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      const auto sealed = crypto::seal_frame(connection.keys->server_to_client, text);
      if (!sealed) {
        log_->warn("an answer is too large for one frame; closing the connection");
        co_return;
      }
      const bool written = co_await write_all(link, asio::buffer(*sealed));
      if (outcome.stop) stop_as_asked();
      if (!written) co_return;
    }
  }

  // The answer to "zrqn.negotiate". When it grants encryption and `may_encrypt`, the connection
  // switches to frames after this answer has gone out in the clear.
  std::string negotiate_reply(Connection& connection, const boost::json::value* params,
                              const boost::json::value& id, bool may_encrypt) {
    auto negotiated =
        negotiate(connection.session ? &*connection.session : nullptr, params, script_.zrqn);
    if (!negotiated) {
      return error_reply(negotiated.error().code, negotiated.error().message, id);
    }
    if (negotiated->keys && may_encrypt) {
      connection.keys = std::move(negotiated->keys);
      log_->debug("zrqn session {}: encrypted frames from now on", connection.session->id);
    }
    return result_reply(negotiated->result, id);
  }

  awaitable<Outcome> handle_line(std::string_view line, Connection& connection, bool may_encrypt) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      co_return Outcome{std::string()};  // a blank line is no request: nothing to answer
    }
    auto parsed = json::read(line, kMaxLineBytes);
    if (!parsed) {
      co_return Outcome{error_reply(-32700, "Parse error: " + parsed.error().message, nullptr)};
    }
    if (auto redacted = RequestRecord::without_plaintext(*parsed)) {
      record_.add(*redacted, *log_);
    } else {
      record_.add(*parsed, *log_);
    }
    const auto* request = parsed->if_object();
    boost::json::value id = nullptr;
    if (request) {
      if (const auto* given = request->if_contains("id")) id = *given;
    }
    const auto* version = request ? request->if_contains("jsonrpc") : nullptr;
    const auto* method = request ? request->if_contains("method") : nullptr;
    if (!version || !version->is_string() || version->get_string() != "2.0" || !method ||
        !method->is_string()) {
      co_return Outcome{error_reply(-32600, "Invalid Request", id)};
    }
    const std::string_view name = method->get_string();
    const auto* params = request->if_contains("params");
    log_->debug("request {}", name);

    if (name == kNegotiate && options_.zrqn) {
      co_return Outcome{negotiate_reply(connection, params, id, may_encrypt)};
    }
    if (const auto scripted = script_.methods.find(name); scripted != script_.methods.end()) {
      const ScriptedMethod& behaviour = scripted->second;
      if (behaviour.crash_after > 0 && ++calls_[scripted->first] >= behaviour.crash_after) {
        crash(fmt::format("call {} of {}", calls_[scripted->first], name));
      }
      if (behaviour.has_action()) co_return co_await run_scripted(behaviour, params, id);
    }
    if (name == MeshRelay::kMethod && mesh_.serves()) {
      const Answer relayed = co_await mesh_.relay(io_, params);
      co_return Outcome{answer_reply(relayed, id)};
    }
    if (security_role_) {
      if (auto answer = security_.call(name, params)) {
        co_return Outcome{answer_reply(*answer, id)};
      }
      if (auto answer = lineage_.call(name, params)) {
        co_return Outcome{answer_reply(*answer, id)};
      }
      if (auto answer = beacon_.call(name, params)) {
        co_return Outcome{answer_reply(*answer, id)};
      }
    }
    if (storage_role_) {
      if (auto answer = storage_.call(name, params)) {
        co_return Outcome{answer_reply(*answer, id)};
      }
    }
    if (name == kLifecycleStop) {
      boost::json::object result;
      result["stopping"] = true;
      result["vantle"] = options_.name;
      co_return Outcome{result_reply(result, id), /*stop=*/true};
    }
    if (auto result = builtin(name)) co_return Outcome{result_reply(*result, id)};
    co_return Outcome{error_reply(-32601, "Method not found", id)};
  }

  awaitable<Outcome> run_scripted(const ScriptedMethod& method, const boost::json::value* params,
                                  const boost::json::value& id) {
    if (method.delay.count() > 0) {
      asio::steady_timer timer(io_, method.delay);
      co_await timer.async_wait(kAsTuple);
    }
    if (method.crash) crash("scripted");
    if (method.sequence) co_return co_await run_scripted(method.sequence->next(), params, id);
    if (method.close) co_return Outcome{};
    if (method.error) co_return Outcome{answer_line("error", *method.error, id)};
    if (method.error_echo) {
      boost::json::value error = *method.error_echo;
      std::string message(error.at("message").as_string());
      append_ascii_json(message, params ? *params : boost::json::value(nullptr));
      error.as_object()["message"] = message;
      co_return Outcome{answer_line("error", error, id)};
    }
    if (method.echo) co_return Outcome{result_reply(params ? *params : nullptr, id)};
    if (method.empty) co_return Outcome{empty_reply(id)};
    co_return Outcome{result_reply(*method.result, id)};
  }

  // Ends the process at once, as a vantle that crashes: no answer, no socket file removed.
  [[noreturn]] void crash(const std::string& why) {
    log_->warn("scripted crash ({})", why);
    log_->flush();
    std::fflush(stdout);
    ::_exit(70);
  }

  boost::json::array capability_array() const {
    boost::json::array out;
    for (const auto& capability : capabilities_) out.emplace_back(capability);
    return out;
  }

  boost::json::array method_array() const {
    boost::json::array out;
    const auto& scripted = script_.methods;
    for (auto name : kBuiltinMethods) {
      if (!scripted.count(name)) out.emplace_back(name);
    }
    if (options_.name == kDiscoveryProvider && !scripted.count(kRegisterCapability)) {
      out.emplace_back(kRegisterCapability);
    }
    if (options_.name == kDiscoveryProvider) {
      for (const auto& [tower_method, member] : kTowerMethods) {
        if (!scripted.count(tower_method)) out.emplace_back(tower_method);
      }
    }
    if (security_role_) {
      for (auto name : SecurityVantle::kMethods) {
        if (!scripted.count(name)) out.emplace_back(name);
      }
      for (auto name : LineageVantle::kMethods) {
        if (!scripted.count(name)) out.emplace_back(name);
      }
      for (auto name : BeaconVantle::kMethods) {
        if (!scripted.count(name)) out.emplace_back(name);
      }
    }
    if (storage_role_) {
      for (auto name : StorageVantle::kMethods) {
        if (!scripted.count(name)) out.emplace_back(name);
      }
    }
    if (options_.zrqn) {
      out.emplace_back(kNegotiate);
    }
    if (mesh_.serves() && !scripted.count(MeshRelay::kMethod)) out.emplace_back(MeshRelay::kMethod);
    for (const auto& [name, method] : scripted) {
      if (!options_.zrqn || name != kNegotiate) out.emplace_back(name);
    }
    return out;
  }

  std::int64_t uptime_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            started_)
        .count();
  }

  std::optional<boost::json::value> builtin(std::string_view method) const {
    const std::string& name = options_.name;
    if (method == "capabilities.list" || method == "capability.list" ||
        method == "vantle.capabilities") {
      boost::json::object result;
      result["vantle"] = name;
      result["name"] = name;
      result["version"] = kVersion;
      result["capabilities"] = capability_array();
      result["methods"] = method_array();
      return result;
    }
    if (method == "health" || method == "health.check" || method == "health.status") {
      boost::json::object result;
      result["status"] = "healthy";
      result["healthy"] = true;
      result["name"] = name;
      result["vantle"] = name;
      result["version"] = kVersion;
      result["capabilities"] = capability_array();
      result["uptime_s"] = uptime_seconds();
      if (options_.family_id) result["family_id"] = *options_.family_id;
      return result;
    }
    if (method == "health.liveness") {
      boost::json::object result;
      result["status"] = "alive";
      result["vantle"] = name;
      result["version"] = kVersion;
      result["uptime_s"] = uptime_seconds();
      return result;
    }
    if (method == kRegisterCapability && name == kDiscoveryProvider) {
      boost::json::object result;
      result["registered"] = true;
      return result;
    }
    if (name == kDiscoveryProvider) {
      for (const auto& [tower_method, member] : kTowerMethods) {
        if (method != tower_method) continue;
        boost::json::object result;
        result[member] = true;
        return result;
      }
    }
    if (method == "ping") {
      boost::json::object result;
      result["pong"] = true;
      result["vantle"] = name;
      return result;
    }
    return std::nullopt;
  }

  asio::io_context& io_;
  RequestRecord& record_;
  Options options_;
  Script script_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::string> capabilities_;
  bool security_role_;
  SecurityVantle security_;
  LineageVantle lineage_;
  BeaconVantle beacon_;
  bool storage_role_;
  StorageVantle storage_;
  MeshRelay mesh_;
  std::chrono::steady_clock::time_point started_;
  Unix::acceptor unix_acceptor_;
  Tcp::acceptor tcp_acceptor_;
  Unix::acceptor tarpc_acceptor_;
  std::optional<SocketFile> tarpc_file_;
  std::shared_ptr<tarpc::Responder> tarpc_;
  asio::signal_set signals_;
  std::optional<SocketFile> socket_file_;
  std::shared_ptr<std::size_t> open_connections_ = std::make_shared<std::size_t>(0);
  // The calls of each method scripted with "crash_after" so far.
  std::map<std::string, std::uint32_t, std::less<>> calls_;
};

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto log = make_logger();
  auto options = parse_options(argc, argv);
  if (!options) {
    log->error("{}", options.error().message);
    std::fputs(usage().data(), stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(usage().data(), stdout);
    return 0;
  }
  Script script;
  if (options->script_path) {
    auto loaded = load_script(*options->script_path);
    if (!loaded) {
      log->error("{}", loaded.error().message);
      return 2;
    }
    script = std::move(*loaded);
  }
  RequestRecord record;
  if (options->record_path) {
    if (auto failure = record.open(*options->record_path)) {
      log->error("{}", *failure);
      return 2;
    }
  }
  const bool record_start = options->record_start;
  if (script.ignore_sigterm) options->ignore_sigterm = true;
  const bool crash_on_start = options->crash_on_start || script.crash_on_start;
  const auto bind_delay = script.bind_delay;
  asio::io_context io(1);
  Server server(io, std::move(*options), std::move(script), log, record);
  // Signals are watched from the start, so that a stand-in told to bind late still stops (or
  // ignores SIGTERM) as asked while it waits.
  server.wait_for_signal();
  // Written once the signals are watched: a test that has read this line may signal at once.
  if (record_start) record.add_start(argc, argv, environ, *log);
  if (crash_on_start) {
    log->warn("crashing on start (--crash-on-start)");
    return 70;
  }
  int status = 0;
  const auto open = [&] {
    if (auto failure = server.bind()) {
      log->error("{}", *failure);
      server.remove_own_socket_file();
      status = 1;
      io.stop();
      return;
    }
    server.announce();
    server.start();
  };
  asio::steady_timer bind_timer(io, bind_delay);
  if (bind_delay.count() > 0) {
    log->info("binding in {} ms", bind_delay.count());
    bind_timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) open();
    });
  } else {
    open();
  }
  io.run();
  server.remove_own_socket_file();
  return status;
}

}  // namespace
}  // namespace halvex::standin

int main(int argc, char** argv) { return halvex::standin::run(argc, argv); }
