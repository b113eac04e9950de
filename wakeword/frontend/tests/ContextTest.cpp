// The feature context (stacking, blocks, the update call), "featfilter-context",
// "window-sliding" and "constant-vector". The numbers are checked against numpy and
// torchaudio by context_reference.py; these tests hold the edges.

#include <gtest/gtest.h>

#include <memory>

#include "wakeword/frontend/tests/ElementTesting.h"

namespace context_test {
namespace {

using namespace wwe::element::testing;

// The deleters let unique_ptr free definitions and contexts through the library's own functions.
// The first tests drive the context directly with these owners; the later ones run it inside
// elements, where the definition is wrapped and handed to the task.
struct FreeDef {
  void operator()(FcontextDef* d) const { fcontextFreeC(d); }
};
struct FreeContext {
  void operator()(FcontextOb* c) const { fcontextFree(c); }
};
using OwnedDef = std::unique_ptr<FcontextDef, FreeDef>;
using OwnedContext = std::unique_ptr<FcontextOb, FreeContext>;

// A context with its own history buffer, reset.
struct Context {
  // The history has one row per frame of the window, left + right + 1, and two bytes per value
  // even if wide is set, because the frames that come in are int16.
  Context(FcontextDef* d, bool wide = false)
      : def(d),
        history(bufferNew(static_cast<size_t>(d->left + d->right + 1),
                          static_cast<size_t>(d->frameDim) * 2, 1, 0)),
        context(fcontextCreate(d, wide, history)) {
    fcontextReset(context.get());
  }
  // The order of the members matters: the context is built from the definition and the history,
  // and as the last member it is destroyed first.
  OwnedDef def;
  Owned<buffer> history;
  OwnedContext context;
};

// A value shows its frame and its place: frame 2 holds 200, 201 and so on, so a shifted or swapped
// frame is visible in a failed comparison.
std::vector<int16_t> frameOf(int16_t base, int dim) {
  std::vector<int16_t> f(static_cast<size_t>(dim));
  for (int k = 0; k < dim; ++k) f[static_cast<size_t>(k)] = static_cast<int16_t>(base * 100 + k);
  return f;
}

// With two frames on the right, the window around frame 1 is complete only when frame 3 arrives.
// Its left side is then the zero history: 2 * 13 = 26 zeros, followed by frames 1 to 3, 65 values
// in total. Until then a step returns 0.
TEST(FeatureContext, FirstWindowComesWithTheThirdFrameAfterTwoZeroFrames) {
  Context c(contextDef(13, 2, 2, {}));
  ASSERT_NE(c.context, nullptr);
  std::vector<int16_t> out(65);
  EXPECT_EQ(fcontextStep(c.context.get(), frameOf(1, 13).data(), out.data()), 0);
  EXPECT_EQ(fcontextStep(c.context.get(), frameOf(2, 13).data(), out.data()), 0);
  ASSERT_EQ(fcontextStep(c.context.get(), frameOf(3, 13).data(), out.data()), 65);
  std::vector<int16_t> expected(26, 0);
  for (int16_t f = 1; f <= 3; ++f) {
    std::vector<int16_t> frame = frameOf(f, 13);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(out, expected);
}

// Without flushing, the last two frames still wait for their right context, so 7 frames give 5
// windows and 1 frame gives none. Flushing supplies the missing right side, and the count equals
// the number of input frames.
TEST(FeatureContext, UpdateCountsFramesWithAndWithoutFlushing) {
  struct Case {
    int frames;
    int flush;
    int expected;
  } cases[] = {{7, 1, 7}, {0, 1, 0}, {7, 0, 5}, {1, 0, 0}, {2, 1, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.frames << " frames, flush " << k.flush);
    Context c(contextDef(4, 3, 2, {}));
    // The extra value keeps the vector from being empty when the case has no frames.
    std::vector<int16_t> frames = randomFrames(static_cast<size_t>(k.frames) * 4 + 1, 8);
    int16_t* out = nullptr;
    // Starting at -1 proves that the call writes the count even when it is 0.
    int count = -1, dim = -1;
    ASSERT_EQ(fcontextUpdateS16(c.context.get(), frames.data(), k.frames, 4, k.flush, &out, &count,
                                &dim),
              0);
    EXPECT_EQ(count, k.expected);
    // A window has 3 + 1 + 2 = 6 frames of 4 values.
    EXPECT_EQ(dim, 24);
    // The update call allocates the output, and the caller frees it.
    memFree(out);
  }
}

TEST(FeatureContext, RefusesWhatItCannotComputeSafely) {
  Context c(contextDef(4, 1, 1, {}));
  int16_t* out = nullptr;
  int count = 0, dim = 0;
  std::vector<int16_t> frames(8);
  // The frames have 5 values but the definition has 4. The three refusals have different codes, so
  // a caller can tell them apart.
  EXPECT_EQ(fcontextUpdateS16(c.context.get(), frames.data(), 2, 5, 0, &out, &count, &dim), 1);
  EXPECT_EQ(fcontextUpdateS16(c.context.get(), frames.data(), 2, 4, 0, nullptr, &count, &dim), 99);
  EXPECT_EQ(fcontextGetBlock(c.context.get(), 0, nullptr, nullptr, nullptr), 5);

  // Stored sizes the working vector cannot hold are refused where the context is made.
  OwnedDef small(contextDef(4, 1, 1, {}, 11));
  // The window needs 3 * 4 = 12 values and the capacity is 11.
  EXPECT_EQ(fcontextCreate(small.get(), 0, nullptr), nullptr);
  OwnedDef wideBlock(contextDef(4, 1, 1, {{FCONTEXT_SUBFRAMES, 4, 3, 7}}, 12));
  // The count is changed after the definition is made: 4 output frames of 4 values need 16 places,
  // while the capacity is 12.
  wideBlock->blocks[0].framesOut = 4;
  EXPECT_EQ(fcontextCreate(wideBlock.get(), 0, nullptr), nullptr);
  OwnedDef empty(contextDef(0, 1, 1, {}, 12));
  EXPECT_EQ(fcontextCreate(empty.get(), 0, nullptr), nullptr);
  // One above the limit is refused, even though the window itself would need only 12 values.
  OwnedDef vast(contextDef(4, 1, 1, {}, FCONTEXT_MAX_CAPACITY + 1));
  EXPECT_EQ(fcontextCreate(vast.get(), 0, nullptr), nullptr);
}

// The cases sit next to the limits: delta-delta needs 9 frames and gets 8, delta needs 5 and gets
// 4. For average2 over 5 frames, L = 0 and L = 5 fail, while L = 4 is still accepted, as the next
// test shows.
TEST(FeatureContext, BlockFailuresAndTheirTexts) {
  struct Case {
    const char* what;
    int left, right;
    FcontextPipe block;
    int code;
  } cases[] = {
      {"delta-delta over 8 frames", 4, 3, {FCONTEXT_DELTA_DELTA, 2, 3, 0}, FCONTEXT_ERR_DELTA_DELTA},
      {"average2 with L = 0", 2, 2, {FCONTEXT_AVERAGE2, 2, 3, 0}, FCONTEXT_ERR_AVERAGE2},
      {"average2 with L = n", 2, 2, {FCONTEXT_AVERAGE2, 2, 3, 5}, FCONTEXT_ERR_AVERAGE2},
      {"delta over 4 frames", 2, 1, {FCONTEXT_DELTA, 2, 2, 0}, FCONTEXT_ERR_RANGE},
      {"unknown block", 1, 1, {7, 2, 3, 0}, FCONTEXT_ERR_UNSUPPORTED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OwnedDef def(contextDef(2, k.left, k.right, {k.block}));
    OwnedContext c(fcontextCreate(def.get(), 0, nullptr));
    // Creation succeeds for these definitions; the mismatch between block and window is found only
    // when the blocks are applied.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fcontextApplyBlocks(c.get()), k.code);
  }
  EXPECT_STREQ(fcontextErrorText(-1), "delta-delta");
  EXPECT_STREQ(fcontextErrorText(-4), "average2");
  EXPECT_STREQ(fcontextErrorText(-98), "argument out of range");
  // A code without a text of its own gets a general one, not a null pointer.
  EXPECT_STREQ(fcontextErrorText(-7), "unknown error code");
}

// average2 with L = n - 1 has no frame after L: -1 in both forms.
TEST(FeatureContext, Average2WithoutFramesAfterLGivesMinusOne) {
  for (bool wide : {false, true}) {
    OwnedDef def(contextDef(2, 2, 2, {{FCONTEXT_AVERAGE2, 2, 3, 4}}));
    OwnedContext c(fcontextCreate(def.get(), wide, nullptr));
    // Five frames of two values, frame by frame. The 71 makes the first column's sum 161, which 4
    // does not divide, so the integer and float forms must differ: 40 against 40.25.
    const int16_t window[10] = {10, 20, 30, 40, 50, 60, 71, 80, 90, 100};
    for (int k = 0; k < 10; ++k) {
      // The output vector is also the working vector: the window is written into it and the blocks
      // replace it in place. Its element type follows wide, so the cast has to match.
      if (wide) {
        static_cast<float*>(fcontextGetOutput(c.get()))[k] = window[k];
      } else {
        static_cast<int16_t*>(fcontextGetOutput(c.get()))[k] = window[k];
      }
    }
    ASSERT_EQ(fcontextApplyBlocks(c.get()), 0);
    auto value = [&](int k) -> double {
      return wide ? static_cast<float*>(fcontextGetOutput(c.get()))[k]
                  : static_cast<int16_t*>(fcontextGetOutput(c.get()))[k];
    };
    // The result has three frames of two values: frame L itself, the mean of the frames before it,
    // and the mean of those after it, which is -1 here.
    EXPECT_EQ(value(0), 90);
    EXPECT_EQ(value(2), wide ? (10 + 30 + 50 + 71) / 4.0 : (10 + 30 + 50 + 71) / 4);
    EXPECT_EQ(value(4), -1);
    EXPECT_EQ(value(5), -1);
  }
}

// Installs the element layer, which the tasks below need to find their elements by name.
class ContextElements : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// Windows of 3 frames of 2 values; a delta-delta needs 9: the element names the block.
TEST_F(ContextElements, FeatfilterRunsTheBlocksAndKeepsEveryStrideThWindow) {
  Task task;
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"featfilter-context", "fc"}})), 0);
  DataFlow* fc = task.find("fc");
  ASSERT_EQ(dfSetObject(fc, "config", wrap("fcontext/def", contextDef(2, 2, 2, {{FCONTEXT_DELTA, 2, 2, 0}}))), 0)
      << task.text();
  ASSERT_EQ(dfSetInt(fc, "scalar-size", 2), 0);
  // With a stride of 2 the first window is dropped and the second is kept, so four windows leave
  // two outputs.
  ASSERT_EQ(dfSetInt(fc, "stride-out:0", 2), 0);
  std::vector<int16_t> windows;
  for (int w = 0; w < 4; ++w) {
    // The values grow with the square of the position, so the slope differs between the two
    // columns and swapped columns would be noticed.
    for (int k = 0; k < 10; ++k) windows.push_back(static_cast<int16_t>(w * 1000 + k * k * 10));
  }
  RunResult r = run(task, bytesOf(windows));
  ASSERT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  std::vector<int16_t> out = valuesOf<int16_t>(r.output);
  ASSERT_EQ(out.size(), 8u);  // windows 2 and 4
  for (int w = 0; w < 2; ++w) {
    // The kept windows have the indexes 1 and 3, hence 2 * w + 1.
    const int16_t* x = windows.data() + (2 * w + 1) * 10;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[static_cast<size_t>(w * 4 + i)], x[4 + i]);
      // The delta weighs the outer frames twice. For the first column of the first kept window:
      // (1360 - 1040 + 2 * (1640 - 1000)) / 10 = 160.
      EXPECT_EQ(out[static_cast<size_t>(w * 4 + 2 + i)],
                (x[6 + i] - x[2 + i] + 2 * (x[8 + i] - x[0 + i])) / 10);
    }
  }

  EXPECT_EQ(dfSetInt(fc, "scalar-size", 3), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.fc: Scalar size must be 2 or 4 not \"3\"");
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(fc, "stride-out:0", 0), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.fc: stride-out:0 must be > 0, not \"0\"");
  dfClearRC(task);
  // A window of 3 * 2 values does not fit a capacity of 5, so the element does not take the
  // definition.
  EXPECT_EQ(dfSetObject(fc, "config", wrap("fcontext/def", contextDef(2, 1, 1, {}, 5))),
            DF_RC_NOT_APPLIED);
  dfClearRC(task);
  // The definition itself is accepted, because the working vector is large enough; the missing
  // frames are noticed when a window is processed.
  ASSERT_EQ(dfSetObject(fc, "config", wrap("fcontext/def",
                                            contextDef(2, 1, 1, {{FCONTEXT_DELTA_DELTA, 2, 3, 0}}))),
            0);
  // Twelve bytes are exactly one window: 3 frames of 2 values of 2 bytes.
  r = run(task, std::string(12, '\0'));
  EXPECT_EQ(r.rc, DF_RC_FAILED);
  EXPECT_EQ(r.text, "task.fc: fcontextPipe error: delta-delta");

  // Removing the definition needs no new init, so the next push finds no context to run.
  dfClearRC(task);
  ASSERT_EQ(dfSetObject(fc, "config", wrap("fcontext/def", contextDef(2, 1, 1, {}))), 0);
  ASSERT_EQ(run(task, std::string(12, '\0')).rc, DF_RC_END_OF_STREAM);
  dfClearRC(task);
  ASSERT_EQ(dfUnset(fc, "config"), 0);
  r = run(task, std::string(12, '\0'));
  EXPECT_EQ(r.rc, DF_RC_CONFIG_MISSING);
  EXPECT_EQ(r.text, "task.fc: Configuration for \"config\" not found.");
}

