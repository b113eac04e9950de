// Continuous adaptation's cost, on one thread, over a PCA model of 8 phonemes x 24 filter-bank
// channels projected onto 12 components (the shape the adaptation tests use):
// - the speaker decision of one spot (Adapt_contAdaptPostSpotDecide: the spot's PCA vector and
//   every user's net) for 1, 5 and 10 users, p50 and p99 over the iterations; beside it, in the
//   same run, one 10 ms block through the whole spotting graph (feature-fbank -> window-sliding
//   -> featfilter-context -> acmodel-cdnn 441-65-65-400 int8 -> decoder-spotter on a 100-state
//   chain -> spotfilter-callback, fed a block per read), and the keyword net plus search step
//   alone.
// - the adaptation work of one spot (Adapt_contAdaptPostSpotAccumulate: its PCA record with
//   noisy copies and a trained net, then the pairing against every pooled recording) with 10,
//   50 and 100 recordings pooled: wall and CPU time per spot and the peak RSS; beside it, the
//   pairing's net evaluations alone, here and as a numpy loop in /usr/bin/python3
//   (contadapt_pairing_numpy.py, the pooled nets' shapes passed to it).
// - pipeline reloads per adaptation: spotfilter-adapt over spots that each adapt, its
//   pipeline loads counted against its "adapted" events, inline and threaded.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/WakewordBenchSupport.h"
#include "bench/WakewordSpottingFrontEnd.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/tests/CaTaskTesting.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/search/testing/search_bench.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr int kChannels = 24;
constexpr uint32_t kPhonemes = 8;
constexpr uint32_t kF = 12;
constexpr int kRate = 16000;

using wwe::adapt::testing::featVec;
using wwe::adapt::testing::heapArray;

// `count` vectors of `dimension` values in a fixed pattern.
std::vector<AdaptPcaFeatVec> patterned(uint32_t count, uint32_t dimension, int seed) {
  std::vector<AdaptPcaFeatVec> list;
  for (uint32_t k = 0; k < count; ++k) {
    std::vector<int16_t> v(dimension);
    for (uint32_t i = 0; i < dimension; ++i) v[i] = static_cast<int16_t>(((k + 1) * 7919 * (i + seed)) % 801 - 400);
    list.push_back(featVec(v));
  }
  return list;
}

// A phrase of eight tones, 60 ms each after 200 ms of lead-in, whose pitch follows `speaker`.
struct Phrase {
  std::vector<int16_t> samples;
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  std::vector<const char*> labels;
  ResultSeglist level{};
  explicit Phrase(int speaker) : samples(kRate) {
    static const char* kNames[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t p = std::min<size_t>(i / 960, kPhonemes - 1);
      samples[i] = static_cast<int16_t>(3000 * std::sin(i * (0.05 + 0.02 * p) * (1 + 0.07 * speaker)) +
                                        (static_cast<int>((i * 2654435761u) >> 20) % 200 - 100));
    }
    for (uint32_t p = 0; p < kPhonemes; ++p) {
      begins.push_back(static_cast<uint16_t>(20 + 6 * p)), ends.push_back(static_cast<uint16_t>(25 + 6 * p));
      ids.push_back(static_cast<uint16_t>(p)), scores.push_back(0), labels.push_back(kNames[p]);
    }
    level.count = kPhonemes, level.begins = begins.data(), level.ends = ends.data(), level.ids = ids.data();
    level.segmentScores = scores.data(), level.labels = labels.data(), level.ownsLabels = 2;
  }
};

// A CA task "ca" over the synthetic PCA model (cluster threshold `threshold`, Q10).
struct CaBench {
  AdaptObject* adapt = nullptr;
  AdaptTask* task = nullptr;
  AdaptFeatureObC* config = wwe::adapt::testing::fbankConfig(kChannels);

