// SNR estimation from per-frame log energies: two exponential smoothers (speech and
// background), a history decimated to one slot per step, and the SNR of a past stretch.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_snr.h"

namespace {

// Tracks signal and noise power frame by frame and answers SNR questions about a recent stretch of
// frames. snrCreate sets defaults and lets snrConfigure turn times into frame counts and allocate
// the ring histories. snrUpdateFilters must then be called for each frame; it converts the energy
// to power, updates two smoothers and writes one slot per step. snrCompute takes the noise from
// the fast smoother shortly before the stretch and the signal from the slow smoother (mode 0) or
// the raw powers (mode 1). Its results stay in the estimator for snrGetValue.
constexpr int kTableSize = 128;
constexpr float kTableTop = 126.0f;     // dB; louder input is taken as this
constexpr float kMinPower = 0.001f;      // below this a power counts as nothing
constexpr float kLnUnitsToDb = 0.004241157f;  // 10 / ln(10) / 1024

enum Code { kOk = 0, kNoEstimator = -1, kBadPeriod = -2, kBelow = -3, kAbove = -4,
            kBadFeatureType = -5, kNotSettable = -6, kNotInHistory = -7, kOnlyType3 = -8 };

// Halves go up, so 4.5 becomes 5.
float roundToInt(float v) { return std::floor(v + 0.5f); }

}  // namespace

struct SnrEstimator {
  int mode;
  int featureType;
  float periodMs;
  float slowMs = 500, fastMs = 150;
  // Reported for the SNR and both dB levels whenever no result can be computed.
  float defaultSnr = 1024.0f;
  float floor = 10.0f;
  // The lead is how far before the stretch the search for a noise level begins.
  float leadMs = 90, stepMs = 45, historyMs = 3150;
  float type3Offset = 0;
  int slowFrames = 0, fastFrames = 0, leadFrames = 0, stepFrames = 1;
  // The write index names the slot written last, so zero steps back is the newest one.
  int historyLength = 0, writeIndex = 0;
  float slowLevel = 0, fastLevel = 0;
  float* slowHistory = nullptr;   // mode 0
  float* fastHistory = nullptr;
  float* powerHistory = nullptr;  // mode 1
  float table[kTableSize];
  float snrDb = 0, noiseLevel = 0, signalDb = 0, noiseDb = 0, spread = 0;
};

