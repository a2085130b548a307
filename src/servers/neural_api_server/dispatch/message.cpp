#include "servers/neural_api_server/dispatch/message.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/redact.hpp"
#include "servers/neural_api_server/dispatch/envelope.hpp"
#include "servers/neural_api_server/dispatch/message_classification.hpp"
#include "servers/neural_api_server/dispatch/route_table.hpp"
#include "types/jsonrpc.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {

namespace asio = boost::asio;
namespace bj = boost::json;
using core::method_gate::CallerOrigin;

namespace {

// The number of a batch's members running at once is bounded, like its size, so that one message
// cannot flood the server with work.
constexpr std::size_t kBatchConcurrency = 64;

std::shared_ptr<spdlog::logger> message_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerRpc);
}

// The text of a request as it goes to the trace log, with secret-named members screened.
std::string trace_text(const types::JsonRpcRequest& request, std::string_view text) {
  if (!text.empty()) return core::ipc::redact_json_text(base::trim_unicode_white_space(text));
  std::string encoded;
  request.serialize(encoded);
  return core::ipc::redact_json_text(encoded);
}

// The request once its caller is known: the method gate, then the route's handler. A handler
// that throws has a bug; its request is answered with an internal error so that the connection
// and the other members of a batch go on.
asio::awaitable<DispatchOutcome> run_routed(ServerHandle server, RouteRequest request) {
  const std::string method = request.method;
  bj::value id = request.id;
  if (core::method_gate::MethodGate::check(server->gate_mode, method, request.caller)) {
    co_return DispatchError{
        -32001, fmt::format("Permission denied: method '{}' requires a capability token", method),
        std::move(id)};
  }

  const std::optional<Route> route = request.route;
  try {
    if (route) {
      auto arm = run_route(server, *route, std::move(request));
      co_return co_await std::move(arm);
    }
    const auto dot = method.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == method.size()) {
      co_return MethodNotFound{method, std::move(id)};
    }
    auto call = semantic_capability_call(server, method.substr(0, dot), method.substr(dot + 1),
                                         std::move(request), true);
    co_return co_await std::move(call);
  } catch (const std::exception& failure) {
    message_logger()->error("Handler of {} failed: {}", method, failure.what());
    co_return DispatchError{-32603, fmt::format("Internal error: {}", failure.what()),
                            std::move(id)};
  }
}

// A request with a bearer token: its caller's context is the security vantle's answer.
asio::awaitable<DispatchOutcome> run_with_token(ServerHandle server, RouteRequest request,
                                                std::string token) {
  auto context_task = core::method_gate::CallerContext::from_bearer_token(
      std::move(token), server->security_provider_socket, request.caller.origin);
  request.caller = co_await std::move(context_task);
  auto routed = run_routed(std::move(server), std::move(request));  // g++12 temps
  co_return co_await std::move(routed);
}

// The request as its route takes it, after its lines in the log.
RouteRequest route_request_of(types::JsonRpcRequest& request, std::string_view text,
                              CallerOrigin origin, core::serving::CallerLink link,
                              std::vector<json::DuplicateMember> params_repeats,
                              std::optional<Route> route) {
  std::string method(request.method.view());
  const auto log = message_logger();
  // Both lines show the request as it came, so they are made before its parts move on.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("📥 Request: {} (id: {})", method,
               request.id ? bj::serialize(*request.id) : std::string("null"));
  }
  if (log->should_log(spdlog::level::trace)) {
    log->trace("📥 Full request: {}", trace_text(request, text));
  }
  bj::value id = request.id ? std::move(*request.id) : bj::value(nullptr);
  RouteRequest routed{std::move(method), std::move(request.params), std::move(id), {}, link};
  routed.caller.origin = origin;
  routed.params_repeats = std::move(params_repeats);
  routed.route = route;
  return routed;
}

// The token a request's params carry, if any.
std::optional<std::string> bearer_token_of(const std::optional<bj::value>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  const auto* bearer = params->as_object().if_contains("_bearer_token");
  if (bearer && bearer->is_string()) return std::string(bearer->get_string());
  return std::nullopt;
}

