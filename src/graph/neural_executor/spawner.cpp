/*
 * Starts vantles as child processes and offers the waits that tell when they can be reached.
 * spawn_vantle finds the binary, settles the socket path, builds a VantleCommand layer by layer
 * and hands it to start_vantle_command. Each layer writes into the same environment map, so the
 * order of the steps decides which value wins. Spawning returns as soon as the process exists; the
 * caller runs wait_for_socket or wait_for_tcp_port afterwards. The two expansion functions differ
 * in their source: one reads the run's variables, the other the process environment.
 */
#include "graph/neural_executor/spawner.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/redact.hpp"
#include "graph/neural_executor/file_metadata.hpp"
#include "graph/neural_executor/launch_command.hpp"
#include "host/env_settings.hpp"
#include "host/vantle_binary.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

using core::ipc::kMasked;

std::shared_ptr<spdlog::logger> spawner_logger() {
  return base::module_logger(base::log_targets::kExecutorVantleSpawner);
}

// Suspends only the calling coroutine; other work on the same executor goes on during the pause.
asio::awaitable<void> sleep_poll_interval() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPollInterval);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string directory_list(const std::vector<fs::path>& dirs) {
  std::string out = "[";
  for (const auto& dir : dirs) {
    // The opening bracket alone has size 1, so the first entry gets no comma, and an empty list
    // comes out as "[]".
    if (out.size() > 1) out += ", ";
    out += base::debug_quoted(dir.native());
  }
  out += "]";
  return out;
}

}  // namespace

LaunchContext launch_context_of(const ExecutionContext& context) {
  LaunchContext launch;
  launch.tcp_only = context.tcp_only();
  // These lambdas are coroutines themselves and reach `context` through their closure, so the
  // LaunchContext must stay alive until each returned awaitable has finished. Ports and paths are
  // looked up at the time of the call, not when the LaunchContext is made.
  launch.tcp_port_for =
      [context](std::string vantle) -> asio::awaitable<std::optional<std::uint16_t>> {
    co_return context.tcp_port_for(vantle);
  };
  launch.socket_path_for =
      [context](std::string vantle) -> asio::awaitable<base::Result<std::string>> {
    co_return context.socket_path_for(vantle);
  };
  return launch;
}

std::vector<std::string> vantle_environment(const std::map<std::string, std::string>& variables) {
  // Withheld first, so that a variable set explicitly is passed after all.
  std::vector<std::pair<std::string, std::optional<std::string>>> overrides;
  for (std::string_view withheld : kWithheldVariables) {
    // An entry without a value removes the name. If `variables` holds JWT_SECRET, the list carries
    // that name twice, first removed and then set, and the later entry has to win.
    overrides.emplace_back(std::string(withheld), std::nullopt);
  }
  for (const auto& [name, value] : variables) overrides.emplace_back(name, value);
  return host::environment_with(overrides);
}

base::Result<host::ChildProcess> start_vantle_command(const VantleCommand& command) {
  host::ChildLaunch launch;
  launch.program = command.program;
  launch.args = command.args;
  launch.env = vantle_environment(command.env);
  launch.stdin_ = host::StdioInherit{};
  // Whoever holds the handle has to drain both pipes: once a pipe is full, the child blocks on its
  // next write.
  launch.stdout_ = host::StdioPipe{};
  launch.stderr_ = host::StdioPipe{};
  return host::ChildProcess::spawn(launch);
}

base::Result<fs::path> discover_vantle_binary(std::string_view vantle_name) {
  const auto log = spawner_logger();
  // Fetched once, so the error below lists exactly the directories that were searched.
  const std::vector<fs::path> dirs = host::duvidav_bin_search_dirs();
  const host::VantleBinary found =
      host::find_vantle_binary(vantle_name, dirs, [&log](const fs::path& candidate) {
        log->debug("   Trying binary path: {}", base::utf8_lossy(candidate.native()));
      });
  // The path is a JSON value, so its type is checked before get_string; a hit without a text path
  // is reported as not found.
  if (found.found && found.path.is_string()) {
    const std::string path(found.path.get_string());
    log->info("   ✅ Found binary: {}", path);
    return fs::path(path);
  }
  return base::ErrorChain::because(
      fmt::format("Binary not found for vantle '{}'. Searched in: {}. Set NORVANE_DUVIDAV_BIN or "
                  "HALVEX_DUVIDAV_BIN_DIR to specify binary location.",
                  vantle_name, directory_list(dirs)));
}

