/*
 * Checks sample wires and the two pins of a runtime instance, from the heap words a wire takes to
 * the buffers a pin swaps in. The tests create wires by id on a TestRuntime and bind them to a pin
 * code with BindWireToPin. The first wire bound to a pin supplies its block size, sample rate and
 * buffer A, and causes buffer B to be reserved. UsePinBuffersB and RestorePinBuffers move that
 * wire between the two, and ResetInstance clears heap and bindings together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

class WirePinTest : public DspTest {};

// Pin codes count from 1 with inputs odd and outputs even, so 3 and 4 in the refusal table below
// mean index 1 of each kind, and 0 names no pin.
constexpr uint32_t INPUT_PIN = 1;
constexpr uint32_t OUTPUT_PIN = 2;

// Packs bytes per sample from bit 28, the block size from bit 10 and the channels below it:
// format(2, 768) is 0x400C0002. The fields are not masked, so channels must stay below 1024 and
// the block below 262144.
uint32_t format(uint32_t channels, uint32_t block, uint32_t bytes = 4) { return (bytes << 28) | (block << 10) | channels; }

TEST_F(WirePinTest, InstanceDeclaresItsTargetAndPins) {
  InstanceOptions options;
  options.name = "vui-test-long";
  options.blockSize = 768;
  options.inputChannels = 10;
  options.outputChannels = 6;
  options.processorClock = 1.0e9f;
  options.profilingClock = 1.0e7f;
  TestRuntime rt(1024, options);
  const RuntimeInstance& instance = rt.instance();
  const uint32_t* info = instance.targetInfo;
  EXPECT_EQ(wordToFloat(info[0]), 48000.0f);
  EXPECT_EQ(wordToFloat(info[1]), 1.0e7f);
  EXPECT_EQ(info[2], 768u | (1u << 12));
  // Input channels go to the second byte and output channels to the third, so 10 and 6 make the
  // word 0x12060A64.
  EXPECT_EQ(info[3], 0x64u | (10u << 8) | (6u << 16) | (18u << 24));
  EXPECT_EQ(info[4], 0x06130314u);
  EXPECT_EQ(info[5], 4104u);
  char name[9] = {};
  std::memcpy(name, &info[6], 8);
  EXPECT_STREQ(name, "vui-test");  // eight characters, not terminated
  EXPECT_EQ(wordToFloat(info[8]), 1.0e9f);
  EXPECT_EQ(info[10], LAYOUT_SIGNATURE);
  EXPECT_EQ(instance.inputPinCount(), 1u);
  EXPECT_EQ(instance.outputPinCount(), 1u);

  for (Pin* pin : {&rt.inputPin(), &rt.outputPin()}) {
    // Read with the layout of format() this is 4 bytes, a block of 256 and 2 channels: the
    // options' 768, 10 and 6 do not reach the format word, though blockSize below does take the
    // 768.
    EXPECT_EQ(pin->format, 0x40040002u);
    EXPECT_EQ(pin->sampleRate, 48000.0f);
    EXPECT_EQ(pin->blockSize, 768u);
    EXPECT_EQ(pin->flags, 0x400000u);
    EXPECT_EQ(pin->bindingCount, 0u);
    EXPECT_EQ(pin->bridge, nullptr);  // pins do no rate conversion
  }
  EXPECT_STREQ(rt.inputPin().name, "Input");
  EXPECT_STREQ(rt.outputPin().name, "Output");
  EXPECT_EQ(instance.pinList, &rt.inputPin());
  EXPECT_EQ(rt.inputPin().next, &rt.outputPin());
}

TEST_F(WirePinTest, WireTakesHeaderPlusInterleavedSamples) {
  TestRuntime rt(8192);
  const uint32_t usedBefore = rt.instance().heapUsed[1];
  int32_t status = 1;
  const uint32_t id = CreateWire(rt.instance(), &status, floatToWord(48000.0f), format(2, 768), 768, 0x55);
  ASSERT_EQ(status, DSP_OK);
  // 48 + 6144 bytes with alignment 16 reserve (6192 + 3 + 20) / 4 words.
  EXPECT_EQ(rt.instance().heapUsed[1] - usedBefore, 1553u);
  const HeapRef ref = rt.ref(id);
  const WireObject& wire = rt.wireWords(id);
  // The header is 48 bytes, so the samples start 12 words after the object's ref.
  EXPECT_EQ(wire.buffer, ref + 12);  // right after the guard word
  EXPECT_EQ(wire.guard, GUARD_WORD);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rt.samples(id)) % 16, 0u);
  // 2 channels x 768 samples fill 1536 words, and a second guard word closes the buffer so that an
  // overrun can be detected.
  EXPECT_EQ(rt.instance().heap.words[ref + 12 + 1536], GUARD_WORD);

  WireInfoReport info;
  ASSERT_EQ(WireInfo(rt.instance(), id, info), DSP_OK);
  EXPECT_EQ(info.classId, CLASS_WIRE);
  EXPECT_EQ(wordToFloat(info.sampleRateBits), 48000.0f);
  EXPECT_EQ(info.format, format(2, 768));
  EXPECT_EQ(info.blockInfo, 768u);
  EXPECT_EQ(info.extra, 0x55u);
  EXPECT_EQ(WireInfo(rt.instance(), 99, info), DSP_OBJECT_NOT_FOUND);
  const uint32_t layout = rt.layout(1);
  EXPECT_EQ(WireInfo(rt.instance(), layout, info), DSP_NOT_A_WIRE);
}

TEST_F(WirePinTest, WireThatDoesNotFitIsNotCreated) {
  TestRuntime rt(256);
  // Starts as success, so the check below fails unless CreateWire writes the error.
  int32_t status = DSP_OK;
  // 10 x 768 samples need 7680 words even before the header.
  EXPECT_EQ(CreateWire(rt.instance(), &status, 0, format(10, 768), 768, 0), 0u);
  EXPECT_EQ(status, DSP_HEAPS_FULL);
  EXPECT_EQ(rt.instance().objectHead, 0u);
}

TEST_F(WirePinTest, FirstBindingReservesBufferBAndTakesTheWiresFormat) {
  TestRuntime rt(8192);
  const uint32_t wire = rt.wire(2, 64, 4, 16000.0f);
  const uint32_t used = rt.instance().heapUsed[1];
  ASSERT_EQ(BindWireToPin(rt.instance(), wire, INPUT_PIN), DSP_OK);
  const Pin& pin = rt.inputPin();
  EXPECT_EQ(rt.instance().heapUsed[1] - used, 128u + 1u);  // channels x block words, alignment 4
  EXPECT_EQ(pin.bindingCount, 1u);
  EXPECT_EQ(pin.bindings[0].wire, rt.ref(wire));
  // Buffer A is the wire's own memory, taken over by reference; the heap growth above comes from
  // buffer B.
  EXPECT_EQ(pin.bufferA, rt.wireWords(wire).buffer);
  EXPECT_NE(pin.bufferB, 0u);
  EXPECT_EQ(pin.blockSize, 64u);
  EXPECT_EQ(pin.sampleRate, 16000.0f);
  EXPECT_EQ(rt.wireWords(wire).boundPin, INPUT_PIN);
  EXPECT_EQ(rt.instance().boundWires, rt.ref(wire));
}

// Each refusal must leave the pins and the wire unchanged, which also lets the cases share one
// runtime: had an earlier case bound in2, the later ones would report it as already bound.
TEST_F(WirePinTest, BindingRefusals) {
  TestRuntime rt(16384);
  const uint32_t in = rt.wire(2, 8);
  const uint32_t in2 = rt.wire(2, 8);
  const uint32_t shortSamples = rt.wire(2, 8, 2);
  const uint32_t layout = rt.layout(1);
  ASSERT_EQ(BindWireToPin(rt.instance(), in, INPUT_PIN), DSP_OK);
  // A full copy, so the memcmp after the loop catches a change to any field of the bound pin.
  const Pin before = rt.inputPin();
  struct Case {
    const char* what;
    uint32_t wire;
    uint32_t pin;
    int32_t status;
  };
  const Case cases[] = {
      {"no such object", 99, INPUT_PIN, DSP_OBJECT_NOT_FOUND},
      {"not a wire", layout, INPUT_PIN, DSP_NOT_A_WIRE},
      {"the same wire again", in, INPUT_PIN, DSP_WIRE_ALREADY_BOUND},
      {"a second input wire", in2, INPUT_PIN, DSP_INPUT_PIN_BOUND},
      {"input pin index 1", in2, 3, DSP_PIN_INDEX_RANGE},
      {"output pin index 1", in2, 4, DSP_PIN_INDEX_RANGE},
      {"pin code 0", in2, 0, DSP_PIN_INDEX_RANGE},
      {"2-byte samples on a 4-byte pin", shortSamples, OUTPUT_PIN, DSP_SAMPLE_SIZE_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BindWireToPin(rt.instance(), c.wire, c.pin), c.status) << c.what;
  }
  EXPECT_EQ(std::memcmp(&before, &rt.inputPin(), sizeof(Pin)), 0);
  EXPECT_EQ(rt.outputPin().bindingCount, 0u);
  EXPECT_EQ(rt.wireWords(in2).boundPin, 0u);
}

// The first binding reserves the pin's buffer; the next 15 only add an entry, and the seventeenth
// wire is refused and stays unbound.
TEST_F(WirePinTest, OutputPinTakesUpTo16WiresAndReservesOnlyOnce) {
  TestRuntime rt(16384);
  std::vector<uint32_t> wires;
  for (int i = 0; i < 17; ++i) wires.push_back(rt.wire(1, 4));
  ASSERT_EQ(BindWireToPin(rt.instance(), wires[0], OUTPUT_PIN), DSP_OK);
  const uint32_t used = rt.instance().heapUsed[1];
  for (int i = 1; i < 16; ++i) ASSERT_EQ(BindWireToPin(rt.instance(), wires[i], OUTPUT_PIN), DSP_OK);
  EXPECT_EQ(rt.instance().heapUsed[1], used);
  EXPECT_EQ(rt.outputPin().bindingCount, 16u);
  EXPECT_EQ(BindWireToPin(rt.instance(), wires[16], OUTPUT_PIN), DSP_TOO_MANY_BINDINGS);
  EXPECT_EQ(rt.wireWords(wires[16]).boundPin, 0u);
}

TEST_F(WirePinTest, PinQueriesWalkThePinList) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(2, 16);
  ASSERT_EQ(BindWireToPin(rt.instance(), wire, OUTPUT_PIN), DSP_OK);
  PinReport report;
  ASSERT_EQ(PinInfo(rt.instance(), OUTPUT_PIN, report), DSP_OK);
  EXPECT_EQ(report.classId, CLASS_OUTPUT_PIN);
  EXPECT_EQ(report.boundWireId, wire);
  // The format word keeps its start value after binding, while the block size has become the
  // wire's 16.
  EXPECT_EQ(report.format, 0x40040002u);
  EXPECT_EQ(report.blockSize, 16u);
  char name[9] = {};
  std::memcpy(name, report.name, 8);
  EXPECT_STREQ(name, "Output");
  EXPECT_EQ(PinInfo(rt.instance(), 3, report), DSP_NO_SUCH_PIN);

  ASSERT_EQ(FirstPin(rt.instance(), report), DSP_OK);
  EXPECT_EQ(report.pinCode, INPUT_PIN);
  EXPECT_EQ(report.classId, CLASS_INPUT_PIN);
  EXPECT_EQ(report.bufferASet, 0u);
  ASSERT_EQ(NextPin(rt.instance(), report.pinCode, report), DSP_OK);
  EXPECT_EQ(report.pinCode, OUTPUT_PIN);
  EXPECT_EQ(report.bufferASet, 1u);
  // Running off the end of the list and starting from an unknown code are told apart by status.
  EXPECT_EQ(NextPin(rt.instance(), report.pinCode, report), DSP_NO_PIN);
  EXPECT_EQ(NextPin(rt.instance(), 7, report), DSP_NO_SUCH_PIN);
}

// Only the first wire of a pin changes places; a further output wire keeps its own buffer
// throughout.
TEST_F(WirePinTest, StartSwitchesFirstWiresToBufferBAndRestoreGivesTheirOwnBack) {
  TestRuntime rt;
  const uint32_t in = rt.wire(2, 8), out = rt.wire(2, 8), out2 = rt.wire(2, 8);
  const HeapRef ownIn = rt.wireWords(in).buffer, ownOut = rt.wireWords(out).buffer, ownOut2 = rt.wireWords(out2).buffer;
  ASSERT_EQ(BindWireToPin(rt.instance(), in, INPUT_PIN), DSP_OK);
  ASSERT_EQ(BindWireToPin(rt.instance(), out, OUTPUT_PIN), DSP_OK);
  ASSERT_EQ(BindWireToPin(rt.instance(), out2, OUTPUT_PIN), DSP_OK);
  UsePinBuffersB(rt.instance());
  EXPECT_EQ(rt.wireWords(in).buffer, rt.inputPin().bufferB);
  EXPECT_EQ(rt.wireWords(out).buffer, rt.outputPin().bufferB);
  EXPECT_EQ(rt.wireWords(out2).buffer, ownOut2);
  RestorePinBuffers(rt.instance());
  EXPECT_EQ(rt.wireWords(in).buffer, ownIn);
  EXPECT_EQ(rt.wireWords(out).buffer, ownOut);
  EXPECT_EQ(rt.wireWords(out2).buffer, ownOut2);
}

// Two output bindings are made so that the reset has to clear more than the first entry of the
// pin.
TEST_F(WirePinTest, ResetWithSeveralOutputBindingsLeavesNoStaleBinding) {
  TestRuntime rt;
  const uint32_t in = rt.wire(2, 8), out = rt.wire(2, 8), out2 = rt.wire(2, 8);
  ASSERT_EQ(BindWireToPin(rt.instance(), in, INPUT_PIN), DSP_OK);
  ASSERT_EQ(BindWireToPin(rt.instance(), out, OUTPUT_PIN), DSP_OK);
  ASSERT_EQ(BindWireToPin(rt.instance(), out2, OUTPUT_PIN), DSP_OK);
  ResetInstance(rt.instance());
  for (const Pin* pin : {&rt.inputPin(), &rt.outputPin()}) {
    EXPECT_EQ(pin->bindingCount, 0u);
    EXPECT_EQ(pin->bufferA, 0u);
    EXPECT_EQ(pin->bufferB, 0u);
    for (const PinBinding& binding : pin->bindings) EXPECT_EQ(binding.wire, 0u);
    EXPECT_EQ(PinFirstWire(rt.instance(), *pin), nullptr);
  }
  EXPECT_EQ(rt.instance().boundWires, 0u);
  // A start after the reset writes nothing into the reused heap.
  UsePinBuffersB(rt.instance());
  RestorePinBuffers(rt.instance());
  // Word 0 is left out. The other words must all be zero, so a swap through a forgotten binding
  // would show up as a nonzero ref.
  for (uint32_t w = 1; w < rt.instance().heapSize[1]; ++w) ASSERT_EQ(rt.instance().heap.words[w], 0u);
  const uint32_t fresh = rt.wire(2, 8);
  EXPECT_EQ(fresh, 1u);
  EXPECT_EQ(BindWireToPin(rt.instance(), fresh, OUTPUT_PIN), DSP_OK);
  EXPECT_EQ(rt.outputPin().bindingCount, 1u);
}

// Every sample path works in 32-bit words, so a wire of narrower samples still holds a word per
// sample: a pass-through between two such wires stays inside its output wire.
TEST_F(WirePinTest, NarrowSamplesTakeAWordEach) {
  for (uint32_t bytes : {0u, 1u, 2u, 3u}) {
    TestRuntime rt(8192);
    const uint32_t in = rt.wire(1, 64, bytes);
    const uint32_t out = rt.wire(1, 64, bytes);
    // Reserved after the output wire, so samples written past the end of out could reach this one
    // and show up in WireInfo.
    const uint32_t next = rt.wire(1, 4);
    const uint32_t module = rt.module(TEST_PASS_THROUGH, {in, out});
    std::fill_n(rt.samples(in), 64, 1.0f);
    ASSERT_EQ(RunModuleOnce(rt.instance(), rt.ref(module)), DSP_OK);
    EXPECT_EQ(CheckHeapGuards(rt.instance()), 0u) << bytes << " bytes per sample";
    WireInfoReport info;
    EXPECT_EQ(WireInfo(rt.instance(), next, info), DSP_OK) << bytes << " bytes per sample";
    EXPECT_EQ(info.blockInfo, 4u);
    // 12 header words plus 64 sample words; packed 1-byte samples would need only 16.
    EXPECT_EQ(ObjectWordCount(rt.instance(), rt.ref(in)), 12u + 64u);
  }
}

}  // namespace
}  // namespace velmora::dsp::testing
