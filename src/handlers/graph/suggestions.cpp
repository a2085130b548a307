/*
 * Turns a graph's recorded node metrics into a ranked, size-limited list of proposals. The handler
 * makes two trips to the blocking pool: one to read and parse the document, one to collect a
 * summary per node and run the rules over them. Between the two it obtains the shared metrics
 * store. The second trip calls ranked_suggestions only when the best-sampled node reaches the
 * requested minimum; the kept suggestions are then rendered by suggestion_to_json back in the
 * coroutine.
 */
#include "handlers/graph/suggestions.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "handlers/graph/metrics_recording.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace halvex::graph_handlers {

namespace bj = boost::json;
using base::ErrorChain;

namespace {

constexpr std::uint64_t kDefaultMinSamples = 10;

// A value that is not a whole count falls back silently instead of failing the request:
// "min_samples": "25" is text, so 10 applies.
std::uint64_t min_samples_of(const bj::object& params) {
  return json::whole_count(params.if_contains("min_samples")).value_or(kDefaultMinSamples);
}

// The chain names four kinds and leaves Reorder to the final else. An alternative added to the
// variant would land there too, compiling only if it has node_id and suggested_phase, and would
// then be labelled "Reorder"; give it a branch of its own here and look at text_bytes as well.
bj::object kind_value(const pathway_learner::OptimizationKind& kind) {
  return std::visit(
      [](const auto& alternative) -> bj::object {
        using Kind = std::decay_t<decltype(alternative)>;
        using K = pathway_learner::OptimizationKind;
        if constexpr (std::is_same_v<Kind, K::Parallelize>) {
          return {{"Parallelize",
                   bj::object{{"node_a", alternative.node_a}, {"node_b", alternative.node_b}}}};
        } else if constexpr (std::is_same_v<Kind, K::Prewarm>) {
          return {{"Prewarm", bj::object{{"vantle", alternative.vantle}}}};
        } else if constexpr (std::is_same_v<Kind, K::Batch>) {
          bj::array nodes;
          for (const auto& node : alternative.nodes) nodes.emplace_back(node);
          return {
              {"Batch", bj::object{{"nodes", std::move(nodes)}, {"vantle", alternative.vantle}}}};
        } else if constexpr (std::is_same_v<Kind, K::Cache>) {
          return {{"Cache", bj::object{{"node_id", alternative.node_id}}}};
        } else {
          return {{"Reorder", bj::object{{"node_id", alternative.node_id},
                                         {"suggested_phase", alternative.suggested_phase}}}};
        }
      },
      kind.value);
}

}  // namespace

bj::object suggestion_to_json(const pathway_learner::OptimizationSuggestion& suggestion) {
  // JSON has no form for NaN or infinity, hence the conversion of both numbers.
  return {{"confidence", halvex::json::finite_or_null(suggestion.confidence)},
          {"estimated_speedup", halvex::json::finite_or_null(suggestion.estimated_speedup)},
          {"optimization", kind_value(suggestion.optimization)},
          {"reason", suggestion.reason}};
}

namespace {

// The bytes a suggestion's texts take in the reply.
std::size_t text_bytes(const pathway_learner::OptimizationSuggestion& suggestion) {
  // Only the variable texts count, not keys, numbers or punctuation, so the sum is a measure for
  // the bound and not the exact reply size. A 40-byte reason with nodes "a1" and "b1" gives 44.
  std::size_t bytes = suggestion.reason.size();
  std::visit(
      [&bytes](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        using K = pathway_learner::OptimizationKind;
        if constexpr (std::is_same_v<Kind, K::Parallelize>) {
          bytes += kind.node_a.size() + kind.node_b.size();
        } else if constexpr (std::is_same_v<Kind, K::Batch>) {
          bytes += kind.vantle.size();
          for (const auto& node : kind.nodes) bytes += node.size();
        } else if constexpr (std::is_same_v<Kind, K::Prewarm>) {
          bytes += kind.vantle.size();
        } else {
          // Cache and Reorder share this branch, since node_id is the one text either holds.
          bytes += kind.node_id.size();
        }
      },
      suggestion.optimization.value);
  return bytes;
}

}  // namespace

