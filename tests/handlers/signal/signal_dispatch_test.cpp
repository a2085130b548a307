/*
 * Checks how a signal request is turned into a graph execution, and which requests are refused
 * before one starts. Dispatch takes a tier and a name from the request, looks for
 * signals/<tier>_<name>.toml under the graphs directory and passes the graph id, family,
 * environment and signal context to execute_graph. The fixture replaces that callback with a stub
 * that stores the parameters in executions_ and answers outcome_. Signal files have to be added,
 * and outcome_ set, before the dispatch that depends on them.
 */
#include "handlers/signal/signal_handlers.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::signal_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Holds a temporary graphs directory, the handlers pointed at it, and the record of what was
// handed over for execution.
class SignalDispatch : public ::testing::Test {
 protected:
  SignalDispatch() {
    fs::create_directories(dir_.path() / "signals");
    handlers_.graphs_dir = dir_.path();
    handlers_.family_id = "fam1";
    // Stores the request before answering, so a test can see what was sent even when outcome_ is a
    // failure.
    handlers_.execute_graph = [this](bj::value params) {
      executions_.push_back(std::move(params));
      return answer(outcome_);
    };
  }
  // The by-value parameter lives in the coroutine frame, so the answer does not refer back to the
  // fixture's outcome_.
  static boost::asio::awaitable<base::Result<bj::value>> answer(base::Result<bj::value> outcome) {
    co_return outcome;
  }

  // An empty file is enough, because the stub takes the place of the execution and the graph's
  // content is not needed to resolve a signal.
  void add_signal(const std::string& file) { std::ofstream(dir_.path() / "signals" / file) << ""; }
  base::Result<bj::value> dispatch(bj::value params) {
    return test_support::run(io_, handle_signal_dispatch(handlers_, std::move(params)));
  }

  test_support::TempDir dir_;
  SignalHandlers handlers_;
  base::Result<bj::value> outcome_ = bj::value(bj::object{{"execution_id", "run-1"}});
  std::vector<bj::value> executions_;
  boost::asio::io_context io_;
};

TEST_F(SignalDispatch, ResolvesTheSignalAndHandsTheGraphItsContext) {
  // The file name joins tier and signal with an underscore where the request uses a dot. The odd
  // names, with a second dot or nothing after the underscore, serve the edge cases below.
  for (const char* file : {"nest_store.toml", "node_x.toml", "node_y.toml", "tower_a.b.toml",
                           "meta_observe.toml", "tower_.toml"}) {
    add_signal(file);
  }
  // Only the first dot separates: "tower.a.b" is tier "tower" and signal "a.b", and "tower." has
  // an empty signal name. In the two-field form a text "operation" comes before "signal_name",
  // which is used when the operation is absent or not a text, as with the 5.
  const struct {
    const char* params;
    const char* graph_id;
    const char* env;
    const char* context;  // tier, signal, params, metrics namespace
  } cases[] = {
      {R"({"signal":"nest.store"})", "signals/nest_store", "{}",
       R"({"metrics_namespace":"signal:nest.store","params":{},"signal":"store","tier":"nest"})"},
      {R"({"signal":"tower.a.b","params":[1]})", "signals/tower_a.b", "{}",
       R"({"metrics_namespace":"signal:tower.a.b","params":[1],"signal":"a.b","tier":"tower"})"},
      {R"({"signal":"tower."})", "signals/tower_", "{}",
       R"({"metrics_namespace":"signal:tower.","params":{},"signal":"","tier":"tower"})"},
      // A string "signal" wins over the other form, a numeric one is ignored.
      {R"({"signal":"nest.store","tier":"node","operation":"x"})", "signals/nest_store", "{}",
       R"({"metrics_namespace":"signal:nest.store","params":{},"signal":"store","tier":"nest"})"},
      {R"({"signal":7,"tier":"node","operation":"x","signal_name":"y"})", "signals/node_x", "{}",
       R"({"metrics_namespace":"signal:node.x","params":{},"signal":"x","tier":"node"})"},
      {R"({"tier":"node","signal_name":"y"})", "signals/node_y", "{}",
       R"({"metrics_namespace":"signal:node.y","params":{},"signal":"y","tier":"node"})"},
      {R"({"tier":"meta","operation":5,"signal_name":"observe"})", "signals/meta_observe", "{}",
       R"({"metrics_namespace":"signal:meta.observe","params":{},"signal":"observe","tier":"meta"})"},
      // Only a string remote_gate reaches the environment; the graph sees all of its params.
      {R"({"signal":"nest.store","params":{"remote_gate":"g2","k":1}})", "signals/nest_store",
       R"({"remote_gate":"g2"})",
       R"({"metrics_namespace":"signal:nest.store","params":{"remote_gate":"g2","k":1},"signal":"store","tier":"nest"})"},
      {R"({"signal":"nest.store","params":{"remote_gate":3}})", "signals/nest_store", "{}",
       R"({"metrics_namespace":"signal:nest.store","params":{"remote_gate":3},"signal":"store","tier":"nest"})"},
  };
  for (const auto& c : cases) {
    // Emptied for each case so that the size check counts this dispatch alone.
    executions_.clear();
    const auto answer = dispatch(bj::parse(c.params));
    ASSERT_TRUE(answer) << c.params << ": " << answer.error().full();
    ASSERT_EQ(executions_.size(), 1u) << c.params;
    // Refers into executions_, so it is valid only until the next round clears the vector.
    const auto& sent = executions_.front().as_object();
    EXPECT_EQ(sent.at("graph_id"), c.graph_id) << c.params;
    EXPECT_EQ(sent.at("family_id"), "fam1") << c.params;
    EXPECT_EQ(sent.at("env"), bj::parse(c.env)) << c.params;
    EXPECT_EQ(sent.at("signal_context"), bj::parse(c.context)) << c.params;
    // With the four members checked above, this shows that nothing else is passed to the
    // execution.
    EXPECT_EQ(sent.size(), 4u) << c.params;

    const auto& result = answer->as_object();
    EXPECT_EQ(result.at("graph_id"), c.graph_id) << c.params;
    EXPECT_EQ(result.at("execution"), bj::parse(R"({"execution_id":"run-1"})")) << c.params;
    // The answer must name the signal in its dotted form whichever way it was requested, so the
    // expected name is rebuilt from the context: tier "node" and signal "y" give "node.y".
    const std::string tier(sent.at("signal_context").at("tier").as_string());
    const std::string name(sent.at("signal_context").at("signal").as_string());
    EXPECT_EQ(result.at("signal"), (tier + "." + name).c_str()) << c.params;
  }
}

