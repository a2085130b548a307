// The JSON forms of the graph handlers' records: an execution record and an optimization
// suggestion, with their null members and the one-member object of each optimization kind.

#include "handlers/graph/graph_handler.hpp"
#include "handlers/graph/suggestions.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halvex::graph_handlers {
namespace {

namespace bj = boost::json;
using pathway_learner::OptimizationKind;
using pathway_learner::OptimizationSuggestion;

// The whole object is compared, so an extra member would fail the test just as a missing one
// would. Members left unset still appear: completed_nodes as an empty array and duration_ms as 0.
TEST(ExecutionStatusForm, AbsentPhaseAndErrorAreNull) {
  ExecutionStatus status;
  status.execution_id = "g-1";
  status.state = "failed";
  status.current_phase = std::nullopt;
  status.total_phases = 3;
  status.failed_nodes = {"b"};
  status.error = "b broke";
  status.sequence = 99;  // not part of the form
  EXPECT_EQ(status.to_json_value(), bj::parse(R"({"completed_nodes":[],"current_phase":null,
      "duration_ms":0,"error":"b broke","execution_id":"g-1","failed_nodes":["b"],
      "state":"failed","total_phases":3})"));
  // at() throws for an absent key, so this also shows that a cleared error stays in the object as
  // null instead of being dropped.
  status.error.reset();
  EXPECT_EQ(status.to_json_value().at("error"), bj::value(nullptr));
}

// JSON has no number for NaN or the infinities, so such a speedup or confidence has to come out as
// null: nan and inf in the Parallelize case give two nulls.
TEST(SuggestionForm, KindsAreOneMemberObjectsAndOddNumbersNull) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    OptimizationKind kind;
    double speedup;
    double confidence;
    const char* expected;
  };
  const Case cases[] = {
      {{OptimizationKind::Reorder{"b", 2}},
       1.5,
       0.25,
       R"({"confidence":0.25,"estimated_speedup":1.5,
           "optimization":{"Reorder":{"node_id":"b","suggested_phase":2}},"reason":"r"})"},
      {{OptimizationKind::Parallelize{"a", "b"}},
       nan,
       inf,
       R"({"confidence":null,"estimated_speedup":null,
           "optimization":{"Parallelize":{"node_a":"a","node_b":"b"}},"reason":"r"})"},
      {{OptimizationKind::Batch{"v", {"x", "y"}}},
       -inf,
       1.0,
       R"({"confidence":1.0,"estimated_speedup":null,
           "optimization":{"Batch":{"nodes":["x","y"],"vantle":"v"}},"reason":"r"})"},
      {{OptimizationKind::Prewarm{"v"}},
       2.0,
       0.5,
       R"({"confidence":0.5,"estimated_speedup":2.0,"optimization":{"Prewarm":{"vantle":"v"}},
           "reason":"r"})"},
      {{OptimizationKind::Cache{"n"}},
       3.0,
       0.5,
       R"({"confidence":0.5,"estimated_speedup":3.0,"optimization":{"Cache":{"node_id":"n"}},
           "reason":"r"})"},
  };
  for (const auto& c : cases) {
    const OptimizationSuggestion suggestion{c.kind, c.speedup, c.confidence, "r"};
    // Boost.JSON does not treat a double as equal to an integer, so the expected text spells whole
    // values as 1.0, 2.0 and 3.0; writing 2 there would make the comparison fail. Member order in
    // the text plays no part.
    EXPECT_EQ(bj::value(suggestion_to_json(suggestion)), bj::parse(c.expected)) << c.expected;
  }
}

}  // namespace
}  // namespace halvex::graph_handlers
