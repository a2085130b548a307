#include "servers/api/router.hpp"

namespace halvex::api {

RouterHandle build_api_router(ApiState state) { return nullptr; }

}  // namespace halvex::api
