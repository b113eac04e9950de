// "history-buffer" against a std::deque model of its history: runs of random input, random
// selections read back as streams, replays from a read index, the element limit, refusals.

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "wakeword/frontend/tests/ElementTesting.h"

namespace {

using namespace wwe::element::testing;

// SetUp runs before each test, so any one of them can be run alone.
class HistoryBuffer : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// One run of the task over `input` (16-bit elements); the output channel's elements.
std::vector<uint16_t> samplesOf(const std::string& bytes) {
  return bytes.empty() ? std::vector<uint16_t>{} : valuesOf<uint16_t>(bytes);
}

// One run of the task over `input` (16-bit elements, the end of input closing the run); the
// output channel's elements. Runs follow each other on the same history.
std::vector<uint16_t> runOnce(DataFlow* task, const std::vector<uint16_t>& input, int* rc) {
  // A run leaves its end code on the task. Clearing it first lets several runs follow each other
  // on one history, and makes the code returned belong to this run.
  dfClearRC(task);
  RunResult r = run(task, bytesOf(input));
  *rc = r.rc;
  return samplesOf(r.output);
}

// bufferSize and maxChunk count elements, not bytes. withTarget adds an unconnected element "c"
// that can receive events. A failed ASSERT leaves only this helper, and the calling test goes on.
void makeHistory(Task& task, int bufferSize, int maxChunk, bool withTarget = false) {
  Graph g = wwe::testing::pipeline({{"history-buffer", "h"}});
  if (withTarget) g.element("test-config", "c");
  ASSERT_EQ(configure(task, g), 0) << task.text();
  DataFlow* h = task.find("h");
  ASSERT_EQ(dfSetInt(h, "buffer-size", bufferSize), 0) << task.text();
  // Two bytes, to match the uint16_t values the tests feed and compare.
  ASSERT_EQ(dfSetInt(h, "element-size", 2), 0);
  ASSERT_EQ(dfSetInt(h, "max-chunk", maxChunk), 0);
}

// A failed read is reported but does not stop the test. The value starts at -1, which is no valid
// position, so the caller's comparison fails as well.
double indexOf(DataFlow* h, const char* key) {
  double value = -1;
  EXPECT_EQ(dfGetDouble(h, key, &value), 0) << key << ": " << dfErrorDetail(h);
  return value;
}

// Reads the range set by from-index and to-index. An empty result can mean an empty range or a
// refusal, so callers have to look at *rc to tell them apart.
std::vector<uint16_t> selection(DataFlow* h, int* rc) {
  void* stream = nullptr;
  *rc = dfGetRcPtr(h, "buffer-stream", &stream);
  if (*rc != 0) return {};
  return samplesOf(wwe::testing::drainStream(static_cast<ByteStream*>(stream)));
}

// The deque holds what the ring should hold, and `first` is the absolute position of its front, so
// last-index must equal first plus the deque's size. Each step changes both sides in the same way
// and then compares them.
TEST_F(HistoryBuffer, FollowsADequeModelThroughRandomRunsSelectionsAndReplays) {
  constexpr int kCapacity = 300;
  Task task;
  makeHistory(task, kCapacity, 64);
  DataFlow* h = task.find("h");
  std::deque<uint16_t> history;
  double first = 0;
  // Rising values make a lost, repeated or misplaced element visible. They also count the input,
  // as next - 1 is the number fed while the total stays below 65536.
  uint16_t next = 1;
  // The fixed seed repeats the same steps in every run, so a reported step number can be
  // reproduced.
  std::mt19937 random(38);
  // Gives 0 to n - 1, so n must be above zero; callers add 1 to a size to include the end
  // position.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Drops the oldest elements beyond the capacity and moves `first` along. For example, 450
  // elements into an empty history of 300 leave first at 150 and the last index at 450.
  auto remember = [&](const std::vector<uint16_t>& chunk) {
    history.insert(history.end(), chunk.begin(), chunk.end());
    while (history.size() > kCapacity) {
      history.pop_front();
      ++first;
    }
  };
  bool fed = false;
  for (int step = 0; step < 200; ++step) {
    // The first step must feed input, so later selections and replays have a history to work on.
    const int op = fed ? pick(3) : 0;
    if (op == 0) {  // new input passes through and joins the history
      // 1 to 600 elements, so one run can overwrite the whole ring, and most are longer than the
      // max-chunk of 64.
      std::vector<uint16_t> chunk(1 + static_cast<size_t>(pick(2 * kCapacity)));
      for (uint16_t& v : chunk) v = next++;
      int rc = 0;
      EXPECT_EQ(runOnce(task, chunk, &rc), chunk) << "step " << step;
      ASSERT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
      remember(chunk);
      fed = true;
    } else if (op == 1) {  // a selection, read twice without consuming the history
      const double last = first + static_cast<double>(history.size());
      const double a = first + pick(static_cast<int>(history.size()) + 1);
      // b lies between a and last, both included, so empty ranges occur too. With first 150 and
      // last 450, a = 200 allows b from 200 to 450.
      const double b = a + pick(static_cast<int>(last - a) + 1);
      // The new start may lie past the old end for a moment. That is accepted, because the two are
      // compared with each other only when the selection is read.
      ASSERT_EQ(dfSetDouble(h, "from-index", a), 0) << task.text();
      ASSERT_EQ(dfSetDouble(h, "to-index", b), 0) << task.text();
      std::vector<uint16_t> expected(history.begin() + static_cast<long>(a - first),
                                     history.begin() + static_cast<long>(b - first));
      int rc = 0;
      EXPECT_EQ(selection(h, &rc), expected) << "step " << step;
      EXPECT_EQ(rc, 0) << task.text();
      // Read again without setting the indices, which shows that the selection outlasts a read.
      EXPECT_EQ(selection(h, &rc), expected);
    } else {  // a replay from a read index comes out before the next input
      // May equal the last index, in which case nothing is replayed and only the new chunk comes
      // out.
      const double from = first + pick(static_cast<int>(history.size()) + 1);
      ASSERT_EQ(dfSetDouble(h, "read-index", from), 0) << task.text();
      std::vector<uint16_t> chunk(1 + static_cast<size_t>(pick(40)));
      for (uint16_t& v : chunk) v = next++;
      std::vector<uint16_t> expected(history.begin() + static_cast<long>(from - first),
                                     history.end());
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      int rc = 0;
      EXPECT_EQ(runOnce(task, chunk, &rc), expected) << "step " << step;
      ASSERT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
      // Only the new chunk is added: replayed elements must not enter the history a second time.
      // The read index also serves one run only, as a following plain run expects just its own
      // input.
      remember(chunk);
    }
    // Checked after every kind of step, so a selection or replay that moved the positions would
    // show here.
    ASSERT_EQ(indexOf(h, "first-index"), first) << "step " << step;
    ASSERT_EQ(indexOf(h, "last-index"), first + static_cast<double>(history.size()));
  }
  // The count covers new input over the whole test, including elements long dropped, but not
  // replayed ones.
  EXPECT_EQ(indexOf(h, "element-count"), static_cast<double>(next - 1));

  // A full reset empties the history and restarts the positions.
  dfClearRC(task);
  ASSERT_EQ(dfStateChange(task, DF_STATE_RESET), 0);
  EXPECT_EQ(indexOf(h, "first-index"), 0);
  EXPECT_EQ(indexOf(h, "last-index"), 0);
  EXPECT_EQ(indexOf(h, "element-count"), 0);
}

TEST_F(HistoryBuffer, RefusesSelectionsAndReadIndicesOutsideTheHistory) {
  Task task;
  makeHistory(task, 100, 32);
  DataFlow* h = task.find("h");
  std::vector<uint16_t> input(250);
  // Each value equals its own position, so 250 elements in a ring of 100 leave the values 150 to
  // 249 at the indices 150 to 249.
  for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<uint16_t>(k);
  int rc = 0;
  runOnce(task, input, &rc);
  ASSERT_EQ(indexOf(h, "first-index"), 150);
  ASSERT_EQ(indexOf(h, "last-index"), 250);

  // 149 and 251 lie just outside the range on either side. The last index, 250, is one past the
  // newest element and still a legal position.
  struct Case {
    const char* key;
    double value;
    const char* text;
  } cases[] = {
      {"from-index", 149, "task.h: from-index (149) must be >= first-index (150)."},
      {"to-index", 251, "task.h: to-index (251) must be <= last-index (250)."},
      {"read-index", 251, "task.h: read-index (251) must be <= last-index (250)."},
      {"read-index", 10, "task.h: read-index (10) must be >= first-index (150)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dfSetDouble(h, c.key, c.value), DF_RC_OUT_OF_RANGE) << c.key;
    // The message is read from the task, although the setting was made on the element; its text
    // starts with the element's path.
    EXPECT_EQ(std::string(dfErrorDetail(task)), c.text);
    // Cleared so that the next case is judged by its own error.
    dfClearRC(task);
  }

  // A selection whose ends crossed is refused when it is read.
  ASSERT_EQ(dfSetDouble(h, "from-index", 240), 0);
  // Both ends lie within 150 to 250, so each setter accepts its value; only together are they
  // wrong.
  ASSERT_EQ(dfSetDouble(h, "to-index", 200), 0);
  EXPECT_TRUE(selection(h, &rc).empty());
  EXPECT_EQ(rc, DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(std::string(dfErrorDetail(task)),
            "task.h: Invalid selection range: from-index (240) must be <= to-index (200).");
  dfClearRC(task);

  // Replay from the first index gives the whole history before new input.
  ASSERT_EQ(dfSetDouble(h, "read-index", 150), 0);
  // Positions and offsets in `input` agree here, so the replay is 100 old elements, followed by
  // the single new 7.
  std::vector<uint16_t> expected(input.begin() + 150, input.end());
  expected.push_back(7);
  EXPECT_EQ(runOnce(task, {7}, &rc), expected);
}

TEST_F(HistoryBuffer, WithoutARingPassesThroughAndAnswersNoIndex) {
  Task task;
  // A buffer size of 0 turns the history off but leaves the element in the stream.
  makeHistory(task, 0, 16);
  DataFlow* h = task.find("h");
  std::vector<uint16_t> input(100, 3);
  int rc = 0;
  EXPECT_EQ(runOnce(task, input, &rc), input);
  for (const char* key : {"first-index", "last-index"}) {
    double value = 0;
    EXPECT_EQ(dfGetDouble(h, key, &value), DF_RC_NOT_AVAILABLE) << key;
    EXPECT_EQ(std::string(dfErrorDetail(task)),
              "task.h: Buffer is disabled (bufferSize is 0): Result setting is not available.");
    dfClearRC(task);
  }
  // Setting a position is refused with the same code as reading one, even for 0.
  EXPECT_EQ(dfSetDouble(h, "read-index", 0), DF_RC_NOT_AVAILABLE);
  dfClearRC(task);
  selection(h, &rc);
  EXPECT_EQ(rc, DF_RC_NOT_AVAILABLE);
  dfClearRC(task);
  // The count needs no ring, so it still reports all 100 elements.
  EXPECT_EQ(indexOf(h, "element-count"), 100);
}

// With 400 elements fed, a limit of 50 is passed and 5000 is not. The limit 0 is a real limit and
// does not mean unlimited. The target therefore sees state 8 twice, twice and once.
TEST_F(HistoryBuffer, ElementLimitSendsStreamEndToItsTargetOnce) {
  struct Case {
    double limit;
    long limitEnds;  // state 8 sent because of the limit
  } cases[] = {{50, 1}, {0, 1}, {5000, 0}};
  for (const Case& c : cases) {
    Task task;
    makeHistory(task, 64, 16, true);
    DataFlow* h = task.find("h");
    ASSERT_EQ(dfSetString(h, "event-target", ".c"), 0) << task.text();
    ASSERT_EQ(dfSetDouble(h, "element-limit", c.limit), 0);
    // Cleared after the setup, so the count below covers only this case's run.
    wwe::testing::clearStateLog();
    int rc = 0;
    // 400 elements take many chunks of at most 16, so most arrive after a limit of 50 is passed,
    // and the event must still not be repeated.
    runOnce(task, std::vector<uint16_t>(400, 1), &rc);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    std::vector<std::string> log = wwe::testing::stateLog();
    // The end of the input reaches the target once more through the buffer.
    EXPECT_EQ(std::count(log.begin(), log.end(), "c:8"), c.limitEnds + 1) << c.limit;
  }
  Task task;
  makeHistory(task, 64, 16);
  // Negative limits are refused when set, while 0 was accepted above.
  EXPECT_EQ(dfSetDouble(task.find("h"), "element-limit", -1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(std::string(dfErrorDetail(task)),
            "task.h: element-limit value must be positive, not -1.000000.");
}

}  // namespace
