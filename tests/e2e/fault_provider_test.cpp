// Providers that fail a capability call in every way a process can: a line that is not JSON, or
// no JSON-RPC answer, a close without a reply, a reply that stalls or comes after the call's
// time limit, a line longer than any caller takes, and a crash in the middle of the call. The
// caller always gets a JSON-RPC error within its deadline, another client is served meanwhile,
// a well-behaved provider keeps working, and the server holds no more descriptors afterwards
// than before.

#include "e2e/fault_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::test_support::faults {
namespace {

class ProviderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    steady_ = start_fault_provider(gate_.provider_socket("steady"));
    ASSERT_TRUE(gate_.ready()) << "halvex did not come up";
    register_provider("steady", "steady");
  }

  void register_provider(const std::string& capability, const std::string& socket_name) {
    const auto answer =
        gate_.call("capability.register",
                   registration(capability, capability, gate_.provider_socket(socket_name)));
    ASSERT_TRUE(answer && answer->as_object().contains("result")) << (answer ? *answer : nullptr);
  }

  // The well-behaved provider still answers through the server.
  void expect_steady_call() {
    const auto answer =
        gate_.call("capability.call", capability_call("steady", "echo", {{"n", 7}}));
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ(answer->at("result").at("echo").at("n"), 7) << *answer;
  }

  // The lowest descriptor count over a few quiet samples: the count of a server at rest.
  long resting_descriptors() {
    std::optional<long> lowest;
    for (int sample = 0; sample < 3; ++sample) {
      const auto held = gate_.held_descriptors();
      if (held && (!lowest || *held < *lowest)) lowest = held;
    }
    EXPECT_TRUE(lowest.has_value()) << "cannot count the server's descriptors";
    return lowest.value_or(0);
  }

  void expect_clean_stop() {
    const auto status = gate_.terminate();
    ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
    EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
    EXPECT_EQ(gate_.sanitizer_reports(), "");
  }

  TempDir dir_;
  // One event loop: each loop keeps idle provider connections of its own, and with one the pool's
  // count says exactly which connections were kept.
  Gate gate_{dir_, {{"HALVEX_WORKER_THREADS", "1"}}};
  std::optional<ChildProcess> steady_;
};

// A client with a capability call of `operation` on `capability` sent and not yet answered.
LineClient send_call(const Gate& gate, const std::string& capability, const std::string& operation,
                     bj::value args) {
  auto client = LineClient::connect_unix(gate.socket()).value();
  const bj::object request{{"jsonrpc", "2.0"},
                           {"method", "capability.call"},
                           {"params", capability_call(capability, operation, std::move(args))},
                           {"id", 1}};
  EXPECT_TRUE(client.send_line(bj::serialize(request)));
  return client;
}

// The answer the client gets, null when none comes.
bj::value answer_of(LineClient& client) {
  auto line = client.read_line(kPatience);
  if (!line || !*line) return nullptr;
  return bj::parse(**line);
}

TEST_F(ProviderFaults, EveryFailureIsAnErrorAndTheServerKeepsServing) {
  auto faulty = start_fault_provider(gate_.provider_socket("faulty"));
  struct Case {
    const char* operation;
    bj::value args;
    const char* reason;  // what the error says: the forward failed, or its time ran out
  };
  const Case cases[] = {
      {"garbage", bj::object{}, "Failed to forward"},
      {"not_rpc", bj::object{}, "Failed to forward"},
      {"close", bj::object{}, "Failed to forward"},
      {"huge", bj::object{}, "Failed to forward"},
      {"half_line", bj::object{}, "timed out"},
      {"slow", bj::object{{"delay_ms", 90000}}, "timed out"},
  };
  // One capability per case: repeated failures of one provider open its circuit, and then the
  // calls would no longer reach it.
  for (const auto& fault : cases)
    register_provider(std::string("faulty-") + fault.operation, "faulty");
  expect_steady_call();
  const long baseline = resting_descriptors();

  // All faults at once, and another client served while they are in flight.
  std::vector<LineClient> callers;
  for (const auto& fault : cases) {
    callers.push_back(
        send_call(gate_, std::string("faulty-") + fault.operation, fault.operation, fault.args));
  }
  EXPECT_TRUE(gate_.health().has_value()) << "health unanswered beside the faulty calls";
  for (std::size_t i = 0; i < callers.size(); ++i) {
    SCOPED_TRACE(cases[i].operation);
    const bj::value answer = answer_of(callers[i]);
    EXPECT_THAT(error_message(answer), ::testing::HasSubstr(cases[i].reason)) << answer;
  }
  ASSERT_TRUE(faulty.running()) << "the provider itself died";
  callers.clear();
  expect_steady_call();
  // A connection that failed is never offered to the next call: only the steady provider's
  // connection may wait in the pool.
  const auto report = gate_.health();
  ASSERT_TRUE(report.has_value());
  EXPECT_LE(report->at("routing").at("pool_idle_connections").to_number<long>(), 1) << *report;

  const auto held = gate_.settle_to(baseline);
  EXPECT_TRUE(held && *held <= baseline)
      << "descriptors held: " << held.value_or(-1) << ", at rest before: " << baseline;
  expect_clean_stop();
}

TEST_F(ProviderFaults, AProviderThatCrashesMidCallFailsOnlyThatCall) {
  auto faulty = start_fault_provider(gate_.provider_socket("faulty"));
  register_provider("faulty", "faulty");
  expect_steady_call();
  const long baseline = resting_descriptors();

  auto caller = send_call(gate_, "faulty", "crash", bj::object{});
  EXPECT_TRUE(gate_.health().has_value()) << "health unanswered beside the crash";
  const bj::value crashed = answer_of(caller);
  EXPECT_THAT(error_message(crashed), ::testing::HasSubstr("Failed to forward")) << crashed;
  EXPECT_TRUE(faulty.wait_for_exit(kPatience).has_value());
  // Once it is gone, calls to it fail at once rather than hang.
  const auto again = gate_.call("capability.call", capability_call("faulty", "echo"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(error_message(*again), "") << *again;

  // A provider started again on the same socket is reached again.
  faulty = start_fault_provider(gate_.provider_socket("faulty"));
  const auto back = gate_.call("capability.call", capability_call("faulty", "echo", {{"n", 2}}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("result").at("echo").at("n"), 2) << *back;
  expect_steady_call();

  const auto held = gate_.settle_to(baseline);
  EXPECT_TRUE(held && *held <= baseline)
      << "descriptors held: " << held.value_or(-1) << ", at rest before: " << baseline;
  expect_clean_stop();
}

// The load tests run the fault provider for minutes, past several of the server's stale
// sweeps: it must answer the health check as any live provider does, or a slow run loses its
// registration part-way and its calls start failing for a reason that is not theirs.
TEST_F(ProviderFaults, AWellBehavedProviderOutlastsTheStaleSweeps) {
  for (int sweep = 0; sweep < 4; ++sweep) {
    const auto swept = gate_.call("capability.prune", bj::object{});
    ASSERT_TRUE(swept && swept->as_object().contains("result")) << (swept ? *swept : nullptr);
  }
  expect_steady_call();
}

}  // namespace
}  // namespace halvex::test_support::faults
