// TRIG tasks from stored task data: EFT and UDT creation and its refusals, the search set up
// from the parameter list, shared data across tasks, the task CRC (against python3-crcmod and
// across processes), short reverberation lists, the piece upgrades and the task-data free.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search_handle.h"

namespace adapt_task_test {

using wwe::adapt::testing::TaskDataParts;

namespace {

// Gives each test a new AdaptObject, so the shared table starts without entries from other tests.
// A task made directly with adaptTrig_taskCreate belongs to the test, which first drops its shared
// references with sharedDataRemoveTask and then calls taskDestroy; TearDown expects the object
// itself to go without an error.
class AdaptTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { EXPECT_EQ(Adapt_destroy(adapt), 0); }
  // A null lastError becomes an empty text, because a std::string must not be built from a null
  // pointer.
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }
  // Every shared entry is free (CRC 0) and refers to no task.
  bool sharedAllFree() const {
    // Released entries stay in the table for reuse and sharedCount does not shrink, so each entry
    // is looked at instead of the count.
    for (int32_t i = 0; i < adapt->sharedCount; ++i)
      if (adapt->shared[i].crc != 0 || adapt->shared[i].refCount != 0) return false;
    return true;
  }
  AdaptObject* adapt = nullptr;
};

// Collects the 16-bit words that the CRC walk feeds, in their order, and passes the walk's CRC out
// through crc. The sink captures nothing, so it converts to a plain function pointer; the vector
// reaches it as the context.
std::vector<uint16_t> walkWords(AdaptObject* adapt, const ::AdaptTask* task, uint32_t* crc) {
  std::vector<uint16_t> words;
  auto sink = [](void* context, uint16_t w) { static_cast<std::vector<uint16_t>*>(context)->push_back(w); };
  EXPECT_EQ(adaptTrig_taskCrcWalk(adapt, task, sink, &words, crc), 0);
  return words;
}

TEST_F(AdaptTask, EftAndUdtTasksAreBuiltFromTaskData) {
  // "trigger" leaves the choice to the data: a search makes it EFT, a phone loop UDT. "FT" and
  // "CA" are kept as named although their data holds a search just like the EFT case.
  struct Case {
    TaskDataParts::Kind kind;
    const char* recogType;
    uint16_t expected;
  } cases[] = {
      {TaskDataParts::Kind::kEft, "EFT", ADAPT_RECOG_EFT},
      {TaskDataParts::Kind::kUdt, "UDT", ADAPT_RECOG_UDT},
      {TaskDataParts::Kind::kEft, "trigger", ADAPT_RECOG_EFT},
      {TaskDataParts::Kind::kUdt, "trigger", ADAPT_RECOG_UDT},
      {TaskDataParts::Kind::kEft, "FT", ADAPT_RECOG_FT},
      {TaskDataParts::Kind::kEft, "CA", ADAPT_RECOG_CA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recogType);
    TaskDataParts parts(c.kind);
    parts.text(parts.data.recogTypeLength, parts.data.recogType, c.recogType);
    ::AdaptTask* task = nullptr;
    ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
    ASSERT_EQ(task->recogCount, 1);
    const AdaptRecog& r = task->recogs[0];
    EXPECT_EQ(r.recogType, c.expected);
    EXPECT_EQ(r.svMethod, 2);
    const bool eft = c.kind == TaskDataParts::Kind::kEft;
    EXPECT_EQ(r.searchCount, eft ? 1 : 0);
    EXPECT_EQ(r.search != nullptr, eft);
    EXPECT_EQ(r.phoneRecCount, eft ? 0 : 1);  // "trigger" without a phone loop copies none
    ASSERT_EQ(r.acousticModelCount, 1);
    EXPECT_EQ(r.acousticModels[0].dnnCount, 1);
    // A different address shows that the task has its own copy of the net and does not point into
    // the task data.
    EXPECT_NE(r.acousticModels[0].dnn, parts.net);
    ASSERT_EQ(r.featureCount, 1);
    EXPECT_EQ(r.features->kind, 1);  // IMFCCDD
    ASSERT_GE(r.featureShared, 0);
    // The feature configuration is reached by its index in the shared table, and the entry there
    // must be of type 2.
    EXPECT_EQ(adapt->shared[r.featureShared].type, 2);
    EXPECT_EQ(r.namesCount, 1);
    EXPECT_EQ(r.searchParamCount, 4u);
    EXPECT_EQ(r.phoneParamCount, 5u);
    EXPECT_STREQ(task->taskId, "wake-task");
    EXPECT_STREQ(task->language, "en-US");
    EXPECT_STREQ(task->name, "t");
    EXPECT_EQ(task->objectVersion, 900);
    EXPECT_EQ(task->threadCount, 1);
    EXPECT_EQ(task->userListCount, 1);
    EXPECT_EQ(task->userLists->slotCount, 0u);
    ASSERT_EQ(task->pcaCount, 1);
    EXPECT_EQ(task->pca->featureObCount, 1);
    EXPECT_EQ(task->pca->featureObs->kind, 1);
    uint32_t crc = 0;
    EXPECT_EQ(adaptTrig_computeTaskCRC(adapt, task, &crc), 0);
    // Creation has already stored the CRC, so computing it again from the finished task must give
    // the same value.
    EXPECT_EQ(task->crc, crc);
    EXPECT_NE(crc, 0u);
    // The 0 is the task index that was passed to adaptTrig_taskCreate. Dropping that index from
    // the shared entries is a separate step from freeing the task, and both are needed before the
    // table counts as free.
    EXPECT_EQ(sharedDataRemoveTask(adapt, 0), 0);
    EXPECT_EQ(taskDestroy(adapt, task), 0);
    EXPECT_TRUE(sharedAllFree());
  }
}

