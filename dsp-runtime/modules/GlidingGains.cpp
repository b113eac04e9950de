// Gains that glide: one gain for all inputs (linear, decibel, mute, invert, from a control
// wire), one gain per channel or per slot (linear, decibel, under a master gain, mutes, inverts,
// the mute/solo bank), gains per channel from a control wire, and control-segment gains.
//
// Every class is a row over one of two templates: ScalarGlide (one trajectory for every channel
// and input) and SlotGlide (one trajectory per channel, or per input wire in a bank). A row names
// its word indices, its sample type, its target rule, whether several inputs share one trajectory
// (each starts from the stored state, the last one's end is kept) or chain it (each continues
// where the previous one ended), and the mask bit its coefficient waits for.
//
// The glide step is g = g (1 - c) + c x target once per sample, c = TimeConstantToCoeff(1, time,
// rate): a time of 0, or one with time x rate below 100 samples, jumps at once.

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace gliding_gains_modules {
namespace {

constexpr int8_t NONE = -1;

float undb(float db) { return std::exp(db * LN_PER_DB20); }

// Control values travel as float words in the first words of the control wire.
float controlValue(const WireBuffer& control, uint32_t k) {
  return k < control.words() ? std::bit_cast<float>(control.data[k]) : 0.0f;
}

// Input first + k shaped like output k, for every output; `first` inputs before them.
int32_t checkPairs(const ModuleCall& call, uint32_t first) {
  if (call.outputs() < 1 || call.inputs() != call.outputs() + first) return DSP_OUT_OF_RANGE;
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& in = call.in(first + k);
    const WireBuffer& out = call.out(k);
    if (in.channels != out.channels || in.blockSize != out.blockSize || in.complex != out.complex) {
      return DSP_OUT_OF_RANGE;
    }
  }
  return DSP_OK;
}

// Audio inputs 1 .. N copied to outputs 0 .. N-1 (the control wire is not read).
bool copyAudioBody(const ModuleCall& call) {
  for (uint32_t k = 0; k + 1 < call.inputs() && k < call.outputs(); ++k) {
    CopyAndZeroFill(call.in(1 + k).data, call.in(1 + k).words(), call.out(k).data, call.out(k).words());
  }
  return true;
}

// ==== one trajectory for every channel ======================================================

enum class Target : uint8_t {
  GAIN,          // the gain word (float), or the fract32 scale x gain word
  DECIBELS,      // undb(gain word) (times the scale word in fract32)
  MUTE,          // unity while the flag word is 0, else 0
  INVERT,        // -1 while the flag word is nonzero, else +1 (not stored)
  CONTROL_DB,    // undb(first control value) (not stored)
  CONTROL_GAIN,  // the linear gain word, times the first control value (in dB when flagged)
};

struct ScalarGlide {
  bool fract;
  Target rule;
  int8_t time, coefficient, state;
  int8_t target = NONE;   // derived target word, NONE when computed per block
  int8_t gain = NONE;     // gain, decibel or flag word the target comes from
  int8_t scale = NONE;    // fract32: float scale word
  int8_t shift = NONE;    // fract32: post-shift word (0 without)
  bool chained = false;   // inputs continue each other's trajectory
  uint32_t coefficientMask = 0;  // mask bit the coefficient waits for, 0: every call
  uint32_t control = 0;   // 1: input 0 is a control wire, audio from input 1
  uint32_t rateInput = 0;
  int8_t restartFrom = NONE;  // a float word the state restarts from on every set
  int8_t decibelFlag = NONE;  // CONTROL_GAIN: the word saying the gains are in dB
  bool plainWithoutTime = false;  // no glide (a fixed scale) while the time word is 0
};

constexpr uint32_t FRACT_ONE = uint32_t(FRACT32_MAX);

// Input 0 is a control wire when the row says so; a CONTROL_GAIN row takes one when the layout
// gives one input more than outputs.
template <const ScalarGlide& G>
uint32_t firstAudio(const ModuleCall& call) {
  return G.rule == Target::CONTROL_GAIN ? (call.inputs() > call.outputs() ? 1 : 0) : G.control;
}

template <const ScalarGlide& G>
int32_t prepareScalar(const ModuleCall& call) {
  if (int32_t status = checkPairs(call, firstAudio<G>(call)); status != DSP_OK) return status;
  return call.inputs() > G.rateInput ? DSP_OK : DSP_OUT_OF_RANGE;
}

template <const ScalarGlide& G>
int32_t setScalar(const ModuleCall& call, uint32_t mask) {
  if (!G.coefficientMask || (mask & G.coefficientMask)) {
    WriteTimeCoefficient(call, G.coefficient, 1, call.floatWord(G.time), call.in(G.rateInput), G.fract);
  }
  const float scale = G.scale == NONE ? 1.0f : call.floatWord(G.scale);
  switch (G.rule) {
    case Target::GAIN:
      if (G.target != NONE) call.word(G.target) = uint32_t(FloatToFract32(call.floatWord(G.gain) * scale));
      break;
    case Target::DECIBELS:
      if (G.fract) {
        call.word(G.target) = uint32_t(FloatToFract32(undb(call.floatWord(G.gain)) * scale));
      } else {
        call.setFloatWord(G.target, undb(call.floatWord(G.gain)));
      }
      break;
    case Target::MUTE: {
      const bool muted = call.word(G.gain) != 0;
      call.word(G.target) = G.fract ? (muted ? 0u : FRACT_ONE) : (muted ? 0u : FLOAT_ONE_WORD);
      break;
    }
    case Target::CONTROL_GAIN: {
      const float gain = call.floatWord(G.gain);
      call.setFloatWord(G.target, call.word(G.decibelFlag) ? undb(gain) : gain);
      break;
    }
    case Target::INVERT:
    case Target::CONTROL_DB:
      break;
  }
  if (G.restartFrom != NONE) call.word(G.state) = uint32_t(FloatToFract32(call.floatWord(G.restartFrom)));
  return DSP_OK;
}

template <const ScalarGlide& G>
uint32_t scalarTarget(const ModuleCall& call) {
  switch (G.rule) {
    case Target::GAIN:
      return G.target == NONE ? call.word(G.gain) : call.word(G.target);
    case Target::INVERT: {
      const bool inverted = call.word(G.gain) != 0;
      return G.fract ? uint32_t(inverted ? FRACT32_MIN : FRACT32_MAX) : std::bit_cast<uint32_t>(inverted ? -1.0f : 1.0f);
    }
    case Target::CONTROL_DB:
      return std::bit_cast<uint32_t>(undb(controlValue(call.in(0), 0)));
    case Target::CONTROL_GAIN: {
      const float linear = call.floatWord(G.target);
      if (call.inputs() == call.outputs()) return std::bit_cast<uint32_t>(linear);  // no control wire
      const float v = controlValue(call.in(0), 0);
      return std::bit_cast<uint32_t>((call.word(G.decibelFlag) ? undb(v) : v) * linear);
    }
    default:
      return call.word(G.target);
  }
}

template <const ScalarGlide& G>
bool scalarGlide(const ModuleCall& call) {
  const uint32_t first = firstAudio<G>(call);
  const uint32_t target = scalarTarget<G>(call);
  const int16_t shift = G.shift == NONE ? int16_t(0) : ShiftWord(call.word(G.shift));
  const bool plain = (G.plainWithoutTime && call.floatWord(G.time) == 0.0f) ||
                     ((G.control || G.plainWithoutTime) && call.in(first).complex);
  const uint32_t state = call.word(G.state);
  uint32_t g = state;
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& in = call.in(first + k);
    const WireBuffer& out = call.out(k);
    const Shape shape = Shape::of(in);
    const int32_t width = int32_t(shape.width * in.channels);
    if (!G.chained) g = state;
    if (G.fract) {
      int32_t gi = int32_t(g);
      if (plain) {
        VecScaleFract(in.fracts(), 1, out.fracts(), 1, int32_t(target), shift, int32_t(in.words()));
      } else {
        ScaleSmoothPerChannelFract(in.fracts(), out.fracts(), width, &gi, int32_t(target), shift,
                                   call.intWord(G.coefficient), int32_t(shape.points));
      }
      g = uint32_t(gi);
    } else {
      float gf = std::bit_cast<float>(g);
      if (plain) {
        VecScale(in.floats(), 1, out.floats(), 1, std::bit_cast<float>(target), int32_t(in.words()));
      } else {
        VecScaleSmoothInterleaved(in.floats(), out.floats(), width, &gf, std::bit_cast<float>(target),
                                  call.floatWord(G.coefficient), int32_t(shape.points));
      }
      g = std::bit_cast<uint32_t>(gf);
    }
  }
  call.word(G.state) = g;
  return true;
}

