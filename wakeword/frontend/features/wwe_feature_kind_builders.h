#pragma once
// Builders of the cepstral feature configurations from parameters, for the developer tools and
// the tests (the engine only reads stored ones). Every result is a memAlloc structure whose
// arrays are memAlloc blocks, ready to wrap in a container Object.

#include <cstdint>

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

}  // namespace wwe::features
