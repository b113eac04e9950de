// The channel routing elements move bytes exactly as a reshape, split or interleave of the
// input would (routing_reference.py holds them to numpy as well).

#include <gtest/gtest.h>

#include "wakeword/frontend/tests/ElementTesting.h"

namespace {

using namespace wwe::element::testing;

// SetUp runs installLayer() before each test body, so the tests can go straight to building a
// one-element graph with single(), setting its properties and running it with runChannels().
class Routing : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// Byte k is 7k + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, 256 bytes in a row all differ, so
// a shifted or swapped piece shows up in a comparison.
std::string pattern(size_t bytes) {
  std::string s(bytes, '\0');
  for (size_t k = 0; k < bytes; ++k) s[k] = static_cast<char>(k * 7 + 1);
  return s;
}

// Runs a task with channels in0 [in1] -> out0 [out1].
std::vector<std::string> runChannels(DataFlow* task, const std::vector<std::string>& inputs,
                                     size_t outputs, int* rc) {
  std::vector<std::string> result;
  for (size_t k = 0; k < inputs.size(); ++k) {
    std::string name = "in" + std::to_string(k);
    EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, name.c_str(),
                                 wweStreamFromMemory(const_cast<char*>(inputs[k].data()),
                                                     inputs[k].size(), 0)),
              0);
  }
  std::vector<ByteStream*> streams;
  for (size_t k = 0; k < outputs; ++k) {
    ByteStream* s = wweStreamFromBuffer(1024, 1 << 24);
    // A reference of our own keeps the sink alive until it has been drained after the run,
    // whatever the task does with its channels. The loop below gives it back.
    rcRetain(s);
    streams.push_back(s);
    std::string name = "out" + std::to_string(k);
    EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, name.c_str(), s), 0);
  }
  *rc = dfRun(task);
  for (ByteStream* s : streams) {
    result.push_back(wwe::testing::drainStream(s));
    rcRelease(s);
  }
  return result;
}

// One element with its first `ins` inputs and `outs` outputs on the task's channels.
void single(Task& task, const char* type, uint32_t ins, uint32_t outs) {
  // Node 0 stands for the task with its channels and node 1 for the element. connect() takes
  // source node, source port, target node and target port, so inputs run from 0 to 1 and outputs
  // from 1 to 0.
  Graph g;
  for (uint32_t k = 0; k < ins; ++k) g.input(("in" + std::to_string(k)).c_str());
  for (uint32_t k = 0; k < outs; ++k) g.output(("out" + std::to_string(k)).c_str());
  g.element(type, "r");
  for (uint32_t k = 0; k < ins; ++k) g.connect(0, k, 1, k);
  for (uint32_t k = 0; k < outs; ++k) g.connect(1, k, 0, k);
  // ASSERT_EQ needs a function returning void and leaves only this helper. After a failure here
  // the calling test still goes on.
  ASSERT_EQ(configure(task, g), 0) << task.text();
}

// Properties are set in list order, which matters where a setter checks its value against those
// set before it.
void setInts(DataFlow* e, std::initializer_list<std::pair<const char*, int>> values) {
  for (const auto& [key, value] : values) ASSERT_EQ(dfSetInt(e, key, value), 0) << key;
}

