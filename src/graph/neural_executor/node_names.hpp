#pragma once

// The names that graph documents and clients use for node kinds and for the wire protocol of a
// Neural API connection, each mapped to the one value the code works with.

#include <optional>
#include <string_view>

namespace halvex::neural_executor {

// The protocols a Neural API connection can speak: JSON-RPC 2.0 one message per line, or the
// binary RPC.
enum class WireProtocol { JsonRpc, Tarpc };

// The canonical kind of a node-kind alias ("rpc" -> "rpc_call", "launch" -> "start", ...); any
// other name, canonical ones included, comes back as given. The match is exact: no trimming and
// no case folding. The result is a constant or `name` itself.
std::string_view normalize_node_type(std::string_view name);

// "tarpc" -> Tarpc; "jsonrpc", "json-rpc", "json_rpc" -> JsonRpc, after trimming white space and
// ignoring case; anything else, the empty name included, -> none.
std::optional<WireProtocol> parse_rpc_protocol(std::string_view name);

}  // namespace halvex::neural_executor
