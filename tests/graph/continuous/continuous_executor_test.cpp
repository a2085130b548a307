/*
 * Runs continuous graph sessions from start to stop with fake nodes, and checks the events, log
 * lines, node inputs and cached outputs they leave behind. Most tests go through run_session,
 * which queues commands, runs the session coroutine beside a watcher that drains the broadcast
 * events, and hands back what was seen. The fake nodes number their answers by call, so a test can
 * tell which call an input came from. How many ticks a session completes can vary, so the tests
 * check lower bounds and line prefixes there. The last test exercises the command queue alone.
 */
#include "graph/continuous/continuous_executor.hpp"

#include "base/log_targets.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace halvex::continuous {
namespace {

namespace bj = boost::json;
using graph_documents::DeploymentGraph;
using graph_documents::DeploymentGraphNode;
using graph_documents::GraphEvent;
using graph_documents::GraphEventBroadcaster;
using namespace std::chrono_literals;

// How a fake node answers.
struct Behaviour {
  // The two slow kinds differ in whether they suspend: Hang waits on a timer and can be cancelled,
  // while BlockThenAnswer holds the thread for `block` and so reaches its answer whatever the time
  // limit is.
  enum Kind { Answer, Fail, Hang, BlockThenAnswer } kind = Answer;
  std::chrono::milliseconds block{0};
};

struct Call {
  std::string node;
  std::optional<bj::value> input;
};

// Answers {"node": id, "n": call number} unless told otherwise, and records every call.
class FakeNodes : public NodeExecutor {
 public:
  std::map<std::string, Behaviour> behaviours;
  // In call order over all nodes, so call number n stands at index n - 1.
  std::vector<Call> calls;

