// A one-layer net for tests that feed oracle feature rows: its outputs are the log softmax of
// its inputs, so a row that is high for one output scores that output near 0 and the others low.
#ifndef WWE_ADAPT_TESTS_ORACLE_NET_H
#define WWE_ADAPT_TESTS_ORACLE_NET_H

#include <cstdint>

#include "wakeword/frontend/wwe_dnn.h"

// Identity weights, no bias: n inputs (plus the bias input) to n log-softmax outputs.
inline DnnCC* softmaxNet(uint32_t n) {
  const uint32_t sizes[] = {n + 1, n}, kinds[] = {3, 4}, bias[] = {1, 0};
  DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 1);
  for (uint32_t r = 0; r < n; ++r)
    for (uint32_t c = 0; c <= n; ++c) f->weights[r * (n + 1) + c] = r == c ? 1.0f : 0.0f;
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

#endif
