#pragma once

// Helpers the record types' test files share.

#include "base/json/read.hpp"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace halvex::types::types_testing {

// The JSON a test writes inline; a text that does not read fails the test and gives null.
inline boost::json::value parsed(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : boost::json::value();
}

}  // namespace halvex::types::types_testing
