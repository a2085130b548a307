// Which vantles a start launches when some of its family already answer.

#include "cli/modes/nucleus/local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::cli {
namespace {

using Names = std::vector<std::string>;

// The start list is launch_set minus the running names, matched whole and case-sensitively; with
// kellisar and ferrox running, lyrion then corlath remain.
TEST(NucleusStartList, LeavesOutExactlyTheRunningNamesInLaunchOrder) {
  const Names launch_set{"ferrox", "lyrion", "kellisar", "corlath"};
  struct Case {
    const char* what;
    Names running;
    Names expected;
  };
  // The first two rows give the running names in another order than launch_set, so a match by
  // position would fail.
  const Case cases[] = {
      {"two of four answer", {"kellisar", "ferrox"}, {"lyrion", "corlath"}},
      {"all answer", {"corlath", "lyrion", "kellisar", "ferrox"}, {}},
      {"names differing in case are not running", {"Ferrox", "LYRION"}, launch_set},
      {"a name outside the set changes nothing", {"neural-api"}, launch_set},
      {"a prefix is not the name", {"ferro", "lyrion-x"}, launch_set},
  };
  for (const Case& c : cases) {
    // Vector equality also checks order, so the right names in the wrong sequence fail.
    EXPECT_EQ(nucleus_start_list(launch_set, c.running), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace halvex::cli
