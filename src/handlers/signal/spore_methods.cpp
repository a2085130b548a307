#include "handlers/signal/spore_methods.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::signal_handlers {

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
  const json::value copy = params_or_empty(params);
  const json::string* spore_id = nullptr;
  if (const auto* object = copy.if_object()) {
    if (const auto* member = object->if_contains("spore_id")) spore_id = member->if_string();
  }
  if (spore_id == nullptr || spore_id->empty()) {
    return base::ErrorChain::because("nucleus.emit_spore requires a spore_id parameter");
  }
  json::object built;
  built["family_id"] = family_id;
  built["spore_id"] = *spore_id;
  return json::value(std::move(built));
}

json::value nest_signal_request(std::string_view operation,
                                const std::optional<json::value>& params) {
  json::object request;
  request["params"] = params ? *params : json::value(json::object());
  request["signal"] = "nest." + std::string(operation);
  return request;
}

}  // namespace halvex::signal_handlers
