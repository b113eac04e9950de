// PCA speaker models on espeak-ng voices. Eight background voices give the model: per-phoneme
// filter-bank averages (libespeak-ng's phoneme times as the alignment), their means and SDs,
// the principal components of the standardised vectors (power iteration) and one background
// user per voice. en-us+m3 enrolls three phrases (noise-augmented at random speeds and SNRs),
// the three recordings merge into one user whose net is trained; held-out phrases of m3 must
// score above those of three other voices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/EnrollFixture.h"
#include "wakeword/adapt/tests/PcaSpeechTesting.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace adapt_pca_speech_test {
namespace {

using wwe_adapt_enroll::testing::at16k;
using wwe_adapt_enroll::testing::padded;

constexpr const char* kPhrase = "hey computer";
// Silence before and after the speech; the alignment times are shifted by the same amount.
constexpr int kLeadMs = 200;
constexpr uint32_t kF = 12;
// Fixed-point unit of the standardised vectors: 1024 stands for one standard deviation.
constexpr uint16_t kScale = 1024;
constexpr uint16_t kDivisor = 4;
// Filter-bank channels, and so the number of values each phoneme contributes to a PCA vector.
constexpr int kChannels = 24;

struct Take {
  std::string voice;
  int pitch, wpm;
};

// One utterance at 16 kHz with its alignment over the model's phoneme list (10 ms frames).
struct Spoken {
  // begins and ends are frame numbers, both inclusive. `ids` stays empty until
  // PcaSpeech::alignment fills it, as it depends on the model's phoneme list.
  std::vector<int16_t> samples;
  std::vector<std::string> phonemes;
  std::vector<uint16_t> begins, ends, ids;
};

// Speaks the phrase and converts the phoneme times to frames of the padded signal. Returns false
// when the voice cannot be synthesised, with `out` left untouched.
bool say(const Take& t, Spoken* out) {
  wwsearch::testing::Utterance u;
  if (!wwe_adapt_enroll::testing::speak(kPhrase, t.voice.c_str(), t.pitch, t.wpm, &u)) return false;
  out->samples = padded(at16k(std::vector<int16_t>(u.samples.begin(), u.samples.end()), u.sampleRate), 16000,
                        kLeadMs, kLeadMs);
  for (size_t k = 0; k < u.phonemes.size(); ++k) {
    out->phonemes.push_back(u.phonemes[k].name);
    out->begins.push_back(static_cast<uint16_t>((u.phonemes[k].startMs + kLeadMs) / 10));
    // A phoneme from 130 to 210 ms covers frames 33 to 40, and the next starts at 41. One from 130
    // to 135 ms would end at 32, before its begin, so the maximum gives it the single frame 33.
    out->ends.push_back(static_cast<uint16_t>(std::max((u.endsMs[k] + kLeadMs) / 10 - 1, int{out->begins.back()})));
  }
  return true;
}

std::string phonemeList(const std::vector<std::string>& names) {
  // The list opens with an empty entry, and each name ends in a NUL: "h" and "eI" give
  // "\0h\0eI\0", 6 bytes. With NULs inside, its length must come from size() and not from strlen.
  std::string list(1, '\0');
  for (const auto& n : names) list += n + '\0';
  return list;
}

// The top `count` principal directions of the rows of x (N samples of d values, centred by the
// standardisation): eigenvectors of the N x N Gram matrix by power iteration with deflation,
// taken back to d dimensions.
std::vector<std::vector<double>> topComponents(const std::vector<std::vector<double>>& x, uint32_t count) {
  // Needs at least one row. With fewer samples than values, the N x N matrix is much the smaller
  // one: 24 recordings against 216 values for nine phonemes.
  const size_t n = x.size(), d = x[0].size();
  std::vector<std::vector<double>> g(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) g[i][j] = std::inner_product(x[i].begin(), x[i].end(), x[j].begin(), 0.0);
  std::vector<std::vector<double>> out;
  // A fixed seed makes the components, and the scores built on them, repeatable.
  std::mt19937 random(3);
  std::normal_distribution<double> start(0, 1);
  for (uint32_t k = 0; k < count && k < n; ++k) {
    std::vector<double> u(n);
    for (double& v : u) v = start(random);
    double lambda = 0;
    for (int it = 0; it < 500; ++it) {
      std::vector<double> w(n, 0.0);
      for (size_t i = 0; i < n; ++i) w[i] = std::inner_product(g[i].begin(), g[i].end(), u.begin(), 0.0);
      // For a unit vector the length of its image approaches the largest remaining eigenvalue.
      // Zero means that nothing is left to extract, and stopping there avoids dividing by it.
      lambda = std::sqrt(std::inner_product(w.begin(), w.end(), w.begin(), 0.0));
      if (lambda == 0) break;
      for (size_t i = 0; i < n; ++i) u[i] = w[i] / lambda;
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) g[i][j] -= lambda * u[i] * u[j];
    // If u is an eigenvector of X times its transpose, the transpose of X times u is one of the d
    // x d matrix with the same eigenvalue. It is not of unit length, hence the scaling; a zero
    // direction stays zero.
    std::vector<double> v(d, 0.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < d; ++j) v[j] += u[i] * x[i][j];
    const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
    for (double& e : v) e = norm > 0 ? e / norm : 0;
    out.push_back(v);
  }
  return out;
}

AdaptPcaFeatVec vec(const std::vector<int16_t>& values) {
  // Allocated with memAlloc because the vector is handed to PCA records that the library frees. At
  // least one element is requested, so that an empty vector does not ask for zero bytes.
  auto* data = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * std::max<size_t>(values.size(), 1)));
  std::copy(values.begin(), values.end(), data);
  return AdaptPcaFeatVec{static_cast<uint32_t>(values.size()), data};
}

