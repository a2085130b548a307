#pragma once

// Run variables inside a node's JSON parameters. "${NAME}" and "$NAME" are replaced inside every
// string and every member name, never in the JSON text: a value holding quotes or braces stays
// one string, so whatever a run variable holds (a client's request env reaches them) cannot add
// members to a request or break it.

#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace halvex::neural_executor {

// A copy of `value` with the run's variables expanded in its strings and member names.
boost::json::value expand_json_templates(const boost::json::value& value,
                                         const std::map<std::string, std::string>& env);

}  // namespace halvex::neural_executor
