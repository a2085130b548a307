#include "servers/api/handlers/readiness.hpp"

#include "base/version.hpp"
#include "servers/api/handlers/health.hpp"

#include <string_view>

namespace halvex::api {
namespace {

constexpr std::string_view kReadinessVersion = base::kProgramVersion;

}  // namespace

boost::asio::awaitable<HttpResponse> readiness_handler(RouteCall call) {
  const bool standalone = call.state->config.standalone_mode;
  bool ready = standalone;
  if (!standalone) {
    // A supervisor asks whether there is anything to serve: one vantle found is enough, and a
    // discovery that fails finds none. The reply waits as long as the discovery does.
    auto discovering = call.state->discovery->discover_all();
    auto discovered = co_await std::move(discovering);
    ready = discovered && !discovered->empty();
  }
  const HealthResponse record{ready ? "ready" : "not_ready", std::string(kReadinessVersion),
                              standalone ? HealthMode::Standalone : HealthMode::Live, std::nullopt,
                              health_timestamp_now()};
  co_return health_reply_into_response(record);
}

}  // namespace halvex::api
