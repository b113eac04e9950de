// The feature and spectral element types in graphs: "feature-fbank" gives its object's frames
// whatever the input pieces, the split front end "psd-magphase" -> "psdfilter-mel" follows it,
// "psd-magphase" -> "synth-psd" gives the audio back, and the settings refuse what they must.
// (feature_reference.py holds the vector elements to numpy's integer arithmetic.)

#include <gtest/gtest.h>

#include <cmath>

#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/frontend/tests/TestSignals.h"

namespace {

using namespace wwe::element::testing;
using namespace wwe::features;
using wwe::features::testing::voiced;

// SetUp runs installLayer() before each test body. Most tests then configure a graph, set its
// elements, feed it through runGraph() and compare the drained output with a reference computed in
// the test.
class SignalElements : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// The reference for the graph tests: one call of the feature object on the whole signal, without
// graph or pieces. The result is flat, with channel j of frame k at k * channels + j, and energy
// gets one value per frame.
std::vector<int16_t> objectFrames(const FbankC* c, const std::vector<int16_t>& x, std::vector<int16_t>* energy) {
  FbankOb* ob = fbankCreate(c, 0);
  // The frame count is asked for before any sample goes in, so that the output can be sized first.
  const int F = fbankFramesReady(ob, static_cast<int>(x.size()));
  std::vector<int16_t> out(static_cast<size_t>(F) * c->channels);
  std::vector<int16_t*> rows(static_cast<size_t>(F));
  // fbankProcess writes through row pointers. Pointing them into one vector keeps the frames
  // adjacent, as they also arrive from a stream.
  for (int k = 0; k < F; ++k) rows[static_cast<size_t>(k)] = out.data() + static_cast<size_t>(k) * c->channels;
  energy->assign(static_cast<size_t>(F), 0);
  EXPECT_EQ(fbankProcess(ob, x.data(), static_cast<int>(x.size()), rows.data(), F, energy->data()), F);
  fbankFree(ob);
  return out;
}

// Runs a configured task from channel "in" (fed in pieces) into out0 [, out1].
std::vector<std::string> runGraph(Task& task, const std::string& input, size_t outputs, size_t piece, int* rc) {
  std::vector<std::string> result(outputs);
  std::vector<ByteStream*> sinks;
  EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wwe::testing::trickleStream(input, piece)), 0);
  for (size_t k = 0; k < outputs; ++k) {
    // Holds a reference of our own so that the sink can be drained after the run; it is released
    // once its bytes are copied.
    sinks.push_back(static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 24))));
    EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, ("out" + std::to_string(k)).c_str(), sinks.back()), 0);
  }
  *rc = dfRun(task);
  // Takes the end-of-stream code off the task, as callers go on to read properties from it. The
  // code itself has already gone out through rc.
  dfClearRC(task);
  for (size_t k = 0; k < outputs; ++k) {
    result[k] = wwe::testing::drainStream(sinks[k]);
    rcRelease(sinks[k]);
  }
  return result;
}

