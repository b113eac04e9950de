// Spot timing on speech that nobody on the team timed: libespeak-ng synthesises a phrase and
// reports when each phoneme starts; an oracle score stream (the right phone's output high over
// its span, every other output low, with noise) runs through a continuous search of the
// phrase; the spot's phone segments must begin and end within one frame of espeak's times.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/tests/EspeakSpeech.h"

using namespace wwsearch::testing;

namespace {

TEST(SpotTiming, PhoneSegmentsFollowEspeakPhonemeTimes) {
  Utterance speech;
  if (!synthesise("hello computer", &speech)) GTEST_SKIP() << "libespeak-ng cannot synthesise here";

  // One centre-state unit per distinct phoneme; its state is its output.
  Names* names = buildNames(phoneInventory(distinctPhonemes(speech)));
  auto outputOf = [&](const std::string& phone) { return namesIndexOf(names, (phone + "-C").c_str()); };
  const uint16_t pause = outputOf(".pau");

  // A chain of the phrase, one state per phoneme (the first spoken is the highest state), each
  // ending its phone; the last also ends the word.
  SearchSpec spec;
  spec.outputCount = static_cast<uint16_t>(names->realStateCount + 3);
  spec.flags = SEARCH_SCORE_BEFORE_PRUNE | SEARCH_GARBAGE_RELATIVE;
  spec.words = {"hello computer"};
  const auto n = static_cast<uint32_t>(speech.phonemes.size());
  for (uint32_t i = 0; i < n; ++i) {
    const Phoneme& phone = speech.phonemes[n - 1 - i];
    spec.models.push_back({1, 255, outputOf(phone.name), outputOf(phone.name), 0});
    spec.phones.push_back(phone.name);
    StateSpec state;
    state.model = static_cast<uint16_t>(i);
    if (i > 0) state.successors.push_back(i - 1);
    state.labels.push_back(1 + i);  // this phoneme's label
    if (i == 0) state.labels.push_back(0);
    spec.states.push_back(state);
  }
  spec.starts = {n - 1};
  spec.finals = {0};
  spec.entryScores = {0};
  spec.namesCRC = namesCRC(names);
  SearchModel* model = buildSearch(spec);
  const Names* list[] = {names};
  FastSearch* fs = initFastSearch(model, list, RESULT_PHONES, 0, 1.0f, 100, 200, 0.5f, 0.5f, 300, 0);
  ASSERT_NE(fs, nullptr);

  // Oracle stream at 10 ms frames, 30 frames of pause on either side.
  constexpr int kLead = 30;
  const int frames = kLead + speech.endsMs.back() / 10 + kLead;
  std::mt19937 random(5);
  ResultSeglist* phones = nullptr;
  ResultSeglist* kept = nullptr;
  for (int t = 0; t < frames; ++t) {
    oracleFrame(speech, kLead, t, outputOf, pause, spec.outputCount, random, fastSearchScoreVector(fs));
    fastSearchFrame(fs);
    int32_t best = std::numeric_limits<int32_t>::max();
    ResultSeglist *w = nullptr, *s = nullptr;
    if (fastSearchSpotResult(fs, &best, t + 1 == frames ? 1 : 0, &w, &phones, &s) && kept == nullptr)
      kept = resultSeglistClone(phones);
  }
  ASSERT_NE(kept, nullptr) << "the phrase was not spotted";
  ASSERT_EQ(kept->count, n);
  for (uint32_t k = 0; k < n; ++k) {
    SCOPED_TRACE("phoneme " + std::to_string(k) + " " + speech.phonemes[k].name);
    EXPECT_STREQ(kept->labels[k], speech.phonemes[k].name.c_str());
    const double begin = kLead + speech.phonemes[k].startMs / 10.0, end = kLead + speech.endsMs[k] / 10.0;
    EXPECT_NEAR(kept->begins[k], begin, 1.0);
    EXPECT_NEAR(kept->ends[k], end, 1.0);
  }
  resultSeglistFree(kept);
  fastSearchFree(fs);
  searchFree(model);
  namesFree(names);
}

}  // namespace
