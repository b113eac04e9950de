// The feature context of the get-feats calls: a given context or a temporary one, and a run of
// a whole utterance's frames through it.

#include <cstdio>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"

namespace wwe::features {

bool FeatsContext::open(FcontextOb* givenContext, const FcontextDef* def) {
  given = givenContext;
  context = givenContext;
  if (context != nullptr) return true;
  if (fcontextCheck(def) != 0) return false;
  const int32_t window = def->left + def->right + 1;
  history = static_cast<buffer*>(
      rcRetain(bufferNew(static_cast<size_t>(window), static_cast<size_t>(def->frameDim) * 2, 1, 0)));
  context = fcontextCreate(def, 0, history);
  if (context != nullptr) fcontextReset(context);
  return context != nullptr;
}

FeatsContext::~FeatsContext() {
  if (context != given) fcontextFree(context);
  rcRelease(history);
}

int contextRun(FcontextOb* context, const int16_t* frames, int count, int dimension, int16_t** out,
               int* outFrames, int* outDimension) {
  int rc = fcontextUpdateS16(context, frames, count, dimension, 1, out, outFrames, outDimension);
  if (rc == 0 && *outFrames != count) {
    std::printf("Internal error in feature computation: %d != %d\n", *outFrames, count);
    memFree(*out);
    *out = nullptr;
    rc = 1;
  }
  if (rc == 0) fcontextReset(context);
  return rc;
}

}  // namespace wwe::features
