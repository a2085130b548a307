/*
 * Turns graph and ecosystem events into JSON and wraps JSON text as server-sent event frames.
 * Graph events have one member list, a template that feeds either a writer of compact text or a
 * builder of a JSON object, so both forms carry the same names in the same order. Ecosystem events
 * exist only as text and go straight to the text writer. In each case the event variant is
 * visited, its "type" is given first, and `finish` must come last, since it closes the text form.
 */
#include "servers/api/event_json.hpp"

#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/utc_time.hpp"

#include <cmath>
#include <type_traits>

namespace halvex::api {
namespace {

namespace ev = graph_documents::events;

// Writes one object's members as compact text, in the order they are given.
class TextMembers {
 public:
  // Appends to `out` without clearing it, and keeps a reference, so the string must outlive this
  // writer.
  explicit TextMembers(std::string& out) : out_(out) { out_.push_back('{'); }
  // Without this call the text lacks its closing brace; no destructor adds it.
  void finish() { out_.push_back('}'); }

  void text(std::string_view key, std::string_view value) {
    name(key);
    json::write_string(out_, value);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    // The key is written even when there is no value, so readers find the member as null rather
    // than missing.
    name(key);
    if (value) {
      json::write_string(out_, *value);
    } else {
      out_.append("null");
    }
  }
  void uint(std::string_view key, std::uint64_t value) {
    name(key);
    json::write_uint(out_, value);
  }
  void boolean(std::string_view key, bool value) {
    name(key);
    out_.append(value ? "true" : "false");
  }
  void number(std::string_view key, double value) {
    name(key);
    json::write_double(out_, value);
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    name(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The comma goes before each item but the first, so an empty list comes out as "[]".
      if (i > 0) out_.push_back(',');
      json::write_string(out_, values[i]);
    }
    out_.push_back(']');
  }
  // A node's output keeps its objects in key order, as a map-backed value would hold them.
  void value(std::string_view key, const std::optional<boost::json::value>& value) {
    name(key);
    if (value) {
      json::write(out_, *value, json::WriteOptions{.pretty = false, .sorted_keys = true});
    } else {
      out_.append("null");
    }
  }
  void time(std::string_view key, base::UtcTime value) {
    name(key);
    // Times become RFC 3339 strings, quoted like other text.
    json::write_string(out_, base::to_rfc3339(value));
  }

 private:
  // Each member method calls this first; it places the comma between members and writes the quoted
  // key. It does not check for repeats, so giving a key twice would put it into the text twice.
  void name(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::write_string(out_, key);
    out_.push_back(':');
  }

  std::string& out_;
  // True until the first member is written, so that no comma follows the opening brace.
  bool first_ = true;
};

// Puts the same members into an object value.
class ValueMembers {
 public:
  explicit ValueMembers(boost::json::object& out) : out_(out) {}
  // The object is complete after each insertion; this exists so that the shared member template
  // can end both kinds of writer alike.
  void finish() {}

  // Here a key given twice would replace the earlier value, unlike in the text form, so the member
  // lists must keep their keys distinct.
  void text(std::string_view key, std::string_view value) { out_.insert_or_assign(key, value); }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      out_.insert_or_assign(key, *value);
    } else {
      out_.insert_or_assign(key, nullptr);
    }
  }
  // Stored as Boost.JSON's unsigned kind: `if_int64` on the result gives null, so readers should
  // ask for uint64 or convert with `to_number`.
  void uint(std::string_view key, std::uint64_t value) { out_.insert_or_assign(key, value); }
  void boolean(std::string_view key, bool value) { out_.insert_or_assign(key, value); }
  void number(std::string_view key, double value) {
    // JSON has no NaN or infinity, so such a number is put in as null.
    if (std::isfinite(value)) {
      out_.insert_or_assign(key, value);
    } else {
      out_.insert_or_assign(key, nullptr);
    }
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    boost::json::array array = json::text_array(values);
    out_.insert_or_assign(key, std::move(array));
  }
  void value(std::string_view key, const std::optional<boost::json::value>& value) {
    if (value) {
      // The output is copied as it stands: nested objects keep the key order they have, whereas
      // the text form sorts them.
      out_.insert_or_assign(key, *value);
    } else {
      out_.insert_or_assign(key, nullptr);
    }
  }
  void time(std::string_view key, base::UtcTime value) {
    // The same conversion as in the text form, so a time reads alike in both.
    out_.insert_or_assign(key, base::to_rfc3339(value));
  }

