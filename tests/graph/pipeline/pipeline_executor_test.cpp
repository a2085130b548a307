/*
 * Sends items through PipelineExecutor::run and compares everything a run reports with tables of
 * expected values. run_chain builds the graph nodes, a processor that follows a script per node id
 * and an io_context, then flattens the result into an Outcome of counts, output text, statistics
 * and call order. Because a stage wraps its input in an object keyed by its own id, the output
 * text shows which stages an item passed and in what order. A refused run comes back as an error
 * instead of an Outcome. The JSON form of the statistics is checked on its own, without a run.
 */
#include "graph/pipeline/pipeline_executor.hpp"

#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvex::pipeline {
namespace {

namespace bj = boost::json;
using graph_documents::DeploymentGraphNode;

// What a node's processor does with each item.
enum class Behaviour { Wrap, Fail, End, Throw };

struct Outcome {
  std::uint64_t items_in = 0;
  std::uint64_t items_out = 0;
  std::uint64_t items_dropped = 0;
  std::string outputs;             // the outputs as one JSON array text
  PipelineStats stats;             // times zeroed
  std::vector<std::string> calls;  // node ids, in call order
};

// Only the id is set, because the scripted processor looks at nothing else; order and duplicates
// in `ids` are kept as given.
std::vector<DeploymentGraphNode> nodes_of(const std::vector<std::string>& ids) {
  std::vector<DeploymentGraphNode> nodes;
  for (const auto& id : ids) {
    DeploymentGraphNode node;
    node.id = id;
    nodes.push_back(node);
  }
  return nodes;
}

// Runs the stages of `order` once over a graph made of `graph_nodes`. A node with no entry in
// `behaviour` wraps its input, so an empty map means that every stage succeeds. The two lists are
// separate so that `order` can name a node the graph lacks.
base::Result<Outcome> run_chain(const std::vector<std::string>& order,
                                const std::vector<std::string>& graph_nodes,
                                std::map<std::string, Behaviour> behaviour,
                                std::size_t capacity = 4) {
  // Held through a shared pointer because the processor is a by-value closure: a copy of it still
  // appends to the list that is read after the run.
  auto calls = std::make_shared<std::vector<std::string>>();
  NodeProcessor processor = [calls, behaviour](
                                const DeploymentGraphNode& node,
                                bj::value input) -> boost::asio::awaitable<PipelineItem> {
    // Noted before the behaviour is chosen, so a node that fails, ends the stream or throws still
    // appears in the call order.
    calls->push_back(node.id);
    const auto found = behaviour.find(node.id);
    switch (found == behaviour.end() ? Behaviour::Wrap : found->second) {
      case Behaviour::Fail:
        co_return PipelineItem::error(node.id, "failed at " + node.id);
      case Behaviour::End:
        co_return PipelineItem::end();
      case Behaviour::Throw:
        throw std::runtime_error("boom");
      case Behaviour::Wrap:
        break;
    }
    // The source is handed null, so "a" yields {"a":null} and a following "b" yields
    // {"b":{"a":null}}: the outermost key is the last stage passed.
    co_return PipelineItem::data(bj::object{{node.id, std::move(input)}});
  };
  boost::asio::io_context io;
  auto run = test_support::run(
      io, PipelineExecutor::run("g", order, nodes_of(graph_nodes), capacity, processor));
  if (!run) return std::move(run).error();
  Outcome outcome;
  outcome.items_in = run->items_in;
  outcome.items_out = run->items_out;
  outcome.items_dropped = run->items_dropped;
  outcome.outputs = bj::serialize(bj::array(run->outputs.begin(), run->outputs.end()));
  // Times are not compared; what they must satisfy is checked here: the mean is over the
  // processed items only.
  for (auto& [id, stats] : run->node_stats) {
    // A node that processed nothing has an expected mean of 0, which also keeps the division away
    // from zero. Errored items do not enter the divisor.
    const double expected_avg = stats.items_processed == 0
                                    ? 0.0
                                    : static_cast<double>(stats.total_processing_ms) /
                                          static_cast<double>(stats.items_processed);
    EXPECT_EQ(stats.avg_item_ms, expected_avg) << id;
    // Elapsed times differ from run to run; once they are zeroed, the whole statistics table can
    // be compared with counted() values.
    stats.total_processing_ms = 0;
    stats.avg_item_ms = 0.0;
  }
  outcome.stats = run->node_stats;
  outcome.calls = *calls;
  return outcome;
}

// Leaves the time fields at their defaults, to match statistics whose times run_chain has set to
// zero.
PipelineItemStats counted(std::uint64_t processed, std::uint64_t errored) {
  PipelineItemStats stats;
  stats.items_processed = processed;
  stats.items_errored = errored;
  return stats;
}

TEST(PipelineExecutor, ItemsAndErrorsTravelTheChain) {
  struct Case {
    std::string name;
    std::vector<std::string> order;
    std::map<std::string, Behaviour> behaviour;
    // An error from the source counts as an item in, while an end or an exception there does not.
    // `in` can exceed `out` plus `dropped`: when the middle stage ends the stream, the item it was
    // given is neither output nor dropped, giving 1, 0, 0.
    std::uint64_t in, out, dropped;
    std::string outputs;
    PipelineStats stats;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"three stages",
       {"a", "b", "c"},
       {},
       1,
       1,
       0,
       R"([{"c":{"b":{"a":null}}}])",
       {{"a", counted(1, 0)}, {"b", counted(1, 0)}, {"c", counted(1, 0)}},
       {"a", "b", "c"}},
      {"one stage", {"a"}, {}, 1, 1, 0, R"([{"a":null}])", {{"a", counted(1, 0)}}, {"a"}},
      // The source's error is counted once at every later stage and dropped at the end; later
      // processors never see it.
      {"source fails",
       {"a", "b", "c"},
       {{"a", Behaviour::Fail}},
       1,
       0,
       1,
       "[]",
       {{"a", counted(0, 1)}, {"b", counted(0, 1)}, {"c", counted(0, 1)}},
       {"a"}},
      {"middle fails",
       {"a", "b", "c"},
       {{"b", Behaviour::Fail}},
       1,
       0,
       1,
       "[]",
       {{"a", counted(1, 0)}, {"b", counted(0, 1)}, {"c", counted(0, 1)}},
       {"a", "b"}},
      {"source ends at once",
       {"a", "b"},
       {{"a", Behaviour::End}},
       0,
       0,
       0,
       "[]",
       {{"a", counted(0, 0)}, {"b", counted(0, 0)}},
       {"a"}},
      {"middle ends the stream",
       {"a", "b", "c"},
       {{"b", Behaviour::End}},
       1,
       0,
       0,
       "[]",
       {{"a", counted(1, 0)}, {"b", counted(0, 0)}, {"c", counted(0, 0)}},
       {"a", "b"}},
      // A task that fails outright leaves no statistics; its channels close and the run ends.
      {"source throws",
       {"a", "b"},
       {{"a", Behaviour::Throw}},
       0,
       0,
       0,
       "[]",
       {{"b", counted(0, 0)}},
       {"a"}},
      {"last throws",
       {"a", "b"},
       {{"b", Behaviour::Throw}},
       1,
       0,
       0,
       "[]",
       {{"a", counted(1, 0)}},
       {"a", "b"}},
      {"no stages", {}, {}, 0, 0, 0, "[]", {}, {}},
  };
  for (const auto& c : cases) {
    // The graph holds all three nodes even when the order names fewer, so these cases also show
    // that a node outside the order is neither called nor given statistics.
    auto outcome = run_chain(c.order, {"a", "b", "c"}, c.behaviour);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().full();
    EXPECT_EQ(outcome->items_in, c.in) << c.name;
    EXPECT_EQ(outcome->items_out, c.out) << c.name;
    EXPECT_EQ(outcome->items_dropped, c.dropped) << c.name;
    EXPECT_EQ(outcome->outputs, c.outputs) << c.name;
    EXPECT_EQ(outcome->calls, c.calls) << c.name;
    EXPECT_EQ(outcome->stats, c.stats) << c.name;
  }
}

