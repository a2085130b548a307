/*
 * Carries out the stop, status, deploy and undeploy commands as JSON-RPC requests over a Unix
 * socket. A command resolves its socket and family through find_target, logs them, and sends one
 * request by nucleus_remote_rpc, which caps the wait and hands over to nucleus_remote_exchange;
 * that builds the request line, runs the exchange coroutine under a deadline and parses the reply.
 * Failures travel back as error chains, so a command adds only its own check for a "result"
 * member. call_neural_api_for_result is a separate entry that returns the bare result and picks
 * its transport by zrqn_enforced.
 */
#include "cli/modes/nucleus/remote.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/number.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "cli/modes/nucleus/spore_manifest.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/redact.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/secured_exchange.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/env_settings.hpp"
#include "host/neural_api_socket.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace sc = core::secure_channel;

// The exchange on one connection: connect, the request, the reply. When the server demands the
// secure channel the connection opens with the connection signal and the zrqn handshake; the
// request then goes as a plain line, or as a sealed frame when keys were agreed. The
// connection's writing side is shut down and the connection closed whatever happens.
asio::awaitable<base::Result<std::string>> exchange(std::filesystem::path socket, std::string line,
                                                    bool secured, bool named_by_user) {
  // The path is passed here without being moved, because the failure message and the secured
  // branch below still need its text.
  types::TransportEndpoint endpoint = host::neural_api_endpoint(socket, named_by_user);
  // g++12 temps
  auto connecting = core::ipc::connect_unix_socket(std::move(endpoint));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::move(connected.error())
        .context(
            fmt::format("Neural API socket not found at {}", base::utf8_lossy(socket.native())));
  }
  core::ipc::IpcStream stream = std::move(*connected);
  // Both branches leave their outcome here and do not return early, so the shutdown and close
  // below run after a failed write or read as well as after a full reply.
  base::Result<std::string> reply;
  if (secured) {
    // g++12 temps
    auto exchanging =
        sc::secured_line_exchange(stream, std::move(line), base::utf8_lossy(socket.native()));
    reply = co_await std::move(exchanging);
  } else {
    // The buffer only points into `line`. That string is a by-value parameter kept in the
    // coroutine frame, so its bytes stay in place while the write is suspended; moving or changing
    // it before the write ends would break the request.
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
    const auto written = co_await stream.write_all(buffers);
    // After a failed write no reply is read; the system error becomes the outcome without further
    // context.
    if (written.error) {
      reply = base::ErrorChain::from_io(written.error);
    } else {
      // g++12 temps
      auto reading = core::ipc::read_line(stream);
      reply = co_await std::move(reading);
    }
  }
  if (auto* unix_socket = stream.unix_socket()) {
    // The overload taking an error code keeps a failed shutdown, for instance on a peer that has
    // already gone, from throwing and replacing the reply already held.
    boost::system::error_code ignored;
    unix_socket->shutdown(asio::socket_base::shutdown_send, ignored);
  }
  stream.close();
  co_return reply;
}

// A limit as the timeout message gives it: in whole seconds ("60s"), else in milliseconds.
std::string limit_text(std::chrono::milliseconds limit) {
  // 60000 ms gives "60s" and 1500 ms gives "1500ms", so a limit that is not a whole number of
  // seconds is never rounded in the message.
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// The server's error value goes into the message through redacted_sorted_text, not through a plain
// serializer; keep it that way, as this message reaches the user.
base::ErrorChain rpc_error(const boost::json::value& error) {
  return base::ErrorChain::because(
      fmt::format("JSON-RPC error: {}", core::ipc::redacted_sorted_text(error)));
}

}  // namespace

