/*
 * Carries typed calls over one Unix socket connection and pairs replies with callers by request
 * id, so calls can overlap and replies may come in whatever order. A call enters the waiting map,
 * its encoded frame goes through a bounded queue to the writer coroutine, and the reader coroutine
 * decodes each reply and hands it to the waiter with that id. Connecting wraps the stream in a
 * shared core, whose loops start once a shared pointer owns it; dropping the last handle ends
 * them. On top of this, the forwarding half turns a JSON method name and params into a call on a
 * fresh connection, and the reply back into JSON. Errors marked undelivered tell the caller that
 * nothing of the request was sent.
 */
#include "vantle_sdk/tarpc_client.hpp"

#include "base/asio/deadline.hpp"
#include "base/encoding.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "host/env_settings.hpp"
#include "vantle_sdk/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace halvex::vantle_sdk {

namespace asio = boost::asio;
using base::ErrorChain;
using Clock = std::chrono::steady_clock;

namespace {

// Completions come back as tuples with the error code first, so a closed queue is an ordinary
// value to test and not an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Frames waiting for the connection's writer; a caller that finds it full waits for room.
constexpr std::size_t kOutgoingFrames = 16;

std::shared_ptr<spdlog::logger> sdk_logger() {
  return base::module_logger(base::log_targets::kVantleSdk);
}

// halvex has no distributed-trace layer: no trace id, span 0, not sampled.
TraceContext own_trace() { return {}; }

// Looks the name up by the variant's index, so kRequestNames must keep the order of the Call
// alternatives.
template <class Service>
std::string_view request_name(const typename Service::Call& call) {
  return Service::kRequestNames[call.index()];
}

}  // namespace

namespace detail {

// The shared state of one client connection: the stream, the frames waiting to be written, and
// the calls waiting for their replies. The reader and the writer run on one strand, which alone
// touches the stream; the map of waiting calls has its own mutex.
template <class Service>
class ClientCore : public std::enable_shared_from_this<ClientCore<Service>> {
 public:
  using Reply = typename Service::Reply;
  using Delivery =
      asio::experimental::concurrent_channel<void(boost::system::error_code, base::Result<Reply>)>;
  using Outgoing =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  // One call waiting for its reply.
  struct Waiter {
    // Room for one result lets the loops use try_send without waiting: a reply that lands before
    // the call has begun to receive is kept until it does.
    explicit Waiter(const asio::any_io_executor& executor) : delivery(executor, 1) {}
    Delivery delivery;
  };

  // The strand is built from `stream` before the next initialiser moves it away. Members
  // initialise in declared order, so strand_ has to stay declared ahead of stream_.
  explicit ClientCore(core::ipc::IpcStream stream)
      : strand_(asio::make_strand(stream.unix_socket()->get_executor())),
        stream_(std::move(stream)),
        outgoing_(strand_, kOutgoingFrames) {}

  // Needs an owning shared_ptr already in place, since shared_from_this throws without one; that
  // rules out calling it from the constructor. Each loop holds its own reference, which keeps the
  // core alive until both have ended.
  void start() {
    asio::co_spawn(strand_, read_loop(this->shared_from_this()), asio::detached);
    asio::co_spawn(strand_, write_loop(this->shared_from_this()), asio::detached);
  }

  // Takes the next request id and a place to wait for its reply; fails once the connection is
  // known to be broken or closed, before anything of the call is sent.
  base::Result<std::pair<std::uint64_t, std::shared_ptr<Waiter>>> enlist(
      const asio::any_io_executor& executor) {
    // The check of broken_ and the insertion share one lock. Apart, the connection could break
    // between them, and the new waiter would miss the sweep in break_connection and sit there
    // until its deadline.
    std::lock_guard lock(mutex_);
    if (broken_) return ErrorChain(*broken_).undelivered();
    // Ids count up from 0 and are not reused on a connection, so a late reply to an abandoned call
    // cannot reach a newer one.
    const std::uint64_t id = next_id_++;
    auto waiter = std::make_shared<Waiter>(executor);
    // The map and the caller share the waiter, so a result can still be posted to it after either
    // side has let go.
    pending_.emplace(id, waiter);
    return std::make_pair(id, std::move(waiter));
  }

