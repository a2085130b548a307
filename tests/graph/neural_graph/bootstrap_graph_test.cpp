/*
 * Checks the built-in bootstrap graph, first as parsed data and then as a source of capability
 * translations. Each test parses the embedded TOML text again through `bootstrap_graph`, so no
 * graph is shared between tests. The earlier tests pin the header, the node order, the absence of
 * cycles and selected node contents. The last one turns the graph into its declaring form, loads
 * it in a coroutine on a local io_context, and reads the results from a translation registry and
 * from a router that records what it is told. Changing the embedded text means changing the counts
 * here too.
 */
#include "graph/neural_graph/bootstrap_graph.hpp"

#include "core/socket_discovery/capability_domains.hpp"
#include "graph/neural_graph/declarations.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "routing/capability_translation/graph_translations.hpp"
#include "support/env_scope.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace halvex::neural_graph {
namespace {

// A parse error is recorded without ending the test, because the fatal assertions of GoogleTest
// need a function returning void. The caller then goes on with an empty graph, on which
// `node_named` throws.
Graph bootstrap_graph() {
  auto graph = parse_neural_graph_toml(builtin_bootstrap_graph_toml());
  if (!graph) ADD_FAILURE() << graph.error().full();
  return graph ? *graph : Graph{};
}

// The reference points into `graph`, so callers keep the graph in a local variable. Passing the
// result of `bootstrap_graph()` directly would leave it dangling.
const GraphNode& node_named(const Graph& graph, std::string_view id) {
  for (const GraphNode& node : graph.nodes) {
    if (node.id == id) return node;
  }
  throw std::out_of_range(std::string(id));
}

TEST(BootstrapGraph, HeaderAndDefaults) {
  const Graph graph = bootstrap_graph();
  EXPECT_EQ(graph.id, "tower_atomic_bootstrap");
  EXPECT_EQ(graph.version, "0.0.0");
  EXPECT_EQ(graph.description, "Genesis: Create Roduv Ozuvuz (ecosystem security foundation)");
  EXPECT_EQ(graph.coordination, "Sequential");
  EXPECT_EQ(graph.genetics_tier, GeneticsTier::mito_beacon);
  EXPECT_FALSE(graph.composition_model);
  EXPECT_TRUE(graph.env.empty());
  EXPECT_EQ(graph.config, GraphConfig{});
}

TEST(BootstrapGraph, ElevenNodesInOrderWithoutCycles) {
  const Graph graph = bootstrap_graph();
  std::vector<std::string> ids;
  std::vector<std::size_t> translations;
  for (const GraphNode& node : graph.nodes) {
    ids.push_back(node.id);
    // A node without the table counts as 0, which is what the last four nodes give in the expected
    // list.
    translations.push_back(node.capabilities_provided ? node.capabilities_provided->size() : 0);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"germinate_ferrox", "germinate_lyrion", "germinate_kellisar",
                                      "register_vimble", "register_grubwick", "register_kestrum",
                                      "register_ombrel", "init_sovereign_onion", "init_beacon_mesh",
                                      "announce_relay", "validate_tower"}));
  EXPECT_EQ(translations, (std::vector<std::size_t>{83, 22, 7, 8, 8, 28, 7, 0, 0, 0, 0}));

  // Every dependency names a node, and peeling nodes whose dependencies are done empties the
  // graph: no cycle.
  std::set<std::string> done;
  bool progressed = true;
  // A pass that finishes no node leaves `progressed` false and ends the loop. Nodes on a cycle, or
  // behind one, are then missing from `done`, and the size check after the loop fails.
  while (progressed && done.size() < graph.nodes.size()) {
    progressed = false;
    for (const GraphNode& node : graph.nodes) {
      if (done.contains(node.id)) continue;
      bool ready = true;
      for (const std::string& dependency : node.depends_on) {
        EXPECT_TRUE(std::find(ids.begin(), ids.end(), dependency) != ids.end()) << dependency;
        ready = ready && done.contains(dependency);
      }
      // Nodes already in `done` were skipped above, so this insert succeeds each time and cannot
      // set `progressed` back to false. A node finished here also counts for nodes later in the
      // same pass.
      if (ready) progressed = done.insert(node.id).second;
    }
  }
  EXPECT_EQ(done.size(), graph.nodes.size());
  EXPECT_EQ(
      node_named(graph, "validate_tower").depends_on,
      (std::vector<std::string>{"germinate_ferrox", "germinate_lyrion", "init_sovereign_onion"}));
}