// Parameters are taken by value since the coroutine may suspend long after the caller's expression
// has ended. An outcome passes three gates in order: the deadline, the transport, then the JSON
// itself, and the first that fails decides the error.
asio::awaitable<base::Result<boost::json::value>> nucleus_remote_exchange(
    std::filesystem::path socket, std::string method, boost::json::value params,
    std::chrono::milliseconds limit, bool named_by_user) {
  // Sorted before the request is made, so the order in which callers fill their objects has no
  // effect on the line sent: "params" set before "graph_id" still goes out after it.
  params = json::sorted_copy(params);
  const auto request = types::JsonRpcRequest::make(std::move(method), std::move(params));
  std::string line;
  request.serialize(line);
  // The newline ends the request; the protocol is one line each way.
  line.push_back('\n');

  // Taken before the path is moved into the exchange, since the timeout message needs it
  // afterwards.
  const std::string shown = base::utf8_lossy(socket.native());
  // g++12 temps
  auto exchanging =
      exchange(std::move(socket), std::move(line), sc::zrqn_enforced(), named_by_user);
  // The deadline wraps the whole coroutine, so connecting, any handshake, writing and reading
  // share one limit and do not get one each.
  auto bounding = base::with_deadline(std::move(exchanging), limit);
  auto bounded = co_await std::move(bounding);
  // The outer result tells only whether the limit held; the exchange's own success or failure sits
  // inside it and is looked at next.
  if (!bounded) {
    co_return base::ErrorChain::because(
        fmt::format("No reply from the Neural API at {} within {}", shown, limit_text(limit)));
  }
  auto reply = std::move(*bounded);
  if (!reply) co_return std::move(reply.error());

  // White space around the reply, such as a line ending, is trimmed first; a reply of blanks only
  // is then empty and fails as invalid JSON.
  auto value = json::read(base::trim_unicode_white_space(*reply));
  if (!value) {
    co_return base::ErrorChain::because(value.error().message).context("Invalid JSON-RPC response");
  }
  // The test is for the member's presence, not its value, so {"error":null,"result":1} is still an
  // error. A reply that is an array or a plain value passes through here and is left to the caller
  // to judge.
  if (const auto* object = value->if_object()) {
    if (const auto* error = object->if_contains("error")) co_return rpc_error(*error);
  }
  co_return std::move(*value);
}

// The smaller of the two limits wins: with a configured 5000 ms the command waits 5 s, with 90000
// ms it still waits 60 s. The explicit template argument brings both durations to milliseconds for
// the comparison.
asio::awaitable<base::Result<boost::json::value>> nucleus_remote_rpc(std::filesystem::path socket,
                                                                     std::string method,
                                                                     boost::json::value params,
                                                                     bool named_by_user) {
  // g++12 temps
  const auto limit = std::min<std::chrono::milliseconds>(
      kNucleusRemoteTimeout, host::peer_wait_limits_from_env().neural_api_command);
  auto exchanging = nucleus_remote_exchange(std::move(socket), std::move(method), std::move(params),
                                            limit, named_by_user);
  co_return co_await std::move(exchanging);
}

// Both paths yield the same thing, the bare result, though the secured one has to take it out of
// the whole reply itself. Callers therefore need not know which transport was used.
asio::awaitable<base::Result<boost::json::value>> call_neural_api_for_result(
    std::filesystem::path socket, std::string method, boost::json::value params,
    std::chrono::seconds limit, bool named_by_user) {
  const std::string shown = base::utf8_lossy(socket.native());
  if (sc::zrqn_enforced()) {
    // g++12 temps
    auto secured = nucleus_remote_exchange(std::move(socket), std::move(method), std::move(params),
                                           limit, named_by_user);
    auto reply = co_await std::move(secured);
    if (!reply) co_return std::move(reply.error());
    const auto* object = reply->if_object();
    const auto* result = object ? object->if_contains("result") : nullptr;
    // A null pointer covers both a reply that is no object and an object without the member; a
    // "result" whose value is null gives a valid pointer and is returned as a success.
    if (result == nullptr) {
      co_return base::ErrorChain::because(fmt::format("missing result in response from {}", shown));
    }
    // Copied out, because `result` points into `reply`, which ends with this coroutine.
    co_return *result;
  }
  // The client is a named local so that it outlives the suspended call made on it.
  const auto client =
      sc::AtomicClient::from_endpoint(host::neural_api_endpoint(socket, named_by_user))
          .with_timeout(limit);
  // g++12 temps
  auto plain = client.call(std::move(method), json::sorted_copy(params));
  auto outcome = co_await std::move(plain);
  // Only the message text is kept; the client's error type does not leave this function.
  if (!outcome) co_return base::ErrorChain::because(outcome.error().message());
  co_return std::move(*outcome);
}

