#pragma once

// A vantle discovery whose discover_all answers what the test scripted (records, none, or an
// error) and counts its calls: the API state's own discovery has no sources, so the live
// branches of the handlers are reached only through a discovery like this one.

#include "core/socket_discovery/composite_discovery.hpp"
#include "servers/api/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::api::testing {

namespace sd = core::socket_discovery;

class AnsweringDiscovery final : public sd::VantleDiscovery {
 public:
  using Answer = sd::DiscoveryOutcome<std::vector<sd::DiscoveredVantle>>;

  explicit AnsweringDiscovery(Answer answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<sd::DiscoveryOutcome<sd::DiscoveredVantle>> discover(
      sd::VantleEndpoint endpoint) const override {
    co_return sd::DiscoveryClientError::NotFound{endpoint.address};
  }
  boost::asio::awaitable<Answer> discover_all() const override {
    ++calls;
    co_return answer_;
  }
  boost::asio::awaitable<sd::DiscoveryOutcome<sd::VantleHealth>> check_health(
      sd::VantleId) const override {
    co_return sd::VantleHealth::Unknown;
  }

  mutable int calls = 0;

 private:
  Answer answer_;
};

inline sd::DiscoveredVantle discovered(std::string id, std::vector<std::string> capabilities,
                                       std::optional<std::string> family = std::nullopt,
                                       sd::VantleHealth health = sd::VantleHealth::Healthy) {
  sd::DiscoveredVantle vantle;
  vantle.id = id;
  vantle.name = id + "-name";
  vantle.endpoint = "unix:///run/" + id + ".sock";
  vantle.health = health;
  vantle.capabilities = std::move(capabilities);
  if (family) vantle.family_id = base::SharedText(*family);
  return vantle;
}

// A state whose discovery is `discovery`, standalone or live.
inline ApiStateHandle state_with(std::shared_ptr<const sd::VantleDiscovery> discovery,
                                 bool standalone) {
  ApiConfig config;
  config.socket_path = "/tmp/halvex-api-test.sock";
  config.standalone_mode = standalone;
  return std::make_shared<const ApiState>(ApiState{
      config, std::move(discovery), std::make_shared<GenomeFactory>("/tmp/halvex-test-genomes"),
      graph_documents::GraphEventBroadcaster(1024)});
}

}  // namespace halvex::api::testing
