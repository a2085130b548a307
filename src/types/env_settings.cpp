/*
 * Turns environment variables and short configuration texts into typed settings: provider names,
 * family and gate ids, bind mode, IPC protocol, bind addresses, and the name of the variable for a
 * vantle's socket. Variables are read singly through env_text or from a snapshot map, and both
 * ways treat a value that is not UTF-8 as absent. The parsers answer an unknown text with an empty
 * optional, and some callers replace that with a fallback such as the loopback address or a fixed
 * id. The environment is not cached, so a call sees its current state and must not run while
 * another thread changes it.
 */
#include "types/env_settings.hpp"

#include "types/unicode_text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

// A null-terminated array of "NAME=value" strings; POSIX leaves its declaration to the program.
extern char** environ;

namespace halvex::types {
namespace {

// One step of UTF-8 decoding: a scalar value and its length, or, for an invalid sequence, the
// length of its maximal prefix that could still have begun a valid sequence (at least one byte).
struct Utf8Step {
  // Zero for an invalid sequence, but also for a real NUL character, so valid has to be tested
  // first.
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// The position must lie inside the text. The length returned is at least 1, so a loop that adds it
// always moves on.
Utf8Step decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t continuation = 0;
  char32_t code_point = 0;
  // These bounds apply to the first continuation byte alone, where overlong forms, surrogates and
  // values above U+10FFFF show; the loop then resets them to the full range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Reached by a stray continuation byte, by 0xC0 and 0xC1, which could only begin overlong
    // forms, and by bytes above 0xF4.
    return {0, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuation; ++i) {
    if (at + length >= text.size()) return {0, length, false};
    const auto byte = static_cast<unsigned char>(text[at + length]);
    // The offending byte is not counted, so the next step decodes it afresh: E2 41 gives an
    // invalid step of length 1 and then "A".
    if (byte < low || byte > high) return {0, length, false};
    low = 0x80;
    high = 0xBF;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign, with
    // length 3.
    code_point = (code_point << 6) | (byte & 0x3F);
    ++length;
  }
  return {code_point, length, true};
}

// Encodes whatever it is given, without checking for surrogates or the upper limit; the caller
// must pass a scalar value. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Letters whose upper case is more than one character (the unconditional mappings of Unicode's
// special casing). Every other letter maps to one character, which the C library's UTF-8 locale
// knows.
struct SpecialUpper {
  char32_t lower;
  // Appended byte for byte, so the compiler has to encode these literals as UTF-8.
  const char* upper;
};
// Must stay sorted by code point, because append_upper searches it by halves. Title-case letters
// such as U+1F88 are listed too, since they also expand.
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"},
    {0x1F54, "\u03A5\u0313\u0301"},
    {0x1F56, "\u03A5\u0313\u0342"},
    {0x1F80, "\u1F08\u0399"},
    {0x1F81, "\u1F09\u0399"},
    {0x1F82, "\u1F0A\u0399"},
    {0x1F83, "\u1F0B\u0399"},
    {0x1F84, "\u1F0C\u0399"},
    {0x1F85, "\u1F0D\u0399"},
    {0x1F86, "\u1F0E\u0399"},
    {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"},
    {0x1F89, "\u1F09\u0399"},
    {0x1F8A, "\u1F0A\u0399"},
    {0x1F8B, "\u1F0B\u0399"},
    {0x1F8C, "\u1F0C\u0399"},
    {0x1F8D, "\u1F0D\u0399"},
    {0x1F8E, "\u1F0E\u0399"},
    {0x1F8F, "\u1F0F\u0399"},
    {0x1F90, "\u1F28\u0399"},
    {0x1F91, "\u1F29\u0399"},
    {0x1F92, "\u1F2A\u0399"},
    {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"},
    {0x1F95, "\u1F2D\u0399"},
    {0x1F96, "\u1F2E\u0399"},
    {0x1F97, "\u1F2F\u0399"},
    {0x1F98, "\u1F28\u0399"},
    {0x1F99, "\u1F29\u0399"},
    {0x1F9A, "\u1F2A\u0399"},
    {0x1F9B, "\u1F2B\u0399"},
    {0x1F9C, "\u1F2C\u0399"},
    {0x1F9D, "\u1F2D\u0399"},
    {0x1F9E, "\u1F2E\u0399"},
    {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"},
    {0x1FA1, "\u1F69\u0399"},
    {0x1FA2, "\u1F6A\u0399"},
    {0x1FA3, "\u1F6B\u0399"},
    {0x1FA4, "\u1F6C\u0399"},
    {0x1FA5, "\u1F6D\u0399"},
    {0x1FA6, "\u1F6E\u0399"},
    {0x1FA7, "\u1F6F\u0399"},
    {0x1FA8, "\u1F68\u0399"},
    {0x1FA9, "\u1F69\u0399"},
    {0x1FAA, "\u1F6A\u0399"},
    {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"},
    {0x1FAD, "\u1F6D\u0399"},
    {0x1FAE, "\u1F6E\u0399"},
    {0x1FAF, "\u1F6F\u0399"},
    {0x1FB2, "\u1FBA\u0399"},
    {0x1FB3, "\u0391\u0399"},
    {0x1FB4, "\u0386\u0399"},
    {0x1FB6, "\u0391\u0342"},
    {0x1FB7, "\u0391\u0342\u0399"},
    {0x1FBC, "\u0391\u0399"},
    {0x1FC2, "\u1FCA\u0399"},
    {0x1FC3, "\u0397\u0399"},
    {0x1FC4, "\u0389\u0399"},
    {0x1FC6, "\u0397\u0342"},
    {0x1FC7, "\u0397\u0342\u0399"},
    {0x1FCC, "\u0397\u0399"},
    {0x1FD2, "\u0399\u0308\u0300"},
    {0x1FD3, "\u0399\u0308\u0301"},
    {0x1FD6, "\u0399\u0342"},
    {0x1FD7, "\u0399\u0308\u0342"},
    {0x1FE2, "\u03A5\u0308\u0300"},
    {0x1FE3, "\u03A5\u0308\u0301"},
    {0x1FE4, "\u03A1\u0313"},
    {0x1FE6, "\u03A5\u0342"},
    {0x1FE7, "\u03A5\u0308\u0342"},
    {0x1FF2, "\u1FFA\u0399"},
    {0x1FF3, "\u03A9\u0399"},
    {0x1FF4, "\u038F\u0399"},
    {0x1FF6, "\u03A9\u0342"},
    {0x1FF7, "\u03A9\u0342\u0399"},
    {0x1FFC, "\u03A9\u0399"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},
    {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

// The C library's UTF-8 character classes, opened once and kept for the life of the process. A
// locale object of its own leaves the process's global locale alone. Null when the system lacks
// the locale, in which case only ASCII letters are upper-cased.
locale_t utf8_ctype() {
  // Initialised once even when first calls coincide. A failure is kept as well: newlocale is not
  // tried again.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

void append_upper(std::string& out, char32_t code_point) {
  // The search gives the first entry not below the code point, which for an unlisted letter is
  // merely its neighbour; hence the test for equality after it. U+00DF is found and becomes "SS".
  const auto special = std::lower_bound(
      std::begin(kSpecialUpper), std::end(kSpecialUpper), code_point,
      [](const SpecialUpper& entry, char32_t value) { return entry.lower < value; });
  if (special != std::end(kSpecialUpper) && special->lower == code_point) {
    out.append(special->upper);
    return;
  }
  // ASCII is handled without the locale, so ordinary names come out right on a system that lacks
  // it.
  if (code_point < 0x80) {
    out.push_back(
        static_cast<char>(code_point >= 'a' && code_point <= 'z' ? code_point - 0x20 : code_point));
    return;
  }
  const locale_t locale = utf8_ctype();
  // towupper_l must not be given a null locale, so without one the letter stays as it is. A
  // character without an upper case also comes back unchanged.
  const char32_t upper =
      locale == static_cast<locale_t>(0)
          ? code_point
          : static_cast<char32_t>(towupper_l(static_cast<wint_t>(code_point), locale));
  append_utf8(out, upper);
}

// The whole content of a small file, or none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; this is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A real error discards what was read so far, so a caller never takes a partial file for a
    // whole one.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Returns a copy, so callers may pass a temporary map. A variable that is set but empty gives an
// empty string, not none.
std::optional<std::string> lookup(const EnvMap& env, const char* name) {
  const auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty range, so emptiness has to be refused separately.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only (leading zeros allowed, no sign), at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value at or below max before the next multiplication.
    // With the limits used here, at most 0xFFFFFFFF, 64 bits cannot overflow; a max near the top
    // of the type could wrap.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<BindAddress> parse_ipv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  BindAddress result;
  // An IPv4 address fills the first four octets, in network byte order.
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
    const std::size_t close = text.find(']');
    // The bracket must be followed by a colon. This also guarantees that close + 2 is within the
    // text when the port is cut out below.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope_id = 0;
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      // The scope must be a number; an interface name such as "eth0" is refused. "[fe80::1%2]:80"
      // gives scope 2, address fe80::1 and port 80.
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
  // Splitting at the first colon makes a bare "::1" fail here with an empty address, which leaves
  // it for parse_bind_addr to try as plain IPv6.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 0xFFFF);
  auto address = parse_ipv4(text.substr(0, colon));
  if (!port || !address) return std::nullopt;
  address->port = static_cast<std::uint16_t>(*port);
  return address;
}

BindAddress loopback(std::uint16_t port) {
  BindAddress address;
  address.octets[0] = 127;
  address.octets[3] = 1;
  address.port = port;
  return address;
}

}  // namespace

// A variable set to nothing gives an empty string, which callers treat as present.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

EnvMap collect_env_map() {
  EnvMap env;
  // The array itself can be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first "=" ends the name, so "A=b=c" gives the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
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

std::optional<std::string> family_id_from_env() {
  // One snapshot serves both lookups. HALVEX_FAMILY_ID wins whenever it is present, even if empty.
  const EnvMap env = collect_env_map();
  if (auto family = lookup(env, "HALVEX_FAMILY_ID")) return family;
  return lookup(env, "FAMILY_ID");
}

// Ignores ASCII case but does not trim, so "Dual" is known and " dual" is not.
std::optional<BindMode> parse_bind_mode(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "unix" || lowered == "uds_only" || lowered == "uds-only" || lowered == "udsonly") {
    return BindMode::UdsOnly;
  }
  if (lowered == "tcp_only" || lowered == "tcp-only" || lowered == "tcponly") {
    return BindMode::TcpOnly;
  }
  if (lowered == "dual" || lowered == "both") return BindMode::Dual;
  return std::nullopt;
}

// True for the TCP-only mode alone; an unset variable, an unknown text and the other modes all
// give false.
bool bind_mode_from_env() {
  const auto value = env_text("VANTLE_BIND_MODE");
  return value && parse_bind_mode(*value) == BindMode::TcpOnly;
}

// Matches exactly, case included, unlike parse_bind_mode. An unset variable and an unknown value
// look the same to the caller.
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
  // INET6_ADDRSTRLEN also has room for the shorter IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, octets.data(), text, sizeof text);
  return text;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port. A scope of 0
// means none and is left out. parse_socket_address reads all three forms.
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
  // At most one suffix is removed: "ferrox-server" gives "FERROX_SOCKET", but
  // "a-server-orchestrator" gives "A_SERVER_SOCKET".
  if (base.size() >= kServer.size() && base.substr(base.size() - kServer.size()) == kServer) {
    base.remove_suffix(kServer.size());
  } else if (base.size() >= kOrchestrator.size() &&
             base.substr(base.size() - kOrchestrator.size()) == kOrchestrator) {
    base.remove_suffix(kOrchestrator.size());
  }
  std::string name;
  // 7 is the length of "_SOCKET"; letters that expand in upper case may still make the string
  // grow.
  name.reserve(base.size() + 7);
  for (std::size_t at = 0; at < base.size();) {
    const Utf8Step step = decode_utf8(base, at);
    if (!step.valid) {
      // Invalid bytes are copied unchanged, so the variable name keeps them as the vantle's name
      // has them.
      name.append(base.substr(at, step.length));
    } else if (step.code_point == '-') {
      name.push_back('_');
    } else {
      append_upper(name, step.code_point);
    }
    at += step.length;
  }
  name.append("_SOCKET");
  return name;
}

// Looks at FAMILY_ID first and does not consult HALVEX_FAMILY_ID, unlike family_id_from_env; it
// also always yields an id.
std::string node_family_id_from_env() {
  if (auto family = env_text("FAMILY_ID")) return std::move(*family);
  if (auto family = env_text("NODE_FAMILY_ID")) return std::move(*family);
  return "default";
}

std::string gate_id_from_env(const std::filesystem::path& hostname_file) {
  if (auto gate = env_text("HALVEX_GATE_ID")) return std::move(*gate);
  if (auto host = env_text("HOSTNAME")) return std::move(*host);
  // The file is touched only when neither variable is usable.
  const auto content = read_small_file(hostname_file);
  if (!content || !is_valid_utf8(*content)) return "unknown";
  // Trimming removes the line end that a hostname file usually carries.
  return std::string(trim_unicode_white_space(*content));
}

}  // namespace halvex::types
