// The HTTP API under load, with the real executable: wrk keeps 64 HTTP/1.1 connections busy on
// the health route, h2load sends 100,000 requests over HTTP/2 (prior knowledge), and 64 clients
// of our own make 1,000 raw JSON-RPC capability calls each through the API socket to a provider
// registered with the embedded Neural API, while another client's "health" keeps being answered.
// Every request gets exactly one answer, its own; no connection fails; and once the load is gone
// the server holds no more descriptors than before it. Answers and errors are counted; no speed
// is measured.

#include "e2e/api_load_harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support::api_load {
namespace {

// The program at `path`, or none when it is not installed.
std::optional<std::string> load_tool(const char* path) {
  if (::access(path, X_OK) != 0) return std::nullopt;
  return std::string(path);
}

CompletedRun run_load_tool(std::vector<std::string> argv) {
  SpawnOptions options;
  return ChildProcess::run_to_completion(std::move(argv), std::move(options), 240s).value();
}

// The failures of many threads, kept in one place; only the first few are kept whole.
class LoadFailures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (kept_.size() < 20) kept_.push_back(std::move(what));
  }
  void report() const {
    std::lock_guard lock(mutex_);
    for (const auto& failure : kept_) ADD_FAILURE() << failure;
    if (count_ > kept_.size()) ADD_FAILURE() << count_ - kept_.size() << " more failures";
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<std::string> kept_;
};

TEST(ApiLoad, WrkKeepAliveConnectionsGetOnlySuccessfulAnswers) {
  const auto wrk = load_tool("/usr/bin/wrk");
  if (!wrk) GTEST_SKIP() << "/usr/bin/wrk is not installed (Debian package wrk; scripts/setup)";
  LoadedApi api;
  ASSERT_TRUE(api.ready()) << "halvex did not come up:\n" << api.log();
  const long baseline = api.resting_descriptors();

  // The time-out only says when a request counts as unanswered: the sanitizers slow every answer.
  const CompletedRun run = run_load_tool({*wrk, "-t", "2", "-c", "64", "-d", "10s", "--timeout",
                                          "30s", api.base_url() + "/api/v1/health"});
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find(" requests in "), std::string::npos) << run.out;
  // wrk prints these lines only when something went wrong.
  EXPECT_EQ(run.out.find("Socket errors:"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Non-2xx or 3xx responses:"), std::string::npos) << run.out;

  api.expect_clean_end(baseline);
}

TEST(ApiLoad, H2loadRequestsOverHttp2AllSucceed) {
  const auto h2load = load_tool("/usr/bin/h2load");
  if (!h2load) {
    GTEST_SKIP() << "/usr/bin/h2load is not installed (Debian package nghttp2-client; "
                    "scripts/setup)";
  }
  LoadedApi api;
  ASSERT_TRUE(api.ready()) << "halvex did not come up:\n" << api.log();
  const long baseline = api.resting_descriptors();

  // An http:// URL makes h2load speak HTTP/2 at once, without an upgrade.
  const CompletedRun run = run_load_tool(
      {*h2load, "-n", "100000", "-c", "32", "-m", "10", api.base_url() + "/api/v1/health"});
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find("100000 succeeded, 0 failed, 0 errored"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("status codes: 100000 2xx"), std::string::npos) << run.out;

  api.expect_clean_end(baseline);
}

TEST(ApiLoad, RawCapabilityCallsOnTheSocketEachGetTheirOwnAnswerOnce) {
  constexpr int kClients = 64;
  constexpr int kCallsPerClient = 1000;
  LoadedApi api;
  ASSERT_TRUE(api.ready()) << "halvex did not come up:\n" << api.log();
  ASSERT_EQ(raw_health_fault(api.api_socket()), "");
  const long baseline = api.resting_descriptors();

  LoadFailures failures;
  // answers[n]: how many answers call n got.
  std::vector<std::atomic<int>> answers(kClients * kCallsPerClient);
  std::atomic<int> clients_left{kClients};

  // Another client asks for "health" on a connection of its own until the calls are done.
  std::atomic<long> health_answers{0};
  LoadFailures health_failures;
  std::thread health([&] {
    auto client = LineClient::connect_unix(api.api_socket(), true);
    if (!client) {
      health_failures.add("health client: " + client.error().message);
      return;
    }
    while (clients_left.load() > 0) {
      const auto answer = client->call("health", bj::object{}, kLoadPatience);
      if (!answer || !is_alive_answer(*answer)) {
        health_failures.add("health: " +
                            (answer ? bj::serialize(*answer) : answer.error().message));
        return;
      }
      ++health_answers;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      struct Done {
        std::atomic<int>& left;
        ~Done() { --left; }
      } done{clients_left};
      auto connection = LineClient::connect_unix(api.api_socket(), true);
      if (!connection) {
        failures.add("client " + std::to_string(client) + ": " + connection.error().message);
        return;
      }
      for (int call = 0; call < kCallsPerClient; ++call) {
        const std::int64_t n = std::int64_t{client} * kCallsPerClient + call;
        if (!connection->send_line(load_call_line(n))) {
          failures.add("call " + std::to_string(n) + ": the connection failed");
          return;
        }
        const auto line = connection->read_line(kLoadPatience);
        if (!line || !*line) {
          failures.add(
              "call " + std::to_string(n) + ": " +
              (line ? std::string("the server closed the connection") : line.error().message));
          return;
        }
        if (const std::string fault = load_answer_fault(**line, n); !fault.empty()) {
          failures.add("call " + std::to_string(n) + ": " + fault);
          continue;
        }
        ++answers[static_cast<std::size_t>(n)];
      }
    });
  }
  for (auto& thread : clients) thread.join();
  health.join();
  failures.report();
  health_failures.report();

  std::size_t once = 0;
  for (std::size_t n = 0; n < answers.size(); ++n) {
    const int count = answers[n].load();
    if (count == 1) ++once;
    if (count > 1) ADD_FAILURE() << "call " << n << " answered " << count << " times";
  }
  EXPECT_EQ(once, answers.size()) << "calls answered exactly once with their own answer";
  EXPECT_GT(health_answers.load(), 0) << "health was never answered during the calls";

  api.expect_clean_end(baseline);
}

}  // namespace
}  // namespace halvex::test_support::api_load
