/*
 * Builds the JSON objects that mark a connection's start and end, each call returning a fresh,
 * independent object.
 */
#include "standin_connections.hpp"

namespace halvex::standin {

boost::json::object connection_opened_mark(bool signal) {
  boost::json::object mark;
  mark["connection"] = "open";
  mark["signal"] = signal;
  return mark;
}

boost::json::object connection_closed_mark() {
  boost::json::object mark;
  mark["connection"] = "closed";
  return mark;
}

}  // namespace halvex::standin
