/*
 * These tests follow the event WebSocket from its parts to whole sessions: the upgrade check, the
 * JSON-RPC texts, the forwarder and finally clients over loopback TCP. Requests add and remove ids
 * in a subscription table, and the forwarder reads the same table to decide whether a broadcast
 * event goes into the session's inbox. The forwarder tests poll the io_context by hand, so each
 * step runs until the coroutine waits again and the order of events is fixed. The session tests
 * run server and client as two coroutines on one context.
 */
#include "servers/api/websocket.hpp"
#include "servers/api/internal/ws_session.hpp"

#include "api_test_support.hpp"
#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "servers/api/http1.hpp"
#include "servers/api/router.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/request_id_forms.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ev = graph_documents::events;
using test_logs::LogCapture;

// This is 2024-05-01T12:00:00Z, the text expected where a notification is written out in full.
const base::UtcTime kSessionTime{std::chrono::seconds(1714564800)};

TEST(WebSocketUpgrade, AcceptKeyFollowsTheHandshakeRule) {
  // Key and answer are the sample pair of RFC 6455, so the expected value does not come from the
  // code under test.
  EXPECT_EQ(ws::sec_websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The one request that is accepted; the refusal cases are copies of it with a single change.
// "Upgrade" stands second in a list and "WebSocket" has capitals, so accepting it also shows that
// the list is searched and that case is ignored.
HttpRequest upgrade_request() {
  HttpRequest request;
  request.method = "GET";
  request.target = "/api/v1/events/ws";
  request.headers = {{"Host", "x"},
                     {"Connection", "keep-alive, Upgrade"},
                     {"Upgrade", "WebSocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  return request;
}

HttpRequest without(HttpRequest request, std::string_view name) {
  // The name is compared with its case, so it must be spelled as in upgrade_request(); another
  // spelling would remove nothing and leave the request acceptable.
  std::erase_if(request.headers, [&](const HttpHeader& h) { return h.name == name; });
  return request;
}

HttpRequest with_header(HttpRequest request, std::string name, std::string value) {
  // The old header goes first, or the request would carry both values and the valid one might
  // still be found. The name is moved only afterwards, because without() needs it.
  request = without(std::move(request), name);
  request.headers.push_back({std::move(name), std::move(value)});
  return request;
}

TEST(WebSocketUpgrade, RefusesWhatIsNoWebSocketUpgrade) {
  auto post = upgrade_request();
  post.method = "POST";
  // The HTTP/2 requests keep the HTTP/1 headers, so only version and method decide: GET is refused
  // with 405 in favour of CONNECT, and CONNECT passes that check but gets 426.
  auto h2_get = upgrade_request();
  h2_get.version = HttpVersion::Http2;
  auto h2_connect = h2_get;
  h2_connect.method = "CONNECT";
  struct Case {
    const char* what;
    HttpRequest request;
    unsigned status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"POST", post, 405, "Request method must be `GET`"},
      {"no connection header", without(upgrade_request(), "Connection"), 400,
       "Connection header did not include 'upgrade'"},
      {"connection close", with_header(upgrade_request(), "Connection", "close"), 400,
       "Connection header did not include 'upgrade'"},
      {"upgrade to h2c", with_header(upgrade_request(), "Upgrade", "h2c"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"version 8", with_header(upgrade_request(), "Sec-WebSocket-Version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", without(upgrade_request(), "Sec-WebSocket-Key"), 400,
       "`Sec-WebSocket-Key` header missing"},
      {"HTTP/2 GET", h2_get, 405, "Request method must be `CONNECT`"},
      {"HTTP/2 CONNECT", h2_connect, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  auto state = std::make_shared<ApiState>();
  // A refusal is plain text, not JSON, and carries no upgrade, so a transport has nothing to run
  // on the socket.
  for (const auto& c : cases) {
    asio::io_context io;
    auto response = test_support::run(io, events_ws_handler(RouteCall{state, c.request, {}}));
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.body, c.body) << c.what;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_FALSE(response.upgrade) << c.what;
  }

  // The unchanged request is accepted by the same state, which ties each refusal above to the one
  // thing its case changed.
  asio::io_context io;
  auto accepted = test_support::run(io, events_ws_handler(RouteCall{state, upgrade_request(), {}}));
  EXPECT_EQ(accepted.status, 101u);
  EXPECT_EQ(accepted.header("upgrade"), "websocket");
  EXPECT_EQ(accepted.header("connection"), "upgrade");
  EXPECT_EQ(accepted.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(accepted.upgrade);
}

TEST(WebSocketRequests, AnswersEachRequestInTurn) {
  LogCapture logs(std::string(base::log_targets::kApiWebsocket));
  // The steps share this table, so their order matters: inserting a subscribe shifts the ids
  // expected by the later ones.
  ws::Subscriptions subscriptions;
  struct Step {
    const char* request;
    const char* response;
  };
  // Ids count up and are not reused: after sub_2 is removed the list holds sub_1, sub_3, sub_4 and
  // sub_5. A request without an id is still answered, with null. Unsubscribing reports an unknown
  // or unreadable id as success false, not as an error. A text that is not one valid request gets
  // a parse error whose id is null, even where the text names one, as with 13 and 14.
  const std::vector<Step> steps = {
      {R"({"jsonrpc":"2.0","method":"events.list_subscriptions","id":1})",
       R"({"jsonrpc":"2.0","result":{"count":0,"subscriptions":[]},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"events.subscribe"})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_1","success":true},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"events.subscribe","params":{},"id":"abc"})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_2","success":true},"id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":"events.subscribe","params":null,"id":3})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_3","success":true},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"events.subscribe","params":["g",["node_started"]],"id":4})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_4","success":true},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"events.subscribe","params":{"event_types":"x"},"id":5})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_5","success":true},"id":5})"},
      {R"({"jsonrpc":"2.0","method":"events.unsubscribe","params":{"subscription_id":"sub_2"},"id":6})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_2","success":true},"id":6})"},
      {R"({"jsonrpc":"2.0","method":"events.unsubscribe","params":{"subscription_id":"sub_2"},"id":7})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_2","success":false},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"events.unsubscribe","id":8})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"","success":false},"id":8})"},
      {R"({"jsonrpc":"2.0","method":"events.unsubscribe","params":["sub_1"],"id":9})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"","success":false},"id":9})"},
      {R"({"jsonrpc":"2.0","method":"events.unsubscribe","params":{"subscription_id":1},"id":10})",
       R"({"jsonrpc":"2.0","result":{"subscription_id":"","success":false},"id":10})"},
      {R"({"jsonrpc":"2.0","method":"events.list_subscriptions","params":[1,2],"id":11})",
       R"({"jsonrpc":"2.0","result":{"count":4,"subscriptions":["sub_1","sub_3","sub_4","sub_5"]},"id":11})"},
      {R"({"jsonrpc":"2.0","method":"EVENTS.SUBSCRIBE","id":12})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":12})"},
      {"not json",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"events.subscribe","id":13})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":14})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"events.subscribe","id":15}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"events.subscribe","id":16} x)",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(ws::handle_request_text(step.request, subscriptions), step.response) << step.request;
  }
  // Only the list-typed event_types fell back, with a warning.
  EXPECT_EQ(logs.count(spdlog::level::warn, "JSON parse fallback: "), 1u);
  // Nothing else was logged to this target: neither parse errors nor unknown methods leave a line
  // there.
  EXPECT_EQ(logs.lines().size(), 1u);
}

