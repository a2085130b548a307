// The executor reports over fixed registry copies: which session states and execution states
// count where, the executor names accepted, and the reply shapes.

#include "handlers/executor/executor_handlers.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::executor_handlers {
namespace {

namespace bj = boost::json;
using continuous::SessionState;
using std::chrono::seconds;

// Captures the executor handlers' log, debug lines included.
class ExecutorLog {
 public:
  // Module loggers are looked up by target, so the sink is attached to the logger registered under
  // the handlers' name, and the level drops to debug so that their quieter lines reach it too.
  ExecutorLog() : logger_(base::module_logger(base::log_targets::kHandlersExecutor)) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~ExecutorLog() {
    // Removes the last sink, which is this one as long as nothing attached another after it and
    // left it there. Two of these objects therefore have to end in the reverse order of their
    // creation.
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Read by the member initialiser, before the constructor body lowers the level, so the
  // destructor can put the earlier one back. It needs logger_ declared above it.
  spdlog::level::level_enum level_ = logger_->level();
  // Keeps the newest 16 lines; a test that logs more would lose the oldest from lines().
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// Feeds the handlers from two plain vectors. A test fills them first and then asks for a report,
// and both callbacks read the vectors at call time.
class ExecutorReports : public ::testing::Test {
 protected:
  // Each callback returns a copy by value, so a handler works on a snapshot. The captured pointer
  // ties handlers_ to this fixture object.
  ExecutorReports() {
    handlers_.sessions = [this] { return sessions_; };
    handlers_.execution_states = [this] { return executions_; };
  }
  void add_session(std::string id, SessionState state) {
    sessions_.push_back({id, "g-" + id, "2026-01-02T03:04:05+00:00", state});
  }
  // Unwraps at once, since no test here expects the list to fail; status() keeps the Result so
  // that refusals can be examined.
  bj::object list() {
    return test_support::run(io_, handle_executor_list(handlers_, nullptr)).value().as_object();
  }
  base::Result<bj::value> status(bj::value params) {
    return test_support::run(io_, handle_executor_status(handlers_, std::move(params)));
  }

  ExecutorHandlers handlers_;
  std::vector<SessionSnapshot> sessions_;
  std::vector<std::string> executions_;
  boost::asio::io_context io_;
};

TEST_F(ExecutorReports, EmptyRegistriesAreIdle) {
  // JSON objects compare without regard to key order but arrays do not, so this also fixes the
  // order of the executors: continuous, single-shot, pipeline.
  EXPECT_EQ(bj::value(list()), bj::parse(R"({"count":3,"executors":[
      {"active_sessions":0,"name":"continuous","status":"idle","type":"continuous"},
      {"active_sessions":0,"name":"single-shot","status":"idle","type":"single-shot"},
      {"active_sessions":0,"name":"pipeline","status":"idle","type":"pipeline"}]})"));
  const auto all = status(nullptr).value().as_object();
  const auto& executors = all.at("executors").as_object();
  EXPECT_EQ(executors.at("continuous").at("sessions"), bj::array{});
  EXPECT_EQ(executors.at("single-shot").at("tracked_executions"), 0);
  for (const char* name : {"continuous", "single-shot", "pipeline"}) {
    const auto& one = executors.at(name).as_object();
    EXPECT_EQ(one.at("name"), name);
    EXPECT_EQ(one.at("type"), name);
    EXPECT_EQ(one.at("status"), "idle") << name;
    for (const char* count : {"active", "pending", "completed", "failed", "active_sessions"}) {
      EXPECT_EQ(one.at(count), 0) << name << " " << count;
    }
  }
  EXPECT_TRUE(all.contains("uptime_s"));
}

// One session per state, so each expected number shows how many states fall under that count.
TEST_F(ExecutorReports, SessionStatesCountDifferentlyInListAndStatus) {
  add_session("s0", SessionState::Starting);
  add_session("s1", SessionState::Running);
  add_session("s2", SessionState::Paused);
  add_session("s3", SessionState::Stopping);
  add_session("s4", SessionState::Stopped);
  // Starting, Running and Paused are live sessions for the list.
  EXPECT_EQ(list().at("executors").as_array()[0],
            bj::parse(R"({"active_sessions":3,"name":"continuous","status":"active",
                            "type":"continuous"})"));
  const auto reply = status(bj::object{{"executor_type", "continuous"}}).value();
  const auto& executor = reply.at("executor").as_object();
  // The status counts are 2 active, 2 pending and 1 completed, which add up to the five sessions.
  // Here active_sessions equals active, whereas the list gives 3 under the same key.
  EXPECT_EQ(executor.at("active"), 2);
  EXPECT_EQ(executor.at("active_sessions"), 2);
  EXPECT_EQ(executor.at("pending"), 2);
  EXPECT_EQ(executor.at("completed"), 1);
  EXPECT_EQ(executor.at("failed"), 0);
  EXPECT_EQ(executor.at("status"), "active");
  // Index 3 is s3, the fourth one added: the sessions come out in registry order, with the state
  // as a lowercase word.
  EXPECT_EQ(executor.at("sessions").as_array()[3],
            bj::parse(R"({"graph_id":"g-s3","session_id":"s3",
                            "started_at":"2026-01-02T03:04:05+00:00","state":"stopping"})"));
}

TEST_F(ExecutorReports, ExecutionStatesAndTheUnknownOne) {
  executions_ = {"running", "running", "pending", "completed", "failed", "Running"};
  // Has to exist before the status call, or the lines about unknown states are not captured.
  ExecutorLog log;
  const auto reply = status(bj::object{{"executor_type", "single-shot"}}).value();
  const auto& executor = reply.at("executor").as_object();
  // Running executions count both as active and as pending, so the four counts add up to 8 while
  // tracked_executions stays at 6.
  EXPECT_EQ(executor.at("active"), 2);
  EXPECT_EQ(executor.at("pending"), 4);  // both running ones, "pending" and "Running"
  EXPECT_EQ(executor.at("completed"), 1);
  EXPECT_EQ(executor.at("failed"), 1);
  EXPECT_EQ(executor.at("tracked_executions"), 6);
  // Copied before list() is called below, so the two lines come from the status call alone. They
  // follow input order: "pending" is itself an unknown state, and so is "Running", because
  // matching is case-sensitive.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("unknown single-shot execution state state=pending"), std::string::npos);
  EXPECT_NE(lines[1].find("state=Running"), std::string::npos);
  EXPECT_EQ(list().at("executors").as_array()[1].at("active_sessions"), 2);
}

TEST_F(ExecutorReports, ExecutorTypeNamesOneExecutorOrNone) {
  struct Case {
    bj::value params;
    std::optional<std::string> executor_type;  // none: the full status
    std::string name;                          // of the one status object
  };
  // Surrounding whitespace is dropped, the ideographic space U+3000 included, and the aliases map
  // to one name. " single_shot " is echoed as "single_shot" while the status object is named
  // "single-shot". A value that is blank, missing or no string asks for the full status and is not
  // an error.
  const Case cases[] = {
      {bj::object{{"executor_type", " single_shot "}}, "single_shot", "single-shot"},
      {bj::object{{"executor_type", "singleshot"}}, "singleshot", "single-shot"},
      {bj::object{{"executor_type", "single-shot"}}, "single-shot", "single-shot"},
      {bj::object{{"executor_type", "\u3000pipeline_executor\n"}}, "pipeline_executor", "pipeline"},
      {bj::object{{"executor_type", "continuous_executor"}}, "continuous_executor", "continuous"},
      {bj::object{{"executor_type", 7}}, std::nullopt, ""},
      {bj::object{{"executor_type", " \t "}}, std::nullopt, ""},
      {bj::object{{"executor_type", nullptr}}, std::nullopt, ""},
      {bj::object{}, std::nullopt, ""},
      {bj::array{"pipeline"}, std::nullopt, ""},
      {nullptr, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto reply = status(c.params).value().as_object();
    const auto text = bj::serialize(c.params);
    if (c.executor_type) {
      // Both reply shapes have two members, so the size alone does not tell them apart; the keys
      // looked up next do.
      EXPECT_EQ(reply.size(), 2u) << text;
      EXPECT_EQ(reply.at("executor_type"), bj::value(*c.executor_type)) << text;
      EXPECT_EQ(reply.at("executor").at("name"), bj::value(c.name)) << text;
    } else {
      EXPECT_EQ(reply.size(), 2u) << text;
      EXPECT_EQ(reply.at("executors").as_object().size(), 3u) << text;
      EXPECT_TRUE(reply.contains("uptime_s")) << text;
    }
  }
}

TEST_F(ExecutorReports, UnknownNamesAreRefused) {
  // Wrong case, an inner space and a longer word are all refused: only the ends are trimmed, and a
  // known name as prefix is not enough.
  for (const char* sent : {"Continuous", "single shot", "pipelines", " PIPELINE "}) {
    const auto reply = status(bj::object{{"executor_type", sent}});
    ASSERT_FALSE(reply) << sent;
    std::string trimmed(sent);
    // The message quotes the trimmed name, so " PIPELINE " is expected back as "PIPELINE". Every
    // name here has a character other than a space, so both searches find one.
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(reply.error().message(), "Unknown executor_type: " + trimmed);
  }
}

TEST(ExecutorStatus, PipelineIsFixedAndUptimeNeverNegative) {
  const auto now = std::chrono::steady_clock::now();
  // 5.999 seconds give 5, as fractions are cut off and not rounded. A start 3 seconds in the
  // future gives 0.
  EXPECT_EQ(uptime_seconds(now - seconds(5) - std::chrono::milliseconds(999), now), 5u);
  EXPECT_EQ(uptime_seconds(now + seconds(3), now), 0u);
  auto pipeline = pipeline_executor_status(now);
  // Uptime depends on when the status is built, so it is taken out before the exact comparison.
  pipeline.erase("uptime_s");
  EXPECT_EQ(bj::value(pipeline), bj::parse(R"({"active":0,"active_sessions":0,"completed":0,
      "failed":0,"name":"pipeline","note":"pipeline executions are synchronous and not tracked in execution state",
      "pending":0,"status":"idle","type":"pipeline"})"));
}

}  // namespace
}  // namespace halvex::executor_handlers
