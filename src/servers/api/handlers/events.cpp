#include "servers/api/handlers/events.hpp"

#include "base/asio/deadline.hpp"
#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "servers/api/internal/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <set>
#include <unordered_set>

namespace halvex::api {
namespace sse {
namespace {

namespace asio = boost::asio;
using core::socket_discovery::VantleHealth;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> log() {
  return base::module_logger(base::log_targets::kApiHandlersEvents);
}

// Frames on their way from the two sides of a stream to its writer. It holds none: a side's send
// completes only when the writer takes the frame, so each side is at most one frame ahead, and
// when both wait the writer takes them in turn (an Asio channel serves waiting senders in order),
// which keeps either side from starving the other.
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// What the stream shares with the two tasks that feed it. The tasks hold it, so it outlives the
// stream until they have seen the stop.
struct StreamCore {
  StreamCore(ApiStateHandle state_in, graph_documents::GraphEventReceiver receiver_in,
             Intervals intervals_in)
      : state(std::move(state_in)),
        receiver(std::move(receiver_in)),
        intervals(intervals_in),
        created(SteadyClock::now()),
        keep_alive_due(created + intervals.keep_alive) {}

  // Ends both tasks: whatever they wait for (an event, the discovery, the throttle, the writer)
  // is cancelled. Runs on the stream's executor.
  void stop() {
    graph_stop.emit(asio::cancellation_type::terminal);
    ecosystem_stop.emit(asio::cancellation_type::terminal);
    if (frames) {
      frames->cancel();
      frames->close();
    }
  }

  ApiStateHandle state;
  std::optional<graph_documents::GraphEventReceiver> receiver;  // until the graph task takes it
  Intervals intervals;
  SteadyClock::time_point created;
  SteadyClock::time_point keep_alive_due;
  std::optional<asio::any_io_executor> executor;  // set when the body starts
  std::optional<FrameChannel> frames;
  asio::cancellation_signal graph_stop;
  asio::cancellation_signal ecosystem_stop;
};

// Graph side: every graph event as its frame, unthrottled; ends when the broadcaster is gone.
asio::awaitable<void> sse_graph_stream(std::shared_ptr<StreamCore> core,
                                       graph_documents::GraphEventReceiver receiver) {
  using Kind = graph_documents::GraphEventReceiveError::Kind;
  for (;;) {
    auto received = co_await receiver.receive();
    if (received) {
      auto frame = sse_data_frame(graph_event_to_json(*received));
      auto [error] = co_await core->frames->async_send(boost::system::error_code{},
                                                       std::move(frame), kTupleAwaitable);
      if (error) co_return;
      continue;
    }
    if (received.error().kind() == Kind::Lagged) {
      log()->warn("SSE client lagged, skipped {} graph events", received.error().missed());
      continue;
    }
    co_return;  // closed: the ecosystem side goes on alone
  }
}

// Ecosystem side: one poll cycle whenever the last batch is spent, its events handed on one at a
// time, any two of them at least one throttle interval apart; never ends by itself.
asio::awaitable<void> sse_ecosystem_stream(std::shared_ptr<StreamCore> core) {
  KnownVantles known;
  std::deque<EcosystemEvent> pending;
  asio::steady_timer throttle(co_await asio::this_coro::executor);
  // The first event goes out at once; the timer is due one interval after the request.
  bool waited = true;
  auto throttle_due = core->created + core->intervals.throttle;
  for (;;) {
    if (!waited) {
      throttle.expires_at(throttle_due);
      auto [error] = co_await throttle.async_wait(kTupleAwaitable);
      if (error) co_return;
      waited = true;
    }
    if (pending.empty()) {
      std::vector<EcosystemEvent> batch;
      if (core->state->discovery) {
        batch = co_await poll_ecosystem(*core->state->discovery, known);
      } else {
        batch.emplace_back(ecosystem::Heartbeat{unix_seconds(base::now_utc()), 0, 0, {}});
      }
      pending.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    EcosystemEvent event = std::move(pending.front());
    pending.pop_front();
    throttle_due = SteadyClock::now() + core->intervals.throttle;
    waited = false;
    auto frame = sse_data_frame(ecosystem_event_to_json(event));
    auto [error] = co_await core->frames->async_send(boost::system::error_code{}, std::move(frame),
                                                     kTupleAwaitable);
    if (error) co_return;
  }
}

// A side's end: a stop is the normal way out; anything else is a fault worth a line.
void side_ended(std::string_view side, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return;
    log()->error("SSE {} side failed: {}", side, error.what());
  } catch (const std::exception& error) {
    log()->error("SSE {} side failed: {}", side, error.what());
  }
}

// Takes the next frame into `out`, which the caller reads whether or not a deadline cut the wait
// short afterwards, so a frame taken just as the keep-alive fell due is not lost.
asio::awaitable<void> take_frame(FrameChannel& frames, std::optional<std::string>& out) {
  auto [error, frame] = co_await frames.async_receive(kTupleAwaitable);
  if (!error) out = std::move(frame);
}

class SseEventStream final : public EventStream {
 public:
  explicit SseEventStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  SseEventStream(const SseEventStream&) = delete;
  SseEventStream& operator=(const SseEventStream&) = delete;

  ~SseEventStream() override {
    if (!core_->executor) return;
    auto core = core_;
    auto stop = [core] { core->stop(); };
    asio::dispatch(*core_->executor, std::move(stop));
  }

  asio::awaitable<std::optional<std::string>> next_frame() override {
    if (!core_->executor) co_await start();
    std::optional<std::string> frame;
    auto take = take_frame(*core_->frames, frame);
    co_await base::with_deadline(std::move(take), core_->keep_alive_due);
    // Every frame, event or keep-alive, puts the next keep-alive one interval away.
    core_->keep_alive_due = SteadyClock::now() + core_->intervals.keep_alive;
    if (frame) co_return frame;
    co_return std::string(kKeepAliveFrame);
  }