  // The call stopped waiting: it no longer gets a reply, and the server hears of it.
  void give_up(std::uint64_t id, bool tell_server) {
    // Whether the erase found anything tells who came first. If a reply or a broken connection had
    // already taken the entry, there is nothing left to cancel and no message goes out.
    bool was_waiting = false;
    {
      std::lock_guard lock(mutex_);
      was_waiting = pending_.erase(id) > 0;
    }
    if (!was_waiting || !tell_server) return;
    // The cancel names the call by the id its request carried. It takes the same queue as the
    // requests, which leaves the writer as the one place that writes to the stream.
    BinaryClientMessage<typename Service::Call> cancel{CancelRequest{own_trace(), id}};
    // Best effort: a full queue or a closed connection means the server has more pressing news.
    outgoing_.try_send(boost::system::error_code{}, encode_client_message<Service>(cancel));
  }

  // Erasing an id that is already gone does nothing, which is the usual case after a reply. The
  // entry is still present when a request was dropped before it was sent.
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  }

  // A concurrent channel may be used from several threads, so callers send to it from their own
  // executors without entering the strand.
  Outgoing& outgoing() { return outgoing_; }

  // No handle is left: write what is queued, then close the connection.
  void shut_down() {
    // The handle drops its reference as soon as this returns, so the coroutine holds one of its
    // own. Its send waits for room when the queue is full, and the frames queued earlier are
    // written before the writer sees the end mark.
    auto self = this->shared_from_this();
    asio::co_spawn(
        strand_,
        [self]() -> asio::awaitable<void> {
          // An empty frame is never a message; it tells the writer to finish.
          co_await self->outgoing_.async_send(boost::system::error_code{}, std::string(), kAsTuple);
        },
        asio::detached);
  }

 private:
  // Fails every waiting call with `error`; later calls fail with it at once.
  void break_connection(const ErrorChain& error) {
    // The waiters are swapped out under the lock and told after it is released, so posting results
    // never happens with the mutex held.
    std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mutex_);
      // The first error stays. When an undecodable frame closes the stream, for example, a write
      // that fails afterwards does not replace the real cause that later calls are given.
      if (!broken_) broken_ = error;
      waiting.swap(pending_);
    }
    for (auto& [id, waiter] : waiting) {
      // Whoever takes a waiter out of the map is the one to post its result, so each waiter gets
      // at most one and its single slot is free here.
      waiter->delivery.try_send(boost::system::error_code{}, base::Result<Reply>(error));
    }
  }

  void deliver(std::uint64_t id, base::Result<Reply> reply) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(id);
      // Happens when the call timed out or was cancelled while its reply was on the way. The
      // connection is still in step, so the frame is dropped and reading goes on.
      if (found == pending_.end()) {
        sdk_logger()->debug("tarpc reply for request {} that no call waits for; ignored", id);
        return;
      }
      waiter = std::move(found->second);
      pending_.erase(found);
    }
    waiter->delivery.try_send(boost::system::error_code{}, std::move(reply));
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<ClientCore> self) {
    FrameReader frames;
    for (;;) {
      // Three outcomes: an error, an empty optional when the peer closed the connection, or a
      // frame. The first two end the loop and fail all waiting calls, since no more replies can
      // come.
      auto frame = co_await frames.next(self->stream_);
      if (!frame) {
        self->break_connection(std::move(frame.error()).context("reading a reply failed"));
        break;
      }
      if (!*frame) {
        self->break_connection(ErrorChain::because("the connection closed before the reply"));
        break;
      }
      auto response = decode_response<Service>(**frame);
      if (!response) {
        // Nothing after an undecodable frame can be trusted to be in step.
        self->break_connection(std::move(response.error()).context("reading a reply failed"));
        self->stream_.close();
        break;
      }
      // A refusal belongs to its own call: that one gets the error, while the connection and the
      // other calls carry on.
      if (auto* refusal = std::get_if<1>(&response->outcome)) {
        self->deliver(
            response->request_id,
            ErrorChain::because(fmt::format("the server refused the call ({}): {}",
                                            server_error_kind_text(refusal->kind), refusal->text)));
      } else {
        self->deliver(response->request_id, std::move(std::get<0>(response->outcome)));
      }
    }
  }

  // Sends one frame at a time in queue order, so the bytes of two requests never mix on the
  // stream.
  static asio::awaitable<void> write_loop(std::shared_ptr<ClientCore> self) {
    for (;;) {
      auto [ec, message] = co_await self->outgoing_.async_receive(kAsTuple);
      // An error means the queue was closed; an empty text is the end mark from shut_down. Neither
      // is a failure, so break_connection is not called.
      if (ec || message.empty()) break;
      auto written = co_await write_frame(self->stream_, message);
      if (!written) {
        self->break_connection(std::move(written.error()).context("writing a request failed"));
        break;
      }
    }
    // Runs on each way out of the loop. With the queue closed, a send that is waiting or comes
    // later completes with an error, which call() reports as undelivered, where an open queue with
    // no reader would hold it until its deadline.
    self->outgoing_.close();
    self->stream_.close();
  }

  asio::strand<asio::any_io_executor> strand_;
  core::ipc::IpcStream stream_;
  Outgoing outgoing_;
  // Guards pending_, next_id_ and broken_, which calls reach from their own executors while the
  // loops run on the strand.
  std::mutex mutex_;
  // An entry leaves through exactly one of deliver, break_connection, give_up or forget.
  std::map<std::uint64_t, std::shared_ptr<Waiter>> pending_;
  std::uint64_t next_id_ = 0;
  // Once set it is not cleared: a broken client stays broken, and a new connection is needed to go
  // on.
  std::optional<ErrorChain> broken_;
};

