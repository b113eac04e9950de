// Speaker nets on espeak-ng speakers. A base net learns twelve voices (and non-speech as output
// 0) with the front end's trainer on filter-bank frames; en-us+m3 enrolls with three phrase
// recordings and two noisy copies of each; the user's split net then scores ten held-out
// phrases of m3 and of the impostors f2, f4 and m7. The scores go to a file from which numpy
// computes the equal error rate and draws the DET curve.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_train.h"

namespace adapt_nnsv_speech_test {
namespace {

constexpr int kRate = 16000;
constexpr int kShift = 160;
constexpr const char* kCorpusDir = "nnsv-speakers";
constexpr int32_t kBaseEpochs = 10;
constexpr int32_t kChannels = 24;
constexpr int32_t kContext = 2;  // frames on each side
constexpr const char* kScoreFile = "nnsv-speakers/scores.txt";

struct Recording {
  std::string role, voice, name;
  std::vector<int16_t> samples;
};

// In one read, not a character at a time through a stream iterator (a call per byte in the
// unoptimised sanitised build, over a hundred recordings).
std::vector<int16_t> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  std::vector<int16_t> samples(size > 0 ? static_cast<size_t>(size) / 2 : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  samples.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)) / 2);
  return samples;
}

bool loadCorpus(std::vector<Recording>* out) {
  const std::string command = "/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                              "/wakeword/adapt/tests/make_nnsv_speakers.py " + kCorpusDir + " > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream table(std::string(kCorpusDir) + "/corpus.txt");
  std::string line;
  while (std::getline(table, line)) {
    Recording r;
    std::istringstream fields(line);
    if (!(fields >> r.role >> r.voice >> r.name)) continue;
    r.samples = readRaw(std::string(kCorpusDir) + "/" + r.name + ".i16");
    out->push_back(std::move(r));
  }
  return out->size() == 12 * 4 + 9 + 40;
}

// Frames of one recording (Q12, dimension D) and its speech span in frames.
struct Frames {
  uint32_t count = 0, dimension = 0, begin = 0, end = 0;
  std::vector<int16_t> values;
  std::vector<int16_t*> rows;
};

struct FreeF {
  void operator()(DnnFC* n) const { dnnFreeF(n); }
};
struct FreeC {
  void operator()(DnnCC* n) const { dnnFreeC(n); }
};

class AdaptNnsvSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ready = loadCorpus(&corpus); }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "espeak-ng and sox are needed to make the speaker recordings";
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    // The filter bank standardises its channels with the base voices' statistics (a first
    // pass without offsets over one sentence of each), then the context stacks 5 frames.
    makeFeatures(wwe::features::FbankParams{}, 0);
    std::vector<double> sum(kChannels), square(kChannels);
    size_t frames = 0;
    for (const Recording& r : corpus) {
      // The first sentence of each base voice is enough for the statistics.
      if (r.role != "base" || r.name.back() != '0') continue;
      Frames f = framesOf(r.samples);
      for (uint32_t i = 0; i < f.count; ++i, ++frames)
        for (uint32_t c = 0; c < kChannels; ++c) {
          sum[c] += f.rows[i][c];
          square[c] += static_cast<double>(f.rows[i][c]) * f.rows[i][c];
        }
    }
    wwe::features::FbankParams standardised;
    for (uint32_t c = 0; c < kChannels; ++c) {
      const double mean = sum[c] / frames, sd = std::sqrt(square[c] / frames - mean * mean);
      standardised.offsets.push_back(static_cast<uint16_t>(std::clamp(mean, 0.0, 65535.0)));
      standardised.scales.push_back(static_cast<uint16_t>(std::clamp(4096.0 * 4096.0 / sd, 1.0, 65535.0)));
    }
    freeFeatures();
    makeFeatures(standardised, kContext);
  }
  void makeFeatures(wwe::features::FbankParams fbank, int32_t context) {
    fbank.channels = kChannels;
    config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
    std::memset(config, 0, sizeof(AdaptFeatureObC));
    config->fbank = wwe::features::buildFbank(fbank);
    config->fbankCount = 1;
    auto* def = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
    *def = FcontextDef{kChannels, context, context, (2 * context + 1) * kChannels, 0, nullptr};
    config->context = def;
    config->contextCount = 1;
    features = createRecog(adapt, config);
    ASSERT_NE(features, nullptr);
  }
  void freeFeatures() {
    destoryFeatureOb(adapt, features);
    memFree(features);
    destoryFeatureObC(adapt, config);
    features = nullptr;
    config = nullptr;
  }
  void TearDown() override {
    if (adapt == nullptr) return;
    if (features != nullptr) freeFeatures();
    Adapt_destroy(adapt);
  }

  Frames framesOf(const std::vector<int16_t>& samples) {
    Frames f;
    int16_t** rows = nullptr;
    int16_t* logEnergy = nullptr;
    int count = 0, dimension = 0;
    EXPECT_EQ(adaptSpeech_getFeats(adapt, features, 0, samples.data(), static_cast<int>(samples.size()), &rows,
                                   &count, &dimension, &logEnergy, 1),
              0);
    f.count = static_cast<uint32_t>(count);
    f.dimension = static_cast<uint32_t>(dimension);
    for (int i = 0; i < count; ++i) f.values.insert(f.values.end(), rows[i], rows[i] + dimension);
    memFree(rows);
    memFree(logEnergy);
    for (uint32_t i = 0; i < f.count; ++i) f.rows.push_back(f.values.data() + size_t{i} * f.dimension);
    float rate = kRate;
    CntrWave wave{static_cast<uint32_t>(samples.size()), const_cast<int16_t*>(samples.data()), 1, &rate};
    int32_t first = 0, last = 0;
    EXPECT_EQ(findSpeechEndpoints(&wave, &first, &last, 500, 0.95f, 18, 10), 0);
    f.begin = std::min(static_cast<uint32_t>(first / kShift), f.count);
    f.end = std::min(static_cast<uint32_t>(last / kShift + 1), f.count);
    return f;
  }

  static inline std::vector<Recording> corpus;
  static inline bool ready = false;
  AdaptObject* adapt = nullptr;
  AdaptFeatureObC* config = nullptr;
  AdaptFeatureOb* features = nullptr;
};

