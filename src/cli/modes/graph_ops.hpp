#pragma once

// The `graph` subcommands. `sign` has the security vantle sign a graph document's content hash
// through the running Neural API ("crypto.sign") and rewrites the file with the signature block;
// `verify` checks the stored hash and signature locally and needs no server; `execute` asks the
// running Neural API to execute a graph by id with parameters ("graph.execute"). Everything they
// report is an info line of the log (halvex::modes::graph_ops).

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {

// Signs the graph at `path`. The file is replaced only once the signature and key have come
// back: atomically (a temporary file beside it, renamed over it) and with its permission bits
// kept. A signature or key holding a double quotation mark, a backslash or a control character is
// taken as missing: written verbatim into the document it would read back as something else or
// add lines. Errors, with their causes beneath:
//   "Cannot read graph: {path}"
//   "Neural API socket not found — is the VEZERAR running?"    (nothing sent, file untouched)
//   "crypto.sign RPC failed — is the security provider healthy?"
//   "crypto.sign response missing 'signature' field" / "... 'public_key' field"
//   "Cannot write signed graph: {path}"
boost::asio::awaitable<base::Result<void>> run_graph_sign(std::filesystem::path path);

// Verifies the graph at `path` against its stored hash and signature and the trusted graph
// signer keys. Errors: "Cannot read graph: {path}", "Content hash mismatch", "Signature
// verification failed". An unsigned graph without a stored hash passes.
base::Result<void> run_graph_verify(const std::filesystem::path& path);

// The graph id of an `execute` argument: a path whose last component has the extension "toml"
// (any letter case) is read as a graph document and gives its [graph] id, else its file stem;
// any other argument is the id itself. Errors: "Cannot read graph: {arg}", "Invalid TOML: {arg}".
base::Result<std::string> graph_id_of_argument(const std::string& graph);

// Executes the graph on the Neural API at `socket`, else "neural-api-{family}.sock" in the
// runtime directory (not checked for existence). Each parameter is KEY=VALUE split at the first
// "="; FAMILY_ID is added unless a parameter names it. Errors:
//   "Cannot read graph: {arg}" / "Invalid TOML: {arg}"
//   "Invalid param format (expected KEY=VALUE): {param}"      (before anything is logged)
//   "graph.execute RPC failed"                                   (the call's error beneath)
//   "Graph execution failed: {error as compact JSON}"           the result carries "error"
boost::asio::awaitable<base::Result<void>> run_graph_execute(
    std::string graph, std::vector<std::string> params, std::optional<std::filesystem::path> socket,
    std::optional<std::string> family_id, bool dry_run);

}  // namespace halvex::cli