TEST_F(SignalElements, FeatureFbankGivesTheObjectsFramesWhateverThePieces) {
  FbankParams p;
  p.channels = 24;
  FbankC* c = buildFbank(p);
  const std::vector<int16_t> x = voiced(16000);
  std::vector<int16_t> energy;
  const std::vector<int16_t> expected = objectFrames(c, x, &energy);
  // The container takes c over, so it is let go through the container and not with fbankFreeC. The
  // reference taken next lets one configuration serve all four tasks of the loop.
  CntrObject* config = wrap("fbank/iconstant2", c);
  rcRetain(config);
  // The pieces are the whole input at once, a single sample, 318 bytes, which is one sample short
  // of the 320-byte step, and a size that does not line up with the step.
  for (size_t piece : {size_t{32000}, size_t{2}, size_t{318}, size_t{1000}}) {
    Task task;
    Graph g;
    g.input("in").output("out0").output("out1").element("feature-fbank", "fb");
    g.connect(0, 0, 1, 0).connect(1, 0, 0, 0).connect(1, 1, 0, 1);
    ASSERT_EQ(configure(task, g), 0) << task.text();
    DataFlow* fb = task.find("fb");
    double ms = 0;
    ASSERT_EQ(dfSetObject(fb, "config", config), 0) << task.text();
    ASSERT_EQ(dfSetInt(fb, "use-log-energy", 1), 0);
    // A refused value must not spoil the task: after the code is cleared the same task runs to its
    // end.
    EXPECT_EQ(dfSetInt(fb, "use-agc", 2), DF_RC_OUT_OF_RANGE);
    EXPECT_NE(task.text().find("use-agc value must be 0 or 1, not 2."), std::string::npos) << task.text();
    dfClearRC(task);
    int rc = 0;
    const std::vector<std::string> out = runGraph(task, bytesOf(x), 2, piece, &rc);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    // A run may end with the last frame's samples still in the channel (the end of input
    // arrives with them); everything produced is the object's.
    std::vector<int16_t> got = valuesOf<int16_t>(out[0]), gotEnergy = valuesOf<int16_t>(out[1]);
    // At most one frame of 24 values may be missing, and the next check allows none too many. What
    // did arrive must equal the start of the reference.
    EXPECT_GE(got.size() + 24, expected.size()) << piece;
    ASSERT_LE(got.size(), expected.size()) << piece;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << piece;
    ASSERT_EQ(gotEnergy.size() * 24, got.size()) << piece;
    EXPECT_TRUE(std::equal(gotEnergy.begin(), gotEnergy.end(), energy.begin())) << piece;
    int32_t rate = 0;
    // Neither value was set on the element; both come from the configuration object.
    EXPECT_EQ(dfGetInt(fb, "samples-per-second", &rate), 0);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(dfGetDouble(fb, "frame-size-ms", &ms), 0);
    EXPECT_EQ(ms, 10.0);
    // Without a configuration there is no frame size to report.
    ASSERT_EQ(dfUnset(fb, "config"), 0);
    EXPECT_EQ(dfGetDouble(fb, "frame-size-ms", &ms), DF_RC_NOT_AVAILABLE);
    dfClearRC(task);
  }
  rcRelease(config);
}

// Correlation of two equally long tracks. It ignores a constant offset and a positive scale, so
// channels that differ only in level still agree. A constant track gives 0 / 0, and the resulting
// NaN fails the caller's comparison.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

TEST_F(SignalElements, SplitFrontEndFollowsFeatureFbankChannelByChannel) {
  FbankParams p;
  p.channels = 24;
  FbankC* fb = buildFbank(p);
  const std::vector<int16_t> x = voiced(32000);
  std::vector<int16_t> energy;
  const std::vector<int16_t> reference = objectFrames(fb, x, &energy);
  // Unlike in the test above, this configuration was not put into a container, so it is freed
  // directly.
  fbankFreeC(fb);

  Task task;
  Graph g;
  g.input("in").output("out0").element("psd-magphase", "psd").element("psdfilter-mel", "mel");
  // The second link carries the right shift of each frame beside its power values; the filter
  // takes both.
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 2, 1).connect(2, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  ASSERT_EQ(dfSetObject(task.find("psd"), "config", wrap("modfeature/psd", psdConfigCreate(16000, 0.97, 25, 10))), 0);
  ASSERT_EQ(dfSetInt(task.find("psd"), "allow-flushing", 0), 0);
  ASSERT_EQ(dfSetInt(task.find("psd"), "use-phase", 0), 0);
  // Built from the same parameters as the reference, so that channel j means the same band on both
  // sides.
  ASSERT_EQ(dfSetObject(task.find("mel"), "config", wrap("modfeature/filter", buildMelFilter(p, 512))), 0);
  int rc = 0;
  const std::vector<int16_t> split = valuesOf<int16_t>(runGraph(task, bytesOf(x), 1, 4000, &rc)[0]);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  int32_t channels = 0;
  EXPECT_EQ(dfGetInt(task.find("mel"), "output-elements-per-frame", &channels), 0);
  EXPECT_EQ(channels, 24);
  // The split front end's frame k ends one sample later (its history sample comes first).
  const size_t frames = std::min(split.size(), reference.size()) / 24;
  // 32000 samples make 1 + (32000 - 400) / 160 = 198 whole frames. The lower bound keeps the
  // comparison from passing on a nearly empty output.
  ASSERT_GT(frames, 150u);
  // Each channel is compared on its own over time. One figure for all channels could hide a bad
  // one behind the level differences between bands.
  for (int j = 0; j < 24; ++j) {
    std::vector<double> a, b;
    for (size_t k = 0; k < frames; ++k) {
      a.push_back(reference[k * 24 + static_cast<size_t>(j)]);
      b.push_back(split[k * 24 + static_cast<size_t>(j)]);
    }
    EXPECT_GE(pearson(a, b), 0.99) << "channel " << j;
  }
}

