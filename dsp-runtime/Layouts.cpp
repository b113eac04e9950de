/*
 * Builds layouts, ordered lists of module references in heap memory, and runs them. CreateLayout
 * links a new one to the end of the instance's list, AddModulesToLayout fills its slots, and
 * PumpLayout runs the modules slot by slot up to the first empty one, keeping the timing figures.
 * PumpLayoutById and PumpLayoutsByDividers count a layout's divider down and call PumpLayout when
 * it is due. PumpLayoutWithData writes values in, pumps one layout and reads values out, all in
 * one request. References read from heap words are resolved again at each use, and a run or walk
 * stops at one that does not resolve.
 */
#include "dsp-runtime/Layouts.h"

#include <algorithm>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"

namespace velmora::dsp {

namespace {

// Running average kept as 256 x the mean: avg - avg/128 + 2 x sample, on 32-bit words.
void feedAverage(uint32_t& average, uint32_t sample) { average = average - average / 128 + 2 * sample; }

// Null unless ref has the layout class and the whole layout header lies inside the heap block.
LayoutObject* resolveLayout(const RuntimeInstance& instance, HeapRef ref) {
  return ClassIdOf(instance, ref) == CLASS_LAYOUT ? HeapPtr<LayoutObject>(instance.heap, ref).get() : nullptr;
}

// Slots of a layout, cut where the heap block ends.
uint32_t usableSlots(const RuntimeInstance& instance, HeapRef layout, uint32_t capacity) {
  return uint32_t(std::min<uint64_t>(capacity, instance.heap.wordsFrom(layout + LayoutObject::HEADER_WORDS)));
}

// Calls fn in creation order until it answers false. The walk takes at most lastId + 1 steps, so
// links that form a ring cannot hang it, and the next link is read before fn runs, so fn may
// change the layout.
template <typename Fn>
void forEachLayout(const RuntimeInstance& instance, Fn&& fn) {
  HeapRef ref = instance.layoutHead;
  for (uint64_t steps = 0; ref != 0 && steps <= instance.lastId; ++steps) {
    LayoutObject* layout = resolveLayout(instance, ref);
    if (!layout) return;
    const HeapRef next = layout->nextLayout;
    if (!fn(ref, *layout)) return;
    ref = next;
  }
}

// Stops at the third layout, so an answer of 3 means three or more; first receives the first two
// at most.
uint32_t layoutCount(const RuntimeInstance& instance, LayoutObject* first[2]) {
  uint32_t count = 0;
  forEachLayout(instance, [&](HeapRef, LayoutObject& layout) {
    if (count < 2) first[count] = &layout;
    ++count;
    return count < 3;
  });
  return count;
}

// Answers 0 when the pin is not found or has no wire.
uint32_t pinWireFormat(const RuntimeInstance& instance, uint32_t pinCode) {
  const Pin* pin = FindPin(instance, pinCode);
  const WireObject* wire = pin ? PinFirstWire(instance, *pin) : nullptr;
  return wire ? wire->format : 0;
}

// Pumps to skip after a run. A divider of 0 (written by a tuning client) runs the layout on
// every pump rather than wrapping the countdown and never running it again.
uint32_t countdownAfterRun(const LayoutObject& layout) { return layout.divider > 1 ? layout.divider - 1 : 0; }

}  // namespace

uint32_t CreateLayout(RuntimeInstance& instance, uint32_t capacity, uint32_t divider, int32_t* status) {
  if (divider == 0) {
    *status = DSP_BAD_ARGUMENT;
    return 0;
  }
  // Checked before the allocation, so that a refused id costs no heap words.
  if (!ObjectIdAvailable(instance, status)) return 0;
  // In 64 bits, so that a huge capacity reaches the allocator as its true size instead of wrapping
  // to a small one.
  const uint64_t words = LayoutObject::HEADER_WORDS + uint64_t(capacity);
  const HeapRef ref = InstanceHeapAlloc(instance, words * 4, 4, PREFER_HEAP_1_3_2, status);
  if (!ref) return 0;
  LayoutObject& layout = *HeapPtr<LayoutObject>(instance.heap, ref);
  layout.header.classRecord = CLASS_HANDLE_LAYOUT;
  layout.header.id = NewObjectId(instance);
  // The slots, nextLayout, the countdown and the profiling figures are not set here, so they must
  // come zeroed from the allocation.
  layout.divider = divider;
  layout.capacity = capacity;
  RegisterObjectId(instance, layout.header.id, ref);
  // For the first layout there is no tail to resolve, and it becomes the head.
  if (LayoutObject* tail = resolveLayout(instance, instance.layoutTail)) {
    tail->nextLayout = ref;
  } else {
    instance.layoutHead = ref;
  }
  instance.layoutTail = ref;
  AppendObject(instance, ref);
  return layout.header.id;
}

int32_t AddModulesToLayout(RuntimeInstance& instance, uint32_t layoutId, uint32_t firstSlot, const uint32_t* moduleIds,
                           uint32_t count) {
  if (count == 0) return DSP_WRONG_WORD_COUNT;
  ObjectRef object;
  if (FindObjectById(instance, layoutId, object) != DSP_OK) return DSP_OBJECT_NOT_FOUND;
  LayoutObject* layout = resolveLayout(instance, object.object);
  if (!layout) return DSP_OUT_OF_RANGE;
  // The sum is taken in 64 bits: firstSlot 0xFFFFFFFF with count 2 would otherwise wrap to 1 and
  // pass. A gap is allowed, but PumpLayout stops at it, so modules behind it do not run until it
  // is filled.
  if (uint64_t(firstSlot) + count > usableSlots(instance, object.object, layout->capacity)) return DSP_OUT_OF_RANGE;
  HeapRef* slots = layout->slots();
  for (uint32_t i = 0; i < count; ++i) {
    ObjectRef module;
    if (FindObjectById(instance, moduleIds[i], module) != DSP_OK) return DSP_OBJECT_NOT_FOUND;
    const ModuleInstance* instanceWords = ResolveModule(instance, module.object);
    if (!instanceWords) return DSP_NOT_A_MODULE;
    if (instanceWords->layoutMark != 0) return DSP_ALREADY_PLACED;
    // Written as soon as its module passes: if the third id fails, the first two stay in their
    // slots.
    slots[firstSlot + i] = module.object;
  }
  return DSP_OK;
}

void PumpLayout(RuntimeInstance& instance, HeapRef ref, uint32_t* time, uint32_t* period) {
  // Cleared first, so that a reference that does not resolve, or a run without profiling, answers
  // zeros.
  if (time) *time = 0;
  if (period) *period = 0;
  LayoutObject* layout = resolveLayout(instance, ref);
  if (!layout) return;
  dspState().currentInstance = &instance;
  const uint32_t slotCount = usableSlots(instance, ref, layout->capacity);
  HeapRef* slots = layout->slots();

  if (instance.flags & FLAG_LAYOUT_PROFILING_OFF) {
    for (uint32_t i = 0; i < slotCount && slots[i] != 0; ++i) {
      ModuleInstance* module = ResolveModule(instance, slots[i]);
      if (!module) break;
      RunModuleProcess(instance, *module);
    }
    ++layout->runCount;
  } else {
    const uint32_t t0 = dspTimestamp();
    // A lastStart of 0 means no earlier start to measure from. With a steady period of 1000 the
    // average settles near 256000, where 256000 / 128 = 2000 is taken off and 2 x 1000 is added.
    if (layout->lastStart != 0) feedAverage(layout->averagePeriod, t0 - layout->lastStart);
    layout->lastStart = t0;
    const bool profileModules = !(instance.flags & FLAG_MODULE_PROFILING_OFF);
    uint32_t previous = t0;
    for (uint32_t i = 0; i < slotCount && slots[i] != 0; ++i) {
      ModuleInstance* module = ResolveModule(instance, slots[i]);
      if (!module) break;
      RunModuleProcess(instance, *module);
      if (profileModules) {
        const uint32_t now = dspTimestamp();
        // The first PROFILE_SETTLING_RUNS runs are left out of the time averages. A module's time
        // runs from the previous module's stamp, so previous moves on in those runs too.
        if (layout->runCount >= PROFILE_SETTLING_RUNS) feedAverage(module->averageTime, now - previous);
        previous = now;
      }
    }
    if (layout->runCount >= PROFILE_SETTLING_RUNS) {
      // 32-bit stamps: the modular difference is right across a wrap of the counter.
      const uint32_t elapsed = dspTimestamp() - t0;
      // Scaled by 256 to compare with the averages; this fits 32 bits while elapsed is below 2^24.
      layout->lastTime = elapsed * 256;
      if (time) *time = elapsed * 256;
      layout->peakTime = std::max(layout->peakTime, elapsed * 256);
      feedAverage(layout->averageTime, elapsed);
      if (layout->averagePeriod != 0) {
        // Both averages carry the factor 256, so it cancels: 64000 over 256000 gives a load of 25
        // percent.
        layout->load = float(layout->averageTime) * 100.0f / float(layout->averagePeriod);
      }
    }
    if (period) *period = layout->averagePeriod;
    ++layout->runCount;
  }
  if (instance.trackGuards) CheckHeapGuards(instance);
}

int32_t PumpLayoutById(RuntimeInstance& instance, uint32_t layoutId, uint32_t* time, uint32_t* period) {
  if (time) *time = 0;
  if (period) *period = 0;
  if (layoutId == 0) return DSP_NO_LAYOUT;
  ObjectRef object;
  if (int32_t lookup = FindObjectById(instance, layoutId, object); lookup != DSP_OK) return lookup;
  LayoutObject* layout = resolveLayout(instance, object.object);
  if (!layout) return DSP_NO_LAYOUT;
  // A divider of 3 leaves a countdown of 2 after a run, so two calls are skipped and the third
  // runs. A skipped call answers DSP_OK with zero time and period.
  if (layout->countdown != 0) {
    --layout->countdown;
    return DSP_OK;
  }
  layout->countdown = countdownAfterRun(*layout);
  PumpLayout(instance, object.object, time, period);
  return DSP_OK;
}

uint64_t PumpLayoutsByDividers(RuntimeInstance& instance) {
  uint64_t sum = 0;
  forEachLayout(instance, [&](HeapRef ref, LayoutObject& layout) {
    if (layout.countdown != 0) {
      --layout.countdown;
      return true;
    }
    uint32_t time = 0;
    PumpLayout(instance, ref, &time, nullptr);
    // The sum is in units of 1/256 stamp; layouts still settling, or pumped with layout profiling
    // off, add 0.
    sum += time;
    layout.countdown = countdownAfterRun(layout);
    return true;
  });
  return sum;
}

HeapRef FirstLayout(const RuntimeInstance& instance) {
  return resolveLayout(instance, instance.layoutHead) ? instance.layoutHead : 0;
}

int32_t LayoutLoadReport(const RuntimeInstance& instance, uint32_t* time, uint32_t* period) {
  *time = *period = 0;
  LayoutObject* first[2] = {};
  const uint32_t count = layoutCount(instance, first);
  if (count == 0) return DSP_NO_LAYOUT;
  *time = first[0]->averageTime;
  *period = first[0]->averagePeriod;
  // Two layouts are combined; with three or more the report covers the first alone.
  if (count == 2) {
    const uint32_t t1 = first[0]->averageTime, p1 = first[0]->averagePeriod;
    const uint32_t t2 = first[1]->averageTime, p2 = first[1]->averagePeriod;
    // Zero averages mean nothing measured yet, and p1 is a divisor. With t1 = 100, p1 = 1000, t2 =
    // 2000, p2 = 4000 and a second divider of 4, the time is 100 x (4 - 2) + 2000 = 2200 over a
    // period of 4000.
    if (t1 && p1 && t2 && p2) {
      // The two-layout load figure, in unsigned 32-bit arithmetic as hosts expect it.
      *time = t1 * (first[1]->divider - t2 / p1) + t2;
      *period = p2;
    }
  }
  return DSP_OK;
}

uint32_t PumpLayoutWithData(RuntimeInstance& instance, const uint32_t* args, uint32_t argWords, uint32_t* reply,
                            uint32_t replyCapacity) {
  auto answer = [&](std::initializer_list<uint32_t> words) {
    // A reply longer than the caller's buffer is cut, not refused.
    const uint32_t n = std::min<uint32_t>(uint32_t(words.size()), replyCapacity);
    std::copy_n(words.begin(), n, reply);
    return n;
  };
  if (argWords < 1) return answer({uint32_t(DSP_WRONG_WORD_COUNT)});
  const auto selector = int32_t(args[0]);
  // A negative selector runs nothing and asks for the wire formats at pin codes 1 and 2.
  if (selector < 0) {
    const bool haveLayout = FirstLayout(instance) != 0;
    return answer({DSP_OK, 0, 0, haveLayout ? pinWireFormat(instance, 1) : 0,
                   haveLayout ? pinWireFormat(instance, 2) : 0});
  }
  if (argWords < 7) return answer({uint32_t(DSP_WRONG_WORD_COUNT)});
  const uint32_t inAddress = args[1], inIndex = args[2];
  const uint32_t outAddress = args[3], outIndex = args[4];
  const uint32_t inCount = args[5], outCount = args[6];
  // Subtracting from the known room, instead of adding to the count, keeps a huge count from
  // wrapping past the check. Both counts are checked before a value is written or a module runs.
  if (inCount > argWords - 7) return answer({uint32_t(DSP_WRONG_WORD_COUNT)});
  if (replyCapacity < 3 || outCount > replyCapacity - 3) return answer({uint32_t(DSP_OUT_OF_RANGE)});
  const HeapRef first = FirstLayout(instance);
  if (!first) return answer({uint32_t(DSP_NO_LAYOUT)});

  if (int32_t written = WriteValues(instance, inAddress, inIndex, inCount, args + 7); written != DSP_OK) {
    return answer({uint32_t(written)});
  }
  HeapRef layout = first;
  int32_t status = DSP_OK;
  // Selector 0 means the first layout, a positive one a layout id. When the id fails, the first
  // layout is still pumped, and the reply gives the error with that run's time and period but no
  // values.
  if (selector != 0) {
    ObjectRef object;
    status = FindObjectById(instance, uint32_t(selector), object);
    if (status == DSP_OK && object.classId != CLASS_LAYOUT) status = DSP_NO_LAYOUT;
    if (status == DSP_OK) layout = object.object;
  }
  uint32_t time = 0;
  uint32_t period = 0;
  // Called directly, so the layout runs now whatever its countdown says, and the countdown stays
  // as it was.
  PumpLayout(instance, layout, &time, &period);
  if (status != DSP_OK) return answer({uint32_t(status), time, period});
  status = ReadValues(instance, outAddress, outIndex, outCount, reply + 3);
  reply[0] = uint32_t(status);
  reply[1] = time;
  reply[2] = period;
  // After a failed read the answer stops at the three leading words, so the caller does not take
  // reply + 3 for values.
  return status == DSP_OK ? 3 + outCount : 3;
}

}  // namespace velmora::dsp
