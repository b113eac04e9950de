// Small element-wise and control classes: float rounding, modulo and sign, the fract32 square,
// logic on int32 words (not, bit pack and unpack, all / any), block and period counters, the
// edge toggle, the float zero-crossing detector, float table lookups, and the fixed-point level
// conversions between linear fract32 words and logarithmic (decibel or log2) scales.

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace levels_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

// y = op(x) over the words input 0 and output 0 share.
template <typename In, typename Out, typename Op>
bool eachWord(const ModuleCall& call, Op op) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const uint32_t n = CommonWords({&call.in(0), &call.out(0)});
  const In* x = reinterpret_cast<const In*>(call.in(0).data);
  Out* y = reinterpret_cast<Out*>(call.out(0).data);
  for (uint32_t k = 0; k < n; ++k) y[k] = op(x[k]);
  ZeroTail(call.out(0), n);
  return true;
}

bool ceilWords(const ModuleCall& call) { return eachWord<float, float>(call, [](float x) { return std::ceil(x); }); }
bool floorWords(const ModuleCall& call) { return eachWord<float, float>(call, [](float x) { return std::floor(x); }); }
bool roundWords(const ModuleCall& call) {
  return eachWord<float, float>(call, [](float x) { return std::floor(x + 0.5f); });
}

// x - floorf(x / m) x m, x itself for m = 0. A block-wide divisor uses the reciprocal, fused.
float moduloBy(float x, float m, float reciprocal) { return m == 0.0f ? x : std::fma(-std::floor(x * reciprocal), m, x); }
float moduloDivided(float x, float m) { return m == 0.0f ? x : x - std::floor(x / m) * m; }

bool modulo(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const bool perSample = call.inputs() >= 2 && call.in(1).blockSize != 1;
  if (!perSample) {
    const float m = call.inputs() >= 2 ? std::bit_cast<float>(FirstWord(call.in(1))) : call.floatWord(0);
    const float reciprocal = 1.0f / m;
    return eachWord<float, float>(call, [&](float x) { return moduloBy(x, m, reciprocal); });
  }
  // One channel of N divisors shared by every channel of input 0.
  const WireBuffer& in = call.in(0);
  const WireBuffer& divisors = call.in(1);
  const WireBuffer& out = call.out(0);
  const uint32_t channels = std::min(in.channels, out.channels);
  const uint32_t frames = std::min({in.blockSize, out.blockSize, divisors.words()});
  ZeroWire(out);
  for (uint32_t t = 0; t < frames; ++t) {
    for (uint32_t c = 0; c < channels; ++c) {
      out.floats()[uint64_t(t) * out.channels + c] =
          moduloDivided(in.floats()[uint64_t(t) * in.channels + c], divisors.floats()[t]);
    }
  }
  return true;
}

// Sign of a real word (NaN gives 1), or the unit phasor of a complex one ((0, 0) stays).
bool sign(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  if (!call.in(0).complex) {
    return eachWord<float, float>(call, [](float x) { return x < 0.0f ? -1.0f : x == 0.0f ? 0.0f : 1.0f; });
  }
  const uint32_t n = CommonWords({&call.in(0), &call.out(0)}) & ~1u;
  const float* x = call.in(0).floats();
  float* y = call.out(0).floats();
  for (uint32_t k = 0; k < n; k += 2) {
    const float re = x[k], im = x[k + 1];
    const float r = std::sqrt(re * re + im * im);
    y[k] = r == 0.0f ? 0.0f : re / r;
    y[k + 1] = r == 0.0f ? 0.0f : im / r;
  }
  ZeroTail(call.out(0), n);
  return true;
}

bool squareFract(const ModuleCall& call) {
  return eachWord<int32_t, int32_t>(call, [](int32_t x) { return Q31Mul(x, x); });
}
bool logicalNot(const ModuleCall& call) {
  return eachWord<int32_t, int32_t>(call, [](int32_t x) { return int32_t(x == 0); });
}

// Input k's first word ORed in at bit k (inputs folded from the last one down).
bool pack(const ModuleCall& call) {
  if (call.outputs() < 1) return false;
  uint32_t bits = 0;
  for (uint32_t k = call.inputs(); k-- > 0;) bits = (bits << 1) | FirstWord(call.in(k));
  SetFirstWord(call.out(0), bits);
  return true;
}

bool unpack(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  const uint32_t word = FirstWord(call.in(0));
  for (uint32_t k = 0; k < call.outputs(); ++k) SetFirstWord(call.out(k), k < 32 ? (word >> k) & 1u : 0u);
  return true;
}

