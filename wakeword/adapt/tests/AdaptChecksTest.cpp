// Enrollment checks on hand-made enrollments: the levels and what each skips, set-aside
// recordings, phone scores with the task's K and W, the phrase quality, the in-phrase silence
// search, the check net's override, the list lookup and the quick check's use of the pipeline.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace adapt_checks_test {
namespace {

constexpr double kPeriodMs = 10.0;

// The filter-bank per-frame value of a level in dB.
int16_t fbankValue(double db) { return static_cast<int16_t>(std::lround(db * 235.7847135225903)); }

// A UDT or EFT task around one recogniser with a filter-bank feature object (no real objects:
// the checks read only the kind and the timing) and thresholds that hand-made clean
// enrollments pass.
struct CheckTask {
  explicit CheckTask(int recogType) {
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t", "s", "iy"}));
    features.kind = ADAPT_FEATURES_FBANK;
    features.framePeriodQ9 = static_cast<int32_t>(kPeriodMs * 512);
    features.sampleRateQ9 = 16000 * 512;
    features.frameShift = 160;
    recog.recogType = static_cast<uint16_t>(recogType);
    recog.featureCount = 1;
    recog.features = &features;
    recog.namesCount = 1;
    recog.names = names;
    recog.phoneParamCount = static_cast<uint32_t>(phoneParams.size());
    recog.phoneParams = phoneParams.data();
    task.recogCount = 1;
    task.recogs = &recog;
    task.enrollSettingsCount = 1;
    task.enrollSettings = &settings;
    sync();
  }
  ~CheckTask() { namesFree(names); }

  // Points the settings at the vectors (call after changing them).
  void sync() {
    settings.valueCount = static_cast<uint32_t>(params.size());
    settings.values = params.data();
    settings.thresholdCount = static_cast<uint32_t>(numerators.size());
    settings.numerators = numerators.data();
    settings.denominators = denominators.data();
    settings.phraseQuality = 1000;
    settings.vowels = vowels.data();
    settings.vowelsLength = static_cast<uint32_t>(vowels.size() + 1);
    settings.repetitionPhones = repetition.data();
    settings.repetitionPhonesLength = static_cast<uint32_t>(repetition.size() + 1);
  }
  uint16_t phone(const char* name) const {
    for (uint16_t u = 0; u < names->unitCount; ++u)
      if (std::strcmp(namesUnitName(names, u), name) == 0) return u;
    return 0xffff;
  }

  Names* names;
  AdaptFeatureOb features{};
  AdaptRecog recog{};
  AdaptTriggerEnrollSettings settings{};
  AdaptTask task{};
  std::vector<uint32_t> phoneParams{0, 0, 0, 100, 0};
  std::vector<int32_t> params = std::vector<int32_t>(15, 0);
  //                                 emin std sb  se  snr var poor clip vowel rep gap spot
  std::vector<int32_t> numerators{50, 3, 100, 100, 10, 10, -20, 2, 100, 1, 1, -1000};
  std::vector<int32_t> denominators{1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1};
  std::string vowels = "ae iy", repetition = "ae";
};

struct Phone {
  const char* name;
  uint16_t begin, end;
  int32_t score;
};

// One hand-made enrollment: frame levels in dB, the phrase over [begin, end) and optional
// phones.
struct Enrollment {
  std::vector<int16_t> energy;
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  AdaptSeg phones{};
  AdaptTriggerFeat feat{};
  AdaptTriggerEnrollStats stats{};

