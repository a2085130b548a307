/*
 * Checks graph documents without running them, for graph.verify and composition.deploy.shadow.
 * Both handlers locate a file and pass it to read_and_check, which reads it and judges its hash
 * and signature on the blocking pool. graph.verify reports that judgement alone. The rehearsal
 * goes on to parse the same text, lets the helper checks append to one list of errors and one of
 * warnings, computes the phases and asks the router for providers. Problems found inside a
 * readable document are part of the answer; bad parameters, an absent file or a failed read are
 * failures of the call.
 */
#include "handlers/graph/validation.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/values.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/validation.hpp"
#include "graph/neural_executor/phases.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "host/trusted_graph_signers.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/neural_router/discovery.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvex::graph_handlers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gd = graph_documents;
namespace bj = boost::json;
using base::ErrorChain;

namespace {

// "graph.verify" reads whatever path its caller names; the bound keeps one request from making
// the server buffer an arbitrarily large file, and is the loader's, so that what graph.save
// writes can be verified too.
constexpr std::size_t kMaxGraphDocumentBytes = neural_graph::kMaxGraphFileBytes;

// The whole text of a regular file of at most kMaxGraphDocumentBytes in UTF-8; otherwise why
// not.
struct DocumentRead {
  std::string text;
  // When this is set, text stays empty. An empty file also gives an empty text, so test this
  // member and not the text to learn whether the read worked.
  std::optional<std::string> failure;
};

DocumentRead read_document_now(const fs::path& path) {
  DocumentRead read;
  // Read without blocking, so that a FIFO named as a graph cannot hold a pool thread.
  auto text = base::read_outside_file(path, {kMaxGraphDocumentBytes, base::Links::follow});
  if (!text) {
    // The size case is recognised by the opening words of the reader's reason, so a change to that
    // wording in base::read_outside_file would let the raw reason through. The reply's "16 MiB" is
    // a literal and has to follow kMaxGraphDocumentBytes if that changes.
    const base::OutsideReadError& error = text.error();
    // Over the bound, the answer names the bound as a client reads it.
    const bool too_large = !error.io && error.reason.starts_with("larger than ");
    read.failure = too_large ? std::string("larger than 16 MiB") : error.reason;
  } else if (!base::is_valid_utf8(*text)) {
    read.failure = "stream did not contain valid UTF-8";
  } else {
    read.text = std::move(*text);
  }
  return read;
}

// What a document states about its own integrity, and what of it holds.
struct DocumentIntegrity {
  // Empty when the document does not parse as well as when its metadata gives no tier.
  std::optional<gd::GeneticsTier> tier;
  gd::IntegrityReport report;
  bool acceptable = false;
};

// The metadata is what the document states: the loader's refusals (structure, a mismatching
// hash, an unsigned signing tier) play no part, and a document that does not read states
// nothing.
DocumentIntegrity integrity_of(std::string_view text) {
  // The stored values stay empty if parsing fails, yet the integrity check still runs on the raw
  // text, so a computed hash can be reported for a document that states nothing.
  DocumentIntegrity out;
  std::optional<std::string> stored_hash;
  std::optional<std::string> signature;
  std::optional<std::string> signed_by;
  if (auto definition = gd::parse_graph_definition_text(text)) {
    out.tier = definition->metadata.genetics_tier;
    stored_hash = std::move(definition->metadata.content_hash);
    signature = std::move(definition->metadata.signature);
    signed_by = std::move(definition->metadata.signed_by);
  }
  // The views point into the three local strings above, which therefore have to stay alive and
  // unchanged until verify_graph_integrity returns.
  const auto view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  const std::vector<host::GraphSignerKey> trusted = host::trusted_graph_signer_keys();
  out.report = gd::verify_graph_integrity(text, view(stored_hash), view(signature), view(signed_by),
                                          trusted);
  // An empty tier compares unequal to both values, so a document without a tier takes the lenient
  // branch below.
  const bool signing_tier =
      out.tier == gd::GeneticsTier::mito_beacon || out.tier == gd::GeneticsTier::nuclear;
  // hash_match and signature_valid have three states: true, false and empty. A signing tier needs
  // both to be true, so a nuclear document with a matching hash and an empty signature_valid is
  // not acceptable. For other tiers only a hash_match of false is refused; an empty one passes,
  // and the signature result is reported without affecting the outcome.
  out.acceptable = signing_tier
                       ? out.report.hash_match == true && out.report.signature_valid == true
                       : out.report.hash_match != false;
  return out;
}

// After a failed read, integrity keeps its defaults, with acceptable false. Callers look at
// read.failure first and return before using it.
struct CheckedDocument {
  DocumentRead read;
  DocumentIntegrity integrity;
};

// Reading and hashing a document leave the I/O threads free.
asio::awaitable<CheckedDocument> read_and_check(fs::path path) {
  // The job borrows path from this coroutine's frame, which the await keeps suspended while the
  // pool works.
  co_return co_await base::on_blocking_pool([&path] {
    CheckedDocument out;
    out.read = read_document_now(path);
    if (!out.read.failure) out.integrity = integrity_of(out.read.text);
    return out;
  });
}

bj::value tier_value(const std::optional<gd::GeneticsTier>& tier) {
  return tier ? bj::value(gd::display_name(*tier)) : bj::value(nullptr);
}

bj::array text_array(const std::vector<std::string>& texts) {
  return bj::array(texts.begin(), texts.end());
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out.append(", ");
    out.append(name);
  }
  return out;
}

