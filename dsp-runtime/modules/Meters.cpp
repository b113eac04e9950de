// Level measurement: per-channel envelope followers, signal-present detectors, level meters
// with ballistics presets and RMS meters over all their inputs. Their results go to an output
// wire, to public words or to per-channel private arrays the host reads through pointer members.

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/DynamicsKernels.h"
#include "dsp-runtime/kernels/StatisticsKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace meters_modules {
namespace {

// One fract32 one-pole step: c x x + (1 - c) x y with saturating Q31 products and sum.
int32_t onePoleFract(int32_t y, int32_t x, int32_t c) {
  // One operand is widened to 64 bits so that the addition is too; two large products of the same
  // sign could otherwise wrap before the saturation sees them.
  return SaturateFract32(int64_t(Q31Mul(c, x)) + Q31Mul(Fract32Complement(c), y));
}

// ---- envelope followers 0xBEEF0CB1 (float) and 0xBEEF0CB0 (fract32) -------------------------

namespace follower {
// The first two words are the times the host sets, the last two are derived from them by
// setFollower and read by follow. The coefficients hold fract32 or float bits depending on the
// class.
enum : uint32_t { ATTACK, RELEASE, ATTACK_COEFF, RELEASE_COEFF };
}

// The output has to match the input's shape because follow takes the stride and the frame count
// from the input alone and uses them for both wires.
int32_t prepareFollower(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  if (in.channels != out.channels || in.blockSize != out.blockSize || in.complex != out.complex) return DSP_OUT_OF_RANGE;
  // One 32-bit envelope per channel, read as float or int32_t by follow. It carries the level from
  // one block to the next.
  return AllocatePrivateArray(call, 0, in.channels, ARRAY_PREFERENCE);
}

// The update interval is 1 because the envelope advances once per sample. The change mask is
// ignored, so each set call derives both coefficients again.
template <bool Fract>
int32_t setFollower(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, follower::ATTACK_COEFF, 1, call.floatWord(follower::ATTACK), call.in(0), Fract);
  WriteTimeCoefficient(call, follower::RELEASE_COEFF, 1, call.floatWord(follower::RELEASE), call.in(0), Fract);
  return DSP_OK;
}

// Channels are interleaved, so channel c starts at word c and advances by the channel count. The
// kernel gets the address of that channel's envelope, which continues from the previous block.
template <bool Fract>
bool follow(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t stride = int32_t(in.channels);
  const int32_t frames = int32_t(in.blockSize);
  if constexpr (Fract) {
    int32_t* envelopes = call.array<int32_t>(0, in.channels);
    if (!envelopes) return false;
    for (uint32_t c = 0; c < in.channels; ++c) {
      EnvelopeFollowerFract(in.fracts() + c, stride, out.fracts() + c, stride, call.intWord(follower::ATTACK_COEFF),
                            call.intWord(follower::RELEASE_COEFF), &envelopes[c], frames);
    }
  } else {
    float* envelopes = call.array<float>(0, in.channels);
    if (!envelopes) return false;
    for (uint32_t c = 0; c < in.channels; ++c) {
      EnvelopeFollower(in.floats() + c, stride, out.floats() + c, stride, call.floatWord(follower::ATTACK_COEFF),
                       call.floatWord(follower::RELEASE_COEFF), &envelopes[c], frames);
    }
  }
  return true;
}

// ---- signal-present detectors 0xBEEF086A (float) and 0xBEEF088A (fract32) ---------------------

namespace detector {
// THRESHOLD_DB, ATTACK and RELEASE are inputs; setDetector derives the other three, and detect
// reads only those.
enum : uint32_t { THRESHOLD_DB, ATTACK, RELEASE, THRESHOLD, ATTACK_COEFF, RELEASE_COEFF };
enum : uint32_t { PEAKS, FLAGS };  // private arrays
}  // namespace detector

// There is no output wire: the results stay in the PEAKS and FLAGS arrays, each with one entry per
// input channel.
int32_t prepareDetector(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() != 0) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArrays(call, 2, call.in(0).channels, ARRAY_PREFERENCE);
}

