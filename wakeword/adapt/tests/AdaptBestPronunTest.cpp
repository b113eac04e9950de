// Best pronunciations of user-defined triggers: cleaning of proposed pronunciations, pause
// handling of phone results, word searches refusing grammar syntax, and the choice of the best
// candidate over enrollments made of oracle frames through a one-layer net.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/adapt/tests/OracleNet.h"
#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/tests/UdtRecogniser.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/wwe_search.h"
#ifdef QW_ADAPT_TEST_ESPEAK
#include <cstdio>

#include "wakeword/search/tests/EspeakSpeech.h"
#endif

using namespace wwsearch::testing;

namespace {

struct Adapt {
  AdaptObject* object = nullptr;
  Adapt() {
    Adapt_create(&object);
    object->verbosity = 0;
  }
  ~Adapt() { Adapt_destroy(object); }
  std::string error() const { return object->lastError != nullptr ? object->lastError : ""; }
};

AdaptTriggerEnrollSettings listsSettings(const char* vowels, const char* pauses) {
  AdaptTriggerEnrollSettings s{};
  s.vowels = const_cast<char*>(vowels);
  s.pauses = const_cast<char*>(pauses);
  return s;
}

TEST(BestPronun, SanitizeFramesTrimsAndDropsGlottalStops) {
  Adapt adapt;
  const AdaptTriggerEnrollSettings settings = listsSettings("ae iy", "sil .pau");
  struct Case {
    const char* in;
    int code;
    const char* out;
    int vowels;
  } cases[] = {
      {nullptr, 0, ".pau", 0},
      {"k ae t", 0, " k ae t ", 1},                   // no ".pau" at either end
      {".pau k ae t .pau", 0, " k ae t ", 1},
      {".pauk ae t", 0, " .pauk ae t ", 1},           // a phone that only begins with ".pau"
      {".pau", 0, ".pau", 0},                         // only pauses
      {".pau .pau .pau", 0, ".pau", 0},
      {"k ae .pau s iy t iy", 0, " s iy t iy ", 2},   // the longest stretch
      {"k ae .pau t iy", 0, " k ae ", 1},             // a tie keeps the first
      {"sil sil k ae t sil", 0, " k ae t ", 1},       // pause-list phones trimmed at both ends
      {"sil sil", 3, nullptr, 0},                     // nothing but pause-list phones
      {"s t", 0, " s t ", 0},
      {"k ? t ae", 0, " k t ae ", 1},                 // between two consonants: removed
      {"ae ? t", 0, " ae ? t ", 1},                   // after a vowel, before a consonant: stays
      {"k ? ae t ? s", 0, " k ? ae t ? s ", 1},       // before a vowel: stays and ends the scan
      {"k ? ? t ae", 0, " k t ae ", 1},               // the scan looks at the same place again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in != nullptr ? c.in : "(none)");
    char* cleaned = nullptr;
    int32_t vowels = -1;
    EXPECT_EQ(pronunSanitize(adapt.object, &settings, c.in, &cleaned, &vowels), c.code);
    if (c.out == nullptr) {
      EXPECT_EQ(cleaned, nullptr);
    } else {
      ASSERT_NE(cleaned, nullptr);
      EXPECT_STREQ(cleaned, c.out);
      EXPECT_EQ(vowels, c.vowels);
    }
    memFree(cleaned);
  }
}

// A phone level of labelled segments [b, e) with own texts.
ResultSeglist* phoneLevel(const std::vector<std::tuple<const char*, int, int>>& segments) {
  ResultSeglist* level = wwsearch::levelNew(static_cast<uint32_t>(segments.size()));
  level->count = static_cast<uint32_t>(segments.size());
  level->ownsLabels = 1;
  for (size_t k = 0; k < segments.size(); ++k) {
    const char* name = std::get<0>(segments[k]);
    char* label = static_cast<char*>(memAlloc(std::strlen(name) + 1));
    std::strcpy(label, name);
    level->labels[k] = label;
    level->begins[k] = static_cast<uint16_t>(std::get<1>(segments[k]));
    level->ends[k] = static_cast<uint16_t>(std::get<2>(segments[k]));
    level->ids[k] = static_cast<uint16_t>(k);
  }
  return level;
}

TEST(BestPronun, ShortPausesLeaveThePronunciation) {
  Adapt adapt;
  struct Case {
    const char* what;
    int pauseEnd;  // the pause runs from frame 10 (10 ms frames)
    const char* text;
    int kEnd, aeBegin;
  } cases[] = {
      {"150 ms: dropped, split at the rounded midpoint", 25, "k ae", 18, 18},
      {"200 ms: kept", 30, "k .pau ae", 10, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultSeglist* phones = phoneLevel({{"k", 0, 10}, {".pau", 10, c.pauseEnd}, {"ae", c.pauseEnd, 40}});
    char* text = nullptr;
    ASSERT_EQ(seglistToPronun(adapt.object, phones, &text, 10.0f), 0);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(phones->ends[0], c.kEnd);
    EXPECT_EQ(phones->begins[2], c.aeBegin);
    memFree(text);
    resultSeglistFree(phones);
  }
  EXPECT_EQ(seglistToPronun(adapt.object, nullptr, nullptr, 10.0f), 6);
  char* text = nullptr;
  EXPECT_EQ(seglistToPronun(adapt.object, nullptr, &text, 10.0f), 6);
  EXPECT_EQ(text, nullptr);
}

TEST(BestPronun, TrimKeepsARangeWithItsLists) {
  struct Case {
    int first, last;
    const char* labels;
  } cases[] = {{1, 2, "bc"}, {0, 3, "abcd"}, {3, 3, "d"}, {2, 1, "abcd"}, {-1, 2, "abcd"}, {1, 4, "abcd"}};
  for (const Case& c : cases) {
    ResultSeglist* level = phoneLevel({{"a", 0, 2}, {"b", 2, 4}, {"c", 4, 6}, {"d", 6, 8}});
    resultSeglistTrim(level, c.first, c.last);
    std::string labels;
    for (uint32_t k = 0; k < level->count; ++k) labels += level->labels[k];
    EXPECT_EQ(labels, c.labels) << c.first << ".." << c.last;
    EXPECT_EQ(level->begins[0], labels[0] == 'a' ? 0 : 2 * (labels[0] - 'a'));
    EXPECT_EQ(level->ids[0], labels[0] - 'a');
    resultSeglistFree(level);  // freed labels of the dropped segments show up under ASan
  }
}

// ---------------------------------------------------------------------------------------
// Word searches and best pronunciations over oracle frames.

const std::vector<std::string> kPhones = {"k", "ae", "t", "s", "iy", "?"};

struct Spoken {
  std::vector<std::pair<std::string, int>> phones;  // name, frames
};

// A recogniser (names, one-layer net, 10 ms frames, phoneme parameters) and enrollments whose
// rows hold 0 for the spoken phone's output and -4 (Q12) for the others, with a little noise.
struct Fixture {
  Names* names;
  // The net scores the real states; the word searches add the three fillers.
  uint16_t dim = names->realStateCount;
  DnnCC* net = softmaxNet(dim);
  UdtRecogniser udt;
  AdaptRecog& recog = udt.recog;
  AdaptTriggerEnrollSettings& settings = udt.settings;
  AdaptAcousticModel& model = udt.model;
  AdaptTriggerUser user{};
  std::vector<AdaptTriggerEnrollData> enrollments;
  std::mt19937 random{7};

  explicit Fixture(const NamesSpec& inventory = phoneInventory(kPhones), std::string vowelList = "ae iy")
      : names(buildNames(inventory)), udt(names, net, static_cast<int16_t>(dim), std::move(vowelList)) {}
  ~Fixture() {
    for (AdaptTriggerEnrollData& e : enrollments) freeEnrollment(e);
    dnnFreeC(net);
    namesFree(names);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  uint16_t outputOf(const std::string& phone) const { return namesIndexOf(names, (phone + "-C").c_str()); }

  static char* text(const char* s) {
    if (s == nullptr) return nullptr;
    char* out = static_cast<char*>(memAlloc(std::strlen(s) + 1));
    std::strcpy(out, s);
    return out;
  }

  // An enrollment of `spoken` between 20 frames of pause, energy span 5 frames around it.
  void add(const Spoken& spoken, const char* pronunciation, bool context = false) {
    int speech = 0;
    for (const auto& p : spoken.phones) speech += p.second;
    const int lead = 20, frames = lead + speech + lead;
    AdaptTriggerEnrollData e{};
    e.featureSetCount = 1;
    e.featureSets = static_cast<AdaptTriggerFeat*>(memAlloc(sizeof(AdaptTriggerFeat)));
    std::memset(e.featureSets, 0, sizeof(AdaptTriggerFeat));
    AdaptTriggerFeat& f = e.featureSets[0];
    f.frameCount = static_cast<uint32_t>(frames);
    f.dimension = dim;
    f.values = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * frames * dim));
    f.rows = static_cast<int16_t**>(memAlloc(sizeof(int16_t*) * frames));
    int t = 0;
    auto fill = [&](const std::string& phone, int count) {
      for (int k = 0; k < count; ++k, ++t) {
        f.rows[t] = f.values + static_cast<size_t>(t) * dim;
        for (uint16_t o = 0; o < dim; ++o)
          f.rows[t][o] =
              static_cast<int16_t>((o == outputOf(phone) ? 0 : -16384) + static_cast<int>(random() % 513) - 256);
      }
    };
    fill(".pau", lead);
    for (const auto& p : spoken.phones) fill(p.first, p.second);
    fill(".pau", lead);
    e.statsCount = 1;
    e.stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
    std::memset(e.stats, 0, sizeof(AdaptTriggerEnrollStats));
    e.stats->energyBegin = static_cast<uint32_t>(lead - 5);
    e.stats->energyEnd = static_cast<uint32_t>(lead + speech + 5);
    e.stats->pronunciation = text(pronunciation);
    e.stats->pronunciationLength = pronunciation != nullptr ? static_cast<uint16_t>(std::strlen(pronunciation) + 1) : 0;
    e.stats->flags = context ? 2 : 0;
    enrollments.push_back(e);
    user.enrollmentCount = static_cast<uint32_t>(enrollments.size());
    user.enrollments = enrollments.data();
  }

  static void freeEnrollment(AdaptTriggerEnrollData& e) {
    for (uint32_t k = 0; k < e.featureSetCount; ++k) {
      AdaptTriggerFeat& f = e.featureSets[k];
      memFree(f.values);
      memFree(f.rows);
      memFree(f.phones);
      memFree(f.states);
    }
    memFree(e.featureSets);
    AdaptTriggerEnrollStats* st = e.stats;
    memFree(st->pronunciation);
    memFree(st->bestPronunciation);
    for (uint32_t k = 0; k < st->phoneSegCount; ++k) seglistClear(&st->phoneSegs[k]);
    for (uint32_t k = 0; k < st->stateSegCount; ++k) seglistClear(&st->stateSegs[k]);
    memFree(st->phoneSegs);
    memFree(st->stateSegs);
    memFree(st);
  }
};

const Spoken kCat = {{{"k", 6}, {"ae", 10}, {"t", 6}}};

TEST(BestPronun, WordSearchesRefuseGrammarSyntaxInTheWord) {
  Fixture fx;
  Adapt adapt;
  std::vector<std::string> refused;
  for (char c : std::string(";=|$%,\\()[]<>{}:/ \t")) refused.push_back(std::string("ab") + c + "cd");
  refused.push_back("x;prior:$force 30000");
  refused.push_back("caf\xc3");                 // cut UTF-8
  refused.push_back(std::string(256, 'w'));     // one byte too long
  refused.push_back("");
  for (const std::string& word : refused) {
    SCOPED_TRACE(word);
    SearchModel* search = nullptr;
    EXPECT_EQ(compileWordSearch(adapt.object, word.c_str(), "k ae t", fx.names, -1, 10.0f, 0, 0, 0, &search, 0, 0), 3);
    EXPECT_EQ(search, nullptr);
    // The word check refused it: no grammar text was parsed.
    EXPECT_EQ(adapt.error().rfind("A word ", 0), 0u) << adapt.error();
  }
  const std::string longest(255, 'w');
  for (const char* word : {ADAPT_TEMP_WORD, "hello", "gr\xc3\xbc\xc3\x9f" "e", longest.c_str()}) {
    SearchModel* search = nullptr;
    EXPECT_EQ(compileWordSearch(adapt.object, word, "k ae t", fx.names, -1, 10.0f, 0, 0, 0, &search, 0, 0), 0)
        << word << ": " << adapt.error();
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->namesCount, 1u);
    EXPECT_EQ(search->searchFlags & 0x48, 0x08);
    searchFree(search);
  }
  // The debug listing shows the word of a parsed grammar and changes nothing.
  CompileError error;
  GrammarGraph* graph = grammarParse("force = hello ;", 0, nullptr, nullptr, &error);
  ASSERT_NE(graph, nullptr) << error.text;
  const uint32_t nodes = graph->nodeCount;
  testing::internal::CaptureStdout();
  grammarDump(graph);
  grammarDump(nullptr);
  const std::string listing = testing::internal::GetCapturedStdout();
  EXPECT_NE(listing.find("'hello'"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("warning"), std::string::npos) << listing;
  EXPECT_EQ(graph->nodeCount, nodes);
  grammarFree(graph);
  // Pronunciations go through the pronunciation compiler: phones of the names object only.
  for (const char* pronunciation : {"k ae zz", "k ae t ; prior: $force 30000", ""}) {
    SearchModel* search = nullptr;
    EXPECT_EQ(compileWordSearch(adapt.object, "cat", pronunciation, fx.names, -1, 10.0f, 0, 0, 0, &search, 0, 0), 3)
        << pronunciation;
    EXPECT_EQ(search, nullptr);
  }
}

TEST(BestPronun, WordFastSearchSpotsTheWordAndReplacesItsOutputs) {
  Fixture fx;
  Adapt adapt;
  SearchModel* search = nullptr;
  FastSearch* fast = nullptr;
  for (int prepare : {0, 1}) {
    for (int minimise : {0, 1}) {
      // The outputs of the previous round are freed first (ASan would report a leak).
      ASSERT_EQ(compileWordFastSearch(adapt.object, ADAPT_TEMP_WORD, "k ae t", fx.names, 10.0f, 0, 0, 0, 0, &search,
                                      &fast, ADAPT_FIND_BP_WORD_DELAY, minimise, prepare),
                0)
          << adapt.error();
      ASSERT_NE(fast, nullptr);
    }
  }
  EXPECT_EQ(compileWordFastSearch(adapt.object, "c;t", "k ae t", fx.names, 10.0f, 0, 0, 0, 0, &search, &fast, 0, 0, 0),
            3);
  EXPECT_EQ(search, nullptr);
  EXPECT_EQ(fast, nullptr);
}

TEST(BestPronun, FindBPChoosesTheSpokenPronunciationAndRelabels) {
  Fixture fx;
  Adapt adapt;
  fx.add(kCat, "k ae t");
  fx.add(kCat, ".pau k ae t .pau");  // the same once cleaned
  fx.add(kCat, "s iy t");
  fx.add(kCat, "s t");               // no vowel
  fx.add(kCat, nullptr);
  adapt.object->verbosity = 3;
  testing::internal::CaptureStdout();
  double sum = 0;
  const int rc = findBPWith(adapt.object, &fx.settings, &fx.recog, &fx.user, 0, 1, &sum);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << adapt.error();
  EXPECT_NE(out.find("skipping duplicate pronunciation ' k ae t '"), std::string::npos);
  EXPECT_NE(out.find("pronun ' s t ' contains no vowels; skipping"), std::string::npos);
  EXPECT_EQ(out.find("COMPARING"), out.rfind("COMPARING"));  // two candidates: one comparison
  for (const AdaptTriggerEnrollData& e : fx.enrollments) {
    const AdaptTriggerEnrollStats* st = e.stats;
    EXPECT_STREQ(st->bestPronunciation, " k ae t ");
    ASSERT_EQ(st->phoneSegCount, 1u);
    ASSERT_EQ(st->stateSegCount, 1u);
    ASSERT_EQ(st->phoneSegs->count, 3);
    for (int k = 0; k < 3; ++k)
      EXPECT_STREQ(namesUnitName(fx.names, st->phoneSegs->ids[k]), kPhones[k == 1 ? 1 : k == 0 ? 0 : 2].c_str());
    EXPECT_NEAR(st->phraseBegin, 20, 2);
    EXPECT_NEAR(st->phraseEnd, 42, 2);
    const AdaptTriggerFeat& f = e.featureSets[0];
    ASSERT_EQ(f.labelCount, f.frameCount);
    for (uint32_t t = 0; t < f.frameCount; ++t) {
      const bool inside = t >= st->phraseBegin && t < st->phraseEnd;
      EXPECT_EQ(f.phones[t] >= 0, inside) << t;
      EXPECT_EQ(f.states[t] >= 0, inside) << t;
    }
    EXPECT_EQ(f.phones[30], fx.outputOf("ae"));
  }
}

// A char net doing the oracle's work: sigmoid units that are 0.5 for the spoken output and near 0
// for the others, one unit held near 1 through the input's bias (the hidden layer has no bias of
// its own), then log-sigmoid outputs near 0 and near -5.
CnnC* oracleCharNet(uint32_t n) {
  const uint32_t sizes[] = {n + 1, n + 1, n}, kinds[] = {3, 0, 1}, bias[] = {1, 0, 0};
  DnnFC* f = dnnCreateF(3, sizes, kinds, bias, 1);
  float* w = f->weights;
  for (uint32_t r = 0; r <= n; ++r)
    for (uint32_t c = 0; c <= n; ++c) *w++ = r == n ? (c == n ? 10.0f : 0.0f) : r == c ? 4.0f : 0.0f;
  for (uint32_t r = 0; r < n; ++r)
    for (uint32_t c = 0; c <= n; ++c) *w++ = c == n ? -5.0f : r == c ? 20.0f : 0.0f;
  DnnCC* deep = dnnFToC(f);
  dnnFreeF(f);
  CnnC* cnn = dnnCToCnnC(deep);
  dnnFreeC(deep);
  return cnn;
}

TEST(BestPronun, FindBPRunsOnACharNet) {
  Fixture fx;
  Adapt adapt;
  CnnC* cnn = oracleCharNet(fx.dim);
  ASSERT_NE(cnn, nullptr);
  AdaptAcousticModel charModel{1, cnn, 0, nullptr};
  fx.recog.acousticModels = &charModel;
  fx.add(kCat, "s iy t");
  fx.add(kCat, "k ae t");
  ASSERT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 0) << adapt.error();
  EXPECT_STREQ(fx.enrollments[0].stats->bestPronunciation, " k ae t ");
  EXPECT_NEAR(fx.enrollments[0].stats->phraseBegin, 20, 2);
  charModel.cnn = nullptr;  // a char model without its net
  EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 6);
  cnnCFree(cnn);
}

