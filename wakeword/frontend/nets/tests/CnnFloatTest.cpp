// The float char net: expansion, quantisation with its regenerated tables, and the trainer's
// marks, dropout, class weights and callbacks. Agreement with torch is in nets_reference.py.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "wakeword/frontend/nets/nets_internal.h"
#include "wakeword/frontend/tests/NetTesting.h"

using namespace wwe::dnn;
using namespace wwe::dnn::testing;

namespace {

struct FreeFloat { void operator()(CnnF* n) const { cnnFFree(n); } };
using OwnedFloat = std::unique_ptr<CnnF, FreeFloat>;

// Weights are stored row by row, s1 hidden rows of s0 values followed by s2 output rows of s1.
// Sizes 3, 2, 2 give 6 + 4 = 10 weights. s0 includes the bias unit, so the matching samples have
// s0 - 1 inputs.
OwnedFloat floatNet(uint16_t s0, uint16_t s1, uint16_t s2, float value) {
  auto* net = newStruct<CnnF>();
  net->sizes[0] = s0;
  net->sizes[1] = s1;
  net->sizes[2] = s2;
  net->weightCount = uint32_t{s1} * s0 + uint32_t{s2} * s1;
  net->weights = zeroArray<float>(net->weightCount);
  for (uint32_t k = 0; k < net->weightCount; ++k) net->weights[k] = value;
  return OwnedFloat(net);
}

// A training set over owned frames.
struct Samples {
  std::vector<std::vector<int32_t>> frames;
  std::vector<const int32_t*> rows;
  std::vector<int16_t> labels;
  // Holds raw pointers into the vectors above, so a Samples object has to stay in place and must
  // not be copied.
  CnnTrainSet set{};

  Samples(uint32_t inputs, std::vector<int16_t> sampleLabels) : labels(std::move(sampleLabels)) {
    for (size_t i = 0; i < labels.size(); ++i) {
      // All inputs of a sample share one value between 1000 and 4999: sample 2 gets 1074 and
      // sample 109 wraps round to 1033.
      frames.emplace_back(inputs, static_cast<int32_t>(1000 + 37 * i % 4000));
    }
    // Collected only once all frames exist, so the pointers refer to their final storage.
    for (auto& f : frames) rows.push_back(f.data());
    set = {static_cast<int32_t>(labels.size()), rows.data(), labels.data(), nullptr};
  }
  // classWeights is allocated by the function of that name and is the only member the vectors do
  // not release.
  ~Samples() { memFree(set.classWeights); }
};

}  // namespace

// The tables do not depend on the weights, so any net will do. They are compared entry by entry
// with the device's constants.
TEST(CnnFloat, QuantisedTablesAreTheDeviceTables) {
  OwnedFloat net = floatNet(3, 2, 2, 0.1f);
  OwnedCnn cnn(cnnFToCnnC(net.get()));
  ASSERT_TRUE(cnn);
  ASSERT_EQ(cnn->tableSize, 64);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(cnn->sigmoid[i], kSigmoid[i]) << i;
    EXPECT_EQ(cnn->logSigmoid[i], kLogSigmoid[i]) << i;
  }
}

TEST(CnnFloat, RowsQuantiseToTheirLargestWeight) {
  OwnedFloat net = floatNet(3, 2, 2, 0.0f);
  float* w = net->weights;
  // Hidden row 0: all zero; hidden row 1: largest 0.25; outputs: a negative peak and a mix.
  w[3] = 0.25f, w[4] = -0.125f, w[5] = 0.25f;
  w[6] = -1.5f, w[7] = 0.75f;
  w[8] = 0.001f, w[9] = 0.0f;
  OwnedCnn cnn(cnnFToCnnC(net.get()));
  ASSERT_TRUE(cnn);
  EXPECT_EQ(cnn->scaleCount, 4);
  EXPECT_EQ(cnn->weightCount, 10u);
  // A row's scale is its largest magnitude times 512, rounded: 0.25 gives 128, 1.5 gives 768 and
  // 0.001 gives 0.512, hence 1. The all-zero row keeps scale 0.
  const std::vector<uint16_t> scales(cnn->scales, cnn->scales + 4);
  EXPECT_EQ(scales, (std::vector<uint16_t>{0, 128, 768, 1}));
  const std::vector<int8_t> weights(cnn->weights, cnn->weights + 10);
  // Each weight becomes w * 65024 / scale, where 65024 is 512 * 127, with halves rounded upwards:
  // -0.125 gives -63.5 and so -63, while 0.75 gives 63.5 and so 64. The row with 0.001 gives 65
  // and not 127, because its scale was rounded up to 1.
  EXPECT_EQ(weights, (std::vector<int8_t>{0, 0, 0, 127, -63, 127, -127, 64, 65, 0}));
}

