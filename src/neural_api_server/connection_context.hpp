#pragma once

#include <chrono>
#include <string>

namespace halvex::neural_api_server {

// The state of the binary-RPC service of one Neural API connection that switched to the binary
// RPC: the server's name and when the switch happened.
struct ConnectionContext {
  std::string name;
  std::chrono::steady_clock::time_point started;

  // Named "halvex", started now.
  static ConnectionContext make() { return {"halvex", std::chrono::steady_clock::now()}; }
};

}  // namespace halvex::neural_api_server
