#pragma once

// Lines that the request record gains with --record-connections, so that a test can tell which
// requests came on which connection and how a client opened it:
//   {"connection":"open","signal":true}    a connection's first bytes arrived; "signal" tells
//                                          whether they began with the connection signal
//                                          0xEC 0x01 (false: the first line came bare)
//   {"connection":"closed"}                the stand-in stopped serving the connection: the
//                                          peer ended its stream, a read failed, or the script
//                                          closed it
// A connection that closes before its first byte leaves no line. Requests never hold a member
// "connection" beside "jsonrpc", so the two kinds of line are told apart by that member. With
// several clients at once the lines of their connections interleave; the tests that rely on the
// marks speak one connection at a time.

#include <boost/json/object.hpp>

namespace halvex::standin {

boost::json::object connection_opened_mark(bool signal);
boost::json::object connection_closed_mark();

}  // namespace halvex::standin
