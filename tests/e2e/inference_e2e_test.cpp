// The inference methods inside a real `halvex neural-api`: remote gates registered with
// "gate.register" and played by stand-ins, this gate's own "ai" provider, and inference providers
// registered with the server.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Stand-in sockets lie outside the server's socket directory: the server knows of them only
// through what the test registers.
std::string vantle_socket(const TempDir& dir, const std::string& name) {
  // Creating a directory that already exists is no error, so each caller can ask for a path
  // without preparing anything.
  fs::create_directories(dir.path() / "vantles");
  return (dir.path() / "vantles" / (name + ".sock")).string();
}

PrivateServerOptions inference_server() {
  return {.family_id = "fam1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}};
}

// A remote gate reporting `vram_gb` that answers every inference with {"ran_on": name}.
ChildProcess remote_gate(const TempDir& dir, const std::string& name, int vram_gb) {
  bj::object methods;
  methods["compute.capabilities"] = {
      {"result", {{"vram_gb", vram_gb}, {"gpu_model", "GPU-" + name}, {"available", true}}}};
  // A remote gate receives its inference as "capability.call", whereas the local provider in the
  // first test is asked through "ai.query"; the "ran_on" value then tells which process answered.
  methods["capability.call"] = {{"result", {{"ran_on", name}}}};
  return start_standin("corlath", vantle_socket(dir, name), bj::value{{"methods", methods}});
}

TEST(InferenceE2e, RequestsRunOnTheRemoteGateWithTheMostMemoryOrOnThisGate) {
  TempDir dir;
  PrivateServer server(dir.path(), inference_server());
  const bj::value fresh = server.ask("inference.gates", nullptr);
  // Comparing the serialized text pins the order of the fields as well as their values.
  EXPECT_EQ(bj::serialize(fresh.at("result")),
            R"({"count":1,"gates":[{"endpoint":"local","gate":"local","source":"self",)"
            R"("status":"available"}]})")
      << fresh;

  auto small = remote_gate(dir, "small", 24);
  auto big = remote_gate(dir, "big", 48);
  auto vimble =
      start_standin("vimble", vantle_socket(dir, "vimble"),
                    bj::parse(R"({"methods":{"ai.query":{"result":{"ran_on":"here"}}}})"));
  // Nothing listens at the socket of "dead", yet its registration must succeed like the others.
  // "small" comes before "big", so choosing "big" cannot be a matter of who registered first.
  for (const std::string gate : {"small", "big", "dead"}) {
    const bj::value registered = server.ask(
        "gate.register", bj::object{{"gate", gate}, {"endpoint", vantle_socket(dir, gate)}});
    ASSERT_TRUE(registered.as_object().contains("result")) << registered;
  }

  // No gate is named, so the server chooses: "big" reports 48 against 24 for "small", and "dead"
  // reports nothing.
  const bj::value scheduled =
      server.ask("inference.schedule", bj::object{{"model", "llama-70b"}, {"prompt", "hi"}});
  const auto& result = scheduled.at("result").as_object();
  EXPECT_EQ(result.at("gate"), "big") << scheduled;
  EXPECT_EQ(result.at("model"), "llama-70b");
  EXPECT_EQ(result.at("result"), bj::parse(R"({"ran_on":"big"})"));
  // The latency differs from run to run, so only its being an integer is checked, whichever
  // integer kind the parser chose.
  EXPECT_TRUE(result.at("latency_ms").is_uint64() || result.at("latency_ms").is_int64());

  const bj::value listed = server.ask("inference.gates", bj::object{});
  const auto& gates = listed.at("result").at("gates").as_array();
  // This gate and the three registered ones. The checks below find those three at 1 to 3 in order
  // of name, not of registration.
  ASSERT_EQ(gates.size(), 4u) << listed;
  EXPECT_EQ(bj::serialize(gates[1]), R"({"endpoint":"unix://)" + vantle_socket(dir, "big") +
                                         R"(","gate":"big","gpu":"GPU-big","status":"available",)"
                                         R"("vram_gb":4.8E1})");
  // An unreachable gate stays listed, but without "gpu" and "vram_gb", since it never reported
  // them.
  EXPECT_EQ(gates[2], (bj::object{{"endpoint", "unix://" + vantle_socket(dir, "dead")},
                                  {"gate", "dead"},
                                  {"status", "unreachable"}}));
  EXPECT_EQ(gates[3].at("gate"), "small");

  // A gate named in the request is binding: an unknown one gives an error and does not fall back
  // to "big".
  const bj::value nope =
      server.ask("inference.schedule", bj::object{{"prompt", "hi"}, {"gate", "nope"}});
  EXPECT_EQ(nope.at("error"),
            (bj::object{{"code", -32603}, {"message", "Internal error: Gate not in registry"}}))
      << nope;

  const bj::value ai =
      server.ask("capability.register", bj::object{{"capability", "ai"},
                                                   {"vantle", "vimble"},
                                                   {"socket", vantle_socket(dir, "vimble")}});
  ASSERT_TRUE(ai.as_object().contains("result")) << ai;
  // Naming "local" overrides the choice by memory, and "here" can only come from vimble's
  // "ai.query".
  const bj::value local =
      server.ask("inference.schedule", bj::object{{"prompt", "hi"}, {"gate", "local"}});
  EXPECT_EQ(local.at("result").at("gate"), "local") << local;
  EXPECT_EQ(local.at("result").at("result"), bj::parse(R"({"ran_on":"here"})"));
}