 private:
  boost::json::object& out_;
};

// The members of one graph event, "type" first and "timestamp" last, handed to `members`.
template <class Members>
void graph_event_members(const graph_documents::GraphEvent& event, Members& members) {
  // The branch is chosen at compile time for each alternative, so a branch may name fields that
  // only its own event type has. `Members` can be any class with the same method names; a method
  // added for a new kind of member is needed in both writers.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::GraphStarted>) {
          members.text("type", "graph_started");
          members.text("graph_id", e.graph_id);
          members.text("graph_name", e.graph_name);
          members.uint("total_nodes", e.total_nodes);
          members.text("coordination", e.coordination);
        } else if constexpr (std::is_same_v<E, ev::NodeStarted>) {
          members.text("type", "node_started");
          members.text("graph_id", e.graph_id);
          members.text("node_id", e.node_id);
          members.text("vantle", e.vantle);
          members.text("operation", e.operation);
        } else if constexpr (std::is_same_v<E, ev::NodeCompleted>) {
          members.text("type", "node_completed");
          members.text("graph_id", e.graph_id);
          members.text("node_id", e.node_id);
          members.uint("duration_ms", e.duration_ms);
          members.value("output", e.output);
        } else if constexpr (std::is_same_v<E, ev::NodeFailed>) {
          members.text("type", "node_failed");
          members.text("graph_id", e.graph_id);
          members.text("node_id", e.node_id);
          members.text("error", e.error);
          members.uint("retry_attempt", e.retry_attempt);
          members.boolean("will_retry", e.will_retry);
        } else if constexpr (std::is_same_v<E, ev::DecisionMade>) {
          members.text("type", "decision_made");
          members.text("graph_id", e.graph_id);
          members.text("decision_type", e.decision_type);
          members.texts("reasoning", e.reasoning);
          members.number("confidence", e.confidence);
        } else if constexpr (std::is_same_v<E, ev::GraphPaused>) {
          members.text("type", "graph_paused");
          members.text("graph_id", e.graph_id);
          members.text("reason", e.reason);
          members.optional_text("current_node", e.current_node);
        } else if constexpr (std::is_same_v<E, ev::GraphResumed>) {
          members.text("type", "graph_resumed");
          members.text("graph_id", e.graph_id);
        } else if constexpr (std::is_same_v<E, ev::GraphCompleted>) {
          members.text("type", "graph_completed");
          members.text("graph_id", e.graph_id);
          members.uint("duration_ms", e.duration_ms);
          members.uint("nodes_executed", e.nodes_executed);
          members.uint("nodes_failed", e.nodes_failed);
          members.boolean("success", e.success);
        } else if constexpr (std::is_same_v<E, ev::GraphCancelled>) {
          members.text("type", "graph_cancelled");
          members.text("graph_id", e.graph_id);
          members.text("reason", e.reason);
          members.uint("nodes_completed", e.nodes_completed);
        } else if constexpr (std::is_same_v<E, ev::SessionStarted>) {
          members.text("type", "session_started");
          members.text("graph_id", e.graph_id);
          members.number("target_hz", e.target_hz);
        } else if constexpr (std::is_same_v<E, ev::TickCompleted>) {
          members.text("type", "tick_completed");
          members.text("graph_id", e.graph_id);
          members.uint("tick", e.tick);
          members.uint("duration_us", e.duration_us);
          members.uint("budget_overruns", e.budget_overruns);
        } else {
          // Makes the last branch exact: an alternative added to the variant without a branch of
          // its own stops the build here instead of being written as a state change.
          static_assert(std::is_same_v<E, ev::SessionStateChanged>);
          members.text("type", "session_state_changed");
          members.text("graph_id", e.graph_id);
          members.text("new_state", e.new_state);
          members.uint("tick_at_change", e.tick_at_change);
        }
        // Shared by all branches, so each graph event type must have a `timestamp`. A resumed
        // graph "g1" gives {"type":"graph_resumed","graph_id":"g1","timestamp":"..."}.
        members.time("timestamp", e.timestamp);
      },
      event.variant());
  members.finish();
}

}  // namespace

