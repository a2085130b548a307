#pragma once

// The lifecycle manager of the managed vantles: the registry of the vantles it watches, with the
// settings of their health monitoring and the state it shares with the tasks it starts.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "graph/lifecycle_manager/eviction_order.hpp"
#include "graph/lifecycle_manager/health_checker.hpp"
#include "graph/lifecycle_manager/managed_vantle.hpp"
#include "graph/neural_graph/graph.hpp"
#include "host/child_process.hpp"
#include "host/vantle_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::core::serving {
class StopSignal;
}  // namespace halvex::core::serving

namespace halvex::lifecycle_manager {

// A value shared by every copy of the manager behind its lock.
template <class T>
using Shared = std::shared_ptr<base::Guarded<T>>;

template <class T>
Shared<T> make_shared_guarded(T initial) {
  return std::make_shared<base::Guarded<T>>(std::move(initial));
}

// The socket paths already assigned to vantles. Shared with the executions that respawn
// vantles, so that a vantle keeps its socket path; an assignment goes with its record when the
// record gives way, so that there are never more than kMaxManagedVantles.
using SocketNucleation = host::SocketNucleation;

// What a registration of a name already managed keeps of the record there.
enum class Reregistration {
  // The new record replaces the old one whole.
  kReplace,
  // A discovery run met the vantle again: the record learns where the vantle listens and, when
  // one was found, its executable. Everything else stays: which process it is (the pid and who
  // started it), where it stands among the others (the launch position, the deployment node,
  // the dependencies), its state and counters, and its registration number, so that a stop, a
  // reaping, a probe or a respawn begun on it still finds it theirs; nucleus stop relies on
  // them, and a sweep does not set a running vantle back to incubating. Only a Dead record,
  // found running again, starts incubating afresh.
  kRefresh,
};

// What a registration recorded of the vantle's process: the pid its record names, which is not
// the one the registration reported when halvex started a process under the name and still holds
// it.
struct Registered {
  std::optional<std::uint32_t> pid;
};

class LifecycleManager {
 public:
  using VantleMap = std::map<std::string, ManagedVantle>;

  static constexpr std::chrono::seconds kMonitoringInterval{10};
  // Registration is open to every client of the server: past this many vantles a new name takes
  // the place of a record that gives way (see EvictionOrder), and is refused only when every
  // record is a vantle that halvex started and supervises; a name already managed may always be
  // registered again.
  static constexpr std::size_t kMaxManagedVantles = 4096;
  // A record's own size, so that the registry at its bound holds a known amount: the names a
  // record depends on, each of which places the record's name in that vantle's dependents (or
  // among the waiting dependents while it has no record), and the bytes of its texts (name,
  // socket path, binary path, node id, every dependency together with the copy of the record's
  // name it places) and of its deployment node's JSON text. Past either, the registration is
  // refused with an error naming the bound.
  static constexpr std::size_t kMaxDependencies = 64;
  static constexpr std::size_t kMaxRecordBytes = 8 * 1024;

  // A manager for the family with no vantles, its health checker on the runtime directory, and
  // the shutdown flag down. Copies share the vantle map, the socket assignments and the flag.
  static LifecycleManager make(std::string_view family_id);

  const std::string& family_id() const { return family_id_; }
  const HealthChecker& health_checker() const { return health_checker_; }
  // The period of the monitoring loop.
  std::chrono::milliseconds monitoring_interval() const { return monitoring_interval_; }
  // Another period for the loops this copy starts from now on (tests run cycles back to back);
  // every other copy keeps its own.
  void set_monitoring_interval(std::chrono::milliseconds interval) {
    monitoring_interval_ = interval;
  }
  const Shared<VantleMap>& vantles() const { return vantles_; }
  const Shared<SocketNucleation>& socket_nucleation() const { return socket_nucleation_; }
  // Raised by the system-wide shutdown; ends the monitoring loop.
  const Shared<bool>& shutdown() const { return shutdown_; }

