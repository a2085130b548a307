// A capability.call from gate a to the provider of gate b over the network between their hosts:
// answered as b answers its own local call; cut off, the forward's own failure and nothing else;
// healed, answered again by the same running gates; with b's host dead, the forward's failure
// again; over a slow link, one answer per call while a's local calls go on beside them.

#include "family/family_test.hpp"
#include "support/standin_process.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support::family {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The error of an answer, or null when it has none.
bj::value error_of(const bj::value& answer) {
  const auto* error = answer.as_object().if_contains("error");
  return error ? *error : bj::value();
}

TEST(CrossGate, AnswersAsBsOwnLocalCallAndFailsWithTheForwardsErrorWhileBIsCutOffOrDead) {
  HALVEX_SKIP_WITHOUT_FAMILY();
  Family family({"a", "b"});
  start_signing_gate(family, "b");
  // a has a signer of its own and a mesh relay that reaches b without the network: a cross-gate
  // call that fell back to either would be answered, and must not be.
  start_signing_gate(family, "a", {"--mesh-gate", "b=" + family.neural_api_socket("b")});
  register_gates(family, "a", {"b"});

  const bj::value local_on_b = family.ask("b", "capability.call", sign_call());
  ASSERT_EQ(local_on_b.at("result").at("signature"), "signed-on-b") << local_on_b;
  const bj::value from_a = family.ask("a", "capability.call", sign_call("b"));
  EXPECT_EQ(from_a, local_on_b) << family.log_tail("a");

  // Cut off, the call waits out the forward's own time-out (the router's default, for a call
  // whose caller's claims set none) and fails with the forward's error: no relay and no local
  // provider answers it instead.
  family.partition("b");
  const bj::value cut_off = family.ask("a", "capability.call", sign_call("b"));
  EXPECT_EQ(error_of(cut_off),
            internal_error("Request to " + family.endpoint("b") + " timed out after 15000ms"))
      << cut_off;

  family.heal("b");
  const bj::value healed = family.ask("a", "capability.call", sign_call("b"));
  EXPECT_EQ(healed, local_on_b) << family.log_tail("a");

  // b's host dies: the forward fails with its own error, and a goes on serving its own calls.
  family.kill_host("b");
  const bj::value dead = family.ask("a", "capability.call", sign_call("b"));
  // The reply shows the forward's outermost message; the refused connection stays beneath it.
  EXPECT_EQ(error_of(dead), internal_error("Failed to forward capability.call to " +
                                           family.endpoint("b") + " (timeout 15000ms)"))
      << dead;
  EXPECT_EQ(family.ask("a", "capability.call", sign_call()).at("result").at("signature"),
            "signed-on-a");
}

// The answers one connection gets for one request: the first, then whatever else comes before
// the bounded wait for more gives up.
std::vector<bj::value> answers_to(const std::string& socket, const bj::value& params) {
  std::vector<bj::value> answers;
  auto client = LineClient::connect_unix(socket);
  if (!client) return answers;
  auto first = client->call("capability.call", params, 60s);
  if (!first) return answers;
  answers.push_back(*first);
  while (auto more = client->read_line(1s)) {
    if (!more->has_value()) break;
    answers.push_back(bj::parse(**more));
  }
  return answers;
}

// Milliseconds each of `count` local calls on `gate` takes, one after another.
std::vector<double> local_call_ms(const Family& family, const std::string& gate, int count) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bj::value answer = family.ask(gate, "capability.call", sign_call());
    EXPECT_TRUE(answer.as_object().contains("result")) << answer;
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return took;
}

std::string summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return fmt::format("median {:.1f} ms, mean {:.1f} ms, max {:.1f} ms over {} calls",
                     ms[ms.size() / 2], mean, ms.back(), ms.size());
}

TEST(CrossGate, OverASlowLinkEveryCallGetsOneAnswerAndLocalCallsGoOn) {
  HALVEX_SKIP_WITHOUT_FAMILY({"vde_switch", "wirefilter"});
  Family family({"a", "b"});
  const std::string slow_b = family.slow_link("a", "b", "200+50");
  const std::string record = (family.gate_dir("b") / "ferrox.record").string();
  family.start_standin("b", "ferrox", signer_script("b"), {"--record", record});
  family.start_standin("b", "lyrion");
  // b is reached only over the slow link.
  family.start_gate("b", {}, slow_b);
  start_signing_gate(family, "a");
  const bj::value registered = family.ask(
      "a", "gate.register",
      bj::object{{"gate", "b"}, {"endpoint", fmt::format("tcp://{}:{}", slow_b, kGatePort)}});
  ASSERT_TRUE(registered.as_object().contains("result")) << registered;

  const auto quiet = local_call_ms(family, "a", 20);

  constexpr int kCalls = 12;
  std::vector<std::future<std::vector<bj::value>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&family] {
      return answers_to(family.neural_api_socket("a"), sign_call("b"));
    }));
  }
  const auto busy = local_call_ms(family, "a", 20);
  for (auto& call : calls) {
    const auto answers = call.get();
    ASSERT_EQ(answers.size(), 1u) << bj::serialize(bj::array(answers.begin(), answers.end()));
    EXPECT_EQ(answers[0].at("result").at("signature"), "signed-on-b") << answers[0];
  }
  // Then one call after another, each after b has closed the idle connection the last one left
  // in a's pool: the closed connection is never taken for an answer, nor the call sent twice.
  constexpr int kSpacedCalls = 4;
  for (int i = 0; i < kSpacedCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto answers = answers_to(family.neural_api_socket("a"), sign_call("b"));
    ASSERT_EQ(answers.size(), 1u) << bj::serialize(bj::array(answers.begin(), answers.end()));
    EXPECT_EQ(answers[0].at("result").at("signature"), "signed-on-b")
        << "spaced call " << i << ": " << answers[0];
  }
  // Each call reached b's provider once: nothing was sent twice over the slow link.
  const auto received = standin_record(record, kCalls + kSpacedCalls);
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const std::string& line) {
                            return line.find("\"crypto.sign_ed25519\"") != std::string::npos;
                          }),
            kCalls + kSpacedCalls);

  std::cout << "local calls on a, link to b quiet: " << summary(quiet) << "\n"
            << "local calls on a, " << kCalls
            << " calls in flight to b over 200+50 ms: " << summary(busy) << std::endl;
}

}  // namespace
}  // namespace halvex::test_support::family
