// spotfilter-adapt with its adaptation thread running for real: settings, user loads and
// iterations that touch the Adapt object arrive while adaptations run, and the element is
// destroyed while one runs. Meant for ThreadSanitizer (a race fails the run); a watchdog turns
// a deadlock into a failure.

#include "wakeword/adapt/elements/tests/SpotfilterAdaptFixture.h"
#include "wakeword/core/tests/EngineTestTypes.h"

using namespace spotfilter_adapt_testing;

namespace {

using SpotfilterAdaptThreads = SpotfilterAdaptFixture;

// A user object holding one continuous-adaptation user of the same task data.
CntrObject* storedUsers(const CaTaskData& data, const char* name) {
  AdaptObject* adapt = nullptr;
  EXPECT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  const Cntr_Def* def = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, "adapt/taskDataTrig11", &def), 0);
  auto* copy = data.parts.heapCopy();
  AdaptTaskData pair{ADAPT_TASK_TRIG, copy};
  EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "ca0", &pair), 0) << adapt->lastError;
  EXPECT_GE(addCaUser(adapt, name), 0);
  AdaptUsers* users = nullptr;
  EXPECT_EQ(Adapt_userSaveIntoObject(adapt, "ca0", nullptr, &users), 0);
  Adapt_destroy(adapt);
  Cntr_Free(nullptr, def, copy);
  memFree(copy);
  return wrap("adapt/adaptUser6", users);
}

struct Loop {
  SpotfilterAdaptThreads* fixture;
  CaTaskData* data;
};

void hammer(void* argument) {
  auto* loop = static_cast<Loop*>(argument);
  Task task;
  loop->fixture->build(task, {.threaded = 1});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  SpotfilterAdaptFixture::feed(task, 200);
  g_adaptSteps = 5;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(SpotfilterAdaptFixture::spot(task).rc, 0) << task.text();
    // Let the adaptation get going before the element is disturbed.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 4));
    switch (round % 5) {
      case 0:
        if (round % 20 == 0) {
          ASSERT_EQ(dfSetObject(task, "ca.config", loop->data->object()), 0) << task.text();
          // New task data initialises the bin again: its buffers start empty.
          ASSERT_EQ(dfInitialize(task), 0) << task.text();
          SpotfilterAdaptFixture::feed(task, 200);
        }
        break;
      case 1:
        ASSERT_EQ(dfSetInt(task, "ca.operating-point", 3 + round % 2), 0) << task.text();
        break;
      case 2: {
        const int rc = dfSetString(task, "ca.delete-user", "user1/ca");
        ASSERT_TRUE(rc == 0 || rc == DF_RC_INVALID_ARGUMENT) << task.text();
        dfClearRC(task);
        break;
      }
      case 3:
        ASSERT_EQ(dfSetObject(task, "ca.enrollment", storedUsers(*loop->data, "user3/ca")), 0) << task.text();
        break;
      default: {
        void* handle = nullptr;
        ASSERT_EQ(dfGetRcPtr(task, "ca.user-iterator", &handle), 0) << task.text();
        auto* it = static_cast<DataFlowPointIterator*>(rcRetain(handle));
        int more = 0;
        for (it->start(it, nullptr, &more); more; it->step(it, nullptr, &more)) {
        }
        rcRelease(it);
      }
    }
    SpotfilterAdaptFixture::feed(task, 1);
    ASSERT_EQ(dfRC(task), 0) << task.text();
  }
  // A last adaptation that would take seconds, cut short by the destroy.
  const int before = g_adapts;
  g_adaptSteps = 5000;
  for (int k = 0; k < 5000 && g_adapts == before; ++k) {
    ASSERT_EQ(SpotfilterAdaptFixture::spot(task).rc, 0) << task.text();
    SpotfilterAdaptFixture::feed(task, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(g_adapts, before);
}

TEST_F(SpotfilterAdaptThreads, SettingsWhileAdaptationsRunAndADestroyWhileOneRuns) {
  Loop loop{this, &data};
  const auto started = std::chrono::steady_clock::now();
  wwe::testing::withinSeconds(120, "spotfilter-adapt under load", hammer, &loop);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(g_accumulates, 10);
  EXPECT_GT(g_adapts, 5);
  EXPECT_GE(g_aborted, 1) << "no adaptation was stopped";
  EXPECT_FALSE(g_events.empty());
  // The last adaptation (5 s of steps) ended with the destroy, not by running out.
  EXPECT_LT(seconds, 60.0);
  std::printf("%d spots adapted, %d adaptations, %d stopped, %zu events, %.2f s\n", g_accumulates.load(),
              g_adapts.load(), g_aborted.load(), g_events.size(), seconds);
}

}  // namespace