// The view points into the JSON value's own string, so it must not outlive `value` or a change to
// it; the status parser copies each name at once.
std::optional<std::string_view> json_name_field(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const auto& text = name->get_string();
  return std::string_view(text.data(), text.size());
}

// Tolerant by design of its fallbacks: a value of the wrong shape never fails, it only leaves
// defaults in the summary.
NucleusStatusSummary parse_nucleus_status_reply(const boost::json::value& result) {
  NucleusStatusSummary summary;
  const auto* object = result.if_object();
  if (object == nullptr || object->empty()) return summary;
  if (const auto* vantles = object->if_contains("vantles"); vantles && vantles->is_array()) {
    for (const auto& element : vantles->get_array()) {
      if (auto name = json_name_field(element)) summary.vantle_names.emplace_back(*name);
    }
  }
  // With two elements of which one has a string name, and no usable "count", the count is 1. A
  // "count" of 0 sent by the server is kept, even beside a longer list of names.
  summary.count =
      json::whole_count(object->if_contains("count")).value_or(summary.vantle_names.size());
  summary.healthy = json::whole_count(object->if_contains("healthy")).value_or(0);
  return summary;
}

namespace {

std::shared_ptr<spdlog::logger> remote_log() {
  return base::module_logger(base::log_targets::kModesNucleusRemote);
}

// Looks for the member only, so a null result counts. run_nucleus_status relies on a true answer
// when it reads the member without checking again.
bool has_result(const boost::json::value& reply) {
  const auto* object = reply.if_object();
  return object != nullptr && object->contains("result");
}

struct Target {
  std::filesystem::path socket;
  std::string family_id;
  std::string shown_socket;
  bool named_by_user = false;  // --socket gave it (NEURAL_API_SOCKET counts in host)
};

// The flag comes from the caller's optional, not from the path found, so a discovered socket is
// never marked as named by the user.
Target find_target(const std::optional<std::filesystem::path>& socket,
                   const std::optional<std::string>& family_id) {
  auto [path, family] = find_family_neural_api_socket(socket, family_id);
  std::string shown = base::utf8_lossy(path.native());
  return {std::move(path), std::move(family), std::move(shown), socket.has_value()};
}

}  // namespace

