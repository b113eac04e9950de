// Helpers the element types call from their operations: adaptation-library failures as error
// texts, model data stored as an Object setting, and bounded key joins.

#include <atomic>
#include <cstring>

#include "wakeword/core/wwe_dataflow.h"

namespace {

// Turns adaptation-library failures into element error texts, stores container data as Object
// settings and joins short keys within a fixed buffer. The library's error lookup is reached
// through this pointer, which dfInstallAdaptErrorText publishes and dfAdaptError reads; while it
// is null, a fixed phrase is used.
std::atomic<DfAdaptErrorTextFn> g_adaptErrorText{nullptr};

}  // namespace

extern "C" {

void dfInstallAdaptErrorText(DfAdaptErrorTextFn lastError) {
  g_adaptErrorText.store(lastError, std::memory_order_release);
}

int dfAdaptError(DataFlow* element, const char* api, int code, const AdaptObject* adapt) {
  const char* detail = nullptr;
  DfAdaptErrorTextFn lastError = g_adaptErrorText.load(std::memory_order_acquire);
  if (adapt != nullptr && lastError != nullptr) detail = lastError(adapt);
  if (detail == nullptr) detail = "no detail available";
  dfSetDetail(element, "%s() failed with code %i (%s).", api != nullptr ? api : "(null)", code,
              detail);
  return DF_RC_FAILED;
}

int dfSetContainer(DataFlow* element, const char* key, const char* container, const void* data) {
  GS_Result* holder = GS_ResultNew();
  int rc = 0;
  if (data == nullptr) {
    rc = dfSetObject(element, key, nullptr);
  } else {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(holder, container, &def) != 0) {
      rc = DF_RC_FAILED;
    } else {
      // A deep copy: the setting owns it, the caller keeps its data untouched.
      void* copy = Cntr_Clone(holder, def, data);
      CntrObject* object = copy != nullptr ? Cntr_ObjCreate(holder, def, copy) : nullptr;
      if (object == nullptr) {
        if (copy != nullptr) {
          // No object took over the copy, so both its contents and its block are given back here.
          Cntr_Free(nullptr, def, copy);
          memFree(copy);
        }
        rc = DF_RC_FAILED;
      } else {
        rc = dfSetObject(element, key, object);
      }
    }
  }
  // Library detail collected in the holder replaces any text dfSetObject wrote.
  if (holder != nullptr && holder->text != nullptr && holder->text[0] != '\0') {
    dfSetDetail(element, "%s", holder->text);
  }
  GS_ResultFree(holder);
  dfSetRC(element, rc);
  return rc;
}

int strJoin3(const char* a, const char* b, const char* c, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return DF_RC_INVALID_ARGUMENT;
  // Set first, so each later failure leaves an empty string.
  destination[0] = '\0';
  if (a == nullptr || b == nullptr || c == nullptr) return DF_RC_INVALID_ARGUMENT;
  size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
  // Nothing is cut to fit. The >= keeps room for the terminator: lengths 3, 1 and 4 need a size of
  // at least 9.
  if (la + lb + lc >= size) return DF_RC_INVALID_ARGUMENT;
  std::memcpy(destination, a, la);
  std::memcpy(destination + la, b, lb);
  std::memcpy(destination + la + lb, c, lc);
  destination[la + lb + lc] = '\0';
  return 0;
}

int keyJoin(const char* first, const char* second, char* destination, size_t size) {
  return strJoin3(first, ".", second, destination, size);
}

}  // extern "C"
