// The cepstral feature kinds: the frame and flush rules of IMFCCDD, its stream behaviour, the
// capped running mean; the frame rule, normalisation variants and get feats of PMVDR; the float
// twin's frame rule, silence, pitch without a range and its trace; and the refusal of
// configurations that do not hold together.
// (feature_kind_reference.py holds their values to numpy, scipy and torchaudio.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/tests/TestSignals.h"

namespace {

using namespace wwe::features;
using wwe::features::testing::voiced;

// Drives three feature extractors, two giving 16-bit frames and one giving floats, through their
// create, frames-ready, process, reset and get-feats calls. Small helpers feed a signal to an
// object, join the delivered rows into one flat vector and require each call to deliver the number
// of frames announced just before it. A test builds a config, creates an object from it, runs a
// helper and compares whole streams, frame counts or values worked out by hand. The refusal tests
// alter a built config and expect the create call to return null.
struct FreeImfccddC {
  void operator()(ImfccddC* c) const { imfccddFreeC(c); }
};
// unique_ptr skips its deleter for a null pointer, so an object that the create call refused never
// reaches imfccddFree.
struct FreeImfccdd {
  void operator()(ImfccddOb* ob) const { imfccddFree(ob); }
};
using OwnedImfccddC = std::unique_ptr<ImfccddC, FreeImfccddC>;
using OwnedImfccdd = std::unique_ptr<ImfccddOb, FreeImfccdd>;

// Rows lie back to back in values, so coefficient j of frame k is values[k * D + j], while energy
// holds one entry per frame. The streams are joined this way so that two runs can be compared with
// a single vector comparison, however their calls were cut.
struct Frames {
  std::vector<int16_t> values;
  std::vector<int16_t> energy;
  int count = 0;
};

// The frames of `samples` fed in calls of the given sizes (cycled), then a flush when asked;
// every call must give exactly the frames its frames-ready count promised.
Frames imfccddFrames(ImfccddOb* ob, const std::vector<int16_t>& samples, const std::vector<int>& calls, bool flush) {
  const int D = 3 * imfccddConfig(ob)->cepstra;
  Frames out;
  // Makes one process call. The frames-ready count is asked first, with the same sample count and
  // flush flag, and serves both as the row capacity and as the expected return value.
  auto call = [&](const int16_t* x, int n, int f) {
    const int ready = imfccddFramesReady(ob, n, f);
    // At least one row is allocated even when no frame is due, so the row and energy arrays handed
    // over are never empty. With ready at 0 the capacity passed is still 0.
    std::vector<int16_t> block(static_cast<size_t>(std::max(ready, 1)) * D);
    std::vector<int16_t*> rows(static_cast<size_t>(std::max(ready, 1)));
    std::vector<int16_t> e(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = block.data() + r * D;
    const int got = imfccddProcess(ob, x, n, rows.data(), ready, e.data(), f);
    EXPECT_EQ(got, ready) << "call of " << n << (f != 0 ? " with flush" : "");
    // Copying got rows rather than the whole block keeps the spare row of a call without frames
    // out of the result.
    out.values.insert(out.values.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got) * D);
    out.energy.insert(out.energy.end(), e.begin(), e.begin() + got);
    out.count += got;
  };
  size_t at = 0, k = 0;
  while (at < samples.size()) {
    // The last call is cut to the samples that remain, so a size such as 100000 simply means one
    // call for the whole signal. Sizes must be above 0, or the loop would not advance.
    const int n = std::min<int>(calls[k++ % calls.size()], static_cast<int>(samples.size() - at));
    call(samples.data() + at, n, 0);
    at += static_cast<size_t>(n);
  }
  // The flush is a call of its own with no samples, so the frames it adds are those still waiting
  // for later neighbours.
  if (flush) call(nullptr, 0, 1);
  return out;
}

// With 23 channels the last channel has index 22 and its range pair sits at entries 44 and 45. The
// refusal cases further down rely on these indices.
ImfccddParams smallParams() {
  ImfccddParams p;
  p.bank.channels = 23;
  return p;
}

TEST(Imfccdd, OutputsFollowTheDeltaWindowAndTheFlushRepeatsTheLastFrame) {
  // Frames of L = 400, S = 160: n samples complete (n - 240) / 160 frames.
  struct Case {
    // A window of 2h + 1 frames needs h frames after its centre. Of F complete frames, max(0, F -
    // h) come out at once and min(F, h) at the flush: window 9 has h = 4, so 20 frames split into
    // 16 and 4, and 2 frames into 0 and 2.
    int deltaWindow;
    int samples;
    int withoutFlush;  // outputs before the flush
    int flushed;       // outputs the flush adds
  } cases[] = {
      {9, 399, 0, 0},          // shorter than one frame: no frame at all
      {9, 400, 0, 1},          // one frame, brought out by the flush alone
      {9, 240 + 2 * 160, 0, 2},  // fewer frames than the window's half: all of them at the flush
      {9, 240 + 4 * 160, 0, 4},
      {9, 240 + 5 * 160, 1, 4},  // the fifth frame gives the first output
      {9, 240 + 20 * 160, 16, 4},
      {3, 240 + 20 * 160, 19, 1},
      {5, 240 + 20 * 160, 18, 2},
      {7, 240 + 20 * 160, 17, 3},
      {0, 240 + 20 * 160, 16, 4},  // any other window is 9
  };
  const std::vector<int16_t> x = voiced(240 + 20 * 160);
  for (const Case& c : cases) {
    ImfccddParams p = smallParams();
    p.deltaWindow = c.deltaWindow;
    // Locals are destroyed in reverse order, so declaring the config first means the object is
    // freed before the config it was created from.
    OwnedImfccddC config(buildImfccdd(p));
    OwnedImfccdd ob(imfccddCreate(config.get()));
    ASSERT_NE(ob, nullptr);
    const std::vector<int16_t> part(x.begin(), x.begin() + c.samples);
    // Both counts are asked before any sample is fed. They must leave the stream untouched,
    // because the same object then processes the samples and has to deliver these numbers.
    EXPECT_EQ(imfccddFramesReady(ob.get(), c.samples, 0), c.withoutFlush) << c.deltaWindow << "/" << c.samples;
    EXPECT_EQ(imfccddFramesReady(ob.get(), c.samples, 1), c.withoutFlush + c.flushed) << c.deltaWindow << "/" << c.samples;
    const Frames before = imfccddFrames(ob.get(), part, {c.samples}, false);
    EXPECT_EQ(before.count, c.withoutFlush) << c.deltaWindow << "/" << c.samples;
    // The empty signal skips the feeding loop, which leaves the flush as the one call made.
    const Frames after = imfccddFrames(ob.get(), {}, {1}, true);
    EXPECT_EQ(after.count, c.flushed) << c.deltaWindow << "/" << c.samples;
  }
}

TEST(Imfccdd, FlushedFramesAreBuiltFromRepeatsOfTheLastFrame) {
  // A signal of period S repeats every frame after the first: the flush must give what four
  // more real frames give.
  std::vector<int16_t> x(240 + 24 * 160);
  // The phase is taken from i % 160 rather than from i, so the samples repeat exactly, with no
  // rounding drift between periods.
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i % 160) / 160.0;
    x[i] = static_cast<int16_t>(std::lround(3000 * std::sin(2 * M_PI * t) + 1500 * std::sin(6 * M_PI * t + 0.3)));
  }
  OwnedImfccddC config(buildImfccdd(smallParams()));
  OwnedImfccdd flushed(imfccddCreate(config.get())), longer(imfccddCreate(config.get()));
  // Dropping four shifts leaves 3440 samples, or 20 frames, against 24 frames in the full signal.
  // The short stream gives 16 frames plus 4 flushed and the long one 24 - 4 without a flush, so
  // both end at 20.
  const std::vector<int16_t> head(x.begin(), x.end() - 4 * 160);
  const Frames a = imfccddFrames(flushed.get(), head, {100000}, true);
  const Frames b = imfccddFrames(longer.get(), x, {100000}, false);
  ASSERT_EQ(a.count, 20);
  ASSERT_EQ(b.count, 20);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.energy, b.energy);
}

