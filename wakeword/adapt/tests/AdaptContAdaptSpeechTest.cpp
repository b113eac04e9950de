// Continuous adaptation on espeak-ng speech. Six background voices give the PCA model
// (per-phoneme filter-bank averages over libespeak-ng's phoneme times, their means and SDs,
// numpy's principal components, one background user per voice). Then spots of en-us+m3 and
// en-us+f2 arrive in turn, at several pitches, speeds and sox noise levels: they must cluster
// into two users of one voice each (purity 90 % or more), and a held-out phrase of each voice
// must be decided to its own user.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/adapt/tests/CaTaskTesting.h"
#include "wakeword/adapt/tests/EnrollFixture.h"
#include "wakeword/adapt/tests/PcaSpeechTesting.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace adapt_contadapt_speech_test {
namespace {

using velmora::quillwren::testing::TempDir;

constexpr char kPhrase[] = "hey computer";
// Silence added on both sides of the speech. The phoneme times from the synthesizer do not include
// it, so it is added when they are turned into frames.
constexpr int kLeadMs = 300;
constexpr int kRate = 16000;
constexpr int kChannels = 24;
// Number of principal components, and so the length of each projection row.
constexpr uint32_t kF = 12;
// Fixed-point one for standardised values: 1024 stands for one standard deviation from the mean.
constexpr uint16_t kScale = 1024;
constexpr uint16_t kDivisor = 4;

using wwe::adapt::testing::featVec;
using wwe::adapt::testing::heapArray;

// One phrase at 16 kHz with its phonemes in 10 ms frames of the samples.
struct Phrase {
  std::vector<int16_t> samples;
  std::vector<std::string> phonemes;
  // Both lists run parallel to phonemes, and the end is the last frame that belongs to the
  // phoneme.
  std::vector<uint16_t> begins, ends;
};

bool speak(const std::string& voice, int pitch, int wpm, Phrase* out) {
  wwsearch::testing::Utterance u;
  // A voice that cannot be spoken leaves the output untouched; the test skips or fails on the
  // false.
  if (!wwe_adapt_enroll::testing::speak(kPhrase, voice.c_str(), pitch, wpm, &u)) return false;
  const std::vector<int16_t> speech(u.samples.begin(), u.samples.end());
  out->samples = wwe_adapt_enroll::testing::padded(wwe_adapt_enroll::testing::at16k(speech, u.sampleRate), kRate,
                                                   kLeadMs, kLeadMs);
  for (size_t k = 0; k < u.phonemes.size(); ++k) {
    out->phonemes.push_back(u.phonemes[k].name);
    // A phoneme starting at 125 ms gives (125 + 300) / 10 = frame 42.
    const int begin = (u.phonemes[k].startMs + kLeadMs) / 10;
    out->begins.push_back(static_cast<uint16_t>(begin));
    // One is taken off because the end frame is inclusive: 200 ms gives 500 / 10 - 1 = 49. A
    // phoneme from 125 to 128 ms would end at 41, before its begin, so the maximum keeps it at the
    // one frame 42.
    out->ends.push_back(static_cast<uint16_t>(std::max((u.endsMs[k] + kLeadMs) / 10 - 1, begin)));
  }
  return true;
}

// sox's pink noise mixed in at `snrDb` below the phrase's level.
void addNoise(const std::vector<int16_t>& noise, double snrDb, size_t offset, std::vector<int16_t>* samples) {
  auto rms = [](const int16_t* p, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(p[i]) * p[i];
    // An empty buffer gives 0 here and not a division by zero.
    return std::sqrt(sum / std::max<size_t>(n, 1));
  };
  // Speech at level 2000, noise at 1000 and 20 dB give 2000 / 1000 / 10 = 0.2. The level is
  // measured over the whole buffer with its silent padding. The floor of 1 keeps silent noise from
  // dividing by zero.
  const double gain = rms(samples->data(), samples->size()) / std::max(rms(noise.data(), noise.size()), 1.0) /
                      std::pow(10.0, snrDb / 20.0);
  for (size_t i = 0; i < samples->size(); ++i) {
    // The noise repeats when the phrase outlasts it, so it must not be empty; the sum is clamped
    // because a cast of a value outside int16 would not be defined.
    const double v = (*samples)[i] + gain * noise[(offset + i) % noise.size()];
    (*samples)[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
}

bool soxNoise(const TempDir& dir, std::vector<int16_t>* out) {
  const std::string path = dir.file("pink.raw");
  // Headerless 16-bit mono at 16 kHz, so the bytes can be copied straight into samples; -R makes
  // sox's random numbers repeatable. Four seconds give 64000 samples.
  const std::string command =
      "sox -q -R -n -t raw -r 16000 -e signed -b 16 -c 1 " + path + " synth 4 pinknoise 2>/dev/null";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out->resize(bytes.size() / 2);
  std::memcpy(out->data(), bytes.data(), out->size() * 2);
  return !out->empty();
}

std::string phonemeList(const std::vector<std::string>& names) {
  // The list opens with a NUL and each name is closed by one: "a" and "b" give NUL a NUL b NUL,
  // five bytes.
  std::string list(1, '\0');
  for (const auto& n : names) list += n + '\0';
  return list;
}

class CaSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wweAdaptInstall(), 0);
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    // The same configuration later goes into the CA task, so the feature rows computed by the test
    // match the task's own.
    config = wwe::adapt::testing::fbankConfig(kChannels);
    features = createRecog(adapt, config);
    ASSERT_NE(features, nullptr);
  }
  void TearDown() override {
    Adapt_destroy(adapt);
    // The contents of the feature object are released first and then the object itself; it is null
    // when SetUp stopped early.
    if (features != nullptr) destoryFeatureOb(nullptr, features), memFree(features);
    destoryFeatureObC(nullptr, config);
  }

