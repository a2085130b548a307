#pragma once

// Helpers the capability call's test files share.

#include "base/json/read.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace halvex::capability_call::call_testing {

// The JSON a test writes inline; a typo in it fails the test where it is read.
inline boost::json::value parse(std::string_view text) { return json::read(text).value(); }

}  // namespace halvex::capability_call::call_testing
