#include "handlers/announce/routes.hpp"

#include "handlers/announce/announce_handlers.hpp"

namespace halvex::announce_handlers {
namespace {

// Both names announce alike; the params come with what the text repeated inside them.
boost::asio::awaitable<base::Result<boost::json::value>> announce(const AnnounceHandlers& handlers,
                                                                  std::string,
                                                                  json::Document params) {
  return handle_vantle_announce(handlers, std::move(params));
}

}  // namespace

std::vector<handlers::RouteRow<AnnounceHandlers>> routes() {
  return {
      {.methods = {"vantle.announce", "neural_api.vantle_announce"},
       .summary = "Registers an announcing vantle, its capabilities, methods and routing weights.",
       .handler_file = "handlers/announce/announce.cpp",
       .record_handler = &announce},
  };
}

}  // namespace halvex::announce_handlers
