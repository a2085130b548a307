#pragma once

// Asks one Unix socket what it offers: "capabilities.list", then "capability.list", and turns
// the answer into a flat list of capability names. The vantles answer in several shapes; the
// reply reader knows six of them. Nothing here fails: an empty list means the socket told
// nothing usable, and the reasons go to the debug log.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {

// The capability names the socket at `socket_path` lists. Each method gets a fresh connection
// (connect within 500 ms; a failed connect ends the probe at once), the request
// {"id":1,"jsonrpc":"2.0","method":"<method>"} and a line feed, and 500 ms for the reply line,
// which is bounded like every JSON-RPC line. An error reply, an unreadable or empty reply moves
// on to the next method.
boost::asio::awaitable<std::vector<std::string>> probe_capabilities(std::string socket_path);

// The capability names in a whole JSON-RPC response (the object that carries "result"), from
// the first of these shapes of the result that yields any: "capabilities" list, the result as
// a list, "methods" list, "method_info" list, "semantic_mappings" object, "provided_capabilities"
// list. Object members are visited in ascending byte order of their keys. Logs one warning and
// answers the empty list when no shape yields a name.
std::vector<std::string> parse_capabilities_response(const boost::json::value& response);

// A method or capability name in a listing element: a string itself; for an object its
// "method" when it has one (a "method" that is not a string gives nothing), else its "name"
// when that is a string; nothing for any other value.
std::optional<std::string> json_get_method_or_name(const boost::json::value& value);

// The "name" of an object when it is a string; nothing otherwise (a plain string included).
std::optional<std::string> json_get_name(const boost::json::value& value);

}  // namespace halvex::core::socket_discovery
