/*
 * Keeps the state that the nodes of one run share: outputs, statuses, circuit breakers, TCP ports
 * and socket paths. The maps are guarded and held through shared pointers, so copies of a context
 * work on the same data and const methods can still change it. make settles the family id and
 * creates the empty maps; node tasks then read and write through the methods, each of which takes
 * its lock for one step. Lookups return copies, so no reference into a map outlives its lock.
 */
#include "graph/neural_executor/execution_context.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "host/family_id.hpp"

#include <boost/json/object.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace halvex::neural_executor {
namespace {

std::shared_ptr<spdlog::logger> execution_context_logger() {
  return base::module_logger(base::log_targets::kExecutorContext);
}

template <class T>
std::shared_ptr<base::Guarded<T>> make_shared_guarded() {
  return std::make_shared<base::Guarded<T>>();
}

// Whether a listener can be put on the port on every IPv4 address right now.
bool port_is_free(std::uint16_t port) {
  // Close-on-exec keeps a child process started meanwhile from inheriting the probe socket and
  // holding the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failing to get a socket counts as "not free", since nothing was learned about the port.
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR lets the probe pass over old connections still in TIME_WAIT, while a port with an
  // active listener is refused. The probe is closed again, so the answer reserves nothing.
  const bool free = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 128) == 0;
  ::close(fd);
  return free;
}

}  // namespace

// States that carry data become one-key objects, the others plain text: a node completed with
// output 42 gives {"Completed": 42}, a pending one "Pending".
boost::json::value to_json_value(const NodeStatus& status) {
  switch (status.kind) {
    case NodeStatus::Kind::Pending:
      return "Pending";
    case NodeStatus::Kind::Running:
      return "Running";
    case NodeStatus::Kind::Completed:
      return boost::json::object{{"Completed", status.output}};
    case NodeStatus::Kind::Failed:
      return boost::json::object{{"Failed", status.message}};
    case NodeStatus::Kind::Skipped:
      return "Skipped";
  }
  // Reached only when the kind holds a value outside the enumerators.
  return nullptr;
}

boost::json::value to_json_value(const std::map<std::string, NodeStatus>& statuses) {
  boost::json::object out;
  for (const auto& [id, status] : statuses) out[id] = to_json_value(status);
  return out;
}

// The presence of a key decides: "FAMILY_ID" goes before "HALVEX_FAMILY_ID", and discovery runs
// only when neither is there. The environment is moved into the context after these lookups, which
// still need it.
ExecutionContext ExecutionContext::make(Env env) {
  ExecutionContext context;
  std::string family_id;
  if (const auto it = env.find("FAMILY_ID"); it != env.end()) {
    family_id = it->second;
  } else if (const auto it = env.find("HALVEX_FAMILY_ID"); it != env.end()) {
    family_id = it->second;
  } else {
    family_id = host::discover_family_id();
  }
  context.env_ = std::make_shared<const Env>(std::move(env));
  context.family_id_ = std::make_shared<const std::string>(std::move(family_id));
  context.outputs_ = make_shared_guarded<std::map<std::string, boost::json::value>>();
  context.statuses_ = make_shared_guarded<std::map<std::string, NodeStatus>>();
  context.circuit_breakers_ =
      make_shared_guarded<std::map<std::string, std::shared_ptr<core::ipc::CircuitBreaker>>>();
  context.next_tcp_port_ = std::make_shared<std::atomic<std::uint16_t>>(kFirstTcpPort);
  context.tcp_ports_ = make_shared_guarded<std::map<std::string, std::uint16_t>>();
  return context;
}

// A second output for the same node replaces the first.
void ExecutionContext::set_output(std::string_view node_id, boost::json::value output) const {
  outputs_->write(
      [&](auto& outputs) { outputs.insert_or_assign(std::string(node_id), std::move(output)); });
}

void ExecutionContext::set_node_status(std::string_view node_id, NodeStatus status) const {
  statuses_->write(
      [&](auto& statuses) { statuses.insert_or_assign(std::string(node_id), std::move(status)); });
}

