// The dot-product kernels against their plain forms and a double reference, and the
// processor probe on fixture files.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/frontend/simd_probe.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

// Puts the probe back on the real file after a test.
struct ProbeOn {
  // Resetting also discards the answer already found, which is why every fixture in a loop can
  // give its own result.
  explicit ProbeOn(const std::string& path) { wwe::dnn::simdProbeReset(path.c_str()); }
  // Runs on scope exit, also when an ASSERT returns early, so no later test sees a fixture. The
  // guards are declared after their TempDir and are therefore destroyed before it.
  ~ProbeOn() { wwe::dnn::simdProbeReset(nullptr); }
};

}  // namespace

TEST(DnnKernels, WorkedExamples) {
  const int16_t one[] = {4096};
  const int8_t w127[] = {127};
  // 4096 * 127 = 520192, and 520192 * 512 >> 16 = 4064.
  EXPECT_EQ(dotS16S8(one, w127, 1, 512), 4064);
  EXPECT_EQ(dotS16S8Neon(one, w127, 1, 512), 4064);
  EXPECT_EQ(dotS16S8(one, w127, 0, 512), 0);
  EXPECT_EQ(dotS16S8Neon(one, w127, 0, 512), 0);

  // The low half of a byte holds the first weight: 15 reads as -1 in four-bit two's complement.
  const uint8_t minusOne[] = {0x0F};
  const int16_t unit[] = {1};
  struct Case {
    const int16_t* x;
    uint32_t scale;
    int32_t plain, unrolled;
  } cases[] = {{unit, 1, 0, 0}, {one, 7, -8, -8}, {unit, 7, -1, 0}};
  // The two int4 forms may round differently. A sum of -1 at scale 7 gives -1 in the plain form
  // and 0 in the unrolled one, while -4096 at the same scale gives -8 in both.
  for (const Case& c : cases) {
    EXPECT_EQ(dotS16S4(c.x, minusOne, 1, c.scale), c.plain);
    EXPECT_EQ(dotS16S4Unrolled(c.x, minusOne, 1, c.scale), c.unrolled);
  }
  EXPECT_EQ(dotS16S4(one, minusOne, 0, 7), 0);
  EXPECT_EQ(dotS16S4Unrolled(one, minusOne, 0, 7), 0);
}

TEST(DnnKernels, AcceleratedInt8EqualsPlainThroughThe32BitWrap) {
  std::mt19937 random(19);
  std::uniform_int_distribution<int> x16(-32768, 32767);
  std::uniform_int_distribution<int> w8(-128, 127);
  // Large enough for the highest offset plus the longest run, 7 + 1999, and for the int4 lengths
  // below, which reach 2099.
  std::vector<int16_t> x(2100);
  std::vector<int8_t> w(2100);
  for (int round = 0; round < 400; ++round) {
    const bool extreme = round % 2 == 0;  // ±32767 x ±127: the sum wraps from n = 517 on
    for (size_t k = 0; k < x.size(); ++k) {
      // Both arrays flip sign at the same k, so every product is +4161409 and nothing cancels. 516
      // of them sum to 2147287044, which still fits in 31 bits; the 517th pushes the sum over.
      x[k] = static_cast<int16_t>(extreme ? (k % 3 == 0 ? -32767 : 32767) : x16(random));
      w[k] = static_cast<int8_t>(extreme ? (k % 3 == 0 ? -127 : 127) : w8(random));
    }
    const uint32_t offset = round % 8;  // every alignment of the activations
    // The first 40 rounds walk through the consecutive lengths 517 to 556, so each possible tail
    // length after a vector block comes up beyond the wrap point. Later rounds draw any length
    // below 2000, zero included.
    const uint32_t n = round < 40 ? 517 + round : static_cast<uint32_t>(random() % 2000);
    const uint32_t scale = static_cast<uint32_t>(random() % 65536);
    ASSERT_EQ(dotS16S8Neon(x.data() + offset, w.data() + offset, n, scale),
              dotS16S8(x.data() + offset, w.data() + offset, n, scale))
        << "n " << n << " offset " << offset;
  }
  // The wrap really happens: 517 * 32767 * 127 > 2^31.
  std::vector<int16_t> big(517, 32767);
  std::vector<int8_t> top(517, 127);
  EXPECT_LT(dotS16S8(big.data(), top.data(), 517, 65535), 0);

  // The two int4 kernels compute one sum; they differ at most by one.
  std::vector<uint8_t> packed(1050);
  // The cast keeps the low byte, so both four-bit halves are random and the 1050 bytes hold 2100
  // weights.
  for (auto& b : packed) b = static_cast<uint8_t>(random());
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = static_cast<uint32_t>(random() % 2100);
    const uint32_t scale = static_cast<uint32_t>(random() % 65536);
    // Dividing by 8 keeps activations within ±4096, so a sum is at most 2099 * 4096 * 8 = 68780032
    // in magnitude and cannot wrap.
    for (auto& v : x) v = static_cast<int16_t>(x16(random) / 8);
    EXPECT_LE(std::abs(dotS16S4(x.data(), packed.data(), n, scale) -
                       dotS16S4Unrolled(x.data(), packed.data(), n, scale)), 1);
  }
}