TEST_F(SignalDispatch, RefusalsStartNoExecution) {
  // With this file present, the bare "tower" can only be refused for its format and not for a
  // missing graph.
  add_signal("tower.toml");
  // A link whose target does not exist: the directory entry is there, yet dispatch has to report
  // the graph as not found.
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "signals" / "meta_x.toml");
  // The last case's path leads to this file; only the "/" in its name refuses it.
  fs::create_directories(dir_.path() / "signals" / "nest_a");
  // From signals/nest_a the two ".." steps lead to signals and then to the temporary directory,
  // where this file lies. Without nest_a the path would not resolve, and the case would be refused
  // for a different reason.
  std::ofstream(dir_.path() / "x.toml") << "";
  const std::string signals = (dir_.path() / "signals").string();
  // The tier is matched with its case, so "Tower" is unknown. A request that is not an object
  // fails like one with no fields, and only null is "Missing parameters".
  const struct {
    bj::value params;
    std::string message;
  } cases[] = {
      {nullptr, "Missing parameters"},
      {bj::parse(R"({"signal":"tower"})"), "signal must be 'tier.name' format, got: tower"},
      {bj::parse(R"({"operation":"x"})"), "Missing 'tier' or 'signal' field"},
      {bj::parse(R"([1,2])"), "Missing 'tier' or 'signal' field"},
      {bj::parse(R"({"tier":"node"})"), "Missing 'operation' or 'signal_name' field"},
      {bj::parse(R"({"tier":"node","operation":1})"), "Missing 'operation' or 'signal_name' field"},
      {bj::parse(R"({"signal":"Tower.x"})"),
       R"(Unknown signal tier 'Tower'. Valid: ["tower", "node", "nest", "meta", "braid"])"},
      {bj::parse(R"({"tier":"edge","operation":"x"})"),
       R"(Unknown signal tier 'edge'. Valid: ["tower", "node", "nest", "meta", "braid"])"},
      {bj::parse(R"({"signal":"nest.store"})"),
       "Signal graph not found: nest.store (expected at " + signals + "/nest_store.toml)"},
      {bj::parse(R"({"signal":"meta.x"})"),
       "Signal graph not found: meta.x (expected at " + signals + "/meta_x.toml)"},
      {bj::parse(R"({"signal":"nest.a/../../x"})"),
       "Signal graph not found: nest.a/../../x (expected at " + signals + "/nest_a/../../x.toml)"},
  };
  for (const auto& c : cases) {
    const auto answer = dispatch(c.params);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().message(), c.message);
  }
  // None of the eleven refusals may have reached execute_graph.
  EXPECT_TRUE(executions_.empty());
}

TEST_F(SignalDispatch, ExecutionFailureComesBackUnchanged) {
  add_signal("nest_store.toml");
  // An error with a cause beneath its context, so that losing either layer on the way back would
  // be visible.
  outcome_ = base::ErrorChain::because("cause").context("Graph load failed");
  const auto answer = dispatch(bj::parse(R"({"signal":"nest.store"})"));
  ASSERT_FALSE(answer);
  // full() joins the layers with ": ". Comparing it whole also shows that dispatch adds no context
  // of its own.
  EXPECT_EQ(answer.error().full(), "Graph load failed: cause");
}

TEST_F(SignalDispatch, ListingAnswersTheFiveTiersEvenWithoutSignals) {
  // fs::remove deletes a directory only when it is empty, which holds here because this test adds
  // no signal.
  fs::remove(dir_.path() / "signals");
  // Null parameters are accepted by the listing, although dispatch refuses them.
  const auto empty = test_support::run(io_, handle_signal_list(handlers_, nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(bj::serialize(*empty),
            R"({"count":0,"signals":[],"tiers":["tower","node","nest","meta","braid"]})");
}

}  // namespace
}  // namespace halvex::signal_handlers
