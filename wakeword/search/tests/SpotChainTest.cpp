// The spotting chain run over audio: a filter bank on the audio beside a decoder on a score
// stream that lights the phrase up where the audio holds it. The SNR filters measure espeak-ng's
// "hello computer" mixed with sox white noise at known SNRs (as the filter bank hears them, after
// its pre-emphasis), and the dynamic threshold moves the decoder to its permissive point after a
// near miss and back.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using wwsearch::testing::kPhraseOutputs;

constexpr uint32_t kSamplesPerFrame = 160;  // 10 ms at 16 kHz

// A phrase lit up in the score stream: its four states in equal parts of [begin, end) frames,
// each at `level` (0 is a sure match; the garbage output stays at -1024).
struct Lit {
  uint32_t begin, end;
  int16_t level;
};

std::string scoreStream(uint32_t frames, const std::vector<Lit>& phrases) {
  std::vector<int16_t> values;
  for (uint32_t t = 0; t < frames; ++t) {
    std::vector<int16_t> frame(kPhraseOutputs + 3, -2048);
    frame[kPhraseOutputs] = -1024;
    for (const Lit& p : phrases)
      if (t >= p.begin && t < p.end) frame[(t - p.begin) * kPhraseOutputs / (p.end - p.begin)] = p.level;
    values.insert(values.end(), frame.begin(), frame.end());
  }
  return bytesOf(values);
}

std::string readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  samples.resize(static_cast<size_t>(sf_read_short(file, samples.data(), info.frames)));
  sf_close(file);
  return bytesOf(samples);
}

// What the application's handler saw of each spot that reached it.
struct Spots {
  DataFlow* callback = nullptr;
  std::vector<double> snr, beginMs, score;
  static int onSpot(DataFlow*, const char*, void* data) {
    auto* s = static_cast<Spots*>(data);
    double value = 0;
    for (auto [key, into] : {std::pair{"snr", &s->snr}, {"begin-ms", &s->beginMs}, {"total-score", &s->score}}) {
      if (int rc = dfGetDouble(s->callback, key, &value); rc != 0) return rc;
      into->push_back(value);
    }
    return 0;
  }
};

class SpotChain : public ::testing::Test {
 protected:
  void SetUp() override { wwsearch::testing::installSearchLayer(); }

  // Audio "in" -> filter bank "fex" (features to the sink "s"); scores -> decoder "d" ->
  // `filter` "x" (fed the frame log energies when it takes them) -> callback "cb".
  void build(const char* filter, bool takesEnergy) {
    wwe::testing::Graph g;
    g.input("in").input("scores").output("out").map("names", "names", {});
    g.element("feature-fbank", "fex").element("test-sink", "s").element("decoder-spotter", "d");
    g.element(filter, "x").element("spotfilter-callback", "cb");
    g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(0, 1, 3, 0).connect(3, 0, 4, 0).connect(4, 0, 5, 0);
    g.connect(5, 0, 0, 0);
    if (takesEnergy) g.connect(1, 1, 4, 1);
    ASSERT_EQ(configure(task, g), 0) << task.text();
    wwe::features::FbankParams params;
    params.channels = 8;
    DataFlow* fex = task.find("fex");
    ASSERT_EQ(dfSetObject(fex, "config", wrap("fbank/iconstant2", wwe::features::buildFbank(params))), 0);
    ASSERT_EQ(dfSetInt(fex, "use-log-energy", takesEnergy ? 1 : 0), 0);
    ASSERT_EQ(dfSetInt(task.find("s"), "element-size", 16), 0);
    DataFlow* d = task.find("d");
    wwsearch::testing::setUpSpotter(task, d);
    ASSERT_EQ(dfSetObject(d, "config:1", wwsearch::testing::phraseModel()), 0);
    ASSERT_EQ(dfSetInt(d, "use-state-mask", 0), 0);
    spots.callback = task.find("cb");
    ASSERT_EQ(dfSetString(spots.callback, "sample-rate-setting", ".fex.samples-per-second"), 0);
    ASSERT_EQ(dfSetInt(spots.callback, "pass-through", 0), 0);
    ASSERT_EQ(dfSetHandler(spots.callback, "callback", dfCallbackNew(Spots::onSpot, nullptr, &spots)), 0);
  }

