// audio-chunk in a task: whole recordings come out as one DataFlowAudio object at the end of
// the stream, the capacity limit and resets, refused settings, and a WAV file (read with
// libsndfile) whose samples equal sox's raw output.

#include <sndfile.h>

#include <cstdio>
#include <memory>

#include "common/testing/TestSupport.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_audio.h"

using namespace wwe::element::testing;
using velmora::quillwren::testing::TempDir;

namespace {

// Recordings taken by the "capture" element of the test graphs, retained until cleared.
std::vector<DataFlowAudio*> g_captured;

// Each entry holds a reference taken in capturePush, so it is released before the pointers are
// dropped. TearDown calls this too, and it runs even when a test stopped at a failed ASSERT.
void clearCaptured() {
  for (DataFlowAudio* audio : g_captured) rcRelease(audio);
  g_captured.clear();
}

// The elements of the input port are pointers to objects, hence the pointer size and the object
// flag. Each call is made only if the one before succeeded, so the first error code is the one
// returned.
int captureInit(DataFlow* e) {
  int rc = dfPortSetup(e, DF_INPUT, "audio-pcm-object", sizeof(void*), 1, 5);
  if (rc == 0) rc = dfPortSetFlags(e, DF_INPUT, "audio-pcm-object", DF_PORT_FLAG_OBJECTS);
  if (rc == 0) rc = dfPortSetup(e, DF_OUTPUT, "signal", sizeof(void*), 0, 1);
  return rc;
}

// An object is retained because it is looked at long after the push is over. Setting done to
// available reports the whole input as consumed, and nothing is written to the output.
int capturePush(DataFlow*, DataFlowPort* in, DataFlowPort*) {
  auto** objects = static_cast<DataFlowAudio**>(in[0].data);
  for (size_t k = 0; k < in[0].available; ++k) g_captured.push_back(static_cast<DataFlowAudio*>(rcRetain(objects[k])));
  in[0].done = in[0].available;
  return 0;
}

int noSettings(DataFlow*, const char*, DataFlowSetting*) { return 0; }
int noState(DataFlow*, int) { return 0; }
int noCreate(DataFlow*) { return 0; }

class AudioChunk : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    static const DataFlowSettingEntry kEnd[] = {{-1, nullptr}};
    // SetUp runs for every test, but a function static is initialised once, so the element is
    // registered a single time per process and each test checks the kept result.
    static const bool registered = dfRegister(1, "test-audio-capture", "keeps audio objects", "t1aud",
                                              1, kEnd, noCreate, noState, captureInit, capturePush,
                                              noSettings) == 0;
    ASSERT_TRUE(registered);
    clearCaptured();
  }
  void TearDown() override { clearCaptured(); }

  // Channel "in" -> audio-chunk "chunk" -> capture "keep".
  static Graph graph() {
    // Node 0 is the task, 1 the chunk element and 2 the capture, whose own output stays
    // unconnected.
    return Graph()
        .input("in")
        .element("audio-chunk", "chunk")
        .element("test-audio-capture", "keep")
        .connect(0, 0, 1, 0)
        .connect(1, 0, 2, 0);
  }

  // The capacity in samples is rate times seconds: 16000 and 1.0 give 16000, 1000 and 0.5 give
  // 500. Unusable values are accepted here and refused only when the task runs.
  void build(Task& task, int32_t rate, double seconds) {
    ASSERT_EQ(wwe::testing::configure(task, graph()), 0) << task.text();
    ASSERT_EQ(dfSetInt(task, "chunk.sample-rate", rate), 0);
    ASSERT_EQ(dfSetDouble(task, "chunk.max-chunk-time", seconds), 0);
  }

  // Runs the task over one recording (the end of the previous run's stream cleared first).
  int feed(Task& task, const std::string& bytes) {
    dfClearRC(task);
    ByteStream* stream = wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0);
    const int rc = dfSetChannelStream(task, DF_INPUT, "in", stream);
    EXPECT_EQ(rc, 0) << task.text();
    if (rc != 0) {
      // The stream is released here only if the task did not accept it.
      rcRelease(stream);
      return rc;
    }
    return dfRun(task);
  }
};

// The null check covers an object of 0 samples, which may come without a buffer.
std::vector<int16_t> samplesOf(const DataFlowAudio* audio) {
  return audio->samples == nullptr ? std::vector<int16_t>{}
                                   : std::vector<int16_t>(audio->samples, audio->samples + audio->sampleCount);
}

}  // namespace