TEST_F(SignalElements, SynthPsdGivesTheAudioBackThroughABorrowedConfiguration) {
  Task task;
  Graph g;
  g.input("in").output("out0").element("psd-magphase", "psd").element("synth-psd", "syn");
  // Three links this time: synthesis also needs the phase from output 2, which is why "use-phase"
  // is switched on below.
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 2, 1).connect(1, 2, 2, 2).connect(2, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  // Neither a configuration nor a name to borrow one from.
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  dfClearRC(task);
  ASSERT_EQ(dfSetObject(task.find("psd"), "config", wrap("modfeature/psd", psdConfigCreate(16000, 0.97, 20, 10))), 0);
  ASSERT_EQ(dfSetInt(task.find("psd"), "allow-flushing", 0), 0);
  ASSERT_EQ(dfSetInt(task.find("psd"), "use-phase", 1), 0);
  {
    Task lone;
    Graph one;
    // In the larger graph "psd" has no configuration either, so the same code could come from it.
    // With "synth-psd" alone the message can only be its own.
    one.element("synth-psd", "syn");
    ASSERT_EQ(configure(lone, one), 0);
    EXPECT_EQ(dfInitialize(lone), DF_RC_CONFIG_MISSING);
    EXPECT_NE(lone.text().find("No configuration, and no psd-name set."), std::string::npos) << lone.text();
  }
  // The name points at the neighbouring "psd" element, whose configuration "syn" then uses; none
  // is set on "syn" itself.
  ASSERT_EQ(dfSetString(task.find("syn"), "psd-name", ".psd"), 0);
  const std::vector<int16_t> x = voiced(16000);
  int rc = 0;
  const std::vector<int16_t> y = valuesOf<int16_t>(runGraph(task, bytesOf(x), 1, 16000, &rc)[0]);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  // Makes sure that the loop below can run up to its limit of 15000 samples.
  ASSERT_GT(y.size(), 15000u);
  // Output sample i is input sample i (the history sample leads the first frame); SNR over
  // the settled part.
  const size_t lag = 0;
  double signal = 0, error = 0;
  // Starting at 400 leaves out the first 320-sample window, where the overlap of frames is still
  // building up.
  for (size_t i = 400; i + lag < y.size() && i < 15000; ++i) {
    signal += double(x[i]) * x[i];
    error += (double(y[i + lag]) - x[i]) * (double(y[i + lag]) - x[i]);
  }
  const double snr = 10 * std::log10(signal / error);
  // 30 dB means that the error holds at most a thousandth of the signal's energy.
  EXPECT_GE(snr, 30.0);
  RecordProperty("snr_db", std::to_string(snr));
}

// Makes a keyed array in a container. The structure, its key and its values are separate memAlloc
// blocks that go with the container, and zeroing first covers the fields not set here. T has to be
// the type of Keyed's values, or the assignment does not compile.
template <typename Keyed, typename T>
CntrObject* keyed(const char* container, const std::vector<T>& values) {
  auto* k = static_cast<Keyed*>(memAlloc(sizeof(Keyed)));
  std::memset(k, 0, sizeof(Keyed));
  k->key = static_cast<char*>(memAlloc(1));
  k->key[0] = '\0';
  k->keyLength = 1;
  k->values = static_cast<T*>(memAlloc(values.size() * sizeof(T)));
  std::memcpy(k->values, values.data(), values.size() * sizeof(T));
  k->count = static_cast<uint32_t>(values.size());
  return wrap(container, k);
}

