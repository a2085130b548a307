#pragma once

// Whether something exists at a path, asked off the event loop: the node handlers that look at
// the file system must not stall a loop that serves other nodes and clients.

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvex::neural_executor {

// True when the path's metadata can be read, symbolic links followed: a socket, a directory and
// a regular file all count. Every failure (no such file, no permission, an empty path, a path
// with a NUL in it) reads as false. The stat runs on the blocking pool.
boost::asio::awaitable<bool> path_metadata_readable(std::string path);

// The same, asked on the calling thread: for one quick look at a socket path.
bool path_metadata_readable_now(const std::string& path);

}  // namespace halvex::neural_executor
