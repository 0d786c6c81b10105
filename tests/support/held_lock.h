// Takes of a process lock on another thread: for tests of what a take, a
// release or an operation does while someone else holds the lock, and of
// whether a take finds its lock held. Waits are bounded (call_elsewhere.h).
#pragma once
#include <atomic>
#include <memory>

#include "support/call_elsewhere.h"

namespace zarns::test {

// A take on another thread, released again at once: Get() is what the take
// returned; Reached("lock busy") tells a take that found the lock held (and
// so waits for it) from one that has merely not run yet, once the test's
// step hook passes the library's steps to CallElsewhere::NoteStep. (The
// step follows a failed try_lock; one that failed spuriously, which the
// standard allows and glibc does not do, could only let a broken lock pass.)
class TakeElsewhere : public CallElsewhere {
 public:
  TakeElsewhere(int (*take)(), void (*release)())
      : CallElsewhere([take, release] {
          const int r = take();
          if (r) release();
          return r;
        }) {}
};

// A lock held by another thread until Release (or the end of the object).
class HeldElsewhere {
 public:
  // Returns once the other thread's take has returned (or after kLongestWait).
  HeldElsewhere(int (*take)(), void (*release)())
      : taken_(std::make_shared<std::atomic<int>>(kStillRunning)),
        call_(
            [take, release, taken = taken_] {
              *taken = take();
              CallElsewhere::NoteStep("held");
              if (*taken) release();
              return taken->load();
            },
            "held") {
    call_.Reached("held");
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  // What the other thread's take returned; kStillRunning while it is blocked.
  int taken() const { return *taken_; }
  // The other thread releases its take and ends.
  void Release() {
    call_.Go();
    call_.Get();
  }

  static constexpr int kStillRunning = CallElsewhere::kStillRunning;

 private:
  std::shared_ptr<std::atomic<int>> taken_;
  CallElsewhere call_;  // last: it starts once taken_ is built
};

}  // namespace zarns::test
