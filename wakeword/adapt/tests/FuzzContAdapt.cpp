// libFuzzer entry: stored continuous-adaptation state from hostile bytes ("adapt/adaptContAdapt2",
// packed) loaded into a CA task over a small PCA model. What loads must be usable: listed,
// saved, its search moved, a user made from its first pooled recording, the spot decision run
// with that user's model, and the pool emptied. What does not load must say why.
//
// With QW_ADAPT_CA_FUZZ_SEEDS set to a directory it writes the state after two real spots
// there as a seed and exits.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/CaTaskTesting.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr int kChannels = 8;
constexpr uint32_t kF = 4;
constexpr char kPhonemes[] = "\0a\0b";

using wwe::adapt::testing::featVec;
using wwe::adapt::testing::heapArray;

// The CA task "ca": 8-channel filter banks, phonemes a and b, identity statistics, a projection
// onto 4 components and a background user.
struct Fixture {
  AdaptObject* adapt = nullptr;
  AdaptTask* task = nullptr;
  AdaptFeatureObC* config = wwe::adapt::testing::fbankConfig(kChannels);

  Fixture() {
    wweAdaptInstall();
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    const uint32_t input = 2 * kChannels;
    AdaptPca pca{};
    AdaptPcaParams q{};
    q.dimension = kF, q.standardScale = 1, q.projectionDivisor = 16;
    q.noiseSubLengthMs = 300, q.noiseCount = 2, q.minSnrQ10 = 20 * 1024, q.maxSnrQ10 = 30 * 1024;
    q.randScaleQ10 = 1024, q.inClassCount = 10, q.outClassCount = 10;
    q.learnRate = 100, q.learnRateDecay = 1000, q.maxIterations = 2;
    pca.paramCount = 1, pca.params = heapArray(std::vector<AdaptPcaParams>{q});
    pca.meanCount = 1, pca.means = heapArray(std::vector<AdaptPcaFeatVec>{featVec(std::vector<int16_t>(input, 0))});
    pca.deviationCount = 1;
    pca.deviations = heapArray(std::vector<AdaptPcaFeatVec>{featVec(std::vector<int16_t>(input, 1))});
    std::vector<AdaptPcaFeatVec> rows;
    for (uint32_t j = 0; j < input; ++j) rows.push_back(featVec(std::vector<int16_t>(kF, 1)));
    pca.projectionCount = input, pca.projection = heapArray(rows);
    pca.phonemesLength = sizeof kPhonemes;
    pca.phonemes = heapArray(std::vector<char>(kPhonemes, kPhonemes + sizeof kPhonemes));
    wwe::adapt::testing::giveFeatures(adapt, &pca, kChannels);
    std::vector<int16_t> noise(8000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<int16_t>((i * 7919) % 2001 - 1000);
    pca.valueCount = static_cast<uint32_t>(noise.size()), pca.values = heapArray(noise);
    pca.backgroundUserCount = 1;
    pca.backgroundUsers = heapArray(std::vector<AdaptPcaUser>(1));
    wwe::adapt::testing::setBackgroundUser(
        pca.backgroundUsers, {featVec(std::vector<int16_t>(input, 300)), featVec(std::vector<int16_t>(input, 300))});
    task =
        wwe::adapt::testing::addCaTask(adapt, "ca", config, wwe::adapt::testing::caParams(100, 600, 600), pca, "car");
    AdaptContAdapt& d = *task->contAdapt;
    d.namesCount = 1, d.names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"a", "b"}));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

const Cntr_Def* dataDefinition() {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "adapt/adaptContAdapt2", &def) != 0) std::abort();
  return def;
}

// The phone level of a spot: a, then b, 45 frames each from frame `first`.
struct TwoPhones {
  uint16_t begins[2], ends[2], ids[2] = {0, 1};
  int32_t scores[2] = {0, 0};
  const char* labels[2] = {"a", "b"};
  ResultSeglist level{};
  explicit TwoPhones(uint16_t first) {
    begins[0] = first, ends[0] = static_cast<uint16_t>(first + 44);
    begins[1] = static_cast<uint16_t>(first + 45), ends[1] = static_cast<uint16_t>(first + 90);
    level.count = 2, level.begins = begins, level.ends = ends, level.ids = ids, level.segmentScores = scores;
    level.labels = labels, level.ownsLabels = 2;
  }
};

