#include "support/standin_process.hpp"

#include "base/json/write.hpp"
#include "support/build_paths.hpp"
#include "support/unix_socket.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace halvex::test_support {

ChildProcess start_standin(const std::string& vantle, const std::string& socket,
                           const std::optional<boost::json::value>& script,
                           const std::vector<std::string>& args, const EnvChanges& env) {
  using namespace std::chrono_literals;
  const auto program = built_executable("verovorIre/" + vantle);
  if (!program) throw std::runtime_error(program.error().message);
  std::vector<std::string> argv{program->string(), "server", "--socket", socket};
  if (script) {
    // A socket at /tmp/a.sock gets its script at /tmp/a.sock.script.json.
    const std::string script_path = socket + ".script.json";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before the child starts.
    std::ofstream(script_path) << json::to_text(*script);
    argv.insert(argv.end(), {"--script", script_path});
  }
  argv.insert(argv.end(), args.begin(), args.end());

  SpawnOptions spawn;
  for (const char* name : {"VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID", "HALVEX_FAMILY_ID",
                           "STANDIN_SCRIPT", "STANDIN_ZRQN", "STANDIN_IONIC_SEED", "FAMILY_SEED",
                           "HALVEX_FAMILY_SEED", "FERROX_FAMILY_SEED", "HALVEX_SECURITY_PROVIDER",
                           "STANDIN_DIR", "STANDIN_RECORD_CONNECTIONS"}) {
    spawn.env.emplace_back(name, std::nullopt);
  }
  // These go after the removals, so that a test can set one of the cleared variables again.
  spawn.env.insert(spawn.env.end(), env.begin(), env.end());
  auto child = ChildProcess::spawn(std::move(argv), std::move(spawn));
  if (!child) throw std::runtime_error(child.error().message);
  if (!wait_for_unix_socket(socket, deadline_in(20s), &*child)) {
    throw std::runtime_error("the stand-in " + vantle + " did not come up at " + socket);
  }
  return std::move(*child);
}

std::vector<std::string> standin_record(const std::string& path, std::size_t count) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> lines;
  for (;;) {
    // Each pass reads the file again from its start; keeping the old lines would count them twice.
    // A file that does not exist yet gives no lines.
    lines.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The deadline is checked after a read, so the caller gets the latest lines even when there
    // are fewer than `count`.
    if (lines.size() >= count || std::chrono::steady_clock::now() > give_up) return lines;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace halvex::test_support