  explicit CaBench(int16_t threshold, uint16_t minPool) {
    wweAdaptInstall();
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    const uint32_t input = kPhonemes * kChannels;
    AdaptPca pca{};
    AdaptPcaParams q{};
    q.dimension = kF, q.standardScale = 1024, q.projectionDivisor = 4;
    q.noiseSubLengthMs = 500, q.noiseCount = 4, q.minSnrQ10 = 10 * 1024, q.maxSnrQ10 = 30 * 1024;
    q.randScaleQ10 = 1100, q.inClassCount = 240, q.outClassCount = 480;
    q.learnRate = 300, q.learnRateDecay = 1000, q.maxIterations = 30;
    pca.paramCount = 1, pca.params = heapArray(std::vector<AdaptPcaParams>{q});
    pca.meanCount = 1, pca.means = heapArray(std::vector<AdaptPcaFeatVec>{featVec(std::vector<int16_t>(input, 0))});
    pca.deviationCount = 1;
    pca.deviations = heapArray(std::vector<AdaptPcaFeatVec>{featVec(std::vector<int16_t>(input, 300))});
    pca.projectionCount = input, pca.projection = heapArray(patterned(input, kF, 3));
    std::string list(1, '\0');
    for (uint32_t k = 0; k < kPhonemes; ++k) list += "p" + std::to_string(k) + '\0';
    pca.phonemesLength = static_cast<uint32_t>(list.size());
    pca.phonemes = heapArray(std::vector<char>(list.begin(), list.end()));
    wwe::adapt::testing::giveFeatures(adapt, &pca, kChannels);
    std::vector<int16_t> noise(2 * kRate);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<int16_t>((i * 7919) % 801 - 400);
    pca.valueCount = static_cast<uint32_t>(noise.size()), pca.values = heapArray(noise);
    pca.backgroundUserCount = 1, pca.backgroundUsers = heapArray(std::vector<AdaptPcaUser>(1));
    wwe::adapt::testing::setBackgroundUser(pca.backgroundUsers, patterned(20, input, 11));
    task = wwe::adapt::testing::addCaTask(adapt, "ca", config, wwe::adapt::testing::caParams(minPool, threshold, 600),
                                          pca, "car/user");
  }
  ~CaBench() {
    Adapt_destroy(adapt);
    destoryFeatureObC(nullptr, config);
  }
  int spot(int speaker, int32_t id) {
    Phrase p(speaker);
    float rate = kRate;
    CntrWave wave{static_cast<uint32_t>(p.samples.size()), p.samples.data(), 1, &rate};
    int32_t status = 0, cluster = 0, changed = 0;
    return Adapt_contAdaptPostSpotAccumulate(adapt, "ca", nullptr, id, 30 * 1024, 1024, &p.level, &wave, &status,
                                             &cluster, &changed);
  }
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5))];
}

// The decision for `users` users, each made from three spots of its own speaker.
void BM_Decide(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  CaBench bench(-32768, 1);  // every pair joins: three spots of a speaker make its user
  int32_t id = 0;
  for (int u = 0; u < users; ++u) {
    // A named spot goes to that user: each speaker its own.
    for (int k = 0; k < 3; ++k) {
      Phrase p(u);
      float rate = kRate;
      CntrWave wave{static_cast<uint32_t>(p.samples.size()), p.samples.data(), 1, &rate};
      int32_t s = 0, c = 0, g = 0;
      const std::string name = "speaker" + std::to_string(u);
      if (Adapt_contAdaptPostSpotAccumulate(bench.adapt, "ca", name.c_str(), id++, 30 * 1024, 1024, &p.level, &wave, &s,
                                            &c, &g) != 0) {
        state.SkipWithError(bench.adapt->lastError);
        return;
      }
    }
  }
  AdaptContAdaptDecide* decide = nullptr;
  if (caDecideCreate(bench.adapt, bench.task, &decide) != 0 || decide->userCount != users) {
    state.SkipWithError("no decide object");
    return;
  }
  Phrase spot(1);
  int16_t** rows = nullptr;
  int frames = 0, dim = 0;
  adaptSpeech_getFeats(bench.adapt, bench.task->contAdapt->pca->featureObs, 0, spot.samples.data(),
                       static_cast<int>(spot.samples.size()), &rows, &frames, &dim, nullptr, 1);
  DataFlowDecoderResult result{};
  result.phone = &spot.level;
  const uint32_t first = spot.begins[0];
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint16_t count = 0;
    int32_t* scores = nullptr;
    char** names = nullptr;
    int32_t decision = 0;
    Adapt_contAdaptPostSpotDecide(30 * 1024, 1024, static_cast<uint32_t>(frames) - first, static_cast<uint32_t>(dim),
                                  rows + first, &result, decide, 512, &count, &scores, &names, &decision);
    Adapt_contAdaptDecideFree(count, scores, names);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  memFree(rows);
  adaptContAdaptDecideFree(decide);
}
BENCHMARK(BM_Decide)->Arg(1)->Arg(5)->Arg(10)->ArgName("users")->Unit(benchmark::kMicrosecond);

