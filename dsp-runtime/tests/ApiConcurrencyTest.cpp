// One thread pumps while another sends tuning packets and a third reads the statistics: the
// runtime's lock keeps them apart (run under ThreadSanitizer with `./dev tsan`).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/tests/DspApiTestSupport.h"

namespace velmora::dsp::testing {
namespace {

struct Callbacks {
  CDspLib* lib = nullptr;
  // Atomic because the callbacks run on the tuning thread while the test thread owns the object.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

void onStart(void* user, int32_t) {
  auto& callbacks = *static_cast<Callbacks*>(user);
  ++callbacks.starts;
  // Re-enters the runtime from the tuning thread, under its lock, as the voice front end does.
  uint32_t p[9] = {};
  // The result 1 means a layout was there to describe.
  EXPECT_EQ(callbacks.lib->PinPropsEx(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7], &p[8]), 1);
  // Entries 3 and 7 are the input and output wire ids; the 0 chooses no particular layout.
  callbacks.lib->SetIOAddresses(p[3], p[7], 0);
}

void onStop(void* user, int32_t) { ++static_cast<Callbacks*>(user)->stops; }

TEST(ApiConcurrency, PumpingWhileAnotherThreadSendsCommands) {
  auto lib = newVuiLib();
  Callbacks callbacks;
  callbacks.lib = lib.get();
  // Registered once the library is set up, so a start before this line is not counted and the
  // later stops and starts come in pairs.
  lib->SetCallbacks(&callbacks, onStart, onStop);
  std::atomic<bool> done{false};
  constexpr int BLOCKS = 400;

  std::thread dsp([&] {
    std::vector<int32_t> input(VUI_INPUT_WORDS, 3);
    std::vector<int32_t> output(VUI_OUTPUT_WORDS);
    for (int i = 0; i < BLOCKS; ++i) {
      const int32_t status = lib->PumpAudio(input.data(), output.data(), VUI_INPUT_WORDS, VUI_OUTPUT_WORDS);
      // A pump may fall between the stop and the start sent by the tuning thread, so
      // DSP_NOT_STARTED is a proper answer here.
      EXPECT_TRUE(status == DSP_OK || status == DSP_NOT_STARTED) << status;
    }
    // Ends the loops of the other two threads, so the pump count sets the length of the test.
    done = true;
  });

  std::thread tuning([&] {
    std::vector<uint32_t> buffer(4105);
    auto send = [&](uint32_t opcode, std::initializer_list<uint32_t> args) {
      const std::vector<uint32_t> packet = makeTuningPacket(opcode, args);
      // Replies overwrite the request and may be longer, so the packet is copied into a buffer
      // with room to spare.
      std::copy(packet.begin(), packet.end(), buffer.begin());
      EXPECT_EQ(lib->SendCommand(buffer.data(), uint32_t(buffer.size())), DSP_OK);
      // SendCommand answers DSP_OK even for a refused command; the refusal is a negative word 1.
      EXPECT_GE(int32_t(buffer[1]), 0) << "opcode " << opcode;
    };
    uint32_t round = 0;
    while (!done) {
      send(OP_READ_VALUES, {valueAddress(2, 3), 0, 64});
      send(OP_SET_VALUE_MASKED, {VUI_VAD_THRESHOLD_A, floatToWord(float(round)), 0x200, 0});
      send(OP_GET_VALUE_MASKED, {VUI_VAD_THRESHOLD_A, 0x200, 0});
      send(OP_LAYOUT_LOAD_REPORT, {});
      send(OP_HEAP_REPORT, {});
      // Stop and start go out in the same round, so the loop cannot end with the layout stopped.
      // The two checks after the joins rely on that.
      if (++round % 16 == 0) {
        send(OP_STOP_LAYOUT, {});
        send(OP_START_LAYOUT, {});
      }
      uint32_t word = 0;
      EXPECT_EQ(lib->FetchValues(VUI_VR_STATE, 1, &word, 0), DSP_OK);
      std::this_thread::yield();
    }
  });

  std::thread observer([&] {
    while (!done) {
      const double average = lib->GetAveragePumpTime();
      EXPECT_GE(average, 0.0);
      (void)lib->GetPumpCount();
      (void)lib->IsStarted();
      (void)lib->GetTimestamp();
      std::this_thread::yield();
    }
  });

  dsp.join();
  tuning.join();
  observer.join();
  EXPECT_EQ(callbacks.starts.load(), callbacks.stops.load());
  EXPECT_EQ(lib->IsStarted(), 1);
}

TEST(ApiConcurrency, StatisticsResetWhilePumping) {
  auto lib = newVuiLib();
  std::atomic<bool> done{false};
  std::thread dsp([&] {
    std::vector<int32_t> input(VUI_INPUT_WORDS);
    std::vector<int32_t> output(VUI_OUTPUT_WORDS);
    for (int i = 0; i < 200; ++i) lib->PumpAudio(input.data(), output.data(), VUI_INPUT_WORDS, VUI_OUTPUT_WORDS);
    done = true;
  });
  // Resets run on the test thread against the pump's own updates of the same statistics.
  while (!done) {
    lib->ResetPumpStatistics();
    std::this_thread::yield();
  }
  dsp.join();
  // The time of the last reset is unknown, so only the upper bound of 200 pumps can be checked.
  EXPECT_LE(lib->GetPumpCount(), 200u);
}

}  // namespace
}  // namespace velmora::dsp::testing
