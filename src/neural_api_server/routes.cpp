/*
 * Maps every method name to kNoRoute and hands a request's method and id back inside
 * MethodNotFound.
 */
#include "neural_api_server/routes.hpp"

namespace halvex::neural_api_server {

std::uint8_t route_for_method(std::string_view) { return kNoRoute; }

boost::asio::awaitable<DispatchOutcome> run_route(ServerHandle, std::uint8_t, RouteRequest request) {
  co_return MethodNotFound{std::move(request.method), std::move(request.id)};
}

}  // namespace halvex::neural_api_server
