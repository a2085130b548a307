/*
 * Converts registry records to and from JSON and words the refusals for oversized input.
 * Registered capabilities travel as text: write_registry builds one JSON array by hand, and
 * read_registry parses such a text, noting repeated members so that an entry holding one can be
 * refused. Routes and agents travel as JSON values instead, and an agent's value is built from
 * those of its routes. The readers address members by their position in the shapes, so the two
 * must change together.
 */
#include "types/registry_records.hpp"

#include "base/json/read.hpp"
#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "types/record_members.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace halvex::types {
namespace {

// Positions 0 to 4 are used by read_registered_capability, and write_registry writes the members
// in this same order.
const json::RecordShape kRegisteredCapabilityShape{
    "struct RegisteredCapability",
    {"capability", "vantle_name", "endpoint", "registered_at", "source"},
    5};
// read_capability_route requires the first five members; metadata, at position 5, is the one that
// may be left out.
const json::RecordShape kCapabilityRouteShape{
    "struct CapabilityRoute",
    {"gate_id", "vantle", "socket", "is_local", "priority", "metadata"},
    5};

// Record texts are written as JSON strings; text that is not UTF-8 would make a file that no
// JSON reader accepts, and so a registry lost at the next start.
bool write_text_member(std::string& out, std::string_view name, std::string_view text) {
  // The text is checked before anything of this member is appended, but out still holds the
  // earlier members, so on false the caller must discard it. The name is appended unescaped and
  // must need no escaping.
  if (!base::is_valid_utf8(text)) return false;
  out.push_back('"');
  out.append(name);
  out.append("\":");
  json::write_string(out, text);
  return true;
}

RegistryWriteError invalid_text(std::string_view member) {
  return RegistryWriteError{fmt::format("{} contains invalid UTF-8 characters", member)};
}

// The pointer is the entry's place in the document, "/3" for the fourth entry. It is what ties the
// repetitions recorded for the whole document to this one entry.
json::Decoded<RegisteredCapability> read_registered_capability(const boost::json::value& value,
                                                               const json::Document& document,
                                                               const std::string& pointer) {
  constexpr std::string_view kRecord = "RegisteredCapability";
  // Repetitions are checked here through the document, which is why RecordMembers::of is called
  // below without repeats.
  auto repeated = refuse_repeated_members(document, pointer, kRegisteredCapabilityShape, kRecord);
  if (!repeated) return repeated.error();
  auto members = RecordMembers::of(value, kRegisteredCapabilityShape, kRecord);
  if (!members) return members.error();

  auto capability = members->text(0);
  if (!capability) return capability.error();
  auto vantle_name = members->text(1);
  if (!vantle_name) return vantle_name.error();
  auto endpoint_value = members->required(2);
  if (!endpoint_value) return endpoint_value.error();
  // An entry may be an object or an array, and the endpoint's pointer must follow the form used:
  // for the fourth entry it is "/3/endpoint" or "/3/2". A wrong pointer would miss repetitions
  // inside the endpoint.
  const std::string endpoint_pointer = pointer + (value.is_object() ? "/endpoint" : "/2");
  auto endpoint = TransportEndpoint::read_json(**endpoint_value, document, endpoint_pointer);
  if (!endpoint) return members->member_error(2, endpoint.error());
  auto registered_text = members->text(3);
  if (!registered_text) return registered_text.error();
  auto registered_at = base::parse_rfc3339(*registered_text);
  if (!registered_at) {
    // The time parser has its own error type, so its message is turned into a read error before
    // the record and member names go in front.
    return members->member_error(
        3, json::ReadError::because(std::string(message(registered_at.error()))));
  }
  auto source = members->text(4);
  if (!source) return source.error();
  return RegisteredCapability{std::move(*capability), std::move(*vantle_name), std::move(*endpoint),
                              *registered_at, std::move(*source)};
}

}  // namespace

// Gives the whole text or an error, never a partial text, since out is dropped on failure. No
// entries give "[]".
boost::system::result<std::string, RegistryWriteError> write_registry(
    std::span<const RegisteredCapability> entries) {
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // The comma goes before every entry but the first, so none trails: two entries give
    // "[{...},{...}]".
    out.append(i == 0 ? "{" : ",{");
    if (!write_text_member(out, "capability", entry.capability)) return invalid_text("capability");
    out.push_back(',');
    if (!write_text_member(out, "vantle_name", entry.vantle_name)) {
      return invalid_text("vantle_name");
    }
    out.append(",\"endpoint\":");
    if (auto written = entry.endpoint.write_json(out); !written) {
      return RegistryWriteError{written.error().message};
    }
    out.append(",\"registered_at\":\"");
    // The time is written between quotes added by the lines around it, not through the string
    // writer.
    base::write_rfc3339(out, entry.registered_at);
    out.append("\",");
    if (!write_text_member(out, "source", entry.source)) return invalid_text("source");
    out.push_back('}');
  }
  out.push_back(']');
  // A text is also a valid RegistryWriteError initialiser, so the value side is named.
  return {boost::system::in_place_value, std::move(out)};
}

