// Many clients at once registering capabilities and calling providers, while one provider keeps
// crashing and coming back: every registration is acknowledged and kept, every call gets an
// answer, the server ends cleanly on SIGTERM with no sanitizer report, and the registry it leaves
// behind holds every registration made.
//
// And SIGTERM while many clients have calls in flight. On a stop the server closes its listener,
// removes its socket file and shuts down every open connection, then waits for the connection
// tasks to end: a call is answered (with a result, or a JSON-RPC error once the stop has begun) or
// its connection is closed under it; it is never left hanging, nor answered with something else.

#include "e2e/fault_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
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
               (registered ? bj::serialize(*registered) : "no answer"));
        }
        const auto echoed =
            gate.call("capability.call", capability_call(capability, "echo", {{"n", round}}));
        if (!echoed || !echoed->as_object().contains("result") ||
            echoed->at("result").at("echo").at("n") != round) {
          fail("call to " + capability + ": " + (echoed ? bj::serialize(*echoed) : "no answer"));
        }
        // The flaky provider may be down: any answer will do, but there must be one.
        const auto flaked = gate.call("capability.call", capability_call("flaky", "echo"));
        if (!flaked || !(flaked->as_object().contains("result") || is_error_answer(*flaked))) {
          fail("call to flaky: " + (flaked ? bj::serialize(*flaked) : "no answer"));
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

// How one client's calls ended, for the shutdown test.
struct ShutdownTally {
  std::atomic<long> answered_before_stop{0};  // results read before SIGTERM was sent
  std::atomic<bool> ended{false};
  std::vector<std::string> failures;
};

// One client of the shutdown test: calls on one connection, a fresh one every few calls (so that
// connects race the closing listener too), until the server closes it after the stop. Every
// answer is checked; once `stopping` is set, a close (or a refused connect) ends the loop.
//
// Before the stop a close is no fault either: the server ends a plain connection whose client has
// sent nothing for its idle limit (a tenth of a second), which a client thread of a busy machine
// may miss between an answer and its next call. The call is then made again on a new connection.
void call_until_closed(const Gate& gate, int client, const std::atomic<bool>& stopping,
                       ShutdownTally& tally);

void run_client(const Gate& gate, int client, const std::atomic<bool>& stopping,
                ShutdownTally& tally) {
  call_until_closed(gate, client, stopping, tally);
  tally.ended = true;
}

void call_until_closed(const Gate& gate, int client, const std::atomic<bool>& stopping,
                       ShutdownTally& tally) {
  constexpr int kCallsPerConnection = 16;
  // A bound on the loop, far above what the clients make before the stop: the test ends even if
  // the server never stopped.
  constexpr long kMaxAttempts = 1'000'000;
  const auto fail = [&](const std::string& what) {
    tally.failures.push_back("client " + std::to_string(client) + ": " + what);
  };
  std::optional<LineClient> connection;
  int calls_on_connection = 0;
  long n = 0;  // the call being made, and its id
  for (long attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (!connection || calls_on_connection == kCallsPerConnection) {
      connection.reset();
      calls_on_connection = 0;
      auto connected = LineClient::connect_unix(gate.socket());
      if (!connected) {
        // The listener is closed and its file removed once the stop begins.
        if (!stopping.load()) fail("connect before the stop: " + connected.error().message);
        return;
      }
      connection.emplace(std::move(*connected));
    }
    ++calls_on_connection;
    // Every eighth call waits in the provider, so that some calls are surely in flight at the stop.
    const bool slow = n % 8 == 7;
    const auto params = slow ? capability_call("steady", "slow", {{"delay_ms", 50}, {"n", n}})
                             : capability_call("steady", "echo", {{"n", n}});
    bj::object request{
        {"jsonrpc", "2.0"}, {"id", n}, {"method", "capability.call"}, {"params", params}};
    const bool sent = connection->send_line(bj::serialize(request)).has_value();
    auto line = sent ? connection->read_line(kPatience)
                     : boost::system::result<std::optional<std::string>, SupportError>(
                           std::optional<std::string>());
    // Read after the answer: an answer read before the flag was raised was complete before the
    // stop began.
    const bool after_stop = stopping.load();
    if (!line) {
      fail("call " + std::to_string(n) + ": " + line.error().message);
      return;
    }
    if (!*line) {
      if (after_stop) return;
      connection.reset();  // the idle limit: the same call again on a new connection
      continue;
    }
    boost::system::error_code ec;
    const bj::value answer = bj::parse(**line, ec);
    const bj::object* object = ec ? nullptr : answer.if_object();
    if (object == nullptr || !object->contains("id") || object->at("id") != n) {
      fail("call " + std::to_string(n) + ": not its answer: " + **line);
      return;
    }
    if (const auto* result = object->if_contains("result")) {
      const bool right = slow ? result->is_object() && result->as_object().contains("slow")
                              : result->is_object() && result->as_object().contains("echo") &&
                                    result->at("echo").at("n") == n;
      if (!right) fail("call " + std::to_string(n) + ": wrong result: " + **line);
      if (!after_stop) ++tally.answered_before_stop;
    } else if (!after_stop || !is_error_answer(answer)) {
      fail("call " + std::to_string(n) + ": " + **line);
      return;
    }
    ++n;
  }
  fail("still calling after " + std::to_string(kMaxAttempts) + " attempts");
}

TEST(FaultLoad, StopWhileManyClientsHaveCallsInFlight) {
  constexpr int kClients = 64;
  // Calls each client has answered before the stop: the load is flowing on every connection.
  constexpr long kWarmCalls = 20;
  TempDir dir;
  Gate gate(dir);
  auto provider = start_fault_provider(gate.provider_socket("steady"));
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  const auto registered = gate.call(
      "capability.register", registration("steady", "steady", gate.provider_socket("steady")));
  ASSERT_TRUE(registered && registered->as_object().contains("result"));

  std::atomic<bool> stopping{false};
  std::vector<ShutdownTally> tallies(kClients);
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] { run_client(gate, client, stopping, tallies[client]); });
  }
  // The stop comes once every client has had its share answered (or has ended early, failing).
  const bool warm = eventually(
      [&] {
        for (const auto& tally : tallies) {
          if (!tally.ended && tally.answered_before_stop < kWarmCalls) return false;
        }
        return true;
      },
      deadline_in(kPatience));
  EXPECT_TRUE(warm) << "the clients did not get their first calls answered";

  stopping = true;
  gate.process().send_signal(SIGTERM);
  const auto status = gate.process().wait_for_exit(kPatience);
  if (!status) {
    // Ends the clients' loops too: their connections close with the process.
    gate.process().send_signal(SIGKILL);
    gate.process().wait_for_exit(kPatience);
  }
  for (auto& thread : clients) thread.join();

  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  EXPECT_FALSE(std::filesystem::exists(gate.socket())) << "the socket file was left behind";
  EXPECT_EQ(gate.sanitizer_reports(), "");
  for (const auto& tally : tallies) {
    for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
  }
}

}  // namespace
}  // namespace halvex::test_support::faults
