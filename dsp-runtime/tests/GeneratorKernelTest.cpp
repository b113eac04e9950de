// The signal generators' examples: glide, the fract sine around pi, the phasor, the sawtooth
// wrap, the int ramp and the noise sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp-runtime/kernels/ComplexKernels.h"
#include "dsp-runtime/kernels/GeneratorKernels.h"

using namespace velmora::dsp;

TEST(GenSine, FullGlideUsesTheTargetFromTheSecondStep) {
  float dst[3], phase = 0.0f, increment = 0.1f;
  // Each step outputs the sine, adds the increment to the phase, then glides the increment. The
  // phases are 0, 0.1 and 0.6, leaving 1.1: the old increment is used once, the target from then
  // on.
  EXPECT_EQ(GenSine(dst, &phase, &increment, 3, 0.5f, 1.0f), dst[2]);
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_FLOAT_EQ(dst[1], std::sin(0.1f));
  EXPECT_FLOAT_EQ(dst[2], std::sin(0.6f));
  EXPECT_FLOAT_EQ(phase, 1.1f);
  EXPECT_EQ(increment, 0.5f);
  // With no samples there is no last one to return, and the target comes back instead.
  EXPECT_EQ(GenSine(dst, &phase, &increment, 0, 0.25f, 1.0f), 0.25f);
}

TEST(GenSineFract, IsNegatedOnlyAbovePi) {
  int32_t dst[2], phase = PI_Q28, increment = 1;
  // At exactly pi the value is sin(0) without a sign change. One Q28 unit further, the remainder 1
  // becomes the argument 4, so SinFract takes two more fraction bits than the phase has, and the
  // result is negated.
  GenSineFract(dst, &phase, &increment, 1, 0, 2);
  EXPECT_EQ(dst[0], SinFract(0));
  EXPECT_LE(dst[1], 0);
  EXPECT_EQ(dst[1], -SinFract(4));
  // An overflowing phase saturates, then is reduced by a turn.
  phase = 0x7FFFFFF0, increment = 0x100;
  GenSineFract(dst, &phase, &increment, 0x100, 0, 1);
  EXPECT_EQ(phase, 0x7FFFFFFF - TWO_PI_Q28);
}

// Glide 0 must leave the increment alone. Over 28.8 million samples, a loss of a single unit per
// sample in the glide arithmetic would add up to an audible change of pitch.
TEST(GenSineFract, WithoutGlideTheIncrementHoldsForMinutes) {
  std::vector<int32_t> dst(48000);
  int32_t phase = 0, increment = 0x0123456;
  for (int second = 0; second < 10 * 60; ++second)
    GenSineFract(dst.data(), &phase, &increment, 0x7654321, 0, int32_t(dst.size()));
  EXPECT_EQ(increment, 0x0123456);
}

TEST(GenSineQuadrature, WritesCosineSinePairs) {
  const float w = 0.3f;
  float x = 1.0f, y = 0.0f, dst[16];
  // The first pair is the phasor as passed in, so pair k belongs to the angle k x w, and the
  // rotation follows the output.
  GenSineQuadrature(dst, &x, &y, 2, std::cos(w), std::sin(w), 8);
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(dst[2 * k], std::cos(k * w), 1e-6) << k;
    EXPECT_NEAR(dst[2 * k + 1], std::sin(k * w), 1e-6) << k;
  }
  EXPECT_NEAR(x * x + y * y, 1.0f, 1e-6);
}

TEST(GenSineFract, NegativeGlideCoefficientSaturatesInsteadOfOverflowing) {
  int32_t dst[4], phase = 0, increment = -1886417009;
  // One minus a negative glide is more than 1, which a fraction cannot hold. The tolerance of 8
  // allows two units for each of the four samples.
  GenSineFract(dst, &phase, &increment, 0x01000000, -5, 4);
  // The complement saturates at 1: the increment keeps its value, less the truncations.
  EXPECT_NEAR(increment, -1886417009, 8);
}

TEST(GenSineQuadrature, ZeroPhasorStaysSilentInsteadOfBecomingNaN) {
  float x = 0.0f, y = 0.0f, dst[8];
  // Rotation cannot move a phasor of length 0, but dividing by that length to renormalise it would
  // give NaN.
  GenSineQuadrature(dst, &x, &y, 2, std::cos(0.3f), std::sin(0.3f), 4);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  for (float v : dst) EXPECT_EQ(v, 0.0f);
}

TEST(Generators, SawtoothRampAndNoiseSequences) {
  float saw[2];
  // 0.9 + 0.2 = 1.1 passes 1 and drops by 2 to -0.9; the next step gives the returned -0.7.
  EXPECT_FLOAT_EQ(GenSawtooth(saw, 2, 0.9f, 0.2f), -0.7f);
  EXPECT_EQ(saw[0], 0.9f);
  EXPECT_FLOAT_EQ(saw[1], -0.9f);

  int32_t ramp[5], value = 0;
  GenRampInt(ramp, &value, 0x40000000, 5);
  // The ramp wraps by 0x7FFFFFFF, not by 2^31: 0x40000000 twice is 0x80000000, which becomes 1.
  // Downwards, 2 - 3 = -1 becomes 0x7FFFFFFE, so the ramp stays non-negative.
  EXPECT_EQ(std::vector<int32_t>(ramp, ramp + 5), (std::vector<int32_t>{0, 0x40000000, 1, 0x40000001, 2}));
  value = 5;
  GenRampInt(ramp, &value, -3, 3);
  EXPECT_EQ(std::vector<int32_t>(ramp, ramp + 3), (std::vector<int32_t>{5, 2, 0x7FFFFFFF - 1}));

  int32_t noise[2];
  uint32_t state = 0;
  GenWhiteNoise(noise, &state, 2);
  EXPECT_EQ(noise[0], 1013904223);
  EXPECT_EQ(noise[1], 1196435762);
  // The state equals the last sample written, so a following call continues the sequence.
  EXPECT_EQ(state, 1196435762u);
}
