// Fixed gains: linear and decibel gains in float and fract32, gain with offset, per-channel
// gains, the complex conjugate and the time-window gate. None of them glides: a new gain takes
// effect in the next block. Fract32 gains travel as a mantissa and a post-shift word.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/MixKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace gains_modules {
namespace {

// Input k into output k over what both hold.
template <typename Fn>
bool eachPair(const ModuleCall& call, Fn&& fn) {
  // Wires beyond the shorter list are skipped, so an output without a matching input is not
  // written here.
  const uint32_t pairs = std::min(call.inputs(), call.outputs());
  for (uint32_t k = 0; k < pairs; ++k) {
    // The count is the smaller of the two word totals, so neither buffer is overrun; a longer
    // output keeps its remaining words as they were.
    fn(call.in(k), call.out(k), int32_t(std::min(call.in(k).words(), call.out(k).words())));
  }
  // Having no pairs at all still counts as success, unlike the methods below that return false
  // when wire 0 is missing.
  return true;
}

// The prepare functions refuse unequal shapes with this, which lets the process loops walk the
// output with the input's frame count.
bool sameShape(const WireBuffer& a, const WireBuffer& b) {
  return a.channels == b.channels && a.blockSize == b.blockSize && a.complex == b.complex;
}

// Linear gain from decibels, in single precision: 10^(dB / 20).
float undb(float db) { return std::exp(db * LN_PER_DB20); }

bool floatGain(const ModuleCall& call, uint32_t gainWord) {
  const float gain = call.floatWord(gainWord);
  return eachPair(call, [&](const WireBuffer& in, const WireBuffer& out, int32_t n) {
    // Stride 1 over the raw words: channels and complex parts are not told apart, because all of
    // them take the same gain.
    VecScale(in.floats(), 1, out.floats(), 1, gain, n);
  });
}

bool floatGainWord0(const ModuleCall& call) { return floatGain(call, 0); }
bool floatGainWord1(const ModuleCall& call) { return floatGain(call, 1); }

// Derives the linear gain that floatGainWord1 reads, so the exponential is not computed per block:
// -20 dB in word 0 puts about 0.1 in word 1.
int32_t setDbGain(const ModuleCall& call, uint32_t) {
  call.setFloatWord(1, undb(call.floatWord(0)));
  return DSP_OK;
}

// Words 1 (mantissa) and 2 (shift).
bool fractGain(const ModuleCall& call) {
  // The gain applied is mantissa / 2^31 times 2^shift. Both setters below fill these two words, so
  // they must be changed together.
  const int32_t mantissa = call.intWord(1);
  const int16_t shift = ShiftWord(call.word(2));
  return eachPair(call, [&](const WireBuffer& in, const WireBuffer& out, int32_t n) {
    VecScaleFract(in.fracts(), 1, out.fracts(), 1, mantissa, shift, n);
  });
}

int32_t setDbGainFract(const ModuleCall& call, uint32_t) {
  const Fract32Gain gain = SplitFract32Gain(undb(call.floatWord(0)));
  call.word(1) = uint32_t(gain.mantissa);
  call.word(2) = uint32_t(int32_t(gain.shift));
  return DSP_OK;
}

// The mantissa truncated toward zero, not rounded; a gain of 0 gives mantissa 0 and shift 0.
int32_t setLinearGainFract(const ModuleCall& call, uint32_t) {
  int exponent = 0;
  // frexp gives a magnitude from 0.5 up to but not including 1, so the scaled mantissa fits an
  // int32. A gain of 3.0 splits into 0.75 and 2: mantissa 1610612736, shift 2.
  const float mantissa = std::frexp(call.floatWord(0), &exponent);
  // frexp hands infinity and NaN back as the mantissa, with no dependable exponent, and converting
  // either to an integer is undefined. Both words then become 0, which mutes.
  const bool finite = std::isfinite(mantissa);
  call.word(1) = uint32_t(finite ? int32_t(double(mantissa) * 2147483648.0) : 0);
  call.word(2) = uint32_t(finite ? int32_t(exponent) : 0);
  return DSP_OK;
}

// Handles wire 0 only, with the gain in word 0 and the offset in word 1; the integer and fract32
// variants run over every pair.
bool floatScaleOffset(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  VecScaleOffset(in.floats(), 1, out.floats(), 1, call.floatWord(0), call.floatWord(1),
                 int32_t(std::min(in.words(), out.words())));
  return true;
}

// Words 0 and 1 are used directly as int32 values; the class has no set function, so nothing is
// derived from them.
bool intScaleOffset(const ModuleCall& call) {
  return eachPair(call, [&](const WireBuffer& in, const WireBuffer& out, int32_t n) {
    VecScaleOffsetInt(in.fracts(), 1, out.fracts(), 1, call.intWord(0), call.intWord(1), n);
  });
}

// Words: 0 gain, 1 offset (floats, host), 2 offset, 3 mantissa, 4 shift (derived).
int32_t setScaleOffsetFract(const ModuleCall& call, uint32_t) {
  const float gain = call.floatWord(0);
  float mantissa = gain;
  int exponent = 0;
  // Gains below 1 in magnitude stay as they are with shift 0. From 1 upward they are split, since
  // fract32 cannot hold +1: 1.0 becomes 0.5 with shift 1, and 2.5 becomes 0.625 with shift 2.
  if (std::fabs(gain) >= 1.0f) mantissa = std::frexp(gain, &exponent);
  // The offset is converted without the gain's exponent, so its word does not change when the gain
  // does.
  call.word(2) = uint32_t(FloatToFract32(call.floatWord(1)));
  call.word(3) = uint32_t(FloatToFract32(mantissa));
  call.word(4) = uint32_t(int32_t(exponent));
  return DSP_OK;
}

bool fractScaleOffset(const ModuleCall& call) {
  return eachPair(call, [&](const WireBuffer& in, const WireBuffer& out, int32_t n) {
    // Mantissa and offset are both int32 arguments, so swapping words 3 and 2 would still compile.
    // The host's floats are not read here; a change counts only once the set function has run.
    VecScaleOffsetFract(in.fracts(), 1, out.fracts(), 1, call.intWord(3), ShiftWord(call.word(4)), call.intWord(2),
                        n);
  });
}

// One gain per channel of input 0, in private arrays the constructor takes.
int32_t prepareChannelGains(const ModuleCall& call, uint32_t arrays) {
  // The wire counts are tested first so that wire 0 is touched only when it exists. The shapes
  // must match because the process loops take the frame count from the input alone.
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  for (uint32_t k = 0; k < arrays; ++k) {
    if (int32_t status = AllocatePrivateArray(call, k, call.in(0).channels, ARRAY_PREFERENCE); status != DSP_OK) {
      return status;
    }
  }
  return DSP_OK;
}
int32_t prepareFloatChannelGains(const ModuleCall& call) { return prepareChannelGains(call, 1); }
// Array 0 holds the host's float gains and array 1 the fract32 gains derived from them.
int32_t prepareFractChannelGains(const ModuleCall& call) { return prepareChannelGains(call, 2); }

bool floatChannelGains(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const float* gains = call.array<float>(0, in.channels);
  if (!gains) return false;
  for (uint32_t c = 0; c < in.channels; ++c) {
    // Samples are interleaved: channel c starts at word c and advances by the channel count, so
    // channel 1 of a stereo wire uses words 1, 3, 5 and so on.
    VecScale(in.floats() + c, int32_t(in.channels), out.floats() + c, int32_t(out.channels), gains[c],
             int32_t(in.blockSize));
  }
  return true;
}

// Word 0: the common shift, the largest exponent of the float gains (from -32).
int32_t setFractChannelGains(const ModuleCall& call, uint32_t) {
  const uint32_t channels = call.in(0).channels;
  const float* gains = call.array<float>(0, channels);
  int32_t* fracts = call.array<int32_t>(1, channels);
  if (!gains || !fracts) return DSP_OUT_OF_RANGE;
  // The shift must be known before any gain is scaled, as all channels share it. One large gain
  // therefore costs the small ones low-order bits.
  const int32_t shift = LargestExponent(gains, channels);
  ScaleToFract(gains, fracts, channels, shift);
  // This word and array 1 belong together: fractChannelGains applies the shift to every entry.
  call.word(0) = uint32_t(shift);
  return DSP_OK;
}

bool fractChannelGains(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t* fracts = call.array<int32_t>(1, in.channels);
  if (!fracts) return false;
  const int16_t shift = ShiftWord(call.word(0));
  for (uint32_t c = 0; c < in.channels; ++c) {
    VecScaleFract(in.fracts() + c, int32_t(in.channels), out.fracts() + c, int32_t(out.channels), fracts[c], shift,
                  int32_t(in.blockSize));
  }
  return true;
}

// Real parts copied, imaginary parts negated.
bool conjugate(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  // Words are taken two at a time whatever the wire's complex flag says; an odd last word is left
  // unwritten.
  const int32_t pairs = int32_t(std::min(in.words(), out.words()) / 2);
  VecCopy(in.data, 2, out.data, 2, pairs);
  VecScale(in.floats() + 1, 2, out.floats() + 1, 2, -1.0f, pairs);
  return true;
}

// Time-window gate. Words: 0 start, 1 stop (frames, clamped to the block), 2 gain; private 0
// the window, one float per frame (per point on a complex wire, applied to both parts).
int32_t prepareGate(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() != 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, Shape::of(call.in(0)).points, ARRAY_PREFERENCE);
}

