// spotfilter-adapt end to end in wake-word sessions: a team-built phrase-spotting model (audio
// history ".arb" -> filter bank -> context -> feature history ".frb" -> net -> decoder ->
// spotfilter-adapt "ca" -> callback filter) over the PCA fixture's task made a continuous-
// adaptation task, saved and loaded with wweLoad. Two held-out espeak-ng voices take turns
// saying the phrase at several speeds with the fixture's sox noise at several levels, in one
// stream through the session API. The session must hear "new-user" twice and "adapted" at least
// twice and end with user-count 2; the state file ("file-name") has mode 0600, and a second
// session over the same model and file has its 2 users back before its first spot.
//
// usage: wakeword_adapt_spotfilter_session_tests <task data dir> <PCA task dir> <work dir>
//        (exit 77 when a fixture made nothing)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/elements/tests/SpotBin.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/core/wwe.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/tests/ElementTesting.h"

namespace {

using wwe::element::testing::bytesOf;
using wwe::testing::Graph;
using wwe::testing::Task;

std::string fixtureDir, pcaDir, workDir;
std::map<std::string, std::string> manifest;

// Two held-out voices (neither the keyword net nor the PCA model heard them), the speeds and
// noise levels of their turns, and the quiet between turns.
const char* const kVoices[] = {"en-us+m2", "en-us+f3"};
constexpr int kRates[] = {150, 175, 200, 165};
constexpr double kSnrDb[] = {30, 20, 25, 15};
constexpr int kTurns = 8;  // each voice speaks this many times
constexpr int kGapMs = 700;

// The phrase said by `voice` at `rate` words a minute, 16 kHz.
std::vector<int16_t> say(const std::string& text, const char* voice, int rate) {
  tools::speech::Speech raw, speech;
  std::string error;
  tools::speech::Voice v;
  v.name = voice, v.rate = rate;
  if (!tools::speech::speak(text, v, &raw, &error) || !tools::speech::resample(raw, 16000, &speech, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return speech.samples;
}

double rms(const std::vector<int16_t>& s, size_t from = 0, size_t count = SIZE_MAX) {
  double sum = 0;
  const size_t end = std::min(s.size(), from + std::min(count, s.size()));
  for (size_t k = from; k < end; ++k) sum += static_cast<double>(s[k]) * s[k];
  return end > from ? std::sqrt(sum / static_cast<double>(end - from)) : 0.0;
}

// The stream: turn after turn with quiet between, the noise under all of it at the level of
// each turn's SNR against that turn's speech.
std::vector<int16_t> alternatingStream(const std::string& phrase, const std::vector<int16_t>& noise) {
  std::vector<int16_t> stream;
  const size_t gap = 16 * kGapMs;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (size_t v = 0; v < std::size(kVoices); ++v) {
      const size_t k = (turn * std::size(kVoices) + v) % std::size(kRates);
      const std::vector<int16_t> speech = say(phrase, kVoices[v], kRates[k]);
      const double gain = rms(speech) / std::max(rms(noise), 1.0) / std::pow(10.0, kSnrDb[k] / 20.0);
      const size_t begin = stream.size();
      stream.resize(begin + gap + speech.size() + gap, 0);
      std::copy(speech.begin(), speech.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin + gap));
      for (size_t i = begin; i < stream.size(); ++i) {
        const double x = stream[i] + gain * noise[i % noise.size()];
        stream[i] = static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
      }
    }
  }
  return stream;
}

// ---- the continuous-adaptation task ------------------------------------------------------

// The PCA fixture's EFT task as a continuous-adaptation task: recogniser "CA", CA data over its
// PCA model, search and names (a pool of 3 before clustering), and adaptation parameters for
// the model adaptation that follows a change (no net training: the CA users carry PCA models).
class CaTaskData {
 public:
  explicit CaTaskData(const std::string& path) : m_file(path) {
    const auto* stored = static_cast<const AdaptTaskDataTrig*>(m_file.require("adapt/taskDataTrig11"));
    data = *stored;
    data.recogTypeLength = sizeof m_type, data.recogType = m_type;
    m_params.minPoolSize = 3;
    m_params.maxNumUsers = 10;
    m_params.oldVsBad = 512;
    m_params.clusterThresholdCount = 1, m_params.clusterThresholds = &m_threshold;
    m_params.evalThresholdCount = 1, m_params.evalThresholds = &m_threshold;
    m_ca.nameLength = sizeof m_name, m_ca.name = m_name;
    m_ca.paramCount = 1, m_ca.params = &m_params;
    m_ca.pcaCount = 1, m_ca.pca = stored->pca;
    m_ca.searchCount = 1, m_ca.search = stored->searches;
    m_ca.namesCount = 1, m_ca.names = stored->names;
    for (uint16_t k = 0; k < stored->operatingPointCount; ++k) {
      const AdaptOperatingPoint& p = stored->operatingPoints[k];
      m_ids.push_back(p.id), m_paramA.push_back(p.paramA), m_words.push_back(p.word), m_third.push_back(p.third);
    }
    if (m_ids.empty()) m_ids = {1}, m_paramA = {0}, m_words = {0}, m_third = {0};
    m_ca.operatingPoint = static_cast<uint16_t>(m_ids[0]);
    m_ca.pointCount = static_cast<uint16_t>(m_ids.size());
    m_ca.pointIds = m_ids.data(), m_ca.pointParamA = m_paramA.data();
    m_ca.pointWords = m_words.data(), m_ca.pointThird = m_third.data();
    data.contAdaptCount = 1, data.contAdapt = &m_ca;
    // The search values up to s6, the speaker threshold the element writes "threshold" to: a
    // second delay like the first, no minimum SNR, a neutral threshold.
    m_search.assign(stored->searchParams, stored->searchParams + stored->searchParamCount);
    const int32_t delay = m_search.size() > 3 ? m_search[3] : 15;
    const int32_t tail[] = {delay, -100, 0};
    for (size_t k = m_search.size(); k < 7; ++k) m_search.push_back(k >= 4 ? tail[k - 4] : 0);
    data.searchParamCount = static_cast<uint32_t>(m_search.size()), data.searchParams = m_search.data();
    m_adapt.ignorePhones = m_ignore, m_adapt.ignorePhonesLength = sizeof m_ignore;
    m_adapt.noiseIndexCount = 1, m_adapt.noiseIndexes = &m_clean;
    m_adapt.useFeat = 1, m_adapt.durMinFactor = 512, m_adapt.durMaxFactor = 256, m_adapt.layers = 2;
    if (data.adaptParamCount == 0) data.adaptParamCount = 1, data.adaptParams = &m_adapt;
  }
  AdaptTaskDataTrig data{};

