// Gain computers: the automatic gain control core on a level signal, the gated automatic gain
// controls on audio (float and fixed point), the compressor/expander cores, the noise gate, the
// staged envelope, the fader with its done flag and the soft clippers with a gain readout.
//
// Most of them write a one-channel gain signal of N samples (N the block size of input 0) for a
// multiplier to apply; their bypass writes unity in the output's own format (1.0f, Q28 or Q8.24),
// so that a bypassed computer leaves the audio as it is. A ratio of 0 counts as 1 and a wire
// without a sample rate leaves the coefficients alone (GainSignals.h), so no word turns into
// infinity or NaN.

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/CurveKernels.h"
#include "dsp-runtime/kernels/DynamicsKernels.h"
#include "dsp-runtime/kernels/StatisticsKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace dynamics_modules {
namespace {

constexpr float POWER_DB_PER_LN = DB10_PER_LN;
constexpr float LN_PER_POWER_DB = 0.23025851f;  // ln 10 / 10
// Smallest positive normal float, 2^-126. powerLevel compares against it before the logarithm, so
// silence (power 0) reads as the fixed floor instead of minus infinity.
constexpr float SMALLEST_NORMAL = 1.17549435e-38f;

// Frames per block, N. Per-block coefficients are derived with this count, per-sample ones with 1.
int32_t blockOf(const ModuleCall& call) { return int32_t(call.in(0).blockSize); }
// Samples over all channels of input 0, so energies taken with this count mix the channels into
// one level.
int32_t samplesOf(const ModuleCall& call) { return int32_t(call.in(0).words()); }

// 1 / (N x Ch), 0 for a wire without samples.
float inverseSamples(const ModuleCall& call) {
  const uint32_t n = call.in(0).words();
  // The setters store this reciprocal, so the float process functions get a mean square with one
  // multiplication. With 0 samples the mean is 0, not NaN.
  return n ? 1.0f / float(n) : 0.0f;
}

// 10 log10 of a power, the floor below the smallest normal float.
float powerLevel(float power) { return power >= SMALLEST_NORMAL ? std::log(power) * POWER_DB_PER_LN : DB10_FLOOR; }

// The gain samples this block writes (N, or fewer when output 0 is smaller); the rest of the
// output is zeroed.
int32_t gainFrames(const ModuleCall& call) {
  // Limits the count to what output 0 can hold, because the prepare step of the gain computers
  // checks only the number of wires, not their sizes. Process functions must use the returned
  // count for writes to the output.
  const uint32_t n = std::min(HeldFrames(call.in(0)), call.out(0).words());
  ZeroTail(call.out(0), n);
  return int32_t(n);
}

// Only the wire counts are checked here; gainFrames handles an output of another size on each
// block.
int32_t prepareGainComputer(const ModuleCall& call) {
  return call.inputs() == 1 && call.outputs() == 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

// Audio in, audio out of the same shape, with `arrays` private arrays of one word per channel.
template <uint32_t Arrays>
int32_t prepareChannelArrays(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  // The users of these arrays step through input and output with the same frame and channel counts
  // and take one word per sample, so a differing shape or complex data has to be refused before
  // any block runs.
  if (in.channels != out.channels || in.blockSize != out.blockSize || in.complex || out.complex) {
    return DSP_OUT_OF_RANGE;
  }
  return AllocatePrivateArrays(call, Arrays, in.channels, ARRAY_PREFERENCE);
}

// ---- 0xBEEF0CB3: automatic gain control core on a level signal -------------------------------

namespace agc {
// Positions of the parameter words; each enumerator is an index, so reordering them changes the
// layout. The LEVEL_ATTACK and LEVEL_RELEASE coefficients are derived per block, GAIN_ATTACK and
// GAIN_RELEASE per sample. LEVEL and GAIN are the state carried from one block to the next.
enum : uint32_t { REFERENCE, OFFSET, RATIO, ATTACK, ATTACK_SMOOTH, RELEASE, RELEASE_SMOOTH, GAIN, SLOPE,
                  UNUSED, LEVEL_ATTACK, GAIN_ATTACK, LEVEL_RELEASE, GAIN_RELEASE, LEVEL };
}

// Loads the level and the last gain from the parameter words, runs the kernel over the block and
// stores both again. Without the write-back each block would start from the old state and the gain
// would jump at block borders.
bool agcCore(const ModuleCall& call) {
  const int32_t n = gainFrames(call);
  float level = call.floatWord(agc::LEVEL);
  const float gain = AgcComputeGain(call.in(0).floats(), call.out(0).floats(), n, &level,
                                    call.floatWord(agc::LEVEL_ATTACK), call.floatWord(agc::LEVEL_RELEASE),
                                    call.floatWord(agc::GAIN_ATTACK), call.floatWord(agc::GAIN_RELEASE),
                                    call.floatWord(agc::GAIN), call.floatWord(agc::REFERENCE),
                                    call.floatWord(agc::SLOPE), call.floatWord(agc::OFFSET));
  call.setFloatWord(agc::LEVEL, level);
  call.setFloatWord(agc::GAIN, gain);
  return true;
}

// The attack (or release) time is shared between the per-block level follower and the
// per-sample gain glide; the glide takes at least half of it.
void splitTime(const ModuleCall& call, uint32_t timeWord, uint32_t smoothWord, uint32_t levelWord,
               uint32_t gainWord) {
  const float fs = WireRate(call.in(0));
  // Without a usable rate the previous coefficients stay, since the divisions below need fs.
  if (!UsableRate(fs)) return;
  const float time = call.floatWord(timeWord);
  // Example with fs 48000, N 48, a time of 20 ms and a smooth word of 5 ms: the glide takes
  // max(10, 5) = 10 ms and the follower the other 10 ms. Both are 480 samples long, so the
  // per-block coefficient is 1 - e^(-48/480) = 0.095 and the per-sample one 1 - e^(-1/480) =
  // 0.0021.
  const float glide = std::max(time * 0.5f, call.floatWord(smoothWord));
  const float follower = std::max(float(blockOf(call)) / fs, time - glide) * (fs * 0.001f);
  if (follower != 0.0f) call.setFloatWord(levelWord, 1.0f - std::exp(-float(blockOf(call)) / follower));
  // A glide of 0 keeps the old coefficient, as the exponent below would divide by zero.
  const float glideSamples = glide * fs * 0.001f;
  if (glideSamples != 0.0f) call.setFloatWord(gainWord, 1.0f - std::exp(-1.0f / glideSamples));
}

// Derives only what the mask names. The two smooth words have no branch of their own: they are
// read when the matching time word is in the mask, so write them before it or together with it.
int32_t setAgcCore(const ModuleCall& call, uint32_t mask) {
  if (mask & WordBit(agc::RATIO)) call.setFloatWord(agc::SLOPE, SlopeOfRatio(call.floatWord(agc::RATIO)));
  if (mask & WordBit(agc::ATTACK)) splitTime(call, agc::ATTACK, agc::ATTACK_SMOOTH, agc::LEVEL_ATTACK, agc::GAIN_ATTACK);
  if (mask & WordBit(agc::RELEASE)) {
    splitTime(call, agc::RELEASE, agc::RELEASE_SMOOTH, agc::LEVEL_RELEASE, agc::GAIN_RELEASE);
  }
  return DSP_OK;
}

// ---- 0xBEEF0802 / 0xBEEF0CB4: gated automatic gain control ----------------------------------

namespace gated {
// Settings shared by both.
enum : uint32_t { TARGET, MAX_CUT, MAX_BOOST, RATIO, GATE, SMOOTH_TIME, RECOVERY_ON, RECOVERY_RATE };
// Float.
enum : uint32_t { GLIDE = 8, SLOPE, SAMPLE_COEFF, BLOCK_COEFF, RISE, FALL, TARGET_GAIN, POWER, INVERSE };
// Fixed point.
enum : uint32_t { GAIN_READOUT = 8, SAMPLE_COEFF_Q31, BLOCK_COEFF_Q31, HELD_GAIN, POWER_Q31, INVERSE_Q31, SLOPE_Q31,
                  RISE_FLOAT = 18, FALL_FLOAT, REFERENCE_DB = 23, BOOST_DB, CUT_DB, GATE_DB, RISE_Q31, FALL_Q31,
                  GAIN_Q28 };
}  // namespace gated

// Recovery factors e^k and e^-k, k = N x rate(dB/s) / fs in amplitude nepers; 1.0 with recovery off.
struct Recovery {
  float rise = 1.0f;
  float fall = 1.0f;
};
Recovery recoveryOf(const ModuleCall& call) {
  const float fs = WireRate(call.in(0));
  if (call.intWord(gated::RECOVERY_ON) == 0 || !UsableRate(fs)) return {};
  const float k = float(blockOf(call)) * (call.floatWord(gated::RECOVERY_RATE) / fs) * LN_PER_DB20;
  return {std::exp(k), std::exp(-k)};
}

// Ignores the mask and derives every word again from the settings and the shape of input 0. The
// result depends on nothing else, so repeated calls do no harm, and POWER, TARGET_GAIN and GLIDE
// are left untouched so that a change of settings does not restart the control.
int32_t setGatedAgc(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, gated::SAMPLE_COEFF, 1, call.floatWord(gated::SMOOTH_TIME), call.in(0));
  WriteTimeCoefficient(call, gated::BLOCK_COEFF, blockOf(call), call.floatWord(gated::SMOOTH_TIME), call.in(0));
  call.setFloatWord(gated::SLOPE, SlopeOfRatio(call.floatWord(gated::RATIO)));
  call.setFloatWord(gated::INVERSE, inverseSamples(call));
  const Recovery recovery = recoveryOf(call);
  call.setFloatWord(gated::RISE, recovery.rise);
  call.setFloatWord(gated::FALL, recovery.fall);
  return DSP_OK;
}

// Measures the block, picks a target gain and then glides toward it sample by sample. Three values
// live across blocks: POWER (smoothed mean square), TARGET_GAIN (last target) and GLIDE (the gain
// reached at the end of the block).
bool gatedAgc(const ModuleCall& call) {
  const int32_t n = gainFrames(call);
  const float ms = VecEnergy(call.in(0).floats(), samplesOf(call)) * call.floatWord(gated::INVERSE);
  const float c = call.floatWord(gated::BLOCK_COEFF);
  // The smoothed power is updated while the gate is closed too, so it has already decayed when the
  // signal returns.
  const float power = (1.0f - c) * call.floatWord(gated::POWER) + c * ms;
  call.setFloatWord(gated::POWER, power);
  float target = call.floatWord(gated::TARGET_GAIN);
  // The gate looks at the mean square of this block alone, while the gain below follows the
  // smoothed power. The gate therefore reacts within one block, whatever the smoothing time.
  if (powerLevel(ms) < call.floatWord(gated::GATE)) {
    // No signal: the target drifts back toward unity by the recovery rate.
    if (target == 0.0f) {
      // A target of 0 could never grow by multiplication, so it is first lifted to a tiny value
      // (-120 dB) from which the rise factor can work.
      target = 1e-6f * call.floatWord(gated::RISE);
    } else {
      // Above unity the target shrinks, otherwise it grows. The last step may pass 1.0 by less
      // than one factor, after which the next block turns it back, so it stays within one step of
      // unity.
      target *= target > 1.0f ? call.floatWord(gated::FALL) : call.floatWord(gated::RISE);
    }
  } else {
    // Example: a target of -20 dB, a smoothed level of -30 dB and a slope of 0.5 give g = 5 dB
    // and, if the limits allow it, a linear gain of e^(5 x 0.115) = 1.78. Levels above the target
    // make g negative, a cut.
    float g = (call.floatWord(gated::TARGET) - powerLevel(power)) * call.floatWord(gated::SLOPE);
    // MAX_CUT is given as a positive number of dB and negated here. The lower bound is applied
    // last, so it wins if the two limits ever cross.
    g = std::max(std::min(g, call.floatWord(gated::MAX_BOOST)), -call.floatWord(gated::MAX_CUT));
    target = std::exp(g * LN_PER_DB20);
  }
  call.setFloatWord(gated::TARGET_GAIN, target);
  float glide = call.floatWord(gated::GLIDE);
  // The target changes once per block, so the ramp with its per-sample coefficient is what keeps
  // the gain from stepping at block borders.
  VecRampToTarget(call.out(0).floats(), &glide, n, target, call.floatWord(gated::SAMPLE_COEFF));
  call.setFloatWord(gated::GLIDE, glide);
  return true;
}

// Fixed-point decibel words hold dB / 128, which brings values between -128 and +128 dB into the
// fract32 range of -1 to 1. For example -20 dB becomes -0.15625. Words that are compared or
// subtracted must all use this scale.
constexpr float PER_128 = 1.0f / 128.0f;

// Fixed-point counterpart of setGatedAgc, likewise independent of the mask. The settings stay in
// float and their converted copies go to separate words, so the settings can be read back as they
// were written.
int32_t setGatedAgcFract(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, gated::SAMPLE_COEFF_Q31, 1, call.floatWord(gated::SMOOTH_TIME), call.in(0), true);
  WriteTimeCoefficient(call, gated::BLOCK_COEFF_Q31, blockOf(call), call.floatWord(gated::SMOOTH_TIME), call.in(0),
                       true);
  call.word(gated::INVERSE_Q31) = uint32_t(FloatToFract32(inverseSamples(call)));
  call.word(gated::SLOPE_Q31) = uint32_t(FloatToFract32(SlopeOfRatio(call.floatWord(gated::RATIO))));
  const Recovery recovery = recoveryOf(call);
  call.setFloatWord(gated::RISE_FLOAT, recovery.rise);
  call.setFloatWord(gated::FALL_FLOAT, recovery.fall);
  // A recovery factor is 1.0 or more in one direction, which fract32 cannot hold, so both factors
  // are stored as a quarter: 1.0 becomes 0.25. The kernel that uses them has to count on this
  // scale, so change both sides together.
  call.word(gated::RISE_Q31) = uint32_t(FloatToFract32(recovery.rise * 0.25f));
  call.word(gated::FALL_Q31) = uint32_t(FloatToFract32(recovery.fall * 0.25f));
  call.word(gated::REFERENCE_DB) = uint32_t(FloatToFract32(call.floatWord(gated::TARGET) * PER_128));
  call.word(gated::BOOST_DB) = uint32_t(FloatToFract32(call.floatWord(gated::MAX_BOOST) * PER_128));
  call.word(gated::CUT_DB) = uint32_t(FloatToFract32(call.floatWord(gated::MAX_CUT) * PER_128));
  call.word(gated::GATE_DB) = uint32_t(FloatToFract32(call.floatWord(gated::GATE) * PER_128));
  return DSP_OK;
}