TEST_F(SignalElements, AveIsARunningMeanForItsFirstFramesAndLeakyAfterwards) {
  Task task;
  Graph g;
  g.input("in").output("out0").element("pointwise1-ave", "ave").connect(0, 0, 1, 0).connect(1, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  DataFlow* ave = task.find("ave");
  // Two filters run on the one input: scale 1.0 with time constant 4, and scale 0.5 with constant
  // 1.
  ASSERT_EQ(dfSetObject(ave, "filter-scale", keyed<KeyedDouble>("keyed/double", std::vector<double>{1.0, 0.5})), 0);
  ASSERT_EQ(dfSetObject(ave, "filter-time-constant", keyed<KeyedS16>("keyed/s16", std::vector<int16_t>{4, 1})), 0);
  const std::vector<int16_t> x = {100, 300, 200, 600, 1000, 1000, 1000, -500};
  int rc = 0;
  const std::vector<int16_t> y = valuesOf<int16_t>(runGraph(task, bytesOf(x), 1, 64, &rc)[0]);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  // Each input sample gives one value per filter, side by side: filter 0 at 2t and filter 1 at 2t
  // + 1.
  ASSERT_EQ(y.size(), 2 * x.size());
  double acc = 0;
  for (size_t t = 0; t < x.size(); ++t) {
    // Constant 4: the mean of the frames so far up to frame 4, then acc = 3/4 acc + x, y = acc / 4.
    acc = t < 4 ? acc + x[t] : 0.75 * acc + x[t];
    // The sums 100, 400, 600 and 1200 give the means 100, 200, 200 and 300. Then acc = 0.75 * 1200
    // + 1000 = 1900, written as 475, and next 0.75 * 1900 + 1000 = 2425, written as 606.
    const double want = t < 4 ? acc / static_cast<double>(t + 1) : acc / 4;
    EXPECT_EQ(y[2 * t], static_cast<int16_t>(std::lround(want))) << t;
    EXPECT_EQ(y[2 * t + 1], static_cast<int16_t>(std::lround(0.5 * x[t]))) << t;  // constant 1: the input
  }
  // Different lengths are refused at init.
  ASSERT_EQ(dfSetObject(ave, "filter-scale", keyed<KeyedDouble>("keyed/double", std::vector<double>{1.0})), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_INVALID_ARGUMENT);
  EXPECT_NE(task.text().find("filter-time-constant length (2) != scale length (1)"), std::string::npos) << task.text();
}

TEST_F(SignalElements, LowPassRefusesAnExponentWithoutScale) {
  Task task;
  Graph g;
  g.input("in").output("out0").element("pointwise1-lpf", "lpf").connect(0, 0, 1, 0).connect(1, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  DataFlow* lpf = task.find("lpf");
  ASSERT_EQ(dfSetDouble(lpf, "coeff:0", 0.5), 0);
  ASSERT_EQ(dfSetInt(lpf, "vector-size", 2), 0);
  // "exp:0" has not been touched, yet the message names it as 1, so that is its default. It has to
  // be set to 0 further down before the filter can be worked out by hand.
  ASSERT_EQ(dfSetDouble(lpf, "scale", 0.0), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_INVALID_ARGUMENT);
  EXPECT_NE(task.text().find("exp:0 == 1 is not supported for scale == 0"), std::string::npos) << task.text();
  dfClearRC(task);
  // y = 0.5 y + x / 1024, written as round(1024 y) once "out-min-chunk" asks for output.
  ASSERT_EQ(dfSetDouble(lpf, "scale", 1024.0), 0);
  ASSERT_EQ(dfSetInt(lpf, "exp:0", 0), 0);
  ASSERT_EQ(dfSetInt(lpf, "out-min-chunk", 1), 0);
  const std::vector<int16_t> x = {1024, 2048, 0, 0};
  int rc = 0;
  const std::vector<int16_t> y = valuesOf<int16_t>(runGraph(task, bytesOf(x), 1, 64, &rc)[0]);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  // Two frames of two values. The first gives y = 1 and 2, written as 1024 and 2048; the second
  // has zero input, so y halves to 0.5 and 1, written as 512 and 1024.
  EXPECT_EQ(y, (std::vector<int16_t>{1024, 2048, 512, 1024}));
}

TEST_F(SignalElements, VectorSettingsRefuseOutOfRangeValues) {
  // The values lie next to the allowed ranges: 64 and -64 are the first shifts outside, 3 falls
  // between the two sizes, 0 is just below the smallest vector and 2 just above a flag.
  struct Case {
    const char* type;
    const char* key;
    int32_t value;
    const char* text;
  } cases[] = {
      {"pointwise1-add", "right-shift", 64, "right-shift must be >=0 and < 64, not 64."},
      {"pointwise2-mul", "right-shift", -64, "-64 < right-shift < 64 is required, not -64."},
      {"pointwise2-add", "src-element-size", 3, "src-element-size must be 2 or 4, not 3."},
      {"pointwise1-entropy", "vector-size", 0, "vector-size must be > 0, not 0."},
      {"pointwise2-add", "negate:1", 2, "negate:1 must be 0 or 1, not 2."},
  };
  for (const Case& c : cases) {
    Task task;
    Graph g;
    // An element without channels is enough, because the setter refuses by itself and the task is
    // not initialised.
    g.element(c.type, "v");
    ASSERT_EQ(configure(task, g), 0) << task.text();
    EXPECT_EQ(dfSetInt(task.find("v"), c.key, c.value), DF_RC_OUT_OF_RANGE) << c.type;
    EXPECT_NE(task.text().find(c.text), std::string::npos) << task.text();
  }
  Task task;
  Graph g;
  g.element("pointwise1-meansub", "m");
  ASSERT_EQ(configure(task, g), 0);
  // Stands outside the table because the value is a double, which the message prints with six
  // decimals.
  EXPECT_EQ(dfSetDouble(task.find("m"), "coeff:0", 0.5), DF_RC_OUT_OF_RANGE);
  EXPECT_NE(task.text().find("coeff:0 must be >= 1, not 0.500000."), std::string::npos) << task.text();
}

// "no-mean-sub:0" concerns element 0 of every frame: it leaves the mean subtraction and is
// offset by 11600 instead, however many frames have gone by since a reset; the other elements
// are mean-subtracted as usual, and element 0's running mean is kept all the same.
TEST_F(SignalElements, MeanSubtractionLeavesElementZeroOfEveryFrameWithNoMeanSub) {
  struct Case {
    int32_t noMeanSub;
    std::vector<int16_t> want;
  } cases[] = {
      {0, {20000, 100, 0, 0, 0, 0, 0, 0}},
      {1, {8400, 100, 8400, 0, 8400, 0, 8400, 0}},
  };
  // Four equal frames of two elements. A running mean over a constant input equals that input, so
  // the expected values are exact.
  const std::vector<int16_t> x = {20000, 100, 20000, 100, 20000, 100, 20000, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noMeanSub);
    Task task;
    Graph g;
    g.input("in").output("out0").element("pointwise1-meansub", "m").connect(0, 0, 1, 0).connect(1, 0, 0, 0);
    ASSERT_EQ(configure(task, g), 0) << task.text();
    DataFlow* m = task.find("m");
    ASSERT_EQ(dfSetInt(m, "vector-size", 2), 0);
    ASSERT_EQ(dfSetInt(m, "no-mean-sub:0", c.noMeanSub), 0);
    int rc = 0;
    const std::vector<int16_t> y = valuesOf<int16_t>(runGraph(task, bytesOf(x), 1, 64, &rc)[0]);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    // The first frame passes unchanged with nothing to subtract yet; from the second on, input
    // minus mean is 0. With the flag set, element 0 is 20000 - 11600 = 8400 in each frame, the
    // first included.
    EXPECT_EQ(y, c.want);
    int32_t mean = 0;
    ASSERT_EQ(dfGetInt(m, "mean:0", &mean), 0) << task.text();
    // Holds in both cases, so the mean is followed even while it is not subtracted.
    EXPECT_EQ(mean, 20000);
  }
}

TEST_F(SignalElements, PsdMagPhaseFlushesWhileTwoSamplesRemainWhenAllowed) {
  // 16000 samples behind the zero history sample, M = 320, S = 160: 99 whole frames; a flush
  // goes on while at least 2 samples are left, 100 frames in all.
  const std::vector<int16_t> x = voiced(16000);
  for (int allow = 0; allow < 2; ++allow) {
    Task task;
    Graph g;
    g.input("in").output("out0").output("out1").element("psd-magphase", "psd");
    g.connect(0, 0, 1, 0).connect(1, 0, 0, 0).connect(1, 1, 0, 1);
    ASSERT_EQ(configure(task, g), 0) << task.text();
    ASSERT_EQ(dfSetObject(task.find("psd"), "config", wrap("modfeature/psd", psdConfigCreate(16000, 0.97, 20, 10))), 0);
    ASSERT_EQ(dfSetInt(task.find("psd"), "allow-flushing", allow), 0);
    ASSERT_EQ(dfSetInt(task.find("psd"), "use-phase", 0), 0);
    // The value set just before is 0, and the run below still gives its frames after this refusal
    // has been cleared.
    EXPECT_EQ(dfSetInt(task.find("psd"), "use-phase", 2), DF_RC_OUT_OF_RANGE);
    EXPECT_NE(task.text().find("use-phase value must be 0 or 1, not 2."), std::string::npos) << task.text();
    dfClearRC(task);
    int rc = 0;
    const std::vector<std::string> out = runGraph(task, bytesOf(x), 2, 3000, &rc);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    // Output 1 holds one 2-byte shift per frame, so its size counts frames. After 99 steps 16001 -
    // 99 * 160 = 161 samples are left, enough for a flushed frame; the next step leaves 1, and the
    // flush stops at 100.
    EXPECT_EQ(out[1].size() / 2, allow != 0 ? 100u : 99u) << allow;
    EXPECT_EQ(out[0].size(), out[1].size() / 2 * 4 * 256);  // N = 512: 256 power values
  }
}

}  // namespace