TEST(Imfccdd, CallsOfAnySizeGiveTheFramesOfOneCall) {
  for (Compression compression : {Compression::kTableLog, Compression::kInterpolatedLog, Compression::kPowerLaw}) {
    for (bool fixedRange : {false, true}) {
      ImfccddParams p = smallParams();
      p.compression = compression;
      p.fixedRangeInput = fixedRange;
      OwnedImfccddC config(buildImfccdd(p));
      const std::vector<int16_t> x = voiced(16000, compression == Compression::kPowerLaw ? 300 : 6000);
      OwnedImfccdd one(imfccddCreate(config.get()));
      const Frames whole = imfccddFrames(one.get(), x, {16000}, true);
      // (16000 - 240) / 160 is 98.5, so 98 frames are complete: 94 come out while streaming and
      // the last 4 at the flush.
      EXPECT_EQ(whole.count, 98);
      // Single samples make most calls deliver nothing, 159 and 161 fall on either side of the
      // shift, and 1000 with 3 mixes calls that span several shifts with tiny ones.
      for (const std::vector<int>& calls : {std::vector<int>{1}, {159, 161}, {1000, 3}}) {
        OwnedImfccdd ob(imfccddCreate(config.get()));
        const Frames pieces = imfccddFrames(ob.get(), x, calls, true);
        EXPECT_EQ(pieces.values, whole.values) << calls[0];
        EXPECT_EQ(pieces.energy, whole.energy) << calls[0];
      }
      // A reset that keeps the mean starts the stream again with the mean it reached.
      imfccddReset(one.get(), 1);
      EXPECT_EQ(imfccddFrames(one.get(), x, {16000}, true).values, whole.values);
    }
  }
}