// Power level / 128 of a fract32 mean square (log10 x 10 / 128).
int32_t powerLevelFract(int32_t meanSquare) {
  // 4.656612873e-10 is 2^-31 and turns the word into a fraction of full scale; 0.078125 is 10 /
  // 128. Example: 0x40000000 is 0.5, whose level of -3.01 dB is stored as -0.0235. This is the
  // scale of GATE_DB and REFERENCE_DB, with which the level is used.
  return FloatToFract32(std::log10(float(meanSquare) * 4.656612873e-10f) * 0.078125f);
}

// Takes the same two levels as the float version, the mean square of this block and the smoothed
// one, but hands the gate decision, the limits and the glide to one kernel.
bool gatedAgcFract(const ModuleCall& call) {
  const int32_t n = gainFrames(call);
  const int32_t samples = samplesOf(call);
  const int64_t sum = VecEnergyFract(call.in(0).fracts(), samples);
  // The division is done in 64 bits and clamped before narrowing, so a full-scale block cannot
  // wrap to a negative power. An empty block counts as silence and avoids a division by zero.
  const int32_t mean = samples ? int32_t(std::min<int64_t>(sum / samples, FRACT32_MAX)) : 0;
  const int32_t c = call.intWord(gated::BLOCK_COEFF_Q31);
  // One-pole smoothing: c x mean plus (1 - c) x the old power. The sum is formed in 64 bits
  // because two rounded products may exceed fract32 by a little; saturation then limits it.
  const int32_t power = SaturateFract32(int64_t(Q31Mul(mean, c)) +
                                        Q31Mul(call.intWord(gated::POWER_Q31), Fract32Complement(c)));
  call.word(gated::POWER_Q31) = uint32_t(power);
  // The running gain in Q28, where 0x10000000 is 1.0. The kernel advances it over the n samples
  // and it must be stored back for the next block.
  int32_t state = call.intWord(gated::GAIN_Q28);
  AgcComputeGainFract(call.out(0).fracts(), powerLevelFract(mean), powerLevelFract(power), call.intWord(gated::GATE_DB),
                      call.intWord(gated::REFERENCE_DB), call.intWord(gated::SLOPE_Q31), call.intWord(gated::BOOST_DB),
                      call.intWord(gated::CUT_DB), call.intWord(gated::HELD_GAIN), call.intWord(gated::FALL_Q31),
                      call.intWord(gated::RISE_Q31), &state, call.intWord(gated::SAMPLE_COEFF_Q31), n);
  call.word(gated::GAIN_Q28) = uint32_t(state);
  return true;
}

