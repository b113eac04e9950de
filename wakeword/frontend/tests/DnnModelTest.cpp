// The net structures: shapes, quantisation rules, re-layout, int4 grids, trailing values,
// checks of stored counts and the container round trip.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/tests/NetTesting.h"

using namespace wwe::dnn;
using namespace wwe::dnn::testing;

namespace {

int nibble(const uint8_t* bytes, uint32_t k) {
  // Even k takes the low half of the byte and odd k the high half. Values from 8 up are negative:
  // 15 becomes -1 and 8 becomes -8.
  int v = (bytes[k / 2] >> (k % 2 == 0 ? 0 : 4)) & 15;
  return v >= 8 ? v - 16 : v;
}

// A one-row int4 conversion of `row` (input layer linear, as the form requires).
OwnedN int4Row(const std::vector<float>& row) {
  OwnedF f(makeF({static_cast<uint16_t>(row.size()), 1}, {3, 3}, row));
  return OwnedN(dnnFToN(f.get()));
}

}  // namespace

TEST(DnnModel, CharShapedNetCountsAndAlignment) {
  // The first size, 10, includes the bias unit, which shows as the 0x80 bit in the kind. The
  // matrices take 10 * 4 + 4 * 2 = 48 weights, with one scale for each of the 4 + 2 rows.
  OwnedF f = seeded({10, 4, 2}, {3, 0, 0}, {1, 0, 0}, 7);
  ASSERT_TRUE(f);
  OwnedC c(dnnFToC(f.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kinds[0], 0x83);
  EXPECT_EQ(c->kinds[1], 0x00);
  EXPECT_EQ(c->kinds[2], 0x01);  // sigmoid output becomes log form
  EXPECT_EQ(c->weightCount, 48u);
  EXPECT_EQ(c->scaleCount, 6u);
  EXPECT_EQ(dnnNumWeightsC(c.get()), 48u);

  // The alignment is given as a power of two: 3 pads rows to multiples of 8. Only the row length
  // is padded, not the number of rows, so the bytes are 16 * 4 + 8 * 2 = 80.
  OwnedA a(dnnCToAlignedC(c.get(), 3));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paddedSizes[0], 16);
  EXPECT_EQ(a->paddedSizes[1], 8);
  EXPECT_EQ(a->paddedSizes[2], 8);
  EXPECT_EQ(a->weightBytes, 80u);
  EXPECT_EQ(a->weights[9], c->weights[9]);
  EXPECT_EQ(a->weights[10], 0);  // padding
  // Row 0 fills bytes 0 to 9 and padding 10 to 15, so row 1 starts at 16 here but at 10 in the
  // packed form.
  EXPECT_EQ(a->weights[16], c->weights[10]);

  OwnedA wide(dnnAlignedCRealign(a.get(), 5));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->weightBytes, 32u * 4 + 32u * 2);
  OwnedC back(dnnAlignedCToC(wide.get()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->weightCount, 48u);
  // Two changes of padding must leave the 48 real weights as they were.
  EXPECT_EQ(std::vector<int8_t>(back->weights, back->weights + 48),
            std::vector<int8_t>(c->weights, c->weights + 48));

  OwnedF again(dnnCToF(c.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kinds[2], 0x00);  // and back to the plain sigmoid
}

TEST(DnnModel, QuantisationRulesOfTheRows) {
  OwnedF f(makeF({3, 2}, {3, 3}, {0.3f, -0.15f, 0.0f, 0.0f, 0.0f, 0.0f}));
  OwnedC c(dnnFToC(f.get()));
  ASSERT_TRUE(c);
  // The scale is the row's largest magnitude times 512: 0.3 * 512 = 153.6, stored as 154. That
  // largest weight becomes 127 and the others follow in proportion.
  EXPECT_EQ(c->scales[0], 154);
  EXPECT_EQ(c->weights[0], 127);
  EXPECT_EQ(c->weights[1], -63);
  EXPECT_EQ(c->scales[1], 0);  // an all-zero row
  EXPECT_EQ(c->weights[3], 0);
  OwnedS s(dnnCToS(c.get()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->scales[0], 154);
  // In the 16-bit form full scale is 4096 instead of 127; the row's scale carries over unchanged.
  EXPECT_EQ(s->weights[0], 4096);

  // Dequantised weights of a seeded net lie within half a step of the float weights.
  OwnedF net = seeded({40, 30, 5}, {3, 0, 4}, {1, 1, 0}, 11);
  OwnedC q(dnnFToC(net.get()));
  OwnedF dq(dnnCToF(q.get()));
  OwnedS q16(dnnFToS(net.get()));
  OwnedF dq16(dnnSToF(q16.get()));
  // Both counters run on across layers, since weights and scales are stored layer after layer
  // without gaps.
  size_t w = 0;
  size_t row = 0;
  for (uint32_t i = 1; i < 3; ++i) {
    // The row count leaves out a layer's bias unit, which has no incoming weights, while the
    // column count below includes the previous layer's.
    for (uint32_t r = 0; r < rows(net->sizes, net->kinds, i); ++r, ++row) {
      for (uint32_t k = 0; k < net->sizes[i - 1]; ++k, ++w) {
        // One int8 step is scale / (512 * 127), about 0.0024 for a scale of 154. Half of that is
        // the bound, and 1e-7 allows for float rounding.
        EXPECT_LE(std::fabs(dq->weights[w] - net->weights[w]), q->scales[row] / (512.0 * 127 * 2) + 1e-7);
        EXPECT_LE(std::fabs(dq16->weights[w] - net->weights[w]), q16->scales[row] / (512.0 * 4096 * 2) + 1e-7);
      }
    }
  }
}

TEST(DnnModel, Int4GridsAreFoundOrFallBack) {
  struct Case {
    std::vector<float> row;
    uint16_t scale;
    std::vector<int> nibbles;
  } cases[] = {
      {{-0.25f, 0.0f, 0.25f, 0.5f}, 896, {-1, 0, 1, 2}},
      {{0.1f, 0.1f, 0.1f}, 52, {7, 7, 7}},                // one value: fallback
      {{0.0f, 0.0f, 0.0f}, 512, {0, 0, 0}},               // real scale 0 is stored as 512
      {{1.0f / 7, 2.0f / 7, -3.0f / 7, 0.0f, 5.0f / 7}, 512, {1, 2, -3, 0, 5}},
      {{0.3f, -0.6f, 0.9f, 1.2f, -1.5f}, 1075, {1, -2, 3, 4, -5}},
      {{0.1f, 0.2f, 0.35f}, 180, {2, 4, 7}},              // off the grid: fallback
  };
  // A weight reads back as nibble * scale / (512 * 7): 2 * 896 / 3584 = 0.5 in the first case. A
  // fallback row maps its largest magnitude to 7, so 0.35 * 512 = 179.2 is stored as 180.
  for (const Case& c : cases) {
    OwnedN n = int4Row(c.row);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->scales[0], c.scale) << c.row[0];
    for (size_t k = 0; k < c.nibbles.size(); ++k) EXPECT_EQ(nibble(n->weights, k), c.nibbles[k]) << k;
  }
  // An odd row length leaves the last high half 0; rows are ceil(n / 16) * 8 bytes apart.
  OwnedN odd = int4Row({0.5f, 0.5f, 0.5f});
  // Three weights take one and a half bytes; the third sits in the low half of byte 1.
  EXPECT_EQ(odd->weights[1] >> 4, 0);
  EXPECT_EQ(odd->rowBytes[0], 8);
  EXPECT_EQ(odd->rowBytes[1], 1);
  // The form needs a linear input layer.
  OwnedF sigmoidInput(makeF({2, 1}, {0, 3}, {1.0f, 1.0f}));
  EXPECT_EQ(dnnFToN(sigmoidInput.get()), nullptr);
}

TEST(DnnModel, TrailingValuesTravelWithTheWeights) {
  // Two matrix weights, then trailing values.
  OwnedF f(makeF({2, 1}, {3, 3}, {0.5f, -0.5f, 300.7f, -1.9f, 5.0f}));
  // The matrix needs 2 * 1 weights, so the other three floats are trailing. They are converted as
  // plain integers without a scale: 300 is 0x12C, whose low byte is 44.
  OwnedC c(dnnFToC(f.get()));
  ASSERT_EQ(c->weightCount, 5u);
  EXPECT_EQ(c->weights[2], 44);  // 300 keeps its low 8 bits
  EXPECT_EQ(c->weights[3], -1);  // truncated toward zero
  EXPECT_EQ(c->weights[4], 5);
  OwnedF back(dnnCToF(c.get()));
  OwnedC again(dnnFToC(back.get()));
  // Going through float must not rescale the trailing values, or they would differ on the way
  // back.
  EXPECT_EQ(std::vector<int8_t>(again->weights + 2, again->weights + 5),
            std::vector<int8_t>(c->weights + 2, c->weights + 5));
  OwnedS s(dnnCToS(c.get()));
  EXPECT_EQ(s->weights[3], -1);
  OwnedC fromS(dnnSToC(s.get()));
  EXPECT_EQ(fromS->weights[2], 44);
  OwnedN n(dnnFToN(f.get()));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->weightBytes, 8u + 3u);  // one padded row, then the trailing bytes
  OwnedF fromN(dnnNToF(n.get()));
  // The bits lost in the byte form stay lost: 300.7 comes back as 44.
  EXPECT_EQ(fromN->weights[2], 44.0f);
  EXPECT_EQ(fromN->weights[3], -1.0f);
}

