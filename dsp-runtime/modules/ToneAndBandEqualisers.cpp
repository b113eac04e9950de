// Equalisers with several designed bands and bass/treble tone controls, beside the float band
// list of the section family: a band list shared by every channel in fract32 and in coupled form,
// a band list of its own for every channel with host-written custom sections and skipping of flat
// bands, and tone controls (low and high shelf plus a smoothed master gain) in float and fract32.
//
// Band-list words: 0 nB (fixes the arrays at construction), 1 smoothing time (ms), 2 update flag
// (the glide runs only while it is set; set clears it while it writes the targets), 3 glide
// coefficient; private 0-3 the band types, frequencies, gains (dB) and Qs. A band count written
// later beyond the arrays is written back and refuses the blocks until it fits again.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/kernels/FixedBiquadKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SectionSupport.h"

namespace velmora::dsp::modules {

namespace tone_and_band_equalisers_modules {
namespace {

using namespace sections;

namespace bands {
enum : uint32_t { COUNT = 0, TIME = 1, UPDATE = 2, COEFF = 3 };
enum : uint32_t { TYPES = 0, FREQUENCIES = 1, GAINS = 2, QS = 3 };
}  // namespace bands

// The four parameter arrays of `count` bands, checked against the allocation.
struct BandParameters {
  const int32_t* types;
  const float* frequencies;
  const float* gains;
  const float* qs;

