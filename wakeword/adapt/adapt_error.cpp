// The adaptation object's error record.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"

extern "C" {

// With no object to hold it, the text is only printed. Otherwise a private copy becomes lastError,
// so the caller's buffer may be temporary.
int adaptError(AdaptObject* object, const char* text) {
  if (object == nullptr) {
    std::printf("Error: %s\n", text != nullptr ? text : "");
    return 0;
  }
  if (text == nullptr) return ADAPT_ERROR_ARGUMENT;
  if (object->verbosity > 0) std::printf("Error: %s\n", text);
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memAlloc(size));
  std::memcpy(copy, text, size);
  // The copy is complete before the old text is freed, so `text` may be lastError itself.
  memFree(object->lastError);
  object->lastError = copy;
  return 0;
}

void adaptObjectClear(AdaptObject* object) {
  if (object == nullptr) return;
  memFree(object->lastError);
  object->lastError = nullptr;
}

}  // extern "C"
