// The global configuration entry wweConfig.

#include <cstdarg>
#include <cstdint>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Applies one global setting chosen by key, reading as many variadic arguments as that key needs
// and answering with a WWE_RC code. Allocator results go through one translation, in which a code
// it does not know becomes WWE_RC_FAILED. An unknown key reads no argument and leaves the initial
// WWE_RC_INVALID_ARGUMENT as the answer.
int publicCode(int allocatorRc) {
  switch (allocatorRc) {
    case MEM_RC_OK: return WWE_RC_OK;
    case MEM_RC_IN_USE: return WWE_RC_ALLOCATOR_IN_USE;
    case MEM_RC_NO_MEMORY: return WWE_RC_NO_MEMORY;
    case MEM_RC_INCOMPLETE: return WWE_RC_ALLOCATOR_INCOMPLETE;
    case MEM_RC_NOT_SUPPORTED: return WWE_RC_NOT_SUPPORTED;
    default: return WWE_RC_FAILED;
  }
}

int allocatorControl(intptr_t first, intptr_t second) {
  const MemAllocator* installed = wwe::detail::installedAllocator();
  if (installed == nullptr) return WWE_RC_NOT_SUPPORTED;
  if (installed->control == nullptr) return publicCode(MEM_RC_NOT_SUPPORTED);
  return publicCode(installed->control(installed->context, first, second));
}

}  // namespace

extern "C" int wweConfig(int key, ...) {
  va_list args;
  va_start(args, key);
  int rc = WWE_RC_INVALID_ARGUMENT;
  switch (key) {
    case WWE_CONFIG_ALLOCATOR:
      rc = publicCode(memSetAllocator(va_arg(args, const MemAllocator*)));
      break;
    case WWE_CONFIG_ALLOCATOR_CONTROL: {
      // Two separate statements fix the order in which the arguments are taken; written as
      // operands of one call, their evaluation order would be unspecified.
      intptr_t first = va_arg(args, intptr_t);
      intptr_t second = va_arg(args, intptr_t);
      rc = allocatorControl(first, second);
      break;
    }
    case WWE_CONFIG_FATAL_HANDLER:
      memSetFatalHandler(va_arg(args, MemFatalHandler));
      rc = WWE_RC_OK;
      break;
    case WWE_CONFIG_THREADS:
      rc = cncrInit() == CNCR_RC_OK ? WWE_RC_OK : WWE_RC_NOT_SUPPORTED;
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}
