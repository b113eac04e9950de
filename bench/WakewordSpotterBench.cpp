// The phrase spotter's cost:
// - "decoder-spotter" push per 10 ms frame (the search step, its spot query and the element's
//   port and result work) on continuous chains of 100 and 1,000 states, beside
//   fastSearchFrame alone and fastSearchFrame with its spot query on the same model and stream
//   (goal: the element adds under 20 % to fastSearchFrame).
// - "spotprobfilter-nnpq" push per frame (expQ over the acoustic outputs and the PQ model's
//   running statistics, three streams over all 403 outputs) on the same frames, beside the
//   decoder's push above.
// - nnPQDecide per spot (the work "spotprobfilter-nnpq" does for each spot the decoder
//   reports) with a model of the wake word's PQ stage's shape (tests/keyword/pq_model.py: the
//   phone moments and each state's frames and score per frame over 46 phones, 103 features, a
//   103-16-2 int8 net per phrase, two phrases) on a spot of nine phones: "spots/s". Its anchor
//   is the decoder's push per frame above: a spot costs that many frames.
// - The whole spotting chain feature-fbank -> window-sliding -> featfilter-context ->
//   acmodel-cdnn (the keyword model's shape, 441-65-65-12, int8) -> decoder-spotter ->
//   spotfilter-overlap -> spotfilter-callback over espeak-ng speech (sentences with and without
//   "hello computer", 16 kHz): "frames/s" and "rtf". Beside it, in the same run,
//   pocketsphinx_continuous -keyphrase "hello computer" over the same audio as a WAV file (its
//   own "TOTAL kws ... xRT", features and acoustic scoring included; speed only) when
//   pocketsphinx is installed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench/WakewordBenchSupport.h"
#include "bench/WakewordSpeechCorpus.h"
#include "bench/WakewordSpottingFrontEnd.h"
#include "tools/SpotOracle.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/qualify/wwe_qualify.h"
#include "wakeword/search/testing/search_bench.h"

namespace {

using namespace wwsearch::testing;

CntrObject* wrap(const char* name, void* data) {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, name, &def);
  return Cntr_ObjCreate(nullptr, def, data);
}

void installAll() {
  wweFrontendInstall();
  wweSearchInstall();
  d527y();
  dfRegisterAll();
}

// The decoder's search settings, shared by the element and the bare search.
constexpr double kRelBeam = 12, kAbsBeam = 200, kPenalty = 0.5;
constexpr int kDelayMs = 300;

// The decoder "d" of `task` on `model` (which it takes), with the settings above.
void setUpDecoder(DataFlow* task, SearchModel* model) {
  dfSetObject(task, "d.config", wrap("usearch/searchfC16", model));
  dfSetDouble(task, "d.rel-beam", kRelBeam);
  dfSetDouble(task, "d.abs-beam", kAbsBeam);
  dfSetDouble(task, "d.short-penalty", kPenalty);
  dfSetDouble(task, "d.long-penalty", kPenalty);
  dfSetInt(task, "d.delay", kDelayMs);
  dfSetDouble(task, "d.score-offset", 0);
}

// --- decoder push against the bare search ------------------------------------------------

struct ChainSetup {
  Names* names;
  SearchModel* model;
  std::vector<std::vector<int16_t>> frames;
  explicit ChainSetup(uint32_t states) {
    std::vector<std::string> phones;
    for (uint16_t k = 0; k + 1 < kBenchOutputs; ++k) phones.push_back("p" + std::to_string(k));
    names = buildNames(phoneInventory(phones));  // kBenchOutputs real states, then the specials
    SearchSpec spec = benchSpec(true, states, false);
    spec.namesCRC = namesCRC(names);
    model = buildSearch(spec);
    frames = benchScoreFrames(model->outputCount, 512);
  }
  ~ChainSetup() {
    searchFree(model);
    namesFree(names);
  }
};

