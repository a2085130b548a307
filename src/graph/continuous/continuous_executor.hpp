#pragma once

// A continuous session: one graph of continuous coordination run over and over. On every tick of
// its TickClock all of the graph's nodes run once, one after another in dependency order, each
// under a time limit of twice its budget; each node's last good output is kept, so that the node
// its `feedback_to` names gets it as input (later in the same tick, or on the next one). The
// session takes Pause, Resume and Stop between ticks, one command per pass of its loop, publishes
// its state, and reports its start, every tick and every state change as GraphEvents on the
// broadcaster its creator gave it.
//
// The session does not know how a node is carried out: its creator hands run() a NodeExecutor.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "graph/continuous/session_channels.hpp"
#include "graph/continuous/tick_clock.hpp"
#include "graph/graph_documents/deployment_graph.hpp"
#include "graph/graph_documents/graph_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::continuous {

// Carries out one node on one tick. The session drops the returned task when the node's time
// limit passes, so an implementation must cope with being abandoned at any suspension; of an
// error the session uses only its message.
class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  virtual boost::asio::awaitable<base::Result<boost::json::value>> execute_node(
      std::string node_id, graph_documents::DeploymentGraphNode node,
      std::optional<boost::json::value> input) = 0;
};

struct CachedOutput {
  boost::json::value value;
  std::uint64_t tick = 0;
};

class ContinuousExecutor {
 public:
  // Takes the graph (whose coordination the creator has checked, with its tick values passed by
  // tick_values_error) and the session's broadcaster. The session starts in state Starting.
  ContinuousExecutor(graph_documents::DeploymentGraph graph,
                     graph_documents::GraphEventBroadcaster broadcaster);

  // Runs the session until a Stop has been carried out, on the caller's executor; called once.
  // The receiver goes with it, so commands sent afterwards fail as Closed. A session whose senders
  // are all gone keeps ticking until its task is cancelled.
  boost::asio::awaitable<void> run(CommandReceiver commands, std::shared_ptr<NodeExecutor> nodes);

  // The session's state, for observers.
  SessionStateCell state() const { return state_; }
  const std::vector<std::string>& execution_order() const { return execution_order_; }
  const graph_documents::TickConfig& tick_config() const { return tick_config_; }
  // The last good output of `node_id`, if it ever had one.
  std::optional<CachedOutput> cached_output(std::string_view node_id) const;

 private:
  struct TickRun;
  boost::asio::awaitable<void> run_node(const std::string& node_id, std::uint64_t tick,
                                        NodeExecutor& nodes, TickRun& run);
  void emit_state_change(std::string_view new_state, std::uint64_t tick_at_change);
  void stop_sequence(std::uint64_t total_ticks);

  graph_documents::DeploymentGraph graph_;
  std::vector<std::string> execution_order_;
  graph_documents::TickConfig tick_config_;
  graph_documents::GraphEventBroadcaster broadcaster_;
  SessionStateCell state_;
  std::shared_ptr<base::Guarded<std::map<std::string, CachedOutput, std::less<>>>> cached_outputs_;
  // Source node id -> the node its output feeds. Ordered, so that of several sources feeding one
  // node the first by id supplies the input.
  std::map<std::string, std::string> feedback_edges_;
  ExactDuration default_budget_;
};

}  // namespace halvex::continuous
