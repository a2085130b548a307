#pragma once

// Graph runs report what they do as GraphEvent values, published on a GraphEventBroadcaster that
// any number of observers follow live.
//
// Asio has no broadcast channel, so the broadcaster keeps a small one of its own: a fixed ring of
// the last `capacity` events, numbered by a running sequence, and each receiver holds the
// sequence it reads next. A sender never waits for anyone: once the ring is full it overwrites
// the oldest event, and a receiver that fell that far behind learns on its next read how many
// events it missed, then goes on from the oldest event still held. The ring sits behind a mutex
// held only to copy an event in or out, never across a suspension, so events may be broadcast
// from any thread and received on any event loop.
//
// The channel machinery stays in graph_events.cpp; this header is included by the handlers that
// publish or relay events.

#include "base/debug_form.hpp"
#include "base/utc_time.hpp"
#include "graph/graph_documents/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::graph_documents {

// The variants of GraphEvent. Each starts with the id of the graph it concerns and ends with the
// time it was built, read from the system clock when the value is made. Every field has a default,
// so a publisher names only the fields it fills.
namespace events {

struct GraphStarted {
  std::string graph_id{};
  std::string graph_name{};
  std::size_t total_nodes = 0;
  std::string coordination{};
  base::UtcTime timestamp = base::now_utc();
};

struct NodeStarted {
  std::string graph_id{};
  std::string node_id{};
  std::string vantle{};
  std::string operation{};
  base::UtcTime timestamp = base::now_utc();
};

struct NodeCompleted {
  std::string graph_id{};
  std::string node_id{};
  std::uint64_t duration_ms = 0;
  std::optional<boost::json::value> output{};
  base::UtcTime timestamp = base::now_utc();
};

struct NodeFailed {
  std::string graph_id{};
  std::string node_id{};
  std::string error{};
  std::size_t retry_attempt = 0;
  bool will_retry = false;
  base::UtcTime timestamp = base::now_utc();
};

struct DecisionMade {
  std::string graph_id{};
  std::string decision_type{};
  std::vector<std::string> reasoning{};
  double confidence = 0.0;
  base::UtcTime timestamp = base::now_utc();
};

struct GraphPaused {
  std::string graph_id{};
  std::string reason{};
  std::optional<std::string> current_node{};
  base::UtcTime timestamp = base::now_utc();
};

struct GraphResumed {
  std::string graph_id{};
  base::UtcTime timestamp = base::now_utc();
};

struct GraphCompleted {
  std::string graph_id{};
  std::uint64_t duration_ms = 0;
  std::size_t nodes_executed = 0;
  std::size_t nodes_failed = 0;
  bool success = false;
  base::UtcTime timestamp = base::now_utc();
};

struct GraphCancelled {
  std::string graph_id{};
  std::string reason{};
  std::size_t nodes_completed = 0;
  base::UtcTime timestamp = base::now_utc();
};

// A continuous session started, ticking at `target_hz`.
struct SessionStarted {
  std::string graph_id{};
  double target_hz = 0.0;
  base::UtcTime timestamp = base::now_utc();
};

// A tick of a continuous session ran: its number, its run time and how many of its nodes went
// over their budget.
struct TickCompleted {
  std::string graph_id{};
  std::uint64_t tick = 0;
  std::uint64_t duration_us = 0;
  std::size_t budget_overruns = 0;
  base::UtcTime timestamp = base::now_utc();
};

// A continuous session changed state: "running", "paused", "stopping" or "stopped", with the
// session's tick number at the change.
struct SessionStateChanged {
  std::string graph_id{};
  std::string new_state{};
  std::uint64_t tick_at_change = 0;
  base::UtcTime timestamp = base::now_utc();
};

}  // namespace events

// One graph event: a plain value, copied whole for every receiver.
class GraphEvent {
 public:
  using Variant =
      std::variant<events::GraphStarted, events::NodeStarted, events::NodeCompleted,
                   events::NodeFailed, events::DecisionMade, events::GraphPaused,
                   events::GraphResumed, events::GraphCompleted, events::GraphCancelled,
                   events::SessionStarted, events::TickCompleted, events::SessionStateChanged>;

  template <class Event>
  requires std::constructible_from<Variant, Event&&> GraphEvent(Event&& event)
      : variant_(std::forward<Event>(event)) {}  // NOLINT: implicit

  const Variant& variant() const { return variant_; }
  // The variant when it is an `Event`, else nullptr.
  template <class Event>
  const Event* get_if() const {
    return std::get_if<Event>(&variant_);
  }

  // The variant's name: "GraphStarted", "TickCompleted", ...
  std::string_view name() const;
  const std::string& graph_id() const;
  base::UtcTime timestamp() const;

  // The variant name with every field as name: value in braces, in declaration order:
  // SessionStarted { graph_id: "g", target_hz: 60.0, timestamp: 2024-05-01T12:00:00Z }.
  base::DebugForm debug_form() const;
  std::string debug() const { return debug_form().text(); }

 private:
  Variant variant_;
};