  Enrollment(const std::vector<double>& levelsDb, uint32_t begin, uint32_t end) {
    for (double db : levelsDb) energy.push_back(fbankValue(db));
    feat.frameCount = static_cast<uint32_t>(energy.size());
    feat.energyCount = feat.frameCount;
    feat.energy = energy.data();
    stats.phraseBegin = stats.energyBegin = begin;
    stats.phraseEnd = stats.energyEnd = end;
  }
  void setPhones(const CheckTask& t, const std::vector<Phone>& list) {
    for (const Phone& p : list) {
      ids.push_back(t.phone(p.name));
      begins.push_back(p.begin);
      ends.push_back(p.end);
      scores.push_back(p.score);
    }
    phones = AdaptSeg{static_cast<int32_t>(ids.size()), begins.data(), ends.data(), ids.data(), scores.data()};
    stats.phoneSegCount = 1;
    stats.phoneSegs = &phones;
  }
};

// Lead silence at 20 dB, a varying phrase around 60-75 dB, then silence again.
std::vector<double> cleanLevels(int lead = 30, int phrase = 80, int tail = 30) {
  std::vector<double> db;
  for (int k = 0; k < lead; ++k) db.push_back(20.0);
  for (int k = 0; k < phrase; ++k) db.push_back(67.0 + 8.0 * std::sin(k * 0.3));
  for (int k = 0; k < tail; ++k) db.push_back(20.0);
  return db;
}

struct User {
  std::vector<std::unique_ptr<Enrollment>> recordings;
  std::vector<AdaptTriggerEnrollData> data;
  AdaptTriggerUser user{};

  Enrollment& add(std::unique_ptr<Enrollment> e, uint16_t value = 1) {
    recordings.push_back(std::move(e));
    AdaptTriggerEnrollData d{};
    d.id = static_cast<int32_t>(recordings.size()) * 10;
    d.value1 = value;
    data.push_back(d);
    for (size_t k = 0; k < data.size(); ++k) {
      data[k].featureSetCount = 1;
      data[k].featureSets = &recordings[k]->feat;
      data[k].statsCount = 1;
      data[k].stats = &recordings[k]->stats;
    }
    user.used = 1;
    user.enrollmentCount = static_cast<uint32_t>(data.size());
    user.enrollments = data.data();
    return *recordings.back();
  }
};

class AdaptChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override {
    enrollmentCheckFree(result);
    Adapt_destroy(adapt);
  }
  int check(CheckTask& t, User& u, int level, const AdaptUdtRecognition* recognition = nullptr) {
    enrollmentCheckFree(result);
    result = nullptr;
    return enrollmentCheckTriggerWith(adapt, &t.task, &u.user, level, recognition, &result);
  }
  const AdaptCheckField& field(uint32_t enrollment, int position) const {
    return result->enrollments[enrollment].checks[position];
  }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptObject* adapt = nullptr;
  AdaptEnrollmentCheck* result = nullptr;
};

TEST_F(AdaptChecks, CleanEnrollmentPassesTheMeasuredChecksAndIsMarkedChecked) {
  CheckTask t(2);
  User u;
  Enrollment& e = u.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110));
  ASSERT_EQ(check(t, u, 1), 0) << lastError();
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->enrollmentCount, 1u);
  EXPECT_EQ(result->enrollments[0].id, 10);
  ASSERT_EQ(result->enrollments[0].checkCount, ADAPT_CHECK_COUNT);
  for (int k = 0; k < ADAPT_CHECK_COUNT; ++k) EXPECT_EQ(field(0, k).pass, 1) << "check " << k;
  EXPECT_NEAR(field(0, ADAPT_CHECK_ENERGY_MIN).value, 75, 1);
  EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_BEGIN).value, 300);
  EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_END).value, 300);
  EXPECT_GT(field(0, ADAPT_CHECK_SNR).value, 30);
  EXPECT_EQ(e.stats.flags & kStatsChecked, kStatsChecked);
  EXPECT_EQ(result->quality, 1000);  // levels above 0 set it to the threshold
  EXPECT_EQ(result->threshold, 1000);
}