// Dispatches an already decoded request. `text` is its text when the caller has one; the trace
// log encodes the request itself otherwise. `params_repeats` are the members its text repeated
// inside its params, when its route reads them as records, and `route` the row its method found
// when the message was classified. A plain function: most calls carry no token, and their
// context is known at once, without a task of its own.
asio::awaitable<DispatchOutcome> run_request(ServerHandle server, types::JsonRpcRequest request,
                                             std::string text, CallerOrigin origin,
                                             core::serving::CallerLink link,
                                             std::vector<json::DuplicateMember> params_repeats,
                                             std::optional<Route> route) {
  RouteRequest routed =
      route_request_of(request, text, origin, link, std::move(params_repeats), route);
  if (auto token = bearer_token_of(routed.params)) {
    return run_with_token(std::move(server), std::move(routed), std::move(*token));
  }
  return run_routed(std::move(server), std::move(routed));
}

// The members of one batch that have an id, their replies in batch order, and the next member
// a worker takes up.
struct BatchRun {
  ServerHandle server;
  CallerOrigin origin = CallerOrigin::Loopback;
  core::serving::CallerLink link;
  std::vector<types::JsonRpcRequest> requests;
  // By request, when any request's were looked for.
  std::vector<std::vector<json::DuplicateMember>> params_repeats;
  // By request, the row its method found.
  std::vector<std::optional<Route>> routes;
  std::vector<bj::value> replies;
  // By request, the id's text as the message gave it (SingleRequest::id_text); empty when no
  // request's was noted.
  std::vector<std::optional<std::string>> id_texts;
  std::atomic<std::size_t> next{0};
};

// The reply array of a batch, each reply's id written as its request gave it where that was
// noted. An array longer than `bound` has its longest replies give way, one after the other, to
// the error that gives their size and the bound, until it fits.
json::Relayed batch_reply(BatchRun& batch, std::size_t bound) {
  const std::size_t count = batch.replies.size();
  std::vector<std::string> texts;
  texts.reserve(count);
  // The brackets and the commas between the replies.
  std::size_t total = count + 1;
  for (std::size_t i = 0; i < count; ++i) {
    json::Relayed reply(std::move(batch.replies[i]));
    if (i < batch.id_texts.size() && batch.id_texts[i]) {
      reply = with_id_text(std::move(reply), *batch.id_texts[i]);
    }
    std::string text;
    reply.write_sorted(text);
    total += text.size();
    texts.push_back(std::move(text));
  }
  if (total > bound) {
    std::vector<std::size_t> longest_first(count);
    std::iota(longest_first.begin(), longest_first.end(), std::size_t{0});
    std::sort(longest_first.begin(), longest_first.end(),
              [&](std::size_t a, std::size_t b) { return texts[a].size() > texts[b].size(); });
    for (const std::size_t index : longest_first) {
      if (total <= bound) break;
      std::string text = json::to_sorted_text(oversized_reply_refusal(texts[index], bound));
      total = total - texts[index].size() + text.size();
      texts[index] = std::move(text);
    }
  }
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back(',');
    text.append(texts[i]);
  }
  text.push_back(']');
  return bounded_reply(json::Relayed::from_sorted_text(std::move(text)), bound);
}

asio::awaitable<void> batch_worker(std::shared_ptr<BatchRun> batch) {
  for (;;) {
    const std::size_t index = batch->next.fetch_add(1);
    if (index >= batch->requests.size()) co_return;
    std::vector<json::DuplicateMember> repeats;
    if (!batch->params_repeats.empty()) repeats = std::move(batch->params_repeats[index]);
    auto task = run_request(batch->server, std::move(batch->requests[index]), {}, batch->origin,
                            batch->link, std::move(repeats), batch->routes[index]);
    auto outcome = co_await std::move(task);
    batch->replies[index] = outcome_to_response(std::move(outcome)).document();
  }
}

