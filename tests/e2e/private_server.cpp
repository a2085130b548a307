#include "e2e/private_server.hpp"

#include "support/build_paths.hpp"
#include "support/unix_socket.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess spawn_private_server(const fs::path& dir) {
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "graphs");
  SpawnOptions options;
  options.env = {{"HALVEX_SOCKET_DIR", (dir / "run").string()},
                 {"XDG_RUNTIME_DIR", dir.string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_STATE_HOME", (dir / "state").string()},
                 {"HOME", dir.string()},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"SPDLOG_LEVEL", "off"}};
  return ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api",
                              "--graphs-dir", (dir / "graphs").string()},
                             std::move(options))
      .value();
}

}  // namespace

PrivateServer::PrivateServer(const fs::path& dir)
    : server_(spawn_private_server(dir)),
      socket_((dir / "run" / "neural-api-default.sock").string()) {
  if (!wait_for_unix_socket(socket_, deadline_in(60s))) {
    throw std::runtime_error("the server's socket did not come up: " + socket_);
  }
}

boost::json::value PrivateServer::ask(std::string_view method,
                                      const boost::json::value& params) const {
  auto client = LineClient::connect_unix(socket_);
  if (!client) throw std::runtime_error("cannot connect to " + socket_);
  return client->call(method, params, 60s).value();
}

}  // namespace halvex::test_support
