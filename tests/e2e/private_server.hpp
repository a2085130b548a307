#pragma once

// A `halvex neural-api` of its own for one end-to-end test: its socket directory, data and state
// inside the test's directory, its graphs in "graphs" there, no family, its log off. The server
// is stopped when the object goes.

#include "support/child_process.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace halvex::test_support {

class PrivateServer {
 public:
  // Starts the server over `dir` and waits (bounded) until its socket accepts; throws when it
  // does not come up.
  explicit PrivateServer(const std::filesystem::path& dir);

  const std::string& socket() const { return socket_; }

  // One request on a connection of its own; the whole response.
  boost::json::value ask(std::string_view method, const boost::json::value& params) const;

 private:
  ChildProcess server_;
  std::string socket_;
};

}  // namespace halvex::test_support
