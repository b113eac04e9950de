// The spotting model as a device build carries it: saved as C source of a code model, compiled
// by gcc and loaded with dfLoadCodeModel, it spots as the model file does; its dot picture
// renders with Graphviz.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using velmora::quillwren::testing::TempDir;

// Scores -> decoder "d" -> overlap "o" -> SNR qualifier "q" (off) -> callback "cb".
void buildSpottingModel(Task& task) {
  // The task declares "names" and "rate" as its own settings here, before setUpSpotter fills
  // "names" and points the decoder at ".names"; the callback later reads its sample rate through
  // ".rate".
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"decoder-spotter", "d"}, {"spotfilter-overlap", "o"},
                                                    {"spotenergy-epq", "q"}, {"spotfilter-callback", "cb"}})
                                .map("names", "names", {})
                                .map("rate", "sample-rate", {})),
            0)
      << task.text();
  wwe::testing::header(task, "task-type", "phrasespot");
  DataFlow* d = task.find("d");
  wwsearch::testing::setUpSpotter(task, d);
  // The pipeline has no acoustic model to read the state mask, and the decoder would otherwise
  // wait for a consumer of it.
  ASSERT_EQ(dfSetInt(d, "use-state-mask", 0), 0);
  ASSERT_EQ(dfSetInt(task, "rate", 16000), 0);
  ASSERT_EQ(dfSetInt(task.find("o"), "delay", 500), 0);
  ASSERT_EQ(dfSetInt(task.find("q"), "enable", 0), 0);
  ASSERT_EQ(dfSetDouble(task.find("q"), "min-snr", 5), 0);
  DataFlow* cb = task.find("cb");
  ASSERT_EQ(dfSetString(cb, "sample-rate-setting", ".rate"), 0);
  ASSERT_EQ(dfSetInt(cb, "pass-through", 0), 0);
}

// Returns the saved bytes, which may include NULs, so callers use the string's size. A failed save
// marks the test failed but still returns what the stream holds.
std::string save(DataFlow* task, int format) {
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 24));
  EXPECT_EQ(dfSave(task, format, out), 0) << dfErrorDetail(task);
  return wwe::testing::drainStream(out);
}

using Spot = std::tuple<std::string, double, double, double>;  // text, begin and end ms, score

struct Collector {
  DataFlow* callback;
  std::vector<Spot> spots;
  static int onSpot(DataFlow*, const char*, void* data) {
    auto* c = static_cast<Collector*>(data);
    void* text = nullptr;
    double begin = 0, end = 0, score = 0;
    // The first failing read skips the rest, records no spot and hands its code back to the
    // element. The text is copied into the Spot because it is released once the handler returns.
    int rc = dfGetRcPtr(c->callback, "text", &text);
    if (rc == 0) rc = dfGetDouble(c->callback, "begin-ms", &begin);
    if (rc == 0) rc = dfGetDouble(c->callback, "end-ms", &end);
    if (rc == 0) rc = dfGetDouble(c->callback, "total-score", &score);
    if (rc == 0) c->spots.emplace_back(static_cast<const char*>(text), begin, end, score);
    return rc;
  }
};

// The spots of a loaded model over a stream with the phrase at frames 100 and 300 (and an
// echo of the first within the overlap filter's delay).
std::vector<Spot> spotsOf(DataFlow* task) {
  Collector collector{nullptr, {}};
  EXPECT_EQ(dfFind(task, "cb", &collector.callback), 0) << dfErrorDetail(task);
  // EXPECT_EQ lets the function go on after a failed lookup, so this keeps a null element from
  // reaching dfSetHandler.
  if (collector.callback == nullptr) return {};
  EXPECT_EQ(dfSetHandler(collector.callback, "callback", dfCallbackNew(Collector::onSpot, nullptr, &collector)), 0);
  std::vector<int16_t> scores;
  for (uint32_t t = 0; t < 500; ++t) {
    // Lights frames 100-139, 145-184 and 300-339. The echo starts 45 frames, or 450 ms, after the
    // first phrase, inside the overlap filter's delay of 500; the last starts 2000 ms after the
    // first and stands alone.
    const uint32_t begin = t < 145 ? 100 : t < 300 ? 145 : 300;
    const std::vector<int16_t> frame = wwsearch::testing::phraseFrame(t, begin);
    scores.insert(scores.end(), frame.begin(), frame.end());
  }
  const RunResult result = run(task, bytesOf(scores));
  EXPECT_EQ(result.rc, DF_RC_END_OF_STREAM) << result.text;
  // The handler holds a pointer to the local collector, while the task lives on in the caller, so
  // it is detached before returning.
  dfSetHandler(collector.callback, "callback", nullptr);
  return collector.spots;
}

TEST(SpotModelCode, CompiledCodeModelSpotsAsTheModelFile) {
  wwsearch::testing::installSearchLayer();
  Task original;
  buildSpottingModel(original);
  const std::string file = save(original, DF_SAVE_MODEL);
  const std::string source = save(original, DF_SAVE_CODE_MODEL);

  Task fromFile;
  ASSERT_EQ(dfLoad(fromFile, wweStreamFromMemory(const_cast<char*>(file.data()), file.size(), 0)), 0)
      << fromFile.text();
  const std::vector<Spot> expected = spotsOf(fromFile);
  // Three phrases are lit but the echo is dropped, leaving those at frames 100 and 300. At 10 ms a
  // frame they begin at 1000 and 3000 ms, give or take two frames.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(std::get<0>(expected[0]), "word");
  EXPECT_NEAR(std::get<1>(expected[0]), 1000, 20);
  EXPECT_NEAR(std::get<1>(expected[1]), 3000, 20);

  TempDir dir;
  // Declared before the task that loads from it, so the compiled model is destroyed only after
  // that task.
  wwe::testing::CompiledModel compiled;
  ASSERT_EQ(wwe::testing::compileCodeModel(source, dir.path(), &compiled), "");
  Task fromCode;
  ASSERT_EQ(dfLoadCodeModel(fromCode, compiled.model, compiled.objects), 0) << fromCode.text();
  // Compares text, times and scores exactly, with no tolerance on the doubles.
  EXPECT_EQ(spotsOf(fromCode), expected);
}

TEST(SpotModelCode, DotPictureRendersWithGraphviz) {
  wwsearch::testing::installSearchLayer();
  Task task;
  buildSpottingModel(task);
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  TempDir dir;
  dir.write("spotting.dot", save(task, DF_SAVE_DOT));
  // Starts as a failure value, so a status that is never set cannot pass for success.
  int status = -1;
  const std::string messages =
      wwe::testing::runCommand("dot -Tsvg -o " + dir.file("spotting.svg") + " " + dir.file("spotting.dot"), &status);
  // Graphviz can print warnings and still exit with 0, so the output must be empty as well.
  EXPECT_EQ(status, 0) << messages;
  EXPECT_EQ(messages, "");
}

}  // namespace
