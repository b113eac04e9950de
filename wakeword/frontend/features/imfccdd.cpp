// The IMFCCDD feature object: integer MFCCs with a running cepstral mean and their deltas and
// delta-deltas. It has its own FFT (twiddles in 1/256, a stage halves its results only when the
// previous stage came close to the 16-bit range), three compressions of the filter sums and a
// ring of past cepstral frames for the delta window.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_features.h"

using namespace wwe::features;

// Turns 16-bit samples into frames of 3Q values: mean-subtracted cepstra, then deltas, then
// delta-deltas. imfccddProcess collects L samples at a time; analyse scales, transforms,
// compresses and projects them into the ring row of the current frame, and emit writes the frame h
// places back, h being half the delta window, so output lags input by h frames until a flush. The
// exponents from scaling and FFT travel beside the data and are undone in the compression. Ring,
// running mean, carried sample and frame count persist between calls, so a new utterance needs
// imfccddReset first. The configuration is borrowed and must outlive the object.
struct ImfccddOb {
  const ImfccddC* config;
  // Index of the frame being analysed, which also picks its ring row; the repeats added by a flush
  // count too.
  int32_t frameCount;
  // Samples left from earlier calls that have not yet filled a frame; completedFrames adds them to
  // the new count.
  int32_t held;
  // The unfiltered sample just before the next frame, which pre-emphasis needs as predecessor of
  // the frame's first sample.
  int16_t carried;
  // Frames in the capped mean so far, up to meanWindow; a reset with full = 0 keeps it along with
  // the mean.
  int16_t meanFrames;
  int32_t deltaWindow;  // K in effect: 3, 5, 7 or 9
  int16_t* samples;     // L
  int16_t* transform;   // N
  uint32_t* power;      // N/2 + 1, the Nyquist power last
  // Indexed by absolute channel number, so the entries below the first channel stay unused.
  int16_t* compressed;  // end channel
  int16_t* mean;        // Q
  int16_t* ring;        // K rows of Q
};

