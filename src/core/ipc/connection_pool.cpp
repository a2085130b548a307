#include "core/ipc/connection_pool.hpp"

#include "base/asio/event_loops.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/internal/ipc_log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using base::ErrorChain;
using base::Result;
using types::JsonRpcResponse;

// Whether an idle connection can carry a request: the peer has not closed or reset it, and has
// not sent bytes nobody asked for, which would be taken for the next answer. Peeking leaves the
// stream as it was.
bool still_usable(IpcStream& stream) {
  char byte = 0;
  for (;;) {
    const auto peeked = ::recv(stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && errno == EINTR) continue;
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The answer of nearly every call: exactly "jsonrpc": "2.0", an id and a result other than null,
// written compactly. Read as it stands, it is the response the reader would have made of it,
// with the result kept as text. Anything else is left to the reader.
std::optional<PooledResponse> plain_answer(std::string_view text) {
  auto members = json::sorted_members_of(text, 3);
  if (!members || members->size() != 3) return std::nullopt;
  bool version = false;
  bool id = false;
  std::string* result = nullptr;
  for (auto& member : *members) {
    if (member.name == "jsonrpc") {
      version = member.value == R"("2.0")";
    } else if (member.name == "id") {
      id = true;
    } else if (member.name == "result" && member.value != "null") {
      result = &member.value;
    }
  }
  if (!version || !id || result == nullptr) return std::nullopt;
  return PooledResponse{json::Relayed::from_sorted_text(std::move(*result)), std::nullopt};
}

// The pool's texts for a reply line: nothing at all is a closed connection, anything else must be
// one JSON-RPC response.
Result<PooledResponse> pooled_response(std::string_view line) {
  if (line.empty()) return ErrorChain::from_io(asio::error::eof, "Connection closed by peer");
  const std::string_view text = base::trim_unicode_white_space(line);
  if (auto plain = plain_answer(text)) return std::move(*plain);
  auto response = JsonRpcResponse::deserialize_str(text);
  if (!response) {
    return ErrorChain::because(
        fmt::format("Failed to parse response: {}", response.error().message));
  }
  PooledResponse read;
  if (response->result) read.result.emplace(std::move(*response->result));
  read.error = std::move(response->error);
  return read;
}

// What `call` makes of its exchange: the provider's response, read once; only a connection that
// answered with one goes back to the pool.
struct ResponseReading {
  using Answer = Result<PooledResponse>;
  std::string request;
  std::optional<Result<PooledResponse>> response;

  std::string_view request_text() const { return request; }
  bool reusable(std::string_view line) {
    response.emplace(pooled_response(line));
    return response->has_value();
  }
  Answer answer(std::string) { return std::move(*response); }
  // A failure that sent nothing of the request keeps saying so, for a caller that may then send
  // it another way.
  Answer failed(ExchangeFailure failure) {
    if (failure.nothing_sent) return std::move(failure.error).undelivered();
    return std::move(failure.error);
  }
};

// What `exchange` makes of it: the reply line as it came; a connection that answered anything
// goes back.
struct LineReading {
  using Answer = ExchangeResult;
  std::string_view request;

  std::string_view request_text() const { return request; }
  bool reusable(std::string_view line) const { return !line.empty(); }
  Answer answer(std::string line) { return line; }
  Answer failed(ExchangeFailure failure) { return failure; }
};

// An exchange's failures and notes are made here, in plain functions, so that the exchange's
// frame holds only what crosses its waits.
ExchangeFailure connect_failure(const std::string& key, const ErrorChain& error) {
  // A listener refused for who it is keeps its reason beneath, for the caller to be told why; the
  // text is the same.
  if (refused_listener_reason(error)) {
    return ExchangeFailure{ExchangeFailure::Step::Connect,
                           error.context(fmt::format("Failed to connect to {}", key)), true};
  }
  return ExchangeFailure{
      ExchangeFailure::Step::Connect,
      ErrorChain::from_io(error.io_error(),
                          fmt::format("Failed to connect to {}: {}", key, error.full())),
      true};
}

void note_sent_then_failed(const std::string& key) {
  ipc_logger()->trace("Pooled connection failed for {} after the request was sent", key);
}

// What a call makes of a deadline that passed while it waited: the caller reads the deadline's
// own outcome instead.
ExchangeFailure deadline_failure() {
  return ExchangeFailure{
      ExchangeFailure::Step::TimedOut,
      ErrorChain::from_io(boost::system::errc::make_error_code(boost::system::errc::timed_out)),
      false};
}

bool has_passed(const base::FrameDeadline* deadline) {
  return deadline != nullptr && deadline->passed();
}

// While it lives, the passing of the call's deadline closes the connection the call waits on:
// the wait ends at once with an error, and every later one on it fails at once.
class ClosedAtDeadline {
 public:
  ClosedAtDeadline(base::FrameDeadline* deadline, IpcStream& stream) : deadline_(deadline) {
    if (deadline_ != nullptr) deadline_->cut_off_by(&close_stream, &stream);
  }
  ClosedAtDeadline(const ClosedAtDeadline&) = delete;
  ClosedAtDeadline& operator=(const ClosedAtDeadline&) = delete;
  ~ClosedAtDeadline() {
    if (deadline_ != nullptr) deadline_->clear_cut_off();
  }

 private:
  static void close_stream(void* stream) noexcept { static_cast<IpcStream*>(stream)->close(); }
  base::FrameDeadline* deadline_;
};

// A fresh connect, under the call's deadline when it has one. A connect has waits of several kinds
// (the socket, a pause while the listener's backlog is full, a name lookup), so it runs under a
// deadline of the general kind, which cancels all of them: it costs a task, but only for a call
// that opens a connection. Its running into the deadline is the call's deadline passing.
asio::awaitable<Result<IpcStream>> connect_within(types::TransportEndpoint endpoint,
                                                  base::FrameDeadline& deadline) {
  auto connecting = base::with_deadline(connect_unix_socket(std::move(endpoint)),
                                        deadline.at());  // g++12 temps
  auto connected = co_await std::move(connecting);
  if (connected) co_return std::move(*connected);
  deadline.expire();
  co_return ErrorChain::from_io(
      boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

// A plain function: the connect it chooses is the caller's next frame, with none between.
asio::awaitable<Result<IpcStream>> connect_fresh(types::TransportEndpoint endpoint,
                                                 base::FrameDeadline* deadline) {
  if (deadline == nullptr) return connect_unix_socket(std::move(endpoint));
  return connect_within(std::move(endpoint), *deadline);
}

void note_stale(bool kavrel, const std::string& key) {
  if (kavrel) {
    ipc_logger()->trace("Pooled kavrel connection stale for {}, reconnecting", key);
  } else {
    ipc_logger()->trace("Pooled connection stale for {}, reconnecting", key);
  }
}

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPool::create(IdleLimit limit) {
  return create([] { return Clock::now(); }, limit);
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(Now now, IdleLimit limit,
                                                       std::size_t max_idle_per_loop) {
  return std::shared_ptr<ConnectionPool>(
      new ConnectionPool(std::move(now), limit, max_idle_per_loop));
}

ConnectionPool::ConnectionPool(Now now, IdleLimit limit, std::size_t max_idle_per_loop)
    : now_(std::move(now)),
      limit_(limit),
      max_idle_per_loop_(std::max<std::size_t>(max_idle_per_loop, 1)) {
  const std::size_t loops = base::loop_count();
  loops_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<LoopMaps>());
}

ConnectionPool::LoopMaps& ConnectionPool::loop_maps() {
  return *loops_[base::current_loop_index() % loops_.size()];
}

ConnectionPool::Map& ConnectionPool::map_of(LoopMaps& maps, Signal map) {
  return map == Signal::Kavrel ? maps.kavrel : maps.plain;
}

ConnectionPool::Key::Key(std::string key) : text(std::move(key)), hash(KeyHash{}(text)) {}

std::size_t ConnectionPool::KeyHash::operator()(std::string_view text) const {
  return std::hash<std::string_view>{}(text);
}

ConnectionPool::Endpoint& ConnectionPool::Shard::entry(const Key& key) {
  if (const auto found = queues.find(key); found != queues.end()) return found->second;
  return queues.try_emplace(key.text).first->second;
}

ConnectionPool::Shard& ConnectionPool::shard_for(Map& map, const Key& key) {
  return map[key.hash % kShards];
}

// The shard is the one of the loop the call started on, so the count is right even when the
// guard goes elsewhere (a call abandoned while the pool closes, say).
class ConnectionPool::InFlight {
 public:
  InFlight(Shard& shard, const Key& key) : shard_(&shard), key_(key) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    std::unique_lock lock(shard_->mutex);
    const auto found = shard_->queues.find(key_);
    if (found == shard_->queues.end()) return;
    Endpoint& endpoint = found->second;
    if (endpoint.in_flight > 0) --endpoint.in_flight;
    if (endpoint.in_flight == 0 && endpoint.idle.empty()) shard_->queues.erase(found);
  }

 private:
  Shard* shard_;
  const Key& key_;
};

ConnectionPool::InFlight ConnectionPool::start_call(Signal map, const Key& key,
                                                    Clock::time_point now) {
  Shard& shard = shard_for(map_for(map), key);
  std::unique_lock lock(shard.mutex);
  Endpoint& endpoint = shard.entry(key);
  ++endpoint.in_flight;
  if (now - endpoint.window_start >= kIdleLifetime) {
    endpoint.previous_peak = endpoint.window_peak;
    endpoint.window_peak = 0;
    endpoint.window_start = now;
  }
  endpoint.window_peak = std::max(endpoint.window_peak, endpoint.in_flight);
  return InFlight(shard, key);
}

std::size_t ConnectionPool::idle_limit(const Endpoint& endpoint, Clock::time_point now) const {
  if (limit_ == IdleLimit::Fixed) return kMaxIdlePerKey;
  // A window that ended long ago says nothing about the load now.
  const bool current = now - endpoint.window_start < 2 * kIdleLifetime;
  const std::size_t peak =
      current ? std::max(endpoint.window_peak, endpoint.previous_peak) : std::size_t{0};
  return std::clamp(peak, kMaxIdlePerKey, kMaxIdleFollowingLoad);
}

asio::awaitable<Result<PooledResponse>> ConnectionPool::call(types::TransportEndpoint endpoint,
                                                             std::string request_text,
                                                             bool kavrel_signal) {
  return exchange_with(std::move(endpoint), kavrel_signal,
                       ResponseReading{std::move(request_text), std::nullopt}, nullptr);
}

asio::awaitable<Result<PooledResponse>> ConnectionPool::call(types::TransportEndpoint endpoint,
                                                             std::string request_text,
                                                             bool kavrel_signal,
                                                             base::FrameDeadline& deadline) {
  return exchange_with(std::move(endpoint), kavrel_signal,
                       ResponseReading{std::move(request_text), std::nullopt}, &deadline);
}

asio::awaitable<ExchangeResult> ConnectionPool::exchange(types::TransportEndpoint endpoint,
                                                         std::string_view request_text,
                                                         bool kavrel_signal) {
  const auto self = shared_from_this();
  auto exchanging =  // g++12 temps
      exchange_with(std::move(endpoint), kavrel_signal, LineReading{request_text}, nullptr);
  co_return co_await std::move(exchanging);
}

template <class Reading>
asio::awaitable<typename Reading::Answer> ConnectionPool::exchange_with(
    types::TransportEndpoint endpoint, bool kavrel_signal, Reading reading,
    base::FrameDeadline* deadline) {
  const Signal map = kavrel_signal ? Signal::Kavrel : Signal::Plain;
  const Key key(endpoint.to_uri());
  // The call starts and looks for an idle connection at one instant, with nothing between.
  const auto started = now_();
  const InFlight in_flight = start_call(map, key, started);
  const std::string_view request_text = reading.request_text();

  if (auto pooled = take_idle(map, key, started)) {
    if (still_usable(*pooled)) {
      const ClosedAtDeadline cut_off(deadline, *pooled);
      auto outcome = co_await exchange_line_on(*pooled, request_text, false, true);
      if (outcome) {
        // An answer that came as the deadline passed went with its closed connection.
        if (has_passed(deadline)) co_return reading.failed(deadline_failure());
        if (reading.reusable(*outcome)) put_idle(map, key, std::move(*pooled));
        co_return reading.answer(std::move(*outcome));
      }
      // A reset before any reply is a connection the provider had closed: the request never
      // reached it, whatever the peek saw (a close whose end was lost on the way looks alive).
      if (!outcome.error().nothing_sent && !outcome.error().reset_unread) {
        // The provider may have taken the request: sending it again could run it twice.
        note_sent_then_failed(key.text);
        co_return reading.failed(std::move(outcome).error());
      }
    }
    pooled->close();
    note_stale(map == Signal::Kavrel, key.text);
  }
  if (has_passed(deadline)) co_return reading.failed(deadline_failure());

  auto fresh = co_await connect_fresh(std::move(endpoint), deadline);
  if (!fresh) co_return reading.failed(connect_failure(key.text, fresh.error()));
  if (has_passed(deadline)) co_return reading.failed(deadline_failure());
  const ClosedAtDeadline cut_off(deadline, *fresh);
  // The signal opens a kavrel connection, once, ahead of its first request.
  auto outcome = co_await exchange_line_on(*fresh, request_text, map == Signal::Kavrel);
  if (!outcome) co_return reading.failed(std::move(outcome).error());
  if (has_passed(deadline)) co_return reading.failed(deadline_failure());
  if (reading.reusable(*outcome)) put_idle(map, key, std::move(*fresh));
  co_return reading.answer(std::move(*outcome));
}

std::size_t ConnectionPool::idle_count() const {
  std::size_t count = 0;
  for (const auto& loop : loops_) {
    for (const Map* map : {&loop->plain, &loop->kavrel}) {
      for (const Shard& shard : *map) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, endpoint] : shard.queues) count += endpoint.idle.size();
      }
    }
  }
  return count;
}

