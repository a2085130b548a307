#pragma once

// "graph.execute_pipeline": runs a graph whose coordination is pipeline to its end and answers
// its totals: the stages stream one item from the source to the end of the chain, each stage
// making one capability call per item.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_node.hpp"
#include "graph/pipeline/pipeline_executor.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>

namespace halvex::graph_handlers {

// Params {"graph_id": text, "channel_capacity": unsigned (optional; 64 when absent or not a
// non-negative integer)}. Fails with the errors of load_coordinated_graph, or with "Pipeline
// execution failed" over the run's refusal (a capacity of 0 among them, before any node is
// called). Answers the run's figures (pipeline::to_json_value).
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_execute_pipeline(
    const GraphHandler& handler, boost::json::value params);

// One stage's call for one item: the capability's translation when one is registered (its method
// at its socket), else the capability itself at the provider discovered for its domain. Params
// {"capability", "input", "node_id"}. Never End; an Error names the node and says why: "Node '{}'
// has no capability", "Capability not found: {capability}: {reason}", or the call's error.
boost::asio::awaitable<pipeline::PipelineItem> run_pipeline_node(
    std::shared_ptr<neural_router::NeuralRouter> router,
    std::shared_ptr<capability_translation::SharedTranslationRegistry> translations,
    graph_documents::DeploymentGraphNode node, boost::json::value input);

}  // namespace halvex::graph_handlers
