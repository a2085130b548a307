/*
 * Checks how a remote scorer's answer becomes a pick and how one shadow call behaves from request
 * to log line. The plain tests hand JSON straight to remote_pick, remote_pick_from_result and
 * mlp_infer_params. The RemoteShadow tests go through a Unix socket: serve puts a listener on the
 * fixture's path, shadow stores the decision number and runs mlp_infer_shadow on the same
 * io_context, and the test then reads the recorded requests and captured log lines. serve has to
 * come before shadow unless the test starts another process or wants the call to fail.
 */
#include "routing/learned_routing/remote_shadow.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "support/build_paths.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace halvex::learned_routing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_logs::LogCapture;

boost::json::value parse(std::string_view text) { return json::read(text).value(); }

// An equal score moves the pick forward, so [0.2, 0.9, 0.9] gives 2 and not 1. Entries that are
// not numbers still take up an index but do not win here: if true were read as 1, [1, null, true]
// would tie and give 2. An empty array gives 0, so a pick does not prove that there was a
// candidate.
TEST(RemotePick, TakesTheLastOfTheLargestScores) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"[0.2, 0.9, 0.9]", 2},
      {"[0.5]", 0},
      {"[]", 0},
      {R"(["high", 0.1])", 1},
      {"[3, 1, 2]", 0},
      {"[-1, -0.5, -2]", 1},
      {"[1, null, true]", 0},
      {R"([0.1, {}, 0.1])", 2},
      {"[18446744073709551615, 1e300]", 1},
  };
  for (const auto& [scores, pick] : cases) {
    EXPECT_EQ(remote_pick(parse(scores).as_array()), pick) << scores;
  }
}

// A comparison with NaN acts like a tie: the NaN at 1 displaces 1.0, then 0.5 displaces the NaN.
// The pick is 2 although 1.0 is the largest number.
TEST(RemotePick, ANaNOnEitherSideMovesThePick) {
  boost::json::array scores{1.0, std::numeric_limits<double>::quiet_NaN(), 0.5};
  EXPECT_EQ(remote_pick(scores), 2u);
}

// No pick at all is kept apart from pick 0. An empty scores array still gives 0, while a missing
// or wrongly typed member, or a result that is not an object, gives nullopt.
TEST(RemotePick, OnlyAResultObjectWithAScoresArrayGivesAPick) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {R"({"scores": [0.1, 0.7], "model": "x"})", 1},
      {R"({"scores": []})", 0},
      {R"({"scores": 3})", std::nullopt},
      {R"({"score": [1]})", std::nullopt},
      {"[0.1, 0.7]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [result, pick] : cases) {
    EXPECT_EQ(remote_pick_from_result(parse(result)), pick) << result;
  }
}

TEST(MlpInferParams, CarryEveryCandidatesFeaturesAndTheMode) {
  FeatureVector first{};
  first[6] = 1.0f;
  first[kLatencyFeature] = 0.1f;
  FeatureVector second{};
  second[kCallerFeature] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<FeatureVector> features{first, second};

  const auto params = mlp_infer_params(features);
  EXPECT_EQ(params.at("capability"), "ml");
  EXPECT_EQ(params.at("operation"), "mlp_infer");
  const auto& args = params.at("args").as_object();
  EXPECT_EQ(args.size(), 2u);
  EXPECT_EQ(args.at("mode"), "routing_perceptron");
  EXPECT_EQ(args.at("features"), features_to_json(features));
  const auto& rows = args.at("features").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_array().size(), kFeatureDim);
  // The float 0.1f is widened to double without rounding, which is why the expected value is not
  // plain 0.1.
  EXPECT_EQ(rows[0].as_array()[kLatencyFeature].as_double(), 0.10000000149011612);
  // JSON has no NaN, so the feature becomes null and keeps its place in the row.
  EXPECT_TRUE(rows[1].as_array()[kCallerFeature].is_null());
}

// A scorer on a Unix socket of the test's own that records each request and answers it with the
// next of its reply bodies (a "result" or "error" member), echoing the request's id.
class RemoteShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing in the environment may turn the plain call into a secure or strict one.
    for (const char* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "FERROX_UDS_REQUIRE_ZRQN",
          "ZRQN_STRICT_MODE", "HALVEX_STRICT_DISCOVERY", "HALVEX_SOCKET_DIR", "XDG_RUNTIME_DIR"}) {
      env.unset(name);
    }
  }

  void serve(std::string reply_member) {
    // One line is read and one reply written per connection, and the same reply_member answers
    // them all, so a single serve covers many shadow calls. The handler holds its own copy because
    // it runs after serve has returned.
    server = test_support::StreamServer::unix_path(
        io, socket,
        [this, reply_member](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          auto line = co_await core::ipc::read_line(stream);
          if (!line) co_return;
          requests.push_back(*line);
          const auto request = parse(*line);
          std::string reply = R"({"jsonrpc":"2.0",)" + reply_member + R"(,"id":)" +
                              json::to_text(request.as_object().at("id")) + "}\n";
          // The buffer only points into reply, which stays alive in the coroutine frame until
          // write_all has finished.
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
          co_await stream.write_all(buffers);
        });
  }

  // Runs one remote shadow for two candidates with the perceptron's pick `local` at decision n.
  void shadow(std::size_t local, std::uint64_t n, std::chrono::nanoseconds timeout = 10s) {
    // Stored before the call because the coroutine takes its decision number from this counter.
    predictions.store(n);
    std::vector<FeatureVector> features(2, FeatureVector{});
    // The coroutine reaches its captures through this closure, so the closure has to outlive the
    // run. features is moved out, which makes the task good for one run.
    auto task = [&]() -> asio::awaitable<bool> {
      std::string endpoint = socket;
      std::string capability = "crypto.sign";
      co_await mlp_infer_shadow(std::move(endpoint), std::move(features), local, predictions,
                                std::move(capability), timeout);
      co_return true;
    };
    test_support::run(io, task());
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  // Initialized from dir, so dir has to be declared first.
  std::string socket = dir.file("scorer.sock");
  asio::io_context io;
  // Declared after io so that it is destroyed before the context it was created on.
  std::unique_ptr<test_support::StreamServer> server;
  std::vector<std::string> requests;
  std::atomic<std::uint64_t> predictions{0};
  LogCapture logs{std::string(base::log_targets::kNeuralRouterPerceptron)};
};