  // The feature rows of a phrase (one memAlloc block, rows first).
  int16_t** frames(const Phrase& p, int* count, int* dim) {
    int16_t** rows = nullptr;
    EXPECT_EQ(adaptSpeech_getFeats(adapt, features, 0, p.samples.data(), static_cast<int>(p.samples.size()), &rows,
                                   count, dim, nullptr, 1),
              0);
    return rows;
  }

  std::vector<int16_t> rawVector(const Phrase& p) {
    // The phoneme list must be in place before this runs, which is why buildModel fills it before
    // it asks for vectors. The result has one block of kChannels values per name in the list.
    int count = 0, dim = 0;
    int16_t** rows = frames(p, &count, &dim);
    std::vector<uint16_t> ids;
    for (const auto& name : p.phonemes) {
      // A phoneme that is not in the list gets 0xffff and is not dropped, so the IDs stay parallel
      // to the begin and end frames.
      const int32_t at = pcaPhoneIndex(list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, name.c_str());
      ids.push_back(static_cast<uint16_t>(at < 0 ? 0xffff : at));
    }
    std::vector<int32_t> scores(ids.size(), 0);
    // The segment struct has no const members, so constness is cast away from the phrase's lists;
    // they are lent and stay the phrase's own.
    const AdaptSeg seg{static_cast<int32_t>(ids.size()), const_cast<uint16_t*>(p.begins.data()),
                       const_cast<uint16_t*>(p.ends.data()), ids.data(), scores.data()};
    uint32_t n = 0;
    int16_t* out = nullptr;
    EXPECT_EQ(adjustPhnAlignments(adapt, &seg, nullptr, static_cast<uint32_t>(count), static_cast<uint32_t>(dim), rows,
                                  0, kChannels, list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, &n, &out),
              0);
    memFree(rows);
    std::vector<int16_t> v(out, out + n);
    memFree(out);
    return v;
  }

