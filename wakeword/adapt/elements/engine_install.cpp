/*
 * Runs three installers in order, once per process, stopping at the first that fails; later
 * callers get the remembered 0 or 1.
 */
#include "wakeword/adapt/elements/wwe_engine.h"

#include <mutex>

#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/core/export/wwe_export.h"
#include "wakeword/search/qualify/wwe_qualify.h"

extern "C" int wweEngineInstall(void) {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = wweAdaptElementsInstall() == 0 && wweQualifyInstall() == 0 && wweExportInstall() == 0 ? 0 : 1;
  });
  return result;
}