TEST(Imfccdd, CappedMeanMovesByOneHundredAndSecondAfterItsWindow) {
  ImfccddParams p = smallParams();
  p.meanWindow = 100;
  OwnedImfccddC config(buildImfccdd(p));
  OwnedImfccdd ob(imfccddCreate(config.get()));
  const Frames f = imfccddFrames(ob.get(), voiced(240 + 140 * 160), {100000}, false);
  // 140 complete frames less the 4 that wait for later neighbours, since this run has no flush.
  ASSERT_EQ(f.count, 136);
  // Coefficient 0: the log energy is the centre frame's c0 and its static 4 (c0 - mean).
  const int D = 3 * config->cepstra;
  // Solves static = 4 (c0 - mean) for the mean. With an energy of 1000 and a static value of 808
  // the mean is 1000 - 202 = 798.
  auto meanAt = [&](int k) { return f.energy[static_cast<size_t>(k)] - f.values[static_cast<size_t>(k) * D] / 4; };
  // Starts at 101, past the window of 100 frames, where the weights no longer change from frame to
  // frame.
  for (int k = 101; k < 136; ++k) {
    const int64_t x = f.energy[static_cast<size_t>(k)], previous = meanAt(k - 1);
    // The new mean takes 1 part of the frame and 101 parts of the old mean. For x = 1000 and a
    // previous mean of 796 the sum is 81396, times 4 over 102 is 3192, and the shift gives 798.
    // The order of steps fixes the rounding: a sum of -130 becomes -5 and then -2, where a plain
    // division by 102 would give -1.
    const int64_t expected = ((x + 101 * previous) * 4 / 102) >> 2;
    ASSERT_EQ(meanAt(k), expected) << "frame " << k;
  }
  // Before the window is full the counter weighs the frames seen so far: frame 0 is its mean.
  EXPECT_EQ(meanAt(0), f.energy[0]);
}

