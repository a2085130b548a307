#pragma once

// The escalation engine: moves one directed connection of the living graph from JSON-RPC to the
// binary RPC (escalate) and back (fallback), reports a connection's metrics, and runs the
// monitoring loop that escalates busy, slow connections by itself. It keeps no connections of
// its own: every record it reads or changes is the living graph's.
//
// One engine per server, made with the server and never replaced; its settings are fixed then.
// It is shared as a const handle: everything in it that changes (the monitoring flag, the
// cooldown table, the loops' bookkeeping) sits behind its own lock, none held across a wait.

#include "base/guarded.hpp"
#include "base/lru_map.hpp"
#include "graph/protocol_escalation/living_graph.hpp"
#include "graph/protocol_escalation/protocol_mode.hpp"
#include "types/announcement.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::protocol_escalation {

// The variant name every JSON reply shows for a mode: "JsonRpc", "Tarpc", "Hybrid", "Degraded".
std::string_view mode_name(ProtocolMode mode);
// "Unknown", "Healthy", "Degraded", "Unhealthy".
std::string_view health_name(NodeHealth health);

struct EscalationConfig {
  // The monitoring loop runs only when set.
  bool auto_escalate = true;
  // Least request count of a connection the loop escalates.
  std::uint64_t min_requests = 100;
  // Average latency (microseconds) such a connection must exceed.
  std::uint64_t latency_threshold_us = 500;
  // Period of the loop's passes; at least 1.
  std::uint64_t check_interval_secs = 10;
  // How long the loop leaves a connection alone after its escalation ended in an error.
  std::uint64_t cooldown_secs = 60;
  // Pausing connections the engine keeps at most, as many as the living graph holds
  // connections; past it the oldest pause gives way. A pause that has run out is dropped.
  std::size_t max_cooldowns = kMaxLivingGraphConnections;
};

// What an escalation or a fallback reports.
struct EscalationResult {
  std::string from;
  std::string to;
  bool success = false;
  ProtocolMode previous_mode = ProtocolMode::JsonRpc;
  ProtocolMode current_mode = ProtocolMode::JsonRpc;
  // The target's binary-RPC socket, when it was learned.
  std::optional<std::string> tarpc_socket;
  std::string message;
};

// The one refusal of escalate and fallback: the living graph holds no such connection.
struct ConnectionNotFound {
  std::string from;
  std::string to;

  // "connection not found: {from} → {to}"
  std::string message() const;
};

using EscalationOutcome = boost::system::result<EscalationResult, ConnectionNotFound>;

class ProtocolEscalationEngine {
 public:
  explicit ProtocolEscalationEngine(std::shared_ptr<LivingGraph> living_graph,
                                    EscalationConfig config = {});
  ProtocolEscalationEngine(const ProtocolEscalationEngine&) = delete;
  ProtocolEscalationEngine& operator=(const ProtocolEscalationEngine&) = delete;
  ~ProtocolEscalationEngine();

  const EscalationConfig& config() const { return config_; }
  const std::shared_ptr<LivingGraph>& living_graph() const { return living_graph_; }

  // Learns the target's binary-RPC endpoint (from its node, else by asking it), tells the source,
  // sets the connection to Tarpc and checks the target's socket once. Every outcome but a
  // missing connection is a result; a failed check still counts as escalated.
  boost::asio::awaitable<EscalationOutcome> escalate(std::string from, std::string to) const;

  // Tells the source to go back to JSON-RPC towards the target (a failed notice is only logged)
  // and marks the connection Degraded, whatever its mode. Only a missing connection refuses.
  boost::asio::awaitable<EscalationOutcome> fallback(std::string from, std::string to,
                                                     std::string reason) const;

  // The report of one connection: {"connection", "history", "metrics"}; none when the living
  // graph holds no connection for exactly this ordered pair.
  std::optional<boost::json::object> get_metrics(std::string_view from, std::string_view to) const;

  // Starts the monitoring loop as a task of its own on `executor` (which must run one thread
  // at a time: a loop event loop or a strand), holding the engine until it ends. Nothing waits
  // for it here.
  static void start_monitoring(std::shared_ptr<const ProtocolEscalationEngine> engine,
                               boost::asio::any_io_executor executor);
  // The monitoring loop, to its end: a pass at once, then one every check interval, until
  // monitoring is stopped, a later start replaces this loop, or the engine is shut down. Ends
  // at once when auto-escalation is off or a loop already runs.
  static boost::asio::awaitable<void> run_monitoring(
      std::shared_ptr<const ProtocolEscalationEngine> engine);
  // Clears the monitoring flag: the running loop ends at its next tick.
  void stop_monitoring() const;
  // One pass: escalates each qualifying connection in turn.
  boost::asio::awaitable<void> check_escalation_candidates() const;
  bool is_in_cooldown(const LivingGraphConnection& connection) const;
  // Pauses the connection for the cooldown (nothing is kept when the cooldown is 0), dropping
  // the pauses that have run out.
  void record_cooldown(const LivingGraphConnection& connection) const;
  // The pauses kept now, run out or not.
  std::size_t cooldowns() const;

  // Ends every monitoring loop at once, also one waiting for its next tick, and keeps later
  // starts from running one. The server calls it when it stops.
  void shut_down_monitoring() const;
  // Monitoring loops started and not yet ended.
  std::size_t monitoring_loops() const;
  // Waits until no monitoring loop runs or `limit` has passed; true when none is left.
  boost::asio::awaitable<bool> wait_monitoring_ended(
      std::chrono::steady_clock::duration limit) const;

 private:
  // What the loops share besides the flag: which loop is the current one (a start after a stop
  // supersedes the older loop), how many run, and each one's tick timer, which shutdown cancels.
  struct Loops {
    std::uint64_t generation = 0;
    std::size_t running = 0;
    bool shut_down = false;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
  };

  // The Tarpc endpoint of `to`, an unavailable one when it cannot be asked, or the failure.
  boost::asio::awaitable<base::Result<types::TarpcEndpoint>> query_tarpc_endpoint(
      const std::string& to) const;
  // Tells the source where to send its calls from now on.
  boost::asio::awaitable<base::Result<void>> notify_escalation(
      const std::string& from, const std::string& to, const types::TarpcEndpoint& endpoint) const;
  // Connects to the binary-RPC socket the target's node was registered with and asks for its
  // health once; a node registered without one fails ("No tarpc socket for {to}").
  boost::asio::awaitable<base::Result<void>> verify_tarpc_connection(const std::string& from,
                                                                     const std::string& to) const;

  std::shared_ptr<LivingGraph> living_graph_;
  EscalationConfig config_;
  mutable base::Guarded<bool> monitoring_active_{false};
  // The connections' pauses, the most recently recorded first: the ones that run out first sit
  // at the end.
  mutable base::Guarded<base::LruMap<std::string, std::chrono::steady_clock::time_point>>
      escalation_cooldowns_;
  mutable base::Guarded<Loops> loops_;
};

}  // namespace halvex::protocol_escalation
