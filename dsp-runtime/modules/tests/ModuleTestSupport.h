/*
 * Tests build wires and modules in one runtime heap, fill sample buffers as raw 32-bit words, run
 * modules and read the results back. Helpers pass ids between them, and ref() looks the object up
 * at each use. Public words are members from 8 up, and arrays are reached through the pointer
 * member that names them. SetUp installs the class table and the guard hook, so a derived fixture
 * must call it before making wires or modules. run() has the guards checked after each pass, and
 * TearDown fails the test if the hook counted a break.
 */
#pragma once
// Fixture of the module library tests: one runtime instance that knows the library, wires and
// modules made by class id, word access, and a run that checks every heap guard afterwards.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace velmora::dsp::modules::testing {

constexpr uint32_t COMPLEX_FLAG = 1u << 27;

// The bits are kept, not the value: 1.0f becomes 0x3F800000, not 1. Module words and wires hold
// floats in this form.
inline uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
inline float bitsf(uint32_t w) { return std::bit_cast<float>(w); }

// The runtime clock seam for tests: every reading moves the clock `step` units and is counted.
struct FakeClock {
  // These are static and outlive a test, so a test that uses the clock must set them itself. With
  // step 0 the clock stands still while reads still counts.
  static inline uint32_t now = 0, step = 0, reads = 0;
  static uint32_t read() {
    ++reads;
    return now += step;
  }
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallModuleClassTable();
    // The instance has its own classTable, so a fixture that installs another table must set this
    // again, as ParameterControlTest does.
    m_runtime.instance().classTable = ModuleClassTable();
    brokenGuards = 0;
    // The hook captures nothing and so can count only in a static member, which is why it is reset
    // here for each test.
    dspState().guardFailure = [](const RuntimeInstance&, HeapRef) { ++brokenGuards; };
  }
  void TearDown() override {
    EXPECT_EQ(brokenGuards, 0u) << "a module wrote outside its memory";
    dspState().guardFailure = nullptr;
  }

  RuntimeInstance& instance() { return m_runtime.instance(); }

  uint32_t wire(uint32_t channels, uint32_t blockSize, bool complex = false, float rate = 48000.0f) {
    int32_t status = DSP_OK;
    // Channels take the bits below 10 and the block size those from 10 to 26. 1024 channels or a
    // block of 2^17 would spill into the next field.
    const uint32_t format = (4u << 28) | (complex ? COMPLEX_FLAG : 0) | (blockSize << 10) | channels;
    const uint32_t id = CreateWire(instance(), &status, fbits(rate), format, blockSize, 0);
    EXPECT_EQ(status, DSP_OK);
    return id;
  }

  // Creates the module (with scratch wires when given); status goes to *status when given, else
  // it must be 0.
  uint32_t module(uint32_t classId, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs,
                  std::vector<uint32_t> words = {}, int32_t* status = nullptr, std::vector<uint32_t> scratch = {}) {
    std::vector<uint32_t> pins = inputs;
    pins.insert(pins.end(), outputs.begin(), outputs.end());
    pins.insert(pins.end(), scratch.begin(), scratch.end());
    int32_t result = DSP_OK;
    // The counts take 8 bits each for inputs and outputs, with scratch above, in the same order as
    // pins. Two inputs and one output pack to 0x102.
    const uint32_t packed =
        uint32_t(inputs.size()) | (uint32_t(outputs.size()) << 8) | (uint32_t(scratch.size()) << 16);
    const HeapRef ref = CreateModuleByPinIds(instance(), classId, &result, packed, pins.data(),
                                             uint32_t(words.size()), words.data());
    if (status) {
      *status = result;
    } else {
      EXPECT_EQ(result, DSP_OK) << std::hex << classId;
    }
    HeapPtr<ObjectHeader> header(instance().heap, ref);
    // A failed creation gives no header, so id 0 means that no module was made.
    return header ? header->id : 0;
  }

  HeapRef ref(uint32_t id) {
    ObjectRef object;
    EXPECT_EQ(FindObjectById(instance(), id, object), DSP_OK);
    return object.object;
  }

  uint32_t* samples(uint32_t wireId) {
    WireObject& w = *HeapPtr<WireObject>(instance().heap, ref(wireId));
    return heapArray<uint32_t>(instance().heap, w.buffer, w.bufferWords());
  }
  WireObject& wireObject(uint32_t wireId) { return *HeapPtr<WireObject>(instance().heap, ref(wireId)); }
  uint32_t wordCount(uint32_t wireId) { return uint32_t(wireObject(wireId).bufferWords()); }

  void fill(uint32_t wireId, const std::vector<uint32_t>& words) {
    // Fewer words than the wire holds leave the rest as it was. Too many fail before the copy, but
    // the assertion leaves only this helper and the test goes on.
    ASSERT_LE(words.size(), wordCount(wireId));
    std::memcpy(samples(wireId), words.data(), words.size() * 4);
  }
  void fillFloats(uint32_t wireId, const std::vector<float>& values) {
    std::vector<uint32_t> words;
    for (float v : values) words.push_back(fbits(v));
    fill(wireId, words);
  }
  std::vector<uint32_t> read(uint32_t wireId) {
    return std::vector<uint32_t>(samples(wireId), samples(wireId) + wordCount(wireId));
  }
  std::vector<float> readFloats(uint32_t wireId) {
    std::vector<float> out;
    for (uint32_t w : read(wireId)) out.push_back(bitsf(w));
    return out;
  }

  void run(uint32_t moduleId, int times = 1) {
    for (int k = 0; k < times; ++k) {
      ASSERT_EQ(RunModuleOnce(instance(), ref(moduleId)), DSP_OK);
      CheckHeapGuards(instance());
    }
  }
  void setState(uint32_t moduleId, int32_t state) { ASSERT_EQ(SetModuleState(instance(), ref(moduleId), state), DSP_OK); }

  // Public word k (member 8 + k).
  uint32_t word(uint32_t moduleId, uint32_t k) {
    uint32_t value = 0;
    EXPECT_EQ(ReadWord(instance(), valueAddress(moduleId, 8 + k), 0, &value), DSP_OK);
    return value;
  }
  // Writes public word k and runs set, as the API object's value operations do.
  int32_t setWord(uint32_t moduleId, uint32_t k, uint32_t value) {
    // The status is returned, not checked, so that tests can also expect a refusal.
    return SetValueMasked(instance(), valueAddress(moduleId, 8 + k), value, MASK_API, 0);
  }
  // Writes an array through its pointer member and runs set.
  int32_t setArray(uint32_t moduleId, uint32_t member, const std::vector<uint32_t>& words) {
    return SetValuesMasked(instance(), valueAddress(moduleId, member, true), 0, MASK_API, uint32_t(words.size()),
                           words.data());
  }
  int32_t setFloatArray(uint32_t moduleId, uint32_t member, const std::vector<float>& values) {
    std::vector<uint32_t> words;
    for (float v : values) words.push_back(fbits(v));
    return setArray(moduleId, member, words);
  }
  std::vector<uint32_t> readArray(uint32_t moduleId, uint32_t member, uint32_t count) {
    std::vector<uint32_t> out(count);
    EXPECT_EQ(ReadValues(instance(), valueAddress(moduleId, member, true), 0, count, out.data()), DSP_OK);
    return out;
  }

  static inline uint32_t brokenGuards = 0;

 private:
  velmora::dsp::testing::TestRuntime m_runtime{1 << 16};
};

}  // namespace velmora::dsp::modules::testing
