/*
 * Checks word and array access to runtime objects through packed value addresses, which name an
 * object, one of its member words and, with bit 11, that the member is a reference to follow. Each
 * test builds a fresh set of wires and modules, goes through the access functions, and compares
 * the result with the words seen directly in the heap. The masked functions also call the module's
 * own get or set function, and the shared test class log shows which mask it was given. That log
 * outlives a single call, so tests clear it or its counters before they count.
 */
#include <gtest/gtest.h>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

class ValueAccessTest : public DspTest {};

// A wire (id 1), a second wire (id 2), a gain module, a parameter holder with a 6-word array
// and a module whose set function fails.
struct Objects {
  TestRuntime rt;
  uint32_t in, out, gain, holder, failing;
  Objects() {
    in = rt.wire(2, 4);
    out = rt.wire(2, 4);
    gain = rt.module(TEST_GAIN, {in, out}, {floatToWord(1.0f)});
    // The three parameters land in members 8, 9 and 10; member 11 holds the reference of the
    // 6-word array.
    holder = rt.module(TEST_PARAMETER_HOLDER, {in, out}, {7, 6, 0});
    int32_t status = DSP_OK;
    failing = rt.module(TEST_FAILING_SET, {in, out}, {}, 1, &status);
  }
  RuntimeInstance& instance() { return rt.instance(); }
  uint32_t* holderArray() {
    // The reference is looked up on every call, so the pointer follows the current content of
    // member 11.
    return heapArray<uint32_t>(instance().heap, rt.moduleWords(holder).words()[8 + 3], 6);
  }
};

TEST_F(ValueAccessTest, SingleWordsByMemberAndIndex) {
  Objects o;
  uint32_t value = 0;
  ASSERT_EQ(ReadWord(o.instance(), valueAddress(o.holder, 8), 0, &value), DSP_OK);
  EXPECT_EQ(value, 7u);
  // Without bit 11 the index counts on from the member itself: member 8 with index 1 is member 9,
  // which holds 6.
  ASSERT_EQ(ReadWord(o.instance(), valueAddress(o.holder, 8), 1, &value), DSP_OK);
  EXPECT_EQ(value, 6u);
  // The value comes before the index here: 42 goes to member 8 + 2 = 10, the third public word.
  ASSERT_EQ(WriteWord(o.instance(), valueAddress(o.holder, 8), 42, 2), DSP_OK);
  EXPECT_EQ(o.rt.moduleWords(o.holder).publicWord(2), 42u);
  // Member 2 of a module holds its own id.
  ASSERT_EQ(ReadWord(o.instance(), valueAddress(o.holder, 2), 0, &value), DSP_OK);
  EXPECT_EQ(value, o.holder);

  // Bit 11: the member holds an array's reference.
  ASSERT_EQ(WriteWord(o.instance(), valueAddress(o.holder, 11, true), 99, 4), DSP_OK);
  EXPECT_EQ(o.holderArray()[4], 99u);
  ASSERT_EQ(ReadWord(o.instance(), valueAddress(o.holder, 11, true), 4, &value), DSP_OK);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(testClassLog().getCalls, 0u);  // no get or set around plain words
}

