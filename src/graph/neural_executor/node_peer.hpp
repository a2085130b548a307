#pragma once

// Who a graph node's call reaches. A run knows its own server by its "neural-api" entry
// (ExecutionContext::peer_at), whatever that socket is called; everything else a node calls is a
// vantle, and a vantle is never this very process.

namespace halvex::neural_executor {

enum class NodePeer {
  // A vantle's socket: a listener there that is this process serving one of its own sockets is
  // the gate itself, and the call is refused before a byte goes out.
  kVantle,
  // The run's "neural-api" entry: the server that runs the graph, which may be this process.
  kOwnServer,
};

}  // namespace halvex::neural_executor
