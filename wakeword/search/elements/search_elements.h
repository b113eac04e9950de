#pragma once
// Element types of the phrase search layer and the layer's own installation steps.

#include "wakeword/core/wwe_dataflow.h"

extern "C" {
WweRC s529p(void); /* "decoder-spotter" */
WweRC j542a(void); /* "spotfilter-callback" */
}

namespace wwsearch {

// The layer's container definitions, added once (the element registrations call this first).
// 0, or 1 when the definitions were refused.
int installDefinitions();

// Hands the layer's registration functions to dfAddRegistrations.
int addRegistrations();

}  // namespace wwsearch
