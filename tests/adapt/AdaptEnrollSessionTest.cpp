// adapt-enroll end to end in wake-word sessions, on the fixture's enrollment task (the keyword
// net's EFT parts with a background bank and the training enrollment uses by default against
// it: within the user and across the bank): a team-built model (audio chunker, then adapt-enroll
// with a spotting bin built around the task's parts) is saved and loaded with wweLoad; a held-out
// voice records the phrase three times plus a sox-quiet take, and the session's handlers see the
// events in order (a pass per take, "energy-min" with "Please speak louder." for the quiet one,
// enrolled, progress up to 100, adapted, done). The "model-stream" it hands out, loaded into a
// new session, is compared with the base model (the task's own model through the same glue) on
// held-out takes of the enrolled voice (clean and noisy takes at other speeds, fast takes in loud
// pink noise) and other voices' sentences: at the base model's operating point (the lowest
// threshold at which it spots none of the other sentences) the base misses some takes, the
// adapted model spots more and no more of the other sentences. Users saved into "enrollment" and
// loaded back into a fresh session give the same users and the same model bytes. A voice of
// another synthesizer that the model does not spot, even once adapted, is turned away with
// reason "spot".
//
// A second suite enrolls a phrase given as text into the fixture's UDT task: the application
// writes it to the model's "adapt-enroll:transcription" text before each take, every enrollment
// carries its pronunciation from the task's text to phones, and the adapted model stream spots
// held-out takes of the phrase.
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
#include <random>
#include <string>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/elements/tests/EnrollRecordings.h"
#include "wakeword/adapt/elements/tests/SpotBin.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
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
// Fast takes in pink noise 5 dB below them: the task's own model spots few of them.
constexpr int kFastNoisyRates[] = {240, 270, 300};
constexpr double kPinkSnrDb = 5.0;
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

// The recording with pink noise (white noise through Paul Kellet's economy filter) `snrDb` below
// its mean power, from a fixed seed.
std::vector<int16_t> withPinkNoise(const std::vector<int16_t>& samples, double snrDb, unsigned seed = 5) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> pink(samples.size());
  double b0 = 0, b1 = 0, b2 = 0, noisePower = 0, power = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    const double w = white(random);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    pink[k] = b0 + b1 + b2 + w * 0.1848;
    noisePower += pink[k] * pink[k];
    power += static_cast<double>(samples[k]) * samples[k];
  }
  const double gain = std::sqrt(power / std::pow(10.0, snrDb / 10.0) / std::max(noisePower, 1e-9));
  std::vector<int16_t> out(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    out[k] = static_cast<int16_t>(std::clamp(std::lround(samples[k] + gain * pink[k]), -32768L, 32767L));
  }
  return out;
}

// ---- a probe element of the team model --------------------------------------------------

// "test-enroll-probe" reads what the session interface does not hand out: setting its "reset"
// to 1 keeps the element "enroll"'s "model-stream" bytes and its "enrollment" users; 2 sets
// "enrollment" to a copy of the users kept in g_restore; 3 keeps the "enrollment-count" of the
// element's "user".
struct Probe {
  static constexpr const char* kTypeName = "test-enroll-probe";
};
constexpr int32_t kProbeReset = 329;
std::string g_modelBytes, g_usersBytes;
int32_t g_enrollmentCount = -1;
CntrObject* g_restore = nullptr;

int probeSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  if (wwe::element::settingId(record) != kProbeReset || !wwe::element::hasValue(record)) return 0;
  DataFlow* root = dfRoot(e);
  if (record->value.i == 2) {
    if (g_restore == nullptr) return DF_RC_NO_VALUE;
    return dfSetObject(root, "enroll.enrollment", adapt_spot_testing::copyObject("adapt/adaptUser6", g_restore->data));
  }
  if (record->value.i == 3) return dfGetInt(root, "enroll.enrollment-count", &g_enrollmentCount);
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
  // The text the application says each take holds, when it gives one.
  EXPECT_EQ(dfSettingMap(team, "adapt-enroll:transcription", "meta-string", nullptr), 0) << team.text();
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