// An id comes back exactly as the request wrote it, whatever a double would write.
TEST(WebSocketRequests, ANumberIdComesBackAsItsRequestWroteIt) {
  // Only listing is asked below, so the table stays empty and the id is the only part that differs
  // between the replies.
  ws::Subscriptions subscriptions;
  for (const auto& form : test_support::kRequestIdForms) {
    const std::string reply = ws::handle_request_text(
        std::string(R"({"jsonrpc":"2.0","method":"events.list_subscriptions",)") +
            std::string(form.members) + "}",
        subscriptions);
    EXPECT_EQ(reply,
              std::string(R"({"jsonrpc":"2.0","result":{"count":0,"subscriptions":[]},"id":)") +
                  std::string(form.echoed) + "}");
    // The id is put back as it was written, so the reply as a whole must still be valid JSON.
    EXPECT_TRUE(json::read(reply)) << reply;
  }
}

TEST(WebSocketRequests, FilterReaderTakesObjectsAndListsOfUpToThree) {
  struct Case {
    const char* params;
    bool ok;
    ws::SubscriptionFilter filter;
  };
  // A list is read by position: graph, event types, node filter. Null or a missing end leaves a
  // field unset, so [null,["a"]] sets only the event types. Unknown members of an object are
  // ignored, while a fourth list entry, a bare string or a member of the wrong type refuses the
  // whole filter.
  const std::vector<Case> cases = {
      {R"({"graph_id":"g","node_filter":null,"other":1})", true, {"g", {}, {}}},
      {R"(["g",null,"n"])", true, {"g", {}, "n"}},
      {R"([null,["a"]])", true, {{}, std::vector<std::string>{"a"}, {}}},
      {R"(["g",null,"n",4])", false, {}},
      {R"("g")", false, {}},
      {R"({"graph_id":7})", false, {}},
  };
  for (const auto& c : cases) {
    auto params = json::read(c.params);
    // Even the refused params must be valid JSON; otherwise the dereference below has no value to
    // read.
    ASSERT_TRUE(params);
    auto filter = ws::read_subscription_filter(*params);
    EXPECT_EQ(filter.has_value(), c.ok) << c.params;
    // The filter of a refused case is only a filler and is not compared.
    if (filter && c.ok) {
      EXPECT_EQ(*filter, c.filter) << c.params;
    }
  }
}

