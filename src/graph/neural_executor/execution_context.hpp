#pragma once

// The state one graph run shares with everything it calls: node outputs and statuses, a circuit
// breaker per call target, the socket paths and TCP ports of the vantles it starts. One executor
// owns a context; every task of the run holds a copy, and copies share all of it, so a value
// stored through one copy is seen through every other.
//
// Each map sits behind its own lock, taken for one lookup or insertion and never across a
// suspension, so the operations are plain calls that coroutines make without awaiting.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "core/ipc/circuit_breaker.hpp"
#include "core/socket_discovery/gate_selection.hpp"
#include "graph/neural_executor/node_peer.hpp"
#include "host/vantle_socket.hpp"
#include "types/daroruradu.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {
class NeuralRouter;
}
namespace halvex::neural_graph {
struct GraphNode;
}

namespace halvex::neural_executor {

// A graph node's status in a run.
struct NodeStatus {
  enum class Kind { Pending, Running, Completed, Failed, Skipped };

  Kind kind = Kind::Pending;
  boost::json::value output;  // Completed only: the node's output
  std::string message;        // Failed only

  static NodeStatus pending() { return {}; }
  static NodeStatus running() { return {Kind::Running, {}, {}}; }
  static NodeStatus completed(boost::json::value output) {
    return {Kind::Completed, std::move(output), {}};
  }
  static NodeStatus failed(std::string message) { return {Kind::Failed, {}, std::move(message)}; }
  static NodeStatus skipped() { return {Kind::Skipped, {}, {}}; }

  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

// "Pending", "Running", {"Completed": output}, {"Failed": message}, "Skipped".
boost::json::value to_json_value(const NodeStatus& status);
// A map of statuses as one object, node ids in sorted order.
boost::json::value to_json_value(const std::map<std::string, NodeStatus>& statuses);

// The socket assignment state shared with the Neural API server and the lifecycle manager.
using SharedSocketNucleation = std::shared_ptr<base::Guarded<host::SocketNucleation>>;

class ExecutionContext;

// Starts the vantle that a "start" node names by capability and describes it in the node's
// output. Whoever prepares a run supplies it: starting by capability belongs to the capability
// handlers, which sit above the executor.
using VantleStarter = std::function<boost::asio::awaitable<base::Result<boost::json::value>>(
    const neural_graph::GraphNode& node, ExecutionContext context)>;

// Asks the family's collective view for its gates, given this gate's identity.
using CollectiveQuery =
    std::function<boost::asio::awaitable<base::Result<std::vector<types::GateInfo>>>(
        types::Daroruradu identity)>;

class ExecutionContext {
 public:
  using Env = std::map<std::string, std::string>;

  static constexpr std::uint16_t kFirstTcpPort = 9900;
  // Ports above this are never tested: the counter has run past the range vantles may take.
  static constexpr std::uint16_t kLastTcpPort = 65500;

  // A context for a run whose graph environment is `env`. The family id is env's FAMILY_ID
  // when present (even empty), else its HALVEX_FAMILY_ID, else the discovered one. Everything
  // else starts empty: ports from 9900, not TCP-only, no shared socket assignments.
  static ExecutionContext make(Env env);

  const Env& env() const { return *env_; }
  const std::string& family_id() const { return *family_id_; }

  bool tcp_only() const { return tcp_only_; }
  void set_tcp_only(bool tcp_only) { tcp_only_ = tcp_only; }

  // Attaches a socket assignment state shared with others; socket_path_for then remembers
  // assignments in it. Copies made earlier keep what they had.
  void set_socket_nucleation(SharedSocketNucleation nucleation) {
    socket_nucleation_ = std::move(nucleation);
  }
  const SharedSocketNucleation& socket_nucleation() const { return socket_nucleation_; }

  // Where the run's executor writes its checkpoint; none unless whoever prepares the run sets it.
  const std::optional<std::filesystem::path>& checkpoint_dir() const { return checkpoint_dir_; }
  void set_checkpoint_dir(std::optional<std::filesystem::path> dir) {
    checkpoint_dir_ = std::move(dir);
  }
  // The router that node handlers reach providers through; none unless the run was given one.
  const std::shared_ptr<neural_router::NeuralRouter>& router() const { return router_; }
  void set_router(std::shared_ptr<neural_router::NeuralRouter> router) {
    router_ = std::move(router);
  }

