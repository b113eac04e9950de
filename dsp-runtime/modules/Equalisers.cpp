// Equalisers whose bands are each one designed second-order section.

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SectionSupport.h"

namespace velmora::dsp::modules {

namespace equalisers_modules {
namespace {

using namespace sections;

// ---- 0xBEEF0808: band-list equaliser, bands shared by every channel ------------------------------
// Private arrays 0-3 hold each band's type, frequency, gain and Q; set designs one section per
// band, and the bands run as one cascade on every channel. nB = 0 runs no band.

namespace bandList {
enum : uint32_t { BANDS = 0, TIME = 1, UPDATE = 2, COEFF = 3 };
enum : uint32_t { TYPES = 0, FREQUENCIES = 1, GAINS = 2, QS = 3, TARGETS = 4, IN_FORCE_SECTIONS = 5, STATE = 6 };
}  // namespace bandList

bool bandListEqualiser(const ModuleCall& call) {
  using namespace bandList;
  const Block b = Block::of(call);
  // The count is widened to 64 bits so that the array sizes below are worked out without a 32-bit
  // wrap, which could make a huge count look small.
  const uint64_t bands = call.word(BANDS);
  const float* targets = call.array<float>(TARGETS, SECTION_WORDS * bands);
  float* inForce = call.array<float>(IN_FORCE_SECTIONS, SECTION_WORDS * bands);
  float* state = call.array<float>(STATE, 2 * bands * b.channels);
  if (!targets || !inForce || !state) return false;
  // The cascade reads the in-force sections and never the targets, so a new design reaches the
  // sound only through this glide.
  if (call.word(UPDATE) != 0) glide(inForce, targets, call.floatWord(COEFF), uint32_t(SECTION_WORDS * bands));
  const int32_t n = int32_t(bands), c = b.channels;
  int32_t ch = 0;
  // Channels go four at a time, then the 0 to 3 left over go to runPairs. Each channel owns 2 * n
  // state floats, so with n = 3 bands channel 4 starts at float 24. The offsets must stay the same
  // in all three kernels' calls.
  for (; ch + 4 <= c; ch += 4) {
    BiquadCascade4Ch(b.in + ch, c, b.out + ch, c, inForce, state + 2 * n * ch, n, b.frames);
  }
  runPairs(
      Block{b.in + ch, b.out + ch, c - ch, b.frames},
      [&](int32_t k) { BiquadCascade2Ch(b.in + ch + k, c, b.out + ch + k, c, inForce, state + 2 * n * (ch + k), n,
                                        b.frames); },
      [&](int32_t k) { BiquadCascade(b.in + ch + k, c, b.out + ch + k, c, inForce, state + 2 * n * (ch + k), n,
                                     b.frames); });
  return true;
}

int32_t setBandList(const ModuleCall& call, uint32_t) {
  using namespace bandList;
  // The status is kept and returned at the end; a failing one does not by itself stop the design.
  const int32_t status = checkStages(call, TARGETS, SECTION_WORDS, BANDS);
  const uint64_t bands = call.word(BANDS);
  const int32_t* types = call.array<int32_t>(TYPES, bands);
  const float* frequencies = call.array<float>(FREQUENCIES, bands);
  const float* gains = call.array<float>(GAINS, bands);
  const float* qs = call.array<float>(QS, bands);
  float* targets = call.array<float>(TARGETS, SECTION_WORDS * bands);
  if (!types || !frequencies || !gains || !qs || !targets) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, TIME, COEFF);
  const float rate = WireRate(audioOf(call));
  // Without a usable rate the old sections and the UPDATE word stay as they were.
  if (!UsableRate(rate)) return status;
  // UPDATE is 0 while the sections are rewritten and goes back to 1 after the last one, so a block
  // that sees 0 does not glide toward a half-written set.
  call.word(UPDATE) = 0;
  for (uint64_t i = 0; i < bands; ++i) {
    DesignBiquad(types[i], targets + SECTION_WORDS * i, rate, frequencies[i], gains[i], qs[i]);
  }
  call.word(UPDATE) = 1;
  return status;
}

// The array sizes are listed in the order of the array enum, so the two must change together.
constexpr ModuleClass ROWS[] = {
    {0xBEEF0808, 4, 7, Guarded<bandListEqualiser>, GUARDED_GENERIC_BYPASS, GuardedSet<setBandList>,
     prepareArrays<PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 5, PER_STAGE | 5,
                   PER_STAGE | PER_CHANNEL | 2>, 0xA},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace equalisers_modules

std::span<const ClassRecord> EqualiserClasses() { return equalisers_modules::RECORDS; }

}  // namespace velmora::dsp::modules
