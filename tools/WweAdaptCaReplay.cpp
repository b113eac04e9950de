// wwe-adapt ca-replay: spots of a fixed phrase replayed into continuous adaptation, as a spotter
// would feed them, then the users it learnt and, for held-out recordings, the speaker decision.
//
//   wwe-adapt ca-replay --task TASK.rec --spots SPOTS.txt [--held-out HELD.txt] [--min-pool 3]
//                       [--cluster-threshold 0.6] [--eval-threshold 0.6] [--max-data 0] [-v]
//
// TASK.rec holds TRIG task data with a PCA model (taskgen --pca); its continuous-adaptation data
// is made here when it has none: the PCA model, the task's search, names and operating points,
// and the thresholds given. SPOTS.txt and HELD.txt: "<wav> <labels>" a line, the labels as
// wwe-speak prints them ("rate <Hz>", then "<phoneme> <start ms> <end ms>", times relative to the
// WAV, which is at the task's rate). Output:
//   spot <n> <wav> status <s> cluster <c> changed <0|1>
//   user <name> <recording ID> ...          (recording IDs are spot numbers)
//   decide <wav> decision <d> <name>=<score> ...   (best first; "" is a speaker to learn)

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptCaData.h"
#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/AdaptSubcommand.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace wwe_adapt_ca_replay {
namespace {

constexpr char kTask[] = "ca";
constexpr int32_t kGoodSnrQ10 = 100 * 1024;  // replayed spots pass the quality gate
constexpr int32_t kGoodNnsv0Q10 = 1024;

struct Options {
  std::string task, spots, heldOut;
  tools::adapt::CaDataOptions ca;
  // Which of the continuous-adaptation options were given: on a task that stores its own
  // continuous-adaptation data only these replace the stored values.
  bool minPoolGiven = false, maxDataGiven = false, clusterGiven = false, evalGiven = false;
  bool verbose = false;
};

// One spot: the recording and its phone level as the spotter gives it (frames of the WAV).
struct Spot {
  std::string wav;
  tools::adapt::Recording recording;
  std::vector<std::string> phonemes;
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  std::vector<const char*> labels;
  ResultSeglist level{};
};

void readSpot(const std::string& wav, const std::string& labelsPath, double periodMs, Spot* spot) {
  spot->wav = wav;
  spot->recording = tools::adapt::readRecording(wav);
  std::ifstream in(labelsPath);
  if (!in) throw std::runtime_error(labelsPath + ": cannot read");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    double start = 0, end = 0;
    if (!(fields >> name) || name == "rate") continue;
    if (!(fields >> start >> end) || start < 0 || end < start)
      throw std::runtime_error(labelsPath + ": malformed label \"" + line + "\"");
    const long begin = std::lround(start / periodMs), last = std::max(begin, std::lround(end / periodMs) - 1);
    if (last > 65535) throw std::runtime_error(labelsPath + ": label past the frame range");
    spot->phonemes.push_back(name);
    spot->begins.push_back(static_cast<uint16_t>(begin));
    spot->ends.push_back(static_cast<uint16_t>(last));
  }
  if (spot->phonemes.empty()) throw std::runtime_error(labelsPath + ": no labels");
  spot->ids.assign(spot->phonemes.size(), 0);
  spot->scores.assign(spot->phonemes.size(), 0);
  for (const auto& p : spot->phonemes) spot->labels.push_back(p.c_str());
  spot->level.count = static_cast<uint32_t>(spot->phonemes.size());
  spot->level.begins = spot->begins.data(), spot->level.ends = spot->ends.data(), spot->level.ids = spot->ids.data();
  spot->level.segmentScores = spot->scores.data(), spot->level.labels = spot->labels.data();
  spot->level.ownsLabels = 2;
}

std::vector<Spot> readList(const std::string& path, double periodMs) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot read");
  std::vector<Spot> spots;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string wav, labels;
    if (!(fields >> wav >> labels)) continue;
    spots.emplace_back();
    readSpot(wav, labels, periodMs, &spots.back());
  }
  return spots;
}

std::string failure(const AdaptObject* adapt, const char* what) {
  return std::string(what) + ": " + (adapt->lastError != nullptr ? adapt->lastError : "failed");
}

