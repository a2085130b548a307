#pragma once

// How many of the runtime's loops serve connections, decided round after round from what each
// loop's thread spent and how many connections it served. A loop that sleeps and wakes for every
// line spends more on the waking than on the line, so under a light load the connections are
// gathered on a few loops, and spread again as soon as those loops fill up.

#include "base/asio/event_loops.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace halvex::base {

// What one loop did over one round.
struct LoopRound {
  double busy = 0;         // the share of the round its thread spent on the processor, 0 to 1
  std::size_t lively = 0;  // serving connections it served
};

// What one round decides.
struct LoopSpread {
  std::size_t in_service = 1;
  std::vector<std::size_t> shed;  // per loop: how many of its connections should move
};

// The decision, kept apart from the clocks so that it can be followed round by round.
class SpreadPolicy {
 public:
  // Loops in service this busy on average for two rounds in a row get one more...
  static constexpr double kGrowAbove = 0.85;
  static constexpr int kBusyRounds = 2;
  // ...or, as busy as this in the second round, twice as many: what saturated loops served says
  // little of what waits for them.
  static constexpr double kSaturated = 0.95;
  // One loop fewer is put in service when the others would stay below this share...
  static constexpr double kShrinkBelow = 0.7;
  // ...for this many rounds in a row.
  static constexpr int kCalmRounds = 3;
  // A saturated loop sheds some of its connections when another loop in service is below this.
  static constexpr double kRoomBelow = 0.6;

  // Over `loops` loops, the first `in_service` of them serving (1 to `loops`).
  explicit SpreadPolicy(std::size_t loops, std::size_t in_service = 1)
      : loops_(loops == 0 ? 1 : loops),
        in_service_(std::clamp<std::size_t>(in_service, 1, loops_)) {}

  std::size_t in_service() const { return in_service_; }
  // The spread after a round in which the loops did `rounds` (one per loop).
  LoopSpread next(const std::vector<LoopRound>& rounds);

 private:
  std::size_t loops_;
  std::size_t in_service_ = 1;
  int calm_ = 0;
  int busy_ = 0;
};

// Runs the policy over `loops` every round on a thread of its own, from construction until it
// goes; with one loop there is nothing to decide and no thread is started. The loops' own threads
// are never stopped: a loop out of service still runs what it holds.
class LoopBalancer {
 public:
  static constexpr std::chrono::milliseconds kRound{100};

  explicit LoopBalancer(EventLoops& loops);
  LoopBalancer(const LoopBalancer&) = delete;
  LoopBalancer& operator=(const LoopBalancer&) = delete;
  ~LoopBalancer();

 private:
  void run();

  EventLoops& loops_;
  SpreadPolicy policy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvex::base
