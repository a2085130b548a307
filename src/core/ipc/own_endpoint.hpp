#pragma once

// Which endpoints are the gate's own, whatever names them: its Unix sockets by the identity of
// the socket file (any name, spelling or link: host/own_sockets.hpp) and its TCP listeners by the
// addresses and port they listen on (a loopback address, "localhost", or any address of this
// machine for a listener on a wildcard address). Every table that holds a vantle's or a
// provider's endpoint asks this at its one insert, so that no path that fills it can hold the
// gate as one of its own vantles: what is held as one would be probed, counted, called and
// signalled as one.

#include "types/endpoint.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::ipc {

// The refusal of `endpoint` when it is one of the gate's own: "Socket {path} is this gate's own
// socket, not a vantle" for a Unix socket, "Endpoint {uri} is this gate's own endpoint, not a
// vantle" for TCP and HTTP. None for any other endpoint. One stat for a Unix socket while this
// process serves one; for TCP, nothing beyond a look at the listeners unless one listens on the
// endpoint's port.
std::optional<std::string> own_endpoint_refusal(const types::TransportEndpoint& endpoint);

// The same for a socket path a client gives as text: "unix://" and the other endpoint forms are
// read as endpoints, any other text is a Unix socket path as given.
std::optional<std::string> own_socket_text_refusal(std::string_view socket);

}  // namespace halvex::core::ipc
