#pragma once

// Helpers the server's test files share: the family the tests' servers belong to, a router for
// them, and turning a task without a result into one the runners accept.

#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace halvex::neural_api_server::server_testing {

inline constexpr const char* kFamily = "fam";

// A router of the tests' family whose selections a routing perceptron scores.
inline std::shared_ptr<neural_router::NeuralRouter> make_router() {
  return neural_router::NeuralRouter::create(kFamily,
                                             learned_routing::RoutingWeightStore::in_memory(),
                                             learned_routing::RoutingPerceptron());
}

// Gives a task without a result one, for the runners that want a value to hand back.
inline boost::asio::awaitable<bool> completed(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace halvex::neural_api_server::server_testing