TEST_F(AdaptTask, RefusalsLeaveNoTaskAndNoSharedReferences) {
  // Each case starts from valid EFT data and spoils one thing, so the code and text can be put
  // down to that change. The texts are compared whole; a reworded message has to be changed here
  // too.
  struct Case {
    const char* name;
    void (*spoil)(TaskDataParts&);
    int code;
    const char* text;
  } cases[] = {
      {"both", [](TaskDataParts& p) { p.usePhoneLoop(); }, 5, "called adaptTrig_taskCreate() : both EFT and UDT"},
      {"neither", [](TaskDataParts& p) { p.data.searchCount = 0; }, 4,
       "called adaptTrig_taskCreate() : neither EFT nor UDT"},
      {"no task ID", [](TaskDataParts& p) { p.data.taskIdLength = 0, p.data.taskId = nullptr; }, 3,
       "called adaptTrig_taskCreate() : no task ID"},
      {"empty task ID", [](TaskDataParts& p) { p.text(p.data.taskIdLength, p.data.taskId, ""); }, 3,
       "called adaptTrig_taskCreate() : no task ID"},
      {"two names", [](TaskDataParts& p) { p.data.namesCount = 2; }, 27, "number of names objects in data > 1"},
      {"no default search", [](TaskDataParts& p) { p.data.defaultSearchId = 8; }, 26,
       "can't find default search index in list of searches"},
      {"unknown type", [](TaskDataParts& p) { p.text(p.data.recogTypeLength, p.data.recogType, "EFTX"); }, 3,
       "can't determine recogType (FT, UDT, EFT, CA)"},
      {"two nets", [](TaskDataParts& p) { p.model.dnnCount = 2; }, 2, "code can only handle 1 net for now"},
      {"other task type", [](TaskDataParts& p) { p.pair.type = 2; }, 5,
       "specified task type TRIG, but task data isn't this type"},
      {"no data", [](TaskDataParts& p) { p.pair.data = nullptr; }, 6,
       "called adaptTrig_taskCreate() with NULL pointer(s)"},
  };
  // One AdaptObject serves all the cases, so a reference left behind by one refusal would also
  // fail the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDataParts parts;
    c.spoil(parts);
    ::AdaptTask* task = reinterpret_cast<::AdaptTask*>(&parts);
    EXPECT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), c.code);
    // The pointer went in non-null, so null here means that the refusal itself cleared it.
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(lastError(), c.text);
    EXPECT_TRUE(sharedAllFree());
    // Through the public call the task list is left as it was.
    EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "t", &parts.pair), c.code);
    EXPECT_EQ(adapt->taskCount, 0);
  }
  EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "t", nullptr), 6);
}