namespace {

constexpr int32_t kPreEmphasisQ15 = 31785;  // 0.97
// A stage halves its results when the previous one reached 2/3 of the 16-bit range.
constexpr int32_t kStageHalving = 10923;
// The input is brought below this peak (twice the (2730, 5460] it ends in).
constexpr int32_t kInputPeak = 10921;

// Every value other than 3, 5 and 7 becomes 9. The window is thus odd, with a centre frame, and
// fits the nine-entry arrays in deltas.
int effectiveDeltaWindow(int16_t k) { return k == 3 || k == 5 || k == 7 ? k : 9; }

// The double modulo lets negative frame numbers find a row: with K = 5, frame -1 gives -1, then 4,
// then row 4. Those rows hold the repeats placed before the first frame.
int16_t* rowOf(ImfccddOb* ob, int64_t frame) {
  const int64_t K = ob->deltaWindow;
  return ob->ring + static_cast<size_t>(((frame % K) + K) % K) * static_cast<size_t>(ob->config->cepstra);
}

// The window is symmetric and stored as its first half: with L = 400, samples 0 and 399 both use
// entry 0. The table needs (L + 1) / 2 entries.
int32_t windowAt(const ImfccddC* c, int i) { return c->window[std::min(i, c->length - 1 - i)]; }

// Step 1 of a frame: pre-emphasis, window and scaling into the transform buffer. Returns the
// input exponent c (the frame holds the samples times 2^c, before the window's own scale).
int scaleInput(ImfccddOb* ob) {
  const ImfccddC* c = ob->config;
  const int L = c->length, N = c->fftSize;
  int16_t* x = ob->transform;
  // This path normalises the block before pre-emphasis; the other one filters at full scale and
  // then shifts by the peak it found.
  if ((c->flags & IMFCCDD_FIXED_RANGE_INPUT) != 0) {
    std::memcpy(x, ob->samples, static_cast<size_t>(L) * sizeof(int16_t));
    std::fill(x + L, x + N, int16_t{0});
    int unused = 0;
    const int n = blockNormS16(x, L, 8192, 16384, &unused, ob->carried);
    // The carried sample must be on the same scale as the normalised frame, so it takes the same
    // shift n: right when positive, left otherwise.
    int32_t p = n > 0 ? ob->carried >> n : static_cast<int16_t>(ob->carried * (1 << -n));
    for (int i = 0; i < L; ++i) {
      const int32_t xi = x[i];
      const int64_t d = xi - ((p * kPreEmphasisQ15) >> 15);
      x[i] = saturate16((int64_t{windowAt(c, i)} * d) >> 16);
      // The filter works in place, so the unfiltered value is kept for the next sample; x[i]
      // already holds the filtered one.
      p = xi;
    }
    return -1 - n;
  }
  int32_t p = ob->carried, peak = 0;
  for (int i = 0; i < L; ++i) {
    const int32_t xi = ob->samples[i];
    const int64_t z = clamp32767(xi - ((p * kPreEmphasisQ15) >> 15));
    x[i] = static_cast<int16_t>((z * windowAt(c, i)) >> 16);
    peak = std::max(peak, std::abs(int32_t{x[i]}));
    p = xi;
  }
  std::fill(x + L, x + N, int16_t{0});
  // A silent frame has no peak to scale by; the loop below would climb to its limit of 10 for
  // nothing.
  if (peak == 0) return -1;
  int shift = -1;
  // Doubles until the peak passes the limit, then the next loop steps back. A peak of 2000 goes to
  // 16000 at shift 2, back to 8000 at shift 1, and the samples end at 4000. A peak of 20000 goes
  // to 10000 at shift -2 and ends at 5000. The cap of 10 leaves very quiet frames below the usual
  // range: a peak of 1 becomes 1024.
  while (peak <= kInputPeak && shift < 10) {
    ++shift;
    peak *= 2;
  }
  while (peak > kInputPeak) {
    peak >>= 1;
    --shift;
  }
  for (int i = 0; i < L; ++i) {
    x[i] = shift >= 0 ? static_cast<int16_t>(x[i] * (1 << shift)) : static_cast<int16_t>(x[i] >> -shift);
  }
  return shift;
}

// cos and sin (1/256) of 2 pi i / N from the quarter-wave table, i < N/2.
void twiddle(const int16_t* t, int quarter, int i, int32_t* c, int32_t* s) {
  if (i < quarter) {
    *c = t[i];
    *s = t[quarter - i];
  } else {
    *c = -t[2 * quarter - i];
    *s = t[i - quarter];
  }
}

// Steps 3 to 5: the complex FFT of N/2 points with conditional halving, the real split and the
// power spectrum (N/2 + 1 bins). Returns the transform exponent (halvings).
int transform(ImfccddOb* ob) {
  const ImfccddC* c = ob->config;
  const int N = c->fftSize, P = N / 2, quarter = N / 4;
  int16_t* x = ob->transform;
  // Bit-reversed reordering, with the N real samples taken as N/2 complex ones. r is i with its
  // bits reversed, and swapping only when r > i moves each pair once: for P = 8, i = 1 swaps with
  // 4, and i = 4 finds r = 1 and leaves it.
  for (int i = 0, r = 0; i < P; ++i) {
    if (r > i) {
      std::swap(x[2 * i], x[2 * r]);
      std::swap(x[2 * i + 1], x[2 * r + 1]);
    }
    // Adds one to r from the top bit down, carrying towards the low bits: for P = 8, r runs 0, 4,
    // 2, 6.
    int bit = P >> 1;
    while (bit > 0 && (r & bit) != 0) {
      r ^= bit;
      bit >>= 1;
    }
    r |= bit;
  }
  int halvings = 0;
  int32_t previousPeak = 0;
  for (int h = 1, stage = 0; h < P; h *= 2, ++stage) {
    // With twiddles up to 256, a butterfly output is at most three times the previous peak: 3 x
    // 10922 = 32766 still fits 16 bits, so halving starts at 10923. The first stage has no
    // previous peak and relies on the scaled input.
    const int d = stage > 0 && previousPeak >= kStageHalving ? 1 : 0;
    halvings += d;
    int32_t peak = 0;
    const int step = P / h;
    for (int j = 0; j < h; ++j) {
      int32_t cw32 = 0, sw32 = 0;
      twiddle(c->twiddles, quarter, j * step, &cw32, &sw32);
      const int64_t cw = cw32, sw = sw32;
      for (int a = j; a < P; a += 2 * h) {
        const int b = a + h;
        // 64 bits: a stored table may hold twiddles far beyond 256.
        const int64_t re = x[2 * b], im = x[2 * b + 1];
        const int64_t tr = (re * cw - im * sw) >> 8;
        const int64_t ti = (re * sw + im * cw) >> 8;
        const int64_t ar = x[2 * a], ai = x[2 * a + 1];
        const int16_t values[4] = {saturate16((ar + tr) >> d), saturate16((ai + ti) >> d),
                                   saturate16((ar - tr) >> d), saturate16((ai - ti) >> d)};
        x[2 * a] = values[0];
        x[2 * a + 1] = values[1];
        x[2 * b] = values[2];
        x[2 * b + 1] = values[3];
        for (int16_t v : values) peak = std::max(peak, std::abs(int32_t{v}));
      }
    }
    previousPeak = peak;
  }
  // The split adds further terms, so a peak above 8192 costs one more halving. The sums are
  // shifted by F, where the first shift belongs to the split itself and just the second counts as
  // a halving.
  const int F = previousPeak < 8193 ? 1 : 2;
  halvings += F - 1;
  // Bins k and P - k come from the same two inputs and are written over them, so all four values
  // are read before the first store.
  for (int k = 1; k < quarter; ++k) {
    const int m = P - k;
    const int64_t xk = x[2 * k], yk = x[2 * k + 1], xm = x[2 * m], ym = x[2 * m + 1];
    const int64_t cw = c->twiddles[k], sw = c->twiddles[quarter - k];
    const int64_t e = (xk + xm) >> F, f = (yk - ym) >> F, g = (yk + ym) >> F, h = (xm - xk) >> F;
    const int64_t u = (sw * h - cw * g) >> 8;
    const int64_t v = (cw * h + sw * g) >> 8;
    x[2 * k] = saturate16(e - u);
    x[2 * k + 1] = saturate16(f + v);
    x[2 * m] = saturate16(e + u);
    x[2 * m + 1] = saturate16(v - f);
  }
  // The middle bin is its own mirror, which the loop leaves out. The split would return it
  // unchanged, so the extra halving is all it needs.
  if (quarter > 0 && quarter < P) {
    x[2 * quarter] = static_cast<int16_t>(x[2 * quarter] >> (F - 1));
    x[2 * quarter + 1] = static_cast<int16_t>(x[2 * quarter + 1] >> (F - 1));
  }
  // Bins 0 and N/2 are both real and come from the sum and difference of the first complex value,
  // so they are worked out apart from the others.
  const int32_t dc = (int32_t{x[0]} + x[1]) >> (F - 1), nyquist = (int32_t{x[0]} - x[1]) >> (F - 1);
  uint32_t* power = ob->power;
  power[0] = static_cast<uint32_t>(dc) * static_cast<uint32_t>(dc);
  for (int k = 1; k < P; ++k) {
    const int32_t re = x[2 * k], im = x[2 * k + 1];
    // Each square is at most 2^30 and fits a signed int, but the sum of two can reach 2^31 and
    // needs the unsigned type.
    power[k] = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
  }
  power[P] = static_cast<uint32_t>(nyquist) * static_cast<uint32_t>(nyquist);
  return halvings;
}

// 1024 ln(a 2^e) through the table and its exponent term; a negative exponent adds nothing.
int16_t tableLogOf(const ImfccddC* c, uint32_t a, int e) {
  const uint64_t H = static_cast<uint64_t>(c->logSize);
  uint64_t v = a;
  while (v > 0xFFFFF) {
    v >>= 1;
    ++e;
  }
  // Brings the value to H..2H - 1, so that v - H indexes the table and e counts the halvings. With
  // H = 4 and a = 5: 20, 10, 5, giving entry 1 and e raised by 2. A sum of 0 stays below H and
  // takes entry 0.
  v *= H;
  while (v >= 2 * H) {
    v >>= 1;
    ++e;
  }
  const int64_t entry = v < H ? c->logTable[0] : c->logTable[v - H];
  // 22713 / 32 is 1024 ln 2, about 709.8, so e = 2 adds 1419.
  const int64_t term = e >= 0 ? (int64_t{e} * 22713) >> 5 : 0;
  return saturate16(entry + term);
}

// The piecewise-linear logarithm: interpolation between breakpoints, then the exponent's
// correction from its table (clamped to the table's last entry).
int16_t interpolatedLogOf(const ImfccddC* c, uint32_t a, int k, int e) {
  const uint32_t* B = c->breakpoints;
  const int H = c->logSize;
  // Halves the value until it is below the last breakpoint, counting in k. The test against 3 ends
  // the loop even when the last breakpoint is 0.
  while (a >= B[H - 1] && a >= 3) {
    a >>= 1;
    ++k;
  }
  if (a < 2) return 0;
  // Binary search for the segment with B[lo] <= a. It ends with hi = lo + 1, so lo + 1 is a valid
  // entry, and it needs the ascending order that imfccddCheck tests.
  int lo = 0, hi = H - 1;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (B[mid] <= a) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Equal neighbouring breakpoints pass the check, and would divide by zero here.
  if (B[lo + 1] == B[lo]) return 0;
  int64_t num = int64_t{a} - B[lo], den = int64_t{B[lo + 1]} - B[lo];
  // Halving both keeps the ratio while the product below stays small.
  while (num > 0x100000) {
    num >>= 1;
    den >>= 1;
  }
  if (den == 0) return 0;
  // Between breakpoints 1000 and 2000 with entries 7000 and 7700, a = 1500 gives 7000 + 500 x 700
  // / 1000 = 7350.
  int64_t r = c->logTable[lo] + num * (int64_t{c->logTable[lo + 1]} - c->logTable[lo]) / den;
  const int64_t difference = int64_t{k} - e;
  // One table serves both directions: the size of k - e picks the entry and its sign decides
  // between subtracting and adding. k = 3 with e = 5 adds entry 2.
  const int64_t index = std::min<int64_t>(difference < 0 ? -difference : difference, c->correctionCount - 1);
  const int64_t correction = c->corrections[index];
  r -= difference >= 0 ? correction : -correction;
  return clamp32767(r);
}

// The sum stands for a times 2^f, and subtracting e removes the scaling of the input and the FFT.
// The power law wins if both flags are set, and the interpolated logarithm is used when neither
// is.
int16_t compress(const ImfccddC* c, ChannelSum sum, int e) {
  if ((c->flags & IMFCCDD_POWER_LAW) != 0) {
    if (sum.a == 0) return 0;
    // With a = 1 and f = e this is 1024 to the power 0.33, about 9.85, stored as 10.
    const double v = std::pow(std::ldexp(static_cast<double>(sum.a) * 1024.0, sum.f - e), 0.33);
    return static_cast<int16_t>(std::min(std::floor(v + 0.5), 32767.0));
  }
  if ((c->flags & IMFCCDD_TABLE_LOG) != 0) return tableLogOf(c, sum.a, sum.f - e);
  return interpolatedLogOf(c, sum.a, sum.f, e);
}

// One frame of L samples: its Q cepstra into the ring row of the current frame.
void analyse(ImfccddOb* ob) {
  const ImfccddC* c = ob->config;
  const int inputExponent = scaleInput(ob);
  // Must follow scaleInput, which still needs the old value. The next frame starts S samples on,
  // so with S = 160 its predecessor is sample 159.
  ob->carried = ob->samples[c->shift - 1];
  // Power is the square of the spectrum, so its exponent is doubled: input times 2^3 with two
  // halvings gives 2 x (3 - 2) = 2, a power four times too large.
  const int powerExponent = 2 * (inputExponent - transform(ob));
  const int first = c->firstChannel, end = c->endChannel, used = end - first;
  for (int j = first; j < end; ++j) {
    const int lo = c->ranges[2 * j], hi = c->ranges[2 * j + 1];
    const ChannelSum sum = accumulateRun(ob->power, c->firstBins[j], c->weights + lo, hi - lo + 1);
    ob->compressed[j] = compress(c, sum, powerExponent);
  }
  int16_t* row = rowOf(ob, ob->frameCount);
  for (int q = 0; q < c->cepstra; ++q) {
    // A matrix row has columns for the used channels alone, so column 0 belongs to channel first.
    const int16_t* m = c->matrix + static_cast<size_t>(q) * static_cast<size_t>(used);
    int64_t s = 0;
    for (int j = 0; j < used; ++j) s += int64_t{ob->compressed[first + j]} * m[j];
    row[q] = clamp32767(((s >> 8) * c->lifter[q]) >> 8);
  }
}

// Folds one frame into the running mean before deltas subtracts it. The centred choice takes the
// frame being output, the other the oldest in the window: with K = 9 and frame 4 just analysed,
// frame 0 or frame -4, a repeat of the first.
void updateMean(ImfccddOb* ob) {
  const ImfccddC* c = ob->config;
  const int h = ob->deltaWindow / 2;
  const int64_t frame = (c->flags & IMFCCDD_CENTRED_MEAN) != 0 ? int64_t{ob->frameCount} - h
                                                                : int64_t{ob->frameCount} + 1 - ob->deltaWindow;
  const int16_t* x = rowOf(ob, frame);
  const int Q = c->cepstra;
  const int64_t E = c->meanWindow;
  // The divisor grows by one per frame, then jumps to E + 2 and stays there: with E = 2 it runs 1,
  // 2, 4, 4. Two extra bits are kept through the division, which is why the limits are four times
  // the 16-bit ones.
  if ((c->flags & IMFCCDD_CAPPED_MEAN) != 0) {
    int64_t f = E + 1;
    if (ob->meanFrames < E) f = ob->meanFrames++;
    for (int i = 0; i < Q; ++i) {
      const int64_t g = ((x[i] + f * ob->mean[i]) * 4) / (f + 1);
      ob->mean[i] = static_cast<int16_t>(g > 131067 ? 32767 : g < -131064 ? -32767 : g >> 2);
    }
    return;
  }
  // The frame index read as unsigned: the repeats before the first frame count as long past.
  // (Widened, so that the frame just before the first one does not wrap to a divisor of 0.)
  const uint64_t d = std::min<uint64_t>(uint64_t{static_cast<uint32_t>(frame)} + 1, static_cast<uint64_t>(E + 1));
  const int64_t divisor = static_cast<int64_t>(d);
  for (int i = 0; i < Q; ++i) ob->mean[i] = clamp32767((x[i] + (divisor - 1) * ob->mean[i]) / divisor);
}

void deltas(ImfccddOb* ob, int16_t* out) {
  const ImfccddC* c = ob->config;
  const int Q = c->cepstra, K = ob->deltaWindow;
  const bool full = (c->flags & IMFCCDD_FULL_DELTAS) != 0;
  const int16_t* rows[9];
  // Row frameCount + 1 is the oldest in the ring, since modulo K it equals frameCount + 1 - K.
  // rows[0] is thus the oldest, rows[K - 1] the newest and rows[K / 2] the frame being output.
  for (int j = 0; j < K; ++j) rows[j] = rowOf(ob, int64_t{ob->frameCount} + 1 + j);
  for (int i = 0; i < Q; ++i) {
    int64_t x[9];
    for (int j = 0; j < K; ++j) x[j] = rows[j][i];
    const int64_t m = ob->mean[i];
    int64_t s = 0, d = 0, dd = 0;
    switch (K) {
      case 3:
        s = x[1] - m;
        d = x[2] - x[0];
        dd = x[0] + x[2] - 2 * x[1];
        break;
      case 5:
        s = 2 * (x[2] - m);
        d = x[3] + x[4] - x[0] - x[1];
        dd = x[0] + x[4] - 2 * x[2];
        break;
      case 7:
        s = 2 * (x[3] - m);
        d = x[4] + x[5] - x[1] - x[2];
        dd = (x[1] + 2 * x[0] + x[5] + 2 * x[6] - x[2] - 4 * x[3] - x[4]) >> 1;
        break;
      default:
        if (full) {
          s = 4 * (x[4] - m);
          // The usual regression over two frames each side, times 4: the divisor 10 is 2 x (1 +
          // 4). The next line applies that filter twice, hence nine weights and a divisor of 100.
          d = 4 * (x[5] - x[3] + 2 * (x[6] - x[2])) / 10;
          dd = 4 * (4 * x[0] + 4 * x[1] + x[2] - 4 * x[3] - 10 * x[4] - 4 * x[5] + x[6] + 4 * x[7] + 4 * x[8]) / 100;
        } else {
          // Same formulas with low bits dropped before the sums, so results differ from the full
          // ones: a difference of 100 gives 3 x 128 = 384 instead of 400.
          s = ((x[4] - m) >> 5) * 128;
          d = 128 * ((x[5] >> 5) - (x[3] >> 5) + (x[6] >> 4) - (x[2] >> 4)) / 10;
          dd = 128 * ((x[0] >> 3) + (x[1] >> 3) + (x[2] >> 5) - (x[3] >> 3) - 5 * (x[4] >> 4) - (x[5] >> 3) +
                      (x[6] >> 5) + (x[7] >> 3) + (x[8] >> 3)) / 100;
        }
        break;
    }
    out[i] = clamp32767(s);
    out[Q + i] = clamp32767(d);
    out[2 * Q + i] = clamp32767(dd);
  }
}

// Step 1c: once the delta window is full, one output frame centred h frames back.
void emit(ImfccddOb* ob, int16_t** frames, int maxFrames, int16_t* logEnergy, int* written) {
  const int h = ob->deltaWindow / 2;
  // A frame that is not written does not enter the mean either, so the size of the output array
  // affects later results.
  if (ob->frameCount < h || *written >= maxFrames || frames == nullptr || frames[*written] == nullptr) return;
  // The first cepstrum of the output frame as it stands in the ring, before the mean is
  // subtracted.
  if (logEnergy != nullptr) logEnergy[*written] = rowOf(ob, int64_t{ob->frameCount} - h)[0];
  updateMean(ob);
  deltas(ob, frames[*written]);
  ++*written;
}

// One frame for the first L samples and one for each further S: with L = 400 and S = 160, 1000
// samples give 760 / 160 = 4. Too few samples give 0.
int64_t completedFrames(const ImfccddOb* ob, int64_t count) {
  const ImfccddC* c = ob->config;
  const int64_t pending = count + ob->held + c->shift - c->length;
  return pending > 0 ? pending / c->shift : 0;
}

}  // namespace

