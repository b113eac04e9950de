#pragma once
// A task that holds only its name, one thread and its one empty user list, added to an object's
// task list (the first empty entry, else a new one), for tests that fill a task's records by hand.

#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"

namespace wwe::adapt::testing {

inline AdaptTask* addShellTask(AdaptObject* adapt, const char* name) {
  wweAdaptInstall();
  auto* task = static_cast<AdaptTask*>(memAlloc(sizeof(AdaptTask)));
  *task = AdaptTask{};
  task->nameLength = static_cast<uint32_t>(std::strlen(name) + 1);
  task->name = static_cast<char*>(memAlloc(task->nameLength));
  std::memcpy(task->name, name, task->nameLength);
  task->threadCount = 1;
  task->userListCount = 1;
  task->userLists = static_cast<AdaptTriggerUserList*>(memAlloc(sizeof(AdaptTriggerUserList)));
  *task->userLists = AdaptTriggerUserList{};
  int32_t index = 0;
  while (index < adapt->taskCount && adapt->tasks[index].type != ADAPT_TASK_EMPTY) ++index;
  if (index == adapt->taskCount) {
    adapt->tasks = static_cast<AdaptTaskEntry*>(memRealloc(adapt->tasks, (index + 1) * sizeof(AdaptTaskEntry)));
    ++adapt->taskCount;
  }
  adapt->tasks[index] = AdaptTaskEntry{ADAPT_TASK_TRIG, task};
  return task;
}

}  // namespace wwe::adapt::testing
