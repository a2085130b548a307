#pragma once

// What the stand-in vantle is told at start: the command line and environment with which halvex
// launches vantles, and the script of extra methods.

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::standin {

// Longest request line (and script file) accepted.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// A refusal of the command line, the environment or the script; the message names the culprit.
struct StartError {
  std::string message;
};

template <class T>
using Started = boost::system::result<T, StartError>;

class BehaviourSequence;  // standin_sequence.hpp

// One extra method: exactly one action, optionally after a pause.
struct ScriptedMethod {
  std::optional<boost::json::value> result;  // answer with this result
  std::optional<boost::json::value> error;   // answer with this error object
  // Answer with this error object, the request's params appended to its message as an ASCII-only
  // JSON writer writes them.
  std::optional<boost::json::value> error_echo;
  bool echo = false;                            // answer with the request's params as result
  bool empty = false;                           // answer with neither a result nor an error
  bool close = false;                           // close the connection without an answer
  bool crash = false;                           // end the process at once, status 70
  std::shared_ptr<BehaviourSequence> sequence;  // one behaviour per call, the last repeating
  std::chrono::milliseconds delay{0};           // pause before the action
  // End the process at once, status 70 and no answer, on this call of the method (1: the
  // first), counting the method's calls over all connections; 0: never. The calls before it get
  // the action, or, when the behaviour names none, the answer the method has without a script.
  std::uint32_t crash_after = 0;

  bool has_action() const {
    return result || error || error_echo || echo || empty || close || crash || sequence;
  }
};

// Method name -> behaviour; ordered so that method listings are stable.
using ScriptedMethods = std::map<std::string, ScriptedMethod, std::less<>>;

// How the zrqn server mode misbehaves on purpose, so that clients can be tested against refusals.
struct ZrqnScript {
  std::optional<std::string> reject;           // refuse every ClientHello with this reason
  bool null_cipher = false;                    // negotiate never grants encryption
  std::optional<std::string> negotiate_error;  // answer every negotiation with this error
};

struct Script {
  ScriptedMethods methods;
  ZrqnScript zrqn;
  std::chrono::milliseconds bind_delay{0};  // bind the listeners this much later
  bool ignore_sigterm = false;              // as --ignore-sigterm
  bool crash_on_start = false;              // as --crash-on-start
};

struct TcpAddress {
  std::string host;
  std::uint16_t port = 0;
};

// A gate of the family that the mesh relay can carry calls to.
struct MeshGate {
  std::string name;
  std::string socket;  // the gate's Neural API: its Unix socket, or tcp://HOST:PORT
};

// How the signing methods write a signature.
enum class SignatureEncoding { kBase64, kHex };

struct Options {
  std::string name;                        // the vantle played
  std::string mode;                        // leading mode word ("server", "serve", "daemon"...)
  std::optional<std::string> socket;       // a path, or "@name" for the abstract namespace
  std::optional<TcpAddress> tcp;           // also serve TCP here
  std::optional<std::string> family_id;    // reported by the health methods
  std::optional<std::string> script_path;  // extra methods
  bool zrqn = false;                       // serve the zrqn handshake and encrypted frames
  bool tarpc = false;                      // serve the binary RPC beside the socket
  bool http = false;                       // the TCP listener answers HTTP JSON-RPC
  bool ignore_sigterm = false;             // log SIGTERM and go on; SIGINT still stops
  bool crash_on_start = false;             // exit with status 70 before binding anything
  std::vector<MeshGate> mesh_gates;        // relay "capability.call" to these, in order
  std::optional<std::array<std::uint8_t, 32>> ionic_seed;  // Ed25519 seed of the token key
  SignatureEncoding signature_encoding = SignatureEncoding::kBase64;
  std::optional<std::string> record_path;  // append every request received to this file
  // The record file begins with a line of how the program was started (STANDIN_DIR's record).
  bool record_start = false;
  // The record also notes where each connection opens (with or without the connection signal)
  // and closes (standin_connections.hpp).
  bool record_connections = false;
  bool help = false;
};

// The environment variable that carries a vantle's own socket path: the name without a trailing
// "-server" (or else "-orchestrator"), upper-cased, "-" turned into "_", then "_SOCKET".
std::string socket_env_var(std::string_view vantle);

// Reads the command line (argv[0] included) and the process environment.
Started<Options> parse_options(int argc, const char* const* argv);

Started<Script> load_script(const std::string& path);

// The text shown by --help.
std::string_view usage();

}  // namespace halvex::standin