TEST(WebSocketRequests, ASessionsSubscriptionsAreBounded) {
  ws::Subscriptions subscriptions;
  // Filling through add() takes the ids sub_1 to sub_1024 without building that many requests.
  for (std::size_t i = 0; i < ws::kMaxSubscriptions; ++i) ASSERT_TRUE(subscriptions.add());
  EXPECT_EQ(
      ws::handle_request_text(R"({"jsonrpc":"2.0","method":"events.subscribe","id":1})",
                              subscriptions),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Too many subscriptions"},"id":1})");
  // Removing one id makes room for exactly one more. The new id is sub_1025: the count goes on
  // instead of reusing 7, and the refused request above used up no number.
  EXPECT_TRUE(subscriptions.remove("sub_7"));
  EXPECT_EQ(subscriptions.add(), "sub_1025");
}

// Nothing selects by a filter, so a session's table holds only its ids, whatever filters came.
TEST(WebSocketRequests, ASubscriptionKeepsNothingOfItsFilter) {
  LogCapture logs(std::string(base::log_targets::kApiWebsocket));
  ws::Subscriptions subscriptions;
  // One MiB in each field, so keeping even one filter would break the bounds on held_bytes() by
  // far.
  const std::string large(1 << 20, 'g');
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","method":"events.subscribe","params":{"graph_id":")" + large +
          R"(","event_types":[")" + large + R"("],"node_filter":")" + large + R"("},"id":1})",
      R"({"jsonrpc":"2.0","method":"events.subscribe","params":[")" + large + R"("],"id":2})",
      // Read as no filter, with a warning.
      R"({"jsonrpc":"2.0","method":"events.subscribe","params":{"event_types":")" + large +
          R"("},"id":3})",
  };
  // Eight rounds of three requests make 24 subscriptions. The third request of each round has a
  // string where a list belongs, yet it succeeds as well.
  for (int round = 0; round < 8; ++round) {
    for (const auto& request : requests) {
      const std::string response = ws::handle_request_text(request, subscriptions);
      EXPECT_NE(response.find(R"("success":true)"), std::string::npos) << response.substr(0, 200);
    }
  }
  EXPECT_EQ(subscriptions.ids().size(), 24u);
  // Room for 32 ids of eight bytes, 256 bytes in all, which allows a vector holding 24 ids to have
  // doubled its capacity from 16.
  EXPECT_LE(subscriptions.held_bytes(), 32 * sizeof(std::uint64_t));
  // At the bound the table holds what its ids take.
  while (subscriptions.add()) {
  }
  // The full table may hold no spare capacity: 1024 ids of eight bytes are 8192 bytes.
  EXPECT_LE(subscriptions.held_bytes(), ws::kMaxSubscriptions * sizeof(std::uint64_t));
  EXPECT_TRUE(subscriptions.remove("sub_3"));
  EXPECT_FALSE(subscriptions.remove("sub_03"));
  EXPECT_FALSE(subscriptions.remove("sub_3"));
  // One warning for each round, from the third request. The two well-formed filters and the direct
  // calls of add() give none.
  EXPECT_EQ(logs.count(spdlog::level::warn, "JSON parse fallback: "), 8u);
}