// What each level leaves unmeasured, on an enrollment with no silence before the phrase.
TEST_F(AdaptChecks, EachLevelSkipsItsMeasures) {
  struct Case {
    int level;
    bool silenceBeginPasses;  // measured 0 ms fails; level 3 and up pass it
    int32_t snrValue;         // -1: measured
    bool gapIsThreshold;
    bool spotIsThreshold;
  } cases[] = {
      {1, false, -1, false, true},
      {2, false, -1, true, true},
      {3, true, 100, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    CheckTask t(2);
    User u;
    u.add(std::make_unique<Enrollment>(cleanLevels(0, 80, 30), 0, 80)).stats.durScore = -5000;
    ASSERT_EQ(check(t, u, c.level), 0) << lastError();
    EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_BEGIN).pass, c.silenceBeginPasses ? 1 : 0);
    if (c.snrValue >= 0) {
      EXPECT_EQ(field(0, ADAPT_CHECK_SNR).value, c.snrValue);
      EXPECT_EQ(field(0, ADAPT_CHECK_SNR).pass, 1);
    }
    if (c.gapIsThreshold) EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_IN_PHRASE).value, 1);
    // Not EFT, level 1 and up: the spot value is A, whatever the durScore.
    EXPECT_EQ(field(0, ADAPT_CHECK_SPOT).value, -1000);
    EXPECT_EQ(field(0, ADAPT_CHECK_REPETITION).value, 1);
    EXPECT_EQ(field(0, ADAPT_CHECK_POOR_REC_LIMIT).value, -20);
    EXPECT_EQ(field(0, ADAPT_CHECK_REC_VARIANCE).value, 10);  // best 0 + A
    EXPECT_EQ(field(0, ADAPT_CHECK_REC_VARIANCE).pass, 1);
  }
  // Level 4: nothing measured, every record 1/1/1 and passed, quality and threshold 0.
  CheckTask t(2);
  User u;
  u.add(std::make_unique<Enrollment>(cleanLevels(0, 80, 0), 0, 80));
  u.add(std::make_unique<Enrollment>(std::vector<double>{}, 0, 0), 0);
  ASSERT_EQ(check(t, u, 4), 0);
  ASSERT_EQ(result->enrollmentCount, 2u);
  for (uint32_t e = 0; e < 2; ++e) {
    for (int k = 0; k < ADAPT_CHECK_COUNT; ++k) {
      const AdaptCheckField& f = field(e, k);
      EXPECT_TRUE(f.pass == 1 && f.value == 1 && f.numerator == 1 && f.denominator == 1) << e << " " << k;
    }
  }
  EXPECT_EQ(result->quality, 0);
  EXPECT_EQ(result->threshold, 0);
  EXPECT_EQ(u.recordings[0]->stats.flags & kStatsChecked, 0);
}

