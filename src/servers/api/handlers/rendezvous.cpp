#include "servers/api/handlers/rendezvous.hpp"

#include "host/family_id.hpp"
#include "servers/api/api_error.hpp"

namespace halvex::api {

std::shared_ptr<RendezvousState> RendezvousState::make() {
  auto state = std::make_shared<RendezvousState>();
  state->family_id = host::discover_family_id();
  state->neural_api_socket = locate_neural_api_socket(state->family_id, std::nullopt);
  return state;
}

boost::asio::awaitable<HttpResponse> rendezvous_beacon_handler(
    std::shared_ptr<RendezvousState> state, HttpRequest request) {
  co_return ApiError::service_unavailable("rendezvous is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> rendezvous_check_handler(
    std::shared_ptr<RendezvousState> state, HttpRequest request) {
  co_return ApiError::service_unavailable("rendezvous is not available yet").into_response();
}

}  // namespace halvex::api
