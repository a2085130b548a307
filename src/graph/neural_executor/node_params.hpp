#pragma once

// What node handlers do with the JSON parameters a graph hands to a vantle: fill in the run's
// variables without letting a value change the shape of the request, and show the parameters in
// the log without the secrets among them.

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>

namespace halvex::neural_executor {

// `value` with expand_template_vars applied to every string and every member name, at any depth.
// Numbers, booleans and nulls stay as they are, and a substituted value stays inside the string it
// landed in: quotes or braces in it cannot add members or end the text. When two names of one
// object expand to the same name, the later member wins.
boost::json::value expand_template_vars_in_json(const boost::json::value& value,
                                                const std::map<std::string, std::string>& vars);

// `value` with the value of every member whose name holds token, secret, key, seed or password
// (in any letter case), at any depth, replaced by "***": the form in which parameters and
// results are logged.
boost::json::value masked_for_log(const boost::json::value& value);

}  // namespace halvex::neural_executor
