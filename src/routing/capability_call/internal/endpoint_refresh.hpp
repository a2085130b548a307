#pragma once

// A fresh socket for a provider whose registered endpoint just failed a forward: a vantle that
// restarted usually comes back on a new socket file in one of the socket directories.

#include "routing/neural_router/router.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::capability_call {

// True for a socket file name of `provider`: "<provider>.sock", "<provider>-….sock" or
// "<provider>.….sock" (names compared exactly).
bool is_provider_socket_name(std::string_view file_name, std::string_view provider);

// Scans the socket directories in order for a socket of `provider` that answers a health check;
// the first one wins. It then becomes the provider's endpoint in the router's discovery cache
// and in every capability registration of the provider (source "endpoint-refresh"), and is
// returned. Nothing when no healthy socket is found. Unreadable directories are skipped.
boost::asio::awaitable<std::optional<types::TransportEndpoint>> refresh_endpoint(
    neural_router::NeuralRouter& router, std::string provider);

}  // namespace halvex::capability_call
