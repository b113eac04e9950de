// The adaptation object's error record.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"

extern "C" {

// Stores a private copy of the text, replacing the previous one; without an object the text is
// only printed.
int adaptError(AdaptObject* object, const char* text) {
  if (object == nullptr) {
    std::printf("Error: %s\n", text != nullptr ? text : "");
    return 0;
  }
  if (text == nullptr) return ADAPT_ERROR_ARGUMENT;
  if (object->verbosity > 0) std::printf("Error: %s\n", text);
  // The stored length is 16 bits: longer texts keep their first 65534 characters.
  const size_t length = std::min<size_t>(std::strlen(text), 65534);
  auto* copy = static_cast<char*>(memAlloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // Freed only after the copy, so text may be the object's own lastError.
  memFree(object->lastError);
  object->lastError = copy;
  // Counts the terminator: "abc" gives 4, and the longest text gives 65535, the 16-bit maximum.
  object->errorLength = static_cast<uint16_t>(length + 1);
  return 0;
}

// Releases the text, not the object; the reset pointer prevents a second free.
void adaptObjectClear(AdaptObject* object) {
  if (object == nullptr) return;
  memFree(object->lastError);
  object->lastError = nullptr;
  object->errorLength = 0;
}

}  // extern "C"
