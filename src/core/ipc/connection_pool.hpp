#pragma once

// A pool of idle connections per provider endpoint, so that forwarded calls usually skip the
// connect. Connections that began with the kavrel connection signal are kept apart from plain
// ones: a caller always gets a connection of the kind it asks for.
//
// A request is never delivered twice. A pooled connection that turns out to be dead before the
// request left (the peer had closed it, or the write failed before the stream took a single
// byte) is replaced by one fresh connection; once any byte of the request has been taken, a
// failure is the caller's, since the provider may already be acting on it.

#include "base/asio/deadline.hpp"
#include "base/error_chain.hpp"
#include "base/json/relay.hpp"
#include "core/ipc/connection.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::core::ipc {

// A provider's response to a pooled call. The result is kept as the text it came in when that
// text can be written on as it stands, which spares a relayed answer its document.
struct PooledResponse {
  std::optional<json::Relayed> result;  // left out when absent
  std::optional<types::JsonRpcError> error;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Idle connections kept per endpoint and kind on each event loop; putting back one more closes
  // the oldest.
  static constexpr std::size_t kMaxIdlePerKey = 4;
  // In a pool whose idle limit follows the load, the limit is the most calls that were in flight
  // at once to that endpoint on that loop lately, at least kMaxIdlePerKey and at most this.
  static constexpr std::size_t kMaxIdleFollowingLoad = 256;
  // A connection idle this long or longer is closed when next met instead of being used, or by
  // the sweep, whichever comes first.
  static constexpr std::chrono::seconds kIdleLifetime{30};
  // Idle connections one event loop keeps over all its endpoints and both kinds: enough for four
  // providers at kMaxIdleFollowingLoad, and a bound on the descriptors that clients can leave
  // the pool holding by calling many endpoints once.
  static constexpr std::size_t kMaxIdlePerLoop = 1'024;
  // How often each loop's sweep closes the connections idle for kIdleLifetime, so that an
  // endpoint never called again does not keep its connections open.
  static constexpr std::chrono::seconds kSweepPeriod{10};

  using Clock = std::chrono::steady_clock;
  // Where the pool reads the monotonic time; tests drive it by hand.
  using Now = std::function<Clock::time_point()>;

  // Which map a connection belongs to.
  enum class Signal { Plain, Kavrel };

  // How many idle connections a pool keeps.
  enum class IdleLimit {
    // kMaxIdlePerKey per endpoint, kind and loop.
    Fixed,
    // As many as calls were in flight at once lately (see kMaxIdleFollowingLoad), so that a
    // steady load finds a connection for every call it has in flight and opens none.
    FollowsLoad,
  };

