#pragma once
// What the two post-qualification filters share: the names object behind a "names-key" and
// their registration.

#include <string>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/wwe_search.h"

extern "C" {
WweRC n549w(void); /* "spotprobfilter-nnpq" */
WweRC k545i(void); /* "spotfilter-nnpq" */
}

namespace wwqualify {

constexpr uint32_t kPhraseSpotFilterWithProbs = 16;
constexpr uint32_t kPhraseSpotFilter = 17;

// The "nn/descript3" object the names key names: 11 "Element %s is NULL." when there is none,
// 10 for an object of another type. The object is retained in *holder (the previous one
// released).
int namesBehindKey(DataFlow* e, const std::string& key, CntrObject** holder, const Names** names);

// The element's rc 1 with "nnPQ: <text of the PQ code>".
int pqFailure(DataFlow* e, int code);

// The first result waiting on an object port, or NULL.
inline DataFlowDecoderResult* waitingResult(const DataFlowPort& port) {
  if (port.data == nullptr || port.available == 0) return nullptr;
  return static_cast<DataFlowDecoderResult*>(static_cast<void**>(port.data)[0]);
}

// Consumes the input's result and, when `pass`, hands it on with the word-probability flag
// cleared (the filter's own verdict replaces it).
void settle(DataFlowPort& in, DataFlowPort& out, DataFlowDecoderResult* r, bool pass);

WweRC registerQualifyType(const wwe::element::TypeSpec& spec, std::initializer_list<DataFlowSettingEntry> settings);

}  // namespace wwqualify