 private:
  tools::adapt::RecordFile m_file;
  char m_type[3] = "CA";
  char m_name[9] = "car/user";
  char m_ignore[1] = "";
  int32_t m_clean = -1;
  int16_t m_threshold = 600;  // 0.6 in Q10, as ca-replay clusters
  AdaptContAdaptParams m_params{};
  AdaptContAdapt m_ca{};
  AdaptParamsTrig m_adapt{};
  std::vector<int16_t> m_ids, m_paramA, m_words, m_third;
  std::vector<int32_t> m_search;
};

// ---- a probe element of the team model --------------------------------------------------

// "test-ca-probe" reads what the session interface does not hand out: setting its "reset"
// reads "ca.user-count" into g_userCount (-1 when the read fails).
struct Probe {
  static constexpr const char* kTypeName = "test-ca-probe";
};
constexpr int32_t kProbeReset = 329;
int32_t g_userCount = -1;

int probeSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  if (wwe::element::settingId(record) != kProbeReset || !wwe::element::hasValue(record)) return 0;
  g_userCount = -1;
  DataFlow* root = dfRoot(e);
  if (dfGetInt(root, "ca.user-count", &g_userCount) != 0) dfClearRC(root);
  return 0;
}

void registerProbe() {
  static const WweRC rc = wwe::element::registerType(
      {30, Probe::kTypeName, "continuous adaptation probe", "t1cap", wwe::element::createZeroed<Probe>,
       wwe::element::ignoreStates, [](DataFlow*) { return 0; },
       [](DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }, probeSetting},
      {{kProbeReset, nullptr}});
  ASSERT_EQ(rc, 0);
}

