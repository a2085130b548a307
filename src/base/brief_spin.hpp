#pragma once

// A lock that tries a few times, pausing between tries, before it sleeps. Its holders keep it
// for a few dozen instructions; under load a thread that finds it held would otherwise go to
// sleep in the kernel and be woken again, which costs both threads far more than the wait. The
// tries are few, so that threads that do nothing but take it do not burn their time spinning on
// each other. `Mutex` is std::mutex or std::shared_mutex (which adds the shared side).

#include <mutex>

namespace halvex::base {

template <class Mutex>
class BriefSpin {
 public:
  void lock() {
    take_briefly([this] { return mutex_.try_lock(); }, [this] { mutex_.lock(); });
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  void lock_shared() {
    take_briefly([this] { return mutex_.try_lock_shared(); }, [this] { mutex_.lock_shared(); });
  }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  static constexpr int kTries = 32;

  // Tries `try_take` a few times, pausing between tries, then waits in `take`.
  template <class TryTake, class Take>
  static void take_briefly(const TryTake& try_take, const Take& take) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      if (try_take()) return;
      pause();
    }
    take();
  }

  // Tells the processor that this is a wait loop, so that it spends less while it waits.
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  Mutex mutex_;
};

}  // namespace halvex::base
