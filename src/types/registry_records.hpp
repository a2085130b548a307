#pragma once

// The records of the capability registry and of the routing agents: a registry entry with the
// persisted registry's JSON text, a resolved route and an agent as JSON values, and the
// diagnostic text of a graph node's vantle selector.

#include "base/debug_form.hpp"
#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/shared_text.hpp"
#include "base/utc_time.hpp"
#include "types/agent_state.hpp"
#include "types/endpoint.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace halvex::types {

// One entry of the capability registry: a vantle provides a capability at an endpoint. The
// member order is part of the persisted form.
struct RegisteredCapability {
  base::SharedText capability;
  base::SharedText vantle_name;
  TransportEndpoint endpoint;
  base::UtcTime registered_at;
  base::SharedText source;  // which path of the program registered the entry; free text
  // Where the entry stands in the order the registry's entries first came, which registering it
  // again leaves as it is. Not a member of the persisted form, which lists the entries in this
  // order, and not compared: two entries are equal by what they say.
  std::uint64_t registered_order = 0;
  // Whether the entry is one of the gate's own registrations, which the gate keeps for as long
  // as its registry lives and nothing probes; not a member of the persisted form, which leaves
  // such entries out, and not compared.
  bool own = false;

  friend bool operator==(const RegisteredCapability& a, const RegisteredCapability& b) {
    return a.capability == b.capability && a.vantle_name == b.vantle_name &&
           a.endpoint == b.endpoint && a.registered_at == b.registered_at && a.source == b.source;
  }
};

// One registration to be made: `vantle_name` provides `capability` at `endpoint`, as `source`
// registers it (the record's fields before the registry stamps its time).
struct CapabilityRegistration {
  std::string capability;
  std::string vantle_name;
  TransportEndpoint endpoint;
  std::string source;
};

// The longest name (capability, vantle, source, gate, semantic name, method) and the longest
// endpoint text that an entry of a table clients fill (the capability, translation, gate and
// inference-provider registries) keeps. Their tables are bounded in count; these bound each
// entry, so that a full table stays within a size known in advance.
inline constexpr std::size_t kMaxRegisteredNameBytes = 256;
inline constexpr std::size_t kMaxRegisteredEndpointBytes = 512;
// The capabilities or operations one such entry declares at most.
inline constexpr std::size_t kMaxDeclaredCapabilities = 64;

// A text to be registered: what the request calls it, the text and its bound.
struct RegisteredText {
  std::string_view what;
  std::string_view text;
  std::size_t limit = kMaxRegisteredNameBytes;
};

// The refusal of a list of `count` entries, called `what`, longer than kMaxDeclaredCapabilities:
// "'{what}' has {count} entries; at most {limit} are accepted"; none when it is not.
std::optional<std::string> overlong_list_refusal(std::string_view what, std::size_t count);

// The refusal of the first text longer than its bound, "'{what}' is {n} bytes long; at most
// {limit} bytes are accepted"; none when every text fits.
std::optional<std::string> oversized_text_refusal(std::span<const RegisteredText> texts);
// The same for every text of `texts`, each called `what`.
std::optional<std::string> oversized_text_refusal(std::string_view what,
                                                  std::span<const std::string> texts,
                                                  std::size_t limit = kMaxRegisteredNameBytes);

// Why the registry could not be written: a text that is not valid UTF-8.
struct RegistryWriteError {
  std::string message;
};

// The persisted registry: one compact JSON array of the entries in the given order, each an
// object with its members in declared order. Nothing is produced when an entry cannot be written.
boost::system::result<std::string, RegistryWriteError> write_registry(
    std::span<const RegisteredCapability> entries);

// Reads the persisted registry back, a text of at most `max_bytes`. One bad entry fails the
// whole read.
json::Decoded<std::vector<RegisteredCapability>> read_registry(
    std::string_view text, std::size_t max_bytes = json::kDefaultMaxBytes);

[[noreturn]] void throw_exception_from_error(const RegistryWriteError& error,
                                             const boost::source_location& location);

// A resolved route to a provider, as the routing agents keep it. A lower priority is preferred.
struct CapabilityRoute {
  std::string gate_id;
  std::string vantle;
  std::string socket;
  bool is_local = false;
  std::uint32_t priority = 0;
  std::map<std::string, boost::json::value, std::less<>> metadata;

  friend bool operator==(const CapabilityRoute&, const CapabilityRoute&) = default;
};

// The route as a JSON object, members (and metadata members) in ascending order of their names.
boost::json::value to_json_value(const CapabilityRoute& route);

