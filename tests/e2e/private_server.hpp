#pragma once

// A `halvex neural-api` of its own for one end-to-end test: its socket directory ("run"), data and
// state inside the test's directory, its graphs in "graphs" there, no family and its log off
// unless the options say otherwise. The server is stopped when the object goes.
//
// Its socket is given with --socket at a name that carries none of the words of a Neural API
// socket's default name, so that nothing the server does for itself passes here only because of
// how its socket is spelt.

#include "support/child_process.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <optional>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {

struct PrivateServerOptions {
  std::string family_id = {};  // none when empty
  // SPDLOG_LEVEL. Anything but "off" captures the log, which the test must then read (see
  // await_log_line): a full pipe would hold the server up.
  std::string log_filter = "off";
  EnvChanges env = {};  // further settings, applied last
  // The server's working directory; the test's own when none.
  std::optional<std::filesystem::path> working_directory = std::nullopt;
  // Typed after the graphs directory's path, as a user may type it ("/", "/.").
  std::string graphs_dir_suffix = {};
  // More arguments of `neural-api`, after its own.
  std::vector<std::string> args = {};
  // The file name of the server's socket in "run"; "gate.sock" when empty.
  std::string socket_name = {};
};

class PrivateServer {
 public:
  // Starts the server over `dir` and waits (bounded) until its socket accepts; throws when it
  // does not come up.
  explicit PrivateServer(const std::filesystem::path& dir, PrivateServerOptions options = {});

  const std::string& socket() const { return socket_; }
  pid_t pid() const { return server_.pid(); }

  // One request on a connection of its own; the whole response.
  boost::json::value ask(std::string_view method, const boost::json::value& params) const;
  // The "graph.status" result of the run `execution_id` once it is no longer "running", asked
  // again and again (bounded): the last result asked when the run has not ended by then.
  boost::json::value await_run_end(std::string_view execution_id) const;

  // Sends SIGTERM and waits up to `limit` for the server to end: its exit status, none when it
  // is still running then (it is killed when the object goes).
  std::optional<ExitStatus> stop(std::chrono::milliseconds limit);

  // Reads the captured log until a line containing `text` (true), or until nothing more comes
  // for `quiet` (false). Lines before it are consumed.
  bool await_log_line(std::string_view text,
                      std::chrono::milliseconds quiet = std::chrono::seconds(20));
  // The next line of the captured log, without its line end; none when nothing more comes for
  // `quiet`.
  std::optional<std::string> next_log_line(
      std::chrono::milliseconds quiet = std::chrono::seconds(20));

  // Like await_log_line, but hands back every line it read: the one containing `text` last when
  // it came.
  std::vector<std::string> log_lines_through(
      std::string_view text, std::chrono::milliseconds quiet = std::chrono::seconds(20));

 private:
  ChildProcess server_;
  std::string socket_;
};

}  // namespace halvex::test_support
