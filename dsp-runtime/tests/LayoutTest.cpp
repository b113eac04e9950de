/*
 * Exercises layouts, the lists of modules that a pump runs in order, together with their dividers,
 * profiling figures and the combined pump that carries data in and out. Most tests create wires
 * and modules in a small runtime, place the modules in slots, pump, and read a run counter from
 * the first public word of a module. Objects live in one heap and are reached through references,
 * which lets tests also set or damage their words directly. Timing tests replace real time with a
 * stepping clock, so durations follow from the number of readings.
 */
#include <gtest/gtest.h>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

class LayoutTest : public DspTest {};

InstanceOptions profiled() {
  InstanceOptions options;
  options.profiling = 1;
  return options;
}

TEST_F(LayoutTest, LayoutRunsItsModulesInSlotOrderUpToTheFirstEmptySlot) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t a = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t b = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t c = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t layout = rt.layout(3);
  const uint32_t ids[] = {a, b};
  ASSERT_EQ(AddModulesToLayout(rt.instance(), layout, 0, ids, 2), DSP_OK);
  // Slot 2 was never filled and holds 0, which ends the run. Module c exists but sits in no slot,
  // so its counter stays 0.
  PumpLayout(rt.instance(), rt.ref(layout), nullptr, nullptr);
  EXPECT_EQ(rt.moduleWords(a).publicWord(0), 1u);
  EXPECT_EQ(rt.moduleWords(b).publicWord(0), 1u);
  EXPECT_EQ(rt.moduleWords(c).publicWord(0), 0u);
  const LayoutObject& words = *HeapPtr<LayoutObject>(rt.instance().heap, rt.ref(layout), 3);
  EXPECT_EQ(words.capacity, 3u);
  EXPECT_EQ(words.divider, 1u);
  EXPECT_EQ(words.runCount, 1u);
  EXPECT_EQ(words.averageTime, 0u);  // profiling off: only the run count moves
  EXPECT_EQ(words.lastStart, 0u);
}

TEST_F(LayoutTest, AddingModulesStopsAtTheFirstBadIdAndKeepsTheSlotsBefore) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t a = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t placed = rt.module(TEST_COUNTER, {wire, wire}, {0});
  // Marks the module as placed by hand, without any layout holding it, so that the refusal depends
  // on this word alone.
  rt.moduleWords(placed).layoutMark = 1;
  const uint32_t layout = rt.layout(4);
  struct Case {
    const char* what;
    uint32_t layout;
    uint32_t first;
    std::vector<uint32_t> ids;
    int32_t status;
  };
  // The cases share one layout and run in order, and the slots checked at the end are what they
  // leave behind. Starting at slot 3 with two ids would need five slots where there are four.
  const Case cases[] = {
      {"no module ids", layout, 0, {}, DSP_WRONG_WORD_COUNT},
      {"no such layout", 99, 0, {a}, DSP_OBJECT_NOT_FOUND},
      {"not a layout", wire, 0, {a}, DSP_OUT_OF_RANGE},
      {"past the capacity", layout, 3, {a, a}, DSP_OUT_OF_RANGE},
      {"no such module", layout, 0, {a, 99}, DSP_OBJECT_NOT_FOUND},
      {"a wire as module", layout, 0, {a, wire}, DSP_NOT_A_MODULE},
      {"an already placed module", layout, 1, {a, placed, a}, DSP_ALREADY_PLACED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddModulesToLayout(rt.instance(), c.layout, c.first, c.ids.data(), uint32_t(c.ids.size())), c.status)
        << c.what;
  }
  LayoutObject& words = *HeapPtr<LayoutObject>(rt.instance().heap, rt.ref(layout), 4);
  EXPECT_EQ(words.slots()[0], rt.ref(a));  // from the failing calls before the bad id
  // Written by the last case, which starts at slot 1 and stops at the placed module, so its third
  // id never reaches slot 3 and slot 2 stays empty.
  EXPECT_EQ(words.slots()[1], rt.ref(a));
  EXPECT_EQ(words.slots()[2], 0u);
}

