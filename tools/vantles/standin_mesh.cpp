/*
 * Carries one capability call to the Neural API of other gates and brings back the first result.
 * MeshRelay::relay checks the params, marks the call's name as in flight and tries the gates in
 * order; ask_gate opens a fresh connection for each try and exchange sends one JSON line over it
 * and reads one back. Failures travel as RpcError values inside Answer, so relay can go on to the
 * next gate. The in-flight names are the state that concurrent relays share, and they rely on the
 * program's single thread.
 */
#include "standin_mesh.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include "base/asio/deadline.hpp"

#include <fmt/format.h>

#include <sys/un.h>

#include <charconv>
#include <optional>
#include <tuple>

namespace halvex::standin {

namespace {

namespace asio = boost::asio;
using Unix = asio::local::stream_protocol;
// Makes each socket operation yield its error code as the first tuple element instead of throwing,
// so a broken connection becomes an RpcError that relay can step past.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kMeshError = -32000;

RpcError mesh_error(std::string message) { return RpcError{kMeshError, std::move(message)}; }

// Null both when the member is absent and when it is no string, so callers need one test. The
// pointer looks into `object` and is valid only while that object lives unchanged.
const boost::json::string* text_member(const boost::json::object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  return member ? member->if_string() : nullptr;
}

// One request to the gate's Neural API on the connected `socket`: the answer's result, or its
// error, or why there was none.
template <typename Socket>
asio::awaitable<Answer> exchange(Socket& socket, const MeshGate& gate, boost::json::object params,
                                 std::chrono::steady_clock::time_point deadline) {
  boost::json::object request;
  request["jsonrpc"] = "2.0";
  request["method"] = MeshRelay::kMethod;
  request["params"] = std::move(params);
  request["id"] = 1;
  // The newline ends the request, as the reply is also read up to one. `line` must stay alive
  // until the write completes, because asio::buffer only refers to its bytes.
  const std::string line = json::to_text(request) + "\n";
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(line), kAsTuple);
  if (write_error) {
    co_return mesh_error(fmt::format("gate '{}' closed the connection", gate.name));
  }

  std::string buffer;
  for (;;) {
    // Bytes after the first newline are dropped: the connection carries a single request, so
    // nothing after its reply is wanted.
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      buffer.resize(newline);
      break;
    }
    if (buffer.size() > kMaxLineBytes) {
      co_return mesh_error(fmt::format("gate '{}' answered with an overlong line", gate.name));
    }
    // The buffer grows by 64 KiB for the read and is then cut back to what arrived: with 100 bytes
    // held and 20 read it goes to 65636 and then to 120. Without the cut, zero bytes would stay in
    // the reply's text.
    const std::size_t held = buffer.size();
    buffer.resize(held + 65536);
    auto outcome = co_await base::with_deadline(
        socket.async_read_some(asio::buffer(buffer.data() + held, 65536), kAsTuple), deadline);
    // An empty outcome means the deadline passed; a completed read still carries its own error
    // code, which is tested next.
    if (!outcome) {
      co_return mesh_error(fmt::format("gate '{}' did not answer in time", gate.name));
    }
    const auto [read_error, n] = *outcome;
    if (read_error || n == 0) {
      co_return mesh_error(fmt::format("gate '{}' closed the connection", gate.name));
    }
    buffer.resize(held + n);
  }

  auto answer = json::read(buffer, kMaxLineBytes);
  const auto* object = answer ? answer->if_object() : nullptr;
  if (!object) co_return mesh_error(fmt::format("gate '{}' answered no JSON-RPC reply", gate.name));
  // An "error" object wins over any "result". An "error" that is not an object, such as null, is
  // passed over and the result is looked for.
  if (const auto* error = object->if_contains("error"); error && error->is_object()) {
    RpcError failure{kMeshError, "error without a message"};
    // The gate's own code is kept when it is an integer; otherwise the failure stays at -32000.
    if (const auto* code = error->as_object().if_contains("code"); code && code->is_int64()) {
      failure.code = code->as_int64();
    }
    if (const auto* message = text_member(error->as_object(), "message")) {
      failure.message = std::string(*message);
    }
    co_return failure;
  }
  const auto* result = object->if_contains("result");
  if (!result) co_return mesh_error(fmt::format("gate '{}' answered no result", gate.name));
  boost::json::object relayed;
  relayed["result"] = *result;
  relayed["gate"] = gate.name;
  std::string provider = "unknown";
  if (const auto* trace = object->if_contains("_routing"); trace && trace->is_object()) {
    if (const auto* named = text_member(trace->as_object(), "provider")) provider = *named;
  }
  relayed["provider"] = provider;
  co_return boost::json::value(std::move(relayed));
}

