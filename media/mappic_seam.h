// Test seam of the map-picture manager's table lock: an observer told, on
// the thread of the operation, when the operation finds the lock held by
// another thread and is about to wait for it, when it has entered (holds the
// lock), and when it is about to leave (still holding it). Tests park a
// thread inside an operation and check that another cannot enter meanwhile.
// Not exported; nothing is observed unless a test sets an observer.
#pragma once

namespace zarns::mappic {

class LockObserver {
 public:
  virtual void Waiting() {}
  virtual void Entered() {}
  virtual void Leaving() {}

 protected:
  ~LockObserver() = default;
};

// Sets the observer of every manager's table lock; null removes it. Set it
// while no manager operation runs.
void SetLockObserverForTest(LockObserver* observer);

}  // namespace zarns::mappic
