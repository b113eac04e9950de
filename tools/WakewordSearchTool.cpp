// The phrase-search tool of the wake-word engine: makes test inventories and search models,
// prints them (fields, CRCs, OpenFst text) and aligns a score file with the fast search.
//
//   wwe-search names --phones aa,bb,cc -o names.rec        centre-state units
//   wwe-search names --phone-set FILE -o names.rec         from a phone-set description
//   wwe-search names --mdef FILE -o names.rec              from pocketsphinx_mdef_convert -text
//   wwe-search chain --length 5 --outputs 3 [--continuous] -o model.rec
//   wwe-search gen --states 40 --outputs 6 --seed 3 [--continuous] -o model.rec
//   wwe-search dump [--full] FILE   fields of every record, with the CRCs and level capacities;
//                                   --full adds every unit table, category and alias
//   wwe-search to-fst FILE [--words] a search model as an OpenFst text acceptor
//   wwe-search align MODEL SCORES   best anchored path over a score file (one frame a line)
//   wwe-search bench [--kind chain|random] [--states N] [--active 10|100] [--frames N] [--model FILE]
//                                   fastSearchFrame timed against a plain pass over the same
//                                   per-state arrays, in the same run
//   wwe-search batch [FILE]         one of the commands above a line of FILE (none or "-": standard
//                                   input), its arguments split at blanks, each run as though given
//                                   alone; after each, "exit N" (its status) on a line of its own on
//                                   standard output and on standard error

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandBatch.h"
#include "wakeword/search/testing/counting_allocator.h"
#include "wakeword/search/testing/search_bench.h"

using namespace wwsearch::testing;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return !bytes.empty() && out.good();
}

// The first valid search model of a file (converted from the old version if need be).
SearchModel* loadModel(const std::string& path) {
  std::vector<StoredObject> objects = readRecords(readFile(path));
  SearchModel* model = nullptr;
  for (StoredObject& object : objects) {
    if (model == nullptr && object.type == "usearch/searchfC16")
      model = searchClone(static_cast<SearchModel*>(object.data));
    else if (model == nullptr && object.type == "usearch/searchfC15")
      model = convertSearchfC15(static_cast<SearchModelC15*>(object.data));
    freeStored(object);
  }
  char why[160] = "";
  if (model != nullptr && searchValidate(model, why, sizeof why) != 0) {
    std::cerr << path << ": " << why << "\n";
    searchFree(model);
    return nullptr;
  }
  return model;
}

void printList(const char* what, const uint16_t* values, uint32_t count) {
  std::printf("  %s", what);
  for (uint32_t k = 0; k < count; ++k) std::printf(" %u", values[k]);
  std::printf("\n");
}

void dumpNames(const Names* n, bool full) {
  std::printf("nn/descript3 units %u categories %u states %u (real %u, aliases %u, special %u) pause %u\n",
              n->unitCount, n->categoryCount, n->stateCount, n->realStateCount, n->aliasCount,
              n->specialStateCount, n->pauseUnit);
  std::printf("namesCRC %u\nnamesTaskCRC %u\n", namesCRC(n), namesTaskCRC(n));
  for (uint16_t s = 0; s < n->stateCount; ++s) std::printf("state %u %s\n", s, namesStateName(n, s));
  if (!full) return;
  for (uint16_t u = 0; u < n->unitCount; ++u) {
    const NamesUnit& unit = n->units[u];
    std::printf("unit %u %s centre %u min %u max %u positions %u\n", u, namesUnitName(n, u), unit.centerState,
                unit.minDurationMs, unit.maxDurationMs, unit.contextPositions);
    printList("begins", unit.beginStates, unit.beginCount);
    printList("ends", unit.endStates, unit.endCount);
    printList("triples", unit.tripleStates, unit.tripleCount);
  }
  for (uint16_t k = 0; k < n->categoryCount; ++k) {
    const NamesCategory& category = n->categories[k];
    std::printf("category %u %s unit %u min %u max %u\n", k, n->unitText + category.nameOffset, category.unit,
                category.minDurationMs, category.maxDurationMs);
  }
  for (uint16_t k = 0; k < n->aliasCount; ++k) std::printf("alias %u %u\n", k, n->aliasBase[k]);
}

