#include "servers/api/websocket.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/version.hpp"
#include "servers/api/event_json.hpp"
#include "servers/api/internal/preread_socket.hpp"
#include "servers/api/internal/ws_session.hpp"
#include "types/jsonrpc.hpp"

#include <openssl/evp.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

namespace halvex::api {
namespace ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using WsStream = beast::websocket::stream<internal::PrereadSocket>;

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// The WebSocket layer's own limit on its opening and closing handshakes.
constexpr std::chrono::seconds kHandshakeLimit{30};

std::shared_ptr<spdlog::logger> session_log() {
  return base::module_logger(base::log_targets::kApiWebsocket);
}
std::shared_ptr<spdlog::logger> forwarder_log() {
  return base::module_logger(base::log_targets::kApi);
}

std::string write_response(boost::json::value id, std::optional<boost::json::value> result,
                           std::optional<types::JsonRpcError> error,
                           const std::optional<std::string>& id_text = std::nullopt) {
  types::JsonRpcResponse response;
  response.result = std::move(result);
  response.error = std::move(error);
  response.id = std::move(id);
  return response.serialize(id_text);
}

boost::json::value subscribe(const std::optional<boost::json::value>& params,
                             Subscriptions& subscriptions, bool& refused) {
  // The filter is read only to warn of params that are none; nothing selects by it, so nothing
  // of it is kept.
  if (params) {
    if (auto read = read_subscription_filter(*params); !read) {
      session_log()->warn("JSON parse fallback: {}", read.error().message);
    }
  }
  auto id = subscriptions.add();
  if (!id) {
    refused = true;
    return nullptr;
  }
  return boost::json::object{{"subscription_id", *id}, {"success", true}};
}

boost::json::value unsubscribe(const std::optional<boost::json::value>& params,
                               Subscriptions& subscriptions) {
  std::string id;
  if (params && params->is_object()) {
    const auto* member = params->get_object().if_contains("subscription_id");
    if (member && member->is_string()) id = std::string(member->get_string());
  }
  const bool removed = subscriptions.remove(id);
  return boost::json::object{{"subscription_id", id}, {"success", removed}};
}

boost::json::value list_subscriptions(const Subscriptions& subscriptions) {
  const auto ids = subscriptions.ids();
  boost::json::array list = json::text_array(ids);
  return boost::json::object{{"count", ids.size()}, {"subscriptions", std::move(list)}};
}

// Closes the session's socket, which ends whatever waits on it.
void close_socket(void* stream) noexcept {
  boost::system::error_code ignored;
  beast::get_lowest_layer(*static_cast<WsStream*>(stream)).close(ignored);
}

// What a message's deadline looks at when it passes: the session's socket, closed unless the
// client holds a subscription.
struct IdleWatch {
  WsStream& stream;
  const Subscriptions& subscriptions;
};

void close_unless_subscribed(void* watch) noexcept {
  auto& idle = *static_cast<IdleWatch*>(watch);
  if (idle.subscriptions.empty()) close_socket(&idle.stream);
}

// Writes `text` as one message within `limit`: a client that does not take it in time has its
// connection closed, which ends the session.
asio::awaitable<boost::system::error_code> write_message(WsStream& stream, std::string_view text,
                                                         std::chrono::milliseconds limit) {
  base::FrameDeadline deadline(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::now() + limit);
  deadline.cut_off_by(&close_socket, &stream);
  stream.text(true);
  auto [error, written] = co_await stream.async_write(asio::buffer(text), kTupleAwaitable);
  deadline.clear_cut_off();
  if (deadline.passed()) co_return asio::error::timed_out;
  co_return error;
}

// The client's messages, one at a time: each text goes to the inbox, and the next read starts
// only once the session has answered it (`answered`), so a client holds at most one message in
// the server besides the one being read. Other messages are dropped here; pings are answered by
// the stream itself. Each message must come whole within `idle_limit` of the wait for it, or the
// connection is closed, unless the client holds a subscription then: a subscriber is served for
// as long as it reads what it is sent. Ends with the client's stream.
asio::awaitable<void> read_client(
    WsStream& stream, SessionInbox& inbox, const Subscriptions& subscriptions,
    asio::experimental::channel<void(boost::system::error_code)>& answered,
    std::chrono::milliseconds idle_limit) {
  const auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  IdleWatch idle{stream, subscriptions};
  for (;;) {
    base::FrameDeadline deadline(executor, std::chrono::steady_clock::now() + idle_limit);
    deadline.cut_off_by(&close_unless_subscribed, &idle);
    auto [error, size] = co_await stream.async_read(buffer, kTupleAwaitable);
    deadline.clear_cut_off();
    if (error) co_return;
    if (!stream.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    SessionInput input{SessionInput::Kind::ClientText, beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    auto [send_error] =
        co_await inbox.async_send(boost::system::error_code{}, std::move(input), kTupleAwaitable);
    if (send_error) co_return;
    auto [answer_error] = co_await answered.async_receive(kTupleAwaitable);
    if (answer_error) co_return;
  }
}

// The session's main loop: everything the client gets is written here, one message at a time,
// in the order its cause arrived.
asio::awaitable<void> serve_inbox(
    WsStream& stream, SessionInbox& inbox, Subscriptions& subscriptions,
    asio::experimental::channel<void(boost::system::error_code)>& answered,
    std::chrono::milliseconds write_limit) {
  for (;;) {
    auto [error, input] = co_await inbox.async_receive(kTupleAwaitable);
    if (error || input.kind == SessionInput::Kind::ForwarderEnded) co_return;
    if (input.kind == SessionInput::Kind::ClientText) {
      const auto response = handle_request_text(input.text, subscriptions);
      // A response that cannot be sent is let go; a broken stream ends the reader soon enough,
      // and one that was not taken in time has been closed already.
      co_await write_message(stream, response, write_limit);
      answered.try_send(boost::system::error_code{});
      continue;
    }
    auto write_error = co_await write_message(stream, input.text, write_limit);
    if (write_error) co_return;
  }
}

// One session on an upgraded stream, to its end, within `limits` on its client. It sends no
// close frame of its own.
asio::awaitable<void> run_websocket_session(WsStream& stream, ApiStateHandle state,
                                            host::ClientWaitLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  const auto greeting = greeting_text();
  auto greeting_error = co_await write_message(stream, greeting, limits.reply_write);
  if (greeting_error) co_return;

  auto subscriptions = std::make_shared<Subscriptions>();
  auto inbox = std::make_shared<SessionInbox>(executor, kInboxCapacity);
  asio::experimental::channel<void(boost::system::error_code)> answered(executor, 1);

  // The forwarder holds only shared values, so it may finish after the session; the signal that
  // stops it lives as long as its completion handler.
  auto forwarder_stop = std::make_shared<asio::cancellation_signal>();
  auto forwarder = forward_graph_events(state->event_broadcaster.subscribe(), subscriptions, inbox);
  auto forwarder_done = [forwarder_stop](std::exception_ptr) {};
  asio::co_spawn(executor, std::move(forwarder),
                 asio::bind_cancellation_slot(forwarder_stop->slot(), std::move(forwarder_done)));

  auto serving = serve_inbox(stream, *inbox, *subscriptions, answered, limits.reply_write);
  auto reading = read_client(stream, *inbox, *subscriptions, answered, limits.api_request);
  co_await base::race_against(std::move(serving), std::move(reading));

  forwarder_stop->emit(asio::cancellation_type::terminal);
  inbox->cancel();
  inbox->close();
}

// The request as the WebSocket layer wants it for its handshake.
beast::http::request<beast::http::string_body> beast_request(const HttpRequest& request) {
  beast::http::request<beast::http::string_body> out;
  out.method_string(request.method);
  out.target(request.target);
  out.version(request.version == HttpVersion::Http10 ? 10 : 11);
  for (const auto& header : request.headers) out.insert(header.name, header.value);
  return out;
}

class SessionUpgrade final : public ConnectionUpgrade {
 public:
  explicit SessionUpgrade(ApiStateHandle state) : state_(std::move(state)) {}

  asio::awaitable<void> run(asio::ip::tcp::socket socket, std::string buffered, HttpRequest request,
                            std::vector<HttpHeader> response_headers,
                            host::ClientWaitLimits limits) override {
    // What the client sent behind its request is read first, as the session's first frames.
    WsStream stream(std::move(socket), std::move(buffered));
    stream.read_message_max(kMessageLimit);
    stream.write_buffer_bytes(kWriteBufferBytes);
    // The session bounds its own waits on the client (run_websocket_session); the layer's idle
    // limit, which any byte from the client renews, stays off.
    stream.set_option(beast::websocket::stream_base::timeout{
        kHandshakeLimit, beast::websocket::stream_base::none(), false});
    // The 101 carries the headers the router's layers gave it, beside the handshake's own.
    auto decorate = [headers = std::move(response_headers)](beast::websocket::response_type& res) {
      res.erase(beast::http::field::server);
      for (const auto& header : headers) {
        const auto& name = header.name;
        if (boost::iequals(name, "upgrade") || boost::iequals(name, "connection") ||
            boost::iequals(name, "sec-websocket-accept")) {
          continue;
        }
        res.insert(name, header.value);
      }
    };
    stream.set_option(beast::websocket::stream_base::decorator(std::move(decorate)));
    const auto handshake_request = beast_request(request);
    auto [error] = co_await stream.async_accept(handshake_request, kTupleAwaitable);
    if (error) co_return;
    auto session = run_websocket_session(stream, state_, limits);  // g++12 temps
    co_await std::move(session);
  }

 private:
  ApiStateHandle state_;
};

bool header_includes(const HttpRequest& request, std::string_view name, std::string_view token) {
  const auto value = request.header(name);
  return value && boost::icontains(*value, token);
}

}  // namespace

json::Decoded<SubscriptionFilter> read_subscription_filter(const boost::json::value& params) {
  static const json::RecordShape shape{
      "struct SubscriptionFilter", {"graph_id", "event_types", "node_filter"}, 0};
  auto fields = json::record_fields(params, shape);
  if (!fields) return fields.error();
  SubscriptionFilter filter;
  if (const auto* value = fields->optional(0)) {
    auto read = json::get_string(*value);
    if (!read) return read.error();
    filter.graph_id = std::move(*read);
  }
  if (const auto* value = fields->optional(1)) {
    auto read = json::get_string_list(*value);
    if (!read) return read.error();
    filter.event_types = std::move(*read);
  }
  if (const auto* value = fields->optional(2)) {
    auto read = json::get_string(*value);
    if (!read) return read.error();
    filter.node_filter = std::move(*read);
  }
  return filter;
}

namespace {

constexpr std::string_view kIdPrefix = "sub_";

std::string id_text(std::uint64_t number) {
  return std::string(kIdPrefix) + std::to_string(number);
}

// The number of an id this session could have made; none for any other text.
std::optional<std::uint64_t> id_number(std::string_view id) {
  if (!id.starts_with(kIdPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kIdPrefix.size());
  if (digits.empty() || digits.front() == '0' || digits.size() > 20) return std::nullopt;
  std::uint64_t number = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return std::nullopt;
    number = number * 10 + value;
  }
  return number;
}

}  // namespace

std::optional<std::string> Subscriptions::add() {
  return table_.write([&](auto& table) -> std::optional<std::string> {
    if (table.size() >= kMaxSubscriptions) return std::nullopt;
    const std::uint64_t number = next_.fetch_add(1);
    table.push_back(number);
    return id_text(number);
  });
}

bool Subscriptions::remove(std::string_view id) {
  const auto number = id_number(id);
  if (!number) return false;
  return table_.write([&](auto& table) {
    const auto found = std::lower_bound(table.begin(), table.end(), *number);
    if (found == table.end() || *found != *number) return false;
    table.erase(found);
    return true;
  });
}

std::vector<std::string> Subscriptions::ids() const {
  std::vector<std::string> ids = table_.read([](const auto& table) {
    std::vector<std::string> texts;
    texts.reserve(table.size());
    for (const std::uint64_t number : table) texts.push_back(id_text(number));
    return texts;
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool Subscriptions::empty() const {
  return table_.read([](const auto& table) { return table.empty(); });
}

std::size_t Subscriptions::held_bytes() const {
  return table_.read([](const auto& table) { return table.capacity() * sizeof(std::uint64_t); });
}

std::string greeting_text() {
  std::string out = R"({"jsonrpc":"2.0","method":"connection.established","params":)";
  out.append(
      R"j({"message":"Connected to halvex Graph Event Stream (JSON-RPC 2.0)",)j"
      R"("supported_methods":["events.subscribe","events.unsubscribe","events.list_subscriptions"],)"
      R"("version":")");
  out.append(base::kProgramVersion);
  out.append(R"("}})");
  return out;
}

std::string handle_request_text(std::string_view text, Subscriptions& subscriptions) {
  // Read once, by the reader every JSON-RPC listener shares: a number id is given back as its
  // request wrote it, and a member given twice keeps its last value, as on the Neural API.
  const auto parse_error = [] {
    return write_response(nullptr, std::nullopt, types::JsonRpcError{-32700, "Parse error", {}});
  };
  auto message = types::read_jsonrpc_message(base::trim_unicode_white_space(text));
  if (!message || !message->value.is_object()) return parse_error();
  auto request = types::JsonRpcRequest::deserialize_from_value(std::move(message->value));
  if (!request) return parse_error();
  const std::optional<std::string> id_text =
      types::id_text_to_echo(*message, 0, request->id ? &*request->id : nullptr);
  boost::json::value id = request->id ? std::move(*request->id) : boost::json::value(nullptr);
  const std::string_view method = request->method.view();
  if (method == "events.subscribe") {
    bool refused = false;
    auto result = subscribe(request->params, subscriptions, refused);
    if (refused) {
      return write_response(
          std::move(id), std::nullopt,
          types::JsonRpcError{kTooManySubscriptionsCode, std::string(kTooManySubscriptions), {}},
          id_text);
    }
    return write_response(std::move(id), std::move(result), std::nullopt, id_text);
  }
  if (method == "events.unsubscribe") {
    return write_response(std::move(id), unsubscribe(request->params, subscriptions), std::nullopt,
                          id_text);
  }
  if (method == "events.list_subscriptions") {
    return write_response(std::move(id), list_subscriptions(subscriptions), std::nullopt, id_text);
  }
  return write_response(std::move(id), std::nullopt,
                        types::JsonRpcError{-32601, "Method not found", {}}, id_text);
}

std::string notification_text(const graph_documents::GraphEvent& event) {
  std::string out = R"({"jsonrpc":"2.0","method":"events.notification","params":)";
  json::write(out, graph_event_to_value(event),
              json::WriteOptions{.pretty = false, .sorted_keys = true});
  out.push_back('}');
  return out;
}

asio::awaitable<void> forward_graph_events(graph_documents::GraphEventReceiver receiver,
                                           std::shared_ptr<const Subscriptions> subscriptions,
                                           std::shared_ptr<SessionInbox> inbox) {
  using Kind = graph_documents::GraphEventReceiveError::Kind;
  for (;;) {
    auto received = co_await receiver.receive();
    if (received) {
      // Every event goes out once while the session holds any subscription; the filters are
      // kept but select nothing.
      if (subscriptions->empty()) continue;
      SessionInput input{SessionInput::Kind::Notification, notification_text(*received)};
      auto [error] = co_await inbox->async_send(boost::system::error_code{}, std::move(input),
                                                kTupleAwaitable);
      if (error) co_return;
      continue;
    }
    if (received.error().kind() == Kind::Lagged) {
      forwarder_log()->warn("WebSocket event forwarder lagged, skipped {} events",
                            received.error().missed());
      continue;
    }
    SessionInput ended{SessionInput::Kind::ForwarderEnded, {}};
    co_await inbox->async_send(boost::system::error_code{}, std::move(ended), kTupleAwaitable);
    co_return;
  }
}

std::string sec_websocket_accept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length));
}

}  // namespace ws

boost::asio::awaitable<HttpResponse> events_ws_handler(RouteCall call) {
  const auto& request = call.request;
  if (request.version == HttpVersion::Http2) {
    // HTTP/2 asks for a WebSocket with CONNECT; this server's HTTP/2 cannot hand a stream over.
    if (request.method != "CONNECT") {
      co_return HttpResponse::text(405, "Request method must be `CONNECT`");
    }
    co_return HttpResponse::text(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  if (request.method != "GET") co_return HttpResponse::text(405, "Request method must be `GET`");
  if (!ws::header_includes(request, "connection", "upgrade")) {
    co_return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  }
  if (!ws::header_includes(request, "upgrade", "websocket")) {
    co_return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
  }
  const auto version = request.header("sec-websocket-version");
  if (!version || *version != "13") {
    co_return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  const auto key = request.header("sec-websocket-key");
  if (!key) co_return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");

  auto response = HttpResponse::empty(101);
  response.add_header("connection", "upgrade");
  response.add_header("upgrade", "websocket");
  response.add_header("sec-websocket-accept", ws::sec_websocket_accept(*key));
  response.upgrade = std::make_shared<ws::SessionUpgrade>(std::move(call.state));
  co_return response;
}

}  // namespace halvex::api
