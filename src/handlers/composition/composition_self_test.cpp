/*
 * Builds the self-test reply in one go, with no co_await of its own: the vantle count comes from
 * the lifecycle manager at the moment of the call, and the other members are fixed in the build.
 */
#include "handlers/composition/composition_self_test.hpp"

#include <boost/json/object.hpp>

#include <cstdint>

namespace halvex::composition_handlers {

boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_self_test(
    const CompositionHandlers& handlers, boost::json::value /*params*/) {
  const std::uint64_t vantles = handlers.lifecycle.list_vantles().size();
  co_return boost::json::value(boost::json::object{
      {"capability_registry", "available"},
      {"ipc", "json-rpc"},
      {"ok", true},
      {"role", "orchestrator"},
      {"routes_loaded", true},
      {"vantles_registered", vantles},
      {"version", kCurrentVersion},
  });
}

}  // namespace halvex::composition_handlers
