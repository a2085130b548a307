#pragma once

// Long work on an event loop takes turns with everything else the loop serves. A request that
// registers thousands of entries runs on the loop of its connection, which also serves other
// connections, perhaps the accept loop and the stop signal; it lets the loop run what waits
// every so many entries, so that none of it waits for the whole request.

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace halvex::base {

// Entries of a long piece of work done between two turns of the loop: about a millisecond of
// registrations, which are the longest per entry.
inline constexpr std::size_t kEntriesPerTurn = 256;

// Lets the caller's executor run what is ready before the caller goes on (the caller is queued
// behind it); costs no more than one pass through the loop's queue.
boost::asio::awaitable<void> yield_to_loop();

// Counts the entries of one piece of work: due() is true once every `per_turn` entries, when the
// caller awaits yield_to_loop().
class LoopTurns {
 public:
  explicit LoopTurns(std::size_t per_turn = kEntriesPerTurn) : per_turn_(per_turn) {}
  bool due() {
    if (++done_ < per_turn_) return false;
    done_ = 0;
    return true;
  }

 private:
  std::size_t per_turn_;
  std::size_t done_ = 0;
};

}  // namespace halvex::base
