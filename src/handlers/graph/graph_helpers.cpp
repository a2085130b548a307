/*
 * Takes graph requests from raw parameters to checked graphs, and applies what a graph implies to
 * shared state. load_coordinated_graph is the main path: it requires the id, picks the file by
 * explicit path or by id, reads it, hands the text to parse_deployment_graph and checks the
 * coordination, stopping at the first failure. Parsing tries the deployment form first and
 * converts a neural graph otherwise, so callers handle one type. The boundary check and the
 * translation registration stand apart from that path; both treat their input as a whole, one
 * gathering all violations, the other registering everything or nothing.
 */
#include "handlers/graph/graph_helpers.hpp"

#include "base/ascii_case.hpp"
#include "base/toml_text.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "host/system_paths.hpp"
#include "routing/capability_translation/registry_bound.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace halvex::graph_handlers {

namespace bj = boost::json;
using base::ErrorChain;
using graph_documents::CoordinationMode;

namespace {

std::shared_ptr<spdlog::logger> graph_helpers_logger() {
  return base::module_logger(base::log_targets::kHandlersGraph);
}

// Domains are compared with these words whole and by case: "crypto" is permitted, "Crypto" and
// "crypto.sign" are not.
constexpr std::array<std::string_view, 11> kVellixDomains{
    "relay",    "graph",    "crypto",    "defense",       "content",      "network",
    "security", "presence", "discovery", "orchestration", "communication"};

// "sequential" needs no entry in the table because it is also the answer for absent and unknown
// words. "Pipeline" matches despite its capital, while "conditional-dag" with a hyphen becomes
// sequential without an error.
CoordinationMode coordination_of(const std::optional<std::string>& text) {
  if (!text) return CoordinationMode::sequential;
  const std::pair<std::string_view, CoordinationMode> known[] = {
      {"parallel", CoordinationMode::parallel},
      {"conditional_dag", CoordinationMode::conditional_dag},
      {"pipeline", CoordinationMode::pipeline},
      {"continuous", CoordinationMode::continuous}};
  for (const auto& [word, mode] : known) {
    if (base::equals_ignoring_ascii_case(*text, word)) return mode;
  }
  return CoordinationMode::sequential;
}

graph_documents::GraphDefinition converted(const neural_graph::Graph& graph) {
  graph_documents::GraphDefinition out;
  // The name, metadata and outputs a deployment document gave, when the graph kept them; the
  // loader has refused kept keys that do not read.
  if (!graph.deployment.empty()) {
    // This replaces the whole of `out`, so it has to come before the assignments below, which then
    // override the kept values with the graph's own.
    if (auto kept = graph.read_deployment_keys()) out = std::move(*kept);
  }
  // Set first so that an id brought by the kept keys never survives: the result is either the
  // graph's own valid id or the default.
  out.id = graph_documents::default_graph_id();
  if (!graph_documents::graph_id_format_error(graph.id)) out.id = graph.id;
  // The description stands in as the name only when no name was kept; otherwise it would overwrite
  // the one just moved in.
  if (!graph.deployment.contains("name")) out.name = graph.description;
  out.version = graph.version;
  out.description = graph.description;
  out.metadata.genetics_tier = graph.genetics_tier;
  out.metadata.composition_model = graph.composition_model;
  out.coordination = coordination_of(graph.coordination);
  out.tick = graph.tick;
  out.env.insert(graph.env.begin(), graph.env.end());
  out.nodes.reserve(graph.nodes.size());
  for (std::size_t index = 0; index < graph.nodes.size(); ++index) {
    out.nodes.push_back(graph.nodes[index].to_deployment_node(index));
  }
  return out;
}

// A selector for "crypto.sign" yields "crypto.sign" whole, which matches no permitted domain,
// whereas the capability "crypto.sign" yields "crypto". A capability without a dot is taken whole,
// since substr then runs to the end. Duplicates stay in and show up in the violation text.
std::vector<std::string> domains_of(const neural_graph::GraphNode& node) {
  std::vector<std::string> domains;
  if (node.vantle && node.vantle->by_capability) domains.push_back(*node.vantle->by_capability);
  for (const std::string& capability : node.capabilities) {
    domains.push_back(capability.substr(0, capability.find('.')));
  }
  return domains;
}

// A null params has its own message; a params that is no object, a missing key and a value that is
// not a string all share `missing`. An empty string is accepted, so callers that need some text
// must check for it.
base::Result<std::string> required_id(const bj::value& params, std::string_view key,
                                      std::string_view missing) {
  if (params.is_null()) return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  const bj::value* id = object ? object->if_contains(key) : nullptr;
  if (id == nullptr || !id->is_string()) return ErrorChain::because(std::string(missing));
  return std::string(id->get_string());
}

}  // namespace

