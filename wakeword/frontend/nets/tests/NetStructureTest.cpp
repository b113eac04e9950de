// Structure operations on deep nets and char nets: the worked shapes, the identities that
// must hold (duplicate then lower, prune to the same names) and the refusals. The joined
// nets' outputs and the correlations are held to numpy in nets_reference.py.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwe::dnn;
using namespace wwe::dnn::testing;

namespace {

// Checks net reshaping on small int8 models whose weights count upward, so an expected value can
// be traced back to its index in the source array. A test builds a model, wraps it in a net handle
// or converts it to a char net, runs an operation and compares the resulting sizes, scales and
// weights; weightsOf, scalesOf and sizesOf copy these out of deep nets. Models are declared before
// the handles made from them, so the handles are released first. Results go straight into owning
// pointers, and refusals are checked as null or by return code.
struct FreeNames { void operator()(Names* n) const { namesFree(n); } };
using OwnedNames = std::unique_ptr<Names, FreeNames>;

// Wraps at 120 so the values stay within int8_t: from start 50, the 70th value is 119 and the 71st
// is 0.
std::vector<int8_t> counting(size_t n, int start = 1) {
  std::vector<int8_t> values(n);
  for (size_t k = 0; k < n; ++k) values[k] = static_cast<int8_t>((start + int(k)) % 120);
  return values;
}

// sizes 4 (input with bias), 3 (hidden with bias), outputs: 2 trailing values after the matrix.
OwnedC threeLayer(uint16_t outputs, int start = 1) {
  // The hidden bias unit has no incoming weights, so the hidden block is 2 rows of 4, followed by
  // one row of 3 per output. Output j therefore starts at 8 + 3j, and the two trailing values
  // follow the last row; with 5 outputs they sit at 23 and 24. Scales follow the same order: two
  // for the hidden rows, then one per output.
  const size_t matrix = 2 * 4 + size_t{outputs} * 3;
  std::vector<uint16_t> scales(2 + outputs);
  std::iota(scales.begin(), scales.end(), uint16_t(100 + start));
  return OwnedC(makeC({4, 3, outputs}, {0x83, 0x80, 0x00}, scales, counting(matrix + 2, start)));
}

// Reads the model as int8, so a net in another form has to go through dnnConvert first.
std::vector<int8_t> weightsOf(DnnNet* net) {
  auto* model = static_cast<DnnCC*>(dnnGetC(net, 0));
  return std::vector<int8_t>(model->weights, model->weights + model->weightCount);
}

std::vector<uint16_t> scalesOf(DnnNet* net) {
  auto* model = static_cast<DnnCC*>(dnnGetC(net, 0));
  return std::vector<uint16_t>(model->scales, model->scales + model->scaleCount);
}

std::vector<uint16_t> sizesOf(DnnNet* net) {
  const uint16_t* sizes = nullptr;
  const uint32_t n = dnnGetLayerSizes(net, &sizes);
  return std::vector<uint16_t>(sizes, sizes + n);
}

}  // namespace

TEST(NetStructure, DuplicateThenLowerIsTheIdentityInEveryForm) {
  OwnedC model = threeLayer(5);
  OwnedNet c(dnnInitC(model.get()));
  for (int kind : {DNN_KIND_C, DNN_KIND_F, DNN_KIND_S}) {
    OwnedNet net(dnnConvert(c.get(), kind));
    ASSERT_TRUE(net) << kind;
    OwnedNet doubled(dnnDupClasses(net.get()));
    ASSERT_TRUE(doubled);
    EXPECT_EQ(dnnNumOutputs(doubled.get()), 10u);
    OwnedNet back(dnnLowerClasses(doubled.get()));
    ASSERT_TRUE(back);
    OwnedNet asInt8(dnnConvert(back.get(), DNN_KIND_C));
    // The reference takes the same conversion path as the result, so any rounding from changing
    // form appears on both sides and a difference can only come from duplicating or lowering.
    OwnedNet original(dnnConvert(net.get(), DNN_KIND_C));
    EXPECT_EQ(weightsOf(asInt8.get()), weightsOf(original.get())) << kind;
    EXPECT_EQ(scalesOf(asInt8.get()), scalesOf(original.get())) << kind;
    EXPECT_EQ(sizesOf(asInt8.get()), sizesOf(original.get())) << kind;
  }
  // Output 5 + j repeats output j, trailing values after the copies.
  OwnedNet doubled(dnnDupClasses(c.get()));
  const auto w = weightsOf(doubled.get());
  // Two hidden rows of 4, ten output rows of 3, and the two trailing values, which are not
  // doubled.
  ASSERT_EQ(w.size(), 8u + 30u + 2u);
  for (size_t j = 0; j < 5; ++j) {
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(w[8 + (5 + j) * 3 + k], w[8 + j * 3 + k]);
  }
  EXPECT_EQ(w[38], model->weights[23]);
  EXPECT_EQ(w[39], model->weights[24]);
  // Scale 11 belongs to the copy of output 4: two hidden scales, five original outputs, then
  // offset 4. Its source is scale 6.
  EXPECT_EQ(scalesOf(doubled.get())[2 + 5 + 4], model->scales[2 + 4]);
}

