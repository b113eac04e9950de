// adapt-enroll on espeak-ng recordings and a sox-quiet copy: the events come in order (pass
// per good recording, "energy-min" with its guidance for the quiet one, progress to 100,
// enrolled, adapted), a "pass" handler answering 37 keeps nothing, and the "enrollment" round
// trip while finishing leaves the user's enrollments as they were. A user whose own takes the
// adapted net still misses, or spots no better, is turned away with reason "spot".

#include <algorithm>
#include <cstdio>

#include "wakeword/adapt/elements/tests/AdaptEnrollFixture.h"
#include "wakeword/adapt/elements/tests/EnrollRecordings.h"
#include "wakeword/adapt/tests/EnrollFixture.h"

using namespace adapt_enroll_testing;

namespace {

class AdaptEnrollSpeech : public AdaptEnrollFixture {
 protected:
  void SetUp() override {
    AdaptEnrollFixture::SetUp();
    struct Voice {
      const char* name;
      int pitch, speed;
    };
    const Voice voices[] = {{"en-us", 50, 175}, {"en-us", 40, 160}, {"en-us", 60, 190}};
    for (const Voice& v : voices) {
      wwsearch::testing::Utterance speech;
      if (!wwe_adapt_enroll::testing::speak("hello computer", v.name, v.pitch, v.speed, &speech)) continue;
      recordings.push_back(wwe_adapt_enroll::testing::at16k(
          wwe_adapt_enroll::testing::padded(speech.samples, speech.sampleRate, 400, 500), speech.sampleRate));
    }
    if (recordings.size() < 3) GTEST_SKIP() << "libespeak-ng cannot synthesise the voices here";
    quiet = soxVolume(recordings[0], 0.003);
    if (quiet.empty()) GTEST_SKIP() << "sox is not available";

    // Task data whose recogniser finds speech by its loudness; every check but energy-min is
    // set to pass, and energy-min's threshold lies between the quiet and the normal recording.
    ASSERT_TRUE(fitted.fit(recordings[0]));
    parts.data.featureConfig = fitted.config;
    parts.data.names = fitted.names;
    parts.data.searches = fitted.search.get();
    parts.model.dnn = fitted.model.dnn;
    parts.enrollParams = {0, 0, 0, 210, 2, 500, 18, 10, 0, 500, 500, 1000, 60, 60, 0, 0, 0, 0, 0, 0, 0, 0, -1};
    parts.data.enrollParams = parts.enrollParams.data();
    parts.data.noiseWaveCount = 0;
    parts.data.phraseQuality = 0;
    passAllButEnergy(0, 0, &parts.numerators, &parts.denominators);
    parts.data.thresholdCount = 12;
    parts.data.numerators = parts.numerators.data();
    parts.data.denominators = parts.denominators.data();
    const double loud = energyMin(parts.pair, recordings[0]);
    const double soft = energyMin(parts.pair, quiet);
    ASSERT_TRUE(loud > soft) << loud << " " << soft;
    passAllButEnergy(loud, soft, &parts.numerators, &parts.denominators);
    parts.data.numerators = parts.numerators.data();
    parts.data.denominators = parts.denominators.data();
    audioQualityThreshold = 0.0;
  }

  std::vector<std::vector<int16_t>> recordings;
  std::vector<int16_t> quiet;
  wwe_adapt_enroll::testing::Recogniser fitted;
};

int32_t enrollmentCount(Task& task) {
  dfClearRC(task);
  int32_t count = -1;
  EXPECT_EQ(dfGetInt(task, "enroll.enrollment-count", &count), 0) << task.text();
  return count;
}

}  // namespace

TEST_F(AdaptEnrollSpeech, RecordingsPassTheQuietOneFailsAndTheUserIsAdapted) {
  Task task;
  build(task);
  for (auto* samples : {&recordings[0], &quiet, &recordings[1], &recordings[2]}) {
    EXPECT_EQ(feed(task, *samples), DF_RC_END_OF_STREAM) << task.text();
  }
  EXPECT_EQ(enrollmentCount(task), 3);
  dfClearRC(task);
  ASSERT_EQ(dfSetRcPtr(task, "enroll.user", nullptr), 0) << task.text();
  const int rc = feed(task, {});
  // The combination is faked out: adaptation and saving go through, "done" needs the real one.
  EXPECT_EQ(rc, DF_RC_FAILED) << task.text();
  EXPECT_NE(std::string(task.text()).find("Adapt_modelCombine() failed with code 1 (combination faked out)."),
            std::string::npos);
  const std::vector<std::string> expected = {
      "resume", "pause", "pass", "resume",                                   // first recording
      "resume", "pause", "fail:energy-min:Please speak louder.", "resume",   // the quiet one
      "resume", "pause", "pass", "resume",                                   //
      "resume", "pause", "pass", "resume",                                   //
      "resume", "pause", "enrolled", "progress:0", "progress:50", "progress:100", "adapted"};
  EXPECT_EQ(g_events, expected);
  EXPECT_EQ(g_adaptCalls, 1);
  // The users saved into "enrollment" and loaded back by the element are the same users.
  dfClearRC(task);
  ASSERT_EQ(dfSetString(task, "enroll.user", "ann"), 0);
  EXPECT_EQ(enrollmentCount(task), 3);
}

