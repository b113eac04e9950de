// Net evaluation: the fixed-point functions and tables, the activations, softmax and masks,
// the input and output forms, conversions between handles, and the session's text.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wakeword/core/wwe.h"
#include "wakeword/frontend/tests/NetTesting.h"

using namespace wwe::dnn;
using namespace wwe::dnn::testing;

namespace {

// A net with one input (no bias) of value 1.0 and one output row per scale, weight 127 or
// -127: every output's accumulator is (±520192 * scale) >> 16.
OwnedC oneInputNet(uint8_t outputKind, std::vector<uint16_t> scales, std::vector<int8_t> weights) {
  return OwnedC(makeC({1, static_cast<uint16_t>(scales.size())}, {3, outputKind}, scales, weights));
}

std::vector<int16_t> think(DnnNet* net, const uint8_t* mask = nullptr, int16_t input = 4096) {
  std::vector<int16_t> out(dnnNumOutputs(net), 12345);
  DnnVector in{0, &input};
  DnnVector o{0, out.data()};
  EXPECT_EQ(dnnThink(net, &in, &o, mask), 0);
  return out;
}

}  // namespace

TEST(DnnNet, TablesAndFixedPointFunctionsFollowTheirFormulas) {
  for (int i = -1; i < 64; ++i) {
    EXPECT_EQ(kExp[i], std::floor(2048 * std::exp(-(63.5 - i) / 64) + 0.5)) << i;
    EXPECT_EQ(kLn[i], std::floor(8192 * std::log(1 + (i + 0.5) / 64) + 0.5)) << i;
  }
  EXPECT_EQ(kExp[-1], 748);
  EXPECT_EQ(kLn[-1], -64);
  for (int i = 0; i < 64; ++i) {
    const double s = (i - 32) * (65536.0 / 116) / 4096;
    const double g = (i - 32) * (65536.0 / 184) / 4096;
    EXPECT_NEAR(kSigmoid[i], 4096.0 * 4096 / 565 / (1 + std::exp(-s)), 1.0) << i;
    EXPECT_NEAR(kLogSigmoid[i], -1024.0 * 1024 / 356 * std::log1p(std::exp(-g)), 1.0) << i;
  }
  // expQ is within one of its formula wherever it is defined, and needs no signed overflow.
  for (int32_t a = -9227; a <= 0; ++a) {
    ASSERT_NEAR(expQ(a), std::floor(4096 * std::exp(a / 1024.0) + 0.5), 1.0) << a;
  }
  EXPECT_EQ(expQ(0), 4096);
  EXPECT_EQ(expQ(-1024), 1507);
  EXPECT_EQ(expQ(-9228), 0);
  EXPECT_EQ(expQ(500), 4096);  // above 1.0 is not representable
  // expFix and lnFix at the arguments that reach the extra entries.
  EXPECT_EQ(expFix(-2048), 748);
  EXPECT_EQ(lnFix(8192), -64);
  EXPECT_EQ(lnFix(2730), 2276 - 2 * 5678);
  EXPECT_EQ(lnFix(0), -94314);
  EXPECT_EQ(lnFix(20000), 5678);
}

TEST(DnnNet, IntegerActivationsOfWorkedAccumulators) {
  EXPECT_EQ(sigmoidQ12(0), 2047);
  struct Case {
    int32_t acc;
    int16_t value;
  } logCases[] = {{-20000, -5000}, {-60000, -11789}, {20000, 0}, {0, -709}};
  for (const Case& c : logCases) EXPECT_EQ(logSigmoidQ10(c.acc), c.value) << c.acc;

  // Kinds 2, 3, 6, 7 on a large accumulator (4096 * 127 * 40000 >> 16 = 317500).
  struct KindCase {
    uint8_t kind;
    int8_t weight;
    int16_t value;
  } kinds[] = {{2, 127, 32767}, {6, 127, 32767}, {7, 127, 4095}, {3, 127, 32767},
               {3, -127, -32767}, {2, -127, 0}, {5, 127, 4096}, {5, -127, -4096}};
  for (const KindCase& k : kinds) {
    OwnedC c = oneInputNet(k.kind, {40000}, {k.weight});
    OwnedNet net(dnnInitC(c.get()));
    EXPECT_EQ(think(net.get())[0], k.value) << int{k.kind} << " " << int{k.weight};
  }
}