// Ends the enrollment (the user cleared, then an empty run); the events, joined and printed.
std::string endEnrollment(Session& session) {
  wweClearRC(session.s);
  EXPECT_EQ(wweSetString(session.s, "enroll.user", nullptr), WWE_RC_OK) << session.text();
  EXPECT_EQ(session.feed({}), WWE_RC_END_OF_INPUT) << session.text();
  std::string all;
  for (const std::string& e : g_events) all += e + " ";
  std::printf("events: %s\n", all.c_str());
  return all;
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

    tools::adapt::RecordFile file(fixtureDir + "/" + manifest.at("eft-enroll"));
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
    ASSERT_GT(data.backgroundCount, 0) << "the enrollment task carries no background bank";
    ASSERT_GT(data.adaptParamCount, 0) << "the enrollment task carries no adaptation parameters";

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
  std::vector<std::string> labels;
  for (int rate : kHeldOutRates) {
    own.push_back(say(phrase, kSpeaker, rate, kSpeakerPitch));
    own.push_back(adapt_enroll_testing::withNoise(own.back(), 20.0));
    labels.push_back(std::to_string(rate)), labels.push_back(std::to_string(rate) + " noisy");
  }
  for (int rate : kFastNoisyRates) {
    own.push_back(withPinkNoise(say(phrase, kSpeaker, rate, kSpeakerPitch), kPinkSnrDb));
    labels.push_back(std::to_string(rate) + " pink");
  }
  for (const char* voice : kOtherVoices) {
    for (const char* text : kSentences) sentences.push_back(say(text, voice, 170));
  }
  const auto adaptedOwn = spotRuns(adaptedModel, own), baseOwn = spotRuns(baseModel, own);
  const auto adaptedFalse = spotRuns(adaptedModel, sentences), baseFalse = spotRuns(baseModel, sentences);
  auto best = [](const Spots& r) { return r.count > 0 ? std::to_string(r.best) : std::string("-"); };
  for (size_t k = 0; k < own.size(); ++k) {
    std::printf("held-out rate %s: base %d spots, best %s; adapted %d spots, best %s\n", labels[k].c_str(),
                baseOwn[k].count, best(baseOwn[k]).c_str(), adaptedOwn[k].count, best(adaptedOwn[k]).c_str());
  }
  // The base model's operating point: the lowest threshold at which it spots none of the other
  // sentences. There the base misses some takes, the adapted model spots more of them and no
  // more of the other sentences.
  const double point = std::max(0.0, quietThreshold({&baseFalse}));
  for (double threshold : {0.0, point, std::max(0.0, quietThreshold({&baseFalse, &adaptedFalse}))}) {
    std::printf("at %6.2f: held-out takes spotted base %d adapted %d of %zu; other sentences base %d adapted %d of %zu\n",
                threshold, spotted(baseOwn, threshold), spotted(adaptedOwn, threshold), own.size(),
                spotted(baseFalse, threshold), spotted(adaptedFalse, threshold), sentences.size());
  }
  writeCurve({{"base", baseOwn, baseFalse}, {"adapted", adaptedOwn, adaptedFalse}});
  const int base = spotted(baseOwn, point), adapted = spotted(adaptedOwn, point);
  EXPECT_LT(base, static_cast<int>(own.size())) << "the base model misses no take at " << point;
  EXPECT_GT(adapted, base) << "at " << point;
  EXPECT_LE(spotted(adaptedFalse, point), spotted(baseFalse, point)) << "other sentences at " << point;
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

TEST_F(AdaptEnrollSession, AVoiceAdaptationCannotTeachIsTurnedAwayWithReasonSpot) {
  // A voice of another synthesizer: the keyword model, made from espeak-ng voices alone, spots
  // none of its takes, and still none once adapted on them. Every take passes the checks, but
  // the enrollment ends with reason "spot" instead of "adapted" and "done", and the voice is not
  // kept among the users.
  const auto voice = manifest.find("unlearnable-voice");
  if (voice == manifest.end()) GTEST_SKIP() << "festival cannot say the phrase here";
  Session session;
  ASSERT_EQ(session.load(team), WWE_RC_OK) << session.text();
  bindEvents(session);
  g_events.clear();
  ASSERT_EQ(wweSetString(session.s, "enroll.user", "bo"), WWE_RC_OK) << session.text();
  for (int rate : kEnrollRates) {
    const std::string take = fixtureDir + "/takes/" + voice->second + "-" + std::to_string(rate) + "-50.wav";
    ASSERT_EQ(session.feed(tools::adapt::readRecording(take).samples), WWE_RC_END_OF_INPUT) << session.text();
  }
  const std::string all = endEnrollment(session);
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "pass"), 3) << all;
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "enrolled"), 1) << all;
  const std::vector<std::string> tail = {
      "progress:100",
      "fail:spot:The wake word is still not spotted in these recordings after adaptation, so this voice was not "
      "enrolled. Please enroll again, saying the exact phrase clearly.",
      "resume"};
  ASSERT_GE(g_events.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(g_events.end() - tail.size(), g_events.end()), tail) << all;
  for (const char* event : {"adapted", "done"}) EXPECT_EQ(std::count(g_events.begin(), g_events.end(), event), 0) << event;
  wweClearRC(session.s);
  ASSERT_EQ(wweSetString(session.s, "enroll.user", "bo"), WWE_RC_OK) << session.text();
  g_enrollmentCount = -1;
  ASSERT_EQ(wweSetInt(session.s, "probe.reset", 3), WWE_RC_OK) << session.text();
  EXPECT_EQ(g_enrollmentCount, 0);
}