// The rows of the scalar template. Word names in order of the class's words.
constexpr ScalarGlide GAIN_0FF7{false, Target::GAIN, 1, 3, 2, NONE, 0};
constexpr ScalarGlide GAIN_08BC{true, Target::GAIN, 1, 4, 3, 2, 0, 6, 5, true};
constexpr ScalarGlide DB_0FF5{false, Target::DECIBELS, 2, 3, 1, 4, 0};
constexpr ScalarGlide DB_08BA{true, Target::DECIBELS, 0, 4, 3, 2, 1, 6, 5, true};
constexpr ScalarGlide CONTROL_DB_0819{false, Target::CONTROL_DB, 0, 2, 1, NONE, NONE, NONE, NONE, true, 0, 1, 1};
constexpr ScalarGlide CONTROL_0813{false, Target::CONTROL_GAIN, 1, 5, 4, 3, 0, NONE, NONE, false, WordBit(1), 0, 0,
                                   NONE, 2, true};
constexpr ScalarGlide MUTE_081C{false, Target::MUTE, 1, 3, 2, 4, 0};
constexpr ScalarGlide MUTE_08A1{true, Target::MUTE, 1, 3, 2, 4, 0};
constexpr ScalarGlide INVERT_0815{false, Target::INVERT, 1, 3, 2, NONE, 0, NONE, NONE, false, WordBit(1)};
constexpr ScalarGlide INVERT_0891{true, Target::INVERT, 1, 5, 4, NONE, 0, NONE, NONE, false, WordBit(1), 0, 0, 2};

