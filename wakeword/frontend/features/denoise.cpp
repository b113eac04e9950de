// The spectral denoiser: MCRA noise estimate, decision-directed gains, gain smoothing in
// noise-only frames, the low-band cut and the energy gate.

#include <algorithm>
#include <cmath>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_denoise.h"

// Reduces noise in spectrum frames, in place and one frame at a time. denoiseFrame first lets
// learnNoise update the per-bin noise estimate, then applyGains turns it into gains and scales the
// frame. The two feed each other across frames: learning uses the gains of the frame before, and
// the gains use the cleaned spectrum of the frame before, so frames must come in time order.
// denoiseGate keeps separate level trackers and only reads the spectrum.
struct Denoiser {
  DenoiseParams params;
  int frameLength = 0;
  int frameShift = 0;
  int fftSize = 0;
  // Number of learnt frames between restarts of the minimum search; at least 1, as learnNoise
  // divides by it.
  int mcraFrames = 1;
  int64_t frame = 0;  // frames learnt
  float minGain = 0, minZeta = 0, alpha = 0;
  // One value per bin, resized together by resize().
  std::vector<float> noise, clean, gain, smoothed, minimum, runningMinimum;
  std::vector<float> window;  // Hamming, kept for the frame length; the element does not use it
  int lowBins = 0;
  bool lowBand = false;
  // The gate.
  int64_t gateFrames = 0;
  float floor = 0, peak = 0, maximum = 0, level = 0, minPeak = 0;
  int warmUp = 0;
};