// ---- a phrase given as text ------------------------------------------------------------------

// The phrase said by a held-out voice, typed as a user would type it.
const char* const kTextSpeaker = "en-gb-scotland+m2";
const char* const kTyped = "Hello, Marvin!";
constexpr int kTextEnrollRates[] = {140, 160, 180};
constexpr int kTextHeldOutRates[] = {150, 170, 200};

TEST(AdaptEnrollByText, APhraseGivenAsTextIsEnrolledAndSpotted) {
  wwe::element::testing::installLayer();
  ASSERT_EQ(wweAdaptElementsInstall(), 0);
  registerProbe();
  ASSERT_EQ(dfRegisterAll(), 0);
  const std::string phrase = manifest.at("udt-phrase");
  tools::adapt::RecordFile file(fixtureDir + "/" + manifest.at("udt"));
  tools::adapt::RecordFile searchFile(fixtureDir + "/" + manifest.at("udt-search"));
  auto* stored = static_cast<AdaptTaskDataTrig*>(file.require("adapt/taskDataTrig11"));
  ASSERT_GT(stored->txtToPhnCount, 0) << "the UDT task carries no text to phones";
  std::vector<std::vector<int16_t>> takes, held;
  for (int rate : kTextEnrollRates) takes.push_back(say(phrase, kTextSpeaker, rate));
  for (int rate : kTextHeldOutRates) held.push_back(say(phrase, kTextSpeaker, rate));
  held.push_back(adapt_enroll_testing::withNoise(held.front(), 20.0));

  // Thresholds every take passes (no phrase-quality floor).
  AdaptTaskDataTrig data = *stored;
  std::vector<int32_t> numerators, denominators;
  adapt_enroll_testing::passAllButEnergy(-1000, -1000, &numerators, &denominators);
  data.thresholdCount = 12, data.numerators = numerators.data(), data.denominators = denominators.data();
  data.phraseQuality = 0;
  // The element loads its saved users back into the task that carries background data, its mark
  // of the task it enrolls into: a small bank marks the UDT task (with no across training it is
  // never searched).
  std::vector<int16_t> backgroundValues = {1, 2, 3, 4, 5, 6};
  AdaptBackgroundVec backgroundVectors[2] = {{3, backgroundValues.data()}, {3, backgroundValues.data() + 3}};
  AdaptBackgroundData background{};
  background.vectorCount = 2, background.vectors = backgroundVectors;
  ASSERT_EQ(data.backgroundCount, 0);
  data.backgroundCount = 1, data.background = &background;
  // The spotting bin starts from a search over the task's names; adaptation puts the user's in.
  AdaptTaskDataTrig spotData = data;
  uint16_t searchId = 1;
  spotData.searchCount = 1, spotData.searches = static_cast<SearchModel*>(searchFile.require("usearch/searchfC16"));
  spotData.searchIds = &searchId;
  Task spot;
  ASSERT_EQ(adapt_spot_testing::configureSpotBin(spot, spotData), 0) << spot.text();
  wwe::testing::header(spot, "task-type", "phrasespot");
  CntrObject* taskData = adapt_spot_testing::copyObject("adapt/taskDataTrig11", &data);
  rcRetain(taskData);
  const std::string team = teamModel(taskData, saved(spot));
  rcRelease(taskData);

  Session session;
  ASSERT_EQ(session.load(team), WWE_RC_OK) << session.text();
  bindEvents(session);
  g_events.clear();
  ASSERT_EQ(wweSetString(session.s, "enroll.user", "marvin"), WWE_RC_OK) << session.text();
  for (const auto& take : takes) {
    wweClearRC(session.s);
    ASSERT_EQ(wweSetString(session.s, "adapt-enroll:transcription", kTyped), WWE_RC_OK) << session.text();
    ASSERT_EQ(session.feed(take), WWE_RC_END_OF_INPUT) << session.text();
  }
  const std::string all = endEnrollment(session);
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "pass"), 3) << all;
  EXPECT_NE(std::find(g_events.begin(), g_events.end(), "adapted"), g_events.end()) << all;
  wweClearRC(session.s);
  ASSERT_EQ(wweSetInt(session.s, "probe.reset", 1), WWE_RC_OK) << session.text();
  const std::string model = g_modelBytes;
  ASSERT_FALSE(model.empty());

  // Every enrollment carries the pronunciation of the typed phrase.
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  AdaptTaskData pair{ADAPT_TASK_TRIG, &data};
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "trigger0", &pair), 0) << adapt->lastError;
  char* pronunciation = nullptr;
  AdaptTriggerEnrollInput typed{};
  std::string text = kTyped;
  typed.transcription = text.data(), typed.transcriptionLength = static_cast<uint16_t>(text.size() + 1);
  AdaptTask* task = adapt->tasks[0].task;
  ASSERT_EQ(transcribeEnrollment(adapt, task, &typed, &pronunciation), 0) << adapt->lastError;
  const std::string expected = pronunciation;
  memFree(pronunciation);
  ASSERT_NE(g_restore, nullptr);
  ASSERT_EQ(Adapt_userLoad(adapt, "trigger0", static_cast<const AdaptUsers*>(g_restore->data)), 0) << adapt->lastError;
  const AdaptTriggerUserList* list = task->userLists;
  std::vector<std::string> carried;
  for (uint32_t k = 0; list != nullptr && k < list->slotCount; ++k) {
    const AdaptTriggerUser& user = list->slots[k];
    if (user.used == 0 || user.name == nullptr || std::string(user.name) != "marvin") continue;
    for (uint32_t e = 0; e < user.enrollmentCount; ++e) {
      const AdaptTriggerEnrollStats* stats = user.enrollments[e].statsCount > 0 ? user.enrollments[e].stats : nullptr;
      carried.push_back(stats != nullptr && stats->pronunciation != nullptr ? stats->pronunciation : "");
    }
  }
  std::printf("the typed phrase's pronunciation: %s\n", expected.c_str());
  EXPECT_EQ(carried, std::vector<std::string>(takes.size(), expected));
  Adapt_destroy(adapt);

  // The adapted model spots every held-out take.
  const auto runs = spotRuns(model, held);
  for (size_t k = 0; k < held.size(); ++k) std::printf("held-out take %zu: %d spots, best %.2f\n", k, runs[k].count, runs[k].best);
  EXPECT_EQ(spotted(runs), static_cast<int>(held.size()));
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