TEST(DnnModel, CreationIsSeededAndBounded) {
  OwnedF a = seeded({9, 4}, {3, 0}, {0, 0}, 5);
  OwnedF b = seeded({9, 4}, {3, 0}, {0, 0}, 5);
  OwnedF other = seeded({9, 4}, {3, 0}, {0, 0}, 6);
  // The weights are read below, so a failed creation has to end the test here.
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(std::vector<float>(a->weights, a->weights + 36), std::vector<float>(b->weights, b->weights + 36));
  EXPECT_NE(std::vector<float>(a->weights, a->weights + 36), std::vector<float>(other->weights, other->weights + 36));
  for (uint32_t k = 0; k < 36; ++k) EXPECT_LT(std::fabs(a->weights[k]), 1.0f + 1e-6f);  // 3 / sqrt(9)

  struct Refused {
    // The fields are 32 bits wide so that a size such as 65536, one more than a 16-bit layer size
    // can hold, can be passed in at all.
    std::vector<uint32_t> sizes, kinds, bias;
  } refused[] = {{{65536, 2}, {3, 0}, {0, 0}}, {{4, 2}, {3, 8}, {0, 0}}, {{0, 2}, {3, 0}, {1, 0}}};
  for (auto& r : refused) EXPECT_FALSE(seeded(r.sizes, r.kinds, r.bias, 1));
  // Null arrays are accepted when the layer count is 0, and the result is an empty net, not a null
  // pointer.
  OwnedF empty(dnnCreateF(0, nullptr, nullptr, nullptr, 1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->layerCount, 0);
}

TEST(DnnModel, AppendedOutputsCopyRowsAndScales) {
  OwnedC c(makeC({3, 2}, {0x83, 0x01}, {100, 200}, {1, 2, 3, 4, 5, 6, 9}));  // 9: trailing
  const uint16_t indexes[] = {1, 0};
  // Row 1 and then row 0 are copied behind the existing two, each with its scale. The trailing 9
  // must move from index 6 to index 12 to stay behind the enlarged matrix.
  ASSERT_EQ(dnnAppendOutputs(c.get(), indexes, 2), 0);
  EXPECT_EQ(c->sizes[1], 4);
  EXPECT_EQ(c->scaleCount, 4);
  EXPECT_EQ(std::vector<uint16_t>(c->scales, c->scales + 4), (std::vector<uint16_t>{100, 200, 200, 100}));
  EXPECT_EQ(std::vector<int8_t>(c->weights, c->weights + 13),
            (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 2, 3, 9}));
  // The net now has four outputs, 0 to 3, so 4 is the first index out of range.
  const uint16_t beyond[] = {4};
  EXPECT_EQ(dnnAppendOutputs(c.get(), beyond, 1), -1);
  EXPECT_EQ(dnnAppendOutputs(nullptr, indexes, 1), -1);
  // Without an index list there is nothing to append, which counts as success even with a count of
  // 3.
  EXPECT_EQ(dnnAppendOutputs(c.get(), nullptr, 3), 0);
}