  static bool of(const ModuleCall& call, uint64_t count, BandParameters& p) {
    p = {call.array<int32_t>(bands::TYPES, count), call.array<float>(bands::FREQUENCIES, count),
         call.array<float>(bands::GAINS, count), call.array<float>(bands::QS, count)};
    return p.types && p.frequencies && p.gains && p.qs;
  }
  void design(uint64_t k, float* section, float rate) const {
    DesignBiquad(types[k], section, rate, frequencies[k], gains[k], qs[k]);
  }
};

// ---- 0xBEEF08C0: fract32 band list, bands shared ---------------------------------------------
// Words 4 post-shift s, 5 coefficient scale (the host keeps it at 2^-s); private 4 the designed
// float sections, 5 fract32 targets, 6 in force, 7 state (4 words per band and channel).

namespace fractBands {
enum : uint32_t { SHIFT = 4, SCALE = 5 };
enum : uint32_t { DESIGNED = 4, TARGETS = 5, IN_FORCE = 6, STATE = 7 };
}  // namespace fractBands

bool fractBandList(const ModuleCall& call) {
  using namespace fractBands;
  FractBlock b = FractBlock::of(call);
  const uint64_t count = call.word(bands::COUNT), words = SECTION_WORDS * count;
  const int32_t* targets = call.array<int32_t>(TARGETS, words);
  int32_t* inForce = call.array<int32_t>(IN_FORCE, words);
  int32_t* state = call.array<int32_t>(STATE, 4 * count * b.channels);
  if (!targets || !inForce || !state) return false;
  if (call.word(bands::UPDATE) != 0) glideFract(inForce, targets, call.intWord(bands::COEFF), words);
  const int32_t shift = ShiftWord(call.word(SHIFT));
  for (uint64_t j = 0; j < count; ++j) {
    runFract(b, inForce + SECTION_WORDS * j, state + 4 * j * b.channels, shift);
    b.in = b.out;  // later bands work in place
  }
  return true;
}

int32_t setFractBandList(const ModuleCall& call, uint32_t) {
  using namespace fractBands;
  const int32_t status = checkStages(call, TARGETS, SECTION_WORDS, bands::COUNT);
  const uint64_t count = call.word(bands::COUNT), words = SECTION_WORDS * count;
  BandParameters p;
  float* designed = call.array<float>(DESIGNED, words);
  int32_t* targets = call.array<int32_t>(TARGETS, words);
  if (!BandParameters::of(call, count, p) || !designed || !targets) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, bands::TIME, bands::COEFF, true);
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return status;
  for (uint64_t k = 0; k < count; ++k) p.design(k, designed + SECTION_WORDS * k, rate);
  call.word(bands::UPDATE) = 0;
  const float scale = call.floatWord(SCALE);
  for (uint64_t k = 0; k < words; ++k) targets[k] = FloatToFract32(scale * designed[k]);
  call.word(bands::UPDATE) = 1;
  return status;
}

// ---- 0xBEEF0D32: coupled-form band list, bands shared -----------------------------------------
// Private 4 coupled targets, 5 coupled in force, 6 state (2 words per band and channel).

namespace coupledBands {
enum : uint32_t { TARGETS = 4, IN_FORCE = 5, STATE = 6 };
}

bool coupledBandList(const ModuleCall& call) {
  using namespace coupledBands;
  Block b = Block::of(call);
  const uint64_t count = call.word(bands::COUNT), words = SECTION_WORDS * count;
  const float* targets = call.array<float>(TARGETS, words);
  float* inForce = call.array<float>(IN_FORCE, words);
  float* state = call.array<float>(STATE, 2 * count * b.channels);
  if (!targets || !inForce || !state) return false;
  const bool gliding = call.word(bands::UPDATE) != 0;
  const float c = call.floatWord(bands::COEFF);
  for (uint64_t j = 0; j < count; ++j) {
    float* band = inForce + SECTION_WORDS * j;
    if (gliding) glide(band, targets + SECTION_WORDS * j, c, SECTION_WORDS);
    runCoupled(b, band, state + 2 * b.channels * j);
    b.in = b.out;
  }
  return true;
}

int32_t setCoupledBandList(const ModuleCall& call, uint32_t) {
  using namespace coupledBands;
  const int32_t status = checkStages(call, TARGETS, SECTION_WORDS, bands::COUNT);
  const uint64_t count = call.word(bands::COUNT);
  BandParameters p;
  float* targets = call.array<float>(TARGETS, SECTION_WORDS * count);
  if (!BandParameters::of(call, count, p) || !targets) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, bands::TIME, bands::COEFF);
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return status;
  call.word(bands::UPDATE) = 0;
  for (uint64_t k = 0; k < count; ++k) {
    float designed[SECTION_WORDS];
    p.design(k, designed, rate);
    BiquadToCoupledForm(designed, targets + SECTION_WORDS * k);
  }
  call.word(bands::UPDATE) = 1;
  return status;
}

// ---- 0xBEEF0D56: bands per channel, custom sections, flat bands skipped ------------------------
// Every array holds nB entries per channel (channel c's bands from c x nB). Private 4 custom
// sections the host writes, 5 targets, 6 in force, 7 state, 8 identity flags (a byte per band).
// Band types above 20 take their custom section instead of a design.
//
// Bands run in groups of three per channel pair (then singly), and an odd last channel the same
// way. While the update flag is set, a group whose bands are all flat is skipped: it copies its
// source when that is still the input, and takes no state slot, so the groups after it move up
// a slot.

namespace perChannel {
enum : uint32_t { CUSTOM = 4, TARGETS = 5, IN_FORCE = 6, STATE = 7, FLAGS = 8 };
constexpr uint32_t MEMBER_TIME = ModuleInstance::PUBLIC_BASE + bands::TIME;
constexpr uint32_t PARAMETER_MEMBERS = 0xFu << (ModuleInstance::PUBLIC_BASE + 4);  // private 0-3
constexpr uint32_t CUSTOM_MEMBER = 1u << (ModuleInstance::PUBLIC_BASE + 4 + CUSTOM);
constexpr int32_t FIRST_CUSTOM_TYPE = 21, CUSTOM_ON_SECTION_WRITE = 21;
constexpr uint32_t GROUP = 3;
constexpr float IDENTITY[SECTION_WORDS] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
}  // namespace perChannel

uint64_t flagWords(uint64_t bandsTotal) { return (bandsTotal + 3) / 4; }

struct PerChannelArrays {
  const float* custom;
  float* targets;
  float* inForce;
  float* state;
  uint8_t* identity;

