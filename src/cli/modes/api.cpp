#include "cli/modes/api.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/neural_api.hpp"
#include "core/serving/background_tasks.hpp"
#include "host/env_settings.hpp"
#include "host/family_id.hpp"
#include "servers/api/router.hpp"
#include "servers/api/state.hpp"
#include "servers/api/tcp_server.hpp"
#include "servers/api/unix_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> api_logger() {
  return base::module_logger(base::log_targets::kModesApi);
}

asio::ip::tcp::endpoint endpoint_of(const host::BindAddress& address) {
  if (address.is_v6) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(address.octets.begin(), address.octets.end(), bytes.begin());
    return {asio::ip::address_v6(bytes, address.scope_id), address.port};
  }
  asio::ip::address_v4::bytes_type bytes{};
  std::copy(address.octets.begin(), address.octets.begin() + 4, bytes.begin());
  return {asio::ip::address_v4(bytes), address.port};
}

// The TCP server's outcome, for the mode that waits on it.
struct TcpOutcome {
  explicit TcpOutcome(asio::any_io_executor executor) : done(std::move(executor)) {}
  core::serving::StopSignal done;
  base::Result<void> result;
};

// serve_api_tcp on the address that --bind and --port give; its failure is logged here and kept
// for the mode.
asio::awaitable<void> run_api_tcp_server(std::optional<std::string> bind, std::uint16_t port,
                                         api::RouterHandle router,
                                         std::shared_ptr<TcpOutcome> outcome) {
  std::optional<std::string_view> host;
  if (bind) host = *bind;
  const asio::ip::tcp::endpoint address = endpoint_of(host::parse_bind_addr(host, port));
  auto serving = api::serve_api_tcp(address, std::move(router));
  outcome->result = co_await std::move(serving);
  if (!outcome->result)
    api_logger()->error("API TCP server error: {}", outcome->result.error().message());
  outcome->done.request_stop();
}

// The Neural API of the `api` mode: the `neural-api` mode's sequence, without its signals and
// without a side server on the mode's own HTTP socket. It serves clients that skip the secure
// channel too: the mode is the one people reach with plain JSON-RPC.
asio::awaitable<void> run_embedded_neural_api(std::string family_id, std::filesystem::path socket,
                                              std::optional<std::string> bind,
                                              std::filesystem::path own_api_socket) {
  auto serving =
      run_neural_api_mode("graphs", std::move(family_id), std::move(socket), std::move(bind),
                          std::nullopt, false, true, false, std::move(own_api_socket));
  auto served = co_await std::move(serving);
  // The whole chain: the outermost link alone would not say why the server could not serve.
  if (!served) api_logger()->error("Neural API server exited: {}", served.error().full());
}

asio::awaitable<base::Result<void>> wait_for_tcp(std::shared_ptr<TcpOutcome> outcome) {
  co_await outcome->done.wait();
  co_return std::move(outcome->result);
}

}  // namespace

asio::awaitable<base::Result<void>> run_api_mode(Commands::Api options) {
  const auto log = api_logger();
  log->info("halvex Unified API Server (G22 convergence)");
  // One family for the whole process: the HTTP API's gate, rendezvous and lookups, and the
  // Neural API it embeds.
  const std::string family_id = host::discover_family_id();
  api::ApiConfig config = api::ApiConfig::from_env(family_id);
  const bool standalone = config.standalone_mode;
  const std::filesystem::path socket_path = options.socket ? *options.socket : config.socket_path;
  auto state = api::ApiState::make(std::move(config));
  if (!state) co_return base::ErrorChain::because(state.error().message());
  if (standalone) {
    log->warn("Running in STANDALONE MODE - graceful degradation without vantles");
  } else {
    log->info("Running in LIVE MODE - discovering real vantles");
  }
  api::RouterHandle router = api::build_api_router(std::move(*state));

  log->info("halvex Unified API Server starting");
  log->info("  HTTP Socket: {}", base::path_text(socket_path));
  if (options.port)
    log->info("  TCP Port: {} (alongside UDS for mobile/cross-gate)", *options.port);
  if (options.bind) log->info("  Bind Address: {}", *options.bind);
  log->info("  Protocols: HTTP/WebSocket + JSON-RPC (Neural API)");

  std::filesystem::path parent = socket_path.parent_path();
  if (socket_path.empty() || socket_path == socket_path.root_path()) parent = "/tmp";
  const std::filesystem::path neural_socket = parent / fmt::format("neural-api-{}.sock", family_id);
  log->info("  Neural API Socket: {}", base::path_text(neural_socket));

  // The embedded Neural API starts once the mode holds its HTTP socket, or serves on TCP alone:
  // a start refused its socket (a running server's is live there) starts nothing else.
  const auto executor = co_await asio::this_coro::executor;
  const auto start_neural_api = [executor, family_id, neural_socket, bind = options.bind,
                                 socket_path] {
    auto neural_api = run_embedded_neural_api(family_id, neural_socket, bind, socket_path);
    asio::co_spawn(executor, std::move(neural_api), asio::detached);
  };

  std::optional<host::BindMode> bind_mode;
  if (auto text = host::env_text("VANTLE_BIND_MODE")) bind_mode = host::parse_bind_mode(*text);
  const bool tcp_only = bind_mode == host::BindMode::TcpOnly;

  std::shared_ptr<TcpOutcome> tcp;
  if (options.port) {
    tcp = std::make_shared<TcpOutcome>(executor);
    auto serving = run_api_tcp_server(options.bind, *options.port, router, tcp);
    asio::co_spawn(executor, std::move(serving), asio::detached);
    if (tcp_only) {
      log->info("VANTLE_BIND_MODE=tcp_only — skipping UDS bind, serving TCP only");
      start_neural_api();
      auto waiting = wait_for_tcp(std::move(tcp));
      co_return co_await std::move(waiting);
    }
  }

  auto serving = api::serve_api_unix_socket(socket_path, std::move(router), start_neural_api);
  base::Result<void> served = co_await std::move(serving);
  if (served) co_return served;
  if (tcp) {
    log->warn(
        "UDS bind failed ({}), running on TCP only. This is expected on SELinux/Android "
        "substrates.",
        served.error().message());
    start_neural_api();
    auto waiting = wait_for_tcp(std::move(tcp));
    co_return co_await std::move(waiting);
  }
  co_return served;
}

}  // namespace halvex::cli
