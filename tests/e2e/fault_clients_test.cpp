// Clients that misuse the Neural API socket: silent ones, ones that stall half-way through a
// line, a line past the length bound, disconnects in the middle of a request, and far more
// connections than HALVEX_MAX_CONNECTIONS allows; and a silent client of the binary-RPC sidecar. A
// well-behaved client is served while they are there, and once they go the server is back where it
// started.

#include "e2e/fault_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::test_support::faults {
namespace {

// The lowest held-descriptor count over a few samples of a server at rest.
long resting_descriptors(const Gate& gate) {
  std::optional<long> lowest;
  for (int sample = 0; sample < 3; ++sample) {
    const auto held = gate.held_descriptors();
    if (held && (!lowest || *held < *lowest)) lowest = held;
  }
  EXPECT_TRUE(lowest.has_value()) << "cannot count the server's descriptors";
  return lowest.value_or(0);
}

LineClient connect(const Gate& gate) { return LineClient::connect_unix(gate.socket()).value(); }

// Whether the connection ends (the server closed it, with or without a last line) in time.
bool closed_by_server(LineClient& client) {
  for (;;) {
    auto line = client.read_line(kPatience);
    if (!line) return false;  // nothing within the patience
    if (!*line) return true;  // end of stream
  }
}

TEST(FaultClients, MisbehavingClientsLeaveAWellBehavedOneServed) {
  TempDir dir;
  Gate gate(dir, {{"HALVEX_MAX_CONNECTIONS", "64"}});
  auto provider = start_fault_provider(gate.provider_socket("slow"));
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  const auto registered =
      gate.call("capability.register", registration("slow", "slow", gate.provider_socket("slow")));
  ASSERT_TRUE(registered && registered->as_object().contains("result"));
  const long baseline = resting_descriptors(gate);

  std::vector<LineClient> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect(gate));
  EXPECT_TRUE(gate.health().has_value()) << "unanswered beside silent clients";

  std::vector<LineClient> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(connect(gate));
    ASSERT_TRUE(stalled.back().send_raw(R"({"jsonrpc":"2.0","method":"hea)"));
  }
  EXPECT_TRUE(gate.health().has_value()) << "unanswered beside stalled clients";

  // A line past the bound: the server refuses it (an error line or a close) and reads no more.
  auto huge = connect(gate);
  std::thread sender([&huge] {
    std::string line = R"({"jsonrpc":"2.0","method":"health","params":{"pad":")";
    line.append(17 * 1024 * 1024, 'x');
    line.append("\"},\"id\":1}\n");
    (void)huge.send_raw(line);  // fails once the server has closed the connection
  });
  EXPECT_TRUE(gate.health().has_value()) << "unanswered beside a huge line";
  sender.join();
  for (;;) {
    auto line = huge.read_line(kPatience);
    ASSERT_TRUE(line) << "the huge line got neither an answer nor a close";
    if (!*line) break;
    EXPECT_TRUE(is_error_answer(bj::parse(**line))) << **line;
  }

  // Clients that leave in the middle of a request: before the end of its line, and while the
  // provider is still working on it.
  for (int i = 0; i < 4; ++i) {
    auto leaving = connect(gate);
    ASSERT_TRUE(leaving.send_raw(R"({"jsonrpc":"2.0","method":"capability.call","par)"));
  }
  for (int i = 0; i < 4; ++i) {
    auto leaving = connect(gate);
    const bj::object request{{"jsonrpc", "2.0"},
                             {"method", "capability.call"},
                             {"params", capability_call("slow", "slow", {{"delay_ms", 60000}})},
                             {"id", i}};
    ASSERT_TRUE(leaving.send_line(bj::serialize(request)));
  }
  EXPECT_TRUE(gate.health().has_value()) << "unanswered after clients left mid-request";

  // The stalled clients are dropped by the server; the silent ones go by themselves.
  for (auto& client : stalled) EXPECT_TRUE(closed_by_server(client));
  stalled.clear();
  silent.clear();

  const auto held = gate.settle_to(baseline);
  EXPECT_TRUE(held && *held <= baseline)
      << "descriptors held: " << held.value_or(-1) << ", at rest before: " << baseline;
  EXPECT_TRUE(gate.health().has_value());
  const auto status = gate.terminate();
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  EXPECT_EQ(gate.sanitizer_reports(), "");
}

