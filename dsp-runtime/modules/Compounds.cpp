// Compound classes built from inner modules of the library: the fractional delay (a delay line and
// a 42-tap interpolating FIR) and the two-canceller selector (two one-reference Kalman filters,
// their errors merged, and a measuring chain that picks the better one for output 0).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace compounds_modules {
namespace {

constexpr uint32_t F(float v) { return std::bit_cast<uint32_t>(v); }

// ---- Fractional delay (0x0D03) --------------------------------------------------------------------
// Word 0: the delay in samples (float, 20 ... 320). Private 0: the inner delay line, 1: the inner
// FIR. Pins: input, output, one scratch wire between the two.

constexpr float FRACTIONAL_LEAST = 20.0f, FRACTIONAL_MOST = 320.0f;
constexpr uint32_t FIR_TAPS = 42;

constexpr uint32_t DELAY_LINE_PINS[] = {0, 2};
constexpr uint32_t DELAY_LINE_WORDS[] = {300, 0, 0, 2};
constexpr uint32_t FIR_PINS[] = {2, 1};
constexpr uint32_t FIR_WORDS[] = {FIR_TAPS, 0, 0};
constexpr InnerModule FRACTIONAL_INNERS[] = {
    {0xBEEF0800, 0x101, DELAY_LINE_PINS, DELAY_LINE_WORDS},
    {0xBEEF088E, 0x101, FIR_PINS, FIR_WORDS},
};

int32_t prepareFractionalDelay(const ModuleCall& call) {
  return call.record().packedPins == 0x10101 ? DSP_OK : DSP_OUT_OF_RANGE;
}

// The delay line takes the whole samples beyond the FIR's centre, the FIR the fraction. A delay
// outside what the line holds is refused and the nearest valid one written back.
int32_t setFractionalDelay(const ModuleCall& call, uint32_t) {
  const float wanted = call.floatWord(0);
  const float delay = std::isnan(wanted) ? FRACTIONAL_LEAST : std::clamp(wanted, FRACTIONAL_LEAST, FRACTIONAL_MOST);
  const int32_t status = delay == wanted ? DSP_OK : DSP_OUT_OF_RANGE;
  if (status != DSP_OK) call.setFloatWord(0, delay);
  ModuleCall line, fir;
  if (!OpenInnerModule(call, 0, line) || !OpenInnerModule(call, 1, fir)) return DSP_OUT_OF_RANGE;
  const int32_t whole = int32_t(delay);
  line.word(1) = uint32_t(whole - int32_t(FRACTIONAL_LEAST));
  float* taps = fir.array<float>(0, FIR_TAPS);
  if (!taps) return DSP_OUT_OF_RANGE;
  // The designed taps delay by 20 + fraction with tap k on x[n - k]; the fract FIR meets the
  // newest sample with its last host tap, so they go in reversed (as written they would delay by
  // 21 - fraction).
  std::array<float, FIR_TAPS> designed{};
  DesignFractionalDelayTaps(designed.data(), delay - float(whole));
  std::reverse_copy(designed.begin(), designed.end(), taps);
  // The FIR converts its float taps (member 11) in its own set function.
  const int32_t converted = CallModuleSet(&fir.module(), 1u << (ModuleInstance::PUBLIC_BASE + 3));
  return status != DSP_OK ? status : converted;
}

// ---- Two Kalman cancellers and a selector (0x4428) --------------------------------------------------
// Pins: inputs w0 primary, w1 two-channel reference, w2 freeze; outputs w3 the selected error, w4
// both errors; scratch w5 ... w24. Words: 0 ... 4 carried, 5 M and 6 N of both filters, 7 and 8
// the block delay's longest delay and delay, 9 and 10 the first and last bin measured. Private:
// the 35 inner modules.

constexpr uint32_t SELECTOR_PINS = 0x140203;

template <uint32_t... Slots>
constexpr uint32_t PINS[] = {Slots...};

constexpr uint32_t NO_WORDS[1] = {};
constexpr std::span<const uint32_t> NONE{NO_WORDS, 0};

// Filter words: M, N (from the compound), lambda, tau, A (replaced by set), 1.0, then int32 words.
constexpr uint32_t KALMAN_WORDS[] = {0, 0, F(0.5f), F(50.0f), 0x3F7FFFF9, F(1.0f), 1, 1, 0, 7, 2};
constexpr InnerFeed KALMAN_FEEDS[] = {{0, 5}, {1, 6}};
constexpr uint32_t BLOCK_DELAY_WORDS[] = {0, 0, 0};
constexpr InnerFeed BLOCK_DELAY_FEEDS[] = {{0, 7}, {1, 8}};
constexpr uint32_t RANGE_WORDS[] = {0, 0};
constexpr InnerFeed RANGE_FEEDS[] = {{0, 9}, {1, 10}};
// Two identical first-order low-pass sections as biquad sets, smoothing power per bin.
constexpr uint32_t SMOOTHING_WORDS[] = {2,          F(1.0f),          F(6.0f), F(1.0f), F(10.0f),        1,
                                        F(6.5445565e-05f), F(6.5445565e-05f), F(0.0f), F(-0.9998691f), F(0.0f),
                                        F(6.5445565e-05f), F(6.5445565e-05f), F(0.0f), F(-0.9998691f), F(0.0f),
                                        F(0.0062305331f)};
constexpr uint32_t SLOW_PEAK_WORDS[] = {F(2000000.0f), F(100.0f), F(100.0f), 0, F(0.00020831823f), 4800};
constexpr uint32_t FAST_PEAK_WORDS[] = {F(0.1f), F(100.0f), F(1000.0f), F(0.18806362f), F(2.0861626e-05f), 4800};
constexpr uint32_t SUM_WORDS[] = {8, 0};
constexpr uint32_t GREATER_OR_EQUAL[] = {5};
constexpr uint32_t CROSSFADE_WORDS[] = {0, F(10.0f), F(10.0f), 1, F(0.0020811558f), F(1.0f), 0, 0, 15, 0, 0};
constexpr uint32_t CAPTURE_WORDS[] = {0};

constexpr uint32_t SPLIT = 0xBEEF0861, ROUTE = 0xBEEF0864, KALMAN = 0xBEEF429A, MERGE = 0xBEEF0862,
                   BLOCK_DELAY = 0xBEEF0CC6, NOT = 0xBEEF0820, FRAME_RANGE = 0xBEEF0CC7, SQUARED = 0xBEEF0CD4,
                   SMOOTH = 0xBEEF0D30, PEAK = 0xBEEF0D29, STATISTIC = 0xBEEF0CCB, COPY = 0xBEEF0D35,
                   DIVIDE = 0xBEEF082F, COMPARE = 0xBEEF0826, SAMPLE_HOLD = 0xBEEF0D23, CROSSFADE = 0xBEEF0868,
                   CAPTURE_DECISION = 0xBEEF086E, CAPTURE_POWERS = 0xBEEF086D;

constexpr uint32_t IO(uint32_t in, uint32_t out) { return in | (out << 8); }

constexpr InnerModule SELECTOR_INNERS[] = {
    {SPLIT, IO(1, 2), PINS<1, 5, 6>, NONE},
    {ROUTE, IO(1, 1), PINS<0, 7>, NONE},
    {KALMAN, IO(2, 1), PINS<7, 5, 8>, KALMAN_WORDS, KALMAN_FEEDS},
    {KALMAN, IO(2, 1), PINS<7, 6, 5>, KALMAN_WORDS, KALMAN_FEEDS},
    {MERGE, IO(2, 1), PINS<8, 5, 4>, NONE},
    {BLOCK_DELAY, IO(1, 1), PINS<4, 9>, BLOCK_DELAY_WORDS, BLOCK_DELAY_FEEDS},
    {SPLIT, IO(1, 2), PINS<9, 5, 6>, NONE},
    {NOT, IO(1, 1), PINS<2, 10>, NONE},
    {SPLIT, IO(1, 2), PINS<4, 7, 8>, NONE},
    {FRAME_RANGE, IO(1, 1), PINS<7, 11>, RANGE_WORDS, RANGE_FEEDS},
    {SQUARED, IO(1, 1), PINS<11, 12>, NONE},
    {SMOOTH, IO(1, 1), PINS<12, 13>, SMOOTHING_WORDS},
    {PEAK, IO(1, 1), PINS<13, 14>, SLOW_PEAK_WORDS},
    {STATISTIC, IO(1, 1), PINS<14, 15>, SUM_WORDS},
    {COPY, IO(1, 1), PINS<15, 16>, NONE},
    {FRAME_RANGE, IO(1, 1), PINS<8, 11>, RANGE_WORDS, RANGE_FEEDS},
    {SQUARED, IO(1, 1), PINS<11, 17>, NONE},
    {SMOOTH, IO(1, 1), PINS<17, 17>, SMOOTHING_WORDS},
    {PEAK, IO(1, 1), PINS<17, 18>, SLOW_PEAK_WORDS},
    {STATISTIC, IO(1, 1), PINS<18, 15>, SUM_WORDS},
    {COPY, IO(1, 1), PINS<15, 19>, NONE},
    {PEAK, IO(1, 1), PINS<13, 18>, FAST_PEAK_WORDS},
    {STATISTIC, IO(1, 1), PINS<18, 15>, SUM_WORDS},
    {COPY, IO(1, 1), PINS<15, 20>, NONE},
    {DIVIDE, IO(2, 1), PINS<16, 20, 21>, NONE},
    {PEAK, IO(1, 1), PINS<17, 18>, FAST_PEAK_WORDS},
    {STATISTIC, IO(1, 1), PINS<18, 15>, SUM_WORDS},
    {COPY, IO(1, 1), PINS<15, 16>, NONE},
    {DIVIDE, IO(2, 1), PINS<19, 16, 20>, NONE},
    {COMPARE, IO(2, 1), PINS<21, 20, 22>, GREATER_OR_EQUAL},
    {SAMPLE_HOLD, IO(2, 1), PINS<10, 22, 23>, NONE},
    // The decision is 1 when filter 1's floor-to-peak quotient is the larger, that is when its
    // error is the steadier (the echo cancelled): 1 must pass filter 1's error, so the switch
    // takes the delayed errors in the order (filter 2, filter 1). The captured decision keeps
    // its meaning for the host.
    {CROSSFADE, IO(3, 1), PINS<23, 6, 5, 3>, CROSSFADE_WORDS},
    {CAPTURE_DECISION, IO(1, 0), PINS<23>, NONE},
    {MERGE, IO(3, 1), PINS<12, 13, 14, 24>, NONE},
    {CAPTURE_POWERS, IO(1, 0), PINS<24>, CAPTURE_WORDS},
};
static_assert(std::size(SELECTOR_INNERS) == 35);

// The table reads 25 wires: a layout that gives the module another pin count is refused rather
// than read past its wire table.
int32_t prepareSelector(const ModuleCall& call) {
  return call.record().packedPins == SELECTOR_PINS ? DSP_OK : DSP_OUT_OF_RANGE;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D03, 1, 2, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractionalDelay>,
     prepareFractionalDelay, 0x1, nullptr, FRACTIONAL_INNERS},
    {0xBEEF4428, 11, 35, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, nullptr, prepareSelector, 0x1F,
     nullptr, SELECTOR_INNERS},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace compounds_modules

std::span<const ClassRecord> CompoundClasses() { return compounds_modules::RECORDS; }

}  // namespace velmora::dsp::modules
