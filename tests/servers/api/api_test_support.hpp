#pragma once

// What the HTTP API's tests share: a state with the defaults and a request built in one line.

#include "servers/api/http_message.hpp"
#include "servers/api/state.hpp"

#include <optional>
#include <string>

namespace halvex::api::testing {

// A state as ApiState::make builds it, without touching the file system.
inline ApiState test_state(bool standalone = false, std::string family_id = {}) {
  ApiConfig config;
  config.socket_path = "/tmp/halvex-api-test.sock";
  config.standalone_mode = standalone;
  config.family_id = std::move(family_id);
  return ApiState{config, std::make_shared<const core::socket_discovery::CompositeDiscovery>(),
                  std::make_shared<GenomeFactory>("/tmp/halvex-test-genomes"),
                  graph_documents::GraphEventBroadcaster(1024)};
}

inline HttpRequest request(std::string method, std::string target, std::string body = {}) {
  HttpRequest built;
  built.method = std::move(method);
  built.target = std::move(target);
  built.body = std::move(body);
  return built;
}

}  // namespace halvex::api::testing