TEST(Imfccdd, GetFeatsGivesTheFlushedStreamOrNoFramesForAShortUtterance) {
  OwnedImfccddC config(buildImfccdd(smallParams()));
  const std::vector<int16_t> x = voiced(8000);
  OwnedImfccdd ob(imfccddCreate(config.get()));
  const Frames direct = imfccddFrames(ob.get(), x, {8000}, true);
  // Values are compared for 0 passes alone; with 1 pass the test holds just the frame count and
  // the dimension.
  for (int passes : {0, 1}) {
    int16_t** features = nullptr;
    int16_t* energy = nullptr;
    int frames = 0, dimension = 0;
    // With no object given, the call works from the config alone. The flushed stream is the
    // reference, so the result must include the frames that wait for the end of the utterance.
    ASSERT_EQ(imfccddGetFeats(nullptr, config.get(), passes, x.data(), static_cast<int>(x.size()), &features,
                              &frames, &dimension, &energy), 1);
    EXPECT_EQ(frames, direct.count);
    EXPECT_EQ(dimension, 3 * config->cepstra);
    if (passes == 0) {
      // Reading past the first row through features[0] relies on the rows being stored back to
      // back.
      EXPECT_TRUE(std::equal(direct.values.begin(), direct.values.end(), features[0]));
      EXPECT_TRUE(std::equal(direct.energy.begin(), direct.energy.end(), energy));
    }
    // The caller owns both results. One memFree on the row table is the whole release of the
    // features; the rows are not freed one by one.
    memFree(features);
    memFree(energy);
  }
  int16_t** features = nullptr;
  // Starting at -1 shows that the call really writes the 0.
  int frames = -1, dimension = 0;
  // 399 samples are one short of a frame, yet the call succeeds. The object has already run a
  // whole stream, so a count of 0 also shows that nothing left from it is joined to the new
  // samples.
  EXPECT_EQ(imfccddGetFeats(ob.get(), nullptr, 1, x.data(), 399, &features, &frames, &dimension, nullptr), 1);
  EXPECT_EQ(frames, 0);
  memFree(features);
  // Without an object or a config, or without a place for the features, the call returns 0, which
  // sets it apart from the success with no frames above.
  EXPECT_EQ(imfccddGetFeats(nullptr, nullptr, 0, x.data(), 399, &features, &frames, &dimension, nullptr), 0);
  EXPECT_EQ(imfccddGetFeats(ob.get(), nullptr, 0, x.data(), 399, nullptr, &frames, &dimension, nullptr), 0);
}

TEST(Imfccdd, ConfigurationsThatDoNotHoldTogetherGiveNoObject) {
  struct Case {
    const char* what;
    // Changes the config in place after it was built. Several cases miss a limit by one: 45 ranges
    // where 23 channels need 46, 22 first bins for 23 channels, a frame of 513 for an FFT of 512.
    std::function<void(ImfccddC*)> spoil;
  } cases[] = {
      {"FFT size not a power of two", [](ImfccddC* c) { c->fftSize = 500; }},
      {"frame longer than the FFT", [](ImfccddC* c) { c->length = 513; }},
      {"shift of 0", [](ImfccddC* c) { c->shift = 0; }},
      {"twiddles short of N/4 + 1", [](ImfccddC* c) { c->twiddleCount = 128; }},
      {"a channel's weights past the array", [](ImfccddC* c) { c->weightCount = static_cast<int16_t>(c->ranges[2 * 22 + 1]); }},
      {"a channel past the Nyquist bin", [](ImfccddC* c) { c->firstBins[22] = 250; }},
      {"reversed weight range", [](ImfccddC* c) { std::swap(c->ranges[0], c->ranges[1]); c->ranges[1] = 0; c->ranges[0] = 3; }},
      {"too few first bins", [](ImfccddC* c) { c->firstBinCount = 22; }},
      {"too few ranges", [](ImfccddC* c) { c->rangeCount = 45; }},
      {"no channel used", [](ImfccddC* c) { c->firstChannel = c->endChannel; }},
      {"matrix short of Q rows", [](ImfccddC* c) { c->matrixSize = static_cast<int16_t>(c->matrixSize - 1); }},
      {"negative mean window", [](ImfccddC* c) { c->meanWindow = -1; }},
      {"no log table", [](ImfccddC* c) { c->logSize = 0; }},
      {"interpolation without corrections", [](ImfccddC* c) { c->flags = 0; c->correctionCount = 0; }},
      {"descending breakpoints", [](ImfccddC* c) { c->flags = 0; std::swap(c->breakpoints[3], c->breakpoints[4]); }},
  };
  for (const Case& c : cases) {
    ImfccddParams p = smallParams();
    // Building for the interpolated log fills the breakpoints and corrections that some cases
    // damage.
    p.compression = Compression::kInterpolatedLog;
    OwnedImfccddC config(buildImfccdd(p));
    // The flag then selects the table log, so the log table matters too. Cases about interpolation
    // clear the flags again before they do their damage.
    config->flags = IMFCCDD_TABLE_LOG;
    // The untouched config must be accepted first, otherwise a later refusal would prove nothing
    // about the spoiled field. The temporary owner frees this object at the end of the statement,
    // before the config is changed.
    ASSERT_NE(OwnedImfccdd(imfccddCreate(config.get())), nullptr) << c.what;
    c.spoil(config.get());
    EXPECT_EQ(imfccddCreate(config.get()), nullptr) << c.what;
  }
  EXPECT_EQ(imfccddCreate(nullptr), nullptr);
}

