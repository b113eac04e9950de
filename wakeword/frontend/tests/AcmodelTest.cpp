// "acmodel-cdnn" and "transform-cdnn" in element trees: their outputs against the net handle
// itself, the score layout with extras and speaker nets, the aligned form stored before a
// save, and the settings they refuse.

#include <gtest/gtest.h>

#include <functional>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using namespace wwe::element::testing;
using wwe::dnn::testing::OwnedC;
using wwe::dnn::testing::OwnedNet;

// The bias unit is never in a stream, so a frame has kInputs - 1 = 39 values, or 78 bytes as
// int16_t. Net descriptions take kInputs, while frame buffers and offsets take kInputs - 1.
constexpr uint32_t kInputs = 40;  // 39 values and the bias unit

class Acmodel : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    // SetUp runs before each test, so the install must also return 0 when an earlier test of the
    // same process has already done it.
    ASSERT_EQ(wweSearchInstall(), 0);
  }
  static CntrObject* names() {
    return wrap("nn/descript3",
                wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb"})));
  }
  // An acoustic model "am" between channels "in" and "out" with the given net.
  static void acousticModel(Task& task, const DnnCC* net) {
    // The ASSERT macros return without a value, so this helper has to be void. A failure here ends
    // the helper only, not the test that called it.
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"acmodel-cdnn", "am"}})), 0) << task.text();
    DataFlow* am = task.find("am");
    // The element gets a copy because the caller's net stays with its OwnedC and is used again to
    // compute the expected scores.
    ASSERT_EQ(dfSetObject(am, "config", wrap("dnn/cC", dnnCopyC(net))), 0) << task.text();
    ASSERT_EQ(dfSetObject(am, "names", names()), 0) << task.text();
    // With the extras off a row is exactly the net's outputs, so it can be compared with
    // expectedScores directly. With them on, their scores have to be set too before the tree
    // initialises.
    ASSERT_EQ(dfSetInt(am, "use-extras", 0), 0);
  }
};

// Scores of the net handle for each frame (the reference the element must equal).
std::vector<int16_t> expectedScores(const DnnCC* net, const std::vector<int16_t>& frames,
                                    const uint8_t* mask = nullptr) {
  // The reference comes from a handle of its own, built from the same description, so it shares no
  // state with the element under test.
  OwnedNet handle(dnnInitC(net));
  const uint32_t in = kInputs - 1, out = dnnNumOutputs(handle.get());
  std::vector<int16_t> scores;
  // The frames must hold a whole number of 39-value rows, since the last pass reads a full row.
  // With 5 * 39 = 195 values the loop runs for f = 0 to 4 and stops at 195 < 195.
  for (size_t f = 0; f * in < frames.size(); ++f) {
    std::vector<int16_t> row(out);
    // Vector type 0 goes with int16_t data here. The pointer in DnnVector is not const, hence the
    // cast on the input side.
    DnnVector x = {0, const_cast<int16_t*>(frames.data() + f * in)};
    DnnVector y = {0, row.data()};
    // EXPECT rather than ASSERT, because this function returns a value. The same mask, if given,
    // is applied to every frame.
    EXPECT_EQ(dnnThink(handle.get(), &x, &y, mask), 0);
    scores.insert(scores.end(), row.begin(), row.end());
  }
  return scores;
}

// Five frames go in and 5 * 24 = 120 scores come out. Comparing whole vectors checks the number of
// rows as well as their values.
TEST_F(Acmodel, ScoresEqualTheNetHandleFrameByFrame) {
  OwnedC net(seededNet({kInputs, 32, 24}, 7));
  Task task;
  acousticModel(task, net.get());
  std::vector<int16_t> frames = randomFrames(5 * (kInputs - 1), 3);
  RunResult r = run(task, bytesOf(frames));
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  EXPECT_EQ(valuesOf<int16_t>(r.output), expectedScores(net.get(), frames));
}

