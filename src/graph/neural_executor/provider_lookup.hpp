#pragma once

// Where the vantle that provides a capability listens, as the run's graph environment says, for
// node handlers that talk to it directly instead of through the Neural API.

#include "graph/neural_executor/execution_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_executor {

// Reads two entries of the context's environment map (never the process environment), named
// after the capability upper-cased: "{CAP}_SOCKET", taken only when something exists at that
// path (any kind of file), then "{CAP}_ENDPOINT", taken as it stands. None when neither serves;
// the calling node decides what that means. Never fails; logs at debug level only.
boost::asio::awaitable<std::optional<std::string>> find_capability_provider(
    const ExecutionContext& context, std::string capability);

}  // namespace halvex::neural_executor
