// The trainer's driver and worker passes on small synthetic sets: checks and their codes,
// class weights, output marks, keep-best, separators, and the worker pool with its protocol and
// thread names. The numeric passes are held to torch by train_reference.py.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/frontend/train/train_internal.h"
#include "wakeword/frontend/tests/TrainTesting.h"

namespace {

using wwe::train::testing::OwnedSet;
using wwe::train::testing::TrainJob;

struct NetDeleter {
  void operator()(DnnFC* net) const { dnnFreeF(net); }
};
using Net = std::unique_ptr<DnnFC, NetDeleter>;

Net makeNet(std::vector<uint32_t> sizes, std::vector<uint32_t> kinds, std::vector<uint32_t> bias,
            uint32_t seed = 5) {
  return Net(dnnCreateF(static_cast<uint32_t>(sizes.size()), sizes.data(), kinds.data(),
                        bias.data(), seed));
}

std::vector<float> weightsOf(const DnnFC* net) {
  return {net->weights, net->weights + net->weightCount};
}

// Gaussian clusters, one per class, in `dim` dimensions: an easy task every trainer solves.
OwnedSet clusters(uint32_t classes, uint32_t perClass, uint32_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.6f);
  OwnedSet set;
  set.dim = dim;
  for (uint32_t i = 0; i < classes * perClass; ++i) {
    const uint32_t label = i % classes;
    for (uint32_t d = 0; d < dim; ++d)
      set.values.push_back((d % classes == label ? 2.0f : 0.0f) + noise(gen));
    set.labels.push_back(static_cast<uint16_t>(label));
  }
  return set;
}

// ------------------------------------------------------------------------------------------
// Checks

TEST(Trainer, RefusesBadCallsWithTheirCodesAndLeavesTheNet) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    float rate, minRate;
    bool labels, targets;
    uint32_t outKind;
    float timeMask;
    int32_t result, code;
  } cases[] = {
      {"rate below minimum", {"CPUx1"}, 0.001f, 0.01f, true, false, 0, 0, -1, TRAIN_ERR_RATE},
      {"no device", {}, 0.1f, 0, true, false, 0, 0, -1, TRAIN_ERR_INPUT},
      {"relu output, classes only", {"CPUx1"}, 0.1f, 0, true, false, 2, 0, -1, TRAIN_ERR_INPUT},
      {"relu-clipped output, classes only", {"CPUx1"}, 0.1f, 0, true, false, 7, 0, -1, TRAIN_ERR_INPUT},
      {"softmax output, targets only", {"CPUx1"}, 0.1f, 0, false, true, 4, 0, -1, TRAIN_ERR_INPUT},
      {"sigmoid output, nothing to learn", {"CPUx1"}, 0.1f, 0, false, false, 0, 0, -1, TRAIN_ERR_INPUT},
      {"mask as wide as the window", {"CPUx1"}, 0.1f, 0, true, false, 0, 1.0f, -1, TRAIN_ERR_INPUT},
      {"device not a CPU", {"GPUx2"}, 0.1f, 0, true, false, 0, 0, 0, TRAIN_ERR_DEVICE_NAME},
      {"no thread asked for", {"CPUx0"}, 0.1f, 0, true, false, 0, 0, 0, TRAIN_ERR_FEW_THREADS},
      {"only empty device names", {""}, 0.1f, 0, true, false, 0, 0, 0, TRAIN_ERR_NO_WORKER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net = makeNet({4, 5, 3}, {3, 0, c.outKind}, {1, 1, 0});
    const std::vector<float> before = weightsOf(net.get());
    TrainJob job;
    job.train = clusters(3, 4, 3, 1);
    if (!c.labels) job.train.labels.clear();
    if (c.targets) {
      job.train.targetDim = 3;
      job.train.targets.assign(job.train.count() * 3, 0.5f);
    }
    job.devices = c.devices;
    job.learningRate = c.rate;
    job.minLearningRate = c.minRate;
    job.timeMask = c.timeMask;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.run(net.get()), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(job.code, c.code);
    EXPECT_EQ(weightsOf(net.get()), before);
    if (c.code == TRAIN_ERR_RATE || std::string(c.name).rfind("relu", 0) == 0) {
      EXPECT_EQ(out + err, "") << "refused quietly at verbosity 0";
    }
  }
}

