// The mesh relay across hosts: gate a's discovery vantle runs on a host of its own, r, and carries
// what a hands to the mesh over the network to gate b. A call for a gate a has not registered,
// and a call for a capability no vantle of a offers, for which a's gossip vantle names b, both
// reach b's provider through it; with r cut off, a gives the unregistered gate's error, and the
// gossip hint still leads to the relay, which can then answer nothing.

#include "family/family_test.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>

namespace halvex::test_support::family {
namespace {

namespace bj = boost::json;

// A capability.call of weather.forecast, a capability that only b's vantle offers and for which
// halvex has no translation of its own, for `gate` when not empty.
bj::value forecast(const std::string& gate = {}) {
  bj::object call{
      {"capability", "weather"}, {"operation", "forecast"}, {"args", {{"city", "Oslo"}}}};
  if (!gate.empty()) call["gate"] = gate;
  return call;
}

TEST(MeshRelay, ReachesBForAnUnregisteredGateAndAGossipHintUntilTheRelayIsCutOff) {
  HALVEX_SKIP_WITHOUT_FAMILY();
  Family family({"a", "b", "r"});
  const bj::value answered_on_b = {{"answered_by", "b"}};
  family.start_standin("b", "vimble",
                       bj::value{{"methods", {{"forecast", {{"result", answered_on_b}}}}}});
  start_signing_gate(family, "b");
  const bj::value registered =
      family.ask("b", "capability.register",
                 bj::object{{"capability", "weather"},
                            {"vantle", "vimble"},
                            {"socket", family.vantle_socket("b", "vimble")}});
  ASSERT_TRUE(registered.as_object().contains("result")) << registered;
  // The relay serves a's socket directory, as a's discovery vantle, from r's namespace: it reaches
  // b only over r's link. a itself has no vantle for "weather".
  family.start_standin("r", "lyrion", std::nullopt, {"--mesh-gate", "b=" + family.endpoint("b")});
  std::filesystem::rename(family.vantle_socket("r", "lyrion"), family.vantle_socket("a", "lyrion"));
  family.start_standin(
      "a", "kellisar",
      bj::value{{"methods",
                 {{"gossip.query",
                   {{"result",
                     {{"entries", bj::array{{{"key", "capability.advertise:b:vimble"},
                                             {"value", "weather"}}}}}}}}}}});
  family.start_standin("a", "ferrox", signer_script("a"));
  family.start_gate("a", {{"KELLISAR_SOCKET", family.vantle_socket("a", "kellisar")}});

  const bj::value unregistered = family.ask("a", "capability.call", forecast("elsewhere"));
  EXPECT_EQ(unregistered.at("result"), answered_on_b) << unregistered;
  const bj::value hinted = family.ask("a", "capability.call", forecast());
  EXPECT_EQ(hinted.at("result"), answered_on_b) << hinted;
  EXPECT_TRUE(family.log_shows("a", "Gossip hint: weather.forecast → vimble @ b"))
      << family.log_tail("a");

  family.partition("r");
  const bj::value cut_off = family.ask("a", "capability.call", forecast("elsewhere"));
  EXPECT_EQ(cut_off.at("error"),
            internal_error("Gate 'elsewhere' is not registered and relay fallback unavailable. "
                           "Register it via graph env or route.register before targeting it. "
                           "Known gates: []"))
      << cut_off;
  // The hint is followed to the relay, which reaches nothing now; so is the mesh after it, and the
  // call fails as a's own discovery of the capability failed.
  const bj::value hint_only = family.ask("a", "capability.call", forecast());
  const bj::value* error = hint_only.as_object().if_contains("error");
  ASSERT_NE(error, nullptr) << hint_only;
  const std::string message(error->at("message").as_string());
  EXPECT_TRUE(
      message.starts_with("Internal error: Capability 'weather' not registered. Available: [\""))
      << message;
  EXPECT_TRUE(message.ends_with("\"]")) << message;
  EXPECT_TRUE(family.log_shows("a", "Targeted mesh dispatch: weather.forecast → vimble @ b"))
      << family.log_tail("a");
}

}  // namespace
}  // namespace halvex::test_support::family
