// A compiled grammar of 100 phrases spotting over an espeak-ng recording:
// - the grammar "g = play music | play window | ... ;" (twenty verbs, five objects each), each word
//   pronounced as libespeak-ng says it alone, compiled by the grammar compiler (parse,
//   pronunciations, graph, expansion, minimisation, search model) over an inventory of the
//   phonemes espeak-ng uses here;
// - the oracle score stream of espeak-ng saying a dozen sentences (some phrases among other
//   words), as a perfect acoustic model would score them;
// - the fast search with its spot query per 10 ms frame over that stream: "frames/s" and "rtf",
//   and the spots found (the spoken phrases).
// Beside it, in the same run, pocketsphinx_continuous -kws with the same 100 phrases over the
// same audio as a WAV file: its own "TOTAL kws ... xRT" (features and acoustic scoring
// included; speed only) when pocketsphinx is installed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tools/SpotOracle.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using namespace tools;

const char* const kVerbs[] = {"play", "stop", "open", "call", "show", "find", "start", "read", "check", "close",
                              "turn", "send", "skip", "save", "pause", "set", "text", "dial", "share", "tune"};
const char* const kObjects[] = {"music",   "radio",  "message", "weather", "window",  "sister", "mother",
                                "station", "news",   "garage",  "album",   "brother", "father", "office",
                                "traffic", "volume", "channel", "doctor",  "heater",  "morning"};
const char* const kSentences[] = {
    "please play music", "could you start heater now", "i would like to dial sister",
    "turn the volume up a little", "skip weather for tomorrow", "what time is it",
    "read message from my brother", "close traffic please", "send station to jazz",
    "how far is the next town", "check window", "pause album right now"};

// Five objects for each verb, a different five each time, so that the phrases do not factor
// into a verb part and an object part (which the minimiser would fold into a small graph).
std::vector<std::string> phrases() {
  std::vector<std::string> out;
  for (size_t v = 0; v < 20; ++v)
    for (size_t k = 0; k < 5; ++k) out.push_back(std::string(kVerbs[v]) + " " + kObjects[(v * 3 + k * 7) % 20]);
  return out;
}

struct Setup {
  Names* names = nullptr;
  SearchModel* search = nullptr;
  std::vector<int16_t> scores;  // frames x width
  uint16_t width = 0;
  double seconds = 0;
  std::string wav, kwsList;
  std::string error;
  double compileMs = 0;

  Setup() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "wwe-grammar-spot-bench";
    std::filesystem::create_directories(dir);
    // The recording, and the words' phonemes.
    speech::Speech all;
    all.rate = 16000;
    for (const char* text : kSentences) {
      speech::Speech raw, said;
      if (!speech::speak(text, {}, &raw, &error) || !speech::resample(raw, 16000, &said, &error)) return;
      speech::pad(&said, 300);
      const int offsetMs = speech::durationMs(all);
      for (speech::Phoneme p : said.phonemes) {
        p.startMs += offsetMs, p.endMs += offsetMs;
        all.phonemes.push_back(p);
      }
      all.samples.insert(all.samples.end(), said.samples.begin(), said.samples.end());
    }
    std::set<std::string> words;
    for (const char* v : kVerbs) words.insert(v);
    for (const char* o : kObjects) words.insert(o);
    std::vector<std::pair<std::string, std::vector<std::string>>> spelled;
    std::set<std::string> phonemes;
    for (const std::string& p : oracle::phonemeNames(all.phonemes)) phonemes.insert(p);
    for (const std::string& word : words) {
      speech::Speech alone;
      if (!speech::speak(word, {}, &alone, &error)) return;
      spelled.emplace_back(word, oracle::phonemeNames(alone.phonemes));
      for (const std::string& p : spelled.back().second) phonemes.insert(p);
    }
    phonemes.insert(".pau");
    names = wwsearch::testing::buildNames(
        wwsearch::testing::phoneInventory(std::vector<std::string>(phonemes.begin(), phonemes.end())));
    width = oracle::outputWidth(names);

    std::vector<oracle::PhoneStates> states;
    if (!oracle::phoneStates(names, oracle::phonemeNames(all.phonemes), &states, &error)) return;
    scores = oracle::scoreStream(names, states, all.phonemes, speech::durationMs(all), oracle::StreamShape{});
    seconds = static_cast<double>(all.samples.size()) / 16000.0;
    wav = (dir / "speech.wav").string();
    if (!speech::writeWav(wav, all, &error)) return;