  // The PCA model from background phrases: means and SDs, numpy's components, one background
  // user per voice. False (with the test skipped) without numpy.
  bool buildModel(const std::map<std::string, std::vector<Phrase>>& background, AdaptPca* pca) {
    // The distinct phonemes of one phrase, in order of first appearance, set the order of the
    // blocks in every vector. The map is sorted, so the phrase is that of its first key, "en+f5"
    // with the voices used here.
    std::vector<std::string> names;
    for (const auto& p : background.begin()->second[0].phonemes)
      if (std::find(names.begin(), names.end(), p) == names.end()) names.push_back(p);
    list = phonemeList(names);
    // Nine distinct phonemes, for example, make vectors of 9 * 24 = 216 values.
    const uint32_t dims = static_cast<uint32_t>(names.size()) * kChannels;
    std::vector<std::vector<int16_t>> raw;
    // The owner at an index is the voice of the raw vector, and later of the standardised one, at
    // the same index.
    std::vector<std::string> owner;
    for (const auto& [voice, phrases] : background)
      for (const Phrase& p : phrases) raw.push_back(rawVector(p)), owner.push_back(voice);
    std::vector<int16_t> mean, sd;
    pca_speech_testing::meanAndSd(raw, dims, &mean, &sd);
    params.dimension = kF, params.standardScale = kScale, params.projectionDivisor = kDivisor;
    pca_speech_testing::setTraining(&params);
    // These hold heap values that pass to the model further down; on the early return they have to
    // be freed here.
    AdaptPcaFeatVec meanVec = featVec(mean), sdVec = featVec(sd);
    std::vector<std::vector<int16_t>> standard;
    std::ostringstream matrix;
    for (const auto& v : raw) {
      std::vector<int16_t> x(dims);
      uint32_t n = 0;
      EXPECT_EQ(pcaStandardize(adapt, &params, &meanVec, &sdVec, dims, v.data(), &n, x.data()), 0);
      standard.push_back(x);
      // The script gets real numbers, so the fixed-point scale is divided out: 512 is written as
      // 0.5. Each phrase is one row.
      for (int16_t e : x) matrix << e / double(kScale) << ' ';
      matrix << '\n';
    }
    dir.write("standard.txt", matrix.str());
    // The script takes the matrix file and the number of components, and its output is read as one
    // component per line.
    const std::string command = "/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                                "/wakeword/adapt/tests/ca_pca_model.py " + dir.file("standard.txt") + " " +
                                std::to_string(kF);
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::vector<double>> components;
    // One line holds a value for every dimension. A line longer than this buffer would be read as
    // two components and fail the count check below.
    char line[1 << 16];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream fields(line);
      components.emplace_back();
      for (double v = 0; fields >> v;) components.back().push_back(v);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    // Exit status 77 is how the script reports that numpy is absent. Only the mean and deviation
    // vectors are on the heap by then.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      memFree(meanVec.values), memFree(sdVec.values);
      return false;
    }
    // Should components be missing, the loop below still stays within what was read and leaves
    // zeros in the rows.
    EXPECT_EQ(components.size(), kF);
    pca->paramCount = 1, pca->params = heapArray(std::vector<AdaptPcaParams>{params});
    // Copying the struct copies its pointer, so from here the values belong to the model and must
    // not be freed through the local.
    pca->meanCount = 1, pca->means = heapArray(std::vector<AdaptPcaFeatVec>{meanVec});
    pca->deviationCount = 1, pca->deviations = heapArray(std::vector<AdaptPcaFeatVec>{sdVec});
    // The projection is stored the other way round from the script's output: one row per vector
    // dimension, holding that dimension's weight in each component. Weights are scaled by 4096, so
    // 0.25 becomes 1024.
    pca->projectionCount = dims;
    pca->projection = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec) * dims));
    for (uint32_t j = 0; j < dims; ++j) {
      std::vector<int16_t> row(kF);
      for (uint32_t i = 0; i < kF && i < components.size(); ++i)
        row[i] = static_cast<int16_t>(std::lround(components[i][j] * 4096.0));
      pca->projection[j] = featVec(row);
    }
    pca->phonemesLength = static_cast<uint32_t>(list.size());
    pca->phonemes = heapArray(std::vector<char>(list.begin(), list.end()));
    // The model keeps its own feature configuration and object.
    wwe::adapt::testing::giveFeatures(adapt, pca, kChannels);
    std::vector<int16_t> hiss(3 * kRate);
    // The fixed seed gives the same three seconds of noise, 48000 samples, on each run.
    std::mt19937 random(9);
    std::normal_distribution<double> draw(0, 400);
    for (int16_t& s : hiss) s = static_cast<int16_t>(std::clamp(draw(random), -32768.0, 32767.0));
    pca->valueCount = static_cast<uint32_t>(hiss.size()), pca->values = heapArray(hiss);
    pca->backgroundUserCount = static_cast<uint32_t>(background.size());
    pca->backgroundUsers = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser) * background.size()));
    std::memset(static_cast<void*>(pca->backgroundUsers), 0, sizeof(AdaptPcaUser) * background.size());
    size_t b = 0;
    // Every voice gets one slot, in map order, with copies of the standardised vectors it owns.
    for (const auto& [voice, phrases] : background) {
      std::vector<AdaptPcaFeatVec> own;
      for (size_t k = 0; k < standard.size(); ++k)
        if (owner[k] == voice) own.push_back(featVec(standard[k]));
      wwe::adapt::testing::setBackgroundUser(&pca->backgroundUsers[b++], own);
    }
    return true;
  }

  // The CA task "ca" over the model: pool from 3 spots, no user limit, at most 8 recordings kept
  // per user (the oldest or the worst goes, even odds).
  void buildTask(const AdaptPca& pca) {
    AdaptContAdaptParams p = wwe::adapt::testing::caParams(3, kClusterThreshold, kClusterThreshold);
    p.maxDataInCluster = 8, p.oldVsBad = 512;
    // The data name decides the names of the users made later: "car/user" leads to "user1/car".
    task = wwe::adapt::testing::addCaTask(adapt, "ca", config, p, pca, "car/user");
  }

  static constexpr int16_t kClusterThreshold = 600;
  AdaptObject* adapt = nullptr;
  AdaptFeatureObC* config = nullptr;
  AdaptFeatureOb* features = nullptr;
  AdaptPcaParams params{};
  AdaptTask* task = nullptr;
  std::string list;
  TempDir dir;
};

