// Enrollment checks on spoken recordings: espeak-ng speakers with a microphone's noise floor,
// and sox variants of them that are too quiet, clipped, trimmed at the start, drowned in white
// noise or interrupted by a pause. Each recording goes the way the enrollment pipeline takes
// it (filter-bank features, energy end points, 210 ms margins, clipping count) and is checked
// at the full level; the phrase is the energy span, as for a UDT recording without
// recognition.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace adapt_checks_speech_test {
namespace {

constexpr int kRate = 16000;
constexpr int kShift = 160;
constexpr uint32_t kMarginFrames = 21;  // 210 ms

struct Recording {
  std::vector<int16_t> samples;
  double snrDb = NAN;  // by numpy, where noise was mixed in
};

// The recordings, made once per build tree.
bool loadRecordings(std::map<std::string, Recording>* out) {
  const std::string dir = "check-recordings";
  const std::string command = "/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                              "/wakeword/adapt/tests/make_check_recordings.py " + dir + " > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream table(dir + "/recordings.txt");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, snr;
    if (!(fields >> name >> snr)) continue;
    Recording& r = (*out)[name];
    if (snr != "-") r.snrDb = std::stod(snr);
    std::ifstream audio(dir + "/" + name + ".i16", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(audio)), std::istreambuf_iterator<char>());
    r.samples.resize(bytes.size() / 2);
    std::memcpy(r.samples.data(), bytes.data(), r.samples.size() * 2);
  }
  return out->size() == 9;
}

// One recording as the pipeline leaves it: the kept frames' per-frame energies and the
// statistics.
struct Enrolled {
  std::vector<int16_t> energy;
  AdaptTriggerFeat feat{};
  AdaptTriggerEnrollStats stats{};
  AdaptTriggerEnrollData data{};
};

// The recogniser's feature kind (the filter bank, or IMFCCDD with its own energy scale) and the
// loudness threshold in that scale's dB.
struct Kind {
  int kind;
  int32_t energyMinDb;
};

class AdaptChecksSpeech : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    ready = loadRecordings(&recordings);
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "espeak-ng, sox and numpy are needed to make the recordings";
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
    std::memset(config, 0, sizeof(AdaptFeatureObC));
    if (GetParam().kind == ADAPT_FEATURES_IMFCCDD) {
      config->imfccdd = wwe::features::buildImfccdd(wwe::features::ImfccddParams{});
      config->imfccddCount = 1;
    } else {
      config->fbank = wwe::features::buildFbank(wwe::features::FbankParams{});
      config->fbankCount = 1;
      auto* def = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
      *def = FcontextDef{config->fbank->channels, 0, 0, config->fbank->channels, 0, nullptr};
      config->context = def;
      config->contextCount = 1;
    }
    features = createRecog(adapt, config);
    ASSERT_NE(features, nullptr);
    ASSERT_EQ(features->kind, GetParam().kind);
    numerators[ADAPT_CHECK_ENERGY_MIN] = GetParam().energyMinDb;

    recog.recogType = 2;
    recog.featureCount = 1;
    recog.features = features;
    task.recogCount = 1;
    task.recogs = &recog;
    task.enrollSettingsCount = 1;
    task.enrollSettings = &settings;
    settings.valueCount = 8;
    settings.values = params;
    settings.thresholdCount = ADAPT_CHECK_COUNT;
    settings.numerators = numerators;
    settings.denominators = denominators;
  }
  void TearDown() override {
    if (adapt == nullptr) return;
    destoryFeatureOb(adapt, features);
    memFree(features);
    destoryFeatureObC(adapt, config);
    Adapt_destroy(adapt);
  }

  void enroll(const std::vector<int16_t>& samples, Enrolled* e) {
    int16_t** frames = nullptr;
    int16_t* logEnergy = nullptr;
    int frameCount = 0, dimension = 0;
    ASSERT_EQ(adaptSpeech_getFeats(adapt, features, 0, samples.data(), static_cast<int>(samples.size()), &frames,
                                   &frameCount, &dimension, &logEnergy, 1),
              0);
    memFree(frames);
    float rate = kRate;
    CntrWave wave{static_cast<uint32_t>(samples.size()), const_cast<int16_t*>(samples.data()), 1, &rate};
    int32_t first = 0, last = 0;
    ASSERT_EQ(findSpeechEndpoints(&wave, &first, &last, 500, 0.95f, 18, 10), 0);
    const auto n = static_cast<uint32_t>(frameCount);
    const uint32_t begin = std::min(static_cast<uint32_t>(first / double(kShift) + 0.5), n);
    const uint32_t end = std::min(static_cast<uint32_t>(last / double(kShift) + 0.5), n);
    const uint32_t chop = begin > kMarginFrames ? begin - kMarginFrames : 0;
    const uint32_t kept = std::min(end + kMarginFrames, n);
    e->energy.assign(logEnergy + chop, logEnergy + kept);
    memFree(logEnergy);
    e->feat.frameCount = e->feat.energyCount = kept - chop;
    e->feat.energy = e->energy.data();
    e->stats.phraseBegin = e->stats.energyBegin = begin - chop;
    e->stats.phraseEnd = e->stats.energyEnd = end - chop;
    e->stats.chop = chop;
    const uint32_t keptSamples = std::min<uint32_t>((kept - chop) * kShift, samples.size() - chop * kShift);
    int32_t fraction = 0, ms = 0, clipped = 0;
    ASSERT_EQ(findClipping(adapt, nullptr, kRate, kShift, samples.data() + chop * kShift, keptSamples, &fraction, &ms,
                           &clipped),
              0);
    e->stats.clipping[0] = static_cast<uint32_t>(fraction);
    e->stats.clipping[1] = static_cast<uint32_t>(ms);
    e->stats.clipping[2] = static_cast<uint32_t>(clipped);
    e->data.id = 1;
    e->data.value1 = 1;
    e->data.featureSetCount = 1;
    e->data.featureSets = &e->feat;
    e->data.statsCount = 1;
    e->data.stats = &e->stats;
  }

  // The full check of one recording (no recognition pass: the phrase is the energy span).
  AdaptEnrollmentCheck* check(Enrolled* e) {
    static const AdaptUdtRecognition none{[](AdaptObject*, AdaptTask*, AdaptTriggerUser*, int) { return 0; },
                                          [](AdaptObject*, AdaptTask*, AdaptTriggerUser*) { return 0; }};
    AdaptTriggerUser user{};
    user.used = 1;
    user.enrollmentCount = 1;
    user.enrollments = &e->data;
    AdaptEnrollmentCheck* result = nullptr;
    EXPECT_EQ(enrollmentCheckTriggerWith(adapt, &task, &user, 0, &none, &result), 0)
        << (adapt->lastError != nullptr ? adapt->lastError : "");
    return result;
  }

  static inline std::map<std::string, Recording> recordings;
  static inline bool ready = false;
  AdaptObject* adapt = nullptr;
  AdaptFeatureObC* config = nullptr;
  AdaptFeatureOb* features = nullptr;
  AdaptRecog recog{};
  AdaptTriggerEnrollSettings settings{};
  AdaptTask task{};
  int32_t params[8] = {0, 0, 0, 210, 0, 500, 18, 10};
  // Thresholds as a device would set them: loud enough (dB of the filter-bank energy), varied,
  // 100 ms of silence on each side, 10 dB SNR, no clipped frame, no deep pause.
  //                       emin std  sb   se  snr var  poor clip vowel rep gap spot
  int32_t numerators[ADAPT_CHECK_COUNT] = {20, 3, 100, 100, 1000, 10, -20, 0, 100, 1, 200, -1000};
  int32_t denominators[ADAPT_CHECK_COUNT] = {1, 1, 1, 1, 100, 1, 1, 1, 1, 2, 100, 1};
};

