// The cepstral feature configurations from parameters (developer tools and tests).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/builder_heap.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"

namespace wwe::features {
namespace {

// Builds the configurations of the cepstral feature kinds, two in fixed point and one in float.
// Each builder derives the frame sizes, computes its tables in double and copies them into a new
// structure that the caller owns. buildImfccdd borrows framing, window and triangles from a
// temporary filter bank, and buildFpmvdr takes its sizes from a temporary buildPmvdr result; both
// free the helper once they have copied what they need. The rounding helper here saturates to 16
// bits, so oversized gains or table values stick at the limit and do not wrap.
int16_t round16(double v) { return static_cast<int16_t>(std::clamp(std::floor(v + 0.5), -32768.0, 32767.0)); }

}  // namespace

ImfccddC* buildImfccdd(const ImfccddParams& p) {
  // The filter bank's framing, window and triangles, taken over in this kind's layout.
  FbankC* bank = buildFbank(p.bank);
  const int L = bank->length, N = bank->fftSize, C = bank->channels;
  auto* c = zeroed<ImfccddC>();
  c->framePeriodMs = bank->framePeriodMs;
  c->period2 = bank->period2;
  c->sampleRate = bank->sampleRate;
  c->shift = bank->shift;
  c->length = static_cast<int16_t>(L);
  c->fftSize = static_cast<int16_t>(N);
  c->firstChannel = static_cast<int16_t>(p.firstChannel);
  c->endChannel = static_cast<int16_t>(C);
  std::vector<uint16_t> window(static_cast<size_t>(L));
  // Unfolds the bank's half window to full length by mirroring: with L = 400, samples 0 and 399
  // both read entry 0, and samples 199 and 200 both read entry 199.
  for (int i = 0; i < L; ++i) window[static_cast<size_t>(i)] = bank->window[std::min(i, L - 1 - i)];
  c->window = heapCopy(window);
  std::vector<uint16_t> firstBins, ranges;
  // Replaces the implicit weight order with explicit positions: the first bin of each channel and
  // an inclusive pair of weight indices. Edges 0, 2, 5, 7 give channel 0 first bin 1 and weights 0
  // to 3, and channel 1 first bin 3 and weights 4 to 7.
  for (int j = 0, at = 0; j < C; ++j) {
    const int count = bank->edges[j + 2] - bank->edges[j] - 1;
    firstBins.push_back(static_cast<uint16_t>(bank->edges[j] + 1));
    ranges.push_back(static_cast<uint16_t>(at));
    ranges.push_back(static_cast<uint16_t>(at + count - 1));
    at += count;
  }
  c->firstBinCount = static_cast<int16_t>(firstBins.size());
  c->firstBins = heapCopy(firstBins);
  c->rangeCount = static_cast<int16_t>(ranges.size());
  c->ranges = heapCopy(ranges);
  c->weightCount = bank->weightCount;
  c->weights = heapCopy(std::vector<uint16_t>(bank->weights, bank->weights + bank->weightCount));
  // The bank can go only now, after its window, edges and weights have been copied; the code below
  // uses the locals L, N and C.
  fbankFreeC(bank);

  // Channels below firstChannel take no part in the cosine transform, so the matrix has C -
  // firstChannel columns, and firstChannel has to be smaller than C.
  const int Q = p.cepstra, used = C - p.firstChannel;
  c->cepstra = static_cast<int16_t>(Q);
  std::vector<int16_t> matrix(static_cast<size_t>(Q * used)), lifter(static_cast<size_t>(Q));
  for (int q = 0; q < Q; ++q) {
    const double norm = q == 0 ? std::sqrt(1.0 / used) : std::sqrt(2.0 / used);
    for (int j = 0; j < used; ++j) {
      // The scale is 256 here, not the 4096 of buildCepstrum. With 25 channels in use, row 0 is
      // 256 x 0.2, rounded to 51.
      matrix[static_cast<size_t>(q * used + j)] = round16(256.0 * norm * std::cos(M_PI * q * (j + 0.5) / used));
    }
    const double lift = p.lifter > 0 ? 1.0 + p.lifter / 2.0 * std::sin(M_PI * q / p.lifter) : 1.0;
    // The gain is folded into the lifter, with 256 as 1.0. A product of gain and lift of 128 or
    // more saturates.
    lifter[static_cast<size_t>(q)] = round16(256.0 * p.gain * lift);
  }
  c->matrixSize = static_cast<int16_t>(matrix.size());
  c->matrix = heapCopy(matrix);
  c->lifter = heapCopy(lifter);

  std::vector<int16_t> twiddles(static_cast<size_t>(N / 4 + 1));
  // A quarter wave like twiddleTable, but computed separately because this kind scales it by 256.
  for (int k = 0; k <= N / 4; ++k) twiddles[static_cast<size_t>(k)] = round16(256.0 * std::cos(2.0 * M_PI * k / N));
  c->twiddleCount = static_cast<int16_t>(twiddles.size());
  c->twiddles = heapCopy(twiddles);

  int16_t flags = 0;
  std::vector<int16_t> logs;
  std::vector<uint32_t> breakpoints;
  std::vector<int16_t> corrections;
  switch (p.compression) {
    case Compression::kPowerLaw:
      flags |= IMFCCDD_POWER_LAW;
      logs = logTable(p.bank.logSize);
      // Breakpoints are not used to build this table, but logSize is the one count stored for both
      // arrays, so they are filled with zeros to equal length.
      breakpoints.assign(logs.size(), 0);
      break;
    case Compression::kTableLog:
      flags |= IMFCCDD_TABLE_LOG;
      logs = logTable(p.bank.logSize);
      breakpoints.assign(logs.size(), 0);
      break;
    case Compression::kInterpolatedLog:
      // Breakpoints from 2 to 2^21, geometric and strictly ascending, with 1024 ln of each; the
      // corrections put back 1024 ln 2 per exponent step.
      for (int i = 0; i < p.breakpoints; ++i) {
        // Needs at least two breakpoints, since the exponent is divided by their number less one.
        const double b = std::floor(0.5 + std::pow(2.0, 1.0 + 20.0 * i / (p.breakpoints - 1)));
        // Rounding makes small neighbours equal, so each value is forced above the last: with 201
        // breakpoints the powers 2, 2.14 and 2.30 all round to 2 and are stored as 2, 3, 4. The
        // logarithm is taken from the adjusted value, which keeps each pair consistent.
        const uint32_t v = std::max<uint32_t>(static_cast<uint32_t>(b), breakpoints.empty() ? 2 : breakpoints.back() + 1);
        breakpoints.push_back(v);
        logs.push_back(round16(1024.0 * std::log(static_cast<double>(v))));
      }
      // Step 1 gives -710. From step 47 on the product is below the 16-bit range and the entries
      // stay at -32768.
      for (int d = 0; d < 64; ++d) corrections.push_back(round16(-1024.0 * std::log(2.0) * d));
      break;
  }
  c->logSize = static_cast<int16_t>(logs.size());
  c->logTable = heapCopy(logs);
  c->breakpoints = heapCopy(breakpoints);
  c->correctionCount = static_cast<int16_t>(corrections.size());
  c->corrections = heapCopy(corrections);
  if (p.fixedRangeInput) flags |= IMFCCDD_FIXED_RANGE_INPUT;
  if (p.cappedMean) flags |= IMFCCDD_CAPPED_MEAN;
  if (p.fullDeltas) flags |= IMFCCDD_FULL_DELTAS;
  if (p.centredMean) flags |= IMFCCDD_CENTRED_MEAN;
  c->flags = flags;
  c->deltaWindow = static_cast<int16_t>(p.deltaWindow);
  c->meanWindow = static_cast<int16_t>(p.meanWindow);
  return c;
}

// For each output bin, gives the fractional source bin of a first-order all-pass frequency warp.
// Both ends stay fixed and a warp of 0 changes nothing. With 257 bins and a warp of 0.5, bin 128
// reads from about 52.4. Needs at least two bins, and a warp between -1 and 1 to keep the
// denominator positive.
std::vector<double> bilinearWarp(int bins, double warp) {
  std::vector<double> positions(static_cast<size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    const double w = M_PI * k / (bins - 1);
    const double source = w - 2.0 * std::atan(warp * std::sin(w) / (1.0 + warp * std::cos(w)));
    // Rounding in the sine near pi can push an end slightly out of range, so the clamp keeps
    // positions usable as bin indices.
    positions[static_cast<size_t>(k)] = std::clamp(source / M_PI * (bins - 1), 0.0, static_cast<double>(bins - 1));
  }
  return positions;
}

namespace {

// The same values as twiddleTable, but 32 bits wide to match the tables of this kind.
std::vector<int32_t> cosineTable(int n) {
  std::vector<int32_t> t(static_cast<size_t>(n / 4 + 1));
  for (int k = 0; k <= n / 4; ++k) t[static_cast<size_t>(k)] = static_cast<int32_t>(std::floor(0.5 + 4096.0 * std::cos(2.0 * M_PI * k / n)));
  return t;
}

}  // namespace

PmvdrC* buildPmvdr(const PmvdrParams& p) {
  auto* c = zeroed<PmvdrC>();
  const int L = static_cast<int>(std::floor(p.windowMs * p.rate / 1000.0 + 0.5));
  const int S = static_cast<int>(std::floor(p.shiftMs * p.rate / 1000.0 + 0.5));
  int N = 4;
  while (N < L) N *= 2;
  c->flags = static_cast<int16_t>(p.flags);
  c->sampleRate = static_cast<uint16_t>(p.rate);
  c->shift = static_cast<int16_t>(S);
  c->length = static_cast<int16_t>(L);
  // The stored milliseconds lose their fraction, while S and L come from the full values: a 12.5
  // ms shift at 16000 Hz is stored as 12 but moves by 200 samples.
  c->shiftMs = static_cast<int16_t>(p.shiftMs);
  c->windowMs = static_cast<int16_t>(p.windowMs);
  c->bandWidth = static_cast<int16_t>(p.bandWidth);
  c->firstLag = static_cast<int16_t>(p.firstLag);
  c->counterCap = static_cast<int16_t>(p.counterCap);
  c->factor = static_cast<int16_t>(p.factor);
  c->fftSize = static_cast<int16_t>(N);
  c->poleSize = static_cast<int16_t>(p.poleSize);
  c->firstMeanBin = static_cast<int16_t>(p.firstMeanBin);
  c->firstPoleBin = static_cast<int16_t>(p.firstPoleBin);
  c->order = static_cast<int16_t>(p.order);
  c->lastCepstrum = static_cast<int16_t>(p.cepstra);
  // Each output vector has three values more than the cepstra count; offsets and scales below are
  // sized from this field.
  c->dimension = static_cast<int16_t>(p.cepstra + 3);
  std::vector<int16_t> window(static_cast<size_t>((L + 1) / 2));
  for (size_t i = 0; i < window.size(); ++i) {
    const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * static_cast<double>(i) / (L - 1));
    // With 32768 as 1.0, a peak of exactly 1.0 saturates to 32767. Only the first half is kept, as
    // in buildFbank.
    window[i] = round16(w * 32768.0);
  }
  c->energyCount = static_cast<int16_t>(window.size());
  c->energyWindow = heapCopy(window);
  const std::vector<int32_t> twiddles = cosineTable(N), poleTwiddles = cosineTable(p.poleSize);
  c->twiddleCount = static_cast<int16_t>(twiddles.size());
  c->twiddles = heapCopy(twiddles);
  c->poleTwiddleCount = static_cast<int16_t>(poleTwiddles.size());
  c->poleTwiddles = heapCopy(poleTwiddles);
  const std::vector<double> positions = bilinearWarp(N / 2 + 1, p.warp);
  std::vector<uint16_t> lower, upper;
  std::vector<uint32_t> q15;
  for (double x : positions) {
    const int lo = std::min(static_cast<int>(std::floor(x)), N / 2);
    lower.push_back(static_cast<uint16_t>(lo));
    upper.push_back(static_cast<uint16_t>(std::min(lo + 1, N / 2)));
    // The whole position is stored, not just its fraction, which takes 32 bits. Position 10.25
    // gives lower bin 10, upper bin 11 and 335872, that is 10 x 32768 + 8192. At the last bin
    // lower and upper are both N / 2.
    q15.push_back(static_cast<uint32_t>(std::floor(0.5 + x * 32768.0)));
  }
  c->warpedBins = static_cast<int16_t>(positions.size());
  c->lowerBins = heapCopy(lower);
  c->upperBins = heapCopy(upper);
  c->positions = heapCopy(q15);
  std::vector<int16_t> offsets(static_cast<size_t>(c->dimension), 0), scales(static_cast<size_t>(c->dimension), 4096);
  // The first value gets a quarter of the scale of the others.
  scales[0] = 1024;
  c->offsets = heapCopy(offsets);
  c->scales = heapCopy(scales);
  const std::vector<int16_t> logs = logTable(p.logSize);
  c->logSize = static_cast<int16_t>(logs.size());
  c->logTable = heapCopy(logs);
  return c;
}

