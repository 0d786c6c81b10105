// A process lock held by another thread until Release (or the end of the
// object): for tests of what a take, a release or an operation does while
// someone else holds the lock.
#pragma once
#include <future>
#include <thread>

namespace zarns::test {

class HeldElsewhere {
 public:
  // Returns once the other thread's take has returned.
  HeldElsewhere(int (*take)(), void (*release)())
      : thread_([this, take, release] {
          taken_ = take();
          held_.set_value();
          done_.get_future().wait();
          if (taken_) release();
        }) {
    held_.get_future().wait();
  }
  ~HeldElsewhere() { Release(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  // What the other thread's take returned.
  int taken() const { return taken_; }
  // The other thread releases its take and ends.
  void Release() {
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, done_;
  int taken_ = 0;
  std::thread thread_;  // last: it starts once the members it uses are built
};

}  // namespace zarns::test
