/*
 * Checks how a composition start request is judged, when it goes on to run a graph, and which boot
 * order is reported. A fixture holds the handlers; its helpers put vantles into the lifecycle
 * manager and drive the start handler on an io_context, flattening success and failure into one
 * string. Table rows therefore compare whole answers as text, so member order and wording are part
 * of what is checked. The boot order answers also depend on an environment variable, which a scope
 * guard sets for one row and puts back before the next.
 */
#include "handlers/composition/composition_start.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::composition_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

class CompositionStart : public ::testing::Test {
 protected:
  CompositionStart() { handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1"); }

  // A vantle of one capability, active or (when not) left incubating.
  void place(const std::string& name, const std::string& capability, bool active) {
    // The node carries the single capability by which the vantle can count towards a composition.
    // It is moved into the registration below, so it has to be complete before that call.
    neural_graph::GraphNode node;
    node.id = name;
    node.capabilities = {capability};
    handlers_.lifecycle.register_vantle(name, "/nonexistent/halvex-test.sock", std::nullopt,
                                        std::move(node));
    // Registration alone leaves the vantle incubating. The nest_degraded rows rely on that:
    // corlath registered but not active is reported as nest=degraded, not as nest=unavailable.
    if (!active) return;
    handlers_.lifecycle.vantles()->write([&](auto& map) {
      // at() finds an entry and does not create one, so this step has to come after
      // register_vantle.
      map.at(name).state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    });
  }

  // The answer's JSON text, or "error: " and the failure's message.
  std::string start(const std::string& params) {
    // A new io_context for each call keeps one run independent of the one before it.
    boost::asio::io_context io;
    // Empty text stands for a request without params and becomes JSON null. It is split off here
    // because bj::parse throws on empty input.
    const auto answer = test_support::run(
        io, handle_composition_start(handlers_, params.empty() ? bj::value() : bj::parse(params)));
    return answer ? bj::serialize(*answer) : "error: " + answer.error().message();
  }

  CompositionHandlers handlers_;
};

// One active vantle with crypto.sign is enough for the tower to count as up, although its boot
// order names three. Nucleus waits for tower, nest and node, and lists those it lacks in that
// order: with the tower up, corlath incubating and no node, blocked_by holds nest=degraded and
// then node=unavailable.
TEST_F(CompositionStart, JudgesPrerequisitesFromTheCompositionHealth) {
  struct Case {
    bool tower_ok;
    bool nest_degraded;
    std::string params;
    std::string expected;
  };
  // Rows whose text has a closing parenthesis directly before a quote use the raw string delimiter
  // j, because a plain raw string would end at that point.
  const std::vector<Case> cases = {
      // The tower needs nothing, even with nothing running.
      {false, false, R"({"composition":"tower"})",
       R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
       R"("graph":"tower_atomic_bootstrap",)"
       R"("message":"Composition tower ready — deploy graph 'tower_atomic_bootstrap'","ready":true})"},
      {true, false, R"({"name":"node"})",
       R"({"boot_order":["ferrox","lyrion","dravik","grubwick","ombrel","kestrum"],)"
       R"("composition":"node","graph":"node_atomic_compute",)"
       R"("message":"Composition node ready — deploy graph 'node_atomic_compute'","ready":true})"},
      // "composition" that is no text gives way to "name".
      {true, false, R"({"composition":5,"name":"nest"})",
       R"({"boot_order":["ferrox","lyrion","dravik","corlath","zelphin","turvex","quenmar",)"
       R"("vimble"],"composition":"nest","graph":"nest_deploy",)"
       R"("message":"Composition nest ready — deploy graph 'nest_deploy'","ready":true})"},
      {false, false, R"({"composition":"node"})",
       R"({"blocked_by":["tower=unavailable"],"composition":"node","graph":"node_atomic_compute",)"
       R"j("message":"Cannot start node: prerequisites not met (tower=unavailable)","ready":false})j"},
      {true, true, R"({"composition":"nucleus"})",
       R"({"blocked_by":["nest=degraded","node=unavailable"],"composition":"nucleus",)"
       R"("graph":"nucleus_complete","message":"Cannot start nucleus: prerequisites not met )"
       R"j((nest=degraded, node=unavailable)","ready":false})j"},
      {false, false, R"({"composition":"nucleus"})",
       R"({"blocked_by":["tower=unavailable","nest=unavailable","node=unavailable"],)"
       R"("composition":"nucleus","graph":"nucleus_complete","message":"Cannot start nucleus: )"
       R"j(prerequisites not met (tower=unavailable, nest=unavailable, node=unavailable)",)j"
       R"("ready":false})"},
      // Names are matched exactly.
      {true, false, R"({"composition":"Tower"})",
       R"({"available":["tower","nest","node","nucleus"],"error":"Unknown composition: Tower"})"},
      {false, false, "", "error: Missing parameters"},
      {false, false, R"(["tower"])",
       "error: Missing 'composition' parameter (tower|nest|node|nucleus)"},
      {false, false, R"({"composition":null,"name":7})",
       "error: Missing 'composition' parameter (tower|nest|node|nucleus)"},
  };
  for (const Case& c : cases) {
    // A fresh manager for each row, or vantles would carry over: the ferrox of the second row
    // would make the tower available in the fourth, which expects tower=unavailable.
    handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
    if (c.tower_ok) place("ferrox", "crypto.sign", true);
    if (c.nest_degraded) place("corlath", "storage.put", false);
    EXPECT_EQ(start(c.params), c.expected) << c.params;
  }
}

