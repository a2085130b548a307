#pragma once

// The record of one managed vantle: where it is reached, which process runs it, how it was
// started, what it depends on, where it stands in its lifecycle and how its health is judged and
// restored.

#include "base/debug_form.hpp"
#include "base/utc_time.hpp"
#include "graph/neural_graph/graph.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::lifecycle_manager {

// How a vantle's health is judged. Monitoring steers by the method and the threshold; the interval
// and the timeout are recorded and reported, while every vantle is checked on the manager's period
// with the health checker's bound.
struct HealthConfig {
  std::string health_method = "health";
  std::chrono::nanoseconds check_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::uint32_t failure_threshold = 3;

  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

// How a failed vantle is brought back: whether at all, how often, and the back-off bounds.
struct ResurrectionConfig {
  bool enabled = true;
  std::uint32_t max_attempts = 5;
  std::chrono::nanoseconds base_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);

  friend bool operator==(const ResurrectionConfig&, const ResurrectionConfig&) = default;
};

struct VantleMetrics {
  std::uint64_t total_uptime_secs = 0;
  // Counted up by each resurrection attempt that goes ahead.
  std::uint32_t resurrection_count = 0;
  // Failed health checks since registration or the last respawn; a healthy check keeps it.
  std::uint32_t health_failures = 0;
  std::uint64_t last_health_latency_ms = 0;
  std::uint64_t requests_served = 0;

  friend bool operator==(const VantleMetrics&, const VantleMetrics&) = default;
};

// Why a vantle is stopped.
struct ApoptosisReason {
  enum class Kind {
    kUserRequest,
    kEcosystemHealth,
    kResourcePressure,
    kDependencyDeath,  // `dependency` names the vantle whose death caused this one
    kResurrectionExhausted,
    kSystemShutdown,
  };

  Kind kind = Kind::kUserRequest;
  std::string dependency;

  static ApoptosisReason user_request() { return {Kind::kUserRequest, {}}; }
  static ApoptosisReason ecosystem_health() { return {Kind::kEcosystemHealth, {}}; }
  static ApoptosisReason resource_pressure() { return {Kind::kResourcePressure, {}}; }
  static ApoptosisReason dependency_death(std::string vantle) {
    return {Kind::kDependencyDeath, std::move(vantle)};
  }
  static ApoptosisReason resurrection_exhausted() { return {Kind::kResurrectionExhausted, {}}; }
  static ApoptosisReason system_shutdown() { return {Kind::kSystemShutdown, {}}; }

  // SystemShutdown, DependencyDeath("ferrox"): the form log lines and stored reasons show.
  base::DebugForm debug_form() const;
  std::string text() const { return debug_form().text(); }

  friend bool operator==(const ApoptosisReason&, const ApoptosisReason&) = default;
};

// Where a vantle stands. Timestamps are wall-clock UTC, taken at the change.
struct LifecycleState {
  struct Germinating {
    friend bool operator==(const Germinating&, const Germinating&) = default;
  };
  struct Incubating {
    base::UtcTime started_at;
    std::uint64_t timeout_ms = 0;
    friend bool operator==(const Incubating&, const Incubating&) = default;
  };
  struct Active {
    base::UtcTime since;
    base::UtcTime last_health_check;
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Degraded {
    base::UtcTime since;
    std::string reason;
    std::uint32_t resurrection_attempts = 0;
    friend bool operator==(const Degraded&, const Degraded&) = default;
  };
  struct Apoptosis {
    ApoptosisReason reason;
    base::UtcTime started_at;
    friend bool operator==(const Apoptosis&, const Apoptosis&) = default;
  };
  struct Dead {
    base::UtcTime since;
    std::string reason;
    friend bool operator==(const Dead&, const Dead&) = default;
  };

  using Variant = std::variant<Germinating, Incubating, Active, Degraded, Apoptosis, Dead>;

  LifecycleState() = default;
  template <class State>
  requires std::is_constructible_v<Variant, State> LifecycleState(State state)
      : value(std::move(state)) {}

  template <class State>
  bool is() const {
    return std::holds_alternative<State>(value);
  }
  template <class State>
  const State* get_if() const {
    return std::get_if<State>(&value);
  }
  template <class State>
  State* get_if() {
    return std::get_if<State>(&value);
  }

  // The state's name in JSON replies: "germinating", "incubating", "active", "degraded",
  // "apoptosis" or "dead".
  std::string_view json_name() const;
  // Incubating { started_at: 2024-05-01T12:00:00.250Z, timeout_ms: 30000 }
  base::DebugForm debug_form() const;

  Variant value;

  friend bool operator==(const LifecycleState&, const LifecycleState&) = default;
};

// How long a registered vantle is given to come up. Recorded and reported; monitoring's failure
// count, not this, ends an incubation that does not succeed.
inline constexpr std::uint64_t kIncubationTimeoutMs = 30000;

// Who started the process whose pid a record holds. A pid that someone else reported is never
// signalled on its word alone: it could name any process of this user.
enum class PidOrigin {
  kReported,         // named by a client, an announcement or a discovery
  kStartedByHalvex,  // halvex spawned it and recorded the pid itself
};

// One managed vantle, keyed by its name in the manager's map.
struct ManagedVantle {
  std::string name;
  std::string family_id;
  std::filesystem::path socket_path;
  std::optional<std::uint32_t> pid;
  // Whoever writes `pid` writes this too: the kill sequence signals a reported pid only when it
  // is the listener on `socket_path`.
  PidOrigin pid_origin = PidOrigin::kReported;
  // halvex started the vantle's process itself (nucleus start, a respawn) and supervises it. Kept
  // when that process ends and halvex reaps it, for monitoring brings the vantle back; dropped
  // when the vantle dies. A full registry never gives up such a record for a new name.
  bool started_by_halvex = false;
  // 0-based position in nucleus start's launch order; only nucleus start writes it.
  std::optional<std::uint32_t> launch_index;
  std::optional<std::filesystem::path> binary_path;
  std::optional<std::string> node_id;
  std::optional<neural_graph::GraphNode> deployment_node;
  LifecycleState state;
  std::vector<std::string> depends_on;
  // Derived from every record's depends_on, in name order: kept by registration, recomputed by
  // LifecycleManager::rebuild_depended_by.
  std::vector<std::string> depended_by;
  HealthConfig health_config;
  ResurrectionConfig resurrection_config;
  VantleMetrics metrics;
  // When resurrection last began an attempt.
  std::optional<base::UtcTime> last_resurrection;
  // A resurrection attempt for this registration is under way: from the moment it is counted
  // until the process it started, recorded here as soon as it runs, has had its wait for the
  // socket, or it gives up. A full registry never gives up such a record, so that the process the
  // attempt starts has a record to be under.
  bool resurrection_under_way = false;
  // Distinct for every registration the manager makes, so that work begun on one registration
  // (a probe, a respawn) can tell whether the record it comes back to is still that one. A
  // refresh from discovery keeps it: the record still describes the same vantle.
  std::uint64_t registration = 0;

  // Nothing is known from which the vantle could be started again: no pid, no binary path, no
  // deployment node. Such a vantle is never resurrected.
  bool is_virtual() const { return !pid && !binary_path && !deployment_node; }
};

}  // namespace halvex::lifecycle_manager