int32_t getGatedAgcFract(const ModuleCall& call, uint32_t mask) {
  if (mask & WordBit(gated::GAIN_READOUT)) {
    // Dividing by 2^28 turns the Q28 state into a plain float: 0x20000000 reads 2.0. The
    // conversion happens only when the readout is asked for, which keeps it out of the audio path.
    call.setFloatWord(gated::GAIN_READOUT, float(call.intWord(gated::GAIN_Q28)) * (1.0f / 268435456.0f));
  }
  return int32_t(mask);
}

// ---- 0xBEEF0804 / 0xBEEF0882: compressor/expander cores --------------------------------------

namespace compressor {
// The first twelve positions serve both the float and the fixed-point class, but in the
// fixed-point class SLOPE, INVERSE_KNEE, the coefficients and ENVELOPE hold integers. Do not read
// them as floats there.
enum : uint32_t { THRESHOLD, OFFSET, SLOPE, KNEE, RATIO, ATTACK, RELEASE, GAIN, INVERSE_KNEE, ATTACK_COEFF,
                  RELEASE_COEFF, ENVELOPE };
// Fixed point.
enum : uint32_t { GAIN_READOUT = 12, THRESHOLD_DB, KNEE_DB, OFFSET_DB };
}  // namespace compressor

int32_t setCompressor(const ModuleCall& call, uint32_t) {
  call.setFloatWord(compressor::SLOPE, SlopeOfRatio(call.floatWord(compressor::RATIO)));
  const float knee = call.floatWord(compressor::KNEE);
  // A knee of 0 dB would give an infinite reciprocal, so a hard knee is treated in this word as
  // one 0.01 dB wide, 1 / 0.01 = 100.
  call.setFloatWord(compressor::INVERSE_KNEE, knee == 0.0f ? 100.0f : 1.0f / knee);
  WriteTimeCoefficient(call, compressor::ATTACK_COEFF, 1, call.floatWord(compressor::ATTACK), call.in(0));
  WriteTimeCoefficient(call, compressor::RELEASE_COEFF, 1, call.floatWord(compressor::RELEASE), call.in(0));
  return DSP_OK;
}

