#pragma once

// build_launch_args on a given profile set instead of the built-in one, so that conventions the
// built-in document does not use can be exercised.

#include "graph/neural_executor/launch_command.hpp"
#include "graph/neural_executor/launch_profiles.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvex::neural_executor::internal {

boost::asio::awaitable<void> append_launch_args(const LaunchProfileSet& profiles,
                                                VantleCommand& command, std::string vantle,
                                                std::string socket_path, std::string family_id,
                                                const LaunchContext& context);

}  // namespace halvex::neural_executor::internal
