/*
 * Runs a pipeline graph for one request: it loads the graph, copies out its node order and hands
 * both to the pipeline executor with a callback that carries out one node on one input. The
 * callback calls the provider registered for the node's capability, and discovers one through the
 * router only when no translation exists. A node's failure becomes an error item, while a graph
 * that fails to load, a zero capacity or a failed run refuses the whole request.
 */
#include "handlers/graph/execute_pipeline.hpp"

#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/pipeline/pipeline_executor.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/router.hpp"
#include "types/endpoint.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace halvex::graph_handlers {

namespace bj = boost::json;
using base::ErrorChain;
using pipeline::PipelineItem;

namespace {

constexpr std::size_t kDefaultChannelCapacity = 64;

std::shared_ptr<spdlog::logger> execute_pipeline_logger() {
  return base::module_logger(base::log_targets::kHandlersGraphPipeline);
}

// "channel_capacity" when it is a non-negative integer (0 included: the run refuses it), else 64.
std::size_t channel_capacity_of(const bj::value& params) {
  const bj::object* object = params.if_object();
  const bj::value* value = object ? object->if_contains("channel_capacity") : nullptr;
  if (const auto capacity = json::whole_count(value)) return static_cast<std::size_t>(*capacity);
  return kDefaultChannelCapacity;
}

// Owns its endpoint and method, so it stays usable across a suspension, after the registry it was
// read from is let go.
struct TranslatedCall {
  types::TransportEndpoint endpoint;
  std::string method;
};

// Empty both without a registry and without an entry for the capability; the caller then turns to
// discovery.
std::optional<TranslatedCall> translated_call(
    const std::shared_ptr<capability_translation::SharedTranslationRegistry>& translations,
    const std::string& capability) {
  if (!translations) return std::nullopt;
  // Held in a local because `found` points into it until the return has copied the method.
  const auto registry = translations->load();
  const auto* found = registry->find(capability);
  if (found == nullptr) return std::nullopt;
  auto endpoint = types::TransportEndpoint::parse(found->socket);
  // Socket text that does not parse as an endpoint is taken whole as a Unix socket path, so an
  // entry that was found still yields a call.
  if (!endpoint) endpoint = types::TransportEndpoint(types::UnixSocket{found->socket});
  return TranslatedCall{std::move(*endpoint), found->method};
}

}  // namespace

// The parameters are taken by value because the coroutine suspends: references to the caller's
// node or input could dangle by the time it resumes.
boost::asio::awaitable<PipelineItem> run_pipeline_node(
    std::shared_ptr<neural_router::NeuralRouter> router,
    std::shared_ptr<capability_translation::SharedTranslationRegistry> translations,
    graph_documents::DeploymentGraphNode node, bj::value input) {
  if (!node.capability) {
    co_return PipelineItem::error(node.id, fmt::format("Node '{}' has no capability", node.id));
  }
  const std::string capability = *node.capability;
  bj::object params{{"capability", capability}, {"input", std::move(input)}, {"node_id", node.id}};

  // A translation settles the route: when its call fails, the error is the node's result and
  // discovery is not tried.
  if (auto call = translated_call(translations, capability)) {
    if (!router) co_return PipelineItem::error(node.id, "No router to call the provider");
    auto answer = co_await neural_router::forward_by_transport(
        *router, std::move(call->endpoint), std::move(call->method), std::move(params));
    if (answer) co_return PipelineItem::data(std::move(*answer));
    execute_pipeline_logger()->debug("Pipeline node '{}' capability call failed: {}", node.id,
                                     answer.error().message());
    co_return PipelineItem::error(node.id, answer.error().message());
  }

  // Discovery is asked for the part before the first dot: "render.frame" looks up "render", and a
  // capability without a dot is looked up whole.
  const std::string domain = capability.substr(0, capability.find('.'));
  if (!router) {
    co_return PipelineItem::error(
        node.id, fmt::format("Capability not found: {}: no router in this server", capability));
  }
  auto found = co_await neural_router::discover_capability(*router, domain);
  if (!found) {
    execute_pipeline_logger()->debug("Pipeline node '{}' discovery failed: {}", node.id,
                                     found.error().message());
    co_return PipelineItem::error(
        node.id, fmt::format("Capability not found: {}: {}", capability, found.error().message()));
  }
  // The full capability is the method here, as no translation names another one.
  auto answer = co_await neural_router::forward_by_transport(*router, found->primary_endpoint,
                                                             capability, std::move(params));
  if (answer) co_return PipelineItem::data(std::move(*answer));
  co_return PipelineItem::error(node.id, answer.error().message());
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_execute_pipeline(
    const GraphHandler& handler, bj::value params) {
  auto loaded =
      load_coordinated_graph(handler, params, graph_documents::CoordinationMode::pipeline);
  if (!loaded) co_return std::move(loaded).error();
  const std::size_t capacity = channel_capacity_of(params);
  execute_pipeline_logger()->info("🔗 Executing pipeline graph: {} ({} nodes, capacity {})",
                                  loaded->requested_id, loaded->graph.nodes.size(), capacity);

  const auto runner = loaded->graph.pipeline_order(nullptr);
  // The order's entries are dereferenced into strings of our own, which the run can take over.
  std::vector<std::string> order;
  for (const auto& id : runner.order) order.push_back(*id);
  // Captures shared pointers rather than `handler`, so the router and registry live as long as the
  // processor does.
  pipeline::NodeProcessor processor =
      [router = handler.router, translations = handler.translations](
          const graph_documents::DeploymentGraphNode& node, bj::value input) {
        return run_pipeline_node(router, translations, node, std::move(input));
      };
  const std::string graph_id = loaded->graph.id;
  // Past its bound the client hears which bound, not only that the run failed.
  if (capacity == 0) co_return base::ErrorChain::because(std::string(pipeline::kZeroCapacity));
  auto run = co_await pipeline::PipelineExecutor::run(
      graph_id, std::move(order), loaded->graph.nodes, capacity, std::move(processor));
  if (!run) co_return std::move(run).error().context("Pipeline execution failed");
  co_return pipeline::to_json_value(graph_id, *run);
}

}  // namespace halvex::graph_handlers