template <bool Fract>
int32_t setDetector(const ModuleCall& call, uint32_t) {
  // Converts decibels to a linear amplitude once here, so that detect can compare peaks directly.
  // With LN_PER_DB20 as ln(10)/20, -20 dB becomes 0.1.
  const float threshold = std::exp(call.floatWord(detector::THRESHOLD_DB) * LN_PER_DB20);
  if (Fract) {
    call.word(detector::THRESHOLD) = uint32_t(FloatToFract32(threshold));
  } else {
    call.setFloatWord(detector::THRESHOLD, threshold);
  }
  // detect smooths a single peak per block, so the coefficients must span a whole block. An
  // interval of 1, as in setFollower, would make the detector slower by a factor of the block
  // size.
  const int32_t block = int32_t(call.in(0).blockSize);
  WriteTimeCoefficient(call, detector::ATTACK_COEFF, block, call.floatWord(detector::ATTACK), call.in(0), Fract);
  WriteTimeCoefficient(call, detector::RELEASE_COEFF, block, call.floatWord(detector::RELEASE), call.in(0), Fract);
  return DSP_OK;
}

// Takes each channel's largest magnitude in the block, moves the held peak towards it by one step
// and compares the result with the threshold. For example, a held 0.2 and a block peak of 0.6 with
// an attack coefficient of 0.5 give 0.4, which sets the flag for a threshold of 0.3.
template <bool Fract>
bool detect(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t channels = in.channels;
  int32_t* flags = call.array<int32_t>(detector::FLAGS, channels);
  if (!flags) return false;
  const int32_t stride = int32_t(channels);
  const int32_t frames = int32_t(in.blockSize);
  if constexpr (Fract) {
    int32_t* peaks = call.array<int32_t>(detector::PEAKS, channels);
    if (!peaks) return false;
    for (uint32_t c = 0; c < channels; ++c) {
      int32_t index = 0;
      const int32_t p = VecMaxAbsIndexFract(in.fracts() + c, stride, frames, &index);
      // The coefficient is chosen against the old held peak, so this has to come before the
      // update. Equal values take the release coefficient.
      const int32_t coeff = peaks[c] < p ? call.intWord(detector::ATTACK_COEFF) : call.intWord(detector::RELEASE_COEFF);
      peaks[c] = onePoleFract(peaks[c], p, coeff);
      // The comparison is strict: a held peak exactly at the threshold reads as no signal.
      flags[c] = peaks[c] > call.intWord(detector::THRESHOLD) ? 1 : 0;
    }
  } else {
    float* peaks = call.array<float>(detector::PEAKS, channels);
    if (!peaks) return false;
    for (uint32_t c = 0; c < channels; ++c) {
      int32_t index = 0;
      const float p = VecMaxAbs(in.floats() + c, stride, frames, &index);
      const float coeff =
          peaks[c] < p ? call.floatWord(detector::ATTACK_COEFF) : call.floatWord(detector::RELEASE_COEFF);
      peaks[c] = coeff * p + (1.0f - coeff) * peaks[c];
      flags[c] = peaks[c] > call.floatWord(detector::THRESHOLD) ? 1 : 0;
    }
  }
  return true;
}

// ---- level meters 0xBEEF086B (float) and 0xBEEF089D (fract32) --------------------------------

namespace meter {
enum : uint32_t { MODE, ATTACK, RELEASE, ATTACK_COEFF, RELEASE_COEFF };
// The low four bits of MODE select a row of PRESETS; values past its end keep the host's own
// times. Mode 0x11 is thus preset 1 in block mode.
constexpr uint32_t BALLISTICS = 0xF;
constexpr uint32_t BLOCK_MODE = 0x10;
// Scales the host's time to the time constant the coefficients are made from. The attack constants
// in PRESETS are the same product, such as 5.0 x 0.434 = 2.17.
constexpr float TIME_CONSTANT_PER_TIME = 0.434f;
}  // namespace meter

