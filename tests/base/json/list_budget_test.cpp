// Lists cut to a byte budget: what is kept, what is counted, and the marker beside the list.

#include "base/json/list_budget.hpp"

#include "base/json/write.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::json {
namespace {

namespace bj = boost::json;

// Each entry is its JSON text plus one byte for its separator.
TEST(ListBudget, KeepsTheFirstEntriesThatFitAndCountsTheRest) {
  struct Case {
    const char* name;
    std::size_t budget;
    const char* list;
    const char* kept;
    std::size_t omitted;
    std::size_t left;
  } cases[] = {
      {"all fit, with nothing to spare", 12, R"(["aa","bb"])", R"(["aa","bb"])", 0, 2},
      {"the budget ends the list exactly", 10, R"(["aa","bb"])", R"(["aa","bb"])", 0, 0},
      {"one byte short cuts the last", 9, R"(["aa","bb"])", R"(["aa"])", 1, 4},
      {"a later entry that would fit is left out too", 6, R"(["aaaa","b","c"])", R"([])", 3, 6},
      {"a large entry ends the list", 10, R"(["a",[1,2,3,4,5],"b"])", R"(["a"])", 2, 6},
      {"nothing fits nothing", 0, R"([{},{}])", R"([])", 2, 0},
      {"an empty list", 0, R"([])", R"([])", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::array list = bj::parse(c.list).as_array();
    ListBudget budget(c.budget);
    EXPECT_EQ(cut_list(list, budget), c.omitted);
    EXPECT_EQ(bj::value(list), bj::parse(c.kept));
    EXPECT_EQ(budget.left(), c.left);
  }
}

// Two lists of one reply take from one budget: the second gets what the first left, and each
// keeps its own count.
TEST(ListBudget, ListsOfOneReplyShareTheBudgetAndEachIsMarked) {
  ListBudget budget(20);
  bj::object reply;
  put_cut_list(reply, "first", bj::parse(R"(["aaaa","bbbb"])").as_array(), budget);
  put_cut_list(reply, "second", bj::parse(R"(["cc","dd","ee"])").as_array(), budget);
  put_cut_list(reply, "third", bj::parse(R"([])").as_array(), budget);
  EXPECT_EQ(bj::value(reply),
            bj::parse(R"({"first":["aaaa","bbbb"],"second":["cc"],"second_truncated":true,)"
                      R"("second_omitted":2,"third":[]})"));
}

// Rows made on the way are made only while they are kept: the rest are counted unmade.
TEST(ListBudget, CutRowsMakesNoRowPastTheOneThatEndedTheList) {
  const std::vector<std::string> names{"alpha", "beta", "gamma", "delta"};
  ListBudget budget(17);
  ListCut cut(budget);
  std::vector<std::string> made;
  const bj::array rows = cut_rows(names, cut, [&](const std::string& name) {
    made.push_back(name);
    return bj::value(name);
  });
  EXPECT_EQ(bj::value(rows), bj::parse(R"(["alpha","beta"])"));
  EXPECT_EQ(made, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(cut.omitted(), 2u);
  EXPECT_TRUE(cut.ended());
  // The length is the writer's, escapes included.
  EXPECT_EQ(text_length(bj::value("a\"\n")), to_text(bj::value("a\"\n")).size());
}

}  // namespace
}  // namespace halvex::json
