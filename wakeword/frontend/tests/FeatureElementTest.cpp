// The cepstral feature extractor elements in graphs: each gives its object's frames whatever the
// input pieces, the flush at the end of input brings out the held-back frames, and the settings
// answer and refuse as they must.

#include <gtest/gtest.h>

#include <cmath>

#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/tests/TestSignals.h"

namespace {

using namespace wwe::element::testing;
using namespace wwe::features;
using wwe::features::testing::voiced;

// Every test starts from SetUp, which runs installLayer() before any graph names an element type.
// The fixture holds no state of its own: tasks, configurations and expected frames are built
// inside each test.
class FeatureElements : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// Feeds channel "in" in pieces of `piece` bytes and collects "out0" (features) and "out1"
// (log energies).
std::vector<std::string> runExtractor(Task& task, const std::string& input, size_t piece, int* rc) {
  std::vector<std::string> result(2);
  Owned<ByteStream> features(wweStreamFromBuffer(1024, 1 << 24)), energies(wweStreamFromBuffer(1024, 1 << 24));
  // The three streams are made anew on each call, so one task can be run again with the same
  // input; the settings test depends on that.
  EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wwe::testing::trickleStream(input, piece)), 0);
  EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out0", features), 0);
  EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out1", energies), 0);
  *rc = dfRun(task);
  // The result is already copied to rc, so clearing it here loses nothing and leaves the task
  // ready for another run.
  dfClearRC(task);
  result[0] = wwe::testing::drainStream(features);
  result[1] = wwe::testing::drainStream(energies);
  return result;
}

// In connect, node 0 is the graph's border and node 1 is "fx": input 0 feeds fx, fx output 0 goes
// to "out0" and fx output 1 to "out1". A failed ASSERT leaves only this function, not the test
// that called it.
void extractorGraph(Task& task, const char* type, bool autoFlush) {
  Graph g;
  g.input("in").output("out0").output("out1").element(type, "fx");
  g.connect(0, 0, 1, 0).connect(1, 0, 0, 0).connect(1, 1, 0, 1);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  ASSERT_EQ(dfSetInt(task, "auto-flush", autoFlush ? 1 : 0), 0) << task.text();
}

// The object's own output over the whole signal, flush included, is the reference for eight graph
// runs: flush on and off, each with four piece sizes.
TEST_F(FeatureElements, ImfccddGivesTheObjectsFramesAndItsFlushedTail) {
  ImfccddParams p;
  p.bank.channels = 23;
  ImfccddC* c = buildImfccdd(p);
  const std::vector<int16_t> x = voiced(16000 + 77);
  // The object over the whole input, then its flush.
  ImfccddOb* ob = imfccddCreate(c);
  // The flush argument is 1 here and in imfccddProcess below, so the buffers are sized for the
  // held-back frames too.
  const int F = imfccddFramesReady(ob, static_cast<int>(x.size()), 1);
  const int D = 3 * c->cepstra;
  std::vector<int16_t> expected(static_cast<size_t>(F) * D), energy(static_cast<size_t>(F));
  std::vector<int16_t*> rows(static_cast<size_t>(F));
  // The rows point into one block, frame k starting at k * D, so the expected values compare
  // directly with the flat output stream.
  for (int k = 0; k < F; ++k) rows[static_cast<size_t>(k)] = expected.data() + static_cast<size_t>(k) * D;
  ASSERT_EQ(imfccddProcess(ob, x.data(), static_cast<int>(x.size()), rows.data(), F, energy.data(), 1), F);
  imfccddFree(ob);
  CntrObject* config = wrap("mfccdd/iconstant6", c);
  // The test keeps its own reference, because the same configuration serves a new task in every
  // pass of the loops; the rcRelease at the end gives it back.
  rcRetain(config);
  for (bool flush : {true, false}) {
    // Sizes are in bytes, and the input is 16077 samples or 32154 bytes. So 40000 takes it in one
    // piece, 2 is a single sample, 318 is 159 samples, one short of a 10 ms step at 16 kHz, and
    // 1000 is 500 samples.
    for (size_t piece : {size_t{40000}, size_t{2}, size_t{318}, size_t{1000}}) {
      Task task;
      extractorGraph(task, "feature-imfccdd", flush);
      DataFlow* fx = task.find("fx");
      ASSERT_EQ(dfSetObject(fx, "config", config), 0) << task.text();
      ASSERT_EQ(dfSetInt(fx, "use-log-energy", 7), 0) << task.text();  // any non-zero value
      int rc = 0;
      const std::vector<std::string> out = runExtractor(task, bytesOf(x), piece, &rc);
      EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
      const std::vector<int16_t> got = valuesOf<int16_t>(out[0]), gotEnergy = valuesOf<int16_t>(out[1]);
      // With the flush every frame comes out; without it the last four stay held back.
      ASSERT_EQ(got.size(), (flush ? expected.size() : expected.size() - 4 * D)) << piece;
      // Without the flush this compares a prefix: the frames before the last four must be the same
      // either way. The size assertion above keeps the comparison inside expected.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << piece;
      // One log energy belongs to each frame of D values.
      ASSERT_EQ(gotEnergy.size() * D, got.size()) << piece;
      EXPECT_TRUE(std::equal(gotEnergy.begin(), gotEnergy.end(), energy.begin())) << piece;
    }
  }
  rcRelease(config);
}