TEST(NetStructure, LoweringAnOddCountKeepsTheFirstHalf) {
  OwnedC model = threeLayer(7);  // 2c + 1 with c = 3
  OwnedNet net(dnnInitC(model.get()));
  OwnedNet lowered(dnnLowerClasses(net.get()));
  ASSERT_TRUE(lowered);
  EXPECT_EQ(sizesOf(lowered.get()), (std::vector<uint16_t>{4, 3, 3}));
  // Seven outputs halve to 3, so the 8 hidden weights and 3 rows of 3 remain. The trailing values
  // move up from behind all seven rows, at 8 + 21 and 8 + 22, to directly behind the kept ones.
  std::vector<int8_t> expected(model->weights, model->weights + 8 + 9);
  expected.push_back(model->weights[8 + 21]);
  expected.push_back(model->weights[8 + 22]);
  EXPECT_EQ(weightsOf(lowered.get()), expected);
  EXPECT_EQ(scalesOf(lowered.get()), (std::vector<uint16_t>(model->scales, model->scales + 5)));
}

TEST(NetStructure, CompatibilityFindsTheFirstDifferingLayer) {
  OwnedC a = threeLayer(4);
  OwnedC same = threeLayer(4);
  OwnedC otherOutputs = threeLayer(4);
  // Index 10 is the bias weight of output 0, so the hidden layer still matches.
  otherOutputs->weights[8 + 2] += 1;
  OwnedC otherHidden = threeLayer(4);
  otherHidden->scales[0] += 1;
  OwnedC wider = threeLayer(4);
  wider->sizes[0] = 5;  // another input size
  OwnedNet na(dnnInitC(a.get()));
  const struct {
    DnnCC* b;
    int result;
    uint32_t mask;
  } cases[] = {{same.get(), 0, 2}, {otherOutputs.get(), 0, 2}, {otherHidden.get(), 0, 1}};
  for (const auto& c : cases) {
    OwnedNet nb(dnnInitC(c.b));
    // 99 is none of the expected masks, so a call that left the mask unwritten would fail the
    // check.
    uint32_t mask = 99;
    EXPECT_EQ(dnnCompatible(na.get(), nb.get(), &mask), c.result);
    EXPECT_EQ(mask, c.mask);
  }
  uint32_t mask = 99;
  // Two missing nets are an error, while one missing net is accepted with mask 0.
  EXPECT_EQ(dnnCompatible(nullptr, nullptr, &mask), -1);
  EXPECT_EQ(dnnCompatible(na.get(), nullptr, &mask), 0);
  EXPECT_EQ(mask, 0u);
  OwnedNet asFloat(dnnConvert(na.get(), DNN_KIND_F));
  EXPECT_EQ(dnnCompatible(na.get(), asFloat.get(), &mask), -1);

  OwnedNet aligned(dnnConvert(na.get(), DNN_KIND_ALIGNED_C));
  ASSERT_TRUE(aligned);
  ::testing::internal::CaptureStderr();
  // The two refused calls each print the message once, which is why the captured text holds it
  // twice.
  EXPECT_EQ(dnnCompatible(aligned.get(), na.get(), &mask), -1);
  EXPECT_EQ(dnnLowerClasses(aligned.get()), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Operation on NNAM_S08_ALIGNED net type is not supported.\n"
            "Operation on NNAM_S08_ALIGNED net type is not supported.\n");
}

