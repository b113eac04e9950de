// The level tracker: one activity decision per block from one time-domain channel. The channel
// is high-passed at 500 Hz, its block mean square smoothed at 20 Hz block rate, and the root
// followed by a fast tracker (3 ms attack, 500 ms release) that rides the peaks and a slow one
// (5000 ms attack, 10 ms release) that rides the floor. The decision is 1 when the floor is
// above T1 dB, or when the peaks stand more than T2 dB above the floor.

#include "dsp-runtime/modules/LevelTracker.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace level_tracker_modules {
namespace {

// Record words.
enum : uint32_t {
  T1,
  T2,
  CORNER,
  MINUS_POLE,
  ONE_MINUS_POLE,
  POWER,
  SLOW_ATTACK,
  SLOW_RELEASE,
  FAST_ATTACK,
  FAST_RELEASE,
  SLOW,
  FAST,
  B0,
  B1,
  B2,
  A1,
  A2,
  W1,
  W2,
  UNUSED,
  SAMPLES
};
static_assert(SAMPLES + 1 == LEVEL_TRACKER_WORDS);

// 1 - exp(-1000 / (b t)) for a glide of t ms at block rate b, or 1 when b t < 100.
float trackerCoefficient(float blockRate, float ms) {
  const float bt = blockRate * ms;
  return bt >= 100.0f ? 1.0f - std::exp(-1000.0f / bt) : 1.0f;
}

int32_t blockSamples(const float* record) { return std::bit_cast<int32_t>(record[SAMPLES]); }

template <typename Sample>
int32_t update(float* r, const Sample* samples, int32_t stride, float scale) {
  const int32_t n = blockSamples(r);
  float w1 = r[W1], w2 = r[W2], acc = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float x = float(samples[ptrdiff_t(k) * stride]) * scale;
    const float w = x - r[A1] * w1 - r[A2] * w2;
    const float y = r[B0] * w + r[B1] * w1 + r[B2] * w2;
    w2 = w1;
    w1 = w;
    acc += y * y;
  }
  r[W1] = w1;
  r[W2] = w2;
  r[POWER] = -r[MINUS_POLE] * r[POWER] + r[ONE_MINUS_POLE] * acc / float(n);
  const float root = std::sqrt(r[POWER]);
  const float kf = root > r[FAST] ? r[FAST_ATTACK] : r[FAST_RELEASE];
  r[FAST] = (1.0f - kf) * r[FAST] + kf * root;
  const float ks = root > r[SLOW] ? r[SLOW_ATTACK] : r[SLOW_RELEASE];
  r[SLOW] = (1.0f - ks) * r[SLOW] + ks * root;
  const float slowDb = 20.0f * std::log10(r[SLOW]);
  const float fastDb = 20.0f * std::log10(r[FAST]);
  // Silence makes both -inf and their difference NaN: neither comparison holds.
  return slowDb > r[T1] || fastDb - slowDb > r[T2] ? 1 : 0;
}

}  // namespace
}  // namespace level_tracker_modules

void InitLevelTracker(float* r, int32_t n, float fs) {
  using namespace level_tracker_modules;
  r[SAMPLES] = std::bit_cast<float>(n);
  r[CORNER] = 500.0f;
  const float blockRate = fs / float(n);
  const float c = std::exp(-125.66371f / blockRate);  // a 20 Hz pole at the block rate
  r[MINUS_POLE] = -c;
  r[ONE_MINUS_POLE] = 1.0f - c;
  // The fs/8 Butterworth high-pass moved to 500 Hz by an allpass substitution of z^-1.
  const double omega = double(3141.5928f / fs);
  const float alpha = float(std::sin((0.7853982 - omega) * 0.5) / std::sin((omega + 0.7853982) * 0.5));
  const float h = 1.0f / (1.0f + 0.94280905f * alpha + 0.33333334f * alpha * alpha);
  const float up = (alpha + 1.0f) * (alpha + 1.0f);
  r[B0] = r[B2] = h * 0.5690356f * up;
  r[B1] = -1.1380712f * h * up;
  r[A1] = h * (-0.94280905f * alpha * alpha - 2.0f * alpha - 0.94280905f - 0.6666667f * alpha);
  r[A2] = h * (alpha * alpha + 0.94280905f * alpha + 0.33333334f);
  r[SLOW_ATTACK] = trackerCoefficient(blockRate, 5000.0f);
  r[SLOW_RELEASE] = trackerCoefficient(blockRate, 10.0f);
  r[FAST_ATTACK] = trackerCoefficient(blockRate, 3.0f);
  r[FAST_RELEASE] = trackerCoefficient(blockRate, 500.0f);
  r[POWER] = r[SLOW] = r[FAST] = r[W1] = r[W2] = 0.0f;
}

int32_t UpdateLevelTracker(float* record, const float* samples, int32_t stride) {
  using namespace level_tracker_modules;
  return update(record, samples, stride, 1.0f);
}
int32_t UpdateLevelTracker16(float* record, const int16_t* samples, int32_t stride) {
  using namespace level_tracker_modules;
  return update(record, samples, stride, 1.0f / 32768.0f);
}
int32_t UpdateLevelTrackerFract(float* record, const int32_t* samples, int32_t stride) {
  using namespace level_tracker_modules;
  return update(record, samples, stride, 1.0f / 2147483648.0f);
}

namespace level_tracker_modules {
namespace {

int32_t prepareTracker(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || call.in(0).words() == 0) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, LEVEL_TRACKER_WORDS, PREFER_HEAP_1_3_2); status != DSP_OK) {
    return status;
  }
  InitLevelTracker(call.array<float>(0, LEVEL_TRACKER_WORDS), int32_t(call.in(0).blockSize),
                   call.in(0).wire->sampleRate);
  return DSP_OK;
}

int32_t setThresholds(const ModuleCall& call, uint32_t) {
  float* record = call.array<float>(0, LEVEL_TRACKER_WORDS);
  if (!record) return DSP_OUT_OF_RANGE;
  record[T1] = call.floatWord(0);
  record[T2] = call.floatWord(1);
  return DSP_OK;
}

// Process and bypass alike: channel 0 of the input, the decision into the output's first word.
bool track(const ModuleCall& call) {
  float* record = call.array<float>(0, LEVEL_TRACKER_WORDS);
  if (!record) return false;
  // The record's sample count is host-writable: it never exceeds the frames of the wire.
  const int32_t frames = int32_t(call.in(0).blockSize);
  if (blockSamples(record) <= 0 || blockSamples(record) > frames) record[SAMPLES] = std::bit_cast<float>(frames);
  const int32_t decision = UpdateLevelTracker(record, call.in(0).floats(), int32_t(call.in(0).channels));
  SetFirstWord(call.out(0), uint32_t(decision));
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF4360, 2, 1, Guarded<track>, Guarded<track>, GuardedSet<setThresholds>, prepareTracker, 0x7},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace level_tracker_modules

std::span<const ClassRecord> LevelTrackerClasses() { return level_tracker_modules::RECORDS; }

}  // namespace velmora::dsp::modules
