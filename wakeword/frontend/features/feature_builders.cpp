// Feature configurations from parameters (developer tools and tests).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/builder_heap.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"

namespace wwe::features {
namespace {

// Turns filter-bank, mel-filter, log-table and cepstrum parameters into the fixed-point structures
// that the feature code reads. buildFbank and buildMelFilter both get their triangles from
// melLayout, which spaces points evenly on the mel scale computed here and returns bin edges plus
// one flat weight list. Values are worked out in double, rounded to the nearest integer and copied
// with heapCopy into a structure handed to the caller. Each array's length is stored in a count
// field, so an array and its count have to change together.
double melOf(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Rounds to the nearest sample: 25 ms at 16000 Hz gives 400, 10 ms gives 160.
int frameSamples(double ms, int32_t rate) {
  return static_cast<int>(std::floor(ms * rate / 1000.0 + 0.5));
}

// Doubles from 4 until the window fits, so the result is a power of two divisible by 4, as the
// quarter-wave tables need; 400 gives 512.
int fftFor(int length) {
  int n = 4;
  while (n < length) n *= 2;
  return n;
}

// Unsigned because a weight of 1.0 becomes 32768, one more than int16_t can hold.
uint16_t q15(double w) {
  return static_cast<uint16_t>(std::clamp(std::floor(0.5 + w * 32768.0), 0.0, 65535.0));
}

}  // namespace

// Stores a quarter of a cosine wave with 4096 as 1.0. Both ends are included, hence n / 4 + 1
// entries: n = 512 gives 129, running from 4096 down to 0. The rest of the wave, and the sine,
// follow by symmetry.
std::vector<int16_t> twiddleTable(int n) {
  std::vector<int16_t> t(static_cast<size_t>(n / 4 + 1));
  for (int k = 0; k <= n / 4; ++k) {
    t[static_cast<size_t>(k)] = static_cast<int16_t>(std::floor(0.5 + 4096.0 * std::cos(2.0 * M_PI * k / n)));
  }
  return t;
}

// Holds 1024 ln(1 + i / size), the logarithm of a mantissa from 1 up to but not including 2. With
// size 128 the entries run from 0 to 706, so they read the same as signed or unsigned.
std::vector<int16_t> logTable(int size) {
  std::vector<int16_t> t(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    t[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::floor(0.5 + 1024.0 * std::log(static_cast<double>(size + i) / size)));
  }
  return t;
}

// Channel j rises from point j to point j + 1 and falls to point j + 2, which is why C channels
// need C + 2 points and edges. Both branches append weights in channel order, without separators,
// so a reader finds a channel's share only by counting from the edges.
void melLayout(const FbankParams& p, int fftSize, std::vector<uint16_t>* edges,
               std::vector<uint16_t>* weights) {
  const int C = p.channels, bins = fftSize / 2;
  // A highHz of zero or less means half the sample rate.
  const double high = p.highHz > 0 ? p.highHz : p.rate / 2.0;
  const double lo = melOf(p.lowHz), hi = melOf(high);
  std::vector<double> points(static_cast<size_t>(C + 2));
  for (int k = 0; k < C + 2; ++k) points[static_cast<size_t>(k)] = lo + (hi - lo) * k / (C + 1);
  const double binHz = static_cast<double>(p.rate) / fftSize;
  edges->assign(static_cast<size_t>(C + 2), 0);
  weights->clear();
  if (p.shape == MelShape::kBins) {
    for (int k = 0; k < C + 2; ++k) {
      const double hz = 700.0 * (std::exp(points[static_cast<size_t>(k)] / 1127.0) - 1.0);
      (*edges)[static_cast<size_t>(k)] =
          static_cast<uint16_t>(std::clamp(static_cast<int>(std::floor(hz / binHz + 0.5)), 0, bins));
    }
    // Edges that collapse onto one bin get pushed apart so that every channel covers a bin.
    for (int k = 1; k < C + 2; ++k) {
      uint16_t& e = (*edges)[static_cast<size_t>(k)];
      // Works left to right on already corrected edges, so 3, 3, 3 becomes 3, 4, 5. The strict
      // ascent also keeps the divisors c - a and b - c below from being zero.
      e = std::max<uint16_t>(e, static_cast<uint16_t>((*edges)[static_cast<size_t>(k - 1)] + 1));
    }
    for (int j = 0; j < C; ++j) {
      const int a = (*edges)[static_cast<size_t>(j)], c = (*edges)[static_cast<size_t>(j + 1)],
                b = (*edges)[static_cast<size_t>(j + 2)];
      // Both outer edges are left out because their weight is zero. Edges 2, 4, 8 give bins 3 to 7
      // the weights 0.5, 1, 0.75, 0.5 and 0.25, stored as 16384, 32768, 24576, 16384 and 8192.
      for (int bin = a + 1; bin < b; ++bin) {
        weights->push_back(q15(bin <= c ? double(bin - a) / (c - a) : double(b - bin) / (b - c)));
      }
    }
  } else {
    // Kaldi's triangles: weights from each bin's mel value. An edge bin bounds two channels
    // (the left of channel k, the right of channel k - 2) and can be exact for only one of them:
    // it takes whichever choice leaves out the smaller weight.
    auto lastAtOrBelow = [&](double mel) {
      int b = 0;
      while (b + 1 < bins && melOf((b + 1) * binHz) <= mel) ++b;
      return b;
    };
    for (int k = 0; k < C + 2; ++k) {
      const double point = points[static_cast<size_t>(k)];
      const int below = lastAtOrBelow(point);
      int edge = below;
      // The last edge is an exclusive end, so it goes one past the last bin under the point. It is
      // handled apart because the comparison below reads point k + 1, which does not exist here.
      if (k == C + 1) {
        edge = std::min(below + 1, bins);
      } else if (k >= 2 && below + 1 < bins) {
        // lostRight is the weight that bin below would have in channel k - 2, dropped if the edge
        // stays there; lostLeft is the weight of bin below + 1 in channel k, dropped if the edge
        // moves up. Losses of 0.3 and 0.1 move the edge, and a tie leaves it.
        const double lostRight = (point - melOf(below * binHz)) / (point - points[static_cast<size_t>(k - 1)]);
        const double lostLeft = (melOf((below + 1) * binHz) - point) / (points[static_cast<size_t>(k + 1)] - point);
        if (lostLeft < lostRight) edge = below + 1;
      }
      (*edges)[static_cast<size_t>(k)] = static_cast<uint16_t>(edge);
    }
    for (int k = 1; k < C + 2; ++k) {
      uint16_t& e = (*edges)[static_cast<size_t>(k)];
      e = std::max<uint16_t>(e, static_cast<uint16_t>((*edges)[static_cast<size_t>(k - 1)] + 1));
    }
    for (int j = 0; j < C; ++j) {
      const double left = points[static_cast<size_t>(j)], centre = points[static_cast<size_t>(j + 1)],
                   right = points[static_cast<size_t>(j + 2)];
      const int a = (*edges)[static_cast<size_t>(j)];
      for (int bin = a + 1; bin < (*edges)[static_cast<size_t>(j + 2)]; ++bin) {
        const double m = melOf(bin * binHz);
        // Bins between the edges but outside the mel triangle still get an entry of 0, since
        // skipping one would shift the weights of all later channels.
        double w = 0;
        if (m > left && m <= centre) w = (m - left) / (centre - left);
        else if (m > centre && m < right) w = (right - m) / (right - centre);
        weights->push_back(q15(w));
      }
    }
  }
}

FbankC* buildFbank(const FbankParams& p) {
  const int L = frameSamples(p.windowMs, p.rate), S = frameSamples(p.shiftMs, p.rate);
  const int N = p.fftSize > 0 ? p.fftSize : fftFor(L);
  auto* c = zeroed<FbankC>();
  c->framePeriodMs = static_cast<float>(p.shiftMs);
  c->period2 = static_cast<float>(p.windowMs);
  c->sampleRate = static_cast<uint16_t>(p.rate);
  c->channels = static_cast<int16_t>(p.channels);
  c->shift = static_cast<int16_t>(S);
  c->length = static_cast<int16_t>(L);
  c->fftSize = static_cast<int16_t>(N);
  c->logSize = static_cast<int16_t>(p.logSize);
  // The window is symmetric, so only its first half is stored, with the middle sample when L is
  // odd: 400 samples need 200 entries.
  std::vector<uint16_t> window(static_cast<size_t>((L + 1) / 2));
  for (size_t i = 0; i < window.size(); ++i) {
    const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * static_cast<double>(i) / (L - 1));
    // The scale is 65536, so a peak of exactly 1.0 has to be capped to fit 16 bits.
    window[i] = static_cast<uint16_t>(std::min(std::floor(0.5 + w * 65536.0), 65535.0));
  }
  c->windowCount = static_cast<int16_t>(window.size());
  c->window = heapCopy(window);
  const std::vector<int16_t> log = logTable(p.logSize);
  c->logTable = reinterpret_cast<uint16_t*>(heapCopy(log));
  const std::vector<int16_t> twiddles = twiddleTable(N);
  c->twiddleCount = static_cast<int16_t>(twiddles.size());
  c->twiddles = heapCopy(twiddles);
  std::vector<uint16_t> edges, weights;
  melLayout(p, N, &edges, &weights);
  c->edgeCount = static_cast<int16_t>(edges.size());
  c->edges = heapCopy(edges);
  c->weightCount = static_cast<int16_t>(weights.size());
  c->weights = heapCopy(weights);
  std::vector<uint16_t> offsets = p.offsets, scales = p.scales;
  // Short lists are filled up and long ones cut to one entry per channel. The fill values 0 and
  // 4096 leave a log value unchanged in scaleFeature.
  offsets.resize(static_cast<size_t>(p.channels), 0);
  scales.resize(static_cast<size_t>(p.channels), 4096);
  c->offsets = heapCopy(offsets);
  c->scales = heapCopy(scales);
  c->extraCount = 0;
  c->extra = heapCopy(std::vector<int16_t>{});
  return c;
}

MelFilterC* buildMelFilter(const FbankParams& p, int fftSize) {
  auto* c = zeroed<MelFilterC>();
  c->fftSize = static_cast<int16_t>(fftSize);
  c->channels = static_cast<int16_t>(p.channels);
  c->logSize = static_cast<int16_t>(p.logSize);
  c->logTable = heapCopy(logTable(p.logSize));
  std::vector<uint16_t> edges, weights;
  melLayout(p, fftSize, &edges, &weights);
  c->edgeCount = static_cast<int16_t>(edges.size());
  c->edges = reinterpret_cast<int16_t*>(heapCopy(edges));
  c->weightCount = static_cast<int16_t>(weights.size());
  // A weight of 32768 reads as -32768 through this signed pointer, so users have to view it as
  // unsigned again.
  c->weights = reinterpret_cast<int16_t*>(heapCopy(weights));
  std::vector<uint16_t> offsets = p.offsets, scales = p.scales;
  offsets.resize(static_cast<size_t>(p.channels), 0);
  scales.resize(static_cast<size_t>(p.channels), 4096);
  c->offsets = reinterpret_cast<int16_t*>(heapCopy(offsets));
  c->scales = reinterpret_cast<int16_t*>(heapCopy(scales));
  return c;
}

WweLogTable* buildLogTable(int size, int clamp) {
  auto* t = zeroed<WweLogTable>();
  t->size = static_cast<int16_t>(size);
  t->clamp = static_cast<int16_t>(clamp);
  t->table = heapCopy(logTable(size));
  return t;
}

// Builds an orthonormal DCT-II matrix, one row of `inputs` values per output, with 4096 as 1.0.
// Row 0 has the smaller norm: 40 inputs give 648 throughout that row.
CepstrumC* buildCepstrum(int inputs, int outputs, double lifter) {
  auto* c = zeroed<CepstrumC>();
  c->inputs = static_cast<int16_t>(inputs);
  c->outputs = static_cast<int16_t>(outputs);
  c->matrixSize = static_cast<int16_t>(inputs * outputs);
  std::vector<int16_t> matrix(static_cast<size_t>(inputs * outputs)), lift(static_cast<size_t>(outputs));
  for (int i = 0; i < outputs; ++i) {
    const double norm = i == 0 ? std::sqrt(1.0 / inputs) : std::sqrt(2.0 / inputs);
    for (int j = 0; j < inputs; ++j) {
      matrix[static_cast<size_t>(i * inputs + j)] = static_cast<int16_t>(
          std::floor(0.5 + 4096.0 * norm * std::cos(M_PI * i * (j + 0.5) / inputs)));
    }
    // Without a lifter each factor is 1.0, stored as 16. With lifter 22, output 11 gets 1 + 11 =
    // 12, stored as 192.
    const double l = lifter > 0 ? 1.0 + lifter / 2.0 * std::sin(M_PI * i / lifter) : 1.0;
    lift[static_cast<size_t>(i)] = static_cast<int16_t>(std::floor(0.5 + 16.0 * l));
  }
  c->matrix = heapCopy(matrix);
  c->lifter = heapCopy(lift);
  return c;
}

}  // namespace wwe::features