TEST(DnnModel, StoredCountsThatDisagreeAreRefused) {
  struct Case {
    const char* what;
    // Owning the net makes a Case move-only, so the loop below has to take it by reference.
    OwnedC net;
  };
  Case cases[] = {
      {"weights short of the matrix", OwnedC(makeC({3, 2}, {0x83, 0x01}, {1, 1}, {1, 2, 3, 4, 5}))},
      {"scales short of the rows", OwnedC(makeC({3, 2}, {0x83, 0x01}, {1}, {1, 2, 3, 4, 5, 6}))},
      {"bias flag on an empty layer", OwnedC(makeC({0, 2}, {0x83, 0x01}, {1, 1}, {}))},
  };
  for (auto& c : cases) {
    // Each entry point is called on its own because each must refuse the net itself, whether or
    // not the caller ran the check. Surplus weights are legal trailing values; only a shortage is
    // refused.
    EXPECT_EQ(dnnCheckC(c.net.get()), 1) << c.what;
    EXPECT_EQ(dnnInitC(c.net.get()), nullptr) << c.what;
    EXPECT_EQ(dnnCToF(c.net.get()), nullptr) << c.what;
    EXPECT_EQ(dnnCToAlignedC(c.net.get(), 3), nullptr) << c.what;
    EXPECT_EQ(dnnCToCnnC(c.net.get()), nullptr) << c.what;
  }
}