TEST(WebSocketMessages, GreetingAndNotificationTexts) {
  // The raw string needs the delimiter j because the message contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      ws::greeting_text(),
      R"j({"jsonrpc":"2.0","method":"connection.established","params":{"message":"Connected to halvex Graph Event Stream (JSON-RPC 2.0)","supported_methods":["events.subscribe","events.unsubscribe","events.list_subscriptions"],"version":"4.57.0"}})j");
  // The rate keeps its decimal, 60.0, and the members of params stand in alphabetical order with
  // the type among them.
  EXPECT_EQ(
      ws::notification_text(ev::SessionStarted{"g", 60.0, kSessionTime}),
      R"({"jsonrpc":"2.0","method":"events.notification","params":)"
      R"({"graph_id":"g","target_hz":60.0,"timestamp":"2024-05-01T12:00:00Z","type":"session_started"}})");
}

// Everything the inbox holds now, as (kind, text).
std::vector<std::pair<ws::SessionInput::Kind, std::string>> drain(ws::SessionInbox& inbox) {
  std::vector<std::pair<ws::SessionInput::Kind, std::string>> out;
  // try_receive() runs the handler at once if an input is ready and returns false if not, which
  // ends the loop. Each input taken makes room for a sender that waits, so one drain can return
  // more than the inbox's capacity.
  while (inbox.try_receive([&](boost::system::error_code, ws::SessionInput input) {
    out.emplace_back(input.kind, std::move(input.text));
  })) {
  }
  return out;
}

