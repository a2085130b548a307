/*
 * Reads the JSON text of a socket registry into records and stops at the first thing that does not
 * fit. SocketRegistry::parse reads the document, refuses repeated members, then takes the members
 * by their position in a record shape; read_entry does the same for one element of the entries.
 * Errors travel back as return values with the place added on the way, so the result is either a
 * complete registry or an error, not a partly filled one.
 */
#include "core/socket_discovery/internal/socket_registry.hpp"

#include "base/json/read.hpp"
#include "types/record_members.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::core::socket_discovery {
namespace {

// The order of the names matters: the index constants below are positions in these lists, so a
// name that is moved or inserted needs its constants changed too.
const json::RecordShape kRegistryShape{"struct SocketRegistry", {"version", "entries"}, 2};
const json::RecordShape kEntryShape{
    "struct SocketRegistryEntry", {"vantle", "socket", "capabilities", "pid", "updated_at"}, 2};

constexpr std::size_t kVersion = 0;
constexpr std::size_t kEntries = 1;

// Positions in kEntryShape, counted separately from those of the registry above.
constexpr std::size_t kVantle = 0;
constexpr std::size_t kSocket = 1;
constexpr std::size_t kCapabilities = 2;
constexpr std::size_t kPid = 3;
constexpr std::size_t kUpdatedAt = 4;

json::Decoded<std::optional<std::uint64_t>> optional_u64(const types::RecordMembers& members,
                                                         std::size_t index) {
  const auto* value = members.optional(index);
  // No value gives an empty optional and is not an error; a value that is there but cannot be read
  // as an unsigned 64-bit integer is one.
  if (!value) return std::optional<std::uint64_t>();
  auto number = json::get_int<std::uint64_t>(*value);
  if (!number) return members.member_error(index, number.error());
  return std::optional<std::uint64_t>(*number);
}

json::Decoded<SocketRegistryEntry> read_entry(const boost::json::value& value,
                                              const json::Document& document,
                                              const std::string& pointer) {
  // Repeats are looked up in the document by JSON Pointer, so the pointer must lead to exactly
  // this entry. The check comes before any member is read.
  auto repeated =
      types::refuse_repeated_members(document, pointer, kEntryShape, "SocketRegistryEntry");
  if (!repeated) return repeated.error();
  auto members = types::RecordMembers::of(value, kEntryShape, "SocketRegistryEntry");
  if (!members) return members.error();

  SocketRegistryEntry entry;
  auto vantle = members->text(kVantle);
  if (!vantle) return vantle.error();
  entry.vantle = std::move(*vantle);
  auto socket = members->text(kSocket);
  if (!socket) return socket.error();
  entry.socket = std::move(*socket);
  auto capabilities = members->text_list_or_empty(kCapabilities);
  if (!capabilities) return capabilities.error();
  entry.capabilities = std::move(*capabilities);
  auto pid = members->optional_u32(kPid);
  if (!pid) return pid.error();
  entry.pid = *pid;
  auto updated_at = optional_u64(*members, kUpdatedAt);
  if (!updated_at) return updated_at.error();
  entry.updated_at = *updated_at;
  return entry;
}

}  // namespace

json::Decoded<SocketRegistry> SocketRegistry::parse(std::string_view text) {
  // Repeated members are recorded while reading, which is what the refuse_repeated_members calls
  // here and in read_entry rely on.
  auto document = json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  if (!document) return document.error();
  auto repeated = types::refuse_repeated_members(*document, "", kRegistryShape, "SocketRegistry");
  if (!repeated) return repeated.error();
  auto members = types::RecordMembers::of(document->value, kRegistryShape, "SocketRegistry");
  if (!members) return members.error();

  SocketRegistry registry;
  // The version is only held: a string is required when it is there, null included.
  if (members->get(kVersion) != nullptr) {
    auto version = json::get_string(*members->get(kVersion));
    if (!version) return members->member_error(kVersion, version.error());
    registry.version = std::move(*version);
  }

  auto entries = members->required(kEntries);
  if (!entries) return entries.error();
  // An empty array is accepted and gives a registry without entries.
  if (!(*entries)->is_array()) {
    return members->member_error(kEntries, json::invalid_type(**entries, "a sequence"));
  }
  // The JSON Pointer of the entries as the document recorded the repeated members.
  const std::string_view entries_pointer = document->value.is_object() ? "/entries" : "/1";
  const auto& array = (*entries)->get_array();
  registry.entries.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto entry = read_entry(array[i], *document, fmt::format("{}/{}", entries_pointer, i));
    if (!entry) {
      // One bad entry fails the whole registry; the zero-based index in the message tells which
      // one it was.
      return json::within(fmt::format("SocketRegistry.entries[{}]", i), entry.error());
    }
    registry.entries.push_back(std::move(*entry));
  }
  return registry;
}

}  // namespace halvex::core::socket_discovery