TEST_F(LayoutTest, DividerThreeRunsOnPumpsOneFourSeven) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t every = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t third = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t fast = rt.layout(1, 1);
  const uint32_t slow = rt.layout(1, 3);
  ASSERT_EQ(AddModulesToLayout(rt.instance(), fast, 0, &every, 1), DSP_OK);
  ASSERT_EQ(AddModulesToLayout(rt.instance(), slow, 0, &third, 1), DSP_OK);
  std::vector<uint32_t> runs;
  for (uint32_t pump = 1; pump <= 7; ++pump) {
    // A layout that is not due leaves no trace in its modules, so a run is recognised by the
    // counter changing across the pump.
    const uint32_t before = rt.moduleWords(third).publicWord(0);
    PumpLayoutsByDividers(rt.instance());
    if (rt.moduleWords(third).publicWord(0) != before) runs.push_back(pump);
  }
  EXPECT_EQ(runs, (std::vector<uint32_t>{1, 4, 7}));
  EXPECT_EQ(rt.moduleWords(every).publicWord(0), 7u);

  rt.moduleWords(third).publicWord(0) = 0;
  // A countdown of 0 makes the layout due at once. One of the three calls runs it and the others
  // only count down, still answering DSP_OK: pumping by id obeys the divider too.
  HeapPtr<LayoutObject>(rt.instance().heap, rt.ref(slow))->countdown = 0;
  for (int call = 0; call < 3; ++call) EXPECT_EQ(PumpLayoutById(rt.instance(), slow, nullptr, nullptr), DSP_OK);
  EXPECT_EQ(rt.moduleWords(third).publicWord(0), 1u);
  // An id of 0 and an object of another class both answer that there is no layout, while an
  // unknown id answers that there is no such object.
  EXPECT_EQ(PumpLayoutById(rt.instance(), 0, nullptr, nullptr), DSP_NO_LAYOUT);
  EXPECT_EQ(PumpLayoutById(rt.instance(), wire, nullptr, nullptr), DSP_NO_LAYOUT);
  EXPECT_EQ(PumpLayoutById(rt.instance(), 99, nullptr, nullptr), DSP_NO_SUCH_OBJECT);
}

TEST_F(LayoutTest, TimesCountOnlyAfterTwentyRunsAndSettleAt256TimesTheMean) {
  TestRuntime rt(4096, profiled());
  // Readings for each module would advance the stepping clock as well and stretch the layout's
  // duration. With them off, a run takes one reading at its start and one at its end.
  rt.instance().flags |= FLAG_MODULE_PROFILING_OFF;
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t counter = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t layout = rt.layout(1);
  ASSERT_EQ(AddModulesToLayout(rt.instance(), layout, 0, &counter, 1), DSP_OK);
  StepClock::step = 50;  // two readings per counted run: 50 units apart
  for (int run = 1; run <= 20; ++run) {
    uint32_t time = 99;
    uint32_t period = 99;
    ASSERT_EQ(PumpLayoutById(rt.instance(), layout, &time, &period), DSP_OK);
    EXPECT_EQ(time, 0u) << run;
  }
  uint32_t time = 0;
  uint32_t period = 0;
  // The averages approach their final value gradually, so many runs are needed before they can be
  // compared exactly.
  for (int run = 0; run < 3000; ++run) PumpLayoutById(rt.instance(), layout, &time, &period);
  const LayoutObject& words = *HeapPtr<LayoutObject>(rt.instance().heap, rt.ref(layout));
  EXPECT_EQ(time, 50u * 256);
  EXPECT_EQ(words.lastTime, 50u * 256);
  EXPECT_EQ(words.peakTime, 50u * 256);
  EXPECT_EQ(words.averageTime, 12800u);
  // From one start to the next the clock is read twice, so the period is 2 x 50 = 100 units. 50 of
  // 100 units busy gives the load of 50 percent below.
  EXPECT_EQ(words.averagePeriod, 100u * 256);
  EXPECT_EQ(period, words.averagePeriod);
  EXPECT_FLOAT_EQ(words.load, 50.0f);
  EXPECT_EQ(words.runCount, 3020u);
  EXPECT_EQ(rt.moduleWords(counter).averageTime, 0u);  // module profiling off
}

