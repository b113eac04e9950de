#pragma once
// Fixture shared by the runtime tests: a broken guard word fails the test that caused it, and
// the runtime's clock is a scripted one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dsp-runtime/RuntimeInstance.h"
#include "dsp-runtime/TuningInterpreter.h"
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

// What the interpreter made of one packet.
struct Reply {
  int32_t code = 0;              // ExecuteTuningPacket's result
  std::vector<uint32_t> words;   // the reply, as long as its header says

  uint32_t length() const { return words.empty() ? 0 : words[0] >> 16; }
  int32_t status() const { return words.size() > 1 ? int32_t(words[1]) : 0; }
};

// Runs the packet in a buffer of exactly capacity words (when 0: the packet's size, at least the
// three words of a status reply), so that the
// sanitizer sees any access past it, and checks the reply's length and checksum.
inline Reply runTuningPacket(RuntimeInstance& instance, const std::vector<uint32_t>& packet, uint32_t capacity = 0) {
  std::vector<uint32_t> buffer(capacity ? capacity : std::max<size_t>(packet.size(), MIN_PACKET_BUFFER_WORDS),
                               0xA5A5A5A5u);
  std::copy_n(packet.begin(), std::min(packet.size(), buffer.size()), buffer.begin());
  Reply reply;
  {
    ScopedPacketBuffer installed(buffer.data(), uint32_t(buffer.size()));
    reply.code = ExecuteTuningPacket(instance);
  }
  uint32_t length = buffer[0] >> 16;
  EXPECT_LE(length, buffer.size()) << "reply longer than the buffer";
  EXPECT_GE(length, 2u) << "reply without header and checksum";
  length = std::min<uint32_t>(length, uint32_t(buffer.size()));
  reply.words.assign(buffer.begin(), buffer.begin() + length);
  uint32_t x = 0;
  for (uint32_t w : reply.words) x ^= w;
  EXPECT_EQ(x, 0u) << "reply checksum";
  return reply;
}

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
