// adapt-enroll end to end in wake-word sessions, on the fixture's EFT task (the keyword net with
// a background bank added, which makes it the enrollment task): a team-built model (audio
// chunker, then adapt-enroll with a spotting bin built around the task's parts) is saved and
// loaded with wweLoad; a held-out voice records the phrase three times plus a sox-quiet take,
// and the session's handlers see the events in order (a pass per take, "energy-min" with
// "Please speak louder." for the quiet one, enrolled, progress up to 100, adapted, done). The
// "model-stream" it hands out, loaded into a new session, spots held-out takes of the enrolled
// voice (clean and noisy takes at other speeds): at the operating point where neither it nor
// the base model (the task's own model through the same glue) spots another sentence, the base
// misses some takes and it spots at least as many, scoring higher on most.
// Over the whole curve the base rejects the other sentences better: within-user adaptation with
// no background examples lifts the scores of all speech a little. Users saved into "enrollment"
// and loaded back into a fresh session give the same users and the same model bytes.
//
// The best scores go to <work dir>/spot-scores.txt and spot_curve.py draws spot-curve.png from them.
//
// usage: wakeword_adapt_enroll_session_tests <fixture dir> <spot_curve.py> <work dir>
//        (exit 77 when the fixture made nothing)

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptRecordFile.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/elements/tests/EnrollRecordings.h"
#include "wakeword/adapt/elements/tests/SpotBin.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/core/wwe.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/tests/ElementTesting.h"

