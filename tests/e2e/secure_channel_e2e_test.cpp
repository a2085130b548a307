// The secure channel on a real `halvex neural-api` whose security vantle accepts connections and
// never answers: a translated call to a family-scoped provider that speaks only plain JSON-RPC is
// answered in the clear when zrqn is not enforced, and under enforcement fails with the
// handshake's time-out, nothing sent in the clear; the server's own side of a handshake a client
// opens gives up on that vantle when its call there runs out.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A Unix socket that accepts every connection, keeps it open and never writes a byte on it, as
// a security vantle that has hung would.
class MuteSocket {
 public:
  explicit MuteSocket(const fs::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    fs::create_directories(path.parent_path());
    const auto address = unix_address(path.string());
    if (fd_ < 0 || !address || ::bind(fd_, address->data(), address->length) != 0 ||
        ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~MuteSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int connection : connections_) ::close(connection);
    if (fd_ >= 0) ::close(fd_);
  }
  MuteSocket(const MuteSocket&) = delete;
  MuteSocket& operator=(const MuteSocket&) = delete;

  std::size_t accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      connections_.push_back(connection);
      ++accepted_;
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> connections_;  // the serving thread's until it is joined
  std::thread thread_;
};

// One gate whose secure channel would ask the mute security vantle, and a gossip provider on a
// family-scoped socket that answers in plain JSON-RPC and records what it receives.
struct MuteVantleGate {
  MuteVantleGate(const fs::path& dir, EnvChanges env, std::string log_filter = "off")
      : record(dir / "mesh.jsonl"),
        mute(dir / "mute" / "ferrox.sock"),
        gate(dir, {.family_id = "fam",
                   .log_filter = std::move(log_filter),
                   .env = with_security_socket(dir, std::move(env)),
                   // The test's own client speaks no zrqn: the server lets it in, whatever the
                   // calls it makes must do.
                   .args = {"--zrqn-optional"}}) {}

  static EnvChanges with_security_socket(const fs::path& dir, EnvChanges env) {
    env.push_back({"HALVEX_SECURITY_SOCKET", (dir / "mute" / "ferrox.sock").string()});
    return env;
  }

  // Starts the provider and announces it for "gossip.advertise".
  void announce_provider(const fs::path& dir) {
    fs::create_directories(dir / "vantles");
    const std::string socket = (dir / "vantles" / "mesh-fam.sock").string();
    provider.emplace(start_standin("grubwick", socket,
                                   bj::parse(R"({"methods":{"gossip.advertise":{"echo":true}}})"),
                                   {"--record", record.string()}));
    const bj::value announced =
        gate.ask("vantle.announce", bj::object{{"vantle", "mesh"},
                                               {"socket", socket},
                                               {"methods", bj::array{"gossip.advertise"}}});
    ASSERT_TRUE(announced.as_object().contains("result")) << bj::serialize(announced);
  }

  fs::path record;  // what the provider received, one request a line
  MuteSocket mute;
  PrivateServer gate;
  std::optional<ChildProcess> provider;
};

// The "gossip.advertise" requests the provider received (it is also asked for its health), once
// there are `count` of them or a bounded wait gives up: a request is recorded before it is
// answered.
std::vector<bj::value> advertisements(const fs::path& record, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::vector<bj::value> found;
  for (;;) {
    found.clear();
    for (const std::string& line : standin_record(record.string(), 0)) {
      bj::value request = bj::parse(line);
      if (request.at("method") == "gossip.advertise") found.push_back(std::move(request));
    }
    if (found.size() >= count || std::chrono::steady_clock::now() > give_up) return found;
    std::this_thread::sleep_for(20ms);
  }
}

struct TranslatedCallCase {
  const char* name;
  std::optional<std::string> enforce;  // HALVEX_ZRQN_ENFORCE; a family enforces when unset
  bool answered_in_the_clear;
};

TEST(SecureChannelE2e, AMuteSecurityVantleLeavesTheTranslatedCallToThePlainRetryUnlessEnforced) {
  const TranslatedCallCase cases[] = {
      {"not enforced", "0", true},
      {"enforced", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MuteVantleGate setup(dir.path(), {{"HALVEX_ZRQN_ENFORCE", c.enforce}});
    ASSERT_NO_FATAL_FAILURE(setup.announce_provider(dir.path()));

    const bj::value reply = setup.gate.ask("deploy.result", bj::object{});
    ASSERT_TRUE(reply.as_object().contains("result")) << bj::serialize(reply);
    const bj::value& outcome = reply.at("result");
    // The secure attempt went as far as the security vantle.
    EXPECT_GE(setup.mute.accepted(), 1u);
    const std::vector<bj::value> received =
        advertisements(setup.record, c.answered_in_the_clear ? 1 : 0);
    if (c.answered_in_the_clear) {
      EXPECT_EQ(outcome.at("status"), "emitted") << bj::serialize(outcome);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(outcome.at("result"), received[0].at("params"));
    } else {
      EXPECT_EQ(outcome.at("status"), "unavailable") << bj::serialize(outcome);
      const std::string error(outcome.at("error").as_string());
      EXPECT_NE(error.find("ZRQN handshake failed for "), std::string::npos) << error;
      EXPECT_NE(error.find("ZRQN handshake timed out"), std::string::npos) << error;
      EXPECT_TRUE(received.empty()) << bj::serialize(received[0]);
    }
  }
}

TEST(SecureChannelE2e, TheServerSideOfAHandshakeGivesUpOnAMuteSecurityVantle) {
  TempDir dir;
  MuteVantleGate setup(dir.path(), {{"HALVEX_ZRQN_ENFORCE", "0"}}, "warn");

  auto client = LineClient::connect_unix(setup.gate.socket(), /*connection_signal=*/true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_line(R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":"pub"})"));
  // No ServerHello can come: the server closes the connection once its call to the security
  // vantle has run out of its own time (the client owes nothing meanwhile).
  const auto answer = client->read_line(90s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, std::nullopt) << **answer;
  EXPECT_GE(setup.mute.accepted(), 1u);

  const std::vector<std::string> lines =
      setup.gate.log_lines_through("ZRQN handshake failed: ", 90s);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ZRQN handshake failed: ZRQN security provider error: "),
            std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("timed out"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace halvex::test_support
