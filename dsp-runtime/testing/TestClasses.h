#pragma once
// Module classes for tests and benchmarks, and a harness that owns one runtime instance with
// its pins. Installing the table makes the next instances know these classes.

#include <cstdint>
#include <vector>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/RuntimeInstance.h"
#include "dsp-runtime/Wires.h"

namespace velmora::dsp::testing {

enum TestClassId : uint32_t {
  TEST_PASS_THROUGH = 0xBEEF0900,    // copies input wire 0 to output wire 0
  TEST_GAIN = 0xBEEF0901,            // public 0: gain (float); set derives private 0 from it
  TEST_COUNTER = 0xBEEF0902,         // public 0: incremented by every process call
  TEST_SET_PENDING = 0xBEEF0903,     // process asks for a deferred set; public 0 counts set calls
  TEST_PARAMETER_HOLDER = 0xBEEF0904,// public 0: value; public 1: array length; private 0: array
  TEST_FAILING_SET = 0xBEEF0905,     // set answers DSP_OUT_OF_RANGE
  TEST_FAILING_CONSTRUCTOR = 0xBEEF0906,  // constructor asks for more heap than there is
  TEST_CHANNEL_MAP = 0xBEEF0907,     // pass-through with the channel-map bypass
  TEST_OVERRUN = 0xBEEF0908,         // process writes one word past its output buffer
  TEST_STATE_HOOK = 0xBEEF0909,      // has a state hook that records the state asked for
  TEST_CHANNEL_SELECT = 0xBEEF090A,  // copies the first channels of input 0 to output 0
  TEST_CONTROL_WORDS = 0xBEEF090B,   // eight public words a host reads and writes
};

// What the test classes' set, get and state functions saw (process-wide, reset by install).
struct TestClassLog {
  uint32_t setCalls = 0;
  uint32_t lastSetMask = 0;
  uint32_t getCalls = 0;
  uint32_t lastGetMask = 0;
  int32_t lastHookState = -1;
  std::vector<uint32_t> setOrder;  // ids of modules in the order their set ran
};
TestClassLog& testClassLog();

// Installs the test classes as the process's class table and clears the log.
void InstallTestClassTable();
const ClassTable& TestClassTable();

// One runtime instance with its two pins, destroyed with the harness.
class TestRuntime {
 public:
  explicit TestRuntime(uint32_t heapWords = 65536, InstanceOptions options = {});
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  RuntimeInstance& instance() { return *m_instance; }
  Pin& inputPin() { return m_input; }
  Pin& outputPin() { return m_output; }

  // Creation helpers that fail the calling test through their status word.
  uint32_t wire(uint32_t channels, uint32_t blockSize, uint32_t bytesPerSample = 4, float rate = 48000.0f);
  uint32_t module(uint32_t classId, std::vector<uint32_t> pinIds, std::vector<uint32_t> words = {},
                  uint32_t inputs = 1, int32_t* status = nullptr);
  uint32_t layout(uint32_t capacity, uint32_t divider = 1);
  HeapRef ref(uint32_t id);
  ModuleInstance& moduleWords(uint32_t id);
  WireObject& wireWords(uint32_t id);
  float* samples(uint32_t wireId);

 private:
  Pin m_input;
  Pin m_output;
  RuntimeInstance* m_instance;
};

}  // namespace velmora::dsp::testing
