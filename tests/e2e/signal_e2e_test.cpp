// Signals through a real `halvex neural-api`: the signal graphs on disk are listed, a signal runs
// its graph as "graph.execute" would, and "capability.call" to a tier and the nucleus spore
// methods fire signals too.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kLogGraph = R"(
[[nodes]]
id = "a"
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "signalled"
)";

// The dispatch's answer names the graph it ran and carries the run's own answer.
void expect_ran(const bj::value& reply, const std::string& graph_id, const std::string& signal) {
  ASSERT_TRUE(reply.as_object().contains("result")) << bj::serialize(reply);
  const bj::object& result = reply.at("result").as_object();
  EXPECT_EQ(result.at("graph_id"), graph_id.c_str());
  EXPECT_EQ(result.at("signal"), signal.c_str());
  const bj::object& execution = result.at("execution").as_object();
  EXPECT_EQ(execution.at("graph_id"), graph_id.c_str());
  EXPECT_TRUE(execution.at("execution_id").as_string().starts_with(graph_id + "-"))
      << bj::serialize(execution);
}

bj::value error_message(const bj::value& reply) {
  return reply.as_object().contains("error") ? reply.at("error").at("message") : reply;
}

TEST(SignalE2e, SignalsRunTheirGraphsFromEveryCaller) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(dir.path() / "run");
  fs::create_directories(graphs / "signals");
  const auto write_signal = [&](const char* file) {
    std::ofstream(graphs / "signals" / file) << "[graph]\nid = \"s\"\n" << kLogGraph;
  };
  for (const char* file : {"nest_store.toml", "tower_x_y.toml", "Tower_x.toml"}) {
    write_signal(file);
  }

  PrivateServer gate(dir.path(), {.family_id = "fam1",
                                  .log_filter = "info",
                                  // Plain JSON-RPC lines, as with the default family.
                                  .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});

  const bj::value listed = gate.ask("signal.list", nullptr).at("result");
  EXPECT_EQ(listed.at("count"), 2);
  EXPECT_EQ(listed.at("tiers"), (bj::array{"tower", "node", "nest", "meta", "braid"}));
  EXPECT_EQ(listed.at("signals").at(1),
            (bj::object{{"graph", (graphs / "signals" / "tower_x_y.toml").string()},
                        {"name", "tower.x_y"},
                        {"signal", "x_y"},
                        {"tier", "tower"}}));

  expect_ran(gate.ask("signal.dispatch", bj::object{{"signal", "nest.store"}}),
             "signals/nest_store", "nest.store");
  EXPECT_EQ(
      error_message(gate.ask("signal.dispatch", bj::object{{"signal", "Tower.x"}})),
      R"(Internal error: Unknown signal tier 'Tower'. Valid: ["tower", "node", "nest", "meta", "braid"])");
  EXPECT_EQ(
      error_message(gate.ask("neural_api.signal_dispatch", bj::object{{"signal", "nest.a/../x"}})),
      ("Internal error: Signal graph not found: nest.a/../x (expected at " +
       (graphs / "signals" / "nest_a/../x.toml").string() + ")")
          .c_str());

  // The signals directory is read afresh on every call.
  write_signal("nest_ingest_spore.toml");
  write_signal("nest_emit_spore.toml");
  expect_ran(gate.ask("nucleus.ingest", nullptr), "signals/nest_ingest_spore", "nest.ingest_spore");
  expect_ran(gate.ask("nucleus.emit_spore", bj::object{{"spore_id", "sp1"}}),
             "signals/nest_emit_spore", "nest.emit_spore");
  EXPECT_EQ(error_message(gate.ask("nucleus.emit", bj::object{})),
            "Internal error: nucleus.emit_spore requires a spore_id parameter");

  EXPECT_EQ(error_message(gate.ask("signal.schema", nullptr)),
            ("Internal error: signal_tools.toml not found at " + graphs.string() +
             "/../config/signal_tools.toml")
                .c_str());
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "signal_tools.toml") << "[tools]\nnames = [\"a\"]\n";
  EXPECT_EQ(gate.ask("neural_api.signal_schema", nullptr).at("result"),
            (bj::object{{"tools", bj::object{{"names", bj::array{"a"}}}}}));

  // Last, so that the log read up to this line holds nothing back that later calls would add.
  expect_ran(gate.ask("capability.call", bj::object{{"capability", "tower"}, {"operation", "x_y"}}),
             "signals/tower_x_y", "tower.x_y");
  EXPECT_TRUE(gate.await_log_line("Signal intercept: tower.x_y -> graph execution"));
}