struct FreePmvdrC {
  void operator()(PmvdrC* c) const { pmvdrFreeC(c); }
};
struct FreePmvdr {
  void operator()(PmvdrOb* ob) const { pmvdrFree(ob); }
};
using OwnedPmvdrC = std::unique_ptr<PmvdrC, FreePmvdrC>;
using OwnedPmvdr = std::unique_ptr<PmvdrOb, FreePmvdr>;

// Every frame of `samples` fed in calls of the given sizes (cycled).
Frames pmvdrFrames(PmvdrOb* ob, const std::vector<int16_t>& samples, const std::vector<int>& calls) {
  const int D = pmvdrConfig(ob)->dimension;
  Frames out;
  size_t at = 0, k = 0;
  while (at < samples.size()) {
    const int n = std::min<int>(calls[k++ % calls.size()], static_cast<int>(samples.size() - at));
    const int ready = pmvdrFramesReady(ob, n);
    std::vector<int16_t> block(static_cast<size_t>(std::max(ready, 1)) * D), e(static_cast<size_t>(std::max(ready, 1)));
    std::vector<int16_t*> rows(e.size());
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = block.data() + r * D;
    const int got = pmvdrProcess(ob, samples.data() + at, n, rows.data(), ready, e.data());
    EXPECT_EQ(got, ready);
    out.values.insert(out.values.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got) * D);
    out.energy.insert(out.energy.end(), e.begin(), e.begin() + got);
    out.count += got;
    at += static_cast<size_t>(n);
  }
  return out;
}

TEST(Pmvdr, FramesComeWithLThenEverySSamplesWhateverTheCalls) {
  OwnedPmvdrC config(buildPmvdr(PmvdrParams{}));
  const std::vector<int16_t> x = voiced(16000);
  OwnedPmvdr one(pmvdrCreate(config.get()));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(pmvdrFramesReady(one.get(), 399), 0);
  EXPECT_EQ(pmvdrFramesReady(one.get(), 400), 1);
  EXPECT_EQ(pmvdrFramesReady(one.get(), 559), 1);
  EXPECT_EQ(pmvdrFramesReady(one.get(), 560), 2);
  // Runs on the object that just answered the frames-ready questions, so those must not have
  // counted as input.
  const Frames whole = pmvdrFrames(one.get(), x, {16000});
  // 1 + (16000 - 400) / 160, rounded down, is 98.
  EXPECT_EQ(whole.count, 98);
  for (const std::vector<int>& calls : {std::vector<int>{1}, {159, 161}, {1000, 3}}) {
    OwnedPmvdr ob(pmvdrCreate(config.get()));
    const Frames pieces = pmvdrFrames(ob.get(), x, calls);
    EXPECT_EQ(pieces.values, whole.values) << calls[0];
    EXPECT_EQ(pieces.energy, whole.energy) << calls[0];
  }
}

TEST(Pmvdr, SilenceGivesLogEnergyZeroAndFiniteFrames) {
  OwnedPmvdrC config(buildPmvdr(PmvdrParams{}));
  OwnedPmvdr ob(pmvdrCreate(config.get()));
  const Frames f = pmvdrFrames(ob.get(), std::vector<int16_t>(4000, 0), {4000});
  // 1 + (4000 - 400) / 160, rounded down, is 23.
  ASSERT_EQ(f.count, 23);
  for (int16_t e : f.energy) EXPECT_EQ(e, 0);
}