TEST(BestPronun, ReusedOutputsChooseAndScoreAsPerCandidateRuns) {
  struct Run {
    int rc;
    double sum;
    std::vector<std::string> best;
    std::vector<std::vector<int16_t>> labels;
  };
  auto run = [](int reuse) {
    Fixture fx;
    Adapt adapt;
    fx.add(kCat, "k ae t");
    fx.add({{{"k", 5}, {"ae", 11}, {"t", 7}}}, "k iy t");
    fx.add({{{"k", 7}, {"ae", 9}, {"t", 5}}}, "k ae t iy");
    Run r;
    r.rc = findBPWith(adapt.object, &fx.settings, &fx.recog, &fx.user, 1, reuse, &r.sum);
    for (const AdaptTriggerEnrollData& e : fx.enrollments) {
      r.best.push_back(e.stats->bestPronunciation != nullptr ? e.stats->bestPronunciation : "");
      const AdaptTriggerFeat& f = e.featureSets[0];
      r.labels.emplace_back(f.states, f.states + f.labelCount);
    }
    return r;
  };
  const Run reused = run(1), again = run(0);
  ASSERT_EQ(reused.rc, 0);
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(reused.sum, again.sum);
  EXPECT_EQ(reused.best, again.best);
  EXPECT_EQ(reused.labels, again.labels);
  EXPECT_EQ(reused.best[0], " k ae t ");
}