// ==== one trajectory per slot ===============================================================

enum class SlotTarget : uint8_t {
  GAIN,          // gains array (float), or the fract32 scale x gain
  DECIBELS,      // undb(dB array) (times the scale word in fract32)
  MASTER,        // gains under a master gain word, in dB when the flag word is set
  MUTE,          // 0 where the flag is nonzero, else unity
  INVERT,        // -1 where the flag equals 1, else +1
  SOLO,          // the mute/solo bank
};

struct SlotGlide {
  bool fract;
  SlotTarget rule;
  int8_t time, coefficient;
  int8_t sources, states, targets;  // private arrays; sources == targets when the host writes targets
  int8_t solos = NONE;              // SOLO: the solo flags (sources are the mute flags)
  int8_t shift = NONE, scale = NONE;
  int8_t master = NONE, decibelFlag = NONE;
  int8_t slotCount = NONE;          // word N of a bank
  uint32_t coefficientMask = 0;
  uint32_t targetMask = 0;          // mask bits the targets wait for, 0: every call
  bool plainWithoutTime = false;
  uint32_t flagPreference = ARRAY_PREFERENCE;
};

inline constexpr uint32_t FLAG_PREFERENCE = 2;  // flag arrays prefer heap 2

// Slots: the channels of a single input, or (banks with several inputs) whole input wires.
uint32_t slotsOf(const ModuleCall& call) { return call.inputs() > 1 ? call.inputs() : call.in(0).channels; }