  boost::asio::awaitable<base::Result<bj::value>> execute_node(
      std::string node_id, DeploymentGraphNode /*node*/, std::optional<bj::value> input) override {
    // Recorded before the answer is built, so the first call is number 1, and before any wait, so
    // calls that fail or hang are numbered too.
    calls.push_back({node_id, input});
    // operator[] adds a default Behaviour for an id without an entry, which makes that node answer
    // at once.
    const Behaviour b = behaviours[node_id];
    const bj::value answer = bj::object{{"node", node_id}, {"n", calls.size()}};
    switch (b.kind) {
      case Behaviour::Answer:
        co_return answer;
      case Behaviour::Fail:
        co_return base::ErrorChain::because("refused");
      case Behaviour::Hang: {
        // An hour is far beyond the limits used here, so the session's time limit ends this call.
        // With use_awaitable a cancelled wait throws, and the answer below it is not reached.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return answer;
      }
      case Behaviour::BlockThenAnswer:
        // Slow without suspending: the time limit cannot cut it off.
        std::this_thread::sleep_for(b.block);
        co_return answer;
    }
    co_return answer;
  }
};

DeploymentGraphNode node(std::string id, std::vector<std::string> depends_on = {},
                         std::optional<std::string> feedback_to = std::nullopt) {
  DeploymentGraphNode n;
  // Copied here and moved into the name afterwards; the other order would fill the id from a
  // moved-from string.
  n.id = id;
  n.name = std::move(id);
  n.depends_on = std::move(depends_on);
  n.feedback_to = std::move(feedback_to);
  return n;
}

DeploymentGraph graph_of(std::vector<DeploymentGraphNode> nodes, double hz = 1000.0) {
  DeploymentGraph graph;
  graph.id = "g";
  // The values are target_hz, max_accumulator_ms and budget_warning_ms. The default of 1000 Hz
  // makes a period 1 ms.
  graph.tick = graph_documents::TickConfig{hz, 100.0, 4.0};
  graph.nodes = std::move(nodes);
  return graph;
}

struct Session {
  std::vector<GraphEvent> events;
  CommandSender sender;
  std::shared_ptr<ContinuousExecutor> executor;
};

// Runs a session of `graph` with `nodes`: `commands` are queued before it starts; once `ticks`
// ticks have completed a Stop is queued (none when `ticks` is 0: the queued commands must stop
// it). Returns every event the session sent and the command sender.
Session run_session(DeploymentGraph graph, std::shared_ptr<FakeNodes> nodes,
                    std::vector<SessionCommand> commands, std::size_t ticks) {
  GraphEventBroadcaster broadcaster(4096);
  // Subscribed before the session runs, so that its first event is received too.
  auto receiver = broadcaster.subscribe();
  auto executor = std::make_shared<ContinuousExecutor>(std::move(graph), broadcaster);
  auto [sender, commands_rx] = make_command_channel();
  for (const auto command : commands) EXPECT_EQ(sender.try_send(command), SendOutcome::Sent);
  EXPECT_EQ(executor->state().current(), SessionState::Starting);

  std::vector<GraphEvent> events;
  boost::asio::io_context io;
  auto session = executor->run(std::move(commands_rx), nodes);
  // Named: the coroutine refers to the lambda's captures for as long as it runs.
  auto watch_session = [&]() -> boost::asio::awaitable<void> {
    std::size_t completed = 0;
    // A session that fails to stop would keep the watcher polling for ever; after 30 s it gives up
    // instead.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (executor->state().current() != SessionState::Stopped &&
           std::chrono::steady_clock::now() < give_up) {
      while (auto event = receiver.try_receive()) {
        // && skips the increment for other events, so only completed ticks count. Equality sends
        // the Stop once: with `ticks` 2 the second tick sends it and a third does not. With
        // `ticks` 0 the count is already 1 at the first comparison, so no Stop is sent.
        if (event->get_if<graph_documents::events::TickCompleted>() && ++completed == ticks) {
          sender.try_send(SessionCommand::Stop);
        }
        events.push_back(std::move(*event));
      }
      // The wait suspends the watcher so that the session can make progress between polls; without
      // it this loop would hold the thread.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto watch = watch_session();
  // Events sent after the watcher's last poll are still in the receiver, so it is drained once
  // more afterwards.
  test_support::run_both_to_end(io, std::move(session), std::move(watch));
  while (auto event = receiver.try_receive()) events.push_back(std::move(*event));
  EXPECT_EQ(executor->state().current(), SessionState::Stopped);
  return {std::move(events), sender, executor};
}

// The events' names, with the state of state changes: "SessionStateChanged(paused)".
std::vector<std::string> event_names(const std::vector<GraphEvent>& events, bool with_ticks) {
  std::vector<std::string> names;
  for (const auto& event : events) {
    // State changes are tested first, so `with_ticks` decides only about completed ticks, whose
    // number depends on timing.
    if (const auto* change = event.get_if<graph_documents::events::SessionStateChanged>()) {
      names.push_back("SessionStateChanged(" + change->new_state + ")");
    } else if (with_ticks || !event.get_if<graph_documents::events::TickCompleted>()) {
      names.emplace_back(event.name());
    }
  }
  return names;
}

TEST(ContinuousExecutor, CommandsTakeEffectOnePerPassInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<SessionCommand> queued;
    std::vector<std::string> events;
  };
  using enum SessionCommand;
  // Every list ends in Stop because run_session adds none here. In the second case five commands
  // give four state changes: the first Resume and the second Pause send nothing, the other Pause
  // and Resume send one each, and Stop sends two.
  const Case cases[] = {
      {"stop before the first pass",
       {Stop},
       {"SessionStarted", "SessionStateChanged(stopping)", "SessionStateChanged(stopped)"}},
      // Resume while running and Pause while paused change nothing.
      {"ignored commands",
       {Resume, Pause, Pause, Resume, Stop},
       {"SessionStarted", "SessionStateChanged(paused)", "SessionStateChanged(running)",
        "SessionStateChanged(stopping)", "SessionStateChanged(stopped)"}},
      {"stop while paused",
       {Pause, Stop},
       {"SessionStarted", "SessionStateChanged(paused)", "SessionStateChanged(stopping)",
        "SessionStateChanged(stopped)"}},
  };
  for (const Case& c : cases) {
    // Made before the session so that its starting line is captured, and anew for each case so
    // that no lines carry over.
    test_logs::LogCapture logs{std::string(base::log_targets::kGraphContinuous)};
    auto nodes = std::make_shared<FakeNodes>();
    Session session = run_session(graph_of({node("a")}), nodes, c.queued, 0);
    EXPECT_EQ(event_names(session.events, false), c.events) << c.name;
    // The receiver went with the session.
    EXPECT_EQ(session.sender.try_send(SessionCommand::Pause), SendOutcome::Closed) << c.name;
    std::vector<std::string> lines;
    // Keeps the lines about the session as a whole; a line about a node or the clock could
    // otherwise stand where the checks below expect the stop lines.
    for (const auto& line : logs.messages()) {
      if (line.starts_with("Session") || line.starts_with("Continuous")) lines.push_back(line);
    }
    EXPECT_EQ(lines.front(), "Continuous session starting: g @ 1000 Hz") << c.name;
    // Only the beginning is compared, because the tick total that follows can differ from run to
    // run.
    EXPECT_EQ(lines.back().rfind("Continuous session stopped: g (total ticks: ", 0), 0u) << c.name;
    EXPECT_EQ(lines[lines.size() - 2], "Session stop requested: g") << c.name;
  }
}

TEST(ContinuousExecutor, StopBeforeTheFirstPassRunsNoNode) {
  auto nodes = std::make_shared<FakeNodes>();
  Session session = run_session(graph_of({node("a")}), nodes, {SessionCommand::Stop}, 0);
  EXPECT_TRUE(nodes->calls.empty());
  const auto* stopped =
      session.events.back().get_if<graph_documents::events::SessionStateChanged>();
  ASSERT_NE(stopped, nullptr);
  // No tick was counted before the stop, so the change carries tick 0.
  EXPECT_EQ(stopped->tick_at_change, 0u);
}

TEST(ContinuousExecutor, FeedbackReachesItsTargetInTheSameOrTheNextTick) {
  // a feeds b, which runs after it (same tick); c feeds itself (next tick); b feeds a, which runs
  // before it (next tick).
  auto nodes = std::make_shared<FakeNodes>();
  run_session(graph_of({node("a", {}, "b"), node("b", {"a"}, "a"), node("c", {}, "c")}), nodes, {},
              2);
  // Two ticks of three nodes make six calls. More can follow before the Stop is taken, so only the
  // first six are examined.
  ASSERT_GE(nodes->calls.size(), 6u);
  std::map<std::string, std::vector<std::optional<bj::value>>> inputs;
  for (std::size_t i = 0; i < 6; ++i) {
    const Call& call = nodes->calls[i];
    inputs[call.node].push_back(call.input);
  }
  // Rebuilds the answer FakeNodes gave to the call with this number, counted from 1.
  const auto out = [&](std::size_t call_index) {
    return bj::value(bj::object{{"node", nodes->calls[call_index - 1].node}, {"n", call_index}});
  };
  // The order of a and c (both without dependencies) is not fixed; b always follows a.
  std::map<std::string, std::vector<std::size_t>> numbers;
  // If the calls ran a, b, c, a, b, c, the numbers are 1 and 4 for a, 2 and 5 for b, 3 and 6 for
  // c. The second input of a is then answer 2, that of b answer 4 and that of c answer 3.
  for (std::size_t i = 0; i < 6; ++i) numbers[nodes->calls[i].node].push_back(i + 1);
  EXPECT_EQ(inputs["a"][0], std::nullopt);
  EXPECT_EQ(inputs["c"][0], std::nullopt);
  EXPECT_EQ(inputs["b"][0], out(numbers["a"][0]));
  EXPECT_EQ(inputs["a"][1], out(numbers["b"][0]));
  EXPECT_EQ(inputs["b"][1], out(numbers["a"][1]));
  EXPECT_EQ(inputs["c"][1], out(numbers["c"][0]));
}

TEST(ContinuousExecutor, NodeOutcomesCountOverrunsAndKeepTheLastGoodOutput) {
  // A node that answers or fails at once has a budget that no delay of a loaded machine can use
  // up; one that must overrun blocks past its budget without suspending, so its time limit cannot
  // cut it off; one that hangs runs into its limit however long that takes.
  constexpr double kAmple = 10'000.0;
  constexpr double kTight = 5.0;
  struct Case {
    std::string name;
    Behaviour behaviour;
    double budget_ms;
    std::optional<std::string> fallback;
    // Expected in each completed tick, so it is a count per tick and not a running total.
    std::uint64_t overruns;
    bool cached;
    std::string log_start;
  };
  // The 7 ms block passes the 5 ms budget and counts as an overrun, yet its answer is cached. A
  // timeout also counts but caches nothing, and a failure does neither. The fallback "skip" makes
  // a node optional, and its timeout is then not counted.
  const Case cases[] = {
      {"answers in time", {Behaviour::Answer}, kAmple, std::nullopt, 0, true, ""},
      {"answers late within the limit",
       {Behaviour::BlockThenAnswer, 7ms},
       kTight,
       std::nullopt,
       1,
       true,
       "Node n exceeded budget: "},
      {"fails", {Behaviour::Fail}, kAmple, std::nullopt, 0, false, "Node n error on tick "},
      {"optional node fails",
       {Behaviour::Fail},
       kAmple,
       "skip",
       0,
       false,
       "Optional node n skipped on "},
      {"times out", {Behaviour::Hang}, kTight, std::nullopt, 1, false, "Node n timed out on tick "},
      {"optional node times out",
       {Behaviour::Hang},
       kTight,
       "skip",
       0,
       false,
       "Optional node n timed out on tick "},
  };
  for (const Case& c : cases) {
    test_logs::LogCapture logs{std::string(base::log_targets::kGraphContinuous)};
    auto nodes = std::make_shared<FakeNodes>();
    nodes->behaviours["n"] = c.behaviour;
    DeploymentGraphNode n = node("n");
    n.budget_ms = c.budget_ms;
    n.fallback = c.fallback;
    Session session = run_session(graph_of({n}, 100.0), nodes, {}, 2);
    std::size_t ticks = 0;
    for (const auto& event : session.events) {
      if (const auto* tick = event.get_if<graph_documents::events::TickCompleted>()) {
        ++ticks;
        EXPECT_EQ(tick->budget_overruns, c.overruns) << c.name;
      }
    }
    EXPECT_GE(ticks, 2u) << c.name;
    EXPECT_EQ(session.executor->cached_output("n").has_value(), c.cached) << c.name;
    if (!c.log_start.empty()) {
      bool found = false;
      for (const auto& line : logs.messages()) found = found || line.starts_with(c.log_start);
      EXPECT_TRUE(found) << c.name;
    }
  }
}

TEST(ContinuousExecutor, SkippedNodesAndTicksOfOnePassShareTheirNumber) {
  auto nodes = std::make_shared<FakeNodes>();
  DeploymentGraphNode skipped_if = node("skip_if_true");
  // The two settings work in opposite directions: skip_if skips the node when it evaluates to
  // true, condition when it evaluates to false. The graph's own env supplies both values.
  skipped_if.config.skip_if = "${ON}";
  DeploymentGraphNode skipped_unless = node("condition_false");
  skipped_unless.condition = "${OFF}";
  DeploymentGraph graph = graph_of({node("runs"), skipped_if, skipped_unless});
  graph.env = {{"ON", "true"}, {"OFF", "0"}};
  Session session = run_session(std::move(graph), nodes, {}, 3);
  for (const auto& call : nodes->calls) EXPECT_EQ(call.node, "runs");
  // Every tick of a pass carries the clock's count after that pass; the cache holds the last.
  std::vector<std::uint64_t> numbers;
  for (const auto& event : session.events) {
    if (const auto* tick = event.get_if<graph_documents::events::TickCompleted>()) {
      numbers.push_back(tick->tick);
    }
  }
  ASSERT_FALSE(numbers.empty());
  // Equal neighbours are allowed: a pass that pays out three ticks sends the same number three
  // times.
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_GE(numbers[i], numbers[i - 1]);
  EXPECT_EQ(session.executor->cached_output("runs")->tick, numbers.back());
}

TEST(CommandChannel, AFullQueueTurnsAwayPausesButNeverAStop) {
  auto [sender, receiver] = make_command_channel(2);
  EXPECT_EQ(sender.try_send(SessionCommand::Pause), SendOutcome::Sent);
  EXPECT_EQ(sender.try_send(SessionCommand::Resume), SendOutcome::Sent);
  EXPECT_EQ(sender.try_send(SessionCommand::Pause), SendOutcome::Full);
  // The queue already holds its two commands, yet Stop is accepted and comes out last, while the
  // refused Pause does not come out at all.
  EXPECT_EQ(sender.try_send(SessionCommand::Stop), SendOutcome::Sent);
  std::vector<SessionCommand> taken;
  while (auto command = receiver.try_receive()) taken.push_back(*command);
  EXPECT_EQ(taken, (std::vector<SessionCommand>{SessionCommand::Pause, SessionCommand::Resume,
                                                SessionCommand::Stop}));
}

}  // namespace
}  // namespace halvex::continuous