// All parameters are taken by value, so the coroutine frame owns them across its suspensions and
// the caller's objects may go away.
asio::awaitable<base::Result<SpawnedVantle>> spawn_vantle(std::string vantle_name, std::string mode,
                                                          ExecutionContext context,
                                                          neural_graph::GraphNode node,
                                                          std::optional<fs::path> found) {
  const auto log = spawner_logger();
  log->info("   Spawning vantle: {} (mode: {})", vantle_name, mode);

  auto binary =
      found ? base::Result<fs::path>(std::move(*found)) : discover_vantle_binary(vantle_name);
  if (!binary) {
    co_return std::move(binary.error())
        .context(fmt::format("Failed to discover binary for {}", vantle_name));
  }
  log->info("   Discovered: {} → {}", vantle_name, base::utf8_lossy(binary->native()));

  // A name that is not plain found no binary above; its socket path would be refused here.
  auto assigned = context.socket_path_for(vantle_name);
  if (!assigned) co_return std::move(assigned).error();
  const std::string socket_path = std::move(*assigned);

  VantleCommand command;
  // Copied rather than moved, because the same path is returned in SpawnedVantle at the end.
  command.program = *binary;
  command.args.push_back(mode);

  std::optional<std::uint16_t> tcp_port;
  if (context.tcp_only()) {
    const std::uint16_t port = context.allocate_tcp_port();
    tcp_port = port;
    add_tcp_listen(command, port);
    log->info("   📡 TCP-only cascade: {} will bind TCP :{}", vantle_name, port);
    // Before the launch arguments: a profile's listen flag reads the recorded port back.
    context.record_tcp_port(vantle_name, port);
  }

  {
    // A named local, not a temporary: build_launch_args awaits functions whose state lives in this
    // object.
    const LaunchContext launch = launch_context_of(context);
    std::string profile_vantle = vantle_name;  // g++12 temps
    std::string profile_socket = socket_path;
    std::string profile_family = context.family_id();
    co_await build_launch_args(command, std::move(profile_vantle), std::move(profile_socket),
                               std::move(profile_family), launch);
  }

  if (node.operation && node.operation->environment) {
    const auto& variables = *node.operation->environment;
    log->info("   🔧 Passing {} environment variables to vantle", variables.size());
    for (const auto& [name, configured] : variables) {
      // Run variables are filled first, so they win over process variables of the same name. With
      // REGION=eu in the run and TIER=x in the process, "${REGION}-${TIER}" becomes "eu-${TIER}"
      // and then "eu-x". A braced name found in neither ends up empty.
      std::string value = expand_env_references(expand_template_vars(configured, context.env()));
      // Judged on the configured text as well as the name: a harmless name may be filled from a
      // secret variable, and after expansion that reference can no longer be seen.
      const bool masked =
          core::ipc::names_a_secret(name) || core::ipc::refers_to_a_secret(configured);
      log->info("   Setting env: {}={}", name, masked ? kMasked : std::string_view(value));
      command.env[name] = std::move(value);
    }
  }

  // Set after the node's own variables, so a node cannot give its vantle a different family.
  command.env["FAMILY_ID"] = context.family_id();
  // When this is unset or empty, a value from the node or the launch profile stays in place.
  if (auto key_log = host::env_text("SSLKEYLOGFILE"); key_log && !key_log->empty()) {
    command.env["SSLKEYLOGFILE"] = *key_log;
    // The file collects session keys: where it is stays out of the log.
    log->info("   🔐 Passing SSLKEYLOGFILE to vantle: {}", kMasked);
  }
  // Unlike the key log path, an empty value is passed on too and replaces an earlier one.
  if (auto model = host::env_text("AI_DEFAULT_MODEL")) command.env["AI_DEFAULT_MODEL"] = *model;

  log->info("   Starting: {} {} (socket: {})", vantle_name, mode, socket_path);
  auto child = start_vantle_command(command);
  if (!child) {
    co_return std::move(child.error())
        .context(fmt::format("Failed to spawn vantle: {}", vantle_name));
  }
  log->info("   Process started: PID {}", child->pid() > 0 ? child->pid() : 0);
  co_return SpawnedVantle{std::move(*child), tcp_port, std::move(*binary)};
}

