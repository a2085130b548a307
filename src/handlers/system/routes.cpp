/*
 * Ties the two host-reading methods to small coroutine wrappers, which give plain functions the
 * signature a route row needs and use no handler state.
 */
#include "handlers/system/routes.hpp"

#include "handlers/system/compute_inventory.hpp"
#include "handlers/system/system_load.hpp"

namespace halvex::system {

namespace {

namespace bj = boost::json;

// Both read the host itself and ignore their params.
boost::asio::awaitable<base::Result<bj::value>> system_compute(const handlers::Stateless&,
                                                               bj::value) {
  // Nothing is awaited, so the host is read on the calling task; the default root "/" applies, as
  // no other is passed.
  co_return handle_system_compute();
}

boost::asio::awaitable<base::Result<bj::value>> system_load(const handlers::Stateless&, bj::value) {
  co_return handle_system_load();
}

}  // namespace

std::vector<handlers::RouteRow<handlers::Stateless>> routes() {
  return {
      {{"system.compute"},
       "Returns this host's GPUs, memory and CPU cores.",
       "handlers/system/compute_inventory.cpp",
       &system_compute},
      {{"system.load"},
       "Returns the one-minute load average per processor, capped at 1.",
       "handlers/system/system_load.cpp",
       &system_load},
  };
}

}  // namespace halvex::system
