// docs/methods.md is written by scripts/methods from the route table; this keeps the committed
// page from drifting when a method, an alias, a summary or a handler is added.

#include "servers/neural_api_server/dispatch/method_list.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace halvex::neural_api_server {
namespace {

// The first line where the two texts part, numbered from 1, with both versions of it.
std::string first_difference(const std::string& committed, const std::string& generated) {
  std::istringstream old_lines(committed), new_lines(generated);
  std::string old_line, new_line;
  for (std::size_t number = 1;; ++number) {
    const bool has_old = static_cast<bool>(std::getline(old_lines, old_line));
    const bool has_new = static_cast<bool>(std::getline(new_lines, new_line));
    if (!has_old && !has_new) return "the texts differ only in their last line break";
    if (!has_old || !has_new || old_line != new_line) {
      return "line " + std::to_string(number) + " is\n  " + (has_old ? old_line : "(end of file)") +
             "\nbut the route table gives\n  " + (has_new ? new_line : "(end of file)");
    }
  }
}

TEST(MethodList, CommittedPageMatchesTheRouteTable) {
  const auto path = std::filesystem::path(HALVEX_SOURCE_DIR) / "docs" / "methods.md";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << path << "; run scripts/methods to write it";
  const std::string committed{std::istreambuf_iterator<char>(file), {}};
  const std::string generated = method_list_markdown();
  EXPECT_TRUE(committed == generated) << path.string() << " is out of date: run scripts/methods\n"
                                      << first_difference(committed, generated);
}

}  // namespace
}  // namespace halvex::neural_api_server