// What client copies share; the connection closes when the last one goes.
template <class Service>
class ClientHandle {
 public:
  explicit ClientHandle(std::shared_ptr<ClientCore<Service>> core) : core_(std::move(core)) {}
  // The core's loops hold references to it, so its own count cannot show that the clients are
  // gone. This separate object counts just the clients and the calls in progress, and its end
  // stops the loops.
  ~ClientHandle() { core_->shut_down(); }
  // A copy would call shut_down on its own destruction and end the connection under the handle
  // still in use.
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  ClientCore<Service>& core() { return *core_; }

 private:
  std::shared_ptr<ClientCore<Service>> core_;
};

}  // namespace detail

namespace {

// Ends a call's stay in the waiting map however the call ends, telling the server when the call
// stopped waiting before its reply (cancelled from outside, or out of time).
template <class Service>
class WaitGuard {
 public:
  // Keeps a plain reference, so the guard must go before whatever keeps the core alive. In call()
  // the handle is declared earlier and is therefore destroyed later.
  WaitGuard(detail::ClientCore<Service>& core, std::uint64_t id) : core_(core), id_(id) {}
  // A destructor also runs when the suspended coroutine is destroyed from outside, a path no code
  // at the end of call() would see.
  ~WaitGuard() {
    if (answered_) {
      core_.forget(id_);
    } else {
      core_.give_up(id_, true);
    }
  }
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  // Means that the server need not be told. It is set on a reply, and also when the request never
  // went into the queue.
  void answered() { answered_ = true; }

 private:
  detail::ClientCore<Service>& core_;
  std::uint64_t id_;
  bool answered_ = false;
};

}  // namespace

