#pragma once
// Get feats of the kinds whose frames go through a feature context (the PMVDR twins): the
// object given or made, the context given or made, the warm-up runs, the final run between
// resets and the row-pointer matrix.

#include <cstdio>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"

namespace wwe::features {

// Kind: Object, Config, create(config), free(ob), reset(ob, full), dimension(ob) and
// context(ob, context, samples, count, D, &features, &logEnergy or NULL, &frames, &dim) -> rc.
template <typename Kind>
int contextKindGetFeats(const char* function, typename Kind::Object* given, const typename Kind::Config* config,
                        FcontextOb* givenContext, const FcontextDef* contextDef, int passes, const int16_t* samples,
                        int count, int16_t*** features, int* frameCount, int* dimension, int16_t** logEnergy) {
  if (!startContextFeats(function, given, config, givenContext, contextDef, samples, count, features, frameCount,
                         dimension, logEnergy)) {
    return 0;
  }
  typename Kind::Object* ob = given;
  if (ob != nullptr) {
    Kind::reset(ob, 1);
  } else {
    ob = Kind::create(config);
    if (ob == nullptr) {
      std::printf("Error: featOb is NULL\n");
      return 0;
    }
  }
  int ok = 0;
  FeatsContext context;
  if (context.open(givenContext, contextDef)) {
    const int D = Kind::dimension(ob);
    ok = 1;
    // Warm-up runs: only the running mean they leave is kept.
    for (int pass = 0; passes != 0 && pass < 2 && ok; ++pass) {
      int16_t* discard = nullptr;
      int n = 0, d = 0;
      ok = Kind::context(ob, context.context, samples, count, D, &discard, nullptr, &n, &d) == 0;
      memFree(discard);
    }
    int16_t* out = nullptr;
    int16_t* energies = nullptr;
    int frames = 0, outputDim = 0;
    if (ok) {
      Kind::reset(ob, 0);
      ok = Kind::context(ob, context.context, samples, count, D, &out, &energies, &frames, &outputDim) == 0;
      Kind::reset(ob, 1);
    }
    if (ok) {
      *features = rowMatrix(out, frames, outputDim);
      *frameCount = frames;
      *dimension = outputDim;
      if (logEnergy != nullptr) {
        *logEnergy = energies;
        energies = nullptr;
      }
    }
    memFree(out);
    memFree(energies);
  }
  if (ob != given) Kind::free(ob);
  return ok;
}

}  // namespace wwe::features
