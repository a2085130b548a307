#pragma once

// The two kinds of event the HTTP API pushes to its clients and their JSON: EcosystemEvent, this
// server's own record of changes among the running vantles (made by the event stream's poller),
// and the graph model's GraphEvent, which the API only writes out. Both are written member by
// member in a fixed order, compact, "type" first; a GraphEvent also exists as a JSON object value
// for the WebSocket notifications, whose writer orders its members by name.

#include "graph/graph_documents/graph_events.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::api {

namespace ecosystem {

// A vantle seen for the first time. `capabilities` hold the capabilities' debug forms.
struct VantleDiscovered {
  std::string vantle_id;
  std::string name;
  std::string vantle_type;
  std::optional<std::string> family_id{};  // written as null when absent
  std::vector<std::string> capabilities;
};

struct HealthChanged {
  std::string vantle_id;
  std::string name;
  std::string old_health;
  std::string new_health;
};

struct TopologyChanged {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::string change;
};

struct FamilyJoined {
  std::string vantle_id;
  std::string name;
  std::string family_id;
};

struct TrustUpdated {
  std::string vantle_id;
  std::string name;
  std::uint8_t trust_level = 0;
};

// `timestamp` is whole seconds since the Unix epoch.
struct Heartbeat {
  std::uint64_t timestamp = 0;
  std::uint64_t vantles_count = 0;
  std::uint64_t healthy_count = 0;
  std::vector<std::string> families;
};

}  // namespace ecosystem

using EcosystemEvent =
    std::variant<ecosystem::VantleDiscovered, ecosystem::HealthChanged, ecosystem::TopologyChanged,
                 ecosystem::FamilyJoined, ecosystem::TrustUpdated, ecosystem::Heartbeat>;

// The compact JSON text of one event: {"type":"vantle_discovered",...} with the members in their
// declared order. Nothing in these records can make the writer fail, so the result is plain text.
std::string ecosystem_event_to_json(const EcosystemEvent& event);

// The compact JSON text of one graph event: "type" (the variant's snake-case name), the variant's
// members in declared order, then "timestamp" in RFC 3339 with "Z". Non-finite numbers are null;
// a node's output is written with its objects' members in ascending byte order of their keys.
std::string graph_event_to_json(const graph_documents::GraphEvent& event);

// The same members and values as a JSON object in the order above. Whoever writes it decides the
// member order; the WebSocket notification writes it with sorted keys.
boost::json::object graph_event_to_value(const graph_documents::GraphEvent& event);

// One server-sent event carrying `json` as its data: "data: " + json + "\n\n". A compact JSON
// text holds no raw line break, so the event is always a single data line.
std::string sse_data_frame(std::string_view json);

}  // namespace halvex::api
