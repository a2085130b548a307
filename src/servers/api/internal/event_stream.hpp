#pragma once

// The inside of GET /api/v1/events/stream, for the handler and its tests: the ecosystem poller's
// memory and one poll cycle, and the event stream with its intervals made adjustable so that tests
// need not wait for the real ones.

#include "core/socket_discovery/composite_discovery.hpp"
#include "servers/api/event_json.hpp"
#include "servers/api/http_message.hpp"
#include "servers/api/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api::sse {

// The pacing of one event stream.
struct Intervals {
  // The least time between two ecosystem events; it also paces the discovery calls.
  std::chrono::steady_clock::duration throttle = std::chrono::seconds(5);
  // A stream that sent nothing for this long sends the keep-alive frame.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

// The keep-alive frame: a comment line with empty text, then the blank line that ends the event.
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// What the poller last saw of one vantle.
struct KnownVantle {
  std::string name;
  std::optional<std::string> family_id;
  std::uint64_t capability_count = 0;
  core::socket_discovery::VantleHealth health = core::socket_discovery::VantleHealth::Unknown;
};

// Vantle id to what was seen of it; one table per stream.
using KnownVantles = std::map<std::string, KnownVantle, std::less<>>;

// "Healthy", "Degraded", "Unhealthy", "Unknown".
std::string_view health_name(core::socket_discovery::VantleHealth health);
// A capability as its debug form: Capability("name"), the name quoted with backslash escapes.
std::string capability_debug_form(std::string_view name);
// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_seconds(base::UtcTime time);

// One poll cycle: asks `discovery` for every running vantle, compares the answer with `known`,
// updates it and answers the events of the differences followed by a heartbeat (a lone heartbeat
// with zero counts, `known` untouched, when the discovery fails). `known` changes only after the
// discovery has answered, so a cycle abandoned while it waits leaves the table as it was.
boost::asio::awaitable<std::vector<EcosystemEvent>> poll_ecosystem(
    const core::socket_discovery::VantleDiscovery& discovery, KnownVantles& known);

// The body of one event stream: graph events from `receiver` as they come, ecosystem events
// paced by `intervals.throttle`, the keep-alive frame after `intervals.keep_alive` of silence.
// Nothing runs before the first next_frame.
std::shared_ptr<EventStream> make_event_stream(ApiStateHandle state,
                                               graph_documents::GraphEventReceiver receiver,
                                               Intervals intervals);

}  // namespace halvex::api::sse
