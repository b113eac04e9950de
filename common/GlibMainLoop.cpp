#include "common/GlibMainLoop.h"

#include <glib.h>

#include <thread>

#include "common/ThreadSetup.h"

namespace velmora::quillwren {
namespace {
struct GlibMainLoopHolder {
  GMainLoop* loop = nullptr;
  std::thread* thread = nullptr;
};
// Leaked on purpose: the thread runs until the process ends.
GlibMainLoopHolder* g_glibHolder = nullptr;
}  // namespace

void startGlibMainLoop() {
  auto* holder = new GlibMainLoopHolder();
  g_glibHolder = holder;
  holder->loop = g_main_loop_new(nullptr, FALSE);
  holder->thread = new std::thread([loop = holder->loop] {
    prepareThreadForCrashHandling();
    g_main_loop_run(loop);
  });
  holder->thread->detach();
}
}  // namespace velmora::quillwren