// Each case has a single reason to be refused: the first has known nodes but capacity 0, the
// second a usable capacity but a node "x" that the graph {"a", "b"} lacks.
TEST(PipelineExecutor, RefusedRunsCallNoNode) {
  struct Case {
    std::vector<std::string> order;
    std::size_t capacity;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"a", "b"}, 0, "Pipeline channel capacity must be at least 1"},
      {{"a", "x"}, 4, "Node not found: x"},
  };
  for (const auto& c : cases) {
    auto outcome = run_chain(c.order, {"a", "b"}, {}, c.capacity);
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  // The smallest capacity still carries the item and the end through.
  auto narrow = run_chain({"a", "b", "c"}, {"a", "b", "c"}, {}, 1);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->items_out, 1u);
}

TEST(PipelineExecutor, StatisticsJsonForm) {
  // The four values are processed, errored, total milliseconds and average. "b" is given first but
  // expected second, so the text is in id order; Boost.JSON writes doubles with an exponent, hence
  // 3.5E0 beside the plain integers.
  PipelineStats stats{{"b", {2, 1, 7, 3.5}}, {"a", {0, 0, 0, 0.0}}};
  EXPECT_EQ(
      bj::serialize(to_json_value(stats)),
      R"({"a":{"avg_item_ms":0E0,"items_errored":0,"items_processed":0,"total_processing_ms":0},)"
      R"("b":{"avg_item_ms":3.5E0,"items_errored":1,"items_processed":2,"total_processing_ms":7}})");
  // JSON holds no NaN or infinity: an average that is not a number is written as null.
  for (double average : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const PipelineStats odd{{"n", {0, 0, 0, average}}};
    EXPECT_EQ(to_json_value(odd).at("n").at("avg_item_ms"), bj::value(nullptr)) << average;
  }
}

}  // namespace
}  // namespace halvex::pipeline
