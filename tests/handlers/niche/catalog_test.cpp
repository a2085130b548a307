/*
 * Pins down the built-in list of deployable niche templates: its size and order, the exact JSON
 * text of four entries, and the lookup from a template id to the id of its graph.
 * niche_templates_json supplies the listing, template_of picks one entry out of it by id, and
 * niche_graph_id is checked both against the listed entries and against ids that must not match.
 * The tests share no state, and those that need the listing ask for it again.
 */
#include "handlers/niche/catalog.hpp"

#include "base/json/write.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvex::niche_handlers {
namespace {

namespace bj = boost::json;

// Linear search by id. The returned reference points into the listing, so the caller has to keep
// the array alive while using it.
const bj::object& template_of(const bj::array& listing, std::string_view id) {
  for (const auto& entry : listing) {
    if (entry.at("id").as_string() == id) return entry.as_object();
  }
  // Throwing makes a mistyped or removed id fail the test by name, as there is no entry a
  // reference could be returned to.
  throw std::out_of_range(std::string(id));
}

TEST(NicheCatalog, ListsEveryTemplateOnceInCatalogOrder) {
  const bj::array listing = niche_templates_json();
  // ASSERT rather than EXPECT: front() and back() below need a non-empty array.
  ASSERT_EQ(listing.size(), 23u);
  EXPECT_EQ(listing.front().at("id"), "nucleus");
  EXPECT_EQ(listing.back().at("id"), "trisko");
  std::set<std::string> ids;
  for (const auto& entry : listing) {
    const std::string id(entry.at("id").as_string());
    // insert().second is false when the id is already in the set, which is how a duplicate shows
    // up.
    EXPECT_TRUE(ids.insert(id).second) << id;
    // Every listed template deploys the graph it lists.
    EXPECT_EQ(niche_graph_id(id), std::string_view(entry.at("graph_id").as_string())) << id;
  }
}

// The written text: key order, unset members left out, a float default keeping its ".0", and the
// UTF-8 of the descriptions byte for byte.
TEST(NicheCatalog, TemplatesAreWrittenExactly) {
  const bj::array listing = niche_templates_json();
  const struct {
    std::string_view id;
    std::string_view text;
  } cases[] = {
      {"nucleus",
       R"j({"category":"infrastructure","description":"Complete halvex infrastructure (Tower + )j"
       R"j(Node + Nest)","graph_id":"nucleus_simple","id":"nucleus","name":"VEZERAR",)j"
       R"j("parameters":[],"required_resources":{"cpu_cores":4,"gpu_count":null,)j"
       R"j("memory_mb":8192,"storage_gb":50}})j"},
      {"game-engine-tick",
       "{\"category\":\"continuous\",\"description\":\"60 Hz continuous game loop (input "
       "\xE2\x86\x92 logic \xE2\x86\x92 physics \xE2\x86\x92 scene \xE2\x86\x92 render)\","
       "\"graph_id\":\"game_engine_tick\",\"id\":\"game-engine-tick\",\"name\":\"Game Engine "
       "Tick Loop\",\"parameters\":[{\"default\":60.0,\"name\":\"TARGET_HZ\",\"type\":\"float\"},"
       "{\"default\":true,\"name\":\"VSYNC\",\"type\":\"boolean\"}],\"required_resources\":"
       "{\"cpu_cores\":4,\"gpu_count\":1,\"memory_mb\":4096,\"storage_gb\":0}}"},
      {"livespore",
       R"j({"category":"deployment","description":"Portable deployment on removable media",)j"
       R"j("graph_id":"livespore_create","id":"livespore","name":"LiveSpore","parameters":[)j"
       R"j({"name":"SPORE_TARGET","required":true,"type":"path"},)j"
       R"j({"name":"LINEAGE_MODE","type":"enum","values":["genesis","sibling"]}],)j"
       R"j("required_resources":{"cpu_cores":1,"gpu_count":null,"memory_mb":512,"storage_gb":1}})j"},
      {"wendrake",
       R"j({"category":"provenance","description":"Emergent version control: DAG provenance + )j"
       R"j(linear history + attribution tracking","graph_id":"wendrake_commit","id":"wendrake",)j"
       R"j("name":"wendrake","parameters":[{"description":"Provenance session to commit",)j"
       R"j("name":"SESSION_ID","required":true,"type":"string"},{"description":"Agent DID for )j"
       R"j(signing","name":"AGENT_DID","required":false,"type":"string"}],)j"
       R"j("required_resources":{"cpu_cores":2,"gpu_count":null,"memory_mb":4096,)j"
       R"j("storage_gb":10}})j"},
  };
  // Optional parameter members vanish when unset, yet an unset gpu_count is written as null:
  // livespore's SPORE_TARGET has no "default" key, while its resources still say "gpu_count":null.
  for (const auto& c : cases) {
    EXPECT_EQ(halvex::json::to_text(template_of(listing, c.id)), c.text) << c.id;
  }
  EXPECT_EQ(template_of(listing, "ecology-pipeline").at("description"),
            "Multi-spring ecology pipeline (morvale ET\xE2\x82\x80 \xE2\x86\x92 pellund "
            "diversity \xE2\x86\x92 trisko spectral)");
  // Stays valid because it refers into the listing held by this test.
  const auto& surgical = template_of(listing, "surgical-vr").at("required_resources");
  EXPECT_EQ(surgical.at("gpu_count"), 1);
  EXPECT_EQ(surgical.at("memory_mb"), 16384);
}

TEST(NicheCatalog, GraphIdLookupTakesTheWholeIdAsItIs) {
  const struct {
    std::string_view id;
    // nullopt stands for an id that is no template. The rejected ids differ from real ones by
    // case, by a trailing space, by being only a prefix, or by being a graph id instead of a
    // template id.
    std::optional<std::string_view> graph;
  } cases[] = {
      {"wendrake", "wendrake_commit"},
      {"tower-atomic", "tower_atomic_bootstrap"},
      {"trisko", "trisko_deploy"},
      {"Nucleus", std::nullopt},
      {"nucleus ", std::nullopt},
      {"tower", std::nullopt},
      {"tower_atomic_bootstrap", std::nullopt},
      {"", std::nullopt},
  };
  // The quotes in the failure text make a trailing space or an empty id visible.
  for (const auto& c : cases) EXPECT_EQ(niche_graph_id(c.id), c.graph) << '"' << c.id << '"';
}

}  // namespace
}  // namespace halvex::niche_handlers