TEST_F(LayoutTest, ModuleTimesAreKeptWhenModuleProfilingIsOn) {
  TestRuntime rt(4096, profiled());
  const uint32_t wire = rt.wire(1, 4);
  const uint32_t a = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t b = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t layout = rt.layout(2);
  const uint32_t ids[] = {a, b};
  ASSERT_EQ(AddModulesToLayout(rt.instance(), layout, 0, ids, 2), DSP_OK);
  StepClock::step = 10;
  // The first twenty runs feed nothing into the module averages either; the single pump after the
  // check is the first that counts.
  for (int run = 0; run < 20; ++run) PumpLayout(rt.instance(), rt.ref(layout), nullptr, nullptr);
  EXPECT_EQ(rt.moduleWords(a).averageTime, 0u);
  PumpLayout(rt.instance(), rt.ref(layout), nullptr, nullptr);
  // The sample is 10 x 256 = 2560 in the stored scale, and the average moves from 0 by 1/128 of
  // it, which is 20.
  EXPECT_EQ(rt.moduleWords(a).averageTime, 20u);  // one 10-unit sample fed in
  EXPECT_EQ(rt.moduleWords(b).averageTime, 20u);
}

TEST_F(LayoutTest, DurationsStayRightWhenTheStampWraps) {
  TestRuntime rt(4096, profiled());
  rt.instance().flags |= FLAG_MODULE_PROFILING_OFF;
  // A layout without slots is still timed, so only the two clock readings make up its duration.
  const uint32_t layout = rt.layout(0);
  StepClock::step = 50;
  for (int run = 0; run < 25; ++run) PumpLayout(rt.instance(), rt.ref(layout), nullptr, nullptr);
  // With a step of 50 the readings are 0xFFFFFFF5 and 0x27. Their unsigned 32-bit difference is
  // 50; a signed or wider subtraction would give a huge value, and the peak would keep it.
  StepClock::now = 0xFFFFFFFFu - 60;  // the next run starts before the wrap and ends after it
  uint32_t time = 0;
  PumpLayout(rt.instance(), rt.ref(layout), &time, nullptr);
  EXPECT_EQ(time, 50u * 256);
  EXPECT_EQ(HeapPtr<LayoutObject>(rt.instance().heap, rt.ref(layout))->peakTime, 50u * 256);
}

TEST_F(LayoutTest, LoadReportCombinesExactlyTwoLayouts) {
  TestRuntime rt;
  uint32_t time = 1, period = 1;
  EXPECT_EQ(LayoutLoadReport(rt.instance(), &time, &period), DSP_NO_LAYOUT);
  // Both results start at 1 and must be set to 0 even though the call fails.
  EXPECT_EQ(time, 0u);
  EXPECT_EQ(period, 0u);
  // Looks the object up by id on every call and returns a reference into the heap, so writes
  // through it change the layout itself.
  auto layoutWords = [&](uint32_t id) -> LayoutObject& { return *HeapPtr<LayoutObject>(rt.instance().heap, rt.ref(id)); };
  const uint32_t first = rt.layout(1);
  layoutWords(first).averageTime = 1000;
  layoutWords(first).averagePeriod = 400;
  ASSERT_EQ(LayoutLoadReport(rt.instance(), &time, &period), DSP_OK);
  EXPECT_EQ(time, 1000u);
  EXPECT_EQ(period, 400u);

  const uint32_t second = rt.layout(1, 4);
  layoutWords(second).averageTime = 900;
  layoutWords(second).averagePeriod = 1600;
  ASSERT_EQ(LayoutLoadReport(rt.instance(), &time, &period), DSP_OK);
  // The division is an integer one: 900 / 400 is 2, so the result is 1000 x (4 - 2) + 900 = 2900.
  // A floating-point quotient of 2.25 would give 2650.
  EXPECT_EQ(time, 1000u * (4 - 900 / 400) + 900);  // T1 x (D2 - T2 / P1) + T2
  EXPECT_EQ(period, 1600u);
  // A second layout without a measured time must not be combined, and the report falls back to the
  // figures of the first.
  layoutWords(second).averageTime = 0;
  LayoutLoadReport(rt.instance(), &time, &period);
  EXPECT_EQ(time, 1000u);
  EXPECT_EQ(period, 400u);

  layoutWords(second).averageTime = 900;
  // With three layouts the formula for two no longer applies, and the first layout alone is
  // reported again.
  rt.layout(1);
  LayoutLoadReport(rt.instance(), &time, &period);
  EXPECT_EQ(time, 1000u);
  EXPECT_EQ(period, 400u);
}

