#pragma once
// Fixture of the gain, dynamics and meter tests: modules whose words are padded to the class's
// public word count, float word lists, set calls with a chosen mask, and reads through get.

#include <initializer_list>
#include <vector>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {

using Words = std::vector<uint32_t>;

inline Words floats(std::initializer_list<float> values) {
  Words out;
  for (float v : values) out.push_back(fbits(v));
  return out;
}

class GainModuleTest : public ModuleTest {
 protected:
  float floatWord(uint32_t m, uint32_t k) { return bitsf(word(m, k)); }

  // The module with its words padded with zeros to the class's public word count.
  uint32_t make(uint32_t classId, Words inputs, Words outputs, Words words = {}, int32_t* status = nullptr) {
    const ClassTable& table = ModuleClassTable();
    for (uint32_t k = 0; k < table.count; ++k) {
      if (table.records[k]->classId == classId) words.resize(table.records[k]->publicWords());
    }
    return module(classId, inputs, outputs, words, status);
  }

  // An array read as the API object reads values: after the module's get function.
  Words fetchArray(uint32_t m, uint32_t member, uint32_t count) {
    Words out(count);
    EXPECT_EQ(FetchValuesMasked(instance(), valueAddress(m, member, true), 0, MASK_API, count, out.data()), DSP_OK);
    return out;
  }

  // Public word k written, then set with exactly `mask`.
  int32_t setMasked(uint32_t m, uint32_t k, uint32_t value, uint32_t mask) {
    return SetValueMasked(instance(), valueAddress(m, 8 + k), value, mask, 0);
  }
};

}  // namespace velmora::dsp::modules::testing