void writeFrame(FastSearch* fs, const std::vector<int16_t>& frame) {
  std::memcpy(fastSearchScoreVector(fs), frame.data(), frame.size() * sizeof(int16_t));
}

void BM_SearchFrameAlone(benchmark::State& state) {
  ChainSetup setup(static_cast<uint32_t>(state.range(0)));
  const Names* list[] = {setup.names};
  FastSearch* fs = initFastSearch(setup.model, list, RESULT_PHONES | RESULT_STATE_LEVEL, 0, 1.0f, kRelBeam,
                                  kAbsBeam, kPenalty, kPenalty, kDelayMs, 0);
  const bool spot = state.range(1) != 0;
  size_t t = 0;
  for (auto _ : state) {
    writeFrame(fs, setup.frames[t++ % setup.frames.size()]);
    fastSearchFrame(fs);
    if (spot) {
      int32_t best = 2147483647;
      ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
      benchmark::DoNotOptimize(fastSearchSpotResult(fs, &best, 0, &w, &p, &s));
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(t), benchmark::Counter::kIsRate);
  fastSearchFree(fs);
}
BENCHMARK(BM_SearchFrameAlone)->ArgsProduct({{100, 1000}, {0, 1}})->ArgNames({"states", "spot"});

void BM_DecoderPush(benchmark::State& state) {
  installAll();
  ChainSetup setup(static_cast<uint32_t>(state.range(0)));
  DataFlow* task = wwbench::lineTask({{"decoder-spotter", "d"}});
  DataFlow* d = nullptr;
  dfFind(task, "d", &d);
  dfSettingMap(task, "names", "names", nullptr);
  dfSetObject(task, "names", wrap("nn/descript3", namesClone(setup.names)));
  dfSetString(d, "names-key", ".names");
  setUpDecoder(task, searchClone(setup.model));
  void* handle = nullptr;
  if (dfInitialize(task) != 0 || dfStateChange(task, DF_STATE_RUN_START) != 0 ||
      dfGetRcPtr(d, "runtime-handle-0", &handle) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    rcRelease(task);
    return;
  }
  auto* fs = static_cast<FastSearch*>(handle);
  std::vector<uint8_t> mask(2u * setup.model->outputCount);
  void* slots[2] = {};
  size_t t = 0, spots = 0;
  for (auto _ : state) {
    const std::vector<int16_t>& frame = setup.frames[t++ % setup.frames.size()];
    writeFrame(fs, frame);
    DataFlowPort in[2] = {}, out[2] = {};
    in[0].data = fastSearchScoreVector(fs);
    in[0].available = 1;
    in[0].elementSize = static_cast<int32_t>(frame.size() * 2);
    out[0].data = slots;
    out[0].available = 2;
    out[1].data = mask.data();
    out[1].available = 2;
    if (d->type->push(d, in, out) != 0) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
    if (out[0].done == 1) {  // as the bin would: the next element takes the result
      rcRelease(rcRetain(slots[0]));
      ++spots;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(t), benchmark::Counter::kIsRate);
  state.counters["spots"] = static_cast<double>(spots);
  dfStateChange(task, DF_STATE_RUN_END);
  rcRelease(task);
}
BENCHMARK(BM_DecoderPush)->Arg(100)->Arg(1000)->ArgName("states");

// A one-phrase PQ model over every output of `names`: three streams of running means, the
// spot's signal values as its features.
NnpqPqiC3* benchPqModel(const Names* names) {
  using wwe::dnn::testing::heap;
  auto* one = wwe::dnn::newStruct<NnpqPqiC1>();
  std::vector<int8_t> weights(8, 0);
  weights[7] = 100;
  one->nets = wwe::dnn::testing::makeC({4, 2}, {0x83, 0x01}, {512, 512}, weights);
  one->netCount = 1;
  one->period = 10240;
  one->namesCRC = namesCRC(names);
  one->streamCount = 3;
  one->meanLimits = heap(std::vector<uint32_t>(3, 1u << 30));
  one->countCaps = heap(std::vector<uint16_t>{100, 1000, 10000});
  one->normCount = 3;
  one->scales = heap(std::vector<int16_t>{1, 1, 1});
  one->offsets = heap(std::vector<uint16_t>{0, 0, 0});
  one->vectorLength = static_cast<uint16_t>(names->realStateCount + names->specialStateCount);
  one->featureCount = 3;
  one->flags[NNPQ_FLAG_SNR] = one->flags[NNPQ_FLAG_SIGNAL_ENERGY] = one->flags[NNPQ_FLAG_NOISE_ENERGY] = 1;
  NnpqPqiC2* two = nnpqConvert1to2(one);
  NnpqPqiC3* three = nnpqConvert2to3Dummy(two);
  nnpqFree1(one);
  nnpqFree2(two);
  return three;
}

void BM_PqFilterPush(benchmark::State& state) {
  installAll();
  wweQualifyInstall();
  dfRegisterAll();
  ChainSetup setup(100);
  DataFlow* task = wwbench::lineTask({{"spotprobfilter-nnpq", "q"}});
  DataFlow* q = nullptr;
  dfFind(task, "q", &q);
  dfSettingMap(task, "names", "names", nullptr);
  dfSetObject(task, "names", wrap("nn/descript3", namesClone(setup.names)));
  dfSetString(q, "names-key", ".names");
  dfSetObject(q, "config", wrap("nnpq/pqiC3", benchPqModel(setup.names)));
  if (dfInitialize(task) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    rcRelease(task);
    return;
  }
  std::vector<int16_t> frame;
  void* slots[2] = {};
  size_t t = 0;
  for (auto _ : state) {
    frame = setup.frames[t++ % setup.frames.size()];  // the acoustic model's output, as pushed
    DataFlowPort in[2] = {}, out[1] = {};
    in[0].data = frame.data();
    in[0].available = 1;
    out[0].data = slots;
    out[0].available = 2;
    if (q->type->push(q, in, out) != 0) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(t), benchmark::Counter::kIsRate);
  rcRelease(task);
}
BENCHMARK(BM_PqFilterPush);

// The wake word's PQ model shape over `names`: two phrases, seeded 103-16-2 nets.
NnpqPqiC3* wakewordPqModel(const Names* names, uint16_t features) {
  using wwe::dnn::testing::heap;
  auto* m = wwe::dnn::newStruct<NnpqPqiC3>();
  m->netCount = 2;
  m->nets = static_cast<DnnCC*>(memAlloc(2 * sizeof(DnnCC)));
  std::vector<int8_t> weights(size_t{16} * (features + 1) + 2 * 17);
  for (size_t k = 0; k < weights.size(); ++k) weights[k] = static_cast<int8_t>((k * 37) % 41 - 20);
  for (int p = 0; p < 2; ++p) {
    DnnCC* net = wwe::dnn::testing::makeC({static_cast<uint16_t>(features + 1), 17, 2}, {0x83, 0x80, 0x04},
                                          std::vector<uint16_t>(18, 2048), weights);
    m->nets[p] = *net;
    memFree(net);
  }
  m->period = 10240;
  m->namesCRC = namesCRC(names);
  m->normCount = static_cast<uint16_t>(2 * features);
  m->scales = heap(std::vector<uint32_t>(m->normCount, 65536));
  m->offsets = heap(std::vector<uint16_t>(m->normCount, 0));
  m->wordOffsets = heap(std::vector<uint32_t>{0, 2});
  m->textPool = heap(std::vector<char>{'A', '\0', 'B', '\0'});
  m->poolSize = 4;
  m->wordCount = 2;
  m->phraseStarts = heap(std::vector<uint32_t>{0, 1});
  m->phraseCount = 2;
  m->thresholds = heap(std::vector<uint16_t>{16384, 16384});
  m->featureCount = features;
  m->moments = 3;
  m->flags[NNPQ_FLAG_STATE_DURATIONS] = m->flags[NNPQ_FLAG_STATE_SCORES] = 1;
  return m;
}

void BM_PqSpotDecision(benchmark::State& state) {
  std::vector<std::string> phones(46, "p");
  for (size_t k = 0; k < phones.size(); ++k) phones[k] += std::to_string(k);
  Names* names = buildNames(phoneInventory(phones));
  const auto features = static_cast<uint16_t>(11 + 2 * names->realStateCount);
  NnpqPqiC3* model = wakewordPqModel(names, features);
  NnPQ* pq = nnPQInit(model, names, nullptr);
  if (pq == nullptr) {
    state.SkipWithError("PQ model refused");
  } else {
    // "hey velmora" as the decoder reports it: nine phones of 5 to 16 frames, a state each.
    std::vector<uint16_t> begins, ends, ids;
    std::vector<int32_t> scores;
    uint16_t at = 60;
    for (int k = 0; k < 9; ++k) {
      begins.push_back(at);
      at = static_cast<uint16_t>(at + 5 + (k * 7) % 12);
      ends.push_back(at);
      ids.push_back(static_cast<uint16_t>(3 * k + 1));
      scores.push_back(200 + 97 * k);
    }
    const char* label[] = {"B"};
    uint16_t wordBegin = begins.front(), wordEnd = ends.back(), wordId = 0;
    int32_t wordScore = 3136;
    ResultSeglist word{}, level{};
    word.count = 1, word.begins = &wordBegin, word.ends = &wordEnd, word.ids = &wordId;
    word.segmentScores = &wordScore, word.labels = label;
    level.count = 9, level.begins = begins.data(), level.ends = ends.data(), level.ids = ids.data();
    level.stateNumbers = ids.data(), level.segmentScores = scores.data();
    for (auto _ : state) {
      int code = 0;
      int32_t score = 0;
      benchmark::DoNotOptimize(nnPQDecide(pq, &word, &level, &level, 0, 0, 0, &code, &score, nullptr));
    }
    state.counters["spots/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  nnPQFree(pq);
  nnpqFree3(model);
  namesFree(names);
}
BENCHMARK(BM_PqSpotDecision);

// --- the whole chain over espeak-ng speech -----------------------------------------------

const char* const kSentences[] = {"well, hello computer, play something", "turn the music up a little",
                                  "hello computer", "what is the weather like tomorrow",
                                  "read me the last message", "hello computer, call my sister"};

struct Corpus {
  std::vector<int16_t> samples;  // every sentence, 16 kHz, 300 ms of silence around each
  std::string wav;               // the same audio as one WAV file
  std::vector<std::string> phrasePhones;
  std::string error;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    tools::speech::Speech alone;
    if (!tools::speech::speak("hello computer", {}, &alone, &out.error)) return out;
    out.phrasePhones = tools::oracle::phonemeNames(alone.phonemes);
    wwbench::SpeechCorpus said = wwbench::speakCorpus({std::begin(kSentences), std::end(kSentences)},
                                                      {tools::speech::Voice{}.rate}, "wwe-spotter-bench");
    out.samples = std::move(said.samples);
    out.wav = said.wav;
    out.error = said.error;
    return out;
  }();
  return c;
}

// One spot counted per callback.
int countSpot(DataFlow*, const char*, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

void BM_SpottingChainOverSpeech(benchmark::State& state) {
  installAll();
  const Corpus& c = corpus();
  if (c.wav.empty()) {
    state.SkipWithError(("espeak-ng: " + c.error).c_str());
    return;
  }
  std::vector<std::string> classes;
  for (const std::string& p : c.phrasePhones)
    if (std::find(classes.begin(), classes.end(), p) == classes.end()) classes.push_back(p);
  Names* names = buildNames(phoneInventory(classes));  // the phones and ".pau", then the specials
  std::vector<tools::oracle::PhoneStates> states;
  std::string error;
  tools::oracle::phoneStates(names, c.phrasePhones, &states, &error);
  const auto outputs = static_cast<uint32_t>(names->realStateCount);

  DataFlow* task = wwbench::lineTask({{"feature-fbank", "fb"}, {"window-sliding", "ws"}, {"featfilter-context", "fc"},
                                      {"acmodel-cdnn", "am"}, {"decoder-spotter", "d"}, {"spotfilter-overlap", "ov"},
                                      {"spotfilter-callback", "cb"}});
  wwbench::setUpSpottingFrontEnd(task, 65, outputs);
  dfSetObject(task, "am.names", wrap("nn/descript3", namesClone(names)));
  dfSetInt(task, "am.use-extras", 1);
  dfSetInt(task, "am.garbage", -1420);
  dfSetInt(task, "am.any", -11789);
  dfSetInt(task, "am.nota", -11789);
  setUpDecoder(task, buildSearch(tools::oracle::phraseChain(names, states, "hello computer")));
  dfSetInt(task, "d.use-state-mask", 0);
  dfSetInt(task, "ov.delay", 50);
  dfSetInt(task, "cb.pass-through", 0);
  dfSettingMap(task, "rate", "sample-rate", nullptr);
  dfSetInt(task, "rate", 16000);
  dfSetString(task, "cb.sample-rate-setting", ".rate");
  int spots = 0;
  DataFlow* cb = nullptr;
  dfFind(task, "cb", &cb);
  dfSetHandler(cb, "callback", dfCallbackNew(countSpot, nullptr, &spots));
  namesFree(names);
  if (dfInitialize(task) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    rcRelease(task);
    return;
  }
  const double seconds = static_cast<double>(c.samples.size()) / 16000.0;
  for (auto _ : state) {
    dfSetChannelStream(task, DF_INPUT, "in",
                       wweStreamFromMemory(const_cast<int16_t*>(c.samples.data()), c.samples.size() * 2, 0));
    if (dfRun(task) != DF_RC_END_OF_STREAM) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
    dfClearRC(task);
    dfStateChange(task, DF_STATE_RESET);
  }
  const double frames = seconds * 100.0 * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["rtf"] = benchmark::Counter(frames * 0.010, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_s"] = seconds;
  rcRelease(task);
}
BENCHMARK(BM_SpottingChainOverSpeech)->Unit(benchmark::kMillisecond)->UseRealTime();

// pocketsphinx_continuous over the same audio as one WAV file: its own CPU time from the "TOTAL
// kws ... CPU ... xRT" line of its log over the audio's duration, as "rtf" and "frames/s" (the
// wall time of an iteration includes its start-up and model loading; the counters do not).
void BM_PocketsphinxKeyphrase(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.wav.empty() || std::system("command -v pocketsphinx_continuous > /dev/null 2>&1") != 0) {
    state.SkipWithError("pocketsphinx_continuous or espeak-ng is not installed");
    return;
  }
  static const std::regex spotted(R"(^hello computer\s*$)");
  const double seconds = static_cast<double>(c.samples.size()) / 16000.0;
  double cpu = 0, xrt = 0;
  for (auto _ : state) {
    const wwbench::PocketsphinxRun run = wwbench::runPocketsphinx(
        "pocketsphinx_continuous -infile " + c.wav + " -keyphrase 'hello computer' -kws_threshold 1e-20", spotted);
    cpu += run.cpuSeconds;
    xrt = run.xrt;
  }
  if (cpu <= 0) {
    state.SkipWithError("no \"TOTAL kws\" line from pocketsphinx_continuous");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] = cpu / (seconds * iterations);
  state.counters["its_xRT"] = xrt;
  state.counters["frames/s"] = seconds * 100.0 * iterations / cpu;
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_PocketsphinxKeyphrase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
