#include "standin_options.hpp"
#include "standin_sequence.hpp"

#include "base/json/decode.hpp"
#include "base/json/read.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>

namespace halvex::standin {
namespace {

// A text shorter than the prefix simply compares unequal, because substr clamps its length.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: without it the subtraction would wrap around for a short text and
// substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A variable set to nothing gives an empty string, not none, so callers that treat empty as unset
// have to test for it themselves.
std::optional<std::string> env(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

// A vantle name that can safely become part of a path and of a variable name.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Digits only, without sign or blanks. The limit of five digits keeps the sum at 99999 or less, so
// it cannot overflow before the range test: "65535" passes, "65536" does not, and "0" is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port", "[v6]:port" or "tcp://host:port"; the port follows the last colon.
std::optional<TcpAddress> parse_listen(std::string_view text) {
  if (starts_with(text, "tcp://")) text.remove_prefix(6);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  // Brackets are stripped after the split at the last colon: "[::1]:8080" gives host "::1" and
  // port 8080. The host is not checked to be an address here, only that it is not empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!port || host.empty()) return std::nullopt;
  return TcpAddress{std::string(host), *port};
}

// A path that ends in a slash gives an empty name, which plain_name then refuses.
std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

StartError refuse(std::string message) { return StartError{std::move(message)}; }

// The digit's value from 0 to 15, or -1 for any other character; parse_seed relies on the negative
// value to refuse.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 bytes written as 64 hexadecimal digits.
std::optional<std::array<std::uint8_t, 32>> parse_seed(std::string_view text) {
  std::array<std::uint8_t, 32> seed{};
  // An exact length is required before the loop, so both indexes below stay inside the text. Each
  // pair gives one byte, high digit first: "1f" becomes 1 * 16 + 15 = 31.
  if (text.size() != seed.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return seed;
}

// Reads the script's "zrqn" object strictly: an unknown member or a value that is no string
// refuses the script, so a misspelt key cannot go unnoticed. Members left out keep ZrqnScript's
// defaults.
Started<ZrqnScript> read_zrqn(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return refuse("\"zrqn\": expected an object");
  ZrqnScript zrqn;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const auto* text = member.value().if_string();
    if (key != "reject" && key != "cipher" && key != "negotiate_error") {
      return refuse(fmt::format("\"zrqn\": unknown member \"{}\"", key));
    }
    if (!text) return refuse(fmt::format("\"zrqn\": \"{}\" must be a string", key));
    if (key == "reject") {
      zrqn.reject = std::string(*text);
    } else if (key == "negotiate_error") {
      zrqn.negotiate_error = std::string(*text);
    } else {
      // Only a ChaCha20 name keeps encryption possible; "null" or any other name turns it off.
      std::string lowered(*text);
      // Lowers ASCII letters only, independent of the locale, so that the search ignores case:
      // "ChaCha20-Poly1305" contains "chacha20" and leaves null_cipher false, while "null" sets it
      // to true.
      for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      zrqn.null_cipher = lowered.find("chacha20") == std::string::npos;
    }
  }
  return zrqn;
}

// Reads one method's script by counting the actions it names; exactly one is allowed, apart from a
// method that has only "crash_after". "delay_ms" and "crash_after" are modifiers and are not
// counted. The function also hands itself to read_sequence as the reader to use, so its signature
// has to fit what that function expects.
Started<ScriptedMethod> read_method(const std::string& name, const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return refuse(fmt::format("method {}: expected an object", name));
  ScriptedMethod method;
  int actions = 0;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const auto& v = member.value();
    if (key == "result") {
      method.result = v;
      ++actions;
    } else if (key == "error" || key == "error_echo") {
      const auto* error = v.if_object();
      const auto* code = error ? error->if_contains("code") : nullptr;
      const auto* message = error ? error->if_contains("message") : nullptr;
      // The code must be readable as a 64-bit integer and the message must be a string; a missing
      // member and one of the wrong type get the same refusal.
      if (!code || !json::get_int<std::int64_t>(*code) || !message || !message->is_string()) {
        return refuse(
            fmt::format("method {}: \"{}\" must be an object with an integer \"code\" and a string "
                        "\"message\"",
                        name, key));
      }
      // Members written in the order of a JSON-RPC error object.
      boost::json::object ordered;
      // The object is rebuilt, not copied, so members other than these three are dropped and a
      // null "data" is left out.
      ordered["code"] = *code;
      ordered["message"] = *message;
      if (const auto* data = error->if_contains("data"); data && !data->is_null()) {
        ordered["data"] = *data;
      }
      (key == "error" ? method.error : method.error_echo) = std::move(ordered);
      ++actions;
    } else if (key == "echo" || key == "empty" || key == "close" || key == "crash") {
      if (!v.is_bool())
        return refuse(fmt::format("method {}: \"{}\" must be a boolean", name, key));
      // A false flag counts as if it were absent: {"echo": false, "result": 1} has one action and
      // is accepted.
      if (!v.get_bool()) continue;
      (key == "echo"    ? method.echo
       : key == "empty" ? method.empty
       : key == "close" ? method.close
                        : method.crash) = true;
      ++actions;
    } else if (key == "delay_ms") {
      const auto ms = json::get_int<std::uint32_t>(v);
      if (!ms) {
        return refuse(fmt::format("method {}: \"delay_ms\" must be a non-negative integer", name));
      }
      method.delay = std::chrono::milliseconds(*ms);
    } else if (key == "crash_after") {
      const auto calls = json::get_int<std::uint32_t>(v);
      // Zero is refused because a crash_after of 0 is what marks the setting as not given in the
      // test after the loop.
      if (!calls || *calls == 0) {
        return refuse(fmt::format("method {}: \"crash_after\" must be a positive integer", name));
      }
      method.crash_after = *calls;
    } else if (key == "sequence") {
      auto sequence = read_sequence(name, v, read_method);
      if (!sequence) return sequence.error();
      method.sequence = std::move(*sequence);
      ++actions;
    } else {
      return refuse(fmt::format("method {}: unknown member \"{}\"", name, key));
    }
  }
  // A method that only crashes after some calls answers the calls before as it would anyway.
  if (actions == 0 && method.crash_after > 0) {
    if (method.delay.count() > 0) {
      return refuse(fmt::format("method {}: \"delay_ms\" needs an action to delay", name));
    }
    return method;
  }
  // Catches both none and several: {"delay_ms": 50} counts 0 actions and {"result": 1, "echo":
  // true} counts 2, and both are refused.
  if (actions != 1) {
    return refuse(fmt::format(
        "method {}: give exactly one of \"result\", \"error\", \"error_echo\", \"echo\", "
        "\"empty\", \"close\", \"crash\", \"sequence\"",
        name));
  }
  return method;
}

// Flags that halvex's launch profiles pass with a value; the stand-in reads some and accepts the
// others so that every profile starts it.
constexpr std::string_view kValueFlags[] = {
    "--name",    "--socket",        "--port",      "--listen", "--family-id",          "--script",
    "--node-id", "--ferrox-socket", "--mesh-gate", "--record", "--signature-encoding",
};

// parse_options skips any flag for which this is false, together with its value. A new flag that
// takes a value must therefore be added to kValueFlags as well as to the chain that stores it.
bool is_value_flag(std::string_view flag) {
  for (auto known : kValueFlags) {
    if (known == flag) return true;
  }
  return false;
}

}  // namespace

// One known suffix is cut, then letters are raised and dashes become underscores: "ferrox-server"
// gives FERROX_SOCKET and "my-vantle" gives MY_VANTLE_SOCKET. The numbers 7 and 13 are the lengths
// of the two suffixes and must change with them.
std::string socket_env_var(std::string_view vantle) {
  if (ends_with(vantle, "-server")) {
    vantle.remove_suffix(7);
  } else if (ends_with(vantle, "-orchestrator")) {
    vantle.remove_suffix(13);
  }
  std::string out;
  for (char c : vantle) {
    if (c == '-') {
      out.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
  }
  return out + "_SOCKET";
}

// Works in two passes: the loop only collects what the flags say, and the environment fills the
// gaps afterwards. The port and listen texts are kept unparsed until then, because which of them
// counts depends on all the arguments.
Started<Options> parse_options(int argc, const char* const* argv) {
  Options options;
  std::optional<std::string> name;
  std::optional<std::string> port_text;
  std::optional<std::string> listen_text;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Only the very first word can be the mode; a later word without dashes is skipped as stray.
    if (i == 1 && !starts_with(arg, "-")) {
      options.mode = std::string(arg);
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--zrqn") {
      options.zrqn = true;
      continue;
    }
    if (arg == "--tarpc") {
      options.tarpc = true;
      continue;
    }
    if (arg == "--http") {
      options.http = true;
      continue;
    }
    if (arg == "--ignore-sigterm") {
      options.ignore_sigterm = true;
      continue;
    }
    if (arg == "--crash-on-start") {
      options.crash_on_start = true;
      continue;
    }
    if (arg == "--record-connections") {
      options.record_connections = true;
      continue;
    }
    // Words with a single dash, other than -h, end here too and are ignored.
    if (!starts_with(arg, "--")) continue;  // stray words are no concern of a stand-in
    std::string_view flag = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--mesh-gate=west=/run/west.sock" gives the flag
    // "--mesh-gate" and the value "west=/run/west.sock".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (!is_value_flag(flag)) {
      // An unknown flag takes the next word as its value unless that word is another flag.
      if (!value && i + 1 < argc && !starts_with(argv[i + 1], "-")) ++i;
      continue;
    }
    // A known flag takes the next word whatever it begins with, unlike an unknown one, and is
    // refused only when no word is left.
    if (!value) {
      if (i + 1 >= argc) return refuse(fmt::format("{} needs a value", flag));
      value = argv[++i];
    }
    // When a flag is repeated the last value wins, except for --mesh-gate, which adds an entry
    // each time.
    if (flag == "--name") {
      name = std::move(value);
    } else if (flag == "--socket") {
      options.socket = std::move(value);
    } else if (flag == "--port") {
      port_text = std::move(value);
    } else if (flag == "--listen") {
      listen_text = std::move(value);
    } else if (flag == "--family-id") {
      options.family_id = std::move(value);
    } else if (flag == "--script") {
      options.script_path = std::move(value);
    } else if (flag == "--record") {
      options.record_path = std::move(value);
    } else if (flag == "--signature-encoding") {
      if (*value == "hex") {
        options.signature_encoding = SignatureEncoding::kHex;
      } else if (*value == "base64") {
        options.signature_encoding = SignatureEncoding::kBase64;
      } else {
        return refuse(fmt::format("--signature-encoding {}: expected hex or base64", *value));
      }
    } else if (flag == "--mesh-gate") {
      const auto eq = value->find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value->size()) {
        return refuse(fmt::format("--mesh-gate {}: expected NAME=SOCKET", *value));
      }
      options.mesh_gates.push_back(MeshGate{value->substr(0, eq), value->substr(eq + 1)});
    }
    // --node-id and --ferrox-socket are accepted; the stand-in does not need them yet.
  }
  // Help returns before the name and socket are checked, so it works without either. The options
  // returned have no name set, and a malformed flag in the loop is still refused first.
  if (options.help) return options;

  // The name has to be settled and checked before anything below, since the socket variable and
  // the default script and record paths are built from it.
  options.name = name ? *name : base_name(argc > 0 ? argv[0] : "");
  if (!plain_name(options.name)) {
    return refuse(fmt::format("\"{}\" is not a plain vantle name", options.name));
  }
  // The order is --socket, the vantle's own variable, then VANTLE_SOCKET. A variable that is set
  // but empty ends the search and is refused below, so it does not fall through to the next
  // source.
  if (!options.socket) options.socket = env(socket_env_var(options.name));
  if (!options.socket) options.socket = env("VANTLE_SOCKET");
  if (options.socket && options.socket->empty()) {
    return refuse("the socket path is empty");
  }
  // --listen takes the place of any port: with both given, the --port text is not even parsed.
  // VANTLE_TCP_PORT is consulted only when neither flag is present, and a port alone means the
  // loopback address.
  if (listen_text) {
    options.tcp = parse_listen(*listen_text);
    if (!options.tcp) return refuse(fmt::format("--listen {}: expected host:port", *listen_text));
  } else {
    if (!port_text) port_text = env("VANTLE_TCP_PORT");
    if (port_text) {
      const auto port = parse_port(*port_text);
      if (!port) return refuse(fmt::format("port {}: expected 0 to 65535", *port_text));
      options.tcp = TcpAddress{"127.0.0.1", *port};
    }
  }
  if (!options.socket && !options.tcp) {
    return refuse(fmt::format("no socket: pass --socket PATH or set {} or VANTLE_SOCKET",
                              socket_env_var(options.name)));
  }
  if (!options.family_id) options.family_id = env("FAMILY_ID");
  if (!options.family_id) options.family_id = env("HALVEX_FAMILY_ID");
  if (!options.script_path) options.script_path = env("STANDIN_SCRIPT");
  // A stand-in directory serves vantles that halvex starts with command lines of its own: each
  // finds its script there by its name (when there is one) and records there how it was started.
  const auto standin_dir = env("STANDIN_DIR");
  const bool use_dir = standin_dir && !standin_dir->empty();
  if (use_dir && !options.script_path) {
    const std::string script = *standin_dir + "/" + options.name + ".json";
    struct stat st {};
    // The path is taken only if something exists there, so a vantle without a script in the
    // directory still starts. A path given by flag or by STANDIN_SCRIPT is not tested here.
    if (::stat(script.c_str(), &st) == 0) options.script_path = script;
  }
  // The variable can only switch the setting on; any other value leaves a --zrqn flag in force.
  if (const auto zrqn = env("STANDIN_ZRQN"); zrqn && (*zrqn == "1" || *zrqn == "true")) {
    options.zrqn = true;
  }
  // A record directory serves vantles that halvex starts: each writes its own file in it.
  if (!options.record_path) options.record_path = env("STANDIN_RECORD");
  if (!options.record_path) {
    if (const auto dir = env("STANDIN_RECORD_DIR"); dir && !dir->empty()) {
      options.record_path = *dir + "/" + options.name + ".jsonl";
    }
  }
  // The last of four sources, after --record, STANDIN_RECORD and STANDIN_RECORD_DIR. Only this one
  // sets record_start, so a record path from any of the others does not ask for the start to be
  // recorded.
  if (!options.record_path && use_dir) {
    options.record_path = *standin_dir + "/" + options.name + ".record";
    options.record_start = true;
  }
  if (const auto marks = env("STANDIN_RECORD_CONNECTIONS");
      marks && (*marks == "1" || *marks == "true")) {
    options.record_connections = true;
  }
  if (options.record_path && options.record_path->empty()) {
    return refuse("the record file path is empty");
  }
  // An unset variable leaves the seed empty, but one that is set and malformed stops the start, so
  // a mistyped seed is not silently passed over.
  if (const auto seed = env("STANDIN_IONIC_SEED")) {
    // The value is a secret: the refusal does not repeat it.
    options.ionic_seed = parse_seed(*seed);
    if (!options.ionic_seed) return refuse("STANDIN_IONIC_SEED must be 64 hexadecimal digits");
  }
  return options;
}