TEST(DnnNet, SoftmaxAndMasks) {
  // Five equal units; the mask selects three of them.
  OwnedC equal = oneInputNet(4, {1000, 1000, 1000, 1000, 1000}, {127, 127, 127, 127, 127});
  OwnedNet net(dnnInitC(equal.get()));
  const uint8_t three[] = {1, 0, 1, 1, 0};
  EXPECT_EQ(think(net.get(), three), (std::vector<int16_t>{-1135, -11789, -1135, -1135, -11789}));
  const uint8_t one[] = {0, 0, 1, 0, 0};
  EXPECT_EQ(think(net.get(), one)[2], -8);  // a certain unit: ln 1 read from the extra entry
  const uint8_t none[] = {0, 0, 0, 0, 0};
  EXPECT_EQ(think(net.get(), none), std::vector<int16_t>(5, -11789));

  // Every selected value far below zero: taken from the true maximum, not all impossible.
  OwnedC low = oneInputNet(4, {4000, 4000}, {-127, -127});
  OwnedNet lowNet(dnnInitC(low.get()));
  EXPECT_EQ(think(lowNet.get()), (std::vector<int16_t>{-718, -718}));

  // Masked units of the other kinds: 0, or impossible for the log-sigmoid.
  struct Case {
    uint8_t kind;
    int16_t masked;
  } cases[] = {{0, 0}, {1, -11789}, {2, 0}, {3, 0}, {5, 0}, {6 | (2 << 3), 0}, {7, 0}};
  for (const Case& c : cases) {
    OwnedC m = oneInputNet(c.kind, {100, 100}, {127, 127});
    OwnedNet mn(dnnInitC(m.get()));
    const uint8_t first[] = {1, 0};
    EXPECT_EQ(think(mn.get(), first)[1], c.masked) << int{c.kind};
  }
}

TEST(DnnNet, GroupMaximumOfKindSix) {
  // Four units 1, 3, 2, 2 (times 793): groups of two keep the larger, group size 0 keeps all.
  for (uint8_t group : {2, 0}) {
    OwnedC c = oneInputNet(static_cast<uint8_t>(6 | (group << 3)), {100, 300, 200, 200},
                           {127, 127, 127, 127});
    OwnedNet net(dnnInitC(c.get()));
    std::vector<int16_t> out = think(net.get());
    if (group == 2) {
      EXPECT_EQ(out[0], 0);
      EXPECT_GT(out[1], 0);
      EXPECT_EQ(out[2], out[3]);  // equal units both stay
      EXPECT_GT(out[2], 0);
    } else {
      for (int16_t v : out) EXPECT_GT(v, 0);
    }
  }
}

TEST(DnnNet, InputAndOutputForms) {
  OwnedC c = oneInputNet(3, {129}, {-127});  // acc = -1024
  OwnedNet net(dnnInitC(c.get()));
  int16_t q = 4096;
  float f = 1.0f;
  struct Case {
    DnnVector input;
    int32_t outputType;
    double expected;
  } cases[] = {{{0, &q}, 0, -1024}, {{1, &f}, 0, -1024}, {{0, &q}, 1, -1.0},
               {{0, &q}, 2, 376},   {{0, &q}, 3, std::exp(-1.0)}};
  for (Case& k : cases) {
    union {
      int16_t s;
      float f;
    } out{};
    DnnVector o{k.outputType, &out};
    ASSERT_EQ(dnnThink(net.get(), &k.input, &o, nullptr), 0);
    double got = k.outputType % 2 == 0 ? out.s : out.f;
    EXPECT_NEAR(got, k.expected, 1e-6) << k.outputType;
  }
  // Input type 2 is refused and the output record is left alone.
  int16_t untouched = 777;
  DnnVector bad{2, &q};
  DnnVector o{0, &untouched};
  EXPECT_EQ(dnnThink(net.get(), &bad, &o, nullptr), 1);
  EXPECT_EQ(untouched, 777);
  // Out-of-range float inputs saturate instead of wrapping.
  OwnedC pass = oneInputNet(3, {512}, {127});
  OwnedNet passNet(dnnInitC(pass.get()));
  float huge = 1e9f;
  int16_t r = 0;
  DnnVector hi{1, &huge};
  DnnVector ro{0, &r};
  ASSERT_EQ(dnnThink(passNet.get(), &hi, &ro, nullptr), 0);
  EXPECT_EQ(r, 32511);  // (32767 * 127 * 512) >> 16
}