// The base net: D inputs, a hidden layer, one output per base voice after output 0 (frames
// outside the speech span), trained on one thread. Also the background vectors: every third
// speech frame of each base voice, labelled with its output.
struct Base {
  std::unique_ptr<DnnFC, FreeF> net;
  std::vector<int16_t> background;
  uint32_t outputs = 0;
};

Base trainBase(const std::map<std::string, std::vector<Frames>>& voices, uint32_t D) {
  Base base;
  base.outputs = static_cast<uint32_t>(voices.size()) + 1;
  std::vector<float> values;
  std::vector<uint16_t> labels;
  uint16_t label = 1;
  for (const auto& [voice, recordings] : voices) {
    for (const Frames& f : recordings) {
      for (uint32_t i = 0; i < f.count; ++i) {
        const bool speech = i >= f.begin && i < f.end;
        // Non-speech frames are many: every fourth is enough for output 0.
        if (!speech && i % 4 != 0) continue;
        for (uint32_t d = 0; d < D; ++d) values.push_back(f.rows[i][d] / 4096.0f);
        labels.push_back(speech ? label : 0);
        if (speech && i % 3 == 0) {
          base.background.push_back(static_cast<int16_t>(label));
          base.background.insert(base.background.end(), f.rows[i], f.rows[i] + D);
        }
      }
    }
    ++label;
  }
  const size_t n = labels.size();
  std::vector<float*> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(values.data() + i * D);
  TrainData set{};
  set.count = static_cast<uint32_t>(n);
  set.featureDim = D;
  set.frames = rows.data();
  set.labels = labels.data();
  constexpr uint32_t kHidden = 48;
  const uint32_t sizes[] = {D + 1, kHidden + 1, base.outputs}, kinds[] = {3, 0, 4}, bias[] = {1, 1, 0};
  base.net.reset(dnnCreateF(3, sizes, kinds, bias, 11));
  const char* devices[] = {"CPUx1"};
  int32_t code = 0;
  dnnTrainM(base.net.get(), TRAIN_CROSS_ENTROPY, 0, kBaseEpochs, 0.05f, 0.7f, 0.0f, 0.0f, 0.0, 0.0f, 0.5f, 50.0f, 0.0f,
            0.0f, 0.0f, 0, 0, nullptr, 8, 16, 0, 0, 0, &set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            devices, 1, 0, nullptr, &code, nullptr);
  EXPECT_EQ(code, TRAIN_OK);
  return base;
}

// One enrollment record over the frames of a recording and its noisy copies.
struct Enrolled {
  std::vector<Frames> sets;
  std::vector<AdaptTriggerFeat> feats;
  AdaptTriggerEnrollStats stats{};
  void sync() {
    feats.assign(sets.size(), AdaptTriggerFeat{});
    for (size_t k = 0; k < sets.size(); ++k) {
      feats[k].frameCount = sets[k].count;
      feats[k].dimension = static_cast<uint16_t>(sets[k].dimension);
      feats[k].valueCount = static_cast<uint32_t>(sets[k].values.size());
      feats[k].values = sets[k].values.data();
    }
    stats.phraseBegin = stats.energyBegin = sets[0].begin;
    stats.phraseEnd = stats.energyEnd = sets[0].end;
  }
};