TEST(NetStructure, ConcatenationWithASharedInputIsBlockDiagonal) {
  // There is no bias unit here, so the hidden block is 8 rows of 11 (88 values) and the output
  // block 5 rows of 8.
  std::vector<int8_t> wa = counting(8 * 11 + 5 * 8, 1), wb = counting(8 * 11 + 5 * 8, 50);
  OwnedC a(makeC({11, 8, 5}, {0x83, 0x00, 0x00}, std::vector<uint16_t>(13, 300), wa));
  OwnedC b(makeC({11, 8, 5}, {0x83, 0x00, 0x00}, std::vector<uint16_t>(13, 400), wb));
  OwnedNet na(dnnInitC(a.get())), nb(dnnInitC(b.get()));
  OwnedNet joined(dnnConcat(na.get(), nb.get(), 1));
  ASSERT_TRUE(joined);
  EXPECT_EQ(sizesOf(joined.get()), (std::vector<uint16_t>{11, 16, 10}));
  const auto w = weightsOf(joined.get());
  ASSERT_EQ(w.size(), 16u * 11 + 10u * 16);
  const int8_t* outputBlock = w.data() + 16 * 11;
  for (size_t r = 0; r < 10; ++r) {
    for (size_t k = 0; k < 16; ++k) {
      // Outputs 0 to 4 may read only hidden units 0 to 7, and outputs 5 to 9 only units 8 to 15;
      // every other weight must be 0. For r = 6, k = 10 the expected value is wb[88 + 8 + 2].
      const bool own = (r < 5) == (k < 8);
      const int8_t expected = !own ? 0 : (r < 5 ? wa[88 + r * 8 + k] : wb[88 + (r - 5) * 8 + k - 8]);
      EXPECT_EQ(outputBlock[r * 16 + k], expected) << r << "," << k;
    }
  }
  const auto scales = scalesOf(joined.get());
  EXPECT_EQ(scales.size(), 26u);
  // Scales run hidden A (0 to 7), hidden B (8 to 15), outputs A, outputs B, so 7 and 8 straddle
  // the seam between the nets and 25 is the last output of B.
  EXPECT_EQ(scales[7], 300);
  EXPECT_EQ(scales[8], 400);
  EXPECT_EQ(scales[25], 400);

  // Refusals: other forms, a shared output layer, and a missing net (a copy of the other).
  OwnedNet asFloat(dnnConvert(nb.get(), DNN_KIND_F));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(dnnConcat(na.get(), asFloat.get(), 1), nullptr);
  EXPECT_EQ(dnnConcat(na.get(), nb.get(), 4), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error: The dnn's being concatenated do not have the same type.\n"
            "Error: sharing too many layers\n");
  OwnedNet copy(dnnConcat(nullptr, nb.get(), 1));
  ASSERT_TRUE(copy);
  EXPECT_EQ(weightsOf(copy.get()), wb);
}

TEST(NetStructure, ZeroedFeaturesOnlyOnOwnedModels) {
  OwnedC model = threeLayer(2);
  OwnedNet borrowed(dnnInitC(model.get()));
  // One entry per real input; the fourth input is the bias and has no entry.
  const uint8_t mask[3] = {1, 0, 1};
  EXPECT_EQ(dnnZeroFeat(borrowed.get(), mask), -1);
  // The refused call must leave the caller's model untouched; counting from 1 puts a 2 at index 1.
  EXPECT_EQ(model->weights[1], 2);
  OwnedNet owned(dnnClone(borrowed.get()));
  ASSERT_EQ(dnnZeroFeat(owned.get(), mask), 0);
  const auto w = weightsOf(owned.get());
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(w[r * 4 + 0], model->weights[r * 4 + 0]);
    EXPECT_EQ(w[r * 4 + 1], 0);
    EXPECT_EQ(w[r * 4 + 3], model->weights[r * 4 + 3]);  // the bias weight stays
  }
  // Index 9 is the second weight of output 0, in the column the mask clears for the hidden rows,
  // so it would become 0 if zeroing ran on into the output block.
  EXPECT_EQ(w[9], model->weights[9]);  // the output block stays
}