std::optional<boost::json::value> ExecutionContext::output_of(std::string_view node_id) const {
  return outputs_->read([&](const auto& outputs) -> std::optional<boost::json::value> {
    const auto found = outputs.find(std::string(node_id));
    if (found == outputs.end()) return std::nullopt;
    return found->second;
  });
}

std::map<std::string, boost::json::value> ExecutionContext::outputs() const {
  return outputs_->read([](const auto& outputs) { return outputs; });
}

// Taken under the status lock alone, so a separate call to outputs() may show a later moment;
// read_statuses_and_outputs gives both together.
std::map<std::string, NodeStatus> ExecutionContext::node_statuses() const {
  return statuses_->read([](const auto& statuses) { return statuses; });
}

std::optional<std::uint16_t> ExecutionContext::tcp_port_for(std::string_view vantle_name) const {
  return tcp_ports_->read([&](const auto& ports) -> std::optional<std::uint16_t> {
    const auto it = ports.find(std::string(vantle_name));
    if (it == ports.end()) return std::nullopt;
    return it->second;
  });
}

void ExecutionContext::record_tcp_port(std::string_view vantle_name, std::uint16_t port) const {
  tcp_ports_->write([&](auto& ports) { ports.insert_or_assign(std::string(vantle_name), port); });
}

// Draws the next counter value and probes it until one is free. If the first port is busy, the
// second is returned and the next call starts at the third; passed-over ports are not retried in
// turn. The result is not recorded: that takes a call to record_tcp_port.
std::uint16_t ExecutionContext::allocate_tcp_port() const {
  for (;;) {
    // Concurrent allocations through any copy never draw the same value; the counter wraps.
    const std::uint16_t port = next_tcp_port_->fetch_add(1, std::memory_order_seq_cst);
    // Zero needs its own test: it lies below the upper limit, and binding to port 0 succeeds
    // because the system then picks a port itself.
    if (port == 0 || port > kLastTcpPort) {
      execution_context_logger()->error("TCP port counter exhausted ({})", port);
      return port;
    }
    if (port_is_free(port)) return port;
    execution_context_logger()->debug("TCP port {} already in use, skipping", port);
  }
}

base::Result<std::string> ExecutionContext::socket_path_for(std::string_view vantle_name,
                                                            std::string_view field) const {
  // The name is checked before it becomes part of a path; `field` is what the message calls the
  // input.
  if (auto problem = base::plain_name_problem(field, vantle_name)) {
    return base::ErrorChain::because(std::move(*problem));
  }
  std::filesystem::path path;
  if (socket_nucleation_) {
    // Held for the whole assignment, directory creation included, so two tasks asking for the
    // same vantle get one path.
    path = socket_nucleation_->write([&](host::SocketNucleation& nucleation) {
      return host::assign_socket_in_runtime_dir(nucleation, vantle_name, family_id());
    });
  } else {
    // Without shared nucleation each call starts from an empty one, so no earlier assignment is
    // remembered.
    host::SocketNucleation fresh;
    path = host::assign_socket_in_runtime_dir(fresh, vantle_name, family_id());
  }
  return base::utf8_lossy(path.native());
}

// Tells this gate's own server from a vantle by comparing the path with the one assigned to
// "neural-api". Both sides have gone through the same lossy conversion as in socket_path_for, so
// equal paths compare equal. With no assignment on record the peer counts as a vantle.
NodePeer ExecutionContext::peer_at(std::string_view socket_path) const {
  if (!socket_nucleation_) return NodePeer::kVantle;
  const auto own = socket_nucleation_->read([&](const host::SocketNucleation& nucleation) {
    return nucleation.assigned("neural-api", family_id());
  });
  return own && base::utf8_lossy(own->native()) == socket_path ? NodePeer::kOwnServer
                                                               : NodePeer::kVantle;
}

std::shared_ptr<core::ipc::CircuitBreaker> ExecutionContext::retry_state_for(
    std::string_view target) const {
  return circuit_breakers_->write([&](auto& breakers) {
    // A first request inserts an empty pointer and fills it under the same lock, so concurrent
    // callers for one target share a single breaker and its failure history.
    auto& breaker = breakers[std::string(target)];
    if (!breaker) breaker = std::make_shared<core::ipc::CircuitBreaker>();
    return breaker;
  });
}

}  // namespace halvex::neural_executor
