/*
 * Rebuilds a JSON tree by recursion, passing strings and member names through expand_template_vars
 * and copying numbers, booleans and nulls unchanged.
 */
#include "graph/neural_executor/json_templates.hpp"

#include "graph/neural_executor/spawner.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace halvex::neural_executor {

namespace json = boost::json;

json::value expand_json_templates(const json::value& value,
                                  const std::map<std::string, std::string>& env) {
  switch (value.kind()) {
    case json::kind::string:
      return json::value(expand_template_vars(std::string(value.get_string()), env));
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) {
        out.push_back(expand_json_templates(element, env));
      }
      return out;
    }
    case json::kind::object: {
      json::object out;
      for (const auto& [key, member] : value.get_object()) {
        // Two names may expand to the same text, and then the later member wins: with NAME=a,
        // {"$NAME": 1, "a": 2} becomes {"a": 2}.
        out.insert_or_assign(expand_template_vars(std::string(key), env),
                             expand_json_templates(member, env));
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace halvex::neural_executor