TEST(NetStructure, PruningFollowsTheStateNames) {
  using wwsearch::testing::buildNames;
  using wwsearch::testing::phoneInventory;
  OwnedNames full(buildNames(phoneInventory({"aa", "bb", "cc", "dd"})));
  ASSERT_TRUE(full);
  const uint16_t states = full->stateCount;
  OwnedC model = threeLayer(states);
  OwnedNet net(dnnInitC(model.get()));

  DnnNet* out = nullptr;
  ASSERT_EQ(dnnPrune(net.get(), full.get(), full.get(), &out), 0);
  // A successful prune hands a new net to the caller, so out is taken over at once, before the
  // variable is reused for the next call.
  OwnedNet same(out);
  EXPECT_EQ(weightsOf(same.get()), weightsOf(net.get()));
  EXPECT_EQ(scalesOf(same.get()), scalesOf(net.get()));
  EXPECT_EQ(sizesOf(same.get()), sizesOf(net.get()));

  // A subset in another order, so a prune that kept rows by position instead of by state name
  // would fail.
  OwnedNames smaller(buildNames(phoneInventory({"cc", "aa"})));
  ASSERT_EQ(dnnPrune(net.get(), full.get(), smaller.get(), &out), 0);
  OwnedNet pruned(out);
  ASSERT_EQ(dnnNumOutputs(pruned.get()), smaller->stateCount);
  const auto w = weightsOf(pruned.get());
  const auto s = scalesOf(pruned.get());
  for (uint16_t j = 0; j < smaller->stateCount; ++j) {
    // Row j of the pruned net must be row k of the source, where k is the index of the same state
    // name in the full names.
    const uint16_t k = namesIndexOf(full.get(), namesStateName(smaller.get(), j));
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(w[8 + j * 3 + c], model->weights[8 + k * 3 + c]);
    EXPECT_EQ(s[2 + j], model->scales[2 + k]);
  }

  OwnedNames stranger(buildNames(phoneInventory({"zz"})));
  // The codes tell the refusals apart: 3 for target states that the source names lack, 2 for
  // source names whose state count does not fit the net's outputs, 1 for missing names.
  EXPECT_EQ(dnnPrune(net.get(), full.get(), stranger.get(), &out), 3);
  EXPECT_EQ(dnnPrune(net.get(), smaller.get(), full.get(), &out), 2);
  EXPECT_EQ(dnnPrune(net.get(), full.get(), nullptr, &out), 1);
  // Before these calls out still held the address of the net that pruned now owns, so the null
  // shows that refusal clears it.
  EXPECT_EQ(out, nullptr);

  // A net scoring only the real states keeps the real states of the smaller names.
  OwnedC realModel = threeLayer(full->realStateCount);
  OwnedNet realNet(dnnInitC(realModel.get()));
  ASSERT_EQ(dnnPrune(realNet.get(), full.get(), smaller.get(), &out), 0);
  OwnedNet realPruned(out);
  ASSERT_EQ(dnnNumOutputs(realPruned.get()), smaller->realStateCount);
  const auto rw = weightsOf(realPruned.get());
  for (uint16_t j = 0; j < smaller->realStateCount; ++j) {
    // The index in the full names is used directly as the row of a net that scores real states
    // only, which relies on real states being numbered first.
    const uint16_t k = namesIndexOf(full.get(), namesStateName(smaller.get(), j));
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(rw[8 + j * 3 + c], realModel->weights[8 + k * 3 + c]);
  }
}

TEST(CharNetStructure, ClassesDuplicateLowerAndJoin) {
  OwnedC deepA(makeC({3, 2, 3}, {0x83, 0x00, 0x01}, {10, 20, 30, 40, 50}, counting(12, 1)));
  OwnedC deepB(makeC({3, 2, 2}, {0x83, 0x00, 0x01}, {11, 21, 31, 41}, counting(10, 60)));
  OwnedCnn a(dnnCToCnnC(deepA.get())), b(dnnCToCnnC(deepB.get()));

  OwnedCnn doubled(cnnCDupClasses(a.get()));
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->sizes[2], 6);
  EXPECT_EQ(doubled->scaleCount, 8);
  // Two hidden units with 3 inputs each, plus 6 outputs reading 2 hidden units each: 18 weights.
  // Lowering three outputs below leaves 1, and 2 x (3 + 1) = 8.
  EXPECT_EQ(doubled->weightCount, 2u * (3 + 6));
  OwnedCnn back(cnnCLowerClasses(doubled.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<int8_t>(back->weights, back->weights + 12), counting(12, 1));
  EXPECT_EQ(std::vector<uint16_t>(back->scales, back->scales + 5),
            (std::vector<uint16_t>{10, 20, 30, 40, 50}));
  OwnedCnn lowered(cnnCLowerClasses(a.get()));  // 3 outputs keep 1
  EXPECT_EQ(lowered->sizes[2], 1);
  EXPECT_EQ(lowered->weightCount, 2u * (3 + 1));

  // Side by side: hidden rows A then B, each output reads only its own hidden units.
  OwnedCnn joined(concatCnnC(a.get(), b.get(), 2));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->sizes[1], 4);
  EXPECT_EQ(joined->sizes[2], 5);
  const std::vector<int8_t> w(joined->weights, joined->weights + joined->weightCount);
  ASSERT_EQ(w.size(), 4u * 3 + 5u * 4);
  const std::vector<int8_t> outputs(w.begin() + 12, w.end());
  // A's output weights 7 to 12 fill columns 0 and 1, and B's 66 to 69 fill columns 2 and 3. The
  // zeros keep each net's outputs away from the other's hidden units.
  EXPECT_EQ(outputs, (std::vector<int8_t>{7, 8, 0, 0, 9, 10, 0, 0, 11, 12, 0, 0, 0, 0, 66, 67, 0, 0, 68, 69}));
  EXPECT_EQ(std::vector<uint16_t>(joined->scales, joined->scales + 9),
            (std::vector<uint16_t>{10, 20, 11, 21, 30, 40, 50, 31, 41}));

  // Shared hidden layer from B (mode 1); another mode or another input size is refused.
  OwnedCnn shared(concatCnnC(a.get(), b.get(), 1));
  ASSERT_TRUE(shared);
  // B counts from 60, so 60 to 65 are its two hidden rows; A's would be 1 to 6.
  EXPECT_EQ(std::vector<int8_t>(shared->weights, shared->weights + 6), counting(6, 60));
  EXPECT_EQ(concatCnnC(a.get(), b.get(), 3), nullptr);
  OwnedCnn copy(concatCnnC(a.get(), nullptr, 0));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->weightCount, a->weightCount);
  // One changed sigmoid entry is enough to refuse a join and give result 0, though the input sizes
  // agree. This comes last because the checks above need b unchanged.
  b->sigmoid[5] += 1;
  EXPECT_EQ(concatCnnC(a.get(), b.get(), 0), nullptr);
  int source = -1;
  EXPECT_EQ(cnnCCompatible(a.get(), b.get(), &source, nullptr, nullptr), 0);
  EXPECT_EQ(source, 2);
}