    // The grammar, compiled as an application would.
    std::string grammar = "g = ";
    const std::vector<std::string> list = phrases();
    for (size_t k = 0; k < list.size(); ++k) grammar.append(k ? " | " : "").append(list[k]);
    grammar += " ;";
    const auto start = std::chrono::steady_clock::now();
    search = compile(grammar, spelled);
    compileMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    kwsList = (dir / "phrases.kws").string();
    std::ofstream kws(kwsList);
    for (const std::string& p : list) kws << p << " /1e-20/\n";
  }

  SearchModel* compile(const std::string& grammar,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& spelled) {
    CompileError e;
    GrammarGraph* parsed = grammarParse(grammar.c_str(), 0, nullptr, nullptr, &e);
    if (parsed == nullptr) return fail(e);
    std::vector<GrammarGraph*> pronunciations;
    for (const auto& [word, phones] : spelled) {
      std::string units;
      for (const std::string& p : phones) {
        const uint16_t unit = oracle::unitOfPhoneme(names, p);
        if (unit != NAMES_NONE) units.append(units.empty() ? "" : " ").append(namesUnitName(names, unit));
      }
      pronunciations.push_back(grammarCompilePronun(units.c_str(), word.c_str(), names, 0, &e));
      if (pronunciations.back() == nullptr) return fail(e);
    }
    GrammarGraph* g =
        grammarBuildGraph(parsed, pronunciations.data(), static_cast<uint32_t>(pronunciations.size()), 0, 0, &e);
    for (GrammarGraph* p : pronunciations) grammarFree(p);
    grammarFree(parsed);
    if (g == nullptr) return fail(e);
    const Names* namesList[] = {names};
    grammarExpandToStates(g, namesList, 1, 0, 320, &e);
    SearchModel* out = nullptr;
    if (e.code == 0) {
      grammarMinimize(g, namesList, 1, 1);
      out = grammarToSearch(g, namesList, 1, 0, 10.0f, 0, 0, nullptr, nullptr, SEARCH_FINAL_SHORT_PENALTY, 0, 0, 0,
                            0, 0, &e);
    }
    grammarFree(g);
    return out != nullptr ? out : fail(e);
  }

  SearchModel* fail(const CompileError& e) {
    error = "grammar: " + std::string(e.text);
    return nullptr;
  }

  ~Setup() {
    searchFree(search);
    namesFree(names);
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void BM_GrammarSpotOverOracleStream(benchmark::State& state) {
  const Setup& s = setup();
  if (s.search == nullptr) {
    state.SkipWithError(("setup: " + s.error).c_str());
    return;
  }
  const Names* list[] = {s.names};
  FastSearch* fs = initFastSearch(s.search, list, RESULT_PHONES, 0, 1.0f, 12, 200, 0.5f, 0.5f, 300, 0);
  const size_t frames = s.scores.size() / s.width;
  size_t spots = 0;
  for (auto _ : state) {
    fastSearchReset(fs, 1);
    spots = 0;
    for (size_t t = 0; t < frames; ++t) {
      std::memcpy(fastSearchScoreVector(fs), s.scores.data() + t * s.width, s.width * sizeof(int16_t));
      fastSearchFrame(fs);
      int32_t best = 2147483647;
      ResultSeglist *w = nullptr, *p = nullptr;
      if (fastSearchSpotResult(fs, &best, 0, &w, &p, nullptr) == 1) ++spots;
    }
  }
  const double done = static_cast<double>(frames) * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(done, benchmark::Counter::kIsRate);
  state.counters["rtf"] = benchmark::Counter(done * 0.010, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_s"] = s.seconds;
  state.counters["states"] = s.search->stateCount;
  state.counters["spots"] = static_cast<double>(spots);
  state.counters["compile_ms"] = s.compileMs;
  fastSearchFree(fs);
}
BENCHMARK(BM_GrammarSpotOverOracleStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// pocketsphinx_continuous -kws over the same audio and phrases: its own CPU time from the
// "TOTAL kws ... CPU ... xRT" line over the audio's duration (start-up and loading excluded).
void BM_PocketsphinxKwsList(benchmark::State& state) {
  const Setup& s = setup();
  if (s.wav.empty() || s.kwsList.empty() || std::system("command -v pocketsphinx_continuous > /dev/null 2>&1") != 0) {
    state.SkipWithError("pocketsphinx_continuous or espeak-ng is not installed");
    return;
  }
  static const std::regex total(R"(TOTAL kws ([\d.]+) CPU ([\d.]+) xRT)");
  double cpu = 0, xrt = 0;
  for (auto _ : state) {
    const std::string command = "pocketsphinx_continuous -infile " + s.wav + " -kws " + s.kwsList + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) break;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::cmatch m;
      if (std::regex_search(line, m, total)) cpu += std::stod(m[1].str()), xrt = std::stod(m[2].str());
    }
    pclose(pipe);
  }
  if (cpu <= 0) {
    state.SkipWithError("no \"TOTAL kws\" line from pocketsphinx_continuous");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] = cpu / (s.seconds * iterations);
  state.counters["its_xRT"] = xrt;
  state.counters["frames/s"] = s.seconds * 100.0 * iterations / cpu;
  state.counters["audio_s"] = s.seconds;
}
BENCHMARK(BM_PocketsphinxKwsList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
