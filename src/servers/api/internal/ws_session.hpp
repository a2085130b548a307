#pragma once

// The inside of the WebSocket event session, for websocket.cpp and its tests: the subscription
// table, the handling of one request text, the texts the server sends and the forwarder that
// turns graph events into notifications for its session.

#include "base/guarded.hpp"
#include "base/json/decode.hpp"
#include "graph/graph_documents/graph_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api::ws {

// The largest message a client may send, the bound of every JSON-RPC text halvex reads; larger
// ones end the session (closed as too big), as a frame over 16 MiB would.
inline constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

// A session holds at most this many subscriptions; one more is refused with kTooManySubscriptions
// so that a client cannot grow the table without end. A subscription keeps only its number, so a
// session's table holds at most kMaxSubscriptions * 8 bytes (8 KiB), whatever its filters were.
inline constexpr std::size_t kMaxSubscriptions = 1024;
inline constexpr std::int64_t kTooManySubscriptionsCode = -32000;
inline constexpr std::string_view kTooManySubscriptions = "Too many subscriptions";

// How many texts a session's inbox holds before its forwarder waits.
inline constexpr std::size_t kInboxCapacity = 256;

// The params of "events.subscribe". Read to warn of params that do not read as one; events are
// not selected by it, so nothing of it is kept.
struct SubscriptionFilter {
  std::optional<std::string> graph_id{};
  std::optional<std::vector<std::string>> event_types{};
  std::optional<std::string> node_filter{};

  friend bool operator==(const SubscriptionFilter&, const SubscriptionFilter&) = default;
};

// Reads a filter from an object (by member name, others ignored) or from a list of up to three
// entries in field order; null members are absent.
json::Decoded<SubscriptionFilter> read_subscription_filter(const boost::json::value& params);

// One session's subscriptions, shared by the session and its forwarder. Ids are "sub_1",
// "sub_2", ... in the order they are made, unique within the session.
class Subscriptions {
 public:
  // The new subscription's id; none when the session already holds kMaxSubscriptions.
  std::optional<std::string> add();
  // Whether a subscription of that id was there.
  bool remove(std::string_view id);
  // The ids, in ascending byte order of their text.
  std::vector<std::string> ids() const;
  bool empty() const;
  // The bytes the table holds for its subscriptions.
  std::size_t held_bytes() const;

 private:
  // The numbers of the ids, ascending (new ones are always the highest).
  base::Guarded<std::vector<std::uint64_t>> table_;
  std::atomic<std::uint64_t> next_{1};
};

// The first message of every session.
std::string greeting_text();
// The response to one request text, as compact JSON: {"jsonrpc","result"|"error","id"}.
std::string handle_request_text(std::string_view text, Subscriptions& subscriptions);
// One event's notification: {"jsonrpc":"2.0","method":"events.notification","params":{...}}
// with the params' members in ascending byte order of their names.
std::string notification_text(const graph_documents::GraphEvent& event);

// What reaches a session's main loop, in the order it arrived.
struct SessionInput {
  enum class Kind { ClientText, Notification, ForwarderEnded };
  Kind kind = Kind::Notification;
  std::string text;
};
using SessionInbox =
    boost::asio::experimental::channel<void(boost::system::error_code, SessionInput)>;

// Turns every event `receiver` yields into a notification for `inbox`, while `subscriptions`
// holds at least one subscription (with none the event is dropped before it is converted),
// waiting while the inbox is full. Ends when the inbox is cancelled and closed (closing alone
// leaves a waiting send waiting); when the broadcaster is gone
// it hands the inbox ForwarderEnded and ends.
boost::asio::awaitable<void> forward_graph_events(
    graph_documents::GraphEventReceiver receiver,
    std::shared_ptr<const Subscriptions> subscriptions, std::shared_ptr<SessionInbox> inbox);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string sec_websocket_accept(std::string_view key);

}  // namespace halvex::api::ws