// 120 outputs, the three extras and two speaker nets (one empty entry between them): 126
// values of 2 bytes, the last one written as 0.
TEST_F(Acmodel, ExtrasAndSpeakerScoresFollowTheNetOutputs) {
  OwnedC net(seededNet({kInputs, 32, 120}, 11));
  OwnedC sv1(seededNet({kInputs, 8, 2}, 12));
  OwnedC sv2(seededNet({kInputs, 8, 2}, 13));
  Task task;
  acousticModel(task, net.get());
  DataFlow* am = task.find("am");
  // This overrides the 0 set by acousticModel. The three extras get distinct values so that a
  // swapped order would show in the rows below.
  ASSERT_EQ(dfSetInt(am, "use-extras", 1), 0);
  ASSERT_EQ(dfSetInt(am, "garbage", -100), 0);
  ASSERT_EQ(dfSetInt(am, "any", -200), 0);
  ASSERT_EQ(dfSetInt(am, "nota", 0x12345), 0);  // kept as its low 16 bits
  // The empty entry takes no place in the row: the second net's score follows the first one's
  // directly, at index 124 and not 125.
  ASSERT_EQ(dfSetObject(am, "nnsv-config", wrap("dnn/cC/array",
                                                netArray({sv1.get(), nullptr, sv2.get()}))),
            0)
      << task.text();
  // The tree is initialised before the run because the size of an output element is read from the
  // port here: (120 + 3 + 2 + 1) * 2 = 252 bytes.
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  EXPECT_EQ(am->outputs[0].elementSize, 252);

  std::vector<int16_t> frames = randomFrames(3 * (kInputs - 1), 5);
  RunResult r = run(task, bytesOf(frames));
  ASSERT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  std::vector<int16_t> out = valuesOf<int16_t>(r.output);
  ASSERT_EQ(out.size(), 3u * 126);
  // The reference has net outputs only, so its rows are 120 values apart while the element's rows
  // are 126 apart. Frame 2 starts at 240 in one and at 252 in the other.
  std::vector<int16_t> net120 = expectedScores(net.get(), frames);
  OwnedNet h1(dnnInitC(sv1.get())), h2(dnnInitC(sv2.get()));
  for (size_t f = 0; f < 3; ++f) {
    const int16_t* row = out.data() + f * 126;
    EXPECT_TRUE(std::equal(row, row + 120, net120.begin() + static_cast<long>(f * 120))) << f;
    EXPECT_EQ(row[120], -100);
    EXPECT_EQ(row[121], -200);
    EXPECT_EQ(row[122], 0x2345);
    DnnVector x = {0, frames.data() + f * (kInputs - 1)};
    for (int k = 0; k < 2; ++k) {
      int16_t pair[2];
      // A speaker net has two outputs, and its score in the row is the first minus the second. The
      // subtraction here is done in int, so the check also fails if the element's 16-bit value
      // wrapped or was clipped.
      DnnVector y = {2, pair};
      ASSERT_EQ(dnnThink(k == 0 ? h1.get() : h2.get(), &x, &y, nullptr), 0);
      EXPECT_EQ(row[123 + k], pair[0] - pair[1]) << f << " " << k;
    }
    EXPECT_EQ(row[125], 0);
  }
}

