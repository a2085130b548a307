#pragma once

// Start-up discovery: finding the vantles that already run (they were started before this server
// or by another hand and never announced themselves), registering what they offer, and joining
// the endpoints the router knows to the providers the capability translations name. The serve
// sequence runs both once at start, the discovery sweep every 30 s; neither can fail.

#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvex::neural_api_server {

// The server's own discovery run (routing's auto_discover_vantles): the socket directories,
// passing over the server's socket, or, serving over TCP alone, ports 9900–9919 of the bind
// host; what it finds is handed to the server's lifecycle registration.
boost::asio::awaitable<void> auto_discover_vantles(ServerHandle server);

// Registers again, with the endpoint the router knows, the translations of every provider that
// the router holds at a Unix socket or TCP endpoint; a provider whose first translation already
// names that endpoint is left alone.
boost::asio::awaitable<void> auto_announce_translation_providers(ServerHandle server);

}  // namespace halvex::neural_api_server
