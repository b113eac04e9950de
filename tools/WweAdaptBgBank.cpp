// wwe-adapt bg-bank: a background bank ("adapt/adaptBackgroundData1") for across adaptation of a
// TRIG task, from recordings of background voices saying the task's phrase. Each recording goes
// through the task's enrollment pipeline, so its frames are labelled by the forced alignment on
// the task's search; every run of phrase frames in one search state becomes an example of that
// state's class (the acoustic output), with the classes of the runs before and after it as its
// context. Examples are grouped by class; a class of the net that no recording reached is listed
// as having none. The voices that enroll must be in none of the lists.
//
//   bg-bank TASK.rec --voices LIST.txt -o BANK.rec [--max-run N]
//
// LIST.txt: one "<voice> <WAV>" a line (the voice is not used: the bank is by class).
// Context kinds: 0 both contexts, -1 the left one only (a run that ends the phrase), 1 the right
// one only (a run that starts it). The bank maps no class and searches diphones; the fields the
// library only copies (0, the list, the per-example values) are 0 or empty.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/AdaptSubcommand.h"
#include "tools/FileBytes.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/search/wwe_search.h"

int runBgBank(int argc, char** argv);

namespace wwe_adapt_bg_bank {
namespace {

constexpr int32_t kNoContext = -1;
constexpr int16_t kBothContexts = 0, kLeftOnly = -1, kRightOnly = 1;

struct Options {
  std::string task, voices, output;
  uint32_t maxRun = 12;
};

// One run of frames in one search state.
struct Example {
  int32_t cls = 0, left = kNoContext, right = kNoContext;
  std::vector<int16_t> rows;  // frames x dimension
};

// The examples of one recording: its phrase frames cut where the aligned state changes (and
// after `maxRun` frames, so that a long vowel gives several examples, not one long one).
void addRecording(tools::adapt::EnrollSession& session, const std::string& path, uint32_t maxRun,
                  std::vector<Example>* examples, uint32_t* dimension) {
  AdaptTriggerEnrollData entry{};
  session.process(tools::adapt::readRecording(path), "", &entry);
  struct Free {
    AdaptObject* adapt;
    AdaptTriggerEnrollData* entry;
    ~Free() { enrollDataFree(adapt, entry); }
  } freeEntry{session.adapt(), &entry};
  if (entry.featureSetCount == 0) throw std::runtime_error(path + ": no features");
  const AdaptTriggerFeat& clean = entry.featureSets[0];
  if (*dimension == 0) *dimension = clean.dimension;
  if (clean.dimension != *dimension) throw std::runtime_error(path + ": features of another dimension");
  const SearchModel* search = session.task()->recogs[0].searchModel;
  auto classOf = [&](int16_t state) -> int32_t {
    if (state < 0 || static_cast<uint32_t>(state) >= search->stateCount) return kNoContext;
    const uint16_t model = search->stateModel[state];
    return model < search->modelCount ? search->models[model].outputIndex : kNoContext;
  };
  std::vector<Example> runs;
  int16_t runState = -1;
  const uint32_t frames = std::min(clean.frameCount, clean.labelCount);
  for (uint32_t f = 0; f < frames; ++f) {
    const int16_t state = clean.phones[f] >= 0 ? clean.states[f] : int16_t{-1};
    const int32_t cls = classOf(state);
    if (cls == kNoContext) {
      runState = -1;
      continue;
    }
    if (state != runState || runs.back().rows.size() >= size_t{maxRun} * clean.dimension) {
      Example e;
      e.cls = cls;
      runs.push_back(std::move(e));
      runState = state;
    }
    const int16_t* row = clean.values + static_cast<size_t>(f) * clean.dimension;
    runs.back().rows.insert(runs.back().rows.end(), row, row + clean.dimension);
  }
  if (runs.empty()) throw std::runtime_error(path + ": no aligned phrase frames");
  // Contexts: the nearest run of another class on each side (a cut run keeps its class's).
  for (size_t k = 0; k < runs.size(); ++k) {
    for (size_t j = k; j-- > 0;)
      if (runs[j].cls != runs[k].cls) {
        runs[k].left = runs[j].cls;
        break;
      }
    for (size_t j = k + 1; j < runs.size(); ++j)
      if (runs[j].cls != runs[k].cls) {
        runs[k].right = runs[j].cls;
        break;
      }
  }
  for (Example& e : runs) examples->push_back(std::move(e));
}

int run(const Options& o) {
  std::ifstream list(o.voices);
  if (!list) throw std::runtime_error(o.voices + ": cannot be read");
  tools::adapt::EnrollSession session(o.task);
  const AdaptTask* task = session.task();
  if (task->recogCount == 0 || task->recogs[0].searchModel == nullptr || task->recogs[0].names == nullptr)
    throw std::runtime_error(o.task + ": a bank needs a task with a search (EFT)");
  std::vector<Example> examples;
  uint32_t dimension = 0, recordings = 0;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string voice, wav;
    if (!(fields >> voice >> wav)) continue;
    addRecording(session, wav, o.maxRun, &examples, &dimension);
    ++recordings;
  }
  if (examples.empty()) throw std::runtime_error(o.voices + ": no recordings");
  // Groups by class, in class order; a class's examples in recording order.
  std::stable_sort(examples.begin(), examples.end(), [](const Example& a, const Example& b) { return a.cls < b.cls; });