// The search of an EFT task: beam, penalties and word delay from lists of 0 to 4 values, against
// a search set up directly with the values of the defaults table.
TEST_F(AdaptTask, SearchIsSetUpFromEachLengthOfParameterList) {
  // Each row lets one more list value count, which shows the order of the list: short penalty,
  // long penalty, beam, word delay. With n = 1 only the short penalty moves, from exp(-178/32) to
  // exp(-2); with n = 3 the beam also goes from 1000 to 200, and the delay keeps its default of 15
  // until n = 4.
  struct Column {
    uint32_t n;
    float absBeam, shortPenalty, longPenalty;
    int delayMs;
  } columns[] = {
      {0, 1000, std::exp(-178.0f / 32), std::exp(-3.0f), 15},
      {1, 1000, std::exp(-2.0f), std::exp(-3.0f), 15},
      {2, 1000, std::exp(-2.0f), std::exp(-1.0f), 15},
      {3, 200, std::exp(-2.0f), std::exp(-1.0f), 15},
      {4, 200, std::exp(-2.0f), std::exp(-1.0f), 40},
  };
  for (const Column& c : columns) {
    SCOPED_TRACE(c.n);
    TaskDataParts parts;
    // Only the count is cut and the stored values stay, so code that read past the count would
    // pick up a value that differs from the default and fail the row.
    parts.data.searchParamCount = c.n;
    ::AdaptTask* task = nullptr;
    ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
    const Names* names[] = {task->recogs->names};
    // Built on the task's own model and names, so that only the beam, penalties and delay can make
    // the two searches differ.
    FastSearch* direct = initFastSearch(task->recogs->searchModel, names, 7, 0, 1.0f, 1023.96875f, c.absBeam,
                                        c.shortPenalty, c.longPenalty, c.delayMs, 0);
    ASSERT_NE(direct, nullptr);
    FastSearchView got{}, want{};
    // Both sides are read back through the view, after initFastSearch has converted the settings,
    // so the test need not repeat that conversion.
    ASSERT_EQ(fastSearchView(static_cast<FastSearch*>(task->recogs->search), &got), 0);
    ASSERT_EQ(fastSearchView(direct, &want), 0);
    EXPECT_EQ(got.absFloor, want.absFloor);
    EXPECT_EQ(got.shortPenalty, want.shortPenalty);
    EXPECT_EQ(got.longPenalty, want.longPenalty);
    EXPECT_EQ(got.maxBeam, want.maxBeam);
    EXPECT_EQ(got.delayFrames, want.delayFrames);
    // This search was set up over the task's model and names, so it is freed while they still
    // exist.
    fastSearchFree(direct);
    sharedDataRemoveTask(adapt, 0);
    EXPECT_EQ(taskDestroy(adapt, task), 0);
  }
}

