/*
 * Runs the two translation queries, the full listing and the lookup by provider, against a
 * registry held in memory and compares whole JSON answers. The fixture gives the handlers a router
 * and an empty registry. Tests fill that registry through translate and read it back through list
 * or discover, which run the handler on the fixture's io_context and hand back its result. Because
 * the registry is shared state inside the handlers, whatever is registered before a query shows in
 * its answer.
 */
#include "handlers/capability/translation_queries.hpp"

#include "base/json/read.hpp"
#include "handlers/capability/capability_test_support.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using test_support::run;

using handler_testing::parse;

class TranslationQueries : public ::testing::Test {
 protected:
  TranslationQueries() {
    handlers_.routing = {
        "fam",
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron()),
        std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  void translate(std::string_view semantic, std::string_view provider, std::string_view method) {
    handlers_.routing.translations->write(
        [&](capability_translation::TranslationRegistry& registry) {
          // The provider becomes a std::string first because a literal and a string_view cannot be
          // joined with +. For "ferrox" the socket path is "/run/ferrox".
          registry.register_translation(semantic, provider, method, "/run/" + std::string(provider),
                                        std::nullopt, false);
        });
  }

  base::Result<boost::json::value> list() {
    return run(io_, handle_list_translations(handlers_, nullptr));
  }
  base::Result<boost::json::value> discover(std::string_view params) {
    return run(io_, handle_discover_translations(handlers_, parse(params)));
  }

  boost::asio::io_context io_;
  CapabilityHandlers handlers_;
};

TEST_F(TranslationQueries, ListShowsOneRowPerTranslation) {
  EXPECT_EQ(list().value(), parse(R"({"count": 0, "translations": []})"));

  translate("crypto.encrypt", "ferrox", "chacha20_poly1305_encrypt");
  translate("crypto.sign", "ferrox", "ed25519_sign");
  translate("mesh.send", "lyrion", "send");
  translate("crypto.sign", "vimble", "sign_v2");  // replaces the earlier record

  const auto answer = list().value();
  // Four registrations give three rows, since the second "crypto.sign" takes the place of the
  // first and moves it from ferrox to vimble.
  EXPECT_EQ(answer.at("count"), 3);
  // The array is copied because the answer is const, then sorted by semantic name so that the test
  // does not depend on the order of the rows. Semantic names are unique here, which makes the
  // sorted order definite.
  auto rows = answer.at("translations").as_array();
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.at("semantic").as_string() < b.at("semantic").as_string();
  });
  EXPECT_EQ(boost::json::value(rows), parse(R"([
      {"method": "chacha20_poly1305_encrypt", "provider": "ferrox", "semantic": "crypto.encrypt"},
      {"method": "sign_v2", "provider": "vimble", "semantic": "crypto.sign"},
      {"method": "send", "provider": "lyrion", "semantic": "mesh.send"}])"));
}

// The order matters in this test, so the answers are compared unsorted. Registering "crypto.sign"
// a second time neither adds an entry nor moves the name to the end.
TEST_F(TranslationQueries, DiscoverListsAProvidersNamesInRegistrationOrder) {
  translate("crypto.sign", "ferrox", "sign");
  translate("crypto.encrypt", "ferrox", "encrypt");
  translate("mesh.send", "lyrion", "send");
  translate("crypto.hash", "ferrox", "blake3");
  translate("crypto.sign", "ferrox", "sign");  // announced again: listed once

  struct Case {
    const char* params;
    const char* answer;
  };
  // The lookup goes by provider: "crypto" begins three of ferrox's semantic names and still finds
  // nothing. A provider without translations gets an empty list and a count of 0, not an error.
  const std::vector<Case> cases = {
      {R"({"capability": "ferrox"})",
       R"({"capability": "ferrox", "count": 3,
           "translations": ["crypto.sign", "crypto.encrypt", "crypto.hash"]})"},
      {R"({"capability": "crypto"})",
       R"({"capability": "crypto", "count": 0, "translations": []})"},
      {R"({"capability": ""})", R"({"capability": "", "count": 0, "translations": []})"},
  };
  for (const auto& c : cases) {
    const auto answer = discover(c.params);
    ASSERT_TRUE(answer) << c.params;
    EXPECT_EQ(*answer, parse(c.answer)) << c.params;
  }
}

TEST_F(TranslationQueries, DiscoverRefusesParamsWithoutATextCapability) {
  struct Case {
    const char* params;
    const char* message;
  };
  // Only null counts as missing parameters. Other values without a text "capability" get the
  // message about the field, and that includes a bare "ferrox", which is not taken as the name
  // itself.
  const std::vector<Case> cases = {
      {"null", "Missing parameters"},
      {"[]", "Missing 'capability' field"},
      {R"("ferrox")", "Missing 'capability' field"},
      {R"({"provider": "ferrox"})", "Missing 'capability' field"},
      {R"({"capability": 5})", "Missing 'capability' field"},
  };
  for (const auto& c : cases) {
    const auto answer = discover(c.params);
    ASSERT_FALSE(answer) << c.params;
    EXPECT_EQ(answer.error().message(), c.message) << c.params;
  }
}

}  // namespace
}  // namespace halvex::capability_handlers