// The anchor: one 10 ms block of the spotting graph's work, the keyword net on one frame of
// 441 values and the search step on a 100-state chain.
void BM_SpottingBlock(benchmark::State& state) {
  const uint32_t sizes[] = {441, 65, 65, 12}, kinds[] = {3, 0, 0, 4}, bias[] = {1, 1, 1, 0};
  DnnFC* f = dnnCreateF(4, sizes, kinds, bias, 1);
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  DnnNet* net = dnnInitC(c);
  std::vector<std::string> phones;
  for (uint16_t k = 0; k + 1 < wwsearch::testing::kBenchOutputs; ++k) phones.push_back("p" + std::to_string(k));
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phones));
  SearchModel* model = wwsearch::testing::buildSearch(wwsearch::testing::benchSpec(true, 100, false));
  const Names* list[] = {names};
  FastSearch* fs = initFastSearch(model, list, RESULT_PHONES, 0, 1.0f, 12, 200, 0.5f, 0.5f, 300, 0);
  std::vector<int16_t> frame(441);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>((i * 37) % 4096 - 2048);
  std::vector<int16_t> out(16);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DnnVector in{0, frame.data()}, scores{0, out.data()};
    dnnThink(net, &in, &scores, nullptr);
    std::memcpy(fastSearchScoreVector(fs), out.data(),
                std::min<size_t>(fastSearchVectorLength(fs), out.size()) * sizeof(int16_t));
    fastSearchFrame(fs);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  fastSearchFree(fs);
  searchFree(model);
  namesFree(names);
  dnnFree(net);
  dnnFreeC(c);
}
BENCHMARK(BM_SpottingBlock)->Unit(benchmark::kMicrosecond);

// The anchor asked for beside the decision: the whole spotting graph as a bin, channel "in" ->
// feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn (441-65-65-400, int8) ->
// decoder-spotter (a 100-state chain) -> spotfilter-callback, fed 10 s of audio a 10 ms block
// (160 samples) per read. The time from one read of the input stream to the next is the graph's
// work on one block; p50 and p99 over every block of every iteration.
struct BlockFeed {
  const std::vector<int16_t>* samples = nullptr;
  size_t at = 0;
  std::chrono::steady_clock::time_point last{};
  std::vector<double> micros;
};

