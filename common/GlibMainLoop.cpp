#include "common/GlibMainLoop.h"

#include <glib.h>

#include <thread>

#include "common/ThreadSetup.h"

namespace velmora::quillwren {
struct GlibMainLoopHolder {
  GMainLoop* loop = nullptr;
  std::thread* thread = nullptr;
};
// Leaked on purpose: the thread runs until the process ends. External linkage keeps the
// store (and so the reference the leak checker follows) from being optimised away.
GlibMainLoopHolder* g_glibMainLoopHolder = nullptr;

void startGlibMainLoop() {
  auto* holder = new GlibMainLoopHolder();
  g_glibMainLoopHolder = holder;
  holder->loop = g_main_loop_new(nullptr, FALSE);
  holder->thread = new std::thread([loop = holder->loop] {
    prepareThreadForCrashHandling();
    g_main_loop_run(loop);
  });
  holder->thread->detach();
}
}  // namespace velmora::quillwren
