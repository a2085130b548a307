#pragma once

// A family of gates on separate hosts for one test: each gate in a network namespace of its own,
// joined to the others through a bridge in one more namespace, its `halvex neural-api` bound to
// its own address there, its stand-in vantles beside it in a directory of its own. The test can
// cut a gate off (a firewall that drops everything in its namespace) and heal it, add a slow
// second link between two gates (a hub of the virtual switch on each side and a wire filter that
// delays what crosses it), and kill a gate's host. Everything the family made goes with it:
// processes, namespaces and directories; a family that a killed test process left behind is swept
// away by the next one.

#include "support/child_process.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support::family {

// The TCP port every gate's Neural API listens on, each inside its own namespace.
inline constexpr std::uint16_t kGatePort = 9100;
// The family id the gates share.
inline constexpr std::string_view kFamilyId = "fam63";

// Why a family of namespaces cannot be made here (not root, a tool missing, namespaces refused,
// no tun device for the taps of a family that asks for vde_switch), or none when it can. The
// tools are looked up on PATH and in the system directories.
std::optional<std::string> family_unavailable(const std::vector<std::string>& tools = {});

// A tool's full path; throws when it is nowhere.
std::string tool(std::string_view name);

// Runs a tool to its end within a bounded time; throws with its output when it fails.
CompletedRun run_tool(std::vector<std::string> argv);

class Family {
 public:
  // Gates named `names` (one letter each, a, b, c...), each with its namespace and its address
  // 10.77.0.<n> on the bridge, in order from 1. Throws when the namespaces cannot be made (after
  // removing what was made).
  explicit Family(std::vector<std::string> names);
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  std::string netns(const std::string& gate) const;
  // The gate's address on the bridge.
  std::string address(const std::string& gate) const;
  // The gate's Neural API as another gate reaches it: tcp://<address>:<port>.
  std::string endpoint(const std::string& gate) const;
  // The gate's private directory and its socket directory.
  std::filesystem::path gate_dir(const std::string& gate) const;
  std::filesystem::path socket_dir(const std::string& gate) const;
  // A socket path in the gate's socket directory for the vantle, named as the family names it.
  std::string vantle_socket(const std::string& gate, const std::string& vantle) const;
  std::string neural_api_socket(const std::string& gate) const;

  // Starts a stand-in vantle of the gate inside the gate's namespace, on its socket in the gate's
  // socket directory, where it can also listen on the gate's address (--listen ADDRESS:PORT,
  // with --http for HTTP JSON-RPC, among `args`), and waits (bounded) until the socket accepts.
  void start_standin(const std::string& gate, const std::string& vantle,
                     const std::optional<boost::json::value>& script = std::nullopt,
                     const std::vector<std::string>& args = {});
  // Starts the gate's `halvex neural-api` inside its namespace, bound to `bind` (its bridge
  // address when empty) and taking the plain JSON-RPC of the other gates, and waits (bounded) until
  // its socket accepts. Its log goes to gate_dir/gate.log.
  void start_gate(const std::string& gate, EnvChanges env = {}, std::string bind = {});
  // The last lines of the gate's log, for failure messages.
  std::string log_tail(const std::string& gate, std::size_t lines = 40) const;
  // The whole log of the gate.
  std::string log(const std::string& gate) const;
  // Whether the gate's log holds `text` within `timeout`. halvex writes its log lines a moment
  // after the call that logged them has answered, so a test looks for a line with this.
  bool log_shows(const std::string& gate, std::string_view text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // One request to the gate's Neural API on its Unix socket, on a connection of its own; the
  // whole answer. Throws when there is none within `timeout`.
  boost::json::value ask(const std::string& gate, std::string_view method,
                         const boost::json::value& params,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Runs `argv` inside the gate's namespace to its end, within `timeout`.
  CompletedRun run_in(const std::string& gate, std::vector<std::string> argv, EnvChanges env,
                      std::chrono::milliseconds timeout) const;
  // The gate's environment as the family gives it to its halvex: its own directories, the
  // family id, its gate id, then `env`.
  EnvChanges gate_env(const std::string& gate, EnvChanges env = {}) const;

  // Drops every packet into and out of the gate's namespace but its loopback's; heal lifts it.
  void partition(const std::string& gate);
  void heal(const std::string& gate);
  // SIGKILL to every process inside the gate's namespace, as when its host dies.
  void kill_host(const std::string& gate);

  // A second link between `from` and `to` through a hub on each side and a wire filter between
  // them that delays each packet by `delay` ("MS+JITTER"). Returns `to`'s address on it.
  std::string slow_link(const std::string& from, const std::string& to, const std::string& delay);

 private:
  struct Gate {
    std::string name;
    int index = 0;
    std::optional<ChildProcess> halvex;
  };

  const Gate& gate(const std::string& name) const;
  Gate& gate(const std::string& name);
  void add_namespace(const std::string& name);
  void remove_everything() noexcept;
  // Spawns `argv` inside the gate's namespace, ended with the test process even when that is
  // killed before its cleanup.
  ChildProcess spawn_inside(const std::string& gate, std::vector<std::string> argv,
                            SpawnOptions options) const;

  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::vector<Gate> gates_;
  std::vector<ChildProcess> standins_;
  std::vector<std::filesystem::path> pid_files_;
  int links_ = 0;
  std::filesystem::path dir_;
};

}  // namespace halvex::test_support::family