size_t readBlock(ByteStream* stream, void* buffer, size_t bytes) {
  auto* feed = static_cast<BlockFeed*>(wweStreamGetData(stream));
  const auto now = std::chrono::steady_clock::now();
  if (feed->at > 0) feed->micros.push_back(std::chrono::duration<double, std::micro>(now - feed->last).count());
  const size_t n = std::min({bytes / sizeof(int16_t), size_t{160}, feed->samples->size() - feed->at});
  std::memcpy(buffer, feed->samples->data() + feed->at, n * sizeof(int16_t));
  feed->at += n;
  if (n == 0) wweStreamSetRC(stream, WWE_RC_END_OF_STREAM);
  feed->last = std::chrono::steady_clock::now();
  return n * sizeof(int16_t);
}
const ByteStreamOps kBlockOps = {"ca bench blocks", nullptr, nullptr, nullptr, readBlock, nullptr};
size_t discard(ByteStream*, const void*, size_t bytes) { return bytes; }
const ByteStreamOps kSinkOps = {"ca bench sink", nullptr, nullptr, nullptr, nullptr, discard};

int countSpot(DataFlow*, const char*, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

void BM_SpottingGraphBlock(benchmark::State& state) {
  wweFrontendInstall();
  wweSearchInstall();
  d527y();
  dfRegisterAll();
  std::vector<std::string> phones;
  for (uint16_t k = 0; k + 1 < wwsearch::testing::kBenchOutputs; ++k) phones.push_back("p" + std::to_string(k));
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phones));
  wwsearch::testing::SearchSpec spec = wwsearch::testing::benchSpec(true, 100, false);
  spec.namesCRC = namesCRC(names);
  DataFlow* task = wwbench::lineTask({{"feature-fbank", "fb"}, {"window-sliding", "ws"}, {"featfilter-context", "fc"},
                                      {"acmodel-cdnn", "am"}, {"decoder-spotter", "d"}, {"spotfilter-callback", "cb"}});
  wwbench::setUpSpottingFrontEnd(task, 65, static_cast<uint32_t>(names->realStateCount));
  dfSetObject(task, "am.names", wwbench::engineObject("nn/descript3", names));
  dfSetInt(task, "am.use-extras", 1);
  dfSetInt(task, "am.garbage", -1420);
  dfSetInt(task, "am.any", -11789);
  dfSetInt(task, "am.nota", -11789);
  dfSetObject(task, "d.config", wwbench::engineObject("usearch/searchfC16", wwsearch::testing::buildSearch(spec)));
  dfSetDouble(task, "d.rel-beam", 12);
  dfSetDouble(task, "d.abs-beam", 200);
  dfSetDouble(task, "d.short-penalty", 0.5);
  dfSetDouble(task, "d.long-penalty", 0.5);
  dfSetInt(task, "d.delay", 300);
  dfSetDouble(task, "d.score-offset", 0);
  dfSetInt(task, "d.use-state-mask", 0);
  dfSetInt(task, "cb.pass-through", 0);
  dfSettingMap(task, "rate", "sample-rate", nullptr);
  dfSetInt(task, "rate", kRate);
  dfSetString(task, "cb.sample-rate-setting", ".rate");
  int spots = 0;
  DataFlow* cb = nullptr;
  dfFind(task, "cb", &cb);
  dfSetHandler(cb, "callback", dfCallbackNew(countSpot, nullptr, &spots));
  if (dfInitialize(task) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    rcRelease(task);
    return;
  }
  // Ten seconds of the bench's phrases, speaker after speaker.
  std::vector<int16_t> audio;
  for (int k = 0; k < 10; ++k) {
    const Phrase p(k);
    audio.insert(audio.end(), p.samples.begin(), p.samples.end());
  }
  BlockFeed feed;
  feed.samples = &audio;
  for (auto _ : state) {
    feed.at = 0;
    dfSetChannelStream(task, DF_INPUT, "in", wweStreamNew(&kBlockOps, &feed, 1, 0));
    dfSetChannelStream(task, DF_OUTPUT, "out", wweStreamNew(&kSinkOps, nullptr, 0, 1));
    if (dfRun(task) != DF_RC_END_OF_STREAM) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
    dfClearRC(task);
    dfStateChange(task, DF_STATE_RESET);
  }
  state.counters["p50_us"] = percentile(feed.micros, 0.5);
  state.counters["p99_us"] = percentile(feed.micros, 0.99);
  state.counters["blocks"] = static_cast<double>(feed.micros.size());
  rcRelease(task);
}
BENCHMARK(BM_SpottingGraphBlock)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// One spot's adaptation work with `pool` recordings pooled (a threshold no pair reaches, so the
// pool only grows: each spot pairs against every recording before it).
void BM_AdaptSpot(benchmark::State& state) {
  const int pool = static_cast<int>(state.range(0));
  CaBench bench(32767, 1);
  int32_t id = 0;
  for (int k = 0; k < pool; ++k)
    if (bench.spot(k % 7, id++) != 0) {
      state.SkipWithError(bench.adapt->lastError);
      return;
    }
  double cpu = 0, wall = 0;
  int64_t spots = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    bench.spot(3, id++);
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    ++spots;
    state.PauseTiming();
    caPoolRemovePoint(bench.adapt, bench.task->contAdapt, bench.task->contAdapt->poolCount - 1);
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["wall_ms"] = 1000 * wall / std::max<int64_t>(spots, 1);
  state.counters["cpu_ms"] = 1000 * cpu / std::max<int64_t>(spots, 1);
  state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_AdaptSpot)->Arg(10)->Arg(50)->Arg(100)->ArgName("pool")->Unit(benchmark::kMillisecond)->Iterations(5);

