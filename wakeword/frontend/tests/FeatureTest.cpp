// The spectral toolkit and the feature objects: the edges of the fixed-point routines, the frame
// rule of the filter bank, its stream behaviour and the refusal of inconsistent configurations.
// (feature_reference.py holds the same code to numpy, scipy and torchaudio.)

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_features.h"

namespace {

using namespace wwe::features;

// Exercises the fixed-point routines at their numeric limits, then the objects built on them:
// power spectrum, resynthesis, filter bank and mel filter. The configs are plain structures made
// by builders, and the objects are created from them, so most tests keep both in owning pointers.
// A helper streams a signal through the filter bank in calls of chosen sizes, and the tests
// compare the joined frames with another run or with a value worked out by hand. One filter bank
// object often serves several streams, which needs a reset between them.
struct FreeFbankC {
  void operator()(FbankC* c) const { fbankFreeC(c); }
};
struct FreeFbank {
  void operator()(FbankOb* ob) const { fbankFree(ob); }
};
struct FreePsdC {
  void operator()(PsdC* c) const { psdConfigFree(c); }
};
// Gives back the reference that rcRetain takes when the object is created. It accepts void*, so
// one deleter serves both the spectrum and the resynthesis objects.
struct Release {
  void operator()(void* p) const { rcRelease(p); }
};
using OwnedFbankC = std::unique_ptr<FbankC, FreeFbankC>;
using OwnedFbank = std::unique_ptr<FbankOb, FreeFbank>;
using OwnedPsdC = std::unique_ptr<PsdC, FreePsdC>;

// Repeatable noise between -amplitude and amplitude. The same seed gives the same samples, so two
// runs can be compared exactly.
std::vector<int16_t> noise(size_t count, uint32_t seed, int amplitude = 3000) {
  std::vector<int16_t> v(count);
  // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence does not depend on the
  // platform.
  uint32_t s = seed * 2654435761u + 7;
  for (int16_t& x : v) {
    s = s * 1664525u + 1013904223u;
    // The upper 16 bits are reduced to 0..2 * amplitude and then centred. With amplitude 3000,
    // 65535 % 6001 = 5525 becomes 2525. The cast to a signed type comes first so that the
    // subtraction can go below 0.
    x = static_cast<int16_t>(static_cast<int32_t>(s >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return v;
}

// All frames of `samples` fed in calls of the given sizes (cycled).
std::vector<int16_t> framesOf(FbankOb* ob, const std::vector<int16_t>& samples,
                              const std::vector<int>& calls, std::vector<int16_t>* energy = nullptr) {
  const int C = fbankConfig(ob)->channels;
  std::vector<int16_t> out;
  size_t at = 0, k = 0;
  while (at < samples.size()) {
    const int n = std::min<int>(calls[k++ % calls.size()], static_cast<int>(samples.size() - at));
    const int ready = fbankFramesReady(ob, n);
    // Room for one row is kept even when no frame is ready, so the pointers passed on are not
    // taken from empty vectors.
    std::vector<int16_t> block(static_cast<size_t>(std::max(ready, 1)) * C);
    std::vector<int16_t*> rows(static_cast<size_t>(std::max(ready, 1)));
    std::vector<int16_t> e(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = block.data() + r * C;
    const int got = fbankProcess(ob, samples.data() + at, n, rows.data(), ready, e.data());
    EXPECT_EQ(got, ready);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got) * C);
    // Energies are appended, so a caller that reuses its vector must clear it between streams.
    if (energy != nullptr) energy->insert(energy->end(), e.begin(), e.begin() + got);
    at += static_cast<size_t>(n);
  }
  return out;
}

TEST(SpectralRoutines, TrigonometryPhaseAndRootAtTheirEdges) {
  // A full turn is 32768 units and 1.0 is 4096: 8192 is a quarter turn, 16384 a half and 24576
  // three quarters.
  EXPECT_EQ(sinQ12(8192), 4096);
  EXPECT_EQ(sinQ12(0), 0);
  EXPECT_EQ(cosQ12(0), 4096);
  EXPECT_EQ(sinQ12(24576), -4096);
  EXPECT_EQ(cosQ12(16384), -4096);
  EXPECT_EQ(phaseQ14(0, 0), 0);
  // The first argument is the imaginary part and a half turn is 16384 units. Positive angles end
  // one unit short, 8191 and 16383, while negative ones reach -8192 and about -16384.
  EXPECT_EQ(phaseQ14(1, 0), 8191);
  EXPECT_EQ(phaseQ14(-1, 0), -8192);
  EXPECT_EQ(phaseQ14(0, -1), 16383);
  EXPECT_NEAR(phaseQ14(-1, -1000), -16384, 10);
  // The root is rounded down: 65536 squared is 2^32, one more than the largest input, so 65535 is
  // the highest result, and 15 gives 3.
  EXPECT_EQ(isqrtU32(4294967295u), 65535);
  EXPECT_EQ(isqrtU32(15), 3);
  EXPECT_EQ(isqrtU32(16), 4);
  EXPECT_EQ(isqrtU32(0), 0);
}

TEST(SpectralRoutines, BlockNormalisationKeepsAPeakOf16385Unshifted) {
  struct Case {
    int16_t peak;
    // Positive means a shift to the right, negative to the left. A peak of 1 goes up 14 places to
    // 16384, 8192 goes up one place to 16384, and 32767 comes down one place to 16383.
    int shift;
  } cases[] = {{16385, 0}, {16384, 0}, {8193, 0}, {8192, -1}, {32767, 1}, {-32768, 1}, {1, -14}};
  for (const Case& c : cases) {
    std::vector<int16_t> v = {0, c.peak, 0};
    int e = 0;
    EXPECT_EQ(blockNormS16(v.data(), 3, 8192, 16384, &e, 0), c.shift) << c.peak;
    EXPECT_EQ(e, c.shift);
  }
  std::vector<int16_t> zero(8, 0);
  int e = 3;
  // A block of zeros has no peak to scale by, so the result is 0 and the exponent keeps the 3 it
  // came in with.
  EXPECT_EQ(blockNormS16(zero.data(), 8, 8192, 16384, &e, 0), 0);
  EXPECT_EQ(e, 3);
}

TEST(SpectralRoutines, TableLogSaturatesInsteadOfWrapping) {
  std::unique_ptr<WweLogTable, void (*)(WweLogTable*)> log(buildLogTable(1024, 1), [](WweLogTable* t) {
    // The table is freed before the structure, since its address is stored there.
    memFree(t->table);
    memFree(t);
  });
  EXPECT_EQ(tableLog(log.get(), 1, 0), 0);
  // 1024 * ln 1000 is about 7073.5, so results are natural logs in steps of 1/1024. The 16-bit
  // limit of 32767 therefore stands for a log of about 32, and larger results must stay there.
  EXPECT_NEAR(tableLog(log.get(), 1000, 0), 1024 * std::log(1000.0), 2);
  EXPECT_EQ(tableLog(log.get(), 0xFFFFFFFFu, 60), 32767);
  EXPECT_EQ(tableLog(log.get(), 5, -3), log->table[0]);  // clamped: a negative exponent
}

TEST(PsdConfig, SixteenKilohertzTwentyFiveByTenMilliseconds) {
  OwnedPsdC c(psdConfigCreate(16000, 0.97, 25, 10));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->shift, 160);
  // 25 ms at 16 kHz are 400 samples. The FFT is the next power of two, 512, the cosine table has
  // 512 / 4 + 1 = 129 entries, and half of the window, 200 values, is stored.
  EXPECT_EQ(c->window, 400);
  EXPECT_EQ(c->fftSize, 512);
  EXPECT_EQ(c->cosCount, 129);
  EXPECT_EQ(c->halfCount, 200);
  EXPECT_EQ(psdCheck(c.get()), 0);
}

TEST(PsdConfig, LongWindowsKeepTheirPeakInsteadOfWrappingToZero) {
  for (double ms : {34.25, 37.5, 50.0, 75.0}) {  // 548, 600, 800 and 1200 samples at 16 kHz
    OwnedPsdC c(psdConfigCreate(16000, 0.97, ms, 10));
    ASSERT_NE(c, nullptr);
    // The last stored value is next to the centre of the window, where it comes closest to 1. Full
    // scale would be 32768, one more than 16 bits can hold, so the peak has to stop at 32767.
    EXPECT_EQ(c->halfWindow[c->halfCount - 1], 32767) << ms;
  }
}

TEST(PsdConfig, RefusesParametersOutsideTheirRanges) {
  const double nan = std::nan("");
  struct Case {
    int32_t rate;
    // The less obvious cases are a shift longer than the window (25 ms against 10), a window of
    // 80000 samples (5000 ms), and a rate of 100 Hz at which 5 ms is half a sample. NaN needs a
    // check of its own kind, because comparisons such as alpha < 0 are false for it.
    double alpha, window, shift;
  } cases[] = {{0, 0.97, 25, 10},  {96001, 0.97, 25, 10}, {16000, -1, 25, 10}, {16000, 0.97, 0, 10},
               {16000, 0.97, 10, 25}, {16000, 0.97, 25, 0}, {16000, nan, 25, 10}, {16000, 0.97, 5000, 10},
               {100, 0.97, 5, 5}};
  for (const Case& k : cases) {
    EXPECT_EQ(psdConfigCreate(k.rate, k.alpha, k.window, k.shift), nullptr) << k.rate << " " << k.window;
  }
}

TEST(PsdObject, AnAllZeroFrameLeavesTheShiftAndGivesZeroPower) {
  OwnedPsdC c(psdConfigCreate(16000, 0.97, 25, 10));
  std::unique_ptr<PsdOb, Release> psd(static_cast<PsdOb*>(rcRetain(psdCreate(c.get()))));
  std::vector<int16_t> samples(401, 0);
  // The outputs start with values other than 0, so a result of 0 must have been written by the
  // call.
  std::vector<uint32_t> power(256, 7);
  std::vector<int16_t> phase(256, 7);
  int16_t shift = 99;
  // A frame takes 401 samples, one more than the window, and the return value is the shift of 160.
  EXPECT_EQ(psdFrame(psd.get(), 401, samples.data(), power.data(), &shift, phase.data()), 160);
  EXPECT_EQ(shift, 0);
  for (uint32_t p : power) EXPECT_EQ(p, 0u);
  // 50 samples are too few for a frame, and the call returns that count instead of the shift. The
  // phase pointer may be null here.
  EXPECT_EQ(psdFrame(psd.get(), 50, samples.data(), power.data(), &shift, nullptr), 50);
  EXPECT_EQ(psdInfo(psd.get(), 0), 401);
  EXPECT_EQ(psdInfo(psd.get(), 2), 256);
  EXPECT_EQ(psdInfo(psd.get(), 3), -1);
}

TEST(Resynthesis, TheFirstFrameHasNoOverlapAndTheSecondAddsTheFirstTail) {
  // M = 2S: the second frame's output starts with the first frame's tail.
  OwnedPsdC c(psdConfigCreate(16000, 0.0, 20, 10));
  ASSERT_EQ(c->window, 2 * c->shift);
  std::unique_ptr<PsdOb, Release> psd(static_cast<PsdOb*>(rcRetain(psdCreate(c.get()))));
  std::unique_ptr<ResynthOb, Release> r(static_cast<ResynthOb*>(rcRetain(psdResynthCreate(c.get()))));
  ASSERT_NE(r, nullptr);
  const std::vector<int16_t> x = noise(801, 3);
  std::vector<uint32_t> power(256);
  // Both overlap buffers start at zero, which stands for a stream with nothing before it.
  std::vector<int16_t> phase(256), overlap(160, 0), first(160), second(160), alone(160), fresh(160, 0);
  int16_t shift = 0;
  psdFrame(psd.get(), 321, x.data(), power.data(), &shift, phase.data());
  psdResynthFrame(r.get(), 256, power.data(), shift, phase.data(), 0, first.data(), overlap.data());
  const std::vector<int16_t> tail = overlap;
  // The second frame starts one shift later, so its window of 320 samples shares 160 with the
  // first.
  psdFrame(psd.get(), 321, x.data() + 160, power.data(), &shift, phase.data());
  psdResynthFrame(r.get(), 256, power.data(), shift, phase.data(), 0, second.data(), overlap.data());
  // Builds the second frame again from the same spectrum, this time with an empty overlap, so that
  // the two outputs can differ only by what the overlap adds.
  psdResynthFrame(r.get(), 256, power.data(), shift, phase.data(), 0, alone.data(), fresh.data());
  int differing = 0;
  for (size_t i = 0; i < 160; ++i) differing += second[i] != alone[i];
  // A margin is left because the tail may be 0 at some of the 160 samples.
  EXPECT_GT(differing, 100);  // the tail of the first frame was added
  // A window longer than two shifts is refused.
  OwnedPsdC longer(psdConfigCreate(16000, 0.97, 25, 10));
  // The window has 400 samples and two shifts make 320, so a frame would reach into more than one
  // following frame.
  EXPECT_EQ(psdResynthCreate(longer.get()), nullptr);
}

class Fbank : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test always starts with a newly built config.
  // Offsets and scales hold one entry per channel, and their values 3000 and 5000 return in the
  // expected numbers of later tests.
  void SetUp() override {
    FbankParams p;
    p.channels = 23;
    p.offsets.assign(23, 3000);
    p.scales.assign(23, 5000);
    config.reset(buildFbank(p));
    ASSERT_EQ(fbankCheck(config.get()), 0);
  }
  OwnedFbankC config;
};

TEST_F(Fbank, FrameRuleOfLengthAndShift) {
  OwnedFbank ob(fbankCreate(config.get(), 0));
  ASSERT_NE(ob, nullptr);
  EXPECT_EQ(fbankFramesReady(ob.get(), 399), 0);
  EXPECT_EQ(fbankFramesReady(ob.get(), 400), 1);
  EXPECT_EQ(fbankFramesReady(ob.get(), 559), 1);
  EXPECT_EQ(fbankFramesReady(ob.get(), 560), 2);
  const std::vector<int16_t> x = noise(400 + 5 * 160, 1);
  EXPECT_EQ(framesOf(ob.get(), x, {1000000}).size(), 6u * 23);
  // After 1200 samples and 6 frames, 240 samples are still held. Without the reset the next 399
  // would make 639 and complete two more frames.
  fbankReset(ob.get());
  EXPECT_EQ(framesOf(ob.get(), std::vector<int16_t>(399, 1), {399}).size(), 0u);
}

TEST_F(Fbank, AnySplitOfTheStreamGivesTheSameFrames) {
  const std::vector<int16_t> x = noise(16000, 2);
  OwnedFbank ob(fbankCreate(config.get(), 0));
  std::vector<int16_t> e1, e2;
  const std::vector<int16_t> whole = framesOf(ob.get(), x, {16000}, &e1);
  for (const std::vector<int>& calls : std::vector<std::vector<int>>{{1}, {7, 160, 333}, {159}, {161, 1, 2}}) {
    fbankReset(ob.get());
    // Needed because framesOf appends to the vector it is given.
    e2.clear();
    EXPECT_EQ(framesOf(ob.get(), x, calls, &e2), whole) << calls[0];
    EXPECT_EQ(e2, e1);
  }
  // AGC on: a stream of one object still does not depend on the calls.
  OwnedFbank agc(fbankCreate(config.get(), 1));
  const std::vector<int16_t> agcWhole = framesOf(agc.get(), x, {16000});
  // The reset must also bring the gain control back to its start, or the second stream would begin
  // with the gain the first one reached.
  fbankReset(agc.get());
  EXPECT_EQ(framesOf(agc.get(), x, {37, 400}), agcWhole);
}

TEST_F(Fbank, AllZeroFramesGiveMinusScaleTimesOffset) {
  OwnedFbank ob(fbankCreate(config.get(), 0));
  const std::vector<int16_t> frames = framesOf(ob.get(), std::vector<int16_t>(720, 0), {720});
  ASSERT_EQ(frames.size(), 3u * 23);
  // The log of a silent frame is 0, which leaves (0 - 3000) * 5000 / 4096. Integer division cuts
  // this to -3662, where a right shift would give -3663.
  for (int16_t v : frames) EXPECT_EQ(v, -(5000 * 3000) / 4096);
}

TEST_F(Fbank, FramesBeyondMaxFramesAreLostButTheStreamMovesOn) {
  const std::vector<int16_t> x = noise(400 + 3 * 160, 4);
  OwnedFbank ob(fbankCreate(config.get(), 0));
  const std::vector<int16_t> all = framesOf(ob.get(), x, {static_cast<int>(x.size())});
  fbankReset(ob.get());
  std::vector<int16_t> one(23);
  int16_t* rows[1] = {one.data()};
  // 720 samples complete three frames but there is room for one. Frame 0 is returned, and frames 1
  // and 2 pass without being stored.
  EXPECT_EQ(fbankProcess(ob.get(), x.data(), 400 + 2 * 160, rows, 1, nullptr), 1);
  EXPECT_EQ(std::vector<int16_t>(one.begin(), one.end()), std::vector<int16_t>(all.begin(), all.begin() + 23));
  // The next 160 samples complete frame 3, the last row of the full run, which shows that the lost
  // frames still moved the stream forward.
  EXPECT_EQ(fbankProcess(ob.get(), x.data() + 720, 160, rows, 1, nullptr), 1);
  EXPECT_EQ(std::vector<int16_t>(one.begin(), one.end()), std::vector<int16_t>(all.end() - 23, all.end()));
  EXPECT_EQ(fbankProcess(ob.get(), nullptr, 160, rows, 1, nullptr), 0);
  EXPECT_EQ(fbankProcess(ob.get(), x.data(), 0, rows, 1, nullptr), 0);
}

TEST_F(Fbank, LouderInputRaisesEveryChannelByItsLog) {
  // Doubling the input adds 2 ln 2 = 1420 log units per channel, before scale (5000/4096).
  const std::vector<int16_t> x = noise(4000, 5, 2000);
  std::vector<int16_t> loud(x);
  for (int16_t& v : loud) v = static_cast<int16_t>(v * 2);
  OwnedFbank ob(fbankCreate(config.get(), 0));
  const std::vector<int16_t> a = framesOf(ob.get(), x, {4000});
  fbankReset(ob.get());
  const std::vector<int16_t> b = framesOf(ob.get(), loud, {4000});
  ASSERT_EQ(a.size(), b.size());
  double mean = 0;
  for (size_t i = 0; i < a.size(); ++i) mean += b[i] - a[i];
  mean /= static_cast<double>(a.size());
  // Doubling the amplitude makes the power four times as large, and 1419.6 * 5000 / 4096 is about
  // 1733. The mean over all frames and channels is used because single values carry rounding.
  EXPECT_NEAR(mean, 1419.6 * 5000 / 4096, 15);
}

TEST_F(Fbank, InconsistentConfigurationsGiveNoObject) {
  using Corrupt = std::function<void(FbankC*)>;
  // Several cases sit right at a limit: the edges need channels + 2 entries, and fftSize / 4
  // twiddles are one too few. Setting edge 3 equal to edge 1 breaks the rising order without
  // leaving the spectrum.
  const Corrupt cases[] = {
      [](FbankC* c) { c->edgeCount = static_cast<int16_t>(c->channels + 1); },
      [](FbankC* c) { c->weightCount = static_cast<int16_t>(c->weightCount - 1); },
      [](FbankC* c) { c->twiddleCount = static_cast<int16_t>(c->fftSize / 4); },
      [](FbankC* c) { c->fftSize = 500; },
      [](FbankC* c) { c->length = static_cast<int16_t>(c->fftSize + 1); },
      [](FbankC* c) { c->shift = 0; },
      [](FbankC* c) { c->windowCount = 10; },
      [](FbankC* c) { c->edges[c->channels + 1] = static_cast<uint16_t>(c->fftSize / 2 + 1); },
      [](FbankC* c) { c->edges[3] = c->edges[1]; },
      [](FbankC* c) { c->logSize = 0; },
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    FbankParams p;
    p.channels = 23;
    OwnedFbankC c(buildFbank(p));
    cases[k](c.get());
    EXPECT_EQ(fbankCreate(c.get(), 0), nullptr) << k;
  }
  EXPECT_EQ(fbankCreate(nullptr, 0), nullptr);
}

TEST_F(Fbank, GetFeatsRunsTheWholeUtteranceThroughAContext) {
  const std::vector<int16_t> x = noise(400 + 9 * 160, 6);
  // Two frames before and one after the current frame make a window of 4 frames, hence the output
  // dimension of 23 * 4.
  FcontextDef def{23, 2, 1, 23 * 4, 0, nullptr};
  int16_t** features = nullptr;
  int16_t* energy = nullptr;
  int frames = 0, dim = 0;
  ASSERT_EQ(fbankGetFeats(nullptr, config.get(), nullptr, &def, 1, x.data(), static_cast<int>(x.size()),
                          &features, &frames, &dim, &energy), 1);
  EXPECT_EQ(frames, 10);
  EXPECT_EQ(dim, 23 * 4);
  // The window of frame 5 holds frames 3 to 6 of the plain features.
  OwnedFbank ob(fbankCreate(config.get(), 0));
  const std::vector<int16_t> plain = framesOf(ob.get(), x, {static_cast<int>(x.size())});
  // Frame 5 lies far enough from both ends that its window stays inside the 10 frames. Its row is
  // the plain frames 3 to 6 one after another, so it starts at index 3 * 23.
  for (int k = 0; k < 4 * 23; ++k) EXPECT_EQ(features[5][k], plain[static_cast<size_t>(3 * 23 + k)]) << k;
  memFree(features);
  memFree(energy);
  // The three refusals lack the object and config, the context, and the place for the features, in
  // that order.
  EXPECT_EQ(fbankGetFeats(nullptr, nullptr, nullptr, &def, 0, x.data(), 10, &features, &frames, &dim, nullptr), 0);
  EXPECT_EQ(fbankGetFeats(nullptr, config.get(), nullptr, nullptr, 0, x.data(), 10, &features, &frames, &dim, nullptr), 0);
  EXPECT_EQ(fbankGetFeats(nullptr, config.get(), nullptr, &def, 0, x.data(), 10, nullptr, &frames, &dim, nullptr), 0);
}

TEST(MelFilter, RefusesLayoutsThatReachPastTheSpectrum) {
  FbankParams p;
  p.channels = 20;
  std::unique_ptr<MelFilterC, void (*)(MelFilterC*)> c(buildMelFilter(p, 512), [](MelFilterC* m) {
    // The structure holds the addresses of its arrays, so they are freed first. The casts give the
    // list a single element type, which the loop needs.
    for (void* a : {static_cast<void*>(m->logTable), static_cast<void*>(m->edges), static_cast<void*>(m->offsets),
                    static_cast<void*>(m->scales), static_cast<void*>(m->weights)}) {
      memFree(a);
    }
    memFree(m);
  });
  ASSERT_EQ(melFilterCheck(c.get()), 0);
  c->fftSize = 256;  // the edges now lie beyond 128 bins
  EXPECT_EQ(melFilterCreate(c.get(), 0), nullptr);
  // The size is put back so that the next refusal can only come from the weight count.
  c->fftSize = 512;
  c->weightCount = 3;
  EXPECT_EQ(melFilterCreate(c.get(), 0), nullptr);
}

}  // namespace
