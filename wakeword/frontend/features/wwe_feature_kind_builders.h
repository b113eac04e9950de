#pragma once
// Builders of the cepstral feature configurations from parameters, for the developer tools and
// the tests (the engine only reads stored ones). Every result is a memAlloc structure whose
// arrays are memAlloc blocks, ready to wrap in a container Object.

#include <cstdint>
#include <vector>

#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_feature_kinds.h"

namespace wwe::features {

enum class Compression { kPowerLaw, kTableLog, kInterpolatedLog };

struct ImfccddParams {
  FbankParams bank;  // rate, frame, FFT and triangles (offsets and scales are not used)
  int32_t cepstra = 13;
  int32_t firstChannel = 0;
  int32_t deltaWindow = 9;
  int32_t meanWindow = 100;
  Compression compression = Compression::kTableLog;
  int32_t breakpoints = 64;        // the interpolated logarithm's table
  bool fixedRangeInput = false;
  bool cappedMean = true;
  bool fullDeltas = true;
  bool centredMean = true;
  double gain = 0.125;             // of the cepstra, in the lifter
  double lifter = 0;               // Kaldi's cepstral lifter (0: none)
};

// "mfccdd/iconstant6": an orthonormal DCT-II in Q8 over the channels used, the gain and the
// lifter in Q8, twiddles in 1/256, logarithms in 1024 ln units.
ImfccddC* buildImfccdd(const ImfccddParams& p);

struct PmvdrParams {
  int32_t rate = 16000;
  int32_t windowMs = 25;
  int32_t shiftMs = 10;
  int32_t order = 24;        // p
  int32_t poleSize = 256;    // K
  int32_t cepstra = 12;      // B: c0 .. cB, then the two voicing features
  double warp = 0.42;        // the bilinear warp's all-pass coefficient
  int32_t bandWidth = 16;
  int32_t firstLag = 16;
  int32_t counterCap = 100;
  int32_t factor = 8192;     // Q13
  int32_t firstMeanBin = 1;
  int32_t firstPoleBin = 0;
  int32_t flags = 0;
  int32_t logSize = 1024;
};

// The bilinear warp: for each of `bins` warped bins over [0, pi], the linear source position
// in bins of a spectrum of the same size (warped bin k at pi k / (bins - 1)).
std::vector<double> bilinearWarp(int bins, double warp);

// "pmvdr/iconstant": twiddles in Q12 (as int32), the energy window in Q15, offsets 0, scales
// 4096 (1024 for c0, whose unit is 4096 ln).
PmvdrC* buildPmvdr(const PmvdrParams& p);

// "pmvdr/fconstant" from the same parameters (flags, rate and log size are not its own): the
// analysis window of the integer twin's analyser, cos/sin twiddle pairs, offsets 0, scales 1.
FpmvdrC* buildFpmvdr(const PmvdrParams& p);

}  // namespace wwe::features