// The task as a continuous-adaptation task: the stored data with recogniser type "CA" and,
// unless it has its own, continuous-adaptation data over its PCA model.
class CaTask {
 public:
  CaTask(const Options& o, AdaptObject* adapt) : m_file(o.task) {
    auto* stored = static_cast<AdaptTaskDataTrig*>(m_file.require("adapt/taskDataTrig11"));
    AdaptTaskDataTrig data = *stored;
    data.recogTypeLength = sizeof m_caType, data.recogType = m_caType;
    if (data.contAdaptCount == 0) {
      m_parts = std::make_unique<tools::adapt::CaDataParts>(*stored, o.ca, o.task);
      data.contAdaptCount = 1, data.contAdapt = m_parts->data();
    } else {
      data.contAdapt = withOptions(*stored->contAdapt, o);
    }
    AdaptTaskData pair{ADAPT_TASK_TRIG, &data};
    if (Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, kTask, &pair) != 0) throw std::runtime_error(failure(adapt, "task"));
    int32_t index = -1;
    adaptTaskFind(adapt, kTask, &index, nullptr);
    task = adapt->tasks[index].task;
  }
  AdaptTask* task = nullptr;

 private:
  // The stored continuous-adaptation data with the options given in place of its own values.
  AdaptContAdapt* withOptions(const AdaptContAdapt& stored, const Options& o) {
    if (stored.paramCount == 0 || stored.params == nullptr)
      throw std::runtime_error(o.task + ": its continuous-adaptation data hold no parameters");
    m_ca = stored, m_params = stored.params[0];
    m_ca.paramCount = 1, m_ca.params = &m_params;
    if (o.minPoolGiven) m_params.minPoolSize = static_cast<uint16_t>(o.ca.minPool);
    if (o.maxDataGiven) m_params.maxDataInCluster = o.ca.maxData;
    if (o.clusterGiven) {
      m_cluster = {tools::adapt::q10(o.ca.clusterThreshold)};
      m_params.clusterThresholdCount = 1, m_params.clusterThresholds = m_cluster.data();
    }
    if (o.evalGiven) {
      m_eval = {tools::adapt::q10(o.ca.evalThreshold)};
      m_params.evalThresholdCount = 1, m_params.evalThresholds = m_eval.data();
    }
    return &m_ca;
  }

  tools::adapt::RecordFile m_file;
  AdaptContAdapt m_ca{};
  AdaptContAdaptParams m_params{};
  std::vector<int16_t> m_cluster, m_eval;
  char m_caType[3] = "CA";
  std::unique_ptr<tools::adapt::CaDataParts> m_parts;
};

void replay(AdaptObject* adapt, std::vector<Spot>& spots) {
  for (size_t n = 0; n < spots.size(); ++n) {
    Spot& s = spots[n];
    float rate = static_cast<float>(s.recording.rate);
    CntrWave wave{static_cast<uint32_t>(s.recording.samples.size()), s.recording.samples.data(), 1, &rate};
    int32_t status = 0, cluster = 0, changed = 0;
    if (Adapt_contAdaptPostSpotAccumulate(adapt, kTask, nullptr, static_cast<int32_t>(n), kGoodSnrQ10, kGoodNnsv0Q10,
                                          &s.level, &wave, &status, &cluster, &changed) != 0)
      throw std::runtime_error(failure(adapt, s.wav.c_str()));
    std::printf("spot %zu %s status %d cluster %d changed %d\n", n, s.wav.c_str(), status, cluster, changed);
  }
}

void printUsers(AdaptObject* adapt) {
  char* name = nullptr;
  uint32_t count = 0;
  AdaptCaUserInfo* users = nullptr;
  if (Adapt_infoContAdapt(adapt, kTask, &name, &count, &users) != 0) throw std::runtime_error(failure(adapt, "users"));
  for (uint32_t u = 0; u < count; ++u) {
    std::printf("user %s", users[u].name);
    for (uint32_t r = 0; r < users[u].recordingCount; ++r) std::printf(" %d", users[u].recordingIds[r]);
    std::printf("\n");
  }
  Adapt_infoContAdaptFree(name, count, users);
}

