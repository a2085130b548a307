#include "handlers/capability/capability_call.hpp"

#include <utility>

namespace halvex::capability_handlers {

boost::asio::awaitable<capability_call::CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params) {
  co_return co_await capability_call::call_capability(handlers.pipeline, std::move(params));
}

}  // namespace halvex::capability_handlers