// The output wire is optional and its shape is not checked, so measure limits its writes to what
// the wire holds. Block mode leaves the wire alone, while sample mode without a wire leaves the
// envelopes unchanged.
int32_t prepareMeter(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() > 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(0).channels, ARRAY_PREFERENCE);
}

// The fract32 meter has its own attack, which differs from the float one in the first preset only.
// There is no release constant here because setMeter computes it from the release time.
struct Ballistics {
  float attack, fractAttack, release, attackConstant, fractAttackConstant;
};
// The position in this table is the preset number in MODE, so reordering rows changes what
// existing mode values select.
constexpr Ballistics PRESETS[] = {
    {5.0f, 0.5f, 1087.0f, 2.17f, 0.217f},
    {10.0f, 10.0f, 1450.0f, 4.34f, 4.34f},
    {65.0f, 65.0f, 65.0f, 28.21f, 28.21f},
};

template <bool Fract>
int32_t setMeter(const ModuleCall& call, uint32_t) {
  const uint32_t mode = call.word(meter::MODE);
  const uint32_t preset = mode & meter::BALLISTICS;
  float attackConstant = call.floatWord(meter::ATTACK) * meter::TIME_CONSTANT_PER_TIME;
  // A preset overwrites the host's ATTACK and RELEASE words, so they show the times in effect.
  // RELEASE must be stored before its coefficient is computed below, since that step reads the
  // word back.
  if (preset < std::size(PRESETS)) {
    const Ballistics& b = PRESETS[preset];
    call.setFloatWord(meter::ATTACK, Fract ? b.fractAttack : b.attack);
    call.setFloatWord(meter::RELEASE, b.release);
    attackConstant = Fract ? b.fractAttackConstant : b.attackConstant;
  }
  // This must agree with measure, which tests the same MODE bit to choose between one step per
  // block and one per sample.
  const int32_t update = mode & meter::BLOCK_MODE ? int32_t(call.in(0).blockSize) : 1;
  WriteTimeCoefficient(call, meter::ATTACK_COEFF, update, attackConstant, call.in(0), Fract);
  WriteTimeCoefficient(call, meter::RELEASE_COEFF, update, call.floatWord(meter::RELEASE) * meter::TIME_CONSTANT_PER_TIME,
                       call.in(0), Fract);
  return DSP_OK;
}

template <bool Fract>
bool measure(const ModuleCall& call) {
  using T = std::conditional_t<Fract, int32_t, float>;
  const WireBuffer& in = call.in(0);
  T* envelopes = call.array<T>(0, in.channels);
  if (!envelopes) return false;
  const int32_t stride = int32_t(in.channels);
  // Both classes keep coefficients in the same words, so Fract decides whether the bits are read
  // as an integer or a float. The casts let both branches compile for either type.
  const T attack = Fract ? T(call.intWord(meter::ATTACK_COEFF)) : T(call.floatWord(meter::ATTACK_COEFF));
  const T release = Fract ? T(call.intWord(meter::RELEASE_COEFF)) : T(call.floatWord(meter::RELEASE_COEFF));
  if (call.word(meter::MODE) & meter::BLOCK_MODE) {
    for (uint32_t c = 0; c < in.channels; ++c) {
      int32_t index = 0;
      if constexpr (Fract) {
        const int32_t p = VecMaxAbsIndexFract(in.fracts() + c, stride, int32_t(in.blockSize), &index);
        envelopes[c] = onePoleFract(envelopes[c], p, p > envelopes[c] ? attack : release);
      } else {
        const float p = VecMaxAbs(in.floats() + c, stride, int32_t(in.blockSize), &index);
        const float coeff = p > envelopes[c] ? attack : release;
        envelopes[c] = coeff * p + (1.0f - coeff) * envelopes[c];
      }
    }
    return true;
  }
  // Sample mode: every channel writes the same N words, so the output holds the last channel.
  if (call.outputs() < 1) return true;
  const WireBuffer& out = call.out(0);
  // The output is filled as one contiguous run with stride 1, whatever its channel count, so the
  // limit is its total words and not its block size.
  const int32_t frames = int32_t(std::min(in.blockSize, out.words()));
  for (uint32_t c = 0; c < in.channels; ++c) {
    if constexpr (Fract) {
      EnvelopeFollowerFract(in.fracts() + c, stride, out.fracts(), 1, attack, release, &envelopes[c], frames);
    } else {
      EnvelopeFollower(in.floats() + c, stride, out.floats(), 1, attack, release, &envelopes[c], frames);
    }
  }
  return true;
}

