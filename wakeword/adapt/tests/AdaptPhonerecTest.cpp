// The phoneme recogniser: its best label sequence against OpenFst's shortest path on the same
// unrolled phone loop, pruning and re-entry, the trace-back of zero probabilities, the trim to
// the speech end points, and refused models.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

// A phone loop and the number of acoustic outputs its states use.
struct Loop : wwe::adapt::testing::PhoneLoop {
  int outputs = 0;
};

// Phones of 1..3 chained states with self-loops; a phone's last state carries its label and
// leads to the first state of every phone, directly or (with slots) through phone exits into
// either slot set and phone entries.
Loop randomLoop(std::mt19937& rng, bool slots) {
  std::uniform_real_distribution<float> prob(0.05f, 1.0f);
  Loop m;
  m.phones = 2 + static_cast<int>(rng() % 4);
  m.outputs = 3 + static_cast<int>(rng() % 5);
  std::vector<int> first, last;
  for (int p = 0; p < m.phones; ++p) {
    const int n = 1 + static_cast<int>(rng() % 3);
    first.push_back(static_cast<int>(m.labels.size()));
    for (int k = 0; k < n; ++k) {
      m.labels.push_back(static_cast<int16_t>(k == n - 1 ? p : -1));
      m.stateOutputs.push_back(static_cast<int16_t>(rng() % m.outputs));
    }
    last.push_back(static_cast<int>(m.labels.size()) - 1);
  }
  const int S = static_cast<int>(m.labels.size());
  for (int s = 0; s < S; ++s) {
    m.firstSuccessor.push_back(static_cast<int32_t>(m.successors.size()));
    auto add = [&](int t) { m.successors.push_back(t), m.successorProbs.push_back(prob(rng)); };
    add(s);
    if (m.labels[s] < 0) {
      add(s + 1);
    } else if (!slots) {
      for (int q = 0; q < m.phones; ++q) add(first[q]);
    }
  }
  if (slots) {
    for (int p = 0; p < m.phones; ++p) {
      m.exitSources.push_back(last[p]);
      m.exitSlots.push_back(p);
      m.exitProbs.push_back(prob(rng));
      m.exitSets.push_back(static_cast<int8_t>(rng() % 2));
      for (int q = 0; q < m.phones; ++q) {
        m.entryTargets.push_back(first[q]);
        m.entrySlots.push_back(p);
        m.entryProbs.push_back(prob(rng));
      }
    }
  }
  for (int p = 0; p < m.phones; ++p) {
    m.initialStates.push_back(first[p]);
    m.initialProbs.push_back(prob(rng));
    m.finalStates.push_back(last[p]);
    m.finalWeights.push_back(prob(rng));
  }
  return m;
}

std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  return pclose(pipe) == 0 ? out : std::string("!failed");
}

// The output labels (label + 1; 0 is epsilon) of the shortest path of each unrolled loop. The
// loops are chained into one machine, the final state of each passing with weight one and a
// marker output to the start of the next: its shortest path is theirs one after the other, which
// one run of the OpenFst tools finds instead of a run a loop.
std::vector<std::vector<int>> openFstLabels(const std::vector<std::string>& fsts, const std::string& dir) {
  constexpr int kMarker = 1 << 20;
  std::ostringstream chained;
  int offset = 0;
  for (size_t c = 0; c < fsts.size(); ++c) {
    std::istringstream lines(fsts[c]);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      int from = 0, to = 0;
      fields >> from;
      if (fields >> to) {
        std::string rest;
        std::getline(fields, rest);
        chained << from + offset << ' ' << to + offset << rest << '\n';
      } else {  // the final state, the highest of the loop
        if (c + 1 < fsts.size()) chained << from + offset << ' ' << from + offset + 1 << " 0 " << kMarker << " 0\n";
        else chained << from + offset << '\n';
        offset += from + 1;
      }
    }
  }
  std::ofstream(dir + "/loops.txt") << chained.str();
  const std::string printed =
      run("fstcompile " + dir + "/loops.txt | fstshortestpath | fsttopsort | fstprint 2>/dev/null");
  std::vector<std::vector<int>> labels(1);
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int from = 0, to = 0, in = 0, out = 0;
    if (!(fields >> from >> to >> in >> out) || out == 0) continue;
    if (out == kMarker) labels.emplace_back();
    else labels.back().push_back(out - 1);
  }
  return labels;
}