namespace {

constexpr float kMaxGain = 1.0f;
constexpr float kMaxZeta = 1000.0f;
constexpr float kLowBandGain = 0.01f;
constexpr double kLowBandHz = 425.0;
constexpr double kGateLowHz = 75.0;

int samplesOf(double ms, int rate) { return static_cast<int>(std::lround(rate * ms / 1000.0)); }

// Changing the size forgets what was learnt: frame 0 makes the next learnt frame the new starting
// estimate.
void resize(Denoiser* d, int bins) {
  d->fftSize = 2 * (bins - 1);
  for (std::vector<float>* v : {&d->noise, &d->clean, &d->smoothed, &d->minimum, &d->runningMinimum}) {
    v->assign(static_cast<size_t>(bins), 0.0f);
  }
  d->gain.assign(static_cast<size_t>(bins), 1.0f);
  // At 16000 Hz with 257 bins this is 425 / 8000 * 257, rounded to 14.
  d->lowBins = static_cast<int>(std::lround(kLowBandHz / (d->params.rate / 2.0) * bins));
  d->lowBins = std::clamp(d->lowBins, 0, bins);
  d->frame = 0;
}

// The estimate follows the input where power stays near its recent minimum and is held where it
// rises well above it. After the first frame only bins below half are updated, so the last bin
// keeps its first value.
void learnNoise(Denoiser* d, const float* p, int bins) {
  const int half = d->fftSize / 2;
  if (d->frame == 0) {
    for (int i = 0; i < bins; ++i) d->smoothed[i] = d->minimum[i] = d->runningMinimum[i] = d->noise[i] = p[i];
    d->frame = 1;
    return;
  }
  if (d->params.asrMode == 0) {
    double low = 0, wide = 0;
    for (int i = 1; i < d->lowBins; ++i) low += p[i];
    for (int i = 1; i < bins / 4; ++i) wide += p[i];
    // The low band counts as dominant when it holds over 90 percent of the lowest quarter of the
    // spectrum; bin 0 is left out of both sums.
    d->lowBand = low > 0.9 * wide;
  }
  const int64_t k = d->frame;
  // Early frames weigh more so the estimate settles quickly; 1/50 meets the fixed 0.02 without a
  // jump.
  const float a = k <= 50 ? 1.0f / static_cast<float>(k) : 0.02f;
  const float b = 1.0f - a;
  const bool restart = k % d->mcraFrames == 0;
  for (int i = 0; i < half; ++i) {
    float& s = d->smoothed[i];
    // Uses the gain and noise left by the previous frame, so it must come before noise[i] is
    // updated below.
    s = 0.6f * s + 0.4f * (0.8f * p[i] * d->gain[i] + 0.2f * std::max(p[i] - d->noise[i], 0.0f));
    if (!restart) {
      d->minimum[i] = std::min(d->minimum[i], s);
      d->runningMinimum[i] = std::min(d->runningMinimum[i], s);
    } else {
      // The running minimum covers just the frames since the last restart. Handing it over here
      // lets old, lower minima expire, so the estimate can follow noise that grows louder.
      d->minimum[i] = std::min(d->runningMinimum[i], s);
      d->runningMinimum[i] = s;
    }
    // A bin without smoothed power has nothing to say about speech: keep the estimate's weight.
    const float ratio = s > 0 ? d->minimum[i] / s : 1.0f;
    // With a = 0.02, a ratio of 1 gives l = 0.98 and the bin learns; a ratio of 0.1 gives 0.998
    // and the estimate barely moves.
    const float l = b + (1.0f - ratio) * a;
    d->noise[i] = (1.0f - l) * p[i] + l * d->noise[i];
  }
  ++d->frame;
}

// Estimates the signal-to-noise ratio twice per bin: first from the previous cleaned frame, then
// from the clean power that first result implies for this frame.
void applyGains(Denoiser* d, float* p, int bins) {
  const int half = d->fftSize / 2;
  const float over = d->params.overEstimation > 0 ? d->params.overEstimation : 1.0f;
  const float alpha = d->alpha, zetaMin = d->minZeta;
  for (int i = 0; i < half; ++i) {
    // The floor of 1 keeps the division finite where the noise estimate is zero.
    const float c = 1.0f / (over * std::max(d->noise[i], 1.0f));
    const float gamma = std::max(p[i] * c, 1e-10f);
    const float xi1 = std::clamp((1 - alpha) * std::max(gamma - 1, 0.0f) + alpha * c * d->clean[i], zetaMin, kMaxZeta);
    const float nu1 = xi1 / (xi1 + 1);
    const float lambda = 0.7212f / gamma;
    const float xi2 =
        std::clamp((1 - alpha) * std::max(gamma - 1, 0.0f) + alpha * gamma * (lambda + nu1) * nu1, zetaMin, kMaxZeta);
    const float nu2 = xi2 / (xi2 + 1);
    // With noise 100, over 1, alpha 0.98 and no previous clean power, p = 1100 gives gamma 11, xi1
    // 0.2, xi2 about 0.62 and a gain of about 0.17.
    d->gain[i] = (lambda + nu2) * nu2;
  }
  double sum = 0;
  for (int i = 0; i < bins; ++i) sum += d->gain[i];
  const float m = static_cast<float>(sum / bins);
  // w reaches 1 at m = 0.2, where the blend below equals g, so both branches meet. At m = 0.1, w
  // is about 0.55 and a gain of 0.5 drops to about 0.32.
  const float w = 6 * m / (m + 1);
  for (int i = 0; i < half; ++i) {
    float g = std::min(d->gain[i], kMaxGain);
    // Above 0.2 the average leaves the gains as they are; below, it pulls them together.
    g = m > 0.2f ? 0.99999994f * g + 0.2f * std::ldexp(1.0f, -24) : m * (1 - w) + g * w;
    g = std::clamp(g, d->minGain, kMaxGain);
    d->gain[i] = g;
    p[i] *= g;
  }
  // This cut comes on top of the gains and may go below minGain; gain[] itself does not record it.
  if (d->lowBand) {
    for (int i = 0; i < std::min(d->lowBins, bins); ++i) p[i] *= kLowBandGain;
  }
  // Saved after the cut, as the next frame's first ratio estimate starts from what was really
  // output.
  std::copy(p, p + bins, d->clean.begin());
}

}  // namespace