namespace {

using adapt_spot_testing::packed;
using wwe::element::testing::bytesOf;
using wwe::testing::Graph;
using wwe::testing::Task;

std::string fixtureDir, curveScript, workDir;
std::map<std::string, std::string> manifest;

// The new speaker: a voice variant no net of the fixtures heard, at a pitch of its own; the
// speeds of its enrollments and of its held-out takes; other voices reading other sentences.
const char* const kSpeaker = "en-gb-scotland+f3";
constexpr int kSpeakerPitch = 25;
constexpr int kEnrollRates[] = {150, 165, 180};
constexpr int kHeldOutRates[] = {125, 140, 195, 210, 230};
const char* const kOtherVoices[] = {"en-us", "en+m3", "en-029+f1"};
const char* const kSentences[] = {"the birch canoe slid on the smooth planks", "open the crate but do not break the glass"};

// `text` said by `voice` at `rate` words a minute, 16 kHz, 400 ms of silence around it.
std::vector<int16_t> say(const std::string& text, const std::string& voice, int rate, int pitch = 50) {
  tools::speech::Speech raw, speech;
  std::string error;
  tools::speech::Voice v;
  v.name = voice, v.rate = rate, v.pitch = pitch;
  std::srand(1);  // libespeak-ng draws its voices' noise from rand(): each take on its own
  if (!tools::speech::speak(text, v, &raw, &error) || !tools::speech::resample(raw, 16000, &speech, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  tools::speech::pad(&speech, 400);
  return speech.samples;
}

// ---- a probe element of the team model --------------------------------------------------

// "test-enroll-probe" reads what the session interface does not hand out: setting its "reset"
// to 1 keeps the element "enroll"'s "model-stream" bytes and its "enrollment" users; 2 sets
// "enrollment" to a copy of the users kept in g_restore.
struct Probe {
  static constexpr const char* kTypeName = "test-enroll-probe";
};
constexpr int32_t kProbeReset = 329;
std::string g_modelBytes, g_usersBytes;
CntrObject* g_restore = nullptr;

int probeSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  if (wwe::element::settingId(record) != kProbeReset || !wwe::element::hasValue(record)) return 0;
  DataFlow* root = dfRoot(e);
  if (record->value.i == 2) {
    if (g_restore == nullptr) return DF_RC_NO_VALUE;
    return dfSetObject(root, "enroll.enrollment", adapt_spot_testing::copyObject("adapt/adaptUser6", g_restore->data));
  }
  void* stream = nullptr;
  if (int rc = dfGetRcPtr(root, "enroll.model-stream", &stream); rc != 0 || stream == nullptr) return rc;
  g_modelBytes = wwe::testing::drainStream(static_cast<ByteStream*>(stream));
  CntrObject* users = nullptr;
  if (int rc = dfGetObject(root, "enroll.enrollment", &users); rc != 0 || users == nullptr) return rc;
  g_usersBytes = packed("adapt/adaptUser6", users->data);
  wwe::element::keep(&g_restore, users);
  return 0;
}

void registerProbe() {
  static const WweRC rc = wwe::element::registerType(
      {30, Probe::kTypeName, "enrollment result probe", "t1enp", wwe::element::createZeroed<Probe>,
       wwe::element::ignoreStates, [](DataFlow*) { return 0; },
       [](DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }, probeSetting},
      {{kProbeReset, nullptr}});
  ASSERT_EQ(rc, 0);
}

// ---- sessions ------------------------------------------------------------------------------

const char* const kEvents[] = {"fail", "pass", "progress", "next", "done", "enrolled", "adapted", "pause", "resume"};
std::vector<std::string> g_events;

WweRC onEvent(WweSession s, const char*, void* data) {
  const std::string name = static_cast<const char*>(data);
  if (name == "fail") {
    const char* reason = nullptr;
    const char* guidance = nullptr;
    wweGetString(s, "enroll.reason", &reason);
    wweGetString(s, "enroll.reason-guidance", &guidance);
    g_events.push_back("fail:" + std::string(reason ? reason : "?") + ":" + (guidance ? guidance : "?"));
  } else if (name == "progress") {
    double percent = -1;
    wweGetDouble(s, "enroll.percent-done", &percent);
    g_events.push_back("progress:" + std::to_string(static_cast<int>(percent)));
  } else {
    g_events.push_back(name);
  }
  return WWE_RC_OK;
}

struct Session {
  Session() { EXPECT_EQ(wweNew(&s, WWE_VERSION), WWE_RC_OK); }
  ~Session() { wweRelease(s); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WweRC load(const std::string& bytes) {
    model = bytes;
    return wweLoad(s, wweStreamFromMemory(model.data(), model.size(), 0));
  }
  // One recording through channel "in": the run's code (WWE_RC_END_OF_INPUT when it went through).
  WweRC feed(const std::vector<int16_t>& samples) {
    wweClearRC(s);
    input = bytesOf(samples);
    if (WweRC rc = wweSetStream(s, "->in", wweStreamFromMemory(input.data(), input.size(), 0)); rc != WWE_RC_OK) return rc;
    return wweRun(s);
  }
  std::string text() const { return wweErrorDetail(s); }

  WweSession s = nullptr;
  std::string model, input;
};

// A bin saved as a model.
std::string saved(DataFlow* bin) {
  wwe::testing::Owned<ByteStream> sink(wweStreamFromBuffer(1 << 16, 1 << 28));
  EXPECT_EQ(dfSave(bin, DF_SAVE_MODEL, sink), 0) << dfErrorDetail(bin);
  return wwe::testing::drainStream(sink);
}

// The team's enrollment model: "in" -> "chunk" (audio-chunk) -> "enroll" (adapt-enroll), with
// the probe beside them.
std::string teamModel(CntrObject* taskData, const std::string& spotModel) {
  Task team;
  const Graph graph = Graph()
                          .input("in")
                          .element("audio-chunk", "chunk")
                          .element("adapt-enroll", "enroll")
                          .element(Probe::kTypeName, "probe")
                          .connect(0, 0, 1, 0)
                          .connect(1, 0, 2, 0);
  EXPECT_EQ(wwe::testing::configure(team, graph), 0) << team.text();
  EXPECT_EQ(dfSetInt(team, "chunk.sample-rate", 16000), 0) << team.text();
  EXPECT_EQ(dfSetDouble(team, "chunk.max-chunk-time", 6.0), 0) << team.text();
  EXPECT_EQ(dfSetObject(team, "enroll.config", taskData), 0) << team.text();
  ByteStream* spot = wweStreamFromMemory(const_cast<char*>(spotModel.data()), spotModel.size(), 0);
  rcRetain(spot);
  EXPECT_EQ(dfSetRcPtr(team, "enroll.spot-model", spot), 0) << team.text();
  rcRelease(spot);
  EXPECT_EQ(dfSetDouble(team, "enroll.accuracy", 1.0), 0) << team.text();
  EXPECT_EQ(dfSetDouble(team, "enroll.audio-quality-threshold", 0.0), 0) << team.text();
  EXPECT_EQ(dfSetInt(team, "enroll.interactive", 0), 0) << team.text();
  EXPECT_EQ(dfSetInt(team, "enroll.req-enroll", 3), 0) << team.text();
  wwe::testing::header(team, "task-type", "enroll");
  return saved(team);
}

void bindEvents(Session& session) {
  for (const char* event : kEvents) {
    const std::string key = std::string("enroll.") + event;
    ASSERT_EQ(wweSetHandler(session.s, key.c_str(), wweCallback(onEvent, nullptr, const_cast<char*>(event))),
              WWE_RC_OK)
        << session.text();
  }
}

// The spots of one run: how many, and the best recognition score (log units) among them.
struct Spots {
  int count = 0;
  double best = -1e30;
};

WweRC onSpot(WweSession s, const char*, void* data) {
  auto* spots = static_cast<Spots*>(data);
  double score = -1e30;
  if (wweGetDouble(s, "cb.recog-score", &score) != WWE_RC_OK) wweClearRC(s);
  ++spots->count;
  spots->best = std::max(spots->best, score);
  return WWE_RC_OK;
}

// The spots of a saved spotting model over each recording.
std::vector<Spots> spotRuns(const std::string& model, const std::vector<std::vector<int16_t>>& recordings) {
  std::vector<Spots> out(recordings.size());
  for (size_t k = 0; k < recordings.size(); ++k) {
    Session session;
    EXPECT_EQ(session.load(model), WWE_RC_OK) << session.text();
    EXPECT_EQ(wweSetHandler(session.s, "^spot", wweCallback(onSpot, nullptr, &out[k])), WWE_RC_OK) << session.text();
    EXPECT_EQ(session.feed(recordings[k]), WWE_RC_END_OF_INPUT) << session.text();
  }
  return out;
}

// Recordings with a spot whose best score reaches `threshold`.
int spotted(const std::vector<Spots>& runs, double threshold = -1e30) {
  int n = 0;
  for (const Spots& r : runs) n += r.count > 0 && r.best >= threshold;
  return n;
}

// The operating point: the lowest recognition-score threshold at which no run of `negatives`
// counts as spotted (every spot counts when none of them spots anything).
double quietThreshold(const std::vector<const std::vector<Spots>*>& negatives) {
  double highest = -1e30;
  for (const auto* runs : negatives) {
    for (const Spots& r : *runs) {
      if (r.count > 0) highest = std::max(highest, r.best);
    }
  }
  return std::nextafter(highest, 1e300);
}

// The best scores of both models into <work dir>/spot-scores.txt and their curve into
// spot-curve.png (when the script and a work directory are given).
struct ModelRuns {
  const char* model;
  const std::vector<Spots>& heldOut;
  const std::vector<Spots>& other;
};
void writeCurve(const std::vector<ModelRuns>& models) {
  if (curveScript.empty() || workDir.empty()) return;
  std::filesystem::create_directories(workDir);
  const std::string scores = workDir + "/spot-scores.txt";
  std::ofstream out(scores);
  for (const ModelRuns& m : models) {
    for (const auto& [kind, runs] : {std::pair{"held-out", &m.heldOut}, std::pair{"other", &m.other}}) {
      for (const Spots& r : *runs) {
        out << m.model << " " << kind << " " << (r.count > 0 ? std::to_string(r.best) : "-") << "\n";
      }
    }
  }
  out.close();
  const std::string command = "/usr/bin/python3 " + curveScript + " " + scores + " " + workDir + "/spot-curve.png";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// ---- the enrollment, once for the tests ------------------------------------------------------

class AdaptEnrollSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wwe::element::testing::installLayer();
    ASSERT_EQ(wweAdaptElementsInstall(), 0);
    registerProbe();
    ASSERT_EQ(dfRegisterAll(), 0);
    phrase = manifest.at("eft-phrase");

    tools::adapt::RecordFile file(fixtureDir + "/" + manifest.at("eft"));
    auto* stored = static_cast<AdaptTaskDataTrig*>(file.require("adapt/taskDataTrig11"));
    for (int rate : kEnrollRates) takes.push_back(say(phrase, kSpeaker, rate, kSpeakerPitch));
    quiet = adapt_enroll_testing::soxVolume(takes[0], 0.003);
    if (quiet.empty()) GTEST_SKIP() << "sox is not available";

    // The task's own thresholds let everything but a quiet take pass (and no phrase-quality
    // floor), and a small background bank marks it as the task that enrollment adapts.
    AdaptTaskDataTrig data = *stored;
    adapt_enroll_testing::passAllButEnergy(0, 0, &numerators, &denominators);
    data.thresholdCount = 12, data.numerators = numerators.data(), data.denominators = denominators.data();
    AdaptTaskData pair{ADAPT_TASK_TRIG, &data};
    const double loud = adapt_enroll_testing::energyMin(pair, takes[0]);
    const double soft = adapt_enroll_testing::energyMin(pair, quiet);
    ASSERT_GT(loud, soft);
    adapt_enroll_testing::passAllButEnergy(loud, soft, &numerators, &denominators);
    data.numerators = numerators.data(), data.denominators = denominators.data();
    data.phraseQuality = 0;
    backgroundValues = {1, 2, 3, 4, 5, 6};
    backgroundVectors[0] = AdaptBackgroundVec{3, backgroundValues.data()};
    backgroundVectors[1] = AdaptBackgroundVec{3, backgroundValues.data() + 3};
    background.vectorCount = 2, background.vectors = backgroundVectors;
    data.backgroundCount = 1, data.background = &background;
    // The fixture's task has no adaptation parameters: within-user training of its one net, as
    // the gain test adapts it.
    adaptParams.ignorePhones = ignorePhones.data();
    adaptParams.ignorePhonesLength = static_cast<uint32_t>(ignorePhones.size() + 1);
    adaptParams.noiseIndexCount = 1, adaptParams.noiseIndexes = &cleanSet;
    adaptParams.sampPerCatWithin = 40;
    adaptParams.sampPerCatMinWithin = adaptParams.sampPerCatMinAcross = 3;
    adaptParams.learnRateWithin = adaptParams.learnRateAcross = 410;  // 0.1
    adaptParams.iterationsWithin = adaptParams.iterationsAcross = 4;
    adaptParams.useFeat = 1, adaptParams.durMinFactor = 512, adaptParams.durMaxFactor = 256;
    adaptParams.randFactor = 410, adaptParams.learnDecay = 8192, adaptParams.errorFunction = 1, adaptParams.layers = 2;
    if (data.adaptParamCount == 0) data.adaptParamCount = 1, data.adaptParams = &adaptParams;

    // The spotting bin of the team model, and the base model to compare with: the task's own
    // model written into that bin by the same glue.
    Task spot;
    ASSERT_EQ(adapt_spot_testing::configureSpotBin(spot, data), 0) << spot.text();
    wwe::testing::header(spot, "task-type", "phrasespot");
    const std::string spotModel = saved(spot);
    AdaptObject* adapt = nullptr;
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "trigger0", &pair), 0) << adapt->lastError;
    const char* const tasks[] = {"trigger0"};
    Task owner;
    const int loaded = dfLoadAdaptedModel(owner, spot, adapt, 1, tasks, 0);
    Adapt_destroy(adapt);
    ASSERT_EQ(loaded, 0) << owner.text();
    ASSERT_EQ(dfInitialize(spot), 0) << spot.text();
    baseModel = saved(spot);
    taskFbank = packed("fbank/iconstant2", data.featureConfig->fbank);
    taskData = adapt_spot_testing::copyObject("adapt/taskDataTrig11", &data);
    rcRetain(taskData);
    team = teamModel(taskData, spotModel);

    Session session;
    ASSERT_EQ(session.load(team), WWE_RC_OK) << session.text();
    bindEvents(session);
    ASSERT_EQ(wweSetString(session.s, "enroll.user", "ann"), WWE_RC_OK) << session.text();
    for (const auto* samples : {&takes[0], &quiet, &takes[1], &takes[2]}) {
      ASSERT_EQ(session.feed(*samples), WWE_RC_END_OF_INPUT) << session.text();
    }
    wweClearRC(session.s);
    ASSERT_EQ(wweSetString(session.s, "enroll.user", nullptr), WWE_RC_OK) << session.text();
    ASSERT_EQ(session.feed({}), WWE_RC_END_OF_INPUT) << session.text();
    events = g_events;
    wweClearRC(session.s);
    ASSERT_EQ(wweSetInt(session.s, "probe.reset", 1), WWE_RC_OK) << session.text();
    adaptedModel = g_modelBytes;
    users = g_usersBytes;
  }
  static void TearDownTestSuite() {
    rcRelease(taskData);
    wwe::element::keep<CntrObject>(&g_restore, nullptr);
  }
  void SetUp() override {
    if (adaptedModel.empty()) GTEST_SKIP() << "the enrollment did not run";
  }

