// The training rows handed out at the reply's bound: each row once, oldest first, those that do
// not fit left for the next call.

#include "handlers/capability/router_views.hpp"

#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::capability_handlers {
namespace {

namespace bj = boost::json;

TEST(TrainingDataAtTheBound, RowsThatDoNotFitWaitForTheNextCallAndNoneIsLost) {
  test_env::EnvScope env;
  // The capability texts alone come to 8230 bytes for forty rows, about half this bound, so it
  // takes the other members of each row to push the reply past it. Shrinking the rows or raising
  // the bound can leave a single call and fail the check on the number of calls.
  env.set("HALVEX_REPLY_BOUND_BYTES", "16384");
  auto router =
      neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                          learned_routing::RoutingPerceptron());
  constexpr std::size_t kRows = 40;
  router->update_training_rows([&](learned_routing::TrainingBuffer& buffer) {
    for (std::size_t i = 0; i < kRows; ++i) {
      learned_routing::TrainingSample row;
      row.capability = "cap-" + std::to_string(i) + std::string(200, 'c');
      row.candidates = {"provider"};
      row.features.resize(1);
      row.timestamp = static_cast<std::int64_t>(i);
      row.sequence = i;
      buffer.push(std::move(row));
    }
  });

  std::vector<std::string> handed_out;
  std::size_t calls = 0;
  for (;;) {
    const bj::object result = training_data(*router).as_object();
    ++calls;
    const auto& rows = result.at("rows").as_array();
    EXPECT_EQ(result.at("count"), rows.size());
    for (const auto& row : rows) handed_out.emplace_back(row.at("capability").as_string());
    if (!result.contains("rows_truncated")) break;
    // A truncated reply without rows would make no progress, so the loop must stop here instead of
    // repeating the same call.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(result.at("rows_omitted"), kRows - handed_out.size());
    // With at least one row per call and at least one still omitted, a truncated reply can be the
    // 39th at the latest.
    ASSERT_LT(calls, kRows);
  }
  EXPECT_GT(calls, 1u);
  ASSERT_EQ(handed_out.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    // The "c" after the index keeps row 1 apart from rows 10 to 19, which also start with "cap-1".
    EXPECT_TRUE(handed_out[i].starts_with("cap-" + std::to_string(i) + "c")) << i;
  }
  EXPECT_EQ(training_data(*router).at("count"), 0);
}

}  // namespace
}  // namespace halvex::capability_handlers
