#pragma once

// The lifecycle manager of the managed vantles: the registry of the vantles it watches, with the
// settings of their health monitoring and the state it shares with the tasks it starts.

#include "base/guarded.hpp"
#include "host/vantle_socket.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::lifecycle_manager {

// A value shared by every copy of the manager behind its lock.
template <class T>
using Shared = std::shared_ptr<base::Guarded<T>>;

template <class T>
Shared<T> make_shared_guarded(T initial) {
  return std::make_shared<base::Guarded<T>>(std::move(initial));
}

// One managed vantle, keyed by its name in the manager's map.
struct ManagedVantle {};

// The probes of health monitoring: the directory of the vantles' sockets and the bound of each
// probe.
struct HealthChecker {
  std::filesystem::path socket_dir;
  std::chrono::seconds timeout{5};
};

// The socket paths already assigned to vantles. Shared with the executions that respawn
// vantles, so that a vantle keeps its socket path.
using SocketNucleation = host::SocketNucleation;

class LifecycleManager {
 public:
  using VantleMap = std::map<std::string, ManagedVantle>;

  static constexpr std::chrono::seconds kMonitoringInterval{10};

  // A manager for the family with no vantles, its health checker on the runtime directory, and
  // the shutdown flag down. Copies share the vantle map, the socket assignments and the flag.
  static LifecycleManager make(std::string_view family_id);

  const std::string& family_id() const { return family_id_; }
  const HealthChecker& health_checker() const { return health_checker_; }
  // The period of the monitoring loop.
  std::chrono::seconds monitoring_interval() const { return monitoring_interval_; }
  const Shared<VantleMap>& vantles() const { return vantles_; }
  const Shared<SocketNucleation>& socket_nucleation() const { return socket_nucleation_; }
  // Raised by the system-wide shutdown; ends the monitoring loop.
  const Shared<bool>& shutdown() const { return shutdown_; }

 private:
  LifecycleManager() = default;

  std::string family_id_;
  HealthChecker health_checker_;
  std::chrono::seconds monitoring_interval_{kMonitoringInterval};
  Shared<VantleMap> vantles_;
  Shared<SocketNucleation> socket_nucleation_;
  Shared<bool> shutdown_;
};

}  // namespace halvex::lifecycle_manager