TEST_F(AdaptNnsvSpeech, EnrolledVoiceScoresAboveEveryImpostor) {
  std::map<std::string, std::vector<Frames>> baseVoices;
  std::vector<Enrolled> enrolled;
  std::vector<std::pair<std::string, Frames>> tests;
  for (const Recording& r : corpus) {
    if (r.role == "base") baseVoices[r.voice].push_back(framesOf(r.samples));
    if (r.role == "enroll") enrolled.emplace_back().sets.push_back(framesOf(r.samples));
    if (r.role == "noisy1" || r.role == "noisy2") enrolled.back().sets.push_back(framesOf(r.samples));
    if (r.role == "test") tests.emplace_back(r.voice, framesOf(r.samples));
  }
  ASSERT_EQ(enrolled.size(), 3u);
  const uint32_t D = enrolled[0].sets[0].dimension;
  Base base = trainBase(baseVoices, D);

  std::vector<AdaptTriggerEnrollData> data;
  for (Enrolled& e : enrolled) {
    ASSERT_EQ(e.sets.size(), 3u);
    e.sync();
    AdaptTriggerEnrollData d{};
    d.featureSetCount = 3;
    d.featureSets = e.feats.data();
    d.statsCount = 1;
    d.stats = &e.stats;
    data.push_back(d);
  }
  AdaptTriggerUser user{};
  user.used = 1;
  user.enrollmentCount = 3;
  user.enrollments = data.data();
  AdaptTriggerUserList list{1, 1, &user};

  // SV method 1: every background vector may serve (strided to the user's share), the
  // impostor row starts from the outputs the user did not vote for.
  auto scoresWith = [&](bool background, bool write) {
    AdaptParamsNnsv params{};
    int32_t noise[] = {1, 2};
    params.noiseIndexCount = 2;
    params.noiseIndexes = noise;
    params.backgroundCount = background ? static_cast<int32_t>(base.background.size()) : 0;
    params.background = base.background.data();
    params.epochs = 8;
    params.momentum = 500;
    params.learnRate = 20;
    params.learnRateDecay = 700;
    params.scale = 1000;
    std::map<std::string, std::vector<int>> scores;
    std::unique_ptr<DnnFC, FreeF> speaker(dnnCopyF(base.net.get()));
    EXPECT_EQ(nnsvEnroll(adapt, &params, &list, speaker.get(), -1.0f, 1, 1, 1, nullptr, nullptr), 0)
        << adapt->lastError;
    std::unique_ptr<DnnCC, FreeC> split(splitNnsv(adapt, speaker.get(), 0));
    EXPECT_NE(split, nullptr);
    if (split == nullptr) return scores;
    std::ofstream out;
    if (write) out.open(kScoreFile);
    for (auto& [voice, f] : tests) {
      const int16_t score =
          nnsvScore(split.get(), f.rows.data(), static_cast<int32_t>(f.begin), static_cast<int32_t>(f.end), 0);
      scores[voice].push_back(score);
      if (write) out << voice << ' ' << (voice == "m3" ? "target" : "impostor") << ' ' << score << '\n';
    }
    return scores;
  };
  auto mean = [](const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  auto impostorMean = [&](std::map<std::string, std::vector<int>>& s) {
    return (mean(s["f2"]) + mean(s["f4"]) + mean(s["m7"])) / 3;
  };

  std::map<std::string, std::vector<int>> scores = scoresWith(true, true);
  const double target = mean(scores["m3"]);
  for (const char* impostor : {"f2", "f4", "m7"}) EXPECT_GT(target, mean(scores[impostor])) << impostor;
  const std::string eer = "/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                          "/wakeword/adapt/tests/nnsv_eer.py " + kScoreFile + " 0.20 nnsv-speakers/det.png";
  EXPECT_EQ(std::system(eer.c_str()), 0) << "equal error rate above 20 %";

  // Without background vectors the user's frames are all the net learns: impostors score high.
  std::map<std::string, std::vector<int>> alone = scoresWith(false, false);
  std::printf("impostor mean %.1f with background, %.1f without\n", impostorMean(scores), impostorMean(alone));
  EXPECT_LT(impostorMean(scores), impostorMean(alone));
}

}  // namespace
}  // namespace adapt_nnsv_speech_test