// The envelope is carried across blocks through its parameter word. GAIN receives the value the
// kernel returns and is not read back here, so it serves as a readout.
bool compressorCore(const ModuleCall& call) {
  const int32_t n = gainFrames(call);
  float envelope = call.floatWord(compressor::ENVELOPE);
  const float gain = DynamicsGainCore(
      call.in(0).floats(), call.out(0).floats(), n, &envelope, call.floatWord(compressor::ATTACK_COEFF),
      call.floatWord(compressor::RELEASE_COEFF), call.floatWord(compressor::THRESHOLD), call.floatWord(compressor::KNEE),
      call.floatWord(compressor::SLOPE), call.floatWord(compressor::INVERSE_KNEE), call.floatWord(compressor::OFFSET));
  call.setFloatWord(compressor::ENVELOPE, envelope);
  call.setFloatWord(compressor::GAIN, gain);
  return true;
}

// This is 100 / 128 = 0.78125 as fract32, the reciprocal the float class uses for a zero knee
// brought to the dB / 128 scale.
constexpr int32_t HARD_KNEE_INVERSE = 0x64000000;  // a 0.01 dB knee

// Slope and time coefficients are derived only when their setting is in the mask; the knee,
// threshold and offset words are cheap conversions and are renewed on every call.
int32_t setCompressorFract(const ModuleCall& call, uint32_t mask) {
  if (mask & WordBit(compressor::RATIO)) {
    call.word(compressor::SLOPE) = uint32_t(FloatToFract32(SlopeOfRatio(call.floatWord(compressor::RATIO))));
  }
  if (mask & WordBit(compressor::ATTACK)) {
    WriteTimeCoefficient(call, compressor::ATTACK_COEFF, 1, call.floatWord(compressor::ATTACK), call.in(0), true);
  }
  if (mask & WordBit(compressor::RELEASE)) {
    WriteTimeCoefficient(call, compressor::RELEASE_COEFF, 1, call.floatWord(compressor::RELEASE), call.in(0), true);
  }
  const float knee = call.floatWord(compressor::KNEE);
  // The knee is divided into 1/128 rather than 1, so that usual widths fit a fract32: a 6 dB knee
  // gives 0.0013. The quotient stays below 1 only for knees wider than 1/128 dB.
  call.word(compressor::INVERSE_KNEE) =
      uint32_t(knee == 0.0f ? HARD_KNEE_INVERSE : FloatToFract32(PER_128 / knee));
  call.word(compressor::THRESHOLD_DB) = uint32_t(FloatToFract32(call.floatWord(compressor::THRESHOLD) * PER_128));
  call.word(compressor::KNEE_DB) = uint32_t(FloatToFract32(knee * PER_128));
  call.word(compressor::OFFSET_DB) = uint32_t(FloatToFract32(call.floatWord(compressor::OFFSET) * PER_128));
  return DSP_OK;
}

