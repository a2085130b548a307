/*
 * Binds both method names to one coroutine that drops its arguments and wraps the fixed identity
 * object as a successful result, so a call under either name gets the same answer.
 */
#include "handlers/identity/routes.hpp"

#include "handlers/identity/identity.hpp"

namespace halvex::identity_handlers {

namespace {

namespace bj = boost::json;

// The answer is fixed; params are ignored.
boost::asio::awaitable<base::Result<bj::value>> identity_get(const handlers::Stateless&,
                                                             bj::value) {
  co_return handle_identity_get();
}

}  // namespace

std::vector<handlers::RouteRow<handlers::Stateless>> routes() {
  return {
      {{"identity.get", "identity"},
       "Returns who this vantle is: name, role, version, capabilities and transports.",
       "handlers/identity/identity.cpp",
       &identity_get},
  };
}

}  // namespace halvex::identity_handlers
