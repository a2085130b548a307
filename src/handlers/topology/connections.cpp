#include "handlers/topology/topology_handlers.hpp"

#include "types/vantles.hpp"

#include <algorithm>
#include <vector>

namespace halvex::topology_handlers {

namespace json = boost::json;

namespace {

const json::value& member_or_null(const json::value& record, std::string_view key) {
  static const json::value null_value;
  const auto* object = record.if_object();
  if (!object) return null_value;
  const auto* member = object->if_contains(key);
  return member ? *member : null_value;
}

bool lists_capability(const json::value& record, std::string_view capability) {
  const auto* list = member_or_null(record, "capabilities").if_array();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const json::value& element) {
    return element.is_string() && element.get_string() == capability;
  });
}

// Integers compare by value whichever of the two integer kinds holds them; a float is its own
// kind, so the id 1 never equals the id 1.0.
bool integers_equal(const json::value& a, const json::value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const auto& signed_one = a.is_int64() ? a : b;
  const auto& unsigned_one = a.is_int64() ? b : a;
  return signed_one.get_int64() >= 0 &&
         static_cast<std::uint64_t>(signed_one.get_int64()) == unsigned_one.get_uint64();
}

bool is_integer(const json::value& value) { return value.is_int64() || value.is_uint64(); }

}  // namespace

bool json_ids_equal(const json::value& a, const json::value& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case json::kind::double_:
      return a.get_double() == b.get_double();
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), json_ids_equal);
    }
    case json::kind::object: {
      // Keys are unique in an object, so same size and every member matched by key is the same
      // as walking both in key order.
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      return std::all_of(x.begin(), x.end(), [&](const json::key_value_pair& member) {
        const auto* other = y.if_contains(member.key());
        return other && json_ids_equal(member.value(), *other);
      });
    }
    default:
      return false;
  }
}

bool has_discovery_capability(const json::value& record) {
  return lists_capability(record, "discovery");
}

bool has_security_capability(const json::value& record) {
  return lists_capability(record, "security");
}

json::array build_topology_connections(const json::array& records) {
  std::vector<const json::value*> security;
  std::vector<const json::value*> discovery;
  for (const auto& record : records) {
    if (has_security_capability(record)) security.push_back(&record);
  }
  for (const auto& record : records) {
    if (has_discovery_capability(record)) discovery.push_back(&record);
  }
  json::array rows;
  for (const auto* from : discovery) {
    const auto& from_id = member_or_null(*from, "id");
    for (const auto* to : security) {
      const auto& to_id = member_or_null(*to, "id");
      if (json_ids_equal(from_id, to_id)) continue;
      rows.push_back(json::object{{"connection_type", "security-provider"},
                                  {"from", from_id},
                                  {"latency_ms", nullptr},
                                  {"to", to_id}});
    }
  }
  return rows;
}

bool vantles_offer_capability(const json::array& entries, std::string_view capability) {
  for (const auto& entry : entries) {
    if (lists_capability(entry, capability)) return true;
  }
  for (const auto& entry : entries) {
    const auto* type = member_or_null(entry, "vantle_type").if_string();
    if (!type) continue;
    const auto defaults = types::default_capabilities_for_vantle(*type);
    if (std::find(defaults.begin(), defaults.end(), capability) != defaults.end()) return true;
  }
  return false;
}

}  // namespace halvex::topology_handlers
