#pragma once

// What node handlers do with the JSON parameters a graph hands to a vantle: fill in the run's
// variables without letting a value change the shape of the request, and show the parameters in
// the log without the secrets among them. And what the dispatcher does with what a node puts
// out: a secret filled into the node's parameters goes to the vantle, and comes back out of the
// node only as "***", whatever the vantle answers.

#include "base/error_chain.hpp"
#include "base/text_mask.hpp"
#include "graph/neural_graph/graph.hpp"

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
// (in any letter case), at any depth, replaced by "***": the form in which results are logged.
boost::json::value masked_for_log(const boost::json::value& value);

// The run's variables as a log line or a shown output may hold them: runs carry seeds and
// signing secrets (FAMILY_SEED, JWT_SECRET, a request's API_TOKEN) among their variables, so the
// value of every variable whose name marks a secret (core::ipc::names_a_secret) is "***".
std::map<std::string, std::string> shown_variables(const std::map<std::string, std::string>& vars);

// The parameters `configured` as the log shows them once `vars` are filled in: the variables as
// shown_variables gives them, then masked_for_log, so that neither a secret-named member nor a
// value taken from a secret-named variable reaches the line.
boost::json::value shown_for_log(const boost::json::value& configured,
                                 const std::map<std::string, std::string>& vars);

// The values of secret-named variables that `node`'s parameters take once `vars` are filled in:
// the same substitution as the handlers make, over every string and member name of the
// operation's params, the node's params and its config (all that handlers fill variables into).
base::TextMask filled_secrets(const neural_graph::GraphNode& node,
                              const std::map<std::string, std::string>& vars);

// `value` with `mask` applied (as "***") to every string and every member name, at any depth: a
// node's output as it is kept, shown and written. When two names of one object come out the
// same, the later member wins.
boost::json::value masked_output(const boost::json::value& value, const base::TextMask& mask);

// `error` with `mask` applied (as "***") to every text it shows.
base::ErrorChain masked_error(base::ErrorChain error, const base::TextMask& mask);

}  // namespace halvex::neural_executor