// All / any: word 0 the verdict over every input word, also in output word 0 when there is
// exactly one output.
template <bool All>
bool allAny(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const uint32_t* begin = in.data;
  const uint32_t* end = begin + in.words();
  const bool verdict = All ? std::all_of(begin, end, [](uint32_t w) { return w != 0; })
                           : std::any_of(begin, end, [](uint32_t w) { return w != 0; });
  call.word(0) = verdict ? 1 : 0;
  if (call.outputs() == 1) SetFirstWord(call.out(0), call.word(0));
  return true;
}

bool oneIntoSingleOutput(const ModuleCall& call) {
  if (call.outputs() == 1) SetFirstWord(call.out(0), 1);
  return true;
}

bool blockCounter(const ModuleCall& call) {
  call.word(0) += 1;
  if (call.outputs() >= 1) SetFirstWord(call.out(0), call.word(0));
  return true;
}

// Period counter: words 1 wrap count, 2 count, 3 sample accumulator, 4 period (samples); one
// period at most per block.
bool periodCounter(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  uint32_t& wrap = call.word(1);
  uint32_t& count = call.word(2);
  uint32_t& accumulated = call.word(3);
  const uint32_t period = call.word(4);
  accumulated += call.in(0).blockSize;
  if (accumulated >= period) {
    accumulated -= period;
    count += 1;
    if (wrap != 0 && count >= wrap) count = 0;
  }
  if (call.outputs() >= 1) SetFirstWord(call.out(0), count);
  return true;
}

// Toggle: words 0 previous input word, 1 state; a word greater than the previous flips it.
bool toggle(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const uint32_t n = std::min(HeldFrames(in), call.out(0).words());
  int32_t previous = call.intWord(0);
  int32_t state = call.intWord(1) != 0 ? 1 : 0;
  for (uint32_t k = 0; k < n; ++k) {
    const int32_t x = in.fracts()[k];
    if (x > previous) state = 1 - state;
    previous = x;
    call.out(0).fracts()[k] = state;
  }
  call.word(0) = uint32_t(previous);
  call.word(1) = uint32_t(state);
  return true;
}

// Zero-crossing detector (float): word 0 mode; private 0 the previous sign of each channel.
bool zeroCross(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  int32_t* previous = call.array<int32_t>(0, in.channels);
  if (!previous) return false;
  const int32_t mode = call.intWord(0);
  const uint32_t channels = std::min(in.channels, out.channels);
  const uint32_t frames = std::min(in.blockSize, out.blockSize);
  ZeroWire(out);
  for (uint32_t c = 0; c < channels; ++c) {
    int32_t last = previous[c];
    for (uint32_t t = 0; t < frames; ++t) {
      const float x = in.floats()[uint64_t(t) * in.channels + c];
      const int32_t s = x < 0.0f ? -1 : 1;
      const bool crossed = mode == 0 ? s != last : mode < 0 ? (s < 0 && last == 1) : (s > 0 && last == -1);
      out.floats()[uint64_t(t) * out.channels + c] = crossed ? 1.0f : 0.0f;
      last = s;
    }
    previous[c] = last;
  }
  return true;
}

bool zeroFloats(const ModuleCall& call) {
  if (call.outputs() >= 1) ZeroWire(call.out(0));
  return true;
}

// Table lookup: words 0 length L (the table's size, fixed at creation), 1 interpolate, 2 x0,
// 3 x1, 4 scale (L - 1) / (x1 - x0); 08DD also 5 the table's heap preference. The table is
// the first private word.
template <uint32_t PublicWords>
int32_t prepareTable(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const uint32_t preference = PublicWords > 5 && call.word(5) != 0 ? call.word(5) : PREFER_HEAP_1_3_2;
  return AllocatePrivateArray(call, 0, call.word(0), preference);
}

constexpr uint32_t MASK_TABLE_RANGE = (1u << (ModuleInstance::PUBLIC_BASE + 2)) | (1u << (ModuleInstance::PUBLIC_BASE + 3));

int32_t setTable(const ModuleCall& call, uint32_t mask) {
  int32_t status = DSP_OK;
  if (call.word(0) != call.allocated(0)) {
    call.word(0) = uint32_t(call.allocated(0));
    status = DSP_OUT_OF_RANGE;
  }
  if (mask & MASK_TABLE_RANGE) {
    call.setFloatWord(4, float(int32_t(call.word(0)) - 1) / (call.floatWord(3) - call.floatWord(2)));
  }
  return status;
}

// An index from a float position, held inside [0, last] (NaN gives 0).
uint32_t tableIndex(float position, uint32_t last) {
  if (!(position > 0.0f)) return 0;
  return position >= float(last) ? last : uint32_t(position);
}

