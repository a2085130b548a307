#pragma once

// A row of a handler family: the method names one operation answers, what it does in one line,
// the file its handler lives in, and its handler, which sees nothing of the server but the
// family's state struct. Each family's routes.cpp returns its rows; the server assembles them,
// and its own, into its one route table, so that adding a method is adding one row. The server
// turns the handler's result into the reply.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "core/serving/caller_link.hpp"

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
  // A handler that reads its params as records, in which a member given twice is an error, takes
  // them with the members that the request's text gave twice inside them (JSON Pointers from the
  // params): a parsed value holds each member once. It takes the method name the request used
  // before them, which tells apart the operations of a handler that serves several.
  using RecordHandler = boost::asio::awaitable<base::Result<boost::json::value>> (*)(
      const State&, std::string, json::Document);

  std::vector<std::string_view> methods;  // string literals
  // One short sentence on what the operation does; every method name of the row shares it.
  std::string_view summary;
  // The source file that defines the handler, from src/ (as docs/methods.md names it).
  std::string_view handler_file;
  Handler handler = nullptr;
  // Each of these takes the place of `handler` (then null) when set.
  LinkedHandler linked_handler = nullptr;
  RecordHandler record_handler = nullptr;
};

// The state of a family whose handlers need none.
struct Stateless {};

}  // namespace halvex::handlers
