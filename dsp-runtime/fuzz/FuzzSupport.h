#pragma once
// What the DSP fuzz targets share: one runtime instance with the test classes, emptied before
// every input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/RuntimeInstance.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace velmora::dsp::fuzzing {

// The test classes without the one that overruns its buffer on purpose.
inline void prepareRuntime() {
  static std::vector<const ClassRecord*> records;
  const ClassTable& all = testing::TestClassTable();
  for (uint32_t i = 0; i < all.count; ++i) {
    if (all.records[i]->classId != testing::TEST_OVERRUN) records.push_back(all.records[i]);
  }
  testing::InstallTestClassTable();
  dspState().classTable = ClassTable{records.data(), uint32_t(records.size())};
  // Packets may write anywhere inside the heaps, guard words included; the sanitizer watches
  // everything outside them.
  dspState().guardFailure = [](const RuntimeInstance&, HeapRef) {};
}

inline RuntimeInstance& freshInstance() {
  static testing::TestRuntime* runtime = new testing::TestRuntime(1 << 16);
  ResetInstance(runtime->instance());
  testing::testClassLog() = testing::TestClassLog{};
  dspState().currentInstance = &runtime->instance();
  return runtime->instance();
}

inline std::vector<uint32_t> wordsOf(const uint8_t* data, size_t size) {
  std::vector<uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  return words;
}

}  // namespace velmora::dsp::fuzzing