  static std::shared_ptr<ConnectionPool> create(IdleLimit limit = IdleLimit::Fixed);
  // `max_idle_per_loop` (at least 1) stands for kMaxIdlePerLoop.
  static std::shared_ptr<ConnectionPool> create(Now now, IdleLimit limit = IdleLimit::Fixed,
                                                std::size_t max_idle_per_loop = kMaxIdlePerLoop);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Sends the request line `request_text` (serialize_request's, without its newline) to
  // `endpoint` on a pooled connection when one is idle, else on a fresh one, and puts the
  // connection back after a complete exchange. The pool must outlive the call, as the router
  // that holds it outlives its forwards: the call holds no count of the pool, which every loop
  // would change on every call. No time limit of its own: an abandoned call closes the
  // connection it held.
  // Errors:
  //   "Failed to connect to {endpoint}: {error}" the fresh connect failed
  //   the I/O error                              writing or reading failed
  //   "Connection closed by peer"                the peer closed before answering
  //   "Failed to parse response: {error}"        the answer is not one JSON-RPC response
  // A response carrying a JSON-RPC error object is a successful exchange.
  boost::asio::awaitable<base::Result<PooledResponse>> call(types::TransportEndpoint endpoint,
                                                            std::string request_text,
                                                            bool kavrel_signal);

  // As call, bounded by `deadline`, which the caller keeps in its frame: when it passes, the
  // connection the call waits on is closed, which ends the call at once with a failure, and a
  // fresh connect still under way is cancelled. A connection cut off so never goes back to the
  // idle list, so an answer that comes after the deadline is read by nobody. Whatever the call
  // answers once the deadline has passed, the caller takes the deadline's outcome.
  boost::asio::awaitable<base::Result<PooledResponse>> call(types::TransportEndpoint endpoint,
                                                            std::string request_text,
                                                            bool kavrel_signal,
                                                            base::FrameDeadline& deadline);

  // The exchange of `call`, the request already written as text: the reply line as it came. The
  // connection goes back to the pool when the line is not empty. Failures carry the step that
  // failed; a failed connect is "Failed to connect to {endpoint}: {error}". The pool must exist
  // when the exchange starts; from then on the exchange keeps it alive, since a deadline may
  // leave it running after its caller has gone (call_provider).
  boost::asio::awaitable<ExchangeResult> exchange(types::TransportEndpoint endpoint,
                                                  std::string_view request_text,
                                                  bool kavrel_signal);

  // Idle connections of both maps together, including expired ones not yet met.
  std::size_t idle_count() const;

  // The sweep of the loop this runs on: closes its idle connections that have been idle for
  // kIdleLifetime, whatever their endpoint, and drops the endpoints left with nothing; returns
  // how many it closed. Each loop's own sweep task calls it every kSweepPeriod, off the calls'
  // path: a call never waits for it but on the lock of one shard while that shard is swept.
  std::size_t close_expired();

  // Closes every idle connection (a server that stops leaves none open behind it).
  void close_idle();

 private:
  ConnectionPool(Now now, IdleLimit limit, std::size_t max_idle_per_loop);

  // An endpoint's key with its hash, worked out once for a call, which finds its shard and its
  // entry there by it four times.
  struct Key {
    explicit Key(std::string key);
    std::string text;
    std::size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
    std::size_t operator()(const Key& key) const { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const Key& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const Key& b) const { return a == b.text; }
  };

  struct IdleConnection {
    IdleConnection(IpcStream&& idle, Clock::time_point at)
        : stream(std::move(idle)), put_back(at) {}
    IpcStream stream;
    Clock::time_point put_back;
  };

  // One endpoint and kind on one loop: its idle connections, the calls in flight to it, and the
  // most that were in flight at once in this window of kIdleLifetime and in the one before it
  // (so the limit falls again once a burst is over).
  struct Endpoint {
    std::deque<IdleConnection> idle;
    std::size_t in_flight = 0;
    std::size_t window_peak = 0;
    std::size_t previous_peak = 0;
    Clock::time_point window_start{};
  };

  // Each event loop keeps idle connections of its own: a connection's I/O belongs to the loop
  // that opened it, so a call takes and puts back only on the loop it runs on, and the idle
  // limit holds per loop. Within a loop's maps, keys are spread over shards, each under its own
  // lock (uncontended on a loop; shared by every thread off the runtime, as in tests).
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Endpoint, KeyHash, KeyEqual> queues;
    // The entry under `key`, made when there is none.
    Endpoint& entry(const Key& key);
  };
  using Map = std::array<Shard, kShards>;
  struct LoopMaps {
    Map plain;
    Map kavrel;
    // The idle connections of both maps, against max_idle_per_loop_. Written by the loop's own
    // calls, so its line stays with that loop.
    alignas(64) std::atomic<std::size_t> idle{0};
  };

  // The maps of the loop this runs on.
  LoopMaps& loop_maps();
  static Map& map_of(LoopMaps& maps, Signal map);
  Map& map_for(Signal map) { return map_of(loop_maps(), map); }
  static Shard& shard_for(Map& map, const Key& key);

  // Counts a call in flight to `key`, started at `now`, until the returned guard goes, an
  // abandoned call's too.
  class InFlight;
  InFlight start_call(Signal map, const Key& key, Clock::time_point now);
  std::size_t idle_limit(const Endpoint& endpoint, Clock::time_point now) const;

  // The oldest idle connection under `key` that is still fresh at `now`; older ones met on the
  // way are closed.
  std::optional<IpcStream> take_idle(Signal map, const Key& key, Clock::time_point now);

  // Puts `stream` back as the newest idle connection under `key`.
  void put_idle(Signal map, const Key& key, IpcStream&& stream);

  // The one exchange under `call` and `exchange`: `Reading` holds the request's text and makes
  // the caller's answer of the reply line or of the failure. `deadline`, when given, bounds it.
  template <class Reading>
  boost::asio::awaitable<typename Reading::Answer> exchange_with(types::TransportEndpoint endpoint,
                                                                 bool kavrel_signal,
                                                                 Reading reading,
                                                                 base::FrameDeadline* deadline);

  Now now_;
  IdleLimit limit_;
  std::size_t max_idle_per_loop_;
  std::vector<std::unique_ptr<LoopMaps>> loops_;
};

}  // namespace halvex::core::ipc