TEST(DnnKernels, FloatKernelsAgainstDouble) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // 7, 8 and 9 straddle a multiple of eight, 63 leaves a tail of seven and 441 a tail of one; 0
  // must give a zero sum from empty vectors.
  for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 63u, 441u, 1000u}) {
    std::vector<float> x(n), w(n);
    double reference = 0.0;
    double magnitude = 0.0;
    for (uint32_t k = 0; k < n; ++k) {
      x[k] = normal(random);
      w[k] = normal(random);
      // The product of two floats fits exactly in a double, so only the additions round here.
      reference += double{x[k]} * double{w[k]};
      // The tolerance follows the absolute sum because terms of opposite sign can cancel to a
      // small reference while their rounding errors remain.
      magnitude += std::fabs(double{x[k]} * double{w[k]});
    }
    // Exact equality asks the plain kernel to match a double accumulation narrowed to float once
    // at the end.
    EXPECT_EQ(dotF32(x.data(), w.data(), n), static_cast<float>(reference));
    // Lane sums round at each step: bounded by n ulps of the absolute sum.
    EXPECT_NEAR(dotF32Neon(x.data(), w.data(), n), reference, 1e-6 * (n + 1) * (magnitude + 1e-30))
        << n;
  }
}

TEST(DnnKernels, MomentumUpdateRowMajor) {
  std::vector<float> w = {1, 2, 3, 4, 5, 6};
  std::vector<float> v = {0.5f, 0, 0, 0, 0, -1};
  const float inputs[] = {1, 2, 3};
  const float deltas[] = {0.1f, -1.0f};
  // Three inputs by two outputs, rate 0.5, momentum 0.9. Each velocity becomes 0.9 * old + delta *
  // rate * input and is then added to its weight: v[0] = 0.45 + 0.05 = 0.5, so w[0] = 1.5.
  momentumUpdate(w.data(), 3, 2, inputs, 0.5f, 0.9f, deltas, v.data());
  EXPECT_FLOAT_EQ(v[0], 0.5f * 0.9f + 0.1f * 0.5f * 1.0f);
  EXPECT_FLOAT_EQ(w[0], 1.0f + v[0]);
  // Index 5 is row 1, column 2, so it pairs deltas[1] with inputs[2]: -0.9 - 1.5 = -2.4.
  EXPECT_FLOAT_EQ(v[5], -0.9f + -1.0f * 0.5f * 3.0f);
  EXPECT_FLOAT_EQ(w[5], 6.0f + v[5]);
}

TEST(DnnKernels, ProbeRulesOnFixtureFiles) {
  velmora::quillwren::testing::TempDir dir;
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file at all
    int result;
  } cases[] = {
      {"arm with neon and vfpv4", "processor\t: 0\nFeatures\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva\n", 2},
      {"arm with neon only", "Features\t: half thumb neon vfpv3 tls\n", 1},
      {"arm64", "Features\t: fp asimd evtstrm crc32\n", 2},
      {"arm without any", "Features\t: half thumb fastmult vfp edsp\n", 0},
      {"x86 with sse4_1 and fma", "processor\t: 0\nflags\t\t: fpu sse sse2 sse4_1 sse4_2 fma avx2\n", 2},
      {"x86 with sse4_1 only", "flags\t\t: fpu sse sse4_1 sse4_2\n", 1},
      {"only the first such line counts", "flags\t\t: fpu sse\nflags\t\t: sse4_1 fma\n", 0},
      {"no such line", "processor\t: 0\nmodel name\t: something\n", 0},
      {"missing file", nullptr, 0},
  };
  for (const Case& c : cases) {
    // The pointer difference is the case's index, which works only because the loop binds c by
    // reference.
    const std::string path = dir.file(std::string("cpuinfo-") + std::to_string(&c - cases));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // probe reads it.
    if (c.text != nullptr) std::ofstream(path) << c.text;
    ProbeOn probe(path);
    EXPECT_EQ(haveSIMD(), c.result) << c.what;
    EXPECT_STREQ(simdAccelerationText(), c.result != 0 ? "Using Neon acceleration" : "No SIMD acceleration")
        << c.what;
    // Levels 1 and 2 both select the accelerated kernel; an argument of 0 forces the plain one
    // whatever the probe found.
    EXPECT_EQ(dotS16S8Select(1) == dotS16S8Neon, c.result != 0) << c.what;
    EXPECT_EQ(dotF32Select(1) == dotF32Neon, c.result != 0) << c.what;
    EXPECT_EQ(dotS16S8Select(0), dotS16S8);
    // The int4 choice follows the argument alone and is the same for every fixture.
    EXPECT_EQ(dotS16S4Select(1), dotS16S4Unrolled);
    EXPECT_EQ(dotS16S4Select(0), dotS16S4);
  }
  // A missing file leaves the word at "probed" and is not looked for again.
  const std::string late = dir.file("late");
  ProbeOn probe(late);
  EXPECT_EQ(haveSIMD(), 0);
  EXPECT_EQ(wwe::dnn::simdProbeFlags(), 1u);
  // Written only after the first probe, so this would change the answer to 2 if the file were read
  // again.
  std::ofstream(late) << "flags\t\t: sse4_1 fma \n";
  EXPECT_EQ(haveSIMD(), 0);
}

TEST(DnnKernels, ProbeOnceFromManyThreads) {
  velmora::quillwren::testing::TempDir dir;
  const std::string path = dir.file("cpuinfo");
  std::ofstream(path) << "flags\t\t: fpu sse4_1 fma avx\n";
  // The reset comes before the threads start and nothing here calls haveSIMD() first, so the eight
  // threads compete for the first probe.
  ProbeOn probe(path);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        if (haveSIMD() != 2 || dotS16S8Select(1) != dotS16S8Neon) ++wrong;
      }
    });
  }
  // Joining first keeps the captured locals alive for the threads and stops the guard from
  // resetting the probe under them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
