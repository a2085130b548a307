/*
 * Answers newline-delimited JSON-RPC on a byte stream, one request at a time, so replies leave in
 * the order of their requests. serve_raw_jsonrpc loops: next_line cuts a line from the buffer, the
 * line is parsed, forwarded methods go through proxy_to_neural_api and others to
 * handle_raw_jsonrpc_request, and write_reply sends the outcome. The loop owns `buffer` and
 * `ended` and passes them to each next_line call, so requests sent together are not lost.
 * Malformed JSON or an unknown method gets an error reply and the session goes on; read, UTF-8 and
 * write failures end it.
 */
#include "servers/api/raw_jsonrpc.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/version.hpp"
#include "clients/neural_api_client/neural_api_client.hpp"
#include "core/ipc/reply_bound.hpp"
#include "servers/api/internal/reply_write.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> raw_jsonrpc_logger() {
  return base::module_logger(base::log_targets::kApiUnixServer);
}

constexpr std::string_view kVersion = base::kProgramVersion;

// Only the session loop asks this. handle_raw_jsonrpc_request does not, so these names given to it
// directly end as "Method not found". The match is exact, letter case included.
bool is_forwarded(std::string_view method) {
  return method == "graph.execute" || method == "topology.vantles" || method == "capability.call";
}

// Gives an empty view for a line of blanks alone, which the session skips. It also drops the "\r"
// of clients that end lines with CRLF.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kBlank);
  return text.substr(start, end - start + 1);
}

// The request's id (null when missing) and method name (empty unless a string member of an
// object).
boost::json::value request_id(const boost::json::value& request) {
  if (const auto* object = request.if_object()) {
    if (const auto* id = object->if_contains("id")) return *id;
  }
  return nullptr;
}

// A non-empty result proves that the request is an object, and the session loop relies on that
// when it reads the params.
std::string request_method(const boost::json::value& request) {
  if (const auto* object = request.if_object()) {
    if (const auto* method = object->if_contains("method")) {
      if (const auto* text = method->if_string()) return std::string(*text);
    }
  }
  return {};
}

// Null stands for a method not answered here, so an entry added to this table must never have null
// as its result.
boost::json::value local_result(std::string_view method) {
  if (method == "health" || method == "health.check" || method == "health.status" ||
      method == "health.liveness") {
    return {{"status", "alive"}, {"vantle", "halvex"}, {"version", kVersion}};
  }
  if (method == "identity" || method == "identity.get") {
    return {{"vantle", "halvex"},
            {"role", "orchestrator"},
            {"version", kVersion},
            {"transport", "http+jsonrpc"},
            {"note",
             "halvex API socket proxies capability.call and graph.execute to Neural API "
             "automatically"}};
  }
  if (method == "vantle.list") {
    boost::json::object self{{"name", "halvex"},
                             {"socket", "self"},
                             {"status", "running"},
                             {"capabilities", boost::json::array{"orchestration"}},
                             {"pid", static_cast<std::int64_t>(::getpid())}};
    return {{"vantles", boost::json::array{std::move(self)}},
            {"count", 1},
            {"note",
             "halvex API socket reports itself only. For full topology use the neural-api socket "
             "(topology.vantles)"}};
  }
  if (method == "capabilities.list" || method == "capability.list") {
    return {
        {"vantle", "halvex"},
        {"methods",
         boost::json::array{"health.check", "health.liveness", "identity.get", "capabilities.list",
                            "capability.call", "graph.execute", "vantle.list"}},
        {"http_api", boost::json::array{"/api/v1/health", "/api/v1/topology", "/api/v1/genome/list",
                                        "/api/v1/trust/identity", "/api/v1/events/stream"}},
        {"note",
         "capability.call and graph.execute are proxied to the Neural API socket "
         "automatically. Full HTTP API also available."}};
  }
  return nullptr;
}