  // Germination. None of these holds the map's lock beyond its own step, so a caller must not
  // hold it either. Registering a name that exists replaces its record whole: state, counters,
  // pid and resurrection history are lost, but for a process halvex started and still holds,
  // which stays under the new record. Each leaves every dependents list as a rebuild would,
  // touching only the lists of the names the old and the new record depend on.
  // The name becomes part of the paths of the vantle's pid file and logs when it is restarted:
  // one that is not a plain name is refused, and nothing is recorded; so is a name the gate's own
  // names reserve (host::reserved_vantle_name_problem) and a socket that leads to one of the
  // gate's own (core::ipc::own_socket_text_refusal). A new name past kMaxManagedVantles takes
  // the place of the record that gives way, which leaves every list as if it had never been
  // registered (the vantles naming it wait for it again); when none gives way the name is
  // refused, with an error naming the bound. With Reregistration::kRefresh, a name that exists
  // is refreshed instead of replaced, and the vantle counts as seen alive.

  // A vantle found or announced: incubating, with the node's depends_on when a node is given.
  // A pid given here was reported by someone else (PidOrigin::kReported).
  base::Result<Registered> register_vantle(
      std::string_view name, std::filesystem::path socket_path, std::optional<std::uint32_t> pid,
      std::optional<neural_graph::GraphNode> deployment_node,
      Reregistration reregistration = Reregistration::kReplace);
  // A vantle started from an executable: incubating, restartable from `binary_path`, with no
  // dependencies. `origin` tells whether halvex itself started the process of `pid`; only the
  // one who spawned it can say so.
  base::Result<Registered> register_launched_vantle(
      std::string_view name, std::filesystem::path socket_path, std::optional<std::uint32_t> pid,
      std::filesystem::path binary_path, std::string node_id,
      PidOrigin origin = PidOrigin::kReported,
      Reregistration reregistration = Reregistration::kReplace);
  // Why `record` could not be made, whoever registers it: past its bounds, under a name the
  // gate's own names reserve, or at one of the gate's own sockets. The one check every
  // registration passes (the table's bound aside), for whoever must know before a change of its
  // own comes first (a reload stops the vantle). None when the record can be made.
  static std::optional<std::string> record_refusal(const ManagedVantle& record);
  // Recomputes every record's depended_by from all records' depends_on: one entry per
  // occurrence, names without a record skipped. Registration keeps the lists itself; this is
  // for whoever changed a depends_on in the map directly.
  void rebuild_depended_by();

  // Snapshots: changing them changes nothing in the map.
  std::vector<ManagedVantle> list_vantles() const;
  std::optional<ManagedVantle> get_vantle(std::string_view name) const;

  // Apoptosis and shutdown. Each takes the map's lock itself, never across a wait. They are
  // awaited in place, so the manager they run on outlives them; a task that runs one detached
  // does so on a copy of the manager it owns.

  // Ends the process recorded for the vantle: SIGTERM, up to 5 s of polls, then SIGKILL. True
  // when the process is gone or was sent the kill signal; false when there was nothing to signal,
  // halvex may not signal it, or the terminate signal could not be sent.
  boost::asio::awaitable<bool> kill_vantle(std::string name) const;
  // Stops the vantle and, before it, every vantle that depends on it, the deepest first, and
  // records each of them Dead. An unknown name is no error.
  boost::asio::awaitable<void> apoptosis(std::string name, ApoptosisReason reason) const;
  // Raises the shutdown flag and stops every vantle, one after the other: those nucleus start
  // did not launch first, then the launched ones last launched first; fewer dependents first.
  boost::asio::awaitable<void> shutdown_all() const;

  // The stop of the server that owns this manager: ends at once every process that halvex
  // started and still holds under a record (SIGTERM to all, up to 5 s of polls, then SIGKILL for
  // those left) and records those vantles Dead. From then on this manager starts no process: a
  // resurrection under way starts nothing, or ends what it has just started.
  boost::asio::awaitable<void> stop_started_processes() const;

  // Health monitoring. A probe runs without the map's lock, and its result is applied only to
  // the registration it probed, in the state it probed: a record replaced, stopped or otherwise
  // moved on meanwhile keeps what it has.

  // Logs the start and runs monitoring_loop on a copy of this manager as a detached task on the
  // caller's executor; returns at once. Each call starts one more loop.
  // With `stop`, the loop also ends as soon as that signal is raised (the server that started
  // it is stopping).
  boost::asio::awaitable<void> start_monitoring(
      std::shared_ptr<core::serving::StopSignal> stop = nullptr) const;
  // Checks every vantle once per monitoring interval, one after the other, until a tick finds
  // the shutdown flag raised. Runs on this manager, which must outlive it.
  boost::asio::awaitable<void> monitoring_loop(
      std::shared_ptr<core::serving::StopSignal> stop = nullptr) const;
  // One check of an incubating or active vantle: a socket look for an incubating one, a socket
  // look and a ping for an active one. Moves an incubating vantle that has its socket to Active,
  // counts a failed check, and at the failure threshold marks the vantle Degraded and, unless it
  // is virtual, hands it to resurrection as a detached task. Vantles in other states are left
  // alone. Fails for an unknown name and when the socket file cannot be read.
  boost::asio::awaitable<base::Result<void>> check_vantle_health(std::string name) const;

