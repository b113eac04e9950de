#pragma once
// Element types of the phrase search layer and the layer's own installation steps.

#include <initializer_list>

#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/frontend/elements/element_kit.h"

extern "C" {
WweRC s529p(void); /* "decoder-spotter" */
WweRC j542a(void); /* "spotfilter-callback" */
WweRC z546z(void); /* "spotfilter-overlap" */
WweRC z548s(void); /* "spotfilter-svscore" */
WweRC v540d(void); /* "spotfilter2-time" */
WweRC x547o(void); /* "spotfilter-print" */
WweRC x543d(void); /* "spotfilter-dynthresh" */
WweRC h544a(void); /* "spotfilter-epq" */
WweRC n53eu(void); /* "spotenergy-add" */
WweRC e53fi(void); /* "spotenergy-epq" */
WweRC d53dv(void); /* "spotaudio-segment" */
}

namespace wwsearch {

// The layer's container definitions, added once (the element registrations call this first).
// 0, or 1 when the definitions were refused.
int installDefinitions();

// Hands the layer's registration functions to dfAddRegistrations.
int addRegistrations();

// Registers one of the layer's element types once its container definitions are there.
WweRC registerSearchType(const wwe::element::TypeSpec& spec, std::initializer_list<DataFlowSettingEntry> settings);

}  // namespace wwsearch
