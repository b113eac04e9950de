// Classes that rearrange whole blocks (concatenation, a range of frames, time reversal, keeping
// every D-th frame), an int32 run-length counter, a module that does nothing, a fract32 dither
// and noise adder, a dead-band hold and two differentiators.
//
// Block moves write only what the output wire holds and zero the rest of it.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace block_routing_modules {
namespace {

int32_t prepareOneToOne(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

// Per-sample classes: the output holds every frame of the input, channel for channel.
bool sameFrames(const ModuleCall& call) {
  return call.out(0).channels == call.in(0).channels && call.out(0).blockSize >= call.in(0).blockSize;
}

// Words per frame of a wire: one per channel, two on a complex wire.
uint32_t frameWords(const WireBuffer& wire) { return wire.channels * (wire.complex ? 2 : 1); }

// ---- Concatenation (0x0CC5): every input's words, one wire after another -----------------------

bool concatenate(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  uint64_t at = 0;
  for (uint32_t k = 0; k < call.inputs() && at < out.words(); ++k) {
    const uint64_t n = std::min<uint64_t>(call.in(k).words(), out.words() - at);
    VecCopy(call.in(k).data, 1, out.data + at, 1, int32_t(n));
    at += n;
  }
  ZeroTail(out, at);
  return true;
}

int32_t prepareConcatenate(const ModuleCall& call) { return call.outputs() == 1 ? DSP_OK : DSP_OUT_OF_RANGE; }

// ---- Frame range with zero padding (0x0CC7): words 0 first frame s, 1 last frame e ---------------

bool frameRange(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int64_t frames = Shape::of(in).points, step = frameWords(in);
  int64_t s = call.intWord(0);
  const int64_t e = call.intWord(1);
  uint64_t at = 0;
  const auto put = [&](const uint32_t* src, int64_t words) {
    const uint64_t n = std::min<uint64_t>(uint64_t(std::max<int64_t>(words, 0)), out.words() - at);
    if (src) {
      VecCopy(src, 1, out.data + at, 1, int32_t(n));
    } else {
      VecFillWord(out.data + at, 1, 0, int32_t(n));
    }
    at += n;
  };
  if (s < frames && e >= 0 && s <= e) {
    if (s < 0) {
      put(nullptr, -s * step);
      s = 0;
    }
    const int64_t last = std::min(e, frames - 1);
    put(in.data + s * step, (last - s + 1) * step);
    if (e >= frames) put(nullptr, (e - frames + 1) * step);
  }
  ZeroTail(out, at);
  return true;
}

// ---- Time reversal (0x0CC8) and keeping every D-th frame (0x0CED) --------------------------------

bool reverseTime(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const Shape shape = Shape::of(in);
  const uint32_t points = std::min(shape.points, Shape::of(out).points), step = frameWords(in);
  if (frameWords(out) != step) return false;
  ZeroWire(out);
  for (uint32_t k = 0; k < points; ++k) {
    VecCopy(in.data + uint64_t(shape.points - 1 - k) * step, 1, out.data + uint64_t(k) * step, 1, int32_t(step));
  }
  return true;
}

bool keepEveryDth(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t d = call.intWord(0);
  if (d <= 0 || frameWords(out) != frameWords(in)) return false;
  const uint32_t step = frameWords(in);
  const uint32_t kept = std::min(Shape::of(in).points / uint32_t(d), Shape::of(out).points);
  ZeroWire(out);
  for (uint32_t k = 0; k < kept; ++k) {
    VecCopy(in.data + uint64_t(k) * uint32_t(d) * step, 1, out.data + uint64_t(k) * step, 1, int32_t(step));
  }
  return true;
}

int32_t setKeepFactor(const ModuleCall& call, uint32_t) {
  if (call.intWord(0) <= 0) {
    call.word(0) = 1;
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

// ---- Run-length counter (0x0CDA): words 0 last value, 1 run length ---------------------------------

bool runLength(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  uint32_t last = call.word(0), run = call.word(1);
  for (uint32_t k = 0; k < in.words(); ++k) {
    run = in.data[k] == last ? run + 1 : 1;
    last = in.data[k];
  }
  call.word(0) = last;
  call.word(1) = run;
  if (call.outputs() == 2) {
    SetFirstWord(call.out(0), last);
    SetFirstWord(call.out(1), run);
  }
  return true;
}

bool runLengthBypass(const ModuleCall& call) {
  if (call.outputs() == 2 && call.in(0).words() > 0) {
    SetFirstWord(call.out(0), call.in(0).data[call.in(0).words() - 1]);
    SetFirstWord(call.out(1), 1);
  }
  return true;
}

int32_t prepareRunLength(const ModuleCall& call) { return call.inputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE; }

// ---- Dither and noise (0x0CEC): words 0 mode, 1 shift, 2 generator state ---------------------------

uint32_t step(uint32_t x) { return 1664525u * x + 1013904223u; }

bool dither(const ModuleCall& call) {
  const uint32_t n = CommonWords({&call.in(0), &call.out(0)});
  const int32_t* x = call.in(0).fracts();
  int32_t* y = call.out(0).fracts();
  const uint32_t mode = call.word(0);
  // Shifts beyond a word are held to 31 (a shift by 32 or more of an int32 is undefined).
  const int32_t shift = std::clamp(call.intWord(1), 0, 31);
  uint32_t state = call.word(2);
  for (uint32_t k = 0; k < n; ++k) {
    int32_t noise = 0;
    if (mode == 1) {
      state = step(state);
      noise = int32_t(state) >> shift;
    } else if (mode != 0) {
      const uint32_t x1 = step(state);
      state = step(x1);
      noise = ((int32_t(state) >> 1) + (int32_t(x1) >> 1)) >> std::max(shift - 1, 0);
    }
    y[k] = int32_t(uint32_t(x[k]) + uint32_t(noise));  // wrapping, as the noise is meant to
  }
  ZeroTail(call.out(0), n);
  call.word(2) = state;
  return true;
}

// ---- Dead-band hold (0x0CE0): words 0 upper U, 1 lower L, 2 reset; private 0 held values -----------

bool deadBand(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t c = in.channels;
  float* held = call.array<float>(0, c);
  if (!held || !sameFrames(call)) return false;
  const float upper = call.floatWord(0), lower = call.floatWord(1);
  const bool reset = call.word(2) == 1;
  for (uint32_t k = 0; k < c; ++k) {
    float h = reset && in.blockSize ? in.floats()[k] : held[k];
    for (uint32_t t = 0; t < in.blockSize; ++t) {
      const float x = in.floats()[uint64_t(t) * c + k];
      const float change = x - h;
      h = lower <= change && change <= upper ? h : x;
      call.out(0).floats()[uint64_t(t) * c + k] = h;
    }
    held[k] = h;
  }
  if (reset) call.word(2) = 0;
  return true;
}

// ---- Differentiators (0x0CEB float, 0x0CEA fract32) ---------------------------------------------
// Float words: 0 gain k. Fract words: 0 gain k (float), 1 k' (derived). Private 0: the previous
// sample of each channel.

bool floatDifference(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t c = in.channels;
  float* previous = call.array<float>(0, c);
  if (!previous || !sameFrames(call)) return false;
  const float scale = in.wire->sampleRate * call.floatWord(0);
  for (uint32_t k = 0; k < c; ++k) {
    for (uint32_t t = 0; t < in.blockSize; ++t) {
      const float x = in.floats()[uint64_t(t) * c + k];
      call.out(0).floats()[uint64_t(t) * c + k] = (x - previous[k]) * scale;
      previous[k] = x;
    }
  }
  return true;
}

bool fractDifference(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t c = in.channels;
  int32_t* previous = call.array<int32_t>(0, c);
  if (!previous || !sameFrames(call)) return false;
  const int32_t gain = call.intWord(1);
  for (uint32_t k = 0; k < c; ++k) {
    for (uint32_t t = 0; t < in.blockSize; ++t) {
      const int32_t x = in.fracts()[uint64_t(t) * c + k];
      const int32_t d = SaturatingSub(x >> 1, previous[k] >> 1);
      call.out(0).fracts()[uint64_t(t) * c + k] = Q31Mul(d, gain);
      previous[k] = x;
    }
  }
  return true;
}

int32_t setFractDifference(const ModuleCall& call, uint32_t) {
  call.word(1) = uint32_t(FloatToFract32(call.floatWord(0) * call.in(0).wire->sampleRate * 0x1p-17f));
  return DSP_OK;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0CC5, 0, 0, Guarded<concatenate>, Guarded<concatenate>, nullptr, prepareConcatenate},
    {0xBEEF0CC7, 2, 0, Guarded<frameRange>, Guarded<frameRange>, nullptr, prepareOneToOne},
    {0xBEEF0CC8, 0, 0, Guarded<reverseTime>, GUARDED_GENERIC_BYPASS, nullptr, prepareOneToOne},
    {0xBEEF0CED, 1, 0, Guarded<keepEveryDth>, Guarded<keepEveryDth>, GuardedSet<setKeepFactor>, prepareOneToOne},
    {0xBEEF0CDA, 2, 0, Guarded<runLength>, Guarded<runLengthBypass>, nullptr, prepareRunLength},
    {0xBEEF0CDF, 3, 0, DoNothing, GUARDED_GENERIC_BYPASS},
    {0xBEEF0CEC, 3, 0, Guarded<dither>, GUARDED_GENERIC_BYPASS, nullptr, prepareOneToOne},
    {0xBEEF0CE0, 3, 1, Guarded<deadBand>, GUARDED_GENERIC_BYPASS, nullptr, PrepareChannelStates, 0x3},
    {0xBEEF0CEB, 1, 1, Guarded<floatDifference>, GUARDED_GENERIC_BYPASS, nullptr, PrepareChannelStates, 0x1},
    {0xBEEF0CEA, 2, 1, Guarded<fractDifference>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractDifference>,
     PrepareChannelStates, 0x1},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace block_routing_modules

std::span<const ClassRecord> BlockRoutingClasses() { return block_routing_modules::RECORDS; }

}  // namespace velmora::dsp::modules