TEST(Trainer, FirstEpochAtTheCountRunsNothing) {
  Net net = makeNet({4, 5, 3}, {3, 0, 0}, {1, 1, 0});
  const std::vector<float> before = weightsOf(net.get());
  TrainJob job;
  job.train = clusters(3, 4, 3, 1);
  job.firstEpoch = 5;
  job.epochs = 5;
  EXPECT_EQ(job.run(net.get()), 5);
  EXPECT_EQ(job.code, TRAIN_OK);
  EXPECT_EQ(weightsOf(net.get()), before);
}

TEST(Trainer, InputLayerThatDoesNotFitTheFramesIsAWorkerError) {
  for (const char* device : {"CPUx1", "CPUx3"}) {
    SCOPED_TRACE(device);
    Net net = makeNet({6, 5, 3}, {3, 0, 0}, {1, 1, 0});
    TrainJob job;
    job.train = clusters(3, 4, 3, 1);
    job.devices = {device};
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.run(net.get()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("We have an error on device"),
              std::string::npos);
    EXPECT_EQ(job.code, TRAIN_ERR_INPUT_SIZE);
  }
}

// ------------------------------------------------------------------------------------------
// Class weights

TEST(Trainer, ClassWeightsFromCounts) {
  struct Case {
    std::vector<uint32_t> counts;
    std::vector<float> weights;
  } cases[] = {
      {{10, 30, 0}, {0.6667f, 1.0f, 1e-4f}},  // 30 clamps from 6
      {{5, 5, 5, 5}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {{40, 0, 0}, {1.0f, 1e-4f, 1e-4f}},  // one class holds every sample: no division by 0
      {{1, 99}, {1.0f / 99, 1.0f}},
  };
  for (const Case& c : cases) {
    const uint32_t k = static_cast<uint32_t>(c.counts.size());
    OwnedSet set;
    set.dim = 1;
    for (uint32_t j = 0; j < k; ++j)
      for (uint32_t i = 0; i < c.counts[j]; ++i) {
        set.values.push_back(0);
        set.labels.push_back(static_cast<uint16_t>(j));
      }
    set.labels.push_back(TRAIN_SEPARATOR);  // neither labels nor separators beyond k count
    set.labels.push_back(static_cast<uint16_t>(k + 3));
    set.values.resize(set.labels.size(), 0);
    float* fromLabels = trainClassCounts(set.view(), k, 0, nullptr);
    float* fromQuotas = trainClassCounts(set.view(), k, 0, c.counts.data());
    float* unscaled = trainClassCounts(set.view(), k, 1, nullptr);
    for (uint32_t j = 0; j < k; ++j) {
      EXPECT_NEAR(fromLabels[j], c.weights[j], 1e-4) << j;
      EXPECT_NEAR(fromQuotas[j], c.weights[j], 1e-4) << j;
      EXPECT_EQ(unscaled[j], 1.0f);
    }
    memFree(fromLabels);
    memFree(fromQuotas);
    memFree(unscaled);
  }
}

// ------------------------------------------------------------------------------------------
// Output marks

// With pair marks and batch 1 a sample trains only its label's row and the partner half a net
// away; every other output row keeps its weights.
TEST(Trainer, PairMarksTrainOnlyTheLabelAndItsPartner) {
  struct Case {
    uint16_t label;
    std::vector<uint32_t> trained;
  } cases[] = {{3, {3, 13}}, {15, {15, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Net net = makeNet({5, 6, 20}, {3, 0, 0}, {1, 1, 0});
    const std::vector<float> before = weightsOf(net.get());
    TrainJob job;
    job.flags = TRAIN_CROSS_ENTROPY | TRAIN_PAIR_MARKS;
    job.train.dim = 4;
    job.train.values = {0.5f, -1.0f, 2.0f, 0.25f};
    job.train.labels = {c.label};
    job.learnLayers = {0, 1};  // the output block only
    job.learningRate = 0.5f;
    ASSERT_EQ(job.run(net.get()), 1);
    const uint32_t top = 5 * 5;  // first weight of the output block: 5 hidden rows of 5
    for (uint32_t row = 0; row < 20; ++row) {
      bool changed = false;
      for (uint32_t i = 0; i < 6; ++i)
        changed = changed || net->weights[top + row * 6 + i] != before[top + row * 6 + i];
      const bool expected = row == c.trained[0] || row == c.trained[1];
      EXPECT_EQ(changed, expected) << "row " << row;
    }
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + top, net->weights)) << "hidden block not learned";
  }
}

// Outputs whose class never occurs in the labels are neither computed nor trained.
TEST(Trainer, SeenOutputMarksLeaveAbsentClassesAlone) {
  Net net = makeNet({4, 5, 4}, {3, 0, 0}, {1, 1, 0});
  const std::vector<float> before = weightsOf(net.get());
  TrainJob job;
  job.flags = TRAIN_CROSS_ENTROPY | TRAIN_SEEN_OUTPUTS;
  job.train = clusters(2, 6, 3, 4);  // classes 0 and 1 only
  job.miniBatch = 4;
  ASSERT_EQ(job.run(net.get()), 1);
  const uint32_t top = 4 * 4;
  for (uint32_t row = 0; row < 4; ++row) {
    const bool changed = !std::equal(before.begin() + top + row * 5, before.begin() + top + row * 5 + 5,
                                     net->weights + top + row * 5);
    EXPECT_EQ(changed, row < 2) << row;
  }
}

// ------------------------------------------------------------------------------------------
// Epochs, keep-best

struct EpochLog {
  std::vector<float> rates, cvErrors, percents;
  std::vector<std::vector<float>> weights;
  const DnnFC* net = nullptr;
};

int32_t logEpoch(TrainProgress* p, int32_t kind) {
  if (kind != TRAIN_PROGRESS_EPOCH) return 1;
  auto* log = static_cast<EpochLog*>(p->user);
  log->rates.push_back(p->learningRate);
  log->cvErrors.push_back(p->crossValidationError);
  log->percents.push_back(p->percentCorrect);
  log->weights.push_back(weightsOf(log->net));
  return 1;
}

// A rate far too large makes the monitored error jump about. With keep-best a worse epoch
// leaves the net at the best weights and decays the rate; without it the net takes them.
TEST(Trainer, KeepBestHoldsTheBestWeightsAndDecaysTheRate) {
  for (int keepBest : {1, 0}) {
    SCOPED_TRACE(keepBest);
    Net net = makeNet({4, 6, 3}, {3, 0, 0}, {1, 1, 0});
    EpochLog log;
    log.net = net.get();
    TrainJob job;
    job.train = clusters(3, 10, 3, 2);
    job.cv = clusters(3, 10, 3, 3);
    job.useCv = true;
    job.learningRate = 40.0f;
    job.decay = 0.5f;
    job.epochs = 8;
    job.keepBest = keepBest;
    job.progress = logEpoch;
    job.user = &log;
    job.verbosity = 1;
    ASSERT_EQ(job.run(net.get()), 8);
    float best = 1e19f;
    float rate = 40.0f;
    int worse = 0;
    for (size_t e = 0; e < log.cvErrors.size(); ++e) {
      const bool improved = !(log.cvErrors[e] > best);
      if (improved) {
        best = log.cvErrors[e];
      } else {
        rate *= 0.5f;
        ++worse;
        if (keepBest) {
          EXPECT_EQ(log.weights[e], log.weights[e - 1]) << "epoch " << e;
        } else {
          EXPECT_NE(log.weights[e], log.weights[e - 1]) << "epoch " << e;
        }
      }
      EXPECT_FLOAT_EQ(log.rates[e], rate) << "epoch " << e;
    }
    EXPECT_GT(worse, 0) << "the rate should have overshot at least once";
  }
}

// Evaluation: a labelled sample is right when its output wins (the first of equal values) at or
// above the threshold; an "other" sample when every output stays below it.
TEST(Trainer, EvaluationCountsOtherClassAndThreshold) {
  struct Case {
    float threshold;
    uint16_t labelledAs;
    float percent;
  } cases[] = {{0.6f, 0, 75.0f}, {0.4f, 0, 25.0f}, {0.4f, 1, 0.0f}, {0.5f, 0, 25.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " " << c.labelledAs);
    Net net = makeNet({3, 3}, {3, 0}, {1, 0});
    std::fill(net->weights, net->weights + net->weightCount, 0.0f);  // every output 0.5
    EpochLog log;
    log.net = net.get();
    TrainJob job;
    job.train = clusters(3, 2, 2, 1);
    job.cv.dim = 2;
    job.cv.values.assign(8, 1.0f);
    job.cv.labels = {c.labelledAs, 3, 7, 200};  // three of the "other" class
    job.useCv = true;
    job.learnLayers = {0};
    job.classThreshold = c.threshold;
    job.progress = logEpoch;
    job.user = &log;
    ASSERT_EQ(job.run(net.get()), 1);
    ASSERT_EQ(log.rates.size(), 1u);
    EXPECT_FLOAT_EQ(log.percents.back(), c.percent);
  }
}

struct Lengths {
  std::vector<uint32_t> counts;
};
int32_t keepLength(TrainProgress* p, int32_t kind) {
  if (kind == TRAIN_PROGRESS_EPOCH) static_cast<Lengths*>(p->user)->counts.push_back(p->count);
  return 1;
}

// The epoch index holds every class's quota: a count (repeating frames when it exceeds them), a
// share of the set capped at the class's frames, or all of them; none for an empty class.
TEST(Trainer, BalanceQuotasMakeTheEpochIndex) {
  const uint32_t counts[3] = {10, 0, 7};
  const float percents[3] = {0, 20, 0};
  const float noPercents[3] = {0, 0, 0};
  const uint32_t noCounts[3] = {0, 0, 0};
  struct Case {
    const char* name;
    TrainBalance balance;
    uint32_t length;
  } cases[] = {
      // class 0: 10 of 4 frames; class 1: 15 * 20% = 3 of 6; class 2: no frames; other: all 3
      {"counts and shares", {counts, percents, 0, 0}, 10 + 3 + 0 + 3},
      {"other by count", {noCounts, noPercents, 5, 0}, 4 + 6 + 5},
      {"other by share", {noCounts, noPercents, 0, 40}, 4 + 6 + 3},
      {"nothing said: all frames", {nullptr, nullptr, 0, 0}, 4 + 6 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net = makeNet({3, 4, 3}, {3, 0, 0}, {1, 1, 0});
    TrainJob job;
    job.train.dim = 2;
    job.train.labels = {0, 1, 0, 1, 1, TRAIN_SEPARATOR, 5, 1, 0, 4, 1, TRAIN_SEPARATOR, 0, 1, 9};
    job.train.values.assign(job.train.labels.size() * 2, 0.25f);
    job.balance = &c.balance;
    Lengths lengths;
    job.progress = keepLength;
    job.user = &lengths;
    job.epochs = 2;
    ASSERT_EQ(job.run(net.get()), 2);
    EXPECT_EQ(lengths.counts, (std::vector<uint32_t>{c.length, c.length}));
  }
}

// The rate search tries rates on a share of the set and trains with the best; method 1 halves
// from the start while it improves, method 2 tries a range of nine.
TEST(Trainer, RateSearchPicksARateAndTrains) {
  for (int32_t method : {1, 2}) {
    SCOPED_TRACE(method);
    Net net = makeNet({4, 6, 3}, {3, 0, 0}, {1, 1, 0});
    EpochLog log;
    log.net = net.get();
    TrainJob job;
    job.train = clusters(3, 20, 3, 6);
    job.rateSearch = method;
    job.learningRate = 0.05f;
    job.epochs = 2;
    job.verbosity = 1;
    job.progress = logEpoch;
    job.user = &log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(job.run(net.get()), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Using a learning rate of"), std::string::npos) << out;
    ASSERT_EQ(log.rates.size(), 2u);
    bool inRange = false;
    for (float f : {16.f, 8.f, 4.f, 2.f, 1.f, 0.5f, 0.25f, 0.125f, 0.0625f})
      inRange = inRange || std::fabs(log.rates[0] - 0.05f * f) < 1e-6f;
    EXPECT_TRUE(inRange) << log.rates[0];
  }
}

// ------------------------------------------------------------------------------------------
// Separators and the context window

FcontextDef* contextDef(int32_t dim, int32_t left, int32_t right) {
  auto* def = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
  *def = FcontextDef{dim, left, right, dim * (left + right + 1), 0, nullptr};
  return def;
}

// A set of nothing but separators has no sample: the passes end instead of searching for speech
// forever, and the net is left alone.
TEST(Trainer, SetOfSeparatorsOnlyEnds) {
  for (bool withContext : {true, false}) {
    SCOPED_TRACE(withContext);
    FcontextDef* def = contextDef(3, 2, 1);
    Net net = makeNet({withContext ? 13u : 4u, 5, 3}, {3, 0, 0}, {1, 1, 0});
    const std::vector<float> before = weightsOf(net.get());
    TrainJob job;
    job.train.dim = 3;
    job.train.values.assign(5 * 3, 1.0f);
    job.train.labels.assign(5, TRAIN_SEPARATOR);
    job.context = withContext ? def : nullptr;
    job.timeMask = 0.5f;
    job.freqMask = 0.5f;
    EXPECT_EQ(job.run(net.get()), 1);
    EXPECT_EQ(job.code, TRAIN_OK);
    EXPECT_EQ(weightsOf(net.get()), before);
    fcontextFreeC(def);
  }
}

// Training with a context window, separators between utterances and both masks on, on one and
// on three threads: the masks stay inside the window and the frame (ASan watches), and the
// net learns the task.
TEST(Trainer, ContextWindowWithSeparatorsAndMasksLearns) {
  for (const char* device : {"CPUx1", "CPUx3"}) {
    SCOPED_TRACE(device);
    FcontextDef* def = contextDef(4, 2, 2);
    Net net = makeNet({21, 16, 3}, {3, 0, 0}, {1, 1, 0});
    TrainJob job;
    job.train = clusters(3, 60, 4, 8);
    // Utterances of 7 frames.
    for (size_t i = 7; i < job.train.labels.size(); i += 8) job.train.labels[i] = TRAIN_SEPARATOR;
    job.cv = clusters(3, 20, 4, 9);
    job.useCv = true;
    job.context = def;
    job.timeMask = 0.3f;
    job.freqMask = 0.5f;
    job.dropout = 0.05f;
    job.miniBatch = 8;
    job.epochs = 12;
    job.learningRate = 0.05f;
    job.devices = {device};
    EpochLog log;
    log.net = net.get();
    job.progress = logEpoch;
    job.user = &log;
    ASSERT_EQ(job.run(net.get()), 12);
    EXPECT_EQ(job.code, TRAIN_OK);
    ASSERT_FALSE(log.cvErrors.empty());
    EXPECT_LT(log.cvErrors.back(), log.cvErrors.front());
    fcontextFreeC(def);
  }
}

// The frequency mask's shortcut (one band out and back) is the transform round trip with the
// band zeroed, also for a band that reaches past the frame and one longer than the stack space.
TEST(Trainer, FrequencyMaskShortcutIsTheRoundTripWithTheBandZeroed) {
  struct Case { uint32_t n, c, w; };
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  for (const Case& k : {Case{40, 0, 8}, Case{40, 17, 5}, Case{40, 36, 9}, Case{7, 3, 1},
                        Case{300, 10, 280}}) {
    SCOPED_TRACE(testing::Message() << "n=" << k.n << " c=" << k.c << " w=" << k.w);
    std::vector<float> x(k.n), coefficients(k.n), expected(k.n), got(k.n);
    for (float& v : x) v = normal(random);
    dct3Float(x.data(), coefficients.data(), k.n);
    for (uint32_t i = k.c; i < std::min(k.n, k.c + k.w); ++i) coefficients[i] = 0.0f;
    dct2Float(coefficients.data(), expected.data(), k.n);
    wwe::train::removeCosineBand(x.data(), got.data(), k.n, k.c, k.w);
    for (uint32_t i = 0; i < k.n; ++i) EXPECT_NEAR(got[i], expected[i], 1e-4f) << i;
  }
}

// Q12 frames train exactly like the same values in float, with and without a context window
// (masks off: the int16 path rounds its transforms to Q12).
TEST(Trainer, Q12FramesTrainLikeFloatFrames) {
  for (bool withContext : {false, true}) {
    SCOPED_TRACE(withContext);
    FcontextDef* def = contextDef(3, 1, 1);
    OwnedSet set = clusters(3, 10, 3, 12);
    for (float& v : set.values) v = std::round(v * 4096.0f) / 4096.0f;
    std::vector<int16_t> q12;
    for (float v : set.values) q12.push_back(static_cast<int16_t>(std::lround(v * 4096.0f)));
    std::vector<int16_t*> rows;
    for (uint32_t i = 0; i < set.count(); ++i) rows.push_back(q12.data() + i * 3);
    std::vector<float> trained[2];
    for (int form = 0; form < 2; ++form) {
      Net net = makeNet({withContext ? 10u : 4u, 6, 3}, {3, 0, 0}, {1, 1, 0});
      TrainJob job;
      job.train = set;
      job.context = withContext ? def : nullptr;
      job.miniBatch = 4;
      job.epochs = 2;
      std::vector<const char*> names{"CPUx1"};
      TrainData data = *job.train.view();
      if (form == 1) {
        data.frames = nullptr;
        data.framesS16 = rows.data();
      }
      ASSERT_EQ(dnnTrainM(net.get(), TRAIN_CROSS_ENTROPY, 0, 2, 0.1f, 1, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0,
                          0, 0, nullptr, 4, 4, 0, 0, 0, &data, nullptr, nullptr, nullptr, nullptr,
                          nullptr, job.context, names.data(), 1, 0, nullptr, &job.code, nullptr),
                2);
      trained[form] = weightsOf(net.get());
    }
    EXPECT_EQ(trained[0], trained[1]);
    fcontextFreeC(def);
  }
}

// ------------------------------------------------------------------------------------------
// Threads

// The best epoch's accuracy. In moving averaging a worker's publish replaces the shared
// weights and statistics: on starved cores a worker that trained a few batches of a pass may
// publish or finish last, and with batch normalisation that pass's model then scores 10 to 35
// points less (one run in twenty with 14 runs on 6 cores, one in four hundred with fewer); the
// next pass starts from it and recovers. A mix-up that breaks training shows in every epoch.
struct Accuracy {
  float best = 0;
};
int32_t keepBestPercent(TrainProgress* p, int32_t kind) {
  auto* accuracy = static_cast<Accuracy*>(p->user);
  if (kind == TRAIN_PROGRESS_EPOCH) accuracy->best = std::max(accuracy->best, p->percentCorrect);
  return 1;
}

float accuracyWith(const char* device, int32_t globalAverage, int32_t batchNorm) {
  Net net = makeNet({9, 24, 4}, {3, 2, 4}, {1, 1, 0}, 11);
  TrainJob job;
  job.train = clusters(4, 300, 8, 21);
  job.cv = clusters(4, 100, 8, 22);
  job.useCv = true;
  job.miniBatch = 16;
  job.averageCount = 4;
  job.globalAverage = globalAverage;
  job.batchNorm = batchNorm;
  job.epochs = 6;
  job.learningRate = 0.01f;
  job.momentum = 0.5f;
  job.devices = {device};
  Accuracy accuracy;
  job.progress = keepBestPercent;
  job.user = &accuracy;
  EXPECT_EQ(job.run(net.get()), 6);
  EXPECT_EQ(job.code, TRAIN_OK);
  return accuracy.best;
}

TEST(TrainerThreads, FourThreadsReachTheAccuracyOfOne) {
  const float one = accuracyWith("CPUx1", 0, 0);
  EXPECT_GT(one, 90.0f);
  struct Case {
    int32_t global, batchNorm;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "global " << c.global << " batch norm " << c.batchNorm);
    const float four = accuracyWith("CPUx4", c.global, c.batchNorm);
    if (c.batchNorm == 0) {
      EXPECT_GE(four, one - 1.0f);
    } else {
      EXPECT_GT(four, 90.0f);
    }
  }
}

// The raw weights behind folded ones: each hidden unit's row (bias weight last) without the
// normalisation folded into it.
std::vector<float> unfolded(std::vector<float> w, const std::vector<uint32_t>& sizes,
                            const std::vector<float>& mean, const std::vector<float>& variance,
                            const std::vector<float>& shift, const std::vector<float>& scale) {
  size_t offset = 0;
  uint32_t slot = 0;
  for (size_t l = 1; l < sizes.size(); ++l) {
    const uint32_t C = sizes[l - 1], R = l + 1 < sizes.size() ? sizes[l] - 1 : sizes[l];
    slot += sizes[l - 1];
    for (uint32_t u = 0; l + 1 < sizes.size() && u < R; ++u) {
      const float r = std::sqrt(variance[slot + u] + 1e-8f), g = scale[slot + u];
      float* row = w.data() + offset + size_t{u} * C;
      for (uint32_t i = 0; i + 1 < C; ++i) row[i] = r * row[i] / g;
      row[C - 1] = r * (row[C - 1] - shift[slot + u]) / g + mean[slot + u];
    }
    offset += size_t{R} * C;
  }
  return w;
}

// With a learning rate of 0 no pass may change the raw weights, whatever the workers' order:
// a worker that blends with the shared buffer or starts after another published must find it
// in the form of its own copy. The state's statistics are far from 0 and 1, so that folded and
// raw weights differ by a factor of 4.
TEST(TrainerThreads, BatchNormKeepsOneWeightFormAcrossWorkers) {
  const std::vector<uint32_t> sizes{9, 13, 4};
  struct Case {
    const char* device;
    int32_t global;
    uint32_t averageCount;
  } cases[] = {{"CPUx1", 0, 4}, {"CPUx4", 0, 1000}, {"CPUx4", 0, 1}, {"CPUx4", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << " global " << c.global << " every "
                                    << c.averageCount);
    Net net = makeNet(sizes, {3, 2, 4}, {1, 1, 0}, 9);
    const uint32_t bnCount = sizes[0] + sizes[1];
    std::vector<float> weights = weightsOf(net.get()), mean(bnCount, 0.5f), variance(bnCount, 4.0f),
                       shift(bnCount, 0.25f), scale(bnCount, 0.5f);
    const std::vector<float> raw = unfolded(weights, sizes, mean, variance, shift, scale);
    TrainState state{0, bnCount, weights.data(), nullptr, nullptr, nullptr,
                     scale.data(), shift.data(), mean.data(), variance.data()};
    TrainJob job;
    job.train = clusters(4, 60, 8, 3);
    job.devices = {c.device};
    job.learningRate = 0;
    job.miniBatch = 8;
    job.batchNorm = 1;
    job.globalAverage = c.global;
    job.averageCount = c.averageCount;
    job.epochs = 2;
    job.state = &state;
    ASSERT_EQ(job.run(net.get()), 2);
    ASSERT_EQ(job.code, TRAIN_OK);
    const std::vector<float> after = unfolded(weights, sizes, mean, variance, shift, scale);
    for (size_t k = 0; k < raw.size(); ++k)
      ASSERT_NEAR(after[k], raw[k], 1e-4f * (1.0f + std::fabs(raw[k]))) << "weight " << k;
  }
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

struct NameWatch {
  std::vector<std::string> seen;
};

// At the end of an epoch the driver holds the workers in their idle wait: each names itself by
// the state it saw, what it awaits and its site.
int32_t watchNames(TrainProgress* p, int32_t kind) {
  if (kind != TRAIN_PROGRESS_EPOCH) return 1;
  auto* watch = static_cast<NameWatch*>(p->user);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::vector<std::string> names = threadNames();
    const auto idle = std::count(names.begin(), names.end(), std::string("W3:-1:102"));
    if (idle == 4 || std::chrono::steady_clock::now() > deadline) {
      watch->seen = names;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(TrainerThreads, WorkersNameThemselvesByTheirProtocolState) {
  Net net = makeNet({4, 6, 3}, {3, 0, 0}, {1, 1, 0});
  TrainJob job;
  job.train = clusters(3, 20, 3, 5);
  job.devices = {"CPUx4"};
  NameWatch watch;
  job.progress = watchNames;
  job.user = &watch;
  ASSERT_EQ(job.run(net.get()), 1);
  EXPECT_EQ(std::count(watch.seen.begin(), watch.seen.end(), std::string("W3:-1:102")), 4);
  // All joined: no worker name is left.
  for (const std::string& name : threadNames()) EXPECT_NE(name.substr(0, 1), "W") << name;
}

TEST(TrainerThreads, SingleBatchEndsEveryPassWithoutWedging) {
  Net net = makeNet({4, 6, 3}, {3, 0, 0}, {1, 1, 0});
  const std::vector<float> before = weightsOf(net.get());
  TrainJob job;
  job.train = clusters(3, 40, 3, 5);
  job.devices = {"CPUx2"};
  job.miniBatch = 4;
  const int32_t single = 1;
  std::vector<const char*> names{"CPUx2"};
  const int32_t result = dnnTrainM(net.get(), TRAIN_CROSS_ENTROPY, 0, 2, 0.1f, 1, 0, 0, 0, 0, 0, 0,
                                   0.5f, 0, 0, 0, 0, nullptr, 4, 4, 0, 0, 0, job.train.view(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   names.data(), 1, 0, &single, &job.code, nullptr);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(job.code, TRAIN_OK);
  EXPECT_NE(weightsOf(net.get()), before);
}

}  // namespace