void dumpModel(const SearchModel* m) {
  std::printf("search states %u models %u starts %u finals %u words %u labels %u outputs %u flags 0x%x\n",
              m->stateCount, m->modelCount, m->startCount, m->finalCount, m->wordCount, m->labelCount,
              m->outputCount, m->searchFlags);
  for (int level = 0; level < 3; ++level)
    std::printf("capacity %d %u\n", level, searchLevelCapacity(m, level));
}

// Every state has a stay loop and arcs to its successors, each labelled by the output it
// consumes (+1: label 0 is epsilon); state 0 of the acceptor enters the start states.
// With `words`, arcs weigh minus the word markers they leave behind and every state is final.
void printFst(const SearchModel* m, bool words) {
  auto markers = [m](uint32_t i) {
    int count = 0;
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) return 0;
    const uint32_t begin = (m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK) +
                           (m->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? 0 : m->predecessorCount[i]);
    for (uint32_t k = 0; k < m->successorCount[i]; ++k) {
      const uint32_t entry = m->transitions[begin + k];
      count += entry >= m->stateCount && entry - m->stateCount < m->wordCount;
    }
    return count;
  };
  auto label = [m](uint32_t i) { return m->models[m->stateModel[i]].outputIndex + 1; };
  for (uint16_t k = 0; k < m->startCount; ++k)
    std::printf("0 %u %u %u 0\n", m->startStates[k] + 1, label(m->startStates[k]), label(m->startStates[k]));
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    const int weight = words ? -markers(i) : 0;
    if (!words) std::printf("%u %u %u %u 0\n", i + 1, i + 1, label(i), label(i));
    auto arc = [&](uint32_t s) {
      std::printf("%u %u %u %u %d\n", i + 1, s + 1, label(s), label(s), weight);
    };
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) {
      arc(i - 1);
    } else {
      const uint32_t begin = (m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK) +
                             (m->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? 0 : m->predecessorCount[i]);
      for (uint32_t k = 0; k < m->successorCount[i]; ++k)
        if (m->transitions[begin + k] < m->stateCount) arc(m->transitions[begin + k]);
    }
    if (words) std::printf("%u %d\n", i + 1, weight);
  }
  if (words) return;
  for (uint16_t k = 0; k < m->finalCount; ++k) std::printf("%u 0\n", m->finalStates[k] + 1);
}

int align(const SearchModel* m, const std::string& scoresPath) {
  FastSearch* fs = initFastSearch(m, nullptr, RESULT_PHONES | RESULT_STATE_LEVEL, 0, 1.0f, 1000.0f,
                                  1000.0f, 1.0f, 1.0f, 0, 0);
  if (fs == nullptr) return 1;
  std::ifstream in(scoresPath);
  std::string line;
  int16_t* vector = fastSearchScoreVector(fs);
  while (std::getline(in, line)) {
    std::istringstream values(line);
    int value = 0;
    for (uint16_t k = 0; k < fastSearchVectorLength(fs) && values >> value; ++k) vector[k] = static_cast<int16_t>(value);
    fastSearchFrame(fs);
  }
  int32_t score = 0;
  ResultSeglist *words = nullptr, *phones = nullptr, *states = nullptr;
  const uint32_t count = fastSearchWordResult(fs, &words, &phones, &states, &score, nullptr, 0);
  std::printf("total %d\n", score);
  for (uint32_t j = 0; j < count; ++j)
    std::printf("word %s %u %u %d\n", words->labels[j], words->begins[j], words->ends[j], words->segmentScores[j]);
  for (uint32_t j = 0; phones != nullptr && j < phones->count; ++j)
    std::printf("phone %s %u %u %d\n", phones->labels[j], phones->begins[j], phones->ends[j], phones->segmentScores[j]);
  resultSeglistFree(words);
  resultSeglistFree(phones);
  resultSeglistFree(states);
  fastSearchFree(fs);
  return 0;
}

