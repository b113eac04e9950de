// The daemon's wake-word chain, "hey velmora", on one core: the committed model
// (models/wakeword/hey-velmora.wwe: feature-fbank -> window-sliding -> featfilter-context ->
// acmodel-cdnn -> decoder-spotter -> spotprobfilter-nnpq -> spotfilter-callback, the qualifier
// included) loaded into a session and fed espeak-ng
// speech (the wake word before requests, other requests and near misses, 16 kHz) in 10 ms pieces,
// as the voice layer feeds it: "rtf" (goal: at most 0.01), "frames/s" and the spots it made.
// Beside it, in the same run, pocketsphinx_continuous -keyphrase "hey velmora" over the same
// audio as a WAV file ("velmora" in a dictionary of its own, the beam and threshold
// scripts/wakeword-heldout.py spots with): its own "TOTAL kws ... CPU" over the audio's duration,
// features and acoustic scoring included, as "rtf".
// With QW_WAKEWORD_PQ_MODEL=FILE (another model, with or without "spotprobfilter-nnpq" between
// the decoder and the callback) that chain runs beside it on the same audio, the committed chain
// its anchor.
// Run it pinned to one core: taskset -c 2 build/bench/wakeword_chain_bench (QW_WAKEWORD_MODEL=FILE
// measures another model).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "bench/WakewordSpeechCorpus.h"
#include "wakeword/adapt/elements/wwe_engine.h"
#include "wakeword/core/wwe.h"

namespace {

const std::vector<std::string> kSentences = {
    "hey velmora, play some jazz", "turn the music up a little",     "hey velma, open the window",
    "hey velmora, what is the time", "read me the last message",     "tell me more about the weather",
    "hey velmora, call my brother",  "how far is the next petrol station"};
constexpr size_t kPiece = 160;  // 10 ms at 16 kHz

// The committed model, or another one named by QW_WAKEWORD_MODEL.
std::string modelPath() {
  const char* other = std::getenv("QW_WAKEWORD_MODEL");
  return other != nullptr && *other != '\0' ? other : QW_WAKEWORD_MODEL;
}

struct Corpus : wwbench::SpeechCorpus {
  std::string dict;  // pocketsphinx's dictionary with "velmora"
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    static_cast<wwbench::SpeechCorpus&>(out) = wwbench::speakCorpus(kSentences, {165, 140}, "wwe-chain-bench");
    if (out.wav.empty()) return out;
    out.dict = (std::filesystem::path(out.wav).parent_path() / "velmora.dict").string();
    std::ofstream(out.dict) << "hey HH EY\nvelmora V EH L M AO R AH\nvelmora(2) V EH L M OW R AH\n";
    return out;
  }();
  return c;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

WweRC countSpot(WweSession, const char*, void* data) {
  ++*static_cast<int*>(data);
  return WWE_RC_OK;
}

void runChain(benchmark::State& state, const std::string& path) {
  const Corpus& c = corpus();
  if (c.wav.empty()) {
    state.SkipWithError(("espeak-ng: " + c.error).c_str());
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (model.empty() || wweEngineInstall() != 0) {
    state.SkipWithError(("no model at " + path).c_str());
    return;
  }
  WweSession session = nullptr;
  if (wweNew(&session, WWE_VERSION) != WWE_RC_OK ||
      wweLoad(session, wweStreamFromMemory(model.data(), model.size(), 0)) != WWE_RC_OK) {
    state.SkipWithError(session ? wweErrorDetail(session) : "no session");
    wweRelease(session);
    return;
  }
  int spots = 0;
  wweSetHandler(session, "^result", wweCallback(countSpot, nullptr, &spots));
  const double started = threadCpuSeconds();
  for (auto _ : state) {
    wweReset(session);
    for (size_t at = 0; at < c.samples.size(); at += kPiece) {
      const size_t n = std::min(kPiece, c.samples.size() - at);
      wweSetStream(session, "->audio-pcm",
                   wweStreamFromMemory(const_cast<int16_t*>(c.samples.data() + at), n * sizeof(int16_t), 0));
      if (wweRun(session) != WWE_RC_OK) wweClearRC(session);
    }
  }
  const double cpu = threadCpuSeconds() - started;
  const double seconds = static_cast<double>(c.samples.size()) / 16000.0;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] = cpu / (seconds * iterations);  // CPU seconds over audio seconds
  state.counters["frames/s"] = seconds * 100.0 * iterations / cpu;
  state.counters["spots"] = static_cast<double>(spots) / static_cast<double>(state.iterations());
  state.counters["audio_s"] = seconds;
  wweRelease(session);
}

void BM_WakewordChain(benchmark::State& state) { runChain(state, modelPath()); }
BENCHMARK(BM_WakewordChain)->Unit(benchmark::kMillisecond);

void BM_WakewordChainWithPq(benchmark::State& state) {
  const char* path = std::getenv("QW_WAKEWORD_PQ_MODEL");
  if (path == nullptr || *path == '\0') {
    state.SkipWithError("QW_WAKEWORD_PQ_MODEL names no model to run beside the committed one");
    return;
  }
  runChain(state, path);
}
BENCHMARK(BM_WakewordChainWithPq)->Unit(benchmark::kMillisecond);

void BM_PocketsphinxHeyVelmora(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.wav.empty() || std::system("command -v pocketsphinx_continuous > /dev/null 2>&1") != 0) {
    state.SkipWithError("pocketsphinx_continuous or espeak-ng is not installed");
    return;
  }
  static const std::regex spotted(R"(^hey velmora\s*$)");
  const double seconds = static_cast<double>(c.samples.size()) / 16000.0;
  double cpu = 0;
  int spots = 0;
  for (auto _ : state) {
    const wwbench::PocketsphinxRun run = wwbench::runPocketsphinx(
        "pocketsphinx_continuous -infile " + c.wav + " -dict " + c.dict +
            " -keyphrase 'hey velmora' -beam 1e-150 -kws_threshold 1e-70",
        spotted);
    cpu += run.cpuSeconds;
    spots += run.spots;
  }
  if (cpu <= 0) {
    state.SkipWithError("no \"TOTAL kws\" line from pocketsphinx_continuous");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] = cpu / (seconds * iterations);
  state.counters["frames/s"] = seconds * 100.0 * iterations / cpu;
  state.counters["spots"] = spots / iterations;
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_PocketsphinxHeyVelmora)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