// Two tasks from the same data share every entry; the entries live while either task does;
// a freed slot is the first one filled again.
TEST_F(AdaptTask, SharedEntriesAreCountedAcrossTasksAndFreeSlotsReused) {
  TaskDataParts parts;
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "a", &parts.pair), 0) << lastError();
  ASSERT_EQ(adapt->sharedCount, 5);  // background, feature configuration, noise features, two waves
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "b", &parts.pair), 0) << lastError();
  // The second task found all five entries already there, so the table did not grow.
  ASSERT_EQ(adapt->sharedCount, 5);
  const int32_t types[] = {0, 2, 3, 4, 4};
  for (int32_t i = 0; i < 5; ++i) {
    const AdaptSharedData& e = adapt->shared[i];
    EXPECT_EQ(e.type, types[i]) << i;
    // The first refCount elements of tasks are the indexes of the tasks that use the entry, here
    // both of them.
    EXPECT_EQ(std::vector<int32_t>(e.tasks, e.tasks + e.refCount), (std::vector<int32_t>{0, 1})) << i;
  }
  const AdaptTriggerEnrollSettings& s = *adapt->tasks[1].task->enrollSettings;
  // The settings refer to waves by table index, in the order of the task data: the two type 4
  // entries at 3 and 4.
  EXPECT_EQ(std::vector<int32_t>(s.noiseWaveShared, s.noiseWaveShared + s.noiseWaveCount),
            (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(adapt->tasks[0].task->crc, adapt->tasks[1].task->crc);

  // The same task index added again changes nothing.
  int32_t index = -1;
  const AdaptSharedData before = adapt->shared[1];
  // Entry 1 is asked for by its own type and CRC on behalf of task 0, which it already lists. A
  // second count for the same task would keep the entry alive after that task's single removal.
  ASSERT_EQ(sharedDataFindOrAdd(adapt, 2, before.crc, &parts.config, 1, 0, &index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(adapt->shared[1].refCount, 2u);

  ASSERT_EQ(sharedDataRemoveTask(adapt, 0), 0);
  ASSERT_EQ(taskDestroy(adapt, adapt->tasks[0].task), 0);
  // Emptying the slot leaves no pointer to the destroyed task for Adapt_destroy to find in
  // TearDown, and lets the next Adapt_taskCreate take index 0 again, as task "c" does below.
  adapt->tasks[0] = AdaptTaskEntry{};
  // Task 1 still uses every entry, so the CRCs stay set and the lists shrink from {0, 1} to {1}.
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_NE(adapt->shared[i].crc, 0u) << i;
    EXPECT_EQ(std::vector<int32_t>(adapt->shared[i].tasks, adapt->shared[i].tasks + adapt->shared[i].refCount),
              (std::vector<int32_t>{1}));
  }
  ASSERT_EQ(sharedDataRemoveTask(adapt, 1), 0);
  ASSERT_EQ(taskDestroy(adapt, adapt->tasks[1].task), 0);
  adapt->tasks[1] = AdaptTaskEntry{};
  EXPECT_TRUE(sharedAllFree());
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(adapt->shared[i].data, nullptr);

  // A task whose background data differs: its first entry goes into slot 0, the rest follow.
  parts.backgroundValues[0] = 99;
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "c", &parts.pair), 0) << lastError();
  EXPECT_EQ(adapt->tasks[0].task->backgroundShared[0], 0);
  // The new task needs five entries and finds five free slots, so the table keeps its size.
  EXPECT_EQ(adapt->sharedCount, 5);
  EXPECT_EQ(adapt->tasks[0].task->recogs->featureShared, 1);
}

// Levels past a short reverberation list, and all levels of a wave without one, get empty
// specifications; the others are deep copies.
TEST_F(AdaptTask, ShortReverberationListsGiveEmptySpecificationsPastTheirEnd) {
  TaskDataParts parts;
  ::AdaptTask* task = nullptr;
  ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
  const AdaptTriggerEnrollSettings& s = *task->enrollSettings;
  ASSERT_EQ(s.noiseWaveCount, 2u);
  const AdaptNoiseLevel& first = s.noiseLevels[0];
  // The first wave has three levels but only one reverberation specification, so level 0 gets the
  // impulse and levels 1 and 2 get none.
  ASSERT_EQ(first.levelCount, 3u);
  EXPECT_EQ(std::vector<int32_t>(first.levels, first.levels + 3), parts.levels[0]);
  ASSERT_EQ(first.reverbs[0].impulseCount, 1);
  // The impulse record is at a new address with the same contents, so the task does not depend on
  // the test's own data.
  EXPECT_NE(first.reverbs[0].impulses, &parts.impulse);
  EXPECT_EQ(first.reverbs[0].impulses->data[1], 1024);
  EXPECT_EQ(first.reverbs[0].maxMixPerMille, 900);
  for (int k : {1, 2}) {
    EXPECT_EQ(first.reverbs[k].impulseCount, 0);
    EXPECT_EQ(first.reverbs[k].impulses, nullptr);
  }
  // The second wave has no reverberation list at all, yet there is still one specification for
  // each of its two levels, so code can index reverbs by level without a check.
  const AdaptNoiseLevel& second = s.noiseLevels[1];
  ASSERT_EQ(second.levelCount, 2u);
  EXPECT_EQ(second.reverbs[0].impulseCount, 0);
  EXPECT_EQ(second.reverbs[1].impulseCount, 0);
  // The other settings as the task data gives them.
  EXPECT_EQ(s.valueCount, 23u);
  EXPECT_EQ(s.denominators[1], 8);
  EXPECT_STREQ(s.repetitionPhones, "aa bb");
  EXPECT_STREQ(s.noiseWaveText, "road wind");
  EXPECT_EQ(s.noiseFeatShared[0], 2);
  // The shared wave keeps the samples and {rate, 0, 1}.
  const auto* wave = static_cast<const CntrWave*>(adapt->shared[s.noiseWaveShared[0]].data);
  EXPECT_EQ(wave->sampleCount, 100u);
  ASSERT_EQ(wave->valueCount, 3u);
  EXPECT_EQ(wave->values[0], 16000.0f);
  EXPECT_EQ(wave->values[1], 0.0f);
  EXPECT_EQ(wave->values[2], 1.0f);
  sharedDataRemoveTask(adapt, 0);
  EXPECT_EQ(taskDestroy(adapt, task), 0);
}

