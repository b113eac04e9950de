// "spotaudio-segment" in a task of history buffer, channel switch, spotter and downstream
// element: espeak-ng speech rewound to a spot placed from espeak's phoneme times must reach the
// downstream element exactly as sox trims the same WAV; the listening window, partial and
// looping results, end tokens and the aligner's verdicts end (or keep) listening as they should.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/tests/EspeakSpeech.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using namespace wwsearch::testing;
namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kChunk = 240;

struct Layout {
  int bufferSize;
  int includeSpot;
  int backoffMs;
  int raiseStreamEnd;
  int listenWindow = -1;  // the downstream element's "listen-window" (-1: it has none)
};

// in -> h (history) -> sw; sw out:0 -> sp (the spotter's place), out:1 -> seg -> rec -> out;
// rec is a bin that declares the settings a downstream detector takes.
void makeTask(Task& task, const Layout& l) {
  Graph g;
  g.input("in").output("out");
  g.element("history-buffer", "h")
      .element("switch-dmx", "sw")
      .element("test-sink", "sp")
      .element("spotaudio-segment", "seg")
      .element("dataflow-bin", "rec")
      .map("rate", "sample-rate", {});
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(2, 0, 3, 0).connect(2, 1, 4, 1).connect(4, 1, 5, 0).connect(5, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  Graph inner = wwe::testing::pipeline({{"test-copy", "c"}});
  for (const char* key : {"start-offset-ms", "speech-end-ms", "speech-begin-sample", "speech-end-sample", "skip-to-sample"})
    inner.map(key, key, {});
  if (l.listenWindow >= 0) inner.map("listen-window", "sample-rate", {});
  ASSERT_EQ(configure(task.find("rec"), inner), 0) << task.text();
  if (l.listenWindow >= 0) ASSERT_EQ(dfSetInt(task.find("rec"), "listen-window", l.listenWindow), 0);
  ASSERT_EQ(dfSetInt(task, "rate", kRate), 0) << task.text();
  DataFlow* h = task.find("h");
  ASSERT_EQ(dfSetInt(h, "buffer-size", l.bufferSize), 0) << task.text();
  ASSERT_EQ(dfSetInt(h, "element-size", 2), 0);
  ASSERT_EQ(dfSetInt(h, "max-chunk", kChunk), 0);
  DataFlow* sw = task.find("sw");
  for (const char* k : {"element-size-in:0", "element-size-out:0", "element-size-out:1"}) ASSERT_EQ(dfSetInt(sw, k, 2), 0);
  ASSERT_EQ(dfSetInt(sw, "stride-out:0", 1), 0);
  ASSERT_EQ(dfSetInt(sw, "stride-out:1", 0), 0);
  ASSERT_EQ(dfSetInt(sw, "max-chunk", kChunk), 0);
  DataFlow* seg = task.find("seg");
  ASSERT_EQ(dfSetString(seg, "buffer-name", ".h"), 0);
  ASSERT_EQ(dfSetString(seg, "switch-name", ".sw"), 0);
  ASSERT_EQ(dfSetString(seg, "sample-rate-setting", ".rate"), 0);
  ASSERT_EQ(dfSetInt(seg, "backoff", l.backoffMs), 0);
  ASSERT_EQ(dfSetInt(seg, "include-spot", l.includeSpot), 0);
  ASSERT_EQ(dfSetInt(seg, "pass-through:0", 0), 0);
  ASSERT_EQ(dfSetInt(seg, "pass-through:1", 1), 0);
  ASSERT_EQ(dfSetInt(seg, "raise-stream-end", l.raiseStreamEnd), 0);
  ASSERT_EQ(dfSetString(seg, "bin-name", ".rec"), 0);
  ASSERT_EQ(dfSetInt(task.find("rec.c"), "max-chunk", kChunk), 0);
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
}

// One push of the segmenter's own operation with the given inputs; audio room for a chunk.
struct Push {
  DataFlowDecoderResult* spot = nullptr;
  DataFlowDecoderResult* downstream = nullptr;
  std::vector<int16_t> audio;
  bool endToken = false;
};
struct Pushed {
  int rc;
  size_t audioOut;
  DataFlowDecoderResult* passedOn;
};
Pushed push(DataFlow* seg, Push p) {
  void* spotIn[1] = {p.spot};
  void* downIn[1] = {p.downstream};
  uint8_t token = 1;
  std::vector<int16_t> audioOut(kChunk);
  void* spotOut[2] = {};
  void* downOut[2] = {};
  DataFlowPort in[4] = {}, out[3] = {};
  if (p.spot != nullptr) {
    in[0].data = spotIn;
    in[0].available = 1;
  }
  in[1].data = p.audio.data();
  in[1].available = p.audio.size();
  if (p.downstream != nullptr) {
    in[2].data = downIn;
    in[2].available = 1;
  }
  if (p.endToken) {
    in[3].data = &token;
    in[3].available = 1;
  }
  out[0].data = spotOut;
  out[0].available = 2;
  out[1].data = audioOut.data();
  out[1].available = audioOut.size();
  out[2].data = downOut;
  out[2].available = 2;
  const int rc = seg->type->push(seg, in, out);
  return {rc, out[1].done, out[2].done == 1 ? static_cast<DataFlowDecoderResult*>(downOut[0]) : nullptr};
}

bool listening(const Task& task) {
  int32_t v = -1;
  EXPECT_EQ(dfGetInt(task.find("sw"), "stride-out:1", &v), 0);
  return v == 1;
}

class SpotAudioSegment : public ::testing::Test {
 protected:
  void SetUp() override { installSearchLayer(); }

  // Fills the task's history with a second of audio; the spot of "hi" over frames 50 to 80,
  // not yet owned.
  static DataFlowDecoderResult* historyAndSpot(Task& task) {
    RunResult fill = wwe::element::testing::run(task, bytesOf(std::vector<int16_t>(16000, 7)));
    EXPECT_EQ(fill.rc, DF_RC_END_OF_STREAM) << fill.text;
    dfClearRC(task);
    DataFlowDecoderResult* spot = spotResult({"hi"}, 0, 0, 1);
    spot->frameOffset = 0;
    spot->phrase->begins[0] = 50;
    spot->phrase->ends[0] = 80;
    return spot;
  }
};

TEST_F(SpotAudioSegment, HandsDownstreamExactlyWhatSoxTrimsFromTheRewindPoint) {
  Utterance speech;
  if (!synthesise("hello computer", &speech)) GTEST_SKIP() << "libespeak-ng cannot synthesise here";
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const fs::path dir = fs::temp_directory_path() / ("spotaudio-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string raw = (dir / "espeak.wav").string(), wav = (dir / "in.wav").string();
  {
    SF_INFO info{};
    info.samplerate = speech.sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(raw.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_write_short(f, speech.samples.data(), static_cast<sf_count_t>(speech.samples.size()));
    sf_close(f);
  }
  // 300 ms of silence before the speech, at the device's rate.
  ASSERT_EQ(std::system(("sox " + raw + " -r 16000 -b 16 " + wav + " pad 0.3 0.4").c_str()), 0);
  std::vector<int16_t> samples;
  {
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(info.samplerate, kRate);
    samples.resize(static_cast<size_t>(info.frames));
    sf_read_short(f, samples.data(), info.frames);
    sf_close(f);
  }

  Task task;
  makeTask(task, {static_cast<int>(samples.size()) + kChunk, 1, 120, 1});
  // The spot arrives while the speech's tail is still to come.
  const size_t tail = 4000;
  ASSERT_GT(samples.size(), tail);
  const std::string bytes = bytesOf(samples);
  RunResult first = wwe::element::testing::run(task, bytes.substr(0, bytes.size() - 2 * tail));
  EXPECT_EQ(first.rc, DF_RC_END_OF_STREAM) << first.text;
  EXPECT_TRUE(first.output.empty()) << "audio reached the downstream side before a spot";
  dfClearRC(task);

  // The spot: 10 ms frames, the phrase from espeak's first phoneme to its last, 300 ms in.
  const uint16_t begin = static_cast<uint16_t>(30 + speech.phonemes.front().startMs / 10);
  const uint16_t end = static_cast<uint16_t>(30 + speech.endsMs.back() / 10);
  wwe::testing::Owned<DataFlowDecoderResult> r(spotResult({"hello computer"}, 0, 0, 1));
  r.get()->frameOffset = 0;
  r.get()->phrase->begins[0] = begin;
  r.get()->phrase->ends[0] = end;
  Push spot;
  spot.spot = r;
  Pushed spotted = push(task.find("seg"), spot);
  ASSERT_EQ(spotted.rc, 0) << task.text();
  EXPECT_TRUE(listening(task));
  const long rewind = begin * 160L - 12 * 160L;  // floor(120 ms / 10 ms) frames of backoff

  dfClearRC(task);
  RunResult replay = wwe::element::testing::run(task, bytes.substr(bytes.size() - 2 * tail));
  EXPECT_EQ(replay.rc, DF_RC_END_OF_STREAM) << replay.text;
  const std::string got = (dir / "got.raw").string(), want = (dir / "want.raw").string();
  std::ofstream(got, std::ios::binary) << replay.output;
  ASSERT_EQ(std::system(("sox " + wav + " -t raw - trim " + std::to_string(rewind) + "s > " + want).c_str()), 0);
  EXPECT_EQ(std::system(("cmp " + got + " " + want).c_str()), 0) << replay.output.size() << " bytes";
  fs::remove_all(dir);
}

// Listening after a spot over frames 50..80 (10 ms) of 16000 buffered samples, backoff 0, from
// the phrase's begin (sample 8000; its end is sample 12800): what ends it and when.
TEST_F(SpotAudioSegment, WindowsResultsAndEndTokensEndListeningAsConfigured) {
  enum Step { kAudio, kResult, kPartial, kEndToken, kAccept, kStrange };
  struct Case {
    const char* name;
    int bufferSize;
    int holdOverMs;  // -1: unset
    int loop, forceAlign;
    std::vector<Step> steps;
    size_t endsAfter;     // steps taken before listening ends (steps.size(): it does not)
    size_t audioPassed;   // samples handed downstream meanwhile
    int failingRc = 0;
    int listenWindow = -1;  // the downstream's window (then looked up: no stream-end raising)
  };
  const Case cases[] = {
      // 200 ms after the phrase's end: 3200 + 12800 - 8000 samples; checked before each chunk.
      {"window", 20000, 200, 0, 0, std::vector<Step>(40, kAudio), 35, 34 * kChunk},
      // The buffer no longer holds the phrase: the read point (14000) lies past its end, so
      // the window is over before it opens.
      {"spot before first index", 2000, 0, 0, 0, {kAudio, kAudio}, 0, 0},
      {"partial result", 20000, -1, 0, 0, {kAudio, kPartial, kAudio, kResult, kAudio}, 4, 2 * kChunk},
      {"loop", 20000, -1, 1, 0, {kAudio, kResult, kAudio, kResult, kEndToken, kAudio}, 5, 2 * kChunk},
      {"end token", 20000, -1, 0, 0, {kAudio, kEndToken}, 2, kChunk},
      {"aligner accepts", 20000, 300, 0, 1, {kAudio, kAccept}, 2, kChunk},
      {"aligner answers otherwise", 20000, 300, 0, 1, {kAudio, kStrange}, 2, kChunk, DF_RC_FAILED},
      // Up to 120 the downstream's window counts seconds, above it milliseconds: 128000 samples.
      {"listen-window 8", 20000, -1, 0, 0, std::vector<Step>(600, kAudio), 535, 534 * kChunk, 0, 8},
      {"listen-window 8000", 20000, -1, 0, 0, std::vector<Step>(600, kAudio), 535, 534 * kChunk, 0, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    makeTask(task, {c.bufferSize, 1, 0, c.listenWindow >= 0 ? 0 : 1, c.listenWindow});
    DataFlow* seg = task.find("seg");
    ASSERT_NE(seg, nullptr);
    if (c.holdOverMs >= 0) ASSERT_EQ(dfSetInt(seg, "hold-over", c.holdOverMs), 0);
    ASSERT_EQ(dfSetInt(seg, "loop", c.loop), 0);
    ASSERT_EQ(dfSetInt(seg, "force-align", c.forceAlign), 0);
    wwe::testing::Owned<DataFlowDecoderResult> spot(historyAndSpot(task));
    Push first;
    first.spot = spot;
    ASSERT_EQ(push(seg, first).rc, 0) << task.text();
    ASSERT_EQ(listening(task), c.endsAfter > 0);

    size_t passed = 0, taken = 0;
    int rc = 0;
    for (const Step step : c.steps) {
      if (!listening(task)) break;
      Push p;
      wwe::testing::Owned<DataFlowDecoderResult> verdict(
          spotResult({step == kAccept ? "accept" : step == kStrange ? "maybe" : "done"}, step == kPartial ? 0x04 : 0));
      if (step == kAudio) p.audio.assign(kChunk, 1);
      if (step != kAudio && step != kEndToken) p.downstream = verdict;
      p.endToken = step == kEndToken;
      const Pushed out = push(seg, p);
      rc = out.rc;
      if (rc != 0) break;
      passed += out.audioOut;
      ++taken;
      if (step == kAccept) EXPECT_EQ(out.passedOn, spot.get()) << "the held spot goes out on the aligner's accept";
    }
    if (c.failingRc != 0) {
      EXPECT_EQ(rc, c.failingRc);
      EXPECT_EQ(task.text(), "task.seg: Expecting \"accept\" or \"reject\" from aligner. Found \"maybe\" instead.");
      continue;
    }
    EXPECT_EQ(rc, 0) << task.text();
    EXPECT_EQ(taken, c.endsAfter);
    EXPECT_FALSE(listening(task));
    EXPECT_EQ(passed, c.audioPassed);
  }
}

// What the downstream element is told on a spot (start offset 1000 ms, phrase over samples
// 8000 to 12800, read from 8000): its stream start, and without a window of its own where
// the phrase lies in what it receives; with forced alignment also where speech must end.
TEST_F(SpotAudioSegment, RetimesTheDownstreamElementToTheRewoundAudio) {
  const struct {
    int forceAlign;
    double speechEndMs;  // -1: not written
  } cases[] = {{0, -1}, {1, 1000 + 300 + 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forceAlign);
    Task task;
    makeTask(task, {20000, 1, 0, 0});
    DataFlow* seg = task.find("seg");
    DataFlow* rec = task.find("rec");
    ASSERT_EQ(dfSetDouble(seg, "start-offset-ms", 1000), 0);
    ASSERT_EQ(dfSetInt(seg, "hold-over", 300), 0);
    ASSERT_EQ(dfSetInt(seg, "force-align", c.forceAlign), 0);
    wwe::testing::Owned<DataFlowDecoderResult> spot(historyAndSpot(task));
    Push p;
    p.spot = spot;
    ASSERT_EQ(push(seg, p).rc, 0) << task.text();
    auto value = [&](const char* key) {
      double v = -1;
      return dfGetDouble(rec, key, &v) == 0 ? v : -1;
    };
    EXPECT_EQ(value("start-offset-ms"), 1000 + 500);
    EXPECT_EQ(value("speech-begin-sample"), 0);
    EXPECT_EQ(value("speech-end-sample"), 4800);
    EXPECT_EQ(value("skip-to-sample"), 4800);
    dfClearRC(task);
    EXPECT_EQ(value("speech-end-ms"), c.speechEndMs);
    dfClearRC(task);
  }
}

}  // namespace