// Enlists, queues the request, then waits for the reply, with one deadline over both waits.
// Leaving before guard.answered() sends a cancel if the call was still waiting.
template <class Service>
asio::awaitable<base::Result<typename Service::Reply>> RpcClient<Service>::call(
    Call call, Clock::time_point deadline) {
  auto handle = handle_;  // keeps the connection open for the whole call
  auto& core = handle->core();
  auto executor = co_await asio::this_coro::executor;
  // Name and index are read now because `call` is moved into the message below. The name views a
  // static table, so it stays valid.
  const std::string_view name = request_name<Service>(call);
  const std::size_t call_index = call.index();

  // Enlisting comes before sending; otherwise a quick reply could arrive with no entry to match
  // and be dropped.
  auto enlisted = core.enlist(executor);
  if (!enlisted) co_return enlisted.error();
  const auto [id, waiter] = std::move(*enlisted);
  WaitGuard<Service> guard(core, id);

  // The wire carries time left, not a point in time, since steady clocks of two processes do not
  // compare. A deadline already past is sent as zero.
  BinaryClientMessage<Call> message{BinaryRequest<Call>{
      CallContext{time_left(deadline, Clock::now()), own_trace()}, id, std::move(call)}};
  std::string encoded = encode_client_message<Service>(message);
  // Checked before queueing, so an oversized request fails alone. In the writer, a failed write
  // ends the connection for all calls.
  if (encoded.size() > kMaxFrameBytes) {
    guard.answered();
    co_return ErrorChain::because(
        fmt::format("{} request of {} bytes exceeds the frame limit of {}", name, encoded.size(),
                    kMaxFrameBytes))
        .undelivered();
  }
  sdk_logger()->debug("tarpc call {} (request {})", name, id);

  auto send = core.outgoing().async_send(boost::system::error_code{}, std::move(encoded), kAsTuple);
  // Waiting for room in a full queue uses up the same deadline as waiting for the reply.
  auto sent = co_await base::with_deadline(std::move(send), deadline);
  if (!sent) co_return ErrorChain::because("deadline has elapsed");
  if (std::get<0>(*sent)) {
    // The writer had ended: the request never went into its queue.
    guard.answered();
    co_return ErrorChain::because("the connection closed before the reply").undelivered();
  }

  auto receive = waiter->delivery.async_receive(kAsTuple);
  auto outcome = co_await base::with_deadline(std::move(receive), deadline);
  // The guard is still unanswered here, so its destructor takes the call off the map and tries to
  // send the cancel.
  if (!outcome) co_return ErrorChain::because("deadline has elapsed");
  auto& [ec, reply] = *outcome;
  if (ec) co_return ErrorChain::because("the call was given up before its reply");
  // Set before the reply is looked at: a refusal or a reply of the wrong kind is an answer too,
  // and leaves nothing to cancel.
  guard.answered();
  if (!reply) co_return std::move(reply.error());
  // Call and reply alternatives share their indexes. A version call has index 2; a reply of index
  // 0 gives "the reply to HealthRpc.version is the reply of HealthRpc.health_check". Past this
  // check, std::get for the matching type cannot throw.
  if (reply->index() != call_index) {
    co_return ErrorChain::because(fmt::format("the reply to {} is the reply of {}", name,
                                              Service::kRequestNames[reply->index()]));
  }
  co_return std::move(*reply);
}

// The body of call() is in this source file, so other files link against these instantiations. A
// new service needs its own line here.
template class RpcClient<HealthRpc>;
template class RpcClient<DiscoveryRpc>;
template class RpcClient<SecurityRpc>;

namespace {

// Narrows the reply variant to the one type expected. std::get would throw on another alternative,
// so the reply has to come from call(), which has matched it to the request.
template <class Reply, class Variant>
base::Result<Reply> take_reply(base::Result<Variant> reply) {
  if (!reply) return std::move(reply.error());
  return std::move(std::get<Reply>(*reply));
}

template <class Service>
asio::awaitable<base::Result<RpcClient<Service>>> connect_client(types::TransportEndpoint endpoint,
                                                                 Clock::time_point deadline) {
  // Copied out before `endpoint` is moved, for the error text below. std::get throws when the
  // endpoint is not a Unix socket, so callers must pass one.
  const std::string path = std::get<types::UnixSocket>(endpoint.address).path;
  // A listener whose backlog stays full is retried only until the calls' own deadline.
  auto stream = co_await core::ipc::connect_with_timeout(
      base::time_left(deadline, std::chrono::nanoseconds::max()), std::move(endpoint));
  if (!stream) {
    co_return std::move(stream.error())
        .context(fmt::format("Failed to connect to tarpc socket: {}", path))
        .undelivered();
  }
  // The loops start before the client is handed out, so its first call already has a writer and a
  // reader.
  auto core = std::make_shared<detail::ClientCore<Service>>(std::move(*stream));
  core->start();
  co_return RpcClient<Service>(std::make_shared<detail::ClientHandle<Service>>(std::move(core)));
}

}  // namespace

// The three health methods follow one pattern: send the call whose index matches the reply, then
// narrow the variant to its record.
asio::awaitable<base::Result<HealthCheckReply>> HealthClient::health_check(
    Clock::time_point deadline) {
  auto reply = co_await client_.call(HealthCheckCall{}, deadline);
  co_return take_reply<HealthCheckReply>(std::move(reply));
}

asio::awaitable<base::Result<HealthMetricsReply>> HealthClient::health_metrics(
    Clock::time_point deadline) {
  auto reply = co_await client_.call(HealthMetricsCall{}, deadline);
  co_return take_reply<HealthMetricsReply>(std::move(reply));
}

asio::awaitable<base::Result<VersionReply>> HealthClient::version(Clock::time_point deadline) {
  auto reply = co_await client_.call(VersionCall{}, deadline);
  co_return take_reply<VersionReply>(std::move(reply));
}