TEST(BestPronun, ACandidateNeverSpottedScoresMinusTenToTheTen) {
  // Sixty phones (states) cannot fit in a 33-frame energy span.
  std::string tooLong;
  for (int k = 0; k < 20; ++k) tooLong += "k ae t ";
  {
    Fixture fx;
    Adapt adapt;
    fx.add(kCat, tooLong.c_str());
    fx.add(kCat, tooLong.c_str());
    double sum = 0;
    EXPECT_EQ(findBPWith(adapt.object, &fx.settings, &fx.recog, &fx.user, 0, 1, &sum), 3);
    EXPECT_EQ(adapt.error(), "in findBP(), no recognition results");
    EXPECT_NEAR(sum, -2e10, 1e6);
    EXPECT_EQ(fx.enrollments[0].stats->bestPronunciation, nullptr) << "a failed choice changes nothing";
  }
  Fixture fx;
  Adapt adapt;
  fx.add(kCat, tooLong.c_str());
  fx.add(kCat, "k ae t");
  double sum = 0;
  ASSERT_EQ(findBPWith(adapt.object, &fx.settings, &fx.recog, &fx.user, 0, 1, &sum), 0) << adapt.error();
  EXPECT_STREQ(fx.enrollments[0].stats->bestPronunciation, " k ae t ");
  EXPECT_GT(sum, -1e9);
}

