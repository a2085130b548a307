// Pipelines and continuous sessions through a real `halvex neural-api`: the requests are checked
// in full, and the session methods answer from the (empty) session registry.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Starts one server over two graph files, sends it six requests that must each come back with an
// exact error object, and then asks for the tick status. Graph "c" is continuous and graph "p" is
// a pipeline, so each can be sent to the other's method. The status request comes last and shows
// that none of the refused requests left a session behind.
TEST(ContinuousSessionsE2e, ChecksRequestsAndAnswersFromTheSessionRegistry) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(dir.path() / "graphs" / "c.toml")
      << "[graph]\nid = \"c\"\ncoordination = \"continuous\"\n"
         "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ncapability = \"crypto.encrypt\"\n";
  std::ofstream(dir.path() / "graphs" / "p.toml")
      << "[graph]\nid = \"p\"\ncoordination = \"pipeline\"\n"
         "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n";
  const PrivateServer gate(dir.path());
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return gate.ask(method, params);
  };
  // Builds the whole error object: comparison covers every member, so an additional one would also
  // fail.
  const auto error = [](int code, std::string message) {
    return bj::value(bj::object{{"code", code}, {"message", std::move(message)}});
  };

  struct Case {
    std::string method;
    std::string params;
    bj::value expected_error;
  };
  // "p" has the right coordination in the capacity row, so only the 0 is wrong; the last row
  // passes "graph" where "graph_id" is required.
  const Case cases[] = {
      {"graph.execute_pipeline", R"({"graph_id":"c"})",
       error(-32603, "Internal error: Graph 'c' has coordination 'Continuous', not Pipeline")},
      {"graph.stop_continuous", R"({"session_id":"s"})",
       error(-32603, "Internal error: Continuous session not found: s")},
      {"neural_api.pause_continuous", "{}", error(-32603, "Internal error: Missing session_id")},
      {"graph.start_continuous", R"({"graph_id":"p"})",
       error(-32603, "Internal error: Graph 'p' has coordination 'Pipeline', not Continuous")},
      {"neural_api.execute_pipeline", R"({"graph_id":"p","channel_capacity":0})",
       error(-32603, "Internal error: Pipeline channel capacity must be at least 1")},
      {"graph.suggest_optimizations", R"({"graph":"c"})",
       error(-32603, "Internal error: Missing graph_id")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.method, bj::parse(c.params)).at("error"), c.expected_error) << c.method;
  }
  // The nullptr becomes JSON null as the params.
  EXPECT_EQ(ask("graph.tick_status", nullptr).at("result"),
            bj::parse(R"({"count":0,"has_shared_broadcaster":false,"sessions":[]})"));
}

}  // namespace
}  // namespace halvex::test_support