std::vector<int> ourLabels(PhonerecVar* rec) {
  ResultSeglist* phones = nullptr;
  int32_t score = 0, norm = 0;
  std::vector<int> labels;
  if (phonerecTraceBack(rec, &phones, &score, &norm) > 0) {
    for (uint32_t k = 0; k < phones->count; ++k) labels.push_back(phones->ids[k]);
  }
  resultSeglistFree(phones);
  return labels;
}

TEST(Phonerec, BestLabelsEqualOpenFstShortestPath) {
  if (run("command -v fstshortestpath >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "OpenFst tools missing";
  char pattern[] = "/tmp/phonerec-fst-XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  std::mt19937 rng(20261215);
  constexpr int kCases = 50;
  std::vector<std::string> fsts;
  std::vector<std::vector<int>> ours;
  for (int c = 0; c < kCases; ++c) {
    Loop m = randomLoop(rng, c % 2 == 1);
    const int T = 6 + static_cast<int>(rng() % 10);
    std::uniform_real_distribution<float> prob(0.01f, 1.0f);
    std::vector<std::vector<float>> probs(static_cast<size_t>(T), std::vector<float>(static_cast<size_t>(m.outputs)));
    for (auto& frame : probs) {
      for (float& p : frame) p = prob(rng);
    }
    PhonerecVar* rec = phonerecNew(m.model(), nullptr, 0.0f);
    ASSERT_NE(rec, nullptr);
    for (const auto& frame : probs) phonerecStep(rec, frame.data());
    fsts.push_back(wwe::adapt::testing::unrolledFst(m, T, [&](int t, int output) { return probs[t][output]; }));
    ours.push_back(ourLabels(rec));
    phonerecFree(rec);
  }
  const std::vector<std::vector<int>> wanted = openFstLabels(fsts, dir);
  ASSERT_EQ(wanted.size(), size_t{kCases});
  for (int c = 0; c < kCases; ++c) {
    ASSERT_FALSE(wanted[c].empty()) << "case " << c;
    EXPECT_EQ(ours[c], wanted[c]) << "case " << c << (c % 2 == 1 ? " (slots)" : "");
  }
  run(std::string("rm -rf ") + dir);
}

// One phone of one state looping on itself and a second one; output 0 for the first, 1 for
// the second.
Loop twoPhones() {
  Loop m;
  m.phones = 2;
  m.outputs = 2;
  m.labels = {0, 1};
  m.stateOutputs = {0, 1};
  m.firstSuccessor = {0, 2};
  m.successors = {0, 1, 1, 0};
  m.successorProbs = {0.5f, 0.5f, 0.5f, 0.5f};
  m.initialStates = {0, 1};
  m.initialProbs = {1.0f, 1.0f};
  m.finalStates = {0, 1};
  m.finalWeights = {1.0f, 1.0f};
  return m;
}

TEST(Phonerec, PrunedStatesAreClearedAndReEnteredAndTheTraceFollowsTheFrames) {
  Loop m = twoPhones();
  PhonerecVar* rec = phonerecNew(m.model(), nullptr, 0.01f);
  ASSERT_NE(rec, nullptr);
  // Phone 0 for four frames (phone 1 falls below the threshold), then phone 1 for three.
  const float zero[] = {1.0f, 0.0001f}, one[] = {0.0001f, 1.0f};
  for (int f = 0; f < 4; ++f) phonerecStep(rec, zero);
  EXPECT_EQ(rec->current[1], 0.0f);
  EXPECT_EQ(rec->backCurrent[1], -1);
  for (int f = 0; f < 3; ++f) phonerecStep(rec, one);
  EXPECT_GT(rec->current[1], 0.9f);  // re-entered from phone 0
  ResultSeglist* phones = nullptr;
  int32_t score = 0, norm = 0;
  ASSERT_EQ(phonerecTraceBack(rec, &phones, &score, &norm), 2);
  EXPECT_EQ(phones->ids[0], 0);
  EXPECT_EQ(phones->ids[1], 1);
  EXPECT_EQ(phones->begins[0], 0);
  EXPECT_EQ(phones->ends[0], 4);
  EXPECT_EQ(phones->begins[1], 4);
  EXPECT_EQ(phones->ends[1], 7);
  EXPECT_EQ(score, static_cast<int32_t>(std::floor(rec->current[1] * 32 + 0.5)));
  resultSeglistFree(phones);
  // The pool holds only the one live node after the sweep.
  int live = 0;
  for (int32_t n = 0; n < rec->poolSize; ++n) live += rec->pool[n].frame != -1;
  EXPECT_EQ(live, 1);
  phonerecFree(rec);
}

TEST(Phonerec, ZeroProbabilitiesGiveTheFloorScoreAndTheTrimDropsPhonesOutsideTheSpeech) {
  Loop m = twoPhones();
  // With threshold 0 every state survives with probability 0 when its output scores 0.
  PhonerecVar* rec = phonerecNew(m.model(), nullptr, 0.0f);
  ASSERT_NE(rec, nullptr);
  const float onlyZero[] = {1.0f, 0.0f};
  for (int f = 0; f < 3; ++f) phonerecStep(rec, onlyZero);
  const float onlyOne[] = {0.0f, 1.0f};
  phonerecStep(rec, onlyOne);
  ResultSeglist* phones = nullptr;
  ASSERT_EQ(phonerecTraceBack(rec, &phones, nullptr, nullptr), 2);
  EXPECT_GT(phones->segmentScores[0], -30000);
  EXPECT_EQ(phones->segmentScores[1], 0);  // ln 1
  resultSeglistFree(phones);
  phonerecReset(rec);
  const float neither[] = {0.0f, 0.0f};
  phonerecStep(rec, neither);
  ASSERT_EQ(phonerecTraceBack(rec, &phones, nullptr, nullptr), 1);
  EXPECT_EQ(phones->segmentScores[0], -30000);
  resultSeglistFree(phones);
  phonerecFree(rec);

  // 1 s at 16 kHz, 10 ms frames: silence, a tone from 0.4 s to 0.6 s, silence; phones
  // alternate every 10 frames, so those wholly before 0.37 s or after 0.6 s are dropped.
  std::vector<int16_t> x(16000, 0);
  std::mt19937 rng(5);
  for (auto& v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 21) - 10);
  for (int n = 6400; n < 9600; ++n) x[n] = static_cast<int16_t>(8000 * std::sin(n * 0.2));
  rec = phonerecNew(m.model(), nullptr, 0.0001f);
  const float zero[] = {1.0f, 0.0001f}, one[] = {0.0001f, 1.0f};
  for (int f = 0; f < 100; ++f) phonerecStep(rec, (f / 10) % 2 == 0 ? zero : one);
  PhonerecEndpoints ep{100.0f, 0.9f, 6.0f, 100.0f};
  int32_t begin = 0, end = 0, score = 0, norm = 0;
  const int kept = phonerecFinish(rec, x.data(), 16000, 16000, 10.0f, &ep, 0, &phones, &score, &norm, &begin, &end);
  ASSERT_GT(kept, 0);
  EXPECT_LT(kept, 10);
  const int b = static_cast<int>(begin * 1000.0 / 16000 / 10), e = static_cast<int>(std::ceil(end * 1000.0 / 16000 / 10));
  EXPECT_NEAR(b, 40, 3);
  EXPECT_NEAR(e, 60, 3);
  for (uint32_t k = 0; k < phones->count; ++k) {
    EXPECT_GE(phones->ends[k], std::max(b - 1, 2));
    EXPECT_LE(phones->begins[k] + 2, e + 3);
  }
  resultSeglistFree(phones);
  phonerecFree(rec);
}

TEST(Phonerec, ModelsWithIndexesOutOfRangeAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(Loop&);
  } cases[] = {
      {"successor", [](Loop& m) { m.successors[1] = 7; }},
      {"first successor", [](Loop& m) { m.firstSuccessor[1] = 9; }},
      {"initial state", [](Loop& m) { m.initialStates[0] = -1; }},
      {"final state", [](Loop& m) { m.finalStates[1] = 2; }},
      {"output beyond the names", [](Loop& m) { m.stateOutputs[0] = 5; }},
  };
  for (const Case& c : cases) {
    Loop m = twoPhones();
    c.damage(m);
    // Without names the output count follows the model, so check against two outputs.
    EXPECT_EQ(phonerecCheck(m.model(), 2), 1) << c.what;
  }
  Loop m = twoPhones();
  EXPECT_EQ(phonerecCheck(m.model(), 2), 0);
  EXPECT_EQ(phonerecNew(nullptr, nullptr, 0.0f), nullptr);
}

}  // namespace
