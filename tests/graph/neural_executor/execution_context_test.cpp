// The execution context: the family id it settles on, maps and breakers shared by every copy,
// TCP ports drawn past those in use, and socket paths with and without shared assignments.

#include "graph/neural_executor/execution_context.hpp"

#include "base/log_targets.hpp"
#include "base/plain_name.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/refused_names.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace halvex::neural_executor {
namespace {

using test_env::EnvScope;
using test_env::TempDir;
namespace fs = std::filesystem;

// FAMILY_ID is set to a value in the process environment that no case expects, so a lookup that
// asked the process before the graph's own environment would show up as "from-process".
TEST(ExecutionContextTest, FamilyIdComesFromTheGraphEnvironmentFirst) {
  EnvScope env;
  env.set("FAMILY_ID", "from-process");
  env.unset("HALVEX_FAMILY_ID");
  struct Case {
    ExecutionContext::Env graph_env;
    std::string family_id;
  };
  const Case cases[] = {
      {{{"FAMILY_ID", "f1"}, {"HALVEX_FAMILY_ID", "h1"}}, "f1"},
      // Present but empty still wins: HALVEX_FAMILY_ID is not consulted.
      {{{"FAMILY_ID", ""}, {"HALVEX_FAMILY_ID", "h1"}}, ""},
      {{{"HALVEX_FAMILY_ID", "h1"}}, "h1"},
  };
  for (const Case& c : cases) {
    const auto context = ExecutionContext::make(c.graph_env);
    EXPECT_EQ(context.family_id(), c.family_id);
    // The environment is handed back as it was given: a family id taken from HALVEX_FAMILY_ID is
    // not written into it under FAMILY_ID.
    EXPECT_EQ(context.env(), c.graph_env);
  }
  // Neither key: the family id discovered from the process, whatever discovery settles on.
  const auto discovered = ExecutionContext::make({{"OTHER", "x"}});
  EXPECT_FALSE(discovered.family_id().empty());
}

// Writes go through the copy and reads through the original, so a value seen here must live in
// state both hold. The tcp_only flag is the contrast: setting it on the copy leaves the original
// as it was.
TEST(ExecutionContextTest, CopiesShareEveryMapAndTheBreakers) {
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  EXPECT_FALSE(context.tcp_only());
  EXPECT_FALSE(context.checkpoint_dir());
  EXPECT_FALSE(context.router());
  EXPECT_FALSE(context.socket_nucleation());
  auto copy = context;
  copy.set_tcp_only(true);  // a setting of the copy alone
  EXPECT_FALSE(context.tcp_only());

  EXPECT_EQ(context.tcp_port_for("ferrox"), std::nullopt);
  copy.record_tcp_port("ferrox", 9901);
  // A second port recorded for the same name replaces the first: after 9901 and then 9907, the
  // lookup gives 9907.
  copy.record_tcp_port("ferrox", 9907);
  EXPECT_EQ(context.tcp_port_for("ferrox"), 9907);

  copy.set_output("n1", boost::json::value{{"ok", true}});
  copy.set_output("n1", boost::json::value(2));
  copy.set_node_status("n1", NodeStatus::running());
  // Outputs and statuses are also overwritten per node id, so a node that goes from running to
  // completed has one entry, the latest.
  copy.set_node_status("n1", NodeStatus::completed(2));
  EXPECT_EQ(context.outputs().at("n1"), boost::json::value(2));
  EXPECT_EQ(context.node_statuses().at("n1"), NodeStatus::completed(2));

  const auto breaker = context.retry_state_for("lyrion");
  // The handles are compared, not the states behind them: the same name must lead to the same
  // breaker through either copy, or failures counted by one would be lost on the other. A
  // different name has its own.
  EXPECT_EQ(copy.retry_state_for("lyrion"), breaker);
  EXPECT_NE(copy.retry_state_for("ferrox"), breaker);
  EXPECT_EQ(breaker->state().kind, core::ipc::CircuitState::Kind::Closed);
}

// A state without data is written as a bare string, and one that carries data as an object with
// the state's name as its one member.
TEST(ExecutionContextTest, NodeStatusJsonForms) {
  struct Case {
    NodeStatus status;
    const char* json;
  };
  const Case cases[] = {
      {NodeStatus::pending(), R"("Pending")"},
      {NodeStatus::running(), R"("Running")"},
      {NodeStatus::completed(boost::json::value{{"socket", "/s"}}),
       R"({"Completed":{"socket":"/s"}})"},
      {NodeStatus::failed("boom"), R"({"Failed":"boom"})"},
      {NodeStatus::skipped(), R"("Skipped")"},
  };
  for (const Case& c : cases) EXPECT_EQ(boost::json::serialize(to_json_value(c.status)), c.json);
  // The entries are given as b, a but expected as a, b, because std::map iterates in key order.
  // The comparison is on the text, so that order matters.
  const std::map<std::string, NodeStatus> statuses = {{"b", NodeStatus::skipped()},
                                                      {"a", NodeStatus::failed("x")}};
  EXPECT_EQ(boost::json::serialize(to_json_value(statuses)),
            R"({"a":{"Failed":"x"},"b":"Skipped"})");
}

// A listener on every IPv4 address at `port`, closed with the object; none when it is taken.
class PortHolder {
 public:
  // Both bind and listen must succeed for the port to count as held; after a failed bind, listen
  // is not tried. If no socket could be made, bind fails on the negative descriptor and held()
  // stays false.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The socket API takes port and address in network byte order, hence htons and htonl.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(ExecutionContextTest, PortsAreDrawnUpwardFrom9900SkippingThoseInUse) {
  test_logs::LogCapture log{std::string(base::log_targets::kExecutorContext)};
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  // The copy is taken before the first draw, and the second draw goes through it. The result lying
  // above the first port therefore shows that the position in the range is shared too.
  const auto copy = context;
  const std::uint16_t first = context.allocate_tcp_port();
  EXPECT_GE(first, ExecutionContext::kFirstTcpPort);
  EXPECT_LE(first, ExecutionContext::kLastTcpPort);
  // Hold the next port ourselves (other processes on the machine may hold more).
  std::uint16_t held = first + 1;
  // With a first port of 9900 this occupies 9901, so the next draw has to give 9902 or higher.
  PortHolder holder(held);
  if (!holder.held()) GTEST_SKIP() << "port " << held << " is taken by someone else";
  const std::uint16_t next = copy.allocate_tcp_port();
  EXPECT_GT(next, held);
  const auto lines = log.lines();
  const std::string skipped = "TCP port " + std::to_string(held) + " already in use, skipping";
  // Looks for the one line about our port among whatever else was logged, since ports held by
  // other processes may have been skipped as well.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line.level == spdlog::level::debug && line.message == skipped;
  }));
  // A second, independent context starts from 9900 again.
  EXPECT_LT(ExecutionContext::make({{"FAMILY_ID", "f1"}}).allocate_tcp_port(), next);
}

