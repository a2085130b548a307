/*
 * Answers the spore methods, two of which are thin fronts for the signal dispatch. Null params are
 * first turned into none, then the nucleus methods wrap theirs in a request for a nest signal and
 * return the dispatch's result as it is. Emitting builds its own params first, while instantiation
 * only echoes what it got.
 */
#include "handlers/signal/spore_methods.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::signal_handlers {

namespace bj = boost::json;

namespace {

// The params as received, or an empty object without them.
bj::value params_or_empty(const std::optional<bj::value>& params) {
  if (params) return *params;
  return bj::object();
}

// The params of a handler, none when they are null.
std::optional<bj::value> given(bj::value params) {
  // Without this step a null would travel on as a value, and the signal would receive null params
  // instead of an empty object.
  if (params.is_null()) return std::nullopt;
  return params;
}

// The nest signal `operation` fired through the signal dispatch, its answer or failure
// unchanged.
boost::asio::awaitable<base::Result<bj::value>> fire_nest_signal(const SignalHandlers& handlers,
                                                                 std::string_view operation,
                                                                 std::optional<bj::value> params) {
  // The request is always an object, so the dispatch never answers "Missing parameters" to a
  // nucleus method called without params.
  bj::value signal = nest_signal_request(operation, params);  // g++12 temps
  co_return co_await handle_signal_dispatch(handlers, std::move(signal));
}

}  // namespace

bj::value handle_spore_instantiate(const std::optional<bj::value>& params) {
  bj::object result;
  result["reason"] = "istrek Tier 3 VM provisioning not yet available";
  result["spore_params"] = params_or_empty(params);
  result["status"] = "deferred";
  return result;
}

base::Result<bj::value> emit_spore_params(const std::optional<bj::value>& params,
                                          std::string_view family_id) {
  // Kept in a local because spore_id points into it until the result is built.
  const bj::value copy = params_or_empty(params);
  const bj::string* spore_id = nullptr;
  if (const auto* object = copy.if_object()) {
    if (const auto* member = object->if_contains("spore_id")) spore_id = member->if_string();
  }
  if (spore_id == nullptr || spore_id->empty()) {
    return base::ErrorChain::because("nucleus.emit_spore requires a spore_id parameter");
  }
  // Only these two fields go on: anything else in the params is dropped, and a "family_id" sent by
  // the caller gives way to the one passed in.
  bj::object built;
  built["family_id"] = family_id;
  built["spore_id"] = *spore_id;
  return bj::value(std::move(built));
}

bj::value nest_signal_request(std::string_view operation, const std::optional<bj::value>& params) {
  bj::object request;
  request["params"] = params ? *params : bj::value(bj::object());
  // For "emit_spore" this gives "nest.emit_spore", which the dispatch splits at its dot and runs
  // as the graph "signals/nest_emit_spore".
  request["signal"] = "nest." + std::string(operation);
  return request;
}

boost::asio::awaitable<base::Result<bj::value>> handle_spore_instantiate_method(
    const SignalHandlers& handlers, bj::value params) {
  co_return handle_spore_instantiate(given(std::move(params)));
}

boost::asio::awaitable<base::Result<bj::value>> handle_nucleus_ingest_spore(
    const SignalHandlers& handlers, bj::value params) {
  // The params pass on unchecked and whole, unlike those of the emit method, which are rebuilt.
  co_return co_await fire_nest_signal(handlers, "ingest_spore", given(std::move(params)));
}

boost::asio::awaitable<base::Result<bj::value>> handle_nucleus_emit_spore(
    const SignalHandlers& handlers, bj::value params) {
  // The missing spore id is this route's own refusal, before any signal is looked for.
  auto built = emit_spore_params(given(std::move(params)), handlers.family_id);
  if (!built) co_return std::move(built);
  std::optional<bj::value> emitted(std::move(*built));  // g++12 temps
  co_return co_await fire_nest_signal(handlers, "emit_spore", std::move(emitted));
}

}  // namespace halvex::signal_handlers