constexpr const char* kCheckNames[ADAPT_CHECK_COUNT] = {
    "energy-min", "energy-stddev", "silence-begin", "silence-end", "snr", "rec-variance",
    "poor-rec-limit", "clipping", "vowel-duration", "repetition", "silence-in-phrase", "spot"};

std::string describe(const AdaptEnrollmentCheck& r) {
  std::string text;
  for (int k = 0; k < ADAPT_CHECK_COUNT; ++k) {
    const AdaptCheckField& f = r.enrollments[0].checks[k];
    char line[128];
    std::snprintf(line, sizeof line, "%s %s %.2f (%d/%d); ", kCheckNames[k], f.pass ? "pass" : "FAIL",
                  f.denominator != 0 ? double(f.value) / f.denominator : double(f.value), f.numerator, f.denominator);
    text += line;
  }
  return text;
}

TEST_P(AdaptChecksSpeech, CleanRecordingsPassAndEachFaultFailsItsCheck) {
  struct Case {
    const char* name;
    int failing;  // -1: every check passes
  } cases[] = {
      {"clean-a", -1},
      {"clean-b", -1},
      {"noisy-20", -1},
      {"quiet", ADAPT_CHECK_ENERGY_MIN},
      {"clipped", ADAPT_CHECK_CLIPPING},
      {"trimmed", ADAPT_CHECK_SILENCE_BEGIN},
      {"noisy-0", ADAPT_CHECK_SNR},
      {"paused", ADAPT_CHECK_SILENCE_IN_PHRASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enrolled e;
    enroll(recordings[c.name].samples, &e);
    AdaptEnrollmentCheck* r = check(&e);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->enrollments[0].checkCount, ADAPT_CHECK_COUNT);
    const std::string measures = describe(*r);
    std::printf("%s: %s\n", c.name, measures.c_str());
    if (c.failing < 0) {
      for (int k = 0; k < ADAPT_CHECK_COUNT; ++k) EXPECT_EQ(r->enrollments[0].checks[k].pass, 1) << kCheckNames[k];
    } else {
      EXPECT_EQ(r->enrollments[0].checks[c.failing].pass, 0) << kCheckNames[c.failing] << ": " << measures;
    }
    enrollmentCheckFree(r);
  }
}

// The check's SNR against numpy's of the known speech and noise parts (power as the filter bank
// hears it, after its pre-emphasis).
TEST_P(AdaptChecksSpeech, SnrFollowsTheMixedLevel) {
  if (GetParam().kind == ADAPT_FEATURES_IMFCCDD)
    GTEST_SKIP() << "the IMFCCDD per-frame value is its c0, the mean of the log channel energies, not the log of "
                    "the frame's power: white noise at a power SNR reads higher there";
  for (const char* name : {"noisy-20", "noisy-10", "noisy-0"}) {
    SCOPED_TRACE(name);
    const Recording& recording = recordings[name];
    Enrolled e;
    enroll(recording.samples, &e);
    AdaptEnrollmentCheck* r = check(&e);
    ASSERT_NE(r, nullptr);
    const double measured = r->enrollments[0].checks[ADAPT_CHECK_SNR].value / 100.0;
    std::printf("%s: check %.1f dB, numpy %.1f dB\n", name, measured, recording.snrDb);
    EXPECT_NEAR(measured, recording.snrDb, 3.0);
    enrollmentCheckFree(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdaptChecksSpeech,
                         ::testing::Values(Kind{ADAPT_FEATURES_FBANK, 20}, Kind{ADAPT_FEATURES_IMFCCDD, 20}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param.kind == ADAPT_FEATURES_FBANK ? "Fbank" : "Imfccdd";
                         });

}  // namespace
}  // namespace adapt_checks_speech_test
