#pragma once
// A "decoder-spotter" set up on a phrase chain, and the score frames that make it spot, for
// the tests of the search layer's element types.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace wwsearch::testing {

constexpr uint16_t kPhraseOutputs = 4;

// The front end's and the search layer's definitions and element types, with the engine's test
// types.
inline void installSearchLayer() {
  wwe::element::testing::installLayer();
  ASSERT_EQ(wweSearchInstall(), 0);
  ASSERT_EQ(dfRegisterAll(), 0);
}

// A continuous chain of four states over outputs 0..3 ending in "word", with the phone "aa"
// on its third state.
inline SearchSpec phraseSpec() {
  SearchSpec spec = chainSpec(4, kPhraseOutputs, true);
  spec.phones = {"aa"};
  spec.states[2].labels.push_back(1);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  return spec;
}

inline CntrObject* phraseModel(const SearchSpec& spec = phraseSpec()) {
  return wwe::element::testing::wrap("usearch/searchfC16", buildSearch(spec));
}

// Frame t of a score stream where the phrase's outputs light up in order over frames
// begin .. begin + 39 (10 frames each).
inline std::vector<int16_t> phraseFrame(uint32_t t, uint32_t begin) {
  std::vector<int16_t> frame(kPhraseOutputs + 3, -2048);
  frame[kPhraseOutputs] = -1024;
  if (t >= begin && t < begin + 40) frame[(t - begin) / 10] = 0;
  return frame;
}

// Configures the decoder `d` of `task` with the phrase model and the names object held by the
// task's setting "names" (which the task's configuration must declare).
inline void setUpSpotter(DataFlow* task, DataFlow* d) {
  ASSERT_EQ(dfSetObject(task, "names", wwe::element::testing::wrap("nn/descript3",
                                                                   buildNames(phoneInventory({"aa", "bb", "cc", "dd"})))),
            0);
  ASSERT_EQ(dfSetString(d, "names-key", ".names"), 0);
  ASSERT_EQ(dfSetObject(d, "config", phraseModel()), 0);
  ASSERT_EQ(dfSetDouble(d, "abs-beam", 100), 0);
  ASSERT_EQ(dfSetDouble(d, "rel-beam", 20), 0);
  ASSERT_EQ(dfSetDouble(d, "short-penalty", 0.5), 0);
  ASSERT_EQ(dfSetDouble(d, "long-penalty", 0.5), 0);
  ASSERT_EQ(dfSetInt(d, "delay", 300), 0);
  ASSERT_EQ(dfSetDouble(d, "score-offset", 0), 0);
}

// A new result (count 0) at frame offset 100 whose word level holds `words`, `span` frames
// each from frame `begin`, and whose phrase level holds them joined; the levels own copies of
// their labels.
inline DataFlowDecoderResult* spotResult(const std::vector<const char*>& words, uint8_t flags, uint16_t begin = 10,
                                         uint16_t span = 10) {
  auto* r = decoderResultNew();
  auto level = [](const std::vector<std::string>& labels, uint16_t begin, uint16_t span) {
    auto* l = static_cast<ResultSeglist*>(memAlloc(sizeof(ResultSeglist)));
    std::memset(l, 0, sizeof *l);
    const uint32_t n = static_cast<uint32_t>(labels.size());
    const uint32_t room = n > 0 ? n : 1;
    l->count = n;
    l->capacity = room;
    l->begins = static_cast<uint16_t*>(memAlloc(room * sizeof(uint16_t)));
    l->ends = static_cast<uint16_t*>(memAlloc(room * sizeof(uint16_t)));
    l->segmentScores = static_cast<int32_t*>(memAlloc(room * sizeof(int32_t)));
    l->stateNumbers = static_cast<uint16_t*>(memAlloc(room * sizeof(uint16_t)));
    l->ids = static_cast<uint16_t*>(memAlloc(room * sizeof(uint16_t)));
    l->labels = static_cast<const char**>(memAlloc(room * sizeof(char*)));
    l->labels[0] = nullptr;
    l->ownsLabels = 1;
    for (uint32_t k = 0; k < n; ++k) {
      l->begins[k] = static_cast<uint16_t>(begin + k * span);
      l->ends[k] = static_cast<uint16_t>(begin + (k + 1) * span - 1);
      l->segmentScores[k] = -64 * static_cast<int32_t>(k + 1);
      l->ids[k] = static_cast<uint16_t>(k + 4);
      auto* copy = static_cast<char*>(memAlloc(labels[k].size() + 1));
      std::memcpy(copy, labels[k].c_str(), labels[k].size() + 1);
      l->labels[k] = copy;
    }
    l->probability = 16000;
    return l;
  };
  std::string joined;
  for (const char* w : words) joined += (joined.empty() ? "" : " ") + std::string(w);
  r->word = level(std::vector<std::string>(words.begin(), words.end()), begin, span);
  r->phrase = level(words.empty() ? std::vector<std::string>{} : std::vector<std::string>{joined}, begin,
                    static_cast<uint16_t>(span * words.size()));
  r->frameOffset = 100;
  r->framePeriodMs = 10;
  r->decoderFlags = flags;
  return r;
}

struct PushOutcome {
  int rc;
  size_t consumed;
  bool passed;  // the result went to the output
};
// Pushes `r` on input `port` of a result filter straight through its push operation, the
// other inputs empty; the caller keeps its reference, as the bin would.
inline PushOutcome pushResult(DataFlow* filter, DataFlowDecoderResult* r, uint32_t port = 0) {
  void* in[1] = {r};
  void* out[2] = {};
  DataFlowPort inPorts[2] = {}, outPort[1] = {};
  inPorts[port].data = in;
  inPorts[port].available = 1;
  outPort[0].data = out;
  outPort[0].available = 2;
  const int rc = filter->type->push(filter, inPorts, outPort);
  return {rc, inPorts[port].done, outPort[0].done == 1 && out[0] == r};
}

}  // namespace wwsearch::testing