base::Result<std::string> require_session_id(const bj::value& params) {
  return required_id(params, "session_id", "Missing session_id");
}

base::Result<std::string> require_graph_id(const bj::value& params) {
  return required_id(params, "graph_id", "Missing graph_id");
}

base::Result<graph_documents::DeploymentGraph> parse_deployment_graph(std::string_view text,
                                                                      std::string_view name) {
  // An error from this reader is dropped, since it only means that the text goes to the other one;
  // the error finally reported is the neural reader's.
  if (auto definition = graph_documents::parse_graph_definition_text(text)) {
    // A graph graph.save stored reads as a document only when it has no nodes (its nodes, in the
    // executor's shape, have no name); it is still the stored graph, whose kept deployment keys
    // only the graph reader reads.
    if (!definition->nodes.empty() || !neural_graph::is_saved_graph_text(text)) {
      return graph_documents::DeploymentGraph(std::move(*definition));
    }
  }
  // Reached in two cases: the text is no deployment document, or it is a saved graph that read as
  // a document without nodes.
  auto neural = neural_graph::parse_neural_graph_toml(text);
  if (!neural) {
    return std::move(neural).error().context(
        fmt::format("Failed to parse graph '{}' as either DeploymentGraph or neural Graph", name));
  }
  return graph_documents::DeploymentGraph(converted(*neural));
}

base::Result<void> validate_vellix_composition(const std::vector<neural_graph::GraphNode>& nodes) {
  std::string violations;
  for (const neural_graph::GraphNode& node : nodes) {
    const std::vector<std::string> domains = domains_of(node);
    // A node that names no domain is let through, as there is nothing to judge it by.
    if (domains.empty()) continue;
    // One permitted domain is enough: "relay.send" with "storage.put" passes, while "storage.put"
    // alone is a violation listing "storage".
    const bool permitted = std::ranges::any_of(domains, [](const std::string& domain) {
      return std::ranges::find(kVellixDomains, domain) != kVellixDomains.end();
    });
    if (permitted) continue;
    std::string listed;
    for (const std::string& domain : domains) {
      if (!listed.empty()) listed += ", ";
      listed += base::debug_quoted(domain);
    }
    // Violations are gathered instead of returned at the first one, so a single failure names
    // every offending node. The text doubles as the flag: empty means the graph passed.
    violations += fmt::format("\n  - node '{}' has domains [{}] — not permitted on vellix boundary",
                              node.id, listed);
  }
  if (!violations.empty()) {
    return ErrorChain::because("Vellix composition validation failed:" + violations);
  }
  graph_helpers_logger()->info("✅ Vellix validation passed: {} nodes, all boundary-appropriate",
                               nodes.size());
  return {};
}

std::filesystem::path metrics_db_path(const std::optional<std::filesystem::path>& explicit_path) {
  // Only a path is formed here; an explicit one is returned without looking at whether anything
  // exists there.
  if (explicit_path) return *explicit_path;
  if (auto paths = host::SystemPaths::from_env())
    return paths->data_dir / "neural_api_metrics.redb";
  return std::filesystem::path("/run/vellix") / "neural_api_metrics.redb";
}