// Reads a route from an object or from an array of its members (metadata may be left out). With
// `repeats`, a member the JSON text gave twice is refused (see RecordMembers::of).
json::Decoded<CapabilityRoute> read_capability_route(
    const boost::json::value& value, const json::RepeatedMembers* repeats = nullptr);

// A routing agent: a named view over gates of a family, with its routes by capability. Every
// list that add_route or meld touches is kept in ascending priority order, routes of equal
// priority in the order they came (a stable sort); a list read from JSON keeps its order until
// then. An agent has no lock of its own: whoever stores it serialises access.
struct PlasmodiumAgent {
  std::string name;
  std::string family_id;
  std::vector<std::string> gates;
  std::map<std::string, std::vector<CapabilityRoute>, std::less<>> routing_table;
  AgentState state = AgentState::Active;

  // A new agent spanning one gate, with no routes, Active.
  static PlasmodiumAgent make(std::string name, std::string family_id, std::string gate_id);

  void add_route(std::string_view capability, CapabilityRoute route);

  // The preferred (first) route of the capability; none for an unknown capability or an empty
  // list. The pointer is valid until the agent changes.
  const CapabilityRoute* resolve(std::string_view capability) const;

  // Takes in the other agent's gates and routes, skipping gates already spanned and routes with a
  // gate and vantle already present (the present route stays as it is). Always leaves the agent
  // Melded and logs the meld. Costs one pass over each agent (see AgentMelding).
  void meld(const PlasmodiumAgent& other);

  // Takes gate `gate_id` and its routes out into a new agent "<name>-<gate_id>" (Split); none,
  // with nothing changed, when the agent does not span the gate. Emptied lists stay in the
  // table; with fewer than two gates left the agent is Active again. Logs the split.
  std::optional<PlasmodiumAgent> split(std::string_view gate_id);

  // split without its log line, for a caller that keeps the outcome only if nothing changed the
  // agent meanwhile, and then logs it with log_split.
  std::optional<PlasmodiumAgent> split_quietly(std::string_view gate_id);

  // The lines that meld and split log, for this agent as it is after the change.
  void log_meld(std::string_view other_name) const;
  void log_split(std::string_view gate_id) const;

  friend bool operator==(const PlasmodiumAgent&, const PlasmodiumAgent&) = default;
};

// Routes in ascending priority, routes of equal priority in the order they had (a stable sort).
void sort_by_priority(std::vector<CapabilityRoute>& routes);

// Melds one agent after another into `into`, as PlasmodiumAgent::meld would but quietly: the
// gates and routes of `into` are indexed once, so each meld costs what the other agent holds and
// every list a meld touched is sorted once, at finish() (a stable sort after each meld would
// leave the same order). `into` is in its final form only after finish().
class AgentMelding {
 public:
  explicit AgentMelding(PlasmodiumAgent& into);
  AgentMelding(const AgentMelding&) = delete;
  AgentMelding& operator=(const AgentMelding&) = delete;

  void take(const PlasmodiumAgent& other);
  void finish();

 private:
  struct Touched {
    std::vector<CapabilityRoute>* routes = nullptr;
    std::unordered_set<std::string> present;  // gate and vantle of each route there
  };
  PlasmodiumAgent& into_;
  std::unordered_set<std::string> gates_;
  std::map<std::string, Touched, std::less<>> touched_;
};

// The memory the agent holds, by the standard library's layout on this platform: what the
// registry bounds. A route's count includes its metadata; the metadata's alone leaves out the
// empty map that every route has.
std::size_t held_bytes(const PlasmodiumAgent& agent);
std::size_t held_bytes(const CapabilityRoute& route);
std::size_t held_bytes(const std::map<std::string, boost::json::value, std::less<>>& metadata);

// The agent as a JSON object, members and routing-table keys in ascending order of their names.
boost::json::value to_json_value(const PlasmodiumAgent& agent);

// Reads an agent from an object (every member required, others skipped) or from an array of its
// five members in declared order. With `repeats`, a member that the JSON text gave twice, in the
// agent or in one of its routes, is refused; a capability named twice keeps its last routes.
json::Decoded<PlasmodiumAgent> read_plasmodium_agent(
    const boost::json::value& value, const json::RepeatedMembers* repeats = nullptr);

// How a graph node names the vantle it needs.
struct VantleSelector {
  std::optional<std::string> by_capability;
  std::optional<std::string> by_name;

  base::DebugForm debug_form() const;

  friend bool operator==(const VantleSelector&, const VantleSelector&) = default;
};

// The diagnostic text of an optional selector:
// Some(VantleSelector { by_capability: Some("crypto"), by_name: None }), or None.
std::string debug_text(const std::optional<VantleSelector>& selector);

}  // namespace halvex::types