 private:
  asio::awaitable<void> start() {
    const auto executor = co_await asio::this_coro::executor;
    core_->executor = executor;
    core_->frames.emplace(executor, 0);

    auto graph_done = [](std::exception_ptr failure) { side_ended("graph", failure); };
    auto graph = sse_graph_stream(core_, std::move(*core_->receiver));
    core_->receiver.reset();
    asio::co_spawn(executor, std::move(graph),
                   asio::bind_cancellation_slot(core_->graph_stop.slot(), std::move(graph_done)));

    auto ecosystem_done = [](std::exception_ptr failure) { side_ended("ecosystem", failure); };
    auto ecosystem = sse_ecosystem_stream(core_);
    asio::co_spawn(
        executor, std::move(ecosystem),
        asio::bind_cancellation_slot(core_->ecosystem_stop.slot(), std::move(ecosystem_done)));
  }

  std::shared_ptr<StreamCore> core_;
};

}  // namespace

std::string_view health_name(VantleHealth health) {
  switch (health) {
    case VantleHealth::Healthy:
      return "Healthy";
    case VantleHealth::Degraded:
      return "Degraded";
    case VantleHealth::Unhealthy:
      return "Unhealthy";
    case VantleHealth::Unknown:
      break;
  }
  return "Unknown";
}

std::string capability_debug_form(std::string_view name) {
  return "Capability(" + base::debug_quoted(name) + ")";
}

std::uint64_t unix_seconds(base::UtcTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

asio::awaitable<std::vector<EcosystemEvent>> poll_ecosystem(
    const core::socket_discovery::VantleDiscovery& discovery, KnownVantles& known) {
  auto outcome = co_await discovery.discover_all();
  std::vector<EcosystemEvent> events;
  if (!outcome) {
    log()->warn("Failed to discover vantles for SSE: {}", outcome.error().message());
    events.emplace_back(ecosystem::Heartbeat{unix_seconds(base::now_utc()), 0, 0, {}});
    co_return events;
  }
  const auto& records = *outcome;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> families;
  std::set<std::string_view> family_set;
  std::uint64_t healthy = 0;
  for (const auto& record : records) {
    std::string id(record.id.view());
    std::optional<std::string> family;
    if (record.family_id) family = record.family_id->str();
    const auto entry = known.find(id);
    if (entry == known.end()) {
      log()->info("🆕 SSE: New vantle discovered: {}", record.name);
      ecosystem::VantleDiscovered discovered{
          id, record.name, std::string(debug_name(record.vantle_type)), family, {}};
      discovered.capabilities.reserve(record.capabilities.size());
      for (const auto& capability : record.capabilities) {
        discovered.capabilities.push_back(capability_debug_form(capability));
      }
      events.emplace_back(std::move(discovered));
      if (family) events.emplace_back(ecosystem::FamilyJoined{id, record.name, *family});
    } else {
      const KnownVantle& before = entry->second;
      if (before.health != record.health) {
        log()->info("💊 SSE: Health changed for {}: {} -> {}", record.name,
                    health_name(before.health), health_name(record.health));
        events.emplace_back(ecosystem::HealthChanged{id, record.name,
                                                     std::string(health_name(before.health)),
                                                     std::string(health_name(record.health))});
      }
      const std::uint64_t count = record.capabilities.size();
      if (before.capability_count != count) {
        log()->info("🔒 SSE: Capabilities updated for {}: {} -> {}", record.name,
                    before.capability_count, count);
        // The event's trust level is one byte: the count's low eight bits.
        events.emplace_back(
            ecosystem::TrustUpdated{id, record.name, static_cast<std::uint8_t>(count & 0xff)});
      }
      if (family && before.family_id != family) {
        log()->info("👨👩👧👦 SSE: Family joined for {}: {}", record.name, *family);
        events.emplace_back(ecosystem::FamilyJoined{id, record.name, *family});
      }
    }
    known.insert_or_assign(
        id, KnownVantle{record.name, family, record.capabilities.size(), record.health});
    if (record.health == VantleHealth::Healthy) ++healthy;
    if (record.family_id && family_set.insert(record.family_id->view()).second) {
      families.push_back(record.family_id->str());
    }
  }
  for (const auto& record : records) seen.insert(record.id.view());
  for (auto it = known.begin(); it != known.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    log()->info("👋 SSE: Vantle removed: {}", it->second.name);
    it = known.erase(it);
    events.emplace_back(ecosystem::TopologyChanged{records.size(), 0, "vantle_removed"});
  }
  events.emplace_back(ecosystem::Heartbeat{unix_seconds(base::now_utc()), records.size(), healthy,
                                           std::move(families)});
  co_return events;
}

std::shared_ptr<EventStream> make_event_stream(ApiStateHandle state,
                                               graph_documents::GraphEventReceiver receiver,
                                               Intervals intervals) {
  return std::make_shared<SseEventStream>(
      std::make_shared<StreamCore>(std::move(state), std::move(receiver), intervals));
}

}  // namespace sse

boost::asio::awaitable<HttpResponse> sse_events_handler(RouteCall call) {
  sse::log()->info("📡 New SSE client connected (push-based)");
  auto receiver = call.state->event_broadcaster.subscribe();
  HttpResponse response;
  response.status = 200;
  response.add_header("content-type", "text/event-stream");
  response.add_header("cache-control", "no-cache");
  response.stream = sse::make_event_stream(call.state, std::move(receiver), sse::Intervals{});
  co_return response;
}

}  // namespace halvex::api