// A phrase of two tones: phonemes a then b, 0.5 s each, in 10 ms frames.
void spot(Fixture& f, int32_t id) {
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(3000 * std::sin(i * (i < 8000 ? 0.1 + 0.01 * id : 0.3)));
  float rate = 16000;
  CntrWave wave{static_cast<uint32_t>(samples.size()), samples.data(), 1, &rate};
  TwoPhones phones(5);
  int32_t status = 0, cluster = 0, changed = 0;
  if (Adapt_contAdaptPostSpotAccumulate(f.adapt, "ca", nullptr, id, 40 * 1024, 1024, &phones.level, &wave, &status,
                                        &cluster, &changed) != 0) {
    std::fprintf(stderr, "spot %d: %s\n", id, f.adapt->lastError);
    std::exit(1);
  }
}

void writeSeed(const char* directory) {
  Fixture& f = fixture();
  spot(f, 1);
  spot(f, 2);
  AdaptContAdapt* saved = nullptr;
  if (Adapt_saveCADataIntoObject(f.adapt, "ca", &saved) != 0 || saved->poolCount != 2) {
    std::fprintf(stderr, "no seed: %s\n", f.adapt->lastError != nullptr ? f.adapt->lastError : "two spots not pooled");
    std::exit(1);
  }
  const Cntr_Def* def = dataDefinition();
  uint32_t size = 0;
  Cntr_PackedSize(nullptr, def, saved, &size);
  std::vector<unsigned char> bytes(size);
  size_t at = 0;
  Cntr_Pack(nullptr, def, saved, bytes.data(), &at);
  adaptContAdaptFree(saved);
  FILE* file = std::fopen((std::string(directory) + "/two-spots").c_str(), "wb");
  if (file == nullptr) std::exit(1);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  std::exit(0);
}

void exercise(Fixture& f) {
  AdaptObject* adapt = f.adapt;
  uint32_t count = 0;
  char* name = nullptr;
  AdaptCaUserInfo* users = nullptr;
  if (Adapt_infoContAdapt(adapt, "ca", &name, &count, &users) != 0) std::abort();
  Adapt_infoContAdaptFree(name, count, users);
  AdaptContAdapt* saved = nullptr;
  if (Adapt_saveCADataIntoObject(adapt, "ca", &saved) != 0) std::abort();
  adaptContAdaptFree(saved);
  caUpdateSearch(adapt, f.task);
  AdaptContAdapt& d = *f.task->contAdapt;
  if (d.poolCount > 0) {
    // The first pooled recording as a user, and a spot decided against it.
    int32_t user = -1;
    if (caAddNewUser(adapt, f.task, 0, -1, "fuzz", &user) == 0) {
      caUpdateSearch(adapt, f.task);
      AdaptContAdaptDecide* decide = nullptr;
      if (caDecideCreate(adapt, f.task, &decide) == 0) {
        std::vector<int16_t> row(kChannels, 100);
        std::vector<const int16_t*> rows(100, row.data());
        TwoPhones phones(0);
        DataFlowDecoderResult result{};
        result.phone = &phones.level;
        uint16_t entries = 0;
        int32_t* outScores = nullptr;
        char** names = nullptr;
        int32_t decision = 0;
        Adapt_contAdaptPostSpotDecide(0, 0, 100, kChannels, rows.data(), &result, decide, 512, &entries, &outScores,
                                      &names, &decision);
        for (uint16_t k = 0; k < entries; ++k)
          if (outScores[k] < 0 || outScores[k] > 1024) std::abort();
        Adapt_contAdaptDecideFree(entries, outScores, names);
        adaptContAdaptDecideFree(decide);
      }
    }
    triggerUserRemove(adapt, &f.task->userLists[0], nullptr);
  }
  while (d.poolCount > 0)
    if (caPoolRemovePoint(adapt, &d, d.poolCount - 1) != 0) std::abort();
}

}  // namespace

// Seeding happens before libFuzzer runs any input: an exit from inside an input counts as a
// crash of the target.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("QW_ADAPT_CA_FUZZ_SEEDS")) writeSeed(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const Cntr_Def* def = dataDefinition();
  ptrdiff_t index = 0;
  auto* record = static_cast<AdaptContAdapt*>(Cntr_Unpack(nullptr, def, nullptr, data, size, &index));
  if (record == nullptr) return 0;
  adaptObjectClear(f.adapt);
  const int rc = Adapt_loadCAData(f.adapt, "ca", record);
  if (rc != 0 && f.adapt->lastError == nullptr) std::abort();  // a refusal always says why
  if (rc == 0) exercise(f);
  Cntr_Free(nullptr, def, record);
  memFree(record);
  return 0;
}
