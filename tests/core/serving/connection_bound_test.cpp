#include "core/serving/connection_bound.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace halvex::core::serving {
namespace {

// One connected socket pair: the server's end is admitted, the client's end shows what the
// server did to it.
class BoundPair {
 public:
  BoundPair() {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    server_ = fds[0];
    client_ = fds[1];
  }
  ~BoundPair() {
    if (server_ >= 0) ::close(server_);
    if (client_ >= 0) ::close(client_);
  }
  BoundPair(const BoundPair&) = delete;
  BoundPair& operator=(const BoundPair&) = delete;

  int server() const { return server_; }

  // Whether the server's end has been shut down: the client reads the end of the stream at once.
  bool shut_down() const {
    pollfd ready{client_, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return false;
    char byte = 0;
    return ::recv(client_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int server_ = -1;
  int client_ = -1;
};

using Slot = OpenConnections::Slot;
using WhenFull = OpenConnections::WhenFull;
using Refusal = OpenConnections::Refusal;

// The slot of an admission that makes room when full; none when refused.
std::optional<Slot> admit_making_room(OpenConnections& connections, int fd,
                                      boost::asio::io_context& io) {
  auto admitted = connections.admit(fd, io.get_executor(), WhenFull::MakeRoom);
  if (!admitted) return std::nullopt;
  return std::optional<Slot>(std::move(*admitted));
}

TEST(OpenConnectionsBound, AFullServerRefusesUnlessAskedToMakeRoom) {
  boost::asio::io_context io;
  auto connections = OpenConnections::create(2);
  BoundPair a, b, c;
  auto first = connections->admit(a.server(), io.get_executor(), WhenFull::Refuse);
  auto second = connections->admit(b.server(), io.get_executor(), WhenFull::Refuse);
  ASSERT_TRUE(first && second);
  const auto refused = connections->admit(c.server(), io.get_executor(), WhenFull::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal::Full);
  io.run();
  EXPECT_FALSE(a.shut_down());
  EXPECT_FALSE(b.shut_down());
  EXPECT_EQ(connections->count(), 2u);
}

TEST(OpenConnectionsBound, MakingRoomPushesOutTheOldestSilentConnectionOnly) {
  boost::asio::io_context io;
  auto connections = OpenConnections::create(2);
  BoundPair spoken, silent, newcomer, later, last;
  std::optional<Slot> spoken_slot = admit_making_room(*connections, spoken.server(), io);
  ASSERT_TRUE(spoken_slot.has_value());
  std::optional<Slot> silent_slot = admit_making_room(*connections, silent.server(), io);
  ASSERT_TRUE(silent_slot.has_value());
  spoken_slot->first_bytes().arrived();

  // Full: the silent one goes, although the spoken one is older.
  std::optional<Slot> newcomer_slot = admit_making_room(*connections, newcomer.server(), io);
  ASSERT_TRUE(newcomer_slot.has_value());
  io.run();
  io.restart();
  EXPECT_TRUE(silent.shut_down());
  EXPECT_FALSE(spoken.shut_down());
  EXPECT_FALSE(newcomer.shut_down());
  // The one pushed out holds its descriptor until its task ends.
  EXPECT_EQ(connections->count(), 3u);
  silent_slot.reset();
  EXPECT_EQ(connections->count(), 2u);

  // Once every connection has spoken, a newcomer is refused again.
  newcomer_slot->first_bytes().arrived();
  const auto refused = connections->admit(later.server(), io.get_executor(), WhenFull::MakeRoom);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal::Full);

  // A connection that has gone frees its place; marking it afterwards does nothing.
  const auto gone = newcomer_slot->first_bytes();
  newcomer_slot.reset();
  gone.arrived();
  auto admitted = connections->admit(last.server(), io.get_executor(), WhenFull::MakeRoom);
  EXPECT_TRUE(admitted);
  io.run();
  EXPECT_FALSE(spoken.shut_down());
  EXPECT_FALSE(last.shut_down());
}

TEST(OpenConnectionsBound, PushedOutConnectionsStillClosingAreBoundedToo) {
  boost::asio::io_context io;
  // A bound of one leaves room for one connection on its way out.
  auto connections = OpenConnections::create(1);
  BoundPair a, b, c;
  std::optional<Slot> first = admit_making_room(*connections, a.server(), io);
  ASSERT_TRUE(first.has_value());
  std::optional<Slot> second = admit_making_room(*connections, b.server(), io);
  ASSERT_TRUE(second.has_value());
  // The first is still closing: no more room can be made until it has gone.
  const auto refused = connections->admit(c.server(), io.get_executor(), WhenFull::MakeRoom);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal::Full);
  io.run();
  io.restart();
  EXPECT_TRUE(a.shut_down());
  first.reset();
  std::optional<Slot> third = admit_making_room(*connections, c.server(), io);
  ASSERT_TRUE(third.has_value());
  io.run();
  EXPECT_TRUE(b.shut_down());
  EXPECT_FALSE(c.shut_down());
}

}  // namespace
}  // namespace halvex::core::serving
