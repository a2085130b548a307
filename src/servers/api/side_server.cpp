/*
 * Runs the HTTP API as one task beside its starter: the state is built first, the router takes it
 * over, and the Unix socket server then races the stop signal. Both failure branches log one line
 * and return void, so the starter has no result to check.
 */
#include "servers/api/side_server.hpp"

#include "base/asio/deadline.hpp"
#include "base/logging.hpp"
#include "servers/api/router.hpp"
#include "servers/api/unix_server.hpp"

#include <fmt/format.h>

namespace halvex::api {

boost::asio::awaitable<void> run_api_side_server(std::filesystem::path socket_path,
                                                 std::string family_id, SideServerVoice voice,
                                                 std::shared_ptr<core::serving::StopSignal> stop) {
  const auto log = base::module_logger(voice.log_target);
  auto state = ApiState::make(ApiConfig::from_env(std::move(family_id)));
  if (!state) {
    log->warn("HTTP API server skipped (config error): {}", state.error().message());
    co_return;
  }
  RouterHandle router = build_api_router(std::move(*state));
  auto serving = serve_api_unix_socket(socket_path, std::move(router));
  auto racing = base::race_against(std::move(serving), stop->wait());
  auto served = co_await std::move(racing);
  // Stopped while serving: the server removed the socket it bound as it went.
  if (!served) co_return;
  if (!*served) {
    // The format arrives in a variable, so fmt::runtime opts out of the compile-time format check.
    log->error(fmt::runtime(voice.exit_line), served->error().message());
  }
}

}  // namespace halvex::api