bool compressorCoreFract(const ModuleCall& call) {
  const int32_t n = gainFrames(call);
  int32_t envelope = call.intWord(compressor::ENVELOPE);
  int32_t* out = call.out(0).fracts();
  EnvelopeAttackReleaseFract(call.in(0).fracts(), out, &envelope, call.intWord(compressor::ATTACK_COEFF),
                             call.intWord(compressor::RELEASE_COEFF), call.intWord(compressor::THRESHOLD_DB),
                             call.intWord(compressor::SLOPE), call.intWord(compressor::OFFSET_DB),
                             call.intWord(compressor::KNEE_DB), call.intWord(compressor::INVERSE_KNEE), n);
  call.word(compressor::ENVELOPE) = uint32_t(envelope);
  // The output is Q8.24, and multiplying by 128 moves it to fract32: a gain of 0.5 is 0x00800000
  // and reads 0x40000000. Unity and anything above it saturate at the largest fract32. An empty
  // block keeps the previous readout, as there is no last sample to take.
  if (n > 0) call.word(compressor::GAIN_READOUT) = uint32_t(SaturateFract32(int64_t(out[n - 1]) * 128));
  return true;
}

// ---- 0xBEEF0803: noise gate with hysteresis ---------------------------------------------------

namespace noisegate {
// CLOSED is an integer flag among float words. ATTACK and RELEASE time the power detector, while
// GLIDE times the gain itself.
enum : uint32_t { THRESHOLD, HYSTERESIS, ATTACK, RELEASE, GLIDE, CLOSED, CLOSING, OPENING, ATTACK_COEFF,
                  RELEASE_COEFF, GLIDE_COEFF, TARGET, GAIN, POWER, INVERSE };
}

int32_t setNoiseGate(const ModuleCall& call, uint32_t) {
  const float threshold = call.floatWord(noisegate::THRESHOLD);
  const float hysteresis = call.floatWord(noisegate::HYSTERESIS);
  // The limits are stored as linear powers, so the process function compares without a logarithm.
  // Example: a threshold of -40 dB with a hysteresis of 3 dB closes below -43 dB (5.0e-5) and
  // opens above -37 dB (2.0e-4).
  call.setFloatWord(noisegate::CLOSING, std::exp((threshold - hysteresis) * LN_PER_POWER_DB));
  call.setFloatWord(noisegate::OPENING, std::exp((threshold + hysteresis) * LN_PER_POWER_DB));
  // The detector runs once per block, hence N in the two coefficients; the gain glides per sample,
  // hence 1 in the third.
  WriteTimeCoefficient(call, noisegate::ATTACK_COEFF, blockOf(call), call.floatWord(noisegate::ATTACK), call.in(0));
  WriteTimeCoefficient(call, noisegate::RELEASE_COEFF, blockOf(call), call.floatWord(noisegate::RELEASE), call.in(0));
  WriteTimeCoefficient(call, noisegate::GLIDE_COEFF, 1, call.floatWord(noisegate::GLIDE), call.in(0));
  call.setFloatWord(noisegate::INVERSE, inverseSamples(call));
  return DSP_OK;
}

