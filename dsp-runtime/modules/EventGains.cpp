// Gains driven by events: the ducker, which drops the gain while triggers arrive and releases it
// a hold time after the last one, and the timed output stage, which passes its inputs for a
// start delay and then mutes, applies a gain or plays a stored pattern.

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace event_gains_modules {
namespace {

// Decibels to a linear amplitude gain: 0 dB gives 1, -20 dB gives 0.1.
float undb(float db) { return std::exp(db * LN_PER_DB20); }

// A count of blocks from a float, truncated, held within the int32 range (NaN gives 0).
int32_t blockCount(float blocks) {
  // NaN has to be caught first, because clamp passes it through and converting it to an integer is
  // undefined.
  if (std::isnan(blocks)) return 0;
  // The bound is the largest float below 2^31. INT32_MAX itself would round up to 2^31 as a float,
  // which no int32 holds.
  return int32_t(std::clamp(blocks, -2147483520.0f, 2147483520.0f));
}

bool sameShape(const WireBuffer& a, const WireBuffer& b) {
  return a.channels == b.channels && a.blockSize == b.blockSize && a.complex == b.complex;
}

// ---- ducker 0xBEEF0CF1 (float) / 0xBEEF0CF0 (fract32): input 0 trigger, input 1 audio ----------

namespace ducker {
// The first five words are set from outside, the others are derived or running. DUCK_GAIN, STATE,
// TARGET and the coefficients hold float bits or fract32 depending on the class, so only code that
// knows Fract may interpret them.
enum : uint32_t { DUCK_DB, ATTACK, HOLD, RELEASE, MANUAL, DUCK_GAIN, ATTACK_COEFF, RELEASE_COEFF, HOLD_BLOCKS,
                  COUNTDOWN, STATE, TARGET, COEFFICIENT };
}

// The audio must match the output because the kernels take their extent from the audio wire alone.
// The trigger wire may have any shape, as only its first word is read.
int32_t prepareDucker(const ModuleCall& call) {
  if (call.inputs() != 2 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  return sameShape(call.in(1), call.out(0)) ? DSP_OK : DSP_OUT_OF_RANGE;
}

// The mask is ignored: every derived word is recomputed at each set.
template <bool Fract>
int32_t setDucker(const ModuleCall& call, uint32_t) {
  const WireBuffer& audio = call.in(1);
  WriteTimeCoefficient(call, ducker::ATTACK_COEFF, 1, call.floatWord(ducker::ATTACK), audio, Fract);
  WriteTimeCoefficient(call, ducker::RELEASE_COEFF, 1, call.floatWord(ducker::RELEASE), audio, Fract);
  const float fs = WireRate(audio);
  // A missing rate or an empty block would spoil the division, so the previous hold count is kept.
  if (UsableRate(fs) && audio.blockSize) {
    // Three attack times plus the hold time, in whole blocks.
    const float ms = call.floatWord(ducker::ATTACK) * 3.0f + call.floatWord(ducker::HOLD);
    // At 48 kHz with 64-sample blocks, 10 ms attack and 100 ms hold make 130 ms, or 6240 samples;
    // 6240 / 64 = 97.5 is truncated to 97 blocks.
    call.word(ducker::HOLD_BLOCKS) = uint32_t(blockCount(fs * 0.001f * ms / float(audio.blockSize)));
  }
  const float duck = undb(call.floatWord(ducker::DUCK_DB));
  if (Fract) {
    call.word(ducker::DUCK_GAIN) = uint32_t(FloatToFract32(duck));
  } else {
    call.setFloatWord(ducker::DUCK_GAIN, duck);
  }
  return DSP_OK;
}

// Chooses a target and a coefficient once per block, then lets a smoothing kernel move the gain
// toward that target over the block's samples. A trigger is therefore noticed at block rate.
template <bool Fract>
bool duck(const ModuleCall& call) {
  // Any nonzero pattern triggers (a float other than +0.0 included).
  const bool triggered = FirstWord(call.in(0)) != 0 || call.word(ducker::MANUAL) != 0;
  // Both are carried as raw words from block to block, so a glide goes on through blocks that
  // neither trigger nor start a release.
  uint32_t target = call.word(ducker::TARGET);
  uint32_t coefficient = call.word(ducker::COEFFICIENT);
  if (triggered) {
    target = call.word(ducker::DUCK_GAIN);
    coefficient = call.word(ducker::ATTACK_COEFF);
    // Each trigger reloads the countdown, so the hold runs from the last one. With 3 hold blocks,
    // the next three untriggered blocks read 3, 2 and 1, and the third starts the release.
    call.word(ducker::COUNTDOWN) = call.word(ducker::HOLD_BLOCKS);
    // The manual trigger is used up by one block; left set, it would hold the gain down.
    call.word(ducker::MANUAL) = 0;
  } else {
    // The countdown keeps falling below 0; the release starts only as it passes from 1 to 0.
    const int32_t countdown = call.intWord(ducker::COUNTDOWN);
    // Stopping at INT32_MIN avoids a signed overflow; a wrap to large positive values would
    // eventually reach 1 again and restart the release.
    call.word(ducker::COUNTDOWN) = uint32_t(countdown == INT32_MIN ? countdown : countdown - 1);
    if (countdown == 1) {
      // Fract32 cannot represent 1.0, so its largest value serves as unity.
      target = Fract ? uint32_t(FRACT32_MAX) : FLOAT_ONE_WORD;
      coefficient = call.word(ducker::RELEASE_COEFF);
    }
  }
  const WireBuffer& audio = call.in(1);
  const int32_t streams = int32_t(Shape::of(audio).width * audio.channels);
  const int32_t points = int32_t(Shape::of(audio).points);
  if constexpr (Fract) {
    int32_t g = call.intWord(ducker::STATE);
    ScaleSmoothPerChannelFract(audio.fracts(), call.out(0).fracts(), streams, &g, int32_t(target), 0,
                               int32_t(coefficient), points);
    call.word(ducker::STATE) = uint32_t(g);
  } else {
    float g = call.floatWord(ducker::STATE);
    VecScaleSmoothInterleaved(audio.floats(), call.out(0).floats(), streams, &g, std::bit_cast<float>(target),
                              std::bit_cast<float>(coefficient), points);
    call.setFloatWord(ducker::STATE, g);
  }
  call.word(ducker::TARGET) = target;
  call.word(ducker::COEFFICIENT) = coefficient;
  return true;
}

// ---- timed output stage 0xBEEF0D42 (float) / 0xBEEF0D41 (fract32) -----------------------------

namespace stage {
// BLOCKS counts the blocks passed so far, up to DELAY_BLOCKS. SHIFT and SCALE are used by the
// fract32 class alone.
enum : uint32_t { DELAY, MODE, GAIN_DB, STATE, GAIN, UNUSED, LENGTH, POSITION, BLOCKS, DELAY_BLOCKS, TIME,
                  COEFFICIENT, SHIFT, SCALE };
enum : int32_t { MUTE, GAIN_MODE, PATTERN };
}  // namespace stage

// Each input is paired with the output of the same index, so the counts and shapes must agree.
int32_t prepareStage(const ModuleCall& call) {
  if (call.inputs() < 1 || call.inputs() != call.outputs()) return DSP_OUT_OF_RANGE;
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    if (!sameShape(call.in(k), call.out(k)) || call.in(k).complex) return DSP_OUT_OF_RANGE;
  }
  // The pattern holds the layout's length word of samples.
  const int32_t length = call.intWord(stage::LENGTH);
  // This must come before the cast, which would turn a negative length into a huge request.
  if (length < 0) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint32_t(length), ARRAY_PREFERENCE);
}

template <bool Fract>
int32_t setStage(const ModuleCall& call, uint32_t mask) {
  const WireBuffer& in = call.in(0);
  const float fs = WireRate(in);
  // The delay is in seconds, unlike the ducker's milliseconds, and is rounded: 0.5 s at 48 kHz in
  // 512-sample blocks is 46.875, which gives 47.
  if ((mask & WordBit(stage::DELAY)) && UsableRate(fs) && in.blockSize) {
    call.word(stage::DELAY_BLOCKS) =
        uint32_t(blockCount(fs * call.floatWord(stage::DELAY) / float(in.blockSize) + 0.5f));
  }
  if (mask & WordBit(stage::GAIN_DB)) {
    const float gain = undb(call.floatWord(stage::GAIN_DB));
    if (Fract) {
      // The fract32 gain is stored already multiplied by SCALE; the kernels receive SHIFT
      // separately.
      call.word(stage::GAIN) = uint32_t(FloatToFract32(gain * call.floatWord(stage::SCALE)));
    } else {
      call.setFloatWord(stage::GAIN, gain);
    }
  }
  WriteTimeCoefficient(call, stage::COEFFICIENT, 1, call.floatWord(stage::TIME), in, Fract);
  return DSP_OK;
}

// Mode 2: output 0's channel 0 from the pattern (wrapping at its length), glided in place toward
// the gain, copied to the other channels, and output 0 copied to every other output.
template <bool Fract>
bool playPattern(const ModuleCall& call, int16_t shift) {
  using T = std::conditional_t<Fract, int32_t, float>;
  const WireBuffer& out = call.out(0);
  // The length comes from the allocation and not from the LENGTH word, so rewriting that word
  // later cannot lead reads past the array.
  const uint32_t length = uint32_t(call.allocated(0));
  const T* pattern = call.array<T>(0, length);
  if (!pattern) return false;
  T* y = reinterpret_cast<T*>(out.data);
  const uint32_t k = out.channels;
  uint32_t position = call.word(stage::POSITION);
  for (uint32_t t = 0; t < out.blockSize; ++t) {
    // The test comes before the read, so it also catches a position left equal to the length by
    // the last block, or set beyond it. With length 3 the reads go 0, 1, 2, 0. An empty pattern
    // gives silence.
    if (position >= length) position = 0;
    y[size_t(t) * k] = length ? pattern[position++] : T(0);
  }
  call.word(stage::POSITION) = position;
  if constexpr (Fract) {
    int32_t g = call.intWord(stage::STATE);
    // Source and destination are the same, with a stride of k, so only channel 0 is scaled. It has
    // to happen before the copies below, which spread the finished samples.
    VecScaleSmoothFract(y, int32_t(k), y, int32_t(k), &g, call.intWord(stage::GAIN), shift,
                        call.intWord(stage::COEFFICIENT), int32_t(out.blockSize));
    call.word(stage::STATE) = uint32_t(g);
  } else {
    float g = call.floatWord(stage::STATE);
    VecScaleSmooth(y, int32_t(k), y, int32_t(k), call.floatWord(stage::GAIN), call.floatWord(stage::COEFFICIENT), &g,
                   int32_t(out.blockSize));
    call.setFloatWord(stage::STATE, g);
  }
  for (uint32_t c = 1; c < k; ++c) CopyChannel(out.data, k, 0, out.data, k, c, out.blockSize, 1);
  for (uint32_t o = 1; o < call.outputs(); ++o) CopyAndZeroFill(out.data, out.words(), call.out(o).data, call.out(o).words());
  return true;
}

template <bool Fract>
bool timedStage(const ModuleCall& call) {
  // With DELAY_BLOCKS = 2, two blocks pass unchanged and the third runs the mode. Counting stops
  // there, so BLOCKS cannot overflow, and raising the delay later resumes the pass-through.
  if (call.intWord(stage::BLOCKS) < call.intWord(stage::DELAY_BLOCKS)) {
    call.word(stage::BLOCKS) += 1;
    for (uint32_t k = 0; k < call.outputs(); ++k) {
      CopyAndZeroFill(call.in(k).data, call.in(k).words(), call.out(k).data, call.out(k).words());
    }
    return true;
  }
  // The float class has just 12 public words, so word 12, SHIFT, must not be read for it.
  const int16_t shift = Fract ? ShiftWord(call.word(stage::SHIFT)) : int16_t(0);
  switch (call.intWord(stage::MODE)) {
    case stage::MUTE:
      // Muting is immediate and leaves STATE alone, so a later gain mode glides on from the old
      // gain.
      for (uint32_t k = 0; k < call.outputs(); ++k) ZeroWire(call.out(k));
      return true;
    case stage::GAIN_MODE: {
      // One trajectory shared by every input.
      const uint32_t start = call.word(stage::STATE);
      uint32_t g = start;
      for (uint32_t k = 0; k < call.outputs(); ++k) {
        const WireBuffer& in = call.in(k);
        if constexpr (Fract) {
          int32_t gi = int32_t(start);
          ScaleSmoothPerChannelFract(in.fracts(), call.out(k).fracts(), int32_t(in.channels), &gi,
                                     call.intWord(stage::GAIN), shift, call.intWord(stage::COEFFICIENT),
                                     int32_t(in.blockSize));
          g = uint32_t(gi);
        } else {
          float gf = std::bit_cast<float>(start);
          VecScaleSmoothInterleaved(in.floats(), call.out(k).floats(), int32_t(in.channels), &gf,
                                    call.floatWord(stage::GAIN), call.floatWord(stage::COEFFICIENT),
                                    int32_t(in.blockSize));
          g = std::bit_cast<uint32_t>(gf);
        }
      }
      call.word(stage::STATE) = g;
      return true;
    }
    case stage::PATTERN:
      return playPattern<Fract>(call, shift);
    default:
      return true;  // any other mode leaves the outputs alone
  }
}

// The ducker's bypass copies input 1, since input 0 is its trigger. Public word counts follow the
// enums: 13 for the ducker, 14 for the fract32 stage, and 12 for the float stage, which stops
// before SHIFT.
constexpr ModuleClass ROWS[] = {
    {0xBEEF0CF0, 13, 0, Guarded<duck<true>>, Guarded<CopyInput1Body>, GuardedSet<setDucker<true>>, prepareDucker,
     0xF},
    {0xBEEF0CF1, 13, 0, Guarded<duck<false>>, Guarded<CopyInput1Body>, GuardedSet<setDucker<false>>, prepareDucker,
     0x1CEF},
    {0xBEEF0D41, 14, 1, Guarded<timedStage<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setStage<true>>, prepareStage,
     0x2425},
    {0xBEEF0D42, 12, 1, Guarded<timedStage<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setStage<false>>, prepareStage,
     0xC3D},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace event_gains_modules

std::span<const ClassRecord> EventGainClasses() { return event_gains_modules::RECORDS; }

}  // namespace velmora::dsp::modules