// Level 0 runs the UDT recognition pass (the second best-pronunciation pass only with
// parameter 14), then judges the phones it left: K from the recogniser's garbage value.
TEST_F(AdaptChecks, FullLevelRunsTheRecognitionPassAndJudgesPhones) {
  static std::vector<std::string> calls;
  const AdaptUdtRecognition recognition{
      [](AdaptObject*, AdaptTask*, AdaptTriggerUser*, int context) {
        calls.push_back("findBP " + std::to_string(context));
        return 0;
      },
      [](AdaptObject*, AdaptTask*, AdaptTriggerUser*) {
        calls.push_back("context");
        return 0;
      }};
  for (int postprocess : {0, 1}) {
    calls.clear();
    CheckTask t(2);
    t.params[14] = postprocess;
    t.numerators[ADAPT_CHECK_POOR_REC_LIMIT] = -30;
    t.sync();
    User u;
    Enrollment& e = u.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110));
    // K = floor(floor(100 x 32 x -11.5129 / 100 + 0.5) / 32) = -12; phones -12 + raw / frames.
    e.setPhones(t, {{"k", 30, 40, -100}, {"ae", 40, 70, -300}, {"t", 70, 80, -50}, {"ae", 80, 110, -600}});
    adapt->verbosity = postprocess ? 3 : 0;  // the traces once
    ASSERT_EQ(check(t, u, 0, &recognition), 0) << lastError();
    adapt->verbosity = 0;
    const std::vector<std::string> want =
        postprocess ? std::vector<std::string>{"findBP 0", "context", "findBP 1"}
                    : std::vector<std::string>{"findBP 0", "context"};
    EXPECT_EQ(calls, want);
    const double average = ((-12 - 10.0) + (-12 - 10.0) + (-12 - 5.0) + (-12 - 20.0)) / 4;  // -23.25
    EXPECT_EQ(field(0, ADAPT_CHECK_POOR_REC_LIMIT).value, static_cast<int32_t>(average + 0.5));
    EXPECT_EQ(field(0, ADAPT_CHECK_POOR_REC_LIMIT).pass, 1);
    EXPECT_EQ(field(0, ADAPT_CHECK_REC_VARIANCE).value, 0);  // the best is this one
    EXPECT_EQ(field(0, ADAPT_CHECK_VOWEL_DURATION).value, 600);
    EXPECT_EQ(field(0, ADAPT_CHECK_REPETITION).value, 1);  // 1 repeat of 2 "ae": 0.5 x 2
    EXPECT_EQ(field(0, ADAPT_CHECK_REPETITION).pass, 1);
    // Quality of "k ae t ae" over 800 ms: 0.1 x 0.3 + 0.4 x 0.25 + 0.2 x 0.61 = 0.252...
    EXPECT_EQ(result->quality, static_cast<uint16_t>((0.03 + 0.1 + 0.2 * (550.0 / 900.0)) * 4096));
  }
}

TEST_F(AdaptChecks, PhoneScoresOfAnEftTaskTakeTheSearchModelsGarbageAndPrior) {
  StateModel model{1, 10, 0, 0, -5};
  int16_t entryScores[] = {-40, -100};
  SearchModel search{};
  search.modelCount = 1;
  search.models = &model;
  struct Case {
    uint16_t entryCount;
    double average;
  } cases[] = {
      {2, ((-5 + (-200 + 100) / 10.0) + (-5 - 600 / 20.0)) / 2},  // W = -100 off the first phone
      {0, ((-5 - 200 / 10.0) + (-5 - 600 / 20.0)) / 2},           // no entry scores: no W
  };
  for (const Case& c : cases) {
    search.entryScoreCount = c.entryCount;
    search.entryScores = c.entryCount > 0 ? entryScores : nullptr;
    CheckTask t(1);
    t.recog.searchCount = 1;
    t.recog.searchModel = &search;
    t.denominators[ADAPT_CHECK_POOR_REC_LIMIT] = 100;
    t.sync();
    User u;
    Enrollment& e = u.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110));
    e.stats.durScore = 20;
    e.setPhones(t, {{"s", 30, 40, -200}, {"iy", 40, 40, -999}, {"t", 40, 60, -600}});
    ASSERT_EQ(check(t, u, 0), 0) << lastError();  // EFT: no recognition pass
    EXPECT_EQ(field(0, ADAPT_CHECK_POOR_REC_LIMIT).value, static_cast<int32_t>(c.average * 100 + 0.5)) << c.entryCount;
    EXPECT_EQ(field(0, ADAPT_CHECK_SPOT).value, 20);  // EFT: the durScore
    EXPECT_EQ(field(0, ADAPT_CHECK_REPETITION).value, 0);  // EFT: no repetition ratio
  }
}