// Without an attached nucleation the path is the socket directory, then the name, a dash, the
// family id and ".sock". With one attached, an existing assignment wins over that rule.
TEST(ExecutionContextTest, SocketPathsWithAndWithoutSharedAssignments) {
  TempDir dir;
  EnvScope env;
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  const std::string expected = (dir.path() / "ferrox-f1.sock").string();
  EXPECT_EQ(context.socket_path_for("ferrox").value(), expected);
  EXPECT_EQ(context.socket_path_for("ferrox").value(), expected);

  auto shared = std::make_shared<base::Guarded<host::SocketNucleation>>();
  shared->write([](host::SocketNucleation& nucleation) {
    // Assignments are keyed by name and family id joined with a dash. The path lies outside the
    // socket directory on purpose, so it cannot have been computed from the environment.
    nucleation.assignments["lyrion-f1"] = "/elsewhere/lyrion.sock";
  });
  context.set_socket_nucleation(shared);
  EXPECT_EQ(context.socket_path_for("lyrion").value(), "/elsewhere/lyrion.sock");
  // This call also makes the attached state record the path for ferrox, which the check after the
  // directory change relies on.
  EXPECT_EQ(context.socket_path_for("ferrox").value(), expected);
  // The attached state remembers what it assigned, also when the directory changes later.
  env.set("HALVEX_SOCKET_DIR", (dir.path() / "moved").string());
  EXPECT_EQ(context.socket_path_for("ferrox").value(), expected);
  EXPECT_EQ(ExecutionContext::make({{"FAMILY_ID", "f1"}}).socket_path_for("ferrox").value(),
            (dir.path() / "moved" / "ferrox-f1.sock").string());
}

TEST(ExecutionContextTest, ASocketPathIsRefusedForANameThatIsNotPlain) {
  TempDir dir;
  EnvScope env;
  // None of these levels exists yet. Creating even the outermost would leave an entry in the
  // temporary directory, which the last check would find.
  const auto socket_dir = dir.path() / "a" / "b" / "run";
  env.set("HALVEX_SOCKET_DIR", socket_dir.string());
  auto shared = std::make_shared<base::Guarded<host::SocketNucleation>>();
  auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  context.set_socket_nucleation(shared);
  for (const std::string& name : test_support::refused_names()) {
    SCOPED_TRACE(name);
    // The second argument is the word the error uses for what was named, so the same word goes
    // into the expected message.
    const auto path = context.socket_path_for(name, "target");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), base::plain_name_problem("target", name));
  }
  // Nothing assigned, nothing made: not even the socket directory.
  EXPECT_TRUE(shared->read([](const host::SocketNucleation& n) { return n.assignments.empty(); }));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace halvex::neural_executor
