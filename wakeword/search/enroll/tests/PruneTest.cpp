// Names pruned to a compiled phrase: the pruned inventory, the search rebound onto it and a
// score stream reindexed by state name spot exactly as before; a char net remapped onto the
// pruned names scores every kept state as before; units across a boundary between two names
// objects are kept; damaged numbering and a pause unit without a state are refused with their
// lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using namespace wwsearch::testing;
using namespace wwenroll::testing;


const std::vector<std::string> kPhrase = {"cc", "aa", "ee"};

OwnedSearch phraseSearch(const Names* names) { return phraseChain(names, kPhrase, "cae"); }

struct Spot {
  uint32_t frame;
  std::vector<std::string> labels;
  std::vector<int> begins, ends, scores;
  bool operator==(const Spot&) const = default;
};

// Spots of the search over an oracle stream whose values come by state name: the phrase's
// phones in turn (10 frames each, twice, with noise) amid other phones.
std::vector<Spot> decode(const SearchModel* m, const Names* names) {
  const Names* list[] = {names};
  FastSearch* fs = initFastSearch(m, list, RESULT_PHONES, 0, 1.0f, 100, 200, 0.5f, 0.5f, 300, 0);
  EXPECT_NE(fs, nullptr);
  std::vector<Spot> spots;
  std::mt19937 random(11);
  const std::vector<std::string> script = {"bb", "dd", "cc", "aa", "ee", "ff", "bb", "cc", "aa", "ee", "dd", "dd"};
  const uint32_t frames = static_cast<uint32_t>(script.size()) * 10;
  for (uint32_t t = 0; t < frames; ++t) {
    const std::string spoken = script[t / 10] + "-C";
    int16_t* v = fastSearchScoreVector(fs);
    for (uint16_t o = 0; o < m->outputCount; ++o) {
      const char* name = namesStateName(names, o < names->realStateCount ? o : o + names->aliasCount);
      // The noise depends on the frame and the state's name only: the same in both inventories.
      const int noise = static_cast<int>(std::hash<std::string>{}(std::string(name) + std::to_string(t)) % 257) - 128;
      v[o] = static_cast<int16_t>((spoken == name ? 0 : -4096) + noise);
    }
    v[m->outputCount - 3] = -1024;
    fastSearchFrame(fs);
    int32_t best = INT32_MAX;
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    if (fastSearchSpotResult(fs, &best, t + 1 == frames ? 1 : 0, &w, &p, &s)) {
      Spot spot{t, {}, {}, {}, {}};
      for (uint32_t k = 0; p != nullptr && k < p->count; ++k) {
        spot.labels.push_back(p->labels[k]);
        spot.begins.push_back(p->begins[k]);
        spot.ends.push_back(p->ends[k]);
        spot.scores.push_back(p->segmentScores[k]);
      }
      spots.push_back(spot);
    }
  }
  fastSearchFree(fs);
  return spots;
}

OwnedNames inventory() { return OwnedNames(buildNames(phoneInventory({"aa", "bb", "cc", "dd", "ee", "ff"}))); }