extern "C" {

// Returns 0 for a usable configuration and 1 otherwise. imfccddCreate relies on it, as the frame
// code does not test sizes again.
int imfccddCheck(const ImfccddC* c) {
  if (c == nullptr) return 1;
  const int N = c->fftSize, L = c->length, S = c->shift, Q = c->cepstra;
  // S may not exceed L because analyse reads samples[S - 1], and N of at least 4 gives the FFT a
  // quarter of at least 1.
  if (!isPowerOfTwo(N) || N < 4 || N > WWE_FFT_MAX_SIZE || L < 1 || L > N || S < 1 || S > L) return 1;
  if (c->window == nullptr || c->twiddles == nullptr || c->twiddleCount < N / 4 + 1) return 1;
  if (Q < 1 || c->lifter == nullptr || c->meanWindow < 0) return 1;
  const int first = c->firstChannel, end = c->endChannel;
  if (first < 0 || end <= first || c->firstBinCount < end || c->rangeCount < 2 * end) return 1;
  if (c->firstBins == nullptr || c->ranges == nullptr || c->weights == nullptr) return 1;
  if (c->matrix == nullptr || c->matrixSize < Q * (end - first)) return 1;
  for (int j = first; j < end; ++j) {
    const int lo = c->ranges[2 * j], hi = c->ranges[2 * j + 1];
    // The run includes both ends, and its last bin may be N/2, the Nyquist entry of the power
    // array.
    if (lo > hi || hi >= c->weightCount || c->firstBins[j] + (hi - lo) > N / 2) return 1;
  }
  // Tables are required just for the compression in use: none for the power law, one for the table
  // logarithm, three for the interpolated one.
  if ((c->flags & IMFCCDD_POWER_LAW) != 0) return 0;
  if (c->logSize < 1 || c->logTable == nullptr) return 1;
  if ((c->flags & IMFCCDD_TABLE_LOG) != 0) return 0;
  if (c->logSize < 2 || c->breakpoints == nullptr || c->correctionCount < 1 || c->corrections == nullptr) return 1;
  for (int i = 1; i < c->logSize; ++i) {
    if (c->breakpoints[i] < c->breakpoints[i - 1]) return 1;
  }
  return 0;
}

ImfccddOb* imfccddCreate(const ImfccddC* c) {
  if (imfccddCheck(c) != 0) return nullptr;
  auto* ob = static_cast<ImfccddOb*>(memAlloc(sizeof(ImfccddOb)));
  std::memset(ob, 0, sizeof(ImfccddOb));
  ob->config = c;
  ob->deltaWindow = effectiveDeltaWindow(c->deltaWindow);
  auto zeroedBlock = [](size_t bytes) {
    void* p = memAlloc(std::max<size_t>(bytes, 1));
    std::memset(p, 0, std::max<size_t>(bytes, 1));
    return p;
  };
  ob->samples = static_cast<int16_t*>(zeroedBlock(static_cast<size_t>(c->length) * sizeof(int16_t)));
  ob->transform = static_cast<int16_t*>(zeroedBlock(static_cast<size_t>(c->fftSize) * sizeof(int16_t)));
  ob->power = static_cast<uint32_t*>(zeroedBlock(static_cast<size_t>(c->fftSize / 2 + 1) * sizeof(uint32_t)));
  // Sized to the end channel, not to the number used, because analyse indexes it by channel
  // number.
  ob->compressed = static_cast<int16_t*>(zeroedBlock(static_cast<size_t>(c->endChannel) * sizeof(int16_t)));
  ob->mean = static_cast<int16_t*>(zeroedBlock(static_cast<size_t>(c->cepstra) * sizeof(int16_t)));
  ob->ring = static_cast<int16_t*>(
      zeroedBlock(static_cast<size_t>(ob->deltaWindow) * static_cast<size_t>(c->cepstra) * sizeof(int16_t)));
  return ob;
}

// With full = 0 the mean and its frame count survive, which lets imfccddGetFeats warm them up over
// one utterance and then run it again.
void imfccddReset(ImfccddOb* ob, int full) {
  if (ob == nullptr) return;
  const ImfccddC* c = ob->config;
  ob->frameCount = 0;
  ob->held = 0;
  ob->carried = 0;
  std::memset(ob->samples, 0, static_cast<size_t>(c->length) * sizeof(int16_t));
  std::memset(ob->ring, 0, static_cast<size_t>(ob->deltaWindow) * static_cast<size_t>(c->cepstra) * sizeof(int16_t));
  if (full != 0) {
    std::memset(ob->mean, 0, static_cast<size_t>(c->cepstra) * sizeof(int16_t));
    if ((c->flags & IMFCCDD_CAPPED_MEAN) != 0) ob->meanFrames = 0;
  }
}

// Leaves the configuration alone: it is borrowed, and other objects may share it.
void imfccddFree(ImfccddOb* ob) {
  if (ob == nullptr) return;
  memFree(ob->samples);
  memFree(ob->transform);
  memFree(ob->power);
  memFree(ob->compressed);
  memFree(ob->mean);
  memFree(ob->ring);
  memFree(ob);
}

// Frees the tables with the structure. Objects made from it still point here, so free those first.
void imfccddFreeC(ImfccddC* c) {
  if (c == nullptr) return;
  memFree(c->window);
  memFree(c->matrix);
  memFree(c->logTable);
  memFree(c->breakpoints);
  memFree(c->lifter);
  memFree(c->twiddles);
  memFree(c->firstBins);
  memFree(c->ranges);
  memFree(c->weights);
  memFree(c->corrections);
  memFree(c);
}

const ImfccddC* imfccddConfig(const ImfccddOb* ob) { return ob != nullptr ? ob->config : nullptr; }

// Counts what imfccddProcess would write given enough room. With h = 4 and nothing analysed yet,
// 10 complete frames give 6 without a flush and 10 with one. With 10 already analysed and 5 more,
// it is 5 or 9.
int imfccddFramesReady(const ImfccddOb* ob, int count, int flush) {
  if (ob == nullptr || count < 0) return 0;
  const int64_t e = completedFrames(ob, count), h = ob->deltaWindow / 2, done = ob->frameCount;
  int64_t ready = 0;
  if (flush != 0) {
    ready = e + std::min(done, h);
  } else {
    ready = done < h ? std::max<int64_t>(e + done - h, 0) : e;
  }
  return static_cast<int>(std::min<int64_t>(ready, INT32_MAX));
}

int imfccddProcess(ImfccddOb* ob, const int16_t* samples, int count, int16_t** frames, int maxFrames,
                   int16_t* logEnergy, int flush) {
  if (ob == nullptr) return 0;
  const ImfccddC* c = ob->config;
  const int L = c->length, S = c->shift, Q = c->cepstra, K = ob->deltaWindow, h = K / 2;
  int written = 0;
  frameSamples(ob, L, S, samples, count, [&] {
    analyse(ob);
    // With K = 9, rows 5 to 8 stand for frames -4 to -1. Rows 1 to 4 are filled by real frames
    // before the first output.
    if (ob->frameCount == 0) {
      // The delta window starts with repeats of the first frame.
      for (int r = h + 1; r < K; ++r) std::memcpy(rowOf(ob, r), rowOf(ob, 0), static_cast<size_t>(Q) * sizeof(int16_t));
    }
    emit(ob, frames, maxFrames, logEnergy, &written);
  });
  // The held-back frames, each with the last frame repeated into the window. (h steps: an
  // utterance of fewer than h frames needs all of them to bring out each of its frames.)
  if (flush != 0 && ob->frameCount > 0) {
    // Each step puts a copy of the last frame in the next row and moves the centre on by one. With
    // two frames and h = 4, steps 0 and 1 write nothing, and steps 2 and 3 bring out frames 0 and
    // 1.
    for (int step = 0; step < h; ++step) {
      std::memcpy(rowOf(ob, ob->frameCount), rowOf(ob, int64_t{ob->frameCount} - 1),
                  static_cast<size_t>(Q) * sizeof(int16_t));
      emit(ob, frames, maxFrames, logEnergy, &written);
      ++ob->frameCount;
    }
  }
  return written;
}

// Runs a whole utterance in one call, returning 1 on success and 0 on failure. A given object wins
// over config and loses its state, being fully reset before and after; without one, a temporary
// object is made and freed here.
int imfccddGetFeats(ImfccddOb* given, const ImfccddC* config, int passes, const int16_t* samples, int count,
                    int16_t*** features, int* frameCount, int* dimension, int16_t** logEnergy) {
  if (!clearFeatsOutputs("imfccddGetFeats", features, frameCount, dimension, logEnergy)) return 0;
  if (given == nullptr && config == nullptr) {
    std::printf("Error: featOb and featObC are both NULL\n");
    return 0;
  }
  if (count < 0 || (samples == nullptr && count > 0)) return 0;
  ImfccddOb* ob = given;
  if (ob != nullptr) {
    imfccddReset(ob, 1);
  } else {
    ob = imfccddCreate(config);
    if (ob == nullptr) {
      std::printf("Error: featOb is NULL\n");
      return 0;
    }
  }
  const int D = 3 * ob->config->cepstra;
  // Taken right after a reset and with a flush, so it covers every frame the runs below can write.
  const int F = imfccddFramesReady(ob, count, 1);
  const size_t rows = static_cast<size_t>(std::max(F, 1));
  auto* values = static_cast<int16_t*>(memAlloc(rows * static_cast<size_t>(D) * sizeof(int16_t)));
  auto** pointers = static_cast<int16_t**>(memAlloc(rows * sizeof(int16_t*)));
  auto* energies = static_cast<int16_t*>(memAlloc(rows * sizeof(int16_t)));
  for (size_t k = 0; k < rows; ++k) pointers[k] = values + k * static_cast<size_t>(D);
  // Warm-up passes over the utterance: only the running mean they leave is kept.
  for (int pass = 0; passes != 0 && F > 0 && pass < 2; ++pass) {
    imfccddReset(ob, 0);
    imfccddProcess(ob, samples, count, pointers, F, nullptr, pass);
  }
  imfccddReset(ob, 0);
  const int got = imfccddProcess(ob, samples, count, pointers, F, energies, 1);
  imfccddReset(ob, 1);
  *features = rowMatrix(values, got, D);
  *frameCount = got;
  *dimension = D;
  // The caller takes over the array, and clearing the local pointer keeps the cleanup below from
  // freeing it.
  if (logEnergy != nullptr) {
    *logEnergy = energies;
    energies = nullptr;
  }
  memFree(energies);
  memFree(pointers);
  memFree(values);
  if (ob != given) imfccddFree(ob);
  return 1;
}

}  // extern "C"
