/*
 * Turns phoneme names and times into unit states, and those into a synthetic score stream and a
 * search for a phrase. phoneStates comes first: it finds each phone's unit and picks the states
 * that fit its neighbours, and its result feeds both scoreStream and phraseChain. Those two map
 * states through the same outputOf, so the search reads the very columns that the stream raises.
 * The Names object must therefore be the same for all of them. Phrases are located in a sentence
 * by phoneme name alone, apart from any states.
 */
#include "tools/SpotOracle.h"

#include <algorithm>
#include <random>

namespace tools::oracle {
namespace {

// phoneStates refuses states from this value up.
constexpr uint16_t kUnusable = 0xfffe;

// libespeak-ng's mnemonic as the phone-set descriptions write it.
std::string phoneSetSpelling(const std::string& name) {
  // For example "'oU;" becomes "oU^": the stress mark is dropped and the semicolon replaced.
  std::string out;
  for (char c : name) {
    if (c == '\'' || c == ',') continue;
    if (c == '-') c = '~';
    if (std::string(";=|,$%\\()[]<>{}").find(c) != std::string::npos) c = '^';
    out += c;
  }
  return out;
}

// The output a state's score is read from: aliases read their real state.
uint16_t outputOf(const Names* names, uint16_t state) {
  // With 100 real states, state 103 reads aliasBase[3]. A state past the aliases comes back
  // unchanged, still at or above realStateCount, and phoneStates rejects it on that ground.
  if (state < names->realStateCount) return state;
  const uint32_t alias = state - names->realStateCount;
  return alias < names->aliasCount ? names->aliasBase[alias] : state;
}

}  // namespace

uint16_t unitOfPhoneme(const Names* names, const std::string& name) {
  // Variants that libespeak-ng numbers ("@2" in a weak "the") and its text output does not.
  std::string plain = phoneSetSpelling(name);
  while (plain.size() > 1 && plain.back() >= '0' && plain.back() <= '9') plain.pop_back();
  // Each spelling is tried against all units before the next, so "@2" keeps a unit of its own and
  // falls back to "@" only when there is none.
  for (const std::string& spelling : {name, phoneSetSpelling(name), plain})
    for (uint16_t u = 0; u < names->unitCount; ++u)
      if (spelling == namesUnitName(names, u)) return u;
  return NAMES_NONE;
}

uint16_t outputWidth(const Names* names) {
  return static_cast<uint16_t>(names->realStateCount + names->specialStateCount);
}

bool phoneStates(const Names* names, const std::vector<std::string>& phones, std::vector<PhoneStates>* out,
                 std::string* error) {
  out->clear();
  std::vector<uint16_t> units;
  // All units are resolved before any state is chosen, because a phone's states depend also on the
  // neighbour to its right.
  for (const std::string& p : phones) {
    const uint16_t u = unitOfPhoneme(names, p);
    if (u == NAMES_NONE) {
      *error = "no unit for the phoneme \"" + p + "\"";
      return false;
    }
    units.push_back(u);
  }
  const uint32_t edge = names->unitCount;  // the tables' entry for the grammar's edge
  for (size_t k = 0; k < units.size(); ++k) {
    const NamesUnit& unit = names->units[units[k]];
    const uint32_t left = k > 0 ? units[k - 1] : edge, right = k + 1 < units.size() ? units[k + 1] : edge;
    PhoneStates ps;
    ps.phone = phones[k];
    ps.unit = units[k];
    if (unit.contextPositions > 0 && unit.tripleCount > 0) {
      // The triple table is indexed by real units only, so at the edge the pause unit stands in
      // for the missing neighbour.
      const uint64_t l = left == edge ? names->pauseUnit : left, r = right == edge ? names->pauseUnit : right;
      for (uint64_t position = 0; position < unit.contextPositions; ++position) {
        // The right neighbour varies fastest, then the left, then the position: with 40 units, l =
        // 2, r = 5 and position 1 the index is 5 + 40 * (2 + 40) = 1685.
        const uint64_t at = r + names->unitCount * (l + names->unitCount * position);
        if (at < unit.tripleCount) ps.states.push_back(unit.tripleStates[at]);
      }
    } else {
      // A neighbour beyond the table puts NAMES_NONE in the list instead of quietly shortening the
      // phone.
      if (unit.beginCount > 0) ps.states.push_back(left < unit.beginCount ? unit.beginStates[left] : NAMES_NONE);
      if (unit.centerState != NAMES_NONE) ps.states.push_back(unit.centerState);
      if (unit.endCount > 0) ps.states.push_back(right < unit.endCount ? unit.endStates[right] : NAMES_NONE);
    }
    // One bad state rejects the whole phone. What passes has at least one state, each with a real
    // output, and scoreStream relies on that when it indexes the list.
    const bool usable = !ps.states.empty() && std::all_of(ps.states.begin(), ps.states.end(), [&](uint16_t s) {
      return s < kUnusable && outputOf(names, s) < names->realStateCount;
    });
    if (!usable) {
      *error = "the phoneme \"" + ps.phone + "\" has no states between its neighbours";
      return false;
    }
    out->push_back(std::move(ps));
  }
  return true;
}

std::vector<int16_t> scoreStream(const Names* names, const std::vector<PhoneStates>& phones,
                                 const std::vector<speech::Phoneme>& times, int durationMs, const StreamShape& shape) {
  const uint16_t width = outputWidth(names);
  // Only whole frames count: 1005 ms at 10 ms gives 100.
  const int frames = shape.frameMs > 0 ? durationMs / shape.frameMs : 0;
  uint16_t pause = NAMES_NONE;
  if (names->pauseUnit < names->unitCount && names->units[names->pauseUnit].centerState != NAMES_NONE)
    pause = outputOf(names, names->units[names->pauseUnit].centerState);
  // Noise is drawn frame by frame and output by output, so changing that order changes the stream
  // a seed gives.
  std::mt19937 random(shape.seed);
  std::uniform_int_distribution<int> noise(-shape.noise, shape.noise);
  auto clamp = [](int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); };
  std::vector<int16_t> out(static_cast<size_t>(frames) * width);
  for (int t = 0; t < frames; ++t) {
    const double middle = (t + 0.5) * shape.frameMs;
    uint16_t spoken = pause;
    for (size_t k = 0; k < times.size() && k < phones.size(); ++k) {
      const speech::Phoneme& p = times[k];
      // The end is exclusive, so adjoining phonemes do not share a frame, and one of zero length
      // is skipped before its span is used as a divisor.
      if (middle < p.startMs || middle >= p.endMs) continue;
      const auto& states = phones[k].states;
      // A phone from 100 to 160 ms with three states, seen at 135 ms: 35 * 3 / 60 = 1.75, so state
      // 1. The search goes on afterwards, and of overlapping phonemes the last wins.
      const auto at = static_cast<size_t>((middle - p.startMs) * static_cast<double>(states.size()) / (p.endMs - p.startMs));
      spoken = outputOf(names, states[std::min(at, states.size() - 1)]);
    }
    int16_t* frame = &out[static_cast<size_t>(t) * width];
    for (uint16_t o = 0; o < width; ++o) frame[o] = clamp((o == spoken ? shape.high : shape.low) + noise(random));
    // Written after the noise, so the garbage reference stays exact in every frame.
    frame[names->realStateCount] = shape.garbage;
  }
  return out;
}