// The anchor: the net evaluations of one spot's pairing alone (two per pooled recording).
void BM_PairingNets(benchmark::State& state) {
  const int pool = static_cast<int>(state.range(0));
  CaBench bench(32767, 1);
  for (int k = 0; k < 2; ++k) bench.spot(k, k);
  const AdaptPcaUser& a = bench.task->contAdapt->pool[0];
  const AdaptPcaUser& b = bench.task->contAdapt->pool[1];
  const AdaptPcaParams* params = bench.task->contAdapt->pca->params;
  for (auto _ : state) {
    for (int k = 0; k < pool; ++k) {
      int32_t first = 0, last = 0, s1 = 0, s2 = 0;
      pcaUserScore(bench.adapt, params, &a, 0, b.vectors[0].count, b.vectors[0].values, &first, &last, &s1);
      pcaUserScore(bench.adapt, params, &b, 0, a.vectors[0].count, a.vectors[0].values, &first, &last, &s2);
      benchmark::DoNotOptimize(s1 + s2);
    }
  }
}
BENCHMARK(BM_PairingNets)->Arg(10)->Arg(50)->Arg(100)->ArgName("pool")->Unit(benchmark::kMicrosecond);

#ifdef QW_CA_PAIRING_NUMPY
// The numpy anchor of the pairing: the same evaluations (two per pooled recording, the pooled
// users' projection and net shapes read from a real pool) as a numpy loop in /usr/bin/python3;
// its p50 over 200 runs is the iteration time.
void BM_PairingNumpy(benchmark::State& state) {
  const int pool = static_cast<int>(state.range(0));
  CaBench bench(32767, 1);
  for (int k = 0; k < 2; ++k) bench.spot(k, k);
  const AdaptPcaUser& a = bench.task->contAdapt->pool[0];
  const AdaptPcaParams* params = bench.task->contAdapt->pca->params;
  DnnNet* net = a.net != nullptr ? dnnInitC(a.net) : nullptr;
  if (net == nullptr) {
    state.SkipWithError("the pooled recording has no net");
    return;
  }
  const uint16_t* sizes = nullptr;
  std::string shape;
  for (uint32_t k = 0, n = dnnGetLayerSizes(net, &sizes); k < n; ++k) shape += (k ? "," : "") + std::to_string(sizes[k]);
  dnnFree(net);
  const std::string command = std::string("/usr/bin/python3 ") + QW_CA_PAIRING_NUMPY + " " +
                              std::to_string(a.vectors[0].count) + " " + std::to_string(params->dimension) + " " +
                              std::to_string(params->projectionDivisor) + " " + shape + " " +
                              std::to_string(2 * pool) + " 200 2>&1";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    double p50 = 0, p99 = 0;
    if (!read || status != 0 || std::sscanf(line, "p50_us=%lf p99_us=%lf", &p50, &p99) != 2) {
      state.SkipWithError(read ? line : "python3 did not run");
      return;
    }
    state.SetIterationTime(p50 * 1e-6);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
  }
  state.SetLabel("net " + shape);
}
BENCHMARK(BM_PairingNumpy)->Arg(10)->Arg(50)->Arg(100)->ArgName("pool")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#endif