// Reads the whole file, parses it and checks every member it knows before returning, so the caller
// gets a complete Script or a refusal that names the path. Unknown members at the top level are
// passed over when a known one is present, unlike those inside a method or "zrqn".
Started<Script> load_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(fmt::format("script {}: cannot be opened", path));
  std::string text;
  char chunk[65536];
  // The last, partial chunk makes read fail but still leaves its size in gcount, hence the second
  // test. A file of 70000 bytes comes as 65536 and then 4464, and the next round reads nothing and
  // ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Tested after every chunk, so a huge file is given up soon after it passes the limit and is
    // never held whole in memory.
    if (text.size() > kMaxLineBytes) return refuse(fmt::format("script {}: too large", path));
  }
  auto document = json::read(text);
  if (!document) return refuse(fmt::format("script {}: {}", path, document.error().message));
  const auto* root = document->if_object();
  const auto* methods = root ? root->if_contains("methods") : nullptr;
  const auto* zrqn = root ? root->if_contains("zrqn") : nullptr;
  const auto* bind_delay = root ? root->if_contains("bind_delay_ms") : nullptr;
  const auto* ignore_sigterm = root ? root->if_contains("ignore_sigterm") : nullptr;
  const auto* crash_on_start = root ? root->if_contains("crash_on_start") : nullptr;
  // A root that is not an object leaves all five pointers null and so lands here as well.
  // "methods" must be an object at this point, because get_object below is called without another
  // test.
  if ((!methods && !zrqn && !bind_delay && !ignore_sigterm && !crash_on_start) ||
      (methods && !methods->is_object())) {
    return refuse(
        fmt::format("script {}: expected {{\"methods\": {{...}}}}, {{\"zrqn\": {{...}}}}, "
                    "\"bind_delay_ms\", \"ignore_sigterm\" or \"crash_on_start\"",
                    path));
  }
  Script script;
  if (bind_delay) {
    // Read as an unsigned 32-bit number, so negative values and fractions are refused while 0 is
    // allowed.
    const auto ms = json::get_int<std::uint32_t>(*bind_delay);
    if (!ms) {
      return refuse(
          fmt::format("script {}: \"bind_delay_ms\" must be a non-negative integer", path));
    }
    script.bind_delay = std::chrono::milliseconds(*ms);
  }
  if (ignore_sigterm) {
    if (!ignore_sigterm->is_bool()) {
      return refuse(fmt::format("script {}: \"ignore_sigterm\" must be a boolean", path));
    }
    script.ignore_sigterm = ignore_sigterm->get_bool();
  }
  if (crash_on_start) {
    if (!crash_on_start->is_bool()) {
      return refuse(fmt::format("script {}: \"crash_on_start\" must be a boolean", path));
    }
    script.crash_on_start = crash_on_start->get_bool();
  }
  if (methods) {
    // The first bad method ends the load, and its message is put behind the path, as in "script
    // a.json: method ping: expected an object".
    for (const auto& member : methods->get_object()) {
      const std::string name(member.key());
      auto method = read_method(name, member.value());
      if (!method) return refuse(fmt::format("script {}: {}", path, method.error().message));
      script.methods.insert_or_assign(name, std::move(*method));
    }
  }
  // Read last; without this member script.zrqn keeps its defaults, and a script may consist of
  // this member alone.
  if (zrqn) {
    auto knobs = read_zrqn(*zrqn);
    if (!knobs) return refuse(fmt::format("script {}: {}", path, knobs.error().message));
    script.zrqn = std::move(*knobs);
  }
  return script;
}

