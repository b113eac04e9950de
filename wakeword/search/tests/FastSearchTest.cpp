#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

struct Model {
  SearchModel* m;
  explicit Model(const SearchSpec& spec) : m(buildSearch(spec)) {}
  ~Model() { searchFree(m); }
};

struct Search {
  FastSearch* fs;
  explicit Search(FastSearch* search) : fs(search) {}
  ~Search() { fastSearchFree(fs); }
};

// Wide beams and no penalties: every path survives.
FastSearch* wideSearch(const SearchModel* m, uint16_t resultFlags = 0, int delayMs = 0) {
  return initFastSearch(m, nullptr, resultFlags, 0, 1.0f, 1000.0f, 1000.0f, 1.0f, 1.0f, delayMs, 0);
}

void setFrame(FastSearch* fs, const std::vector<int16_t>& scores) {
  std::copy(scores.begin(), scores.end(), fastSearchScoreVector(fs));
}

// One frame of scores through the search; whether it reports a spot then (its levels out).
bool spotAfter(FastSearch* fs, const std::vector<int16_t>& scores, ResultSeglist** words, ResultSeglist** phones,
               ResultSeglist** states) {
  setFrame(fs, scores);
  fastSearchFrame(fs);
  int32_t best = std::numeric_limits<int32_t>::max();
  return fastSearchSpotResult(fs, &best, 0, words, phones, states) != 0;
}

// The best total over all state sequences that start in a start state at frame 0, stay or
// move to a successor each frame and end in a final state carrying a word marker.
int64_t bestPath(const SearchSpec& spec, const std::vector<std::vector<int16_t>>& frames, uint32_t onlyFinal) {
  const size_t n = spec.states.size();
  constexpr int64_t kNone = std::numeric_limits<int64_t>::min() / 4;
  std::vector<int64_t> score(n, kNone), next(n);
  for (uint32_t s : spec.starts) score[s] = 0;
  bool first = true;
  for (const auto& frame : frames) {
    std::fill(next.begin(), next.end(), kNone);
    for (size_t i = 0; i < n; ++i) {
      if (score[i] == kNone) continue;
      if (first) {
        next[i] = std::max(next[i], score[i]);
        continue;
      }
      next[i] = std::max(next[i], score[i]);
      for (uint32_t s : spec.states[i].successors) next[s] = std::max(next[s], score[i]);
    }
    for (size_t i = 0; i < n; ++i)
      if (next[i] != kNone) next[i] += frame[spec.models[spec.states[i].model].outputIndex] >> 5;
    score.swap(next);
    first = false;
  }
  int64_t best = kNone;
  for (uint32_t f : spec.finals)
    if (onlyFinal == 0xffffffffu || f == onlyFinal) best = std::max(best, score[f]);
  return best;
}