bool noiseGate(const ModuleCall& call) {
  const int32_t n = gainFrames(call);
  const float ms = VecEnergy(call.in(0).floats(), samplesOf(call)) * call.floatWord(noisegate::INVERSE);
  float power = call.floatWord(noisegate::POWER);
  // A block louder than the smoothed power uses the attack coefficient, a quieter or equal one the
  // release coefficient, so opening and closing can have different speeds.
  const float c = ms > power ? call.floatWord(noisegate::ATTACK_COEFF) : call.floatWord(noisegate::RELEASE_COEFF);
  power = c * ms + (1.0f - c) * power;
  call.setFloatWord(noisegate::POWER, power);
  // Between the closing and the opening power the gate keeps its state.
  if (power < call.floatWord(noisegate::CLOSING)) {
    call.setFloatWord(noisegate::TARGET, 0.0f);
    call.word(noisegate::CLOSED) = 1;
  }
  if (power > call.floatWord(noisegate::OPENING)) {
    call.setFloatWord(noisegate::TARGET, 1.0f);
    call.word(noisegate::CLOSED) = 0;
  }
  float* out = call.out(0).floats();
  float gain = call.floatWord(noisegate::GAIN);
  // Filling with ones and then scaling in place leaves the smoothed gain itself in the output. The
  // fill must come first, as the scaling reads the same buffer.
  VecFill(out, 1, n, 1.0f);
  VecScaleSmooth(out, 1, out, 1, call.floatWord(noisegate::TARGET), call.floatWord(noisegate::GLIDE_COEFF), &gain, n);
  call.setFloatWord(noisegate::GAIN, gain);
  return true;
}

// ---- 0xBEEF0CBC: staged envelope --------------------------------------------------------------

namespace staged {
enum : uint32_t { ATTACK, DECAY, SUSTAIN, RELEASE, PEAK, RETRIGGER, RELEASE_REQUEST, ATTACK_COEFF, DECAY_COEFF,
                  RELEASE_COEFF, STAGE };
}

// Only a set of exactly one of the three time words derives its coefficient: creation and value
// accesses keep the coefficients the layout gave.
int32_t setStagedEnvelope(const ModuleCall& call, uint32_t mask) {
  const struct {
    uint32_t time, coefficient;
  } pairs[] = {{staged::ATTACK, staged::ATTACK_COEFF}, {staged::DECAY, staged::DECAY_COEFF},
               {staged::RELEASE, staged::RELEASE_COEFF}};
  for (const auto& pair : pairs) {
    if (mask == WordBit(pair.time)) {
      WriteTimeCoefficient(call, pair.coefficient, 1, call.floatWord(pair.time), call.in(0));
    }
  }
  return DSP_OK;
}

// Runs the stage machine over each interleaved channel. The channels have their own envelope
// values in the private array but share one stage word and one release request.
bool stagedEnvelope(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  float* envelopes = call.array<float>(0, in.channels);
  if (!envelopes) return false;
  if (call.intWord(staged::RETRIGGER) != 0) {
    // The retrigger is a one-shot: it is cleared as it is taken, otherwise each block would start
    // the attack again.
    call.word(staged::RETRIGGER) = 0;
    call.word(staged::STAGE) = ENVELOPE_ATTACK;
  }
  // These initial values matter for a wire without channels, where the loop does not run and the
  // words are written back unchanged.
  int32_t request = call.intWord(staged::RELEASE_REQUEST);
  int32_t stage = call.intWord(staged::STAGE);
  for (uint32_t c = 0; c < in.channels; ++c) {
    // The kernel advances request and stage through pointers, so each channel has to start from
    // the stored values. Otherwise the second channel would begin in the stage where the first one
    // ended. The result of the last channel is what gets stored.
    request = call.intWord(staged::RELEASE_REQUEST);
    stage = call.intWord(staged::STAGE);
    GainEnvelopeStages(in.floats() + c, int32_t(in.channels), out.floats() + c, int32_t(out.channels),
                       call.floatWord(staged::ATTACK_COEFF), call.floatWord(staged::DECAY_COEFF),
                       call.floatWord(staged::SUSTAIN), call.floatWord(staged::RELEASE_COEFF),
                       call.floatWord(staged::PEAK), &request, &stage, &envelopes[c], int32_t(in.blockSize));
  }
  call.word(staged::RELEASE_REQUEST) = uint32_t(request);
  call.word(staged::STAGE) = uint32_t(stage);
  return true;
}

// ---- 0xBEEF0D5E: fader with a done flag -------------------------------------------------------

namespace fader {
enum : uint32_t { DIRECTION, OUT_TIME, IN_TIME, DONE, GAIN, OUT_STEP, IN_STEP, END_GAIN };
}