// Holds the feature extractor and the phoneme list shared by the background, enrollment and
// scoring steps, so that vectors from all three are laid out alike. The test fills `list` first,
// then `pca`.
class PcaSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wweAdaptInstall(), 0);
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
    // Members that are not set below must be zero or null, both for building the feature object
    // and for freeing the configuration.
    std::memset(config, 0, sizeof(AdaptFeatureObC));
    wwe::features::FbankParams fbank;
    fbank.channels = kChannels;
    config->fbank = wwe::features::buildFbank(fbank);
    config->fbankCount = 1;
    config->context = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
    *config->context = FcontextDef{kChannels, 0, 0, kChannels, 0, nullptr};
    config->contextCount = 1;
    features = createRecog(adapt, config);
    ASSERT_NE(features, nullptr);
    ASSERT_NE(features->kind, 0);
  }
  void TearDown() override {
    // The model's feature object and configuration are this fixture's.
    pca.featureObs = nullptr, pca.featureObCount = 0;
    pcaModelFree(adapt, &pca);
    // The feature object was built from the configuration, so it goes first. The library call
    // releases what it holds, and memFree its block.
    if (features != nullptr) destoryFeatureOb(adapt, features), memFree(features);
    destoryFeatureObC(adapt, config);
    Adapt_destroy(adapt);
  }

  // The raw PCA vector of an utterance over the model's phoneme list.
  std::vector<int16_t> rawVector(const Spoken& s) {
    int16_t** frames = nullptr;
    int frameCount = 0, dim = 0;
    EXPECT_EQ(adaptSpeech_getFeats(adapt, features, 0, s.samples.data(), static_cast<int>(s.samples.size()), &frames,
                                   &frameCount, &dim, nullptr, 1), 0);
    const AdaptSeg seg = alignment(s);
    uint32_t n = 0;
    int16_t* out = nullptr;
    EXPECT_EQ(adjustPhnAlignments(adapt, &seg, nullptr, static_cast<uint32_t>(frameCount), static_cast<uint32_t>(dim),
                                  frames, 0, kChannels, list.data(), static_cast<uint32_t>(list.size()), nullptr, 0,
                                  &n, &out), 0);
    memFree(frames);
    // Copied into a vector so that the library's buffer can be freed here and callers own nothing
    // from the library.
    std::vector<int16_t> v(out, out + n);
    memFree(out);
    return v;
  }

  // The utterance's alignment with IDs as positions in the model's list (owned by `s`).
  AdaptSeg alignment(const Spoken& s) {
    auto& m = const_cast<Spoken&>(s);
    m.ids.clear();
    std::vector<uint16_t> begins, ends;
    for (size_t k = 0; k < s.phonemes.size(); ++k) {
      const int32_t p = pcaPhoneIndex(list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, s.phonemes[k].c_str());
      // 0xffff marks a phoneme that the list lacks, which can happen because the list comes from
      // one voice and others may pronounce the phrase differently.
      m.ids.push_back(static_cast<uint16_t>(p < 0 ? 0xffff : p));
    }
    return AdaptSeg{static_cast<int32_t>(s.phonemes.size()), m.begins.data(), m.ends.data(), m.ids.data(), nullptr};
  }

  AdaptObject* adapt = nullptr;
  AdaptFeatureObC* config = nullptr;
  AdaptFeatureOb* features = nullptr;
  // Zeroed, so that teardown can free it even when the test is skipped before the model is built.
  AdaptPca pca{};
  AdaptPcaParams params{};
  std::string list;
};

