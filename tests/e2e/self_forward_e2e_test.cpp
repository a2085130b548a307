// The gate registered as a vantle of its own, through a link to its own socket: a symbolic link
// and a hard link in another directory, which no name rule can tell from a vantle's socket. A
// capability that no vantle serves but that one registration sends to such a link must fail at
// once, its error and its log saying why: the gate never forwards to itself, so no call comes
// back to it, and its log stays a few lines long.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(SelfForwardE2e, ACallThatWouldReachTheGateThroughALinkFailsAtOnce) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir dir;
    // No family: the gate serves plain JSON-RPC, which the test speaks.
    PrivateServer gate(dir.path(), {.log_filter = "info"});
    const fs::path link = dir.path() / "elsewhere" / "learner.sock";
    fs::create_directories(link.parent_path());
    if (hard) {
      fs::create_hard_link(gate.socket(), link);
    } else {
      fs::create_symlink(gate.socket(), link);
    }
    const bj::value registered =
        gate.ask("capability.register",
                 {{"capability", "learning"}, {"vantle", "learner"}, {"socket", link.string()}});
    ASSERT_TRUE(registered.as_object().contains("result")) << bj::serialize(registered);

    const bj::value called = gate.ask(
        "capability.call", {{"capability", "learning"}, {"operation", "train"}, {"args", {}}});
    const bj::object& answer = called.as_object();
    ASSERT_TRUE(answer.contains("error")) << bj::serialize(called);
    const std::string message(answer.at("error").at("message").as_string());
    // The caller is told why, after the forward's own words.
    EXPECT_EQ(message, "Internal error: Failed to forward train to unix://" + link.string() +
                           " (timeout 15000ms): socket " + link.string() +
                           " is this gate's own socket " + gate.socket() + ", not a vantle");

    // Still serving, and not at its connection limit.
    const bj::value health = gate.ask("health", {});
    EXPECT_TRUE(health.as_object().contains("result")) << bj::serialize(health);
    // One refusal, no forward loop: the whole log of the run is short.
    const std::vector<std::string> lines = gate.log_lines_through("no such line", 2s);
    EXPECT_LT(lines.size(), 400u);
    std::size_t refusals = 0;
    const std::string why = "is this gate's own socket " + gate.socket() + ", not a vantle";
    for (const std::string& line : lines) {
      if (line.find(why) != std::string::npos) ++refusals;
    }
    EXPECT_GE(refusals, 1u) << "the log says why";
    EXPECT_LE(refusals, 4u) << "the call is refused once, not again and again";
  }
}

}  // namespace
}  // namespace halvex::test_support
