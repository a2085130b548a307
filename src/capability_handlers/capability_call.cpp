/*
 * Answers every capability call with an error outcome, without looking at the handlers or the JSON
 * value and without awaiting anything.
 */
#include "capability_handlers/capability_call.hpp"

namespace halvex::capability_handlers {

boost::asio::awaitable<CapabilityCallOutcome> handle_capability_call(const CapabilityHandlers&,
                                                                     boost::json::value) {
  co_return CapabilityCallOutcome{types::ErrorChain::because("capability calls are not available"),
                                  std::nullopt};
}

}  // namespace halvex::capability_handlers