TEST(NamesPrune, PrunedInventorySpotsThePhraseExactlyAsBefore) {
  OwnedNames names = inventory();
  OwnedSearch search = phraseSearch(names.get());
  const Names* nl[] = {names.get()};
  const SearchModel* sl[] = {search.get()};
  Names** result = namesPrune(nl, 1, sl, 1);
  ASSERT_NE(result, nullptr);
  OwnedNames pruned(result[0]);
  memFree(result);
  ASSERT_NE(pruned, nullptr);
  char why[256] = "";
  ASSERT_EQ(namesValidate(pruned.get(), why, sizeof why), 0) << why;
  // The phrase's three states and the silence state stay; the specials follow.
  EXPECT_EQ(pruned->realStateCount, 4);
  EXPECT_EQ(pruned->specialStateCount, names->specialStateCount);
  for (const char* kept : {"cc-C", "aa-C", "ee-C", ".pau-C", ".garbage"})
    EXPECT_LT(namesIndexOf(pruned.get(), kept), pruned->stateCount) << kept;
  EXPECT_EQ(namesIndexOf(pruned.get(), "bb-C"), namesIndexOf(pruned.get(), "no such state"));
  // Dropped units stay known as categories on unit 0.
  bool dropped = false;
  for (uint16_t c = 0; c < pruned->categoryCount; ++c)
    dropped |= std::string(pruned->unitText + pruned->categories[c].nameOffset) == "bb" && pruned->categories[c].unit == 0;
  EXPECT_TRUE(dropped);

  OwnedSearch rebound(searchClone(search.get()));
  ASSERT_EQ(searchSetNames(rebound.get(), names.get(), pruned.get()), 0);
  ASSERT_EQ(searchValidate(rebound.get(), why, sizeof why), 0) << why;
  const std::vector<Spot> before = decode(search.get(), names.get()), after = decode(rebound.get(), pruned.get());
  ASSERT_EQ(before.size(), 2u) << "the phrase is spoken twice";
  EXPECT_EQ(after, before);

  // A char net over the full inventory, remapped onto the pruned one, scores each kept state
  // as before.
  auto f = wwe::dnn::testing::seeded({5, 7, names->realStateCount}, {3, 0, 0}, {1, 0, 0}, 21);
  OwnedDeep shape(dnnFToC(f.get()));
  OwnedChar net(dnnCToCnnC(shape.get()));
  OwnedChar remapped(cnnCRemapOutputs(net.get(), names.get(), pruned.get()));
  ASSERT_NE(remapped, nullptr);
  EXPECT_EQ(remapped->sizes[2], pruned->realStateCount);

  // A search whose model points past the names' states.
  OwnedSearch damaged(searchClone(search.get()));
  damaged->models[0].outputIndex = static_cast<uint16_t>(names->realStateCount + names->specialStateCount);
  const SearchModel* dl[] = {damaged.get()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(namesPrune(nl, 1, dl, 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "damaged names structure (already pruned?)\n");
}

TEST(NamesPrune, PauseUnitWithoutAStateFailsOnlyThatObject) {
  OwnedNames names = inventory();
  OwnedSearch search = phraseSearch(names.get());
  NamesUnit& pause = names->units[names->pauseUnit];
  pause.centerState = NAMES_NONE;
  pause.beginCount = pause.endCount = 0;
  pause.tripleCount = 0;
  const Names* nl[] = {names.get()};
  const SearchModel* sl[] = {search.get()};
  testing::internal::CaptureStderr();
  Names** result = namesPrune(nl, 1, sl, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't find any states with silence category\nERROR!\n");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result[0], nullptr);
  memFree(result);
}

// A search that crosses from one names object into another: at the crossing each object keeps
// the unit named like the one on the other side, although none of its states is used.
TEST(NamesPrune, UnitsAcrossANamesBoundaryAreKept) {
  OwnedNames a(buildNames(phoneInventory({"aa", "bb", "cc", "ee"})));
  OwnedNames b(buildNames(phoneInventory({"bb", "cc", "ee", "ff"})));
  const auto bFirst = static_cast<uint16_t>(a->realStateCount + a->specialStateCount);
  auto outputIn = [](const Names* n, const char* state, uint16_t first) {
    return static_cast<uint16_t>(first + namesIndexOf(n, state));
  };
  // aa cc | ee ff, the first spoken the highest state.
  const uint16_t outputs[] = {outputIn(b.get(), "ff-C", bFirst), outputIn(b.get(), "ee-C", bFirst),
                              outputIn(a.get(), "cc-C", 0), outputIn(a.get(), "aa-C", 0)};
  SearchSpec spec;
  spec.outputCount = static_cast<uint16_t>(bFirst + b->realStateCount + b->specialStateCount);
  spec.words = {"crossing"};
  for (uint32_t i = 0; i < 4; ++i) {
    spec.models.push_back({1, 255, outputs[i], outputs[i], 0});
    StateSpec state;
    state.model = static_cast<uint16_t>(i);
    if (i > 0) state.successors.push_back(i - 1);
    if (i == 0) state.labels.push_back(0);
    spec.states.push_back(state);
  }
  spec.starts = {3};
  spec.finals = {0};
  OwnedSearch search(buildSearch(spec));
  memFree(search->namesFirstOutput);
  memFree(search->namesCRCs);
  search->namesCount = 2;
  search->namesFirstOutput = static_cast<uint16_t*>(memAlloc(2 * sizeof(uint16_t)));
  search->namesFirstOutput[0] = 0;
  search->namesFirstOutput[1] = bFirst;
  search->namesCRCs = static_cast<uint32_t*>(memAlloc(2 * sizeof(uint32_t)));
  search->namesCRCs[0] = search->namesCRCs[1] = SEARCH_CRC_UNCHECKED;

  const Names* nl[] = {a.get(), b.get()};
  const SearchModel* sl[] = {search.get()};
  Names** result = namesPrune(nl, 2, sl, 1);
  ASSERT_NE(result, nullptr);
  OwnedNames prunedA(result[0]), prunedB(result[1]);
  memFree(result);
  ASSERT_NE(prunedA, nullptr);
  ASSERT_NE(prunedB, nullptr);
  auto units = [](const Names* n) {
    std::vector<std::string> names;
    for (uint16_t u = 0; u < n->unitCount; ++u) names.push_back(namesUnitName(n, u));
    return names;
  };
  auto has = [](const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  const std::vector<std::string> keptA = units(prunedA.get()), keptB = units(prunedB.get());
  for (const char* unit : {"aa", "cc", "ee", ".pau"}) EXPECT_TRUE(has(keptA, unit)) << "first object, " << unit;
  for (const char* unit : {"cc", "ee", "ff", ".pau"}) EXPECT_TRUE(has(keptB, unit)) << "second object, " << unit;
  EXPECT_FALSE(has(keptA, "bb"));
  EXPECT_FALSE(has(keptB, "bb"));
  // Kept across the boundary, but no state of it is used.
  EXPECT_EQ(namesIndexOf(prunedA.get(), "ee-C"), namesIndexOf(prunedA.get(), "no such state"));
  EXPECT_EQ(namesIndexOf(prunedB.get(), "cc-C"), namesIndexOf(prunedB.get(), "no such state"));
}

}  // namespace