TEST(BestPronun, EnrollmentsInContext) {
  Adapt adapt;
  {
    Fixture fx;
    fx.add(kCat, "k ae t", true);
    fx.add(kCat, "k ae t", true);
    EXPECT_EQ(processEnrollInContext(adapt.object, &fx.settings, &fx.recog, &fx.user), 37);
    EXPECT_EQ(adapt.error(), "All enrollments have context; at least one must not.");
  }
  Fixture fx;
  fx.add(kCat, "k ae t");
  fx.add({{{"s", 8}, {"iy", 10}, {"k", 6}, {"ae", 10}, {"t", 6}, {"s", 8}}}, "s iy k ae t s", true);
  // Without context the in-context enrollment is neither a candidate nor scored.
  ASSERT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 0) << adapt.error();
  EXPECT_STREQ(fx.enrollments[1].stats->bestPronunciation, " k ae t ");
  EXPECT_EQ(fx.enrollments[1].stats->stateSegCount, 0u);
  ASSERT_EQ(processEnrollInContext(adapt.object, &fx.settings, &fx.recog, &fx.user), 0) << adapt.error();
  const AdaptTriggerEnrollStats* st = fx.enrollments[1].stats;
  EXPECT_NEAR(st->phraseBegin, 20 + 18, 2);
  EXPECT_NEAR(st->phraseEnd, 20 + 40, 2);
  EXPECT_EQ(st->energyBegin, st->phraseBegin);
  EXPECT_EQ(st->energyEnd, st->phraseEnd);
  ASSERT_EQ(st->phoneSegCount, 1u);
  EXPECT_EQ(st->phoneSegs->count, 3);

  // With the context post-processing parameter, phoneme recognition of the enrollment up to
  // just past the phrase gives its pronunciation: the phones from the first ending 2 frames into
  // the phrase to the last beginning before 2 frames past it (here the "s" that follows at once).
  wwe::adapt::testing::PhoneLoop loop;
  const uint16_t units = static_cast<uint16_t>(fx.names->unitCount - fx.names->specialStateCount);
  loop.phones = units;
  for (uint16_t u = 0; u < units; ++u) {
    loop.labels.push_back(static_cast<int16_t>(u));
    loop.stateOutputs.push_back(static_cast<int16_t>(fx.outputOf(namesUnitName(fx.names, u))));
    loop.initialStates.push_back(u);
    loop.initialProbs.push_back(1.0f / units);
    loop.finalStates.push_back(u);
    loop.finalWeights.push_back(1.0f);
  }
  for (uint16_t u = 0; u < units; ++u) {
    loop.firstSuccessor.push_back(static_cast<int32_t>(loop.successors.size()));
    for (uint16_t v = 0; v < units; ++v) {
      loop.successors.push_back(v);
      loop.successorProbs.push_back(u == v ? 0.9f : 0.1f / units);
    }
  }
  fx.recog.phoneRec = const_cast<PhonerecConst*>(loop.model());
  fx.recog.phoneRecCount = 1;
  fx.udt.enrollValues[14] = 1;
  ASSERT_EQ(processEnrollInContext(adapt.object, &fx.settings, &fx.recog, &fx.user), 0) << adapt.error();
  EXPECT_STREQ(st->pronunciation, "k ae t s") << "phrase " << st->phraseBegin << ".." << st->phraseEnd;
}

