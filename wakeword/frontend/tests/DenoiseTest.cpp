// The spectral denoiser and "psdmag-denoise": the first frame after a start, the pull of a low
// average gain, the low-band cut, the element's settings and a graph from audio.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_denoise.h"
#include "wakeword/frontend/wwe_features.h"

namespace {

using namespace wwe::element::testing;

// The deleter hands the denoiser back to its own free function. The first tests call the denoiser
// directly on power spectra and compare output with input bin by bin; the later ones check the
// element's settings and run it behind the analysis of real samples.
struct FreeDenoiser {
  void operator()(Denoiser* d) const { denoiseFree(d); }
};
using OwnedDenoiser = std::unique_ptr<Denoiser, FreeDenoiser>;

DenoiseParams params(bool asr) { return DenoiseParams{16000, 24.0f, 15.0f, 1.0f, static_cast<int8_t>(asr ? 1 : 0), 0, 0, 0, 0, 0, 0}; }

// A fixed generator gives the same spectrum on each run. Values lie between 1000 and 66535, so
// dividing by them is harmless; lowBoost raises only the first 14 bins, the ones below 425 Hz.
std::vector<float> randomPower(int bins, uint32_t seed, float lowBoost = 1.0f) {
  std::vector<float> p(static_cast<size_t>(bins));
  uint32_t s = seed;
  for (int i = 0; i < bins; ++i) {
    s = s * 1664525u + 1013904223u;
    p[static_cast<size_t>(i)] = 1000.0f + static_cast<float>(s >> 16) * (i < 14 ? lowBoost : 1.0f);
  }
  return p;
}

TEST(Denoiser, FirstFrameOfAnAsrStartIsScaledByTheMinimumGain) {
  DenoiseParams p = params(true);
  p.noiseGate = 1;
  OwnedDenoiser d(denoiseCreate(&p));
  ASSERT_NE(d, nullptr);
  const std::vector<float> in = randomPower(257, 3);
  // The denoiser works in place, so the input is kept apart to compute the gains from.
  std::vector<float> out = in;
  denoiseFrame(d.get(), out.data(), 257, 1);
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)] / in[static_cast<size_t>(i)], 0.15f, 1e-6f) << i;
}

TEST(Denoiser, ALowAverageGainPullsEveryGainTogether) {
  // Outside ASR mode the first frame's gains are far below 0.2 and their floor is 0.001: the
  // average pulls them all to one value.
  DenoiseParams p = params(false);
  OwnedDenoiser d(denoiseCreate(&p));
  const std::vector<float> in = randomPower(257, 4);
  std::vector<float> out = in;
  denoiseFrame(d.get(), out.data(), 257, 1);
  // Bin 1 is taken as the common gain. The limits show that it is the average and not the floor,
  // and the loop then allows only a relative difference of 1e-4.
  const float first = out[1] / in[1];
  EXPECT_LT(first, 0.2f);
  EXPECT_GT(first, 0.001f);
  for (int i = 1; i < 256; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)] / in[static_cast<size_t>(i)], first, first * 1e-4f) << i;
}

TEST(Denoiser, EnergyBelow425HzOutsideAsrModeCutsTheLowBand) {
  DenoiseParams p = params(false);
  OwnedDenoiser d(denoiseCreate(&p));
  // 425 / 8000 * 257 = 13.65, rounded to 14 bins, which matches the boosted part of the spectrum.
  const int lowBins = static_cast<int>(std::lround(425.0 / 8000.0 * 257));
  std::vector<float> in = randomPower(257, 5, 1000.0f), out = in;
  denoiseFrame(d.get(), out.data(), 257, 1);  // the first frame only learns
  // The first call has overwritten the spectrum, so the same input is restored for the frame that
  // is measured.
  out = in;
  denoiseFrame(d.get(), out.data(), 257, 1);
  // Bin 100 lies well above the cut and gives the gain that the low bins are compared with.
  const float high = out[100] / in[100];
  for (int i = 0; i < lowBins; ++i) {
    // The low bins get a further factor of 0.01 on top of the gain of the upper band.
    EXPECT_NEAR(out[static_cast<size_t>(i)] / in[static_cast<size_t>(i)], 0.01f * high, 0.01f * high * 1e-3f) << i;
  }
  // Bin 14 is the first one above the cut and must keep the full gain, which fixes the edge to the
  // exact bin.
  EXPECT_NEAR(out[static_cast<size_t>(lowBins)] / in[static_cast<size_t>(lowBins)], high, high * 1e-3f);
}