TEST(Pmvdr, NormalisationVariantsAndTheMeanAResetKeeps) {
  const std::vector<int16_t> x = voiced(8000);
  // Runs the same signal twice through one object with a reset in between and returns both
  // streams. If they differ, some state outlived the reset.
  auto run = [&](int flags, bool fullReset) {
    PmvdrParams p;
    p.flags = flags;
    OwnedPmvdrC config(buildPmvdr(p));
    OwnedPmvdr ob(pmvdrCreate(config.get()));
    const Frames first = pmvdrFrames(ob.get(), x, {8000});
    pmvdrReset(ob.get(), fullReset ? 1 : 0);
    return std::make_pair(first.values, pmvdrFrames(ob.get(), x, {8000}).values);
  };
  // The running mean survives a partial reset and only a full one starts afresh.
  for (int flags : {0, 1}) {
    // The first stream starts from a new object. After a partial reset the second starts from the
    // mean the first one reached, and after a full reset it must repeat the first exactly.
    const auto kept = run(flags, false), cleared = run(flags, true);
    EXPECT_NE(kept.first, kept.second) << flags;
    EXPECT_EQ(cleared.first, cleared.second) << flags;
  }
  // Without a mean nothing carries over; both bits set take the bit-0 rule.
  const auto none = run(2, false);
  EXPECT_EQ(none.first, none.second);
  // Both sides are first streams from new objects, so the comparison depends on the flags alone.
  EXPECT_EQ(run(3, true).first, run(1, true).first);
  EXPECT_NE(run(0, true).first, run(1, true).first);
}

TEST(Pmvdr, GetFeatsThroughAContextEqualsTheFrames) {
  OwnedPmvdrC config(buildPmvdr(PmvdrParams{}));
  const std::vector<int16_t> x = voiced(8000);
  OwnedPmvdr ob(pmvdrCreate(config.get()));
  const Frames direct = pmvdrFrames(ob.get(), x, {8000});
  // No frames before or after the current one, and an output dimension equal to the input, make
  // the context pass the frames through unchanged.
  FcontextDef def{config->dimension, 0, 0, config->dimension, 0, nullptr};
  int16_t** features = nullptr;
  int16_t* energy = nullptr;
  int frames = 0, dimension = 0;
  ASSERT_EQ(pmvdrGetFeats(nullptr, config.get(), nullptr, &def, 0, x.data(), static_cast<int>(x.size()), &features,
                          &frames, &dimension, &energy), 1);
  ASSERT_EQ(frames, direct.count);
  EXPECT_EQ(dimension, config->dimension);
  EXPECT_TRUE(std::equal(direct.values.begin(), direct.values.end(), features[0]));
  EXPECT_TRUE(std::equal(direct.energy.begin(), direct.energy.end(), energy));
  memFree(features);
  memFree(energy);
  // Warm-up passes leave their running mean: other frames, the same count.
  ASSERT_EQ(pmvdrGetFeats(ob.get(), nullptr, nullptr, &def, 1, x.data(), static_cast<int>(x.size()), &features,
                          &frames, &dimension, nullptr), 1);
  EXPECT_EQ(frames, direct.count);
  EXPECT_FALSE(std::equal(direct.values.begin(), direct.values.end(), features[0]));
  memFree(features);
  // 400 samples would make one full frame, so these two zeros come from the missing context and
  // the missing object and config, not from a short input.
  EXPECT_EQ(pmvdrGetFeats(ob.get(), nullptr, nullptr, nullptr, 0, x.data(), 400, &features, &frames, &dimension,
                          nullptr), 0);
  EXPECT_EQ(pmvdrGetFeats(nullptr, nullptr, nullptr, &def, 0, x.data(), 400, &features, &frames, &dimension,
                          nullptr), 0);
}

TEST(Pmvdr, ConfigurationsThatDoNotHoldTogetherGiveNoObject) {
  struct Case {
    const char* what;
    // Some values would be valid by themselves and fail against another field: 1024 is a power of
    // two but not the FFT size of the analysis window. Others are just past a limit, such as bin
    // 257 where the spectrum of a 512-point FFT ends at bin 256.
    std::function<void(PmvdrC*)> spoil;
  } cases[] = {
      {"FFT size other than the analysis window's", [](PmvdrC* c) { c->fftSize = 1024; }},
      {"pole FFT not a power of two", [](PmvdrC* c) { c->poleSize = 300; }},
      {"order too high for the pole FFT", [](PmvdrC* c) { c->order = 128; }},
      {"order 0", [](PmvdrC* c) { c->order = 0; }},
      {"dimension past the cepstrum", [](PmvdrC* c) { c->dimension = 257; }},
      {"short twiddles", [](PmvdrC* c) { c->twiddleCount = 100; }},
      {"twiddle beyond 16 bits", [](PmvdrC* c) { c->poleTwiddles[3] = 40000; }},
      {"short energy window", [](PmvdrC* c) { c->energyCount = 150; }},
      {"warped bin past the spectrum", [](PmvdrC* c) { c->upperBins[200] = 257; }},
      {"frame length other than the window's", [](PmvdrC* c) { c->length = 380; }},
      {"rate 0", [](PmvdrC* c) { c->sampleRate = 0; }},
      {"band width 0", [](PmvdrC* c) { c->bandWidth = 0; }},
      {"first mean bin past Nyquist", [](PmvdrC* c) { c->firstMeanBin = 300; }},
      {"no log table", [](PmvdrC* c) { c->logSize = 0; }},
  };
  // A new config is built for each case, so the damage of one case cannot cause the refusal of the
  // next.
  for (const Case& c : cases) {
    OwnedPmvdrC config(buildPmvdr(PmvdrParams{}));
    ASSERT_NE(OwnedPmvdr(pmvdrCreate(config.get())), nullptr) << c.what;
    c.spoil(config.get());
    EXPECT_EQ(pmvdrCreate(config.get()), nullptr) << c.what;
  }
}

