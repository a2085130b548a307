#pragma once

// The vantle spawner: turns a vantle name into a running child process of halvex. It finds the
// vantle's executable in the verovorIre directories, builds its command line and environment
// from the vantle's launch profile and the graph node that asks for it, and starts it. Two waits
// let a caller hold on until the new vantle's socket path exists or its TCP port accepts, and two
// expansions fill the "${...}" placeholders of configured values.
//
// The child inherits halvex's environment except halvex's own signing secret
// (HALVEX_JWT_SECRET, JWT_SECRET), which a vantle gets only when its node passes it explicitly.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_executor/launch_command.hpp"
#include "graph/neural_graph/graph.hpp"
#include "host/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_executor {

// A started vantle. Its output pipes travel in the handle: whoever lets the vantle run on keeps
// reading both, or hands the child to spawn_vantle_process, or the vantle's writes start failing.
struct SpawnedVantle {
  host::ChildProcess child;
  // The port the vantle was told to listen on, present exactly in TCP-only mode.
  std::optional<std::uint16_t> tcp_port;
  // The executable that was started: callers report this one rather than searching again, which
  // could find another file by then.
  std::filesystem::path binary;
};

// halvex's own signing secret: no vantle that halvex starts inherits these from halvex's
// environment (a graph node may still hand one to its vantle explicitly).
inline constexpr std::string_view kWithheldVariables[] = {"HALVEX_JWT_SECRET", "JWT_SECRET"};

// Each poll of the waits is this far apart; callers give 300 attempts (about 30 s).
inline constexpr std::uint32_t kSpawnWaitAttempts = 300;

// expand_env_references stops after this many substitutions, so a variable whose value refers to
// itself (directly or through others) cannot keep it expanding for ever.
inline constexpr std::size_t kMaxEnvSubstitutions = 64;

// The vantle's executable: the first hit of host::find_vantle_binary in the search directories,
// each candidate tried logged at debug level. Fails with "Binary not found for vantle '<name>'.
// Searched in: [...]. ..." naming the directories searched.
base::Result<std::filesystem::path> discover_vantle_binary(std::string_view vantle_name);

// Starts `vantle_name` in `mode` for a run with context `context`, for the graph node `node`
// (only its operation's environment table is read). Arguments: the mode, "--port <port>" in
// TCP-only mode, then the launch profile's. Environment, from weakest to strongest: halvex's own
// without its signing secret; VANTLE_TRANSPORT and VANTLE_TCP_PORT; the launch profile's; the
// node's (each expanded against the context's env, then halvex's); FAMILY_ID; SSLKEYLOGFILE;
// AI_DEFAULT_MODEL. Standard input is inherited, output and error are pipes in the handle.
// Fails under "Failed to discover binary for <name>" or "Failed to spawn vantle: <name>".
// `binary`, when given, is the executable discover_vantle_binary found for the caller, who had
// to know before the start that there is one: it is started without a search of its own.
boost::asio::awaitable<base::Result<SpawnedVantle>> spawn_vantle(
    std::string vantle_name, std::string mode, ExecutionContext context,
    neural_graph::GraphNode node, std::optional<std::filesystem::path> binary = std::nullopt);

// Succeeds at the first of `max_attempts` polls, 100 ms apart, that finds something at `path`
// (any kind of file; nothing connects to it). Fails with "Socket did not become available: ..."
// after the last poll's sleep.
boost::asio::awaitable<base::Result<void>> wait_for_socket(std::string path,
                                                           std::uint32_t max_attempts);

// Succeeds at the first of `max_attempts` connection attempts to 127.0.0.1:`port` that is
// accepted (the probe connection is closed at once); failed attempts are 100 ms apart. Fails
// with "TCP port :<port> did not become available ...".
boost::asio::awaitable<base::Result<void>> wait_for_tcp_port(std::uint16_t port,
                                                             std::uint32_t max_attempts);

// For each (name, value) of `vars` in order: every "${name}", then every "$name", becomes the
// value. Plain substring replacement: names outside the map stay as written, and "$name" also
// matches the start of a longer word.
std::string expand_template_vars(std::string text, const std::map<std::string, std::string>& vars);
// The same, appending to `filled_secrets` (when given) the value of every variable whose name
// marks a secret (core::ipc::names_a_secret) that replaced at least one reference: what the
// result holds of a secret, also where a variable's value named another that came later.
std::string expand_template_vars(std::string text, const std::map<std::string, std::string>& vars,
                                 std::vector<std::string>* filled_secrets);

// Every "${NAME}" becomes halvex's environment variable NAME (empty when unset or not UTF-8),
// searching again from the start after each substitution, at most kMaxEnvSubstitutions times;
// a "${" without a closing "}" ends the expansion.
std::string expand_env_references(std::string text);

// The environment of a vantle halvex starts: halvex's own without its signing secret
// (HALVEX_JWT_SECRET, JWT_SECRET), with `variables` set on top (so a vantle gets the secret only
// when it is set here explicitly). "NAME=VALUE" entries, as host::ChildLaunch takes them.
std::vector<std::string> vantle_environment(const std::map<std::string, std::string>& variables);

// Starts `command` as every vantle is started: with vantle_environment(command.env), standard
// input inherited, output and error as pipes in the handle. Fails with the system's reason.
base::Result<host::ChildProcess> start_vantle_command(const VantleCommand& command);

// What build_launch_args reads of the run's context, through a copy that shares its state.
LaunchContext launch_context_of(const ExecutionContext& context);

}  // namespace halvex::neural_executor
