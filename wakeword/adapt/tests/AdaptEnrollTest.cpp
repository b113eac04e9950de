// Trigger enrollments: espeak-ng voices enrolled into an EFT recogniser (phrase bounds against
// espeak's phoneme times, feature-set counts of the noise set-ups), rates, chops, reverberation
// passes, the developer marker's bounds, the parameter defaults of short lists, the
// pronunciation clean-up, removal and listing.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/enroll_internal.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/tests/EnrollFixture.h"
#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace adapt_enroll_test {
namespace {

using namespace wwe_adapt_enroll::testing;
using wwsearch::testing::Utterance;

std::string lastError(const AdaptObject* adapt) { return adapt->lastError != nullptr ? adapt->lastError : ""; }

struct Enrollment {
  AdaptTriggerEnrollData entry{};
  AdaptObject* adapt = nullptr;
  ~Enrollment() { enrollDataFree(adapt, &entry); }
  const AdaptTriggerEnrollStats& stats() const { return entry.stats[0]; }
};

int enroll(Recogniser& r, AdaptTriggerEnrollSettings* settings, std::vector<int16_t>& samples, int rate,
           Enrollment* out, void* reserved = nullptr) {
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  input.sampleCount = static_cast<uint32_t>(samples.size());
  input.samples = samples.data();
  input.sampleRate = static_cast<uint16_t>(rate);
  input.score = INT32_MIN;
  input.time = 1234;
  input.reserved = reserved;
  out->adapt = r.adapt;
  out->entry.id = 7;
  out->entry.value1 = 1;
  return addTriggerEnrollment(r.adapt, ADAPT_TASK_TRIG, &r.task, &r.recog, settings, &input, &out->entry);
}

// Enrollment parameters: the defaults up to index 22 with the given entries replaced.
std::vector<int32_t> enrollValues(std::initializer_list<std::pair<int, int32_t>> set) {
  std::vector<int32_t> v = {0, 0, 0, 210, 2, 500, 18, 10, 0, 500, 500, 1000, 60, 60, 0, 0, 0, 0, 0, 0, 0, 0, -1};
  for (const auto& [index, value] : set) v[index] = value;
  return v;
}

// Settings holding enrollment parameters only.
struct ParamsOnly {
  std::vector<int32_t> values;
  AdaptTriggerEnrollSettings settings{};
  explicit ParamsOnly(std::vector<int32_t> list) : values(std::move(list)) {
    settings.valueCount = static_cast<uint32_t>(values.size());
    settings.values = values.data();
  }
};

// Noise: four seconds of deterministic pink-ish noise (white through a one-pole low-pass).
std::vector<int16_t> noiseWave(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 3000.0);
  std::vector<int16_t> out(count);
  double state = 0;
  for (int16_t& v : out) v = static_cast<int16_t>(state = 0.7 * state + 0.3 * normal(random) * 2.0);
  return out;
}

// Settings with one noise wave (shared entry 0 of the object) of the given levels.
struct NoiseSettings {
  AdaptTriggerEnrollSettings settings{};
  std::vector<int32_t> values, levels, sharedIndex{0};
  AdaptNoiseLevel level{};
  std::vector<AdaptReverbSpec> reverbs;
  std::vector<ArrayS2D> impulses;
  std::vector<std::vector<int16_t>> impulseData;
  std::vector<std::vector<int16_t*>> impulseRows;
  std::vector<int16_t> noise;
  float noiseRate = 16000;
  CntrWave wave{};
  AdaptSharedData shared{};
  char names[16] = "cafe";

