#pragma once

// A listener of another user on this machine: a child process that drops to another uid and
// serves a Unix socket file, an abstract Unix name or a TCP port on 127.0.0.1, answering every line
// it receives with one fixed reply line and keeping every byte it received for the test. Only root
// can start a process of another user; a test that needs one skips with the reason when it runs as
// a user.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvex::test_support {

class StrangerListener {
 public:
  // The uid of nobody, the usual stranger.
  static constexpr uid_t kNobody = 65534;

  // Why no stranger can be started by this process (it is not root), or none when one can.
  static std::optional<std::string> unavailable_reason();

  // Serves the abstract name `name` (without "@") as `uid`, answering each line with `reply`
  // (its newline is added).
  static StrangerListener abstract(const std::string& name, std::string reply, uid_t uid = kNobody);
  // Serves a Unix socket file bound at `path` as `uid`, a member of `group` only: the socket
  // group of a directory of mode 0770 that it may bind in, say. The file is the stranger's.
  static StrangerListener unix_path(const std::string& path, std::string reply,
                                    std::optional<gid_t> group = std::nullopt, uid_t uid = kNobody);
  // Serves 127.0.0.1:`port` (0: a port the system picks) as `uid`.
  static StrangerListener tcp(std::uint16_t port, std::string reply, uid_t uid = kNobody);

  StrangerListener(StrangerListener&& other) noexcept;
  StrangerListener& operator=(StrangerListener&&) = delete;
  // Ends the child (SIGKILL) and reaps it.
  ~StrangerListener();

  // Whether the child dropped to its uid and listens (false when the name or port is taken).
  bool listening() const { return listening_; }
  // The TCP port served; 0 for an abstract name.
  std::uint16_t port() const { return port_; }

  // Every byte that the connections made to the listener so far brought, in the order they were
  // accepted. Waits, bounded, until the child has read each of them to its end: the caller's own
  // clients must have closed theirs.
  std::string received();

 private:
  StrangerListener() = default;
  struct Where;
  static StrangerListener start(Where where, std::string reply, uid_t uid);

  pid_t pid_ = -1;
  int record_fd_ = -1;  // what the child received, ended by a marker per call of received()
  bool listening_ = false;
  std::uint16_t port_ = 0;
  std::optional<std::string> abstract_name_;
  std::optional<std::string> path_;
};

}  // namespace halvex::test_support