// The entry of one node in "capability_resolution"; none for a node that names neither
// capabilities nor a vantle.
asio::awaitable<std::optional<bj::object>> resolution_of(const GraphHandler& handler,
                                                         const neural_graph::GraphNode& node) {
  // A node that only selects a vantle is listed with its selector but not looked up. Its entry has
  // no "resolvable" member, and the handler relies on that absence to skip it when it writes
  // warnings.
  if (node.capabilities.empty()) {
    if (!node.vantle) co_return std::nullopt;
    const std::optional<types::VantleSelector> selector =
        types::VantleSelector{node.vantle->by_capability, node.vantle->by_name};
    co_return bj::object{
        {"capabilities", bj::array()}, {"node", node.id}, {"vantle", types::debug_text(selector)}};
  }
  // Without a router, or when discovery fails, the entry keeps these values: not resolvable,
  // provider null. A discovery that succeeds with an empty vantle list gives resolvable true and
  // still a null provider.
  bool resolvable = false;
  bj::value provider = nullptr;
  if (handler.router) {
    // Only the first capability is looked up. For a node listing "storage.put" and "dag.append",
    // "resolvable" speaks for "storage.put" alone, although the entry lists both.
    std::string capability = node.capabilities.front();  // g++12 temps
    auto found =
        co_await neural_router::discover_capability(*handler.router, std::move(capability));
    if (found) {
      resolvable = true;
      if (!found->vantles.empty()) provider = bj::string(found->vantles.front().name.view());
    }
  }
  co_return bj::object{{"capabilities", text_array(node.capabilities)},
                       {"node", node.id},
                       {"resolvable", resolvable},
                       {"resolved_provider", std::move(provider)}};
}

// The rehearsal's structural checks, on the document read as a deployment graph.
void check_structure(std::string_view text, std::string_view graph_id,
                     std::vector<std::string>& errors, std::vector<std::string>& warnings) {
  // This is a different parser from the one the handler has already applied to the text, so a
  // graph can pass that one and fail here. That costs a warning and skips the checks below,
  // leaving "valid" to the other checks.
  auto deployment = parse_deployment_graph(text, graph_id);
  if (!deployment) {
    warnings.emplace_back("Could not parse as DeploymentGraph for structural validation");
    return;
  }
  const auto& nodes = deployment->nodes;
  // All three run even after one has found something, and each contributes at most one message. A
  // document with both a duplicate id and a cycle can thus report the two together.
  for (auto* check : {&gd::check_duplicate_node_ids, &gd::check_missing_dependencies,
                      &gd::detect_dependency_cycles}) {
    if (auto error = check(nodes)) errors.push_back(fmt::format("Structural: {}", error->text()));
  }
  // The loader's namespaces plus the domains compositions are written in.
  std::set<std::string, std::less<>> known = gd::known_capability_namespaces();
  for (const char* domain : {"content", "storage", "compute", "security", "discovery", "ai",
                             "provenance", "dag", "attribution", "shader", "math"}) {
    known.emplace(domain);
  }
  // An unknown namespace is a warning, so it does not make the graph invalid.
  if (auto error = gd::warn_unknown_capability_namespaces(known, nodes)) {
    warnings.push_back(fmt::format("Capability format: {}", error->text()));
  }
}