// What the faked spot-gain call reports after adaptation.
AdaptSpotGain g_gain{};

TEST_F(AdaptEnrollSpeech, AUserItsOwnOrItsKeptBackTakesDoNotVouchForIsTurnedAwayWithReasonSpot) {
  const std::string missed =
      "fail:spot:The wake word is still not spotted in these recordings after adaptation, so this voice was not "
      "enrolled. Please enroll again, saying the exact phrase clearly.";
  const std::string noGain =
      "fail:spot:Adaptation would not improve how the wake word is spotted for this voice, so this voice was not "
      "enrolled.";
  const std::string heldBack =
      "fail:spot:After adaptation the wake word would be spotted less well in a new recording of this voice, so "
      "this voice was not enrolled. Please enroll again, saying the phrase the same way each time.";
  struct Case {
    const char* what;
    // measured, enrollments, base and adapted spotted, compared, base and adapted mean; takes
    // kept back, of them spotted by the task's net and by the nets adapted without each, their
    // mean scores
    AdaptSpotGain gain;
    std::string failure;  // empty: the user is kept and "adapted" fires
  };
  const Case cases[] = {
      {"a take the adapted net still misses", {1, 3, 0, 2, 3, -2153, 131, 0, 0, 0, 0, 0}, missed},
      {"a take neither net found", {1, 3, 2, 2, 2, 900, 1900, 0, 0, 0, 0, 0}, missed},
      {"lower scores on the same takes", {1, 3, 3, 3, 3, 7112, 6834, 0, 0, 0, 0, 0}, noGain},
      {"equal scores", {1, 3, 3, 3, 3, 7000, 7000, 0, 0, 0, 0, 0}, noGain},
      {"higher scores", {1, 3, 3, 3, 3, 7224, 7580, 0, 0, 0, 0, 0}, ""},
      {"more takes spotted at a lower mean", {1, 3, 1, 3, 3, 900, 800, 0, 0, 0, 0, 0}, ""},
      {"not measured (no search of the task's own)", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      // Takes of one voice and one of another: its own takes gain, the kept-back ones lose under
      // nets adapted on the others.
      {"a kept-back take the others' nets miss", {1, 3, 3, 3, 3, 6822, 7436, 3, 3, 2, 6100, 5200}, heldBack},
      {"kept-back takes scored lower", {1, 3, 3, 3, 3, 5983, 7659, 3, 3, 3, 6339, 4784}, heldBack},
      {"kept-back takes scored higher", {1, 3, 3, 3, 3, 5694, 8010, 3, 3, 3, 5470, 7604}, ""},
      {"kept-back takes neither net spots, scored higher", {1, 3, 3, 3, 3, 900, 1900, 3, 0, 0, -300, -100}, ""},
  };
  AdaptEnrollCalls calls = kFakeModels;
  calls.spotGain = [](AdaptObject*, const char*, const char*, AdaptSpotGain* out) {
    *out = g_gain;
    return 0;
  };
  adaptEnrollSetCalls(&calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_gain = c.gain;
    Task task;
    build(task);
    for (const auto& samples : recordings) ASSERT_EQ(feed(task, samples), DF_RC_END_OF_STREAM) << task.text();
    g_events.clear();
    dfClearRC(task);
    ASSERT_EQ(dfSetRcPtr(task, "enroll.user", nullptr), 0) << task.text();
    const int rc = feed(task, {});
    if (c.failure.empty()) {
      // Kept: "adapted" fires; the faked combination then stops the run before "done".
      EXPECT_EQ(rc, DF_RC_FAILED) << task.text();
      ASSERT_FALSE(g_events.empty());
      EXPECT_EQ(g_events.back(), "adapted");
      EXPECT_TRUE(std::none_of(g_events.begin(), g_events.end(),
                               [](const std::string& e) { return e.rfind("fail:spot", 0) == 0; }));
      continue;
    }
    // Turned away: its "fail" instead of "adapted" and "done"; with nobody left to combine, the
    // spotting bin keeps its model and the run goes through.
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << task.text();
    const std::vector<std::string> tail = {"progress:100", c.failure, "resume"};
    ASSERT_GE(g_events.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(g_events.end() - tail.size(), g_events.end()), tail);
    for (const char* event : {"adapted", "done"}) EXPECT_EQ(std::count(g_events.begin(), g_events.end(), event), 0);
    dfClearRC(task);
    ASSERT_EQ(dfSetString(task, "enroll.user", "ann"), 0);
    EXPECT_EQ(enrollmentCount(task), 0);
  }
}

TEST_F(AdaptEnrollSpeech, SkippedByThePassHandlerKeepsNothing) {
  Task task;
  build(task);
  EXPECT_EQ(feed(task, recordings[0]), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(enrollmentCount(task), 1);
  g_passAnswer = DF_RC_SKIP;
  g_countInPass = -1;
  EXPECT_EQ(feed(task, recordings[1]), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(g_countInPass, 2);  // added while the handler decides
  EXPECT_EQ(enrollmentCount(task), 1);
}

namespace {

// Steps an iterator result to its end, calling `each` at every position.
int iterate(DataFlow* root, const char* key, const std::function<void()>& each) {
  void* value = nullptr;
  if (dfGetRcPtr(root, key, &value) != 0 || value == nullptr) return -1;
  auto* it = static_cast<DataFlowPointIterator*>(value);
  int steps = 0;
  int more = 0;
  for (it->start(it, nullptr, &more); more != 0; it->step(it, nullptr, &more)) {
    ++steps;
    each();
  }
  return steps;
}

}  // namespace

TEST_F(AdaptEnrollSpeech, ResultsDescribeTheRecordingWhileItsEventsFire) {
  Task task;
  build(task);
  std::vector<std::string> reasons;
  double energy = -1, guidanceCount = 0;
  int32_t energyPass = -1, id = -2;
  size_t passAudioBytes = 0;
  g_probe = [&](DataFlow* root, const std::string& event) {
    if (event == "fail") {
      dfGetDouble(root, "enroll.energy-min", &energy);
      dfGetInt(root, "enroll.energy-min-pass", &energyPass);
      // Each reason with a threshold in turn, the current reason following the iterator.
      iterate(root, "enroll.reason-iterator", [&] {
        reasons.push_back(textSetting(root, "enroll.reason"));
        ++guidanceCount;
      });
    }
    if (event == "pass") {
      dfGetInt(root, "enroll.enrollment-id", &id);
      void* stream = nullptr;
      if (dfGetRcPtr(root, "enroll.audio-stream", &stream) == 0 && stream != nullptr) {
        passAudioBytes = wwe::testing::drainStream(static_cast<ByteStream*>(stream)).size();
      }
    }
  };
  EXPECT_EQ(feed(task, quiet), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(energyPass, 0);
  EXPECT_LT(energy, parts.numerators[0] / 100.0);
  ASSERT_EQ(reasons.size(), 13u);
  EXPECT_EQ(reasons.front(), "energy-min");
  EXPECT_EQ(reasons[4], "snr");
  EXPECT_EQ(reasons.back(), "phrase-quality");

  EXPECT_EQ(feed(task, recordings[1]), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_GE(id, 0);
  EXPECT_EQ(passAudioBytes, recordings[1].size() * 2);  // nothing saved: the recording itself

  // The users and their enrollments, outside any event.
  g_probe = nullptr;
  dfClearRC(task);
  std::vector<std::string> users;
  EXPECT_EQ(iterate(task, "enroll.user-iterator", [&] {
              int32_t count = -1;
              dfGetInt(task, "enroll.enrollment-count", &count);
              users.push_back(textSetting(task, "enroll.enrolled-user") + ":" + std::to_string(count));
            }),
            1);
  EXPECT_EQ(users, std::vector<std::string>{"ann:1"});
  dfClearRC(task);
  std::vector<int32_t> ids;
  EXPECT_EQ(iterate(task, "enroll.enrollment-iterator", [&] {
              int32_t current = -1;
              dfGetInt(task, "enroll.enrollment-id", &current);
              ids.push_back(current);
            }),
            1);
  EXPECT_EQ(ids, std::vector<int32_t>{id});
}

TEST_F(AdaptEnrollSpeech, InteractiveModeFinishesOnceEnoughRecordingsPassTheFullCheck) {
  Task task;
  build(task);
  dfClearRC(task);
  ASSERT_EQ(dfSetInt(task, "enroll.interactive", 1), 0);
  ASSERT_EQ(dfSetInt(task, "enroll.req-enroll", 2), 0);
  EXPECT_EQ(feed(task, recordings[0]), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(feed(task, quiet), DF_RC_END_OF_STREAM) << task.text();
  g_events.clear();
  // The second good recording completes the user: the full check passes, "next" asks for the
  // following user (still "ann" here), and finishing runs up to the faked combination.
  EXPECT_EQ(feed(task, recordings[1]), DF_RC_FAILED) << task.text();
  const std::vector<std::string> expected = {"resume", "pause", "pass", "next", "enrolled",
                                             "progress:0", "progress:50", "progress:100", "adapted"};
  EXPECT_EQ(g_events, expected);
  // An empty recording in interactive mode fails as silence.
  g_events.clear();
  EXPECT_EQ(feed(task, {}), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(g_events, (std::vector<std::string>{"resume", "pause", "fail:audio-volume:No audio detected. Please speak louder.",
                                                "resume"}));
}
