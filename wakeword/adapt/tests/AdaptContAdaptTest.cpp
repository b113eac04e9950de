// Continuous adaptation on a hand-made CA task with stand-in PCA work: each recording carries
// its speaker in its first sample, and a table says how a speaker's model scores a speaker's
// vector. So the quality gate, the pool, clustering, the search update, the decision and the
// stored state are tested on their own terms.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/library/adapt_contadapt_internal.h"
#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_clock.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

using wwe::adapt::testing::addShellTask;

constexpr int32_t kRate = 16000;
constexpr int16_t kShift = 160;  // samples per frame
constexpr int32_t kSnrThreshold = 10 * 1024;
constexpr uint16_t kNnsvThreshold = 300;
// With the literal's own closing NUL this is seven bytes; a, b and c have the indexes 0, 1 and 2,
// so 3 is the first invalid phoneme.
constexpr char kPhonemes[] = "\0a\0b\0c";  // leading NUL, three names

// Zeroed memory from the library's allocator, for structs that are handed to the task and released
// with it.
template <typename T>
T* alloc(size_t n) {
  auto* p = static_cast<T*>(memAlloc(sizeof(T) * n));
  std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
  return p;
}

// The heap form of a list literal, for lists that the library will own.
template <typename T>
T* array(std::initializer_list<T> values) {
  T* p = alloc<T>(values.size());
  std::copy(values.begin(), values.end(), p);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Stand-in PCA work

struct Fake {
  // By default a model gives its own speaker 900 and another one 100, on either side of the
  // evaluation threshold of 600 and the cluster threshold of 512.
  std::function<int32_t(int32_t model, int32_t vector)> score = [](int32_t m, int32_t v) { return m == v ? 900 : 100; };
  int16_t spotVector = 0;
  uint32_t lastSamples = 0;
  std::vector<uint16_t> lastBegins, lastEnds;
};
Fake fake;

// The five parallel lists are grown together and the added entries are deep copies, so the added
// record keeps its own. The count is raised last: a failed clone returns early and leaves the new
// entries outside the count.
void appendRecordings(AdaptPcaUser* user, const AdaptPcaUser& added) {
  const uint32_t n = user->recordingCount, m = added.recordingCount;
  auto grow = [&](auto*& list) {
    using T = std::remove_reference_t<decltype(*list)>;
    list = static_cast<T*>(memRealloc(list, sizeof(T) * (n + m)));
  };
  grow(user->vectors), grow(user->alignments), grow(user->times), grow(user->indexStamps), grow(user->recordingIds);
  for (uint32_t k = 0; k < m; ++k) {
    ASSERT_TRUE(ca::cloneInto("adapt/adaptPcaFeatVec1", &added.vectors[k], &user->vectors[n + k]));
    ASSERT_TRUE(ca::cloneInto(ca::kSegDef, &added.alignments[k], &user->alignments[n + k]));
    user->times[n + k] = added.times[k];
    user->indexStamps[n + k] = added.indexStamps[k];
    user->recordingIds[n + k] = added.recordingIds[k];
  }
  user->recordingCount = n + m;
}

// As the PCA merge does: both names joined with "+".
void joinNames(AdaptPcaUser* user, const AdaptPcaUser& added) {
  // With either name missing, the record keeps the name it has.
  if (user->name == nullptr || added.name == nullptr) return;
  const std::string joined = std::string(user->name) + "+" + added.name;
  memFree(user->name);
  user->name = array<char>({});
  user->name = static_cast<char*>(memRealloc(user->name, joined.size() + 1));
  std::memcpy(user->name, joined.c_str(), joined.size() + 1);
  // "alice" and "pool" become "alice+pool", 11 bytes with the NUL. A merge therefore changes the
  // record's name unless the caller restores it, which the test of alternating speakers checks.
  user->nameLength = static_cast<uint16_t>(joined.size() + 1);
}

// The entries are positional: make a record from a spot, score a vector on a user's model, merge a
// record into a user, make the vector of a spot for the decision, and give the channel range. The
// order has to follow the members of CaPcaOps.
const CaPcaOps kFakeOps{[](AdaptObject*, AdaptTask*, AdaptContAdapt* data, const int16_t* samples, uint32_t count,
                           const Seglist* alignment, AdaptPcaUser* out) {
                          fake.lastSamples = count;
                          out->phonemesLength = static_cast<uint16_t>(data->pca->phonemesLength);
                          out->phonemes = alloc<char>(out->phonemesLength);
                          std::memcpy(out->phonemes, data->pca->phonemes, out->phonemesLength);
                          fake.lastBegins.assign(alignment->begins, alignment->begins + alignment->count);
                          fake.lastEnds.assign(alignment->ends, alignment->ends + alignment->count);
                          out->recordingCount = 1;
                          // The first sample is the speaker. It goes into both the seed, which
                          // stands for the model, and the single vector value, so a score depends
                          // on just these two numbers.
                          out->seed = samples[0];
                          out->name = array<char>({'p', 'o', 'o', 'l', 0});
                          out->nameLength = 5;
                          out->vectors = alloc<AdaptPcaFeatVec>(1);
                          out->vectors[0] = AdaptPcaFeatVec{1, array<int16_t>({samples[0]})};
                          // The record needs an alignment of its own, as the one passed in belongs
                          // to the caller.
                          Seglist* copy = seglistCopy(alignment);
                          out->alignments = copy;
                          return 0;
                        },
                        [](AdaptObject*, const AdaptPcaParams*, const AdaptPcaUser* user, int, uint32_t count,
                           const int16_t* values, int32_t* score) {
                          *score = count > 0 ? fake.score(user->seed, values[0]) : 0;
                          return 0;
                        },
                        [](AdaptObject*, AdaptTask*, AdaptContAdapt*, AdaptPcaUser* user, const AdaptPcaUser* added) {
                          appendRecordings(user, *added);
                          joinNames(user, *added);
                          return 0;
                        },
                        [](AdaptObject*, const Seglist*, uint32_t, uint32_t, const int16_t* const*, uint32_t, uint32_t,
                           const AdaptPcaUser*, uint32_t* count, int16_t** values) {
                          *count = 1;
                          *values = array<int16_t>({fake.spotVector});
                          return 0;
                        },
                        [](AdaptObject*, const AdaptPca*, uint16_t* first, uint16_t* width, uint16_t* delta) {
                          *first = 0, *width = 1, *delta = 0;
                          return 0;
                        }};

// ---------------------------------------------------------------------------------------------
// A CA task by hand

struct CaTask {
  AdaptObject* adapt = nullptr;
  AdaptTask* task = nullptr;
  const CaPcaOps* previous = nullptr;

  CaTask() {
    fake = Fake{};
    // The table is global to the process, so the one in force before is remembered and put back by
    // the destructor.
    previous = caPcaOpsSet(&kFakeOps);
    EXPECT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    task = addShellTask(adapt, "ca");
    task->recogCount = 1;
    task->recogs = alloc<AdaptRecog>(1);
    task->recogs->recogType = 5;
    task->recogs->featureCount = 1;
    task->recogs->features = alloc<AdaptFeatureOb>(1);
    // The rate is stored times 512, so 16 kHz is 8192000.
    task->recogs->features->sampleRateQ9 = kRate * 512;
    task->recogs->features->frameShift = kShift;
    task->contAdaptCount = 1;
    task->contAdapt = alloc<AdaptContAdapt>(1);
    AdaptContAdapt& d = *task->contAdapt;
    d.name = array<char>({'a', 'b', 'c', '/', 'd', 'e', 'f', 0});
    // Seven characters and the NUL. Users made from this name are called "abc1/def", "abc2/def"
    // and so on.
    d.nameLength = 8;
    d.paramCount = 1;
    d.params = alloc<AdaptContAdaptParams>(1);
    AdaptContAdaptParams& p = *d.params;
    p.snrThreshold = kSnrThreshold;
    p.clusterNnsv0Threshold = kNnsvThreshold;
    p.acceptNnsv0Threshold = kNnsvThreshold;
    p.maxNumUsers = 0xffff;  // no limit
    p.clusterThresholdCount = 1;
    p.clusterThresholds = array<int16_t>({512});
    p.evalThresholdCount = 1;
    p.evalThresholds = array<int16_t>({600});
    d.pcaCount = 1;
    d.pca = alloc<AdaptPca>(1);
    d.pca->phonemesLength = sizeof kPhonemes;
    d.pca->phonemes = alloc<char>(sizeof kPhonemes);
    std::memcpy(d.pca->phonemes, kPhonemes, sizeof kPhonemes);
    wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(3, 3, false);
    // Neither operating point leads to -5, so a search that was not updated can be recognised.
    spec.entryScores.assign(spec.starts.size(), -5);
    d.searchCount = 1;
    d.search = wwsearch::testing::buildSearch(spec);
    d.namesCount = 1;
    d.names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"a", "b", "c"}));
    d.operatingPoint = 5;
    d.pointCount = 2;
    // Point 5 has paramA 100. Point 6 has 32000, close enough to the int16 limit for an added
    // offset to overflow it.
    d.pointIds = array<int16_t>({5, 6});
    d.pointParamA = array<int16_t>({100, 32000});
    d.pointWords = array<int16_t>({7, 8});
    d.pointThird = array<int16_t>({3, 4});
  }
  ~CaTask() {
    Adapt_destroy(adapt);
    caPcaOpsSet(previous);
  }
  AdaptContAdapt& data() { return *task->contAdapt; }
  AdaptContAdaptParams& params() { return *task->contAdapt->params; }

  // One spot of `speaker`: a wave of `samples` samples whose first is the speaker, and a phone
  // alignment of the given frames (labels a, b, c in turn).
  int spot(int16_t speaker, int32_t snr = kSnrThreshold, int32_t nnsv0 = kNnsvThreshold, uint32_t samples = 8000,
           std::vector<std::pair<uint16_t, uint16_t>> frames = {{10, 20}, {20, 30}}, int32_t* status = nullptr,
           int32_t* cluster = nullptr, int32_t* changed = nullptr, int32_t recordingId = -1) {
    std::vector<int16_t> wave(samples, 7);
    // The other samples are 7. When a long wave is trimmed this first sample can be cut away, and
    // the speaker then reads as 7.
    wave[0] = speaker;
    float rate = kRate;
    // The wave borrows the samples and the rate, which live until the call below has returned.
    CntrWave w{samples, wave.data(), 1, &rate};
    static const char* kLabels[] = {"a", "b", "c"};
    std::vector<uint16_t> begins, ends, ids;
    std::vector<const char*> labels;
    for (size_t k = 0; k < frames.size(); ++k) {
      begins.push_back(frames[k].first), ends.push_back(frames[k].second), ids.push_back(static_cast<uint16_t>(k));
      labels.push_back(kLabels[k % 3]);
    }
    ResultSeglist level{};
    level.count = static_cast<uint32_t>(frames.size());
    level.begins = begins.data(), level.ends = ends.data(), level.ids = ids.data(), level.labels = labels.data();
    level.ownsLabels = 2;
    int32_t s = 0, c = 0, g = 0;
    return Adapt_contAdaptPostSpotAccumulate(adapt, "ca", nullptr, recordingId, snr, nnsv0, &level, &w,
                                             status ? status : &s, cluster ? cluster : &c, changed ? changed : &g);
  }

  // Slots can be empty, so only those with used equal to 2 are returned. The pointers refer into
  // the slot array; take them again after a call that may add a user.
  std::vector<const AdaptTriggerUser*> users() const {
    std::vector<const AdaptTriggerUser*> out;
    for (uint32_t i = 0; i < task->userLists->slotCount; ++i)
      if (task->userLists->slots[i].used == 2) out.push_back(&task->userLists->slots[i]);
    return out;
  }
};