TEST_F(FeatureElements, ImfccddSettingsAndResets) {
  ImfccddParams p;
  p.bank.channels = 23;
  CntrObject* config = wrap("mfccdd/iconstant6", buildImfccdd(p));
  rcRetain(config);
  Task task;
  extractorGraph(task, "feature-imfccdd", true);
  DataFlow* fx = task.find("fx");
  double ms = 0;
  int32_t rate = 0;
  // No configuration has been set yet, so initializing must fail and name the missing setting. The
  // codes on the task and on fx are then cleared so that the next checks see only their own
  // results.
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_NE(task.text().find("Configuration for \"config\" not found."), std::string::npos) << task.text();
  dfClearRC(task);
  dfClearRC(fx);
  EXPECT_EQ(dfSetInt(fx, "use-agc", 1), DF_RC_SETTING_NOT_FOUND);
  dfClearRC(fx);
  dfClearRC(task);
  ASSERT_EQ(dfSetObject(fx, "config", config), 0) << task.text();
  EXPECT_EQ(dfGetDouble(fx, "frame-size-ms", &ms), 0);
  EXPECT_EQ(ms, 10.0);
  EXPECT_EQ(dfGetInt(fx, "samples-per-second", &rate), 0);
  EXPECT_EQ(rate, 16000);
  // A reset before the second run starts the stream again: the same frames (the running mean
  // goes on after state 6 and is cleared by state 7).
  const std::string input = bytesOf(voiced(8000));
  int rc = 0;
  const std::vector<std::string> first = runExtractor(task, input, 1000, &rc);
  ASSERT_EQ(dfStateChange(task, DF_STATE_RESET), 0);
  EXPECT_EQ(runExtractor(task, input, 1000, &rc)[0], first[0]);
  ASSERT_EQ(dfStateChange(task, DF_STATE_DISCARD), 0);
  // The input and the pieces are the same as before, so a difference can come only from state that
  // this state change left in the element, where the reset before the second run did not.
  EXPECT_NE(runExtractor(task, input, 1000, &rc)[0], first[0]);
  double position = 0;
  EXPECT_EQ(dfGetDouble(fx, "sample-count", &position), 0);
  // A configuration whose counts do not cover its sizes is refused.
  ImfccddC* bad = buildImfccdd(p);
  bad->twiddleCount = 3;
  Owned<CntrObject> spoiled(wrap("mfccdd/iconstant6", bad));
  EXPECT_NE(dfSetObject(fx, "config", spoiled), 0);
  dfClearRC(fx);
  dfClearRC(task);
  rcRelease(config);
}

// Here pmvdrFramesReady takes no flush argument and no frames are held back, so with auto-flush on
// the graph must give exactly the object's frames for each piece size.
TEST_F(FeatureElements, PmvdrGivesTheObjectsFramesWhateverThePieces) {
  PmvdrC* c = buildPmvdr(PmvdrParams{});
  const std::vector<int16_t> x = voiced(16000 + 77);
  PmvdrOb* ob = pmvdrCreate(c);
  const int F = pmvdrFramesReady(ob, static_cast<int>(x.size())), D = c->dimension;
  std::vector<int16_t> expected(static_cast<size_t>(F) * D), energy(static_cast<size_t>(F));
  std::vector<int16_t*> rows(static_cast<size_t>(F));
  for (int k = 0; k < F; ++k) rows[static_cast<size_t>(k)] = expected.data() + static_cast<size_t>(k) * D;
  ASSERT_EQ(pmvdrProcess(ob, x.data(), static_cast<int>(x.size()), rows.data(), F, energy.data()), F);
  pmvdrFree(ob);
  CntrObject* config = wrap("pmvdr/iconstant", c);
  rcRetain(config);
  for (size_t piece : {size_t{40000}, size_t{2}, size_t{318}, size_t{1000}}) {
    Task task;
    extractorGraph(task, "feature-pmvdr", true);
    DataFlow* fx = task.find("fx");
    ASSERT_EQ(dfSetObject(fx, "config", config), 0) << task.text();
    ASSERT_EQ(dfSetInt(fx, "use-log-energy", 1), 0) << task.text();
    int rc = 0;
    const std::vector<std::string> out = runExtractor(task, bytesOf(x), piece, &rc);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    const std::vector<int16_t> got = valuesOf<int16_t>(out[0]), gotEnergy = valuesOf<int16_t>(out[1]);
    // Whole vectors are compared, so a missing or an extra frame fails as well as a wrong value.
    ASSERT_EQ(got, expected) << piece;
    EXPECT_EQ(gotEnergy, energy) << piece;
    double ms = 0;
    EXPECT_EQ(dfGetDouble(fx, "frame-size-ms", &ms), 0);
    EXPECT_EQ(ms, 10.0);
  }
  rcRelease(config);
}

}  // namespace