// A set-aside recording fails everything but rec-variance, which it passes exactly when the
// best average of the user is not above A/B; it is not marked checked.
TEST_F(AdaptChecks, SetAsideRecordingFailsAllButRecVariance) {
  for (int32_t a : {-40, -20}) {
    SCOPED_TRACE("A " + std::to_string(a));
    CheckTask t(1);
    t.numerators[ADAPT_CHECK_REC_VARIANCE] = a;
    t.sync();
    User u;
    u.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110))
        .setPhones(t, {{"k", 30, 70, -1000}, {"ae", 70, 110, -1000}});  // average -25
    Enrollment& aside = u.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110), 0);
    ASSERT_EQ(check(t, u, 0), 0) << lastError();
    for (int k = 0; k < ADAPT_CHECK_COUNT; ++k) {
      if (k == ADAPT_CHECK_REC_VARIANCE) continue;
      EXPECT_EQ(field(1, k).pass, 0) << k;
      EXPECT_EQ(field(1, k).value, 0) << k;
    }
    EXPECT_EQ(field(1, ADAPT_CHECK_REC_VARIANCE).value, -24);  // trunc(-25 + 0.5) - 0
    EXPECT_EQ(field(1, ADAPT_CHECK_REC_VARIANCE).pass, -25 <= a ? 1 : 0);
    EXPECT_EQ(aside.stats.flags & kStatsChecked, 0);
  }
}

// The deepest pause inside the phrase: a 300 ms pause at background level is found where it
// is and fails the check; a phrase without one passes; the search needs 75 ms of room.
TEST_F(AdaptChecks, InPhraseSilenceSearchFindsThePause) {
  std::vector<double> paused;
  for (int k = 0; k < 30; ++k) paused.push_back(20.0);
  for (int k = 0; k < 40; ++k) paused.push_back(70.0);
  for (int k = 0; k < 30; ++k) paused.push_back(21.0);
  for (int k = 0; k < 40; ++k) paused.push_back(70.0);
  paused.back() = 30.0;  // the span ends as the voice decays
  for (int k = 0; k < 30; ++k) paused.push_back(20.0);
  User u;
  u.add(std::make_unique<Enrollment>(paused, 30, 140));
  int32_t begin = -1, end = -1;
  float speech = 0, silence = 0;
  ASSERT_EQ(findSilence(adapt, ADAPT_FEATURES_FBANK, &u.data[0], &begin, kPeriodMs, &end, &speech, &silence, nullptr), 0);
  EXPECT_EQ(begin, 700);
  EXPECT_EQ(end, 1000);
  EXPECT_GT(speech, 40.0f);
  EXPECT_LT(silence, 10.0f);

  CheckTask t(2);
  ASSERT_EQ(check(t, u, 1), 0);
  EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_IN_PHRASE).pass, 0);
  User clean;
  clean.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110));
  ASSERT_EQ(check(t, clean, 1), 0);
  EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_IN_PHRASE).pass, 1);

  // Energy end within 75 ms: code 31, counted as value 0 by the check.
  User early;
  early.add(std::make_unique<Enrollment>(cleanLevels(0, 5, 100), 0, 5));
  EXPECT_EQ(findSilence(adapt, ADAPT_FEATURES_FBANK, &early.data[0], &begin, kPeriodMs, &end, &speech, &silence,
                        nullptr),
            ADAPT_ERROR_NO_GAP_SEARCH);
  ASSERT_EQ(check(t, early, 1), 0);
  EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_IN_PHRASE).value, 0);
  EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_IN_PHRASE).pass, 1);
  // Energy begin beyond the frames: nothing to search, 100 over 1.
  early.recordings[0]->stats.energyBegin = 500;
  ASSERT_EQ(findSilence(adapt, ADAPT_FEATURES_FBANK, &early.data[0], &begin, kPeriodMs, &end, &speech, &silence,
                        nullptr),
            0);
  EXPECT_EQ(speech, 100.0f);
  EXPECT_EQ(silence, 1.0f);
  EXPECT_EQ(findSilence(adapt, ADAPT_FEATURES_FBANK, nullptr, &begin, kPeriodMs, &end, &speech, &silence, nullptr),
            ADAPT_ERROR_ARGUMENT);
}

