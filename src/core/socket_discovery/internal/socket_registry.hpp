#pragma once

// The socket registry file "socket-registry.json": a small JSON document, written by something
// outside halvex, that lists vantles with the Unix sockets they listen on. halvex only reads it,
// afresh at every look, and trusts no entry without connecting to its socket.

#include "base/json/decode.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::socket_discovery {

inline constexpr std::string_view kSocketRegistryFileName = "socket-registry.json";

struct SocketRegistryEntry {
  std::string vantle;
  std::string socket;  // the path of the vantle's Unix socket
  std::vector<std::string> capabilities;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> updated_at;  // in the writer's own unit; nothing here reads it

  friend bool operator==(const SocketRegistryEntry&, const SocketRegistryEntry&) = default;
};

struct SocketRegistry {
  std::string version = "1.0";
  std::vector<SocketRegistryEntry> entries;  // in file order, duplicates kept

  // Reads the file's text: one JSON object (or an array of its members in declared order),
  // white space around it allowed. "entries" is required, "version" a string when present;
  // each entry needs the strings "vantle" and "socket", "capabilities" is a string list when
  // present, "pid" (u32) and "updated_at" (u64) are integers or null. Other members are
  // ignored; a repeated member, or the first error of any kind, rejects the whole file.
  static json::Decoded<SocketRegistry> parse(std::string_view text);

  friend bool operator==(const SocketRegistry&, const SocketRegistry&) = default;
};

// Where the file lies in a runtime socket directory.
inline std::filesystem::path socket_registry_path(const std::filesystem::path& socket_dir) {
  return socket_dir / kSocketRegistryFileName;
}

}  // namespace halvex::core::socket_discovery