// The result has two layers: the outer optional tells whether the member is present, the inner
// result whether it is usable. Only an absent member leads back to the graph id; a "graph_path" of
// null is present but no string, and so gives the error.
std::optional<base::Result<std::filesystem::path>> named_graph_path(const bj::object& params) {
  const bj::value* member = params.if_contains("graph_path");
  if (member == nullptr) return std::nullopt;
  const bj::string* text = member->if_string();
  // A NUL would end the path early where the system reads it, naming another file.
  if (text == nullptr || text->empty() || text->front() != '/' ||
      std::string_view(*text).find('\0') != std::string_view::npos) {
    return base::Result<std::filesystem::path>(
        ErrorChain::because("graph_path must be an absolute path"));
  }
  return base::Result<std::filesystem::path>(std::filesystem::path(std::string(*text)));
}

base::Result<CoordinatedGraph> load_coordinated_graph(const GraphHandler& handler,
                                                      const bj::value& params,
                                                      graph_documents::CoordinationMode wanted) {
  auto id = require_graph_id(params);
  if (!id) return std::move(id).error();
  std::string graph_id = std::move(*id);
  // get_object cannot throw here, because require_graph_id succeeds only when params is an object.
  const bj::object* object = &params.get_object();

  std::optional<std::filesystem::path> file;
  if (auto named = named_graph_path(*object)) {
    // A bad path ends the request instead of falling back to the id, which could load a graph
    // other than the one the client meant.
    if (!*named) return std::move(*named).error();
    file = std::move(**named);
  } else {
    file = find_graph_file(handler, graph_id);
  }
  if (!file) {
    return ErrorChain::because(fmt::format("Graph '{}' not found in nucleus ({}) or runtime ({})",
                                           graph_id, handler.graphs_dir.string(),
                                           handler.runtime_graphs_dir.string()));
  }
  auto text = base::read_utf8_file(file->native());
  if (!text) {
    return ErrorChain::because(text.error().message)
        .context(fmt::format("Failed to read: {}", file->string()));
  }
  // The id serves only as a label in the error text. The id inside the document is not compared
  // with it.
  auto graph = parse_deployment_graph(*text, graph_id);
  if (!graph) return std::move(graph).error();
  if (graph->coordination != wanted) {
    return ErrorChain::because(fmt::format("Graph '{}' has coordination '{}', not {}", graph_id,
                                           graph_documents::display_name(graph->coordination),
                                           graph_documents::display_name(wanted)));
  }
  // requested_id stays what the client sent and may differ from the graph's own id, for instance
  // when a converted neural graph had an invalid id and received the default.
  return CoordinatedGraph{std::move(graph_id), std::move(*graph)};
}

std::optional<base::ErrorChain> register_graph_translations_at_once(
    const GraphHandler& handler, const std::vector<GraphTranslation>& translations,
    spdlog::logger& log, std::string_view line_start) {
  // The names are gathered before the registry is locked, which keeps these copies out of the
  // locked section.
  std::vector<std::string> semantic_names;
  semantic_names.reserve(translations.size());
  for (const GraphTranslation& translation : translations) {
    semantic_names.push_back(translation.semantic);
  }
  // The room check and the registrations share one write, so no other writer can use up the room
  // between them. Split in two, a check that passed could be out of date by the time the names are
  // added.
  return handler.translations->write([&](capability_translation::TranslationRegistry& registry)
                                         -> std::optional<base::ErrorChain> {
    // The whole list is checked before the first registration, so a refusal leaves the registry
    // unchanged.
    if (auto refused =
            capability_translation::translation_bound_refusal(registry, semantic_names)) {
      return base::ErrorChain::because(std::move(*refused));
    }
    for (const GraphTranslation& translation : translations) {
      log.debug("{}{} → {}:{} @ {}", line_start, translation.semantic, translation.provider,
                translation.method, translation.socket);
      registry.register_translation(translation.semantic, translation.provider, translation.method,
                                    translation.socket, std::nullopt, false);
    }
    // An empty result means success here, the reverse of base::Result, where a value does.
    return std::nullopt;
  });
}

}  // namespace halvex::graph_handlers