// Both providers declare "complete" and only b declares "embed", so the answers show that
// registration order decides between equals and that a provider lacking the operation is passed
// over.
TEST(InferenceE2e, CallsGoToTheFirstProviderThatDeclaredTheOperation) {
  TempDir dir;
  auto a = start_standin("corlath", vantle_socket(dir, "a"),
                         bj::parse(R"({"methods":{"inference.complete":{"result":"A"}}})"));
  auto b = start_standin("grubwick", vantle_socket(dir, "b"),
                         bj::parse(R"({"methods":{"inference.complete":{"result":"B"},)"
                                   R"("inference.embed":{"result":{"embedding":[0.5]}}}})"));
  PrivateServer server(dir.path(), inference_server());
  EXPECT_EQ(server.ask("inference.providers", nullptr).at("result"),
            bj::parse(R"({"count":0,"providers":[]})"));

  const auto register_provider = [&](const std::string& name, bj::array capabilities) {
    const bj::value answer =
        server.ask("inference.register_provider", bj::object{{"name", name},
                                                             {"endpoint", vantle_socket(dir, name)},
                                                             {"capabilities", capabilities}});
    EXPECT_EQ(answer.at("result").at("registered"), true) << answer;
  };
  register_provider("a", {"complete"});
  register_provider("b", {"complete", "embed"});

  EXPECT_EQ(server.ask("inference.complete", bj::object{{"prompt", "hi"}}).at("result"), "A");
  // a was registered first but declared only "complete", so the call goes on to b.
  EXPECT_EQ(server.ask("inference.embed", bj::object{{"input", "hi"}}).at("result"),
            bj::parse(R"({"embedding":[0.5]})"));

  // Registering a again moves it behind b instead of adding a second entry: the order turns from
  // a, b into b, a, the count stays 2, and "complete" is now answered by b.
  register_provider("a", {"complete"});
  EXPECT_EQ(server.ask("inference.complete", bj::object{{"prompt", "hi"}}).at("result"), "B");
  const bj::value listed = server.ask("inference.providers", bj::object{});
  EXPECT_EQ(listed.at("result").at("count"), 2) << listed;
  EXPECT_EQ(listed.at("result").at("providers").at(0).at("name"), "b");
  EXPECT_EQ(listed.at("result").at("providers").at(1).at("endpoint"),
            bj::value("unix://" + vantle_socket(dir, "a")));
}

}  // namespace
}  // namespace halvex::test_support