TEST(CnnFloat, ExpansionAndQuantisationRoundTrip) {
  // Every row holds +-127, so the recomputed scale is the stored one.
  std::vector<int8_t> weights = {127, -3, 50, -127, 0, 9, 127, -127, 1, 127};
  OwnedC deep(makeC({3, 2, 2}, {0x83, 0x00, 0x01}, {700, 9, 31000, 512}, weights));
  OwnedCnn cnn(dnnCToCnnC(deep.get()));
  OwnedFloat expanded(cnnCToFloat(cnn.get()));
  ASSERT_TRUE(expanded);
  // The first scale and weight expand to 700 / 512, about 1.367.
  EXPECT_FLOAT_EQ(expanded->weights[0], 700.0f / 65024.0f * 127.0f);
  OwnedCnn back(cnnFToCnnC(expanded.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<int8_t>(back->weights, back->weights + 10), weights);
  EXPECT_EQ(std::vector<uint16_t>(back->scales, back->scales + 4),
            (std::vector<uint16_t>{700, 9, 31000, 512}));

  // Sizes 3, 2, 2 need 10 weights, so a count of 9 must be refused.
  cnn->weightCount = 9;
  EXPECT_EQ(cnnCToFloat(cnn.get()), nullptr);
  EXPECT_EQ(cnnCToFloat(nullptr), nullptr);
}

// The expected weight is (outputs - 1) * own / others, counted over the valid labels. With labels
// 0, 0, 1, 2 and four outputs, class 0 gets 3 * 2 / 2 = 3 and class 1 gets 3 * 1 / 3 = 1. A class
// with no samples, or with all of them, gets 1.
TEST(CnnFloat, ClassWeightsBalanceNegatives) {
  OwnedFloat net = floatNet(3, 2, 4, 0.0f);
  struct Case {
    std::vector<int16_t> labels;
    std::vector<float> weights;
  };
  const Case cases[] = {
      {{0, 0, 1, 2}, {3.0f * 2 / 2, 3.0f * 1 / 3, 3.0f * 1 / 3, 1.0f}},  // class 3 empty: 1
      {{1, 1, 1}, {1.0f, 1.0f, 1.0f, 1.0f}},  // one class holds every sample: no division by 0
      {{0, 9, -1, 3}, {3.0f / 1, 1.0f, 1.0f, 3.0f / 1}},  // labels outside the outputs skipped
  };
  for (const Case& c : cases) {
    Samples samples(2, c.labels);
    classWeights(&samples.set, net.get());
    ASSERT_NE(samples.set.classWeights, nullptr);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(samples.set.classWeights[k], c.weights[k]) << k;
      EXPECT_TRUE(std::isfinite(samples.set.classWeights[k]));
    }
  }
}

// Zero epochs is a valid request that returns 0 and leaves the weights untouched, whereas a null
// net or training set returns -1.
TEST(CnnFloat, ZeroEpochsTrainNothing) {
  OwnedFloat net = floatNet(4, 3, 2, 0.2f);
  Samples samples(3, {0, 1, 1});
  EXPECT_EQ(cnnFTrain(net.get(), 0, &samples.set, nullptr, 0.1f, 1.0f, 0.0f, nullptr, nullptr, 0, 1, 1), 0);
  for (uint32_t k = 0; k < net->weightCount; ++k) EXPECT_EQ(net->weights[k], 0.2f);
  EXPECT_EQ(cnnFTrain(nullptr, 1, &samples.set, nullptr, 0.1f, 1.0f, 0.0f, nullptr, nullptr, 0, 1, 1), -1);
  EXPECT_EQ(cnnFTrain(net.get(), 1, nullptr, nullptr, 0.1f, 1.0f, 0.0f, nullptr, nullptr, 0, 1, 1), -1);
}

TEST(CnnFloat, PairMarksTrainOnlyTheLabelAndItsPartner) {
  OwnedFloat net = floatNet(4, 3, 20, 0.2f);
  // The single sample has label 3. With the pair distance of 10 passed below, its partner is
  // output 13.
  Samples samples(3, {3});
  ASSERT_EQ(cnnFTrain(net.get(), 1, &samples.set, nullptr, 0.5f, 1.0f, 0.0f, nullptr, nullptr, 10, 0, 1), 1);
  // The output rows follow the 3 hidden rows of 4 weights, so they start at weight 12.
  const float* outputs = net->weights + 3 * 4;
  for (uint32_t o = 0; o < 20; ++o) {
    const bool trained = o == 3 || o == 13;
    for (uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(outputs[o * 3 + k] != 0.2f, trained) << o;
    }
  }
  // Without train-hidden the hidden rows stay.
  for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(net->weights[k], 0.2f);

  // An initial mask plays the same part without pair marks.
  OwnedFloat masked = floatNet(4, 3, 4, 0.2f);
  // Only output 1 is marked. It must train although the sample's label is 3, and the label's own
  // row must stay.
  const uint8_t mask[4] = {0, 1, 0, 0};
  cnnFTrain(masked.get(), 1, &samples.set, nullptr, 0.5f, 1.0f, 0.0f, nullptr, mask, 0, 0, 1);
  // The first weight of each output row stands for the whole row.
  for (uint32_t o = 0; o < 4; ++o) EXPECT_EQ(masked->weights[12 + o * 3] != 0.2f, o == 1) << o;
}

