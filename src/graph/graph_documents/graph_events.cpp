#include "graph/graph_documents/graph_events.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace halvex::graph_documents {

namespace asio = boost::asio;
using base::DebugForm;

namespace event_channel {

// How a waiting receiver is woken: a channel of one buffered signal, made for one wait on the
// waiting coroutine's executor. A wake-up sent while the receiver is between its last look at the
// ring and its wait stays buffered, so it is never lost. Thread-safe, which Asio's timers are not.
// It lives only for the wait: an Asio channel belongs to its event loop and must not outlive it,
// while a receiver may well outlive the loop it once waited on.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One receiver's place in the channel; its fields are guarded by the channel's mutex.
struct Reader {
  // The sequence of the next event this receiver reads.
  std::uint64_t next = 0;
  // Set while the receiver waits for the next event. Shared with the sender that takes it to
  // wake the receiver once the channel's lock is released.
  std::shared_ptr<WakeSignal> wake;
};

struct Channel {
  explicit Channel(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  // Event number `sequence` sits in slot `sequence % ring.size()`.
  std::vector<std::optional<GraphEvent>> ring;
  // The sequence the next broadcast event gets; events before `oldest()` have been overwritten.
  std::uint64_t end = 0;
  std::vector<std::shared_ptr<Reader>> readers;
  // The broadcaster copies alive; the channel closes when the last one goes.
  std::size_t senders = 1;
  GraphEventStats stats;

  std::uint64_t oldest() const { return end > ring.size() ? end - ring.size() : 0; }

  // The signals of the waiting readers, which the caller sends once the mutex is released: a
  // wake-up may resume the receiver inline, and it takes the mutex again.
  std::vector<std::shared_ptr<WakeSignal>> take_waiting() {
    std::vector<std::shared_ptr<WakeSignal>> woken;
    for (const auto& reader : readers) {
      if (reader->wake) woken.push_back(std::move(reader->wake));
    }
    return woken;
  }

  // What `reader` reads now, under the mutex: a lag moves it to the oldest event held, an event
  // is copied and left for the caller to step past.
  GraphEventReceived poll(Reader& reader) const {
    const std::uint64_t first_held = oldest();
    if (reader.next < first_held) {
      const std::uint64_t missed = first_held - reader.next;
      reader.next = first_held;
      return GraphEventReceiveError::lagged(missed);
    }
    if (reader.next < end) return *ring[reader.next % ring.size()];
    return senders == 0 ? GraphEventReceiveError::closed() : GraphEventReceiveError::empty();
  }
};

void wake(const std::vector<std::shared_ptr<WakeSignal>>& signals) {
  for (const auto& signal : signals) (void)signal->try_send(boost::system::error_code());
}

}  // namespace event_channel

namespace {

using event_channel::Channel;
using event_channel::Reader;

// Reads what `reader` has next and moves it past an event it took.
GraphEventReceived take(Channel& channel, Reader& reader) {
  GraphEventReceived received = channel.poll(reader);
  if (received) ++reader.next;
  return received;
}

// A 64-bit float as this system's debug texts show one: the shortest text that reads back the
// same value, with ".0" on a whole number, "inf", "-inf" and "NaN".
DebugForm debug_float(double value) {
  if (std::isnan(value)) return DebugForm::leaf("NaN");
  if (std::isinf(value)) return DebugForm::leaf(value > 0 ? "inf" : "-inf");
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return DebugForm::leaf(std::move(text));
}

DebugForm debug_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quoted(texts[i]);
  }
  out += ']';
  return DebugForm::leaf(std::move(out));
}

// An optional JSON value shows as Some(<its JSON text>) or None.
DebugForm debug_json(const std::optional<boost::json::value>& value) {
  if (!value) return DebugForm::unit("None");
  return DebugForm::tuple("Some", DebugForm::leaf(boost::json::serialize(*value)));
}