// No vantle is placed in this test, so tower, which has no prerequisites, can be ready while node
// is blocked. The same execute flag is thus tried on both sides of the judgement.
TEST_F(CompositionStart, RunsTheGraphOnlyWhenAskedAndReady) {
  std::vector<std::string> runs;
  // This lambda is a coroutine and reaches runs through its closure, so the closure must outlive
  // the run. It does: handlers_ keeps it, and start returns only with the answer in hand.
  handlers_.execute_graph =
      [&runs](bj::value params) -> boost::asio::awaitable<base::Result<bj::value>> {
    runs.push_back(bj::serialize(params));
    // at() and as_object() throw unless the handler passes a params object, so the first row also
    // shows that a request without params reaches the graph with an empty object.
    if (params.at("params").as_object().contains("fail")) {
      // The failure has to come back with its message unchanged: start puts only its own "error: "
      // in front of it.
      co_return base::ErrorChain::because("Graph not found: x");
    }
    co_return bj::parse(R"({"execution_id":"run-1"})");
  };
  // What a ready tower answers when nothing is run. The three rows with execute as text, number or
  // false share it, which shows that a flag of the wrong type is ignored and is no error.
  const std::string tower_ready =
      R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
      R"("graph":"tower_atomic_bootstrap",)"
      R"("message":"Composition tower ready — deploy graph 'tower_atomic_bootstrap'","ready":true})";
  struct Case {
    std::string params;
    std::string expected;
    std::string run;  // the params graph execution got; empty: it did not run
  };
  const std::vector<Case> cases = {
      {R"({"composition":"tower","execute":true})", R"({"execution_id":"run-1"})",
       R"({"graph_id":"tower_atomic_bootstrap","params":{}})"},
      {R"({"composition":"tower","execute":true,"params":{"a":[1]}})",
       R"({"execution_id":"run-1"})",
       R"({"graph_id":"tower_atomic_bootstrap","params":{"a":[1]}})"},
      {R"({"composition":"tower","execute":true,"params":{"fail":1}})", "error: Graph not found: x",
       R"({"graph_id":"tower_atomic_bootstrap","params":{"fail":1}})"},
      // Only the boolean true runs it.
      {R"({"composition":"tower","execute":"true"})", tower_ready, ""},
      {R"({"composition":"tower","execute":1})", tower_ready, ""},
      {R"({"composition":"tower","execute":false})", tower_ready, ""},
      // Not ready, unknown or failed: the judgement is the answer.
      {R"({"composition":"node","execute":true})",
       R"({"blocked_by":["tower=unavailable"],"composition":"node","graph":"node_atomic_compute",)"
       R"j("message":"Cannot start node: prerequisites not met (tower=unavailable)","ready":false})j",
       ""},
      {R"({"composition":"mesh","execute":true})",
       R"({"available":["tower","nest","node","nucleus"],"error":"Unknown composition: mesh"})",
       ""},
      {R"({"execute":true})", "error: Missing 'composition' parameter (tower|nest|node|nucleus)",
       ""},
  };
  for (const Case& c : cases) {
    // The recorder outlives a row, so it is emptied first; otherwise the run of an earlier row
    // would be counted for this one.
    runs.clear();
    EXPECT_EQ(start(c.params), c.expected) << c.params;
    // Comparing the whole list checks the number of runs as well: a graph started twice for one
    // request would give two entries and fail.
    EXPECT_EQ(runs, c.run.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.run})
        << c.params;
  }
}