template <const SlotGlide& G>
int32_t prepareSlots(const ModuleCall& call) {
  if (int32_t status = checkPairs(call, 0); status != DSP_OK) return status;
  if (G.slotCount == NONE && call.inputs() != 1) return DSP_OUT_OF_RANGE;
  // A bank allocates N slots; the layout must give at least as many as it has slots.
  const uint32_t n = G.slotCount == NONE ? call.in(0).channels : call.word(G.slotCount);
  if (int32_t(n) < 0 || n < slotsOf(call)) return DSP_OUT_OF_RANGE;
  int8_t arrays[] = {G.sources, G.states, G.targets, G.solos};
  for (int8_t a : arrays) {
    if (a == NONE || call.allocated(uint32_t(a))) continue;
    const bool flags = G.rule == SlotTarget::MUTE || G.rule == SlotTarget::INVERT || G.rule == SlotTarget::SOLO;
    const uint32_t preference = flags && (a == G.sources || a == G.solos) ? G.flagPreference : ARRAY_PREFERENCE;
    if (int32_t status = AllocatePrivateArray(call, uint32_t(a), n, preference); status != DSP_OK) return status;
  }
  return DSP_OK;
}

template <const SlotGlide& G>
uint32_t slotTarget(const ModuleCall& call, const uint32_t* sources, const uint32_t* solos, bool anySolo,
                    bool anyMute, uint32_t i) {
  const uint32_t one = G.fract ? FRACT_ONE : FLOAT_ONE_WORD;
  const float scale = G.scale == NONE ? 1.0f : call.floatWord(G.scale);
  const auto scaled = [&](float v) {
    return G.fract ? uint32_t(FloatToFract32(v * scale)) : std::bit_cast<uint32_t>(v);
  };
  switch (G.rule) {
    case SlotTarget::GAIN:
      return scaled(std::bit_cast<float>(sources[i]));
    case SlotTarget::DECIBELS:
      return scaled(undb(std::bit_cast<float>(sources[i])));
    case SlotTarget::MASTER: {
      const float gain = std::bit_cast<float>(sources[i]);
      const float master = call.floatWord(G.master);
      return scaled(call.word(G.decibelFlag) ? undb(gain + master) : gain * master);
    }
    case SlotTarget::MUTE:
      return sources[i] ? 0u : one;
    case SlotTarget::INVERT:
      return sources[i] == 1 ? (G.fract ? uint32_t(FRACT32_MIN) : std::bit_cast<uint32_t>(-1.0f)) : one;
    case SlotTarget::SOLO: {
      // A solo flag counts when nonzero, a mute flag only when it is exactly 1.
      const bool muted = sources[i] == 1;
      if (anySolo) return solos[i] != 0 && !muted ? one : 0u;
      return anyMute && muted ? 0u : one;
    }
  }
  return one;
}

template <const SlotGlide& G>
int32_t setSlots(const ModuleCall& call, uint32_t mask) {
  if (!G.coefficientMask || (mask & G.coefficientMask)) {
    WriteTimeCoefficient(call, G.coefficient, 1, call.floatWord(G.time), call.in(0), G.fract);
  }
  if (G.sources == G.targets || (G.targetMask && !(mask & G.targetMask))) return DSP_OK;
  const uint32_t slots = slotsOf(call);
  const uint32_t* sources = call.array<uint32_t>(uint32_t(G.sources), slots);
  const uint32_t* solos = G.solos == NONE ? sources : call.array<uint32_t>(uint32_t(G.solos), slots);
  uint32_t* targets = call.array<uint32_t>(uint32_t(G.targets), slots);
  if (!sources || !solos || !targets) return DSP_OUT_OF_RANGE;
  const bool anySolo = std::any_of(solos, solos + slots, [](uint32_t f) { return f != 0; });
  const bool anyMute = std::any_of(sources, sources + slots, [](uint32_t f) { return f == 1; });
  for (uint32_t i = 0; i < slots; ++i) targets[i] = slotTarget<G>(call, sources, solos, anySolo, anyMute, i);
  return DSP_OK;
}

