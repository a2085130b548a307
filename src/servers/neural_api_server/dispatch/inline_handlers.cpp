/*
 * Builds replies and params for a few routes purely from the JSON passed in, without calling a
 * handler or keeping state. For a composition start, one function reads from the request whether
 * to execute, and another builds the graph run's params from the start's result.
 */
#include "servers/neural_api_server/dispatch/inline_handlers.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::neural_api_server {

namespace json = boost::json;

namespace {

// The params as received, or an empty object without them.
json::value params_or_empty(const std::optional<json::value>& params) {
  if (params) return *params;
  return json::object();
}

}  // namespace

json::value handle_spore_instantiate(const std::optional<json::value>& params) {
  json::object result;
  result["reason"] = "istrek Tier 3 VM provisioning not yet available";
  result["spore_params"] = params_or_empty(params);
  result["status"] = "deferred";
  return result;
}

base::Result<json::value> emit_spore_params(const std::optional<json::value>& params,
                                            std::string_view family_id) {
  // spore_id points into this copy, so the copy must live until the result is built.
  const json::value copy = params_or_empty(params);
  const json::string* spore_id = nullptr;
  if (const auto* object = copy.if_object()) {
    if (const auto* member = object->if_contains("spore_id")) spore_id = member->if_string();
  }
  // Null covers absent params, params that are not an object, a missing member and a non-string
  // such as 7; empty text is refused too.
  if (spore_id == nullptr || spore_id->empty()) {
    return base::ErrorChain::because("nucleus.emit_spore requires a spore_id parameter");
  }
  json::object built;
  // The family comes from the argument; a "family_id" in the params is ignored, as is every other
  // member but "spore_id".
  built["family_id"] = family_id;
  built["spore_id"] = *spore_id;
  return json::value(std::move(built));
}

bool composition_start_executes(const std::optional<json::value>& params) {
  if (!params || !params->is_object()) return false;
  const auto* execute = params->get_object().if_contains("execute");
  // Only a JSON true counts: "true" or 1 gives false.
  return execute != nullptr && execute->is_bool() && execute->get_bool();
}

// Returns nothing unless the result's "ready" is true. {"ready": true, "graph": "g1"} with params
// {"params": {"n": 2}} gives {"graph_id": "g1", "params": {"n": 2}}. "execute" is not looked at
// here.
std::optional<json::value> composition_start_follow_up(const json::value& start_result,
                                                       const std::optional<json::value>& params) {
  const auto* result = start_result.if_object();
  if (result == nullptr) return std::nullopt;
  const auto* ready = result->if_contains("ready");
  if (ready == nullptr || !ready->is_bool() || !ready->get_bool()) return std::nullopt;

  // Stays empty when "graph" is missing or not text; the follow-up is still returned.
  std::string graph_id;
  if (const auto* graph = result->if_contains("graph"); graph != nullptr && graph->is_string()) {
    graph_id = std::string_view(graph->get_string());
  }
  json::value node_params = json::object();
  if (params && params->is_object()) {
    // The nested "params" member is copied whatever its type, so an explicit null replaces the
    // empty object.
    if (const auto* given = params->get_object().if_contains("params")) node_params = *given;
  }
  json::object built;
  built["graph_id"] = std::move(graph_id);
  built["params"] = std::move(node_params);
  return json::value(std::move(built));
}

}  // namespace halvex::neural_api_server
