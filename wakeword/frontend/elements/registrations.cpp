#include "wakeword/frontend/elements/registrations.h"

namespace wwe::element {

int addRegistrations() {
  static const DataFlowRegistration kTable[] = {
      {"d51cl", d51cl}, {"e54ec", e54ec}, {"h52bc", h52bc}, {"x553u", x553u}, {"l524p", l524p},
      {"g521x", g521x}, {"v520w", v520w}, {"k54an", k54an}, {"x54by", x54by}, {"g54ca", g54ca},
  };
  return dfAddRegistrations(kTable, sizeof kTable / sizeof kTable[0]);
}

}  // namespace wwe::element