asio::awaitable<base::Result<HealthClient>> connect_health_client(std::string path,
                                                                  Clock::time_point deadline) {
  // Not a coroutine itself: it passes the endpoint by value into the other overload, whose frame
  // then owns it.
  return connect_health_client(types::TransportEndpoint(types::UnixSocket{std::move(path)}),
                               deadline);
}

asio::awaitable<base::Result<HealthClient>> connect_health_client(types::TransportEndpoint endpoint,
                                                                  Clock::time_point deadline) {
  auto client = co_await connect_client<HealthRpc>(std::move(endpoint), deadline);
  if (!client) co_return std::move(client.error());
  co_return HealthClient(std::move(*client));
}

asio::awaitable<base::Result<DiscoveryClient>> connect_discovery_client(
    std::string path, Clock::time_point deadline) {
  types::TransportEndpoint endpoint(types::UnixSocket{std::move(path)});  // g++12 temps
  co_return co_await connect_client<DiscoveryRpc>(std::move(endpoint), deadline);
}

asio::awaitable<base::Result<SecurityClient>> connect_security_client(std::string path,
                                                                      Clock::time_point deadline) {
  types::TransportEndpoint endpoint(types::UnixSocket{std::move(path)});  // g++12 temps
  co_return co_await connect_client<SecurityRpc>(std::move(endpoint), deadline);
}

// ---- naming and parameters ----------------------------------------------------------------

std::string tarpc_socket_path(const std::filesystem::path& jsonrpc_socket) {
  // "/run/a.sock" becomes "/run/a.tarpc.sock", and "/run/a", without the suffix, becomes
  // "/run/a.tarpc".
  std::string text = base::utf8_lossy(jsonrpc_socket.native());
  constexpr std::string_view kSock = ".sock";
  if (text.size() >= kSock.size() && text.ends_with(kSock)) {
    text.resize(text.size() - kSock.size());
    text += ".tarpc.sock";
  } else {
    text += ".tarpc";
  }
  return text;
}

// Takes bytes as base64 text or as an array of numbers. Params that are not an object count as
// lacking the member; a member that is present but null gets the type error at the end.
base::Result<std::vector<std::uint8_t>> param_bytes(const boost::json::value& params,
                                                    std::string_view name) {
  const auto* object = params.if_object();
  const auto* member = object ? object->if_contains(name) : nullptr;
  if (!member) return ErrorChain::because(fmt::format("missing param: {}", name));
  if (const auto* text = member->if_string()) {
    auto bytes = base::base64_decode(*text);
    if (!bytes) return ErrorChain::because(bytes.error().message);
    return std::move(*bytes);
  }
  if (const auto* array = member->if_array()) {
    std::vector<std::uint8_t> bytes;
    for (const auto& element : *array) {
      // Elements that give no whole count are skipped, so the result can be shorter than the
      // array. Counts keep their low eight bits: 258 becomes 2. An empty array gives empty bytes,
      // not an error.
      if (const auto byte = json::whole_count(&element)) {
        bytes.push_back(static_cast<std::uint8_t>(*byte & 0xFF));
      }
    }
    return bytes;
  }
  return ErrorChain::because(fmt::format("param {} must be base64 string or byte array", name));
}

// ---- forwarding ---------------------------------------------------------------------------