std::string ecosystem_event_to_json(const EcosystemEvent& event) {
  std::string out;
  // Only a starting capacity that spares short events some regrowth; longer texts still grow the
  // string.
  out.reserve(160);
  TextMembers members(out);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ecosystem::VantleDiscovered>) {
          members.text("type", "vantle_discovered");
          members.text("vantle_id", e.vantle_id);
          members.text("name", e.name);
          members.text("vantle_type", e.vantle_type);
          members.optional_text("family_id", e.family_id);
          members.texts("capabilities", e.capabilities);
        } else if constexpr (std::is_same_v<E, ecosystem::HealthChanged>) {
          members.text("type", "health_changed");
          members.text("vantle_id", e.vantle_id);
          members.text("name", e.name);
          members.text("old_health", e.old_health);
          members.text("new_health", e.new_health);
        } else if constexpr (std::is_same_v<E, ecosystem::TopologyChanged>) {
          members.text("type", "topology_changed");
          members.uint("nodes", e.nodes);
          members.uint("edges", e.edges);
          members.text("change", e.change);
        } else if constexpr (std::is_same_v<E, ecosystem::FamilyJoined>) {
          members.text("type", "family_joined");
          members.text("vantle_id", e.vantle_id);
          members.text("name", e.name);
          members.text("family_id", e.family_id);
        } else if constexpr (std::is_same_v<E, ecosystem::TrustUpdated>) {
          members.text("type", "trust_updated");
          members.text("vantle_id", e.vantle_id);
          members.text("name", e.name);
          members.uint("trust_level", e.trust_level);
        } else {
          // As with graph events, a new alternative fails to compile until it gets its own branch.
          static_assert(std::is_same_v<E, ecosystem::Heartbeat>);
          members.text("type", "heartbeat");
          // This timestamp is an unsigned number taken from the event, not the RFC 3339 string
          // that graph events carry; the other ecosystem events write no time.
          members.uint("timestamp", e.timestamp);
          members.uint("vantles_count", e.vantles_count);
          members.uint("healthy_count", e.healthy_count);
          members.texts("families", e.families);
        }
      },
      event);
  members.finish();
  return out;
}

std::string graph_event_to_json(const graph_documents::GraphEvent& event) {
  std::string out;
  out.reserve(192);
  TextMembers members(out);
  graph_event_members(event, members);
  return out;
}

boost::json::object graph_event_to_value(const graph_documents::GraphEvent& event) {
  boost::json::object out;
  // Room for the largest graph event: a failed node or a completed graph has seven members, "type"
  // and "timestamp" included.
  out.reserve(8);
  ValueMembers members(out);
  graph_event_members(event, members);
  return out;
}

// `json` must hold no raw line break, because a line break ends the "data:" field and a blank line
// ends the event. The compact text built above meets this, as JSON strings carry line breaks only
// in escaped form.
std::string sse_data_frame(std::string_view json) {
  std::string frame;
  // The 8 extra bytes are the six of "data: " and the two closing newlines, so the frame is built
  // in one allocation.
  frame.reserve(json.size() + 8);
  frame.append("data: ");
  frame.append(json);
  frame.append("\n\n");
  return frame;
}

}  // namespace halvex::api