// A signal tools file that is there but cannot be read answers one text, whatever the reading
// error; the error itself stays beneath it, out of the client's answer.
TEST(SignalE2e, AnUnreadableSignalToolsFileAnswersThatItCouldNotBeRead) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  const fs::path tools = config / "signal_tools.toml";
  const PrivateServer gate(dir.path(), {.env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"a directory", [&] { fs::create_directory(tools); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tools.c_str(), 0600), 0); }},
      {"bytes that are not UTF-8",
       [&] { std::ofstream(tools, std::ios::binary) << "a = \"\xff\"\n"; }},
  };
  // The superuser reads a file whatever its mode.
  if (::geteuid() != 0) {
    cases.push_back({"no read permission", [&] {
                       std::ofstream(tools) << "a = 1\n";
                       fs::permissions(tools, fs::perms::none);
                     }});
  }
  for (const Case& c : cases) {
    fs::remove_all(tools);
    c.make();
    for (const char* method : {"signal.schema", "neural_api.signal_schema"}) {
      const bj::value reply = gate.ask(method, nullptr);
      EXPECT_EQ(bj::serialize(reply.at("error")),
                R"({"code":-32603,"message":"Internal error: Failed to read signal_tools.toml"})")
          << c.what << " " << method;
    }
  }
}

// A name holding NUL names no file: the path is not cut short at the NUL, so neither the
// dispatch nor the intercept of "capability.call" finds the file named by what comes before it.
TEST(SignalE2e, ANameHoldingNulNamesNoSignalGraph) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(dir.path() / "run");
  fs::create_directories(graphs / "signals");
  // What the NUL would cut each name down to.
  for (const char* file : {"tower_z", "nest_"}) {
    std::ofstream(graphs / "signals" / file) << "[graph]\nid = \"s\"\n" << kLogGraph;
  }
  const PrivateServer gate(dir.path(), {.env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});

  using namespace std::string_literals;
  const struct {
    bj::object params;
    std::string name;
  } dispatches[] = {
      {bj::object{{"signal", "tower.z\0x"s}}, "tower.z\0x"s},
      {bj::object{{"tier", "nest"}, {"operation", "\0.toml"s}}, "nest.\0.toml"s},
  };
  for (const auto& d : dispatches) {
    const std::string file =
        d.name.substr(0, d.name.find('.')) + "_" + d.name.substr(d.name.find('.') + 1) + ".toml";
    EXPECT_EQ(error_message(gate.ask("signal.dispatch", d.params)),
              bj::value("Internal error: Signal graph not found: " + d.name + " (expected at " +
                        (graphs / "signals").string() + "/" + file + ")"))
        << bj::serialize(d.params);
  }

  const bj::value called =
      gate.ask("capability.call", bj::object{{"capability", "tower"}, {"operation", "z\0x"s}});
  // Routed on as any call to a capability no provider serves: the intercept never took it.
  ASSERT_TRUE(called.as_object().contains("error")) << bj::serialize(called);
  EXPECT_EQ(called.at("error").at("code"), -32603);
  EXPECT_TRUE(called.at("error").at("message").as_string().starts_with(
      "Internal error: Capability 'tower' not registered. Available: ["))
      << bj::serialize(called);
}

}  // namespace
}  // namespace halvex::test_support