// ---- the team model ------------------------------------------------------------------------

std::string saved(DataFlow* bin) {
  wwe::testing::Owned<ByteStream> sink(wweStreamFromBuffer(1 << 16, 1 << 28));
  EXPECT_EQ(dfSave(bin, DF_SAVE_MODEL, sink), 0) << dfErrorDetail(bin);
  return wwe::testing::drainStream(sink);
}

// The spotting bin with its two history buffers and spotfilter-adapt between the decoder and the
// callback filter; the element finds the bin as "." and the buffers as ".frb" and ".arb". ".frb"
// keeps the context windows the speaker decision reads (the PCA model's features are built
// with the same context).
std::string teamModel(const AdaptTaskDataTrig& data, const std::string& stateFile) {
  const AdaptFeatureObC& features = *data.featureConfig;
  const FcontextDef& context = *features.context;
  const int32_t frame = 2 * static_cast<int32_t>(features.fbank->channels);
  const int32_t window = context.left + context.right + 1;
  Task team;
  const Graph graph = Graph()
                          .input("in")
                          .element("history-buffer", "arb")
                          .element("feature-fbank", "fex")
                          .element("window-sliding", "ctx")
                          .element("history-buffer", "frb")
                          .element("featfilter-context", "mod")
                          .element("acmodel-cdnn", "net")
                          .element("decoder-spotter", "search")
                          .element("spotfilter-adapt", "ca")
                          .element("spotfilter-callback", "cb")
                          .element(Probe::kTypeName, "probe")
                          .connect(0, 0, 1, 0)
                          .connect(1, 0, 2, 0)
                          .connect(2, 0, 3, 0)
                          .connect(3, 0, 4, 0)
                          .connect(4, 0, 5, 0)
                          .connect(5, 0, 6, 0)
                          .connect(6, 0, 7, 0)
                          .connect(7, 0, 8, 0)
                          .connect(8, 0, 9, 0)
                          .map("delay", "delay", {"search.delay"})
                          .map("score-offset", "score-offset", {"search.score-offset"})
                          .map("epq", "config-int32", {})
                          .map("epq-min-snr", "config-double", {})
                          .map("sv-threshold", "config-double", {})
                          .map("rate", "sample-rate", {})
                          .map("^spot", "callback", {"cb.callback"});
  EXPECT_EQ(wwe::testing::configure(team, graph), 0) << team.text();
  EXPECT_EQ(adapt_spot_testing::setCopy(team, "fex.config", "fbank/iconstant2", features.fbank), 0) << team.text();
  EXPECT_EQ(adapt_spot_testing::setCopy(team, "mod.config", "fcontext/def", &context), 0) << team.text();
  EXPECT_EQ(dfSetString(team, "cb.sample-rate-setting", ".rate"), 0) << team.text();
  const std::pair<const char*, int32_t> ints[] = {
      {"arb.buffer-size", 16000 * 30}, {"arb.element-size", 2},        {"arb.max-chunk", 1600},
      {"frb.buffer-size", 3000},       {"frb.element-size", frame * window},    {"frb.max-chunk", 10},
      {"fex.use-log-energy", 0},       {"ctx.context-before", context.left},
      {"ctx.context-after", context.right}, {"ctx.context-slide", 1}, {"ctx.element-size-in:0", frame},
      {"ctx.element-size-out:0", frame * window}, {"mod.scalar-size", 2}, {"search.use-state-mask", 0},
      {"cb.pass-through", 0},          {"delay", 300},                 {"epq", 0},
      // Each spot's adaptation ends before the next spot: the run pushes the stream much faster
      // than real time, and a spot that comes while an adaptation runs is only scored.
      {"rate", 16000},                 {"ca.threaded", 0},
      // Two people in the car. With room for more, this stream's ninth spot (en-us+m2, slow and
      // clean) starts a third cluster that the fifteenth merges back: three "new-user" events
      // for two users at the end.
      {"ca.max-users", 2}};
  for (const auto& [key, value] : ints) EXPECT_EQ(dfSetInt(team, key, value), 0) << key << " " << team.text();
  const std::pair<const char*, double> doubles[] = {{"search.rel-beam", 100.0}, {"score-offset", 0.0},
                                                    {"epq-min-snr", -100.0},    {"sv-threshold", 0.0},
                                                    {"ca.threshold", 0.5}};
  for (const auto& [key, value] : doubles) EXPECT_EQ(dfSetDouble(team, key, value), 0) << key << " " << team.text();
  // The task data last: the element loads the task's model into the bin (net, names, search).
  EXPECT_EQ(dfSetString(team, "ca.bin-name", "."), 0) << team.text();
  EXPECT_EQ(dfSetString(team, "ca.file-name", stateFile.c_str()), 0) << team.text();
  EXPECT_EQ(adapt_spot_testing::setCopy(team, "ca.config", "adapt/taskDataTrig11", &data), 0) << team.text();
  wwe::testing::header(team, "task-type", "phrasespot");
  return saved(team);
}

