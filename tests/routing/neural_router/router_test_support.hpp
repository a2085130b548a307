#pragma once

// Helpers the router's test files share: a router on an in-memory weight store, running a task to
// its end, and parsing the JSON a test writes inline.

#include "base/json/read.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace halvex::neural_router::router_testing {

inline constexpr const char* kRegistryLog = "halvex_atomic_deploy::neural_router::registry";

// A router without a routing perceptron, as a server started without learned routing has.
inline std::shared_ptr<NeuralRouter> make_router() {
  return NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                              std::nullopt);
}

// A router whose selections are scored by a routing perceptron.
inline std::shared_ptr<NeuralRouter> make_learning_router() {
  return NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                              learned_routing::RoutingPerceptron());
}

// Turns a task without a result into one with a result, for the runners that want one.
inline boost::asio::awaitable<bool> completed(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Runs `task` to its end on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return test_support::run(io, std::move(task));
}
inline void run(boost::asio::awaitable<void> task) { run(completed(std::move(task))); }

inline boost::json::value parse(std::string_view text) { return json::read(text).value(); }

}  // namespace halvex::neural_router::router_testing