// ---- RMS meters 0xBEEF087F (float) and 0xBEEF08AE (fract32) -----------------------------------

namespace rms {
// PERIOD is the input, while INSTANT and SMOOTHED are the results. PREVIOUS and SMOOTHED_SQUARE
// are the filter's state between blocks, which is why these meters need no private array.
enum : uint32_t { PERIOD, INSTANT, SMOOTHED, FEEDBACK, FEED_FORWARD, FEED_FORWARD_2, PREVIOUS, SMOOTHED_SQUARE };
}

template <bool Fract>
int32_t prepareRmsMeter(const ModuleCall& call) {
  // The float meter always writes its first output word; the fixed-point one only when wired.
  return call.outputs() == 1 || (Fract && call.outputs() == 0) ? DSP_OK : DSP_OUT_OF_RANGE;
}

// The pole of a one-pole low-pass with its corner at 1000 / period Hz, updated once per block.
template <bool Fract>
int32_t setRmsMeter(const ModuleCall& call, uint32_t mask) {
  // Without a change to PERIOD, or without a usable rate and block size, the old coefficients stay
  // in force and the call still succeeds.
  if (!(mask & WordBit(rms::PERIOD)) || call.inputs() < 1) return DSP_OK;
  const float fs = WireRate(call.in(0));
  const uint32_t block = call.in(0).blockSize;
  if (!UsableRate(fs) || block == 0) return DSP_OK;
  // The rate here is blocks per second. At 48000 Hz with blocks of 48 and a period of 1000, the
  // exponent is -6.283 / 1000, so x is about 0.9937 and the new block weighs about 0.0063.
  const float x = std::exp(-6283.185f / call.floatWord(rms::PERIOD) / (fs / float(block)));
  if constexpr (Fract) {
    const int32_t forward = Fract32Complement(FloatToFract32(x));
    call.word(rms::FEED_FORWARD) = uint32_t(forward);
    // FEEDBACK is stored negative because the filter subtracts its term. Deriving it from forward
    // makes the two weights add up to exactly FRACT32_MAX, with no separate rounding.
    call.word(rms::FEEDBACK) = uint32_t(forward - FRACT32_MAX);
    call.word(rms::FEED_FORWARD_2) = 0;
  } else {
    call.setFloatWord(rms::FEEDBACK, -x);
    call.setFloatWord(rms::FEED_FORWARD, 1.0f - x);
    call.setFloatWord(rms::FEED_FORWARD_2, 0.0f);
  }
  return DSP_OK;
}

// Pools the samples of all inputs into one mean square, so a wire with more words weighs more.
// Samples 0.6 and 0.8 give an energy of 1.0, a mean of 0.5 and an INSTANT of about 0.707.
bool rmsMeter(const ModuleCall& call) {
  float energy = 0.0f;
  uint64_t count = 0;
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    energy += VecEnergy(call.in(k).floats(), int32_t(call.in(k).words()));
    count += call.in(k).words();
  }
  const float ms = energy / float(count);  // NaN without inputs
  // Smoothing works on squares and the root is taken afterwards. PREVIOUS and SMOOTHED_SQUARE are
  // read here as last block's values, so they may only be overwritten after this line.
  const float y = call.floatWord(rms::FEED_FORWARD) * ms + call.floatWord(rms::FEED_FORWARD_2) * call.floatWord(rms::PREVIOUS) -
                  call.floatWord(rms::FEEDBACK) * call.floatWord(rms::SMOOTHED_SQUARE);
  call.setFloatWord(rms::INSTANT, std::sqrt(ms));
  call.setFloatWord(rms::PREVIOUS, ms);
  call.setFloatWord(rms::SMOOTHED_SQUARE, y);
  call.setFloatWord(rms::SMOOTHED, std::sqrt(y));
  SetFirstWord(call.out(0), call.word(rms::SMOOTHED));
  return true;
}