TEST(BootstrapGraph, NodeContents) {
  const Graph graph = bootstrap_graph();
  const GraphNode& ferrox = node_named(graph, "germinate_ferrox");
  EXPECT_EQ(ferrox.capabilities_provided->at("crypto.encrypt"), "crypto.chacha20_poly1305_encrypt");
  EXPECT_EQ(ferrox.capabilities_provided->at("sha256"), "crypto.sha256");
  EXPECT_EQ(ferrox.capabilities_provided->at("derive_secrets"), "tls.derive_secrets");
  EXPECT_EQ(ferrox.capabilities_provided->at("genetic.mix_entropy"), "genetic.mix_entropy");
  EXPECT_EQ(ferrox.parameter_mappings,
            (std::map<std::string, StringMap>{
                {"crypto.ecdh_derive",
                 {{"private_key", "our_secret"}, {"public_key", "their_public"}}}}));
  EXPECT_EQ(ferrox.vantle, (VantleSelector{"security", std::nullopt}));
  EXPECT_EQ(ferrox.constraints, (Constraints{30000, std::nullopt}));
  // Placeholders such as `${FAMILY_ID}` survive parsing as plain text. Comparing serialized text
  // also pins the order of the members, which comparing objects would not.
  EXPECT_EQ(boost::json::serialize(ferrox.operation->params),
            R"({"family_id":"${FAMILY_ID}","mode":"server"})");

  const GraphNode& lyrion = node_named(graph, "germinate_lyrion");
  EXPECT_EQ(lyrion.capabilities_provided->at("stun.discover"), "stun.get_public_address");
  EXPECT_EQ(lyrion.operation->environment->size(), 8u);
  EXPECT_EQ(lyrion.operation->environment->at("CRYPTO_PROVIDER_SOCKET"),
            "${XDG_RUNTIME_DIR}/vellix/ferrox-${FAMILY_ID}.sock");

  const GraphNode& mesh = node_named(graph, "init_beacon_mesh");
  EXPECT_EQ(mesh.operation->name, "rpc_call");
  // This node names its peer through the operation's target and has no `vantle` selector, as
  // checked below.
  EXPECT_EQ(mesh.operation->target, "lyrion");
  EXPECT_EQ(mesh.fallback, "skip");
  EXPECT_EQ(mesh.constraints, (Constraints{10000, std::nullopt}));
  EXPECT_EQ(boost::json::serialize(mesh.operation->params),
            R"({"method":"mesh.init","params":{"bootstrap_onions":[],"node_id":"${NODE_ID}"}})");
  EXPECT_FALSE(mesh.vantle);

  const GraphNode& tower = node_named(graph, "validate_tower");
  EXPECT_EQ(tower.operation->name, "health_check");
  EXPECT_EQ(*tower.lookup_param("timeout_seconds"), 10);
}

// Keeps each registration as a capability and vantle pair and drops the endpoint and the last
// argument. A vector, unlike a map, also counts repeated registrations.
class RecordingRouter : public capability_translation::CapabilityRouter {
 public:
  boost::asio::awaitable<void> register_capability(std::string capability, std::string vantle,
                                                   types::TransportEndpoint, std::string) override {
    categories.emplace_back(std::move(capability), std::move(vantle));
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> categories;
};

TEST(BootstrapGraph, TranslationsLandInTheRegistry) {
  test_env::EnvScope env;
  test_env::TempDir dir;
  // Set before the load so that socket settings from the shell running the tests do not reach it.
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  env.unset("FERROX_SOCKET");
  env.unset("LYRION_SOCKET");
  // Registrations are global to the process, so those left by earlier tests are dropped first.
  core::socket_discovery::capability_domains_testing::clear_registrations();

  capability_translation::GraphTranslationTarget target;
  target.family_id = "fam";
  target.registry = std::make_shared<capability_translation::SharedTranslationRegistry>();
  auto router = std::make_shared<RecordingRouter>();
  target.router = router;

  capability_translation::DeclaringGraph declared = declaring_graph(bootstrap_graph());
  ASSERT_EQ(declared.nodes.size(), 11u);
  // The declaring form still holds the placeholder, although `target` already carries a family id.
  EXPECT_EQ(declared.nodes[0].operation_params->at("family_id"), "${FAMILY_ID}");

  boost::asio::io_context io;
  // `co_spawn` only queues the coroutine, and `io.run()` then drives it to its end on this thread.
  // Calling `done.get()` before `run()` would block forever; called after it, `get()` rethrows
  // whatever the coroutine threw. `declared` is moved from here, so it is inspected earlier.
  auto done = boost::asio::co_spawn(
      io, capability_translation::load_translations_from_graph(target, std::move(declared)),
      boost::asio::use_future);
  io.run();
  done.get();

  target.registry->read([](const capability_translation::TranslationRegistry& registry) {
    // 163 is the sum of the per-node counts, 83 + 22 + 7 + 8 + 8 + 28 + 7, so no translation was
    // lost to a name declared by two nodes.
    EXPECT_EQ(registry.list_all().size(), 163u);
    const auto* encrypt = registry.find("crypto.encrypt");
    // A fatal assertion inside the lambda leaves only the lambda; the category count below is
    // still checked.
    ASSERT_NE(encrypt, nullptr);
    EXPECT_EQ(encrypt->method, "crypto.chacha20_poly1305_encrypt");
    ASSERT_NE(registry.find("stun.discover"), nullptr);
    EXPECT_EQ(registry.find("stun.discover")->method, "stun.get_public_address");
    EXPECT_EQ(registry.find("crypto.ecdh_derive")->param_mappings,
              (capability_translation::ParamMappings{{"private_key", "our_secret"},
                                                     {"public_key", "their_public"}}));
  });
  // The seven declaring nodes register their categories (the other four list none).
  EXPECT_EQ(router->categories.size(), 5u + 8 + 2 + 3 + 3 + 6 + 3);
}

}  // namespace
}  // namespace halvex::neural_graph