struct FreeFpmvdrC {
  void operator()(FpmvdrC* c) const { fpmvdrFreeC(c); }
};
struct FreeFpmvdr {
  void operator()(FpmvdrOb* ob) const { fpmvdrFree(ob); }
};
using OwnedFpmvdrC = std::unique_ptr<FpmvdrC, FreeFpmvdrC>;
using OwnedFpmvdr = std::unique_ptr<FpmvdrOb, FreeFpmvdr>;

// Feeds the whole signal in one call and returns the rows back to back. The energies are handed
// out only when the caller passes a vector for them.
std::vector<float> fpmvdrFrames(FpmvdrOb* ob, const std::vector<int16_t>& x, std::vector<float>* energy = nullptr) {
  const int D = fpmvdrConfig(ob)->dimension;
  const int F = fpmvdrFramesReady(ob, static_cast<int>(x.size()));
  std::vector<float> out(static_cast<size_t>(std::max(F, 1)) * D), e(static_cast<size_t>(std::max(F, 1)));
  std::vector<float*> rows(e.size());
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = out.data() + r * D;
  EXPECT_EQ(fpmvdrProcess(ob, x.data(), static_cast<int>(x.size()), rows.data(), F, e.data()), F);
  // Shrinking waits until the call is done, because the row pointers refer into this vector. When
  // no frame was due it removes the spare row.
  out.resize(static_cast<size_t>(F) * D);
  e.resize(static_cast<size_t>(F));
  if (energy != nullptr) *energy = e;
  return out;
}

TEST(Fpmvdr, FrameRuleSilenceAndAPitchWithoutRange) {
  OwnedFpmvdrC config(buildFpmvdr(PmvdrParams{}));
  OwnedFpmvdr ob(fpmvdrCreate(config.get()));
  ASSERT_NE(ob, nullptr);
  EXPECT_EQ(fpmvdrFramesReady(ob.get(), 239), 0);  // fewer than L - S held and given
  // This count follows (n - 240) / 160 rounded down: 400 samples give 1 frame and 720 give 3.
  EXPECT_EQ(fpmvdrFramesReady(ob.get(), 400), 1);
  EXPECT_EQ(fpmvdrFramesReady(ob.get(), 720), 3);
  std::vector<float> energy;
  const std::vector<float> silent = fpmvdrFrames(ob.get(), std::vector<int16_t>(1200, 0), &energy);
  ASSERT_EQ(energy.size(), 6u);
  for (float e : energy) EXPECT_EQ(e, 0.0f);
  // In float arithmetic 1e-10 + 1 rounds to 1, so the expected value is log 1 = 0.
  EXPECT_NEAR(silent[0], std::log(1e-10f + 1.0f), 1e-6f);  // c0 of a mean power of 1e-10
  for (float v : silent) EXPECT_TRUE(std::isfinite(v));
  // A band as wide as the search range: the pitch is 0, not a division by zero.
  config->bandWidth = static_cast<int16_t>(config->length - config->firstLag);
  OwnedFpmvdr wide(fpmvdrCreate(config.get()));
  const std::vector<float> f = fpmvdrFrames(wide.get(), voiced(2000));
  const int D = config->dimension;
  // The pitch stands two places after the last cepstral coefficient in each row of D values.
  for (size_t k = 0; k < f.size() / D; ++k) EXPECT_EQ(f[k * D + config->lastCepstrum + 2], 0.0f) << k;
}