// The gates the nodes name other than this one, each once in order of first mention; those the
// graph's env gives no endpoint for are an error.
void check_gates(const neural_graph::Graph& graph, std::vector<std::string>& errors,
                 std::vector<std::string>& warnings) {
  const auto gates = capability_call::GateRegistry::from_graph_env(graph.env);
  std::vector<std::string> targeted;
  // The views refer to the gate strings inside graph.nodes, which stay in place for the whole
  // call.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> unresolved;
  for (const neural_graph::GraphNode& node : graph.nodes) {
    // A node without a gate, or with "auto" or "local", stays on this gate and needs no endpoint.
    if (!node.gate || *node.gate == "auto" || *node.gate == "local") continue;
    if (!seen.insert(*node.gate).second) continue;
    targeted.push_back(*node.gate);
    // Unresolved gates are a subset of the targeted ones. Nodes naming "a", "b", "a" and "local",
    // with only "a" in the env, give targeted "a, b" and unresolved "b": one error for "b" and one
    // warning counting 2 remote gates.
    if (!gates.get_remote(*node.gate)) unresolved.push_back(*node.gate);
  }
  if (!unresolved.empty()) {
    errors.push_back(fmt::format(
        "Unresolved gate(s): {}. Add them to [graph.env] (e.g. gate_name = \"tcp://host:port\")",
        joined(unresolved)));
  }
  if (!targeted.empty()) {
    warnings.push_back(fmt::format("Cross-gate deploy: {} remote gate(s) targeted ({})",
                                   targeted.size(), joined(targeted)));
  }
}

// The same judgement as graph.verify returns, under the same member names; "path" and "signer" are
// left to that method.
bj::object integrity_object(const DocumentIntegrity& integrity) {
  return bj::object{{"acceptable", integrity.acceptable},
                    {"content_hash", integrity.report.computed_hash},
                    {"genetics_tier", tier_value(integrity.tier)},
                    {"hash_match", json::value_or_null(integrity.report.hash_match)},
                    {"signature_valid", json::value_or_null(integrity.report.signature_valid)}};
}

}  // namespace

asio::awaitable<base::Result<bj::value>> handle_graph_verify(const GraphHandler& handler,
                                                             bj::value params) {
  // Null params get their own message. Any other value that is not an object leaves both pointers
  // null and ends in the message asking for 'path' or 'id'.
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  const bj::value* path = object ? object->if_contains("path") : nullptr;
  const bj::value* id = object ? object->if_contains("id") : nullptr;
  fs::path file;
  // A text "path" wins over "id" and is used as given, without a search of the graph directories.
  // A "path" of another type is ignored, so "id" can still apply.
  if (path != nullptr && path->is_string()) {
    file = std::string(path->get_string());
  } else if (id != nullptr && id->is_string()) {
    const std::string graph_id(id->get_string());
    auto found = find_graph_file(handler, graph_id);
    if (!found) co_return ErrorChain::because(fmt::format("Graph not found: {}", graph_id));
    file = std::move(*found);
  } else {
    co_return ErrorChain::because("graph.verify requires 'path' or 'id' parameter");
  }

  CheckedDocument checked = co_await read_and_check(file);
  if (checked.read.failure) {
    co_return ErrorChain::because(std::move(*checked.read.failure)).context("Failed to read graph");
  }
  const DocumentIntegrity& integrity = checked.integrity;
  const std::optional<std::string>& signer = integrity.report.signed_by;
  // A mismatching hash or bad signature is still a successful call; callers have to read
  // "acceptable". The file name goes through utf8_lossy because a native path may hold bytes that
  // are not UTF-8, which JSON text cannot carry.
  co_return bj::object{{"acceptable", integrity.acceptable},
                       {"content_hash", integrity.report.computed_hash},
                       {"genetics_tier", tier_value(integrity.tier)},
                       {"hash_match", json::value_or_null(integrity.report.hash_match)},
                       {"path", base::utf8_lossy(file.native())},
                       {"signature_valid", json::value_or_null(integrity.report.signature_valid)},
                       {"signer", json::value_or_null(signer)}};
}

