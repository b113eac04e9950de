// Click-free source switches and smoothed channel routers. Every change glides per sample with
// the one-pole gains of the gliding mixers (coefficient TimeConstantToCoeff(1, time, rate),
// FloatToFract32 of it in fract32, targets 1 and 0, or 0x7FFFFFFF and 0 with post-shift 0):
// - fade-out / fade-in switches: the active input fades out, the selection becomes active once
//   the stored gain is (nearly) zero, and fades in;
// - crossfading switches: the old input fades out while the new one fades in;
// - the crossfading switch with hold: the incoming input waits a number of blocks first;
// - routers: every output channel fades between sources on its own.
//
// An active index is clamped to the inputs before use, so a selection beyond them fades the
// output to silence. Audio inputs of a switch must have the output's shape (refused at creation).

#include <bit>
#include <cmath>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace switches_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;
constexpr float FLOAT_SWITCH_LEVEL = 1e-5f;
constexpr int32_t FRACT_SWITCH_LEVEL = 21474;

bool sameShape(const WireBuffer& a, const WireBuffer& b) {
  return a.channels == b.channels && a.blockSize == b.blockSize && a.complex == b.complex;
}

// Audio inputs firstAudio .. inputs-1 all shaped like output 0.
int32_t checkAudioInputs(const ModuleCall& call, uint32_t firstAudio) {
  if (call.outputs() < 1 || call.inputs() <= firstAudio) return DSP_OUT_OF_RANGE;
  for (uint32_t k = firstAudio; k < call.inputs(); ++k) {
    if (!sameShape(call.in(k), call.out(0))) return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

int32_t clampIndex(int32_t index, uint32_t count) { return std::clamp(index, 0, int32_t(count) - 1); }

float rateOf(const WireBuffer& wire) { return wire.wire->sampleRate; }

// The per-sample glide coefficient from a time word and an input's rate, as a float word or
// (fract32 classes) its FloatToFract32 form.
void writeCoefficient(const ModuleCall& call, uint32_t coefficientWord, uint32_t timeWord, uint32_t rateInput,
                      bool fract) {
  const float c = TimeConstantToCoeff(1, call.floatWord(timeWord), rateOf(call.in(rateInput)));
  if (fract) {
    call.word(coefficientWord) = uint32_t(FloatToFract32(c));
  } else {
    call.setFloatWord(coefficientWord, c);
  }
}

template <uint32_t TimeWord, uint32_t CoefficientWord, uint32_t RateInput, bool Fract>
int32_t setGlide(const ModuleCall& call, uint32_t) {
  writeCoefficient(call, CoefficientWord, TimeWord, RateInput, Fract);
  return DSP_OK;
}

// Where a fade switch keeps its words, and where its audio inputs start.
struct FadeWords {
  uint32_t time;
  uint32_t selection;
  uint32_t coefficient;
  uint32_t firstAudio;  // input 0 is a control wire when 1
};
constexpr FadeWords FADE{1, 0, 2, 0};
constexpr FadeWords CONTROLLED_FADE{0, 1, 2, 1};
constexpr uint32_t ACTIVE_WORD = 3;
constexpr uint32_t GAIN_WORD = 4;

template <const FadeWords& W>
int32_t prepareFade(const ModuleCall& call) {
  return checkAudioInputs(call, W.firstAudio);
}

template <const FadeWords& W, bool Fract>
bool fadeSwitch(const ModuleCall& call) {
  if (W.firstAudio == 1) call.word(W.selection) = FirstWord(call.in(0));
  const uint32_t n = call.inputs() - W.firstAudio;
  const int32_t selection = call.intWord(W.selection);
  // The gain stored by the previous block decides whether the selection takes over.
  const bool faded = Fract ? call.intWord(GAIN_WORD) <= FRACT_SWITCH_LEVEL : call.floatWord(GAIN_WORD) < FLOAT_SWITCH_LEVEL;
  if (call.intWord(ACTIVE_WORD) != selection && faded) call.word(ACTIVE_WORD) = uint32_t(selection);
  // A selection beyond the inputs becomes active but never audible.
  const int32_t active = clampIndex(call.intWord(ACTIVE_WORD), n);
  const bool playing = call.intWord(ACTIVE_WORD) == selection && active == selection;
  const WireBuffer& in = call.in(W.firstAudio + uint32_t(active));
  const WireBuffer& out = call.out(0);
  const int32_t frames = int32_t(HeldFrames(out));
  if constexpr (Fract) {
    int32_t gain = call.intWord(GAIN_WORD);
    ScaleSmoothPerChannelFract(in.fracts(), out.fracts(), int32_t(out.channels), &gain, playing ? FRACT32_MAX : 0, 0,
                               std::max(call.intWord(W.coefficient), 0), frames);
    call.word(GAIN_WORD) = uint32_t(gain);
  } else {
    float gain = call.floatWord(GAIN_WORD);
    VecScaleSmoothInterleaved(in.floats(), out.floats(), int32_t(out.channels), &gain, playing ? 1.0f : 0.0f,
                              call.floatWord(W.coefficient), frames);
    call.setFloatWord(GAIN_WORD, gain);
  }
  return true;
}

// Crossfading switch: words 0 selection (clamped, written back), 1 time, 2 coefficient, 3 old
// (active) index, 4 gain of the old input.
int32_t prepareCrossfade(const ModuleCall& call) { return checkAudioInputs(call, 0); }

template <bool Fract>
bool crossfadeSwitch(const ModuleCall& call) {
  const uint32_t n = call.inputs();
  const int32_t selection = clampIndex(call.intWord(0), n);
  call.word(0) = uint32_t(selection);
  const int32_t old = clampIndex(call.intWord(ACTIVE_WORD), n);
  const WireBuffer& out = call.out(0);
  if (old == selection) {
    VecCopy(call.in(uint32_t(old)).data, 1, out.data, 1, int32_t(out.words()));
    call.word(ACTIVE_WORD) = uint32_t(selection);
    if (Fract) {
      call.word(GAIN_WORD) = uint32_t(FRACT32_MAX);
    } else {
      call.setFloatWord(GAIN_WORD, 1.0f);
    }
    return true;
  }
  const WireBuffer& from = call.in(uint32_t(old));
  const WireBuffer& to = call.in(uint32_t(selection));
  const int32_t channels = int32_t(out.channels);
  const int32_t frames = int32_t(out.blockSize);
  if constexpr (Fract) {
    // A gain is in [0, 1]; the word is the host's to write.
    const int32_t start = std::max(call.intWord(GAIN_WORD), 0);
    const int32_t coeff = std::max(call.intWord(2), 0);
    int32_t gain = channels == 0 ? 0 : start;
    for (int32_t c = 0; c < channels; ++c) {
      gain = start;
      int32_t incoming = Fract32Complement(start);
      VecScaleSmoothFract(from.fracts() + c, channels, out.fracts() + c, channels, &gain, 0, 0, coeff, frames);
      VecMacSmoothFract(to.fracts() + c, channels, out.fracts() + c, channels, &incoming, FRACT32_MAX, 0, coeff,
                        frames);
    }
    call.word(GAIN_WORD) = uint32_t(gain);
    if (gain <= 0x0CCCCCCC) call.word(ACTIVE_WORD) = uint32_t(selection);
  } else {
    const float start = call.floatWord(GAIN_WORD);
    const float coeff = call.floatWord(2);
    float gain = start;
    for (int32_t c = 0; c < channels; ++c) {
      gain = start;
      float incoming = 1.0f - start;
      VecScaleSmooth(from.floats() + c, channels, out.floats() + c, channels, 0.0f, coeff, &gain, frames);
      VecMacSmooth(to.floats() + c, channels, out.floats() + c, channels, 1.0f, coeff, &incoming, frames);
    }
    call.setFloatWord(GAIN_WORD, gain);
    if (gain < 0.01f) call.word(ACTIVE_WORD) = uint32_t(selection);
  }
  return true;
}

// ---- Crossfading switch with hold ------------------------------------------------------------
// Words: 0 selection (no control wire), 1 time (ms), 2 hold (ms), 3 g (1: input 0 is a control
// wire holding the selection), 4 coefficient, 5 outgoing gain, 6 incoming gain, 7 hold
// countdown, 8 hold length (blocks), 9 active index, 10 pending index.
enum HoldWord : uint32_t { H_SEL, H_TIME, H_HOLD, H_G, H_COEFF, H_OUT_GAIN, H_IN_GAIN, H_COUNT, H_LENGTH, H_ACTIVE, H_PENDING };

// The control-wire count as the module was built: g is a layout word the host could rewrite.
uint32_t controlWires(const ModuleCall& call) { return call.word(H_G) == 1 && call.inputs() >= 2 ? 1 : 0; }

int32_t prepareHoldSwitch(const ModuleCall& call) {
  if (call.word(H_G) > 1) return DSP_OUT_OF_RANGE;
  return checkAudioInputs(call, call.word(H_G));
}

template <bool Fract>
int32_t setHoldSwitch(const ModuleCall& call, uint32_t) {
  const uint32_t g = controlWires(call);
  const WireBuffer& in = call.in(g);
  const float block = float(in.complex && !Fract ? in.blockSize / 2 : in.blockSize);
  const float blocks = std::ceil(rateOf(in) * call.floatWord(H_HOLD) / (block * 1000.0f));
  call.word(H_LENGTH) = uint32_t(blocks >= 2147483520.0f ? INT32_MAX : blocks > 0.0f ? int32_t(blocks) : 0);
  writeCoefficient(call, H_COEFF, H_TIME, g, Fract);
  return DSP_OK;
}

// The outgoing glide (scaled into the output toward 0) or the incoming one (added toward 1) of
// one audio input; a complex wire glides each channel's real and imaginary streams apart, each
// from the same start.
template <bool Incoming>
void glide(const WireBuffer& in, const WireBuffer& out, float* gain, float coeff) {
  constexpr float TARGET = Incoming ? 1.0f : 0.0f;
  if (!in.complex) {
    (Incoming ? VecMacSmoothInterleaved : VecScaleSmoothInterleaved)(in.floats(), out.floats(), int32_t(in.channels),
                                                                     gain, TARGET, coeff, int32_t(in.blockSize));
    return;
  }
  const float start = *gain;
  const int32_t stride = int32_t(2 * in.channels);
  for (uint32_t k = 0; k < 2 * in.channels; ++k) {
    *gain = start;
    (Incoming ? VecMacSmooth : VecScaleSmooth)(in.floats() + k, stride, out.floats() + k, stride, TARGET, coeff, gain,
                                               int32_t(in.blockSize / 2));
  }
}

template <bool Fract>
bool holdSwitch(const ModuleCall& call) {
  const uint32_t g = controlWires(call);
  // A rewritten g may make the control wire an audio input: every one must fit the output.
  if (checkAudioInputs(call, g) != DSP_OK) return false;
  const uint32_t n = call.inputs() - g;
  const int32_t selection = g ? int32_t(FirstWord(call.in(0))) : call.intWord(H_SEL);
  const int32_t m = clampIndex(selection, n);
  const int32_t active = clampIndex(call.intWord(H_ACTIVE), n);
  const int32_t pending = clampIndex(call.intWord(H_PENDING), n);
  call.word(H_ACTIVE) = uint32_t(active);
  call.word(H_PENDING) = uint32_t(pending);
  const WireBuffer& out = call.out(0);
  if (m != pending && pending == active) {
    call.word(H_PENDING) = uint32_t(m);
    call.word(H_COUNT) = call.word(H_LENGTH);
    if (Fract) {
      call.word(H_OUT_GAIN) = uint32_t(FRACT32_MAX);
      call.word(H_IN_GAIN) = 0;
    } else {
      call.setFloatWord(H_OUT_GAIN, 1.0f);
      call.setFloatWord(H_IN_GAIN, 0.0f);
    }
  } else if (active == pending) {
    VecCopy(call.in(g + uint32_t(active)).data, 1, out.data, 1, int32_t(out.words()));
    return true;
  }
  const WireBuffer& from = call.in(g + uint32_t(active));
  const WireBuffer& to = call.in(g + call.word(H_PENDING));
  const bool holding = call.word(H_COUNT) != 0;
  if (holding) call.word(H_COUNT) -= 1;
  bool complete = false;
  if constexpr (Fract) {
    const int32_t coeff = std::max(call.intWord(H_COEFF), 0);
    const int32_t channels = int32_t(out.channels);
    const int32_t frames = int32_t(out.blockSize);
    int32_t outGain = call.intWord(H_OUT_GAIN);
    ScaleSmoothPerChannelFract(from.fracts(), out.fracts(), channels, &outGain, 0, 0, coeff, frames);
    call.word(H_OUT_GAIN) = uint32_t(outGain);
    if (!holding) {
      const int32_t start = call.intWord(H_IN_GAIN);
      int32_t inGain = start;
      for (int32_t c = 0; c < channels; ++c) {
        inGain = start;
        VecMacSmoothFract(to.fracts() + c, channels, out.fracts() + c, channels, &inGain, FRACT32_MAX, 0, coeff, frames);
      }
      call.word(H_IN_GAIN) = uint32_t(inGain);
    }
    complete = call.intWord(H_IN_GAIN) >= 0x7AE147AE;
  } else {
    const float coeff = call.floatWord(H_COEFF);
    float outGain = call.floatWord(H_OUT_GAIN);
    glide<false>(from, out, &outGain, coeff);
    call.setFloatWord(H_OUT_GAIN, outGain);
    if (!holding) {
      float inGain = call.floatWord(H_IN_GAIN);
      glide<true>(to, out, &inGain, coeff);
      call.setFloatWord(H_IN_GAIN, inGain);
    }
    complete = call.floatWord(H_IN_GAIN) > 0.96f;
  }
  if (complete) call.word(H_ACTIVE) = call.word(H_PENDING);
  return true;
}

bool holdSwitchBypass(const ModuleCall& call) {
  const uint32_t g = controlWires(call);
  if (call.inputs() <= g || call.outputs() < 1) return false;
  CopyAndZeroFill(call.in(g).data, call.in(g).words(), call.out(0).data, call.out(0).words());
  return true;
}

// ---- Smoothed routers ------------------------------------------------------------------------
// Words 0 time, 1 coefficient; private 0 requested sources, 1 active sources, 2 gain states, one
// per output channel. A source is (input wire << 16) | channel.
int32_t prepareSmoothRouter(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArrays(call, 3, call.out(0).channels, ARRAY_PREFERENCE);
}

// The input channel a source names, or null.
const WireBuffer* sourceWire(const ModuleCall& call, int32_t source) {
  if (source < 0) return nullptr;
  const uint32_t wire = uint32_t(source) >> 16;
  const uint32_t channel = uint32_t(source) & 0xFFFF;
  if (wire >= call.inputs() || channel >= call.in(wire).channels) return nullptr;
  return &call.in(wire);
}

template <bool Fract>
bool smoothRouter(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const uint32_t outputs = out.channels;
  const int32_t* requested = call.array<int32_t>(0, outputs);
  int32_t* active = call.array<int32_t>(1, outputs);
  uint32_t* states = call.array<uint32_t>(2, outputs);
  if (!requested || !active || !states) return false;
  const Shape shape = Shape::of(call.in(0));
  const Shape outShape = Shape::of(out);
  for (uint32_t i = 0; i < outputs; ++i) {
    const WireBuffer* source = sourceWire(call, active[i]);
    if (!source) {
      ZeroChannel(out.data, outputs, i, outShape.points, outShape.width);
      if (requested[i] != active[i]) {
        active[i] = requested[i];
        states[i] = 0;
      }
      continue;
    }
    const bool settled = active[i] == requested[i];
    const uint32_t channel = uint32_t(active[i]) & 0xFFFF;
    const Shape sourceShape = Shape::of(*source);
    const uint32_t width = std::min({shape.width, sourceShape.width, outShape.width});
    const int32_t points = int32_t(std::min({shape.points, sourceShape.points, outShape.points}));
    ZeroChannel(out.data, outputs, i, outShape.points, outShape.width);
    const uint32_t start = states[i];
    for (uint32_t part = 0; part < width; ++part) {
      const uint32_t* src = source->data + sourceShape.width * channel + part;
      uint32_t* dst = out.data + outShape.width * i + part;
      const int32_t srcStride = int32_t(sourceShape.width * source->channels);
      const int32_t dstStride = int32_t(outShape.width * outputs);
      states[i] = start;
      if constexpr (Fract) {
        VecScaleSmoothFract(reinterpret_cast<const int32_t*>(src), srcStride, reinterpret_cast<int32_t*>(dst), dstStride,
                            reinterpret_cast<int32_t*>(&states[i]), settled ? FRACT32_MAX : 0, 0,
                            std::max(call.intWord(1), 0), points);
      } else {
        VecScaleSmooth(reinterpret_cast<const float*>(src), srcStride, reinterpret_cast<float*>(dst), dstStride,
                       settled ? 1.0f : 0.0f, call.floatWord(1), reinterpret_cast<float*>(&states[i]), points);
      }
    }
    const bool silent = Fract ? int32_t(states[i]) <= FRACT_SWITCH_LEVEL - 1
                              : std::bit_cast<float>(states[i]) < FLOAT_SWITCH_LEVEL;
    if (!settled && silent) active[i] = requested[i];
  }
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0FEF, 5, 0, Guarded<fadeSwitch<FADE, false>>, BYPASS, GuardedSet<setGlide<FADE.time, FADE.coefficient, FADE.firstAudio, false>>, prepareFade<FADE>,
     0x16},
    {0xBEEF0FEE, 5, 0, Guarded<fadeSwitch<FADE, true>>, BYPASS, GuardedSet<setGlide<FADE.time, FADE.coefficient, FADE.firstAudio, true>>, prepareFade<FADE>,
     0x2},
    {0xBEEF0FEA, 5, 0, Guarded<fadeSwitch<CONTROLLED_FADE, false>>, BYPASS,
     GuardedSet<setGlide<CONTROLLED_FADE.time, CONTROLLED_FADE.coefficient, CONTROLLED_FADE.firstAudio, false>>, prepareFade<CONTROLLED_FADE>, 0x15},
    {0xBEEF0FED, 5, 0, Guarded<crossfadeSwitch<false>>, BYPASS, GuardedSet<setGlide<1, 2, 0, false>>,
     prepareCrossfade, 0x16},
    {0xBEEF0FEC, 5, 0, Guarded<crossfadeSwitch<true>>, BYPASS, GuardedSet<setGlide<1, 2, 0, true>>,
     prepareCrossfade, 0x2},
    {0xBEEF0868, 11, 0, Guarded<holdSwitch<false>>, Guarded<holdSwitchBypass>, GuardedSet<setHoldSwitch<false>>,
     prepareHoldSwitch, 0x76},
    {0xBEEF08A4, 11, 0, Guarded<holdSwitch<true>>, Guarded<holdSwitchBypass>, GuardedSet<setHoldSwitch<true>>,
     prepareHoldSwitch, 0x6},
    {0xBEEF0865, 2, 3, Guarded<smoothRouter<false>>, BYPASS, GuardedSet<setGlide<0, 1, 0, false>>, prepareSmoothRouter, 0x13},
    {0xBEEF08AF, 2, 3, Guarded<smoothRouter<true>>, BYPASS, GuardedSet<setGlide<0, 1, 0, true>>, prepareSmoothRouter, 0x1},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace switches_modules

std::span<const ClassRecord> SwitchClasses() { return switches_modules::RECORDS; }

}  // namespace velmora::dsp::modules
