// Training letter-to-sound rules from a dictionary.
//
// Each word's letters are aligned with its phones, every letter writing nothing, one phone or
// two (hard EM: Viterbi alignment, counts re-estimated, a few rounds), two-phone outputs seen
// too rarely are dropped and the words aligned once more. The rules are a back-off decision
// list over a chain of growing context windows: a letter's default output, then for each
// window the contexts whose most frequent output differs from what the smaller window already
// gives. Listed widest window first, the first rule that matches is the most specific one
// known.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

namespace {

constexpr uint32_t kBoundary = '#';
constexpr int kNothing = -1;  // an output that writes no phone
constexpr int kRounds = 5;
constexpr size_t kMaxWordLetters = 40;
constexpr int kMaxPhones = 255;  // as many as a model holds
// The context windows (letters left, letters right), each holding the one before.
constexpr int kWindows[][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}};
constexpr int kLevels = sizeof kWindows / sizeof kWindows[0];

struct Word {
  std::vector<uint32_t> letters;  // code points
  std::vector<int> phones;        // phone ids
  std::vector<int> outputs;       // one per letter after alignment
};

// An output: kNothing, a phone id, or a pair of phones id1 * phoneCount + id2 + phoneCount.
struct Outputs {
  int phoneCount = 0;
  int pair(int a, int b) const { return phoneCount + a * phoneCount + b; }
  bool isPair(int o) const { return o >= phoneCount; }
};

struct Counts {
  std::map<uint32_t, std::unordered_map<int, double>> byLetter;
  std::map<uint32_t, double> totals;
  void add(uint32_t letter, int output) {
    byLetter[letter][output] += 1;
    totals[letter] += 1;
  }
  double count(uint32_t letter, int output) const {
    const auto l = byLetter.find(letter);
    if (l == byLetter.end()) return 0;
    const auto o = l->second.find(output);
    return o == l->second.end() ? 0 : o->second;
  }
  double total(uint32_t letter) const {
    const auto t = totals.find(letter);
    return t == totals.end() ? 0 : t->second;
  }
};

class Aligner {
 public:
  Aligner(const Outputs& outputs, const Counts* counts, const std::map<int, bool>* allowedPairs)
      : o_(outputs), counts_(counts), allowedPairs_(allowedPairs) {}

  double score(uint32_t letter, int output) const {
    if (counts_ == nullptr) {  // the first round: mostly one phone per letter
      if (output == kNothing) return std::log(0.05);
      return o_.isPair(output) ? std::log(0.01) : 0.0;
    }
    const double total = counts_->total(letter) + 1.0;
    const double c = counts_->count(letter, output);
    if (c > 0) return std::log(c / total);
    if (output == kNothing) return std::log(0.01 / total);
    return std::log((o_.isPair(output) ? 1e-4 : 1e-3) / total);
  }

  // The best outputs of one word, or false when it cannot be aligned.
  bool align(Word& w) const {
    const size_t n = w.letters.size(), m = w.phones.size();
    if (m > 2 * n) return false;
    const double none = -std::numeric_limits<double>::infinity();
    std::vector<double> best((n + 1) * (m + 1), none);
    std::vector<int> step((n + 1) * (m + 1), 0);
    auto at = [m](size_t i, size_t j) { return i * (m + 1) + j; };
    best[at(0, 0)] = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j <= m; ++j) {
        const double here = best[at(i, j)];
        if (here == none) continue;
        auto relax = [&](size_t used, int output) {
          const double s = here + score(w.letters[i], output);
          if (s > best[at(i + 1, j + used)]) best[at(i + 1, j + used)] = s, step[at(i + 1, j + used)] = static_cast<int>(used);
        };
        relax(0, kNothing);
        if (j + 1 <= m) relax(1, w.phones[j]);
        if (j + 2 <= m) {
          const int pair = o_.pair(w.phones[j], w.phones[j + 1]);
          if (allowedPairs_ == nullptr || allowedPairs_->count(pair) != 0) relax(2, pair);
        }
      }
    if (best[at(n, m)] == none) return false;
    w.outputs.assign(n, kNothing);
    for (size_t i = n, j = m; i > 0; --i) {
      const int used = step[at(i, j)];
      w.outputs[i - 1] = used == 0 ? kNothing : used == 1 ? w.phones[j - 1] : o_.pair(w.phones[j - 2], w.phones[j - 1]);
      j -= static_cast<size_t>(used);
    }
    return true;
  }

 private:
  const Outputs& o_;
  const Counts* counts_;
  const std::map<int, bool>* allowedPairs_;
};

Counts countOutputs(const std::vector<Word>& words, const std::vector<bool>& aligned) {
  Counts counts;
  for (size_t k = 0; k < words.size(); ++k)
    if (aligned[k])
      for (size_t i = 0; i < words[k].letters.size(); ++i) counts.add(words[k].letters[i], words[k].outputs[i]);
  return counts;
}

// The most frequent output of a tally (ties: the smaller output), with its count.
std::pair<int, int> majority(const std::map<int, int>& tally) {
  std::pair<int, int> best{kNothing, -1};
  for (const auto& [output, count] : tally)
    if (count > best.second) best = {output, count};
  return best;
}

int countOf(const std::map<int, int>& tally, int output) {
  const auto found = tally.find(output);
  return found == tally.end() ? 0 : found->second;
}

struct Rule {
  int level;
  std::vector<uint32_t> context;  // symbols of the window, the letter at `left`
  int output;
};

std::string encode(uint32_t c) {
  std::string s;
  wwgrammar::encodeChar(c, s);
  return s;
}

}  // namespace

