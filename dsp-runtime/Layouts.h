#pragma once
// Layouts (ordered module lists with a clock divider), the pump with its timing statistics,
// and the layout operations of the tuning interface.

#include <cstdint>

#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp {

// Runs before timing statistics count: the first runs only settle the averages.
inline constexpr uint32_t PROFILE_SETTLING_RUNS = 20;

// Answers the new layout's id, or 0 with *status set (DSP_BAD_ARGUMENT for divider 0).
uint32_t CreateLayout(RuntimeInstance& instance, uint32_t capacity, uint32_t divider, int32_t* status);

// Stores modules into consecutive slots from firstSlot; stops at the first bad id and keeps
// the slots filled before it.
int32_t AddModulesToLayout(RuntimeInstance& instance, uint32_t layoutId, uint32_t firstSlot, const uint32_t* moduleIds,
                           uint32_t count);

// Runs the layout once. time (256 x run time, 100 ns units) and period (256 x mean time
// between runs) are written when given, 0 when the run reports none.
void PumpLayout(RuntimeInstance& instance, HeapRef layout, uint32_t* time, uint32_t* period);

// Runs the layout unless its divider countdown says to skip this call.
int32_t PumpLayoutById(RuntimeInstance& instance, uint32_t layoutId, uint32_t* time, uint32_t* period);

// Runs every layout whose countdown is due, in list order; answers the sum of their times.
uint64_t PumpLayoutsByDividers(RuntimeInstance& instance);

// The first layout (or null when there is none).
HeapRef FirstLayout(const RuntimeInstance& instance);

// Time and period of the first layout (or the two-layout combination).
int32_t LayoutLoadReport(const RuntimeInstance& instance, uint32_t* time, uint32_t* period);

// Pump with data: args are the request's argument words (selector, input address and index,
// output address and index, input count, output count, input words); the answer body
// (status, time, period, output words; or status, 0, 0, input format, output format for a
// negative selector) is written to reply, which may be the same memory as args. Answers the
// number of body words. Arguments are read only within argWords and the answer never passes
// replyCapacity: a short request answers DSP_WRONG_WORD_COUNT, a reply that would not fit
// DSP_OUT_OF_RANGE.
uint32_t PumpLayoutWithData(RuntimeInstance& instance, const uint32_t* args, uint32_t argWords, uint32_t* reply,
                            uint32_t replyCapacity);

}  // namespace velmora::dsp