// The capacity a channel asked for `requested` events gets: the next power of two (0 gives 1).
// A request beyond the largest power of two a size holds throws std::length_error.
std::size_t graph_event_channel_capacity(std::size_t requested);

// The broadcaster's counters. `events_sent` counts broadcasts attempted, those that found no
// receiver included; `subscriber_count` counts subscriptions made, so a receiver dropped later
// still counts.
struct GraphEventStats {
  std::uint64_t events_sent = 0;
  std::uint64_t subscriber_count = 0;

  friend bool operator==(const GraphEventStats&, const GraphEventStats&) = default;
};

// Why a read gave no event.
class GraphEventReceiveError {
 public:
  enum class Kind {
    Empty,   // nothing new yet (only a read that does not wait says so)
    Lagged,  // the receiver fell behind and `missed` events were overwritten before it read them
    Closed,  // every broadcaster is gone and the receiver has read all that was held
  };

  // Closed; result<T, GraphEventReceiveError>::error() needs a default.
  GraphEventReceiveError() = default;
  static GraphEventReceiveError empty() { return GraphEventReceiveError(Kind::Empty, 0); }
  static GraphEventReceiveError lagged(std::uint64_t missed) {
    return GraphEventReceiveError(Kind::Lagged, missed);
  }
  static GraphEventReceiveError closed() { return GraphEventReceiveError(Kind::Closed, 0); }

  Kind kind() const { return kind_; }
  // The events lost to a lag; 0 for the other kinds.
  std::uint64_t missed() const { return missed_; }

  // "channel empty", "channel lagged by 4", "channel closed".
  std::string message() const;

  friend bool operator==(const GraphEventReceiveError&, const GraphEventReceiveError&) = default;

 private:
  GraphEventReceiveError(Kind kind, std::uint64_t missed) : kind_(kind), missed_(missed) {}

  Kind kind_ = Kind::Closed;
  std::uint64_t missed_ = 0;
};

using GraphEventReceived = boost::system::result<GraphEvent, GraphEventReceiveError>;

namespace event_channel {
struct Channel;
struct Reader;
}  // namespace event_channel

// The reading side of a broadcaster's channel: every event broadcast after its subscription, in
// broadcast order, each as its own copy. One task reads it at a time; it may be moved to another
// thread between reads. Dropping it leaves the channel at once.
class GraphEventReceiver {
 public:
  GraphEventReceiver(GraphEventReceiver&& other) noexcept;
  GraphEventReceiver& operator=(GraphEventReceiver&& other) noexcept;
  GraphEventReceiver(const GraphEventReceiver&) = delete;
  GraphEventReceiver& operator=(const GraphEventReceiver&) = delete;
  ~GraphEventReceiver();

  // The next event, waiting on the calling coroutine's executor until one is broadcast; Lagged
  // when events were lost (the read after it gives the oldest event still held), Closed when
  // every broadcaster is gone and nothing is left to read. A cancelled wait throws
  // operation_aborted like any other Asio operation and loses no event.
  boost::asio::awaitable<GraphEventReceived> receive();
  // The same without waiting: Empty when nothing new has been broadcast.
  GraphEventReceived try_receive();

 private:
  friend class GraphEventBroadcaster;
  GraphEventReceiver(std::shared_ptr<event_channel::Channel> channel,
                     std::shared_ptr<event_channel::Reader> reader);
  void leave() noexcept;

  std::shared_ptr<event_channel::Channel> channel_;
  std::shared_ptr<event_channel::Reader> reader_;
};

// The sending side of one graph event channel, with its counters. Copies share the channel;
// once the last copy is gone, receivers read what is still held and then learn that the channel
// closed. Every operation may be called from any thread.
class GraphEventBroadcaster {
 public:
  // A new channel holding up to `capacity` unread events, rounded up to a power of two
  // (graph_event_channel_capacity), with no receiver and zeroed counters.
  explicit GraphEventBroadcaster(std::size_t capacity);
  GraphEventBroadcaster(const GraphEventBroadcaster& other);
  GraphEventBroadcaster& operator=(const GraphEventBroadcaster& other);
  GraphEventBroadcaster(GraphEventBroadcaster&& other) noexcept;
  GraphEventBroadcaster& operator=(GraphEventBroadcaster&& other) noexcept;
  ~GraphEventBroadcaster();

  // Hands `event` to every current receiver and answers how many there are. With none, the event
  // is dropped and the answer is the Broadcast error "channel closed"; events_sent counts the
  // attempt either way. Never waits: a plain call, from a coroutine or from any other thread.
  boost::system::result<std::size_t, GraphError> broadcast(GraphEvent event) const;

  // A receiver positioned at the channel's end: its first event is the next one broadcast.
  GraphEventReceiver subscribe() const;

  GraphEventStats stats() const;
  // The receivers alive now; unlike subscriber_count, a dropped receiver no longer counts.
  std::size_t receiver_count() const;
  // The channel's capacity after rounding.
  std::size_t capacity() const;

 private:
  void release() noexcept;

  std::shared_ptr<event_channel::Channel> channel_;
};

}  // namespace halvex::graph_documents
