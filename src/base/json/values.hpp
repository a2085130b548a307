#pragma once

// JSON values built from the system's own containers.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvex::json {

// An optional member: its value, or null when it is absent.
template <class T>
boost::json::value value_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return boost::json::value(*value);
}

// A list of texts as a JSON array of strings, in the list's order.
inline boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace halvex::json
