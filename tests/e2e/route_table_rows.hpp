#pragma once

// The Neural API route table's rows, as the server's own method list (halvex-methods) gives them:
// tests that ask every method take them from here, never from a hand list.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {

struct RouteRow {
  std::string name;
  std::string summary;
};

// The rows in the table's order; a failure to run the lister fails the test and gives none.
inline std::vector<RouteRow> route_table_rows() {
  const auto lister = built_executable("tools/methods/halvex-methods");
  EXPECT_TRUE(lister) << "halvex-methods is built with the end-to-end tests";
  if (!lister) return {};
  const auto run =
      ChildProcess::run_to_completion({lister->string()}, {}, std::chrono::seconds(60));
  EXPECT_TRUE(run && run->status.success());
  if (!run) return {};
  std::vector<RouteRow> rows;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    // "- `name` — summary (`file`)"
    if (!line.starts_with("- `")) continue;
    const auto end = line.find('`', 3);
    if (end == std::string::npos) continue;
    constexpr std::string_view kDash = " — ";
    const auto summary = line.find(kDash, end);
    const auto file = line.rfind(" (`");
    rows.push_back({line.substr(3, end - 3),
                    summary == std::string::npos || file == std::string::npos || file < summary
                        ? std::string()
                        : line.substr(summary + kDash.size(), file - summary - kDash.size())});
  }
  return rows;
}

}  // namespace halvex::test_support