bool tableLookup(const ModuleCall& call) {
  const uint64_t length = call.allocated(0);
  const float* table = call.array<float>(0, length);
  if (!table || length == 0) return false;
  const uint32_t last = uint32_t(length - 1);
  const bool interpolate = call.intWord(1) != 0;
  const float x0 = call.floatWord(2), x1 = call.floatWord(3), scale = call.floatWord(4);
  return eachWord<float, float>(call, [&](float x) {
    if (x <= x0) return table[0];
    if (x >= x1) return table[last];
    const float u = (x - x0) * scale;
    if (!interpolate) return table[tableIndex(std::floor(u + 0.5f), last)];
    const uint32_t i = tableIndex(std::floor(u), last);
    if (i == last) return table[last];
    const float t = u - float(i);
    return table[i] * (1.0f - t) + t * table[i + 1];
  });
}

// ---- Fixed-point levels ---------------------------------------------------------------------

constexpr int32_t q31(double v) { return int32_t(v * 2147483648.0 + (v < 0 ? -0.5 : 0.5)); }

// |x| with 0x80000000 read as 0x7FFFFFFF.
int32_t magnitude(int32_t x) { return FractSamples::abs(x); }

// (log2|x| + 8) / 32 in Q31 for x != 0: |x| normalised to m in [0.5, 1) by s left shifts, a
// cubic for log2(m) / 32.
int32_t logLevel(int32_t x) {
  const int32_t a = magnitude(x);
  const int32_t s = RedundantSignBits(a);
  const int32_t m = a << s;
  int32_t p = q31(0.038484247);
  p = Q31Mul(p, m) + q31(-0.128703911);
  p = Q31Mul(p, m) + q31(0.188186567);
  p = Q31Mul(p, m) + q31(-0.097936391);
  return p - (s << 26) + (1 << 29);
}

bool decibelLevel(const ModuleCall& call) {
  return eachWord<int32_t, int32_t>(
      call, [](int32_t x) { return x == 0 ? FRACT32_MIN : Q31Mul(logLevel(x), q31(0.752574989)); });
}

bool log2Level(const ModuleCall& call) {
  return eachWord<int32_t, int32_t>(call, [](int32_t x) { return x == 0 ? FRACT32_MIN : logLevel(x) >> 3; });
}

// 2^(f - 3) for a Q31 fraction f, by the sextic of the exponential classes.
int32_t pow2Fraction(int32_t f) {
  int32_t t = q31(0.000054678);
  for (double d : {-0.000018508, 0.001693900, 0.006185648, 0.030702333, 0.086313973}) t = Q31Mul(t, f) + q31(d);
  return Q31Mul(t, f) + q31(0.125067978);
}

// 2^(32 z - 15 + extra) from a 64-bit z in Q31, saturated.
int32_t pow2Level(int64_t z, int32_t extra) {
  const int64_t k = z >> 26;
  const int32_t f = int32_t((z & 0x03FFFFFF) << 5);
  const int64_t shift = k - 12 + extra;
  if (shift < -31) return 0;
  return PostShift(pow2Fraction(f), int32_t(std::min<int64_t>(shift, 32)));
}

bool exponential(const ModuleCall& call) {
  return eachWord<int32_t, int32_t>(call, [](int32_t x) {
    if (x > 0x3BFFFFFF) return FRACT32_MAX;
    if ((x >> 26) <= -16) return 0;
    return pow2Level(x, 0);
  });
}

// 10^(256 x / 20) / 256 (amplitude) or 10^(256 x / 10) / 256 (power).
template <bool Power>
bool fromDecibels(const ModuleCall& call) {
  return eachWord<int32_t, int32_t>(call, [](int32_t x) {
    if (Power && x < -1717151389) return 0;
    const int64_t z = int64_t(Q31Mul(x, q31(Power ? 0.332192809 : 0.166096405))) * 8;
    return pow2Level(z, 7);
  });
}

// |x|^e for x of input 0 and the fract32 e of input 1: log2|x| in Q26 from a polynomial for
// log2(1 + u), times e, and back through a polynomial for 2^f - 1, rounded. x = 0 gives 0 for
// e > 0; e <= 0 gives 0x7FFFFFFF (the result is 1.0 or more).
constexpr int64_t LOG2_1P[] = {q31(-0.0033439994775674043 / 2), q31(0.02213395644976575 / 2),
                               q31(-0.06876750949991263 / 2),   q31(0.13775779507803046 / 2),
                               q31(-0.2104393070962636 / 2),    q31(0.27952509191673314 / 2),
                               q31(-0.35891997401792847 / 2),   q31(0.48069434985748005 / 2),
                               q31(-0.7213351502582298 / 2),    q31(1.442694745012475 / 2),
                               0};
constexpr int64_t EXP2_M1[] = {q31(1.4437433316010898e-07 / 2), q31(1.2255108592028577e-06 / 2),
                               q31(1.536909866597993e-05 / 2),  q31(0.00015395109818922597 / 2),
                               q31(0.0013333933033451964 / 2),  q31(0.00961811898343578 / 2),
                               q31(0.05550411023116167 / 2),    q31(0.24022650683634608 / 2),
                               q31(0.6931471805636629 / 2),     0};

