/*
 * Turns registration parameters into a record held by the lifecycle manager. Both public handlers
 * go through one coroutine and differ in what happens to a name already managed: replace or
 * refresh. It checks the required strings, picks the launched or the plain registration by whether
 * a binary path was given, and advances the shared topology version once the manager has accepted
 * the vantle.
 */
#include "handlers/lifecycle/registration.hpp"

#include "base/json/values.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_graph/json_decoding.hpp"
#include "types/endpoint.hpp"

#include <boost/json/object.hpp>

#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using base::ErrorChain;

namespace {

// A process id is a JSON number written as a non-negative integer. One above the unsigned 32-bit
// range names no process, and a truncated one could name somebody else's: none.
std::optional<std::uint32_t> pid_of(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  std::uint64_t pid = 0;
  // Boost.JSON parses a non-negative integer that fits as int64 and uses uint64 for larger ones,
  // while values built in code may hold either. Both kinds are therefore tried; a negative number,
  // a fraction or a string ends in no pid.
  if (const auto* unsigned_pid = value->if_uint64()) {
    pid = *unsigned_pid;
  } else if (const auto* signed_pid = value->if_int64(); signed_pid && *signed_pid >= 0) {
    pid = static_cast<std::uint64_t>(*signed_pid);
  } else {
    return std::nullopt;
  }
  // Without this check the cast would wrap: 4294967297 would become pid 1.
  if (pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// Gives null both for an absent key and for a value that is not a string, so callers treat the two
// alike. The pointer refers into the object and lasts no longer than it does.
const bj::string* string_member(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_string();
}

// The parameters are taken by value and so live in the coroutine frame, which keeps the string
// pointers taken below valid to the end. The handlers are held by reference and must outlive the
// awaitable.
boost::asio::awaitable<base::Result<bj::value>> register_with(
    const LifecycleHandlers& handlers, bj::value params,
    lifecycle_manager::Reregistration reregistration) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  // Parameters that are not an object leave the name null too, so passing the next check also
  // proves that the object may be dereferenced.
  const bj::string* name = object ? string_member(*object, "name") : nullptr;
  if (name == nullptr) co_return ErrorChain::because("Missing 'name' parameter");
  const bj::string* socket_path = string_member(*object, "socket_path");
  if (socket_path == nullptr) co_return ErrorChain::because("Missing 'socket_path' parameter");

  const std::string vantle(*name);
  const std::optional<std::uint32_t> pid = pid_of(object->if_contains("pid"));
  const bj::string* binary_path = string_member(*object, "binary_path");
  // A copy shares the server's records; registering changes them, not the handler state.
  lifecycle_manager::LifecycleManager lifecycle = handlers.lifecycle;
  // A name that is not plain is refused there, before anything changes.
  base::Result<lifecycle_manager::Registered> registered;
  if (binary_path != nullptr) {
    // Without a string "node_id" the vantle's own name serves as node id.
    const bj::string* node_id = string_member(*object, "node_id");
    registered = lifecycle.register_launched_vantle(
        vantle, std::string(*socket_path), pid, std::string(*binary_path),
        node_id ? std::string(*node_id) : vantle, lifecycle_manager::PidOrigin::kReported,
        reregistration);
  } else {
    std::optional<neural_graph::GraphNode> node;
    if (const bj::value* given = object->if_contains("deployment_node");
        given != nullptr && given->is_object()) {
      // A node that cannot be read leaves the optional empty and registration goes on without it.
      if (auto read = neural_graph::read_graph_node(*given)) node = std::move(*read);
    }
    registered = lifecycle.register_vantle(vantle, std::string(*socket_path), pid, std::move(node),
                                           reregistration);
  }
  // Leaving here keeps a refused registration from advancing the topology version.
  if (!registered) co_return std::move(registered).error();

  // fetch_add returns the value before the addition, so one is added to report the new version: 1
  // becomes 2. Being atomic, it gives concurrent registrations different numbers.
  const std::uint64_t version = handlers.topology_version->fetch_add(1) + 1;
  base::module_logger(base::log_targets::kHandlersLifecycleRegistration)
      ->info("🌱 Registered vantle via API: {} (topology v{})", vantle, version);

  bj::object result;
  result["binary_path"] = binary_path ? bj::value(*binary_path) : bj::value(nullptr);
  // The pid recorded: a process halvex started stays under a record registered anew.
  result["pid"] = json::value_or_null(registered->pid);
  result["registered"] = vantle;
  result["socket_path"] = *socket_path;
  result["state"] = "incubating";
  result["topology_version"] = version;
  co_return bj::value(std::move(result));
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_register(
    const LifecycleHandlers& handlers, bj::value params) {
  // Not a coroutine itself: it hands on the awaitable, whose frame owns the moved parameters.
  return register_with(handlers, std::move(params), lifecycle_manager::Reregistration::kReplace);
}

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_register_found(
    const LifecycleHandlers& handlers, bj::value params) {
  return register_with(handlers, std::move(params), lifecycle_manager::Reregistration::kRefresh);
}

}  // namespace halvex::lifecycle_handlers
