/*
 * Runs a halvex server in neural-api mode for one test, with its sockets, data and graphs under a
 * directory the caller gives. The constructor returns only once the socket is up, so requests can
 * follow at once, each on a connection of its own. The log methods all draw from the same captured
 * output: a line read by one of them is gone for the others.
 */
#include "e2e/private_server.hpp"

#include "support/build_paths.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The socket in "run": a name of the test's own, or one with no default word in it.
fs::path socket_path(const fs::path& dir, const PrivateServerOptions& settings) {
  return dir / "run" /
         (settings.socket_name.empty() ? std::string("gate.sock") : settings.socket_name);
}

// Takes the settings by value because it moves parts out of them. The constructor passes a copy
// and still needs its own to work out the socket path.
ChildProcess spawn_private_server(const fs::path& dir, PrivateServerOptions settings) {
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "graphs");
  SpawnOptions options;
  std::optional<std::string> family;
  if (!settings.family_id.empty()) family = settings.family_id;
  options.env = {{"HALVEX_SOCKET_DIR", (dir / "run").string()},
                 {"XDG_RUNTIME_DIR", dir.string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_STATE_HOME", (dir / "state").string()},
                 {"HOME", dir.string()},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", family},
                 {"SPDLOG_LEVEL", settings.log_filter}};
  // These follow the defaults without removing any, so a name given in both stands in the list
  // twice.
  for (auto& change : settings.env) options.env.push_back(std::move(change));
  // With the filter "off" nothing is captured, so the log methods need another filter.
  options.capture_stdout = settings.log_filter != "off";
  options.working_directory = std::move(settings.working_directory);
  std::vector<std::string> argv{built_executable("halvex").value().string(),
                                "neural-api",
                                "--graphs-dir",
                                (dir / "graphs").string() + settings.graphs_dir_suffix,
                                "--socket",
                                socket_path(dir, settings).string()};
  for (auto& arg : settings.args) argv.push_back(std::move(arg));
  return ChildProcess::spawn(std::move(argv), std::move(options)).value();
}

}  // namespace

PrivateServer::PrivateServer(const fs::path& dir, PrivateServerOptions options)
    : server_(spawn_private_server(dir, options)), socket_(socket_path(dir, options).string()) {
  if (!wait_for_unix_socket(socket_, deadline_in(60s))) {
    throw std::runtime_error("the server's socket did not come up: " + socket_);
  }
}

// Throws when the connection fails or when no answer comes within 60 seconds, so a caller never
// gets an empty reply.
boost::json::value PrivateServer::ask(std::string_view method,
                                      const boost::json::value& params) const {
  auto client = LineClient::connect_unix(socket_);
  if (!client) throw std::runtime_error("cannot connect to " + socket_);
  return client->call(method, params, 60s).value();
}

// Asks every 20 ms until the state is no longer "running". After 60 seconds it returns the last
// status seen, which may still be "running", so the caller has to check the state.
boost::json::value PrivateServer::await_run_end(std::string_view execution_id) const {
  boost::json::value status;
  for (const auto until = deadline_in(60s); std::chrono::steady_clock::now() < until;) {
    status = ask("graph.status", boost::json::object{{"execution_id", execution_id}}).at("result");
    if (status.at("state") != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  return status;
}

}  // namespace halvex::test_support

namespace halvex::test_support {

std::optional<ExitStatus> PrivateServer::stop(std::chrono::milliseconds limit) {
  server_.send_signal(SIGTERM);
  return server_.wait_for_exit(limit);
}

// `quiet` limits the wait for each line, not the whole search, so a server that keeps logging can
// hold the call longer. Lines up to and including the match are consumed.
bool PrivateServer::await_log_line(std::string_view text, std::chrono::milliseconds quiet) {
  while (auto line = server_.read_stdout_line(quiet)) {
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

// The last line holds `text` only if it was found; otherwise the output went quiet or ended first.
std::vector<std::string> PrivateServer::log_lines_through(std::string_view text,
                                                          std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  while (auto line = server_.read_stdout_line(quiet)) {
    lines.push_back(std::move(*line));
    if (lines.back().find(text) != std::string::npos) break;
  }
  return lines;
}

std::optional<std::string> PrivateServer::next_log_line(std::chrono::milliseconds quiet) {
  return server_.read_stdout_line(quiet);
}

}  // namespace halvex::test_support