TEST(CharNetStructure, CompatibilityPicksTheFinerScales) {
  OwnedC deepA(makeC({4, 2, 1}, {0x83, 0x00, 0x01}, {64, 96, 7}, {5, -9, 40, 3, 1, 2, -1, 3, 1, 1}));
  // The same float weights with a scale of 8 on hidden row 1.
  OwnedC deepB(makeC({4, 2, 1}, {0x83, 0x00, 0x01}, {64, 8, 7}, {5, -9, 40, 3, 12, 24, -12, 36, 1, 1}));
  // Hidden row 1 has equal products in both nets: 1 x 96 in A and 12 x 8 in B, up to 3 x 96 = 36 x
  // 8 = 288.
  OwnedCnn a(dnnCToCnnC(deepA.get())), b(dnnCToCnnC(deepB.get()));
  int source = -1;
  double e = 0, f = 0;
  EXPECT_EQ(cnnCCompatible(a.get(), a.get(), &source, &e, &f), 2);
  EXPECT_EQ(source, 0);  // equal ranges: not the smaller
  EXPECT_EQ(e, 1.0);
  EXPECT_EQ(f, 1.0);
  // Scale ranges: A 64/32 = 2, B 64/8 = 8; the net with the smaller range gives the hidden layer.
  EXPECT_EQ(cnnCCompatible(a.get(), b.get(), &source, &e, &f), 2);
  // Source is 1 when the first argument has the narrower spread of hidden scales. A's 96 against
  // 64 is narrower than B's 64 against 8, so swapping the arguments below turns the answer to 0.
  EXPECT_EQ(source, 1);
  EXPECT_EQ(cnnCCompatible(b.get(), a.get(), &source, nullptr, nullptr), 2);
  EXPECT_EQ(source, 0);
  // A reversed hidden row no longer matches; another hidden size is only compatible.
  b->weights[4] = -12, b->weights[5] = -24, b->weights[6] = 12, b->weights[7] = -36;
  EXPECT_EQ(cnnCCompatible(a.get(), b.get(), &source, &e, nullptr), 1);
  // Row 0 still agrees, so one reversed row is enough to pull the hidden correlation below zero
  // and drop the result from 2 to 1.
  EXPECT_LT(e, 0.0);
  OwnedC narrow(makeC({4, 1, 1}, {0x83, 0x00, 0x01}, {64, 7}, {5, -9, 40, 3, 1}));
  OwnedCnn c(dnnCToCnnC(narrow.get()));
  // The source and both correlations are optional outputs; the result alone can be asked for.
  EXPECT_EQ(cnnCCompatible(a.get(), c.get(), nullptr, nullptr, nullptr), 1);
}