TEST(BestPronun, RefusesMissingPartsAndNoCandidates) {
  Fixture fx;
  Adapt adapt;
  EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, nullptr, 0), 6);
  EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 0);  // no enrollments
  fx.add(kCat, "s t");
  EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 29);
  AdaptAcousticModel none{};
  fx.recog.acousticModels = &none;
  EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 4);
  fx.recog.acousticModels = &fx.model;
  fx.recog.featureCount = 0;
  EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 4);
}

// Stored enrollments whose spans and sizes disagree with their frames: a span past the end is
// cut to the frames; one that holds no frame finds nothing and changes nothing; rows of another
// width than the net reads are refused.
TEST(BestPronun, EnrollmentsThatDisagreeWithTheirFrames) {
  struct Case {
    const char* what;
    uint32_t energyBegin, energyEnd;
    bool dropRows;
    uint16_t dimensionDelta;
    int code;
  } cases[] = {
      {"span past the frames", 15, 60000, false, 0, 0},
      {"span beginning past the frames", 60000, 60010, false, 0, 3},
      {"reversed span", 40, 10, false, 0, 3},
      {"no rows", 15, 47, true, 0, 3},
      {"rows of another width", 15, 47, false, 1, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    Adapt adapt;
    fx.add(kCat, "k ae t");
    fx.add(kCat, "k ae t");
    AdaptTriggerEnrollData& e = fx.enrollments[1];
    e.stats->energyBegin = c.energyBegin;
    e.stats->energyEnd = c.energyEnd;
    if (c.dropRows) memFree(e.featureSets[0].rows), e.featureSets[0].rows = nullptr;
    e.featureSets[0].dimension = static_cast<uint16_t>(e.featureSets[0].dimension + c.dimensionDelta);
    EXPECT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), c.code) << adapt.error();
    EXPECT_EQ(fx.enrollments[0].stats->bestPronunciation != nullptr, c.code == 0);
  }
}