// ---- sessions ------------------------------------------------------------------------------

struct Heard {
  int spots = 0, adapted = 0, newUsers = 0;
  int usersAtFirstSpot = -1;
  std::vector<std::string> names;  // the phrase text of each spot
};

int userCount(WweSession s) {
  wweClearRC(s);  // a run leaves its end-of-input code
  if (wweSetInt(s, "probe.reset", 1) != WWE_RC_OK) {
    ADD_FAILURE() << wweErrorDetail(s);
    wweClearRC(s);
    return -1;
  }
  return g_userCount;
}

WweRC onSpot(WweSession s, const char*, void* data) {
  auto* heard = static_cast<Heard*>(data);
  if (heard->spots++ == 0) heard->usersAtFirstSpot = userCount(s);
  const char* text = nullptr;
  if (wweGetString(s, "cb.text", &text) != WWE_RC_OK) wweClearRC(s);
  heard->names.emplace_back(text != nullptr ? text : "?");
  return WWE_RC_OK;
}
WweRC onAdapted(WweSession, const char*, void* data) {
  ++static_cast<Heard*>(data)->adapted;
  return WWE_RC_OK;
}
WweRC onNewUser(WweSession, const char*, void* data) {
  ++static_cast<Heard*>(data)->newUsers;
  return WWE_RC_OK;
}