// --- pipeline reloads per adaptation ------------------------------------------------------
// "spotfilter-adapt" in a bin beside its feature-frame buffer "frb" and audio buffer "arb",
// over spots that each change the data: every call of the pipeline update (loadModel) is
// counted against the "adapted" events. The element's calls are stand-ins that count: the
// accumulation sends spots to two users alternately, the model adaptation and the pipeline
// load succeed at once (the latter handing back an empty decide object), so that the figure is
// the element's own reload policy, at run start (scope 0) and per adaptation (scope 1).
namespace reloads {

constexpr uint32_t kDim = 4, kSamplesPerFrame = 160, kChunkFrames = 10;
std::vector<std::string> g_users;
int g_loads = 0, g_loadsAfterAdaptation = 0, g_adaptations = 0, g_events = 0;

char* heapText(const std::string& text) {
  auto* copy = static_cast<char*>(memAlloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char** heapNames(const std::vector<std::string>& names) {
  auto** list = static_cast<char**>(memAlloc(sizeof(char*) * (names.size() + 1)));
  for (size_t k = 0; k < names.size(); ++k) list[k] = heapText(names[k]);
  return list;
}

const SpotfilterAdaptCalls kCounting = {
    [](AdaptObject*, const char*, const char*, int32_t, int32_t, int32_t, const ResultSeglist*, const CntrWave*,
       int32_t* status, int32_t* cluster, int32_t* changed) {
      static int spots = 0;
      const std::string name = spots++ % 2 == 0 ? "user1/ca" : "user2/ca";
      const auto at = std::find(g_users.begin(), g_users.end(), name);
      *cluster = static_cast<int32_t>(at - g_users.begin());
      if (at == g_users.end()) g_users.push_back(name);
      *status = 1, *changed = 1;
      return 0;
    },
    [](int32_t, int32_t, uint32_t, uint32_t, const int16_t* const*, const DataFlowDecoderResult*,
       const AdaptContAdaptDecide*, int32_t, int32_t* count, int32_t** scores, char*** names, int32_t* decision) {
      *count = 1;
      *scores = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
      (*scores)[0] = 700;
      *names = heapNames({"user1/ca"});
      *decision = 1;
      return 0;
    },
    [](AdaptObject*, const char*, int32_t* count, char*** names, uint32_t** recordingCounts,
       int32_t*** recordingIds) {
      *count = static_cast<int32_t>(g_users.size());
      if (names) *names = heapNames(g_users);
      // The benchmark's users carry no recordings.
      if (recordingCounts) *recordingCounts = nullptr;
      if (recordingIds) *recordingIds = nullptr;
      return 0;
    },
    nullptr,
    nullptr,
    [](AdaptObject*, const char*, const char*, int32_t, double) {
      ++g_adaptations;
      return 0;
    },
    [](DataFlow*, DataFlow* bin, AdaptObject*, uint32_t, const char* const*, int scope) {
      ++g_loads;
      g_loadsAfterAdaptation += scope == 1 ? 1 : 0;
      auto* decide = static_cast<AdaptContAdaptDecide*>(memAlloc(sizeof(AdaptContAdaptDecide)));
      std::memset(static_cast<void*>(decide), 0, sizeof *decide);
      return dfSetObject(bin, "ca.decide", wwbench::engineObject("adapt/adaptContAdaptDecide2", decide));
    }};

int onEvent(DataFlow*, const char*, void*) {
  ++g_events;
  return 0;
}

// A bin of the three elements, unconnected: the element reads the buffers by name.
DataFlow* elementBin() {
  const std::pair<const char*, const char*> elements[] = {
      {"dataflow-bin", "task"}, {"history-buffer", "frb"}, {"history-buffer", "arb"}, {"spotfilter-adapt", "ca"}};
  auto* c = wwbench::engineZeroed<DataflowBinConfig>(1);
  c->elementCount = 4;
  c->elements = wwbench::engineZeroed<DataflowBinElem>(4);
  for (uint32_t k = 0; k < 4; ++k) {
    c->elements[k].type = wwbench::engineText(elements[k].first, &c->elements[k].typeLength);
    c->elements[k].name = wwbench::engineText(elements[k].second, &c->elements[k].nameLength);
  }
  return wwbench::engineTask(c);
}

// The trigger task's data with continuous-adaptation parameters (up to 10 users).
CntrObject* taskData() {
  wwe::adapt::testing::TaskDataParts parts;
  AdaptContAdaptParams params{};
  params.maxNumUsers = 10;
  AdaptContAdapt ca{};
  static const char kName[] = "user/ca";
  ca.nameLength = sizeof kName;
  ca.name = const_cast<char*>(kName);
  ca.paramCount = 1, ca.params = &params;
  std::vector<int16_t> points = {1, 2, 3, 4, 5};
  ca.pointCount = static_cast<uint16_t>(points.size());
  ca.pointIds = ca.pointParamA = ca.pointWords = ca.pointThird = points.data();
  parts.data.contAdaptCount = 1, parts.data.contAdapt = &ca;
  parts.searchParams = {-64, -32, 6400, 40, 0, 0, 4096};
  parts.data.searchParamCount = 7, parts.data.searchParams = parts.searchParams.data();
  return wwbench::engineObject("adapt/taskDataTrig11", parts.heapCopy());
}

int pushInto(DataFlow* buffer, const void* data, size_t count, size_t size) {
  std::vector<char> out(count * size);
  DataFlowPort in[1] = {}, outPort[1] = {};
  in[0].data = const_cast<void*>(data);
  in[0].available = count;
  outPort[0].data = out.data();
  outPort[0].available = count;
  return buffer->type->push(buffer, in, outPort);
}

int feed(DataFlow* task, uint32_t frames) {
  DataFlow *frb = nullptr, *arb = nullptr;
  dfFind(task, "frb", &frb), dfFind(task, "arb", &arb);
  for (uint32_t done = 0; done < frames; done += kChunkFrames) {
    const uint32_t n = std::min(kChunkFrames, frames - done);
    std::vector<int16_t> features(static_cast<size_t>(n) * kDim, 7), audio(n * kSamplesPerFrame, 3);
    if (int rc = pushInto(frb, features.data(), n, 2 * kDim); rc != 0) return rc;
    if (int rc = pushInto(arb, audio.data(), audio.size(), 2); rc != 0) return rc;
  }
  return 0;
}

ResultSeglist* level(const char* label, uint16_t begin, uint16_t end) {
  auto* l = static_cast<ResultSeglist*>(memAlloc(sizeof(ResultSeglist)));
  std::memset(static_cast<void*>(l), 0, sizeof *l);
  l->count = l->capacity = 1;
  l->begins = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t)));
  l->ends = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t)));
  l->segmentScores = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
  l->stateNumbers = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t)));
  l->ids = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t)));
  l->labels = static_cast<const char**>(memAlloc(sizeof(char*)));
  l->begins[0] = begin, l->ends[0] = end, l->segmentScores[0] = -64, l->stateNumbers[0] = 0, l->ids[0] = 4;
  l->labels[0] = heapText(label);
  l->ownsLabels = 1;
  l->probability = 16000;
  return l;
}