// Nets of the declared layout (feature and score vectors of the same sizes) take over at once:
// the tree stays initialised, so a running one runs on (an adapted model written into its bin
// restarts nothing), and the new net scores the next frames. A change of layout makes the tree
// initialise again.
TEST_F(Acmodel, NetsOfTheDeclaredLayoutTakeOverWithoutANewInit) {
  // The second net differs only in its hidden layer, 16 units for 32, which does not show in the
  // feature or score vectors. The other two change one vector each: 30 outputs for 24, and 35
  // input values for 39.
  OwnedC first(seededNet({kInputs, 32, 24}, 7)), same(seededNet({kInputs, 16, 24}, 8));
  OwnedC moreOutputs(seededNet({kInputs, 32, 30}, 9)), fewerInputs(seededNet({kInputs - 4, 32, 24}, 10));
  OwnedC sv(seededNet({kInputs, 8, 2}, 12));
  const struct {
    const char* what;
    std::function<int(DataFlow*)> change;
    bool initAgain;
    const DnnCC* scoring;  // the net that scores afterwards (without a new init)
  } cases[] = {
      {"a net of the same layout", [&](DataFlow* am) { return dfSetObject(am, "config", wrap("dnn/cC", dnnCopyC(same.get()))); },
       false, same.get()},
      {"use-extras written again", [](DataFlow* am) { return dfSetInt(am, "use-extras", 0); }, false, first.get()},
      {"a net with more outputs",
       [&](DataFlow* am) { return dfSetObject(am, "config", wrap("dnn/cC", dnnCopyC(moreOutputs.get()))); }, true,
       nullptr},
      {"a net with fewer inputs",
       [&](DataFlow* am) { return dfSetObject(am, "config", wrap("dnn/cC", dnnCopyC(fewerInputs.get()))); }, true,
       nullptr},
      {"use-extras switched on", [](DataFlow* am) { return dfSetInt(am, "use-extras", 1); }, true, nullptr},
      {"a speaker net", [&](DataFlow* am) { return dfSetObject(am, "nnsv-config", wrap("dnn/cC/array", netArray({sv.get()}))); },
       true, nullptr},
  };
  // A fresh task for each case keeps one change from affecting the next, and lets every case start
  // from an initialised tree with the first net.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task task;
    acousticModel(task, first.get());
    ASSERT_EQ(dfInitialize(task), 0) << task.text();
    ASSERT_EQ(c.change(task.find("am")), 0) << task.text();
    // A nonzero result means that the tree has to initialise again. This is asked before the run
    // below.
    EXPECT_EQ(binCheckInit(task) != 0, c.initAgain);
    // Cases that change the layout end here: their rows would no longer match 39-value frames or
    // plain net outputs.
    if (c.scoring == nullptr) continue;
    std::vector<int16_t> frames = randomFrames(3 * (kInputs - 1), 5);
    RunResult r = run(task, bytesOf(frames));
    EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
    EXPECT_EQ(valuesOf<int16_t>(r.output), expectedScores(c.scoring, frames));
  }
}

// A frame with a mask element evaluates only the marked states; a frame without one (the mask
// channel ran dry) evaluates the whole net.
TEST_F(Acmodel, AMaskLeavesUnmaskedStatesOutAndIsConsumedWithTheFrame) {
  OwnedC net(seededNet({kInputs, 16, 10}, 21));
  Task task;
  Graph g;
  g.input("in").input("mask").output("out").element("acmodel-cdnn", "am");
  // Node 0 is the task itself and node 1 the element, each followed by a port number. "in" feeds
  // port 0, "mask" feeds port 1, and the element's output goes to "out".
  g.connect(0, 0, 1, 0).connect(0, 1, 1, 1).connect(1, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  DataFlow* am = task.find("am");
  ASSERT_EQ(dfSetObject(am, "config", wrap("dnn/cC", dnnCopyC(net.get()))), 0);
  ASSERT_EQ(dfSetObject(am, "names", names()), 0);
  ASSERT_EQ(dfSetInt(am, "use-extras", 0), 0);
  // One byte per net output, and only one mask element for two frames. The first frame uses it up,
  // so the second finds the channel empty.
  const std::vector<uint8_t> mask = {1, 0, 1, 0, 0, 1, 1, 0, 0, 1};
  std::string masks = bytesOf(mask);
  std::vector<int16_t> frames = randomFrames(2 * (kInputs - 1), 9);
  std::string input = bytesOf(frames);
  Owned<ByteStream> sink(wweStreamFromBuffer(1024, 1 << 20));
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(input.data(), input.size(), 0)), 0);
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "mask", wweStreamFromMemory(masks.data(), masks.size(), 0)), 0);
  ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", sink), 0);
  EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
  std::vector<int16_t> out = valuesOf<int16_t>(wwe::testing::drainStream(sink));
  // This applies the mask to both frames, so only its first ten scores are a valid reference. The
  // second frame is compared with the last ten of the unmasked run.
  std::vector<int16_t> masked = expectedScores(net.get(), frames, mask.data());
  std::vector<int16_t> full = expectedScores(net.get(), frames);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, masked.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 10, out.end(), full.begin() + 10));
}

