#pragma once
// Internals of trigger enrollments shared by their sources, and the augmentation step open to
// the tools that check the copies' levels.

#include <cstdint>
#include <functional>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_enroll.h"

struct Cntr_Def;

namespace wwe_adapt_enroll {

// A registered definition of this layer (registering them first), or NULL.
const Cntr_Def* enrollDefinition(const char* name);
// Frees `count` records laid out by their definition, then the array.
void enrollFreeFeatureSets(AdaptTriggerFeat* sets, uint32_t count);
void enrollFreeStats(AdaptTriggerEnrollStats* stats, uint32_t count);

// One noisy or reverberant copy of the processed recording.
struct NoisyCopy {
  uint32_t wave = 0, level = 0, pass = 0;
  int32_t levelQ10 = 0;      // the target SNR of the noise level, 1/1024 dB
  bool reverbPass = false;   // made by a reverberation pass (levelled below)
  uint32_t noiseCount = 0;   // noises mixed in (0: the clean recording)
  double levelDb = 0;        // the drawn dBA level (reverberation passes)
  double lowDb = 0, highDb = 0;
  std::vector<int16_t> samples;
};

struct CopySource {
  const int16_t* samples;    // the processed recording
  uint32_t count;
  int32_t rate;
  uint32_t frameSamples;
  uint32_t spanBegin, spanEnd;  // speech span in frames
  uint32_t marginSamples;
  uint16_t objectVersion;
  uint16_t svMethod;
};

// Makes every copy the settings ask for, in order, and hands each to `each` (a non-zero return
// stops with that code). 0, 3 or 7 with the text in the adaptation object.
int makeNoisyCopies(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, const AdaptEnrollParams& params,
                    const CopySource& source, const std::function<int(const NoisyCopy&)>& each);

}  // namespace wwe_adapt_enroll