// One channel of a wire toward its target, with its own state (the gain word is a float or a
// fract32 word as the row's type says).
template <bool Fract>
void glideChannel(const WireBuffer& in, const WireBuffer& out, uint32_t c, uint32_t target, uint32_t coefficient,
                  int16_t shift, uint32_t* state, bool plain) {
  const Shape shape = Shape::of(in);
  const int32_t stride = int32_t(shape.width * in.channels);
  for (uint32_t part = 0; part < shape.width; ++part) {
    const uint32_t at = shape.width * c + part;
    // A complex point's two parts follow the same trajectory.
    uint32_t g = *state;
    if constexpr (Fract) {
      int32_t gi = int32_t(g);
      if (plain) {
        VecScaleFract(in.fracts() + at, stride, out.fracts() + at, stride, int32_t(target), shift, int32_t(shape.points));
      } else {
        VecScaleSmoothFract(in.fracts() + at, stride, out.fracts() + at, stride, &gi, int32_t(target), shift,
                            int32_t(coefficient), int32_t(shape.points));
      }
      g = uint32_t(gi);
    } else {
      float gf = std::bit_cast<float>(g);
      if (plain) {
        VecScale(in.floats() + at, stride, out.floats() + at, stride, std::bit_cast<float>(target), int32_t(shape.points));
      } else {
        VecScaleSmooth(in.floats() + at, stride, out.floats() + at, stride, std::bit_cast<float>(target),
                       std::bit_cast<float>(coefficient), &gf, int32_t(shape.points));
      }
      g = std::bit_cast<uint32_t>(gf);
    }
    if (part + 1 == shape.width) *state = g;
  }
}

template <const SlotGlide& G>
bool slotGlide(const ModuleCall& call) {
  const uint32_t slots = slotsOf(call);
  uint32_t* states = call.array<uint32_t>(uint32_t(G.states), slots);
  const uint32_t* targets = call.array<uint32_t>(uint32_t(G.targets), slots);
  if (!states || !targets) return false;
  const uint32_t coefficient = call.word(G.coefficient);
  const int16_t shift = G.shift == NONE ? int16_t(0) : ShiftWord(call.word(G.shift));
  // Per-channel gains under a master gain scale without glide on a complex input or without time.
  const bool plain = G.plainWithoutTime && (call.floatWord(G.time) == 0.0f || call.in(0).complex);
  if (call.inputs() == 1) {
    for (uint32_t c = 0; c < slots; ++c) {
      glideChannel<G.fract>(call.in(0), call.out(0), c, targets[c], coefficient, shift, &states[c], plain);
    }
    return true;
  }
  // Whole wires as slots: every channel of input k from state[k], the last channel's end kept.
  for (uint32_t k = 0; k < slots; ++k) {
    const uint32_t start = states[k];
    for (uint32_t c = 0; c < call.in(k).channels; ++c) {
      states[k] = start;
      glideChannel<G.fract>(call.in(k), call.out(k), c, targets[k], coefficient, shift, &states[k], false);
    }
  }
  return true;
}

