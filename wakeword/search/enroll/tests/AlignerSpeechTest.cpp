// The alignment search over speech nobody on the team timed: libespeak-ng synthesises a phrase
// and reports when each phoneme starts; the phrase search, rewritten into an alignment search,
// runs anchored over an oracle score stream of that recording with pause before and after, and
// its best path must put the phrase and each of its phones where espeak-ng put them.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/tests/EspeakSpeech.h"

namespace {

using namespace wwsearch::testing;
using namespace wwenroll::testing;

struct FreeLevel { void operator()(ResultSeglist* l) const { resultSeglistFree(l); } };
using OwnedLevel = std::unique_ptr<ResultSeglist, FreeLevel>;

TEST(AlignerSpeech, WordAndPhoneBoundariesFollowEspeakPhonemeTimes) {
  constexpr const char* kPhrase = "hello computer";
  Utterance speech;
  if (!synthesise(kPhrase, &speech)) GTEST_SKIP() << "libespeak-ng cannot synthesise here";

  std::vector<std::string> spoken;
  for (const Phoneme& p : speech.phonemes) spoken.push_back(p.name);
  OwnedNames names(buildNames(phoneInventory(distinctPhonemes(speech))));
  OwnedSearch search = phraseChain(names.get(), spoken, kPhrase);
  ASSERT_EQ(spotter2aligner(search.get(), names.get(), "*sil", "*any", "*nota", 1, kPhrase), 0);
  const Names* list[] = {names.get()};
  FastSearch* fs = initFastSearch(search.get(), list, RESULT_PHONES, 0, 1.0f, 100, 200, 0.5f, 0.5f, 0, 0);
  ASSERT_NE(fs, nullptr);

  // 30 frames of pause before and after the speech.
  constexpr int kLead = 30;
  auto outputOf = [&](const std::string& phone) { return namesIndexOf(names.get(), (phone + "-C").c_str()); };
  const int frames = kLead + speech.endsMs.back() / 10 + kLead;
  std::mt19937 random(7);
  for (int t = 0; t < frames; ++t) {
    oracleFrame(speech, kLead, t, outputOf, outputOf(".pau"), search->outputCount, random, fastSearchScoreVector(fs));
    fastSearchFrame(fs);
  }
  int32_t score = std::numeric_limits<int32_t>::max(), ratio = 0;
  ResultSeglist *w = nullptr, *p = nullptr;
  ASSERT_GT(fastSearchWordResult(fs, &w, &p, nullptr, &score, &ratio, 0), 0u);
  OwnedLevel words(w), phones(p);
  fastSearchFree(fs);
  ASSERT_NE(phones, nullptr);

  // Frames are 10 ms and each takes the phoneme at its middle, so a boundary can sit half a
  // frame from espeak-ng's time before the search moves it at all: one frame of slack.
  constexpr double kToleranceFrames = 1.0;
  const auto n = speech.phonemes.size();
  auto beginOf = [&](size_t k) { return kLead + speech.phonemes[k].startMs / 10.0; };
  auto endOf = [&](size_t k) { return kLead + speech.endsMs[k] / 10.0; };

  // The lead and trail are the blank silence and ".any" words around the one phrase word.
  uint32_t phrase = words->count;
  for (uint32_t j = 0; j < words->count; ++j) {
    if (std::string(words->labels[j]) == kPhrase) phrase = j;
    else EXPECT_STREQ(words->labels[j], "") << "segment " << j;
  }
  ASSERT_LT(phrase, words->count) << "no phrase word in the alignment";
  EXPECT_GT(phrase, 0u);
  EXPECT_LT(phrase + 1, words->count);
  EXPECT_NEAR(words->begins[phrase], beginOf(0), kToleranceFrames);
  EXPECT_NEAR(words->ends[phrase], endOf(n - 1), kToleranceFrames);
  EXPECT_EQ(words->ends[words->count - 1], frames);

  uint32_t first = 0;
  while (first < phones->count && phones->begins[first] != words->begins[phrase]) ++first;
  ASSERT_LE(first + n, phones->count);
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE("phoneme " + std::to_string(k) + " " + speech.phonemes[k].name);
    EXPECT_STREQ(phones->labels[first + k], speech.phonemes[k].name.c_str());
    EXPECT_NEAR(phones->begins[first + k], beginOf(k), kToleranceFrames);
    EXPECT_NEAR(phones->ends[first + k], endOf(k), kToleranceFrames);
  }
  for (uint32_t j = 0; j < phones->count; ++j)
    if (j < first || j >= first + n) EXPECT_STREQ(phones->labels[j], ".pau") << "segment " << j;
}

}  // namespace
