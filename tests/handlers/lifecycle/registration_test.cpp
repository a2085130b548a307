/*
 * Exercises handle_lifecycle_register: what it refuses, how it reads optional members, and what
 * record it leaves behind. call() turns JSON text into parameters and runs the handler, while
 * handlers_ keeps its manager and topology version from one call to the next within a test. The
 * tests therefore check the answer first and then look into the manager, to see that a refusal
 * left no trace or that a success was recorded. The topology version starts at 1 and serves as the
 * sign of a change.
 */
#include "handlers/lifecycle/registration.hpp"

#include "base/json/read.hpp"
#include "base/plain_name.hpp"
#include "support/io_run.hpp"
#include "support/refused_names.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::lifecycle_handlers {
namespace {

namespace bj = boost::json;

class LifecycleRegistration : public ::testing::Test {
 protected:
  LifecycleRegistration() { handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1"); }

  base::Result<bj::value> call(std::string_view params) {
    boost::asio::io_context io;
    // Empty text stands for a JSON null, because bj::parse throws on an empty string; "" and
    // "null" thus reach the handler as the same value.
    bj::value value = params.empty() ? bj::value(nullptr) : bj::parse(params);
    return test_support::run(io, handle_lifecycle_register(handlers_, std::move(value)));
  }

  LifecycleHandlers handlers_;
};

TEST_F(LifecycleRegistration, RefusesBeforeChangingAnything) {
  // The name is checked before the socket path, and a member of the wrong type counts as missing.
  // Parameters that are not an object, such as [1], fail on the name, while null has a message of
  // its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Missing parameters"},
      {"null", "Missing parameters"},
      {"[1]", "Missing 'name' parameter"},
      {R"({"socket_path":"/s"})", "Missing 'name' parameter"},
      {R"({"name":7,"socket_path":"/s"})", "Missing 'name' parameter"},
      {R"({"name":"ferrox"})", "Missing 'socket_path' parameter"},
      {R"({"name":"ferrox","socket_path":5})", "Missing 'socket_path' parameter"},
  };
  for (const auto& [params, message] : cases) {
    const auto answer = call(params);
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().message(), message) << params;
  }
  EXPECT_TRUE(handlers_.lifecycle.list_vantles().empty());
  EXPECT_EQ(handlers_.topology_version->load(), 1u);
}

// The name becomes part of file paths when the vantle is restarted (its pid file, its logs).
TEST_F(LifecycleRegistration, RefusesANameThatIsNotPlainBeforeChangingAnything) {
  for (const std::string& name : test_support::refused_names()) {
    // A registration with a binary builds its record differently from one without, so the name has
    // to be refused on both ways.
    for (const bool with_binary : {false, true}) {
      SCOPED_TRACE(name + (with_binary ? " with a binary" : ""));
      // Building an object and serializing it escapes whatever characters the refused names hold,
      // which pasting them into JSON text would not do.
      bj::object params{{"name", name}, {"socket_path", "/s"}};
      if (with_binary) params["binary_path"] = "/bin/true";
      const auto answer = call(bj::serialize(params));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), base::plain_name_problem("name", name));
    }
  }
  EXPECT_TRUE(handlers_.lifecycle.list_vantles().empty());
  EXPECT_EQ(handlers_.topology_version->load(), 1u);
}

TEST_F(LifecycleRegistration, RecordsTheVantleIncubatingAndAdvancesTheTopology) {
  const auto first = call(R"({"name":"ferrox","socket_path":"/run/ferrox.sock"})");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(bj::serialize(*first),
            R"({"binary_path":null,"pid":null,"registered":"ferrox",)"
            R"("socket_path":"/run/ferrox.sock","state":"incubating","topology_version":2})");
  // Registering a known name replaces its record instead of adding a second one, yet the version
  // still goes from 2 to 3.
  const auto again = call(R"({"name":"ferrox","socket_path":"/run/ferrox.sock"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("topology_version"), 3);
  EXPECT_EQ(handlers_.lifecycle.list_vantles().size(), 1u);
}

TEST_F(LifecycleRegistration, ReadsTheOptionalMembersAsTheyCome) {
  struct Case {
    std::string params;
    bj::value pid;
    bj::value binary_path;
  };
  // A pid is taken when it is a JSON integer from the 32-bit unsigned range: 4294967295 is kept,
  // 4294967296 and -1 are not. Even 12.0 is dropped, since it is a double. An unusable optional
  // member becomes null and does not refuse the registration, but an empty binary_path is kept as
  // an empty string.
  const std::vector<Case> cases = {
      {R"({"pid":4242})", 4242, nullptr},          {R"({"pid":4294967295})", 4294967295u, nullptr},
      {R"({"pid":4294967296})", nullptr, nullptr}, {R"({"pid":-1})", nullptr, nullptr},
      {R"({"pid":12.5})", nullptr, nullptr},       {R"({"pid":12.0})", nullptr, nullptr},
      {R"({"pid":"4242"})", nullptr, nullptr},     {R"({"binary_path":""})", nullptr, ""},
      {R"({"binary_path":5})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    bj::value params = bj::parse(c.params);
    // The required members are added here, so each table entry holds just the member under test.
    // All cases register the same "v", and each answer shows the pid of its own case, because none
    // of them was launched by halvex.
    params.as_object()["name"] = "v";
    params.as_object()["socket_path"] = "/s";
    const auto answer = call(bj::serialize(params));
    ASSERT_TRUE(answer) << c.params;
    EXPECT_EQ(answer->at("pid"), c.pid) << c.params;
    EXPECT_EQ(answer->at("binary_path"), c.binary_path) << c.params;
  }
}

TEST_F(LifecycleRegistration, ASignedZeroPidAsTheServerReadsItRecordsNoPid) {
  // Uses halvex::json::read in place of call(), since what matters is the kind of number that
  // reader makes of -0, and bj::parse need not make the same one.
  auto params = halvex::json::read(R"({"name":"v","socket_path":"/s","pid":-0})");
  ASSERT_TRUE(params);
  boost::asio::io_context io;
  const auto answer =
      test_support::run(io, handle_lifecycle_register(handlers_, std::move(*params)));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->at("pid"), nullptr);
  const auto recorded = handlers_.lifecycle.get_vantle("v");
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->pid);
}