  // `impulsesPerLevel`: the impulse responses of each level's reverberation setting (rows each).
  NoiseSettings(std::vector<int32_t> enrollParams, std::vector<int32_t> levelsQ10, uint16_t impulseCount = 0,
                uint32_t rows = 4)
      : values(std::move(enrollParams)), levels(std::move(levelsQ10)) {
    noise = noiseWave(16000 * 4, 3);
    wave = CntrWave{static_cast<uint32_t>(noise.size()), noise.data(), 1, &noiseRate};
    shared.type = 4;
    shared.data = &wave;
    shared.crc = 1;
    impulses.resize(impulseCount);
    impulseData.resize(impulseCount);
    impulseRows.resize(impulseCount);
    for (uint16_t i = 0; i < impulseCount; ++i) {
      const uint32_t length = 400;
      impulseData[i].assign(static_cast<size_t>(rows) * length, 0);
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t t = 0; t < length; ++t) {
          impulseData[i][r * length + t] =
              static_cast<int16_t>(t == 0 ? 4096 : (t % (37 + 11 * r + 5 * i) == 0 ? 4096 * (length - t) / (2 * length) : 0));
        }
        impulseRows[i].push_back(impulseData[i].data() + r * length);
      }
      impulses[i] = ArrayS2D{{rows, length}, rows * length, impulseData[i].data(), impulseRows[i].data()};
    }
    reverbs.assign(levels.size(), AdaptReverbSpec{});
    for (AdaptReverbSpec& spec : reverbs) {
      spec.impulseCount = impulseCount;
      spec.minMixPerMille = 400;
      spec.maxMixPerMille = 800;
      spec.impulses = impulses.data();
    }
    level.levelCount = static_cast<uint32_t>(levels.size());
    level.levels = levels.data();
    level.reverbs = reverbs.data();
    settings.valueCount = static_cast<uint32_t>(values.size());
    settings.values = values.data();
    settings.noiseWaveCount = 1;
    settings.noiseWaveShared = sharedIndex.data();
    settings.noiseLevels = &level;
    settings.noiseWaveText = names;
    settings.noiseWaveTextLength = sizeof names;
  }
  void attach(AdaptObject* adapt) {
    adapt->shared = &shared;
    adapt->sharedCount = 1;
  }
  static void detach(AdaptObject* adapt) {
    adapt->shared = nullptr;
    adapt->sharedCount = 0;
  }
};

struct Voice {
  const char* name;
  int pitch, speed;
};

// Must show: espeak voices enrolled into the EFT recogniser put the phrase within 60 ms of
// espeak's first phoneme start and last phoneme end, with every frame of the phrase labelled.
TEST(AdaptEnroll, EspeakVoicesPhraseBoundsFollowPhonemeTimes) {
  const Voice voices[] = {{"en-us", 50, 175}, {"en-gb", 30, 140}, {"en-us+f3", 70, 200}, {"de", 45, 160}};
  int tried = 0;
  for (const Voice& v : voices) {
    SCOPED_TRACE(v.name);
    Utterance speech;
    if (!speak("hello computer", v.name, v.pitch, v.speed, &speech)) continue;
    ++tried;
    constexpr int kLeadMs = 400;
    std::vector<int16_t> samples = padded(speech.samples, speech.sampleRate, kLeadMs, 500);
    Recogniser r;
    // The net's threshold is fitted on the same recording at the task's rate.
    ASSERT_TRUE(r.fit(at16k(samples, speech.sampleRate)));
    ParamsOnly plain(enrollValues({}));
    AdaptTriggerEnrollSettings& settings = plain.settings;
    Enrollment e;
    ASSERT_EQ(enroll(r, &settings, samples, speech.sampleRate, &e), 0) << lastError(r.adapt);
    const AdaptTriggerEnrollStats& s = e.stats();
    const int beginMs = static_cast<int>((s.chop + s.phraseBegin) * 10);
    const int endMs = static_cast<int>((s.chop + s.phraseEnd) * 10);
    EXPECT_NEAR(beginMs, kLeadMs + speech.phonemes.front().startMs, 60);
    EXPECT_NEAR(endMs, kLeadMs + speech.endsMs.back(), 60);
    EXPECT_EQ(s.score, s.durScore);  // unset input score: the EFT duration score
    EXPECT_EQ(s.time, 1234);
    ASSERT_EQ(e.entry.featureSetCount, 1u);
    const AdaptTriggerFeat& f = e.entry.featureSets[0];
    EXPECT_EQ(f.frameCount, s.keptFrames);
    EXPECT_EQ(f.dimension, 40);
    EXPECT_EQ(f.phones[s.phraseBegin], r.output("spk-C"));
    for (uint32_t t = s.phraseBegin; t < s.phraseEnd; ++t) EXPECT_NE(f.phones[t], -1) << t;
    EXPECT_EQ(f.phones[0], -1);
    EXPECT_LE(s.energyEnd, s.keptFrames);
    // Listing gives the same bounds in ms.
    AdaptTriggerUser user{};
    user.enrollmentCount = 1;
    user.enrollments = &e.entry;
    AdaptEnrollInfoList info{};
    ASSERT_EQ(getTriggerEnrollmentInfo(r.adapt, &user, &r.task, &info), 0);
    ASSERT_EQ(info.count, 1u);
    EXPECT_EQ(info.entries[0].id, 7);
    EXPECT_EQ(static_cast<int>(info.entries[0].beginMs), beginMs);
    EXPECT_EQ(static_cast<int>(info.entries[0].endMs), endMs);
    enrollInfoListFree(&info);
  }
  if (tried == 0) GTEST_SKIP() << "libespeak-ng cannot synthesise here";
}