void ConnectionPool::close_idle() {
  for (auto& loop : loops_) {
    for (Map* map : {&loop->plain, &loop->kavrel}) {
      for (Shard& shard : *map) {
        // Taken out under the lock, closed after it. The counts of calls in flight stay.
        std::vector<std::deque<IdleConnection>> taken;
        std::size_t closed = 0;
        {
          std::unique_lock lock(shard.mutex);
          for (auto it = shard.queues.begin(); it != shard.queues.end();) {
            closed += it->second.idle.size();
            taken.push_back(std::move(it->second.idle));
            it->second.idle.clear();
            it = it->second.in_flight == 0 ? shard.queues.erase(it) : std::next(it);
          }
        }
        loop->idle.fetch_sub(closed, std::memory_order_relaxed);
      }
    }
  }
}

std::optional<IpcStream> ConnectionPool::take_idle(Signal map, const Key& key,
                                                   Clock::time_point now) {
  LoopMaps& maps = loop_maps();
  Shard& shard = shard_for(map_of(maps, map), key);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.queues.find(key);
  if (found == shard.queues.end()) return std::nullopt;
  auto& queue = found->second.idle;
  std::optional<IpcStream> taken;
  std::size_t left = 0;
  while (!queue.empty()) {
    // Taken straight out of the queue, with no move into a temporary on the way.
    const bool fresh = now - queue.front().put_back < kIdleLifetime;
    if (fresh) taken.emplace(std::move(queue.front().stream));
    // One too old to trust closes as it leaves the queue.
    queue.pop_front();
    ++left;
    if (fresh) break;
  }
  if (left != 0) maps.idle.fetch_sub(left, std::memory_order_relaxed);
  // An endpoint with nothing idle and nothing in flight is dropped, so that endpoints met once do
  // not stay in the map for good.
  if (queue.empty() && found->second.in_flight == 0) shard.queues.erase(found);
  return taken;
}

