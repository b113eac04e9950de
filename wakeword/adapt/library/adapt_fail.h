#pragma once
// Records a formatted error text in the adaptation object and hands back its code, so that a
// failing step reads `return adaptFail(adapt, 9, "...%d", value);`.

#include <cstdarg>
#include <cstdio>

#include "wakeword/adapt/library/wwe_adapt.h"

inline int adaptFail(AdaptObject* adapt, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
inline int adaptFail(AdaptObject* adapt, int code, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  adaptError(adapt, text);
  return code;
}