// A session over the model with the handlers bound; each feed is one run of a stream.
struct Session {
  explicit Session(const std::string& bytes) : model(bytes) {
    EXPECT_EQ(wweNew(&s, WWE_VERSION), WWE_RC_OK);
    EXPECT_EQ(wweLoad(s, wweStreamFromMemory(model.data(), model.size(), 0)), WWE_RC_OK) << text();
    EXPECT_EQ(wweSetHandler(s, "^spot", wweCallback(onSpot, nullptr, &heard)), WWE_RC_OK) << text();
    EXPECT_EQ(wweSetHandler(s, "ca.adapted", wweCallback(onAdapted, nullptr, &heard)), WWE_RC_OK) << text();
    EXPECT_EQ(wweSetHandler(s, "ca.new-user", wweCallback(onNewUser, nullptr, &heard)), WWE_RC_OK) << text();
  }
  ~Session() { wweRelease(s); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void feed(const std::vector<int16_t>& samples) {
    wweClearRC(s);
    input = bytesOf(samples);
    ASSERT_EQ(wweSetStream(s, "->in", wweStreamFromMemory(input.data(), input.size(), 0)), WWE_RC_OK) << text();
    ASSERT_EQ(wweRun(s), WWE_RC_END_OF_INPUT) << text();
  }
  std::string text() const { return wweErrorDetail(s); }

  WweSession s = nullptr;
  std::string model, input;
  Heard heard;
};

// The speaker decision per voice: the spots alternate between the voices, so spot k is voice
// k % 2 when every turn was spotted. Each voice's texts counted by name.
std::vector<std::map<std::string, int>> namesByVoice(const Heard& heard) {
  std::vector<std::map<std::string, int>> out(std::size(kVoices));
  if (heard.names.size() != std::size(kVoices) * kTurns) return out;
  for (size_t k = 0; k < heard.names.size(); ++k) ++out[k % out.size()][heard.names[k]];
  return out;
}

std::string describe(const std::vector<std::map<std::string, int>>& byVoice) {
  std::string text;
  for (size_t v = 0; v < byVoice.size(); ++v) {
    text += std::string(" ") + kVoices[v] + ":";
    for (const auto& [name, count] : byVoice[v]) text += " " + name + "=" + std::to_string(count);
  }
  return text;
}

TEST(SpotfilterAdaptSession, AlternatingVoicesBecomeTwoUsersKeptInTheStateFile) {
  wwe::element::testing::installLayer();
  ASSERT_EQ(wweAdaptElementsInstall(), 0);
  registerProbe();
  ASSERT_EQ(dfRegisterAll(), 0);
  const tools::adapt::Recording noise = tools::adapt::readRecording(fixtureDir + "/pink.wav");
  ASSERT_FALSE(noise.samples.empty());

  CaTaskData task(pcaDir + "/pca-task.rec");
  std::filesystem::create_directories(workDir);
  const std::string stateFile = workDir + "/ca-state.bin";
  std::filesystem::remove(stateFile);
  const std::string model = teamModel(task.data, stateFile);
  ASSERT_FALSE(HasFailure());

  const std::vector<int16_t> stream = alternatingStream(manifest.at("eft-phrase"), noise.samples);
  Heard first;
  {
    Session session(model);
    session.feed(stream);
    first = session.heard;
    const Heard& heard = first;
    // The spot texts in stream order (the voices take turns): the phrase until a user is
    // learnt, then the name of the user the speaker decision puts first.
    std::string names;
    for (const std::string& n : heard.names) names += " " + n;
    std::printf("first run: %d spots of %d turns, %d adapted, %d new users, user-count %d; spot texts:%s\n",
                heard.spots, 2 * kTurns, heard.adapted, heard.newUsers, userCount(session.s), names.c_str());
    EXPECT_EQ(heard.newUsers, 2);
    EXPECT_GE(heard.adapted, 2);
    EXPECT_EQ(userCount(session.s), 2);
  }

  struct stat st {};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0) << stateFile;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(stateFile + ".tmp"));

  // The same model and file: the users are back at run start, before any spot (a second of
  // silence spots nothing), and the first spot of the stream finds them.
  Session again(model);
  again.feed(std::vector<int16_t>(16000, 0));
  EXPECT_EQ(again.heard.spots, 0);
  EXPECT_EQ(userCount(again.s), 2);
  again.feed(stream);
  std::printf("second run: %d spots, users at the first spot %d, %d new users, user-count %d\n", again.heard.spots,
              again.heard.usersAtFirstSpot, again.heard.newUsers, userCount(again.s));
  ASSERT_GT(again.heard.spots, 0);
  EXPECT_EQ(again.heard.usersAtFirstSpot, 2);
  std::printf("speaker decisions, first run:%s\nspeaker decisions, second run:%s\n",
              describe(namesByVoice(first)).c_str(), describe(namesByVoice(again.heard)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4) pcaDir = argv[2], workDir = argv[3];
  if (!pcaDir.empty() && !std::filesystem::exists(pcaDir + "/pca-task.rec")) {
    std::printf("skipped: no PCA task in %s (the wakeword_adapt_pca_task fixture made none)\n", pcaDir.c_str());
    return 77;
  }
  return adapt_testing::runOverTaskData(argc, argv, &fixtureDir, &manifest);
}