TEST_F(AudioChunk, OneObjectPerRecordingAtTheEndOfTheStream) {
  Task task;
  build(task, 16000, 1.0);
  // One sample below the capacity of 16000 is the longest recording that fits, because reaching
  // the capacity already fails.
  const std::vector<int16_t> samples = valuesOf<int16_t>(wwe::testing::testAudio(15999, 3));
  EXPECT_EQ(feed(task, bytesOf(samples)), DF_RC_END_OF_STREAM) << task.text();
  ASSERT_EQ(g_captured.size(), 1u);  // capacity - 1 samples fit
  EXPECT_EQ(g_captured[0]->sampleRate, 16000u);
  EXPECT_EQ(samplesOf(g_captured[0]), samples);

  // The next recording starts empty: an empty stream still gives an object, of 0 samples.
  EXPECT_EQ(feed(task, std::string()), DF_RC_END_OF_STREAM) << task.text();
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_EQ(g_captured[1]->sampleCount, 0u);
}

TEST_F(AudioChunk, ReachingTheCapacityFailsAndAResetStartsAfresh) {
  Task task;
  build(task, 1000, 0.5);  // 500 samples
  // In pieces of 100 samples: 400 are held when the fifth piece reaches the capacity.
  const std::string full = wwe::testing::testAudio(500, 4);
  // 200 bytes are 100 samples of 16 bits, so the overflow is met after several pushes and not in
  // the first one.
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wwe::testing::trickleStream(full, 200)), 0);
  EXPECT_EQ(dfRun(task), DF_RC_BUFFER_FULL);
  EXPECT_NE(task.text().find("Audio chunk input buffer overflow: limit is 0.500 seconds."), std::string::npos)
      << task.text();
  EXPECT_TRUE(g_captured.empty());

  ASSERT_EQ(dfClearRC(task), 0);
  // If the 400 held samples stayed, the 300 fed next would make 700 and overflow again. The
  // successful run below therefore proves the reset.
  ASSERT_EQ(dfStateChange(task, DF_STATE_RESET), 0);  // drops the samples held before the failure
  const std::string part = wwe::testing::testAudio(300, 5);
  EXPECT_EQ(feed(task, part), DF_RC_END_OF_STREAM) << task.text();
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(samplesOf(g_captured[0]), valuesOf<int16_t>(part));
}

TEST_F(AudioChunk, UnusableSettingsAreRefused) {
  const struct {
    int32_t rate;
    double seconds;
    const char* text;
  } cases[] = {
      {16000, std::nan(""), "max-chunk-time must be larger than zero, not nan."},
      {16000, -1.0, "max-chunk-time must be larger than zero, not -1.000000."},
      {16000, 1e300, "max-chunk-time must be at most 1048.576 seconds"},
      {16000, HUGE_VAL, "max-chunk-time must be at most"},
      {0, 1.0, "sample-rate must be > 0, not 0."},
  };
  for (const auto& c : cases) {
    Task task;
    build(task, c.rate, c.seconds);
    EXPECT_EQ(feed(task, wwe::testing::testAudio(10)), DF_RC_OUT_OF_RANGE) << c.text;
    EXPECT_NE(task.text().find(c.text), std::string::npos) << task.text();
    EXPECT_TRUE(g_captured.empty());
  }
  // With neither setting written the run reports missing configuration, not a value out of range.
  Task missing;
  ASSERT_EQ(wwe::testing::configure(missing, graph()), 0);
  EXPECT_EQ(feed(missing, wwe::testing::testAudio(10)), DF_RC_CONFIG_MISSING);
}

TEST_F(AudioChunk, AWavFileComesOutAsSoxReadsIt) {
  TempDir dir;
  const std::string wav = dir.file("tone.wav");
  const std::string make = "sox -n -r 16000 -b 16 -c 1 " + wav + " synth 0.7 sine 300 sine 1250 gain -3";
  // Any failure of the command skips the test, so it does not fail on a machine without the tool.
  if (std::system((make + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "sox is not installed";
  std::string raw;
  {
    // The block closes the pipe as soon as the raw samples are read. The deleter is pclose, which
    // popen requires in place of fclose.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("sox " + wav + " -t raw -").c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) raw.append(chunk, n);
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  // The file has one channel, so the item count that sf_read_short takes equals the number of
  // frames.
  ASSERT_EQ(sf_read_short(file, samples.data(), info.frames), info.frames);
  sf_close(file);

  Task task;
  build(task, info.samplerate, 1.0);
  EXPECT_EQ(feed(task, bytesOf(samples)), DF_RC_END_OF_STREAM) << task.text();
  ASSERT_EQ(g_captured.size(), 1u);
  // 0.7 seconds at 16000 samples per second are 11200 samples, below the capacity of 16000.
  EXPECT_EQ(g_captured[0]->sampleCount, 11200u);
  EXPECT_EQ(samplesOf(g_captured[0]), valuesOf<int16_t>(raw));
}