// The pause follows each failed poll, the last included: three attempts look at about 0, 100 and
// 200 ms and fail at about 300 ms. With zero attempts it fails at once, without looking.
asio::awaitable<base::Result<void>> wait_for_socket(std::string path, std::uint32_t max_attempts) {
  const auto log = spawner_logger();
  log->debug("   Waiting for socket: {}", path);
  for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
    if (path_metadata_readable_now(path)) {
      log->info("   ✅ Socket available: {} (after {} attempts)", path, attempt);
      co_return base::Result<void>{};
    }
    co_await sleep_poll_interval();
  }
  co_return base::ErrorChain::because(fmt::format(
      "Socket did not become available: {} (timeout after {} attempts)", path, max_attempts));
}

asio::awaitable<base::Result<void>> wait_for_tcp_port(std::uint16_t port,
                                                      std::uint32_t max_attempts) {
  const auto log = spawner_logger();
  log->debug("   Waiting for TCP port: {}", port);
  const auto executor = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
    // Each attempt gets a fresh socket, so nothing carries over from a failed connect.
    asio::ip::tcp::socket probe(executor);
    boost::system::error_code ec;
    // A refused connection is the normal case while the vantle starts; redirecting it into `ec`
    // keeps it from being thrown out of the loop.
    co_await probe.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      probe.close(ec);
      log->info("   ✅ TCP port available: :{} (after {} attempts)", port, attempt);
      co_return base::Result<void>{};
    }
    co_await sleep_poll_interval();
  }
  co_return base::ErrorChain::because(fmt::format(
      "TCP port :{} did not become available (timeout after {} attempts)", port, max_attempts));
}

std::string expand_template_vars(std::string text, const std::map<std::string, std::string>& vars) {
  return expand_template_vars(std::move(text), vars, nullptr);
}

// Variables are applied in the map's sorted order, so an inserted value is expanded further only
// for names that come later. With A="$B" and B="x", "$A" becomes "x"; with A="x" and B="$A", "$B"
// stops at "$A". A bare name also matches a prefix: ID="7" turns "$IDX" into "7X".
std::string expand_template_vars(std::string text, const std::map<std::string, std::string>& vars,
                                 std::vector<std::string>* filled_secrets) {
  // Replaces every `from`; true when there was one.
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    bool replaced = false;
    // The search resumes behind the inserted text, so a value containing its own reference cannot
    // loop.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
      replaced = true;
    }
    return replaced;
  };
  for (const auto& [name, value] : vars) {
    // Both replacements are run before their results are combined; joining the calls with || would
    // skip the bare form whenever a braced one was found.
    const bool braced = replace_all("${" + name + "}", value);
    const bool bare = replace_all("$" + name, value);
    if ((braced || bare) && filled_secrets != nullptr && core::ipc::names_a_secret(name)) {
      filled_secrets->push_back(value);
    }
  }
  return text;
}

// Restarting from the front lets a value bring in further references: with A="${B}-1" and B="x",
// "${A}" becomes "${B}-1" and then "x-1". With A="a${A}" the limit ends it after 64 rounds,
// leaving 64 letters and the last "${A}" unexpanded.
std::string expand_env_references(std::string text) {
  for (std::size_t substitutions = 0; substitutions < kMaxEnvSubstitutions; ++substitutions) {
    const std::size_t open = text.find("${");
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    // In "x${AB}y" open is 1 and close is 5, so the name is the 2 characters from index 3 and the
    // replaced span is 5 long.
    const std::string name = text.substr(open + 2, close - open - 2);
    text.replace(open, close - open + 1, host::env_text(name).value_or(std::string()));
  }
  return text;
}

}  // namespace halvex::neural_executor