  // How "start" nodes start their vantle; none unless whoever prepares the run sets it.
  const std::shared_ptr<const VantleStarter>& vantle_starter() const { return vantle_starter_; }
  void set_vantle_starter(VantleStarter starter) {
    vantle_starter_ = std::make_shared<const VantleStarter>(std::move(starter));
  }

  // Where nodes with gate "auto" learn about the family's gates; none unless the run was given it.
  const std::shared_ptr<const CollectiveQuery>& collective_query() const {
    return collective_query_;
  }
  void set_collective_query(CollectiveQuery query) {
    collective_query_ = std::make_shared<const CollectiveQuery>(std::move(query));
  }

  // Stores the node's output, replacing an earlier one.
  void set_output(std::string_view node_id, boost::json::value output) const;
  // Stores the node's status, replacing an earlier one.
  void set_node_status(std::string_view node_id, NodeStatus status) const;
  // A copy of the node's output, none when it has none yet.
  std::optional<boost::json::value> output_of(std::string_view node_id) const;
  // Copies of the maps, each taken under its lock.
  std::map<std::string, boost::json::value> outputs() const;
  std::map<std::string, NodeStatus> node_statuses() const;
  // Calls fn(statuses, outputs) with the status lock and then the output lock held until it
  // returns, so that a snapshot written from both maps sees no node half recorded. The order of
  // the two locks is fixed: statuses first.
  template <class Fn>
  decltype(auto) read_statuses_and_outputs(Fn&& fn) const {
    return statuses_->read(
        [&](const std::map<std::string, NodeStatus>& statuses) -> decltype(auto) {
          return outputs_->read(
              [&](const std::map<std::string, boost::json::value>& outputs) -> decltype(auto) {
                return fn(statuses, outputs);
              });
        });
  }

  // The TCP port recorded for the vantle, none when none was.
  std::optional<std::uint16_t> tcp_port_for(std::string_view vantle_name) const;
  // Records the vantle's port, replacing an earlier one.
  void record_tcp_port(std::string_view vantle_name, std::uint16_t port) const;
  // The next port that nothing listens on, drawn from the shared counter; not recorded. Past
  // 65500 (or wrapped to 0) the drawn value is logged as an error and returned untested.
  std::uint16_t allocate_tcp_port() const;

  // The vantle's socket path in the runtime socket directory: remembered in the attached
  // assignment state, or computed afresh (and forgotten) without one. The name comes from a graph
  // or a request: one that is not plain is refused, naming `field` (where it was given), before
  // anything is assigned or created. Nothing else fails.
  base::Result<std::string> socket_path_for(std::string_view vantle_name,
                                            std::string_view field = "vantle_name") const;

  // Who a node calling the socket `socket_path` reaches: the run's own server when the path is
  // the "neural-api" entry of the attached assignments (the server that runs the graph puts its
  // socket there), a vantle otherwise, and always without assignments. Decided by where the call
  // goes in the run, never by how the socket's file is named; nothing is assigned or made.
  NodePeer peer_at(std::string_view socket_path) const;

  // The circuit breaker of calls to `target`, made on first use (5 failures open it, 2 trial
  // successes close it, 30 s rest) and the same for every later call through any copy.
  std::shared_ptr<core::ipc::CircuitBreaker> retry_state_for(std::string_view target) const;

 private:
  ExecutionContext() = default;

  template <class T>
  using Shared = std::shared_ptr<base::Guarded<T>>;

  std::shared_ptr<const Env> env_;
  std::shared_ptr<const std::string> family_id_;
  Shared<std::map<std::string, boost::json::value>> outputs_;
  Shared<std::map<std::string, NodeStatus>> statuses_;
  Shared<std::map<std::string, std::shared_ptr<core::ipc::CircuitBreaker>>> circuit_breakers_;
  std::shared_ptr<std::atomic<std::uint16_t>> next_tcp_port_;
  Shared<std::map<std::string, std::uint16_t>> tcp_ports_;
  SharedSocketNucleation socket_nucleation_;
  bool tcp_only_ = false;
  std::optional<std::filesystem::path> checkpoint_dir_;
  std::shared_ptr<neural_router::NeuralRouter> router_;
  std::shared_ptr<const VantleStarter> vantle_starter_;
  std::shared_ptr<const CollectiveQuery> collective_query_;
};

}  // namespace halvex::neural_executor
