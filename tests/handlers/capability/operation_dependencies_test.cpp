/*
 * Checks which edges infer_operation_dependencies draws between a capability's operations. The
 * capability picks a fixed set of edges, and an edge is given when some operation ends in its
 * "from" text and some operation ends in its "to" text. A single table holds the inputs with the
 * expected edges as JSON.
 */
#include "handlers/capability/operation_dependencies.hpp"

#include "base/json/read.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::capability_handlers {
namespace {

TEST(OperationDependencies, EdgesWhoseTwoEndingsTheOperationsOffer) {
  struct Case {
    const char* capability;
    std::vector<std::string> operations;
    const char* edges;
  };
  // Edges come in the capability's own order, not that of the operations: session.merge precedes
  // node.add in the dag case. "generate_keypair" does not end in "generate_key", so it gives
  // nothing. Repeated operations do not repeat an edge, and an unlisted or differently cased
  // capability has none.
  const std::vector<Case> cases = {
      {"crypto",
       {"crypto.generate_key", "crypto.sign", "crypto.encrypt"},
       R"([{"from": "generate_key", "to": "sign"}, {"from": "generate_key", "to": "encrypt"}])"},
      {"crypto",
       {"crypto.generate_key", "crypto.sign"},
       R"([{"from": "generate_key", "to": "sign"}])"},
      // Endings need no separator before them, and the two may stand in either order.
      {"crypto",
       {"crypto.design", "crypto.generate_key"},
       R"([{"from": "generate_key", "to": "sign"}])"},
      {"crypto", {"crypto.generate_keypair", "crypto.sign", "crypto.encrypt"}, "[]"},
      {"compute",
       {"compute.compile", "compute.dispatch", "compute.status"},
       R"([{"from": "compile", "to": "dispatch"}, {"from": "dispatch", "to": "status"}])"},
      {"compute",
       {"compute.dispatch", "compute.status"},
       R"([{"from": "dispatch", "to": "status"}])"},
      {"compute", {"compute.dispatch.submit", "compute.dispatch.status"}, "[]"},
      {"dag",
       {"dag.session.create", "dag.node.add"},
       R"([{"from": "session.create", "to": "node.add"}])"},
      {"dag",
       {"dag.session.merge", "dag.session.create", "dag.node.add"},
       R"([{"from": "session.create", "to": "session.merge"},
           {"from": "session.create", "to": "node.add"}])"},
      {"crypto",
       {"crypto.sign", "crypto.sign", "crypto.generate_key", "crypto.generate_key"},
       R"([{"from": "generate_key", "to": "sign"}])"},
      {"Crypto", {"crypto.generate_key", "crypto.sign"}, "[]"},
      {"security", {"security.generate_key", "security.sign"}, "[]"},
      {"", {"generate_key", "sign"}, "[]"},
      {"crypto", {}, "[]"},
      {"dag", {}, "[]"},
      {"compute", {}, "[]"},
  };
  for (const auto& c : cases) {
    // The edges are gathered into one JSON array, so a missing, extra or reordered edge fails the
    // comparison.
    const auto edges = infer_operation_dependencies(c.capability, c.operations);
    const boost::json::array got(edges.begin(), edges.end());
    EXPECT_EQ(boost::json::value(got), json::read(c.edges).value())
        << c.capability << " " << ::testing::PrintToString(c.operations) << " gave "
        << boost::json::serialize(got);
  }
}

}  // namespace
}  // namespace halvex::capability_handlers