  std::vector<AdaptBackgroundVec> vectors;
  std::vector<int16_t> kinds;
  std::vector<uint16_t> empty8(examples.size(), 0), lefts, rights, groupClasses, excluded;
  std::vector<int32_t> firsts, lasts;
  std::vector<uint32_t> groupFirst, groupLast;
  for (size_t k = 0; k < examples.size(); ++k) {
    Example& e = examples[k];
    kinds.push_back(e.left == kNoContext ? kRightOnly : e.right == kNoContext ? kLeftOnly : kBothContexts);
    lefts.push_back(static_cast<uint16_t>(e.left));
    rights.push_back(static_cast<uint16_t>(e.right));
    firsts.push_back(static_cast<int32_t>(vectors.size()));
    for (size_t r = 0; r < e.rows.size(); r += dimension)
      vectors.push_back(AdaptBackgroundVec{static_cast<uint16_t>(dimension), e.rows.data() + r});
    lasts.push_back(static_cast<int32_t>(vectors.size()) - 1);
    if (groupClasses.empty() || groupClasses.back() != e.cls) {
      groupClasses.push_back(static_cast<uint16_t>(e.cls));
      groupFirst.push_back(static_cast<uint32_t>(k));
    }
    groupLast.resize(groupFirst.size());
    groupLast.back() = static_cast<uint32_t>(k);
  }
  if (groupClasses.size() > 0xffff) throw std::runtime_error("too many classes");
  const Names* names = task->recogs[0].names;
  for (uint16_t c = 0; c < names->realStateCount; ++c)
    if (!std::binary_search(groupClasses.begin(), groupClasses.end(), c)) excluded.push_back(c);

  AdaptBackgroundData bank{};
  bank.vectorCount = static_cast<uint32_t>(vectors.size());
  bank.vectors = vectors.data();
  bank.exampleCount = static_cast<uint32_t>(examples.size());
  bank.groupCount = static_cast<uint16_t>(groupClasses.size());
  bank.examples8 = empty8.data();
  bank.contextKinds = kinds.data();
  bank.leftClasses = lefts.data();
  bank.rightClasses = rights.data();
  bank.firstVectors = firsts.data();
  bank.lastVectors = lasts.data();
  bank.groupClasses = groupClasses.data();
  bank.groupFirst = groupFirst.data();
  bank.groupLast = groupLast.data();
  bank.excludedCount = static_cast<uint16_t>(excluded.size());
  bank.excluded = excluded.empty() ? nullptr : excluded.data();
  tools::writeFile(o.output, tools::adapt::packRecord("adapt/adaptBackgroundData1", &bank));
  std::printf("background bank: %u recordings, %zu examples of %zu classes, %zu vectors of %u features -> %s\n",
              recordings, examples.size(), groupClasses.size(), vectors.size(), dimension, o.output.c_str());
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_bg_bank

int runBgBank(int argc, char** argv) {
  CLI::App app{"Build a background bank for across adaptation from voices' recordings", "wwe-adapt bg-bank"};
  wwe_adapt_bg_bank::Options o;
  app.add_option("task", o.task, "TRIG task data record (EFT) whose pipeline aligns the recordings")->required();
  app.add_option("--voices", o.voices, "List of \"<voice> <WAV>\" lines")->required();
  app.add_option("-o,--output", o.output, "Background bank record to write")->required();
  app.add_option("--max-run", o.maxRun, "Longest example in frames; longer runs are cut")->check(CLI::Range(1, 1000));
  return tools::adapt::runSubcommand(app, argc, argv, "bg-bank", [&] { return wwe_adapt_bg_bank::run(o); });
}
