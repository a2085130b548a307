// The gate registered as a vantle of its own, through a link to its own socket: a symbolic link
// and a hard link in another directory, which no name rule can tell from a vantle's socket. Once
// the link is there a registration at it is refused; one made while nothing was there yet stays,
// and a capability that no vantle serves but that it sends to the link must fail at once, its
// error and its log saying why: the gate never forwards to itself, so no call comes back to it,
// and its log stays a few lines long. The same holds for a registration at the gate's own TCP
// port, under the address its listener was bound to or another address of the machine.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The number of the lines in `lines` that hold `text`.
std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

// Where a registration sends a call, and why the gate refuses to connect there.
struct Refusal {
  std::string socket;  // as registered
  std::string uri;     // as the forward names it
  std::string where;   // as the refusal names it
  std::string why;
};

// Registers the capability "learning" as vantle learner's at the refusal's socket, runs
// `after_registration`, and calls it: the call fails at once, its error the forward's own words and
// then the refusal's, the gate still serves and is not at its connection limit, and its log, a
// short one, gives the refusal once or a few times, not again and again.
void expect_the_call_refused(PrivateServer& gate, const Refusal& refusal,
                             const std::function<void()>& after_registration = {}) {
  const bj::value registered =
      gate.ask("capability.register",
               {{"capability", "learning"}, {"vantle", "learner"}, {"socket", refusal.socket}});
  ASSERT_TRUE(registered.as_object().contains("result")) << bj::serialize(registered);
  if (after_registration) after_registration();

  const bj::value called = gate.ask(
      "capability.call", {{"capability", "learning"}, {"operation", "train"}, {"args", {}}});
  const bj::object& answer = called.as_object();
  ASSERT_TRUE(answer.contains("error")) << bj::serialize(called);
  const std::string message(answer.at("error").at("message").as_string());
  // The caller is told why, after the forward's own words.
  EXPECT_EQ(message, "Internal error: Failed to forward train to " + refusal.uri +
                         " (timeout 15000ms): " + refusal.where + " " + refusal.why);

  const bj::value health = gate.ask("health", {});
  EXPECT_TRUE(health.as_object().contains("result")) << bj::serialize(health);
  const std::vector<std::string> lines = gate.log_lines_through("no such line", 2s);
  EXPECT_LT(lines.size(), 400u);
  const std::size_t refusals = lines_with(lines, refusal.where + ": it " + refusal.why);
  EXPECT_GE(refusals, 1u) << "the log says why";
  EXPECT_LE(refusals, 4u) << "the call is refused once, not again and again";
}

TEST(SelfForwardE2e, ACallThatWouldReachTheGateThroughALinkFailsAtOnce) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir dir;
    // No family: the gate serves plain JSON-RPC, which the test speaks.
    PrivateServer gate(dir.path(), {.log_filter = "info"});
    const fs::path link = dir.path() / "elsewhere" / "learner.sock";
    fs::create_directories(link.parent_path());
    const auto make_link = [&] {
      if (hard) {
        fs::create_hard_link(gate.socket(), link);
      } else {
        fs::create_symlink(gate.socket(), link);
      }
    };
    expect_the_call_refused(gate,
                            {link.string(), "unix://" + link.string(), "socket " + link.string(),
                             "is this gate's own socket " + gate.socket() + ", not a vantle"},
                            make_link);
    const bj::value again =
        gate.ask("capability.register",
                 {{"capability", "learning"}, {"vantle", "learner"}, {"socket", link.string()}});
    EXPECT_EQ(
        std::string_view(again.at("error").at("message").as_string()),
        "Internal error: Socket " + link.string() + " is this gate's own socket, not a vantle")
        << bj::serialize(again);
  }
}

TEST(SelfForwardE2e, ARegistrationAtTheGatesOwnTcpPortIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // besides the port
    std::string host;               // of the registration
  };
  // The plain JSON-RPC forward is served on TCP without the connection signal only where zrqn
  // is optional: without the refusal the call would come back to the gate.
  const std::vector<Case> cases = {
      {"the bound address", {"--zrqn-optional"}, "127.0.0.1"},
      {"a wildcard listener reached by name",
       {"--zrqn-optional", "--bind", "0.0.0.0"},
       "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PrivateServerOptions options{.log_filter = "info"};
    options.args = {"--port", "0"};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    PrivateServer gate(dir.path(), options);
    constexpr std::string_view kBound = "Neural API TCP listener bound: ";
    const std::vector<std::string> start_up = gate.log_lines_through(kBound, 20s);
    ASSERT_FALSE(start_up.empty());
    const std::string& bound = start_up.back();
    ASSERT_NE(bound.find(kBound), std::string::npos) << bound;
    const std::string port = bound.substr(bound.rfind(':') + 1);
    const std::string endpoint = "tcp://" + c.host + ":" + port;
    // The registry holds no entry at the gate's own port: the registration itself is refused,
    // and the gate serves on.
    const bj::value registered =
        gate.ask("capability.register",
                 {{"capability", "learning"}, {"vantle", "learner"}, {"socket", endpoint}});
    ASSERT_TRUE(registered.as_object().contains("error")) << bj::serialize(registered);
    EXPECT_EQ(
        std::string_view(registered.at("error").at("message").as_string()),
        "Internal error: Endpoint " + endpoint + " is this gate's own endpoint, not a vantle");
    const bj::value called = gate.ask(
        "capability.call", {{"capability", "learning"}, {"operation", "train"}, {"args", {}}});
    EXPECT_TRUE(called.as_object().contains("error")) << bj::serialize(called);
    EXPECT_TRUE(gate.ask("health", {}).as_object().contains("result"));
  }
}

}  // namespace
}  // namespace halvex::test_support
