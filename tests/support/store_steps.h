// The store's named steps, seen from a test: every step a writer's session
// or a stamp's write takes is recorded by name, and a plan (or several) may
// end the process (SIGKILL, as a crash would) or run an action at the n-th
// step of a name. Kills are planned only in forked children.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files/dbfs_internal.h"

namespace zarns::test {

struct StepPlan {
  std::string step;           // none when empty
  int occurrence = 1;         // the n-th step of that name, from 1
  std::function<void()> act;  // empty: the process is killed there
};

inline std::vector<std::string>& SeenSteps() {
  static std::vector<std::string> seen;
  return seen;
}

// The plans of the scope: the first is PlannedStep(), which an action may
// replace with the next.
inline std::vector<StepPlan>& Plans() {
  static std::vector<StepPlan> plans(1);
  return plans;
}

inline StepPlan& PlannedStep() { return Plans().front(); }

inline void OnStoreStep(const char* step) {
  SeenSteps().push_back(step);
  for (std::size_t i = 0; i < Plans().size(); ++i) {
    StepPlan& plan = Plans()[i];
    if (plan.step.empty() || plan.step != step ||
        std::count(SeenSteps().begin(), SeenSteps().end(), plan.step) != plan.occurrence)
      continue;
    if (!plan.act) ::kill(::getpid(), SIGKILL);
    // Once: the action may take steps of its own, and plan the next.
    const std::function<void()> act = std::move(plan.act);
    plan = StepPlan{};
    act();
    return;
  }
}

// The test's step hook for a scope, with an empty record and a plan.
class StoreSteps {
 public:
  explicit StoreSteps(StepPlan plan = {}) : StoreSteps(std::vector<StepPlan>{std::move(plan)}) {}
  // Several plans at once (each step runs the first that matches).
  explicit StoreSteps(std::vector<StepPlan> plans) {
    SeenSteps().clear();
    Plans() = std::move(plans);
    if (Plans().empty()) Plans().emplace_back();
    zarns::dbfs::SetStepHookForTest(&OnStoreStep);
  }
  ~StoreSteps() {
    zarns::dbfs::SetStepHookForTest(nullptr);
    Plans().assign(1, StepPlan{});
  }
  StoreSteps(const StoreSteps&) = delete;
  StoreSteps& operator=(const StoreSteps&) = delete;

  // The steps so far, in order.
  const std::vector<std::string>& seen() const { return SeenSteps(); }
  // Each step so far as (name, occurrence of that name): where a plan can
  // stop a later run that takes the same steps.
  std::vector<std::pair<std::string, int>> Numbered() const {
    std::vector<std::pair<std::string, int>> out;
    for (std::size_t i = 0; i < SeenSteps().size(); ++i)
      out.emplace_back(SeenSteps()[i], int(std::count(SeenSteps().begin(), SeenSteps().begin() + std::ptrdiff_t(i) + 1,
                                                      SeenSteps()[i])));
    return out;
  }
};

}  // namespace zarns::test