// A CA user with one recording of `speaker`, added through the public steps.
int32_t addUserOf(CaTask& t, int16_t speaker, const char* name) {
  // The setting stays in force after this helper, so later spots of the same test are pooled too
  // and start no clustering.
  t.params().minPoolSize = 100;  // pool only
  EXPECT_EQ(t.spot(speaker), 0);
  int32_t user = -1;
  // The user is made from the newest pool entry alone; -1 means there is no second entry to go
  // with it.
  EXPECT_EQ(caAddNewUser(t.adapt, t.task, t.data().poolCount - 1, -1, name, &user), 0) << t.adapt->lastError;
  // Making the user leaves the entry in the pool. Without this removal the recording would exist
  // twice and the test's next spot would not be at pool index 0.
  EXPECT_EQ(caPoolRemovePoint(t.adapt, &t.data(), t.data().poolCount - 1), 0);
  return user;
}

// ---------------------------------------------------------------------------------------------

TEST(AdaptContAdapt, QualityGateAdmitsOnlySpotsAtBothThresholds) {
  struct Case {
    int32_t snr, nnsv0;
    uint16_t pooled;
  } cases[] = {
      {kSnrThreshold, kNnsvThreshold, 1},
      {kSnrThreshold - 1, kNnsvThreshold, 0},  // SNR one step low
      {kSnrThreshold, kNnsvThreshold - 1, 0},  // NNSV0 one step low
  };
  // Every case gets a new task, so the pool count is 0 or 1 because of this spot alone. Status and
  // cluster start at 9 to show that they are set to -1 whether the spot is pooled or turned away.
  for (const Case& c : cases) {
    CaTask t;
    t.params().minPoolSize = 3;
    int32_t status = 9, cluster = 9;
    EXPECT_EQ(t.spot(1, c.snr, c.nnsv0, 8000, {{10, 20}, {20, 30}}, &status, &cluster), 0);
    EXPECT_EQ(t.data().poolCount, c.pooled) << c.snr << " " << c.nnsv0;
    EXPECT_EQ(status, -1);
    EXPECT_EQ(cluster, -1);
  }
}