TEST(FastSearch, NamesCrcIsChecked) {
  Names* names = buildNames(phoneInventory({"aa", "bb"}));
  SearchSpec spec = chainSpec(3, 2, true);
  spec.outputCount = names->realStateCount + 3;
  spec.namesCRC = 12345;
  Model model(spec);
  const Names* list[] = {names};
  testing::internal::CaptureStdout();
  EXPECT_EQ(initFastSearch(model.m, list, 0, 0, 1, 10, 10, 1, 1, 0, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "12345 != " + std::to_string(namesCRC(names)) + "\nCRC mismatch!\n");
  const Names* none[] = {nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(initFastSearch(model.m, none, 0, 0, 1, 10, 10, 1, 1, 0, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CRC = 12345 but names = NULL\nCRC mismatch!\n");

  model.m->namesCRCs[0] = namesCRC(names);
  Search matched(initFastSearch(model.m, list, 0, 0, 1, 10, 10, 1, 1, 0, 0));
  EXPECT_NE(matched.fs, nullptr);
  model.m->namesCRCs[0] = SEARCH_CRC_UNCHECKED;
  testing::internal::CaptureStdout();
  Search unchecked(initFastSearch(model.m, none, 0, 0, 1, 10, 10, 1, 1, 0, 0));
  EXPECT_NE(unchecked.fs, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  namesFree(names);
}

TEST(FastSearch, DelaysAndBeamFloor) {
  Model model(chainSpec(100, 4, true));
  struct Case { int delayMs; uint16_t frames; } cases[] = {
      {-1, 0xffff}, {300, 30}, {0, 0}, {1000000000, 0xffff}, {60000, 6000}};
  for (const Case& c : cases) {
    Search search(initFastSearch(model.m, nullptr, 0, 0, 1, 10, 10, 1, 1, c.delayMs, 0));
    EXPECT_EQ(fastSearchDelayFrames(search.fs), c.frames) << c.delayMs;
  }
  // A delay beyond the signed wait counter is held at its largest value.
  model.m->framePeriodMs = 0.5f;
  Search longDelay(initFastSearch(model.m, nullptr, 0, 0, 1, 10, 10, 1, 1, 60000, 0));
  EXPECT_EQ(fastSearchDelayFrames(longDelay.fs), 32766);
  model.m->framePeriodMs = 10.0f;
  // A tiny target halves and shrinks the beam; it never goes below 80.
  Search search(initFastSearch(model.m, nullptr, 0, 0, 0.01f, 3.125f, 1000, 1, 1, 0, 0));
  for (int frame = 0; frame < 8; ++frame) {
    fastSearchFrame(search.fs);
    EXPECT_GE(fastSearchBeam(search.fs), 80);
  }
  EXPECT_EQ(fastSearchBeam(search.fs), 80);
}

TEST(FastSearch, LongStayIsDropped) {
  SearchSpec spec = chainSpec(1, 1, false);
  Model model(spec);
  Search search(wideSearch(model.m));
  for (int frame = 0; frame < 2000; ++frame) fastSearchFrame(search.fs);
  EXPECT_TRUE(fastSearchStateActive(search.fs, 0));
  fastSearchFrame(search.fs);
  EXPECT_FALSE(fastSearchStateActive(search.fs, 0));
}

// Best paths of random searches, some with loop states (whose successors may be higher states
// and whose new values wait until the frame ends), against a plain Viterbi pass.
TEST(FastSearch, WordResultIsTheBestPath) {
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    std::mt19937 random(seed);
    SearchSpec spec = randomSpec(8 + seed % 30, 6, seed, false);
    if (seed % 2) {
      spec.states[1].labels.push_back(1);
      spec.finals = {0, 1};
    }
    if (seed % 3 == 0) {
      // Loop states: the final state leads back to the start, state 1 to a higher state.
      const auto n = static_cast<uint32_t>(spec.states.size());
      spec.loopStates = 2;
      spec.states[0].successors.push_back(n - 1);
      spec.states[1].successors.push_back(n - 2);
    }
    Model model(spec);
    Search search(wideSearch(model.m, RESULT_PHONES | RESULT_STATE_LEVEL));
    ASSERT_NE(search.fs, nullptr);
    std::vector<std::vector<int16_t>> frames(5 + random() % 60, std::vector<int16_t>(spec.outputCount));
    for (auto& frame : frames) {
      for (auto& v : frame) v = static_cast<int16_t>(-32 * static_cast<int>(random() % 40));
      frame[spec.outputCount - 3] = 0;
      setFrame(search.fs, frame);
      fastSearchFrame(search.fs);
    }
    int32_t score = 0, ratio = 0;
    ResultSeglist *words = nullptr, *phones = nullptr, *states = nullptr;
    const uint32_t count = fastSearchWordResult(search.fs, &words, &phones, &states, &score, &ratio, 0);
    const int64_t expected = bestPath(spec, frames, 0xffffffffu);
    if (expected < -1000000) {  // the final state is out of reach in so few frames
      EXPECT_EQ(count, 0u);
      continue;
    }
    EXPECT_EQ(score, expected) << "seed " << seed;
    ASSERT_GT(count, 0u);
    int64_t sum = 0;
    for (uint32_t j = 0; j < words->count; ++j) sum += words->segmentScores[j];
    EXPECT_EQ(sum, expected) << "seed " << seed;
    ASSERT_NE(states, nullptr);
    EXPECT_EQ(states->ends[states->count - 1], frames.size());
    resultSeglistFree(words);
    resultSeglistFree(phones);
    resultSeglistFree(states);
    if (spec.finals.size() == 2) {
      // The next call with score 0 takes the other final state.
      const int64_t a = bestPath(spec, frames, 0), b = bestPath(spec, frames, 1);
      score = 0;
      fastSearchWordResult(search.fs, &words, nullptr, nullptr, &score, nullptr, 0);
      EXPECT_EQ(score, std::min(a, b)) << "seed " << seed;
      resultSeglistFree(words);
    }
  }
}

// A continuous chain whose outputs light up in order spots its word once.
TEST(FastSearch, SpotsAPhraseOnceAndKeepsCountingAcrossRenormalisation) {
  SearchSpec spec = chainSpec(4, 4, true);
  spec.phones = {"aa"};
  spec.states[2].labels.push_back(1);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  Model model(spec);
  Search search(initFastSearch(model.m, nullptr, RESULT_PHONES | RESULT_STATE_LEVEL, 0, 0.5f, 20, 100,
                               0.5f, 0.5f, 300, 0));
  ASSERT_NE(search.fs, nullptr);
  int spots = 0;
  std::vector<int16_t> frame(spec.outputCount, -2048);
  const uint32_t total = 140000;
  for (uint32_t t = 0; t < total; ++t) {
    std::fill(frame.begin(), frame.end(), -2048);
    frame[spec.outputCount - 3] = -1024;
    const uint32_t phase = t % 1000;
    if (phase >= 100 && phase < 140) frame[(phase - 100) / 10] = 0;  // outputs 0..3, 10 frames each
    ResultSeglist *words = nullptr, *phones = nullptr, *states = nullptr;
    if (spotAfter(search.fs, frame, &words, &phones, &states)) {
      ++spots;
      // What an element emits: own copies in a reference-counted result.
      auto* result = static_cast<DataFlowDecoderResult*>(rcRetain(decoderResultNew()));
      result->word = resultSeglistClone(words);
      result->phone = resultSeglistClone(phones);
      result->state = resultSeglistClone(states);
      EXPECT_EQ(rcClone(result), nullptr);
      rcRelease(result);
      ASSERT_EQ(words->count, 1u);
      EXPECT_STREQ(words->labels[0], "word");
      ASSERT_NE(states, nullptr);
      EXPECT_EQ(states->count, 4u);
    }
  }
  EXPECT_EQ(fastSearchAbsoluteFrame(search.fs), total);
  EXPECT_EQ(spots, static_cast<int>(total / 1000));
}

// Spots of a four-phone chain (outputs 0..3 in spoken order, garbage reference -1024) over
// stretches of frames in which one output is hot (0; output + 10: weak, -2048, under the
// reference but well above the rest) and the rest sit at -4096.
int chainSpots(bool phonesHeard, int16_t entryScore, const std::vector<std::pair<int, int>>& stretches) {
  SearchSpec spec = chainSpec(4, 4, true);
  spec.phones = {"aa", "bb", "cc", "dd"};
  for (uint32_t k = 0; k < 4; ++k) spec.states[3 - k].labels.push_back(1 + k);
  spec.flags = SEARCH_SCORE_BEFORE_PRUNE | SEARCH_GARBAGE_RELATIVE | (phonesHeard ? SEARCH_PHONES_HEARD : 0);
  spec.entryScores = {entryScore};
  Model model(spec);
  // Every state kept active: the beam decides nothing here.
  Search search(initFastSearch(model.m, nullptr, 0, 0, 1.0f, 1000, 1000, 0.5f, 0.5f, 300, 0));
  if (search.fs == nullptr) return -1;
  std::vector<int16_t> frame(spec.outputCount);
  int spots = 0;
  auto step = [&](int hot) {
    std::fill(frame.begin(), frame.end(), -4096);
    frame[spec.outputCount - 3] = -1024;
    if (hot >= 10) frame[hot - 10] = -2048;
    else if (hot >= 0) frame[hot] = 0;
    ResultSeglist *words = nullptr, *phones = nullptr, *states = nullptr;
    if (spotAfter(search.fs, frame, &words, &phones, &states)) {
      ++spots;
      // Heard phones are handed out whether or not they were asked for.
      if (phonesHeard && (phones == nullptr || phones->count != 4)) spots += 100;
    }
  };
  for (int t = 0; t < 20; ++t) step(-1);
  for (const auto& [hot, frames] : stretches)
    for (int t = 0; t < frames; ++t) step(hot);
  for (int t = 0; t < 60; ++t) step(-1);
  return spots;
}

TEST(FastSearch, PhonesHeardFlagSpotsOnlyPhrasesWhosePhonesAllBeatTheGarbageReference) {
  struct Case {
    const char* what;
    int16_t entry;
    std::vector<std::pair<int, int>> stretches;
    int withFlag, without;  // spots; -2: not checked
  };
  const std::vector<Case> cases = {
      {"the whole phrase", 0, {{0, 10}, {1, 10}, {2, 10}, {3, 10}}, 1, 1},
      {"the whole phrase under a score offset", -400, {{0, 10}, {1, 10}, {2, 10}, {3, 10}}, 1, 1},
      {"the whole phrase, one phone weakly", 0, {{0, 10}, {1, 10}, {12, 10}, {3, 10}}, 1, 1},
      {"a strong start whose last two phones are never heard", 0, {{0, 30}, {1, 30}}, 0, 1},
      {"a strong start whose last phone is never heard", 0, {{0, 20}, {1, 20}, {2, 20}}, 0, 1},
      {"the last two phones swapped", 0, {{0, 20}, {1, 20}, {3, 10}, {2, 10}}, 0, -2},
      {"the first phone left out", 0, {{1, 20}, {2, 20}, {3, 20}}, 0, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chainSpots(true, c.entry, c.stretches), c.withFlag);
    if (c.without != -2) EXPECT_EQ(chainSpots(false, c.entry, c.stretches), c.without);
  }
}

TEST(FastSearch, FixedMinimumPoolCompletesEveryFrame) {
  SearchSpec spec = randomSpec(400, 20, 7, true);
  spec.poolSizeHint = 1;
  Model model(spec);
  Search search(wideSearch(model.m, RESULT_PHONES | RESULT_STATE_LEVEL));
  ASSERT_NE(search.fs, nullptr);
  const uint32_t capacity = fastSearchPoolCapacity(search.fs);
  std::mt19937 random(3);
  std::vector<int16_t> frame(spec.outputCount);
  for (int t = 0; t < 400; ++t) {
    for (auto& v : frame) v = static_cast<int16_t>(-(random() % 4000));
    setFrame(search.fs, frame);
    fastSearchFrame(search.fs);
  }
  EXPECT_GT(fastSearchForcedPrunes(search.fs), 0u);
  EXPECT_EQ(fastSearchPoolCapacity(search.fs), capacity);
  EXPECT_EQ(fastSearchAbsoluteFrame(search.fs), 400u);
}

TEST(SpotScores, LnQ) {
  EXPECT_EQ(lnQ(1), 0);
  EXPECT_EQ(lnQ(2), 177);
  EXPECT_EQ(lnQ(128), 1241);
  EXPECT_EQ(lnQ(256), 1419);
  for (uint32_t v = 1; v <= (1u << 19); ++v)
    ASSERT_LE(std::fabs(lnQ(v) - 256.0 * std::log(double(v))), 14.0) << v;
}

TEST(SpotScores, DurationScore) {
  NamesSpec spec = phoneInventory({"aa", "bb", "cc"});
  spec.units[0].minMs = 40, spec.units[0].maxMs = 160;  // mean 80 ms
  spec.units[1].minMs = 90, spec.units[1].maxMs = 160;  // mean 120 ms
  spec.units[2].minMs = 20, spec.units[2].maxMs = 180;  // mean 60 ms
  Names* names = buildNames(spec);
  ResultSeglist level{};
  uint16_t begins[128], ends[128], ids[128];
  level.begins = begins, level.ends = ends, level.ids = ids;
  const uint16_t lengths[] = {8, 12, 6};
  uint16_t at = 0;
  for (uint16_t j = 0; j < 3; ++j) {
    ids[j] = j, begins[j] = at, at = static_cast<uint16_t>(at + lengths[j]), ends[j] = at;
  }
  level.count = 3;
  const int32_t atMean = durationScore(&level, names, 10);
  EXPECT_LE(atMean, 0);
  EXPECT_GE(atMean, -2);
  ends[1] = static_cast<uint16_t>(begins[1] + 40);
  EXPECT_LT(durationScore(&level, names, 10), atMean - 10);
  for (uint16_t j = 0; j < 128; ++j) ids[j] = 0, begins[j] = j, ends[j] = static_cast<uint16_t>(j + 1);
  level.count = 128;
  EXPECT_EQ(durationScore(&level, names, 10), -8191);
  namesFree(names);
}

TEST(SpotScores, Probability) {
  SearchSpec spec = chainSpec(2, 2, true);
  Model model(spec);
  model.m->keywordMean = 400, model.m->keywordDeviation = 100, model.m->nonKeywordMean = 80;
  model.m->keywordPrior = 0.3f;
  for (int32_t s : {0, 100, 300, 400, 700}) {
    const double g = 0.3f * std::exp(-(s - 400.0) * (s - 400.0) / 20000.0) / (100 * std::sqrt(2 * M_PI));
    const double x = std::exp(-s / 80.0) / 80.0;
    EXPECT_NEAR(spotProbability(model.m, s), std::trunc(g / (g + (1 - 0.3f) * x) * 32000), 1) << s;
  }
}

TEST(SpotScores, NormalisationNeedsOneGarbageValuePerWord) {
  SearchSpec spec = chainSpec(3, 3, true);
  spec.words = {"word", "other"};
  spec.models[0].garbageScore = 3;
  spec.models[1].garbageScore = 5;
  Model model(spec);
  Search search(wideSearch(model.m));
  ResultSeglist words{};
  uint16_t begins[1] = {0}, ends[1] = {4}, ids[1] = {0};
  int32_t scores[1] = {100};
  const char* labels[1] = {"word"};
  words.begins = begins, words.ends = ends, words.ids = ids, words.segmentScores = scores;
  words.labels = labels, words.count = 1;
  ResultSeglist* levels[RESULT_LEVELS] = {&words, nullptr, nullptr, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(normalizeScores(search.fs, levels), -4);
  labels[0] = "other";  // a word with no entry score of its own
  EXPECT_EQ(normalizeScores(search.fs, levels), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error in normalizeScores(): garbage value changes within word\n"
            "Error in normalizeScores(): can't find word other in markup\n");
}

}  // namespace

namespace {

// Two one-word chains side by side: "lead" over outputs 0, 1 (states 3 -> 2) and "member" over
// outputs 2, 3 (states 1 -> 0).
SearchSpec twoWords() {
  SearchSpec spec;
  spec.outputCount = 7;
  for (uint16_t o = 0; o < 4; ++o) spec.models.push_back({1, 255, o, o, 0});
  spec.words = {"lead", "member"};
  spec.states.resize(4);
  spec.states[0] = {3, {}, {1}};
  spec.states[1] = {2, {0}, {}};
  spec.states[2] = {1, {}, {0}};
  spec.states[3] = {0, {2}, {}};
  spec.starts = {3, 1};
  spec.finals = {2, 0};
  spec.entryScores = {0, 0};
  spec.flags = SEARCH_SCORE_BEFORE_PRUNE | SEARCH_GARBAGE_RELATIVE;
  return spec;
}

// Feeds `phrase` (two outputs hot for 10 frames each, or none) and then silence; counts the
// spots reported per word.
void feed(FastSearch* fs, int first, int frames, std::map<std::string, int>& spots) {
  std::vector<int16_t> frame(7);
  for (int t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), -2048);
    frame[4] = -1024;
    if (first >= 0 && t < 20) frame[first + t / 10] = 0;
    setFrame(fs, frame);
    fastSearchFrame(fs);
    int32_t best = std::numeric_limits<int32_t>::max();
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    if (fastSearchSpotResult(fs, &best, 0, &w, &p, &s)) ++spots[w->labels[w->count - 1]];
  }
}

TEST(SpotDecision, GroupMemberNeverReportsAndModelsWithoutGroupsReportEveryWord) {
  SearchSpec grouped = twoWords();
  grouped.wordGroups = {0, 0};
  Model withGroups(grouped);
  Search a(initFastSearch(withGroups.m, nullptr, 0, 0, 1, 100, 1000, 1, 1, -1, 0));
  std::map<std::string, int> spots;
  feed(a.fs, 2, 200, spots);
  EXPECT_EQ(spots["member"], 0);
  feed(a.fs, 0, 200, spots);
  EXPECT_GT(spots["lead"], 0);
  EXPECT_EQ(spots["member"], 0);

  // Without word groups every word holds off only itself (no read past an absent table).
  Model noGroups(twoWords());
  Search b(initFastSearch(noGroups.m, nullptr, 0, 0, 1, 100, 1000, 1, 1, -1, 0));
  spots.clear();
  feed(b.fs, 2, 200, spots);
  feed(b.fs, 0, 200, spots);
  EXPECT_GT(spots["member"], 0);
  EXPECT_GT(spots["lead"], 0);

  // A stored frame period so short that 300 ms spans more frames than a counter holds: the
  // hold-off is capped instead of overflowing, and the word still reports.
  SearchSpec shortFrames = twoWords();
  shortFrames.framePeriodMs = 1e-20f;
  Model tiny(shortFrames);
  Search c(initFastSearch(tiny.m, nullptr, 0, 0, 1, 100, 1000, 1, 1, -1, 0));
  spots.clear();
  feed(c.fs, 0, 200, spots);
  EXPECT_EQ(spots["lead"], 1);
}

TEST(SpotDecision, VerifiedSpotsWithoutDelayAreReported) {
  SearchSpec spec = twoWords();
  spec.flags |= SEARCH_CAN_VERIFY;
  for (StateSpec& state : spec.states) state.verify = true;
  Model model(spec);
  Search search(initFastSearch(model.m, nullptr, 0, 0, 1, 100, 1000, 1, 1, -1, 0));
  ASSERT_NE(search.fs, nullptr);
  std::vector<int16_t> frame(7);
  int reported = 0;
  for (int t = 0; t < 200; ++t) {
    std::fill(frame.begin(), frame.end(), -2048);
    frame[4] = -1024;
    if (t < 20) frame[t / 10] = 0;
    setFrame(search.fs, frame);
    fastSearchFrame(search.fs);
    int32_t best = std::numeric_limits<int32_t>::max();
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    if (fastSearchSpotResult(search.fs, &best, 0, &w, &p, &s)) {
      ++reported;
      EXPECT_STREQ(w->labels[w->count - 1], "lead");
      EXPECT_NE(w->svScore, -8193);
    }
  }
  EXPECT_GT(reported, 0);
}

}  // namespace

// The pool's stored size only bounds it: a model asking for the largest pool gets no more than
// it can ever fill (the pool costs memory and collection time by its size), spots exactly what
// a growing pool spots, and keeps its size through a reset that drops the history.
TEST(FastSearch, PoolSizeHintChangesNoResult) {
  auto spots = [](uint32_t hint, uint32_t* capacity, uint32_t* capacityAfterDrop) {
    SearchSpec spec = randomSpec(300, 24, 5, true);
    spec.flags |= SEARCH_GARBAGE_RELATIVE;
    spec.poolSizeHint = hint;
    Model model(spec);
    Search search(initFastSearch(model.m, nullptr, RESULT_PHONES | RESULT_STATE_LEVEL, 0, 0.3f, 15, 60,
                                 0.5f, 0.5f, 200, 0));
    *capacity = fastSearchPoolCapacity(search.fs);
    std::mt19937 random(11);
    std::vector<int16_t> frame(spec.outputCount);
    std::vector<std::vector<int32_t>> found;
    for (uint32_t t = 0; t < 8000; ++t) {
      if (t == 4000) {
        fastSearchReset(search.fs, 1);
        *capacityAfterDrop = fastSearchPoolCapacity(search.fs);
      }
      for (auto& v : frame) v = static_cast<int16_t>(-static_cast<int>(random() % 3000));
      frame[spec.outputCount - 3] = -1500;
      setFrame(search.fs, frame);
      fastSearchFrame(search.fs);
      int32_t best = std::numeric_limits<int32_t>::max();
      ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
      if (fastSearchSpotResult(search.fs, &best, 0, &w, &p, &s)) {
        std::vector<int32_t> spot = {int32_t(t), w->totalScore, int32_t(w->count), int32_t(p->count)};
        for (uint32_t j = 0; j < s->count; ++j) spot.push_back(s->ends[j]);
        found.push_back(spot);
      }
    }
    EXPECT_EQ(fastSearchForcedPrunes(search.fs), 0u);
    return found;
  };
  uint32_t growing = 0, growingAfterDrop = 0, largest = 0, largestAfterDrop = 0;
  const auto expected = spots(0, &growing, &growingAfterDrop);
  ASSERT_GT(expected.size(), 2u);
  EXPECT_EQ(spots(1u << 22, &largest, &largestAfterDrop), expected);
  EXPECT_EQ(growingAfterDrop, 100u);
  EXPECT_LT(largest, 1u << 20);
  EXPECT_GT(largest, 300u);
  EXPECT_EQ(largestAfterDrop, largest);
}
