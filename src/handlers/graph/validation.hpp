#pragma once

// Checking a graph without running it: "graph.verify" reports the integrity of one document
// (its content hash, stored hash, signature and genetics tier), and "composition.deploy.shadow"
// rehearses a deployment: the structural checks, the vellix boundary, the gates it would reach,
// its phases and the providers its capabilities would go to. Neither starts, writes or keeps
// anything.

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::graph_handlers {

// Params {"path": text} or {"id": text}; `path` wins when it is a text. The path is used as the
// caller gives it (a relative one from the server's working directory); only a regular file of
// at most 16 MiB is read. Answers {"acceptable", "content_hash", "genetics_tier", "hash_match",
// "path", "signature_valid", "signer"}. Fails with "Missing parameters", "graph.verify requires
// 'path' or 'id' parameter", "Graph not found: <id>" or "Failed to read graph" (why beneath).
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_verify(
    const GraphHandler& handler, boost::json::value params);

// Params {"graph_id": text}. Every finding is an entry of "validation_errors" or "warnings" in a
// normal reply, "valid" true exactly when there is no error; a document the neural reader
// refuses gets {"graph_id", "valid": false, "validation_errors": ["Parse error: ..."],
// "warnings": []}. Fails with "Missing parameters", "Missing graph_id", "Graph '<id>' not found
// in nucleus (<dir>) or runtime (<dir>)" or "Failed to read graph".
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_deploy_shadow(
    const GraphHandler& handler, boost::json::value params);

}  // namespace halvex::graph_handlers
