/*
 * Finds which users own the listening sockets on a TCP port by parsing the kernel's text tables.
 * Each table is read whole, cut into lines and then into columns, and a line counts only if its
 * state, port and uid all pass. Parsing works on views into the table text, and only numeric uids
 * leave it, so the text can be dropped afterwards. Nothing is kept between calls.
 */
#include "host/tcp_listeners.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace halvex::host {
namespace {

// The kernel's code for a socket in LISTEN state.
constexpr std::string_view kListenState = "0A";
// Columns of a table line: slot, local address, remote address, state, queues, timer,
// retransmits, uid, ...
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kStateColumn = 3;
// The last column needed, so it also sets how many columns a line must have: 8.
constexpr std::size_t kUidColumn = 7;

// The first `count` whitespace-separated columns of `line`; fewer when the line is shorter.
std::vector<std::string_view> columns(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (out.size() < count) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    // Without a later blank the search gives npos, which min turns into the line's end.
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

bool all_hex(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The port of a local address "<address hex>:<port hex>"; the address is 8 hex digits (IPv4) or
// 32 (IPv6).
std::optional<std::uint16_t> port_of_local_address(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // The address is checked for shape but not decoded. "0100007F:1F90" gives port 0x1F90, which is
  // 8080.
  if ((host.size() != 8 && host.size() != 32) || !all_hex(host)) return std::nullopt;
  if (port.size() != 4 || !all_hex(port)) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value, 16);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return value;
}

// The whole text must be a decimal number that fits 32 bits; "1000x" and "-1" give none.
std::optional<std::uint32_t> uid_of(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  // Copied to the end of the stream, because files under /proc report a size of 0.
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

std::vector<std::uint32_t> listener_owners_in_table(std::string_view table, std::uint16_t port) {
  std::vector<std::uint32_t> owners;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? std::string_view() : table.substr(newline + 1);
    const std::vector<std::string_view> fields = columns(line, kUidColumn + 1);
    if (fields.size() <= kUidColumn) continue;
    // This also drops the table's heading line, whose state column is a word.
    if (fields[kStateColumn] != kListenState) continue;
    // A malformed address gives an empty optional, which differs from every port and is skipped
    // too.
    if (port_of_local_address(fields[kLocalColumn]) != port) continue;
    if (const std::optional<std::uint32_t> uid = uid_of(fields[kUidColumn])) owners.push_back(*uid);
  }
  return owners;
}

std::vector<std::uint32_t> tcp_listener_owners(std::uint16_t port) {
  std::vector<std::uint32_t> owners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // The temporary text lives until this statement ends, long enough for the views into it.
    std::vector<std::uint32_t> found = listener_owners_in_table(read_file(table), port);
    // Repeats stay: a user listening on both IPv4 and IPv6 appears twice.
    owners.insert(owners.end(), found.begin(), found.end());
  }
  return owners;
}

}  // namespace halvex::host