  // Runs audio and scores one frame at a time on each channel, as a front end would deliver
  // them, so that a spot never overtakes the log energies of its own frames.
  void run(const std::string& audio, const std::string& scores) {
    Owned<ByteStream> sink(wweStreamFromBuffer(1024, 1 << 20));
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wwe::testing::trickleStream(audio, 2 * kSamplesPerFrame)), 0);
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "scores",
                                 wwe::testing::trickleStream(scores, 2 * (kPhraseOutputs + 3))),
              0);
    ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", sink), 0);
    EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
    dfClearRC(task);
  }

  Task task;
  Spots spots;
};

// The phrase and its mixes, made once per build tree.
struct NoisyPhrase {
  std::string dir;
  uint32_t first = 0, last = 0;  // samples
  std::vector<std::pair<std::string, double>> mixes;
};
bool makeNoisyPhrase(NoisyPhrase* out) {
  out->dir = "noisy-phrase";
  const std::string command = "/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                              "/wakeword/search/tests/make_noisy_phrase.py " + out->dir + " > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream table(out->dir + "/phrase.txt");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string kind, name;
    double snr = 0;
    fields >> kind;
    if (kind == "span") fields >> out->first >> out->last;
    if (kind == "mix" && fields >> name >> snr) out->mixes.emplace_back(name, snr);
  }
  return out->mixes.size() == 3;
}

// Within 3 dB of each mix, and the qualifier at 5 dB keeps the 20 and 10 dB spots only.
TEST_F(SpotChain, SnrOfThePhraseFollowsTheMixAndTheQualifierDropsTheNoisiest) {
  NoisyPhrase phrase;
  if (!makeNoisyPhrase(&phrase)) GTEST_SKIP() << "espeak-ng and sox are needed to make the noisy phrase";
  for (const auto& [name, mixedSnr] : phrase.mixes) {
    const std::string audio = readWav(phrase.dir + "/" + name + ".wav");
    ASSERT_FALSE(audio.empty()) << name;
    const uint32_t frames = static_cast<uint32_t>(audio.size() / 2 / kSamplesPerFrame);
    const std::string scores =
        scoreStream(frames, {{phrase.first / kSamplesPerFrame, phrase.last / kSamplesPerFrame + 1, 0}});
    for (const char* filter : {"spotenergy-add", "spotenergy-epq"}) {
      SCOPED_TRACE(name + " " + filter);
      spots = {};
      build(filter, true);
      DataFlow* x = task.find("x");
      ASSERT_EQ(dfSetString(x, "feature-type", "fbank"), 0);
      ASSERT_EQ(dfSetInt(x, "method", 1), 0);
      if (std::string(filter) == "spotenergy-epq") {
        ASSERT_EQ(dfSetInt(x, "enable", 1), 0);
        ASSERT_EQ(dfSetDouble(x, "min-snr", 5), 0);
      }
      run(audio, scores);
      if (std::string(filter) == "spotenergy-add") {
        ASSERT_EQ(spots.snr.size(), 1u);
        EXPECT_NEAR(spots.snr[0], mixedSnr, 3.0);
        EXPECT_NEAR(spots.beginMs[0], phrase.first / 16.0, 10.0);
      } else {
        EXPECT_EQ(spots.snr.size(), mixedSnr > 5 ? 1u : 0u);
      }
    }
  }
}

constexpr double kThreshold = 5;
constexpr double kScoreOffset = -20;
constexpr int16_t kWeak = -600;