void ConnectionPool::put_idle(Signal map, const Key& key, IpcStream&& stream) {
  LoopMaps& maps = loop_maps();
  Shard& shard = shard_for(map_of(maps, map), key);
  const auto now = now_();
  std::unique_lock lock(shard.mutex);
  Endpoint& endpoint = shard.entry(key);
  const std::size_t limit = idle_limit(endpoint, now);
  std::size_t dropped = 0;
  while (endpoint.idle.size() >= limit) {
    endpoint.idle.pop_front();
    ++dropped;
  }
  // At the loop's bound the endpoint's own oldest connection makes room; an endpoint with none
  // idle keeps nothing, and the connection closes.
  if (dropped == 0 && maps.idle.load(std::memory_order_relaxed) >= max_idle_per_loop_) {
    if (endpoint.idle.empty()) {
      stream.close();
      return;
    }
    endpoint.idle.pop_front();
    ++dropped;
  }
  // Moved straight into its place: a stream's move is dear enough to count.
  endpoint.idle.emplace_back(std::move(stream), now);
  if (dropped == 0) {
    maps.idle.fetch_add(1, std::memory_order_relaxed);
  } else if (dropped > 1) {
    maps.idle.fetch_sub(dropped - 1, std::memory_order_relaxed);
  }
}

std::size_t ConnectionPool::close_expired() {
  LoopMaps& maps = loop_maps();
  const auto now = now_();
  std::size_t closed = 0;
  for (Map* map : {&maps.plain, &maps.kavrel}) {
    for (Shard& shard : *map) {
      // Closed under the lock: on a loop, only this loop's own calls ever take it.
      std::unique_lock lock(shard.mutex);
      for (auto it = shard.queues.begin(); it != shard.queues.end();) {
        auto& idle = it->second.idle;
        // Each queue holds its connections oldest first.
        while (!idle.empty() && now - idle.front().put_back >= kIdleLifetime) {
          idle.pop_front();
          ++closed;
        }
        it = idle.empty() && it->second.in_flight == 0 ? shard.queues.erase(it) : std::next(it);
      }
    }
  }
  if (closed != 0) maps.idle.fetch_sub(closed, std::memory_order_relaxed);
  return closed;
}

}  // namespace halvex::core::ipc