wwsearch::testing::SearchSpec phraseChain(const Names* names, const std::vector<PhoneStates>& phones,
                                          const std::string& word) {
  wwsearch::testing::SearchSpec spec;
  spec.outputCount = outputWidth(names);
  // Every phone must be heard: a strong "hey quill" may not stand in for "hey quillwren".
  spec.flags = SEARCH_SCORE_BEFORE_PRUNE | SEARCH_GARBAGE_RELATIVE | SEARCH_PHONES_HEARD;
  spec.words = {word};
  spec.namesCRC = namesCRC(names);
  // Search states run backwards: state 0 is the last spoken and the final; the highest is
  // entered first.
  for (size_t k = phones.size(); k-- > 0;) {
    spec.phones.push_back(phones[k].phone);
    // Label 0 is the word, so phones count from 1 in the order they are added, the last spoken
    // first.
    const auto phoneLabel = static_cast<uint32_t>(spec.words.size() + spec.phones.size() - 1);
    const auto& states = phones[k].states;
    // Phones of 3 and 2 states give five search states: the second phone takes 0 and 1, the first
    // 2 to 4, and the search enters at 4.
    for (size_t s = states.size(); s-- > 0;) {
      const auto index = static_cast<uint32_t>(spec.states.size());
      const uint16_t output = outputOf(names, states[s]);
      spec.models.push_back({1, 255, output, output, 0});
      wwsearch::testing::StateSpec state;
      state.model = static_cast<uint16_t>(spec.models.size() - 1);
      // Each state leads to the one below it, which is the next in spoken order; state 0 has no
      // successor.
      if (index > 0) state.successors.push_back(index - 1);
      // The phone's last spoken state is the first one added here, so a phone is labelled only
      // once its end is reached.
      if (s + 1 == states.size()) state.labels.push_back(phoneLabel);
      if (index == 0) state.labels.push_back(0);
      spec.states.push_back(state);
    }
  }
  spec.starts = {static_cast<uint32_t>(spec.states.size() - 1)};
  spec.finals = {0};
  spec.entryScores = {0};
  return spec;
}

int findPhrase(const std::vector<speech::Phoneme>& sentence, const std::vector<speech::Phoneme>& phrase) {
  if (phrase.empty() || phrase.size() > sentence.size()) return -1;
  for (size_t k = 0; k + phrase.size() <= sentence.size(); ++k) {
    bool same = true;
    // Names must match exactly, stress marks included; the times are ignored, so a phrase spoken
    // on its own can be found in a longer sentence.
    for (size_t j = 0; j < phrase.size() && same; ++j) same = sentence[k + j].name == phrase[j].name;
    if (same) return static_cast<int>(k);
  }
  return -1;
}

std::vector<std::string> phonemeNames(const std::vector<speech::Phoneme>& phonemes) {
  std::vector<std::string> names;
  for (const speech::Phoneme& p : phonemes) names.push_back(p.name);
  return names;
}

}  // namespace tools::oracle