TEST_F(AdaptChecks, PhraseQuality) {
  CheckTask t(2);
  struct Case {
    const char* pronunciation;
    int phraseMs;
    uint16_t quality;
  } cases[] = {
      {"k ae t", 700, 491},                 // 0.1 x 0.2 + 0.2 x 0.5
      {"s ae t", 250, 81},                  // one syllable, 250 ms: 0.1 x the phone score
      {"s ae,x t-2", 200, 81},              // ',' and "-digit" cut the phone
      {"k ae t iy s ae", 1150, 2252},       // 0.1 x .5 + 0.3 x 1/3 + 0.4 x 0.5 + 0.2
      {"k iy ae t", 700, 942},              // "iy ae": one syllable, two distinct vowels
      {"", 700, 0},
  };
  for (const Case& c : cases) {
    User u;
    u.add(std::make_unique<Enrollment>(cleanLevels(0, 0, 0), 0, static_cast<uint32_t>(c.phraseMs / kPeriodMs)));
    uint16_t q = 1;
    ASSERT_EQ(phraseQuality(adapt, kPeriodMs, &t.task, &u.user, c.pronunciation, &q), 0);
    EXPECT_EQ(q, c.quality) << c.pronunciation;
  }
}

TEST_F(AdaptChecks, IsInListComparesWholeNamesUpToAColon) {
  const char list[] = "ae iy  uw";
  struct Case {
    const char* list;
    uint32_t length;
    const char* name;
    int rc, found;
  } cases[] = {
      {list, sizeof list, "iy", 0, 1},
      {list, sizeof list, "uw:2", 0, 1},
      {list, sizeof list, "i", 0, 0},
      {list, sizeof list, "ae iy", 0, 0},
      {list, 3, "iy", 0, 0},  // the length bounds the list
      {nullptr, 0, "ae", 0, 0},
      {nullptr, 4, "ae", ADAPT_ERROR_ARGUMENT, 0},
      {list, sizeof list, nullptr, ADAPT_ERROR_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    int found = -1;
    EXPECT_EQ(isInList(adapt, c.list, c.length, c.name, &found), c.rc) << (c.name ? c.name : "(null)");
    EXPECT_EQ(found, c.found) << (c.name ? c.name : "(null)");
  }
}

TEST_F(AdaptChecks, FrameEnergyInDecibelsPerFeatureKind) {
  struct Case {
    int16_t value;
    int kind;
    int32_t q12;
  } cases[] = {
      {7560, 1, 0},                      // v/280 = 27: not above
      {7840, 1, 15564},                  // 28 x 1.6 - 41 = 3.8 dB
      {32767, 1, 126 * 4096},            // capped
      {12800, 2, 50 * 4096},             // 1/256 dB
      {12800, 3, 50 * 4096},
      {2358, 4, 40962},                  // 1/1024 natural log
      {-2358, 4, -40962},
      {1000, 0, 0},
      {1000, 6, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(frameEnergyDb(c.value, c.kind, nullptr), c.q12) << c.kind << " " << c.value;
}

// A float net over the 37 entries: a first output above the second turns a failing result into
// an all-pass with quality 4096; a table that builds another feature count is refused.
TEST_F(AdaptChecks, CheckNetOverridesFailures) {
  struct Case {
    float bias0, bias1;
    int features;  // entries with bounds (the quality entry always counts)
    int rc;
    bool override;
  } cases[] = {
      {2.0f, -2.0f, 5, 0, true},
      {-2.0f, 2.0f, 5, 0, false},
      {2.0f, -2.0f, 4, ADAPT_ERROR_INTERNAL, false},  // the net wants one input more
  };
  for (const Case& c : cases) {
    CheckTask t(1);
    User u;
    u.add(std::make_unique<Enrollment>(cleanLevels(0, 80, 30), 0, 80));  // silence-begin fails
    std::vector<int32_t> params(4 * 37, 0);
    for (int k = 0; k < c.features - 1; ++k) params[4 * k + 3] = 100;
    params[4 * 36 + 2] = 0, params[4 * 36 + 3] = 1;
    const uint32_t sizes[] = {5 + 1, 2}, kinds[] = {3, 4}, bias[] = {1, 0};
    DnnFC* net = dnnCreateF(2, sizes, kinds, bias, 1);
    for (uint32_t w = 0; w < net->weightCount; ++w) net->weights[w] = 0.0f;
    net->weights[5] = c.bias0;
    net->weights[6 + 5] = c.bias1;
    AdaptEnrollCheckObC checkNet{static_cast<uint32_t>(params.size()), params.data(), 1, net};
    t.task.enrollCheckCount = 1;
    t.task.enrollCheck = &checkNet;
    EXPECT_EQ(check(t, u, 0), c.rc) << lastError();
    if (c.rc == 0) {
      EXPECT_EQ(field(0, ADAPT_CHECK_SILENCE_BEGIN).pass, c.override ? 1 : 0);
      EXPECT_EQ(result->quality == 4096, c.override);
    } else {
      EXPECT_EQ(result, nullptr);
    }
    dnnFreeF(net);
  }
}

TEST_F(AdaptChecks, RefusalsAndUsersWithoutEnrollments) {
  CheckTask t(2);
  User u;
  EXPECT_EQ(check(t, u, 0), 0);  // no enrollments: no result, no failure
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(lastError(), "called enrollmentCheckTrigger() with no enrollments");
  u.add(std::make_unique<Enrollment>(cleanLevels(), 30, 110));
  u.user.internal = 1;
  EXPECT_EQ(check(t, u, 1), 0);
  EXPECT_EQ(result, nullptr);
  u.user.internal = 0;
  EXPECT_EQ(enrollmentCheckTriggerWith(adapt, &t.task, nullptr, 0, nullptr, &result), ADAPT_ERROR_ARGUMENT);
  t.features.kind = ADAPT_FEATURES_NONE;
  EXPECT_EQ(check(t, u, 1), ADAPT_ERROR_TASK_TYPE);
  t.features.kind = ADAPT_FEATURES_FBANK;
  // A phone beyond the names object.
  t.params[14] = 0;
  u.recordings[0]->setPhones(t, {{"k", 30, 40, 0}});
  u.recordings[0]->ids[0] = 999;
  EXPECT_EQ(check(t, u, 1), ADAPT_ERROR_ENROLLMENT_ID);
  EXPECT_EQ(result, nullptr);
  // Thresholds at the ends of their range (task data): -A of INT32_MIN saturates.
  u.recordings[0]->ids[0] = t.phone("k");
  t.numerators[ADAPT_CHECK_REC_VARIANCE] = INT32_MIN;
  t.denominators[ADAPT_CHECK_SNR] = 0;
  ASSERT_EQ(check(t, u, 1), 0) << lastError();
  EXPECT_EQ(field(0, ADAPT_CHECK_REC_VARIANCE).pass, 0);
  EXPECT_EQ(field(0, ADAPT_CHECK_SNR).pass, 1);  // B 0 counts as 1: 10 dB
  // Fewer thresholds than checks: only those records exist.
  u.recordings[0]->ids[0] = t.phone("k");
  t.numerators.resize(3);
  t.denominators.resize(3);
  t.sync();
  ASSERT_EQ(check(t, u, 1), 0) << lastError();
  EXPECT_EQ(result->enrollments[0].checkCount, 3);
}

// The quick check enrolls the bare recording with the zero-byte marker and no noisy copies,
// then checks it at quickCheck + 1.
struct PipelineSpy {
  static inline std::vector<unsigned char> marker;
  static inline uint32_t noiseWaves = 99, samples = 0;
  static inline int rc = 0;
  static int add(AdaptObject*, int32_t, AdaptTask*, AdaptRecog*, AdaptTriggerEnrollSettings* s,
                 AdaptTriggerEnrollInput* in, AdaptTriggerEnrollData* entry) {
    const auto* m = static_cast<const unsigned char*>(in->reserved);
    marker.assign(m, m + 5);
    noiseWaves = s->noiseWaveCount;
    samples = in->sampleCount;
    if (rc != 0) return rc;
    // What the pipeline leaves: one clean feature set and its statistics.
    const std::vector<double> levels = cleanLevels();
    entry->featureSetCount = 1;
    entry->featureSets = static_cast<AdaptTriggerFeat*>(memAlloc(sizeof(AdaptTriggerFeat)));
    std::memset(entry->featureSets, 0, sizeof(AdaptTriggerFeat));
    entry->featureSets->frameCount = entry->featureSets->energyCount = static_cast<uint32_t>(levels.size());
    entry->featureSets->energy = static_cast<int16_t*>(memAlloc(levels.size() * sizeof(int16_t)));
    for (size_t k = 0; k < levels.size(); ++k) entry->featureSets->energy[k] = fbankValue(levels[k]);
    entry->statsCount = 1;
    entry->stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
    std::memset(entry->stats, 0, sizeof(AdaptTriggerEnrollStats));
    entry->stats->phraseBegin = entry->stats->energyBegin = 30;
    entry->stats->phraseEnd = entry->stats->energyEnd = 110;
    return 0;
  }
};

TEST_F(AdaptChecks, QuickCheckEnrollsATemporaryUser) {
  CheckTask t(2);
  t.settings.noiseWaveCount = 2;
  std::vector<int16_t> audio(32000, 0);
  struct Case {
    uint32_t rate;
    int32_t quickCheck;
    int addRc;
    int rc;
    uint32_t samplesAdded;  // 0: the pipeline is not reached
    bool allOnes;
  } cases[] = {
      {16000, 0, 0, 0, 32000, false},
      {32000, 1, 0, 0, 16000, false},  // converted to the task's rate
      {16000, 3, 0, 0, 32000, true},   // level 4: nothing measured
      {16000, 0, 29, 29, 32000, false},
      {8000, 0, 0, 2, 0, false},
      {0, 0, 0, ADAPT_ERROR_ENROLLMENT_ID, 0, false},
      {16000, -1, 0, ADAPT_ERROR_ENROLLMENT_ID, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " quickCheck " + std::to_string(c.quickCheck));
    PipelineSpy::samples = 0;
    PipelineSpy::rc = c.addRc;
    enrollmentCheckFree(result);
    result = nullptr;
    EXPECT_EQ(enrollmentQuickCheckTriggerWith(adapt, &t.task, audio.data(), static_cast<uint32_t>(audio.size()),
                                              c.rate, c.quickCheck, PipelineSpy::add, &result),
              c.rc)
        << lastError();
    EXPECT_EQ(t.settings.noiseWaveCount, 2u);
    if (c.samplesAdded == 0) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    EXPECT_NEAR(PipelineSpy::samples, c.samplesAdded, 2);
    EXPECT_EQ(PipelineSpy::marker, (std::vector<unsigned char>{0xDE, 0xAD, 0xBE, 0xEF, 0x00}));
    EXPECT_EQ(PipelineSpy::noiseWaves, 0u);
    if (c.rc != 0) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->enrollmentCount, 1u);
    for (int k = 0; k < ADAPT_CHECK_COUNT; ++k) EXPECT_EQ(field(0, k).pass, 1) << k;
    EXPECT_EQ(field(0, ADAPT_CHECK_ENERGY_MIN).value == 1, c.allOnes);
  }
  EXPECT_EQ(enrollmentQuickCheckTriggerWith(adapt, &t.task, nullptr, 0, 16000, 0, PipelineSpy::add, &result),
            ADAPT_ERROR_ARGUMENT);
}

}  // namespace
}  // namespace adapt_checks_test