constexpr SlotGlide GAINS_0FFA{false, SlotTarget::GAIN, 0, 1, 0, 1, 0, NONE, NONE, NONE, NONE, NONE, NONE, WordBit(0)};
constexpr SlotGlide GAINS_08BF{true, SlotTarget::GAIN, 0, 1, 0, 2, 1, NONE, 2, 3, NONE, NONE, NONE, WordBit(0)};
constexpr SlotGlide DB_0FF8{false, SlotTarget::DECIBELS, 0, 1, 0, 2, 1};
constexpr SlotGlide DB_08BD{true, SlotTarget::DECIBELS, 0, 1, 0, 2, 1, NONE, 2, 3};
constexpr SlotGlide MASTER_0814{false, SlotTarget::MASTER, 1, 3, 0, 2, 1, NONE, NONE, NONE, 0, 2, NONE, WordBit(1), 0,
                                true};
constexpr SlotGlide MUTES_081B{false, SlotTarget::MUTE, 0, 1, 0, 1, 2, NONE, NONE, NONE, NONE, NONE, NONE, WordBit(0),
                               WordBit(2), false, FLAG_PREFERENCE};
constexpr SlotGlide MUTES_08A3{true, SlotTarget::MUTE, 0, 1, 0, 1, 2, NONE, NONE, NONE, NONE, NONE, NONE, WordBit(0),
                               WordBit(2), false, FLAG_PREFERENCE};
// Banks: private 0 solo flags, 1 mute flags, 2 states, 3 targets; rebuilt with either array.
constexpr SlotGlide BANK_081E{false, SlotTarget::SOLO, 1, 2, 1, 2, 3, 0, NONE, NONE, NONE, NONE, 0, WordBit(1),
                              WordBit(3) | WordBit(4), false, FLAG_PREFERENCE};
constexpr SlotGlide BANK_08B6{true, SlotTarget::SOLO, 0, 2, 1, 2, 3, 0, NONE, NONE, NONE, NONE, 1, WordBit(0),
                              WordBit(3) | WordBit(4), false, FLAG_PREFERENCE};
constexpr SlotGlide INVERTS_0D0B{false, SlotTarget::INVERT, 1, 2, 0, 1, 2, NONE, NONE, NONE, NONE, NONE, 0, WordBit(1),
                                 WordBit(3), false, FLAG_PREFERENCE};

// ==== gains from control wires ==============================================================

// 0xBEEF08DB: audio channel c toward the control wire's word c, one state per control channel.
namespace wiregain {
enum : uint32_t { TIME, COEFFICIENT };
}

int32_t prepareWireGains(const ModuleCall& call) {
  if (call.inputs() != 2 || checkPairs(call, 1) != DSP_OK) return DSP_OUT_OF_RANGE;
  // One control word per audio channel: a control wire with fewer channels cannot feed them.
  if (call.in(0).channels < call.in(1).channels || call.in(0).words() < call.in(1).channels) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(0).channels, ARRAY_PREFERENCE);
}

int32_t setWireGains(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, wiregain::COEFFICIENT, 1, call.floatWord(wiregain::TIME), call.in(1));
  return DSP_OK;
}

bool wireGains(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& in = call.in(1);
  uint32_t* states = call.array<uint32_t>(0, control.channels);
  if (!states) return false;
  const bool plain = call.floatWord(wiregain::TIME) == 0.0f;
  for (uint32_t c = 0; c < in.channels; ++c) {
    glideChannel<false>(in, call.out(0), c, control.data[c], call.word(wiregain::COEFFICIENT), 0, &states[c], plain);
  }
  return true;
}

// 0xBEEF0818: the control wire's values as segment targets, one trajectory for every input.
namespace segments {
enum : uint32_t { TIME, STATE, COEFFICIENT };
}

int32_t prepareControlled(const ModuleCall& call) { return call.inputs() >= 2 ? checkPairs(call, 1) : DSP_OUT_OF_RANGE; }

int32_t setSegments(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, segments::COEFFICIENT, 1, call.floatWord(segments::TIME), call.in(1));
  return DSP_OK;
}