// Reads the next line into `line` (newline dropped): true for a line, false at the end of the
// stream with nothing pending. Bytes after the newline stay in `buffer`. The end of the stream is
// remembered in `ended`: the stream is not read again once it said so. The line's first byte
// must come within `idle_limit`, and all of it within `idle_limit` again from there: a client
// that sends a byte now and then does not extend either.
asio::awaitable<base::Result<bool>> next_line(core::ipc::IpcStream& stream, std::string& buffer,
                                              std::string& line, bool& ended,
                                              std::chrono::milliseconds idle_limit) {
  // The clock starts anew with each call, so time spent on answering the previous request does not
  // count against the client.
  auto last_byte = Clock::now();
  auto deadline = last_byte + idle_limit;
  // Bytes left from an earlier read already begin this line, so the deadline set above is then the
  // one for the whole line and no later read moves it.
  bool began = !buffer.empty();
  // Where the next search starts: bytes already found to hold no newline are not scanned again as
  // a long line grows.
  std::size_t searched = 0;
  for (;;) {
    const auto newline = buffer.find('\n', searched);
    if (newline != std::string::npos) {
      // The newline's position is the line's length, so a line of exactly kMaxRawLineBytes still
      // passes. Both breaks for an overlong line leave `buffer` untouched and longer than the
      // bound. The other errors below occur only while it is within the bound, which is how
      // serve_raw_jsonrpc tells them apart.
      if (newline > kMaxRawLineBytes) break;
      line.assign(buffer, 0, newline);
      buffer.erase(0, newline + 1);
      co_return true;
    }
    if (buffer.size() > kMaxRawLineBytes) break;
    searched = buffer.size();
    std::array<char, 8192> chunk{};
    std::size_t got = 0;
    if (!ended) {
      auto reading = stream.read_some(asio::buffer(chunk));
      auto bounded = base::with_deadline(std::move(reading), deadline);  // g++12 temps
      auto read = co_await std::move(bounded);
      if (!read) {
        const double seconds = idle_limit.count() / 1000.0;
        // Tells a slow sender from a silent one. With a limit of 10 s, a first byte at 3 s sets
        // the deadline to 13 s. If another byte came at 9 s, the client has been quiet for only 4
        // s and the line counts as not received whole; with none after the first, the 10 s of
        // silence give the other message.
        if (began && Clock::now() - last_byte < idle_limit) {
          co_return base::ErrorChain::because(
              fmt::format("request line not received whole within {} s", seconds));
        }
        co_return base::ErrorChain::because(fmt::format("nothing received within {} s", seconds));
      }
      // The outer result covers the deadline, this inner one the read itself.
      if (!*read) co_return base::ErrorChain::from_io(read->error());
      got = **read;
      // A read of zero bytes is the end of the stream. Once this is set, later calls skip the read
      // and `got` stays 0, which leads to the branch for the last line.
      ended = got == 0;
      if (got > 0) {
        last_byte = Clock::now();
        // Only the first byte of a line moves the deadline; later ones update `last_byte` alone,
        // which just picks the message.
        if (!began) deadline = last_byte + idle_limit;
        began = true;
      }
    }
    if (got == 0) {
      // The end of the stream ends the last line too.
      if (buffer.empty()) co_return false;
      line = std::move(buffer);
      // A moved-from string has no specified content. Clearing it lets the next call see an empty
      // buffer and report the end.
      buffer.clear();
      co_return true;
    }
    buffer.append(chunk.data(), got);
  }
  co_return base::ErrorChain::because(
      fmt::format("request line longer than {} bytes", kMaxRawLineBytes));
}

// What answers in place of `reply`, whose text of `size` bytes is longer than `bound`: the error
// that gives its size and the bound, under its id unless even that would not fit.
std::string oversized_reply_text(const boost::json::value& reply, std::size_t size,
                                 std::size_t bound, const std::optional<std::string>& id_text) {
  // A reply keeps its id under the same member as a request, so request_id serves for both.
  const std::string message = core::ipc::oversized_reply_message(size, bound);
  std::string text;
  types::write_reply_with_id_text(text, jsonrpc_error_reply(request_id(reply), -32603, message),
                                  id_text);
  if (text.size() <= bound) return text;
  // Reached when the id itself takes up most of the bound; null then replaces it.
  return json::to_sorted_text(jsonrpc_error_reply(nullptr, -32603, message));
}