  static bool of(const ModuleCall& call, uint64_t total, PerChannelArrays& a) {
    using namespace perChannel;
    a = {call.array<float>(CUSTOM, SECTION_WORDS * total), call.array<float>(TARGETS, SECTION_WORDS * total),
         call.array<float>(IN_FORCE, SECTION_WORDS * total), call.array<float>(STATE, 2 * total),
         reinterpret_cast<uint8_t*>(call.array<uint32_t>(FLAGS, flagWords(total)))};
    return a.custom && a.targets && a.inForce && a.state && a.identity;
  }
};

// One channel pair or a single last channel working through its bands.
struct BandRun {
  const PerChannelArrays& a;
  Block b;              // the channel(s) of this run; in moves to out once a group ran
  uint64_t bandsPerChannel;
  int32_t channel;      // the first channel of the run
  bool gliding;
  float c;
  float*& slot;         // the next free state words, shared by every run of the block

  const float* sections(int32_t ch, uint64_t j) const { return a.inForce + SECTION_WORDS * (ch * bandsPerChannel + j); }
  bool flat(int32_t ch, uint64_t j, uint64_t n) const {
    const uint8_t* flags = a.identity + ch * bandsPerChannel + j;
    return std::all_of(flags, flags + n, [](uint8_t f) { return f != 0; });
  }
  void glideBands(int32_t ch, uint64_t j, uint64_t n) const {
    const uint64_t k = SECTION_WORDS * (ch * bandsPerChannel + j);
    glide(a.inForce + k, a.targets + k, c, uint32_t(SECTION_WORDS * n));
  }
};

void runPerChannelPair(BandRun& r) {
  using perChannel::GROUP;
  const int32_t c0 = r.channel, c1 = r.channel + 1, stride = r.b.channels;
  for (uint64_t j = 0; j < r.bandsPerChannel;) {
    const uint64_t n = j + GROUP <= r.bandsPerChannel ? GROUP : 1;
    if (r.gliding) {
      r.glideBands(c0, j, n);
      r.glideBands(c1, j, n);
    }
    if (r.gliding && r.flat(c0, j, n) && r.flat(c1, j, n)) {
      if (r.b.in != r.b.out) VecCopy2Ch(r.b.in + c0, stride, r.b.out + c0, stride, r.b.frames);
    } else {
      BiquadCascade2ChSeparate(r.b.in + c0, stride, r.b.out + c0, stride, r.sections(c0, j), r.sections(c1, j), r.slot,
                               int32_t(n), r.b.frames);
      r.slot += 4 * n;
    }
    r.b.in = r.b.out;
    j += n;
  }
}

void runPerChannelSingle(BandRun& r) {
  using perChannel::GROUP;
  const int32_t ch = r.channel, stride = r.b.channels;
  for (uint64_t j = 0; j < r.bandsPerChannel;) {
    const uint64_t n = j + GROUP <= r.bandsPerChannel ? GROUP : 1;
    if (r.gliding) r.glideBands(ch, j, n);
    if (r.gliding && r.flat(ch, j, n)) {
      if (r.b.in != r.b.out) VecCopy(r.b.in + ch, stride, r.b.out + ch, stride, r.b.frames);
    } else if (n == GROUP) {
      BiquadCascade(r.b.in + ch, stride, r.b.out + ch, stride, r.sections(ch, j), r.slot, int32_t(n), r.b.frames);
      r.slot += 2 * n;
    } else {
      Biquad(r.b.in + ch, stride, r.b.out + ch, stride, r.sections(ch, j), r.slot, r.b.frames);
      r.slot += 2;
    }
    r.b.in = r.b.out;
    j += n;
  }
}

bool perChannelBands(const ModuleCall& call) {
  const Block b = Block::of(call);
  const uint64_t count = call.word(bands::COUNT);
  PerChannelArrays a;
  if (!PerChannelArrays::of(call, count * b.channels, a)) return false;
  float* slot = a.state;
  const bool gliding = call.word(bands::UPDATE) != 0;
  const float c = call.floatWord(bands::COEFF);
  int32_t ch = 0;
  for (; ch + 2 <= b.channels; ch += 2) {
    BandRun run{a, b, count, ch, gliding, c, slot};
    runPerChannelPair(run);
  }
  if (ch < b.channels) {
    BandRun run{a, b, count, ch, gliding, c, slot};
    runPerChannelSingle(run);
  }
  return true;
}

void markIdentities(const PerChannelArrays& a, uint64_t total) {
  for (uint64_t k = 0; k < total; ++k) {
    const float* t = a.targets + SECTION_WORDS * k;
    a.identity[k] = std::equal(t, t + SECTION_WORDS, perChannel::IDENTITY) ? 1 : 0;
  }
}

int32_t setPerChannelBands(const ModuleCall& call, uint32_t mask) {
  using namespace perChannel;
  const WireBuffer& audio = audioOf(call);
  // The arrays hold nB x C entries: a later nB or channel count beyond them is held back.
  const uint64_t made = call.allocated(TARGETS) / (uint64_t(SECTION_WORDS) * audio.channels);
  int32_t status = DSP_OK;
  if (call.word(bands::COUNT) > made) {
    call.word(bands::COUNT) = uint32_t(made);
    status = DSP_OUT_OF_RANGE;
  }
  const uint64_t total = uint64_t(call.word(bands::COUNT)) * audio.channels;
  BandParameters p;
  PerChannelArrays a;
  if (!BandParameters::of(call, total, p) || !PerChannelArrays::of(call, total, a)) return DSP_OUT_OF_RANGE;
  if (mask & (1u << MEMBER_TIME)) writeGlideCoefficient(call, bands::TIME, bands::COEFF);
  const float rate = WireRate(audio);
  if ((mask & PARAMETER_MEMBERS) && UsableRate(rate)) {
    call.word(bands::UPDATE) = 0;
    for (uint64_t k = 0; k < total; ++k) {
      float* target = a.targets + SECTION_WORDS * k;
      if (p.types[k] >= FIRST_CUSTOM_TYPE) {
        std::copy_n(a.custom + SECTION_WORDS * k, SECTION_WORDS, target);
      } else {
        p.design(k, target, rate);
      }
    }
    markIdentities(a, total);
    call.word(bands::UPDATE) = 1;
  }
  if (mask & CUSTOM_MEMBER) {
    call.word(bands::UPDATE) = 0;
    for (uint64_t k = 0; k < total; ++k) {
      if (p.types[k] == CUSTOM_ON_SECTION_WRITE) {
        std::copy_n(a.custom + SECTION_WORDS * k, SECTION_WORDS, a.targets + SECTION_WORDS * k);
      }
    }
    markIdentities(a, total);
    call.word(bands::UPDATE) = 1;
  }
  return status;
}

int32_t preparePerChannelBands(const ModuleCall& call) {
  if (int32_t status = prepareSameShape(call, NO_CONTROLS); status != DSP_OK) return status;
  const uint64_t total = uint64_t(call.word(bands::COUNT)) * audioOf(call).channels;
  const uint64_t sizes[] = {total, total, total, total, SECTION_WORDS * total, SECTION_WORDS * total,
                            SECTION_WORDS * total, 2 * total, flagWords(total)};
  uint32_t index = 0;
  for (uint64_t words : sizes) {
    const uint32_t preference = index == perChannel::STATE ? PREFER_HEAP_3_2 : ARRAY_PREFERENCE;
    if (int32_t status = AllocatePrivateArray(call, index++, words, preference); status != DSP_OK) return status;
  }
  return DSP_OK;
}

// ---- 0xBEEF0809 / 08D2: bass and treble tone controls --------------------------------------------
// A low shelf at sqrt(fb fm) carrying bass - mid gain and a high shelf at sqrt(fm ft) carrying
// treble - mid, then the mid gain as a smoothed master gain. The master gain's state is one for
// all channels: each channel continues the glide where the one before it ended.

namespace tone {
enum : uint32_t { TIME = 0, BASS_HZ = 1, MID_HZ = 2, TREBLE_HZ = 3, BASS_DB = 4, MID_DB = 5, TREBLE_DB = 6 };
enum : uint32_t { LOW_TARGET = 0, LOW_IN_FORCE = 1, LOW_STATE = 2, HIGH_TARGET = 3, HIGH_IN_FORCE = 4, HIGH_STATE = 5 };
constexpr int32_t LOW_SHELF = 8, HIGH_SHELF = 10;
constexpr float DB_TO_LN = 0.115129255f;  // ln(10) / 20
}  // namespace tone

namespace floatToneWords {
enum : uint32_t { UPDATE = 7, BLOCK_COEFF = 8, GAIN_TARGET = 9, GAIN = 10, SAMPLE_COEFF = 11 };
}
namespace fractToneWords {
enum : uint32_t { HEADROOM = 7, SHIFT = 8, SCALE = 9, UPDATE = 10, BLOCK_COEFF = 11, GAIN_TARGET = 12, GAIN = 13,
                  SAMPLE_COEFF = 14 };
}

// The two shelves of the current words, into low and high.
bool designShelves(const ModuleCall& call, float* low, float* high) {
  using namespace tone;
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return false;
  const float mid = call.floatWord(MID_DB), fm = call.floatWord(MID_HZ);
  DesignBiquad(LOW_SHELF, low, rate, std::sqrt(call.floatWord(BASS_HZ) * fm), call.floatWord(BASS_DB) - mid, 0.0f);
  DesignBiquad(HIGH_SHELF, high, rate, std::sqrt(fm * call.floatWord(TREBLE_HZ)), call.floatWord(TREBLE_DB) - mid,
               0.0f);
  return true;
}

float masterGain(const ModuleCall& call) { return std::exp(call.floatWord(tone::MID_DB) * tone::DB_TO_LN); }

// The shelves' glide once per block and the master gain's glide once per sample, from one time.
void writeToneCoefficients(const ModuleCall& call, uint32_t blockWord, uint32_t sampleWord, bool fract) {
  const WireBuffer& audio = audioOf(call);
  WriteTimeCoefficient(call, blockWord, int32_t(audio.blockSize), call.floatWord(tone::TIME), audio, fract);
  WriteTimeCoefficient(call, sampleWord, 1, call.floatWord(tone::TIME), audio, fract);
}

template <typename T>
struct ToneArrays {
  T *lowTarget, *low, *lowState, *highTarget, *high, *highState;