bool segmentGains(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const int32_t m = int32_t(HeldFrames(control));  // one target per control frame
  const float* targets = control.floats();
  const float coefficient = call.floatWord(segments::COEFFICIENT);
  const float state = call.floatWord(segments::STATE);
  float g = state;
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& in = call.in(1 + k);
    const WireBuffer& out = call.out(k);
    g = state;
    if (call.in(1).complex || m == 0) {
      VecScale(in.floats(), 1, out.floats(), 1, controlValue(control, 0), int32_t(in.words()));
      continue;
    }
    const int32_t frames = int32_t(in.blockSize);
    const int32_t channels = int32_t(in.channels);
    ScaleSmoothSegments(in.floats(), out.floats(), channels, &g, coefficient, targets, m, frames);
    // Frames beyond whole segments carry on toward the last target instead of keeping old samples.
    const int32_t covered = m * (frames / m);
    const size_t offset = size_t(covered) * size_t(channels);
    VecScaleSmoothInterleaved(in.floats() + offset, out.floats() + offset, channels, &g, targets[m - 1], coefficient,
                              frames - covered);
  }
  call.setFloatWord(segments::STATE, g);
  return true;
}

// 0xBEEF08B5 / 0xBEEF08B3: fract32 gains per control value, post-shift 8 (gains within +-256).
// 08B5 steps its gain once per control value; 08B3 glides per sample within each segment.
namespace steps {
enum : uint32_t { TIME, FORMAT, STATE, COEFFICIENT };
constexpr int16_t SHIFT = 8;
constexpr uint32_t FLOAT_CONTROL = 1;
}  // namespace steps

// Frames per control value (0 without control values).
uint32_t segmentFrames(const ModuleCall& call) {
  const uint32_t m = HeldFrames(call.in(0));
  return m ? Shape::of(call.in(1)).points / m : 0;
}

template <bool PerValue>
int32_t setSteps(const ModuleCall& call, uint32_t) {
  const int32_t update = PerValue ? int32_t(std::max(segmentFrames(call), 1u)) : 1;
  WriteTimeCoefficient(call, steps::COEFFICIENT, update, call.floatWord(steps::TIME), call.in(1), true);
  return DSP_OK;
}

int32_t stepTarget(const ModuleCall& call, uint32_t j) {
  const uint32_t v = call.in(0).data[j];
  return call.word(steps::FORMAT) == steps::FLOAT_CONTROL ? FloatToFract32(std::bit_cast<float>(v) * (1.0f / 256.0f))
                                                            : int32_t(v);
}

template <bool PerValue>
bool stepGains(const ModuleCall& call) {
  const uint32_t m = HeldFrames(call.in(0));
  const int32_t c = call.intWord(steps::COEFFICIENT);
  const int32_t state = call.intWord(steps::STATE);
  int32_t g = state;
  const bool complex = call.in(1).complex;
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& in = call.in(1 + k);
    const WireBuffer& out = call.out(k);
    const Shape shape = Shape::of(in);
    const uint32_t width = shape.width * in.channels;
    const uint32_t s = m ? shape.points / m : 0;  // points per control value
    g = state;
    int32_t target = g;
    for (uint32_t j = 0; j < m; ++j) {
      target = stepTarget(call, j);
      const size_t offset = size_t(j) * s * width;
      if (complex) {
        VecScaleFract(in.fracts() + offset, 1, out.fracts() + offset, 1, target, steps::SHIFT, int32_t(s * width));
      } else if (PerValue) {
        g = SaturateFract32(int64_t(Q31Mul(target, c)) + Q31Mul(g, Fract32Complement(c)));
        VecScaleFract(in.fracts() + offset, 1, out.fracts() + offset, 1, g, steps::SHIFT, int32_t(s * width));
      } else {
        ScaleSmoothPerChannelFract(in.fracts() + offset, out.fracts() + offset, int32_t(width), &g, target, steps::SHIFT,
                                   c, int32_t(s));
      }
    }
    // Frames beyond whole segments keep the last gain rather than old samples.
    const size_t covered = size_t(m) * s * width;
    VecScaleFract(in.fracts() + covered, 1, out.fracts() + covered, 1, complex ? target : g, steps::SHIFT,
                  int32_t(in.words() - covered));
  }
  call.word(steps::STATE) = uint32_t(g);
  return true;
}

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;
constexpr ModuleProcessFn COPY_AUDIO = Guarded<copyAudioBody>;