// Saving sends state 9: the net becomes "dnn/cAlignedC" with exponent 3 and the reloaded
// model scores the same bytes.
TEST_F(Acmodel, SavedModelCarriesTheAlignedNetAndScoresTheSame) {
  OwnedC net(seededNet({kInputs, 24, 12}, 31));
  std::vector<int16_t> frames = randomFrames(4 * (kInputs - 1), 2);
  Owned<ByteStream> model(wweStreamFromBuffer(1024, 1 << 24));
  std::string before;
  {
    Task task;
    acousticModel(task, net.get());
    // The output is taken before the save, while the element still has the net in the form it was
    // given.
    before = run(task, bytesOf(frames)).output;
    ASSERT_EQ(dfSave(task, DF_SAVE_MODEL, model), 0) << task.text();
    CntrObject* config = nullptr;
    ASSERT_EQ(dfGetObject(task.find("am"), "config", &config), 0);
    // Saving changes the element's own setting, not just the bytes written: reading "config" back
    // gives the aligned type in place of "dnn/cC".
    EXPECT_STREQ(Cntr_DefName(config->def), "dnn/cAlignedC");
    EXPECT_EQ(static_cast<DnnAlignedC*>(config->data)->alignment, 3);
    // Already aligned with exponent 3: nothing changes on a second save.
    EXPECT_EQ(dfSetAlignedDnnConfig(task.find("am"), nullptr,
                                    static_cast<DnnAlignedC*>(config->data)),
              0);
  }
  // Nothing is configured or set on this task, so the net, the names and the use-extras setting
  // all have to come from the saved model.
  Task reloaded;
  ASSERT_EQ(dfLoad(reloaded, model), 0) << reloaded.text();
  RunResult r = run(reloaded, bytesOf(frames));
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  EXPECT_TRUE(r.output == before);
  // Besides the bytes from before the save, the scores are held against the original unaligned
  // net, so an error common to both runs would show too.
  EXPECT_EQ(valuesOf<int16_t>(r.output), expectedScores(net.get(), frames));
}

