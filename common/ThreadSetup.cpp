/*
 * Registers a heap-allocated alternate signal stack for the calling thread and ties its release to
 * a thread-local object.
 */
#include "common/ThreadSetup.h"

#include <signal.h>

#include <cstdlib>

namespace velmora::quillwren {
namespace {
constexpr size_t kAltStackSize = 64 * 1024;

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (!memory) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    // Disabled before the free, so that no signal is delivered on released memory.
    sigaltstack(&disable, nullptr);
    std::free(memory);
  }
};
thread_local AltStack t_altStack;
}  // namespace

void prepareThreadForCrashHandling() {
  if (t_altStack.memory) return;
  void* memory = std::malloc(kAltStackSize);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  // Recorded only after success, so a failed attempt can be repeated.
  t_altStack.memory = memory;
}
}  // namespace velmora::quillwren