// Computes the reference CRC with Python and returns it as decimal text, or an empty string when
// the file, the pipe or the Python command fails; the caller takes empty as a reason to skip. The
// process id in the file name keeps test processes running side by side from overwriting each
// other's words.
std::string crcmodOf(const std::vector<uint16_t>& words) {
  std::string hex;
  char buf[8];
  // Four digits per word put the high byte first: 0x0012 is written as 0012 and read back as the
  // bytes 00 12. Dropping the leading zeros would shift everything after it.
  for (uint16_t w : words) std::snprintf(buf, sizeof buf, "%04x", w), hex += buf;
  const std::string path = ::testing::TempDir() + "task-walk-" + std::to_string(getpid()) + ".hex";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return "";
  std::fputs(hex.c_str(), file);
  std::fclose(file);
  // crcmod wants the polynomial with its top bit written out, hence 33 bits for a 32-bit CRC. The
  // start value and final XOR are 0 and bits are not reflected; the walk's CRC has to agree on all
  // of these.
  const std::string command =
      "/usr/bin/python3 -c 'import crcmod,sys;f=crcmod.mkCrcFun(0x1DEADBEEF,initCrc=0,rev=False,xorOut=0);"
      "print(f(bytes.fromhex(open(sys.argv[1]).read())))' " + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[64] = {};
  // Error output is discarded, so without the crcmod module nothing arrives and fgets returns
  // null.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  // Python opens the file while it runs, so it is removed only after pclose has waited for the
  // command to end.
  std::remove(path.c_str());
  return read ? std::string(line, std::strcspn(line, "\n")) : "";
}

TEST_F(AdaptTask, TaskCrcIsCrcmodOverTheWalkedWords) {
  for (auto kind : {TaskDataParts::Kind::kEft, TaskDataParts::Kind::kUdt}) {
    TaskDataParts parts(kind);
    ::AdaptTask* task = nullptr;
    ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
    uint32_t crc = 0;
    const std::vector<uint16_t> words = walkWords(adapt, task, &crc);
    EXPECT_EQ(crc, task->crc);
    // Guards against a walk that feeds next to nothing, for which matching CRCs would prove
    // little.
    EXPECT_GT(words.size(), 100u);
    const std::string expected = crcmodOf(words);
    // The task is released before the skip below, because GTEST_SKIP returns from the test at
    // once.
    sharedDataRemoveTask(adapt, 0);
    EXPECT_EQ(taskDestroy(adapt, task), 0);
    if (expected.empty()) GTEST_SKIP() << "python3-crcmod is not installed";
    EXPECT_EQ(std::to_string(crc), expected);
  }
}

