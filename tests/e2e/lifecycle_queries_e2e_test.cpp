// The lifecycle manager's records read through a real `halvex neural-api`: a registered vantle
// shows in "lifecycle.get", "lifecycle.status" and "lifecycle.composition" as it was recorded,
// and a name nobody registered is answered, not refused.

#include "fault_harness.hpp"

namespace halvex::test_support::faults {
namespace {

TEST(LifecycleQueriesE2e, RegisteredVantleIsReadBackAndUnknownNamesAreAnswered) {
  TempDir dir;
  Gate gate(dir);
  ASSERT_TRUE(gate.ready()) << gate.sanitizer_reports();
  // Nothing listens there, so monitoring cannot make "a" active while the test reads it.
  const std::string socket = (dir.path() / "a.sock").string();
  const auto registered =
      gate.call("lifecycle.register", bj::object{{"name", "a"}, {"socket_path", socket}});
  ASSERT_TRUE(registered);
  ASSERT_TRUE(registered->as_object().contains("result")) << bj::serialize(*registered);

  const auto record = gate.call("lifecycle.get", bj::object{{"name", "a"}});
  ASSERT_TRUE(record);
  const bj::value& a = record->at("result");
  EXPECT_EQ(a.at("name"), "a");
  EXPECT_EQ(a.at("state"), "incubating");
  EXPECT_EQ(a.at("socket_path").as_string(), socket);
  EXPECT_EQ(a.at("pid"), nullptr);
  EXPECT_EQ(a.at("family_id").as_string(), kFamily);
  EXPECT_EQ(a.at("state_details").at("timeout_ms"), 30000);

  const auto unknown = gate.call("lifecycle.get", bj::object{{"name", "zz"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(bj::serialize(unknown->at("result")), R"({"error":"Vantle not found: zz"})");
  const auto refused = gate.call("lifecycle.get", nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error").at("code"), -32603);
  EXPECT_EQ(refused->at("error").at("message"), "Internal error: Missing parameters");

  const auto status = gate.call("lifecycle.status", bj::array{});
  ASSERT_TRUE(status);
  EXPECT_EQ(bj::serialize(status->at("result").at("vantles")),
            R"([{"details":)" + bj::serialize(a.at("state_details")) +
                R"(,"name":"a","state":"incubating"}])");
  EXPECT_EQ(status->at("result").at("healthy"), 0);

  const auto composition = gate.call("lifecycle.composition", nullptr);
  ASSERT_TRUE(composition);
  const bj::value& dashboard = composition->at("result");
  EXPECT_EQ(dashboard.at("total"), 1);
  EXPECT_EQ(dashboard.at("degraded").at(0).at("name"), "a");
  EXPECT_EQ(dashboard.at("health_ratio"), 0.0);
  EXPECT_EQ(dashboard.at("composition_healthy"), false);

  EXPECT_TRUE(gate.terminate());
  EXPECT_EQ(gate.sanitizer_reports(), "");
}

}  // namespace
}  // namespace halvex::test_support::faults