// Horner over Q30 coefficients at a Q31 point: Q30.
template <size_t N>
int64_t hornerQ30(const int64_t (&c)[N], int64_t u) {
  int64_t acc = c[0];
  for (size_t k = 1; k < N; ++k) acc = ((acc * u) >> 31) + c[k];
  return acc;
}

int32_t powerOf(int32_t x, int32_t e) {
  if (e <= 0) return FRACT32_MAX;
  if (x == 0) return 0;
  const int32_t a = magnitude(x);
  const int32_t s = RedundantSignBits(a);
  const int64_t u = (int64_t(a) << (s + 1)) - (int64_t(1) << 31);  // |x| = (1 + u) / 2 x 2^-s
  const int64_t log2Q26 = (hornerQ30(LOG2_1P, u) >> 4) - (int64_t(1 + s) << 26);
  const int64_t scaled = (log2Q26 * e) >> 31;  // log2 of the result, Q26, <= 0
  const int64_t k = scaled >> 26;               // floor
  const int64_t f = (scaled & ((int64_t(1) << 26) - 1)) << 5;
  const int64_t mantissa = (int64_t(1) << 30) + hornerQ30(EXP2_M1, f);  // 2^f in Q30
  const int64_t shift = -k - 1;  // Q30 mantissa x 2^k as Q31
  if (shift < 0) return FRACT32_MAX;
  if (shift > 40) return 0;
  const int64_t rounded = shift == 0 ? mantissa : (mantissa + (int64_t(1) << (shift - 1))) >> shift;
  return SaturateFract32(rounded);
}

// The three arrays the class has always taken (N words each); nothing reads them.
int32_t preparePower(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArrays(call, 3, call.in(0).blockSize, PREFER_HEAP_2);
}

bool power(const ModuleCall& call) {
  const uint32_t n = CommonWordsOfPins(call);
  const int32_t* x = call.in(0).fracts();
  const int32_t* e = call.in(1).fracts();
  int32_t* y = call.out(0).fracts();
  for (uint32_t k = 0; k < n; ++k) y[k] = powerOf(x[k], e[k]);
  ZeroTail(call.out(0), n);
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF082E, 0, 0, Guarded<ceilWords>, BYPASS},
    {0xBEEF0831, 0, 0, Guarded<floorWords>, BYPASS},
    {0xBEEF083D, 0, 0, Guarded<roundWords>, BYPASS},
    {0xBEEF08B0, 1, 0, Guarded<modulo>, BYPASS, nullptr, nullptr, 0x1},
    {0xBEEF083E, 0, 0, Guarded<sign>, BYPASS},
    {0xBEEF08C9, 0, 0, Guarded<squareFract>, BYPASS},
    {0xBEEF0820, 0, 0, Guarded<logicalNot>, BYPASS},
    {0xBEEF081F, 0, 0, Guarded<pack>, BYPASS},
    {0xBEEF0822, 0, 0, Guarded<unpack>, BYPASS},
    {0xBEEF0823, 1, 0, Guarded<allAny<true>>, Guarded<oneIntoSingleOutput>},
    {0xBEEF0824, 1, 0, Guarded<allAny<false>>, Guarded<oneIntoSingleOutput>},
    {0xBEEF085B, 1, 0, Guarded<blockCounter>, BYPASS},
    {0xBEEF085C, 5, 0, Guarded<periodCounter>, Guarded<periodCounter>, nullptr, nullptr, 0x1},
    {0xBEEF0828, 2, 0, Guarded<toggle>, GUARDED_CHANNEL_MAP_BYPASS},
    {0xBEEF082A, 1, 1, Guarded<zeroCross>, Guarded<zeroFloats>, nullptr, PrepareChannelStates},
    {0xBEEF08D1, 5, 1, Guarded<tableLookup>, BYPASS, GuardedSet<setTable>, prepareTable<5>, 0x3C},
    {0xBEEF08DD, 6, 1, Guarded<tableLookup>, BYPASS, GuardedSet<setTable>, prepareTable<6>, 0x5C},
    {0xBEEF088D, 0, 0, Guarded<decibelLevel>, BYPASS},
    {0xBEEF0899, 0, 0, Guarded<log2Level>, BYPASS},
    {0xBEEF08AD, 0, 0, Guarded<exponential>, BYPASS},
    {0xBEEF08D4, 0, 0, Guarded<fromDecibels<true>>, BYPASS},
    {0xBEEF08D5, 0, 0, Guarded<fromDecibels<false>>, BYPASS},
    {0xBEEF08AC, 0, 3, Guarded<power>, BYPASS, nullptr, preparePower},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace levels_modules

std::span<const ClassRecord> LevelClasses() { return levels_modules::RECORDS; }

}  // namespace velmora::dsp::modules
