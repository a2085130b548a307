#pragma once

// What the router tells of its learned routing: the weight store's health and the training rows
// recorded for routed calls.

#include "routing/neural_router/router.hpp"

#include <boost/json/value.hpp>

namespace halvex::capability_handlers {

// "neural_api.weight_health": the weight store's records and summary, whether it is kept in a
// file, the learned selection's counts, the perceptron and the number of training rows. Never
// fails.
boost::json::value weight_health(const neural_router::NeuralRouter& router);

// "neural_api.training_data": the buffered rows of every loop, handed out once.
boost::json::value training_data(neural_router::NeuralRouter& router);

}  // namespace halvex::capability_handlers