// The orders build on each other. Node is the tower's three plus three more, nest is the tower's
// three plus five, and nucleus is 3 + 3 + 5 + 1 = 12, with node's part before nest's and wistrel
// last. A name that is not known exactly, such as Nest with a capital, gives an empty list.
TEST(CompositionBootOrder, ListsEachCompositionFromTheTowerUp) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"tower", {"ferrox", "lyrion", "dravik"}},
      {"node", {"ferrox", "lyrion", "dravik", "grubwick", "ombrel", "kestrum"}},
      {"nest", {"ferrox", "lyrion", "dravik", "corlath", "zelphin", "turvex", "quenmar", "vimble"}},
      {"nucleus",
       {"ferrox", "lyrion", "dravik", "grubwick", "ombrel", "kestrum", "corlath", "zelphin",
        "turvex", "quenmar", "vimble", "wistrel"}},
      {"Nest", {}},
      {"", {}},
      {"mesh", {}},
  };
  for (const auto& [composition, order] : cases) {
    EXPECT_EQ(composition_boot_order(composition), order) << composition;
  }
}

// Sets HALVEX_ECOSYSTEM_MANIFEST_PATH for one scope and restores what was there.
class ManifestPathForTest {
 public:
  explicit ManifestPathForTest(const std::optional<std::string>& value) {
    // The old value is copied into a string before anything changes, since a later setenv or
    // unsetenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(kName)) old_ = old;
    // No value means the variable is absent, which is not the same as being set to empty text.
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~ManifestPathForTest() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // A copy would restore the variable a second time, possibly after another guard had set it, so
  // copying is ruled out.
  ManifestPathForTest(const ManifestPathForTest&) = delete;
  ManifestPathForTest& operator=(const ManifestPathForTest&) = delete;

 private:
  static constexpr const char* kName = "HALVEX_ECOSYSTEM_MANIFEST_PATH";
  // Empty when the variable was not set before; the destructor then removes it again.
  std::optional<std::string> old_;
};

TEST(CompositionBootOrder, AnswersTheFixedOrderWithTheManifestAsItsSource) {
  test_support::TempDir dir;
  // The sequence is empty on purpose: the answer still lists the tower's three vantles, so the
  // file decides the reported source and not the order.
  std::ofstream(dir.file("with.toml")) << "# comment\n[boot_order]\nsequence = []\n";
  // Here boot_order is a key inside another table, not a table of its own, and the source stays
  // static_bootstrap.
  std::ofstream(dir.file("without.toml")) << "[gate]\nboot_order = 1\n";
  // The table header is present, but the bytes after it are not valid UTF-8. The file then counts
  // for as little as a missing one.
  std::ofstream(dir.file("binary.toml")) << "[boot_order]\n\xff\xfe\n";
  const std::string nucleus =
      R"(["ferrox","lyrion","dravik","grubwick","ombrel","kestrum","corlath","zelphin",)"
      R"("turvex","quenmar","vimble","wistrel"])";
  struct Case {
    std::optional<std::string> manifest;
    std::string params;
    std::string expected;
  };
  // Unlike a start request, one without a usable name is no error here: null and an array both
  // fall back to nucleus. An unknown composition is answered with an empty order, and composition
  // wins over name when both are text.
  const std::vector<Case> cases = {
      {std::nullopt, "",
       R"({"boot_order":)" + nucleus +
           R"(,"composition":"nucleus","source":"static_bootstrap","strategy":"sequential"})"},
      {std::nullopt, R"({"name":"tower"})",
       R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
       R"("source":"static_bootstrap","strategy":"sequential"})"},
      {std::nullopt, R"([1])",
       R"({"boot_order":)" + nucleus +
           R"(,"composition":"nucleus","source":"static_bootstrap","strategy":"sequential"})"},
      {dir.file("with.toml"), R"({"composition":"mesh","name":"tower"})",
       R"({"boot_order":[],"composition":"mesh","source":"drovane","strategy":"sequential"})"},
      {dir.file("with.toml"), R"({"composition":"tower"})",
       R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
       R"("source":"drovane","strategy":"sequential"})"},
      {dir.file("without.toml"), R"({"composition":"tower"})",
       R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
       R"("source":"static_bootstrap","strategy":"sequential"})"},
      {dir.file("binary.toml"), R"({"composition":"tower"})",
       R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
       R"("source":"static_bootstrap","strategy":"sequential"})"},
      {dir.file("missing.toml"), R"({"composition":"tower"})",
       R"({"boot_order":["ferrox","lyrion","dravik"],"composition":"tower",)"
       R"("source":"static_bootstrap","strategy":"sequential"})"},
  };
  const CompositionHandlers handlers;
  for (const Case& c : cases) {
    // Made before the handler runs and destroyed at the end of the iteration, so the variable is
    // restored even when the assertion below leaves the test early.
    const ManifestPathForTest manifest(c.manifest);
    boost::asio::io_context io;
    const auto answer =
        test_support::run(io, handle_composition_boot_order(
                                  handlers, c.params.empty() ? bj::value() : bj::parse(c.params)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(bj::serialize(*answer), c.expected) << c.manifest.value_or("unset") << c.params;
  }
}

}  // namespace
}  // namespace halvex::composition_handlers