// A process halvex started stays under its name's record when the name is registered anew: the
// answer names the pid the record holds, whatever pid the registration sent.
TEST_F(LifecycleRegistration, ARegistrationAnewAnswersThePidOfTheProcessHalvexStarted) {
  for (const char* anew : {R"({"pid":777})", R"({"pid":777,"binary_path":"/bin/v"})", R"({})",
                           R"({"binary_path":"/bin/v"})"}) {
    SCOPED_TRACE(anew);
    // Every round launches "v" again, so each registration meets a record that holds pid 4242 with
    // the started-by-halvex origin. Neither the sent 777 nor a missing pid may displace it, with
    // or without a binary path.
    ASSERT_TRUE(handlers_.lifecycle.register_launched_vantle(
        "v", "/s", 4242u, "/bin/v", "v", lifecycle_manager::PidOrigin::kStartedByHalvex));
    bj::value params = bj::parse(anew);
    params.as_object()["name"] = "v";
    params.as_object()["socket_path"] = "/s";
    const auto answer = call(bj::serialize(params));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->at("pid"), 4242);
    EXPECT_EQ(handlers_.lifecycle.get_vantle("v")->pid, 4242u);
  }
}

TEST_F(LifecycleRegistration, BinaryOrDeploymentNodeDecidesTheRecord) {
  ASSERT_TRUE(call(R"({"name":"ferrox","socket_path":"/f"})"));
  // The node names ferrox, which is registered, and ghost, which is not. Both stay in depends_on,
  // and ferrox gets lyrion in its depended_by without a separate rebuild.
  ASSERT_TRUE(call(R"({"name":"lyrion","socket_path":"/l",)"
                   R"("deployment_node":{"id":"lyrion","depends_on":["ferrox","ghost"]}})"));
  const auto lyrion = handlers_.lifecycle.get_vantle("lyrion");
  ASSERT_TRUE(lyrion);
  EXPECT_EQ(lyrion->depends_on, (std::vector<std::string>{"ferrox", "ghost"}));
  EXPECT_TRUE(lyrion->deployment_node);
  EXPECT_EQ(handlers_.lifecycle.get_vantle("ferrox")->depended_by,
            std::vector<std::string>{"lyrion"});

  // With a binary, the node is ignored and the node id defaults to the name.
  ASSERT_TRUE(call(R"({"name":"corlath","socket_path":"/c","binary_path":"/bin/corlath",)"
                   R"("deployment_node":{"id":"corlath","depends_on":["ferrox"]}})"));
  const auto corlath = handlers_.lifecycle.get_vantle("corlath");
  ASSERT_TRUE(corlath);
  EXPECT_FALSE(corlath->deployment_node);
  EXPECT_TRUE(corlath->depends_on.empty());
  EXPECT_EQ(corlath->node_id, "corlath");
  EXPECT_EQ(corlath->binary_path, "/bin/corlath");

  // A node that does not read as a graph node counts as absent.
  ASSERT_TRUE(call(R"({"name":"vimble","socket_path":"/v","deployment_node":"x"})"));
  // This node has a number where a list belongs and no id. The registration still succeeds and the
  // record simply carries no node.
  ASSERT_TRUE(call(R"({"name":"grubwick","socket_path":"/g","deployment_node":{"depends_on":1}})"));
  EXPECT_FALSE(handlers_.lifecycle.get_vantle("grubwick")->deployment_node);
}

}  // namespace
}  // namespace halvex::lifecycle_handlers