// One request to the gate's Neural API on a connection of its own, over its Unix socket or, for a
// gate given as tcp://HOST:PORT, over TCP.
asio::awaitable<Answer> ask_gate(asio::io_context& io, const MeshGate& gate,
                                 boost::json::object params) {
  // One deadline is shared by connecting and reading: if connecting takes 4 of the 15 seconds, 11
  // are left for the reply.
  const auto deadline = std::chrono::steady_clock::now() + MeshRelay::kGateTimeout;
  constexpr std::string_view kTcpScheme = "tcp://";
  if (gate.socket.starts_with(kTcpScheme)) {
    const std::string where = gate.socket.substr(kTcpScheme.size());
    const auto colon = where.rfind(':');
    boost::system::error_code bad_address;
    const auto address = asio::ip::make_address(
        where.substr(0, colon == std::string::npos ? 0 : colon), bad_address);
    int port = 0;
    if (colon != std::string::npos) {
      std::from_chars(where.data() + colon + 1, where.data() + where.size(), port);
    }
    // std::from_chars leaves `port` at 0 when it finds no number or one too large for an int, so
    // the lower bound also catches a missing port.
    if (bad_address || port <= 0 || port > 65535) {
      co_return mesh_error(fmt::format("gate '{}': bad address {}", gate.name, gate.socket));
    }
    asio::ip::tcp::socket socket(io);
    const asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    auto connected =
        co_await base::with_deadline(socket.async_connect(endpoint, kAsTuple), deadline);
    if (!connected || std::get<0>(*connected)) {
      co_return mesh_error(
          fmt::format("gate '{}' cannot be reached at {}", gate.name, gate.socket));
    }
    co_return co_await exchange(socket, gate, std::move(params), deadline);
  }
  Unix::socket socket(io);
  // The path must leave room for its terminating zero. Asio's endpoint constructor throws on a
  // longer one, so the length is tested before it is built.
  if (gate.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    co_return mesh_error(fmt::format("gate '{}': socket path too long", gate.name));
  }
  const Unix::endpoint where(gate.socket);
  auto connected = co_await base::with_deadline(socket.async_connect(where, kAsTuple), deadline);
  if (!connected || std::get<0>(*connected)) {
    co_return mesh_error(fmt::format("gate '{}' cannot be reached at {}", gate.name, gate.socket));
  }
  co_return co_await exchange(socket, gate, std::move(params), deadline);
}

}  // namespace

asio::awaitable<Answer> MeshRelay::relay(asio::io_context& io,
                                         const boost::json::value* params) const {
  const auto* object = params ? params->if_object() : nullptr;
  const auto* capability = object ? text_member(*object, "capability") : nullptr;
  const auto* operation = object ? text_member(*object, "operation") : nullptr;
  if (!capability || !operation) {
    co_return RpcError{kInvalidParams, "capability.call requires 'capability' and 'operation'"};
  }
  const auto* target = text_member(*object, "target_gate");
  const std::string relayed_name = fmt::format("{}.{}", capability->c_str(), operation->c_str());
  // Nothing suspends between this test and the insert below, so on one thread two relays of the
  // same name cannot both pass.
  if (in_flight_->count(relayed_name) > 0) {
    co_return mesh_error(fmt::format("Relay loop: {} is already being relayed", relayed_name));
  }
  in_flight_->insert(relayed_name);
  // Removes the name on every way out, including when the coroutine is destroyed while waiting. It
  // erases through an iterator, so one entry goes and not all equal ones, and its shared_ptr keeps
  // the set alive even if the MeshRelay is gone first.
  struct Release {
    std::shared_ptr<std::multiset<std::string>> names;
    std::string name;
    ~Release() { names->erase(names->find(name)); }
  } release{in_flight_, relayed_name};

  // The gate runs the call as its own: no gate member, so it does not hand it on by name.
  boost::json::object call;
  call["capability"] = *capability;
  call["operation"] = *operation;
  const auto* args = object->if_contains("params");
  call["args"] = args ? *args : boost::json::value(boost::json::object{});
  call["_routing_trace"] = true;

  std::optional<Answer> last;
  for (const auto& gate : gates_) {
    if (target && gate.name != *target) continue;
    // Each gate gets its own copy, since ask_gate consumes the object and the next gate may still
    // need it.
    boost::json::object request = call;
    auto answer = co_await ask_gate(io, gate, std::move(request));
    // Any error moves on to the next gate, be it a timeout or an error the gate itself replied
    // with. If the first gate times out and the second answers, the caller sees only the second's
    // result; if both fail, it sees the second's error.
    if (answer) co_return answer;
    last = std::move(answer);
  }
  if (last) co_return std::move(*last);
  if (target) co_return mesh_error(fmt::format("Gate '{}' is not in this mesh", target->c_str()));
  co_return mesh_error(
      fmt::format("No gate of this mesh serves {}.{}", capability->c_str(), operation->c_str()));
}

}  // namespace halvex::standin
