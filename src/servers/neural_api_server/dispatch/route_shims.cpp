/*
 * Wraps an operation name and its params into the request object that names a nest signal.
 */
#include "servers/neural_api_server/dispatch/route_shims.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::neural_api_server {

namespace json = boost::json;

json::value nest_signal_request(std::string_view operation,
                                const std::optional<json::value>& params) {
  json::object request;
  // Params given as null stay null; only absent ones become {}.
  request["params"] = params ? *params : json::value(json::object());
  request["signal"] = "nest." + std::string(operation);
  return request;
}

}  // namespace halvex::neural_api_server