// Input wire -> pass-through -> output wire, bound to the pins, in one layout.
struct PassThroughLayout {
  TestRuntime rt;
  uint32_t in, out, module, layout;
  PassThroughLayout() {
    in = rt.wire(2, 4);
    out = rt.wire(2, 4);
    module = rt.module(TEST_PASS_THROUGH, {in, out});
    layout = rt.layout(1);
    AddModulesToLayout(rt.instance(), layout, 0, &module, 1);
    // Pin 1 marks the input wire and pin 2 the output wire. The pump with data reports the formats
    // of the wires bound to them.
    BindWireToPin(rt.instance(), in, 1);
    BindWireToPin(rt.instance(), out, 2);
  }
};

TEST_F(LayoutTest, PumpWithDataWritesRunsAndReadsInPlace) {
  PassThroughLayout p;
  // The seven leading words are the layout id, the input address and offset, the output address
  // and offset, and the input and output counts; the data follows. Id 0 takes the existing layout
  // here, unlike in the pump by id.
  std::vector<uint32_t> packet = {0, valueAddress(p.in, 3), 2, valueAddress(p.out, 3), 1, 3, 4, 11, 12, 13};
  const uint32_t n = PumpLayoutWithData(p.rt.instance(), packet.data(), uint32_t(packet.size()), packet.data(), 16);
  // The reply holds a status, time and period and then four output words. It covers all seven
  // argument words of the same array, so the pump must have read them before it writes.
  ASSERT_EQ(n, 3u + 4u);
  EXPECT_EQ(int32_t(packet[0]), DSP_OK);
  // The input went to samples 2 to 4 and the output is read from sample 1, so the untouched 0
  // comes first.
  EXPECT_EQ(std::vector<uint32_t>(packet.begin() + 3, packet.begin() + 7), (std::vector<uint32_t>{0, 11, 12, 13}));

  struct Case {
    const char* what;
    std::vector<uint32_t> args;
    uint32_t capacity;
    std::vector<uint32_t> reply;
  };
  const uint32_t in = valueAddress(p.in, 3), out = valueAddress(p.out, 3);
  // A reply of 3 + 14 words exceeds the capacity of 16 by one. Most refusals answer the status
  // alone, but an unknown layout is noticed by the pump itself and still gives time and period,
  // both 0.
  const Case cases[] = {
      {"formats only", {0xFFFFFFFFu}, 16, {0, 0, 0, (4u << 28) | (4u << 10) | 2, (4u << 28) | (4u << 10) | 2}},
      {"no arguments", {}, 16, {uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"fewer input words than announced", {0, in, 0, out, 0, 3, 1, 5, 6}, 16, {uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"output larger than the reply", {0, in, 0, out, 0, 0, 14}, 16, {uint32_t(DSP_OUT_OF_RANGE)}},
      {"input address names no object", {0, valueAddress(77, 3), 0, out, 0, 1, 1, 5}, 16,
       {uint32_t(DSP_NO_SUCH_OBJECT)}},
      {"layout id names no object", {77, in, 0, out, 0, 0, 1}, 16, {uint32_t(DSP_NO_SUCH_OBJECT), 0, 0}},
  };
  for (const Case& c : cases) {
    // The fill pattern makes a word that was counted in the reply but never written show up in the
    // comparison.
    std::vector<uint32_t> reply(16, 0xAAAAAAAAu);
    const uint32_t words = PumpLayoutWithData(p.rt.instance(), c.args.data(), uint32_t(c.args.size()), reply.data(),
                                              c.capacity);
    EXPECT_EQ(std::vector<uint32_t>(reply.begin(), reply.begin() + words), c.reply) << c.what;
  }
}

TEST_F(LayoutTest, PumpWithDataWithoutLayout) {
  TestRuntime rt;
  const uint32_t wire = rt.wire(2, 4);
  ASSERT_EQ(BindWireToPin(rt.instance(), wire, 1), DSP_OK);
  uint32_t reply[8];
  const uint32_t formats[] = {0x80000000u};
  // Another value with the top bit set asks for formats too. The reply keeps its five words even
  // when there is nothing to describe.
  ASSERT_EQ(PumpLayoutWithData(rt.instance(), formats, 1, reply, 8), 5u);
  EXPECT_EQ(reply[3], 0u);  // no layout: no formats either
  const uint32_t data[] = {0, valueAddress(wire, 3), 0, valueAddress(wire, 3), 0, 0, 0};
  ASSERT_EQ(PumpLayoutWithData(rt.instance(), data, 7, reply, 8), 1u);
  EXPECT_EQ(int32_t(reply[0]), DSP_NO_LAYOUT);
}

// A divider of 0 would make the countdown wrap, and the layout would never run again.
TEST_F(LayoutTest, DividerZeroIsRefusedAndAWrittenZeroRunsEveryPump) {
  TestRuntime rt;
  int32_t status = DSP_OK;
  EXPECT_EQ(CreateLayout(rt.instance(), 1, 0, &status), 0u);
  EXPECT_EQ(status, DSP_BAD_ARGUMENT);
  // The refused layout was not linked into the list, so no later pump can come across it.
  EXPECT_EQ(rt.instance().layoutHead, 0u);

  const uint32_t wire = rt.wire(1, 4);
  const uint32_t counter = rt.module(TEST_COUNTER, {wire, wire}, {0});
  const uint32_t layout = rt.layout(1, 2);
  ASSERT_EQ(AddModulesToLayout(rt.instance(), layout, 0, &counter, 1), DSP_OK);
  // Word 4 of a layout is its divider. Writing it through the value access bypasses the check made
  // at creation, so the pumps have to cope with 0 themselves.
  ASSERT_EQ(WriteWord(rt.instance(), valueAddress(layout, 4), 0, 0), DSP_OK);  // a tuning client's write
  for (int pump = 0; pump < 3; ++pump) PumpLayoutsByDividers(rt.instance());
  for (int pump = 0; pump < 3; ++pump) EXPECT_EQ(PumpLayoutById(rt.instance(), layout, nullptr, nullptr), DSP_OK);
  // Three pumps through the dividers and three by id each ran the module, which makes 6.
  EXPECT_EQ(rt.moduleWords(counter).publicWord(0), 6u);
}

TEST_F(LayoutTest, CorruptedLayoutAndWireWordsStayInsideTheHeap) {
  PassThroughLayout p;
  RuntimeInstance& instance = p.rt.instance();
  // What a tuning client could write: a capacity past the heap end and a buffer reference
  // just below it. The pump must neither crash nor touch memory outside the block.
  HeapPtr<LayoutObject>(instance.heap, p.rt.ref(p.layout))->capacity = 0xFFFFFFF0u;
  // Word 3 of a wire refers to its sample buffer. Two channels of four samples take 8 words, so a
  // buffer starting two words before the heap end would reach six words past it; checking the
  // start alone is not enough.
  ASSERT_EQ(WriteWord(instance, valueAddress(p.out, 3), instance.heap.totalWords - 2, 0), DSP_OK);
  PumpLayout(instance, p.rt.ref(p.layout), nullptr, nullptr);
  // This reference lies far beyond the heap, and turned into a byte offset it no longer fits in 32
  // bits, so the range has to be checked in words or in a wider type.
  ASSERT_EQ(WriteWord(instance, valueAddress(p.out, 3), 0xFFFFFF00u, 0), DSP_OK);
  PumpLayout(instance, p.rt.ref(p.layout), nullptr, nullptr);
  uint32_t word = 0;
  // Reading through the same address follows the damaged reference and is refused, whereas the
  // write above replaced the reference itself.
  EXPECT_EQ(ReadValues(instance, valueAddress(p.out, 3), 0, 1, &word), DSP_OUT_OF_RANGE);
}

}  // namespace
}  // namespace velmora::dsp::testing
