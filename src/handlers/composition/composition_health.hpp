#pragma once

// "composition.health" and its aliases: whether the tower, node, nest and mesh parts of the local
// composition are in place, judged from the lifecycle states of the managed vantles and the
// capabilities of their deployment nodes. Only the mesh verdict asks a vantle: the mesh provider
// answers "mesh.status".

#include "base/error_chain.hpp"
#include "handlers/composition/composition_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace halvex::composition_handlers {

// Reads no params. Answers {"capabilities_count": managed vantles, "deploy_graph",
// "healthy": tower and mesh "ok", "subsystems": {"mesh": {...}, "nest", "node", "tower"}}; each
// part is "ok", "degraded" (a matching vantle is not active) or "unavailable" (none matches).
// Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_health(
    const CompositionHandlers& handlers, boost::json::value params);

// The mesh member for an answer of "mesh.status": {"detail": "mesh_probed", "mesh_state": the
// answer, "peer_count": the count or null, "status": "ok" or "degraded"}. The count is
// "peer_count" when the answer has that member, else the "peers" member: a non-negative integer,
// or an array's length.
boost::json::object mesh_member_of_answer(const boost::json::value& answer);

// Asks the vantle managed under `name` for "mesh.status" (2 s limit). No such record: fails.
// A failed call still counts the mesh as up on the strength of its running process.
boost::asio::awaitable<base::Result<boost::json::object>> probe_mesh_status(
    const lifecycle_manager::LifecycleManager& lifecycle, std::string name);

}  // namespace halvex::composition_handlers