TEST(Denoiser, RefusesParametersWithoutSamples) {
  DenoiseParams p = params(true);
  p.rate = 0;
  EXPECT_EQ(denoiseCreate(&p), nullptr);
  p = params(true);
  // A NaN makes ordinary range comparisons false, so it needs a case of its own beside the zero
  // rate.
  p.shiftMs = std::nanf("");
  EXPECT_EQ(denoiseCreate(&p), nullptr);
  EXPECT_EQ(denoiseCreate(nullptr), nullptr);
}

// Installs the element layer so that "psdmag-denoise" can be configured by name.
class DenoiseElement : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

TEST_F(DenoiseElement, SettingsTakeTheirRangesAndTheCategorysKeys) {
  Task task;
  Graph g;
  g.input("m").input("s").output("om").output("os").element("psdmag-denoise", "dn");
  g.connect(0, 0, 1, 0).connect(0, 1, 1, 1).connect(1, 0, 0, 0).connect(1, 1, 0, 1);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  DataFlow* dn = task.find("dn");
  // The vector size has no default: without it the element cannot be initialized.
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_NE(task.text().find("Configuration for \"vector-size\" not found."), std::string::npos) << task.text();
  dfClearRC(dn);
  dfClearRC(task);
  struct Case {
    const char* key;
    double value;
    int rc;
    const char* text;
  } cases[] = {
      {"vector-size", 0, DF_RC_OUT_OF_RANGE, "vector-size must be > 0, not 0"},
      {"asr-mode", 2, DF_RC_OUT_OF_RANGE, "asr-mode value must be 0 or 1, not 2."},
      {"noise-gate", -1, DF_RC_OUT_OF_RANGE, "noise-gate value must be 0 or 1, not -1."},
      {"noise-over-estimation-factor", 5.5, DF_RC_OUT_OF_RANGE, "must be 0.01 <= value <= 5.0, not 5.500000"},
      {"min-gain", 0.25, DF_RC_OUT_OF_RANGE, "must be 0.001 <= value <= 0.2, not 0.250000"},
      {"min-zeta", 0.0005, DF_RC_OUT_OF_RANGE, "must be 0.001 <= value <= 0.2, not 0.000500"},
      {"mcra-window-scale", 40, DF_RC_OUT_OF_RANGE, "must be 50 <= value <= 500, not 40.000000"},
      {"alpha", 1.0, DF_RC_OUT_OF_RANGE, "alpha must be 0.95 <= value < 1, not 1.000000"},
      {"alpha", std::nan(""), DF_RC_OUT_OF_RANGE, "alpha must be 0.95 <= value < 1"},
      {"alpha", 0.96, 0, nullptr},
      {"vector-size", 256, 0, nullptr},
      {"use-phase", 1, 0, nullptr},  // the category's settings are taken
      {"use-agc", 1, DF_RC_SETTING_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    uint32_t kind = 0, type = 0;
    // The type is looked up first, so one table can serve both integer and double settings. An
    // unknown key such as "use-agc" already fails here, and no value is set.
    int rc = dfSettingInfo(dn, c.key, &kind, &type);
    if (rc == 0) {
      rc = type == DF_TYPE_DOUBLE ? dfSetDouble(dn, c.key, c.value) : dfSetInt(dn, c.key, static_cast<int32_t>(c.value));
    }
    EXPECT_EQ(rc, c.rc) << c.key;
    if (c.text != nullptr) EXPECT_NE(task.text().find(c.text), std::string::npos) << task.text();
    // The code is cleared on the element and on the task, so that the next case starts without the
    // old text.
    dfClearRC(dn);
    dfClearRC(task);
  }
  // The refused values must leave nothing behind: with vector-size 256 and alpha 0.96 accepted,
  // initialization succeeds.
  EXPECT_EQ(dfInitialize(task), 0) << task.text();
}

TEST_F(DenoiseElement, StationaryNoiseIsCutByTheMinimumGainWhileTheShiftPassesThrough) {
  // psd-magphase -> psdmag-denoise over white noise.
  std::vector<int16_t> x(32000);
  uint32_t s = 99;
  for (int16_t& v : x) {
    s = s * 1664525u + 1013904223u;
    // White noise between -300 and 299, two seconds at 16000 samples per second.
    v = static_cast<int16_t>(static_cast<int32_t>(s >> 16) % 600 - 300);
  }
  Task task;
  Graph g;
  g.input("in").output("out0").output("out1").element("psd-magphase", "ps").element("psdmag-denoise", "dn");
  // Output 0 carries the magnitudes and output 1 the shift of the frame; both go through the
  // denoiser.
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 2, 1).connect(2, 0, 0, 0).connect(2, 1, 0, 1);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  // A window of 32 ms is 512 samples and a step of 16 ms is 256, the numbers used for the
  // comparison below.
  PsdC* psd = psdConfigCreate(16000, 0.97, 32, 16);
  ASSERT_EQ(dfSetObject(task.find("ps"), "config", wrap("modfeature/psd", psd)), 0) << task.text();
  ASSERT_EQ(dfSetInt(task.find("ps"), "allow-flushing", 0), 0);
  ASSERT_EQ(dfSetInt(task.find("ps"), "use-phase", 0), 0);
  // The size must equal the 256 magnitudes that the analysis delivers per frame.
  ASSERT_EQ(dfSetInt(task.find("dn"), "vector-size", 256), 0) << task.text();
  ASSERT_EQ(dfSetDouble(task.find("dn"), "min-gain", 0.02), 0) << task.text();
  ASSERT_EQ(dfSetDouble(task.find("dn"), "min-zeta", 0.01), 0) << task.text();
  Owned<ByteStream> magnitudes(wweStreamFromBuffer(1024, 1 << 24)), shifts(wweStreamFromBuffer(1024, 1 << 24));
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(x.data(), x.size() * 2, 0)), 0);
  ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out0", magnitudes), 0);
  ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out1", shifts), 0);
  EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
  const std::vector<uint32_t> m = valuesOf<uint32_t>(wwe::testing::drainStream(magnitudes));
  const std::vector<int16_t> sh = valuesOf<int16_t>(wwe::testing::drainStream(shifts));
  ASSERT_GT(sh.size(), 100u);
  // One shift belongs to 256 magnitudes, so the two streams must stay in step.
  ASSERT_EQ(m.size(), sh.size() * 256);
  // Stationary noise: after the first second its energy is down by more than 8 dB against the
  // same noise without the denoiser (the decision-directed estimate settles near -9 dB with
  // these floors).
  double late = 0;
  // Frame 63 starts at sample 63 * 256 = 16128, just past the first second.
  for (size_t f = 63; f < sh.size(); ++f) {
    // A magnitude counts as v * 2^shift. Without the shift, frames with different scaling could
    // not be added up.
    for (size_t i = 0; i < 256; ++i) late += std::ldexp(static_cast<double>(m[f * 256 + i]), sh[f]);
  }
  // The same frames without the denoiser (frame f: the sample before it, then 512 from f S).
  std::vector<uint32_t> raw(256);
  int16_t rawShift = 0;
  // A second analyser from the same configuration gives the reference; it is retained here and
  // released after the loop.
  PsdOb* analyser = static_cast<PsdOb*>(rcRetain(psdCreate(psd)));
  double before = 0;
  for (size_t f = 63; f < sh.size(); ++f) {
    ASSERT_LE(f * 256 + 512, x.size());
    // The 513 samples are the one before the frame and the 512 of the frame. Reading at -1 stays
    // inside the vector because f starts at 63.
    psdFrame(analyser, 513, x.data() + f * 256 - 1, raw.data(), &rawShift, nullptr);
    for (uint32_t v : raw) before += std::ldexp(static_cast<double>(v), rawShift);
    // The denoiser may change the magnitudes only; the shift has to arrive as the analysis made
    // it.
    EXPECT_EQ(sh[f], rawShift) << f;
  }
  rcRelease(analyser);
  // -8 dB means that less than about 0.158 of the energy is left.
  EXPECT_LT(10 * std::log10(late / before), -8.0) << late << " " << before;
}

}  // namespace
