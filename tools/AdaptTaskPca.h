#pragma once
// The PCA speaker model of a task for wwe-adapt: the vectors of many voices' recordings made
// by the library's per-phoneme averages (pca-vectors), and the stored model ("adapt/adaptPca2")
// that taskgen adds from numpy's statistics and components of those vectors (--pca).
//
// The model file, one entry a line:
//   phonemes <name> ...                  the phrase's phonemes, the vector's blocks in order
//   params <key>=<value> ...             dimension, scale, divisor, noise-ms, use-delta, min-snr,
//                                        max-snr (dB), noise-count, rand-scale (Q10), in-class,
//                                        out-class, learn-rate (/10000), decay (/1000), iterations
//   mean <value> ...                     standardisation means (phonemes x block width)
//   sd <value> ...                       standardisation SDs
//   row <value> ...                      one per input value: its weight on each component
//   background <voice> <value> ...       a standardised vector of a background voice
// The feature configuration is the task's filter bank over single frames; --pca-noise gives the
// noise the training repetitions are mixed with (mono, at the filter bank's rate).

#include <memory>
#include <string>

namespace CLI {
class App;
}
struct AdaptPca;

namespace tools::adapt {

struct PcaModelOptions {
  std::string model;  // the model file
  std::string noise;  // the noise WAV
};

// Declares --pca and --pca-noise on taskgen.
void addPcaModelOptions(CLI::App& app, PcaModelOptions& options);

// The stored model made from the options and the task's filter-bank record; throws
// std::runtime_error naming the file on malformed input.
class PcaModelParts {
 public:
  PcaModelParts(const PcaModelOptions& options, const std::string& fbankPath);
  ~PcaModelParts();
  PcaModelParts(const PcaModelParts&) = delete;
  PcaModelParts& operator=(const PcaModelParts&) = delete;
  // The model record (owned by this object, valid while it lives).
  AdaptPca* model();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tools::adapt