asio::awaitable<base::Result<void>> run_nucleus_stop(std::optional<std::filesystem::path> socket,
                                                     std::optional<std::string> family_id) {
  const auto log = remote_log();
  Target target = find_target(socket, family_id);
  log->info("VEZERAR stop (remote lifecycle)");
  log->info("  family: {}", target.family_id);
  log->info("  socket: {}", target.shown_socket);
  // g++12 temps
  auto exchanging = nucleus_remote_rpc(std::move(target.socket), "lifecycle.shutdown_all",
                                       boost::json::object{}, target.named_by_user);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::move(reply).error();
  if (!has_result(*reply)) {
    co_return base::ErrorChain::because("VEZERAR stop failed: unexpected response");
  }
  log->info("VEZERAR stop initiated");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> run_nucleus_status(std::optional<std::filesystem::path> socket,
                                                       std::optional<std::string> family_id,
                                                       std::ostream* out) {
  const auto log = remote_log();
  Target target = find_target(socket, family_id);
  log->info("VEZERAR status");
  log->info("  family: {}", target.family_id);
  log->info("  socket: {}", target.shown_socket);
  // g++12 temps
  auto exchanging = nucleus_remote_rpc(std::move(target.socket), "lifecycle.status",
                                       boost::json::object{}, target.named_by_user);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::move(reply).error();
  if (!has_result(*reply)) {
    co_return base::ErrorChain::because("lifecycle.status response missing result");
  }
  // get_object and at would throw on another shape; the has_result check above rules that out and
  // must stay ahead of this line.
  const NucleusStatusSummary summary = parse_nucleus_status_reply(reply->get_object().at("result"));
  // Log lines are written by a thread of their own: the ones logged before come first.
  base::flush_log_lines();
  *out << summary.debug_form().text() << '\n' << std::flush;
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> run_nucleus_deploy(std::filesystem::path spore_file,
                                                       std::optional<std::filesystem::path> socket,
                                                       std::optional<std::string> family_id) {
  const std::string shown_spore = base::utf8_lossy(spore_file.native());
  struct stat status {};
  // Tested ahead of reading so that a missing path gets its own message; a path that exists but
  // cannot be read, or is not UTF-8, fails in the next step.
  if (::stat(spore_file.c_str(), &status) != 0) {
    co_return base::ErrorChain::because(fmt::format("Spore file not found: {}", shown_spore));
  }
  auto text = base::read_utf8_file(spore_file.native());
  if (!text) {
    const auto& failure = text.error();
    // A system error code, when there is one, is kept in the chain; other read failures have only
    // their message.
    auto cause = failure.io ? base::ErrorChain::from_io(failure.io, failure.message)
                            : base::ErrorChain::because(failure.message);
    co_return std::move(cause).context(fmt::format("Cannot read spore file: {}", shown_spore));
  }
  // Validated before the target is looked up, so a bad manifest never leads to a connection.
  auto deployment = validate_spore_manifest(*text);
  if (!deployment) co_return std::move(deployment).error();

  const auto log = remote_log();
  Target target = find_target(socket, family_id);
  log->info("VEZERAR deploy");
  log->info("  spore: {}", shown_spore);
  log->info("  graph: {}", deployment->graph_id);
  log->info("  mode: {}", deployment->mode);
  log->info("  family: {}", target.family_id);
  log->info("  socket: {}", target.shown_socket);

  // The family comes from the resolved target, not from the manifest, so the graph runs for the
  // family whose socket was chosen.
  boost::json::object graph_params;
  graph_params["mode"] = deployment->mode;
  graph_params["node_id"] = deployment->node_id;
  graph_params["family_id"] = target.family_id;
  boost::json::object params;
  params["graph_id"] = deployment->graph_id;
  params["params"] = std::move(graph_params);
  // g++12 temps
  auto exchanging = nucleus_remote_rpc(std::move(target.socket), "graph.execute", std::move(params),
                                       target.named_by_user);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::move(reply).error();
  if (!has_result(*reply)) {
    co_return base::ErrorChain::because("VEZERAR deploy failed: unexpected response");
  }
  log->info("VEZERAR deploy succeeded");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> run_nucleus_undeploy(
    std::optional<std::string> vantle, std::optional<std::filesystem::path> socket,
    std::optional<std::string> family_id) {
  // Only an absent name is refused; an empty string is present and goes on to the server.
  if (!vantle) co_return base::ErrorChain::because("Vantle name required for undeploy");
  const auto log = remote_log();
  Target target = find_target(socket, family_id);
  log->info("VEZERAR undeploy");
  log->info("  vantle: {}", *vantle);
  log->info("  family: {}", target.family_id);
  log->info("  socket: {}", target.shown_socket);
  boost::json::object params;
  params["name"] = *vantle;
  // g++12 temps
  auto exchanging = nucleus_remote_rpc(std::move(target.socket), "lifecycle.apoptosis",
                                       std::move(params), target.named_by_user);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::move(reply).error();
  if (!has_result(*reply)) {
    co_return base::ErrorChain::because("VEZERAR undeploy failed: unexpected response");
  }
  log->info("VEZERAR undeploy initiated for {}", *vantle);
  co_return base::Result<void>{};
}

}  // namespace halvex::cli