  static inline std::string phrase;
  static inline std::vector<std::vector<int16_t>> takes;
  static inline std::vector<int16_t> quiet;
  static inline std::vector<int32_t> numerators, denominators;
  static inline std::vector<int16_t> backgroundValues;
  static inline AdaptBackgroundVec backgroundVectors[2]{};
  static inline AdaptBackgroundData background{};
  static inline AdaptParamsTrig adaptParams{};
  static inline std::string ignorePhones = ".pau";
  static inline int32_t cleanSet = 0;
  static inline CntrObject* taskData = nullptr;
  static inline std::string baseModel, team, adaptedModel, users, taskFbank;
  static inline std::vector<std::string> events;
};

TEST_F(AdaptEnrollSession, EventsComeInOrderAndTheModelStreamSpotsTheEnrolledVoice) {
  const std::vector<std::string> take = {"resume", "pause", "pass", "resume"};
  std::vector<std::string> expected;
  for (int k = 0; k < 4; ++k) {
    if (k == 1) expected.insert(expected.end(), {"resume", "pause", "fail:energy-min:Please speak louder.", "resume"});
    else expected.insert(expected.end(), take.begin(), take.end());
  }
  expected.insert(expected.end(), {"resume", "pause", "enrolled", "progress:0"});
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
  const std::vector<std::string> tail = {"progress:100", "adapted", "done", "resume"};
  ASSERT_GE(events.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(events.end() - tail.size(), events.end()), tail);

  std::string all;
  for (const std::string& e : events) all += e + " ";
  std::printf("events: %s\n", all.c_str());
  EXPECT_NE(adaptedModel, baseModel);
  // The adapted bin kept its filter-bank extractor, which is the model's.
  {
    Task loaded;
    std::string bytes = adaptedModel;
    wwe::testing::Owned<ByteStream> stream(wweStreamFromMemory(bytes.data(), bytes.size(), 0));
    ASSERT_EQ(dfLoad(loaded, stream), 0) << loaded.text();
    EXPECT_EQ(adapt_spot_testing::packedSetting(loaded, "fex.config"), taskFbank);
  }
  {
    Task loaded;
    std::string bytes = adaptedModel;
    wwe::testing::Owned<ByteStream> stream(wweStreamFromMemory(bytes.data(), bytes.size(), 0));
    ASSERT_EQ(dfLoad(loaded, stream), 0) << loaded.text();
    EXPECT_EQ(adapt_spot_testing::packedSetting(loaded, "fex.config"), taskFbank);
  }

  // Held-out takes of the enrolled voice (other speeds), other voices reading other sentences.
  std::vector<std::vector<int16_t>> own, sentences;
  for (int rate : kHeldOutRates) {
    own.push_back(say(phrase, kSpeaker, rate, kSpeakerPitch));
    own.push_back(adapt_enroll_testing::withNoise(own.back(), 20.0));
  }
  for (const char* voice : kOtherVoices) {
    for (const char* text : kSentences) sentences.push_back(say(text, voice, 170));
  }
  const auto adaptedOwn = spotRuns(adaptedModel, own), baseOwn = spotRuns(baseModel, own);
  const auto adaptedFalse = spotRuns(adaptedModel, sentences), baseFalse = spotRuns(baseModel, sentences);
  int higher = 0;
  for (size_t k = 0; k < own.size(); ++k) {
    std::printf("held-out rate %d%s: base %d spots, best %.2f; adapted %d spots, best %.2f\n", kHeldOutRates[k / 2],
                k % 2 != 0 ? " noisy" : "",
                baseOwn[k].count, baseOwn[k].best, adaptedOwn[k].count, adaptedOwn[k].best);
    higher += adaptedOwn[k].best > baseOwn[k].best;
  }
  // At the operating point where neither model spots another sentence, the base misses some
  // takes and the adapted model spots at least as many; it scores higher on most takes.
  const double point = quietThreshold({&baseFalse, &adaptedFalse});
  for (double threshold : {0.0, point, 200.0}) {
    std::printf("at %6.2f: held-out takes spotted base %d adapted %d of %zu; other sentences base %d adapted %d of %zu\n",
                threshold, spotted(baseOwn, threshold), spotted(adaptedOwn, threshold), own.size(),
                spotted(baseFalse, threshold), spotted(adaptedFalse, threshold), sentences.size());
  }
  writeCurve({{"base", baseOwn, baseFalse}, {"adapted", adaptedOwn, adaptedFalse}});
  const int base = spotted(baseOwn, point), adapted = spotted(adaptedOwn, point);
  EXPECT_LT(base, static_cast<int>(own.size())) << "the base model misses no take at " << point;
  EXPECT_GE(adapted, base) << "at " << point;
  EXPECT_GT(higher * 2, static_cast<int>(own.size())) << "adapted scores higher on " << higher;
}

TEST_F(AdaptEnrollSession, UsersLoadedBackChangeNeitherUsersNorTheModel) {
  // A fresh session of the team model: the saved users go into "enrollment", the model stream is
  // asked for, which adapts nothing (every user has a model), saves the users again ("adapted",
  // loaded back once more) and combines.
  Session session;
  ASSERT_EQ(session.load(team), WWE_RC_OK) << session.text();
  bindEvents(session);
  g_events.clear();
  ASSERT_EQ(wweSetInt(session.s, "probe.reset", 2), WWE_RC_OK) << session.text();
  ASSERT_EQ(wweSetInt(session.s, "probe.reset", 1), WWE_RC_OK) << session.text();
  EXPECT_EQ(g_events, (std::vector<std::string>{"progress:0", "progress:100", "adapted"}));
  EXPECT_EQ(g_usersBytes, users);
  EXPECT_EQ(g_modelBytes, adaptedModel);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int k = 1; k < argc; ++k) {
    if (std::string(argv[k]).rfind("--", 0) != 0) positional.push_back(argv[k]);
  }
  if (positional.size() >= 3) curveScript = positional[1], workDir = positional[2];
  return adapt_testing::runOverTaskData(argc, argv, &fixtureDir, &manifest);
}