TEST(AdaptContAdapt, RateAndWaveAreChecked) {
  CaTask t;
  std::vector<int16_t> samples(100, 1);
  // Three waves that cannot be used: a rate below the task's 16 kHz, no samples, and no rate at
  // all.
  float low = 8000, high = 48000;
  CntrWave lowRate{100, samples.data(), 1, &low}, empty{0, nullptr, 1, &high}, noRate{100, samples.data(), 0, nullptr};
  int32_t s, c, g;
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, 0, 0, nullptr, &lowRate, &s, &c, &g), 5);
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, 0, 0, nullptr, &empty, &s, &c, &g), 5);
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, 0, 0, nullptr, &noRate, &s, &c, &g), 5);
  // The wave is unusable here too, yet the result is 7, so the task is looked up before the wave
  // is judged.
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "none", nullptr, -1, 0, 0, nullptr, &lowRate, &s, &c, &g), 7);
  // Without an alignment nothing happens; an empty one, or no PCA model, is an error.
  float rate = kRate;
  CntrWave good{100, samples.data(), 1, &rate};
  ResultSeglist emptyLevel{};
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, 0, 0, nullptr, &good, &s, &c, &g), 0);
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, 0, 0, &emptyLevel, &good, &s, &c, &g), 3);
  t.data().pcaCount = 0;
  // The alignment is still the empty one, so the missing PCA model is noticed before the empty
  // alignment.
  EXPECT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, 0, 0, &emptyLevel, &good, &s, &c, &g), 6);
  // The count is restored so that the PCA record still hanging on the task is freed with it.
  t.data().pcaCount = 1;
}

// A spot at twice the task's rate is resampled before it is pooled.
TEST(AdaptContAdapt, HigherRatesAreResampled) {
  CaTask t;
  t.params().minPoolSize = 100;
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(3000 * std::sin(i * 0.01));
  // Half a second at 32 kHz: 16000 samples should come out as about 8000.
  float rate = 2 * kRate;
  CntrWave wave{16000, samples.data(), 1, &rate};
  uint16_t begins[] = {10}, ends[] = {20}, ids[] = {0};
  const char* labels[] = {"a"};
  ResultSeglist level{};
  level.count = 1, level.begins = begins, level.ends = ends, level.ids = ids, level.labels = labels;
  int32_t s = 0, c = 0, g = 0;
  ASSERT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", nullptr, -1, kSnrThreshold, kNnsvThreshold, &level, &wave,
                                              &s, &c, &g),
            0);
  // The tolerance leaves room for the resampler's rounding at the ends.
  EXPECT_NEAR(fake.lastSamples, 8000u, 2u);
  EXPECT_EQ(t.data().poolCount, 1);
}

// A short word in a long wave keeps only the word and 1.005 s on each side; the alignment
// follows, and an alignment running past the wave is pulled in.
TEST(AdaptContAdapt, LongWavesAreTrimmedToTheWordAndAlignmentsClamped) {
  const int32_t margin = 16080;  // 1.005 s at 16 kHz
  // In the first case the word spans samples 300 * 160 = 48000 to 340 * 160 = 54400. With the
  // margins, samples 31920 to 70480 remain, 38560 in all. The cut of 31920 samples is 199.5 frames
  // and counts as 199, so frame 300 becomes 101.
  struct Case {
    uint32_t samples;
    std::vector<std::pair<uint16_t, uint16_t>> frames;
    uint32_t keptSamples;
    std::vector<uint16_t> begins, ends;
  } cases[] = {
      // 8 s, word frames 300-340: kept from 48000 - margin to 54400 + margin, shifted 199 frames.
      {128000, {{300, 320}, {320, 340}}, 54400 + margin - (48000 - margin), {101, 121}, {121, 141}},
      // A 4 s wave is not trimmed.
      {64000, {{300, 320}, {320, 340}}, 64000, {300, 320}, {320, 340}},
      // A word longer than a fifth of the wave is not trimmed.
      {128000, {{10, 300}, {300, 500}}, 128000, {10, 300}, {300, 500}},
      // 50 frames of wave: the last end is clamped to 50 and the one before kept before it.
      {8000, {{10, 30}, {30, 70}}, 8000, {10, 30}, {30, 50}},
      {8000, {{10, 60}, {60, 70}}, 8000, {10, 50}, {50, 50}},
  };
  for (const Case& c : cases) {
    CaTask t;
    t.params().minPoolSize = 100;
    ASSERT_EQ(t.spot(1, kSnrThreshold, kNnsvThreshold, c.samples, c.frames), 0);
    EXPECT_EQ(fake.lastSamples, c.keptSamples) << c.samples;
    EXPECT_EQ(fake.lastBegins, c.begins) << c.samples;
    EXPECT_EQ(fake.lastEnds, c.ends) << c.samples;
  }
}