// Seconds one call of `step` takes on average over `count` calls.
template <typename Step>
double secondsPerCall(uint32_t count, Step step) {
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t k = 0; k < count; ++k) step(k);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

int bench(const SearchModel* model, const std::string& what, bool all, uint32_t frames) {
  FastSearch* fs = benchSearch(model, all);
  if (fs == nullptr) return 1;
  const auto stream = benchScoreFrames(model->outputCount, 512);
  for (size_t t = 0; t < 2000; ++t) benchStep(fs, stream, t);  // warm: pool and levels at size
  const uint64_t activeBefore = fastSearchActiveSum(fs);
  const uint64_t allocationsBefore = engineAllocationCount();
  const double search = secondsPerCall(frames, [&](uint32_t t) { benchStep(fs, stream, t); });
  const double allocations = double(engineAllocationCount() - allocationsBefore) / frames;
  const double active = double(fastSearchActiveSum(fs) - activeBefore) / frames;
  PlainPass pass(model);
  int64_t checksum = 0;
  const double anchor = secondsPerCall(frames, [&](uint32_t t) {
    pass.frame(stream[t % stream.size()].data());
    checksum += pass.scores()[t % model->stateCount];
  });
  const double states = model->stateCount;
  std::printf("model: %s, %u states, %.1f %% active\n", what.c_str(), model->stateCount, 100.0 * active / states);
  std::printf("fastSearchFrame: %.1f ns/frame, %.2f ns/active state-frame, %.0f frames/s, real-time factor %.6f "
              "at 10 ms frames, %.3f allocations/frame once warm\n",
              search * 1e9, search * 1e9 / std::max(active, 1.0), 1.0 / search, search / 0.010, allocations);
  std::printf("anchor, a plain pass over the same per-state arrays: %.1f ns/frame, %.2f ns/state (checksum %lld)\n",
              anchor * 1e9, anchor * 1e9 / states, static_cast<long long>(checksum));
  std::printf("fastSearchFrame / anchor: %.1f\n", search / anchor);
  fastSearchFree(fs);
  return 0;
}

}  // namespace

// Generated models: at least one state and one real output; at most as many states as build in
// memory in moments (a stored model may have 2^24), and real outputs that leave room in 16 bits
// for the three shared ones.
const CLI::Range kGeneratedStates(1u, 1000000u);
const CLI::Range kGeneratedOutputs(1u, 65532u);