// The CRC of a task made from the same data in another process (another heap layout).
TEST_F(AdaptTask, TaskCrcIsTheSameInAnotherProcess) {
  TaskDataParts parts;
  ::AdaptTask* task = nullptr;
  ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
  const uint32_t here = task->crc;
  sharedDataRemoveTask(adapt, 0);
  EXPECT_EQ(taskDestroy(adapt, task), 0);
  // The second process runs this same test with the variable set. It prints its CRC and returns
  // here; without this exit each process would start another one.
  if (std::getenv("ADAPT_TASK_CRC_CHILD") != nullptr) {
    std::printf("TASK CRC %u\n", here);
    return;
  }
  char self[4096] = {};
  // readlink does not end the text with a zero, so one byte of the zeroed buffer is held back for
  // it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string command = std::string("ADAPT_TASK_CRC_CHILD=1 ") + self +
                              " --gtest_filter=AdaptTask.TaskCrcIsTheSameInAnotherProcess 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  unsigned long there = 0;
  bool found = false;
  // The test runner prints its own lines around the CRC, so all the output is read and the line
  // that matches is picked out. Reading to the end also lets the child finish writing.
  while (std::fgets(line, sizeof line, pipe) != nullptr)
    if (std::sscanf(line, "TASK CRC %lu", &there) == 1) found = true;
  pclose(pipe);
  ASSERT_TRUE(found);
  EXPECT_EQ(there, here);
}

// A phone loop with more entry transitions than exits: the exit sources and slots are fed for
// the entry count, zeros past their end (ASan checks that nothing is read past them).
TEST_F(AdaptTask, PhoneLoopExitListsAreFedForTheEntryCountPaddedWithZeros) {
  TaskDataParts parts(TaskDataParts::Kind::kUdt);
  auto& loop = parts.loop;
  // The extra entry makes three and the next line takes the exits down to one, so the walk has to
  // pad two places in each exit list.
  loop.entryTargets.push_back(0), loop.entrySlots.push_back(0), loop.entryProbs.push_back(0.5f);  // 3 entries
  loop.exitSources.pop_back(), loop.exitSlots.pop_back(), loop.exitProbs.pop_back(), loop.exitSets.pop_back();
  // Spare vector capacity could hide a read past the end. Shrinking asks for blocks that stop at
  // the last element, where ASan can see it.
  loop.exitSources.shrink_to_fit(), loop.exitSlots.shrink_to_fit();
  // Called after the vectors have changed, so that the counts and pointers in loop.c match them
  // again.
  loop.model();
  ASSERT_EQ(loop.c.entryCount, 3);
  ASSERT_EQ(loop.c.exitCount, 1);
  ::AdaptTask* task = nullptr;
  ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
  // The phone loop is the last thing a UDT task without NNSV net, PCA or continuous adaptation
  // feeds: its words end the stream.
  const PhonerecConst& c = loop.c;
  // Floats are fed in steps of 1/8192, cut towards zero: 0.5 becomes 4096. Going through int32_t
  // keeps negative values defined, since converting a negative float straight to an unsigned type
  // is not.
  auto scaled = [](float v) { return static_cast<uint16_t>(static_cast<int32_t>(v * 8192)); };
  std::vector<uint16_t> tail = {static_cast<uint16_t>(c.framePeriodMs), static_cast<uint16_t>(c.labelLimit)};
  for (int32_t v : {c.stateCount, c.phoneSlots, c.successorCount, c.entryCount, c.exitCount, c.initialCount,
                    c.finalCount})
    tail.push_back(static_cast<uint16_t>(v));
  auto ints = [&](const std::vector<int32_t>& v) { for (int32_t x : v) tail.push_back(static_cast<uint16_t>(x)); };
  auto floats = [&](const std::vector<float>& v) { for (float x : v) tail.push_back(scaled(x)); };
  ints(loop.initialStates), ints(loop.finalStates), floats(loop.initialProbs), floats(loop.finalWeights);
  ints(loop.firstSuccessor), ints(loop.successors), floats(loop.successorProbs);
  ints(loop.entryTargets), ints(loop.entrySlots);
  // The one real element and two zeros make three words, the entry count, for both the sources and
  // the slots.
  for (const auto* list : {&loop.exitSources, &loop.exitSlots}) {
    ints(*list);
    tail.push_back(0), tail.push_back(0);  // entries 1 and 2 have no exit element
  }
  // The exit probabilities and sets go by the exit count and get no padding, unlike the two lists
  // before them.
  floats(loop.exitProbs);
  // A set is an int8_t fed as an unsigned byte, so -1 becomes 255. The labels and outputs below
  // are 16 bits wide, and there -1 becomes 65535.
  for (int8_t b : loop.exitSets) tail.push_back(static_cast<uint8_t>(b));
  floats(loop.entryProbs);
  for (int16_t v : loop.labels) tail.push_back(static_cast<uint16_t>(v));
  for (int16_t v : loop.stateOutputs) tail.push_back(static_cast<uint16_t>(v));

  // This task has an NNSV float net and a PCA model: they are left out of the walk.
  ::AdaptTask trimmed = *task;
  // The trimmed task is a shallow copy that shares all its pointers with the real one. Only its
  // counts are changed, and it must not be destroyed; taskDestroy gets the original.
  trimmed.nnsvCount = 0, trimmed.pcaCount = 0, trimmed.contAdaptCount = 0;
  uint32_t trimmedCrc = 0;
  const std::vector<uint16_t> recogWords = walkWords(adapt, &trimmed, &trimmedCrc);
  // Makes sure that stepping back tail.size() words from the end below stays inside the vector.
  ASSERT_GE(recogWords.size(), tail.size());
  EXPECT_EQ(std::vector<uint16_t>(recogWords.end() - static_cast<ptrdiff_t>(tail.size()), recogWords.end()), tail);
  sharedDataRemoveTask(adapt, 0);
  EXPECT_EQ(taskDestroy(adapt, task), 0);
}