TEST_F(Routing, ChanDupCopiesTheInputToBothSinks) {
  Task task;
  single(task, "chan-dup", 1, 2);
  // 23 elements are no multiple of the chunk of 5, so the run has to end with a short chunk.
  setInts(task.find("r"), {{"element-size", 6}, {"max-chunk", 5}});
  std::string input = pattern(6 * 23);
  int rc = 0;
  std::vector<std::string> out = runChannels(task, {input}, 2, &rc);
  // Running out of input is the normal end of a run here, and it is reported as a code of its own
  // rather than as 0.
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  EXPECT_TRUE(out[0] == input);
  EXPECT_TRUE(out[1] == input);

  // A model cannot ask for channels beyond 16 MiB per push.
  Task huge;
  single(huge, "chan-dup", 1, 2);
  // The product is 2^32 bytes, which would wrap to 0 in 32 bits. The expected refusal therefore
  // also shows that the size check does not overflow.
  setInts(huge.find("r"), {{"element-size", 4}, {"max-chunk", 1 << 30}});
  EXPECT_EQ(dfInitialize(huge), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(huge.text(), "task.r: Input \"source:0\": 1073741824 elements of 4 bytes do not fit "
                         "in 16777216 bytes.");

  Task objects;
  single(objects, "chan-dup", 1, 2);
  // With "is-object" an element is a pointer to a counted object, so its size must be that of a
  // pointer. The setters take the 2 and only initialising compares them.
  setInts(objects.find("r"), {{"element-size", 2}, {"max-chunk", 5}, {"is-object", 1}});
  EXPECT_EQ(dfInitialize(objects), DF_RC_INCONSISTENT);
  EXPECT_EQ(objects.text(), "task.r: ref-counted channel element size (2) != sizeof(void *) (" +
                                std::to_string(sizeof(void*)) + ")");
}

// A 2-byte input split into groups of 4 elements: 2 elements of 2 bytes to out:0, 1 of 4 bytes
// to out:1 (numpy: x.reshape(-1, 8)[:, :4] and [:, 4:]); a partial group stays unread.
TEST_F(Routing, SwitchDmxSplitsWholeGroupsByItsStrides) {
  // 2/1 sends 4 bytes to each side, 0/2 sends all 8 to out:1 and 4/0 all 8 to out:0. The group
  // stays at 8 bytes, so a stride of 0 is tested without changing anything else.
  struct Case {
    int stride0, stride1;
  } cases[] = {{2, 1}, {0, 2}, {4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stride0 << "/" << c.stride1);
    Task task;
    single(task, "switch-dmx", 1, 2);
    setInts(task.find("r"), {{"element-size-in:0", 2}, {"element-size-out:0", 2},
                             {"element-size-out:1", 4}, {"stride-out:0", c.stride0},
                             {"stride-out:1", c.stride1}, {"max-chunk", 3}});
    const size_t first = 2u * static_cast<size_t>(c.stride0), second = 4u * static_cast<size_t>(c.stride1);
    const size_t group = first + second;
    // 13 groups of 8 bytes and one more input element make 106 bytes. The group count is no
    // multiple of the chunk of 3 either.
    std::string input = pattern(group * 13 + 2);  // a partial group at the end
    int rc = 0;
    std::vector<std::string> out = runChannels(task, {input}, 2, &rc);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    std::string a, b;
    // The condition stops before the partial group, so the last 2 bytes are expected on neither
    // output.
    for (size_t g = 0; g + group <= input.size(); g += group) {
      a += input.substr(g, first);
      b += input.substr(g + first, second);
    }
    EXPECT_TRUE(out[0] == a) << out[0].size() << " " << a.size();
    EXPECT_TRUE(out[1] == b) << out[1].size() << " " << b.size();
  }
}

TEST_F(Routing, SwitchDmxRefusesGroupsThatDoNotDivideAndReroutesAtOnce) {
  Task task;
  single(task, "switch-dmx", 1, 2);
  DataFlow* r = task.find("r");
  setInts(r, {{"element-size-in:0", 4}, {"element-size-out:0", 2}, {"element-size-out:1", 2},
              {"stride-out:0", 2}});
  // 2 * 2 + 2 * 1 = 6 bytes is no multiple of the 4-byte input element. The setter itself refuses,
  // before any initialising.
  EXPECT_EQ(dfSetInt(r, "stride-out:1", 1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.r: element-size-in:0 (4) does not evenly divide into "
                         "element-size-out:0 * stride-out:0 + element-size-out:1 * stride-out:1.");
  // The refusal leaves its code on the task, so it is cleared before the calls that are expected
  // to succeed.
  dfClearRC(task);
  ASSERT_EQ(dfSetInt(r, "stride-out:1", 2), 0);
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  EXPECT_EQ(dfSetInt(r, "stride-out:0", -1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.r: stride-out:0 must be >= 0, not -1.");
  dfClearRC(task);
  // The task is already initialised, so this checks a change of route on a live element. The group
  // shrinks to 2 * 2 = 4 bytes, one input element, and the 40 bytes are 10 whole groups with
  // nothing left over.
  ASSERT_EQ(dfSetInt(r, "stride-out:0", 0), 0);  // everything to out:1 from now on
  std::string input = pattern(40);
  int rc = 0;
  std::vector<std::string> out = runChannels(task, {input}, 2, &rc);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  EXPECT_TRUE(out[0].empty());
  EXPECT_TRUE(out[1] == input);
}

// Position 0 takes in:1 first, position 1 in:0, ...: with one element per push the output
// interleaves in:1 and in:0.
TEST_F(Routing, SwitchMergeAlternatesWithTheOutputPosition) {
  Task task;
  single(task, "switch-merge", 2, 1);
  setInts(task.find("r"), {{"element-size", 2}});
  // The sign tells the source: positive values enter at in:0 and negative ones at in:1, so the
  // expected list shows the order directly.
  std::vector<int16_t> a = {1, 2, 3, 4}, b = {-1, -2, -3, -4};
  int rc = 0;
  std::vector<std::string> out = runChannels(task, {bytesOf(a), bytesOf(b)}, 1, &rc);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(valuesOf<int16_t>(out[0]), (std::vector<int16_t>{-1, 1, -2, 2, -3, 3, -4, 4}));
}

TEST_F(Routing, SwitchMuxInterleavesStridesOfBothInputs) {
  Task task;
  single(task, "switch-mux", 2, 1);
  // A group is 2 * 1 + 4 * 2 = 10 bytes, which the 2-byte output element divides into 5.
  setInts(task.find("r"), {{"element-size-in:0", 2}, {"element-size-in:1", 4},
                           {"element-size-out:0", 2}, {"stride-in:0", 1}, {"stride-in:1", 2}});
  std::string a = pattern(2 * 5), b = std::string(8 * 5, 'x');
  // The bytes of b start at 100 while those of a end at 64, so no byte of one input can pass for
  // one of the other.
  for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>(100 + k);
  int rc = 0;
  std::vector<std::string> out = runChannels(task, {a, b}, 1, &rc);
  EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
  std::string expected;
  for (size_t g = 0; g < 5; ++g) expected += a.substr(2 * g, 2) + b.substr(8 * g, 8);
  EXPECT_TRUE(out[0] == expected);

  Task odd;
  single(odd, "switch-mux", 2, 1);
  // 2 * 1 + 2 * 2 = 6 bytes do not divide into elements of 4. Here the setters accept the values
  // and the refusal comes from dfInitialize.
  setInts(odd.find("r"), {{"element-size-in:0", 2}, {"element-size-in:1", 2},
                          {"element-size-out:0", 4}, {"stride-in:0", 1}, {"stride-in:1", 2}});
  EXPECT_EQ(dfInitialize(odd), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(odd.text(), "task.r: element-size-out:0 (4) does not evenly divide into "
                        "element-size-in:0 * stride-in:0 + element-size-in:1 * stride-in:1.");
}

TEST_F(Routing, ChancopyTestCutsOrRepeatsElements) {
  // 4 to 2 keeps the first half of each element, 2 to 6 writes each element three times, and 4 to
  // 6 is neither a cut nor a whole number of copies.
  struct Case {
    int in, out;
    int rc;
  } cases[] = {{4, 2, DF_RC_END_OF_STREAM}, {2, 6, DF_RC_END_OF_STREAM}, {4, 6, DF_RC_PUSH_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    Task task;
    single(task, "chancopy-test", 1, 1);
    DataFlow* r = task.find("r");
    setInts(r, {{"in-element", c.in}, {"out-element", c.out}, {"in-min-chunk", 1}, {"out-min-chunk", 1}});
    // The two chunk maxima are set as doubles, and a value with a fraction is accepted.
    ASSERT_EQ(dfSetDouble(r, "in-max-chunk", 3.9), 0);
    ASSERT_EQ(dfSetDouble(r, "out-max-chunk", 3.9), 0);
    std::string input = pattern(static_cast<size_t>(c.in) * 10);
    int rc = 0;
    std::vector<std::string> out = runChannels(task, {input}, 1, &rc);
    EXPECT_EQ(rc, c.rc) << task.text();
    // The sizes that do not fit pass both the setters and the start of the run and fail on the
    // push, so the detail text is checked and there is no output to compare.
    if (c.rc == DF_RC_PUSH_FAILED) {
      EXPECT_EQ(std::string(dfErrorDetail(task)),
                "task.r: out-element must be an integer multiple of in-element.");
      continue;
    }
    std::string expected;
    for (size_t k = 0; k < 10; ++k) {
      std::string element = input.substr(k * static_cast<size_t>(c.in), static_cast<size_t>(c.in));
      if (c.out < c.in) {
        expected += element.substr(0, static_cast<size_t>(c.out));
      } else {
        for (int t = 0; t < c.out / c.in; ++t) expected += element;
      }
    }
    EXPECT_TRUE(out[0] == expected);
  }
}

}  // namespace