TEST_F(PcaSpeech, UserNetScoresItsOwnVoiceAboveOthers) {
  const std::vector<std::string> background = {"en-us+m1", "en-us+m4", "en-us+f1", "en-us+f4",
                                               "en+m6",     "en+f5",     "en-gb-x-rp+m1", "en-gb-x-rp+f1"};
  // Three pitch and speed pairs for eight voices give 24 vectors, enough for the 12 components
  // asked of topComponents, which returns no more than it has samples.
  const std::vector<std::pair<int, int>> styles = {{40, 150}, {50, 170}, {60, 190}};
  std::map<std::string, std::vector<Spoken>> spoken;
  for (const auto& voice : background)
    for (auto [pitch, wpm] : styles) {
      Spoken s;
      if (!say({voice, pitch, wpm}, &s)) GTEST_SKIP() << "espeak-ng cannot speak with " << voice;
      spoken[voice].push_back(std::move(s));
    }
  // The model's phoneme list: the phrase's phonemes as the first background voice says them.
  std::vector<std::string> names;
  // Repeats are dropped and the order of first appearance is kept, since a phoneme has one block
  // of channels however often it occurs.
  for (const auto& p : spoken[background[0]][0].phonemes)
    if (std::find(names.begin(), names.end(), p) == names.end()) names.push_back(p);
  // Has to come before the first rawVector call, which looks phonemes up in this list.
  list = phonemeList(names);
  const uint32_t dims = static_cast<uint32_t>(names.size()) * kChannels;

  // Means and SDs over the background vectors (missing blocks left out), then the components of
  // the standardised vectors.
  std::vector<std::vector<int16_t>> raw;
  std::vector<std::string> rawVoice;
  // rawVoice runs parallel to `raw`, and later to `standard`, so that the vectors can be sorted
  // back to their voices.
  for (const auto& voice : background)
    for (const Spoken& s : spoken[voice]) raw.push_back(rawVector(s)), rawVoice.push_back(voice);
  std::vector<int16_t> mean, sd;
  pca_speech_testing::meanAndSd(raw, dims, &mean, &sd);
  params.dimension = kF, params.standardScale = kScale, params.projectionDivisor = kDivisor;
  pca_speech_testing::setTraining(&params);
  AdaptPcaFeatVec meanVec = vec(mean), sdVec = vec(sd);
  std::vector<std::vector<int16_t>> standard;
  for (const auto& v : raw) {
    std::vector<int16_t> x(dims);
    uint32_t n = 0;
    ASSERT_EQ(pcaStandardize(adapt, &params, &meanVec, &sdVec, dims, v.data(), &n, x.data()), 0);
    standard.push_back(x);
  }
  std::vector<std::vector<double>> centred;
  for (const auto& x : standard) {
    centred.emplace_back(dims);
    // Back to units of standard deviations: a stored 1536 becomes 1.5.
    for (uint32_t i = 0; i < dims; ++i) centred.back()[i] = x[i] / double(kScale);
  }
  const auto components = topComponents(centred, kF);
  ASSERT_EQ(components.size(), kF);

  pca.paramCount = 1, pca.params = static_cast<AdaptPcaParams*>(memAlloc(sizeof(AdaptPcaParams)));
  *pca.params = params;
  pca.meanCount = 1, pca.means = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec)));
  // Copies the struct, not its data: the model now owns the values of meanVec and sdVec, and
  // pcaModelFree releases them.
  pca.means[0] = meanVec;
  pca.deviationCount = 1, pca.deviations = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec)));
  pca.deviations[0] = sdVec;
  pca.projectionCount = dims;
  pca.projection = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec) * dims));
  for (uint32_t j = 0; j < dims; ++j) {
    std::vector<int16_t> row(kF);
    // The projection is stored transposed, one row of 12 weights per input value. In Q12 a weight
    // of 0.25 becomes 1024, and since components have unit length no weight exceeds 4096, which
    // fits int16.
    for (uint32_t i = 0; i < kF; ++i) row[i] = static_cast<int16_t>(std::lround(components[i][j] * 4096.0));
    pca.projection[j] = vec(row);
  }
  pca.phonemesLength = static_cast<uint32_t>(list.size());
  pca.phonemes = static_cast<char*>(memAlloc(list.size()));
  std::memcpy(pca.phonemes, list.data(), list.size());
  // Borrowed from the fixture; TearDown detaches it before the model is freed.
  pca.featureObCount = 1, pca.featureObs = features;
  // Three seconds of Gaussian noise at 16 kHz with a standard deviation of 400, clamped to the
  // int16 range. The model takes ownership of the copy made by vec().
  std::vector<int16_t> noise(3 * 16000);
  std::mt19937 random(9);
  std::normal_distribution<double> hiss(0, 400);
  for (int16_t& s : noise) s = static_cast<int16_t>(std::clamp(hiss(random), -32768.0, 32767.0));
  pca.valueCount = static_cast<uint32_t>(noise.size()), pca.values = vec(noise).values;
  pca.backgroundUserCount = static_cast<uint32_t>(background.size());
  pca.backgroundUsers = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser) * background.size()));
  std::memset(static_cast<void*>(pca.backgroundUsers), 0, sizeof(AdaptPcaUser) * background.size());
  for (size_t b = 0; b < background.size(); ++b) {
    AdaptPcaUser& u = pca.backgroundUsers[b];
    u.id = -1;
    std::vector<std::vector<int16_t>> own;
    // Picks this voice's vectors by the parallel voice list, three for each background user.
    for (size_t k = 0; k < standard.size(); ++k)
      if (rawVoice[k] == background[b]) own.push_back(standard[k]);
    u.recordingCount = u.recordingsAllocated = static_cast<uint32_t>(own.size());
    u.vectors = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec) * own.size()));
    for (size_t k = 0; k < own.size(); ++k) u.vectors[k] = vec(own[k]);
  }

  // en-us+m3 enrolls three phrases; the three PCA users merge into one, whose net is retrained.
  const std::vector<Take> enroll = {{"en-us+m3", 45, 160}, {"en-us+m3", 52, 175}, {"en-us+m3", 58, 185}};
  // Sized in advance: waves and segs point into these elements, and growing a vector while the
  // loop runs would leave such pointers dangling.
  std::vector<Spoken> enrollSpoken(enroll.size());
  std::vector<CntrWave> waves(enroll.size());
  std::vector<AdaptSeg> segs(enroll.size());
  std::vector<const CntrWave*> wavePointers;
  std::vector<const AdaptSeg*> segPointers;
  // The waves share the address of this one variable, so it has to live as long as they do.
  float rate = 16000.0f;
  for (size_t k = 0; k < enroll.size(); ++k) {
    ASSERT_TRUE(say(enroll[k], &enrollSpoken[k]));
    waves[k] = CntrWave{static_cast<uint32_t>(enrollSpoken[k].samples.size()), enrollSpoken[k].samples.data(), 1, &rate};
    segs[k] = alignment(enrollSpoken[k]);
    wavePointers.push_back(&waves[k]);
    segPointers.push_back(&segs[k]);
  }
  const int32_t ids[] = {101, 102, 103};
  std::vector<AdaptPcaUser> pool(enroll.size());
  // pcaEnrollUser gets zeroed records to fill, one per recording, with no stray pointers in them.
  std::memset(static_cast<void*>(pool.data()), 0, sizeof(AdaptPcaUser) * pool.size());
  ASSERT_EQ(pcaEnrollUser(adapt, 5, &pca, nullptr, static_cast<uint32_t>(enroll.size()), ids, wavePointers.data(),
                          segPointers.data(), pool.data()), 0)
      << adapt->lastError;
  for (const AdaptPcaUser& u : pool) {
    EXPECT_EQ(u.id, -1);
    EXPECT_EQ(u.recordingCount, 1u);
    EXPECT_EQ(u.trainingVectorCount, 4u) << "one clean and three noisy repetitions";
    EXPECT_EQ(u.netCount, 1);
  }
  EXPECT_EQ(pool[1].recordingIds[0], 102);
  AdaptPcaUser* user = nullptr;
  // With no user given, the first call creates one and returns it through the last argument; the
  // next two add their recordings to it.
  ASSERT_EQ(pcaUserUpdate(adapt, &params, nullptr, nullptr, &pool[0], &user), 0);
  ASSERT_EQ(pcaUserUpdate(adapt, &params, nullptr, user, &pool[1], nullptr), 0);
  ASSERT_EQ(pcaUserUpdate(adapt, &params, nullptr, user, &pool[2], nullptr), 0);
  EXPECT_EQ(user->recordingCount, 3u);
  // Merging leaves no net, because one trained on a single recording would not cover the others.
  // enrollPCA therefore has to run before the user can be scored.
  EXPECT_EQ(user->netCount, 0);
  ASSERT_EQ(enrollPCA(adapt, &pca, user, -1, -1, -1), 0) << adapt->lastError;

  // Held-out phrases at other pitches and speeds.
  const std::vector<std::string> scored = {"en-us+m3", "en-us+f2", "en+m7", "en-gb-x-rp+m2"};
  // None of these pitch and speed pairs was used in enrollment. The three other voices are absent
  // from the background set as well, so they are new to the model.
  const std::vector<std::pair<int, int>> heldOut = {{42, 155}, {48, 180}, {55, 165}, {62, 150}};
  std::map<std::string, double> meanScore;
  for (const auto& voice : scored) {
    std::vector<int32_t> scores;
    for (auto [pitch, wpm] : heldOut) {
      Spoken s;
      ASSERT_TRUE(say({voice, pitch, wpm}, &s));
      const std::vector<int16_t> v = rawVector(s);
      int32_t first = 0, last = 0, score = 0;
      ASSERT_EQ(pcaUserScore(adapt, &params, user, 1, static_cast<uint32_t>(v.size()), v.data(), &first, &last, &score),
                0)
          << adapt->lastError;
      // Scores are fixed-point, from 0 to 1024 inclusive.
      EXPECT_GE(score, 0);
      EXPECT_LE(score, 1024);
      scores.push_back(score);
    }
    meanScore[voice] = std::accumulate(scores.begin(), scores.end(), 0.0) / scores.size();
    std::printf("%-16s", voice.c_str());
    for (int32_t s : scores) std::printf(" %5d", s);
    std::printf("   mean %.1f\n", meanScore[voice]);
  }
  // Starts at 1, as entry 0 is the enrolled voice itself. Means over four phrases are compared, so
  // a single phrase may score out of order without failing the test.
  for (size_t k = 1; k < scored.size(); ++k)
    EXPECT_GT(meanScore[scored[0]], meanScore[scored[k]]) << scored[k];

  // The pool's records live in the vector, so only their contents are freed, while `user` was
  // allocated by pcaUserUpdate and needs its block released too.
  for (AdaptPcaUser& u : pool) pcaUserFree(&u);
  pcaUserFree(user);
  memFree(user);
}

}  // namespace
}  // namespace adapt_pca_speech_test
