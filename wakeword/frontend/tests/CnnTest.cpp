// Three-layer char nets: shape checks, worked units, the round trip through the deep-net
// form and agreement with the deep-net pass.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/tests/NetTesting.h"

using namespace wwe::dnn;
using namespace wwe::dnn::testing;

namespace {

std::string packed(const char* name, const void* data) {
  wweFrontendInstall();
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, name, &def);
  uint32_t size = 0;
  Cntr_PackedSize(nullptr, def, data, &size);
  std::string bytes(size, '\0');
  size_t at = 0;
  Cntr_Pack(nullptr, def, data, bytes.data(), &at);
  return bytes;
}

}  // namespace

TEST(CnnNet, ShapeChecksOfBothConversions) {
  OwnedC wrongKind(makeC({3, 2, 2}, {0x83, 0x00, 0x02}, {1, 1, 1, 1}, std::vector<int8_t>(10, 1)));
  EXPECT_EQ(dnnCToCnnC(wrongKind.get()), nullptr);
  OwnedC right(makeC({3, 2, 2}, {0x83, 0x00, 0x01}, {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  OwnedCnn cnn(dnnCToCnnC(right.get()));
  ASSERT_TRUE(cnn);
  EXPECT_EQ(cnn->scaleCount, 4);
  EXPECT_EQ(cnn->weightCount, 10u);
  EXPECT_EQ(cnn->tableSize, 64);
  OwnedC back(cnnCToDnnC(cnn.get()));
  ASSERT_TRUE(back);
  cnn->scaleCount = 3;
  EXPECT_EQ(cnnCToDnnC(cnn.get()), nullptr);
  EXPECT_EQ(cnnInit(cnn.get()), nullptr);
  cnn->scaleCount = 4;
  cnn->weightCount = 9;
  EXPECT_EQ(cnnCToDnnC(cnn.get()), nullptr);
  EXPECT_EQ(cnnInit(cnn.get()), nullptr);
  cnn->weightCount = 10;
  cnn->tableSize = 63;
  EXPECT_EQ(cnnInit(cnn.get()), nullptr);
  cnn->tableSize = 64;

  // Scales with bit 15 are reported and kept.
  cnn->scales[2] = 0x8001;
  ::testing::internal::CaptureStderr();
  OwnedC odd(cnnCToDnnC(cnn.get()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Oops: 2:32769\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->scales[2], 0x8001);
}

TEST(CnnNet, WorkedOutputUnits) {
  // One input: the hidden unit saturates at 4096, so an output's p = 32 * w * scale.
  OwnedC c(makeC({2, 1, 3}, {0x83, 0x00, 0x01}, {65535, 1500, 1500, 1500}, {127, 127, -125, 125, 0}));
  OwnedCnn cnn(dnnCToCnnC(c.get()));
  OwnedCnnNet net(cnnInit(cnn.get()));
  ASSERT_TRUE(net);
  const int16_t x[] = {4096};
  int16_t out[3];
  cnnThink(net.get(), x, out, nullptr);
  EXPECT_EQ(out[0], -2930);  // p = -6000000, idx -1
  EXPECT_EQ(out[1], 0);      // idx above 62
  EXPECT_EQ(out[2], -710);   // p = 0: floor(356 * G[32] / 1024)
  const uint8_t none[] = {0, 0, 0};
  cnnThink(net.get(), x, out, none);
  EXPECT_EQ(std::vector<int16_t>(out, out + 3), std::vector<int16_t>(3, -11789));
}

TEST(CnnNet, RoundTripAndAgreementWithTheDeepNetPass) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> input(-8192, 8192);
  int worst = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    OwnedF f = seeded({40, 24, 12}, {3, 0, 0}, {1, 0, 0}, seed);
    OwnedC c(dnnFToC(f.get()));
    OwnedCnn cnn(dnnCToCnnC(c.get()));
    ASSERT_TRUE(cnn);
    OwnedC back(cnnCToDnnC(cnn.get()));
    OwnedCnn again(dnnCToCnnC(back.get()));
    EXPECT_EQ(packed("nn/cnnC", again.get()), packed("nn/cnnC", cnn.get()));
    EXPECT_EQ(packed("dnn/cC", back.get()), packed("dnn/cC", c.get()));

    OwnedCnnNet charNet(cnnInit(cnn.get()));
    OwnedNet deepNet(dnnInitC(c.get()));
    std::vector<int16_t> x(39), a(12), b(12);
    for (int frame = 0; frame < 50; ++frame) {
      for (auto& v : x) v = static_cast<int16_t>(input(random));
      cnnThink(charNet.get(), x.data(), a.data(), nullptr);
      DnnVector in{0, x.data()};
      DnnVector out{0, b.data()};
      ASSERT_EQ(dnnThink(deepNet.get(), &in, &out, nullptr), 0);
      for (int k = 0; k < 12; ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
    }
  }
  // Close but not identical: the char net shifts the sum before the scale and floors. The
  // largest gaps sit at the low end of the table (a logit near -2.8), where the char net
  // switches to p >> 11 one cell before the deep-net pass does (up to about 60 units).
  EXPECT_LE(worst, 64) << "largest difference in Q10 units";
  RecordProperty("largest_q10_difference", worst);
}