TEST(DnnModel, EveryFormPacksAndReadsBack) {
  ASSERT_EQ(wweFrontendInstall(), 0);
  // Installing a second time must succeed as well.
  ASSERT_EQ(wweFrontendInstall(), 0);
  OwnedF f = seeded({6, 5, 3}, {3, 2, 4}, {1, 1, 0}, 3);
  OwnedC c(dnnFToC(f.get()));
  OwnedS s(dnnFToS(f.get()));
  OwnedA a(dnnCToAlignedC(c.get(), 3));
  OwnedN n(dnnFToN(f.get()));
  // The temporary float net lives until the end of this full expression, long enough for the
  // conversion to read it.
  OwnedC charShaped(dnnFToC(seeded({5, 3, 2}, {3, 0, 0}, {1, 0, 0}, 4).get()));
  OwnedCnn cnn(dnnCToCnnC(charShaped.get()));
  ASSERT_TRUE(cnn);
  struct Case {
    const char* name;
    const void* data;
  } cases[] = {{"dnn/cC", c.get()}, {"dnn/sC", s.get()}, {"dnn/fC", f.get()},
               {"dnn/cAlignedC", a.get()}, {"dnn/nC2", n.get()}, {"nn/cnnC", cnn.get()}};
  for (const Case& k : cases) {
    const Cntr_Def* def = nullptr;
    // The lookup is by name and depends on the install above having registered the definitions.
    ASSERT_EQ(Cntr_DefFind(nullptr, k.name, &def), 0) << k.name;
    uint32_t size = 0;
    ASSERT_EQ(Cntr_PackedSize(nullptr, def, k.data, &size), 0);
    // The buffer has exactly the reported size, so that size has to match what packing writes.
    std::string bytes(size, '\0');
    size_t at = 0;
    ASSERT_EQ(Cntr_Pack(nullptr, def, k.data, bytes.data(), &at), 0);
    ptrdiff_t from = 0;
    void* back = Cntr_Unpack(nullptr, def, nullptr, bytes.data(), bytes.size(), &from);
    ASSERT_NE(back, nullptr) << k.name;
    std::string again(size, '\0');
    // Packing advances the offset, so it must go back to 0 before the second buffer is filled.
    at = 0;
    ASSERT_EQ(Cntr_Pack(nullptr, def, back, again.data(), &at), 0);
    // Packed bytes are compared because the structures hold pointers, which differ between the
    // original and the copy.
    EXPECT_EQ(again, bytes) << k.name;
    // This releases what the structure refers to and the next call the structure itself, so the
    // order cannot be swapped.
    Cntr_Free(nullptr, def, back);
    memFree(back);
  }
}