asio::awaitable<std::optional<json::Relayed>> run_batch(ServerHandle server, BatchRequests members,
                                                        CallerOrigin origin,
                                                        core::serving::CallerLink link) {
  message_logger()->debug("Processing JSON-RPC batch of {} requests", members.members.size());
  auto batch = std::make_shared<BatchRun>();
  batch->server = std::move(server);
  batch->origin = origin;
  batch->link = link;
  for (std::size_t i = 0; i < members.members.size(); ++i) {
    auto& member = members.members[i];
    if (!member.id) {
      message_logger()->debug("Skipping batch notification: {}", member.method.view());
      continue;
    }
    batch->requests.push_back(std::move(member));
    batch->routes.push_back(members.routes[i]);
    if (i < members.id_texts.size() && members.id_texts[i]) {
      batch->id_texts.resize(batch->requests.size());
      batch->id_texts.back() = std::move(members.id_texts[i]);
    }
    if (!members.params_repeats.empty()) {
      batch->params_repeats.resize(batch->requests.size());
      batch->params_repeats.back() = std::move(members.params_repeats[i]);
    }
  }
  if (batch->requests.empty()) co_return std::nullopt;
  batch->replies.resize(batch->requests.size());

  // Workers on the caller's executor share the members; the group completes when every worker
  // has run out of members, so every reply is in place before the array is built.
  const auto executor = co_await asio::this_coro::executor;
  using Worker = decltype(asio::co_spawn(executor, batch_worker(batch), asio::deferred));
  std::vector<Worker> workers;
  const std::size_t count = std::min(kBatchConcurrency, batch->requests.size());
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers.push_back(asio::co_spawn(executor, batch_worker(batch), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(workers));
  const auto completed =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : std::get<1>(completed)) {
    if (failure) std::rethrow_exception(failure);
  }

  co_return batch_reply(*batch, batch->server->reply_bound);
}

asio::awaitable<std::optional<json::Relayed>> handle_classified(ServerHandle server,
                                                                ClassifiedMessage classified,
                                                                CallerOrigin origin,
                                                                core::serving::CallerLink link) {
  // Every reply leaves through one of the returns below, each within the server's bound.
  const std::size_t bound = server->reply_bound;
  if (auto* malformed = std::get_if<MalformedMessage>(&classified)) {
    co_return bounded_reply(error_response(malformed->code, malformed->message, nullptr), bound);
  }
  if (auto* batch = std::get_if<BatchRequests>(&classified)) {
    auto run = run_batch(std::move(server), std::move(*batch), origin, link);
    co_return co_await std::move(run);
  }

  auto& single = std::get<SingleRequest>(classified);
  const bool notification = single.notification;
  std::optional<std::string> id_text = std::move(single.id_text);
  if (notification) {
    message_logger()->debug("Received JSON-RPC notification: {}", single.request.method.view());
  }
  auto task = run_request(std::move(server), std::move(single.request), {}, origin, link,
                          std::move(single.params_repeats), single.route);
  auto outcome = co_await std::move(task);
  // A notification runs like a request, but its outcome, success or error, is not sent back.
  if (notification) co_return std::nullopt;
  if (id_text) {
    co_return bounded_reply(with_id_text(outcome_to_response(std::move(outcome)), *id_text), bound);
  }
  co_return bounded_reply(outcome_to_response(std::move(outcome)), bound);
}

}  // namespace

asio::awaitable<std::optional<json::Relayed>> handle_message(ServerHandle server, std::string text,
                                                             CallerOrigin origin,
                                                             core::serving::CallerLink link) {
  auto classified = classify_message(text);
  note_routes(classified, &find_route);
  return handle_classified(std::move(server), std::move(classified), origin, link);
}

asio::awaitable<std::optional<json::Relayed>> handle_read_message(
    ServerHandle server, boost::system::result<json::Document, json::ReadError> message,
    CallerOrigin origin, core::serving::CallerLink link) {
  ClassifiedMessage classified =
      message ? classify_document(std::move(*message)) : MalformedMessage{-32700, "Parse error"};
  note_routes(classified, &find_route);
  return handle_classified(std::move(server), std::move(classified), origin, link);
}

asio::awaitable<DispatchOutcome> dispatch_request(ServerHandle server, std::string text,
                                                  CallerOrigin origin) {
  std::optional<std::string> id_text;
  std::vector<json::DuplicateMember> repeats;
  auto decoded = types::JsonRpcRequest::deserialize_str(text, id_text, repeats);
  if (!decoded) co_return ParseError{decoded.error().message};
  const FoundRoute found = find_route(decoded->method.view());
  std::vector<json::DuplicateMember> params_repeats;
  if (found.reads_params_as_records) params_repeats = params_repeats_of(repeats);
  auto task = run_request(std::move(server), std::move(*decoded), std::move(text), origin, {},
                          std::move(params_repeats), found.route);
  co_return co_await std::move(task);
}

}  // namespace halvex::neural_api_server
