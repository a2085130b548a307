#pragma once

// The graph loader: the text of a deployment graph document in, a checked `DeploymentGraph` out.
// A graph that leaves it has been read whole, has unique node ids, dependencies that name nodes
// of the graph and no cycle among them, capabilities of the form namespace.operation, an id
// (taken from the file name when the document gives none) and, unless the caller skipped it,
// a content hash and signature that its genetics tier accepts. The first failing step ends the
// load; nothing is kept between loads.

#include "graph/graph_documents/deployment_graph.hpp"
#include "graph/graph_documents/errors.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace halvex::graph_documents {

using GraphLoad = boost::system::result<DeploymentGraph, GraphError>;

struct GraphLoader {
  // Namespaces the capability check knows; any other is logged as a warning.
  std::set<std::string, std::less<>> known_namespaces;
  // When true, the content hash, signature and genetics tier are not checked at all.
  bool skip_signature_check = false;

  // Reads and checks `text`, which came from `path`. The path only names the document in
  // messages and gives the id of a document without one. The trusted signer keys are read from
  // this machine's settings at each load that checks a signature.
  GraphLoad load_file(std::string_view text, const std::filesystem::path& path) const;
};

// The id a graph without one takes from its file: the stem of the last path component with
// spaces turned into "-", when that is a valid graph id; none otherwise.
std::optional<std::string> graph_id_from_file_name(const std::filesystem::path& path);

// Loads `text` with the built-in namespaces and every check on.
GraphLoad load_and_validate_graph_file(std::string_view text, const std::filesystem::path& path);

// Reads the file at `path` (UTF-8) and loads it as load_and_validate_graph_file does. A file that
// cannot be read fails with "Failed to read <path>: <why>".
GraphLoad load_graph_from_path(const std::filesystem::path& path);

}  // namespace halvex::graph_documents
