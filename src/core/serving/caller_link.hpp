#pragma once

// What a request's handler may learn of the connection the request came on: whether its client
// is still there. A connection reads nothing while one of its requests runs, so a client that
// went away is noticed only by looking at the socket; a handler whose work can outlast its
// client (a test that would otherwise run to its own end) asks between its steps.

namespace halvex::core::serving {

class CallerLink {
 public:
  enum class Transport { Unix, Tcp };

  // A request that came on no connection (an internal call, a test): its caller never goes.
  CallerLink() = default;
  // The connected socket `descriptor`. The link holds the number only: it is asked while the
  // request runs, and the connection keeps the socket open until its requests have ended.
  CallerLink(int descriptor, Transport transport)
      : descriptor_(descriptor), transport_(transport) {}

  // True once the client has left: it closed its end of a Unix connection (one that only shut
  // down its sending side still waits for the answer), closed or reset a TCP connection (where a
  // client that only shut down sending cannot be told from one that left), or the connection
  // failed. Never waits.
  bool gone() const;

 private:
  int descriptor_ = -1;
  Transport transport_ = Transport::Unix;
};

}  // namespace halvex::core::serving