TEST(DnnNet, FloatPassesStayFiniteAndSelectTheirMask) {
  // Logits far above 88 would overflow an unshifted exponential.
  OwnedF f(makeF({1, 3}, {3, 4}, {200.0f, 150.0f, -5.0f}));
  OwnedNet net(dnnInitF(f.get()));
  float x = 1.0f;
  float out[3];
  DnnVector in{1, &x};
  DnnVector o{3, out};
  ASSERT_EQ(dnnThink(net.get(), &in, &o, nullptr), 0);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 1e-5f);
  // Masked: unselected units still add e^0 to the sum and output the floor.
  OwnedF g(makeF({1, 3}, {3, 4}, {0.0f, std::log(2.0f), 5.0f}));
  OwnedNet gn(dnnInitF(g.get()));
  const uint8_t mask[] = {1, 1, 0};
  ASSERT_EQ(dnnThink(gn.get(), &in, &o, mask), 0);
  EXPECT_NEAR(out[0], 1.0 / 4, 1e-6);
  EXPECT_NEAR(out[1], 2.0 / 4, 1e-6);
  EXPECT_FLOAT_EQ(out[2], 1e-5f);
}

TEST(DnnNet, HandlesConvertCloneAndDetach) {
  OwnedF f = seeded({12, 10, 6}, {3, 0, 4}, {1, 1, 0}, 21);
  OwnedNet fn(dnnInitF(f.get()));
  struct Pair {
    int from, to;
    bool supported;
  } pairs[] = {{1, 0, true}, {1, 2, true}, {1, 3, true}, {1, 4, true}, {0, 4, false},
               {2, 4, false}, {3, 4, false}, {4, 0, false}, {4, 1, true}, {4, 4, false},
               {3, 1, true}, {3, 2, true}, {2, 3, true}, {0, 3, true}, {2, 0, true}};
  for (const Pair& p : pairs) {
    OwnedNet from(p.from == 1 ? dnnClone(fn.get()) : dnnConvert(fn.get(), p.from));
    ASSERT_TRUE(from) << p.from;
    OwnedNet to(dnnConvert(from.get(), p.to));
    EXPECT_EQ(to != nullptr, p.supported) << p.from << " -> " << p.to;
    if (to) EXPECT_EQ(dnnKind(to.get()), p.to);
  }
  EXPECT_EQ(dnnGetC(fn.get(), 1), nullptr);  // borrowed: cannot be detached
  OwnedNet owned(dnnConvert(fn.get(), DNN_KIND_C));
  OwnedC detached(static_cast<DnnCC*>(dnnGetC(owned.get(), 1)));
  ASSERT_TRUE(detached);
  EXPECT_EQ(dnnNumInputs(owned.get()), 12u);
  EXPECT_EQ(dnnNumOutputs(owned.get()), 6u);
  const uint16_t* sizes = nullptr;
  EXPECT_EQ(dnnGetLayerSizes(owned.get(), &sizes), 3u);
  EXPECT_EQ(sizes[1], 10);
  EXPECT_EQ(dnnGetLayerSizes(owned.get(), nullptr), 0u);
  EXPECT_EQ(dnnInitType(f.get(), DNN_KIND_ALIGNED_C), nullptr);
  OwnedNet typed(dnnInitType(f.get(), DNN_KIND_F));
  EXPECT_TRUE(typed);
}

TEST(DnnNet, OutputBiasUnitIsNotWrittenToTheCaller) {
  // Two computed outputs and a bias unit: the caller's record holds two values.
  OwnedC c(makeC({1, 3}, {3, 0x83}, {512, 512}, {127, -127}));
  OwnedNet net(dnnInitC(c.get()));
  EXPECT_EQ(dnnNumOutputs(net.get()), 2u);
  int16_t out[3] = {0, 0, 999};
  int16_t x = 4096;
  DnnVector in{0, &x};
  DnnVector o{0, out};
  ASSERT_EQ(dnnThink(net.get(), &in, &o, nullptr), 0);
  EXPECT_EQ(out[2], 999);
}

TEST(DnnNet, SessionReportsTheProbeAfterInstall) {
  ASSERT_EQ(wweFrontendInstall(), 0);
  WweSession session = nullptr;
  ASSERT_EQ(wweNew(&session, WWE_VERSION), WWE_RC_OK);
  const char* text = nullptr;
  ASSERT_EQ(wweGetString(session, "accel-info", &text), WWE_RC_OK);
  EXPECT_STREQ(text, simdAccelerationText());
#if defined(__x86_64__) || defined(__ARM_NEON)
  if (haveSIMD() == 0) GTEST_SKIP() << "this processor reports no sse4_1 / neon";
  EXPECT_STREQ(text, "Using Neon acceleration");
#endif
  wweRelease(session);
}

extern "C" int wweDnnCApiCheck(void);

TEST(DnnNet, InterfaceCompilesAsC99) { EXPECT_EQ(wweDnnCApiCheck(), 1); }