TEST(FaultClients, ConnectionsPastTheBoundAreRefusedUntilTheOthersGo) {
  constexpr int kLimit = 8;
  TempDir dir;
  Gate gate(dir, {{"HALVEX_MAX_CONNECTIONS", std::to_string(kLimit)}});
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  const long baseline = resting_descriptors(gate);

  std::vector<LineClient> flood;
  for (int i = 0; i < 6 * kLimit; ++i) {
    auto client = LineClient::connect_unix(gate.socket());
    ASSERT_TRUE(client) << "connect " << i << " failed";
    flood.push_back(std::move(*client));
  }
  // Every flooding client now asks for health: only admitted ones can be answered, the others
  // find their connection closed. None is left hanging. How many are admitted in all depends on
  // timing: an admitted connection that stays quiet past the plain-line idle limit is closed, and
  // its place can go to a connection the server takes up later.
  int answered = 0;
  for (auto& client : flood) {
    if (!client.send_line(R"({"jsonrpc":"2.0","method":"health","id":1})")) continue;
    auto line = client.read_line(kPatience);
    if (!line) {
      ADD_FAILURE() << "a flooding client hangs: " << line.error().message;
      continue;
    }
    if (*line && bj::parse(**line).as_object().contains("result")) ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, 6 * kLimit) << "the bound refused no connection";

  flood.clear();
  ASSERT_TRUE(eventually([&] { return gate.health().has_value(); }, deadline_in(kPatience)))
      << "the server did not recover once the flood went";
  const auto held = gate.settle_to(baseline);
  EXPECT_TRUE(held && *held <= baseline)
      << "descriptors held: " << held.value_or(-1) << ", at rest before: " << baseline;
  const auto status = gate.terminate();
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  EXPECT_EQ(gate.sanitizer_reports(), "");
}

TEST(FaultClients, AClientOfTheBinaryRpcSidecarThatNeverAsksIsLetGo) {
  TempDir dir;
  Gate gate(dir);
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  std::string sidecar = gate.socket();
  sidecar.replace(sidecar.size() - std::string_view(".sock").size(), std::string::npos,
                  ".tarpc.sock");
  ASSERT_TRUE(wait_for_unix_socket(sidecar, deadline_in(kPatience))) << sidecar;

  auto silent = LineClient::connect_unix(sidecar);
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_TRUE(closed_by_server(*silent)) << "a client that never sent a frame keeps its place";
  EXPECT_TRUE(gate.health().has_value());
  const auto status = gate.terminate();
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  EXPECT_EQ(gate.sanitizer_reports(), "");
}

// A connection that sends requests until the server stops taking them and never reads a reply:
// its replies fill the socket, and the server's writes to it stall. The descriptor is the
// caller's to close.
int connect_non_reader(const Gate& gate) {
  const auto address = unix_address(gate.socket()).value();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, address.data(), address.length) != 0) {
    ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    return fd;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string request = R"({"jsonrpc":"2.0","method":"health","id":1})";
  request.push_back('\n');
  // Sends while the server takes them; it stops taking them only once its own writes stall.
  // Bounded, so that a server which kept reading could not keep this loop going.
  for (int sent = 0; sent < 200000;) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0) {
      ++sent;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 500) <= 0) break;
  }
  return fd;
}

TEST(FaultClients, ClientsThatNeverReadTheirRepliesDoNotKeepTheirPlaces) {
  constexpr int kLimit = 4;
  TempDir dir;
  Gate gate(dir, {{"HALVEX_MAX_CONNECTIONS", std::to_string(kLimit)}});
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  const long baseline = resting_descriptors(gate);

  std::vector<int> non_readers;
  for (int i = 0; i < kLimit; ++i) non_readers.push_back(connect_non_reader(gate));
  // With every place taken, a well-behaved client waits until the server gives up on a writer
  // that does not read; it must not wait for ever.
  EXPECT_TRUE(eventually([&] { return gate.health().has_value(); }, deadline_in(kPatience), 500ms))
      << "the clients that never read keep the server full";
  // The server let go of them itself, while they are still connected.
  const auto held = gate.settle_to(baseline);
  EXPECT_TRUE(held && *held <= baseline)
      << "descriptors held: " << held.value_or(-1) << ", at rest before: " << baseline;
  for (const int fd : non_readers) ::close(fd);

  const auto status = gate.terminate();
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  EXPECT_EQ(gate.sanitizer_reports(), "");
}

}  // namespace
}  // namespace halvex::test_support::faults