// window-sliding shows its consumer windows of before + 1 + after frames in place; the
// identity featfilter-context copies them out.
struct Window {
  int before, after, slide;
};

// A plain model of the element to compare against. It puts before + slide zero frames in front and
// skips slide of them for the first window. With 2:1 and slide 1, the padded stream has 3 zero
// frames; the first window begins at the second of them and holds two zero frames and inputs 1 and
// 2. A window is made only while before + after + slide + 1 frames remain.
std::vector<int16_t> slidingWindows(const Window& w, const std::vector<int16_t>& frames, int dim) {
  std::vector<int16_t> padded(static_cast<size_t>((w.before + w.slide) * dim), 0);
  padded.insert(padded.end(), frames.begin(), frames.end());
  const int total = static_cast<int>(padded.size()) / dim;
  const int length = w.before + 1 + w.after;
  const int needed = w.before + w.after + w.slide + 1;
  std::vector<int16_t> out;
  for (int start = 0; total - start >= needed; start += w.slide) {
    auto first = padded.begin() + (start + w.slide) * dim;
    out.insert(out.end(), first, first + length * dim);
  }
  return out;
}

// A failed ASSERT leaves only this helper, so the calling test goes on with the task as it stands.
// The sizes are in bytes, and the window that is announced must match what the definition of the
// consumer reads.
void slidingTask(Task& task, const Window& w, int dim) {
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"window-sliding", "ws"},
                                                    {"featfilter-context", "fc"}})),
            0);
  DataFlow* ws = task.find("ws");
  ASSERT_EQ(dfSetInt(ws, "context-before", w.before), 0);
  ASSERT_EQ(dfSetInt(ws, "context-after", w.after), 0);
  ASSERT_EQ(dfSetInt(ws, "context-slide", w.slide), 0);
  ASSERT_EQ(dfSetInt(ws, "element-size-in:0", 2 * dim), 0);
  ASSERT_EQ(dfSetInt(ws, "element-size-out:0", 2 * dim * (w.before + 1 + w.after)), 0);
  DataFlow* fc = task.find("fc");
  ASSERT_EQ(dfSetObject(fc, "config", wrap("fcontext/def", contextDef(dim, w.before, w.after, {}))), 0);
  ASSERT_EQ(dfSetInt(fc, "scalar-size", 2), 0);
}

