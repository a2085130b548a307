// The capability registration node: the name it finds, the output it builds and the lines it logs.

#include "graph/neural_executor/registration_node.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
using spdlog::level::level_enum;

TEST(RegistrationNodeTest, OutputsAndLogsTheDeclaration) {
  struct Case {
    const char* name;
    bj::object config;
    std::vector<std::string> capabilities;
    // JSON text that is parsed before the comparison, so the order of its keys does not matter.
    const char* output;
    // The complete log of the row with levels, in order; a line too many fails as well as a
    // missing one.
    std::vector<std::pair<level_enum, std::string>> lines;
  };
  // A name that is not text counts as no name, so 7 gives "unknown" just as an empty config does.
  // An empty capability list still succeeds with count 0 and shows only as a warning, while n
  // capabilities give one summary line and n lines of their own: two give three.
  const Case cases[] = {
      {"no name, no capabilities",
       {},
       {},
       R"({"count":0,"registered":[],"vantle":"unknown"})",
       {{level_enum::warn, "register_capabilities for 'unknown': no capabilities listed"}}},
      {"name not text",
       {{"vantle_name", 7}},
       {},
       R"({"count":0,"registered":[],"vantle":"unknown"})",
       {{level_enum::warn, "register_capabilities for 'unknown': no capabilities listed"}}},
      {"name under the short key",
       {{"vantle", "grubwick"}},
       {"storage"},
       R"({"count":1,"registered":["storage"],"vantle":"grubwick"})",
       {{level_enum::info, "Registering 1 capabilities for 'grubwick'"},
        {level_enum::info, "   storage -> grubwick"}}},
      {"two capabilities in order",
       {{"vantle_name", "vimble"}},
       {"ai", "inference"},
       R"({"count":2,"registered":["ai","inference"],"vantle":"vimble"})",
       {{level_enum::info, "Registering 2 capabilities for 'vimble'"},
        {level_enum::info, "   ai -> vimble"},
        {level_enum::info, "   inference -> vimble"}}},
  };
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neural_graph::GraphNode node;
    node.id = "reg";
    node.config = c.config;
    // The capabilities come from the node's own field and not from its config, which supplies just
    // the name here.
    node.capabilities = c.capabilities;
    // Made anew for each row, so that the lines of an earlier row do not count towards this one.
    test_logs::LogCapture logs(std::string(base::log_targets::kExecutorNodeHandlers));
    const auto output = execute_registration_node(node, context);
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, bj::parse(c.output));
    std::vector<std::pair<level_enum, std::string>> logged;
    for (const auto& line : logs.lines()) logged.emplace_back(line.level, line.message);
    EXPECT_EQ(logged, c.lines);
  }
}

}  // namespace
}  // namespace halvex::neural_executor