// The decoder's operating point each time the filter bank's sample event reached the dynamic
// threshold, with the sample count then.
struct PointLog {
  DataFlow* decoder = nullptr;
  DataFlow* bank = nullptr;
  std::vector<std::pair<double, int32_t>> points;
  static int onSamples(DataFlow*, const char*, void* data) {
    auto* log = static_cast<PointLog*>(data);
    double count = 0;
    int32_t point = -1;
    if (int rc = dfGetDouble(log->bank, "sample-count", &count); rc != 0) return rc;
    if (int rc = dfGetInt(log->decoder, "operating-point", &point); rc != 0) return rc;
    log->points.emplace_back(count, point);
    return 0;
  }
  // The counts at which the point changed, with the new point.
  std::vector<std::pair<double, int32_t>> changes() const {
    std::vector<std::pair<double, int32_t>> out;
    for (const auto& p : points)
      if (out.empty() || out.back().second != p.second) out.push_back(p);
    return out;
  }
};

// A weak spot at 1 s is dropped and opens the permissive point; the repeat at 2 s passes (at the
// normal point it would not) and brings the normal point back at once. A weak spot at 4 s without
// a repeat keeps the permissive point for the 2 s "duration" of audio.
// Scores in units: a weak phrase scores 16.25 at offset 0; the normal point runs at offset
// -20 + 5 and asks for 5, the permissive one at -20 with 12.5 more at its entry.
TEST_F(SpotChain, NearMissThenRepeatPassesOnlyTheRepeat) {
  build("spotfilter-dynthresh", false);
  // The permissive point enters the phrase 12.5 units higher.
  wwsearch::testing::SearchSpec lenient = wwsearch::testing::phraseSpec();
  lenient.entryScores = {400};
  ASSERT_EQ(dfSetObject(task.find("d"), "config:1", wwsearch::testing::phraseModel(lenient)), 0);
  DataFlow* x = task.find("x");
  for (const auto& [key, target] :
       {std::pair{"operating-point-key", ".d.operating-point"}, {"score-offset-key", ".d.score-offset"},
        {"sample-count-key", ".fex.sample-count"}, {"sample-rate-setting", ".fex.samples-per-second"},
        {"sample-event-key", ".fex.callback"}})
    ASSERT_EQ(dfSetString(x, key, target), 0) << key << task.text();
  ASSERT_EQ(dfSetDouble(x, "score-offset", kScoreOffset), 0);
  ASSERT_EQ(dfSetDouble(x, "threshold", kThreshold), 0);
  ASSERT_EQ(dfSetInt(x, "operating-point", 0), 0);
  ASSERT_EQ(dfSetInt(x, "operating-point:1", 1), 0);
  ASSERT_EQ(dfSetDouble(x, "duration", 2000), 0);
  PointLog log{task.find("d"), task.find("fex"), {}};
  ASSERT_EQ(dfSetHandler(x, "callback", dfCallbackNew(PointLog::onSamples, nullptr, &log)), 0);
  const uint32_t frames = 760;
  run(wwe::testing::testAudio(frames * kSamplesPerFrame),
      scoreStream(frames, {{100, 140, kWeak}, {200, 240, kWeak}, {400, 440, kWeak}}));
  ASSERT_EQ(spots.beginMs.size(), 1u);
  EXPECT_NEAR(spots.beginMs[0], 2000, 20);
  const auto changes = log.changes();
  ASSERT_EQ(changes.size(), 5u);
  const std::vector<int32_t> points = {changes[0].second, changes[1].second, changes[2].second, changes[3].second,
                                       changes[4].second};
  EXPECT_EQ(points, (std::vector<int32_t>{0, 1, 0, 1, 0}));
  // The spots come out 300 ms (the decoder's delay) after their ends.
  const double spotDelay = 30 * kSamplesPerFrame;
  EXPECT_NEAR(changes[1].first, 140 * kSamplesPerFrame + spotDelay, 5 * kSamplesPerFrame);
  EXPECT_NEAR(changes[2].first, 240 * kSamplesPerFrame + spotDelay, 5 * kSamplesPerFrame);
  // The events see the switch up to a frame after the spot that made it.
  const double permissive = changes[4].first - changes[3].first;
  EXPECT_NEAR(permissive, 2 * 16000.0, kSamplesPerFrame);
}

}  // namespace