TEST_F(ValueAccessTest, MaskedOperationsCallTheModuleAroundTheCopy) {
  Objects o;
  testClassLog() = TestClassLog{};
  uint32_t value = 0;
  // The get function has to run before the copy, or the old array word would be returned.
  ASSERT_EQ(GetValueMasked(o.instance(), valueAddress(o.holder, 11, true), 0x5, 0, &value), DSP_OK);
  EXPECT_EQ(value, 1u);  // written by the get call that ran first
  EXPECT_EQ(testClassLog().lastGetMask, 0x5u);

  EXPECT_EQ(SetValueMasked(o.instance(), valueAddress(o.gain, 8), floatToWord(0.25f), 0x100, 0), DSP_OK);
  // Member 9 is the gain's private word. It changes because the set function runs after member 8
  // has been written and takes the new value over.
  EXPECT_EQ(o.rt.moduleWords(o.gain).words()[9], floatToWord(0.25f));
  EXPECT_EQ(testClassLog().lastSetMask, 0x100u);
  // Writes the id that member 2 already holds, so the write itself is valid and changes nothing;
  // the error is the one from the module's set function.
  EXPECT_EQ(SetValueMasked(o.instance(), valueAddress(o.failing, 2), o.failing, MASK_API, 0), DSP_OUT_OF_RANGE);
  // The target is a wire, not a module, and a masked set is accepted there as well.
  EXPECT_EQ(SetValueMasked(o.instance(), valueAddress(o.in, 4), floatToWord(8000.0f), MASK_API, 0), DSP_OK);

  const uint32_t words[] = {1, 2, 3};
  testClassLog().setCalls = 0;
  // Words 1 to 3 of the array are written with a single set call for the whole range, not one per
  // word.
  EXPECT_EQ(SetValuesMasked(o.instance(), valueAddress(o.holder, 11), 1, 0x7, 3, words), DSP_OK);
  EXPECT_EQ(testClassLog().setCalls, 1u);
  EXPECT_EQ(testClassLog().lastSetMask, 0x7u);
  uint32_t out[4] = {};
  ASSERT_EQ(FetchValuesMasked(o.instance(), valueAddress(o.holder, 11), 0, 0x9, 4, out), DSP_OK);
  // The read starts at array word 0, so out[1] to out[3] are the three words just set. out[0] is
  // not compared, as the get function writes that word.
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(out[3], 3u);
  EXPECT_EQ(testClassLog().lastGetMask, 0x9u);
}

TEST_F(ValueAccessTest, ArrayOperationsTreatTheMemberAsAPointerEvenWithoutBit11) {
  Objects o;
  const uint32_t samples[] = {10, 20, 30};
  // 4099 is member 3 of object 1: the first wire's buffer reference.
  ASSERT_EQ(WriteValues(o.instance(), 4099, 5, 3, samples), DSP_OK);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(o.rt.samples(o.in))[6], 20u);
  uint32_t out[3] = {};
  ASSERT_EQ(ReadValues(o.instance(), 4099 | VALUE_ADDRESS_POINTER, 5, 3, out), DSP_OK);
  EXPECT_EQ(out[2], 30u);
  ASSERT_EQ(FetchValuesMasked(o.instance(), 4099, 6, MASK_API, 1, out), DSP_OK);
  EXPECT_EQ(out[0], 20u);
  // A count of zero succeeds and copies nothing.
  EXPECT_EQ(ReadValues(o.instance(), 4099, 0, 0, out), DSP_OK);
}

