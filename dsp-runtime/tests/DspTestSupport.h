#pragma once
// Fixture shared by the runtime tests: a broken guard word fails the test that caused it, and
// the runtime's clock is a scripted one.

#include <gtest/gtest.h>

#include <cstdint>

#include "dsp-runtime/RuntimeInstance.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace velmora::dsp::testing {

// A clock that advances by a fixed step on every reading.
struct StepClock {
  static inline uint32_t now = 1000;
  static inline uint32_t step = 0;
  static uint32_t read() {
    now += step;
    return now;
  }
};

class DspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brokenGuards = 0;
    dspState().guardFailure = [](const RuntimeInstance&, HeapRef ref) {
      ++brokenGuards;
      if (!expectBrokenGuards) ADD_FAILURE() << "heap guard word " << ref << " overwritten";
    };
    StepClock::now = 1000;
    StepClock::step = 0;
    dspState().clock = StepClock::read;
  }
  void TearDown() override {
    dspState().guardFailure = nullptr;
    dspState().clock = nullptr;
    expectBrokenGuards = false;
  }

  static inline uint32_t brokenGuards = 0;
  static inline bool expectBrokenGuards = false;
};

}  // namespace velmora::dsp::testing
