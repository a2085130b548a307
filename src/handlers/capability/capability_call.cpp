#include "handlers/capability/capability_call.hpp"

#include <utility>

namespace halvex::capability_handlers {

boost::asio::awaitable<CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params) {
  co_return co_await call_capability(handlers.pipeline, std::move(params));
}

}  // namespace halvex::capability_handlers
