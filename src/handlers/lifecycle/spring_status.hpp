#pragma once

// "halvex.spring_status": the 24 sibling vantles halvex knows by name, each with where its
// executable is on this host, its lifecycle state when it is managed and the capabilities of its
// deployment node; and the server's graph workloads and topology version. Reads only.

#include "base/error_chain.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string_view>

namespace halvex::lifecycle_handlers {

// The known siblings, in the order the report lists them.
extern const std::array<std::string_view, 24> kSpringVantles;

// Reads no params. Answers {"topology_version", "vantles": [{"binary_available", "binary_path",
// "capabilities", "display_name", "last_health_check", "name", "runtime_state"}, ...],
// "workload_count", "workloads_running"}; "last_health_check" is the time of the request for an
// active vantle, else null. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_spring_status(
    const LifecycleHandlers& handlers, boost::json::value params);

}  // namespace halvex::lifecycle_handlers