TEST(Fpmvdr, FrameSelectsTheTracedFrameAndANonNumberReadsAsZero) {
  OwnedFpmvdrC config(buildFpmvdr(PmvdrParams{}));
  const std::vector<int16_t> x = voiced(2000);
  // 2000 samples give (2000 - 240) / 160 = 11 frames, numbered 0 to 10. Frame 2 is therefore
  // reached and traced, while 50 never comes up and nothing is printed.
  struct Case {
    const char* frame;  // nullptr: unset
    bool traced;
  } cases[] = {{nullptr, false}, {"0", true}, {"abc", true}, {"2", true}, {"50", false}};
  std::vector<float> plain;
  for (const Case& c : cases) {
    if (c.frame != nullptr) {
      // The variable is set before the object is created and stays set during processing, so the
      // case holds for both steps.
      setenv("FRAME", c.frame, 1);
    } else {
      unsetenv("FRAME");
    }
    OwnedFpmvdr ob(fpmvdrCreate(config.get()));
    ::testing::internal::CaptureStdout();
    const std::vector<float> f = fpmvdrFrames(ob.get(), x);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Comparing the position with 0 demands that the trace text opens the output; text found
    // further on would not count.
    EXPECT_EQ(out.find("float2 preEmphasis buf 0 ") == 0, c.traced) << (c.frame ? c.frame : "unset");
    // The first case runs with the variable unset, so its frames become the reference and the
    // traced runs must match them bit for bit.
    if (plain.empty()) plain = f;
    EXPECT_EQ(f, plain) << (c.frame ? c.frame : "unset");
  }
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later.
  unsetenv("FRAME");
}

TEST(Fpmvdr, ContextFeatsAreTheFramesInQ10) {
  OwnedFpmvdrC config(buildFpmvdr(PmvdrParams{}));
  const std::vector<int16_t> x = voiced(4000);
  OwnedFpmvdr ob(fpmvdrCreate(config.get()));
  const std::vector<float> direct = fpmvdrFrames(ob.get(), x);
  FcontextDef def{config->dimension, 0, 0, config->dimension, 0, nullptr};
  int16_t** features = nullptr;
  int16_t* energy = nullptr;
  int frames = 0, dimension = 0;
  ASSERT_EQ(fpmvdrGetFeats(nullptr, config.get(), nullptr, &def, 0, x.data(), static_cast<int>(x.size()), &features,
                           &frames, &dimension, &energy), 1);
  // Checked with an assertion that stops the test, because the loop below indexes the result by
  // the size of the direct frames.
  ASSERT_EQ(static_cast<size_t>(frames) * dimension, direct.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    // Halves round upwards: 1.5 gives 1536, and -2.5 / 1024 gives floor(-2.0) = -2, where rounding
    // away from zero would give -3.
    EXPECT_EQ(features[0][i], static_cast<int16_t>(std::floor(0.5 + 1024.0 * direct[i]))) << i;
  }
  memFree(features);
  memFree(energy);
}

TEST(Fpmvdr, ConfigurationsThatDoNotHoldTogetherGiveNoObject) {
  struct Case {
    const char* what;
    // The twiddle case keeps the table in place and alters just its recorded length, so the check
    // must compare the count with the FFT size instead of relying on the pointer.
    std::function<void(FpmvdrC*)> spoil;
  } cases[] = {
      {"twiddle table of another length", [](FpmvdrC* c) { c->twiddleCount = static_cast<int16_t>(c->twiddleCount - 2); }},
      {"pole table of another length", [](FpmvdrC* c) { c->poleTwiddleCount = 512; }},
      {"short half window", [](FpmvdrC* c) { c->halfCount = 100; }},
      {"order too high", [](FpmvdrC* c) { c->order = 200; }},
      {"warped bin below 0", [](FpmvdrC* c) { c->lowerBins[3] = -1; }},
      {"frame longer than the FFT", [](FpmvdrC* c) { c->length = 600; }},
  };
  for (const Case& c : cases) {
    OwnedFpmvdrC config(buildFpmvdr(PmvdrParams{}));
    ASSERT_NE(OwnedFpmvdr(fpmvdrCreate(config.get())), nullptr) << c.what;
    c.spoil(config.get());
    EXPECT_EQ(fpmvdrCreate(config.get()), nullptr) << c.what;
  }
}

}  // namespace
