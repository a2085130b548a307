#pragma once

// A row of a built handler family: its route, the method names it answers and its handler, which
// sees nothing of the server but the family's state struct. The server turns the handler's result
// into the reply.

#include "base/error_chain.hpp"
#include "core/serving/caller_link.hpp"
#include "handlers/route.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvex::handlers {

template <class State>
struct RouteRow {
  // Takes the request's params (JSON null when it has none).
  using Handler = boost::asio::awaitable<base::Result<boost::json::value>> (*)(const State&,
                                                                              boost::json::value);
  // A handler whose work can outlast its client also takes the link to the request's connection,
  // to stop when the client has left.
  using LinkedHandler = boost::asio::awaitable<base::Result<boost::json::value>> (*)(
      const State&, boost::json::value, core::serving::CallerLink);

  Route route;
  std::vector<std::string_view> methods;  // string literals
  Handler handler = nullptr;
  // False when the handler ends every call in not_available_yet(), whatever it checks first.
  bool answered = true;
  // Takes the place of `handler` (then null) when set.
  LinkedHandler linked_handler = nullptr;
};

// A row whose one handler serves several operations and tells them apart by the method name the
// request used.
template <class State>
struct MethodRouteRow {
  // Takes the request's method name and its params (JSON null when it has none).
  using Handler = boost::asio::awaitable<base::Result<boost::json::value>> (*)(
      const State&, std::string, boost::json::value);

  Route route;
  std::vector<std::string_view> methods;  // string literals
  Handler handler;
};

// The failure of a handler that has checked its request but whose work needs a part this build
// does not carry yet. The server answers it as it answers a route whose family is not built:
// -32601 "Method not available: {the request's method}", so that no client mistakes the checks
// for the method.
inline base::ErrorChain not_available_yet() {
  return base::ErrorChain::because("Method not available")
      .with_rpc_error(-32601, "Method not available");
}
inline bool is_not_available_yet(const base::ErrorChain& error) {
  const auto& rpc = error.rpc_error();
  return rpc && rpc->code == -32601 && rpc->message == "Method not available";
}

}  // namespace halvex::handlers