namespace {

void freeHistories(SnrEstimator* s) {
  memFree(s->slowHistory);
  memFree(s->fastHistory);
  memFree(s->powerHistory);
  s->slowHistory = s->fastHistory = s->powerHistory = nullptr;
}

float* zeroed(int count) {
  auto* block = static_cast<float*>(memAlloc(static_cast<size_t>(count) * sizeof(float)));
  if (block != nullptr) std::memset(block, 0, static_cast<size_t>(count) * sizeof(float));
  return block;
}

void defaultResults(SnrEstimator* s) {
  // A noise level of -1 marks the absence of a result, since a real one is a power.
  s->snrDb = s->signalDb = s->noiseDb = s->defaultSnr;
  s->noiseLevel = -1;
  s->spread = s->floor;
}

float toDb(const SnrEstimator* s, float x) {
  switch (s->featureType) {
    // Input up to 27 * 280 counts as silence. Above that the scale is linear: 14000 gives 50 * 1.6
    // - 41 = 39 dB.
    case 0: return x / 280.0f > 27.0f ? x / 280.0f * 1.6f - 41.0f : 0.0f;
    // Natural logarithms with 10 fraction bits: 7074 gives about 30 dB.
    case 1: return x * kLnUnitsToDb;
    case 2: return x / 256.0f;
    // Only type 3 gets here from snrUpdateFilters, which rejects types outside 0 .. 3.
    default: return (x + s->type3Offset) * kLnUnitsToDb;
  }
}

// The slot `steps` steps back from the write index.
int slotBack(const SnrEstimator* s, int steps) {
  int slot = (s->writeIndex - steps) % s->historyLength;
  // The remainder keeps the sign of a negative dividend: write index 2, 5 steps back in 63 slots
  // gives -3, which wraps to 60.
  return slot < 0 ? slot + s->historyLength : slot;
}

float db(float power) { return 10.0f * std::log10(power); }

// The SNR and signal level of signal power v over noise n.
void finish(SnrEstimator* s, float v, float n) {
  // The noise may equal or exceed the signal, leaving nothing to take a logarithm of. The minimum
  // power then stands in, and -30 dB is its level.
  if (v > kMinPower) {
    s->snrDb = db(v / n);
    s->signalDb = db(v);
  } else {
    s->snrDb = db(kMinPower / n);
    s->signalDb = -30.0f;
  }
  s->noiseLevel = n;
  s->noiseDb = db(n);
}

// Mode 1: mean power and spread of the frame levels from `startBack` steps back up to the
// slot before `endSlot`.
int spreadOver(SnrEstimator* s, int startBack, int endSlot, float noise) {
  if (startBack < 0 || startBack >= s->historyLength) return kNotInHistory;
  int slot = slotBack(s, startBack);
  // Equal slots mean an empty range; without this test the loop would only be skipped and the
  // count stay 0.
  if (slot == endSlot) return kNotInHistory;
  double count = 0, sum = 0, squares = 0, power = 0;
  for (; slot != endSlot; slot = (slot + 1) % s->historyLength) {
    const float p = s->powerHistory[slot];
    // Slots never written hold 0 and are skipped along with silent frames.
    if (p <= kMinPower) continue;
    const double d = db(p);
    count += 1;
    sum += d;
    // The spread is the sample standard deviation in dB. Levels of 20 and 30 dB give 1300 - 2500 /
    // 2 = 50 and so about 7.07. Rounding can push the difference slightly below zero, which fmax
    // catches.
    squares += d * d;
    power += p;
  }
  if (count == 0) return kNotInHistory;
  // One frame has no spread of its own: the floor stands for it.
  s->spread = count > 1 ? static_cast<float>(std::sqrt(std::fmax(
                              0.0, (squares - sum * sum / count) / (count - 1))))
                        : s->floor;
  // The average is formed from powers, not from dB values, so that the noise power can be
  // subtracted.
  finish(s, static_cast<float>(power / count) - noise, noise);
  return kOk;
}

}  // namespace

