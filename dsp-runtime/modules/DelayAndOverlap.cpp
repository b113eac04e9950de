// Float classes whose output depends on a signal's past: delay lines whose length follows a
// control signal (linear and four-point Lagrange interpolation), a one-pole low-pass whose corner
// follows a control signal, and the two time-domain stages of a weighted overlap-add filter bank
// (window and fold before a transform, window and overlap-add after the inverse).
//
// Sizes fixed at creation (the longest delay, the history and accumulator lengths) stay what the
// memory was made for: set refuses other values and writes the allocated ones back.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace delay_and_overlap_modules {
namespace {

// ---- Modulated delays -----------------------------------------------------------------------
// Words: 0 longest delay D (frames), 1 offset (frames), 2 frames per control unit, 3 write
// position (state), 4 heap preference of the ring. Private 0: the ring, (D + 1) x Q floats.

constexpr uint32_t WORD_LONGEST = 0, WORD_OFFSET = 1, WORD_DEPTH = 2, WORD_POSITION = 3, WORD_PREFERENCE = 4;
// The Lagrange line reads the four frames b ... b + 3 of the ring.
constexpr uint32_t LAGRANGE_MIN_LONGEST = 3;

enum class Interpolation : uint8_t { Linear, Lagrange };

uint32_t ringFrames(const ModuleCall& call) {
  const uint32_t q = call.in(1).channels;
  return q == 0 ? 0 : uint32_t(call.allocated(0) / q);
}

// The control of frame f: one value for the block when the control wire has a block size of 1.
float controlOf(const WireBuffer& control, uint32_t f) {
  if (control.words() == 0) return 0.0f;
  return control.floats()[control.blockSize == 1 ? 0 : std::min(f, control.words() - 1)];
}

template <Interpolation I>
bool modulatedDelay(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& in = call.in(1);
  const WireBuffer& out = call.out(0);
  const uint32_t q = in.channels, frames = ringFrames(call);
  float* ring = call.array<float>(0, uint64_t(frames) * q);
  if (!ring || frames == 0) return false;
  const uint32_t longest = frames - 1;
  const uint32_t size = frames * q;
  // The position is host-writable: held to a frame start inside the ring.
  uint32_t position = call.word(WORD_POSITION) % size / q * q;
  const float offset = call.floatWord(WORD_OFFSET), depth = call.floatWord(WORD_DEPTH);
  const float highest = I == Interpolation::Linear ? float(longest) : float(longest - 2);
  const auto back = [&](uint32_t delayFrames) { return (position + size - delayFrames % frames * q) % size; };
  for (uint32_t f = 0; f < in.blockSize; ++f) {
    const float wanted = std::fma(controlOf(control, f), depth, offset);
    const float l = wanted > 0.0f ? std::min(wanted, highest) : 0.0f;  // NaN gives 0
    const float* x = in.floats() + uint64_t(f) * q;
    float* y = out.floats() + uint64_t(f) * q;
    std::memcpy(ring + position, x, sizeof(float) * q);  // stored first: a delay of 0 is the input
    if (I == Interpolation::Linear) {
      const uint32_t m = uint32_t(l);
      const float t = l - float(m);
      const uint32_t r = back(m), r2 = back(m + 1);
      for (uint32_t c = 0; c < q; ++c) y[c] = ring[r + c] * (1.0f - t) + t * ring[r2 + c];
    } else {
      const uint32_t b = uint32_t(std::max(std::floor(l) - 1.0f, 0.0f));
      const float t = l - float(b) - 1.0f;
      const float t2 = t * t, t3 = t2 * t;
      const float w[4] = {-t3 * 0.16667f + t2 * 0.5f - t * 0.3333f, t3 * 0.5f - t2 - t * 0.5f + 1.0f,
                          -t3 * 0.5f + t2 * 0.5f + t, (t3 - t) * 0.16667f};
      const uint32_t r[4] = {back(b), back(b + 1), back(b + 2), back(b + 3)};
      for (uint32_t c = 0; c < q; ++c) {
        y[c] = w[0] * ring[r[0] + c] + w[1] * ring[r[1] + c] + w[2] * ring[r[2] + c] + w[3] * ring[r[3] + c];
      }
    }
    position = (position + q) % size;
  }
  call.word(WORD_POSITION) = position;
  return true;
}

int32_t setLongestDelay(const ModuleCall& call, uint32_t) {
  const uint32_t frames = ringFrames(call);
  if (frames == 0 || call.word(WORD_LONGEST) != frames - 1) {
    call.word(WORD_LONGEST) = frames == 0 ? 0 : frames - 1;
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

template <Interpolation I>
int32_t prepareDelay(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(1);
  const WireBuffer& out = call.out(0);
  const int32_t longest = call.intWord(WORD_LONGEST);
  const int32_t least = I == Interpolation::Lagrange ? int32_t(LAGRANGE_MIN_LONGEST) : 0;
  if (in.channels == 0 || out.channels != in.channels || out.blockSize < in.blockSize || longest < least) {
    return DSP_OUT_OF_RANGE;
  }
  const uint32_t preference = call.word(WORD_PREFERENCE) != 0 ? call.word(WORD_PREFERENCE) : PREFER_HEAP_1_3_2;
  return AllocatePrivateArray(call, 0, (uint64_t(longest) + 1) * in.channels, preference);
}

// ---- Modulated low-pass ----------------------------------------------------------------------
// Words: 0 glide time (ms), 1 glide coefficient (derived), 2 current pole (state). Private 0:
// previous input and previous output of each channel.

bool modulatedLowPass(const ModuleCall& call) {
  const WireBuffer& in = call.in(1);
  const WireBuffer& out = call.out(0);
  float* previous = call.array<float>(0, 2 * uint64_t(in.channels));
  if (!previous) return false;
  const float fs = in.wire->sampleRate;
  const float fc = std::min(std::max(std::bit_cast<float>(FirstWord(call.in(0))), fs * 0.00001f), fs * 0.45f);
  const float omega = fc * 6.2831855f / fs;
  const float target = (1.0f - std::sin(omega)) / std::cos(omega);
  const float glide = call.floatWord(1);
  const float start = call.floatWord(2);
  float pole = start;
  for (uint32_t c = 0; c < in.channels; ++c) {
    pole = start;
    float xPrev = previous[2 * c], yPrev = previous[2 * c + 1];
    for (uint32_t f = 0; f < in.blockSize; ++f) {
      pole = pole * (1.0f - glide) + target * glide;
      const float x = in.floats()[uint64_t(f) * in.channels + c];
      const float y = (1.0f - pole) * 0.5f * (x + xPrev) + pole * yPrev;
      out.floats()[uint64_t(f) * in.channels + c] = y;
      xPrev = x;
      yPrev = y;
    }
    previous[2 * c] = xPrev;
    previous[2 * c + 1] = yPrev;
  }
  call.setFloatWord(2, pole);
  return true;
}

int32_t setLowPassGlide(const ModuleCall& call, uint32_t) {
  call.setFloatWord(1, TimeConstantToCoeff(1, call.floatWord(0), call.in(1).wire->sampleRate));
  return DSP_OK;
}

int32_t prepareLowPass(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  if (call.out(0).channels != call.in(1).channels || call.out(0).blockSize < call.in(1).blockSize) {
    return DSP_OUT_OF_RANGE;
  }
  return AllocatePrivateArray(call, 0, 2 * uint64_t(call.in(1).channels), PREFER_HEAP_1_3_2);
}

// ---- Overlap stages -------------------------------------------------------------------------
// Window and fold: words 0 history length W, 1 folds n; private 0 the window (W), private 1 the
// history (W per channel, and a spare word). Window and overlap-add: words 0 accumulator length
// L, 1 repeats n; private 0 the window (L), private 1 the accumulator (L per channel).

constexpr uint32_t WORD_LENGTH = 0, WORD_REPEATS = 1;

uint32_t stageLength(const ModuleCall& call) { return uint32_t(call.allocated(0)); }

// Repeats in use: n x step never beyond the length. A step of no samples has nothing to repeat
// (and a count the host wrote huge must not spin over it).
uint32_t repeatsInUse(const ModuleCall& call, uint32_t step) {
  const int32_t n = call.intWord(WORD_REPEATS);
  if (n <= 0 || step == 0) return 0;
  return std::min(uint32_t(n), stageLength(call) / step);
}

bool windowFold(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t w = stageLength(call), channels = in.channels;
  const float* window = call.array<float>(0, w);
  float* history = call.array<float>(1, uint64_t(w) * channels);
  if (!window || !history) return false;
  const uint32_t n = out.blockSize, folds = repeatsInUse(call, n);
  const uint32_t fresh = std::min(in.blockSize, w);
  for (uint32_t c = 0; c < channels; ++c) {
    float* h = history + uint64_t(c) * w;
    std::memmove(h, h + fresh, sizeof(float) * (w - fresh));
    VecCopy(in.floats() + uint64_t(in.blockSize - fresh) * channels + c, int32_t(channels), h + (w - fresh), 1,
            int32_t(fresh));
    // The sums run a run of frames at a time over contiguous words (so that they vectorise),
    // each frame's in the order of its folds, and then go out to the channel's stride.
    constexpr uint32_t RUN = 256;
    for (uint32_t k0 = 0; k0 < n; k0 += RUN) {
      const uint32_t length = std::min(RUN, n - k0);
      float sums[RUN];
      std::fill_n(sums, length, 0.0f);
      for (uint32_t j = 0; j < folds; ++j) {
        const float* wj = window + j * n + k0;
        const float* hj = h + j * n + k0;
        for (uint32_t k = 0; k < length; ++k) sums[k] += wj[k] * hj[k];
      }
      VecCopy(sums, 1, out.floats() + uint64_t(k0) * channels + c, int32_t(channels), int32_t(length));
    }
  }
  return true;
}

bool overlapAdd(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t l = stageLength(call), channels = in.channels;
  const float* window = call.array<float>(0, l);
  float* acc = call.array<float>(1, uint64_t(l) * channels);
  if (!window || !acc) return false;
  const uint32_t b = in.blockSize, g = out.blockSize, repeats = repeatsInUse(call, b);
  for (uint32_t c = 0; c < channels; ++c) {
    float* a = acc + uint64_t(c) * l;
    // The channel's frames are gathered a run at a time, so that the products vectorise.
    constexpr uint32_t RUN = 256;
    for (uint32_t k0 = 0; k0 < b; k0 += RUN) {
      const uint32_t length = std::min(RUN, b - k0);
      float x[RUN];
      VecCopy(in.floats() + uint64_t(k0) * channels + c, int32_t(channels), x, 1, int32_t(length));
      for (uint32_t j = 0; j < repeats; ++j) {
        float* aj = a + j * b + k0;
        const float* wj = window + j * b + k0;
        for (uint32_t k = 0; k < length; ++k) aj[k] += wj[k] * x[k];
      }
    }
    VecCopy(a, 1, out.floats() + c, int32_t(channels), int32_t(g));
    std::memmove(a, a + g, sizeof(float) * (l - g));
    VecFill(a + (l - g), 1, int32_t(g), 0.0f);
  }
  return true;
}

// The length stays the allocated one; repeats beyond it are held (n x step at most the length).
template <bool Fold>
int32_t setStage(const ModuleCall& call, uint32_t) {
  int32_t status = DSP_OK;
  const uint32_t length = stageLength(call);
  if (call.word(WORD_LENGTH) != length) {
    call.word(WORD_LENGTH) = length;
    status = DSP_OUT_OF_RANGE;
  }
  const uint32_t step = Fold ? call.out(0).blockSize : call.in(0).blockSize;
  const int32_t n = call.intWord(WORD_REPEATS);
  if (n < 0 || (step > 0 && uint64_t(n) * step > length)) {
    call.word(WORD_REPEATS) = n < 0 ? 0 : length / step;
    status = DSP_OUT_OF_RANGE;
  }
  return status;
}

template <bool Fold>
int32_t prepareStage(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || call.in(0).channels != call.out(0).channels) return DSP_OUT_OF_RANGE;
  const int32_t length = call.intWord(WORD_LENGTH), n = call.intWord(WORD_REPEATS);
  const uint32_t step = Fold ? call.out(0).blockSize : call.in(0).blockSize;
  // Overlap-add shifts its accumulator by the output block: that must fit it.
  if (length <= 0 || n < 0 || uint64_t(n) * step > uint64_t(length) ||
      (!Fold && call.out(0).blockSize > uint32_t(length))) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArray(call, 0, uint32_t(length), PREFER_HEAP_1_3_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 1, uint64_t(length) * call.in(0).channels + (Fold ? 1 : 0), PREFER_HEAP_3_2);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0FD7, 5, 1, Guarded<modulatedDelay<Interpolation::Linear>>, Guarded<CopyInput1Body>,
     GuardedSet<setLongestDelay>, prepareDelay<Interpolation::Linear>, 0x26},
    {0xBEEF0FD6, 5, 1, Guarded<modulatedDelay<Interpolation::Lagrange>>, Guarded<CopyInput1Body>,
     GuardedSet<setLongestDelay>, prepareDelay<Interpolation::Lagrange>, 0x26},
    {0xBEEF0D0E, 3, 1, Guarded<modulatedLowPass>, Guarded<CopyInput1Body>, GuardedSet<setLowPassGlide>,
     prepareLowPass, 0xF},
    {0xBEEF0D4B, 3, 2, Guarded<windowFold>, GUARDED_GENERIC_BYPASS, GuardedSet<setStage<true>>, prepareStage<true>,
     0x18},
    {0xBEEF0D1E, 2, 2, Guarded<overlapAdd>, GUARDED_GENERIC_BYPASS, GuardedSet<setStage<false>>, prepareStage<false>,
     0xC},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace delay_and_overlap_modules

std::span<const ClassRecord> DelayAndOverlapClasses() { return delay_and_overlap_modules::RECORDS; }

}  // namespace velmora::dsp::modules
