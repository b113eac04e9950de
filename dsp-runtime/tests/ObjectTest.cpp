/*
 * Exercises the runtime's object layer: wires, layouts and modules that live in an instance's
 * heaps, are linked in one creation-ordered list and are found by id through a table or by walking
 * that list. Most tests build a TestRuntime, create objects in it, and then compare return codes
 * with the raw header words, list ends and wire samples. Modules come from a table of test classes
 * whose set, get and state functions write to a shared log, testClassLog(), so a test that looks
 * at call order clears the log first. Some tests damage or hide the list on purpose and put it
 * back before going on.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ObjectTest : public DspTest {};

uint32_t listLength(const RuntimeInstance& instance) {
  uint32_t n = 0;
  ObjectRef object;
  // A status other than DSP_OK ends the count, so the normal end of the list and a failing step
  // look the same here.
  for (int32_t s = GetFirstObject(instance, object); s == DSP_OK; s = GetNextObject(instance, object.object, object)) {
    ++n;
  }
  return n;
}

TEST_F(ObjectTest, IdsAreHandedOutInCreationOrderAndRestartAfterReset) {
  TestRuntime rt;
  EXPECT_EQ(rt.wire(1, 4), 1u);
  EXPECT_EQ(rt.wire(1, 4), 2u);
  // Wires and layouts draw on one id counter, so the layout after two wires gets 3.
  EXPECT_EQ(rt.layout(1), 3u);
  ObjectRef object;
  ASSERT_EQ(GetFirstObject(rt.instance(), object), DSP_OK);
  EXPECT_EQ(object.classId, CLASS_WIRE);
  ASSERT_EQ(GetNextObject(rt.instance(), object.object, object), DSP_OK);
  ASSERT_EQ(GetNextObject(rt.instance(), object.object, object), DSP_OK);
  EXPECT_EQ(object.classId, CLASS_LAYOUT);
  EXPECT_EQ(GetNextObject(rt.instance(), object.object, object), DSP_NO_SUCH_OBJECT);
  // Reference 0 is refused with a code of its own, distinct from the one for reaching the end of
  // the list.
  EXPECT_EQ(GetNextObject(rt.instance(), 0, object), DSP_NO_SUCH_PIN);

  ResetInstance(rt.instance());
  EXPECT_EQ(GetFirstObject(rt.instance(), object), DSP_NO_SUCH_OBJECT);
  // The reset puts the counter back as well as emptying the list, so the first new object is 1
  // again.
  EXPECT_EQ(rt.wire(1, 4), 1u);
}

TEST_F(ObjectTest, LookupWalksTheListAndReportsAnInconsistentOne) {
  TestRuntime rt;
  ObjectRef object;
  // An empty list with a counter of 0 is consistent, so the answer is a plain "no such object".
  EXPECT_EQ(FindObjectById(rt.instance(), 1, object), DSP_NO_SUCH_OBJECT);
  const uint32_t a = rt.wire(1, 4);
  const uint32_t b = rt.wire(1, 4);
  ASSERT_EQ(FindObjectById(rt.instance(), b, object), DSP_OK);
  EXPECT_EQ(object.object, rt.ref(b));
  EXPECT_EQ(object.classId, CLASS_WIRE);
  EXPECT_EQ(FindObjectById(rt.instance(), 77, object), DSP_NO_SUCH_OBJECT);

  rt.instance().lastId = 0;  // counter says empty, list does not
  EXPECT_EQ(FindObjectById(rt.instance(), a, object), DSP_LIST_INCONSISTENT);
  // With the counter back at 2, the walk a, b, a takes more steps than there were ids, which is
  // how a cycle is noticed instead of looping forever.
  rt.instance().lastId = 2;
  rt.wireWords(b).header.next = rt.ref(a);  // a cycle: the walk outruns the counter
  EXPECT_EQ(FindObjectById(rt.instance(), 77, object), DSP_LIST_INCONSISTENT);
  // The link is cut again so that no later walk over the list meets the cycle.
  rt.wireWords(b).header.next = 0;
}

TEST_F(ObjectTest, IdTableServesPlainIdsBelowMaxIdAndNamedIdsUpTo30098) {
  TestRuntime rt;
  ASSERT_EQ(AllocateIdTable(rt.instance(), 10), DSP_OK);
  EXPECT_GE(rt.instance().idTable, rt.instance().heapBase[2]);  // heap 2
  // Twelve wires run past the table's limit of 10 on purpose: ids 1 to 9 are served by the table,
  // 10 to 12 need the walk until two of them are renamed.
  for (int i = 0; i < 12; ++i) rt.wire(1, 4);
  ASSERT_EQ(RenameObject(rt.instance(), 11, 30098), DSP_OK);
  ASSERT_EQ(RenameObject(rt.instance(), 12, 30099), DSP_OK);
  // The three refusals differ: the new id is in use, the new id lies below the named range, and
  // the object to rename does not exist.
  EXPECT_EQ(RenameObject(rt.instance(), 1, 30098), DSP_ID_TAKEN);
  EXPECT_EQ(RenameObject(rt.instance(), 1, 29999), DSP_NOT_A_NAMED_ID);
  EXPECT_EQ(RenameObject(rt.instance(), 500, 30500), DSP_OBJECT_NOT_FOUND);

  // With the list hidden only what the table serves can be found.
  const HeapRef head = rt.instance().objectHead;
  rt.instance().objectHead = 0;
  ObjectRef object;
  EXPECT_EQ(FindObjectById(rt.instance(), 9, object), DSP_OK);
  EXPECT_EQ(FindObjectById(rt.instance(), 30098, object), DSP_OK);
  EXPECT_EQ(FindObjectById(rt.instance(), 10, object), DSP_NO_SUCH_OBJECT);     // entry 10 is stored, not used
  EXPECT_EQ(FindObjectById(rt.instance(), 30099, object), DSP_NO_SUCH_OBJECT);  // walk only
  EXPECT_EQ(FindObjectById(rt.instance(), 11, object), DSP_NO_SUCH_OBJECT);     // renamed away
  // With the list back, the walk finds the two ids the table did not serve, so a table miss must
  // fall through to the walk instead of ending the search.
  rt.instance().objectHead = head;
  ASSERT_EQ(FindObjectById(rt.instance(), 10, object), DSP_OK);
  EXPECT_EQ(object.object, rt.ref(10));
  ASSERT_EQ(FindObjectById(rt.instance(), 30099, object), DSP_OK);
}

TEST_F(ObjectTest, CreationChecksItsArguments) {
  // The small heaps leave no room for the 100000 in the last case.
  TestRuntime rt(2048);
  const uint32_t wire = rt.wire(2, 8);
  const uint32_t layout = rt.layout(1);
  const uint32_t manyPins = 65;
  std::vector<uint32_t> pinIds(manyPins, wire);
  struct Case {
    const char* what;
    uint32_t classId;
    uint32_t packedPins;
    std::vector<uint32_t> pins;
    std::vector<uint32_t> words;
    int32_t status;
  };
  // The packed pin word holds the inputs in its low byte and the outputs in the next, so 0x101 is
  // one of each. The pin ids are listed inputs first.
  const Case cases[] = {
      {"P = 0 with one initial word", TEST_PASS_THROUGH, 0x101, {wire, wire}, {5}, DSP_WRONG_WORD_COUNT},
      {"P = 1 without initial words", TEST_GAIN, 0x101, {wire, wire}, {}, DSP_WRONG_WORD_COUNT},
      {"a pin that is a layout", TEST_PASS_THROUGH, 0x101, {wire, layout}, {}, DSP_NOT_A_WIRE},
      {"a pin that does not exist", TEST_PASS_THROUGH, 0x101, {wire, 99}, {}, DSP_NO_SUCH_OBJECT},
      {"an unknown class", 0xBEEF7777, 0x101, {wire, wire}, {}, DSP_NO_SUCH_CLASS},
      {"more than 64 pins", TEST_PASS_THROUGH, 0x4100 | 1, pinIds, {}, DSP_OUT_OF_RANGE},
      {"no room in the heaps", TEST_PARAMETER_HOLDER, 0x101, {wire, wire}, {0, 100000, 0}, DSP_HEAPS_FULL},
  };
  for (const Case& c : cases) {
    // The tail and the length are taken before each attempt, since a refused creation must leave
    // nothing linked in. The cases share one runtime, so a leftover object would also upset the
    // cases after it.
    const HeapRef tail = rt.instance().objectTail;
    const uint32_t count = listLength(rt.instance());
    int32_t status = DSP_OK;
    const HeapRef ref = CreateModuleByPinIds(rt.instance(), c.classId, &status, c.packedPins, c.pins.data(),
                                             uint32_t(c.words.size()), c.words.data());
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(ref, 0u) << c.what;
    EXPECT_EQ(rt.instance().objectTail, tail) << c.what;
    EXPECT_EQ(listLength(rt.instance()), count) << c.what;
  }
  int32_t status = DSP_OK;
  // With no pins and no initial words both arrays may be null.
  EXPECT_NE(CreateModuleByPinIds(rt.instance(), TEST_PASS_THROUGH, &status, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(status, DSP_OK);
}

TEST_F(ObjectTest, FailedConstructorLeavesListAndIdTableAsTheyWere) {
  TestRuntime rt;
  ASSERT_EQ(AllocateIdTable(rt.instance(), 50), DSP_OK);
  const uint32_t wire = rt.wire(1, 4);
  const HeapRef tail = rt.instance().objectTail;
  int32_t status = DSP_OK;
  const uint32_t pins[] = {wire, wire};
  EXPECT_EQ(CreateModuleByPinIds(rt.instance(), TEST_FAILING_CONSTRUCTOR, &status, 0x101, pins, 0, nullptr), 0u);
  EXPECT_EQ(status, DSP_HEAPS_FULL);
  EXPECT_EQ(rt.instance().objectTail, tail);
  // The wire was the tail, so a module linked in before its constructor failed would show up in
  // this next field.
  EXPECT_EQ(rt.wireWords(wire).header.next, 0u);
  EXPECT_EQ(listLength(rt.instance()), 1u);
  ObjectRef object;
  // The wire has id 1 and the failed module used up 2, yet 2 must not be found: its id table entry
  // has to be empty as well.
  EXPECT_EQ(FindObjectById(rt.instance(), 2, object), DSP_NO_SUCH_OBJECT);
  // The next object keeps counting ids: the failed module's id is not reused.
  EXPECT_EQ(rt.wire(1, 4), 3u);
}

TEST_F(ObjectTest, CreationRunsSetWithAllBitsAndKeepsAModuleWhoseSetFails) {
  TestRuntime rt;
  ASSERT_EQ(AllocateIdTable(rt.instance(), 50), DSP_OK);
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t gain = rt.module(TEST_GAIN, {wire, wire}, {floatToWord(0.5f)});
  EXPECT_EQ(testClassLog().lastSetMask, MASK_ALL);
  // The module has eight header words, its public word at index 8 and this private word at index
  // 9. The initial words fill just the public one, so 0.5 can be here only because set ran.
  EXPECT_EQ(rt.moduleWords(gain).words()[9], floatToWord(0.5f));  // derived by set
  EXPECT_EQ(rt.moduleWords(gain).processInForce, uint32_t(RUN_PROCESS));
  // The pin counts fill the low 16 bits, and the state bits above them are 0, which means active.
  EXPECT_EQ(rt.moduleWords(gain).pinsAndState, 0x101u);
  // The list of wires follows the module's own words: 8 of header, 1 public and 1 private.
  EXPECT_EQ(rt.moduleWords(gain).wires, rt.ref(gain) + 8 + 1 + 1);

  int32_t status = DSP_OK;
  // Unlike a failed constructor, a failed set still returns an id along with the error, so a
  // caller must look at both.
  const uint32_t failing = rt.module(TEST_FAILING_SET, {wire, wire}, {}, 1, &status);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  ASSERT_NE(failing, 0u);
  const HeapRef head = rt.instance().objectHead;
  rt.instance().objectHead = 0;  // registered: found through the id table alone
  ObjectRef object;
  EXPECT_EQ(FindObjectById(rt.instance(), failing, object), DSP_OK);
  rt.instance().objectHead = head;
  // The failing module is the new tail, so it was linked into the list as well as entered in the
  // table.
  EXPECT_EQ(rt.instance().objectTail, rt.ref(failing));
}

TEST_F(ObjectTest, CallModuleSetAndGetPassTheMask) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  ModuleInstance& gain = rt.moduleWords(rt.module(TEST_GAIN, {wire, wire}, {floatToWord(2.0f)}));
  ModuleInstance& counter = rt.moduleWords(rt.module(TEST_COUNTER, {wire, wire}, {0}));
  // Writing the public word alone changes nothing in the processing; the derived word keeps 2.0
  // until set is called with a matching mask.
  gain.publicWord(0) = floatToWord(3.0f);
  EXPECT_EQ(CallModuleSet(&gain, 0x200), DSP_OK);  // bit 9 does not name public word 0
  EXPECT_EQ(gain.words()[9], floatToWord(2.0f));
  // Mask bits count module words from the start of the header, so public word 0, at index 8, is
  // bit 8 or 0x100.
  EXPECT_EQ(CallModuleSet(&gain, 0x100), DSP_OK);
  EXPECT_EQ(gain.words()[9], floatToWord(3.0f));
  EXPECT_EQ(CallModuleGet(&gain, 0x1234), DSP_OK);
  EXPECT_EQ(testClassLog().lastGetMask, 0x1234u);
  EXPECT_EQ(CallModuleSet(&counter, MASK_ALL), DSP_OK);  // no set function
  // A null module is accepted and reported as success, in the same way as a class without a set
  // function.
  EXPECT_EQ(CallModuleSet(nullptr, MASK_ALL), DSP_OK);
  EXPECT_EQ(CallModuleGet(nullptr, MASK_ALL), DSP_OK);
}

TEST_F(ObjectTest, DeferredSetServesOneModulePerCallAndResumes) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t a = rt.module(TEST_SET_PENDING, {wire, wire}, {0});
  // This module has no set function and lies between a and b, so the walk must step over it.
  rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t b = rt.module(TEST_SET_PENDING, {wire, wire}, {0});
  const uint32_t c = rt.module(TEST_SET_PENDING, {wire, wire}, {0});
  // Public word 0 of this class counts its set calls: it starts at 0 and creation makes the first
  // one.
  EXPECT_EQ(rt.moduleWords(a).publicWord(0), 1u);  // creation
  // Running the module is what marks it as pending.
  for (uint32_t id : {a, b, c}) RunModuleOnce(rt.instance(), rt.ref(id));
  // One call serves one module, so a goes to 2 while b waits. The saved position then lets the
  // next calls reach b and c, although a is pending again by that time.
  EXPECT_EQ(RunDeferredSet(rt.instance()), DSP_OK);
  EXPECT_EQ(rt.moduleWords(a).publicWord(0), 2u);
  EXPECT_EQ(rt.moduleWords(b).publicWord(0), 1u);
  EXPECT_EQ(rt.moduleWords(a).pinsAndState & PINS_SET_PENDING, 0u);
  EXPECT_EQ(testClassLog().lastSetMask, MASK_ALL);
  RunModuleOnce(rt.instance(), rt.ref(a));  // pending again, but the walk goes on after a
  RunDeferredSet(rt.instance());
  EXPECT_EQ(rt.moduleWords(b).publicWord(0), 2u);
  RunDeferredSet(rt.instance());
  EXPECT_EQ(rt.moduleWords(c).publicWord(0), 2u);
  EXPECT_EQ(rt.moduleWords(a).publicWord(0), 2u);
  RunDeferredSet(rt.instance());  // end of the list: position dropped
  // This fourth call finds nothing after c and just clears the position. The fifth starts from the
  // head and serves a, whose count becomes 3.
  EXPECT_EQ(rt.instance().deferredSetPosition, 0u);
  RunDeferredSet(rt.instance());
  EXPECT_EQ(rt.moduleWords(a).publicWord(0), 3u);
}

TEST_F(ObjectTest, StatesChooseTheFunctionThePumpCalls) {
  TestRuntime rt;
  const uint32_t in = rt.wire(2, 4);
  const uint32_t out = rt.wire(2, 4);
  const uint32_t counter = rt.module(TEST_COUNTER, {in, out}, {0});
  ModuleInstance& module = rt.moduleWords(counter);
  float* input = rt.samples(in);
  float* output = rt.samples(out);
  struct Case {
    int32_t state;
    int32_t reported;
    uint32_t counted;  // process calls after the run
    float output0;     // output word 0 after the run (it held 9 before)
  };
  // State 7 is outside the known states and is treated as inactive: it reads back as 3 and leaves
  // the output at 9.
  const Case cases[] = {
      {MODULE_ACTIVE, 0, 1, 9.0f},  // the counter's process leaves the wire alone
      {MODULE_BYPASS, 1, 0, 1.5f},  // generic bypass copies the matching input
      {MODULE_MUTE, 2, 0, 0.0f},
      {MODULE_INACTIVE, 3, 0, 9.0f},
      {7, 3, 0, 9.0f},
  };
  for (const Case& c : cases) {
    // The counter and the samples are set anew for each state, since the module is the same
    // throughout.
    module.publicWord(0) = 0;
    input[0] = 1.5f;
    output[0] = 9.0f;
    module.pinsAndState |= 0x80000000u;  // other bits of the word are kept
    EXPECT_EQ(SetModuleState(rt.instance(), rt.ref(counter), c.state), DSP_OK);
    EXPECT_EQ(GetModuleState(rt.instance(), rt.ref(counter)), c.reported) << c.state;
    // The mask leaves out the state bits, which are meant to change, and checks that the top bit
    // and the pin counts 0x0101 came through.
    EXPECT_EQ(module.pinsAndState & 0x8000FFFFu, 0x80000101u);
    // A run that calls no process function still returns DSP_OK, so the status does not tell
    // whether the module did any work.
    EXPECT_EQ(RunModuleOnce(rt.instance(), rt.ref(counter)), DSP_OK);
    EXPECT_EQ(module.publicWord(0), c.counted) << c.state;
    EXPECT_EQ(output[0], c.output0) << c.state;
  }
  EXPECT_EQ(SetModuleState(rt.instance(), rt.ref(in), 1), DSP_NOT_A_MODULE);
  EXPECT_EQ(GetModuleState(rt.instance(), rt.ref(in)), DSP_NOT_A_MODULE);
  EXPECT_EQ(RunModuleOnce(rt.instance(), rt.ref(in)), DSP_NOT_A_MODULE);
}

TEST_F(ObjectTest, StateHookReplacesTheGenericStateChange) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t id = rt.module(TEST_STATE_HOOK, {wire, wire}, {0});
  EXPECT_EQ(SetModuleState(rt.instance(), rt.ref(id), MODULE_MUTE), DSP_OK);
  EXPECT_EQ(testClassLog().lastHookState, MODULE_MUTE);
  // The class's hook takes over the whole change, so the state bits stay as they were unless the
  // hook itself sets them.
  EXPECT_EQ(GetModuleState(rt.instance(), rt.ref(id)), MODULE_ACTIVE);
}

// Fills every word of a wire with value + index.
void fillRamp(float* samples, uint32_t words, float value) {
  for (uint32_t i = 0; i < words; ++i) samples[i] = value + float(i);
}

TEST_F(ObjectTest, GenericBypassMatchesOutputsToUnusedInputsOfTheSameShape) {
  TestRuntime rt;
  const uint32_t in0 = rt.wire(2, 4), in1 = rt.wire(2, 4), out0 = rt.wire(2, 4), out1 = rt.wire(2, 4);
  fillRamp(rt.samples(in0), 8, 100);
  fillRamp(rt.samples(in1), 8, 200);

  const uint32_t twoIn = rt.module(TEST_PASS_THROUGH, {in0, in1, out0}, {}, 2);
  // Filling the output with other values first makes sure a bypass that writes nothing cannot
  // pass.
  fillRamp(rt.samples(out0), 8, -50);
  GenericBypass(rt.moduleWords(twoIn));
  // Both inputs fit the output and the first one wins: 100 + 7 = 107, where in1 would have given
  // 207.
  EXPECT_EQ(rt.samples(out0)[7], 107.0f);

  // One input serves one output: out0 gets in1, so 200 + 3 = 203, and out1 finds no input left and
  // is zeroed although its shape fits.
  const uint32_t twoOut = rt.module(TEST_PASS_THROUGH, {in1, out0, out1}, {}, 1);
  fillRamp(rt.samples(out1), 8, -50);
  GenericBypass(rt.moduleWords(twoOut));
  EXPECT_EQ(rt.samples(out0)[3], 203.0f);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rt.samples(out1)[i], 0.0f);

  const uint32_t other = rt.wire(3, 4);  // no input of this shape: zeros
  fillRamp(rt.samples(other), 12, 1);
  const uint32_t misfit = rt.module(TEST_PASS_THROUGH, {in0, other}, {}, 1);
  GenericBypass(rt.moduleWords(misfit));
  EXPECT_EQ(rt.samples(other)[11], 0.0f);
}

TEST_F(ObjectTest, ChannelMapBypassCopiesCommonChannelsAndZeroesTheRest) {
  struct Case {
    uint32_t in;
    uint32_t out;
    bool complex;
  };
  for (const Case c : {Case{2, 6, false}, Case{6, 2, false}, Case{2, 6, true}, Case{6, 2, true}}) {
    TestRuntime rt;
    const uint32_t block = 8;
    // In the wire's format word the low bits give the channel count and bit 27 marks complex
    // samples.
    const uint32_t complexBit = c.complex ? 1u << 27 : 0;
    int32_t status = DSP_OK;
    const uint32_t in = CreateWire(rt.instance(), &status, 0, (4u << 28) | complexBit | c.in, block, 0);
    const uint32_t out = CreateWire(rt.instance(), &status, 0, (4u << 28) | complexBit | c.out, block, 0);
    // The ramp gives each word its own value, so a sample copied from the wrong channel or frame
    // is noticed.
    fillRamp(rt.samples(in), c.in * block, 1);
    fillRamp(rt.samples(out), c.out * block, 1000);
    const uint32_t id = rt.module(TEST_CHANNEL_MAP, {in, out});
    ASSERT_EQ(SetModuleState(rt.instance(), rt.ref(id), MODULE_BYPASS), DSP_OK);
    RunModuleOnce(rt.instance(), rt.ref(id));
    const uint32_t streams = c.complex ? 2 : 1;
    // A complex frame takes two words per channel, real and imaginary, so a block of 8 holds 4
    // frames.
    const uint32_t frames = block / streams;
    const float* src = rt.samples(in);
    const float* dst = rt.samples(out);
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t ch = 0; ch < c.out; ++ch) {
        for (uint32_t part = 0; part < streams; ++part) {
          // Frames are interleaved, and each side steps by its own channel count. With 2 complex
          // input channels, frame 1, channel 1, part 0 is word (1 x 2 + 1) x 2 + 0 = 6. Channels
          // beyond the input's count must be 0.
          const float expected = ch < c.in ? src[(f * c.in + ch) * streams + part] : 0.0f;
          EXPECT_EQ(dst[(f * c.out + ch) * streams + part], expected)
              << c.in << "->" << c.out << " complex " << c.complex << " frame " << f << " ch " << ch;
        }
      }
    }
  }
}

TEST_F(ObjectTest, ResetReleasesModulesInListOrderAndForgetsEverything) {
  TestRuntime rt;
  ASSERT_EQ(AllocateIdTable(rt.instance(), 10), DSP_OK);
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t a = rt.module(TEST_GAIN, {wire, wire}, {0});
  const uint32_t b = rt.module(TEST_SET_PENDING, {wire, wire}, {0});
  rt.layout(2);
  // Creation has already logged set calls, so the log is emptied to leave those made by the reset.
  testClassLog().setOrder.clear();
  ResetInstance(rt.instance());
  // The ids are logged in list order, a before b. The wire and the layout have no set function and
  // do not appear.
  EXPECT_EQ(testClassLog().setOrder, (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(testClassLog().lastSetMask, MASK_RELEASE);
  const RuntimeInstance& instance = rt.instance();
  EXPECT_EQ(instance.lastId, 0u);
  EXPECT_EQ(instance.maxId, 0u);
  EXPECT_EQ(instance.idTable, 0u);
  EXPECT_EQ(instance.objectHead, 0u);
  EXPECT_EQ(instance.layoutHead, 0u);
  EXPECT_EQ(FirstLayout(instance), 0u);
  // The heaps must be cleared, not merely marked free. Word 0 and the first words of heaps 2 and 3
  // are left out of the check.
  for (uint32_t w = 1; w < instance.heap.totalWords; ++w) {
    if (w != instance.heapBase[2] && w != instance.heapBase[3]) {
      ASSERT_EQ(instance.heap.words[w], 0u) << w;
    }
  }
}

TEST_F(ObjectTest, DestroyLetsEveryModuleGiveUpItsResources) {
  // This test uses no TestRuntime, because it has to destroy the instance itself, so it installs
  // the class table by hand.
  InstallTestClassTable();
  Pin input, output;
  InstanceOptions options;
  options.heap1Words = options.heap2Words = options.heap3Words = 1024;
  RuntimeInstance* instance = CreateRuntimeInstance(options, &input, &output);
  // Both profiling flags are set in a new instance without the options asking for it.
  EXPECT_EQ(instance->flags & (FLAG_LAYOUT_PROFILING_OFF | FLAG_MODULE_PROFILING_OFF),
            FLAG_LAYOUT_PROFILING_OFF | FLAG_MODULE_PROFILING_OFF);
  int32_t status = DSP_OK;
  const uint32_t wire = CreateWire(*instance, &status, 0, (4u << 28) | 1, 4, 0);
  const uint32_t pins[] = {wire, wire};
  const uint32_t words[] = {0};
  const HeapRef gain = CreateModuleByPinIds(*instance, TEST_GAIN, &status, 0x101, pins, 1, words);
  ASSERT_NE(gain, 0u);
  testClassLog().setOrder.clear();
  DestroyRuntimeInstance(instance);
  // The wire took id 1, so the module is 2. Destroying runs the same release pass as a reset, and
  // modules can free what they hold while the instance still exists.
  EXPECT_EQ(testClassLog().setOrder, (std::vector<uint32_t>{2}));
  EXPECT_EQ(testClassLog().lastSetMask, MASK_RELEASE);
  // The global pointer must be cleared too, or it would refer to an instance that is gone.
  EXPECT_EQ(dspState().currentInstance, nullptr);
}

TEST_F(ObjectTest, AFunctionSelectorWrittenFromOutsideRunsNothing) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t counter = rt.module(TEST_COUNTER, {wire, wire}, {0});
  // The word is a selector and not an address: a value that names no function, even one that
  // resembles a code address, makes the run do nothing and still return DSP_OK.
  for (uint32_t selector : {0u, 5u, 0xFFFFFFFFu, 0x00401000u}) {
    rt.moduleWords(counter).processInForce = selector;
    EXPECT_EQ(RunModuleOnce(rt.instance(), rt.ref(counter)), DSP_OK);
  }
  EXPECT_EQ(rt.moduleWords(counter).publicWord(0), 0u);
  // With a valid selector back in place the counter moves to 1, so the runs before it left the
  // module usable.
  rt.moduleWords(counter).processInForce = RUN_PROCESS;
  RunModuleOnce(rt.instance(), rt.ref(counter));
  EXPECT_EQ(rt.moduleWords(counter).publicWord(0), 1u);
}

}  // namespace
}  // namespace velmora::dsp::testing
