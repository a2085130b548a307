#pragma once

// The HTTP API started beside another server (the Neural API of the `neural-api` mode, the
// VEZERAR of nucleus start): its configuration, state and router from the environment, in the
// starter's family, served on a Unix socket of the starter's choosing. It reports only through
// log lines and never stops its starter.

#include "core/serving/background_tasks.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::api {

// The wording of the side server's lines: its log target and its exit line, a format with one
// placeholder for the error's outermost message.
struct SideServerVoice {
  std::string_view log_target;
  std::string_view exit_line;
};

// Builds the API of the family `family_id` (WARN "HTTP API server skipped (config error): {}"
// when its state cannot be built) and serves it on `socket_path` until `stop` is raised, then
// removes its socket file. A failure to serve is the ERROR exit line and ends the task.
boost::asio::awaitable<void> run_api_side_server(std::filesystem::path socket_path,
                                                 std::string family_id, SideServerVoice voice,
                                                 std::shared_ptr<core::serving::StopSignal> stop);

}  // namespace halvex::api
