// Phrase spotting on enrollment frames: libespeak-ng speaks a phrase and reports its phoneme
// times; oracle feature rows (the spoken phone's unit high, every other low, with noise) go
// through a one-layer softmax net and the phrase's search; the spot's begin and end must be
// within 50 ms of espeak's phoneme starts, and its lists consistent.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/adapt/tests/OracleNet.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/tests/EspeakSpeech.h"
#include "wakeword/search/wwe_search_handle.h"

using namespace wwsearch::testing;

namespace {

TEST(AdaptSpot, PhraseBeginAndEndFollowEspeakTimes) {
  Utterance speech;
  if (!synthesise("hello computer", &speech)) GTEST_SKIP() << "libespeak-ng cannot synthesise here";
  Names* names = buildNames(phoneInventory(distinctPhonemes(speech)));
  auto outputOf = [&](const std::string& phone) { return namesIndexOf(names, (phone + "-C").c_str()); };

  std::vector<std::string> spoken;
  for (const Phoneme& p : speech.phonemes) spoken.push_back(p.name);
  wwenroll::testing::OwnedSearch model = wwenroll::testing::phraseChain(names, spoken, "hello computer");
  const auto n = static_cast<uint32_t>(speech.phonemes.size());
  const Names* list[] = {names};
  FastSearch* fs = initFastSearch(model.get(), list, RESULT_PHONES | RESULT_STATES | RESULT_STATE_LEVEL, 0, 1.0f, 100, 200, 0.5f, 0.5f, 300, 0);
  ASSERT_NE(fs, nullptr);

  // Feature rows in Q12: 0 for the spoken unit, -4 for the others, +-1/16 of noise.
  const auto dim = static_cast<uint16_t>(names->realStateCount + 3);
  constexpr int kLead = 30;
  const int frames = kLead + speech.endsMs.back() / 10 + kLead;
  std::mt19937 random(5);
  std::vector<int16_t> values(static_cast<size_t>(frames) * dim);
  std::vector<int16_t*> rows(static_cast<size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    const int middleMs = (t - kLead) * 10 + 5;
    uint16_t spoken = outputOf(".pau");
    for (uint32_t k = 0; k < n; ++k)
      if (middleMs >= speech.phonemes[k].startMs && middleMs < speech.endsMs[k]) spoken = outputOf(speech.phonemes[k].name);
    rows[t] = values.data() + static_cast<size_t>(t) * dim;
    for (uint16_t o = 0; o < dim; ++o)
      rows[t][o] = static_cast<int16_t>((o == spoken ? 0 : -16384) + static_cast<int>(random() % 513) - 256);
  }
  DnnCC* net = softmaxNet(dim);
  AdaptAcousticModel am{};
  am.dnnCount = 1;
  am.dnn = net;
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  Seglist *words = nullptr, *phones = nullptr, *states = nullptr;
  int32_t begin = -1, end = -1, total = 0, dur = 0;
  // A minimum SNR below -1023 makes no estimator, so no log energies are needed.
  ASSERT_EQ(doPhrasespot(adapt, fs, names, 1, &am, names, rows.data(), nullptr, frames, dim, &begin, &end, -2000.0f,
                         &words, &phones, &states, &total, &dur),
            0)
      << (adapt->lastError != nullptr ? adapt->lastError : "");
  ASSERT_NE(words, nullptr) << "the phrase was not spotted";
  EXPECT_EQ(phones->count, static_cast<int32_t>(n));
  EXPECT_NEAR(begin, kLead + speech.phonemes.front().startMs / 10.0, 5.0);
  // The alignment closes when the last phone is first reached: log-probability scores only fall
  // while the final state holds, so a later end never scores better.
  EXPECT_GE(end, kLead + speech.phonemes.back().startMs / 10.0 - 1);
  EXPECT_LE(end, kLead + speech.endsMs.back() / 10.0 + 1);
  EXPECT_EQ(phones->begins[0], begin);
  EXPECT_EQ(states->ends[states->count - 1], end);
  EXPECT_EQ(words->count, 1);
  EXPECT_EQ(words->begins[0], begin);
  for (int32_t k = 0; k < phones->count; ++k) {
    SCOPED_TRACE("phoneme " + std::to_string(k) + " " + speech.phonemes[k].name);
    EXPECT_EQ(phones->ids[k], outputOf(speech.phonemes[k].name));
    if (k > 0) EXPECT_NEAR(phones->begins[k], kLead + speech.phonemes[k].startMs / 10.0, 5.0);
  }
  const int32_t spotBegin = begin, spotEnd = end;
  seglistFree(words);
  seglistFree(phones);
  seglistFree(states);

  // With log energies an SNR estimator gates the spot: speech 30 dB over the pauses passes a
  // minimum of -1000 dB and fails one of 500 dB.
  std::vector<int16_t> energy(static_cast<size_t>(frames));
  for (int t = 0; t < frames; ++t) energy[t] = static_cast<int16_t>(t >= spotBegin && t < spotEnd ? 9000 : 1000);
  for (const float minimum : {-1000.0f, 500.0f}) {
    ASSERT_EQ(doPhrasespot(adapt, fs, names, 1, &am, names, rows.data(), energy.data(), frames, dim, &begin, &end,
                           minimum, &words, &phones, &states, &total, &dur),
              0);
    EXPECT_EQ(words != nullptr, minimum < 0) << minimum;
    seglistFree(words);
    seglistFree(phones);
    seglistFree(states);
  }

  // Score floors that no path survives: plain spotting finds nothing, grammar alignment sets
  // them and the search's beam bound and floor aside and finds the phrase; all come back.
  std::vector<int16_t> floors(model->stateCount, 32000);
  model->scoreFloorCount = model->stateCount;
  model->scoreFloors = floors.data();
  FastSearchView before{}, after{};
  fastSearchView(fs, &before);
  for (const int grammar : {0, 1}) {
    ASSERT_EQ(doPhrasespot(adapt, fs, names, grammar, &am, names, rows.data(), nullptr, frames, dim, &begin, &end,
                           -2000.0f, &words, &phones, &states, &total, &dur),
              0);
    EXPECT_EQ(words != nullptr, grammar == 1) << grammar;
    EXPECT_EQ(model->scoreFloors, floors.data());
    EXPECT_EQ(model->scoreFloorCount, model->stateCount);
    fastSearchView(fs, &after);
    EXPECT_EQ(after.maxBeam, before.maxBeam);
    EXPECT_EQ(after.absFloor, before.absFloor);
    seglistFree(words);
    seglistFree(phones);
    seglistFree(states);
  }
  model->scoreFloorCount = 0;
  model->scoreFloors = nullptr;

  // The grammar alignment of the spotted frames (this grammar has no fillers around the phrase)
  // finds the same phrase; its phones are units.
  const int spokenFrames = kLead + speech.endsMs.back() / 10 - spotBegin;
  int16_t* const* spokenRows = rows.data() + spotBegin;
  ASSERT_EQ(doPhrasespotGrammar(adapt, fs, names, 2147483647, 0, 1, 1, &am, names, spokenRows, spokenFrames, dim, &begin,
                                &end, &words, &phones, &states, &total, &dur),
            0)
      << (adapt->lastError != nullptr ? adapt->lastError : "");
  EXPECT_EQ(begin, 0);
  EXPECT_GE(end, spotEnd - spotBegin);
  EXPECT_LE(end, spokenFrames);
  ASSERT_EQ(phones->count, static_cast<int32_t>(n));
  for (int32_t k = 0; k < phones->count; ++k) {
    EXPECT_STREQ(namesUnitName(names, phones->ids[k]), speech.phonemes[k].name.c_str()) << k;
  }
  seglistFree(words);
  seglistFree(phones);
  seglistFree(states);
  fastSearchFree(fs);

  // An alignment whose only word is the rejection word fails.
  wwenroll::testing::OwnedSearch nota = wwenroll::testing::phraseChain(names, spoken, "*nota");
  fs = initFastSearch(nota.get(), list, RESULT_PHONES | RESULT_STATES | RESULT_STATE_LEVEL, 0, 1.0f, 100, 200, 0.5f,
                      0.5f, 300, 0);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(doPhrasespotGrammar(adapt, fs, names, 0, 0, 1, 1, &am, names, spokenRows, spokenFrames, dim, &begin, &end,
                                &words, &phones, &states, &total, &dur),
            ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(words, nullptr);
  Adapt_destroy(adapt);
  dnnFreeC(net);
  fastSearchFree(fs);
  namesFree(names);
}

}  // namespace