RankedSuggestions ranked_suggestions(const std::vector<graph_documents::DeploymentGraphNode>& nodes,
                                     const pathway_learner::NodeStatsById& stats,
                                     SuggestionBound bound) {
  std::vector<pathway_learner::OptimizationSuggestion> all;
  auto append = [&all](std::vector<pathway_learner::OptimizationSuggestion> more) {
    for (auto& suggestion : more) all.push_back(std::move(suggestion));
  };
  // The pairs can be many more than the nodes: only the best of them can reach the reply, and
  // one more tells whether any was left out.
  const std::size_t pairs_wanted =
      bound.count == std::numeric_limits<std::size_t>::max() ? bound.count : bound.count + 1;
  // With the default count of 1,000 this asks for 1,001 pairs. The largest size_t is passed on
  // unchanged because adding one would wrap it to zero. The order of these five calls decides
  // which suggestion comes first among equal speedups.
  append(pathway_learner::parallelize_suggestions(nodes, stats, pairs_wanted));
  append(pathway_learner::prewarm_suggestions(nodes, stats));
  append(pathway_learner::batch_suggestions(nodes, stats));
  append(pathway_learner::cache_suggestions(nodes, stats));
  append(pathway_learner::reorder_suggestions(nodes, stats));
  // NaN compares false with everything, which would break the strict ordering std::stable_sort
  // requires; as minus infinity it sorts last.
  auto rank = [](double speedup) {
    return std::isnan(speedup) ? -std::numeric_limits<double>::infinity() : speedup;
  };
  std::stable_sort(all.begin(), all.end(), [&rank](const auto& a, const auto& b) {
    return rank(a.estimated_speedup) > rank(b.estimated_speedup);
  });

  RankedSuggestions ranked;
  std::size_t bytes = 0;
  for (auto& suggestion : all) {
    const std::size_t more = text_bytes(suggestion);
    // The bytes kept so far never exceed bound.text_bytes, so the subtraction cannot wrap.
    if (ranked.kept.size() == bound.count || more > bound.text_bytes - bytes) {
      ranked.truncated = true;
      // Stopping at the first misfit keeps the result an unbroken head of the ranking. With room
      // for 100 bytes and texts of 60, 30, 20 and 5, the first two are kept (90), the third
      // exceeds the remaining 10, and the fourth is left out although it would fit.
      break;
    }
    bytes += more;
    ranked.kept.push_back(std::move(suggestion));
  }
  return ranked;
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_suggest_optimizations(
    const GraphHandler& handler, bj::value params) {
  auto id = require_graph_id(params);
  if (!id) co_return std::move(id).error();
  const std::string graph_id = std::move(*id);
  // get_object does not check the type, so this line depends on require_graph_id having turned
  // away params that are not an object.
  const bj::object& object = params.get_object();
  const std::uint64_t min_samples = min_samples_of(object);

  const auto file = find_graph_file(handler, graph_id);
  if (!file) {
    co_return ErrorChain::because(
        fmt::format("Graph '{}' not found in nucleus or runtime directories", graph_id));
  }
  // Reading and parsing a document of up to 16 MiB leave the I/O threads free.
  auto read_document = [path = *file,
                        &graph_id]() -> base::Result<graph_documents::GraphDefinition> {
    auto text = base::read_utf8_file(path.native());
    if (!text) {
      return ErrorChain::because(text.error().message)
          .context(fmt::format("Failed to read: {}", path.string()));
    }
    // Only the document form is analysed: the metrics are recorded under its node ids.
    auto document = graph_documents::parse_graph_definition_text(*text);
    if (!document) {
      return ErrorChain::because(document.error().describe())
          .context(fmt::format("Failed to parse DeploymentGraph: {}", graph_id));
    }
    return std::move(*document);
  };
  // The job refers to graph_id in this coroutine's frame and so must not outlive this await.
  auto document = co_await base::on_blocking_pool(std::move(read_document));
  if (!document) co_return std::move(document).error();

  auto store = co_await shared_metrics_store(handler);
  if (!store) co_return std::move(store).error().context("Failed to open metrics database");

  // The summaries are read, and the rules run over them, off the event loop; a node without
  // runs, or whose runs cannot be read, is left out.
  auto analyse = [store = std::move(*store), graph = document->id, nodes = document->nodes,
                  min_samples] {
    pathway_learner::NodeStatsById stats;
    for (const auto& node : nodes) {
      // Runs are looked up under the id written in the document, which need not equal the graph_id
      // the caller asked for.
      auto summary = store.node_stats(graph, node.id);
      if (!summary || !*summary) continue;
      const metrics::NodeStats& found = **summary;
      // If two nodes share an id, the first entry stays and the second is ignored.
      stats.try_emplace(node.id,
                        pathway_learner::NodeStats{found.sample_count, found.success_count,
                                                   found.avg_duration_ms, found.success_rate});
    }
    std::uint64_t sample_size = 0;
    for (const auto& [node, summary] : stats) {
      // The largest count is taken, not the sum. Nodes with 4, 12 and 9 runs give 12, which passes
      // a minimum of 10, and the rules then see all three nodes, the one with 4 runs included.
      // Without any summary the size stays 0.
      sample_size = std::max(sample_size, summary.sample_count);
    }
    RankedSuggestions ranked;
    if (sample_size >= min_samples) ranked = ranked_suggestions(nodes, stats);
    return std::pair{sample_size, std::move(ranked)};
  };
  auto analysed = co_await base::on_blocking_pool(std::move(analyse));
  const std::uint64_t sample_size = analysed.first;
  const RankedSuggestions& ranked = analysed.second;

  bj::array suggestions;
  suggestions.reserve(ranked.kept.size());
  for (const auto& suggestion : ranked.kept) {
    suggestions.emplace_back(suggestion_to_json(suggestion));
  }
  base::module_logger(base::log_targets::kHandlersGraph)
      ->info("🧠 PathwayLearner analysis for '{}': {} suggestions from {} samples", graph_id,
             suggestions.size(), sample_size);
  bj::object answer{{"graph_id", document->id},
                    {"sample_size", sample_size},
                    {"suggestions", std::move(suggestions)}};
  // The member is present only when something was left out; clients must read its absence as
  // false.
  if (ranked.truncated) answer["suggestions_truncated"] = true;
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::graph_handlers