extern "C" {

// Parameters that are zero or negative take defaults that depend on asrMode. The negated
// comparisons also reject NaN durations.
Denoiser* denoiseCreate(const DenoiseParams* params) {
  if (params == nullptr || params->rate < 1 || !(params->frameMs > 0) || !(params->shiftMs > 0)) return nullptr;
  const int length = samplesOf(params->frameMs, params->rate), shift = samplesOf(params->shiftMs, params->rate);
  if (length < 1 || shift < 1 || length > (1 << 20)) return nullptr;
  auto* d = new Denoiser();
  d->params = *params;
  d->frameLength = length;
  d->frameShift = shift;
  const bool asr = params->asrMode != 0;
  d->minGain = params->minGain > 0 ? params->minGain : (asr ? 0.15f : 0.001f);
  d->minZeta = params->minZeta > 0 ? params->minZeta : (asr ? 0.1f : 0.001f);
  d->alpha = params->alpha > 0 ? params->alpha : (asr ? 0.97f : 0.98f);
  const double window = params->mcraWindowMs > 0 ? params->mcraWindowMs : (asr ? 105.0 : 300.0);
  // A 300 ms window with a 10 ms shift gives 30 frames.
  d->mcraFrames = std::max(1, static_cast<int>(std::lround(window / params->shiftMs)));
  int n = 1;
  while (n < length) n *= 2;
  resize(d, n / 2 + 1);
  d->minPeak = params->rate == 16000 ? 4.8f : 5.0f;
  d->window.resize(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    d->window[static_cast<size_t>(i)] = static_cast<float>(0.54 - 0.46 * std::cos(2 * M_PI * i / length));
  }
  denoiseReset(d);
  return d;
}

// smoothed and the two minima need no clearing, since the first learnt frame overwrites them.
void denoiseReset(Denoiser* d) {
  if (d == nullptr) return;
  d->frame = 0;
  std::fill(d->noise.begin(), d->noise.end(), 0.0f);
  std::fill(d->clean.begin(), d->clean.end(), 0.0f);
  std::fill(d->gain.begin(), d->gain.end(), 1.0f);
  if (d->params.noiseGate != 0) {
    d->gateFrames = 0;
    d->floor = d->peak = d->maximum = d->minPeak;
  }
}

void denoiseFree(Denoiser* d) { delete d; }

// Returns 1 when the gate is off or the level lies clearly below the tracked peak, and 0 near the
// peak or at level 0.
int denoiseGate(Denoiser* d, const float* p, int bins) {
  if (d == nullptr || d->params.noiseGate == 0) return 1;
  const int half = d->fftSize / 2;
  const int first = static_cast<int>(std::lround(kGateLowHz / (d->params.rate / 2.0) * half));
  double sum = 0;
  for (int i = std::max(first, 0); i <= std::min(half, bins - 1); ++i) sum += p[i];
  const float level = static_cast<float>(std::log10(std::max(sum / (static_cast<double>(half) * d->frameLength), 1.0)));
  d->level = level;
  ++d->gateFrames;
  const bool warm = d->gateFrames <= d->warmUp;
  // The floor drops to a quieter level at once but rises by only a thousandth of the gap per
  // frame.
  if (level < d->floor && level > 0.001f) {
    d->floor = level;
  } else if (!warm && level > 0.001f) {
    d->floor = 0.001f * level + 0.999f * d->floor;
  }
  float g = 0;
  if (!warm && level - d->floor >= 0.12f) {
    if (level > d->peak) {
      d->peak = level;
      g = 3.5f;
    } else {
      d->peak = std::max(d->minPeak, 0.001f * level + 0.999f * d->peak);
      g = std::max(0.0f, 3.5f - (d->peak - level));
    }
    d->maximum = std::max(d->maximum, level);
  }
  g /= 3.5f;
  // With the peak at 4.8, level 4.0 gives 2.7 / 3.5 = 0.77 and returns 1; level 4.6 gives 0.94 and
  // returns 0.
  return g < 0.87f && level > 0 ? 1 : 0;
}

// With learn 0 the noise estimate stays frozen but gains still apply. Until a first frame has been
// learnt, the spectrum passes through unchanged.
void denoiseFrame(Denoiser* d, float* p, int bins, int learn) {
  if (d == nullptr || p == nullptr || bins < 2) return;
  if (bins != d->fftSize / 2 + 1) resize(d, bins);
  double total = 0;
  for (int i = 0; i < bins; ++i) total += p[i];
  // Silent frames are skipped, so an all-zero frame cannot become the starting estimate.
  if (learn != 0 && total > 0) learnNoise(d, p, bins);
  if (d->frame >= 1) applyGains(d, p, bins);
}

}  // extern "C"