#ifdef QW_ADAPT_TEST_ESPEAK
// What `espeak-ng -q -x` writes for `word`, stress and syllable marks dropped.
std::string espeakTranscription(const std::string& word) {
  FILE* pipe = popen(("espeak-ng -q -x " + word).c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  for (int c; (c = std::fgetc(pipe)) != EOF;)
    if (c != '\'' && c != ',' && c != '\n' && c != ' ' && c != '_') out += static_cast<char>(c);
  pclose(pipe);
  return out;
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Enrollments of a made-up word spoken by espeak-ng, with oracle frames from its phoneme events
// and proposed pronunciations that each miss the spoken one in a different way: the spoken one
// wins, and it lies within edit distance 2 of espeak-ng's own transcription. The phones go into
// the names object under plain names (v0, c1, ...): espeak's may hold grammar syntax.
TEST(BestPronun, MadeUpWordSpokenByEspeakGetsItsTranscription) {
  const std::string word = "zorvantik";
  Utterance speech;
  if (!synthesise(word.c_str(), &speech)) GTEST_SKIP() << "libespeak-ng cannot synthesise here";
  const std::string reference = espeakTranscription(word);
  if (reference.empty()) GTEST_SKIP() << "espeak-ng cannot run here";
  const std::vector<std::string> spoken = distinctPhonemes(speech);
  std::vector<std::string> plain;
  std::string vowels;
  for (size_t k = 0; k < spoken.size(); ++k) {
    const bool vowel = std::string("aeiouAEIOUV03@").find(spoken[k][0]) != std::string::npos;
    plain.push_back((vowel ? "v" : "c") + std::to_string(k));
    if (vowel) vowels += plain.back() + " ";
  }
  NamesSpec inventory = phoneInventory(plain);
  for (UnitSpec& unit : inventory.units) unit.maxMs = 400;
  Fixture fx(inventory, vowels);
  Adapt adapt;
  auto plainOf = [&](const std::string& phone) {
    return plain[static_cast<size_t>(std::find(spoken.begin(), spoken.end(), phone) - spoken.begin())];
  };
  Spoken frames;
  std::vector<std::string> truth;
  for (size_t k = 0; k < speech.phonemes.size(); ++k) {
    const int count = (speech.endsMs[k] + 5) / 10 - (speech.phonemes[k].startMs + 5) / 10;
    if (count > 0) frames.phones.emplace_back(plainOf(speech.phonemes[k].name), count);
    truth.push_back(plainOf(speech.phonemes[k].name));
  }
  auto join = [](const std::vector<std::string>& phones) {
    std::string out;
    for (const std::string& p : phones) out += p + " ";
    return out;
  };
  std::vector<std::string> substituted = truth, dropped = truth, added = truth;
  substituted[1] = truth[truth.size() - 2];
  dropped.erase(dropped.begin() + 2);
  added.insert(added.begin() + 3, truth[0]);
  fx.add(frames, join(substituted).c_str());
  fx.add(frames, join(dropped).c_str());
  fx.add(frames, join(truth).c_str());
  fx.add(frames, join(added).c_str());
  ASSERT_EQ(findBP(adapt.object, &fx.settings, &fx.recog, &fx.user, 0), 0) << adapt.error();
  const std::string best = fx.enrollments[0].stats->bestPronunciation;
  EXPECT_EQ(best, " " + join(truth));
  std::string transcription;
  std::istringstream phones(best);
  for (std::string p; phones >> p;) transcription += spoken[std::stoul(p.substr(1))];
  EXPECT_LE(editDistance(transcription, reference), 2u) << transcription << " against " << reference;
}
#endif

}  // namespace