// One recording shared by the cases below: "hello computer" by the default voice at 16 kHz.
class AdaptEnrollSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Utterance speech;
    if (!speak("hello computer", "en-us", 50, 175, &speech)) return;
    const std::vector<int16_t> x = at16k(std::vector<int16_t>(speech.samples.begin(), speech.samples.end()),
                                         speech.sampleRate);
    words_ = new std::vector<short>(x.begin(), x.end());
    firstMs_ = speech.phonemes.front().startMs;
    lastMs_ = speech.endsMs.back();
  }
  static void TearDownTestSuite() { delete words_; }
  void SetUp() override {
    if (words_ == nullptr) GTEST_SKIP() << "libespeak-ng cannot synthesise here";
  }
  std::vector<int16_t> recording(int leadMs) const { return padded(*words_, 16000, leadMs, 400); }
  static std::vector<short>* words_;
  static int firstMs_, lastMs_;
};
std::vector<short>* AdaptEnrollSpeech::words_ = nullptr;
int AdaptEnrollSpeech::firstMs_ = 0;
int AdaptEnrollSpeech::lastMs_ = 0;

TEST_F(AdaptEnrollSpeech, RatesMarginsAndChop) {
  // A phrase near the start keeps every frame; one at 2 s chops (2000 - 210) ms of frames.
  for (const int leadMs : {100, 2000}) {
    SCOPED_TRACE(leadMs);
    Recogniser r;
    std::vector<int16_t> x = recording(leadMs);
    ASSERT_TRUE(r.fit(x));
    ParamsOnly plain(enrollValues({}));
    AdaptTriggerEnrollSettings& settings = plain.settings;
    Enrollment e;
    ASSERT_EQ(enroll(r, &settings, x, 16000, &e), 0) << lastError(r.adapt);
    const int phraseMs = leadMs + firstMs_;
    if (leadMs == 100) {
      EXPECT_EQ(e.stats().chop, 0u);
    } else {
      EXPECT_NEAR(static_cast<int>(e.stats().chop) * 10, phraseMs - 210, 60);
      EXPECT_EQ(e.stats().chop + e.stats().phraseBegin - 21, e.stats().chop) << "margin of 21 frames";
    }
    EXPECT_EQ(e.stats().length, x.size());
  }
  // A lower rate than the task's is refused; the entry is left empty.
  Recogniser r;
  std::vector<int16_t> x = recording(300);
  Enrollment low;
  EXPECT_EQ(enroll(r, nullptr, x, 8000, &low), ADAPT_ERROR_RATE);
  EXPECT_NE(lastError(r.adapt).find("input waveform has sampling frequency 8000 Hz; task requires 16000 Hz"),
            std::string::npos);
  EXPECT_EQ(low.entry.statsCount, 0);
  EXPECT_EQ(low.entry.featureSetCount, 0u);
}

// The optional steps keep the phrase on the spoken words: the speech-detector trim (which
// shortens the processed audio), the alignment clipped to the energy end points, grammar-mapped
// spotting (this search has no pause unit to align with, so plain spotting takes over), and the
// newer task object's lead trim.
TEST_F(AdaptEnrollSpeech, OptionalStepsKeepThePhraseOnTheWords) {
  struct Case {
    const char* what;
    std::vector<int32_t> values;
    uint16_t version;
    int leadMs;
    bool savedShorter;
  } cases[] = {
      {"speech detector", enrollValues({{8, 1}, {17, 1}}), 800, 2000, true},
      {"alignment clipped to the energy", enrollValues({{8, 2}, {17, 1}}), 800, 2000, false},
      {"grammar-mapped spotting", enrollValues({{19, 1}, {17, 1}}), 800, 2000, false},
      // The lead trim drops the quiet start up to the first sample beyond its band.
      {"lead trim", enrollValues({{22, 100}, {17, 1}}), 900, 300, true},
  };
  const int spokenMs = lastMs_ - firstMs_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recogniser r;
    std::vector<int16_t> x = recording(c.leadMs);
    ASSERT_TRUE(r.fit(x));
    r.task.objectVersion = c.version;
    ParamsOnly plain(c.values);
    AdaptTriggerEnrollSettings& settings = plain.settings;
    Enrollment e;
    ASSERT_EQ(enroll(r, &settings, x, 16000, &e), 0) << lastError(r.adapt);
    const AdaptTriggerEnrollStats& s = e.stats();
    EXPECT_NEAR(static_cast<int>(s.phraseEnd - s.phraseBegin) * 10, spokenMs, 120);
    EXPECT_EQ(s.savedAudioCount < x.size(), c.savedShorter) << s.savedAudioCount;
    // The state alignment starts on the phrase, or on the energy begin where it was clipped.
    ASSERT_EQ(s.stateSegCount, 1u);
    const uint32_t first = s.stateSegs[0].begins[0] - s.chop;
    EXPECT_EQ(first, c.values[8] == 2 ? std::max(s.phraseBegin, s.energyBegin) : s.phraseBegin);
    EXPECT_EQ(e.entry.featureSets[0].phones[first], r.output("spk-C"));
  }
}

