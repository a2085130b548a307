#pragma once

// Tables of JSON texts for the neural graph's JSON readers: each text with the exact error its
// read must give, or none when the read must succeed.

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace halvex::neural_graph::neural_graph_testing {

struct RecordCase {
  const char* json;
  std::string error;  // empty: the read succeeds
};

template <class Reader>
void expect_cases(Reader read, std::initializer_list<RecordCase> cases) {
  for (const RecordCase& c : cases) {
    const auto result = read(boost::json::parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.json << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().message, c.error) << c.json;
    }
  }
}

}  // namespace halvex::neural_graph::neural_graph_testing