// The phrase's phone level as a spotter gives it: frames from the wave's start, phone labels.
struct Level {
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  std::vector<const char*> labels;
  // The result points into this object's vectors and the labels into the phrase's strings. Both
  // must therefore stay alive and unmoved while the result is in use. IDs and scores are zero, as
  // the phones are known by their labels.
  ResultSeglist result{};
  explicit Level(const Phrase& p)
      : begins(p.begins), ends(p.ends), ids(p.begins.size(), 0), scores(p.begins.size(), 0) {
    for (const auto& n : p.phonemes) labels.push_back(n.c_str());
    result.count = static_cast<uint32_t>(begins.size());
    result.begins = begins.data(), result.ends = ends.data(), result.ids = ids.data();
    result.segmentScores = scores.data(), result.labels = labels.data(), result.ownsLabels = 2;
  }
};

// The PCA model is built from the background voices, the alternating spots are fed to the task one
// by one, and the users it formed are compared with the true voices. The decide object made from
// those users then has to name the speaker of new phrases.
TEST_F(CaSpeech, AlternatingVoicesBecomeTwoUsersAndHeldOutPhrasesFindTheirOwn) {
  std::vector<int16_t> pink;
  if (!soxNoise(dir, &pink)) GTEST_SKIP() << "sox cannot make noise";
  const std::vector<std::string> backgroundVoices = {"en-us+m1", "en-us+m2",      "en-us+m4",      "en-us+m7",
                                                     "en-us+f1", "en-us+f3",      "en-us+f4",      "en+m6",
                                                     "en+f5",    "en-gb-x-rp+m1", "en-gb-x-rp+f1", "en-gb-x-rp+f3"};
  std::map<std::string, std::vector<Phrase>> background;
  // Twelve voices in three styles give 36 rows, more than the 12 components asked of them. Neither
  // test voice is among them.
  for (const auto& voice : backgroundVoices)
    for (auto [pitch, wpm] : std::vector<std::pair<int, int>>{{40, 150}, {50, 170}, {60, 190}}) {
      Phrase p;
      if (!speak(voice, pitch, wpm, &p)) GTEST_SKIP() << "espeak-ng cannot speak with " << voice;
      background[voice].push_back(std::move(p));
    }
  AdaptPca pca{};
  if (!buildModel(background, &pca)) GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
  buildTask(pca);

  // Alternating spots: pitch, speed and noise level vary per spot.
  const std::vector<std::string> voices = {"en-us+m3", "en-us+f2"};
  struct Style {
    int pitch, wpm;
    double snrDb;
  };
  const std::vector<Style> styles = {{45, 160, 40}, {52, 175, 30}, {58, 185, 35}, {48, 150, 30},
                                     {55, 170, 40}, {50, 190, 35}, {42, 165, 30}};
  // The true voice of each recording number, which the task is not told and which purity is
  // measured against.
  std::map<int32_t, std::string> voiceOf;
  int32_t recording = 0;
  // Seven styles by two voices make 14 spots; even recording numbers are the first voice and odd
  // ones the second.
  for (const Style& s : styles)
    for (const auto& voice : voices) {
      Phrase p;
      ASSERT_TRUE(speak(voice, s.pitch, s.wpm, &p));
      // Each spot starts at another place in the noise, so recordings do not share one noise
      // stretch: recording 3 starts at sample 23757.
      addNoise(pink, s.snrDb, static_cast<size_t>(recording) * 7919, &p.samples);
      float rate = kRate;
      CntrWave wave{static_cast<uint32_t>(p.samples.size()), p.samples.data(), 1, &rate};
      Level level(p);
      int32_t status = -1, cluster = -1, changed = 0;
      // The SNR and NNSV0 handed over are the same for every spot, whatever noise was mixed in, so
      // the styles change the audio and not the figures the quality gate sees.
      ASSERT_EQ(Adapt_contAdaptPostSpotAccumulate(adapt, "ca", nullptr, recording, 30 * 1024, 1024, &level.result,
                                                  &wave, &status, &cluster, &changed),
                0)
          << adapt->lastError;
      voiceOf[recording++] = voice;
    }

  // Every user is (almost) one voice, and each voice has its user.
  char* dataName = nullptr;
  uint32_t count = 0;
  AdaptCaUserInfo* users = nullptr;
  ASSERT_EQ(Adapt_infoContAdapt(adapt, "ca", &dataName, &count, &users), 0);
  std::printf("%u users, %u pooled\n", count, task->contAdapt->poolCount);
  // Purity is the share of recordings that belong to the commonest voice of their user. Users of 6
  // and 7 recordings with one stray between them give 12 / 13, about 0.92.
  uint32_t clustered = 0, majority = 0;
  std::map<std::string, std::string> userOfVoice;
  for (uint32_t u = 0; u < count; ++u) {
    std::map<std::string, uint32_t> byVoice;
    std::printf("  %s:", users[u].name);
    for (uint32_t r = 0; r < users[u].recordingCount; ++r) {
      ++byVoice[voiceOf[users[u].recordingIds[r]]];
      std::printf(" %d(%s)", users[u].recordingIds[r], voiceOf[users[u].recordingIds[r]].c_str());
    }
    std::printf("\n");
    auto top = std::max_element(byVoice.begin(), byVoice.end(), [](auto& a, auto& b) { return a.second < b.second; });
    clustered += users[u].recordingCount;
    majority += top->second;
    // The first user with a voice as its majority keeps it. Two users of the same voice would thus
    // leave the map with one entry and fail the size check below.
    if (!userOfVoice.count(top->first)) userOfVoice[top->first] = users[u].name;
  }
  EXPECT_EQ(count, 2u);
  // This also keeps the purity below from dividing by zero.
  ASSERT_GT(clustered, 0u);
  const double purity = double(majority) / clustered;
  std::printf("purity %.3f over %u clustered recordings\n", purity, clustered);
  EXPECT_GE(purity, 0.9);
  EXPECT_EQ(userOfVoice.size(), 2u);
  EXPECT_STREQ(count > 0 ? users[0].name : "", "user1/car");
  // The user names were copied into strings above, so they outlive this call.
  Adapt_infoContAdaptFree(dataName, count, users);

  // A held-out phrase of each voice, scored with the decide object.
  AdaptContAdaptDecide* decide = nullptr;
  // One decide object serves both phrases and is freed after the loop.
  ASSERT_EQ(caDecideCreate(adapt, task, &decide), 0) << adapt->lastError;
  for (const auto& voice : voices) {
    Phrase p;
    // Pitch and speed match none of the styles above, and 25 dB is noisier than any of them.
    ASSERT_TRUE(speak(voice, 47, 178, &p));
    addNoise(pink, 25, 12345, &p.samples);
    int frameCount = 0, dim = 0;
    int16_t** rows = frames(p, &frameCount, &dim);
    Level level(p);
    DataFlowDecoderResult result{};
    result.phone = &level.result;
    // The decision wants its feature rows to start at the phrase's first phoneme, while the
    // segment frames still count from the start of the wave. A phoneme at 0 ms starts at frame 30,
    // so 30 rows are passed over and the count shrinks by as much.
    const uint32_t first = p.begins[0];
    uint16_t entries = 0;
    int32_t* scores = nullptr;
    char** names = nullptr;
    int32_t decision = -1;
    ASSERT_EQ(Adapt_contAdaptPostSpotDecide(30 * 1024, 1024, static_cast<uint32_t>(frameCount) - first,
                                            static_cast<uint32_t>(dim), rows + first, &result, decide, 512, &entries,
                                            &scores, &names, &decision),
              0);
    // Both users are listed with their scores, the best first.
    ASSERT_GE(entries, 2);
    std::printf("%s:", voice.c_str());
    for (uint16_t k = 0; k < entries; ++k) std::printf(" %s=%d", names[k], scores[k]);
    std::printf(" decision %d\n", decision);
    EXPECT_EQ(decision, 1) << voice;
    // A decision of 1 can also stand for an unknown speaker with an empty name, so the name has to
    // be checked as well.
    EXPECT_EQ(std::string(names[0]), userOfVoice[voice]) << voice;
    Adapt_contAdaptDecideFree(entries, scores, names);
    // The block is freed through the pointer it came with, not through the one moved to the first
    // phoneme.
    memFree(rows);
  }
  adaptContAdaptDecideFree(decide);
}

}  // namespace
}  // namespace adapt_contadapt_speech_test
