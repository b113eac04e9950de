#include "wakeword/search/elements/search_elements.h"

namespace wwsearch {

int addRegistrations() {
  static const DataFlowRegistration kTable[] = {
      {"s529p", s529p},
  };
  return dfAddRegistrations(kTable, sizeof kTable / sizeof kTable[0]);
}

}  // namespace wwsearch
