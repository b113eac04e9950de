// The process-wide tables under concurrent use: container definitions added while other
// threads look names up, and element types registered from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_dataflow.h"

namespace {

TEST(RegistryThreads, DefinitionsAddedWhileOthersLookUpAreFoundAndNothingIsLost) {
  constexpr int kAdded = 64;
  // Static storage keeps this field, the names and the definitions alive after the test returns,
  // so pointers given to the process-wide table stay valid.
  static Cntr_Field field = {CNTR_U32, 0, 1, 0, 0, nullptr};
  static std::vector<std::string> names;
  static std::vector<Cntr_Def> defs;
  for (int k = 0; k < kAdded; ++k) names.push_back("threads/def" + std::to_string(k));
  // All names are in place before the first c_str() is taken. Adding a name later could reallocate
  // the vector and leave earlier definitions pointing at moved strings.
  for (int k = 0; k < kAdded; ++k) defs.push_back({names[k].c_str(), 4, 1, &field});

  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Cntr_Def* def = nullptr;
        // This name is not among the added ones and must be found at every moment, even while the
        // table grows.
        if (Cntr_DefFind(nullptr, "keyed/string", &def) != 0) ++misses;
        size_t count = 0;
        const Cntr_Def* const* table = Cntr_Defs(&count);
        // The last slot is the one a half-finished addition would leave empty, so it is checked
        // against the count from the same call.
        if (count == 0 || table[count - 1] == nullptr) ++misses;
      }
    });
  }
  for (int k = 0; k < kAdded; ++k) EXPECT_EQ(Cntr_AddDefs(nullptr, &defs[k], 1), 0);
  // The flag must be set before the joins, since readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0);
  for (int k = 0; k < kAdded; ++k) {
    const Cntr_Def* def = nullptr;
    EXPECT_EQ(Cntr_DefFind(nullptr, names[k].c_str(), &def), 0);
  }
}

TEST(RegistryThreads, TypesRegisteredFromSeveralThreadsAreAllThere) {
  static const DataFlowSettingEntry kEnd[] = {{-1, nullptr}};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int k = 0; k < 25; ++k) {
        std::string name = "threads-type-" + std::to_string(t) + "-" + std::to_string(k);
        // Each thread registers 25 names of its own, so 100 distinct types must exist afterwards.
        EXPECT_EQ(dfRegister(7, name.c_str(), "", "t0thr", 1, kEnd, nullptr, nullptr, nullptr,
                             nullptr, nullptr), 0);
        // All four threads repeat this one name, 100 registrations in total, and each must still
        // return 0.
        EXPECT_EQ(dfRegister(7, "threads-shared", "", "t0thr", 1, kEnd, nullptr, nullptr,
                             nullptr, nullptr, nullptr), 0);
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < 25; ++k) {
      std::string name = "threads-type-" + std::to_string(t) + "-" + std::to_string(k);
      DataFlow* e = nullptr;
      // The assertion ends the test at the first type that is gone, before e is used. A new
      // instance has count 0, so the single release frees it.
      ASSERT_EQ(dfInstantiate(nullptr, name.c_str(), "x", &e), 0) << name;
      rcRelease(e);
    }
  }
}

}  // namespace