TEST(WebSocketForwarder, SendsEventsOnlyWhileSubscribedAndLagsWithAWarning) {
  // The forwarder's warning goes to the general API target, not to the WebSocket one that the
  // request tests capture.
  LogCapture logs(std::string(base::log_targets::kApi));
  using Kind = ws::SessionInput::Kind;
  asio::io_context io;
  // Optional, so that the test can destroy the broadcaster while the forwarder still listens. It
  // holds four events, the inbox below two.
  auto broadcaster = std::make_optional<graph_documents::GraphEventBroadcaster>(4);
  auto subscriptions = std::make_shared<ws::Subscriptions>();
  auto inbox = std::make_shared<ws::SessionInbox>(io.get_executor(), 2);
  bool ended = false;
  // subscribe() runs here, before the coroutine starts, so the receiver exists from the first
  // event on.
  auto forwarder = ws::forward_graph_events(broadcaster->subscribe(), subscriptions, inbox);
  auto on_end = [&ended](std::exception_ptr) { ended = true; };
  asio::co_spawn(io, std::move(forwarder), std::move(on_end));
  // Runs the forwarder up to its first wait for an event.
  io.poll();

  const auto publish = [&](const char* graph) {
    ASSERT_TRUE(broadcaster->broadcast(ev::GraphResumed{graph, kSessionTime}));
  };
  // The expected text comes from notification_text() itself: this test is about which events
  // arrive and in what order, while their wording is checked elsewhere.
  const auto notice = [](const char* graph) {
    return std::pair{Kind::Notification,
                     ws::notification_text(ev::GraphResumed{graph, kSessionTime})};
  };

  // The forwarder takes this event and drops it. It is not kept for a later subscriber, as the
  // next drain shows by holding only "g1".
  publish("unsubscribed");
  io.poll();
  EXPECT_TRUE(drain(*inbox).empty());

  const auto id = subscriptions->add();
  publish("g1");
  io.poll();
  EXPECT_EQ(drain(*inbox), (std::vector{notice("g1")}));

  // The session stops reading: two texts fill its inbox and the forwarder waits with the third,
  // while the broadcast, holding four, overwrites the oldest event it has not read.
  for (const char* graph : {"a", "b", "c"}) publish(graph);
  // Now "a" and "b" lie in the inbox, and the forwarder has read "c" but cannot deliver it, so it
  // reads no further.
  io.poll();
  // Five events meet room for four: "h" overwrites "d", and "e" to "h" remain.
  for (const char* graph : {"d", "e", "f", "g", "h"}) publish(graph);
  io.poll();
  // Taking "a" lets the waiting "c" into the inbox, so this drain returns three texts.
  EXPECT_EQ(drain(*inbox), (std::vector{notice("a"), notice("b"), notice("c")}));
  // The forwarder wakes, finds one event missing and warns, then goes on with the oldest that is
  // left: "e" and "f" fill the inbox and "g" waits.
  io.poll();
  EXPECT_EQ(drain(*inbox), (std::vector{notice("e"), notice("f"), notice("g")}));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "WebSocket event forwarder lagged, skipped 1 events"));
  io.poll();
  EXPECT_EQ(drain(*inbox), (std::vector{notice("h")}));

  // Without its last id the table is empty again, and events are dropped as they were at the
  // start.
  ASSERT_TRUE(subscriptions->remove(*id));
  publish("after");
  io.poll();
  EXPECT_TRUE(drain(*inbox).empty());

  // Destroying the broadcaster ends the receiver's stream. The forwarder then puts a last input
  // without text into the inbox, which tells the session that no more events will come.
  broadcaster.reset();
  io.poll();
  EXPECT_EQ(drain(*inbox), (std::vector{std::pair{Kind::ForwarderEnded, std::string()}}));
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(WebSocketForwarder, EndsWhenItsSessionCloses) {
  asio::io_context io;
  graph_documents::GraphEventBroadcaster broadcaster(4);
  // Room for a single text, so "a" fills the inbox and "b" keeps the forwarder waiting.
  auto inbox = std::make_shared<ws::SessionInbox>(io.get_executor(), 1);
  auto subscriptions = std::make_shared<ws::Subscriptions>();
  subscriptions->add();
  bool ended = false;
  auto forwarder = ws::forward_graph_events(broadcaster.subscribe(), subscriptions, inbox);
  auto on_end = [&ended](std::exception_ptr) { ended = true; };
  asio::co_spawn(io, std::move(forwarder), std::move(on_end));
  // Both events are published before the coroutine has run. They are not lost, because subscribe()
  // was called above.
  for (const char* graph : {"a", "b"}) ASSERT_TRUE(broadcaster.broadcast(ev::GraphResumed{graph}));
  io.poll();
  EXPECT_FALSE(ended);  // waiting for room for "b"
  // cancel() ends the send that is already waiting, and close() makes a later one fail, so the
  // forwarder cannot settle into another wait. Without them it would hold on to its receiver for
  // as long as nobody reads.
  inbox->cancel();
  inbox->close();
  io.poll();
  EXPECT_TRUE(ended);
}