TEST_F(ContextElements, SlidingWindowsStartWithZeroHistoryAgainAfterAReset) {
  const int dim = 3;
  // The cases cover a plain slide, a slide of two frames, and a window that is just the current
  // frame.
  for (Window w : {Window{2, 1, 1}, Window{3, 2, 2}, Window{0, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << w.before << ":" << w.after << " slide " << w.slide);
    Task task;
    slidingTask(task, w, dim);
    std::vector<int16_t> frames = randomFrames(12 * dim, 6);
    RunResult r = run(task, bytesOf(frames));
    ASSERT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
    std::vector<int16_t> expected = slidingWindows(w, frames, dim);
    EXPECT_EQ(valuesOf<int16_t>(r.output), expected);
    if (w.slide == 1) {  // one window per input once the first after + 1 frames are in
      EXPECT_EQ(expected.size(),
                static_cast<size_t>((12 - w.after) * dim * (w.before + 1 + w.after)));
    }

    // The first run leaves its end-of-stream code in the task; it is cleared before the reset. The
    // same input must then give the same output, which fails if frames of the first run remain in
    // the history.
    dfClearRC(task);
    ASSERT_EQ(dfStateChange(task, DF_STATE_RESET), 0) << task.text();
    r = run(task, bytesOf(frames));
    EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
    EXPECT_EQ(valuesOf<int16_t>(r.output), expected);
  }
}

// A consumer that reads more than the window would read past the input chunk.
TEST_F(ContextElements, AWindowSmallerThanItsConsumerReadsIsRefused) {
  Task task;
  slidingTask(task, Window{2, 2, 1}, 3);
  // The window shrinks to 2 frames of 6 bytes while the output size still announces 5 frames, 30
  // bytes.
  ASSERT_EQ(dfSetInt(task.find("ws"), "context-before", 1), 0);
  ASSERT_EQ(dfSetInt(task.find("ws"), "context-after", 0), 0);
  RunResult r = run(task, bytesOf(randomFrames(12 * 3, 6)));
  EXPECT_EQ(r.rc, DF_RC_INCONSISTENT);
  EXPECT_EQ(r.text, "task.ws: element-size-out:0 (30) is larger than the window of 12 bytes.");
}

// Row and column vectors of three get the same data: -3, 4, 11. For k = 0 the unsigned difference
// wraps, and the cast to int16 brings it back to -3.
ArrayS2D* matrix(uint32_t rows, uint32_t columns) {
  auto* a = static_cast<ArrayS2D*>(memAlloc(sizeof(ArrayS2D)));
  std::memset(a, 0, sizeof *a);
  a->dims[0] = rows;
  a->dims[1] = columns;
  a->length = rows * columns;
  a->data = static_cast<int16_t*>(memAlloc(a->length * sizeof(int16_t)));
  for (uint32_t k = 0; k < a->length; ++k) a->data[k] = static_cast<int16_t>(7 * k - 3);
  return a;
}

// The constant interleaved with the input by switch-mux: in, constant, in, constant, ...
TEST_F(ContextElements, ConstantVectorsComeFromRowsColumnsAndKeyedValues) {
  struct Case {
    uint32_t rows, columns;
    int rc;
  } cases[] = {{1, 3, 0}, {3, 1, 0}, {2, 3, DF_RC_OUT_OF_RANGE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.columns);
    Task task;
    Graph g;
    g.input("in").output("out").element("constant-vector", "cv").element("switch-mux", "mx");
    // In the connections 0 is the graph itself, 1 the constant and 2 the multiplexer.
    g.connect(0, 0, 2, 0).connect(1, 0, 2, 1).connect(2, 0, 0, 0);
    ASSERT_EQ(configure(task, g), 0) << task.text();
    DataFlow* mx = task.find("mx");
    // Six bytes are one vector of 3 int16 values on both inputs and on the output.
    for (const char* key : {"element-size-in:0", "element-size-in:1", "element-size-out:0"}) {
      ASSERT_EQ(dfSetInt(mx, key, 6), 0);
    }
    ASSERT_EQ(dfSetInt(mx, "stride-in:0", 1), 0);
    ASSERT_EQ(dfSetInt(mx, "stride-in:1", 1), 0);
    ArrayS2D* m = matrix(c.rows, c.columns);
    // The expected values are copied before the matrix is handed over, so the test need not read
    // it afterwards.
    std::vector<int16_t> constant(m->data, m->data + m->length);
    ASSERT_EQ(dfSetObject(task.find("cv"), "config", wrap("arrayS2D", m)), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(task.text(), "task.cv: config must be a row or a column vector, not a2 x 3 matrix.");
      continue;
    }
    std::vector<int16_t> input = {1, 2, 3, 4, 5, 6};
    RunResult r = run(task, bytesOf(input));
    ASSERT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
    std::vector<int16_t> expected = {1, 2, 3};
    expected.insert(expected.end(), constant.begin(), constant.end());
    expected.insert(expected.end(), {4, 5, 6});
    expected.insert(expected.end(), constant.begin(), constant.end());
    // Two input vectors give two pairs; the run ends with the input, although the constant has no
    // end of its own.
    EXPECT_EQ(valuesOf<int16_t>(r.output), expected);
  }
}

}  // namespace
}  // namespace context_test
