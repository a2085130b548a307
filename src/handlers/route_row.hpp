#pragma once

// A row of a built handler family: its route, the method names it answers and its handler, which
// sees nothing of the server but the family's state struct. The server turns the handler's result
// into the reply.

#include "base/error_chain.hpp"
#include "handlers/route.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

namespace halvex::handlers {

template <class State>
struct RouteRow {
  // Takes the request's params (JSON null when it has none).
  using Handler = boost::asio::awaitable<base::Result<boost::json::value>> (*)(const State&,
                                                                              boost::json::value);

  Route route;
  std::vector<std::string_view> methods;  // string literals
  Handler handler;
};

}  // namespace halvex::handlers
