// Many clients at once registering capabilities and calling providers, while one provider keeps
// crashing and coming back: every registration is acknowledged and kept, every call gets an
// answer, the server ends cleanly on SIGTERM with no sanitizer report, and the registry it leaves
// behind holds every registration made.

#include "e2e/fault_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::test_support::faults {
namespace {

TEST(FaultLoad, ConcurrentRegistrationsAndCallsWhileAProviderComesAndGoes) {
  constexpr int kClients = 8;
  constexpr int kRounds = 20;
  TempDir dir;
  Gate gate(dir);
  auto steady = start_fault_provider(gate.provider_socket("steady"));
  std::optional<ChildProcess> flaky = start_fault_provider(gate.provider_socket("flaky"));
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";

  std::set<Registration> expected;
  for (const char* name : {"steady", "flaky"}) {
    const auto answer =
        gate.call("capability.register", registration(name, name, gate.provider_socket(name)));
    ASSERT_TRUE(answer && answer->as_object().contains("result"));
    expected.emplace(name, name);
  }

  std::atomic<bool> clients_done{false};
  std::atomic<int> restarts{0};
  std::thread churn([&] {
    while (!clients_done.load()) {
      flaky->send_signal(SIGKILL);
      flaky->wait_for_exit(kPatience);
      flaky.reset();
      std::this_thread::sleep_for(20ms);
      flaky = start_fault_provider(gate.provider_socket("flaky"));
      ++restarts;
      std::this_thread::sleep_for(50ms);
    }
  });

  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    const std::string vantle = "loader-" + std::to_string(client);
    for (int round = 0; round < kRounds; ++round) {
      expected.emplace("load-" + std::to_string(client) + "-" + std::to_string(round), vantle);
    }
    clients.emplace_back([&, client, vantle] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string capability =
            "load-" + std::to_string(client) + "-" + std::to_string(round);
        const auto registered =
            gate.call("capability.register",
                      registration(capability, vantle, gate.provider_socket("steady")));
        if (!registered || !registered->as_object().contains("result")) {
          fail("registration of " + capability + ": " +
               (registered ? json::serialize(*registered) : "no answer"));
        }
        const auto echoed =
            gate.call("capability.call", capability_call(capability, "echo", {{"n", round}}));
        if (!echoed || !echoed->as_object().contains("result") ||
            echoed->at("result").at("echo").at("n") != round) {
          fail("call to " + capability + ": " + (echoed ? json::serialize(*echoed) : "no answer"));
        }
        // The flaky provider may be down: any answer will do, but there must be one.
        const auto flaked = gate.call("capability.call", capability_call("flaky", "echo"));
        if (!flaked || !(flaked->as_object().contains("result") || is_error_answer(*flaked))) {
          fail("call to flaky: " + (flaked ? json::serialize(*flaked) : "no answer"));
        }
      }
    });
  }
  for (auto& thread : clients) thread.join();
  clients_done = true;
  churn.join();
  EXPECT_GT(restarts.load(), 0);
  for (const auto& failure : failures) ADD_FAILURE() << failure;

  const auto status = gate.terminate();
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  EXPECT_EQ(gate.sanitizer_reports(), "");

  const auto persisted = persisted_registrations(gate.registry_file());
  ASSERT_TRUE(persisted.has_value()) << "no whole registry at " << gate.registry_file();
  for (const auto& [capability, vantle] : expected) {
    EXPECT_TRUE(persisted->contains({capability, vantle}))
        << capability << " → " << vantle << " was registered but not persisted";
  }
}

}  // namespace
}  // namespace halvex::test_support::faults