template <const ScalarGlide& G>
constexpr ModuleClass scalarRow(uint32_t classId, uint16_t publicWords, uint32_t floatMask) {
  return {classId, publicWords, 0, Guarded<scalarGlide<G>>, BYPASS, GuardedSet<setScalar<G>>, prepareScalar<G>,
          floatMask};
}
template <const SlotGlide& G>
constexpr ModuleClass slotRow(uint32_t classId, uint16_t publicWords, uint16_t privateWords, uint32_t floatMask) {
  return {classId, publicWords, privateWords, Guarded<slotGlide<G>>, BYPASS, GuardedSet<setSlots<G>>, prepareSlots<G>,
          floatMask};
}

constexpr ModuleClass ROWS[] = {
    // One trajectory.
    scalarRow<GAIN_0FF7>(0xBEEF0FF7, 4, 0xF),
    scalarRow<GAIN_08BC>(0xBEEF08BC, 7, 0x43),
    scalarRow<DB_0FF5>(0xBEEF0FF5, 5, 0x1F),
    scalarRow<DB_08BA>(0xBEEF08BA, 7, 0x43),
    scalarRow<CONTROL_DB_0819>(0xBEEF0819, 3, 0x7),
    scalarRow<CONTROL_0813>(0xBEEF0813, 6, 0x3B),
    scalarRow<MUTE_081C>(0xBEEF081C, 5, 0x1E),
    scalarRow<MUTE_08A1>(0xBEEF08A1, 5, 0x2),
    scalarRow<INVERT_0815>(0xBEEF0815, 4, 0xE),
    scalarRow<INVERT_0891>(0xBEEF0891, 6, 0xE),
    // One trajectory per slot.
    slotRow<GAINS_0FFA>(0xBEEF0FFA, 2, 2, 0x3),
    slotRow<GAINS_08BF>(0xBEEF08BF, 4, 3, 0x9),
    slotRow<DB_0FF8>(0xBEEF0FF8, 2, 3, 0x3),
    slotRow<DB_08BD>(0xBEEF08BD, 4, 3, 0x9),
    slotRow<MASTER_0814>(0xBEEF0814, 4, 3, 0xB),
    slotRow<MUTES_081B>(0xBEEF081B, 2, 3, 0x3),
    slotRow<MUTES_08A3>(0xBEEF08A3, 2, 3, 0x1),
    slotRow<BANK_081E>(0xBEEF081E, 3, 4, 0x6),
    slotRow<BANK_08B6>(0xBEEF08B6, 3, 4, 0x1),
    slotRow<INVERTS_0D0B>(0xBEEF0D0B, 3, 3, 0x6),
    // Control wires.
    {0xBEEF08DB, 2, 1, Guarded<wireGains>, BYPASS, GuardedSet<setWireGains>, prepareWireGains, 0x3},
    {0xBEEF0818, 3, 0, Guarded<segmentGains>, BYPASS, GuardedSet<setSegments>, prepareControlled, 0x7},
    {0xBEEF08B3, 4, 0, Guarded<stepGains<false>>, COPY_AUDIO, GuardedSet<setSteps<false>>, prepareControlled, 0x1},
    {0xBEEF08B5, 4, 0, Guarded<stepGains<true>>, COPY_AUDIO, GuardedSet<setSteps<true>>, prepareControlled, 0x1},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace gliding_gains_modules

std::span<const ClassRecord> GlidingGainClasses() { return gliding_gains_modules::RECORDS; }

}  // namespace velmora::dsp::modules
