// "capability.call" through the handler: the signal intercept between the routing's two steps,
// with the router and the translations of the test's own.

#include "handlers/capability/capability_call.hpp"

#include "handlers/capability/capability_test_support.hpp"
#include "routing/capability_call/capability_call_test_support.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include "routing/capability_call/isolated_environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using capability_call::CapabilityCallOutcome;
using handler_testing::parse;
using test_support::run;

using capability_call::call_testing::text;

// The handlers on an empty registry whose socket directories, vantle socket variables and home
// all point into the test's own directory, so that a call that is routed finds no provider.
class CapabilityCallHandler : public ::testing::Test {
 protected:
  CapabilityCallHandler() {
    const std::string unique = "cch" + std::to_string(::getpid());
    router_ = capability_call::isolated_router(env_, temp_, unique, temp_.path() / "sockets");
    handlers_.routing = {unique, router_,
                         std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  std::string vantle_socket(std::string_view name) const {
    return (temp_.path() / "vantles" / name).string();
  }

  void translate(std::string semantic, std::string provider, std::string method,
                 std::string socket) {
    handlers_.routing.translations->write([&](auto& registry) {
      registry.register_translation(semantic, provider, method, socket, std::nullopt, false);
    });
  }

  CapabilityCallOutcome call(std::string_view params) {
    return run(io_, handle_capability_call(handlers_, parse(params)));
  }

  std::uint64_t calls_counted(std::string_view method) const {
    return capability_call::call_testing::calls_counted(*router_, method);
  }

  test_support::TempDir temp_;
  test_env::EnvScope env_;
  boost::asio::io_context io_;
  std::shared_ptr<neural_router::NeuralRouter> router_;
  CapabilityHandlers handlers_;
};

// A capability call to a tier whose signal graph file exists is fired as that signal, before any
// translation is looked at; every other call is routed as usual.
class SignalIntercept : public CapabilityCallHandler {
 protected:
  SignalIntercept() {
    graphs_ = temp_.path() / "graphs";
    std::filesystem::create_directories(graphs_ / "signals" / "tower_a");
    for (const auto* file : {"signals/tower_publish.toml", "signals/publish.toml"}) {
      std::ofstream(graphs_ / file) << "";
    }
    handlers_.graphs_dir = graphs_;
    handlers_.dispatch_signal = [this](boost::json::value params) {
      fired_.push_back(std::move(params));
      return answer(dispatch_outcome_);
    };
  }
  static boost::asio::awaitable<base::Result<boost::json::value>> answer(
      base::Result<boost::json::value> outcome) {
    co_return outcome;
  }

  std::filesystem::path graphs_;
  base::Result<boost::json::value> dispatch_outcome_ = parse(R"({"graph_id": "signals/x"})");
  std::vector<boost::json::value> fired_;
};

TEST_F(SignalIntercept, TierCallWithAGraphFileRunsTheSignal) {
  // A translation of the same name is not consulted.
  translate("tower.publish", "corlath", "publish", vantle_socket("absent.sock"));
  const auto traced = call(
      R"({"capability": "tower", "operation": "publish", "args": {"k": 1}, "_routing_trace": true})");
  ASSERT_TRUE(traced.result) << traced.result.error().full();
  EXPECT_EQ(*traced.result, parse(R"({"graph_id": "signals/x"})"));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0], parse(R"({"signal": "tower.publish", "params": {"k": 1}})"));
  ASSERT_TRUE(traced.routing_trace);
  const auto& trace = traced.routing_trace->as_object();
  EXPECT_EQ(trace.at("phases"), parse(R"(["route_resolved", "forwarded"])"));
  EXPECT_EQ(text(trace.at("provider")), "signal_graph");
  EXPECT_EQ(text(trace.at("method")), "tower.publish");
  EXPECT_EQ(calls_counted("tower.publish"), 1u);

  dispatch_outcome_ = base::ErrorChain::because("graph failed");
  const auto failed = call(R"({"capability": "tower.publish"})");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().full(), "graph failed");
}

TEST_F(SignalIntercept, OtherCallsAreRoutedAsUsual) {
  const struct {
    const char* params;
    bool with_dispatch;
  } cases[] = {
      {R"({"capability": "Tower", "operation": "publish"})", true},
      {R"({"capability": "tower", "operation": "missing"})", true},
      // Its path would lead to signals/publish.toml; a name with "/" is never looked for.
      {R"({"capability": "tower", "operation": "a/../publish"})", true},
      // A call for another gate is that gate's to serve, signal or not.
      {R"({"capability": "tower", "operation": "publish", "gate": "lab"})", true},
      {R"({"capability": "tower", "operation": "publish"})", false},
  };
  for (const auto& c : cases) {
    if (!c.with_dispatch) handlers_.dispatch_signal = nullptr;
    const auto outcome = call(c.params);
    EXPECT_FALSE(outcome.result) << c.params;
  }
  EXPECT_TRUE(fired_.empty());
}

}  // namespace
}  // namespace halvex::capability_handlers
