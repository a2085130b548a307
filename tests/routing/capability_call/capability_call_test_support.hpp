#pragma once

// Helpers the capability call's test files share.

#include "base/json/read.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::capability_call::call_testing {

// The JSON a test writes inline; a typo in it fails the test where it is read.
inline boost::json::value parse(std::string_view text) { return json::read(text).value(); }

// A string as its text, anything else as its JSON.
inline std::string text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : boost::json::serialize(value);
}

// The calls of `method` that the router's method statistics counted.
inline std::uint64_t calls_counted(const neural_router::NeuralRouter& router,
                                   std::string_view method) {
  return router.with_utilization([&](const auto& stats) -> std::uint64_t {
    const auto it = stats.find(method);
    return it == stats.end() ? 0 : it->second.call_count;
  });
}

}  // namespace halvex::capability_call::call_testing