// Feature-set counts of the three noise set-ups, and the audio-saving switch.
TEST_F(AdaptEnrollSpeech, NoiseSetupsGiveOneThreeAndFourFeatureSets) {
  struct Case {
    const char* what;
    std::vector<int32_t> levels;
    uint16_t impulses;
    uint32_t sets;
  } cases[] = {
      {"no noise waves", {}, 0, 1},
      // (levels below the recording's own SNR: a higher one leaves the copy clean)
      {"one wave, two levels, no impulse responses", {0, 5 * 1024}, 0, 3},
      {"one wave, one level, two impulse responses", {15 * 1024}, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recogniser r;
    std::vector<int16_t> x = recording(300);
    ASSERT_TRUE(r.fit(x));
    NoiseSettings noise(enrollValues({{17, 1}}), c.levels, c.impulses);
    if (c.levels.empty()) noise.settings.noiseWaveCount = 0;
    noise.attach(r.adapt);
    Enrollment e;
    const int rc = enroll(r, &noise.settings, x, 16000, &e);
    NoiseSettings::detach(r.adapt);
    ASSERT_EQ(rc, 0) << lastError(r.adapt);
    EXPECT_EQ(e.entry.featureSetCount, c.sets);
    for (uint32_t k = 1; k < e.entry.featureSetCount; ++k) {
      const AdaptTriggerFeat& f = e.entry.featureSets[k];
      EXPECT_EQ(f.frameCount, e.entry.featureSets[0].frameCount);
      EXPECT_EQ(0, std::memcmp(f.phones, e.entry.featureSets[0].phones, f.frameCount * sizeof(int16_t)));
      EXPECT_NE(0, std::memcmp(f.values, e.entry.featureSets[0].values, f.valueCount * sizeof(int16_t)));
    }
    EXPECT_EQ(e.stats().savedAudioCount, x.size());  // parameter 17 keeps the processed audio
  }
}

TEST_F(AdaptEnrollSpeech, ReverberationPasses) {
  std::vector<int16_t> x = recording(300);
  AdaptEnrollParams params{};
  adaptEnrollParams(0, nullptr, &params);
  const wwe_adapt_enroll::CopySource source{x.data(), static_cast<uint32_t>(x.size()), 16000, 160, 30, 120, 3360, 900, 0};
  // At 80 dB and above a reverberation pass adds nothing: the copy is the recording, levelled.
  {
    NoiseSettings noise(enrollValues({}), {80 * 1024}, 1);
    AdaptObject* adapt = nullptr;
    Adapt_create(&adapt);
    noise.attach(adapt);
    std::vector<wwe_adapt_enroll::NoisyCopy> copies;
    ASSERT_EQ(wwe_adapt_enroll::makeNoisyCopies(adapt, &noise.settings, params, source,
                                                [&](const wwe_adapt_enroll::NoisyCopy& c) {
                                                  copies.push_back(c);
                                                  return 0;
                                                }),
              0);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].noiseCount, 0u);
    // Proportional to the recording below the level setting's soft limit (a least-squares gain
    // leaves under 1 % of its energy).
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::abs(copies[1].samples[i]) > 27000) continue;
      xy += static_cast<double>(x[i]) * copies[1].samples[i];
      xx += static_cast<double>(x[i]) * x[i];
      yy += static_cast<double>(copies[1].samples[i]) * copies[1].samples[i];
    }
    EXPECT_GT(xy * xy / (xx * yy), 0.99);
    EXPECT_GE(copies[1].levelDb, 35.0);
    EXPECT_LT(copies[1].levelDb, 75.0);
    NoiseSettings::detach(adapt);
    Adapt_destroy(adapt);
  }
  // An impulse-response array of other than 4 rows fails with 3, naming the noise wave.
  for (const uint32_t rows : {3u, 5u}) {
    NoiseSettings noise(enrollValues({}), {20 * 1024}, 1, rows);
    AdaptObject* adapt = nullptr;
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    noise.attach(adapt);
    EXPECT_EQ(wwe_adapt_enroll::makeNoisyCopies(adapt, &noise.settings, params, source,
                                                [](const wwe_adapt_enroll::NoisyCopy&) { return 0; }),
              ADAPT_ERROR_INTERNAL);
    EXPECT_NE(lastError(adapt).find("noise wave #0 (cafe)"), std::string::npos) << lastError(adapt);
    NoiseSettings::detach(adapt);
    Adapt_destroy(adapt);
  }
  // A shared index that is missing or of another type gives 7.
  {
    NoiseSettings noise(enrollValues({}), {20 * 1024});
    AdaptObject* adapt = nullptr;
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    auto none = [](const wwe_adapt_enroll::NoisyCopy&) { return 0; };
    EXPECT_EQ(wwe_adapt_enroll::makeNoisyCopies(adapt, &noise.settings, params, source, none), ADAPT_ERROR_NOT_FOUND);
    EXPECT_EQ(lastError(adapt), "noiseWav has invalid shared index");
    noise.attach(adapt);
    noise.shared.type = 3;
    EXPECT_EQ(wwe_adapt_enroll::makeNoisyCopies(adapt, &noise.settings, params, source, none), ADAPT_ERROR_NOT_FOUND);
    EXPECT_EQ(lastError(adapt), "noiseWav has type mismatch");
    NoiseSettings::detach(adapt);
    Adapt_destroy(adapt);
  }
}