// A WebSocket client over loopback TCP against a server that reads the HTTP request, asks the
// route handler and runs the upgrade it answers on the socket.
TEST(WebSocketSession, ServesAClientOverTcp) {
  asio::io_context io;
  auto state = std::make_shared<ApiState>();
  auto acceptor = test_support::listen_tcp(io);
  ASSERT_TRUE(acceptor);
  // Read before the coroutines start, since the client connects to whatever port the listener was
  // given.
  const auto endpoint = acceptor->local_endpoint();

  // This lambda and the client's capture by reference, and their coroutines read those captures
  // through the lambda object. Both objects must therefore stay alive until the run below has
  // ended.
  auto server = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> raw;
    co_await beast::http::async_read(socket, buffer, raw, asio::use_awaitable);
    HttpRequest request;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    for (const auto& field : raw) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    RouteCall call{state, request, {}};
    auto handling = events_ws_handler(std::move(call));  // g++12 temps
    auto response = co_await std::move(handling);
    EXPECT_EQ(response.status, 101u);
    // Leaving here destroys the socket, so a client waiting for its handshake fails instead of
    // hanging.
    if (!response.upgrade) co_return;
    // Headers that the server adds around a handler's answer must also reach the 101 response,
    // which the session writes itself. The client looks for this one after its handshake.
    std::vector<HttpHeader> layers = {{"x-content-type-options", "nosniff"}};
    auto running = response.upgrade->run(std::move(socket), {}, std::move(request),
                                         std::move(layers), host::ClientWaitLimits{});
    co_await std::move(running);  // g++12 temps
  };

  auto client = [&]() -> asio::awaitable<void> {
    beast::websocket::stream<asio::ip::tcp::socket> stream(io);
    co_await stream.next_layer().async_connect(endpoint, asio::use_awaitable);
    beast::websocket::response_type handshake;
    co_await stream.async_handshake(handshake, "127.0.0.1", "/api/v1/events/ws",
                                    asio::use_awaitable);
    EXPECT_EQ(handshake["x-content-type-options"], "nosniff");

    beast::flat_buffer buffer;
    const auto next = [&]() -> asio::awaitable<std::string> {
      // async_read() appends to the buffer, so the previous message must be dropped first or the
      // two would be returned as one.
      buffer.consume(buffer.size());
      co_await stream.async_read(buffer, asio::use_awaitable);
      co_return beast::buffers_to_string(buffer.data());
    };
    const auto send = [&](const char* message) -> asio::awaitable<void> {
      // The copy lives in the coroutine's frame and so outlasts the write, which only refers to
      // it.
      const std::string text = message;
      // Set for each message, because the stream keeps its mode and the test switches to binary in
      // between.
      stream.text(true);
      co_await stream.async_write(asio::buffer(text), asio::use_awaitable);
    };

    // The greeting comes before any request is sent. The nonsense after it shows that a parse
    // error does not end the session.
    std::string text = co_await next();
    EXPECT_EQ(text, ws::greeting_text());
    co_await send("nonsense");
    text = co_await next();
    EXPECT_EQ(text,
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
    co_await send(R"({"jsonrpc":"2.0","method":"events.subscribe","id":1})");
    text = co_await next();
    EXPECT_EQ(text,
              R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_1","success":true},"id":1})");

    // The reply to the subscribe has been read, so the id is already in the table and the
    // forwarder will not drop this event.
    EXPECT_TRUE(state->event_broadcaster.broadcast(ev::GraphResumed{"g", kSessionTime}));
    text = co_await next();
    EXPECT_EQ(text, ws::notification_text(ev::GraphResumed{"g", kSessionTime}));

    // A binary message and a ping get no reply of their own: the next text is the list's answer.
    stream.binary(true);
    const std::string bytes = "\x01\x02";
    co_await stream.async_write(asio::buffer(bytes), asio::use_awaitable);
    const beast::websocket::ping_data ping;
    co_await stream.async_ping(ping, asio::use_awaitable);
    co_await send(R"({"jsonrpc":"2.0","method":"events.list_subscriptions","id":2})");
    text = co_await next();
    EXPECT_EQ(text, R"({"jsonrpc":"2.0","result":{"count":1,"subscriptions":["sub_1"]},"id":2})");

    // A message over 16 MiB ends the session: the server closes, and nothing answers it.
    const std::string oversized(std::size_t{16} * 1024 * 1024 + 1, ' ');
    stream.text(true);
    // The server may close while the message is still going out: the write's own outcome is
    // not the point.
    co_await stream.async_write(asio::buffer(oversized), asio::as_tuple(asio::use_awaitable));
    buffer.consume(buffer.size());
    // The error is taken as a value here, because closing is the expected outcome and would
    // otherwise throw out of the coroutine.
    auto [read_error, read] =
        co_await stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(read_error, beast::websocket::error::closed) << read_error.message();
    EXPECT_EQ(stream.reason().code, beast::websocket::close_code::too_big);
  };

  test_support::run_both_to_end(io, server(), client());
  // The session's forwarder is gone with it.
  io.restart();
  io.run();
  EXPECT_EQ(state->event_broadcaster.receiver_count(), 0u);
}

// A client's text frame, masked as a client's must be.
std::string masked_text_frame(std::string_view text) {
  const std::array<unsigned char, 4> key{0x37, 0xfa, 0x21, 0x3d};
  // The final-frame bit and the text opcode, 0x80 and 0x01: the message is whole in one frame.
  std::string frame(1, static_cast<char>(0x81));
  // The high bit announces the mask, and the lower seven hold the length, so 5 bytes give 0x85.
  // The values 126 and 127 would mean that a longer length field follows, which this function does
  // not write.
  frame.push_back(static_cast<char>(0x80 | text.size()));  // under 126 bytes
  for (const unsigned char byte : key) frame.push_back(static_cast<char>(byte));
  // Each byte is combined by XOR with the key byte at its index modulo four; the server applies
  // the same step to get the text back.
  for (std::size_t i = 0; i < text.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(text[i]) ^ key[i % 4]));
  }
  return frame;
}

