#include "handlers/topology/topology_handlers.hpp"

#include "types/vantles.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::topology_handlers {

namespace bj = boost::json;

namespace {

const bj::value& member_or_null(const bj::value& record, std::string_view key) {
  static const bj::value null_value;
  const auto* object = record.if_object();
  if (!object) return null_value;
  const auto* member = object->if_contains(key);
  return member ? *member : null_value;
}

bool lists_capability(const bj::value& record, std::string_view capability) {
  const auto* list = member_or_null(record, "capabilities").if_array();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const bj::value& element) {
    return element.is_string() && element.get_string() == capability;
  });
}

// Integers compare by value whichever of the two integer kinds holds them; a float is its own
// kind, so the id 1 never equals the id 1.0.
bool integers_equal(const bj::value& a, const bj::value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const auto& signed_one = a.is_int64() ? a : b;
  const auto& unsigned_one = a.is_int64() ? b : a;
  return signed_one.get_int64() >= 0 &&
         static_cast<std::uint64_t>(signed_one.get_int64()) == unsigned_one.get_uint64();
}

bool is_integer(const bj::value& value) { return value.is_int64() || value.is_uint64(); }

}  // namespace

bool json_ids_equal(const bj::value& a, const bj::value& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::double_:
      return a.get_double() == b.get_double();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), json_ids_equal);
    }
    case bj::kind::object: {
      // Keys are unique in an object, so same size and every member matched by key is the same
      // as walking both in key order.
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      return std::all_of(x.begin(), x.end(), [&](const bj::key_value_pair& member) {
        const auto* other = y.if_contains(member.key());
        return other && json_ids_equal(member.value(), *other);
      });
    }
    default:
      return false;
  }
}

bool has_discovery_capability(const bj::value& record) {
  return lists_capability(record, "discovery");
}

bool has_security_capability(const bj::value& record) {
  return lists_capability(record, "security");
}

namespace {

// What a row copies of an id: a text's bytes; any other id counts as the text it is written as.
std::size_t id_bytes(const bj::value& id) {
  if (const auto* text = id.if_string()) return text->size();
  return bj::serialize(id).size();
}

// A text that two ids share exactly when json_ids_equal holds between them: integers by value
// whichever kind holds them, a float as its own kind (0.0 and -0.0 alike), texts and names
// length-prefixed so that no two values run together, object members in key order.
void append_id_key(std::string& out, const bj::value& id) {
  switch (id.kind()) {
    case bj::kind::null:
      out.push_back('n');
      return;
    case bj::kind::bool_:
      out.push_back(id.get_bool() ? 't' : 'f');
      return;
    case bj::kind::int64:
      if (id.get_int64() < 0) {
        out.append("i-");
        out.append(std::to_string(0 - static_cast<std::uint64_t>(id.get_int64())));
      } else {
        out.push_back('i');
        out.append(std::to_string(id.get_int64()));
      }
      out.push_back(';');
      return;
    case bj::kind::uint64:
      out.push_back('i');
      out.append(std::to_string(id.get_uint64()));
      out.push_back(';');
      return;
    case bj::kind::double_: {
      const double number = id.get_double() == 0.0 ? 0.0 : id.get_double();
      out.push_back('d');
      out.append(std::to_string(std::bit_cast<std::uint64_t>(number)));
      out.push_back(';');
      return;
    }
    case bj::kind::string: {
      const auto& text = id.get_string();
      out.push_back('s');
      out.append(std::to_string(text.size()));
      out.push_back(':');
      out.append(text.data(), text.size());
      return;
    }
    case bj::kind::array:
      out.push_back('[');
      for (const auto& element : id.get_array()) append_id_key(out, element);
      out.push_back(']');
      return;
    case bj::kind::object: {
      std::vector<const bj::key_value_pair*> members;
      members.reserve(id.get_object().size());
      for (const auto& member : id.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out.push_back('{');
      for (const auto* member : members) {
        out.append(std::to_string(member->key().size()));
        out.push_back(':');
        out.append(member->key().data(), member->key().size());
        append_id_key(out, member->value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string id_key(const bj::value& id) {
  std::string key;
  append_id_key(key, id);
  return key;
}

// How many rows the full product has: every discovery vantle with every security vantle of
// another id. One pass over each list.
std::size_t connection_pairs(const std::vector<const bj::value*>& discovery,
                             const std::vector<const bj::value*>& security_ids) {
  std::unordered_map<std::string, std::size_t> same_id;
  for (const auto* id : security_ids) ++same_id[id_key(*id)];
  std::size_t pairs = 0;
  for (const auto* from : discovery) {
    const auto found = same_id.find(id_key(member_or_null(*from, "id")));
    pairs += security_ids.size() - (found == same_id.end() ? 0 : found->second);
  }
  return pairs;
}

}  // namespace

TopologyConnections build_topology_connections(const bj::array& records, ConnectionBound bound) {
  std::vector<const bj::value*> security;
  std::vector<const bj::value*> discovery;
  for (const auto& record : records) {
    if (has_security_capability(record)) security.push_back(&record);
  }
  for (const auto& record : records) {
    if (has_discovery_capability(record)) discovery.push_back(&record);
  }
  TopologyConnections out;
  if (security.empty() || discovery.empty()) return out;

  // The security ids, and for each position the next one whose id differs from its own: a
  // discovery vantle whose id meets a run of equal security ids skips the whole run at once, so
  // the pairs walked are the rows written plus at most one per discovery vantle.
  std::vector<const bj::value*> security_ids;
  security_ids.reserve(security.size());
  for (const auto* to : security) security_ids.push_back(&member_or_null(*to, "id"));
  std::vector<std::size_t> next_other_id(security.size(), security.size());
  for (std::size_t i = security.size() - 1; i > 0; --i) {
    next_other_id[i - 1] =
        json_ids_equal(*security_ids[i - 1], *security_ids[i]) ? next_other_id[i] : i;
  }

  std::size_t bytes = 0;
  for (const auto* from : discovery) {
    const auto& from_id = member_or_null(*from, "id");
    const std::size_t from_bytes = id_bytes(from_id);
    for (std::size_t i = 0; i < security.size();) {
      if (json_ids_equal(from_id, *security_ids[i])) {
        i = next_other_id[i];
        continue;
      }
      const auto& to_id = *security_ids[i];
      const std::size_t row_bytes = from_bytes + id_bytes(to_id);
      if (out.rows.size() == bound.rows || row_bytes > bound.id_bytes - bytes) {
        out.truncated = true;
        out.omitted = connection_pairs(discovery, security_ids) - out.rows.size();
        return out;
      }
      bytes += row_bytes;
      out.rows.push_back(bj::object{{"connection_type", "security-provider"},
                                    {"from", from_id},
                                    {"latency_ms", nullptr},
                                    {"to", to_id}});
      ++i;
    }
  }
  return out;
}

bool vantles_offer_capability(const bj::array& entries, std::string_view capability) {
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