bool gate(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const Shape shape = Shape::of(in);
  const float* window = call.array<float>(0, shape.points);
  if (!window) return false;
  const int32_t frames = int32_t(shape.points);
  // Clamping keeps both ends within the block, so two positions past its end become equal and
  // silence it: 200 and 300 in a block of 128 both turn into 128.
  const int32_t start = ClampWord(call.intWord(0), 0, frames);
  const int32_t stop = ClampWord(call.intWord(1), 0, frames);
  const float gain = call.floatWord(2);
  // Words per frame: all channels, with both parts of a complex point, so one gate decision and
  // one window value cover them together.
  const uint32_t width = shape.width * in.channels;
  for (int32_t f = 0; f < frames; ++f) {
    // Start = stop gates everything off; start > stop wraps around the block's end.
    const bool gated = start < stop ? (f >= start && f < stop) : start > stop ? (f >= start || f < stop) : false;
    const float* x = in.floats() + size_t(f) * width;
    float* y = out.floats() + size_t(f) * width;
    for (uint32_t k = 0; k < width; ++k) {
      // A true flag means the frame passes. With 128 frames, start 100 and stop 50, frames 0 to 49
      // and 100 to 127 pass.
      const float v = gated ? x[k] * gain : 0.0f;
      // The window is indexed from the start of the block, so moving the gate does not move the
      // window.
      y[k] = v * window[f];
    }
  }
  return true;
}

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

