#pragma once

// The start of the server by its operating mode. In bootstrap mode this gate creates the
// ecosystem: it registers itself, runs the Roduv Ozuvuz bootstrap graph of its graphs directory
// to germinate the security and mesh vantles, and then tries to join what it started. In
// coordinated mode it joins the running Roduv Ozuvuz (unless the operator named the mode, in
// which case vantles simply register as they come) and registers itself. Nothing here stops the
// server: every failure is logged and the serve sequence goes on.

#include "graph/neural_executor/execution_context.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::neural_api_server {

// The bootstrap graph in the graphs directory.
inline constexpr std::string_view kBootstrapGraphFile = "tower_atomic_bootstrap.toml";

// The environment of the bootstrap graph run: FAMILY_ID, HALVEX_FAMILY_ID and HALVEX_MODE
// ("bootstrap"), then HALVEX_DUVIDAV_BIN_DIR, NORVANE_DUVIDAV_BIN, XDG_RUNTIME_DIR, FAMILY_SEED and
// HALVEX_SOCKET_DIR from the process environment, each only when set there.
std::map<std::string, std::string> bootstrap_environment(std::string_view family_id);

// Loads and runs the bootstrap graph with the server's socket assignments and TCP-only setting,
// its "start" nodes starting vantles by capability: "Bootstrap graph not found: {path}" when the
// file is missing, the reader's error when it is not a graph, the executor's error when its nodes
// cannot be ordered, and "Bootstrap graph execution failed" when the run fails.
boost::asio::awaitable<base::Result<void>> execute_bootstrap_graph(
    std::filesystem::path graphs_dir, std::string family_id,
    neural_executor::SharedSocketNucleation nucleation, bool tcp_only);

boost::asio::awaitable<void> run_bootstrap_mode(ServerHandle server);
boost::asio::awaitable<void> run_coordinated_mode(ServerHandle server);

}  // namespace halvex::neural_api_server