// Each held-out recording scored with the decide object over the PCA model's features.
void decide(AdaptObject* adapt, AdaptTask* task, std::vector<Spot>& heldOut) {
  AdaptContAdaptDecide* object = nullptr;
  if (caDecideCreate(adapt, task, &object) != 0) throw std::runtime_error(failure(adapt, "decide object"));
  AdaptFeatureOb* features = task->contAdapt->pca->featureObs;
  for (Spot& s : heldOut) {
    int16_t** rows = nullptr;
    int frames = 0, dim = 0;
    if (adaptSpeech_getFeats(adapt, features, 0, s.recording.samples.data(),
                             static_cast<int>(s.recording.samples.size()), &rows, &frames, &dim, nullptr, 1) != 0)
      throw std::runtime_error(failure(adapt, s.wav.c_str()));
    const uint32_t first = std::min<uint32_t>(s.begins[0], static_cast<uint32_t>(frames));
    DataFlowDecoderResult result{};
    result.phone = &s.level;
    uint16_t count = 0;
    int32_t* scores = nullptr;
    char** names = nullptr;
    int32_t decision = 0;
    const int rc = Adapt_contAdaptPostSpotDecide(kGoodSnrQ10, kGoodNnsv0Q10, static_cast<uint32_t>(frames) - first,
                                                 static_cast<uint32_t>(dim), rows + first, &result, object, 512, &count,
                                                 &scores, &names, &decision);
    memFree(rows);
    if (rc != 0) throw std::runtime_error(s.wav + ": the decision failed");
    std::printf("decide %s decision %d", s.wav.c_str(), decision);
    for (uint16_t k = 0; k < count; ++k) std::printf(" %s=%d", names[k], scores[k]);
    std::printf("\n");
    Adapt_contAdaptDecideFree(count, scores, names);
  }
  adaptContAdaptDecideFree(object);
}

int caReplay(const Options& o) {
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = o.verbose ? 3 : 0;
  try {
    CaTask ca(o, adapt);
    const AdaptFeatureOb* features = ca.task->recogs[0].features;
    const double periodMs = features != nullptr && features->framePeriodQ9 > 0 ? features->framePeriodQ9 / 512.0 : 10;
    std::vector<Spot> spots = readList(o.spots, periodMs);
    replay(adapt, spots);
    printUsers(adapt);
    if (!o.heldOut.empty()) {
      std::vector<Spot> heldOut = readList(o.heldOut, periodMs);
      decide(adapt, ca.task, heldOut);
    }
  } catch (...) {
    Adapt_destroy(adapt);
    throw;
  }
  Adapt_destroy(adapt);
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_ca_replay

int runCaReplay(int argc, char** argv) {
  wwe_adapt_ca_replay::Options o;
  CLI::App app{"Replay spots into continuous adaptation; print the users learnt and held-out decisions", "ca-replay"};
  app.add_option("--task", o.task, "TRIG task data with a PCA model")->required()->check(CLI::ExistingFile);
  app.add_option("--spots", o.spots, "spots: \"<wav> <labels>\" a line")->required()->check(CLI::ExistingFile);
  app.add_option("--held-out", o.heldOut, "held-out recordings to decide")->check(CLI::ExistingFile);
  // On a task with its own continuous-adaptation data these replace its stored values.
  CLI::Option* minPool =
      app.add_option("--min-pool", o.ca.minPool, "pooled spots before clustering")->check(CLI::Range(0, 65535));
  CLI::Option* maxData =
      app.add_option("--max-data", o.ca.maxData, "recordings kept per user (0: all)")->check(CLI::Range(0, 65535));
  CLI::Option* cluster = app.add_option("--cluster-threshold", o.ca.clusterThreshold, "clustering score (0-1)")
                             ->check(CLI::Range(0.0, 1.0));
  CLI::Option* eval =
      app.add_option("--eval-threshold", o.ca.evalThreshold, "decision score (0-1)")->check(CLI::Range(0.0, 1.0));
  app.add_flag("-v,--verbose", o.verbose, "the library's traces");
  return tools::adapt::runSubcommand(app, argc, argv, "ca-replay", [&] {
    o.minPoolGiven = minPool->count() > 0, o.maxDataGiven = maxData->count() > 0;
    o.clusterGiven = cluster->count() > 0, o.evalGiven = eval->count() > 0;
    return wwe_adapt_ca_replay::caReplay(o);
  });
}