TEST_F(ValueAccessTest, AccessesOutsideTheObjectOrTheHeapAreRefused) {
  Objects o;
  // Used as an index, this is already past the last heap word, whatever the array's start.
  const uint32_t heapWords = o.instance().heap.totalWords;
  uint32_t word = 0;
  // Far smaller than some of the counts below, so those calls must be refused before anything is
  // copied.
  uint32_t buffer[8] = {};
  // The calls run while the table is being filled, from top to bottom, and the loop afterwards
  // compares stored results. Two entries first spoil holder members 8 and 10; the later array
  // cases use member 11, which stays intact. The limits are tight: member 8 with index 4 is word
  // 12, the first past the gain module. The huge index must not wrap either, since 3 + 0xFFFFFFFF
  // is 2 in 32 bits.
  struct Case {
    const char* what;
    int32_t status;
    int32_t expected;
  };
  // Gain module: 8 + 1 public + 1 private + 2 pins = 12 words; wires: 12 + 8 samples.
  const Case cases[] = {
      {"object that does not exist", ReadWord(o.instance(), valueAddress(77, 3), 0, &word), DSP_NO_SUCH_OBJECT},
      {"member past the module", ReadWord(o.instance(), valueAddress(o.gain, 12), 0, &word), DSP_OUT_OF_RANGE},
      {"last member of the module", ReadWord(o.instance(), valueAddress(o.gain, 11), 0, &word), DSP_OK},
      {"index past the module", WriteWord(o.instance(), valueAddress(o.gain, 8), 1, 4), DSP_OUT_OF_RANGE},
      {"member past the wire", ReadWord(o.instance(), valueAddress(o.in, 20), 0, &word), DSP_OUT_OF_RANGE},
      {"last sample of the wire", ReadWord(o.instance(), valueAddress(o.in, 19), 0, &word), DSP_OK},
      {"huge index", ReadWord(o.instance(), valueAddress(o.in, 3), 0xFFFFFFFFu, &word), DSP_OUT_OF_RANGE},
      {"array past the heap", ReadValues(o.instance(), valueAddress(o.in, 3), heapWords, 1, buffer),
       DSP_OUT_OF_RANGE},
      {"count past the heap", WriteValues(o.instance(), valueAddress(o.in, 3), 0, 0xFFFFFFF0u, buffer),
       DSP_OUT_OF_RANGE},
      {"member holding no array", ReadValues(o.instance(), valueAddress(o.in, 7), 0, 1, buffer), DSP_OUT_OF_RANGE},
      {"pointer word not in the heap",
       (WriteWord(o.instance(), valueAddress(o.holder, 8), 0xFFFFFFF0u, 0),
        ReadWord(o.instance(), valueAddress(o.holder, 8, true), 0, &word)),
       DSP_OUT_OF_RANGE},
      {"masked read past the module", GetValueMasked(o.instance(), valueAddress(o.gain, 10), MASK_API, 2, &word),
       DSP_OUT_OF_RANGE},
      {"object reference outside the heap",
       (WriteWord(o.instance(), valueAddress(o.holder, 10), heapWords + 5, 0),
        GetPointedObjectId(o.instance(), valueAddress(o.holder, 10), &word)),
       DSP_OUT_OF_RANGE},
      {"masked set past the module", SetValueMasked(o.instance(), valueAddress(o.gain, 9), 0, MASK_API, 3),
       DSP_OUT_OF_RANGE},
      {"masked array read past the heap",
       FetchValuesMasked(o.instance(), valueAddress(o.holder, 11), heapWords, MASK_API, 2, buffer), DSP_OUT_OF_RANGE},
      {"masked array write past the heap",
       SetValuesMasked(o.instance(), valueAddress(o.holder, 11), 0, MASK_API, heapWords, buffer), DSP_OUT_OF_RANGE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
}

TEST_F(ValueAccessTest, PointerMembersAreSetFromOtherLocationsAndFollowedToObjects) {
  Objects o;
  // Holder public word 0 := reference of the second wire's member 0, that is, the wire itself.
  ASSERT_EQ(SetPointerMember(o.instance(), valueAddress(o.holder, 8), valueAddress(o.out, 0), 0), DSP_OK);
  // A reference to member 0 equals the reference of the object, which is why it can be followed
  // back to an id.
  EXPECT_EQ(o.rt.moduleWords(o.holder).publicWord(0), o.rt.ref(o.out));
  uint32_t id = 0;
  ASSERT_EQ(GetPointedObjectId(o.instance(), valueAddress(o.holder, 8), &id), DSP_OK);
  EXPECT_EQ(id, o.out);

  // With bit 11 on b, the stored reference is that of b's array, plus the offset.
  ASSERT_EQ(SetPointerMember(o.instance(), valueAddress(o.holder, 9), valueAddress(o.in, 3, true), 2), DSP_OK);
  EXPECT_EQ(o.rt.moduleWords(o.holder).publicWord(1), o.rt.wireWords(o.in).buffer + 2);

  // A missing target object is reported whether or not the source exists.
  EXPECT_EQ(SetPointerMember(o.instance(), valueAddress(77, 8), valueAddress(78, 0), 0), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(SetPointerMember(o.instance(), valueAddress(77, 8), valueAddress(o.out, 0), 0), DSP_NO_SUCH_OBJECT);
  // The offset cancels the reference exactly, giving 0; a null reference cannot be stored this
  // way.
  EXPECT_EQ(SetPointerMember(o.instance(), valueAddress(o.holder, 8), valueAddress(o.out, 0), -int32_t(o.rt.ref(o.out))),
            DSP_OUT_OF_RANGE);
  // Here the sum lies far beyond the heap.
  EXPECT_EQ(SetPointerMember(o.instance(), valueAddress(o.holder, 8), valueAddress(o.out, 0), 0x7FFFFFFF),
            DSP_OUT_OF_RANGE);

  ASSERT_EQ(WriteWord(o.instance(), valueAddress(o.holder, 8), 0, 0), DSP_OK);
  // A null reference is no error: the call succeeds and gives id 0.
  ASSERT_EQ(GetPointedObjectId(o.instance(), valueAddress(o.holder, 8), &id), DSP_OK);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(GetPointedObjectId(o.instance(), valueAddress(77, 8), &id), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(id, 0u);
}

}  // namespace
}  // namespace velmora::dsp::testing