namespace {

enum class TarpcService { Health, Discovery, Security };

// Health names must match in full, while the other two services match by prefix. So "health.other"
// has no mapping, but "discovery.other" is classified as Discovery and refused later by
// discovery_call.
std::optional<TarpcService> classify(std::string_view method) {
  if (method == "health.check" || method == "health_check" || method == "health.metrics" ||
      method == "health_metrics" || method == "health.version" || method == "version") {
    return TarpcService::Health;
  }
  if (method.starts_with("discovery.") || method.starts_with("discovery_")) {
    return TarpcService::Discovery;
  }
  if (method.starts_with("security.") || method.starts_with("security_")) {
    return TarpcService::Security;
  }
  return std::nullopt;
}

// The method name without its service word and separator: "discovery.register" -> "register".
std::string_view call_word(std::string_view method, std::string_view service) {
  // The method must hold the service word and a separator, as classify has ensured; substr throws
  // on a shorter text. For "discovery" it skips 10 characters, whether the separator is a dot or
  // an underscore.
  return method.substr(service.size() + 1);
}

// A text argument: the member's text when the params hold one under `name`, else empty.
std::string text_param(const boost::json::value& params, std::string_view name) {
  // A missing member and one of another type both give empty text, so the call is still sent,
  // unlike with param_bytes, which fails.
  const auto* object = params.if_object();
  const auto* member = object ? object->if_contains(name) : nullptr;
  if (member && member->is_string()) return std::string(member->get_string());
  return {};
}

asio::awaitable<base::Result<boost::json::value>> forward_health(std::string path,
                                                                 std::string method,
                                                                 Clock::time_point deadline) {
  // Each forwarded request opens its own connection, which closes when `client` goes out of scope.
  // The parameters are held by value because they must outlive the suspensions.
  auto client = co_await connect_health_client(std::move(path), deadline);
  if (!client) co_return std::move(client.error()).context("tarpc health connect failed");
  if (method == "health.check" || method == "health_check") {
    auto reply = co_await client->health_check(deadline);
    if (!reply) co_return std::move(reply.error()).context("tarpc health_check failed");
    co_return to_json_value(*reply);
  }
  if (method == "health.metrics" || method == "health_metrics") {
    auto reply = co_await client->health_metrics(deadline);
    if (!reply) co_return std::move(reply.error()).context("tarpc health_metrics failed");
    co_return to_json_value(*reply);
  }
  // No test is needed: of the names classify accepts for health, just "health.version" and
  // "version" are left.
  auto reply = co_await client->version(deadline);
  if (!reply) co_return std::move(reply.error()).context("tarpc version failed");
  co_return to_json_value(*reply);
}

// A call as the binary RPC carries it, with the words its failure is told in.
template <class Call>
struct Prepared {
  Call call;
  // A view, so it must point at text that outlives the call; the literals used below do.
  std::string_view failure;
};

// The discovery call `method` names, made from `params`; fails when the binary RPC cannot carry
// it.
base::Result<Prepared<DiscoveryRpc::Call>> discovery_call(std::string_view method,
                                                          const boost::json::value& params) {
  const std::string_view word = call_word(method, "discovery");
  if (word == "discover") {
    return Prepared<DiscoveryRpc::Call>{DiscoverCall{text_param(params, "capability")},
                                        "tarpc discovery failed"};
  }
  if (word == "discover_all") {
    return Prepared<DiscoveryRpc::Call>{DiscoverAllCall{}, "tarpc discovery failed"};
  }
  if (word == "register") {
    // The registration is read from the whole params value, not from a member of it.
    auto registration = types::read_service_registration(params);
    if (!registration) {
      return ErrorChain::from_json(registration.error().message).context("invalid registration");
    }
    return Prepared<DiscoveryRpc::Call>{RegisterCall{std::move(*registration)},
                                        "tarpc register failed"};
  }
  if (word == "unregister") {
    return Prepared<DiscoveryRpc::Call>{UnregisterCall{text_param(params, "vantle_id")},
                                        "tarpc unregister failed"};
  }
  if (word == "protocols") {
    return Prepared<DiscoveryRpc::Call>{ProtocolsCall{}, "tarpc discovery failed"};
  }
  return ErrorChain::because(fmt::format("unknown discovery method: {}", method));
}

// The security call `method` names, made from `params`; fails when the binary RPC cannot carry it.
base::Result<Prepared<SecurityRpc::Call>> security_call(std::string_view method,
                                                        const boost::json::value& params) {
  const std::string_view word = call_word(method, "security");
  if (word == "sign") {
    auto data = param_bytes(params, "data");
    if (!data) return std::move(data.error());
    return Prepared<SecurityRpc::Call>{SignCall{std::move(*data)}, "tarpc security.sign failed"};
  }
  if (word == "verify") {
    VerifyCall verify;
    // The members are read in this order and the first bad one ends the loop, so its error is the
    // one reported.
    for (auto [name, target] :
         {std::pair{"data", &verify.data}, std::pair{"signature", &verify.signature},
          std::pair{"public_key", &verify.public_key}}) {
      auto bytes = param_bytes(params, name);
      if (!bytes) return std::move(bytes.error());
      *target = std::move(*bytes);
    }
    return Prepared<SecurityRpc::Call>{std::move(verify), "tarpc security.verify failed"};
  }
  if (word == "get_jwt_secret") {
    return Prepared<SecurityRpc::Call>{GetJwtSecretCall{text_param(params, "service_name")},
                                       "tarpc get_jwt_secret failed"};
  }
  if (word == "verify_lineage") {
    return Prepared<SecurityRpc::Call>{VerifyLineageCall{text_param(params, "vantle_id")},
                                       "tarpc verify_lineage failed"};
  }
  return ErrorChain::because(fmt::format("unknown security method: {}", method));
}

// The call is made before anything of it is sent: one the binary RPC cannot carry is refused
// with nothing of it sent, and JSON-RPC may still carry it.
asio::awaitable<base::Result<boost::json::value>> forward_discovery(std::string path,
                                                                    std::string method,
                                                                    boost::json::value params,
                                                                    Clock::time_point deadline) {
  auto client = co_await connect_discovery_client(std::move(path), deadline);
  if (!client) co_return std::move(client.error()).context("tarpc discovery connect failed");
  auto prepared = discovery_call(method, params);
  // Marked undelivered even though a connection was opened, because no request went into its
  // queue.
  if (!prepared) co_return std::move(prepared.error()).undelivered();
  auto reply = co_await client->call(std::move(prepared->call), deadline);
  if (!reply) co_return std::move(reply.error()).context(std::string(prepared->failure));
  // Records that just wrap a list or a flag are unwrapped, so discover gives a bare JSON array and
  // unregister a bare boolean. The other replies become what their own writer makes of them.
  co_return std::visit(
      [](const auto& r) -> boost::json::value {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DiscoverReply> || std::is_same_v<R, DiscoverAllReply> ||
                      std::is_same_v<R, ProtocolsReply>) {
          return to_json_value(r.services);
        } else if constexpr (std::is_same_v<R, UnregisterReply>) {
          return boost::json::value(r.removed);
        } else {
          return to_json_value(r);
        }
      },
      *reply);
}