// Each row gives class id, public words, private arrays, process, bypass, set and prepare
// functions, and a mask of float words. Mask bits count the public words first, then the private
// arrays: in the last row, 0x14 marks word 2 (the gain) and, after four public words, private
// array 0 (the window).
constexpr ModuleClass ROWS[] = {
    {0xBEEF0FF6, 1, 0, Guarded<floatGainWord0>, BYPASS, nullptr, nullptr, 0x1},
    {0xBEEF0FF4, 2, 0, Guarded<floatGainWord1>, BYPASS, GuardedSet<setDbGain>, nullptr, 0x3},
    {0xBEEF08B9, 3, 0, Guarded<fractGain>, BYPASS, GuardedSet<setDbGainFract>, nullptr, 0x1},
    {0xBEEF08BB, 3, 0, Guarded<fractGain>, BYPASS, GuardedSet<setLinearGainFract>, nullptr, 0x1},
    {0xBEEF0817, 2, 0, Guarded<floatScaleOffset>, BYPASS, nullptr, nullptr, 0x3},
    {0xBEEF08CD, 2, 0, Guarded<intScaleOffset>, BYPASS},
    {0xBEEF08B8, 5, 0, Guarded<fractScaleOffset>, BYPASS, GuardedSet<setScaleOffsetFract>, nullptr, 0x3},
    {0xBEEF0FF9, 0, 1, Guarded<floatChannelGains>, BYPASS, nullptr, prepareFloatChannelGains, 0x1},
    {0xBEEF08BE, 1, 2, Guarded<fractChannelGains>, BYPASS, GuardedSet<setFractChannelGains>,
     prepareFractChannelGains, 0x2},
    {0xBEEF0CD1, 0, 0, Guarded<conjugate>, BYPASS},
    {0xBEEF0D4D, 4, 1, Guarded<gate>, BYPASS, nullptr, prepareGate, 0x14},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace gains_modules

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const ClassRecord> GainClasses() { return gains_modules::RECORDS; }

}  // namespace velmora::dsp::modules