// One bad entry fails the whole read, and its error names the entry counted from zero, as in
// "registry entry 2". Duplicates::kRecord is needed because the entry reader looks up repeated
// members in the document's list.
json::Decoded<std::vector<RegisteredCapability>> read_registry(std::string_view text,
                                                               std::size_t max_bytes) {
  auto document = json::read_document(text, {max_bytes, json::Duplicates::kRecord});
  if (!document) return document.error();
  if (!document->value.is_array()) return json::invalid_type(document->value, "a sequence");
  const auto& array = document->value.get_array();
  std::vector<RegisteredCapability> entries;
  entries.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto entry = read_registered_capability(array[i], *document, fmt::format("/{}", i));
    if (!entry) {
      // Placed where the fault lies, as the reader's own syntax errors are.
      return json::at_fault_in_json_text(
          json::within(fmt::format("registry entry {}", i), entry.error()), text, document->value);
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Boost.System calls this, found through the error's namespace, when value() is called on a failed
// result; it makes the failure a std::runtime_error with the same message.
void throw_exception_from_error(const RegistryWriteError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

boost::json::value to_json_value(const CapabilityRoute& route) {
  boost::json::object metadata;
  metadata.reserve(route.metadata.size());
  // The map yields its keys in ascending order, so the nested object is ordered like the outer
  // one.
  for (const auto& [key, value] : route.metadata) metadata.emplace(key, value);

  // Inserted in ascending order of the names, which is the order JSON values are shown in.
  boost::json::object object;
  object.reserve(6);
  object.emplace("gate_id", route.gate_id);
  object.emplace("is_local", route.is_local);
  object.emplace("metadata", std::move(metadata));
  // Stored as a signed 64-bit number, the kind Boost.JSON's parser gives integers that fit it. The
  // largest priority the reader accepts, 4294967295, fits.
  object.emplace("priority", static_cast<std::int64_t>(route.priority));
  object.emplace("socket", route.socket);
  object.emplace("vantle", route.vantle);
  return object;
}

// Reads the members in shape order and returns the first failure. The priority must fit an
// unsigned 32-bit number, so -1 is refused.
json::Decoded<CapabilityRoute> read_capability_route(const boost::json::value& value,
                                                     const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kCapabilityRouteShape, "CapabilityRoute", repeats);
  if (!members) return members.error();
  CapabilityRoute route;
  auto gate_id = members->text(0);
  if (!gate_id) return gate_id.error();
  route.gate_id = std::move(*gate_id);
  auto vantle = members->text(1);
  if (!vantle) return vantle.error();
  route.vantle = std::move(*vantle);
  auto socket = members->text(2);
  if (!socket) return socket.error();
  route.socket = std::move(*socket);
  auto is_local = members->boolean(3);
  if (!is_local) return is_local.error();
  route.is_local = *is_local;
  auto priority_value = members->required(4);
  if (!priority_value) return priority_value.error();
  auto priority = json::get_int<std::uint32_t>(**priority_value);
  if (!priority) return members->member_error(4, priority.error());
  route.priority = *priority;
  // get returns a null as present, so "metadata": null is refused as not being a map, while
  // leaving the member out gives empty metadata.
  if (const auto* metadata = members->get(5)) {
    if (!metadata->is_object())
      return members->member_error(5, json::invalid_type(*metadata, "a map"));
    for (const auto& member : metadata->get_object()) {
      route.metadata.emplace(std::string(member.key()), member.value());
    }
  }
  return route;
}

boost::json::value to_json_value(const PlasmodiumAgent& agent) {
  boost::json::array gates = json::text_array(agent.gates);

  boost::json::object routing_table;
  routing_table.reserve(agent.routing_table.size());
  for (const auto& [key, routes] : agent.routing_table) {
    boost::json::array list;
    list.reserve(routes.size());
    for (const auto& route : routes) list.push_back(to_json_value(route));
    routing_table.emplace(key, std::move(list));
  }

  // Inserted in ascending order of the names, which is the order JSON values are shown in.
  boost::json::object object;
  object.reserve(5);
  object.emplace("family_id", agent.family_id);
  object.emplace("gates", std::move(gates));
  object.emplace("name", agent.name);
  object.emplace("routing_table", std::move(routing_table));
  // Comes last because "state" sorts after "routing_table"; moving it would break the ascending
  // order.
  json_put_agent_state(object, agent.state);
  return object;
}

base::DebugForm VantleSelector::debug_form() const {
  return base::DebugForm::named("VantleSelector",
                                {{"by_capability", by_capability}, {"by_name", by_name}});
}

std::string debug_text(const std::optional<VantleSelector>& selector) {
  return base::debug_value(selector).text();
}

// An empty result means the count is accepted; a count equal to the maximum still passes.
std::optional<std::string> overlong_list_refusal(std::string_view what, std::size_t count) {
  if (count <= kMaxDeclaredCapabilities) return std::nullopt;
  return fmt::format("'{}' has {} entries; at most {} are accepted", what, count,
                     kMaxDeclaredCapabilities);
}

// Sizes are in bytes, not characters, and the limit itself is allowed: with a limit of 4, "abcd"
// passes and "abcde" is refused. Only the first text over its limit is reported.
std::optional<std::string> oversized_text_refusal(std::span<const RegisteredText> texts) {
  for (const RegisteredText& text : texts) {
    if (text.text.size() <= text.limit) continue;
    return fmt::format("'{}' is {} bytes long; at most {} bytes are accepted", text.what,
                       text.text.size(), text.limit);
  }
  return std::nullopt;
}

// Passes each text singly to the overload above, so both share one comparison and one wording. All
// the texts go under the same name, so the message does not tell which of them was too long.
std::optional<std::string> oversized_text_refusal(std::string_view what,
                                                  std::span<const std::string> texts,
                                                  std::size_t limit) {
  for (const std::string& text : texts) {
    const RegisteredText one[] = {{what, text, limit}};
    if (auto refused = oversized_text_refusal(one)) return refused;
  }
  return std::nullopt;
}

}  // namespace halvex::types