asio::awaitable<base::Result<boost::json::value>> forward_security(std::string path,
                                                                   std::string method,
                                                                   boost::json::value params,
                                                                   Clock::time_point deadline) {
  auto client = co_await connect_security_client(std::move(path), deadline);
  if (!client) co_return std::move(client.error()).context("tarpc security connect failed");
  auto prepared = security_call(method, params);
  if (!prepared) co_return std::move(prepared.error()).undelivered();
  auto reply = co_await client->call(std::move(prepared->call), deadline);
  if (!reply) co_return std::move(reply.error()).context(std::string(prepared->failure));
  co_return std::visit(
      [](const auto& r) -> boost::json::value {
        using R = std::decay_t<decltype(r)>;
        // verify gives a bare boolean; the other security replies go through their own writers.
        if constexpr (std::is_same_v<R, VerifyReply>) {
          return boost::json::value(r.valid);
        } else {
          return to_json_value(r);
        }
      },
      *reply);
}

}  // namespace

asio::awaitable<base::Result<boost::json::value>> forward_via_tarpc(std::string jsonrpc_socket,
                                                                    std::string method,
                                                                    boost::json::value params) {
  std::string path = tarpc_socket_path(jsonrpc_socket);
  std::error_code missing;
  // This overload reports trouble through the error code and returns false, so a path that cannot
  // be examined counts as not found instead of throwing.
  if (!std::filesystem::exists(path, missing)) {
    co_return ErrorChain::because(fmt::format("tarpc socket not found: {}", path)).undelivered();
  }
  // One deadline from before the connect to the last byte of the reply.
  const Clock::time_point deadline =
      Clock::now() +
      std::min<Clock::duration>(kForwardDeadline, host::peer_wait_limits_from_env().tarpc_call);
  // Comes after the socket check, so an unmapped method with no socket present is reported as a
  // missing socket. Both errors are marked undelivered.
  const auto service = classify(method);
  if (!service) {
    co_return ErrorChain::because(
        fmt::format("method {} has no tarpc mapping, use JSON-RPC", method))
        .undelivered();
  }
  switch (*service) {
    case TarpcService::Health:
      co_return co_await forward_health(std::move(path), std::move(method), deadline);
    case TarpcService::Discovery:
      co_return co_await forward_discovery(std::move(path), std::move(method), std::move(params),
                                           deadline);
    case TarpcService::Security:
      co_return co_await forward_security(std::move(path), std::move(method), std::move(params),
                                          deadline);
  }
  // The cases above cover the whole enumeration; this line keeps the coroutine from running off
  // its end without a result, which would be undefined behaviour.
  co_return ErrorChain::because("unreachable tarpc service");
}

}  // namespace halvex::vantle_sdk