// The view refers to a string literal, so it stays valid for the whole run. The text is written by
// hand and has to be kept in step with the flags and variables parse_options reads; the three
// FAMILY_SEED variables it lists are not among those.
std::string_view usage() {
  return R"(usage: <vantle> [MODE] [--socket PATH|@NAME] [--port N] [--listen HOST:PORT]
                [--family-id ID] [--name NAME] [--script FILE] [--zrqn] [--tarpc]
                [--mesh-gate NAME=SOCKET ...] [--ignore-sigterm] [--crash-on-start]
                [--record FILE] [--http]
                [--record-connections] [--signature-encoding hex|base64]
                [other flags are ignored]
Plays the vantle NAME (default: the executable's file name) on a Unix socket and/or TCP;
--zrqn also serves the server side of the zrqn handshake and encrypted frames;
--tarpc also serves the binary RPC on <stem>.tarpc.sock beside the socket path;
--mesh-gate relays "capability.call" to that gate's Neural API socket or tcp://HOST:PORT
(repeatable);
--ignore-sigterm logs SIGTERM and keeps serving (SIGINT still stops it; so does the
method "lifecycle.stop");
--crash-on-start exits with status 70 before binding anything, as a vantle that dies on start;
--record appends every request received to FILE, one compact JSON text per line;
--record-connections adds a line where each connection opens, {"connection":"open",
"signal":true|false} (whether it began with 0xEC 0x01), and one where it closes,
{"connection":"closed"}.
--signature-encoding writes the "signature" of the security vantle's Ed25519 signing
("crypto.sign", "crypto.sign_ed25519") in hex (128 digits) or standard base64 (the default).
--http answers one HTTP/1.1 POST /jsonrpc per connection on the TCP port instead of lines.
Environment: <NAME>_SOCKET, VANTLE_SOCKET, VANTLE_TCP_PORT, FAMILY_ID, HALVEX_FAMILY_ID,
STANDIN_SCRIPT, STANDIN_ZRQN, STANDIN_IONIC_SEED, STANDIN_RECORD (as --record),
STANDIN_RECORD_CONNECTIONS=1 (as --record-connections),
STANDIN_RECORD_DIR (records into DIR/<NAME>.jsonl), STANDIN_DIR (script DIR/<NAME>.json,
record of the start and the requests in DIR/<NAME>.record), FAMILY_SEED, HALVEX_FAMILY_SEED,
FERROX_FAMILY_SEED.
)";
}

}  // namespace halvex::standin
