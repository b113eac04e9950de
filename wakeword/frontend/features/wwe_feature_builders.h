#pragma once
// Builders of feature configurations from parameters, for the developer tools and the tests:
// the engine itself only reads stored configurations. Every result is a memAlloc structure
// whose arrays are memAlloc blocks, ready to wrap in a container Object.

#include <cstdint>
#include <vector>

#include "wakeword/frontend/wwe_features.h"

namespace wwe::features {

enum class MelShape {
  kBins,   // triangles linear in FFT bins between integer edge bins on the mel scale
  kKaldi,  // triangles linear in mel, as Kaldi's mel banks (edges are the bins around them)
};

struct FbankParams {
  int32_t rate = 16000;
  double windowMs = 25.0;
  double shiftMs = 10.0;
  int32_t fftSize = 0;  // 0: the smallest power of two holding the window
  int32_t channels = 40;
  double lowHz = 20.0;
  double highHz = 0.0;  // 0: half the rate
  int32_t logSize = 1024;
  MelShape shape = MelShape::kBins;
  std::vector<uint16_t> offsets;  // empty: 0 for every channel
  std::vector<uint16_t> scales;   // empty: 4096 (the log value itself)
};

// The quarter-wave cosine table of n points (Q12) and the log table of `size` entries.
std::vector<int16_t> twiddleTable(int n);
std::vector<int16_t> logTable(int size);
// Edge bins (channels + 2) and the concatenated Q15 weights of the filter bank.
void melLayout(const FbankParams& p, int fftSize, std::vector<uint16_t>* edges,
               std::vector<uint16_t>* weights);

FbankC* buildFbank(const FbankParams& p);
// The filter for spectra of `fftSize` points with the parameters' triangles.
MelFilterC* buildMelFilter(const FbankParams& p, int fftSize);
WweLogTable* buildLogTable(int size, int clamp);
// The first `outputs` rows of the orthonormal DCT-II of `inputs` points in Q12, and a Kaldi
// lifter 1 + (q / 2) sin(pi i / q) (q = 0: none) in units of 1/16.
CepstrumC* buildCepstrum(int inputs, int outputs, double lifter);

}  // namespace wwe::features