// The second output is optional and carries the done flag. The audio shapes must match because the
// fade uses one index for both buffers.
int32_t prepareFader(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() < 1 || call.outputs() > 2) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  return in.channels == out.channels && in.blockSize == out.blockSize ? DSP_OK : DSP_OUT_OF_RANGE;
}

int32_t setFader(const ModuleCall& call, uint32_t mask) {
  if (mask & WordBit(fader::DIRECTION)) {
    // Direction 0 fades in toward 1.0, any other value fades out toward 0. The current gain is
    // left as it is, so a change of direction in mid-fade continues from there without a jump;
    // only the done flag is cleared.
    call.setFloatWord(fader::END_GAIN, call.intWord(fader::DIRECTION) == 0 ? 1.0f : 0.0f);
    call.word(fader::DONE) = 0;
  }
  if (mask & WordBit(fader::OUT_TIME)) {
    WriteTimeCoefficient(call, fader::OUT_STEP, 1, call.floatWord(fader::OUT_TIME), call.in(0));
  }
  if (mask & WordBit(fader::IN_TIME)) {
    WriteTimeCoefficient(call, fader::IN_STEP, 1, call.floatWord(fader::IN_TIME), call.in(0));
  }
  return DSP_OK;
}

// Applies a ramp that is linear in gain, adding a constant step per frame. A step coefficient of
// 0.001 takes 1000 frames from 0 to 1.
bool fade(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const bool fadingOut = call.intWord(fader::DIRECTION) != 0;
  const float end = call.floatWord(fader::END_GAIN);
  // Scales the step by the distance between the end points: with an end gain of 0 it is negative,
  // and below, with an end gain of 1, the fade-in step is positive.
  const float outStep = call.floatWord(fader::OUT_STEP) * (end - 1.0f);
  const float inStep = call.floatWord(fader::IN_STEP) * end;
  const float start = call.floatWord(fader::GAIN);
  float g = start;
  for (uint32_t c = 0; c < in.channels; ++c) {
    // Each channel restarts from the gain at the block's start, so all channels get the same ramp.
    // Carrying g on would make later channels run ahead.
    g = start;
    for (uint32_t t = 0; t < in.blockSize; ++t) {
      // The clamp stops the ramp exactly at its end point, which lets the done test below compare
      // against 0 and 1 directly.
      g = fadingOut ? std::max(g + outStep, 0.0f) : std::min(g + inStep, end);
      // Interleaved position, formed in 64 bits so that the product of frame and channel count
      // cannot wrap.
      const uint64_t k = uint64_t(t) * in.channels + c;
      out.floats()[k] = in.floats()[k] * g;
    }
  }
  const bool done = fadingOut ? g <= 0.0f : g >= 1.0f;
  if (done) {
    call.word(fader::DONE) = 1;
    call.setFloatWord(fader::GAIN, fadingOut ? 0.0f : 1.0f);
  } else {
    call.setFloatWord(fader::GAIN, g);
  }
  if (call.outputs() > 1) SetFirstWord(call.out(1), done ? 1u : call.word(fader::DONE));
  return true;
}

// ---- 0xBEEF0850 / 0xBEEF08CC: soft clippers with a gain readout ------------------------------

namespace clipper {
// THRESHOLD is word 0 in both classes; the knee sits in word 1 for float but in word 2 for fixed
// point, where word 1 is the headroom shift.
enum : uint32_t { THRESHOLD, KNEE };  // float
enum : uint32_t { HEADROOM_SHIFT = 1, KNEE_Q31 };  // fixed point
enum : uint32_t { LAST_INPUT, LAST_OUTPUT, READOUT };  // private arrays
}  // namespace clipper

int32_t setSoftClip(const ModuleCall& call, uint32_t) {
  // Converts the threshold from dB to amplitude: -6 dB gives 0.501.
  call.setFloatWord(clipper::KNEE, std::exp(call.floatWord(clipper::THRESHOLD) * LN_PER_DB20));
  return DSP_OK;
}

int32_t setSoftClipFract(const ModuleCall& call, uint32_t) {
  call.word(clipper::KNEE_Q31) = uint32_t(FloatToFract32(std::exp(call.floatWord(clipper::THRESHOLD) * LN_PER_DB20)));
  return DSP_OK;
}

// The last frame of a block (Ch words) into a private array.
bool keepLastFrame(const ModuleCall& call, const WireBuffer& wire, uint32_t privateIndex) {
  uint32_t* last = call.array<uint32_t>(privateIndex, wire.channels);
  if (!last) return false;
  // Copies raw 32-bit words, so it serves float and fixed-point wires alike. The test for an empty
  // block is needed because blockSize - 1 would wrap; the frame kept earlier then stays.
  if (wire.blockSize) VecCopy(wire.data + uint64_t(wire.blockSize - 1) * wire.channels, 1, last, 1, int32_t(wire.channels));
  return true;
}