extern "C" {

int snrConfigure(SnrEstimator* s) {
  if (s == nullptr) return kNoEstimator;
  // Written as a negation so that a NaN period is refused too.
  if (!(s->periodMs > 0)) return kBadPeriod;
  // Smoother lengths are cut down while lead and step are rounded: at a 20 ms period, 150 ms gives
  // 7 frames, but 90 ms gives 5.
  s->slowFrames = static_cast<int>(s->slowMs / s->periodMs);
  s->fastFrames = static_cast<int>(s->fastMs / s->periodMs);
  s->leadFrames = static_cast<int>(roundToInt(s->leadMs / s->periodMs));
  s->stepFrames = static_cast<int>(roundToInt(s->stepMs / s->periodMs));
  if (s->stepFrames < 1) s->stepFrames = 1;
  // With a 10 ms period the defaults give 315 frames at 5 per slot, or 63 slots.
  s->historyLength = static_cast<int>(roundToInt(s->historyMs / s->periodMs)) / s->stepFrames;
  if (s->historyLength < 1) s->historyLength = 1;  // a history shorter than a step keeps one
  s->writeIndex = 0;
  defaultResults(s);
  s->slowLevel = s->fastLevel = 0;
  // The old blocks have the old length, so they are replaced and all past levels are lost.
  freeHistories(s);
  s->fastHistory = zeroed(s->historyLength);
  s->slowHistory = s->mode == 0 ? zeroed(s->historyLength) : nullptr;
  s->powerHistory = s->mode == 1 ? zeroed(s->historyLength) : nullptr;
  return kOk;
}

SnrEstimator* snrCreate(int featureType, int mode, float framePeriodMs) {
  auto* s = static_cast<SnrEstimator*>(memAlloc(sizeof(SnrEstimator)));
  if (s == nullptr) return nullptr;
  // The memory is raw, and constructing in place gives the members their default values before
  // snrConfigure reads them.
  new (s) SnrEstimator{};
  s->mode = mode;
  s->featureType = featureType;
  s->periodMs = framePeriodMs;
  for (int i = 0; i < kTableSize; ++i) s->table[i] = std::pow(10.0f, static_cast<float>(i) / 10.0f);
  if (int rc = snrConfigure(s); rc != kOk) {
    std::printf("Error: %d\n", rc);
    snrFree(s);
    return nullptr;
  }
  return s;
}

int snrSetParam(SnrEstimator* s, int parameter, float value, float* suggestion) {
  if (s == nullptr) return kNoEstimator;
  if (!(s->periodMs > 0)) return kBadPeriod;
  struct Range {
    float low, high;
  };
  // On a value out of range the nearest limit is offered through the suggestion.
  auto bounded = [&](Range r) {
    if (value < r.low) {
      if (suggestion != nullptr) *suggestion = r.low;
      return kBelow;
    }
    if (value > r.high) {
      if (suggestion != nullptr) *suggestion = r.high;
      return kAbove;
    }
    return kOk;
  };
  int rc = kOk;
  switch (parameter) {
    case SNR_PARAM_MODE:
      if ((rc = bounded({0, 1})) == kOk && s->mode != static_cast<int>(value)) {
        s->mode = static_cast<int>(value);
        return snrConfigure(s);  // the other mode keeps other histories
      }
      return rc;
    case SNR_PARAM_FEATURE_TYPE:
      if ((rc = bounded({0, 3})) == kOk) s->featureType = static_cast<int>(value);
      return rc;
    case SNR_PARAM_SLOW_MS:
      if ((rc = bounded({0, 5000})) == kOk) {
        s->slowMs = value;
        // Only the frame count changes; levels and histories carry on.
        s->slowFrames = static_cast<int>(value / s->periodMs);
      }
      return rc;
    case SNR_PARAM_FAST_MS:
      if ((rc = bounded({0, 5000})) == kOk) {
        s->fastMs = value;
        s->fastFrames = static_cast<int>(value / s->periodMs);
      }
      return rc;
    case SNR_PARAM_DEFAULT_SNR:
      if ((rc = bounded({-5000, 5000})) == kOk) s->defaultSnr = value;
      return rc;
    case SNR_PARAM_LEAD_MS:
      if ((rc = bounded({0, s->historyMs})) == kOk) {
        s->leadMs = value;
        s->leadFrames = static_cast<int>(roundToInt(value / s->periodMs));
      }
      return rc;
    case SNR_PARAM_STEP_MS:
      if (bounded({s->periodMs, 500}) == kOk) s->stepMs = value;
      return snrConfigure(s);
    case SNR_PARAM_HISTORY_MS:
      if (bounded({s->periodMs, 20000}) == kOk) s->historyMs = value;
      return snrConfigure(s);
    case SNR_PARAM_FLOOR:
      if ((rc = bounded({0, 100})) == kOk) s->floor = value;
      return rc;
    case SNR_PARAM_TYPE3_OFFSET:
      // Other feature types ignore the offset, so for them only the neutral 0 is accepted.
      if (s->featureType != 3) return value == 0 ? kOk : kOnlyType3;
      if ((rc = bounded({0, 32767})) == kOk) s->type3Offset = value;
      return rc;
    case SNR_PARAM_PERIOD_MS:
      return kNotSettable;
    default:
      return kOk;
  }
}

float snrDbToPower(const SnrEstimator* s, float x) {
  // The cap keeps the table[i + 1] read below within the 128 entries.
  if (x > kTableTop) return s->table[126];
  if (x > 0) {
    const int i = static_cast<int>(x);
    // Linear between whole dB: 10.5 dB gives about 11.29, against an exact 11.22.
    const float p = s->table[i] + (x - static_cast<float>(i)) * (s->table[i + 1] - s->table[i]);
    return p < 0.1f ? 0.1f : p;
  }
  return std::pow(10.0f, x / 10.0f);
}

int snrUpdateFilters(SnrEstimator* s, int frame, float logEnergy) {
  if (s == nullptr) return kNoEstimator;
  if (s->featureType < 0 || s->featureType > 3) {
    std::printf("Error: SNR update filters has unknown feature type\n");
    return kBadFeatureType;
  }
  const float x = toDb(s, logEnergy);
  const float p = s->featureType == 0 && x == 0.0f ? 1.0f : snrDbToPower(s, x);
  const float ns = static_cast<float>(frame < s->slowFrames ? frame : s->slowFrames);
  const float nf = static_cast<float>(frame < s->fastFrames ? frame : s->fastFrames);
  // The weight of the past grows with the frame number, so frame 0 sets the level outright and the
  // first frames form a plain mean. At 50 frames it settles at 50/51 and the mean turns
  // exponential. Frames must therefore be numbered from 0.
  const float as = ns / (ns + 1), af = nf / (nf + 1);
  s->slowLevel = (1 - as) * p + as * s->slowLevel;
  s->fastLevel = (1 - af) * p + af * s->fastLevel;
  if (frame % s->stepFrames == 0) {
    // The index moves before the write, which keeps it on the newest slot.
    s->writeIndex = (s->writeIndex + 1) % s->historyLength;
    s->fastHistory[s->writeIndex] = s->fastLevel;
    if (s->mode == 0) s->slowHistory[s->writeIndex] = s->slowLevel;
    if (s->mode == 1) s->powerHistory[s->writeIndex] = p;
  }
  return kOk;
}

int snrCompute(SnrEstimator* s, int current, int first, int last, float* snrDb) {
  if (s == nullptr) return kNoEstimator;
  // Setting the defaults first means that each early return below leaves them in place.
  defaultResults(s);
  if (snrDb != nullptr) *snrDb = s->snrDb;
  const int step = s->stepFrames, length = s->historyLength;
  // Frame distances become slot distances: with 5 frames per slot, current = 200 and last = 190
  // give 2.
  const int endBack = (current - last) / step;
  if (current < last || endBack >= length) return kNotInHistory;
  const int endSlot = slotBack(s, endBack);
  // The start lies earlier by the lead: with a lead of 9 and first = 150, it is 59 / 5 = 11 slots
  // back.
  int startBack = (s->leadFrames + current - first) / step;
  if (current + s->leadFrames < first || startBack - s->leadFrames / step > length) {
    return kNotInHistory;
  }
  // A start that is too old by no more than about the lead is moved to the oldest slot instead of
  // failing.
  if (startBack > length - 1) startBack = length - 1;  // the oldest slot
  float noise = 0;
  for (int slot = slotBack(s, startBack);; slot = (slot + 1) % length) {
    if (slot == endSlot) return kNotInHistory;
    // Zero marks a slot not yet written, so the search moves on towards newer ones and gives up at
    // the end of the stretch.
    if (s->fastHistory[slot] != 0) {
      noise = s->fastHistory[slot];
      break;
    }
  }
  if (s->mode == 0) {
    // In this mode one smoothed value at the end of the stretch represents the signal, and the
    // spread stays at the floor.
    const float slow = s->slowHistory[endSlot];
    if (slow == 0) return kNotInHistory;
    finish(s, slow - noise, noise);
  } else if (int rc = spreadOver(s, (current - first) / step, endSlot, noise); rc != kOk) {
    defaultResults(s);
    return rc;
  }
  if (snrDb != nullptr) *snrDb = s->snrDb;
  return kOk;
}

int snrGetValue(SnrEstimator* s, int what, float* value) {
  if (s == nullptr || value == nullptr) return kNoEstimator;
  switch (what) {
    case SNR_VALUE_SNR_DB: *value = s->snrDb; break;
    case SNR_VALUE_SIGNAL_DB: *value = s->signalDb; break;
    case SNR_VALUE_NOISE_DB: *value = s->noiseDb; break;
    case SNR_VALUE_NOISE_LEVEL: *value = s->noiseLevel; break;
    case SNR_VALUE_SPREAD: *value = s->spread; break;
    // An unknown selector leaves the caller's value untouched and still returns kOk.
    default: break;
  }
  return kOk;
}

void snrFree(SnrEstimator* s) {
  if (s == nullptr) return;
  freeHistories(s);
  // Matches the construction in place: the destructor is called by hand, then the block goes back
  // to its allocator.
  s->~SnrEstimator();
  memFree(s);
}

}  // extern "C"