TEST_F(AdaptTask, TaskCrcOfZeroIsRefused) {
  ::AdaptTask empty{};
  uint32_t crc = 5;
  // The CRC starts from 0, and zero words leave it there, so a zeroed task can only come out as 0.
  EXPECT_EQ(adaptTrig_computeTaskCRC(adapt, &empty, &crc), 3);
  EXPECT_EQ(lastError(), "AdaptTrig_computeTaskCRC() yielded CRC of 0");
  // The value from before the call is still there, so a refused CRC is not written out.
  EXPECT_EQ(crc, 5u);
  EXPECT_EQ(adaptTrig_computeTaskCRC(adapt, nullptr, &crc), 6);
}

TEST_F(AdaptTask, DestroyNeedsExactlyOneUserList) {
  TaskDataParts parts;
  ::AdaptTask* task = nullptr;
  ASSERT_EQ(adaptTrig_taskCreate(adapt, &parts.pair, 0, "t", &task), 0) << lastError();
  sharedDataRemoveTask(adapt, 0);
  task->userListCount = 2;
  // The refusal must come before anything is freed: the same task is repaired and destroyed in
  // full just below.
  EXPECT_EQ(taskDestroy(adapt, task), 27);
  EXPECT_EQ(lastError(), "number of user lists is not 1");
  task->userListCount = 1;
  EXPECT_EQ(taskDestroy(adapt, task), 0);
  EXPECT_EQ(taskDestroy(adapt, nullptr), 0);
}