// The payloads of the whole frames the server wrote after the head of its answer (unmasked,
// under 64 KiB each); none while the head is not whole.
std::vector<std::string> frames_after_head(std::string_view received) {
  std::vector<std::string> payloads;
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return payloads;
  // A plain char may be signed, and a length byte of 0x80 or more would then widen to a huge
  // number.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(received[at]); };
  // Both bytes of a frame's fixed head must be there before they are read; a rest shorter than
  // that ends the loop.
  for (std::size_t pos = head_end + 4; pos + 2 <= received.size();) {
    std::size_t length = byte(pos + 1) & 0x7F;
    std::size_t head = 2;
    // The value 126 means that the next two bytes hold the length, high byte first: 0x01 and 0x10
    // give 272. The greeting is long enough to need this form.
    if (length == 126) {
      if (pos + 4 > received.size()) break;
      length = (std::size_t{byte(pos + 2)} << 8) | byte(pos + 3);
      head = 4;
    }
    // A frame that has only partly arrived is left out. The caller reads more and parses
    // everything again from the start.
    if (pos + head + length > received.size()) break;
    payloads.emplace_back(received.substr(pos + head, length));
    pos += head + length;
  }
  return payloads;
}

// A client may write its first frames in the same write as its upgrade request: through the
// HTTP/1 transport's take-over, the session reads them as its first messages and answers each,
// in turn, after its greeting.
TEST(WebSocketSession, AnswersTheFramesSentInTheSameWriteAsTheUpgradeRequest) {
  asio::io_context io;
  auto acceptor = test_support::listen_tcp(io);
  ASSERT_TRUE(acceptor);
  const auto endpoint = acceptor->local_endpoint();
  const RouterHandle router =
      build_route_table(testing::test_state(), DarkForestGateConfig{"f", std::nullopt, false});

  auto server = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    // The real transport reads the request here, so any frames it has read past the head must be
    // handed on to the session.
    auto serving = serve_http1(core::ipc::IpcStream(std::move(socket)), {}, router, true);
    co_await std::move(serving);  // g++12 temps
  };

  auto client = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    // Head and frames form one string for one write, so the client sends its requests without
    // having seen the 101 answer. Had the transport dropped what follows the head, neither request
    // would be answered.
    const std::string sent =
        "GET /api/v1/events/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
        masked_text_frame(R"({"jsonrpc":"2.0","method":"events.subscribe","id":1})") +
        masked_text_frame(R"({"jsonrpc":"2.0","method":"events.list_subscriptions","id":2})");
    co_await asio::async_write(socket, asio::buffer(sent), asio::use_awaitable);

    std::string received;
    std::array<char, 4096> chunk{};
    // Three frames are due: the greeting and two replies. TCP may split or join them at will, so
    // the loop counts whole frames, not reads.
    while (frames_after_head(received).size() < 3) {
      auto read = socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // A lost reply would leave the read waiting for ever. After ten seconds, or on a read error,
      // the loop stops and the comparisons below fail with what has arrived.
      auto bounded = base::with_deadline(std::move(read), std::chrono::seconds(10));
      auto got = co_await std::move(bounded);
      if (!got || std::get<0>(*got)) break;
      received.append(chunk.data(), std::get<1>(*got));
    }
    EXPECT_TRUE(received.starts_with("HTTP/1.1 101 ")) << received;
    // The list already holds sub_1, which shows that the subscribe was finished before the second
    // frame was handled.
    EXPECT_EQ(frames_after_head(received),
              (std::vector<std::string>{
                  ws::greeting_text(),
                  R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_1","success":true},"id":1})",
                  R"({"jsonrpc":"2.0","result":{"count":1,"subscriptions":["sub_1"]},"id":2})"}))
        << received;
    // Closing ends the session on the server's side, which the run below waits for.
    socket.close();
  };

  test_support::run_both_to_end(io, server(), client());
}

}  // namespace
}  // namespace halvex::api