TEST(AdaptContAdapt, MinimumPoolHoldsClusteringOff) {
  CaTask t;
  t.params().minPoolSize = 3;
  // The first two spots bring the pool to 1 and 2, below the minimum of 3, so each is kept without
  // being compared with anything.
  for (int k = 0; k < 2; ++k) {
    int32_t status = 9, cluster = 9, changed = 9;
    ASSERT_EQ(t.spot(1, kSnrThreshold, kNnsvThreshold, 8000, {{10, 20}, {20, 30}}, &status, &cluster, &changed), 0);
    EXPECT_EQ(t.data().poolCount, k + 1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(t.users().empty());
  }
  int32_t status = 9, cluster = 9, changed = 9;
  // The third spot brings the pool to the minimum and clustering runs within the same call.
  ASSERT_EQ(t.spot(1, kSnrThreshold, kNnsvThreshold, 8000, {{10, 20}, {20, 30}}, &status, &cluster, &changed), 0);
  // The new point pairs with a pooled one into a user, which then takes the last pooled point.
  ASSERT_EQ(t.users().size(), 1u);
  EXPECT_STREQ(t.users()[0]->name, "abc1/def");
  EXPECT_EQ(t.users()[0]->pcaUsers->recordingCount, 3u);
  EXPECT_EQ(t.data().poolCount, 0);
  EXPECT_EQ(status, 1);
  // The cluster reported is the index of the user's slot, not the number in its name.
  EXPECT_EQ(cluster, 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(t.data().changed, 1);
  EXPECT_EQ(t.data().userCounter, 1);
}

// The clock hook takes a plain function, so the time it returns has to sit outside the test.
int64_t clockValue = 0;
int64_t testClock() { return clockValue; }

// "Oldest" is the smallest stamp: a clock that jumps back makes a newer recording the one
// replaced; stamps stay int32 seconds.
TEST(AdaptContAdapt, FullPoolReplacesTheSmallestTimeStamp) {
  struct Case {
    std::vector<int64_t> clock;
    std::vector<int32_t> ids;  // recording IDs left in pool order
    std::vector<int32_t> times;
  } cases[] = {
      {{1000, 2000, 3000, 4000}, {3, 1, 2}, {4000, 2000, 3000}},
      {{1000, 2000, 500, 4000}, {0, 1, 3}, {1000, 2000, 4000}},                    // the clock jumped back
      {{1000, 2000, 3000, int64_t{1} << 33}, {3, 1, 2}, {INT32_MAX, 2000, 3000}},  // past 2038
      {{-5, 2000, 3000, 4000}, {3, 1, 2}, {4000, 2000, 3000}},                     // before the epoch: 0
  };
  const AdaptClockFn previous = adaptClockSet(testClock);
  // The new recording takes the place of the one it replaces, so the pool order shows which went.
  // With stamps 1000, 2000 and 500 the third is the smallest, and IDs 0, 1 and 3 remain.
  for (const Case& c : cases) {
    CaTask t;
    // The high minimum keeps the equal speakers from being clustered, so the pool limit of 3 is
    // all that acts.
    t.params().minPoolSize = 100;
    t.params().maxPoolSize = 3;
    for (int64_t time : c.clock) {
      clockValue = time;
      ASSERT_EQ(t.spot(1), 0);
    }
    ASSERT_EQ(t.data().poolCount, 3);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(t.data().pool[k].recordingIds[0], c.ids[k]) << k;
      EXPECT_EQ(t.data().pool[k].times[0], c.times[k]) << k;
    }
    // The counter goes on past replaced recordings, so an ID is not given twice.
    EXPECT_EQ(t.data().recordingCounter, 4);
  }
  adaptClockSet(previous);
}

// The combined relative score converts toward zero: -0.5 is 0 and belongs, -1 does not.
TEST(AdaptContAdapt, CombinedScoreTowardZeroDecidesBelonging) {
  // Each score counts relative to the threshold of 1024, and the two are averaged. 1024 and 1023
  // give (0 - 1) / 2 = -0.5, which becomes 0 and joins; 1023 twice gives -1 and does not. 1100 and
  // 948 are 76 above and 76 below, which cancel out.
  struct Case {
    int32_t onUser, onData;  // D's vector on U's model, U's vector on D's model
    bool joins;
  } cases[] = {{1024, 1023, true}, {1023, 1023, false}, {1100, 948, true}, {600, 600, false}};
  for (const Case& c : cases) {
    CaTask t;
    t.params().clusterThresholds[0] = 1024;
    const int32_t user = addUserOf(t, 1, "alice");
    ASSERT_GE(user, 0);
    ASSERT_EQ(t.spot(2), 0);  // pooled (minimum pool 100)
    // The table is set after the user and the pooled spot exist, as neither step depends on it.
    fake.score = [&](int32_t model, int32_t vector) {
      if (model == 1 && vector == 2) return c.onUser;
      if (model == 2 && vector == 1) return c.onData;
      return 0;
    };
    int32_t joined = -1, status = -1;
    // The -1 excludes no user from the comparison. On a match the call also adds the recording to
    // the user, which the count below confirms.
    ASSERT_EQ(caEvaluateUsers(t.adapt, t.task, &t.data().pool[0], -1, 0, &joined, &status), 0);
    EXPECT_EQ(joined, c.joins ? user : -1) << c.onUser << " " << c.onData;
    EXPECT_EQ(status, c.joins ? 1 : 0);
    EXPECT_EQ(t.users()[0]->pcaUsers->recordingCount, c.joins ? 2u : 1u);
  }
}

// A spot pooled before its user was made is taken in by the test a spot coming after it meets
// (the combined score of both directions), not by its own score on the user's net alone.
TEST(AdaptContAdapt, PooledSpotsMeetTheTestOfLaterSpots) {
  // Against the cluster threshold of 512 the averages are 550, 425 and 500, so only the first case
  // joins. The third shows that a high score in one direction does not suffice.
  struct Case {
    int32_t onUser, onSpot;  // speaker 2's vector on speaker 1's model, speaker 1's on speaker 2's
    bool joins;
  } cases[] = {
      {400, 700, true},    // under the threshold on the user's net, above it the other way
      {400, 450, false},   // under it both ways
      {900, 100, false},   // above it on the user's net, far under it the other way
  };
  // In the first order speaker 2 waits in the pool while the two spots of speaker 1 become a user.
  // In the second the user exists before speaker 2 arrives. Both must end the same way.
  struct Order {
    uint16_t minPool;
    std::vector<int16_t> speakers;
  } orders[] = {{3, {2, 1, 1}}, {1, {1, 1, 2}}};  // pooled before the user; after it
  for (const Case& c : cases)
    for (const Order& o : orders) {
      CaTask t;
      t.params().minPoolSize = o.minPool;
      fake.score = [&](int32_t model, int32_t vector) {
        if (model == vector) return 900;
        return model == 1 ? c.onUser : c.onSpot;
      };
      for (int16_t speaker : o.speakers) ASSERT_EQ(t.spot(speaker), 0) << t.adapt->lastError;
      ASSERT_EQ(t.users().size(), 1u) << c.onUser << " " << c.onSpot;
      const AdaptPcaUser& user = *t.users()[0]->pcaUsers;
      // Joining leaves three recordings in the user and an empty pool; otherwise the user has its
      // two and the spot of speaker 2 stays pooled.
      EXPECT_EQ(user.recordingCount, c.joins ? 3u : 2u) << c.onUser << " " << c.onSpot << " " << o.minPool;
      EXPECT_EQ(t.data().poolCount, c.joins ? 0 : 1) << c.onUser << " " << c.onSpot << " " << o.minPool;
    }
}

TEST(AdaptContAdapt, FullUserAndExcludedUser) {
  CaTask t;
  // The limit is one recording, so the user is full as soon as it is made.
  t.params().stopClusterAtN = 1;
  const int32_t user = addUserOf(t, 1, "alice");
  ASSERT_EQ(t.spot(1), 0);
  int32_t joined = -1, status = -1;
  ASSERT_EQ(caEvaluateUsers(t.adapt, t.task, &t.data().pool[0], -1, 0, &joined, &status), 0);
  // The match is still reported for a full user; status 2 tells that the recording was not taken
  // in.
  EXPECT_EQ(joined, user);
  EXPECT_EQ(status, 2);  // full: nothing added
  EXPECT_EQ(t.users()[0]->pcaUsers->recordingCount, 1u);
  // The same spot with this user excluded finds nobody, although it would match.
  ASSERT_EQ(caEvaluateUsers(t.adapt, t.task, &t.data().pool[0], user, 0, &joined, &status), 0);
  EXPECT_EQ(joined, -1);
}

TEST(AdaptContAdapt, AlternatingSpeakersBecomeTwoStableUsers) {
  CaTask t;
  t.params().minPoolSize = 3;
  // The cluster each speaker was first put into; every later spot of that speaker has to come back
  // to it.
  std::map<int16_t, int32_t> clusterOf;
  for (int k = 0; k < 12; ++k) {
    const int16_t speaker = static_cast<int16_t>(1 + k % 2);
    int32_t status = -1, cluster = -1, changed = 0;
    ASSERT_EQ(t.spot(speaker, kSnrThreshold, kNnsvThreshold, 8000, {{10, 20}, {20, 30}}, &status, &cluster, &changed),
              0);
    // The early spots are only pooled and have no cluster yet.
    if (cluster < 0) continue;
    if (!clusterOf.count(speaker)) clusterOf[speaker] = cluster;
    EXPECT_EQ(clusterOf[speaker], cluster) << "spot " << k;
  }
  ASSERT_EQ(t.users().size(), 2u);
  EXPECT_NE(clusterOf[1], clusterOf[2]);
  for (const AdaptTriggerUser* u : t.users()) {
    const AdaptPcaUser& pca = *u->pcaUsers;
    // The vector value is the speaker of the recording and the seed that of the model, so a
    // difference would mean a recording of the other speaker got in.
    for (uint32_t r = 0; r < pca.recordingCount; ++r) EXPECT_EQ(pca.vectors[r].values[0], pca.seed) << u->name;
  }
  EXPECT_STREQ(t.users()[0]->name, "abc1/def");
  EXPECT_STREQ(t.users()[1]->name, "abc2/def");
  // The records keep their users' names through every merge.
  EXPECT_STREQ(t.users()[0]->pcaUsers->name, "abc1/def");
  EXPECT_STREQ(t.users()[1]->pcaUsers->name, "abc2/def");
  // The record's ID is the number that appears in the user's name.
  EXPECT_EQ(t.users()[0]->pcaUsers->id, 1);
  EXPECT_EQ(t.users()[1]->pcaUsers->id, 2);
}

TEST(AdaptContAdapt, MadeNamesPassOverNamesInUse) {
  CaTask t;
  t.params().minPoolSize = 100;
  int32_t renamed = -1;
  // The name that would be made first is taken by hand before any user is made from the pool.
  ASSERT_EQ(triggerUserAdd(t.adapt, t.task, t.task->userLists, "abc1/def", 2, 0, &renamed), 0);
  ASSERT_EQ(t.spot(1), 0);
  int32_t user = -1;
  // A null name asks for a made one. Number 1 is in use, so the counter moves on to 2, and the
  // record's ID follows it.
  ASSERT_EQ(caAddNewUser(t.adapt, t.task, 0, -1, nullptr, &user), 0) << t.adapt->lastError;
  EXPECT_STREQ(t.task->userLists->slots[user].name, "abc2/def");
  EXPECT_EQ(t.data().userCounter, 2);
  EXPECT_EQ(t.task->userLists->slots[user].pcaUsers->id, 2);
}

TEST(AdaptContAdapt, MaximumUsersStopsNewUsers) {
  CaTask t;
  t.params().minPoolSize = 2;
  t.params().maxNumUsers = 1;
  // Four spots of each speaker. Speaker 1 is the first to have two spots and becomes the only user
  // allowed, and its later spots join it. The four spots of speaker 2 find no user and may not
  // form one.
  for (int k = 0; k < 8; ++k) ASSERT_EQ(t.spot(static_cast<int16_t>(1 + k % 2)), 0);
  EXPECT_EQ(t.users().size(), 1u);
  EXPECT_EQ(t.data().poolCount, 4);  // the other speaker stays pooled
}

TEST(AdaptContAdapt, NamedSpotsGoToThatUser) {
  CaTask t;
  t.params().minPoolSize = 0;
  std::vector<int16_t> wave(8000, 3);
  float rate = kRate;
  CntrWave w{8000, wave.data(), 1, &rate};
  uint16_t begins[] = {10}, ends[] = {20}, ids[] = {0};
  const char* labels[] = {"a"};
  ResultSeglist level{};
  level.count = 1, level.begins = begins, level.ends = ends, level.ids = ids, level.labels = labels;
  int32_t status = -1, cluster = -1, changed = 0;
  for (int k = 0; k < 2; ++k) {
    // The first call finds no "carol" and makes her; the second adds to her. Both report status 1
    // and slot 0, and neither leaves anything in the pool.
    ASSERT_EQ(Adapt_contAdaptPostSpotAccumulate(t.adapt, "ca", "carol", 40 + k, kSnrThreshold, kNnsvThreshold, &level,
                                                &w, &status, &cluster, &changed),
              0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cluster, 0);
  }
  ASSERT_EQ(t.users().size(), 1u);
  EXPECT_STREQ(t.users()[0]->name, "carol");
  EXPECT_EQ(t.users()[0]->pcaUsers->recordingCount, 2u);
  // An ID given by the caller is kept as it is instead of one from the task's counter.
  EXPECT_EQ(t.users()[0]->pcaUsers->recordingIds[1], 41);
  EXPECT_EQ(t.data().poolCount, 0);
}

TEST(AdaptContAdapt, UserNamesFollowTheDataName) {
  // The number goes after the part before the first slash, so "abc/def/x" with 12 gives
  // "abc12/def/x". Where the second part is "user", the parts change places and the number follows
  // "user". A slash is present in the result even when the data name has none.
  struct Case {
    const char* dataName;
    int32_t n;
    const char* made;
  } cases[] = {{"abc/def", 1, "abc1/def"},   {"abc/def/x", 12, "abc12/def/x"}, {"abc", 2, "abc2/"},
               {"car/user", 3, "user3/car"}, {"/user", 1, "user1/"},           {"", 4, "4/"}};
  for (const Case& c : cases) {
    char* made = caUserName(c.dataName, c.n);
    EXPECT_STREQ(made, c.made) << c.dataName;
    // The made name belongs to the caller.
    memFree(made);
  }
}

TEST(AdaptContAdapt, PoolRemovalRefusesBadIndexes) {
  CaTask t;
  // Index 0 is already out of range while the pool is empty.
  EXPECT_EQ(caPoolRemovePoint(t.adapt, &t.data(), 0), 3);
  t.params().minPoolSize = 100;
  ASSERT_EQ(t.spot(1), 0);
  ASSERT_EQ(t.spot(2), 0);
  EXPECT_EQ(caPoolRemovePoint(t.adapt, &t.data(), 2), 3);
  EXPECT_EQ(caPoolRemovePoint(t.adapt, &t.data(), -1), 3);
  EXPECT_EQ(caPoolRemovePoint(t.adapt, &t.data(), 0), 0);
  // Removing the first entry moves the later ones down, so recording 1 is now at index 0. Indexes
  // taken before a removal are no longer valid.
  EXPECT_EQ(t.data().pool[0].recordingIds[0], 1);
  EXPECT_EQ(caPoolRemovePoint(t.adapt, &t.data(), 0), 0);
  // Removing the last entry releases the list itself and leaves a null pointer.
  EXPECT_EQ(t.data().pool, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The search and the operating point

TEST(AdaptContAdapt, SearchMovesToTheOperatingPoint) {
  CaTask t;
  // The field is unsigned but its bits are read as a signed offset: 65516 counts as -20.
  t.params().initSearchOffset = static_cast<uint16_t>(-20);
  ASSERT_EQ(caUpdateSearch(t.adapt, t.task), 0);
  EXPECT_EQ(t.data().search->entryScores[0], 80);  // 100 - 20
  // Through the task parameter; the offset is clamped to int16.
  t.params().initSearchOffset = 1000;
  // Setting the parameter moves the search at once, with no separate update call. 32000 + 1000 =
  // 33000 does not fit int16 and becomes 32767.
  ASSERT_EQ(Adapt_taskSet(t.adapt, "ca", 104, 6), 0);
  EXPECT_EQ(t.data().operatingPoint, 6);
  EXPECT_EQ(t.data().search->entryScores[0], 32767);
  // A point outside the table: 7 from the update, the search stays, the set succeeds.
  ASSERT_EQ(Adapt_taskSet(t.adapt, "ca", 104, 22), 0);
  EXPECT_EQ(caUpdateSearch(t.adapt, t.task), 7);
  EXPECT_EQ(t.data().search->entryScores[0], 32767);
  EXPECT_EQ(taskUpdateSearch(t.adapt, "ca"), 7);
  // An unknown task gives the same code as a point that is not in the table.
  EXPECT_EQ(taskUpdateSearch(t.adapt, "none"), 7);
}

// ---------------------------------------------------------------------------------------------
// The decision

struct Decision {
  int rc;
  int32_t decision;
  // Copies of the library's lists, so that these can be freed before a test looks at the outcome.
  std::vector<int32_t> scores;
  std::vector<std::string> names;
};

Decision decide(const AdaptContAdaptDecide* d, int32_t threshold, int32_t snr = 0, int32_t nnsv0 = 0) {
  int16_t row[1] = {0};
  const int16_t* rows[40];
  for (auto& r : rows) r = row;
  uint16_t begins[] = {5, 10}, ends[] = {10, 20}, ids[] = {0, 1};
  const char* labels[] = {"a", "b"};
  ResultSeglist phones{};
  phones.count = 2, phones.begins = begins, phones.ends = ends, phones.ids = ids, phones.labels = labels;
  DataFlowDecoderResult result{};
  result.phone = &phones;
  // The count starts at a value no test expects, so a call that fails to set it shows in the
  // sizes.
  uint16_t count = 99;
  int32_t* scores = nullptr;
  char** names = nullptr;
  Decision out{};
  out.rc = Adapt_contAdaptPostSpotDecide(snr, nnsv0, 40, 1, rows, &result, d, threshold, &count, &scores, &names,
                                         &out.decision);
  // A list that was not returned is recorded as -1 or "?" for each entry, which no expected result
  // contains.
  for (uint16_t k = 0; k < count; ++k) {
    out.scores.push_back(scores != nullptr ? scores[k] : -1);
    out.names.push_back(names != nullptr ? names[k] : "?");
  }
  Adapt_contAdaptDecideFree(count, scores, names);
  return out;
}

// A spotter over a net with classes of its own for the name's phones labels those phones by
// them ("kw_v"): they keep their places in a PCA model of plain phones, where the spot's vector
// would otherwise hold only the phones before the name.
TEST(AdaptContAdapt, SpotPhonesOfKeywordClassesKeepTheirPhonemes) {
  std::string list;
  // A NUL before each name and one after the last give the layout of the other phoneme lists, with
  // h at index 0 and l at 4.
  for (const char* name : {"h", "eI", "v", "E", "l"}) list += std::string(1, '\0') + name;
  list += '\0';
  // A label not in the list is tried again without its prefix, so "kw_v" and "kw-v" both find v at
  // 2. "kw_r" and ".garbage" have no match either way and get the no-phoneme mark, but keep their
  // place in the alignment.
  const struct {
    std::vector<const char*> labels;
    std::vector<uint16_t> ids;
  } cases[] = {
      {{"h", "eI", "v", "E", "l"}, {0, 1, 2, 3, 4}},
      {{"h", "eI", "kw_v", "kw_E", "kw_l"}, {0, 1, 2, 3, 4}},
      {{"h", "eI", "kw-v", "kw-E", "kw-l"}, {0, 1, 2, 3, 4}},
      {{"h", "kw_eI", "kw_r", ".garbage", "l"}, {0, 1, ca::kNoPhoneme, ca::kNoPhoneme, 4}},
  };
  for (const auto& c : cases) {
    // The incoming IDs are all 0, so the expected ones can come only from the labels. Frames are
    // counted from the first phone: 3, 5, 8, 12 and 15 less 3 give 0, 2, 5, 9 and 12.
    std::vector<uint16_t> begins = {3, 5, 8, 12, 15}, ends = {4, 7, 11, 14, 18}, ids(5, 0);
    std::vector<const char*> labels = c.labels;
    ResultSeglist phones{};
    phones.count = 5, phones.begins = begins.data(), phones.ends = ends.data(), phones.ids = ids.data();
    phones.labels = labels.data(), phones.ownsLabels = 2;
    Seglist* spot = ca::phonemeAlignment(&phones, list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, true);
    ASSERT_NE(spot, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(spot->ids, spot->ids + spot->count), c.ids) << c.labels[2];
    EXPECT_EQ(std::vector<uint16_t>(spot->begins, spot->begins + spot->count), (std::vector<uint16_t>{0, 2, 5, 9, 12}));
    // The alignment returned is a new one that the caller frees.
    seglistFree(spot);
  }
}

TEST(AdaptContAdapt, DecisionWithoutUsers) {
  const CaPcaOps* previous = caPcaOpsSet(&kFakeOps);
  AdaptContAdaptDecide d{};
  // There is nobody to compare with, so the one entry is the unknown speaker, with an empty name
  // and the full score of 1024.
  Decision none = decide(&d, 512);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.decision, 2);
  EXPECT_EQ(none.scores, std::vector<int32_t>({1024}));
  EXPECT_EQ(none.names, std::vector<std::string>({""}));
  // With known users only, the unknown entry goes as well and the lists are empty, while the
  // decision remains 2.
  d.mode = ADAPT_CA_MODE_KNOWN_ONLY;
  Decision known = decide(&d, 512);
  EXPECT_EQ(known.decision, 2);
  EXPECT_TRUE(known.scores.empty());
  EXPECT_EQ(decide(nullptr, 512).decision, 2);
  uint16_t count = 0;
  // With no users, a call without rows, result or output lists still succeeds, so nothing may be
  // read from or written to them.
  EXPECT_EQ(Adapt_contAdaptPostSpotDecide(0, 0, 0, 0, nullptr, nullptr, &d, 0, &count, nullptr, nullptr, nullptr), 0);
  caPcaOpsSet(previous);
}

TEST(AdaptContAdapt, NormalisedScoresMeetAtTheThreshold) {
  // Scores are mapped in two straight pieces that meet at 512, the threshold's place. Below it,
  // 300 of 600 gives 300 * 512 / 600 = 256. Above it, 812 gives 512 + 212 * 512 / 424 = 768.
  // Results outside 0 to 1024 are cut off and flagged.
  struct Case {
    int32_t score, threshold, normalised;
    int clamped;
  } cases[] = {
      {600, 600, 512, 0},    {1024, 600, 1024, 0}, {0, 600, 0, 0},    {300, 600, 256, 0},
      {812, 600, 768, 0},    {512, 512, 512, 0},   {100, 0, 1024, 0}, {100, -5, 1024, 0},  // no threshold: accepted
      {-5400, 512, 0, 1},    {6400, 512, 1024, 1},  // a net with log outputs: clamped
      {2000, 1000, 1024, 1},
  };
  for (const Case& c : cases) {
    // Starting at -1 shows that the flag is also written when nothing was clamped.
    int clamped = -1;
    EXPECT_EQ(caNormaliseScore(c.score, c.threshold, &clamped), c.normalised) << c.score << " " << c.threshold;
    EXPECT_EQ(clamped, c.clamped) << c.score << " " << c.threshold;
  }
}

TEST(AdaptContAdapt, DecisionOrdersUsersAndLearnsGoodUnknownSpots) {
  const CaPcaOps* previous = caPcaOpsSet(&kFakeOps);
  AdaptContAdaptDecide d{};
  d.userCount = 2;
  d.users = alloc<AdaptPcaUser>(2);
  const char* names[] = {"bob", "alice"};
  for (int k = 0; k < 2; ++k) {
    // The seed is the model number the score table sees: 1 is bob and 2 is alice.
    d.users[k].seed = k + 1;
    d.users[k].recordingCount = 2;
    // The names are string literals lent to the records, so they must be taken out again before
    // the contents are freed.
    d.users[k].name = const_cast<char*>(names[k]);
  }
  d.evalThresholdCount = 1;
  d.evalThresholds = array<int16_t>({600});
  d.snrThreshold = 1000;
  d.acceptNnsv0Threshold = 200;
  // Against the evaluation threshold of 600, alice's 600 becomes 512 and bob's 300 becomes 256, so
  // alice moves to the front although bob is stored first.
  fake.score = [](int32_t model, int32_t) { return model == 2 ? 600 : 300; };  // alice at her threshold
  Decision at = decide(&d, 512);
  EXPECT_EQ(at.names, std::vector<std::string>({"alice", "bob"}));
  EXPECT_EQ(at.scores, std::vector<int32_t>({512, 256}));
  EXPECT_EQ(at.decision, 1);
  // The limit is inclusive: 512 is accepted at 512 and rejected at 513. The scores are still
  // listed after a rejection.
  Decision above = decide(&d, 513);
  EXPECT_EQ(above.decision, 0);
  EXPECT_EQ(above.scores.size(), 2u);
  // Rejected but a good spot: an unknown speaker to learn, unless only known users count.
  Decision learn = decide(&d, 513, 1000, 200);
  EXPECT_EQ(learn.decision, 1);
  EXPECT_EQ(learn.names, std::vector<std::string>({"", "alice", "bob"}));
  EXPECT_EQ(learn.scores[0], 1024);
  // One step less SNR and the spot is not good enough to learn from, so the rejection stands.
  EXPECT_EQ(decide(&d, 513, 999, 200).decision, 0);
  d.mode = ADAPT_CA_MODE_KNOWN_ONLY;
  EXPECT_EQ(decide(&d, 513, 1000, 200).decision, 0);
  // A score out of range is clamped, not an error.
  fake.score = [](int32_t, int32_t) { return 6400; };
  Decision clamped = decide(&d, 512);
  EXPECT_EQ(clamped.rc, 0);
  EXPECT_EQ(clamped.scores, std::vector<int32_t>({1024, 1024}));
  // A user without recordings is an internal error.
  d.users[1].recordingCount = 0;
  EXPECT_EQ(decide(&d, 512).rc, 3);
  // Freeing the literals would be an error, and a null name is passed over.
  for (int k = 0; k < 2; ++k) d.users[k].name = nullptr;
  ca::freeContents(ca::kDecideDef, &d);
  caPcaOpsSet(previous);
}

// ---------------------------------------------------------------------------------------------
// Stored state

TEST(AdaptContAdapt, InfoSaveAndLoadKeepTheState) {
  CaTask t;
  t.params().minPoolSize = 2;
  // With speakers 1, 2, 1, 2, 1 the third spot makes the first user and the fourth the second. The
  // fifth is alone in the pool, below the minimum of 2, and stays there: four recordings in users
  // and one pooled.
  for (int k = 0; k < 5; ++k) ASSERT_EQ(t.spot(static_cast<int16_t>(1 + k % 2)), 0);
  char* name = nullptr;
  uint32_t count = 0;
  AdaptCaUserInfo* users = nullptr;
  ASSERT_EQ(Adapt_infoContAdapt(t.adapt, "ca", &name, &count, &users), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(name, "abc/def");
  EXPECT_STREQ(users[0].name, "abc1/def");
  EXPECT_EQ(users[0].recordingCount + users[1].recordingCount, 4u);
  Adapt_infoContAdaptFree(name, count, users);

  AdaptContAdapt* saved = nullptr;
  ASSERT_EQ(Adapt_saveCADataIntoObject(t.adapt, "ca", &saved), 0);
  ASSERT_EQ(saved->poolCount, 1);
  // These spots change the task after the copy was taken, so the load has something to undo: the
  // counter goes from 5 to 7 and back to 5.
  ASSERT_EQ(t.spot(2), 0);
  ASSERT_EQ(t.spot(1), 0);
  EXPECT_EQ(t.data().recordingCounter, 7);
  ASSERT_EQ(Adapt_loadCAData(t.adapt, "ca", saved), 0) << t.adapt->lastError;
  EXPECT_EQ(t.data().recordingCounter, 5);
  EXPECT_EQ(t.data().poolCount, 1);
  // The saved record is still whole after the load and remains the caller's to free, so the task
  // works on a copy.
  EXPECT_EQ(t.data().pool[0].recordingIds[0], saved->pool[0].recordingIds[0]);
  adaptContAdaptFree(saved);

  // A missing object or output gives 6 and an unknown task 7.
  EXPECT_EQ(Adapt_infoContAdapt(nullptr, "ca", nullptr, nullptr, nullptr), 6);
  EXPECT_EQ(Adapt_saveCADataIntoObject(t.adapt, "ca", nullptr), 6);
  EXPECT_EQ(Adapt_loadCAData(t.adapt, "ca", nullptr), 6);
  EXPECT_EQ(Adapt_infoContAdapt(t.adapt, "none", nullptr, nullptr, nullptr), 7);
}

// Damaged state is refused before it replaces anything.
TEST(AdaptContAdapt, DamagedStateIsRefused) {
  CaTask t;
  t.params().minPoolSize = 100;
  ASSERT_EQ(t.spot(1), 0);
  ASSERT_EQ(t.spot(2), 0);
  AdaptContAdapt* good = nullptr;
  ASSERT_EQ(Adapt_saveCADataIntoObject(t.adapt, "ca", &good), 0);
  // Each damage, and how to undo it so that the record frees.
  int16_t* kept = nullptr;
  // Damage to a pointer or a count must be undone, since freeing follows both. Damage to plain
  // values has no undo. One kept pointer is enough, as each case works on a copy of its own.
  struct Case {
    const char* what;
    std::function<void(AdaptContAdapt&)> damage, undo;
  } cases[] = {
      {"vector count without values",
       [&](AdaptContAdapt& d) { kept = d.pool[1].vectors[0].values, d.pool[1].vectors[0].values = nullptr; },
       [&](AdaptContAdapt& d) { d.pool[1].vectors[0].values = kept; }},
      {"vector of another dimension", [](AdaptContAdapt& d) { d.pool[1].vectors[0].count = 2; },
       [](AdaptContAdapt& d) { d.pool[1].vectors[0].count = 1; }},
      {"segment ends before it begins", [](AdaptContAdapt& d) { d.pool[0].alignments[0].begins[0] = 500; }, nullptr},
      {"phone outside the phoneme list", [](AdaptContAdapt& d) { d.pool[0].alignments[0].ids[0] = 3; }, nullptr},
      {"saved audio of other recordings", [](AdaptContAdapt& d) { d.pool[0].savedAudioCount = 2; },
       [](AdaptContAdapt& d) { d.pool[0].savedAudioCount = 0; }},
      {"two names objects", [](AdaptContAdapt& d) { d.namesCount = 2; }, [](AdaptContAdapt& d) { d.namesCount = 1; }},
      {"point list missing", [&](AdaptContAdapt& d) { kept = d.pointThird, d.pointThird = nullptr; },
       [&](AdaptContAdapt& d) { d.pointThird = kept; }},
      {"name without its NUL", [](AdaptContAdapt& d) { d.name[d.nameLength - 1] = 'x'; }, nullptr},
      {"one mean vector", [](AdaptContAdapt& d) { d.pool[0].meanCount = 1; },
       [](AdaptContAdapt& d) { d.pool[0].meanCount = 0; }},
  };
  // The pool's vectors have the dimension of the task's PCA model.
  t.data().pca->meanCount = 1;
  t.data().pca->means = alloc<AdaptPcaFeatVec>(1);
  t.data().pca->means[0] = AdaptPcaFeatVec{1, array<int16_t>({0})};
  good->pca->meanCount = 1;
  good->pca->means = alloc<AdaptPcaFeatVec>(1);
  good->pca->means[0] = AdaptPcaFeatVec{1, array<int16_t>({0})};
  // The undamaged record passes, so each refusal below is due to the one change made.
  ASSERT_EQ(caDataValidate(t.adapt, t.task, good), 0) << t.adapt->lastError;
  for (const Case& c : cases) {
    AdaptContAdapt* bad = ca::clone(ca::kDataDef, good);
    ASSERT_NE(bad, nullptr);
    c.damage(*bad);
    EXPECT_EQ(Adapt_loadCAData(t.adapt, "ca", bad), 5) << c.what;
    // The task's own two pooled spots must still be there, which shows that the check comes before
    // the replacement.
    EXPECT_EQ(t.data().poolCount, 2) << c.what;
    if (c.undo) c.undo(*bad);
    adaptContAdaptFree(bad);
  }
  adaptContAdaptFree(good);
}

// Stored state cut or flipped at random loads or is refused, never crashes (ASan watches).
TEST(AdaptContAdapt, CutAndFlippedStateNeverCrashes) {
  CaTask t;
  t.params().minPoolSize = 2;
  for (int k = 0; k < 5; ++k) ASSERT_EQ(t.spot(static_cast<int16_t>(1 + k % 2)), 0);
  AdaptContAdapt* saved = nullptr;
  ASSERT_EQ(Adapt_saveCADataIntoObject(t.adapt, "ca", &saved), 0);
  const Cntr_Def* def = ca::definition(ca::kDataDef);
  uint32_t size = 0;
  // The packed size is asked for first, because packing writes into a buffer the caller provides.
  ASSERT_EQ(Cntr_PackedSize(nullptr, def, saved, &size), 0);
  std::vector<unsigned char> bytes(size);
  size_t at = 0;
  ASSERT_EQ(Cntr_Pack(nullptr, def, saved, bytes.data(), &at), 0);
  adaptContAdaptFree(saved);
  // The fixed seed repeats the same 300 damages on each run.
  std::mt19937 random(63);
  int loaded = 0;
  for (int run = 0; run < 300; ++run) {
    std::vector<unsigned char> copy = bytes;
    // Even runs cut the bytes at a random length, which may be 0. Odd runs keep the length and
    // flip up to three bits, so both the unpacking and the checks on the content are exercised.
    if (run % 2 == 0) {
      copy.resize(random() % bytes.size());
    } else {
      for (int k = 0; k < 3; ++k) copy[random() % copy.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
    }
    ptrdiff_t index = 0;
    auto* record = static_cast<AdaptContAdapt*>(Cntr_Unpack(nullptr, def, nullptr, copy.data(), copy.size(), &index));
    // Bytes that cannot be unpacked give no record, and there is nothing to load or free.
    if (record == nullptr) continue;
    if (Adapt_loadCAData(t.adapt, "ca", record) == 0) {
      ++loaded;
      // Whatever loaded must be usable.
      t.spot(1);
      AdaptContAdapt* again = nullptr;
      EXPECT_EQ(Adapt_saveCADataIntoObject(t.adapt, "ca", &again), 0);
      adaptContAdaptFree(again);
    }
    // The record stays the test's own whether or not it was loaded. Its contents go first and then
    // the struct itself.
    Cntr_Free(nullptr, def, record);
    memFree(record);
  }
  // If nothing had loaded, the steps that use a loaded state would not have run at all.
  EXPECT_GT(loaded, 0);
}

}  // namespace