TEST_F(RemoteShadow, SendsOneCapabilityCallWithTheFeatures) {
  serve(R"("result":{"scores":[0.1,0.9]})");
  // Local pick 1 equals the remote pick from [0.1, 0.9]. Decision 1 is in the range where a
  // difference is logged, so the silence comes from the agreement and not from the cadence.
  shadow(1, 1);
  ASSERT_EQ(requests.size(), 1u);
  const auto request = parse(requests[0]).as_object();
  EXPECT_EQ(request.at("method"), "capability.call");
  const std::vector<FeatureVector> features(2, FeatureVector{});
  EXPECT_EQ(request.at("params"), boost::json::value(mlp_infer_params(features)));
  EXPECT_TRUE(logs.lines().empty()) << "agreement is silent";
}

TEST_F(RemoteShadow, DivergenceIsLoggedOnTheDecisionNumberCadence) {
  serve(R"("result":{"scores":[0.9,0.2]})");
  // The cases fit a rule that logs decisions 0 to 100 and then the multiples of 500: 101 and 150
  // stay silent, 500 and 5500 do not. The picks differ throughout, local 1 against remote 0, so
  // the number alone decides.
  const std::pair<std::uint64_t, bool> cases[] = {
      {0, true},   {99, true},   {100, true},   {101, false}, {150, false},
      {500, true}, {1000, true}, {1001, false}, {5500, true},
  };
  for (const auto& [n, logged] : cases) {
    logs.clear();
    shadow(1, n);
    const std::string line =
        "L5 remote shadow [" + std::to_string(n) + "]: crypto.sign local=1 remote=0 (diverge)";
    EXPECT_EQ(logs.has(spdlog::level::info, line), logged) << n;
    EXPECT_EQ(logs.lines().size(), logged ? 1u : 0u) << n;
  }
  EXPECT_EQ(predictions.load(), 5500u) << "the counter is only read";
}

TEST_F(RemoteShadow, AResultWithoutScoresEndsInADebugLine) {
  for (const char* reply :
       {R"("result":{"scores":3})", R"("result":[0.1,0.9])", R"("result":{"model":"mlp"})"}) {
    logs.clear();
    serve(reply);
    shadow(0, 1);
    EXPECT_TRUE(
        logs.has(spdlog::level::debug, "ml.mlp_infer: no scores in response for crypto.sign"))
        << reply;
    EXPECT_EQ(logs.lines().size(), 1u) << reply;
    // The next serve listens on the same path, and a Unix socket cannot be bound where a socket
    // file already exists, so listener and file both go first.
    server.reset();
    std::filesystem::remove(socket);
  }
}

TEST_F(RemoteShadow, AFailedCallEndsInADebugLineWithTheErrorText) {
  serve(R"("error":{"code":-32601,"message":"Method not found"})");
  shadow(0, 1);
  EXPECT_EQ(logs.count(spdlog::level::debug, "ml.mlp_infer shadow call failed for crypto.sign: "),
            1u);
  EXPECT_TRUE(logs.contains("Method not found"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(RemoteShadow, AnEndpointWhereNothingListensEndsInADebugLine) {
  // No serve call precedes this, so connecting fails. The coroutine still ends normally, and the
  // second failure is logged like the first.
  socket = dir.file("nobody.sock");
  shadow(0, 1);
  shadow(0, 2);
  EXPECT_EQ(logs.count(spdlog::level::debug, "ml.mlp_infer shadow call failed for crypto.sign: "),
            2u);
  EXPECT_EQ(logs.lines().size(), 2u);
}

// The scorer as a separate process: the stand-in vimble (the AI provider) with a script.
TEST_F(RemoteShadow, StandInScorerAnswersThroughItsScript) {
  auto scorer = test_support::start_standin(
      "vimble", socket,
      parse(R"({"methods": {"capability.call": {"result": {"scores": [0.3, 0.8]}}}})"));
  // Decision 7 is below the cadence limit, and local 0 differs from the remote pick 1 out of [0.3,
  // 0.8], so the info line must appear.
  shadow(0, 7);
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "L5 remote shadow [7]: crypto.sign local=0 remote=1 (diverge)"));
}

}  // namespace
}  // namespace halvex::learned_routing
