// spotfilter-adapt end to end in wake-word sessions: a team-built phrase-spotting model (audio
// history ".arb" -> filter bank -> feature history ".frb" -> context -> net -> decoder ->
// spotfilter-adapt "ca" -> callback filter) over the PCA fixture's task made a continuous-
// adaptation task, saved and loaded with wweLoad. Two held-out espeak-ng voices (then three: two
// formant voices, a man's and a woman's, and a man's from the Klatt synthesiser) take turns
// saying the phrase, all in the same style each turn (speed, SNR of the fixture's sox noise),
// in one stream through the session API. The session must hear "new-user" once per voice and
// end with a user per voice; the state file ("file-name") has mode 0600. A second session over
// the same model and file has the users back before its first spot and hears ten new takes of
// each voice (other speeds, other noise, 20 to 40 dB SNR): at least 90 % of each voice's takes
// must be decided to a user of its own, a different one for every voice. Throughout, the
// frames the element hands to the speaker decision must be, frame for frame, the PCA model's
// features of the audio it hands to adaptation, also after each adapted model was loaded into
// the running bin.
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
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptCaData.h"
#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/elements/tests/SpotBin.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/wwe_search.h"

namespace {

using wwe::element::testing::bytesOf;
using wwe::testing::Graph;
using wwe::testing::Task;

std::string fixtureDir, pcaDir, workDir;
std::map<std::string, std::string> manifest;

// Held-out voices (neither the keyword net nor the PCA model heard them); a fixture may name its
// own ("two-voices", "three-voices").
const std::vector<std::string> kTwoVoices = {"en-us+m2", "en-us+f3"};
const std::vector<std::string> kThreeVoices = {"en-us+m2", "en-us+f3", "en-us+klatt"};

std::vector<std::string> voicesOf(const std::string& key, const std::vector<std::string>& otherwise) {
  const auto found = manifest.find(key);
  if (found == manifest.end()) return otherwise;
  std::vector<std::string> out;
  std::istringstream words(found->second);
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

// How a turn is said: words a minute, pitch, SNR of the noise under it.
struct Style {
  int rate, pitch;
  double snrDb;
};
// The turns adaptation learns from, and new takes for the decisions (20 dB and above).
const Style kLearn[] = {{150, 50, 30}, {175, 50, 25}, {200, 50, 35}, {165, 50, 20}};
const Style kHeldOut[] = {{160, 50, 20}, {185, 50, 25}, {140, 50, 30}, {195, 50, 40}, {170, 50, 20}};
constexpr int kHeldOutTurns = 10;
constexpr int kGapMs = 700;

// The phrase said by `voice` in `style`, 16 kHz. A take is the same every time it is said (each
// synthesis starts from the same state), so the streams, which repeat styles turn after turn and
// voices across the tests, synthesise each take once.
// A fixture's own take of the voice in that style (takes/<voice>-<rate>-<pitch>.wav, said by
// another synthesizer) is read instead.
std::vector<int16_t> say(const std::string& text, const std::string& voice, const Style& style) {
  static std::map<std::tuple<std::string, std::string, int, int>, std::vector<int16_t>> said;
  const auto key = std::make_tuple(text, voice, style.rate, style.pitch);
  if (const auto found = said.find(key); found != said.end()) return found->second;
  const std::string take =
      fixtureDir + "/takes/" + voice + "-" + std::to_string(style.rate) + "-" + std::to_string(style.pitch) + ".wav";
  if (std::filesystem::exists(take)) return said.emplace(key, tools::adapt::readRecording(take).samples).first->second;
  tools::speech::Speech raw, speech;
  std::string error;
  tools::speech::Voice v;
  v.name = voice, v.rate = style.rate, v.pitch = style.pitch;
  if (!tools::speech::speak(text, v, &raw, &error) || !tools::speech::resample(raw, 16000, &speech, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return said.emplace(key, std::move(speech.samples)).first->second;
}

double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The stream: the voices in turn, `turns` times, quiet between, the noise (read from
// `noiseFrom` on) under all of it at the level of each turn's SNR against that turn's speech.
// Every voice says turn t in style t % styles: the voices differ only in who speaks.
template <size_t N>
std::vector<int16_t> alternatingStream(const std::string& phrase, const std::vector<std::string>& voices,
                                       const Style (&styles)[N], int turns, const std::vector<int16_t>& noise,
                                       size_t noiseFrom) {
  std::vector<int16_t> stream;
  const size_t gap = 16 * kGapMs;
  for (int turn = 0; turn < turns; ++turn) {
    for (size_t v = 0; v < voices.size(); ++v) {
      const Style& style = styles[turn % N];
      const std::vector<int16_t> speech = say(phrase, voices[v], style);
      const double gain = rms(speech) / std::max(rms(noise), 1.0) / std::pow(10.0, style.snrDb / 20.0);
      const size_t begin = stream.size();
      stream.resize(begin + gap + speech.size() + gap, 0);
      std::copy(speech.begin(), speech.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin + gap));
      for (size_t i = begin; i < stream.size(); ++i) {
        const double x = stream[i] + gain * noise[(noiseFrom + i) % noise.size()];
        stream[i] = static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
      }
    }
  }
  return stream;
}

// ---- the continuous-adaptation task ------------------------------------------------------

// The PCA fixture's EFT task as a continuous-adaptation task: recogniser "CA", the CA data
// wwe-adapt ca-replay makes over its PCA model, search and names (a pool of 3 before
// clustering at the session's threshold), and adaptation parameters for the model adaptation
// that follows a change (no net training: the CA users carry PCA models).
class CaTaskData {
 public:
  CaTaskData(const std::string& path, double clustering)
      : m_file(path), m_stored(static_cast<const AdaptTaskDataTrig*>(m_file.require("adapt/taskDataTrig11"))),
        m_ca(*m_stored, tools::adapt::CaDataOptions{3, 0, clustering, clustering}, path) {
    data = *m_stored;
    data.recogTypeLength = sizeof m_type, data.recogType = m_type;
    data.contAdaptCount = 1, data.contAdapt = m_ca.data();
    // A user stops learning at six recordings: the new takes of the second session are then
    // decided against the users learnt, as ca-replay decides its held-out phrases.
    m_ca.data()->params[0].stopClusterAtN = 6;
    // As many people as users: a speaker is decided among the users, none is one to learn.
    m_ca.data()->params[0].mode = ADAPT_CA_MODE_KNOWN_ONLY;
    // The search values up to s6, the speaker threshold the element writes "threshold" to: a
    // second delay like the first, no minimum SNR, a neutral threshold.
    m_search.assign(m_stored->searchParams, m_stored->searchParams + m_stored->searchParamCount);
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
  const AdaptTaskDataTrig* m_stored;
  tools::adapt::CaDataParts m_ca;
  char m_type[3] = "CA";
  char m_ignore[1] = "";
  int32_t m_clean = -1;
  AdaptParamsTrig m_adapt{};
  std::vector<int32_t> m_search;
};

// ---- the decision's frames against the adapted audio's ------------------------------------

// The library's calls, watched: each spot's decision frames are kept until the same spot's
// adaptation, whose audio the PCA model's feature object (of a task of its own) turns into
// frames; from the first phone on they must be the decision's frames, value for value.
struct FrameCheck {
  AdaptObject* adapt = nullptr;
  AdaptFeatureOb* features = nullptr;
  std::vector<std::vector<int16_t>> rows;  // the last decision's frames
  int spots = 0, compared = 0, differing = 0;

  void open(const AdaptTaskDataTrig& data) {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    AdaptTaskDataTrig copy = data;
    AdaptTaskData pair{ADAPT_TASK_TRIG, &copy};
    ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "check", &pair), 0);
    int32_t index = -1;
    ASSERT_EQ(adaptTaskFind(adapt, "check", &index, nullptr), 0);
    features = adapt->tasks[index].task->contAdapt->pca->featureObs;
    ASSERT_NE(features, nullptr);
  }
  ~FrameCheck() {
    if (adapt != nullptr) Adapt_destroy(adapt);
  }
  void compare(const ResultSeglist* alignment, const CntrWave* wave) {
    if (rows.empty() || alignment == nullptr || alignment->count == 0 || wave == nullptr) return;
    int16_t** frames = nullptr;
    int count = 0, dim = 0;
    ++spots;
    if (adaptSpeech_getFeats(adapt, features, 0, wave->samples, static_cast<int>(wave->sampleCount), &frames, &count,
                             &dim, nullptr, 1) != 0) {
      ++differing;
      return;
    }
    const size_t first = alignment->begins[0];
    for (size_t k = 0; k < rows.size(); ++k) {
      ++compared;
      if (first + k >= static_cast<size_t>(count) || rows[k].size() != static_cast<size_t>(dim) ||
          !std::equal(rows[k].begin(), rows[k].end(), frames[first + k]))
        ++differing;
    }
    memFree(frames);
    rows.clear();
  }
};
FrameCheck* g_check = nullptr;

SpotfilterAdaptCalls watchedCalls() {
  SpotfilterAdaptCalls calls = *spotfilterAdaptLibraryCalls();
  calls.decide = [](int32_t snr, int32_t nnsv0, uint32_t frames, uint32_t dimension, const int16_t* const* rows,
                    const DataFlowDecoderResult* result, const AdaptContAdaptDecide* decide, int32_t threshold,
                    int32_t* count, int32_t** scores, char*** names, int32_t* decision) {
    g_check->rows.clear();
    for (uint32_t k = 0; k < frames; ++k) g_check->rows.emplace_back(rows[k], rows[k] + dimension);
    return spotfilterAdaptLibraryCalls()->decide(snr, nnsv0, frames, dimension, rows, result, decide, threshold,
                                                 count, scores, names, decision);
  };
  calls.accumulate = [](AdaptObject* adapt, const char* task, const char* user, int32_t id, int32_t snr,
                        int32_t nnsv0, const ResultSeglist* alignment, const CntrWave* wave, int32_t* status,
                        int32_t* cluster, int32_t* changed) {
    g_check->compare(alignment, wave);
    return spotfilterAdaptLibraryCalls()->accumulate(adapt, task, user, id, snr, nnsv0, alignment, wave, status,
                                                     cluster, changed);
  };
  return calls;
}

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
// keeps the filter-bank frames themselves, the PCA model's features, ahead of the context.
std::string teamModel(const AdaptTaskDataTrig& data, const std::string& stateFile, int32_t users) {
  const AdaptFeatureObC& features = *data.featureConfig;
  const FcontextDef& context = *features.context;
  const int32_t frame = 2 * static_cast<int32_t>(features.fbank->channels);
  const int32_t window = context.left + context.right + 1;
  Task team;
  const Graph graph = Graph()
                          .input("in")
                          .element("history-buffer", "arb")
                          .element("feature-fbank", "fex")
                          .element("history-buffer", "frb")
                          .element("window-sliding", "ctx")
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
      {"frb.buffer-size", 3000},       {"frb.element-size", frame},    {"frb.max-chunk", 10},
      {"fex.use-log-energy", 0},       {"ctx.context-before", context.left},
      {"ctx.context-after", context.right}, {"ctx.context-slide", 1}, {"ctx.element-size-in:0", frame},
      {"ctx.element-size-out:0", frame * window}, {"mod.scalar-size", 2}, {"search.use-state-mask", 0},
      {"cb.pass-through", 0},          {"delay", 300},                 {"epq", 0},
      // Each spot's adaptation ends before the next spot: the run pushes the stream much faster
      // than real time, and a spot that comes while an adaptation runs is only scored.
      {"rate", 16000},                 {"ca.threaded", 0},
      // As many users as people in the car.
      {"ca.max-users", users}};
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
  // Each spot's "cb.end-sample" and the adaptations (model reloads) done before it.
  std::vector<double> endSamples;
  std::vector<int> adaptedBefore;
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
  double end = -1;
  if (wweGetDouble(s, "cb.end-sample", &end) != WWE_RC_OK) wweClearRC(s);
  heard->endSamples.push_back(end);
  heard->adaptedBefore.push_back(heard->adapted);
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

  // One run of `samples`. The spots' end samples count on from the session's earlier runs
  // (`fed` samples): they rise from spot to spot and stay within the samples fed, also across
  // the adapted models loaded into the running bin.
  void feed(const std::vector<int16_t>& samples) {
    wweClearRC(s);
    input = bytesOf(samples);
    const size_t firstSpot = heard.endSamples.size();
    ASSERT_EQ(wweSetStream(s, "->in", wweStreamFromMemory(input.data(), input.size(), 0)), WWE_RC_OK) << text();
    ASSERT_EQ(wweRun(s), WWE_RC_END_OF_INPUT) << text();
    fed += samples.size();
    for (size_t k = firstSpot; k < heard.endSamples.size(); ++k) {
      const double end = heard.endSamples[k];
      EXPECT_LE(end, static_cast<double>(fed)) << "spot " << k;
      if (k > 0) {
        EXPECT_GT(end, heard.endSamples[k - 1]) << "spot " << k << " after " << heard.adaptedBefore[k]
                                               << " adaptations (" << heard.adaptedBefore[k - 1] << " before spot "
                                               << k - 1 << ")";
      }
      if (k > 0 && heard.adaptedBefore[k] > heard.adaptedBefore[k - 1]) ++spotsAfterReload;
    }
  }
  std::string text() const { return wweErrorDetail(s); }

  WweSession s = nullptr;
  std::string model, input;
  Heard heard;
  size_t fed = 0;
  int spotsAfterReload = 0;  // spots with an adapted model loaded since the one before
};

std::string endSampleText(const Heard& heard) {
  std::string text;
  for (size_t k = 0; k < heard.endSamples.size(); ++k)
    text += " " + std::to_string(static_cast<long long>(heard.endSamples[k])) + " (" +
            std::to_string(heard.adaptedBefore[k]) + ")";
  return text;
}

// Each voice's spot texts counted by name (the voices take turns, so spot k is voice
// k % voices when every turn was spotted; nothing when some were not).
std::vector<std::map<std::string, int>> namesByVoice(const Heard& heard, size_t voices, int turns) {
  std::vector<std::map<std::string, int>> out(voices);
  if (heard.names.size() != voices * static_cast<size_t>(turns)) return out;
  for (size_t k = 0; k < heard.names.size(); ++k) ++out[k % voices][heard.names[k]];
  return out;
}

std::string describe(const std::vector<std::string>& voices, const std::vector<std::map<std::string, int>>& byVoice) {
  std::string text;
  for (size_t v = 0; v < byVoice.size(); ++v) {
    text += " " + voices[v] + ":";
    for (const auto& [name, count] : byVoice[v]) text += " " + name + "=" + std::to_string(count);
  }
  return text;
}

// The voices learnt in one session and kept in its state file; a second session over the file
// decides new takes of each voice.
// How a session learns: the clustering threshold of its CA data, the turns each voice speaks.
// Two voices cluster at 0.7 in eight turns. Three need 0.9 and ten turns: at 0.7 two of them
// are one user, and below 0.9 or in fewer turns a voice's takes split between users on some
// PCA models (the fixture's model varies with the dither in its resampled speech).
struct Learning {
  double clustering;
  int turns;
};
constexpr Learning kTwoVoiceLearning{0.7, 8}, kThreeVoiceLearning{0.9, 10};

void learnAndDecide(const std::vector<std::string>& voices, const std::string& name, const Learning& learning) {
  wwe::element::testing::installLayer();
  ASSERT_EQ(wweAdaptElementsInstall(), 0);
  registerProbe();
  ASSERT_EQ(dfRegisterAll(), 0);
  const tools::adapt::Recording noise = tools::adapt::readRecording(fixtureDir + "/pink.wav");
  ASSERT_FALSE(noise.samples.empty());

  CaTaskData task(pcaDir + "/pca-task.rec", learning.clustering);
  FrameCheck check;
  check.open(task.data);
  ASSERT_FALSE(::testing::Test::HasFailure());
  g_check = &check;
  static SpotfilterAdaptCalls watched;
  watched = watchedCalls();
  spotfilterAdaptSetCalls(&watched);
  struct Restore {
    ~Restore() {
      spotfilterAdaptSetCalls(nullptr);
      g_check = nullptr;
    }
  } restore;

  std::filesystem::create_directories(workDir);
  const std::string stateFile = workDir + "/" + name + "-state.bin";
  std::filesystem::remove(stateFile);
  const std::string model = teamModel(task.data, stateFile, static_cast<int32_t>(voices.size()));
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string phrase = manifest.at("eft-phrase");
  const size_t turns = voices.size() * static_cast<size_t>(learning.turns);
  {
    Session session(model);
    session.feed(alternatingStream(phrase, voices, kLearn, learning.turns, noise.samples, 0));
    const Heard& heard = session.heard;
    // The spot texts in stream order: the phrase until a user is learnt, then the name of the
    // user the speaker decision puts first.
    std::string names;
    for (const std::string& n : heard.names) names += " " + n;
    std::printf("%s, learning: %d spots of %zu turns, %d adapted, %d new users, user-count %d; spot texts:%s\n",
                name.c_str(), heard.spots, turns, heard.adapted, heard.newUsers, userCount(session.s), names.c_str());
    std::printf("%s, learning: end samples (adaptations before):%s\n", name.c_str(), endSampleText(heard).c_str());
    EXPECT_EQ(heard.newUsers, static_cast<int>(voices.size()));
    EXPECT_GE(heard.adapted, static_cast<int>(voices.size()));
    EXPECT_GT(session.spotsAfterReload, 0) << "no spot's end sample was read after an adapted model was loaded";
    EXPECT_EQ(userCount(session.s), static_cast<int>(voices.size()));
  }

  struct stat st {};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0) << stateFile;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(stateFile + ".tmp"));