// UDT: the developer marker replaces phoneme recognition (the recogniser's phone loop is never
// touched, so a placeholder stands for it).
TEST_F(AdaptEnrollSpeech, DeveloperMarkerOnUdtTasks) {
  Recogniser r;
  std::vector<int16_t> x = recording(300);
  ASSERT_TRUE(r.fit(x));
  int placeholder = 0;
  r.recog.phoneRec = &placeholder;
  ParamsOnly plain(enrollValues({}));
  AdaptTriggerEnrollSettings& settings = plain.settings;
  // The quick check's own zero byte: energy frames, no pronunciation.
  const unsigned char zero[] = {0xDE, 0xAD, 0xBE, 0xEF, 0};
  Enrollment energy;
  ASSERT_EQ(enroll(r, &settings, x, 16000, &energy, const_cast<unsigned char*>(zero)), 0) << lastError(r.adapt);
  EXPECT_EQ(energy.stats().pronunciationLength, 0);
  EXPECT_EQ(energy.stats().phraseBegin, energy.stats().energyBegin);
  EXPECT_EQ(energy.stats().phraseEnd, energy.stats().energyEnd);
  // 's' with a state alignment: the states label the frames and name the pronunciation.
  const std::string text = std::string("\xDE\xAD\xBE\xEFs") + "{300 500 .pau-C} {500 1200 spk-C}";
  Enrollment states;
  ASSERT_EQ(enroll(r, &settings, x, 16000, &states, const_cast<char*>(text.c_str())), 0) << lastError(r.adapt);
  ASSERT_EQ(states.stats().stateSegCount, 1u);
  EXPECT_STREQ(states.stats().pronunciation, ".pau-C spk-C");
  EXPECT_EQ(states.stats().stateSegs[0].count, 2);
  EXPECT_EQ(states.stats().stateSegs[0].begins[1], 50);
  const AdaptTriggerFeat& f = states.entry.featureSets[0];
  EXPECT_EQ(f.phones[60 - states.stats().chop], r.output("spk-C"));
  // A malformed alignment fails the enrollment with 3.
  const std::string bad = std::string("\xDE\xAD\xBE\xEFs") + "{300 99999 spk-C}";
  Enrollment refused;
  EXPECT_EQ(enroll(r, &settings, x, 16000, &refused, const_cast<char*>(bad.c_str())), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(refused.entry.featureSetCount, 0u);
}

// UDT: phoneme recognition over a two-phone loop (pause and speech, the recogniser's outputs)
// proposes the pronunciation and the phrase frames; the segment lists stay empty.
TEST_F(AdaptEnrollSpeech, UdtPhonemeRecognitionProposesThePronunciation) {
  Recogniser r;
  std::vector<int16_t> x = recording(300);
  ASSERT_TRUE(r.fit(x, false));
  wwe::adapt::testing::PhoneLoop loop;
  loop.phones = 2;
  const uint16_t outputs[] = {r.output(".pau-C"), r.output("spk-C")};
  for (int p = 0; p < 2; ++p) {
    loop.labels.push_back(static_cast<int16_t>(p));
    loop.stateOutputs.push_back(static_cast<int16_t>(outputs[p]));
    loop.initialStates.push_back(p), loop.initialProbs.push_back(0.5f);
    loop.finalStates.push_back(p), loop.finalWeights.push_back(1.0f);
    loop.firstSuccessor.push_back(static_cast<int32_t>(loop.successors.size()));
    for (int q = 0; q < 2; ++q) loop.successors.push_back(q), loop.successorProbs.push_back(q == p ? 0.95f : 0.05f);
  }
  loop.model();
  r.recog.phoneRec = &loop.c;
  uint32_t thresholds[] = {static_cast<uint32_t>(-512)};
  r.recog.phoneParamCount = 1;
  r.recog.phoneParams = thresholds;
  ParamsOnly plain(enrollValues({}));
  AdaptTriggerEnrollSettings& settings = plain.settings;
  Enrollment e;
  ASSERT_EQ(enroll(r, &settings, x, 16000, &e), 0) << lastError(r.adapt);
  const AdaptTriggerEnrollStats& s = e.stats();
  ASSERT_GT(s.pronunciationLength, 1);
  EXPECT_EQ(std::string(s.pronunciation).rfind("spk", 0), 0u) << s.pronunciation;  // trimmed to the speech
  EXPECT_EQ(s.phoneSegCount, 0u);
  EXPECT_EQ(s.stateSegCount, 0u);
  EXPECT_EQ(s.score, INT32_MIN);  // a UDT task keeps the unset score
  EXPECT_NEAR(static_cast<int>(s.chop + s.phraseBegin) * 10, 300 + firstMs_, 120);
  EXPECT_EQ(e.entry.featureSets[0].phones[s.phraseBegin], -1);
  // Without phoneme-recognition parameters nothing is recognised: 15.
  r.recog.phoneParamCount = 0;
  Enrollment none;
  EXPECT_EQ(enroll(r, &settings, x, 16000, &none), ADAPT_ERROR_NO_PHONEMES);
  EXPECT_EQ(lastError(r.adapt), "can't recognize phonemes in audio.");
}

TEST(AdaptEnrollMarker, ParsesWithinBounds) {
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae"}));
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  const std::string m = "\xDE\xAD\xBE\xEF";
  const std::string longName(300, 'k');
  std::string unterminated = m + "s{0 10 k-C}";
  unterminated.append(ADAPT_MARKER_MAX_BYTES + 100, ' ');
  unterminated.back() = '{';  // beyond the bound: never read
  struct Case {
    std::string bytes;
    int kind;
    const char* pronunciation;
  } cases[] = {
      {"plain text", ADAPT_MARKER_NONE, nullptr},
      {m + std::string(1, '\0'), ADAPT_MARKER_ENERGY, nullptr},
      {m + "p k ae", ADAPT_MARKER_ENERGY, nullptr},
      {m + "s{0 100 k-C}{100 250 ae-C}", ADAPT_MARKER_STATES, "k-C ae-C"},
      {m + "s  { 0  100   k-C }\n{100 250 .garbage }", ADAPT_MARKER_STATES, "k-C .garbage"},
      {unterminated, ADAPT_MARKER_STATES, "k-C"},
      {m + "s", -3, nullptr},                        // no entries
      {m + "s{0 100 k-C", -3, nullptr},              // unclosed
      {m + "s{0 100}", -3, nullptr},                 // no name
      {m + "s{-5 100 k-C}", -3, nullptr},            // negative time
      {m + "s{0 65536 k-C}", -3, nullptr},           // beyond 16 bits
      {m + "s{0 4294967396 k-C}", -3, nullptr},      // would wrap 32 bits
      {m + "s{100 50 k-C}", -3, nullptr},            // ends before it begins
      {m + "s{0 10 " + longName + "}", -3, nullptr}, // longer than any state name
      {m + "s{0 10 zz-C}", -3, nullptr},             // unknown name
      {m + "s{0 10 k-C} junk", -3, nullptr},         // stops at the first malformed entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Seglist* states = nullptr;
    char* pronun = nullptr;
    const int kind = adaptParseEnrollMarker(adapt, c.bytes.c_str(), names, 10.0f, &states, &pronun);
    EXPECT_EQ(kind, c.kind) << lastError(adapt);
    EXPECT_EQ(states != nullptr, kind == ADAPT_MARKER_STATES);
    if (c.pronunciation != nullptr && pronun != nullptr) EXPECT_STREQ(pronun, c.pronunciation);
    if (kind == ADAPT_MARKER_STATES && c.bytes.size() < 100) {
      EXPECT_EQ(states->ends[0], 10);
      // A special state is no real state: its ID is -1.
      if (std::string(c.pronunciation).find(".garbage") != std::string::npos) EXPECT_EQ(states->ids[1], 0xffff);
    }
    seglistFree(states);
    memFree(pronun);
  }
  Adapt_destroy(adapt);
  namesFree(names);
}

// Short parameter lists read every missing entry with its own default.
TEST(AdaptEnrollParams, ShortListsTakeEachEntrysDefault) {
  struct Case {
    std::vector<int32_t> list;
    AdaptEnrollParams want;
  } cases[] = {
      {{}, {210, 2, 500, 18, 10, 0, 500, 500, 1000, 60, 60, 0, 0, 0, 0, 0, 0, -1}},
      {{0, 0, 0, 300, 1, 400, 12, 8}, {300, 1, 400, 12, 8, 0, 500, 500, 1000, 60, 60, 0, 0, 0, 0, 0, 0, -1}},
      {{0, 0, 0, 300, 1, 400, 12, 8, 3, 100, 200}, {300, 1, 400, 12, 8, 3, 100, 200, 1000, 60, 60, 0, 0, 0, 0, 0, 0, -1}},
      {{0, 0, 0, 1, 0, 2, 3, 4, 1, 5, 6, 7, 8, 9, 1, 0, 0, 1, 1, 2, 40},
       {1, 0, 2, 3, 4, 1, 5, 6, 7, 8, 9, 1, 1, 1, 2, 40, 0, -1}},
      {{0, 0, 0, 1, 0, 2, 3, 4, 1, 5, 6, 7, 8, 9, 1, 0, 0, 1, 1, 2, 40, 60, 5},
       {1, 0, 2, 3, 4, 1, 5, 6, 7, 8, 9, 1, 1, 1, 2, 40, 60, 5}},
  };
  for (const Case& c : cases) {
    AdaptEnrollParams got{};
    adaptEnrollParams(static_cast<uint32_t>(c.list.size()), c.list.data(), &got);
    EXPECT_EQ(0, std::memcmp(&got, &c.want, sizeof got)) << c.list.size() << " entries";
  }
}

TEST(AdaptEnrollText, EstimatedPronunciationCleanUp) {
  const char* cases[][2] = {
      {"k ae1 t .", "k ae t"},
      {". k ae1 t .", "k ae t"},
      {"  k  ae1 t .", "k ae t"},
      {". hh ax0 . l ow1 .", "hh ax l ow"},
      {"k ae t", "k ae t"},
      {"k ae1", "k ae1"},  // a digit ending the text is no phone's stress mark here
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    std::string text = c[0];
    cleanEstimatedPronunciation(text.data());
    EXPECT_STREQ(text.c_str(), c[1]) << '"' << c[0] << '"';
  }
}

// A transcription goes through the task's text normaliser and text to phones, then the clean-up.
TEST(AdaptEnrollText, TranscriptionThroughTheTasksTextToPhones) {
  char ruleText[8] = "casual", mode[8] = "casual";
  uint32_t modes[1] = {0};
  PhoneRuleSet rules{};
  rules.modeCount = 1, rules.modeNames = modes, rules.textSize = sizeof ruleText, rules.text = ruleText;
  PronunModel* model = pronunModelBuild("cat\t-\tk ae1 t\n", ". k ae1 t", "c k\na ae1\nt t\n", nullptr);
  TextNormRules* norm = textNormCompile("CAT\tcat\n", nullptr);
  ASSERT_NE(model, nullptr);
  ASSERT_NE(norm, nullptr);
  TxtToPhnC stored{};
  stored.phoneRuleCount = 1, stored.phoneRules = &rules;
  stored.pronunModelCount = 1, stored.pronunModel = model;
  stored.textNormCount = 1, stored.textNorm = norm;
  stored.modeSize = sizeof mode, stored.mode = mode;
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptTask task{};
  uint16_t count = 0;
  ASSERT_EQ(txtToPhnCreate(adapt, &stored, &task.txtToPhn, &count), 0) << lastError(adapt);
  task.txtToPhnCount = count;
  char said[] = "CAT";
  AdaptTriggerEnrollInput input{};
  input.transcriptionLength = sizeof said;
  input.transcription = said;
  char* pronunciation = nullptr;
  ASSERT_EQ(transcribeEnrollment(adapt, &task, &input, &pronunciation), 0) << lastError(adapt);
  EXPECT_STREQ(pronunciation, "k ae t");
  memFree(pronunciation);
  EXPECT_EQ(transcribeEnrollment(adapt, &task, &input, nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(adapt), "addTriggerEnrollment(): pronunOut is NULL");
  txtToPhnDestroy(adapt, task.txtToPhn);
  task.txtToPhn = nullptr;
  task.txtToPhnCount = 0;
  EXPECT_EQ(transcribeEnrollment(adapt, &task, &input, &pronunciation), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(lastError(adapt), "addTriggerEnrollment(): transcription not supported");
  pronunModelFree(model);
  textNormRulesFree(norm);
  Adapt_destroy(adapt);
}

// Removal frees each entry through its container definitions and the list with the last one.
TEST(AdaptEnrollList, RemoveFreesEntriesAndTheList) {
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  auto makeUser = [](AdaptTriggerUser* user, std::initializer_list<int32_t> ids) {
    user->enrollmentCount = static_cast<uint32_t>(ids.size());
    user->enrollments = static_cast<AdaptTriggerEnrollData*>(memAlloc(ids.size() * sizeof(AdaptTriggerEnrollData)));
    std::memset(user->enrollments, 0, ids.size() * sizeof(AdaptTriggerEnrollData));
    size_t i = 0;
    for (int32_t id : ids) {
      AdaptTriggerEnrollData& e = user->enrollments[i++];
      e.id = id;
      e.statsCount = 1;
      e.stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
      std::memset(e.stats, 0, sizeof(AdaptTriggerEnrollStats));
      e.stats->savedAudioCount = 3;
      e.stats->savedAudio = static_cast<int16_t*>(memAlloc(6));
    }
  };
  AdaptTriggerUser user{};
  makeUser(&user, {4, 5, 6});
  EXPECT_EQ(removeTriggerEnrollment(adapt, &user, 9), ADAPT_ERROR_UNKNOWN_ENROLLMENT);
  EXPECT_EQ(lastError(adapt), "can't find enrollment with specified ID");
  EXPECT_EQ(removeTriggerEnrollment(adapt, &user, 5), 0);
  ASSERT_EQ(user.enrollmentCount, 2u);
  EXPECT_EQ(user.enrollments[0].id, 4);
  EXPECT_EQ(user.enrollments[1].id, 6);
  EXPECT_EQ(removeTriggerEnrollment(adapt, &user, 4), 0);
  EXPECT_EQ(removeTriggerEnrollment(adapt, &user, 6), 0);  // the last one frees the list
  EXPECT_EQ(user.enrollmentCount, 0u);
  EXPECT_EQ(user.enrollments, nullptr);
  makeUser(&user, {1, 2, 3});
  EXPECT_EQ(removeTriggerEnrollment(adapt, &user, ADAPT_ENROLL_ALL), 0);
  EXPECT_EQ(user.enrollmentCount, 0u);
  EXPECT_EQ(user.enrollments, nullptr);
  EXPECT_EQ(removeTriggerEnrollment(adapt, nullptr, 1), ADAPT_ERROR_ARGUMENT);

  Adapt_destroy(adapt);
}

TEST(AdaptEnrollFeats, CopyLabelsFramesFromBothLists) {
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  ASSERT_EQ(wweAdaptInstall(), 0);
  std::vector<int16_t> values(10 * 2);
  std::vector<int16_t*> rows(10);
  for (int t = 0; t < 10; ++t) rows[t] = values.data() + 2 * t, rows[t][0] = static_cast<int16_t>(t);
  std::vector<int16_t> energy = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint16_t begins[] = {3, 5}, ends[] = {5, 8}, idsA[] = {11, 12}, idsB[] = {21, 22};
  int32_t scores[] = {0, 0};
  Seglist a{2, begins, ends, idsA, scores}, b{2, begins, ends, idsB, scores};
  AdaptTriggerFeat f{};
  EXPECT_EQ(copyFeatsIntoStruct(adapt, 10, 5, 2, 2, 8, rows.data(), energy.data(), &a, &b, nullptr, &f), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(lastError(adapt), "called copyFeatsIntoStruct() with conflicting frames");
  ASSERT_EQ(copyFeatsIntoStruct(adapt, 10, 6, 2, 2, 8, rows.data(), energy.data(), &a, &b, nullptr, &f), 0);
  const int16_t phones[] = {-1, 11, 11, 12, 12, 12}, states[] = {-1, 21, 21, 22, 22, 22};
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(f.rows[t][0], t + 2);
    EXPECT_EQ(f.energy[t], t + 2);
    EXPECT_EQ(f.phones[t], phones[t]) << t;
    EXPECT_EQ(f.states[t], states[t]) << t;
  }
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "adapt/adaptTriggerFeat1", &def);
  Cntr_Free(nullptr, def, &f);
  Adapt_destroy(adapt);
}

}  // namespace
}  // namespace adapt_enroll_test