  static bool of(const ModuleCall& call, uint32_t statePerChannel, ToneArrays& a) {
    using namespace tone;
    const uint64_t state = uint64_t(statePerChannel) * audioOf(call).channels;
    a = {call.array<T>(LOW_TARGET, SECTION_WORDS), call.array<T>(LOW_IN_FORCE, SECTION_WORDS),
         call.array<T>(LOW_STATE, state),         call.array<T>(HIGH_TARGET, SECTION_WORDS),
         call.array<T>(HIGH_IN_FORCE, SECTION_WORDS), call.array<T>(HIGH_STATE, state)};
    return a.lowTarget && a.low && a.lowState && a.highTarget && a.high && a.highState;
  }
};

int32_t setFloatTone(const ModuleCall& call, uint32_t) {
  using namespace floatToneWords;
  ToneArrays<float> a;
  if (!ToneArrays<float>::of(call, 2, a)) return DSP_OUT_OF_RANGE;
  call.word(UPDATE) = 0;
  if (!designShelves(call, a.lowTarget, a.highTarget)) return DSP_OK;
  call.word(UPDATE) = 1;
  writeToneCoefficients(call, BLOCK_COEFF, SAMPLE_COEFF, false);
  call.setFloatWord(GAIN_TARGET, masterGain(call));
  return DSP_OK;
}

bool floatTone(const ModuleCall& call) {
  using namespace floatToneWords;
  const Block b = Block::of(call);
  ToneArrays<float> a;
  if (!ToneArrays<float>::of(call, 2, a)) return false;
  if (call.word(UPDATE) != 0) {
    const float c = call.floatWord(BLOCK_COEFF);
    glide(a.low, a.lowTarget, c, SECTION_WORDS);
    glide(a.high, a.highTarget, c, SECTION_WORDS);
  }
  float gain = call.floatWord(GAIN);
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    Biquad(b.in + ch, b.channels, b.out + ch, b.channels, a.low, a.lowState + 2 * ch, b.frames);
    Biquad(b.out + ch, b.channels, b.out + ch, b.channels, a.high, a.highState + 2 * ch, b.frames);
    VecScaleSmooth(b.out + ch, b.channels, b.out + ch, b.channels, call.floatWord(GAIN_TARGET),
                   call.floatWord(SAMPLE_COEFF), &gain, b.frames);
  }
  call.setFloatWord(GAIN, gain);
  return true;
}

