// Task creation on hostile task data: a stored "adapt/taskDataTrig11" record, read by the
// container reader, must either be refused with a code or give tasks (two, sharing their data)
// whose CRC walk and destruction run without a fault. Records of older versions first climb the
// upgrade steps, each on an adaptation object of its own. Inputs whose first byte is odd start
// from the valid EFT (even second byte) or UDT task data of the tests, written as version
// 11 - (second byte / 8) % 11 by the tests' writer, with bytes flipped.

#include <cstddef>
#include <cstdint>
#include <string>

#include "wakeword/adapt/tests/OldTaskData.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

std::string makeTaskData(uint8_t seed) {
  using wwe::adapt::testing::TaskDataParts;
  TaskDataParts parts(seed % 2 == 0 ? TaskDataParts::Kind::kEft : TaskDataParts::Kind::kUdt);
  if (seed & 2) parts.data.searchParamCount = seed % 5;
  // The PCA model's own feature configuration doubles the bytes of a record: only some seeds.
  if ((seed & 4) == 0) parts.pca.featureConfigCount = 0, parts.pca.featureConfigs = nullptr;
  const int version = 11 - (seed >> 3) % 11;
  if (version == 1) parts.data.enrollParamCount = 14;  // version 1 held at most 22
  if (version == 11) return wwsearch::testing::packRecord("adapt/taskDataTrig11", &parts.data);
  wwe::adapt::testing::OldRecordWriter writer;
  return writer.record(("adapt/taskDataTrig" + std::to_string(version)).c_str(), "adapt/taskDataTrig11", &parts.data);
}

// The version of an older task-data record (1-10), else 0.
int olderVersion(const char* name) {
  for (int v = 1; v <= 10; ++v) {
    if (wwe::adapt::testing::taskDataName(v) == name) return v;
  }
  return 0;
}

void createTasks(void* taskData) {
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptTaskData pair{ADAPT_TASK_TRIG, taskData};
  if (Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "a", &pair) == 0) {
    Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "b", &pair);
    uint32_t crc = 0;
    adaptTrig_computeTaskCRC(adapt, adapt->tasks[0].task, &crc);
  }
  Adapt_destroy(adapt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wweAdaptInstall(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = wwsearch::testing::damagedRecords(data, size, makeTaskData);
  ByteStream* in = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  CntrObject* stored = Cntr_ObjReadRecord(holder, nullptr, in, nullptr);
  GS_ResultFree(holder);
  rcRelease(in);
  if (stored == nullptr) return 0;
  rcRetain(stored);
  if (std::string(Cntr_DefName(stored->def)) == "adapt/taskDataTrig11") {
    createTasks(stored->data);
  } else if (const int version = olderVersion(Cntr_DefName(stored->def)); version != 0) {
    if (void* current = wwe::adapt::testing::climbTaskData(nullptr, version, stored->data)) {
      createTasks(current);
      taskDataTrigFree(current);
    }
  }
  rcRelease(stored);
  return 0;
}
