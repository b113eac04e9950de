#pragma once
// The table of the layer's registration functions handed to the core.

#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {

// Hands every registration function of the layer to dfAddRegistrations.
int addRegistrations();

}  // namespace wwe::element