// The headroom shift h moves the whole block down before the shelves and back up (saturating)
// after them; it is held to what a 32-bit word can shift.
constexpr int32_t MAX_HEADROOM = 31;

int32_t setFractTone(const ModuleCall& call, uint32_t) {
  using namespace fractToneWords;
  ToneArrays<int32_t> a;
  if (!ToneArrays<int32_t>::of(call, 4, a)) return DSP_OUT_OF_RANGE;
  float low[SECTION_WORDS], high[SECTION_WORDS];
  call.word(UPDATE) = 0;
  if (!designShelves(call, low, high)) return DSP_OK;
  const float scale = call.floatWord(SCALE);
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) {
    a.lowTarget[k] = FloatToFract32(scale * low[k]);
    a.highTarget[k] = FloatToFract32(scale * high[k]);
  }
  call.word(UPDATE) = 1;
  writeToneCoefficients(call, BLOCK_COEFF, SAMPLE_COEFF, true);
  call.word(GAIN_TARGET) = uint32_t(FloatToFract32(masterGain(call) * scale));
  return DSP_OK;
}

bool fractTone(const ModuleCall& call) {
  using namespace fractToneWords;
  const FractBlock b = FractBlock::of(call);
  ToneArrays<int32_t> a;
  if (!ToneArrays<int32_t>::of(call, 4, a)) return false;
  if (call.word(UPDATE) != 0) {
    const int32_t c = call.intWord(BLOCK_COEFF);
    glideFract(a.low, a.lowTarget, c);
    glideFract(a.high, a.highTarget, c);
  }
  const int32_t words = b.channels * b.frames;
  const int32_t headroom = ClampWord(call.intWord(HEADROOM), 0, MAX_HEADROOM);
  const int16_t shift = ShiftWord(call.word(SHIFT));
  VecShiftFract(b.in, 1, b.out, 1, -headroom, words);
  int32_t gain = call.intWord(GAIN);
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadFract(b.out + ch, b.channels, b.out + ch, b.channels, a.low, a.lowState + 4 * ch, shift, b.frames);
    BiquadFract(b.out + ch, b.channels, b.out + ch, b.channels, a.high, a.highState + 4 * ch, shift, b.frames);
    VecScaleSmoothFract(b.out + ch, b.channels, b.out + ch, b.channels, &gain, call.intWord(GAIN_TARGET), shift,
                        call.intWord(SAMPLE_COEFF), b.frames);
  }
  call.word(GAIN) = uint32_t(gain);
  VecShiftFract(b.out, 1, b.out, 1, headroom, words);
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF08C0, 6, 8, Guarded<fractBandList>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractBandList>,
     prepareArrays<PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 5, PER_STAGE | 5,
                   PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 4>, 0x22},
    {0xBEEF0D32, 4, 7, Guarded<coupledBandList>, GUARDED_GENERIC_BYPASS, GuardedSet<setCoupledBandList>,
     prepareArrays<PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 5, PER_STAGE | 5,
                   PER_STAGE | PER_CHANNEL | 2>, 0xA},
    {0xBEEF0D56, 4, 9, Guarded<perChannelBands>, GUARDED_GENERIC_BYPASS, GuardedSet<setPerChannelBands>,
     preparePerChannelBands, 0xA},
    {0xBEEF0809, 12, 6, Guarded<floatTone>, GUARDED_GENERIC_BYPASS, GuardedSet<setFloatTone>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 2, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 2>,
     0xF7F},
    {0xBEEF08D2, 15, 6, Guarded<fractTone>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractTone>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 4, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 4>,
     0x27F},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace tone_and_band_equalisers_modules

std::span<const ClassRecord> ToneAndBandEqualiserClasses() { return tone_and_band_equalisers_modules::RECORDS; }

}  // namespace velmora::dsp::modules