DebugForm debug_form_of(const events::GraphStarted& e) {
  return DebugForm::named("GraphStarted", {{"graph_id", e.graph_id},
                                           {"graph_name", e.graph_name},
                                           {"total_nodes", e.total_nodes},
                                           {"coordination", e.coordination},
                                           {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::NodeStarted& e) {
  return DebugForm::named("NodeStarted", {{"graph_id", e.graph_id},
                                          {"node_id", e.node_id},
                                          {"vantle", e.vantle},
                                          {"operation", e.operation},
                                          {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::NodeCompleted& e) {
  return DebugForm::named("NodeCompleted", {{"graph_id", e.graph_id},
                                            {"node_id", e.node_id},
                                            {"duration_ms", e.duration_ms},
                                            {"output", debug_json(e.output)},
                                            {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::NodeFailed& e) {
  return DebugForm::named("NodeFailed", {{"graph_id", e.graph_id},
                                         {"node_id", e.node_id},
                                         {"error", e.error},
                                         {"retry_attempt", e.retry_attempt},
                                         {"will_retry", e.will_retry},
                                         {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::DecisionMade& e) {
  return DebugForm::named("DecisionMade", {{"graph_id", e.graph_id},
                                           {"decision_type", e.decision_type},
                                           {"reasoning", debug_texts(e.reasoning)},
                                           {"confidence", debug_float(e.confidence)},
                                           {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::GraphPaused& e) {
  return DebugForm::named("GraphPaused", {{"graph_id", e.graph_id},
                                          {"reason", e.reason},
                                          {"current_node", e.current_node},
                                          {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::GraphResumed& e) {
  return DebugForm::named("GraphResumed", {{"graph_id", e.graph_id}, {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::GraphCompleted& e) {
  return DebugForm::named("GraphCompleted", {{"graph_id", e.graph_id},
                                             {"duration_ms", e.duration_ms},
                                             {"nodes_executed", e.nodes_executed},
                                             {"nodes_failed", e.nodes_failed},
                                             {"success", e.success},
                                             {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::GraphCancelled& e) {
  return DebugForm::named("GraphCancelled", {{"graph_id", e.graph_id},
                                             {"reason", e.reason},
                                             {"nodes_completed", e.nodes_completed},
                                             {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::SessionStarted& e) {
  return DebugForm::named("SessionStarted", {{"graph_id", e.graph_id},
                                             {"target_hz", debug_float(e.target_hz)},
                                             {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::TickCompleted& e) {
  return DebugForm::named("TickCompleted", {{"graph_id", e.graph_id},
                                            {"tick", e.tick},
                                            {"duration_us", e.duration_us},
                                            {"budget_overruns", e.budget_overruns},
                                            {"timestamp", e.timestamp}});
}
DebugForm debug_form_of(const events::SessionStateChanged& e) {
  return DebugForm::named("SessionStateChanged", {{"graph_id", e.graph_id},
                                                  {"new_state", e.new_state},
                                                  {"tick_at_change", e.tick_at_change},
                                                  {"timestamp", e.timestamp}});
}

constexpr std::string_view kVariantNames[] = {
    "GraphStarted",   "NodeStarted",    "NodeCompleted", "NodeFailed",
    "DecisionMade",   "GraphPaused",    "GraphResumed",  "GraphCompleted",
    "GraphCancelled", "SessionStarted", "TickCompleted", "SessionStateChanged",
};
static_assert(std::size(kVariantNames) == std::variant_size_v<GraphEvent::Variant>);

}  // namespace

std::string_view GraphEvent::name() const { return kVariantNames[variant_.index()]; }

const std::string& GraphEvent::graph_id() const {
  return std::visit([](const auto& event) -> const std::string& { return event.graph_id; },
                    variant_);
}

base::UtcTime GraphEvent::timestamp() const {
  return std::visit([](const auto& event) { return event.timestamp; }, variant_);
}

DebugForm GraphEvent::debug_form() const {
  return std::visit([](const auto& event) { return debug_form_of(event); }, variant_);
}

std::size_t graph_event_channel_capacity(std::size_t requested) {
  constexpr std::size_t kLargest = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  if (requested > kLargest) {
    throw std::length_error("graph event channel capacity " + std::to_string(requested) +
                            " is beyond the largest power of two");
  }
  return std::bit_ceil(std::max<std::size_t>(requested, 1));
}

std::string GraphEventReceiveError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return "channel empty";
    case Kind::Lagged:
      return "channel lagged by " + std::to_string(missed_);
    case Kind::Closed:
      break;
  }
  return "channel closed";
}

// --- receiver ---

GraphEventReceiver::GraphEventReceiver(std::shared_ptr<Channel> channel,
                                       std::shared_ptr<Reader> reader)
    : channel_(std::move(channel)), reader_(std::move(reader)) {}

GraphEventReceiver::GraphEventReceiver(GraphEventReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), reader_(std::move(other.reader_)) {}

GraphEventReceiver& GraphEventReceiver::operator=(GraphEventReceiver&& other) noexcept {
  if (this != &other) {
    leave();
    channel_ = std::move(other.channel_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

GraphEventReceiver::~GraphEventReceiver() { leave(); }

void GraphEventReceiver::leave() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    std::erase(channel_->readers, reader_);
  }
  channel_.reset();
  reader_.reset();
}

GraphEventReceived GraphEventReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  return take(*channel_, *reader_);
}

asio::awaitable<GraphEventReceived> GraphEventReceiver::receive() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<event_channel::WakeSignal> signal;
    {
      std::optional<GraphEventReceived> ready;
      {
        std::lock_guard lock(channel_->mutex);
        GraphEventReceived received = take(*channel_, *reader_);
        if (received || received.error().kind() != GraphEventReceiveError::Kind::Empty) {
          ready.emplace(std::move(received));
        } else {
          signal = std::make_shared<event_channel::WakeSignal>(executor, 1);
          reader_->wake = signal;
        }
      }
      if (ready) co_return std::move(*ready);
    }
    // The lock is released before suspending: a sender takes it to store the next event, takes
    // our signal along and sends it afterwards; the signal keeps a wake-up sent before this wait.
    // However the wait ends (a wake-up or a cancellation), the channel forgets the signal.
    struct Forget {
      event_channel::Channel& channel;
      event_channel::Reader& reader;
      ~Forget() {
        std::lock_guard lock(channel.mutex);
        reader.wake.reset();
      }
    } forget{*channel_, *reader_};
    co_await signal->async_receive(asio::use_awaitable);
    // Cancelled after the wake-up was already under way: leave the event for the next read rather
    // than hand it to a caller that has stopped listening.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// --- broadcaster ---

GraphEventBroadcaster::GraphEventBroadcaster(std::size_t capacity)
    : channel_(std::make_shared<Channel>(graph_event_channel_capacity(capacity))) {}

GraphEventBroadcaster::GraphEventBroadcaster(const GraphEventBroadcaster& other)
    : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

GraphEventBroadcaster& GraphEventBroadcaster::operator=(const GraphEventBroadcaster& other) {
  if (this != &other) {
    GraphEventBroadcaster copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GraphEventBroadcaster::GraphEventBroadcaster(GraphEventBroadcaster&& other) noexcept
    : channel_(std::move(other.channel_)) {}

GraphEventBroadcaster& GraphEventBroadcaster::operator=(GraphEventBroadcaster&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

GraphEventBroadcaster::~GraphEventBroadcaster() { release(); }

void GraphEventBroadcaster::release() noexcept {
  if (!channel_) return;
  std::vector<std::shared_ptr<event_channel::WakeSignal>> woken;
  {
    std::lock_guard lock(channel_->mutex);
    // The last sender closes the channel: waiting receivers wake to read what is held and then
    // the close.
    if (--channel_->senders == 0) woken = channel_->take_waiting();
  }
  event_channel::wake(woken);
  channel_.reset();
}

boost::system::result<std::size_t, GraphError> GraphEventBroadcaster::broadcast(
    GraphEvent event) const {
  std::vector<std::shared_ptr<event_channel::WakeSignal>> woken;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(channel_->mutex);
    ++channel_->stats.events_sent;
    receivers = channel_->readers.size();
    // Nobody would ever read it: a later subscriber starts after it.
    if (receivers == 0) return GraphError::broadcast("channel closed");
    channel_->ring[channel_->end % channel_->ring.size()] = std::move(event);
    ++channel_->end;
    woken = channel_->take_waiting();
  }
  event_channel::wake(woken);
  return receivers;
}

GraphEventReceiver GraphEventBroadcaster::subscribe() const {
  auto reader = std::make_shared<Reader>();
  {
    std::lock_guard lock(channel_->mutex);
    reader->next = channel_->end;
    channel_->readers.push_back(reader);
    ++channel_->stats.subscriber_count;
  }
  return GraphEventReceiver(channel_, std::move(reader));
}

GraphEventStats GraphEventBroadcaster::stats() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->stats;
}

std::size_t GraphEventBroadcaster::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->readers.size();
}

std::size_t GraphEventBroadcaster::capacity() const { return channel_->ring.size(); }

}  // namespace halvex::graph_documents
