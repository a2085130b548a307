/*
 * Builds a fresh object from constants on each call, so a caller may change or move its copy
 * freely.
 */
#include "handlers/identity/identity.hpp"

#include "base/version.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace halvex::identity_handlers {

namespace bj = boost::json;

bj::value handle_identity_get() {
  bj::object identity;
  // Boost.JSON objects keep insertion order, so setting the keys alphabetically is what sorts the
  // members of the answer.
  identity["capabilities"] =
      bj::array{"orchestration", "composition", "graph", "topology", "lifecycle", "signal"};
  identity["is_orchestrator"] = true;
  identity["role"] = "orchestrator";
  identity["transport"] = bj::array{"uds", "tcp", "http"};
  identity["vantle"] = "halvex";
  // The published protocol version, the same text the deployment results carry.
  identity["version"] = base::kProgramVersion;
  return identity;
}

}  // namespace halvex::identity_handlers
