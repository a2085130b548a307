/*
 * Turns each round's CPU time and served connections into a number of serving loops and a quota
 * for each loop to shed. The balancer's thread measures what changed since its previous round,
 * passes it to the policy and hands the resulting spread to set_service. The policy carries its
 * streak counters from call to call, so it needs the rounds in order, once each.
 */
#include "base/asio/loop_balancer.hpp"

#include <algorithm>

namespace halvex::base {

LoopSpread SpreadPolicy::next(const std::vector<LoopRound>& rounds) {
  double total_busy = 0;
  double serving_busy = 0;
  std::size_t lively = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    total_busy += rounds[i].busy;
    lively += rounds[i].lively;
    if (i < in_service_) serving_busy += rounds[i].busy;
  }

  const double average = serving_busy / static_cast<double>(in_service_);
  const bool busy = average >= kGrowAbove && in_service_ < loops_;
  busy_ = busy ? busy_ + 1 : 0;
  if (busy) {
    calm_ = 0;
    // One busy round may be a burst, or another process on the same processors.
    if (busy_ >= kBusyRounds) {
      // With 3 of 8 loops serving, an average of 0.9 gives 4 and one of 0.96 gives 6. The streak
      // then restarts, so growing again takes two more busy rounds.
      in_service_ = std::min(loops_, average >= kSaturated ? in_service_ * 2 : in_service_ + 1);
      busy_ = 0;
    }
  } else if (in_service_ > 1 && total_busy / static_cast<double>(in_service_ - 1) < kShrinkBelow) {
    // A total of 1.2 on 3 serving loops would leave 0.6 each on 2, so the third such round in a
    // row drops one.
    if (++calm_ >= kCalmRounds) {
      --in_service_;
      calm_ = 0;
    }
  } else {
    calm_ = 0;
  }

  LoopSpread spread;
  spread.in_service = in_service_;
  spread.shed.assign(loops_, 0);
  // Rounded up: 10 connections on 4 loops make a share of 3 and a slack of 1, so a loop holding 5
  // sheds 2, while 4 is within the slack.
  const std::size_t share = (lively + in_service_ - 1) / in_service_;
  // A loop a little over its share keeps its connections: moving them would only move the
  // difference back and forth.
  const std::size_t slack = std::max<std::size_t>(1, share / 8);
  const auto serving_end =
      rounds.begin() + static_cast<std::ptrdiff_t>(std::min(in_service_, rounds.size()));
  const bool room = std::any_of(rounds.begin(), serving_end,
                                [](const LoopRound& loop) { return loop.busy < kRoomBelow; });
  for (std::size_t i = 0; i < rounds.size() && i < loops_; ++i) {
    const std::size_t held = rounds[i].lively;
    if (i >= in_service_) {
      spread.shed[i] = held;
    } else if (held > share + slack) {
      spread.shed[i] = held - share;
    } else if (rounds[i].busy >= kSaturated && held > 1 && room) {
      // As many connections as the others, but busier ones: a quarter goes where there is room.
      spread.shed[i] = held / 4;
    }
  }
  return spread;
}

LoopBalancer::LoopBalancer(EventLoops& loops) : loops_(loops), policy_(loops.size()) {
  if (loops.size() < 2) return;
  loops_.set_service(policy_.in_service(), {});
  thread_ = std::thread([this] { run(); });
}

LoopBalancer::~LoopBalancer() {
  {
    // Set under the mutex, so that run() cannot miss the wake between checking the flag and going
    // to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LoopBalancer::run() {
  using Clock = std::chrono::steady_clock;
  auto last_cpu = loops_.cpu_used();
  auto last_time = Clock::now();
  (void)loops_.take_lively();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kRound, [this] { return stopping_; })) {
    const auto cpu = loops_.cpu_used();
    const auto now = Clock::now();
    const auto lively = loops_.take_lively();
    const double elapsed = std::chrono::duration<double>(now - last_time).count();
    std::vector<LoopRound> rounds(cpu.size());
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      const double spent = std::chrono::duration<double>(cpu[i] - last_cpu[i]).count();
      // cpu_used() leaves zero for a clock it could not read, which can make the difference
      // negative; the clamp absorbs that.
      rounds[i].busy = elapsed > 0 ? std::clamp(spent / elapsed, 0.0, 1.0) : 0.0;
      rounds[i].lively = i < lively.size() ? lively[i] : 0;
    }
    last_cpu = cpu;
    last_time = now;
    const LoopSpread spread = policy_.next(rounds);
    loops_.set_service(spread.in_service, spread.shed);
  }
}

}  // namespace halvex::base
