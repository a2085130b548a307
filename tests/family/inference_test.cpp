// Inference scheduled on gate a for a family of three hosts: a probes the compute of the gates
// it has registered, b and c, over the network (each gate's compute vantle answers for it) and
// runs the request on the first, by memory, that holds the model, whose own "ai" provider answers
// it; with b cut off, the request goes to the roomiest gate left.

#include "family/family_test.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>

namespace halvex::test_support::family {
namespace {

namespace bj = boost::json;

TEST(Inference, RunsOnTheRegisteredGateWithTheMostMemoryAndAvoidsACutOffOne) {
  HALVEX_SKIP_WITHOUT_FAMILY();
  Family family({"a", "b", "c"});
  for (const auto& [gate, vram_gb] : {std::pair<std::string, int>{"b", 48}, {"c", 24}}) {
    family.start_standin(
        gate, "grubwick",
        bj::value{
            {"methods",
             {{"grubwick.query_capabilities",
               {{"result",
                 {{"vram_gb", vram_gb}, {"gpu_model", "GPU-" + gate}, {"available", true}}}}}}}});
    family.start_standin(gate, "vimble",
                         bj::value{{"methods", {{"ai.query", {{"result", {{"ran_on", gate}}}}}}}});
    start_signing_gate(family, gate);
  }
  start_signing_gate(family, "a");
  register_gates(family, "a", {"b", "c"});

  const bj::value listed = family.ask("a", "inference.gates", bj::object{});
  const auto& gates = listed.at("result").at("gates").as_array();
  ASSERT_EQ(gates.size(), 3u) << listed;
  EXPECT_EQ(gates[1], (bj::object{{"endpoint", family.endpoint("b")},
                                  {"gate", "b"},
                                  {"gpu", "GPU-b"},
                                  {"status", "available"},
                                  {"vram_gb", 48.0}}))
      << listed;
  EXPECT_EQ(gates[2].at("gate"), "c") << listed;
  const bj::value scheduled =
      family.ask("a", "inference.schedule", bj::object{{"model", "llama-70b"}, {"prompt", "hi"}});
  EXPECT_EQ(scheduled.at("result").at("gate"), "b") << scheduled;
  EXPECT_EQ(scheduled.at("result").at("result"), (bj::object{{"ran_on", "b"}})) << scheduled;
  EXPECT_TRUE(
      family.log_shows("a", "   🎯 Selected gate 'b' (GPU-b, 48GB VRAM) for model requiring 40GB"))
      << family.log_tail("a");

  family.partition("b");
  const bj::value avoided =
      family.ask("a", "inference.schedule", bj::object{{"model", "llama-70b"}, {"prompt", "hi"}});
  // b's probe fails within its bound; of the gates left, none holds the model's 40 GB, and the
  // roomiest runs it.
  EXPECT_EQ(avoided.at("result").at("gate"), "c") << avoided;
  EXPECT_EQ(avoided.at("result").at("result"), (bj::object{{"ran_on", "c"}})) << avoided;
  EXPECT_TRUE(family.log_shows(
      "a", "   No gate meets VRAM requirement (40GB), using best available: 'c' (24GB)"))
      << family.log_tail("a");
}

}  // namespace
}  // namespace halvex::test_support::family
