/*
 * Turns a vantle's launch profile into arguments and variables on a VantleCommand.
 * build_launch_args loads the profiles and hands them to append_launch_args, which settles the
 * vantle's own address, then the family id, then the fixed variables and last the peers. Peers are
 * resolved one at a time through the LaunchContext lookups, by recorded TCP port first and by
 * socket path second. Arguments accumulate in that order, while a variable set twice keeps its
 * later value.
 */
#include "graph/neural_executor/launch_command.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/internal/launch_args.hpp"
#include "graph/neural_executor/launch_profiles.hpp"
#include "types/endpoint.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::neural_executor {

namespace {

// Every address of TCP-only mode is on the loopback interface.
constexpr std::string_view kLoopback = "127.0.0.1";

std::shared_ptr<spdlog::logger> launch_command_logger() {
  return base::module_logger(base::log_targets::kExecutorLaunchProfiles);
}

// The recorded TCP port of `target` when the run is TCP-only, else nothing.
boost::asio::awaitable<std::optional<std::uint16_t>> peer_port(const LaunchContext& context,
                                                               const std::string& target) {
  // Tested before the lookup, so a port recorded in a run that is not TCP-only is ignored and the
  // peer is given by its socket path.
  if (!context.tcp_only) co_return std::nullopt;
  std::string name = target;  // g++12 temps
  co_return co_await context.tcp_port_for(std::move(name));
}

boost::asio::awaitable<base::Result<std::string>> peer_socket(const LaunchContext& context,
                                                              const std::string& target) {
  std::string name = target;  // g++12 temps
  co_return co_await context.socket_path_for(std::move(name));
}

}  // namespace

// Arguments are appended but variables are assigned: a second call would leave two --port pairs,
// with the variables holding only the last port.
void add_tcp_listen(VantleCommand& command, std::uint16_t port) {
  command.args.push_back("--port");
  command.args.push_back(std::to_string(port));
  command.env["VANTLE_TRANSPORT"] = "tcp";
  command.env["VANTLE_TCP_PORT"] = std::to_string(port);
}

std::string tcp_listen_address(std::uint16_t port) { return fmt::format("{}:{}", kLoopback, port); }

std::string tcp_peer_address(std::uint16_t port) {
  return types::tcp_endpoint_uri(kLoopback, port);
}

namespace internal {

// `profiles`, `command` and `context` are held by reference across the awaits and must outlive the
// call; the strings are taken by value and live in the coroutine's frame.
boost::asio::awaitable<void> append_launch_args(const LaunchProfileSet& profiles,
                                                VantleCommand& command, std::string vantle,
                                                std::string socket_path, std::string family_id,
                                                const LaunchContext& context) {
  const auto log = launch_command_logger();
  const LaunchProfile* profile = profiles.find(vantle);

  // The own address: a TCP-only vantle whose profile names a listen flag listens on its recorded
  // port; without a recorded port it is given no address at all rather than a socket it would
  // not serve on.
  if (profile != nullptr && context.tcp_only && profile->tcp_listen_flag) {
    std::string name = vantle;  // g++12 temps
    const std::optional<std::uint16_t> port = co_await context.tcp_port_for(std::move(name));
    if (port) {
      command.args.push_back(*profile->tcp_listen_flag);
      command.args.push_back(tcp_listen_address(*port));
      log->info("   TCP-only: {} {} {}:{}", vantle, *profile->tcp_listen_flag, kLoopback, *port);
    }
  } else {
    // Also reached in TCP-only mode when the vantle has no profile or its profile names no listen
    // flag.
    command.args.push_back(profiles.socket_flag(profile));
    command.args.push_back(socket_path);
  }

  if (profiles.pass_family_id(profile)) {
    command.args.push_back("--family-id");
    command.args.push_back(family_id);
  }

  // Without a profile there are no fixed variables or peers to add, so the launch is complete
  // after this block.
  if (profile == nullptr) {
    if (auto variable = profiles.socket_variable(profile)) {
      command.env.insert_or_assign(std::move(*variable), socket_path);
    }
    log->warn("   No launch profile for '{}', using defaults", vantle);
    co_return;
  }

  // Set before the peer variables: a name in both lists ends up with the peer's address, and keeps
  // this fixed value only when that peer's lookup is refused.
  for (const auto& [variable, value] : profile->extra_env) {
    command.env.insert_or_assign(variable, value);
  }

  for (const auto& [variable, target] : profile->env_sockets) {
    // This target is a marker, not a vantle's name, so it must be caught before the lookups. It is
    // honoured even where --family-id was not passed.
    if (target == "$family_id") {
      command.env.insert_or_assign(variable, family_id);
      continue;
    }
    if (const auto port = co_await peer_port(context, target)) {
      std::string address = tcp_peer_address(*port);
      log->info("   TCP-only env: {}={}", variable, address);
      command.env.insert_or_assign(variable, std::move(address));
    } else if (auto path = co_await peer_socket(context, target)) {
      command.env.insert_or_assign(variable, std::move(*path));
    } else {
      log->warn("   {}: {} not set", path.error().message(), variable);
    }
  }

  // A flag is pushed only once its address is known, so a refused peer leaves no flag behind to
  // swallow the next argument as its value.
  for (const auto& [flag, target] : profile->cli_sockets) {
    if (const auto port = co_await peer_port(context, target)) {
      std::string address = tcp_peer_address(*port);
      log->info("   TCP-only: {} → {} @ {}", vantle, target, address);
      command.args.push_back(flag);
      command.args.push_back(std::move(address));
    } else if (auto path = co_await peer_socket(context, target)) {
      log->info("   Bonding {} → {}: {}", vantle, target, *path);
      command.args.push_back(flag);
      command.args.push_back(std::move(*path));
    } else {
      log->warn("   {}: {} not passed", path.error().message(), flag);
    }
  }
}

}  // namespace internal

boost::asio::awaitable<void> build_launch_args(VantleCommand& command, std::string vantle,
                                               std::string socket_path, std::string family_id,
                                               const LaunchContext& context) {
  // Loaded for this launch alone and dropped with it.
  const LaunchProfileSet profiles = LaunchProfileSet::load();
  // Awaited here rather than returned, because the callee refers to `profiles`, which lives in
  // this coroutine's frame.
  co_await internal::append_launch_args(profiles, command, std::move(vantle),
                                        std::move(socket_path), std::move(family_id), context);
}

}  // namespace halvex::neural_executor
