// Any byte string as what a client sends once its WebSocket session on the event route is open:
// the session's stream, set up as the server sets it up, reads the frames (masked or not,
// fragmented, control frames between fragments, lengths past the message bound) until it
// refuses them or they end, and every text message it yields gets one JSON-RPC answer that
// carries "jsonrpc": "2.0" and an id.
#include "base/json/read.hpp"
#include "servers/api/internal/ws_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = halvex::api::ws;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

beast::http::request<beast::http::string_body> upgrade_request() {
  beast::http::request<beast::http::string_body> request;
  request.method(beast::http::verb::get);
  request.target("/api/v1/events/ws");
  request.version(11);
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::upgrade, "websocket");
  request.set(beast::http::field::connection, "upgrade");
  request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(beast::http::field::sec_websocket_version, "13");
  return request;
}

void check_answer(std::string_view answer) {
  auto value = halvex::json::read(answer);
  if (!value || !value->is_object()) std::abort();
  const auto& object = value->get_object();
  const auto* version = object.if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") std::abort();
  if (!object.contains("id")) std::abort();
  if (object.contains("result") == object.contains("error")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  beast::test::stream client(context);
  beast::websocket::stream<beast::test::stream> stream(context);
  stream.next_layer().connect(client);
  stream.read_message_max(ws::kMessageLimit);

  beast::error_code error;
  stream.accept(upgrade_request(), error);
  if (error) std::abort();
  stream.next_layer().append(std::string_view(reinterpret_cast<const char*>(data), size));
  // The client sends nothing more: reading past its bytes ends the session.
  stream.next_layer().close_remote();

  ws::Subscriptions subscriptions;
  beast::flat_buffer buffer;
  for (;;) {
    stream.read(buffer, error);
    if (error) break;
    if (!stream.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const std::string answer = ws::handle_request_text(text, subscriptions);
    check_answer(answer);
    stream.text(true);
    stream.write(asio::buffer(answer), error);
    if (error) break;
  }
  if (subscriptions.ids().size() > ws::kMaxSubscriptions) std::abort();
  return 0;
}