  // Resurrection: one attempt to bring back a Degraded or Dead vantle. It counts the attempt,
  // waits the back-off (base delay doubled per earlier attempt, capped at the maximum), ends what
  // is left of the old process and starts a new one from the record's deployment node, else its
  // binary path. The new pid, which halvex started, is the record's from the start, so that a
  // stop during the wait for the vantle's socket ends it; after the wait the record becomes
  // Incubating, unless it was stopped, registered anew or found again meanwhile. When halvex reaps
  // that process, the record holds no pid any more, and a stale socket goes. Success
  // also when nothing is done (disabled, another state, attempts used up: then Apoptosis, no way
  // to respawn, or an attempt for the vantle already running); an error for an unknown name, a
  // name that is not plain (nothing is started or created for it) or a start that fails. What
  // can refuse the respawn (nothing to respawn from, no program found for the node, a binary
  // path that is no executable file) is asked before the old process is stopped: a vantle that
  // nothing could replace keeps running under its record. Awaited in place without the map's
  // lock held.
  boost::asio::awaitable<base::Result<void>> resurrect(std::string name) const;

 private:
  LifecycleManager() = default;

  base::Result<Registered> insert_record(ManagedVantle record, std::string_view how,
                                         Reregistration reregistration);
  // Moves the record to the place its rank now gives it in the eviction order, keeping when it
  // was last seen alive. Called inside the map's lock by whoever changed its state or origin.
  void rerank(const ManagedVantle& record) const;
  // What the kill sequence did for the process a record held: kill_vantle's answer, and the pid
  // it was for (none when the record held none).
  struct KillOutcome {
    bool ended = false;
    std::optional<std::uint32_t> pid;
  };
  // kill_vantle, telling which pid it signalled.
  boost::asio::awaitable<KillOutcome> kill_recorded_process(std::string name) const;
  // Records the vantle `name` Dead for `reason` when the record there is still `registration`: a
  // registration that replaced it meanwhile keeps its state. The pid `stopped_pid`, whose process
  // the caller has just stopped, goes from whichever registration holds it; another pid recorded
  // meanwhile (a respawn under way) stays, with who started it. Called inside the map's lock.
  void record_dead(VantleMap& vantles, const std::string& name, std::uint64_t registration,
                   const std::string& reason, std::optional<std::uint32_t> stopped_pid) const;

  std::string family_id_;
  HealthChecker health_checker_;
  std::chrono::milliseconds monitoring_interval_{kMonitoringInterval};
  Shared<VantleMap> vantles_;
  // For each name that records depend on but that has no record, the names of those records, in
  // name order: its depended_by once it is registered. Locked only inside the map's lock.
  Shared<std::map<std::string, std::vector<std::string>>> waiting_dependents_;
  // Which record gives way when the map is full. Locked only inside the map's lock, and brought
  // up to date inside it by every change of a record's rank or sighting.
  Shared<EvictionOrder> eviction_order_;
  Shared<SocketNucleation> socket_nucleation_;
  Shared<bool> shutdown_;
  // The source of ManagedVantle::registration, shared like the map.
  std::shared_ptr<std::atomic<std::uint64_t>> registrations_;
  // Raised by stop_started_processes, after which no process is started. Locked only inside the
  // map's lock.
  Shared<bool> stopping_;
  // The vantles a resurrection attempt is running for, so that a second one returns at once
  // instead of starting a second process.
  Shared<std::set<std::string>> resurrections_;
};

// Watches a process that a binary-path resurrection started, which nobody else waits for: reaps
// it when it ends and logs "[{name}] exited with {status}" (warning) unless its wait status is 0,
// or "[{name}] wait failed: {error}" (debug), then runs `on_reaped` once the child is reaped.
// Monitoring notices the exit; resurrection's hook only makes the record forget the reaped pid.
boost::asio::awaitable<void> watch_respawned_vantle_exit(host::ChildProcess child, std::string name,
                                                         std::function<void()> on_reaped = {});

}  // namespace halvex::lifecycle_manager
