#include "wakeword/search/elements/search_elements.h"

namespace wwsearch {

int addRegistrations() {
  static const DataFlowRegistration kTable[] = {
      {"s529p", s529p},
      {"j542a", j542a},
  };
  return dfAddRegistrations(kTable, sizeof kTable / sizeof kTable[0]);
}

}  // namespace wwsearch