// The reply by value: a coroutine keeps a reference parameter, not what it referred to. A
// client that does not read it within `limit` ends the session.
asio::awaitable<base::Result<void>> write_reply(core::ipc::IpcStream& stream,
                                                boost::json::value reply,
                                                std::chrono::milliseconds limit,
                                                std::optional<std::string> id_text = {}) {
  std::string text;
  types::write_reply_with_id_text(text, reply, id_text);
  // The API socket keeps the bound of every halvex server: a forwarded result, with the caller's
  // id around it, may come to more than the Neural API's reply did.
  const std::size_t bound = core::ipc::reply_bound();
  // The bound is applied to the JSON text alone, before the newline is added.
  if (text.size() > bound) text = oversized_reply_text(reply, text.size(), bound, id_text);
  text.push_back('\n');
  // The buffer only points into `text`, which stays alive in this coroutine's frame until the
  // write has ended.
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_return co_await internal::write_within(stream, buffers, limit);
}

}  // namespace

boost::json::value jsonrpc_result_reply(boost::json::value id, boost::json::value result) {
  return {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", std::move(id)}};
}

boost::json::value jsonrpc_error_reply(boost::json::value id, std::int64_t code,
                                       std::string_view message) {
  return {
      {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", std::move(id)}};
}

// For a line handled without a session. Nothing is forwarded from here, and the id travels only as
// a parsed value, not as its original text.
boost::json::value handle_raw_jsonrpc_line(std::string_view line) {
  auto parsed = json::read(line);
  if (!parsed) return jsonrpc_error_reply(nullptr, -32700, "Parse error");
  return handle_raw_jsonrpc_request(*parsed);
}

// Answers without any I/O besides logging. The ZRQN check comes before the method lookup, so a
// message with that protocol member is redirected whatever method it names.
boost::json::value handle_raw_jsonrpc_request(const boost::json::value& request) {
  boost::json::value id = request_id(request);
  if (const auto* object = request.if_object()) {
    const auto* protocol = object->if_contains("protocol");
    if (protocol != nullptr && protocol->is_string() && protocol->get_string() == "zrqn") {
      raw_jsonrpc_logger()->debug(
          "ZRQN ClientHello received on API socket — redirecting to neural-api");
      boost::json::value reply = jsonrpc_error_reply(
          std::move(id), -32001,
          "ZRQN not supported on halvex API socket. Use the neural-api socket for "
          "ZRQN-authenticated connections.");
      // Added afterwards because jsonrpc_error_reply builds only the code and the message.
      reply.as_object()["error"].as_object()["data"] = {{"protocol", "zrqn"},
                                                        {"redirect", "neural-api"}};
      return reply;
    }
  }
  const std::string method = request_method(request);
  boost::json::value result = local_result(method);
  if (result.is_null()) {
    return jsonrpc_error_reply(
        std::move(id), -32601,
        fmt::format("Method not found: {}. capability.call and graph.execute are auto-proxied; "
                    "other Neural API methods require the neural-api socket",
                    method));
  }
  return jsonrpc_result_reply(std::move(id), std::move(result));
}

// Each outcome, failures included, comes back as a reply value, so trouble with the Neural API
// does not end the caller's session. The parameters are taken by value because they must outlive
// the suspension during the call.
asio::awaitable<boost::json::value> proxy_to_neural_api(std::string family_id, std::string method,
                                                        boost::json::value params,
                                                        boost::json::value id,
                                                        std::size_t max_response_bytes) {
  // Covers a params member that is explicitly null; the session loop already puts an empty object
  // where the member is missing.
  if (params.is_null()) params = boost::json::object();
  const auto log = raw_jsonrpc_logger();
  const std::filesystem::path socket = neural_api_client::NeuralApiClient::discover(family_id);
  // A path may hold bytes that are not UTF-8, while the log and the JSON reply need text.
  const std::string shown = base::utf8_lossy(socket.native());
  std::error_code ec;
  // Tested ahead of the call so that a missing socket gets its own code, -32002, and a hint on how
  // to start the server, rather than the general -32603. With `ec` given, a path that cannot be
  // examined counts as missing instead of throwing.
  if (!std::filesystem::exists(socket, ec)) {
    log->debug("Neural API socket not found at {} — cannot proxy {}", shown, method);
    co_return jsonrpc_error_reply(
        std::move(id), -32002,
        fmt::format("Neural API not running (socket not found: {}). Start with `halvex nucleus` "
                    "or `halvex neural-api`",
                    shown));
  }
  auto client = neural_api_client::NeuralApiClient::make(socket);
  client.max_response_bytes = max_response_bytes;
  auto calling = client.call(base::SharedText(method), std::move(params));
  auto called = co_await std::move(calling);
  if (!called) {
    log->debug("Proxied {} to Neural API → error: {}", method, called.error().message());
    co_return jsonrpc_error_reply(
        std::move(id), -32603, fmt::format("Neural API proxy error: {}", called.error().message()));
  }
  log->debug("Proxied {} to Neural API → success", method);
  co_return jsonrpc_result_reply(std::move(id), std::move(*called));
}

// Runs until the client closes the stream, which is success, or until a read, UTF-8 or write
// error, which is returned. `buffered` holds bytes already taken from the stream and is consumed
// before anything new is read.
asio::awaitable<base::Result<void>> serve_raw_jsonrpc(core::ipc::IpcStream stream,
                                                      std::string buffered, std::string family_id,
                                                      std::chrono::milliseconds idle_limit,
                                                      std::chrono::milliseconds write_limit) {
  std::string buffer = std::move(buffered);
  std::string line;
  bool ended = false;
  for (;;) {
    auto reading = next_line(stream, buffer, line, ended, idle_limit);
    auto read = co_await std::move(reading);
    if (!read) {
      // A line past the bound is told why before the session ends.
      if (buffer.size() > kMaxRawLineBytes) {
        auto telling = write_reply(
            stream,
            jsonrpc_error_reply(nullptr, -32600,
                                fmt::format("Request line longer than {} bytes", kMaxRawLineBytes)),
            write_limit);
        (void)co_await std::move(telling);
      }
      // The read error is the session's result even when telling the client about it failed.
      co_return std::move(read.error());
    }
    if (!*read) co_return base::Result<void>{};
    // Checked on the whole line before parsing. Unlike malformed JSON, this ends the session and
    // the client gets no reply.
    if (!base::is_valid_utf8(line)) {
      co_return base::ErrorChain::because("stream did not contain valid UTF-8");
    }
    const std::string_view text = trim(line);
    if (text.empty()) continue;

    // The line is read once, by the reader every JSON-RPC listener shares: it keeps the text of
    // a number id as written, which the reply gives back as it came.
    boost::json::value reply;
    // Stays empty when the text does not parse or is not an object; the reply's id is null in
    // those cases.
    std::optional<std::string> id_text;
    auto parsed = types::read_jsonrpc_message(text);
    if (!parsed) {
      reply = jsonrpc_error_reply(nullptr, -32700, "Parse error");
    } else {
      boost::json::value& request = parsed->value;
      const auto* object = request.if_object();
      if (object != nullptr)
        id_text = types::id_text_to_echo(*parsed, 0, object->if_contains("id"));
      if (std::string method = request_method(request); is_forwarded(method)) {
        boost::json::value params = boost::json::object();
        // `object` cannot be null here, since request_method gives a forwarded name only for an
        // object.
        if (const auto* member = object->if_contains("params")) params = *member;
        auto forwarding = proxy_to_neural_api(family_id, std::move(method), std::move(params),
                                              request_id(request));
        reply = co_await std::move(forwarding);
      } else {
        reply = handle_raw_jsonrpc_request(request);
      }
    }
    // A request without an id is answered as well, with a null id, so each line that is not blank
    // gets one reply.
    auto writing = write_reply(stream, std::move(reply), write_limit, std::move(id_text));
    auto written = co_await std::move(writing);
    if (!written) co_return std::move(written.error());
  }
}

}  // namespace halvex::api
