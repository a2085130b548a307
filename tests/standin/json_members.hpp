#pragma once

// Reading the stand-ins' JSON answers in tests.

#include "base/json/read.hpp"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>
#include <utility>

namespace halvex::test_support::standin_json {

// The JSON text `text` as a value; a test failure and null when it is no JSON.
inline boost::json::value parse_or_fail(std::string_view text) {
  auto parsed = json::read(text);
  if (!parsed) {
    ADD_FAILURE() << "not JSON: " << parsed.error().message << ": " << text;
    return nullptr;
  }
  return std::move(*parsed);
}

// The member at a JSON pointer, or null when there is none.
inline boost::json::value member_at(const boost::json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const boost::json::value* found = v.find_pointer(pointer, ec);
  return found ? *found : boost::json::value(nullptr);
}

}  // namespace halvex::test_support::standin_json