  // The same model and file: the users are back at run start, before any spot (a second of
  // silence spots nothing); then new takes of every voice over other noise.
  Session again(model);
  again.feed(std::vector<int16_t>(16000, 0));
  EXPECT_EQ(again.heard.spots, 0);
  EXPECT_EQ(userCount(again.s), static_cast<int>(voices.size()));
  again.feed(alternatingStream(phrase, voices, kHeldOut, kHeldOutTurns, noise.samples, noise.samples.size() / 2));
  const std::vector<std::map<std::string, int>> byVoice = namesByVoice(again.heard, voices.size(), kHeldOutTurns);
  std::printf("%s, new takes: end samples (adaptations before):%s\n", name.c_str(), endSampleText(again.heard).c_str());
  std::printf("%s, new takes: %d spots, users at the first spot %d, %d new users, user-count %d; decisions:%s\n",
              name.c_str(), again.heard.spots, again.heard.usersAtFirstSpot, again.heard.newUsers,
              userCount(again.s), describe(voices, byVoice).c_str());
  ASSERT_EQ(again.heard.spots, static_cast<int>(voices.size()) * kHeldOutTurns);
  EXPECT_EQ(again.heard.usersAtFirstSpot, static_cast<int>(voices.size()));
  // Each voice's user is the one most of its takes went to: a learnt user (not the phrase, which
  // a spot keeps when nobody is decided), a different one for every voice, and at least 90 % of
  // the voice's takes; the shares by SNR are printed.
  std::vector<std::string> userOf;
  for (size_t v = 0; v < voices.size(); ++v) {
    std::string best;
    int most = 0;
    for (const auto& [user, count] : byVoice[v])
      if (count > most && user != phrase) best = user, most = count;
    std::printf("%s, %s: %d of %d new takes to %s\n", name.c_str(), voices[v].c_str(), most, kHeldOutTurns,
                best.c_str());
    EXPECT_GE(most * 10, 9 * kHeldOutTurns) << voices[v];
    EXPECT_EQ(std::count(userOf.begin(), userOf.end(), best), 0) << voices[v] << " shares " << best;
    userOf.push_back(best);
  }
  std::map<double, std::pair<int, int>> bySnr;  // takes to the voice's user, takes
  for (size_t k = 0; k < again.heard.names.size(); ++k) {
    auto& [own, takes] = bySnr[kHeldOut[(k / voices.size()) % std::size(kHeldOut)].snrDb];
    own += again.heard.names[k] == userOf[k % voices.size()] ? 1 : 0;
    ++takes;
  }
  for (const auto& [snr, counts] : bySnr)
    std::printf("%s, %.0f dB: %d of %d new takes to their voice's user\n", name.c_str(), snr, counts.first,
                counts.second);
  std::printf("%s: %d spots' decision frames compared with the adapted audio's, %d of %d frames differ\n",
              name.c_str(), check.spots, check.differing, check.compared);
  EXPECT_GT(check.spots, 0);
  EXPECT_EQ(check.differing, 0);
}

TEST(SpotfilterAdaptSession, TwoVoicesBecomeTwoUsersKeptInTheStateFile) {
  learnAndDecide(voicesOf("two-voices", kTwoVoices), "two", kTwoVoiceLearning);
}

TEST(SpotfilterAdaptSession, ThreeVoicesBecomeThreeUsers) {
  learnAndDecide(voicesOf("three-voices", kThreeVoices), "three", kThreeVoiceLearning);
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
