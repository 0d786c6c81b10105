// A call on another thread that a test follows by what it returns and by the
// named steps it takes: the state a test needs (a take found its lock held,
// a stop is waiting, a view is in its listing) is reached by a handshake,
// never by sleeping. The step hook hands the steps to NoteStep; a call can
// be held at one step until Go.
//
// Every wait of the test's thread here is bounded by kLongestWait, so a call
// that never gets where it should fails its test instead of hanging it.
// A call still running at the end of the object fails the test and its
// thread is left behind (detached) rather than waited for.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarns::test {

inline constexpr std::chrono::seconds kLongestWait{10};

class CallElsewhere {
 public:
  // Held at holdAt: at each taking of it until Go, or (occurrence n) at its
  // n-th taking only.
  explicit CallElsewhere(std::function<int()> call, std::string holdAt = {}, int occurrence = 0)
      : state_(std::make_shared<State>()) {
    state_->holdAt = std::move(holdAt);
    state_->holdOccurrence = occurrence;
    thread_ = std::thread([s = state_, call = std::move(call)] {
      Current() = s.get();
      const int r = call();
      std::lock_guard<std::mutex> lock(s->m);
      s->result = r;
      s->returned = true;
      s->cv.notify_all();
    });
  }
  ~CallElsewhere() {
    Go();
    if (Get() != kStillRunning) {
      thread_.join();
      return;
    }
    ADD_FAILURE() << "a call on another thread still runs after " << kLongestWait.count() << " s; left behind";
    thread_.detach();
  }
  CallElsewhere(const CallElsewhere&) = delete;
  CallElsewhere& operator=(const CallElsewhere&) = delete;

  // Records a step taken on the calling thread when a CallElsewhere runs
  // there (nothing elsewhere), and holds the thread at its hold step until
  // Go. That hold has no bound of its own: the end of the object lets it go.
  static void NoteStep(const char* step) {
    State* s = Current();
    if (!s) return;
    std::unique_lock<std::mutex> lock(s->m);
    s->steps.emplace_back(step);
    s->cv.notify_all();
    if (s->go || s->holdAt != step) return;
    if (s->holdOccurrence != 0 && std::count(s->steps.begin(), s->steps.end(), s->holdAt) != s->holdOccurrence) return;
    const unsigned hold = s->holds;
    s->heldAt = hold;
    s->cv.notify_all();
    s->cv.wait(lock, [s, hold] { return s->go || s->holds != hold; });
  }

  // True once the call has taken the step; false when it returned without
  // taking it (or still ran without it after kLongestWait).
  bool Reached(const std::string& step) {
    std::unique_lock<std::mutex> lock(state_->m);
    const auto took = [&] { return std::find(state_->steps.begin(), state_->steps.end(), step) != state_->steps.end(); };
    state_->cv.wait_for(lock, kLongestWait, [&] { return took() || state_->returned; });
    return took();
  }
  // Where the call got to: its hold step once it is held there, else the
  // first of steps it took since it was last let go (the same one is not
  // told twice), or "" when it returned without either (or still ran after
  // kLongestWait: see Get). For a call that may stop short of its hold, in
  // a bounded wait of the library's own for something another call holds.
  std::string ReachedAny(const std::vector<std::string>& steps) {
    std::unique_lock<std::mutex> lock(state_->m);
    State& s = *state_;
    const auto took = [&] {
      for (; s.from < s.steps.size(); ++s.from)
        if (std::find(steps.begin(), steps.end(), s.steps[s.from]) != steps.end()) return true;
      return false;
    };
    bool found = false;
    state_->cv.wait_for(lock, kLongestWait, [&] { return Holding(s) || (found = took()) || s.returned; });
    if (found) return s.steps[s.from++];
    return Holding(s) ? s.holdAt : std::string();
  }
  // Moves the hold to the n-th taking of step (counted from the call's
  // start), letting the call go on from where it is held now.
  void HoldAt(std::string step, int occurrence) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->holdAt = std::move(step);
    state_->holdOccurrence = occurrence;
    state_->go = false;
    ++state_->holds;
    state_->from = state_->steps.size();
    state_->cv.notify_all();
  }

  // What the call returned; kStillRunning when it still ran after kLongestWait.
  static constexpr int kStillRunning = -1;
  int Get() {
    std::unique_lock<std::mutex> lock(state_->m);
    return state_->cv.wait_for(lock, kLongestWait, [&] { return state_->returned; }) ? state_->result : kStillRunning;
  }
  // Lets the call go on from its hold step, and past it from now on.
  void Go() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->go = true;
    state_->cv.notify_all();
  }
  // The steps taken so far, in order.
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->steps;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::string holdAt;
    int holdOccurrence = 0;
    unsigned holds = 1;   // the hold's number: a new hold lets the call go from the old one
    unsigned heldAt = 0;  // the hold the call waits at (while not let go)
    std::size_t from = 0;  // ReachedAny looks at the steps from here on
    bool go = false;
    bool returned = false;
    int result = kStillRunning;
    std::vector<std::string> steps;
  };
  static bool Holding(const State& s) { return !s.go && !s.returned && s.heldAt == s.holds; }

  // The state of the call running on this thread; the thread's own copy of
  // the shared state keeps it alive.
  static State*& Current() {
    static thread_local State* current = nullptr;
    return current;
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zarns::test
