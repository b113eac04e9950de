#pragma once
// Internal layout of the float char-net instance (read by the trainer's tests).

#include "wakeword/frontend/nets/wwe_nets.h"

struct CnnFNet {
  const CnnF* model;
  float** hiddenRows;
  float** outputRows;
  float* x;  // inputs with the bias unit; then the outputs
  float* h;
};