extern "C" char* pronunTrainLetterRules(const char* dictionary, uint32_t minCount, CompileError* error) {
  compileErrorClear(error);
  if (dictionary == nullptr) {
    compileErrorSet(error, 3, "no dictionary");
    return nullptr;
  }
  // The first pronunciation of each word.
  std::vector<std::string> phoneNames;
  std::map<std::string, int> phoneIds;
  std::vector<Word> words;
  std::map<std::string, bool> seen;
  std::istringstream in(dictionary);
  for (std::string line; std::getline(in, line);) {
    const size_t tab1 = line.find('\t'), tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::string text = line.substr(0, tab1);
    if (text.empty() || !seen.emplace(text, true).second) continue;
    Word w;
    bool ok = true;
    for (size_t at = 0; at < text.size() && ok;) {
      uint32_t c = 0;
      const int length = wwgrammar::decodeChar(text.data() + at, text.size() - at, &c);
      ok = length != 0 && c != kBoundary;
      w.letters.push_back(c);
      at += static_cast<size_t>(std::max(length, 1));
    }
    std::istringstream phones(line.substr(tab2 + 1));
    for (std::string p; phones >> p;) {
      const auto [found, added] = phoneIds.emplace(p, static_cast<int>(phoneNames.size()));
      if (added) phoneNames.push_back(p);
      w.phones.push_back(found->second);
    }
    if (ok && !w.phones.empty() && w.letters.size() <= kMaxWordLetters) words.push_back(std::move(w));
  }
  if (words.empty()) {
    compileErrorSet(error, 3, "no words to learn from");
    return nullptr;
  }
  if (phoneNames.size() > kMaxPhones) {
    compileErrorSet(error, 3, "more than %d phones", kMaxPhones);
    return nullptr;
  }
  Outputs outputs;
  outputs.phoneCount = static_cast<int>(phoneNames.size());

  // Alignment: hard EM, then once more with the rare two-phone outputs dropped.
  std::vector<bool> aligned(words.size(), false);
  Counts counts;
  for (int round = 0; round <= kRounds; ++round) {
    std::map<int, bool> allowed;
    if (round == kRounds)
      for (const auto& [letter, tally] : counts.byLetter)
        for (const auto& [output, count] : tally)
          if (outputs.isPair(output) && count >= minCount) allowed[output] = true;
    Aligner aligner(outputs, round == 0 ? nullptr : &counts, round == kRounds ? &allowed : nullptr);
    for (size_t k = 0; k < words.size(); ++k) aligned[k] = aligner.align(words[k]);
    counts = countOutputs(words, aligned);
  }

  // Output tallies per letter and window.
  using Tallies = std::map<std::vector<uint32_t>, std::map<int, int>>;
  std::map<uint32_t, std::vector<Tallies>> byLetter;
  for (size_t k = 0; k < words.size(); ++k) {
    if (!aligned[k]) continue;
    const Word& w = words[k];
    std::vector<uint32_t> s{kBoundary};
    s.insert(s.end(), w.letters.begin(), w.letters.end());
    s.push_back(kBoundary);
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      std::vector<Tallies>& levels = byLetter[s[i]];
      levels.resize(kLevels);
      for (int level = 0; level < kLevels; ++level) {
        const size_t left = static_cast<size_t>(kWindows[level][0]), right = static_cast<size_t>(kWindows[level][1]);
        if (left > i || i + right >= s.size()) break;
        const std::vector<uint32_t> context(s.begin() + static_cast<long>(i - left), s.begin() + static_cast<long>(i + right + 1));
        ++levels[level][context][w.outputs[i - 1]];
      }
    }
  }

  // The decision list: a window's context becomes a rule when its most frequent output is seen
  // more often there than what its smaller window gives.
  std::string text;
  auto outputText = [&](int output) {
    if (output == kNothing) return std::string("-");
    if (!outputs.isPair(output)) return phoneNames[static_cast<size_t>(output)];
    const int pair = output - outputs.phoneCount;
    return phoneNames[static_cast<size_t>(pair / outputs.phoneCount)] + " " +
           phoneNames[static_cast<size_t>(pair % outputs.phoneCount)];
  };
  for (const auto& [letter, levels] : byLetter) {
    std::vector<std::map<std::vector<uint32_t>, int>> given(kLevels);  // what each context yields
    std::vector<Rule> rules;
    const int fallback = majority(levels[0].begin()->second).first;
    given[0][levels[0].begin()->first] = fallback;
    for (int level = 1; level < kLevels; ++level) {
      const int dropLeft = kWindows[level][0] - kWindows[level - 1][0];
      for (const auto& [context, tally] : levels[level]) {
        const std::vector<uint32_t> parent(context.begin() + dropLeft,
                                           context.end() - (kWindows[level][1] - kWindows[level - 1][1]));
        const int inherited = given[level - 1].at(parent);
        const auto [best, count] = majority(tally);
        if (best != inherited && count > countOf(tally, inherited)) {
          rules.push_back({level, context, best});
          given[level][context] = best;
        } else {
          given[level][context] = inherited;
        }
      }
    }
    std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.level > b.level; });
    const std::string letterText = encode(letter);
    for (const Rule& r : rules) {
      text += letterText + "\t" + std::to_string(kWindows[r.level][0]) + "\t";
      for (uint32_t c : r.context) text += encode(c);
      text += "\t" + outputText(r.output) + "\n";
    }
    text += letterText + "\t0\t\t" + outputText(fallback) + "\n";
  }
  return wwsearch::copyArray(text.c_str(), text.size() + 1);
}
