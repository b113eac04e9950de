/*
 * Lists the layer's element registration functions in one table for the dataflow core, and gives
 * them a shared path to register a type.
 */
#include "wakeword/search/elements/search_elements.h"

namespace wwsearch {

int addRegistrations() {
  static const DataFlowRegistration kTable[] = {
      {"s529p", s529p},
      {"j542a", j542a},
      {"z546z", z546z},
      {"z548s", z548s},
      {"v540d", v540d},
      {"x547o", x547o},
      {"x543d", x543d},
      {"h544a", h544a},
      {"n53eu", n53eu},
      {"e53fi", e53fi},
      {"d53dv", d53dv},
  };
  return dfAddRegistrations(kTable, sizeof kTable / sizeof kTable[0]);
}

WweRC registerSearchType(const wwe::element::TypeSpec& spec, std::initializer_list<DataFlowSettingEntry> settings) {
  // Definitions come first; a refusal returns before the type is registered.
  if (installDefinitions() != 0) return static_cast<WweRC>(DF_RC_REGISTRATION_FAILED);
  return wwe::element::registerType(spec, settings);
}

}  // namespace wwsearch