namespace {

// Interleaves cosine and sine for half a turn, so the vector holds m floats in m / 2 pairs. The
// counts stored from its size are therefore floats, not pairs.
std::vector<float> twiddlePairs(int m) {
  std::vector<float> t;
  for (int k = 0; k < m / 2; ++k) {
    t.push_back(static_cast<float>(std::cos(2.0 * M_PI * k / m)));
    t.push_back(static_cast<float>(std::sin(2.0 * M_PI * k / m)));
  }
  return t;
}

}  // namespace

// The float counterpart of buildPmvdr. Sizes and limits come from the fixed-point twin, so both
// kinds frame the signal and choose bins alike, while the tables are rebuilt in float.
FpmvdrC* buildFpmvdr(const PmvdrParams& p) {
  PmvdrC* twin = buildPmvdr(p);
  auto* c = zeroed<FpmvdrC>();
  c->shift = twin->shift;
  c->length = twin->length;
  c->bandWidth = twin->bandWidth;
  c->firstLag = twin->firstLag;
  c->counterCap = twin->counterCap;
  c->fftSize = twin->fftSize;
  c->firstMeanBin = twin->firstMeanBin;
  c->poleSize = twin->poleSize;
  c->firstPoleBin = twin->firstPoleBin;
  c->order = twin->order;
  c->lastCepstrum = twin->lastCepstrum;
  c->dimension = twin->dimension;
  PsdC* analysis = psdConfigCreate(p.rate, 0.97, p.windowMs, p.shiftMs);
  std::vector<float> half(static_cast<size_t>(analysis->halfCount));
  // The half window is turned from integers with 32768 as 1.0 into floats, and has to be copied
  // before the analysis configuration is freed on the next line.
  for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<float>(analysis->halfWindow[i] / 32768.0);
  psdConfigFree(analysis);
  c->halfCount = static_cast<int16_t>(half.size());
  c->halfWindow = heapCopy(half);
  const std::vector<float> twiddles = twiddlePairs(c->fftSize), poleTwiddles = twiddlePairs(c->poleSize);
  c->twiddleCount = static_cast<int16_t>(twiddles.size());
  c->twiddles = heapCopy(twiddles);
  c->poleTwiddleCount = static_cast<int16_t>(poleTwiddles.size());
  c->poleTwiddles = heapCopy(poleTwiddles);
  // Computed again from the parameters, not taken from the twin, so the positions do not carry its
  // rounding to 1/32768 of a bin.
  const std::vector<double> positions = bilinearWarp(c->fftSize / 2 + 1, p.warp);
  std::vector<int16_t> lower, upper;
  std::vector<float> source;
  for (double x : positions) {
    const int lo = std::min(static_cast<int>(std::floor(x)), c->fftSize / 2);
    lower.push_back(static_cast<int16_t>(lo));
    upper.push_back(static_cast<int16_t>(std::min(lo + 1, c->fftSize / 2)));
    source.push_back(static_cast<float>(x));
  }
  c->warpedBins = static_cast<int16_t>(positions.size());
  c->lowerBins = heapCopy(lower);
  c->upperBins = heapCopy(upper);
  c->positions = heapCopy(source);
  c->offsets = heapCopy(std::vector<float>(static_cast<size_t>(c->dimension), 0.0f));
  // Offsets of 0 and scales of 1 are neutral; unlike in the fixed-point twin, the first value has
  // no scale of its own.
  c->scales = heapCopy(std::vector<float>(static_cast<size_t>(c->dimension), 1.0f));
  pmvdrFreeC(twin);
  return c;
}

}  // namespace wwe::features