// A spot of "hello" over the last frames fed, pushed straight into the element.
int spot(DataFlow* task, uint16_t frameOffset) {
  DataFlow* ca = nullptr;
  dfFind(task, "ca", &ca);
  auto* r = static_cast<DataFlowDecoderResult*>(rcRetain(decoderResultNew()));
  r->word = level("hello", 10, 19);
  r->phrase = level("hello", 10, 19);
  r->phone = resultSeglistClone(r->word);
  r->frameOffset = frameOffset;
  r->framePeriodMs = 10;
  r->verification = 0.25;
  r->phrase->SNR = 12.0f;
  void* in[1] = {r};
  void* out[2] = {};
  DataFlowPort inPorts[2] = {}, outPort[1] = {};
  inPorts[0].data = in, inPorts[0].available = 1;
  outPort[0].data = out, outPort[0].available = 2;
  const int rc = ca->type->push(ca, inPorts, outPort);
  rcRelease(r);
  return rc;
}

}  // namespace reloads

// `spots` spots in a row, each adapted inline (threaded 0) or on the element's thread (1);
// reloads per completed adaptation as counters.
void BM_ReloadsPerAdaptation(benchmark::State& state) {
  using namespace reloads;
  const int threaded = static_cast<int>(state.range(0));
  constexpr int kSpots = 8;
  wweAdaptElementsInstall();
  dfRegisterAll();
  spotfilterAdaptSetCalls(&kCounting);
  for (auto _ : state) {
    g_users.clear();
    g_loads = g_loadsAfterAdaptation = g_adaptations = g_events = 0;
    DataFlow* task = elementBin();
    int rc = 0;
    const std::pair<const char*, int32_t> ints[] = {
        {"frb.buffer-size", 1000},         {"frb.element-size", 2 * kDim}, {"frb.max-chunk", kChunkFrames},
        {"arb.buffer-size", 200000},       {"arb.element-size", 2},
        {"arb.max-chunk", kChunkFrames * kSamplesPerFrame}, {"ca.threaded", threaded}};
    for (const auto& [key, value] : ints)
      if (rc == 0) rc = dfSetInt(task, key, value);
    if (rc == 0) rc = dfSetString(task, "ca.bin-name", ".");
    if (rc == 0) rc = dfSetObject(task, "ca.config", taskData());
    if (rc == 0) rc = dfSetDouble(task, "ca.threshold", 0.5);
    if (rc == 0) rc = dfSetHandler(task, "ca.adapted", dfCallbackNew(onEvent, nullptr, nullptr));
    if (rc == 0) rc = dfInitialize(task);
    if (rc == 0) rc = dfStateChange(task, DF_STATE_RUN_START);
    const int atStart = g_loads;
    uint32_t fed = 0;
    for (int k = 0; k < kSpots && rc == 0; ++k) {
      rc = feed(task, 200);
      fed += 200;
      if (rc == 0) rc = spot(task, static_cast<uint16_t>(fed - 100));
      // The buffer's callback finishes an adaptation the thread completed.
      for (int wait = 0; rc == 0 && g_events <= k && wait < 10000; ++wait) {
        if (threaded != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        rc = feed(task, 1);
        ++fed;
      }
    }
    if (rc != 0) {
      state.SkipWithError(dfErrorDetail(task));
      rcRelease(task);
      break;
    }
    state.counters["spots"] = kSpots;
    state.counters["adaptations"] = g_adaptations;
    state.counters["adapted_events"] = g_events;
    state.counters["reloads_at_start"] = atStart;
    state.counters["reloads_per_adaptation"] =
        static_cast<double>(g_loads - atStart) / std::max(1, g_adaptations);
    state.counters["scope1_reloads"] = g_loadsAfterAdaptation;
    rcRelease(task);
  }
  spotfilterAdaptSetCalls(nullptr);
}
BENCHMARK(BM_ReloadsPerAdaptation)->Arg(0)->Arg(1)->ArgName("threaded")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