// Task data with a reserved text is reported and still freed whole (ASan: no leak).
TEST(AdaptTaskData, ReservedTextIsReportedAndFreed) {
  TaskDataParts parts;
  parts.text(parts.data.text26Length, parts.data.text27, "reserved");
  // taskDataTrigFree releases the record and all it holds, so it needs a copy that lives wholly on
  // the heap; the pieces inside parts belong to parts.
  AdaptTaskDataTrig* stored = parts.heapCopy();
  ASSERT_NE(stored, nullptr);
  ::testing::internal::CaptureStdout();
  // The 3 is a report, not a refusal: the data is gone after this call and must not be freed
  // again. Length and pointer are checked separately, which gives the two lines of output.
  EXPECT_EQ(taskDataTrigFree(stored), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Internal error: reservedLenP1 is not 0\nInternal error: reserved1 is not NULL\n");
  // The temporary parts are destroyed at the end of this statement, so the copy must not point
  // into them.
  AdaptTaskDataTrig* clean = TaskDataParts().heapCopy();
  ASSERT_NE(clean, nullptr);
  EXPECT_EQ(taskDataTrigFree(clean), 0);
}

TEST(AdaptTaskUpgrade, PiecesGainAnEmptyReverberationList) {
  ASSERT_EQ(wweAdaptInstall(), 0);
  int32_t indexes[] = {4, 5};
  char phones[] = "sil";
  AdaptParamsTrig1 trig{};
  // The length of 4 counts the closing zero of "sil".
  trig.value0 = 7, trig.ignorePhonesLength = 4, trig.ignorePhones = phones;
  trig.noiseIndexCount = 2, trig.noiseIndexes = indexes;
  // The old numbered arrays turn into named fields. Elements 1 and 3 get different values so that
  // a mix-up shows in sampPerCatAcross and sampPerCatMinAcross below; tail elements 0 and 23 do
  // the same for learnRateWithin and layers.
  trig.sampPerCat[1] = 11, trig.sampPerCat[3] = 13;
  trig.tail[0] = 2048, trig.tail[23] = 3;  // learnRateWithin, layers
  trig.enableThreads = 1;
  AdaptParamsTrig* t = adaptParamsTrigConvert1to2(nullptr, &trig);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value0, 7u);
  EXPECT_STREQ(t->ignorePhones, "sil");
  // The index list is copied, not shared, which matters because the result is freed on its own at
  // the end while this array is on the stack.
  EXPECT_NE(t->noiseIndexes, indexes);
  EXPECT_EQ(t->noiseIndexes[1], 5);
  EXPECT_EQ(t->reverbCount, 0u);
  EXPECT_EQ(t->reverbs, nullptr);
  EXPECT_EQ(t->sampPerCatAcross, 11u);
  EXPECT_EQ(t->sampPerCatMinAcross, 13u);
  EXPECT_EQ(t->learnRateWithin, 2048);
  EXPECT_EQ(t->layers, 3);
  EXPECT_EQ(t->enableThreads, 1);

  TaskDataParts parts;
  AdaptParamsNnsv1 nnsv{};
  nnsv.netCount = 1, nnsv.nets = parts.floatNet;
  nnsv.noiseIndexCount = 2, nnsv.noiseIndexes = indexes;
  // Tail element 0 must arrive as learnRate and element 5 as svDiff.
  nnsv.epochs = 9, nnsv.tail[0] = 250, nnsv.tail[5] = 512;
  AdaptParamsNnsv* n = adaptParamsNnsvConvert1to2(nullptr, &nnsv);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->netCount, 1);
  EXPECT_NE(n->nets, parts.floatNet);
  EXPECT_EQ(n->nets->weightCount, parts.floatNet->weightCount);
  EXPECT_EQ(n->epochs, 9);
  EXPECT_EQ(n->learnRate, 250);
  EXPECT_EQ(n->svDiff, 512);
  EXPECT_EQ(n->reverbCount, 0);
  // The conversions above ran without an object. One is made here because the refusal of two nets
  // records its text in it.
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  nnsv.netCount = 2;
  EXPECT_EQ(adaptParamsNnsvConvert1to2(adapt, &nnsv), nullptr);
  EXPECT_STREQ(adapt->lastError, "the code currently supports only 1 NNSV base model");

  AdaptNoiseWave1 wave{3, parts.levels[0].data(), 100, parts.samples.data(), 2, parts.attributes.data()};
  AdaptNoiseWave* w = adaptNoiseWaveConvert1to2(adapt, &wave);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->levelCount, 3u);
  EXPECT_EQ(w->levels[2], 0);
  EXPECT_EQ(w->reverbCount, 0u);
  EXPECT_EQ(w->sampleCount, 100u);
  EXPECT_EQ(w->samples[99], parts.samples[99]);
  EXPECT_EQ(w->attributes[1], 2.5f);

  const Cntr_Def* def = nullptr;
  // Each upgraded record is freed in two steps: Cntr_Free releases what the record holds,
  // following the definition found by name, and memFree then releases the record itself. The name
  // has to fit the record, since the pointer is untyped here.
  for (auto [name, record] : {std::pair<const char*, void*>{"adapt/adaptParamsTrig2", t},
                              {"adapt/adaptParamsNnsv2", n}, {"adapt/adaptNoiseWave2", w}}) {
    ASSERT_EQ(Cntr_DefFind(nullptr, name, &def), 0);
    Cntr_Free(nullptr, def, record);
    memFree(record);
  }
  EXPECT_EQ(adaptParamsTrigConvert1to2(adapt, nullptr), nullptr);
  EXPECT_EQ(Adapt_destroy(adapt), 0);
}

}  // namespace
}  // namespace adapt_task_test