// Speaker nets are refused by dfSetObject at once, while missing configuration is found only by
// dfInitialize. Each case stores the code of the call that should fail in rc, and both the code
// and the full text are compared.
TEST_F(Acmodel, RefusedSettingsAndMissingConfigurationHaveTheirTexts) {
  OwnedC net(seededNet({kInputs, 16, 10}, 41));
  OwnedC three(seededNet({kInputs, 8, 3}, 42));
  struct Case {
    const char* what;
    int rc;
    const char* text;
  } cases[] = {
      {"speaker net with three outputs", DF_RC_OUT_OF_RANGE,
       "task.am: nnSV model #1 has 3 outputs, expecting 2."},
      {"speaker net with other inputs", DF_RC_INCONSISTENT,
       "task.am: nnSV model #0 has 19 inputs, expecting 39."},
      {"no names", DF_RC_CONFIG_MISSING, "task.am: Configuration for \"names\" not found."},
      {"extras without their scores", DF_RC_CONFIG_MISSING,
       "task.am: Configuration for \"any\" not found."},
      {"net removed", DF_RC_CONFIG_MISSING, "task.am: Configuration for \"config\" not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Task task;
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"acmodel-cdnn", "am"}})), 0);
    DataFlow* am = task.find("am");
    ASSERT_EQ(dfSetObject(am, "config", wrap("dnn/cC", dnnCopyC(net.get()))), 0);
    ASSERT_EQ(dfSetInt(am, "use-extras", 0), 0);
    // A std::string makes the comparisons below compare characters and not pointers.
    std::string what = c.what;
    if (what != "no names") {
      ASSERT_EQ(dfSetObject(am, "names", names()), 0);
    }
    int rc = 0;
    if (what == "speaker net with three outputs") {
      // The good net is replaced by an empty first entry, so the text must say #1: empty entries
      // count in the numbering.
      rc = dfSetObject(am, "nnsv-config",
                       wrap("dnn/cC/array", netArray({nullptr, three.get()})));
    } else if (what == "speaker net with other inputs") {
      // The 20 units include the bias, which is why the text speaks of 19 inputs against 39.
      OwnedC narrow(seededNet({20, 4, 2}, 43));
      rc = dfSetObject(am, "nnsv-config", wrap("dnn/cC/array", netArray({narrow.get()})));
    } else {
      if (what == "extras without their scores") {
        // None of the extras' scores is set, and the text names "any".
        ASSERT_EQ(dfSetInt(am, "use-extras", 1), 0);
      }
      if (what == "net removed") {
        ASSERT_EQ(dfUnset(am, "config"), 0);
      }
      rc = dfInitialize(task);
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(task.text(), c.text);
  }
}

TEST_F(Acmodel, TransformRunsTheNetInTheChosenVectorTypes) {
  OwnedC net(seededNet({kInputs, 16, 6}, 51));
  Task task;
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"transform-cdnn", "tr"}})), 0);
  DataFlow* tr = task.find("tr");
  ASSERT_EQ(dfSetObject(tr, "config", wrap("dnn/cC", dnnCopyC(net.get()))), 0);
  // Type 0 reads int16_t values and type 3 writes float, so two frames of 78 bytes give 2 * 6
  // floats, or 48 bytes.
  ASSERT_EQ(dfSetInt(tr, "source-type", 0), 0);
  ASSERT_EQ(dfSetInt(tr, "transform-type", 3), 0);
  std::vector<int16_t> frames = randomFrames(2 * (kInputs - 1), 4);
  RunResult r = run(task, bytesOf(frames));
  ASSERT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  OwnedNet handle(dnnInitC(net.get()));
  std::vector<float> expected;
  for (size_t f = 0; f < 2; ++f) {
    std::vector<float> row(6);
    DnnVector x = {0, frames.data() + f * (kInputs - 1)}, y = {3, row.data()};
    ASSERT_EQ(dnnThink(handle.get(), &x, &y, nullptr), 0);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  // The floats are compared as bytes, without a tolerance, since the element and the handle run
  // the same net on the same input.
  EXPECT_TRUE(r.output == bytesOf(expected));

  // Types outside 0..3 are refused; type 3 is taken but the net refuses it as input.
  EXPECT_EQ(dfSetInt(tr, "source-type", 4), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.tr: Input type 4 is not valid. Valid range is [0,3]");
  // The error is cleared so that the next check reads the text of its own failure.
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(tr, "transform-type", -1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.tr: Output type -1 is not valid. Valid range is [0,3]");
  dfClearRC(task);
  ASSERT_EQ(dfSetInt(tr, "source-type", 3), 0);
  // Float frames of the full 39 values, so the element gets whole frames at the new width and the
  // refusal comes from the net itself.
  std::vector<float> wide(2 * (kInputs - 1), 0.5f);
  r = run(task, bytesOf(wide));
  EXPECT_EQ(r.rc, DF_RC_PUSH_FAILED);
  EXPECT_EQ(r.text, "task.tr: dnnThink() failed with code 1");
}

}  // namespace
