#include "packaging/spore/beacon_genetics/capability.hpp"

#include <utility>

namespace halvex::spore {

NeuralApiCapabilityCaller::NeuralApiCapabilityCaller(std::string socket_path)
    : socket_path_(std::move(socket_path)) {}

NeuralApiCapabilityCaller NeuralApiCapabilityCaller::make() {
  return NeuralApiCapabilityCaller("neural-api.sock");
}

boost::asio::awaitable<CapabilityResult> NeuralApiCapabilityCaller::call(std::string,
                                                                         boost::json::value) const {
  co_return SporeError(SporeError::CapabilityCall{"not built yet"});
}

DirectFerroxCaller::DirectFerroxCaller(std::string endpoint) : endpoint_(std::move(endpoint)) {}

boost::asio::awaitable<CapabilityResult> DirectFerroxCaller::call(std::string,
                                                                  boost::json::value) const {
  co_return SporeError(SporeError::CapabilityCall{"not built yet"});
}

core::secure_channel::AtomicClient client_for_endpoint(std::string_view endpoint) {
  return core::secure_channel::AtomicClient::unix(std::string(endpoint));
}

}  // namespace halvex::spore