int run(int argc, char** argv) {
  CLI::App app{"Phrase-search tool of the wake-word engine"};
  app.footer("wwe-search batch [FILE]: a command a line of FILE (standard input without one or with \"-\"), each "
             "run as though given alone and followed by \"exit N\" on standard output and standard error");
  app.require_subcommand(1);
  std::string output, input, scores;
  std::vector<std::string> phones;
  uint32_t length = 5, states = 40, seed = 1;
  uint16_t outputs = 3;
  bool continuous = false, words = false, full = false;
  std::string phoneSet, mdef;

  auto* names = app.add_subcommand("names", "Make an inventory of phone units");
  auto* phonesOption = names->add_option("--phones", phones, "Centre-state units")->delimiter(',');
  auto* phoneSetOption = names->add_option("--phone-set", phoneSet, "A phone-set description")->excludes(phonesOption);
  names->add_option("--mdef", mdef, "A model definition (pocketsphinx_mdef_convert -text)")
      ->excludes(phonesOption)
      ->excludes(phoneSetOption);
  names->add_option("-o", output)->required();
  auto* chain = app.add_subcommand("chain", "Make a chain model of one word");
  chain->add_option("--length", length)->check(kGeneratedStates);
  chain->add_option("--outputs", outputs)->check(kGeneratedOutputs);
  chain->add_flag("--continuous", continuous);
  chain->add_option("-o", output)->required();
  auto* gen = app.add_subcommand("gen", "Make a random acyclic model");
  gen->add_option("--states", states)->check(kGeneratedStates);
  gen->add_option("--outputs", outputs)->check(kGeneratedOutputs);
  gen->add_option("--seed", seed);
  gen->add_flag("--continuous", continuous);
  gen->add_option("-o", output)->required();
  auto* dump = app.add_subcommand("dump", "Print the records of a file");
  dump->add_option("file", input)->required();
  dump->add_flag("--full", full, "Every unit table, category and alias");
  auto* toFst = app.add_subcommand("to-fst", "Print a search model as OpenFst text");
  toFst->add_option("file", input)->required();
  toFst->add_flag("--words", words, "Weigh word markers -1, every state final");
  auto* alignCmd = app.add_subcommand("align", "Best anchored path over a score file");
  alignCmd->add_option("model", input)->required();
  alignCmd->add_option("scores", scores)->required();
  auto* benchCmd = app.add_subcommand("bench", "Time fastSearchFrame against a plain pass");
  std::string kind = "chain";
  int activePercent = 10;
  uint32_t frames = 20000;
  benchCmd->add_option("--kind", kind)->check(CLI::IsMember({"chain", "random"}));
  benchCmd->add_option("--states", states)->check(kGeneratedStates);
  benchCmd->add_option("--active", activePercent, "10: a tenth of the states start paths under a narrow beam; 100: all")
      ->check(CLI::IsMember({10, 100}));
  benchCmd->add_option("--frames", frames)->check(CLI::Range(1u, 100000000u));
  benchCmd->add_option("--model", input, "A stored search model instead of a generated one");
  CLI11_PARSE(app, argc, argv);

  if (benchCmd->parsed()) {
    const bool all = activePercent == 100;
    SearchModel* m = input.empty() ? buildSearch(benchSpec(kind == "chain", states, all)) : loadModel(input);
    if (m == nullptr) return 1;
    const int rc = bench(m, input.empty() ? kind : input, all, frames);
    searchFree(m);
    return rc;
  }

  if (names->parsed()) {
    NamesSpec spec;
    std::string error;
    if (phones.empty() && phoneSet.empty() && mdef.empty()) error = "one of --phones, --phone-set, --mdef is needed";
    else if (!phoneSet.empty()) parsePhoneSet(readFile(phoneSet), &spec, &error);
    else if (!mdef.empty()) mdefInventory(readFile(mdef), &spec, &error);
    else spec = phoneInventory(phones);
    if (!error.empty()) {
      std::cerr << "names: " << error << "\n";
      return 1;
    }
    Names* n = buildNames(spec);
    const bool ok = writeFile(output, packRecord("nn/descript3", n));
    namesFree(n);
    return ok ? 0 : 1;
  }
  if (chain->parsed() || gen->parsed()) {
    const SearchSpec spec = chain->parsed() ? chainSpec(length, outputs, continuous)
                                            : randomSpec(states, outputs, seed, continuous);
    SearchModel* m = buildSearch(spec);
    const bool ok = writeFile(output, packRecord("usearch/searchfC16", m));
    searchFree(m);
    return ok ? 0 : 1;
  }
  if (dump->parsed()) {
    std::vector<StoredObject> objects = readRecords(readFile(input));
    for (StoredObject& object : objects) {
      if (object.type == "nn/descript3") {
        auto* n = static_cast<Names*>(object.data);
        char why[160] = "";
        if (namesValidate(n, why, sizeof why) == 0) dumpNames(n, full);
        else std::printf("nn/descript3 refused: %s\n", why);
      } else {
        SearchModel* m = object.type == "usearch/searchfC15"
                             ? convertSearchfC15(static_cast<SearchModelC15*>(object.data))
                             : searchClone(static_cast<SearchModel*>(object.data));
        char why[160] = "";
        if (searchValidate(m, why, sizeof why) == 0) dumpModel(m);
        else std::printf("%s refused: %s\n", object.type.c_str(), why);
        searchFree(m);
      }
      freeStored(object);
    }
    return objects.empty() ? 1 : 0;
  }
  SearchModel* m = loadModel(input);
  if (m == nullptr) return 1;
  int rc = 0;
  if (toFst->parsed()) printFst(m, words);
  else rc = align(m, scores);
  searchFree(m);
  return rc;
}

int main(int argc, char** argv) {
  wweSearchInstall();
  return tools::runCommandOrBatch(argc, argv, run);
}