namespace {

struct Recorder {
  std::vector<std::pair<int, uint32_t>> calls;
  int stopAfterEpoch = -1;
  std::vector<double> keptShares;
};

// Logs each callback and, at kind 0, measures how many hidden units were computed. Returning 0
// asks the trainer to stop, which happens only at kind 2 of the chosen epoch; the default of -1
// never matches.
int record(CnnFTrainState* state, int kind, uint32_t value) {
  auto* recorder = static_cast<Recorder*>(state->user);
  recorder->calls.emplace_back(kind, value);
  if (kind == 0) {
    // Dropped hidden units sit at exactly 0.5; computed ones at sigmoid(1).
    const uint32_t s1 = state->net->model->sizes[1];
    uint32_t kept = 0;
    for (uint32_t j = 0; j < s1; ++j) kept += state->net->h[j] != 0.5f ? 1 : 0;
    recorder->keptShares.push_back(double(kept) / s1);
  }
  if (kind == 2 && int(state->epoch) == recorder->stopAfterEpoch) return 0;
  return 1;
}

}  // namespace

TEST(CnnFloat, CallbacksEverySampleBlockAndAtEpochEnds) {
  OwnedFloat net = floatNet(3, 2, 2, 0.1f);
  // 4500 samples give block calls at 0, 2000 and 4000, the last block being a partial one.
  Samples samples(2, std::vector<int16_t>(4500, 1));
  Recorder recorder;
  // The return value is the number of completed epochs here, and 0 for the run below that is
  // stopped in epoch 0.
  EXPECT_EQ(cnnFTrain(net.get(), 2, &samples.set, &recorder, 0.01f, 1.0f, 0.0f, record, nullptr, 0, 1, 1), 2);
  const std::vector<std::pair<int, uint32_t>> epoch = {{0, 0}, {0, 2000}, {0, 4000}, {1, 0}, {2, 0}};
  std::vector<std::pair<int, uint32_t>> expected = epoch;
  expected.insert(expected.end(), epoch.begin(), epoch.end());
  EXPECT_EQ(recorder.calls, expected);

  // A 0 from the first epoch's kind-2 call stops at epoch 0 with that epoch's updates kept.
  OwnedFloat stopped = floatNet(3, 2, 2, 0.1f);
  Recorder stopper;
  stopper.stopAfterEpoch = 0;
  EXPECT_EQ(cnnFTrain(stopped.get(), 5, &samples.set, &stopper, 0.01f, 1.0f, 0.0f, record, nullptr, 0, 1, 1), 0);
  EXPECT_NE(stopped->weights[0], 0.1f);
  EXPECT_EQ(stopper.calls.size(), epoch.size());
}

TEST(CnnFloat, KeepFactorIsTheShareOfHiddenUnitsComputed) {
  const struct {
    float keep;
    // A keep factor of 0 means no dropout, so all units are computed. With 2000 independent draws
    // the share at 0.5 has a standard deviation of about 0.011, so the bounds lie more than four
    // deviations away and random failures are rare.
    double low, high;
  } cases[] = {{0.0f, 1.0, 1.0}, {0.5f, 0.45, 0.55}, {0.1f, 0.07, 0.13}, {1.0f, 0.99, 1.0}};
  for (const auto& c : cases) {
    // Zero weights but a bias of 1: a computed unit is sigmoid(1), a dropped one 0.5.
    OwnedFloat net = floatNet(3, 2000, 2, 0.0f);
    // The bias weight is the last of each hidden row of 3. With the other weights at zero, the
    // activation does not depend on the inputs.
    for (uint32_t j = 0; j < 2000; ++j) net->weights[j * 3 + 2] = 1.0f;
    Samples samples(2, {0});
    Recorder recorder;
    // Hidden training is off, so the biases stay at 1 and the 0.5 test in record holds in every
    // epoch. One sample means one kind-0 call per epoch, hence three shares.
    cnnFTrain(net.get(), 3, &samples.set, &recorder, 0.0f, 1.0f, c.keep, record, nullptr, 0, 0, 1);
    ASSERT_EQ(recorder.keptShares.size(), 3u);
    for (double share : recorder.keptShares) {
      EXPECT_GE(share, c.low) << c.keep;
      EXPECT_LE(share, c.high) << c.keep;
    }
  }
}