asio::awaitable<base::Result<bj::value>> handle_composition_deploy_shadow(
    const GraphHandler& handler, bj::value params) {
  auto id = require_graph_id(params);
  if (!id) co_return std::move(id).error();
  const std::string graph_id = std::move(*id);

  const std::optional<fs::path> file = find_graph_file(handler, graph_id);
  if (!file) {
    co_return ErrorChain::because(
        fmt::format("Graph '{}' not found in nucleus ({}) or runtime ({})", graph_id,
                    handler.graphs_dir.string(), handler.runtime_graphs_dir.string()));
  }
  CheckedDocument checked = co_await read_and_check(*file);
  if (checked.read.failure) {
    co_return ErrorChain::because(std::move(*checked.read.failure)).context("Failed to read graph");
  }
  const std::string& text = checked.read.text;

  auto parsed = neural_graph::parse_neural_graph_toml(text);
  if (!parsed) {
    // A document that does not parse as a neural graph is answered, not failed, and the reply is
    // shorter: no integrity, phases or capability_resolution. Clients should look at "valid"
    // before reaching for those.
    co_return bj::object{
        {"graph_id", graph_id},
        {"valid", false},
        {"validation_errors",
         bj::array{bj::string(fmt::format("Parse error: {}", parsed.error().message()))}},
        {"warnings", bj::array()}};
  }
  const neural_graph::Graph& graph = *parsed;

  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // The composition rules apply only to this model; graphs with another model or none skip them.
  if (graph.composition_model == gd::CompositionModel::vellix) {
    if (auto vellix = validate_vellix_composition(graph.nodes); !vellix) {
      errors.push_back(fmt::format("Vellix: {}", vellix.error().message()));
    }
  }
  check_structure(text, graph_id, errors, warnings);
  check_gates(graph, errors, warnings);

  // If no order of execution can be computed, the array stays empty and phase_count is 0, with the
  // cause among the errors.
  bj::array phases;
  if (auto computed = neural_executor::compute_execution_phases(graph)) {
    for (const std::vector<std::string>& phase : *computed) phases.push_back(text_array(phase));
  } else {
    errors.push_back(fmt::format("Dependency: {}", computed.error().message()));
  }

  // One discovery at a time: each may make the router rescan its sockets.
  bj::array resolution;
  for (const neural_graph::GraphNode& node : graph.nodes) {
    auto entry = co_await resolution_of(handler, node);
    if (entry) resolution.push_back(std::move(*entry));
  }
  for (const bj::value& entry : resolution) {
    const bj::object& fields = entry.as_object();
    const bj::value* resolvable = fields.if_contains("resolvable");
    // Entries of nodes that only select a vantle have no such member and are passed over, as are
    // those with a provider.
    if (resolvable == nullptr || resolvable->as_bool()) continue;
    const bj::value& node = fields.at("node");
    const bj::array& capabilities = fields.at("capabilities").as_array();
    const auto text_or_mark = [](const bj::value* value) {
      return value != nullptr && value->is_string() ? std::string(value->get_string())
                                                    : std::string("?");
    };
    // A node without a provider only earns a warning, so a rehearsal can be valid while nothing
    // registered can serve the graph yet.
    warnings.push_back(
        fmt::format("Node '{}' capability '{}' has no registered provider", text_or_mark(&node),
                    text_or_mark(capabilities.empty() ? nullptr : &capabilities[0])));
  }

  const std::size_t phase_count = phases.size();
  // "valid" depends on the error list alone. The warnings and the integrity object stand beside
  // it, so a graph can be valid here while its integrity is not acceptable.
  co_return bj::object{{"capability_resolution", std::move(resolution)},
                       {"composition_model",
                        graph.composition_model ? bj::value(gd::text_form(*graph.composition_model))
                                                : bj::value(nullptr)},
                       {"coordination", graph.coordination.value_or("sequential")},
                       {"graph_id", graph.id},
                       {"integrity", integrity_object(checked.integrity)},
                       {"node_count", graph.nodes.size()},
                       {"phase_count", phase_count},
                       {"phases", std::move(phases)},
                       {"valid", errors.empty()},
                       {"validation_errors", text_array(errors)},
                       {"version", graph.version},
                       {"warnings", text_array(warnings)}};
}

}  // namespace halvex::graph_handlers