template <bool Fract>
bool softClip(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  // The input frame is saved before clipping, because a wire pair sharing one buffer would hold
  // only the clipped samples afterwards.
  if (!keepLastFrame(call, in, clipper::LAST_INPUT)) return false;
  if constexpr (Fract) {
    // The headroom shift is a layout setting; beyond 30 the limit would not fit a word.
    const int32_t shift = ClampWord(call.intWord(clipper::HEADROOM_SHIFT), 0, 30);
    // Knee and limit are shifted by the same amount, so the curve keeps its shape at a lower
    // level. A shift of 0 gives the limit 0x7FFFFFFF, a shift of 2 gives 0x1FFFFFFF, a quarter of
    // full scale, and 30 leaves 1.
    VecSoftClipFract(in.fracts(), call.intWord(clipper::KNEE_Q31) >> shift, int32_t((1u << (31 - shift)) - 1),
                     out.fracts(), int32_t(in.words()));
  } else {
    VecSoftClip(in.floats(), out.floats(), int32_t(in.words()), call.floatWord(clipper::KNEE), 1.0f);
  }
  return keepLastFrame(call, out, clipper::LAST_OUTPUT);
}

// Readout per channel: last output / last input. The fixed-point twin divides in float, so that
// the readout is the gain itself rather than 0 or +-1; a last input of 0 reads 1.0 there and
// leaves the float class's readout alone.
template <bool Fract>
int32_t getSoftClip(const ModuleCall& call, uint32_t mask) {
  // The gain is computed when it is read, from the frames softClip kept, so it describes the last
  // frame of the latest block and not an average.
  const uint32_t channels = call.in(0).channels;
  const uint32_t* in = call.array<uint32_t>(clipper::LAST_INPUT, channels);
  const uint32_t* out = call.array<uint32_t>(clipper::LAST_OUTPUT, channels);
  float* readout = call.array<float>(clipper::READOUT, channels);
  if (!in || !out || !readout) return DSP_OUT_OF_RANGE;
  for (uint32_t c = 0; c < channels; ++c) {
    if constexpr (Fract) {
      // Both words are signed and need more digits than a float has, so the quotient is formed in
      // double and rounded once.
      readout[c] = in[c] == 0 ? 1.0f : float(double(int32_t(out[c])) / double(int32_t(in[c])));
    } else {
      const float x = std::bit_cast<float>(in[c]);
      if (x != 0.0f) readout[c] = std::bit_cast<float>(out[c]) / x;
    }
  }
  return int32_t(mask);
}

constexpr ModuleProcessFn FLOAT_UNITY = FILL_BYPASS<FLOAT_ONE_WORD>;

// Each row gives the class number, the count of parameter words and the count of private arrays,
// which must agree with the enums and the prepare function above. The hex mask has bits for words
// that hold floats: 0x7FDF, for example, lacks bit 5, the integer CLOSED flag. Adding a word means
// updating both the count and, for a float, the mask.
constexpr ModuleClass ROWS[] = {
    {0xBEEF0CB3, 15, 0, Guarded<agcCore>, FLOAT_UNITY, GuardedSet<setAgcCore>, prepareGainComputer, 0x7FFF},
    {0xBEEF0802, 17, 0, Guarded<gatedAgc>, FLOAT_UNITY, GuardedSet<setGatedAgc>, prepareGainComputer, 0x1FFBF},
    {0xBEEF0CB4, 30, 0, Guarded<gatedAgcFract>, FILL_BYPASS<Q28_ONE>, GuardedSet<setGatedAgcFract>,
     prepareGainComputer, 0xC01BF, GuardedSet<getGatedAgcFract>},
    {0xBEEF0804, 12, 0, Guarded<compressorCore>, FLOAT_UNITY, GuardedSet<setCompressor>, prepareGainComputer, 0xFFF},
    {0xBEEF0882, 16, 0, Guarded<compressorCoreFract>, FILL_BYPASS<Q824_ONE_WORD>, GuardedSet<setCompressorFract>,
     prepareGainComputer, 0x7B},
    {0xBEEF0803, 15, 0, Guarded<noiseGate>, FLOAT_UNITY, GuardedSet<setNoiseGate>, prepareGainComputer, 0x7FDF},
    {0xBEEF0CBC, 11, 1, Guarded<stagedEnvelope>, FLOAT_UNITY, GuardedSet<setStagedEnvelope>, prepareChannelArrays<1>,
     0x39F},
    {0xBEEF0D5E, 8, 0, Guarded<fade>, GUARDED_GENERIC_BYPASS, GuardedSet<setFader>, prepareFader, 0xF6},
    {0xBEEF0850, 2, 3, Guarded<softClip<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setSoftClip>,
     prepareChannelArrays<3>, 0x3, GuardedSet<getSoftClip<false>>},
    {0xBEEF08CC, 3, 3, Guarded<softClip<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setSoftClipFract>,
     prepareChannelArrays<3>, 0x1, GuardedSet<getSoftClip<true>>},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace dynamics_modules

// The records have static storage, so the returned span stays valid for the life of the program.
std::span<const ClassRecord> DynamicsClasses() { return dynamics_modules::RECORDS; }

}  // namespace velmora::dsp::modules