int32_t sqrtFract(int32_t x) {
  int32_t y = 0;
  VecSqrtFract(&x, 1, &y, 1, 1);
  return y;
}

bool rmsMeterFract(const ModuleCall& call) {
  int64_t energy = 0;
  uint64_t count = 0;
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    energy += VecEnergyFract(call.in(k).fracts(), int32_t(call.in(k).words()));
    count += call.in(k).words();
  }
  // The limit is applied in 64 bits before narrowing, so a mean of 2^31 becomes FRACT32_MAX and
  // not a negative number. With no samples the mean is 0 and the smoothed value decays.
  const int32_t ms = count ? int32_t(std::min<int64_t>(energy / int64_t(count), FRACT32_MAX)) : 0;
  const int32_t feed = SaturateFract32(int64_t(Q31Mul(call.intWord(rms::FEED_FORWARD), ms)) +
                                       Q31Mul(call.intWord(rms::FEED_FORWARD_2), call.intWord(rms::PREVIOUS)));
  const int32_t y = SaturateFract32(int64_t(feed) - Q31Mul(call.intWord(rms::FEEDBACK), call.intWord(rms::SMOOTHED_SQUARE)));
  call.word(rms::INSTANT) = uint32_t(sqrtFract(ms));
  call.word(rms::PREVIOUS) = uint32_t(ms);
  call.word(rms::SMOOTHED_SQUARE) = uint32_t(y);
  call.word(rms::SMOOTHED) = uint32_t(sqrtFract(y));
  if (call.outputs() > 0) SetFirstWord(call.out(0), call.word(rms::SMOOTHED));
  return true;
}

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

// The second and third columns match the word enum and the private array count of each family, so
// adding a word or an array means changing both of its rows. The template argument must fit the
// sample format of the id.
constexpr ModuleClass ROWS[] = {
    {0xBEEF0CB0, 4, 1, Guarded<follow<true>>, BYPASS, GuardedSet<setFollower<true>>, prepareFollower, 0x3},
    {0xBEEF0CB1, 4, 1, Guarded<follow<false>>, FILL_BYPASS<FLOAT_ONE_WORD>, GuardedSet<setFollower<false>>,
     prepareFollower, 0xF},
    {0xBEEF086A, 6, 2, Guarded<detect<false>>, BYPASS, GuardedSet<setDetector<false>>, prepareDetector, 0x3F},
    {0xBEEF088A, 6, 2, Guarded<detect<true>>, BYPASS, GuardedSet<setDetector<true>>, prepareDetector, 0x7},
    {0xBEEF086B, 5, 1, Guarded<measure<false>>, BYPASS, GuardedSet<setMeter<false>>, prepareMeter, 0x1E},
    {0xBEEF089D, 5, 1, Guarded<measure<true>>, BYPASS, GuardedSet<setMeter<true>>, prepareMeter, 0x6},
    {0xBEEF087F, 8, 0, Guarded<rmsMeter>, BYPASS, GuardedSet<setRmsMeter<false>>, prepareRmsMeter<false>, 0xFF},
    {0xBEEF08AE, 8, 0, Guarded<rmsMeterFract>, BYPASS, GuardedSet<setRmsMeter<true>>, prepareRmsMeter<true>, 0x1},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace meters_modules

// The span views a namespace-scope constant, so it stays valid for the life of the program.
std::span<const ClassRecord> MeterClasses() { return meters_modules::RECORDS; }

}  // namespace velmora::dsp::modules
