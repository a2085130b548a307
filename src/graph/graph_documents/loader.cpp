/*
 * Turns graph text into a DeploymentGraph by running parse, structure checks, id derivation and
 * integrity check in that order, and stops at the first error. The free load functions all end in
 * GraphLoader::load_file, which takes its namespaces and the signature switch from the loader's
 * own fields. The integrity check works on the original text, not on the parsed graph, so filling
 * in an id beforehand does not disturb the hash. The trusted keys are fetched inside that check,
 * so a load that skips it never asks for them.
 */
#include "graph/graph_documents/loader.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/graph_documents/ids.hpp"
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/validation.hpp"
#include "host/trusted_graph_signers.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace halvex::graph_documents {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kGraphLoader);
}

// The last component of `path` when it is a plain name: separators repeat and "." components
// stand for nothing, while a path that is empty, only a root or ".", or ends in "..", names no
// file.
std::optional<std::string> file_name_of(const std::string& path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component(path.data() + start, end - start);
    // Empty and "." components leave `last` alone, so "graphs/a.toml/" and "graphs/a.toml/." both
    // give "a.toml". A ".." does replace it, which is how "graphs/.." comes to be refused below.
    if (!component.empty() && component != ".") last = std::string(component);
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The name up to its last "."; the whole name without one, or when its only "." leads it.
std::string stem_of(const std::string& name) {
  // "my.graph.toml" gives "my.graph", while ".toml" stays whole because its only dot is at index
  // 0.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string parse_failure(const std::filesystem::path& path, const std::string& why) {
  return fmt::format("Failed to parse {} as graph: {}", base::utf8_lossy(path.native()), why);
}

// The order matters: by the time cycles are sought, ids are unique and each dependency names a
// node of the graph. The last check logs unknown namespaces but can still return an error, so its
// result is passed on.
std::optional<GraphError> check_structure(const std::set<std::string, std::less<>>& known,
                                          const std::vector<DeploymentGraphNode>& nodes) {
  if (auto error = check_duplicate_node_ids(nodes)) return error;
  if (auto error = check_missing_dependencies(nodes)) return error;
  if (auto error = detect_dependency_cycles(nodes)) return error;
  return warn_unknown_capability_namespaces(known, nodes);
}

// The gate of the genetics tier: a stored hash must match at every tier, and the two tiers that
// carry lineage need a matching hash and a valid signature as well.
std::optional<GraphError> check_integrity(std::string_view text, const std::filesystem::path& path,
                                          const DeploymentGraph& graph) {
  const GraphMetadata& metadata = graph.metadata;
  // The views point into the strings held by `metadata`, so the graph must outlive the call that
  // uses them.
  const auto optional_view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  const std::vector<host::GraphSignerKey> trusted = host::trusted_graph_signer_keys();
  const IntegrityReport report = verify_graph_integrity(text, optional_view(metadata.content_hash),
                                                        optional_view(metadata.signature),
                                                        optional_view(metadata.signed_by), trusted);
  // An absent hash_match does not compare equal to false, so a document without a stored hash
  // passes this test. When it is false a stored hash was given, which makes the dereference of
  // content_hash below valid.
  if (report.hash_match == false) {
    const std::string& shown = path.native();
    return GraphError::integrity(
        fmt::format("content hash mismatch in {}: expected {}, computed {}",
                    base::is_valid_utf8(shown) ? shown : std::string("<path>"),
                    *metadata.content_hash, report.computed_hash));
  }
  const std::optional<GeneticsTier>& tier = metadata.genetics_tier;
  if (tier == GeneticsTier::mito_beacon || tier == GeneticsTier::nuclear) {
    // Comparing with `!= true` makes an absent result count as a failure, so for these two tiers a
    // missing hash or signature is refused just like a wrong one.
    if (report.hash_match != true || report.signature_valid != true) {
      return GraphError::integrity(
          fmt::format("graph requires genetics_tier {} but is unsigned or has invalid signature",
                      optional_display_name(tier)));
    }
  }
  if (!metadata.signature) {
    logger()->debug("Graph is unsigned — acceptable for current genetics tier graph_id={}",
                    graph.id);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> graph_id_from_file_name(const std::filesystem::path& path) {
  const std::optional<std::string> name = file_name_of(path.native());
  if (!name) return std::nullopt;
  std::string stem = stem_of(*name);
  // Tested before the id is parsed, since a native path may hold bytes that are not UTF-8. A file
  // named "my graph.toml" ends up as "my-graph".
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  for (char& c : stem) {
    if (c == ' ') c = '-';
  }
  if (!GraphId::parse(stem)) return std::nullopt;
  return stem;
}

GraphLoad GraphLoader::load_file(std::string_view text, const std::filesystem::path& path) const {
  auto definition = parse_graph_definition_text(text);
  if (!definition) return GraphError::parse(parse_failure(path, definition.error().describe()));
  DeploymentGraph graph(std::move(*definition));

  if (auto error = check_structure(known_namespaces, graph.nodes)) return std::move(*error);

  // The default id stands for "none given". If the file name yields no valid id, the graph keeps
  // the default and the load goes on.
  if (graph.id == default_graph_id()) {
    if (auto derived = graph_id_from_file_name(path)) {
      graph.id = std::move(*derived);
      logger()->debug("Derived graph ID from filename derived_id={}", graph.id);
    }
  }

  if (skip_signature_check) return graph;
  // Runs after the id is settled, so the unsigned-graph log line shows the derived id.
  if (auto error = check_integrity(text, path, graph)) return std::move(*error);
  return graph;
}

GraphLoad load_and_validate_graph_file(std::string_view text, const std::filesystem::path& path) {
  // The false is skip_signature_check, so the integrity check runs.
  const GraphLoader loader{known_capability_namespaces(), false};
  return loader.load_file(text, path);
}

GraphLoad load_graph_from_path(const std::filesystem::path& path) {
  auto text = base::read_utf8_file(path.native());
  if (!text) {
    return GraphError::io(fmt::format("Failed to read {}", base::utf8_lossy(path.native())),
                          text.error().io, text.error().message);
  }
  return load_and_validate_graph_file(*text, path);
}

}  // namespace halvex::graph_documents
