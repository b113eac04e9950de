// The phrase header and the search data of a DSP target: the recognition search compiled into
// tables of 16-bit values.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "wakeword/core/export/dsp_out.h"

namespace {

using wwexport::DspOut;

// Compiles a recognition search into one flat run of 16-bit values and writes a C header that
// numbers its phrases. deepOutputFastUSearch checks the request and drives a SearchWriter, whose
// build() must succeed before write(). build() makes a Node per state, moves the transition lists
// into a shared pool, gathers the duration pairs and word records that nodes point to, and finally
// sets the header flags. write() puts out the header with its section offsets and then the
// sections in the same order, so both must change together. The generation decides how tightly
// values are packed.
constexpr uint16_t kNoWord = 4095;
// Reference of a node whose list is empty. A list of one entry is stored as that entry itself, and
// a longer one as 0x8000 plus its position in the pool.
constexpr uint16_t kEmptyList = 65535;
constexpr uint32_t kMaxStates = 65531;
constexpr uint16_t kMaxModelIndex = 65530;
// Number of values that header() produces, and so the place where the first section starts. Adding
// or removing a value there needs this changed too, or the offsets miss their data.
constexpr int kHeaderValues = 51;

// These bits go into the file as they stand. Generation 34 keeps the low five only, so kVerify is
// not written there.
enum NodeFlag : uint16_t {
  kHasRecord = 1,
  kPause = 2,
  kLastOutput = 4,
  kKnownWord = 8,
  kOtherLabel = 16,
  kVerify = 128
};

struct Node {
  int16_t penalty = 0;
  uint8_t attr1 = 0, attr2 = 0;
  uint16_t model = 0;
  uint16_t flags = 0;
  uint16_t word = kNoWord;
  std::vector<uint16_t> lists[2];
  uint16_t refs[2] = {kEmptyList, kEmptyList};
  uint16_t index = 0;       // pair or word-record index
  uint16_t unitValues[2] = {0, 0};
  uint16_t unitPosition = 0;
};

// Unit names of the search's names objects, when it carries any.
struct UnitNames {
  const SearchModel* m;
  const Names* const* tables = nullptr;
  uint16_t count = 0;

  bool present() const {
    // A first table whose state text is just "#" counts as having no names; nodes then keep their
    // frame limits uncapped and no pause flag is set.
    if (tables == nullptr || count == 0 || tables[0] == nullptr) return false;
    const Names* first = tables[0];
    return !(first->stateTextSize == 2 && first->stateText != nullptr && first->stateText[0] == '#' &&
             first->stateText[1] == '\0');
  }
  // The name of the unit with model index `model` (the last section starting at or below it).
  const char* name(uint16_t model) const {
    int section = -1;
    for (uint16_t k = 0; k < count && k < m->namesCount; ++k) {
      // The last match wins, which relies on ascending first outputs. With sections that start at
      // 0 and 100, model 130 belongs to section 1 at position 30.
      if (m->namesFirstOutput != nullptr && m->namesFirstOutput[k] <= model) section = k;
    }
    if (section < 0 || tables[section] == nullptr) return nullptr;
    const Names* t = tables[section];
    const uint32_t at = model - m->namesFirstOutput[section];
    if (at >= t->stateCount || t->stateNameOffsets == nullptr) return nullptr;
    const uint32_t offset = t->stateNameOffsets[at];
    if (offset >= t->stateTextSize) return nullptr;
    // The terminator must lie inside the table's text, because callers run string functions over
    // the returned pointer.
    if (std::memchr(t->stateText + offset, '\0', t->stateTextSize - offset) == nullptr) return nullptr;
    return t->stateText + offset;
  }
};

const char* unitText(const Names* t, uint32_t offset) {
  if (t->unitText == nullptr || offset >= t->unitTextSize) return nullptr;
  if (std::memchr(t->unitText + offset, '\0', t->unitTextSize - offset) == nullptr) return nullptr;
  return t->unitText + offset;
}

const char* labelOf(const SearchModel* m, uint32_t label) {
  if (label >= m->labelCount || m->labelOffsets == nullptr) return nullptr;
  const uint32_t offset = m->labelOffsets[label];
  if (offset >= m->labelTextSize) return nullptr;
  if (std::memchr(m->labelText + offset, '\0', m->labelTextSize - offset) == nullptr) return nullptr;
  return m->labelText + offset;
}

int16_t scaledPenalty(int32_t value, int generation) {
  if (generation >= 38) return static_cast<int16_t>(-value);
  // Older generations store half the negated value, rounded with halves away from zero and capped
  // at 16384: 5 gives -3, -5 gives 3 and -40000 gives 16384.
  return static_cast<int16_t>(std::min<long>(std::lround(-value / 2.0), 16384));
}

class SearchWriter {
 public:
  SearchWriter(const DspSearchInput& in, const DspTarget& row)
      : m_in(in), m_m(in.handle->search), m_row(row), m_units{in.handle->search, in.handle->names, in.handle->namesCount} {}

  int build();
  int write(DspOut& out);
  int headerFlags() const { return m_headerFlags; }

 private:
  int buildNode(uint32_t s, Node& node);
  void placeLists();
  int buildTables();
  int unitValues();
  std::vector<uint16_t> header() const;

  const DspSearchInput& m_in;
  const SearchModel* m_m;
  DspTarget m_row;
  UnitNames m_units;
  std::vector<Node> m_nodes;
  std::vector<uint16_t> m_pool;
  std::vector<std::pair<uint8_t, uint8_t>> m_pairs;
  std::vector<std::tuple<int16_t, uint8_t, uint8_t, uint16_t>> m_records;
  std::vector<uint16_t> m_wordPositions;
  std::string m_wordText;
  uint32_t m_wordListLength = 0;
  int m_highestWord = 0;
  int m_headerFlags = 0;
};

int SearchWriter::buildNode(uint32_t s, Node& node) {
  const SearchModel* m = m_m;
  const uint16_t modelNumber = m->stateModel[s];
  if (modelNumber >= m->modelCount) return 1;
  const StateModel& r = m->models[modelNumber];
  node.penalty = scaledPenalty(r.garbageScore, m_in.generation);
  node.attr1 = r.minFrames;
  node.attr2 = r.maxFrames;
  node.model = r.outputIndex;
  if (node.model > kMaxModelIndex) return 8;
  const bool units = m_units.present();
  const char* unit = units ? m_units.name(node.model) : nullptr;
  if (units) {
    // Keeps frame limits within six bits. Units whose name starts with a dot may reach 63; others
    // stop at 62, as do outputs whose name is not found.
    const uint8_t cap = unit != nullptr && unit[0] == '.' ? 63 : 62;
    node.attr1 = std::min(node.attr1, cap);
    node.attr2 = std::min(node.attr2, cap);
  }
  if (node.model + 1u == m->outputCount) node.flags |= kLastOutput;
  if (unit != nullptr && std::strstr(unit, ".pau") != nullptr) node.flags |= kPause;
  if (m->transitionIndex[s] & SEARCH_TRANSITION_SV) node.flags |= kVerify;

  // The first list (predecessors) then the second (successors and label markers) in the pool.
  uint32_t at = m->transitionIndex[s] & SEARCH_TRANSITION_START_MASK;
  const uint16_t firstCount = m->predecessorCount[s];
  // An implicit list takes no room in the transitions, so the position stays put for the second
  // list. It stands for a neighbouring state, s + 1 before and s - 1 after, so such chains run
  // from high numbers to low.
  if (firstCount == SEARCH_LIST_IMPLICIT) {
    node.lists[0].push_back(static_cast<uint16_t>(s + 1));
  } else {
    if (at + firstCount > m->transitionCount) return 1;
    for (uint32_t k = 0; k < firstCount; ++k) node.lists[0].push_back(static_cast<uint16_t>(m->transitions[at + k]));
    at += firstCount;
  }
  const uint16_t secondCount = m->successorCount[s];
  if (secondCount == SEARCH_LIST_IMPLICIT) {
    node.lists[1].push_back(static_cast<uint16_t>(s - 1));
    return 0;
  }
  if (at + secondCount > m->transitionCount) return 1;
  for (uint32_t k = 0; k < secondCount; ++k) {
    // One number range covers states, words and other labels. With 500 states and 3 words, entry
    // 120 is a state, 501 is word label 1, and 510 is label 10, which only sets kOtherLabel. If a
    // node has several word labels, the last one stays.
    const uint32_t e = m->transitions[at + k];
    if (e < m->stateCount) {
      node.lists[1].push_back(static_cast<uint16_t>(e));
      continue;
    }
    const uint32_t label = e - m->stateCount;
    if (label >= m->wordCount) {
      node.flags |= kOtherLabel;
      continue;
    }
    const char* text = labelOf(m, label);
    const int index = text != nullptr ? dspPhraseIndex(text, m_in.words, m_in.wordCount) : -1;
    if (index < 0) return 10;
    node.word = static_cast<uint16_t>(index);
    if (index >= 1 && static_cast<uint32_t>(index) <= m_in.wordCount) node.flags |= kKnownWord;
  }
  // Adds the whole length of the second list, state entries included, once the node has a known
  // word.
  if (node.flags & kKnownWord) m_wordListLength += secondCount;
  return 0;
}

// Lists of two or more entries go into the pool; an equal list placed earlier (other than
// at position 0) is shared.
void SearchWriter::placeLists() {
  std::map<std::vector<uint16_t>, uint16_t> placed;
  for (Node& node : m_nodes) {
    for (int l = 0; l < 2; ++l) {
      const std::vector<uint16_t>& list = node.lists[l];
      if (list.empty()) continue;
      if (list.size() == 1) {
        node.refs[l] = list[0];
        continue;
      }
      // Both kinds of list share one pool and one map, so a successor list can refer to entries
      // placed for an equal predecessor list.
      auto found = placed.find(list);
      if (found != placed.end() && found->second != 0) {
        node.refs[l] = static_cast<uint16_t>(0x8000 | found->second);
        continue;
      }
      const auto position = static_cast<uint16_t>(m_pool.size());
      for (size_t k = 0; k < list.size(); ++k) {
        // The pool stores no lengths, so the top bit of the last entry marks the end: the list 5,
        // 7 is stored as 5, 32775. The map keeps the unmarked list, which is what later lists are
        // compared with.
        m_pool.push_back(k + 1 == list.size() ? static_cast<uint16_t>(list[k] - 32768) : list[k]);
      }
      placed[list] = position;  // a list left at position 0 is shared from its next place on
      node.refs[l] = static_cast<uint16_t>(0x8000 | position);
    }
  }
}

int SearchWriter::buildTables() {
  std::map<std::pair<uint8_t, uint8_t>, uint16_t> pairs;
  std::map<std::tuple<int16_t, uint8_t, uint8_t, uint16_t>, uint16_t> records;
  for (Node& node : m_nodes) {
    // The flag kHasRecord tells a reader which table index refers to: without it the duration
    // pairs, with it the word records. Nodes with equal keys share an entry, since emplace leaves
    // an existing one alone and returns it.
    if (!(node.flags & kKnownWord)) {
      auto key = std::make_pair(node.attr1, node.attr2);
      auto [it, added] = pairs.emplace(key, static_cast<uint16_t>(m_pairs.size()));
      if (added) m_pairs.push_back(key);
      node.index = it->second;
      continue;
    }
    if (node.word > m_m->wordCount) return 11;
    node.flags |= kHasRecord;
    auto key = std::make_tuple(node.penalty, node.attr1, node.attr2, node.word);
    auto [it, added] = records.emplace(key, static_cast<uint16_t>(m_records.size()));
    if (added) m_records.push_back(key);
    node.index = it->second;
  }
  // Word texts (each with its terminator) and the position of each word index among them.
  std::vector<uint32_t> textAt;
  for (uint32_t k = 0; k < m_in.wordCount; ++k) {
    if (m_in.words[k] == nullptr || m_in.words[k][0] == '\0') continue;
    // Positions are counted over non-empty words only. For "hi" and "yes" the text is hi,
    // terminator, yes, terminator, and the positions are 0 and 3, so word index 2 finds 3.
    textAt.push_back(static_cast<uint32_t>(m_wordText.size()));
    m_wordText.append(m_in.words[k]);
    m_wordText.push_back('\0');
  }
  int lowest = 0;
  for (const auto& r : m_records) {
    const int w = std::get<3>(r);
    m_highestWord = std::max(m_highestWord, w);
    lowest = lowest == 0 ? w : std::min(lowest, w);
  }
  // Slot 0 exists even when there are no records, and word indexes without a record keep position
  // 0.
  m_wordPositions.assign(m_highestWord + 1, 0);
  for (const auto& r : m_records) {
    const int w = std::get<3>(r);
    if (w >= lowest && w >= 1 && static_cast<size_t>(w) <= textAt.size()) m_wordPositions[w] = static_cast<uint16_t>(textAt[w - 1]);
  }
  return 0;
}

// Per node the duration pair of its last second-list output found among the first names
// object's units (triphones first, then categories).
int SearchWriter::unitValues() {
  if (!m_units.present()) return 0;
  const Names* t = m_units.tables[0];
  const SearchModel* m = m_m;
  for (uint32_t s = 0; s < m_nodes.size(); ++s) {
    if (m->successorCount[s] == SEARCH_LIST_IMPLICIT) continue;
    // Repeats the start that buildNode worked out. build() runs that for each state first, and its
    // range checks are what allow the entries to be read here without another test.
    const uint32_t at = (m->transitionIndex[s] & SEARCH_TRANSITION_START_MASK) +
                        (m->predecessorCount[s] == SEARCH_LIST_IMPLICIT ? 0 : m->predecessorCount[s]);
    Node& node = m_nodes[s];
    for (uint32_t k = 0; k < m->successorCount[s]; ++k) {
      const uint32_t e = m->transitions[at + k];
      if (e < m->stateCount || e - m->stateCount < m->wordCount) continue;
      const char* text = labelOf(m, e - m->stateCount);
      bool found = false;
      for (uint16_t u = 0; text != nullptr && !found && u < t->unitCount; ++u) {
        const char* name = unitText(t, t->units[u].nameOffset);
        if (name == nullptr || std::strcmp(name, text) != 0) continue;
        node.unitValues[0] = t->units[u].minDurationMs;
        node.unitValues[1] = t->units[u].maxDurationMs;
        node.unitPosition = u;
        found = true;
      }
      for (uint16_t c = 0; text != nullptr && !found && c < t->categoryCount; ++c) {
        const char* name = unitText(t, t->categories[c].nameOffset);
        if (name == nullptr || std::strcmp(name, text) != 0) continue;
        node.unitValues[0] = t->categories[c].minDurationMs;
        node.unitValues[1] = t->categories[c].maxDurationMs;
        node.unitPosition = c;
        found = true;
      }
      if (!found) return 41;
    }
  }
  return 0;
}

int SearchWriter::build() {
  const SearchModel* m = m_m;
  if (m->stateCount >= kMaxStates) return 3;
  if (m->stateModel == nullptr || m->successorCount == nullptr || m->predecessorCount == nullptr ||
      m->transitionIndex == nullptr || m->models == nullptr)
    return 1;
  m_nodes.resize(m->stateCount);
  for (uint32_t s = 0; s < m->stateCount; ++s) {
    if (int rc = buildNode(s, m_nodes[s]); rc != 0) return rc;
  }
  const bool outputMap = m->durationWeights != nullptr && m->durationWeightCount > 0;
  // write() puts out one weight for each final state, so fewer weights than that would be read
  // past their end.
  if (outputMap && m->durationWeightCount < m->finalCount) return 41;
  placeLists();
  if (int rc = buildTables(); rc != 0) return rc;
  if (outputMap) {
    if (int rc = unitValues(); rc != 0) return rc;
  }
  m_headerFlags = 128 | m_in.callFlags;
  if (outputMap) m_headerFlags |= 64;
  if (m_in.handle->flags & 2) m_headerFlags |= 2;
  if (m_in.handle->flags & 256) m_headerFlags |= 32;
  if (m_in.handle->entryScores != nullptr) m_headerFlags |= 1;
  // Flavour 13 drops bit 8 when there are no entry scores; write() clears kPause in the nodes
  // under the same condition.
  if (m_row.flavour == 13 && !(m_headerFlags & 1)) m_headerFlags &= ~8;
  return 0;
}

std::vector<uint16_t> SearchWriter::header() const {
  const SearchModel* m = m_m;
  const int g = m_in.generation;
  const FastSearchView& h = *m_in.handle;
  std::vector<uint16_t> v;
  auto put = [&](long value) { v.push_back(static_cast<uint16_t>(value)); };
  put(g);
  put(m_headerFlags);
  put(m->stateCount);
  put(0);
  put(m->wordCount);
  put(m->outputCount - 3);
  for (int k = 0; k < 3; ++k) {
    // Divides by 32 and negates: 1000 gives -31. Generations before 38 store the first duration
    // shifted up by 7 bits, here 61568 as an unsigned value, and the other two halved towards
    // zero, here -15.
    const int32_t d = -(m_in.durations[k] >> 5);
    if (g >= 38) put(d);
    else if (k == 0) put((d << 7) & 65408);
    else put(d / 2);
  }
  put(scaledPenalty(h.shortPenalty, g));
  put(scaledPenalty(h.longPenalty, g));
  put(h.maxBeam / 32);
  put(std::min<uint32_t>(m_wordListLength, 255));
  const int w = m_in.windowConstant;
  // Between 100 and 900 the window is divided by 15 and rounded, so 450 gives 30. The fixed
  // results 7 and 60 continue the ends of that range, and a window below 1 selects 27.
  put(w < 1 ? 27 : w < 100 ? 7 : w > 900 ? 60 : static_cast<int>(w / 15.0 + 0.5));
  put(std::min<double>(m_in.frameConstant / 15.0 + 0.5, 65535.0));
  put(-h.absFloor / 32);
  // Limits from 65506 up are not written but select a default: 30 for a search with fewer than
  // three words or fewer than two final states, else 250.
  if (m_in.durationLimit >= 65506) put(m->wordCount < 3 || m->finalCount < 2 ? 30 : 250);
  else put(m_in.durationLimit);
  put(m->entryScoreCount);
  put(m_pool.size());
  put(m_wordText.size());
  // The extra one is the 0xffff that write() puts after the start states; the final states are
  // counted the same way.
  put(m->startCount + 1);
  put(m_highestWord + 1);
  const bool durations = (m->searchFlags & 1) != 0;
  put(durations ? m->stateCount : 0);
  put(durations ? m->stateCount : 0);
  put(m_pairs.size());
  put(m_records.size());
  put(0);
  put(m->finalCount + 1);
  uint16_t pauseState = 0;
  if (m_units.present()) {
    const Names* t = m_units.tables[0];
    if (t->pauseUnit < t->unitCount) pauseState = t->units[t->pauseUnit].centerState;
  }
  put(pauseState);
  put(0);
  put(m_in.normalize);
  put(m_in.listenWindow);
  put(m_in.epqFactor);
  put(m_in.offsetValue);
  put(m_in.svThreshold);
  put(m_row.family);

  // Section offsets, in bytes on 8-bit address units, else in values.
  const bool outputMap = (m_headerFlags & 64) != 0;
  // Must match what write() emits per entry. Generation 34 packs index and flags into one value,
  // which is why its nodes take 4 values and not 5.
  const size_t nodeValues = g == 34 ? 4 : 5;
  const size_t pairValues = g == 34 ? 1 : 2;
  const size_t recordValues = g == 34 ? 2 : 4;
  size_t at = kHeaderValues;
  // Writes where a section starts and moves on by its length; a section that is not present gets
  // offset 0. Without entry scores the pool starts at value 51, written as 102 on byte-addressed
  // targets, and with a pool of 40 values the word text starts at 91, written as 182.
  auto section = [&](size_t count, bool present = true) {
    const size_t start = at;
    at += count;
    put(present ? static_cast<long>(start * (m_row.addressUnit == 8 ? 2 : 1)) : 0);
  };
  section(m->entryScoreCount, m->entryScoreCount != 0);
  section(m_pool.size());
  section(m_wordText.size());
  section(m->startCount + 1u);
  section(m_wordPositions.size());
  section(durations ? m->stateCount : 0, durations);
  section(durations ? m->stateCount : 0, durations);
  section(m_pairs.size() * pairValues);
  section(m_records.size() * recordValues);
  put(0);
  section(m->finalCount + 1u);
  section(outputMap ? m->finalCount : 0, outputMap);
  section(outputMap ? 2 * m_nodes.size() : 0, outputMap);
  put(0);
  section(m_nodes.size() * nodeValues);
  return v;
}

int SearchWriter::write(DspOut& out) {
  const SearchModel* m = m_m;
  const int g = m_in.generation;
  for (uint16_t v : header()) out.value(v);
  for (uint32_t k = 0; k < m->entryScoreCount; ++k) {
    const int16_t prior = m->entryScores[k];
    // Older generations halve the negated score, and the added 0.5 turns truncation into rounding
    // for scores of zero or below: -7 gives 4 and -6 gives 3.
    out.value(g >= 38 ? static_cast<uint16_t>(-prior) : static_cast<uint16_t>(static_cast<int32_t>(0.5 - prior / 2.0)));
  }
  for (uint16_t v : m_pool) out.value(v);
  const bool wideWords = m_row.flavour == 5 || m_row.values24;
  for (unsigned char c : m_wordText) {
    if (wideWords) out.value(c);
    else out.plainValue(c);
  }
  for (uint32_t k = 0; k < m->startCount; ++k) out.value(static_cast<uint16_t>(m->startStates[k]));
  out.value(0xffff);
  for (uint16_t p : m_wordPositions) out.value(p);
  if (m->searchFlags & 1) {
    for (const Node& node : m_nodes) out.value(static_cast<uint16_t>(m->models[m->stateModel[&node - m_nodes.data()]].garbageScore * -128));
    for (uint32_t s = 0; s < m_nodes.size(); ++s) {
      // A state without a floor of its own takes the search's absFloor. The value is negated,
      // halved before generation 38 and never written below 0: a floor of -600 becomes 600 or 300.
      int32_t floor = m->scoreFloors != nullptr && s < m->scoreFloorCount ? -m->scoreFloors[s] : -m_in.handle->absFloor;
      if (g < 38) floor /= 2;
      out.value(static_cast<uint16_t>(std::max(floor, 0)));
    }
  }
  for (const auto& [a1, a2] : m_pairs) {
    if (g == 34) {
      // Two bytes in one value, the first attribute low: 3 and 20 give 3 + 5120 = 5123.
      out.value(static_cast<uint16_t>(a1 + a2 * 256));
    } else {
      out.value(a1);
      out.value(a2);
    }
  }
  for (const auto& [penalty, a1, a2, word] : m_records) {
    if (g == 34) {
      out.value(static_cast<uint16_t>(penalty + a1 * 1024));
      // The word starts at bit 7, so the attribute must stay below 128: attribute 20 with word 3
      // gives 20 + 384 = 404.
      out.value(static_cast<uint16_t>(a2 + word * 128));
    } else {
      out.value(static_cast<uint16_t>(penalty));
      out.value(a1);
      out.value(a2);
      out.value(word);
    }
  }
  for (uint32_t k = 0; k < m->finalCount; ++k) out.value(static_cast<uint16_t>(m->finalStates[k]));
  out.value(0xffff);
  if (m_headerFlags & 64) {
    for (uint32_t k = 0; k < m->finalCount; ++k) out.value(m->durationWeights[k]);
    for (const Node& node : m_nodes) {
      out.value(node.unitValues[0]);
      out.value(node.unitValues[1]);
    }
  }
  for (const Node& node : m_nodes) {
    uint16_t index = node.index;
    // With PQ data the index keeps its low 7 bits and the unit position goes above them: index 5
    // at position 3 gives 5 + 384 = 389. Generation 34 writes node.index instead, without the
    // position.
    if (m_in.pq != nullptr) index = static_cast<uint16_t>((index & 127) + 128 * node.unitPosition);
    if (g == 34) {
      out.value(static_cast<uint16_t>(node.index << 5 | (node.flags & 31)));
    } else {
      uint16_t flags = node.flags;
      if (m_row.flavour == 13 && !(m_headerFlags & 1)) flags &= static_cast<uint16_t>(~kPause);
      out.value(flags);
      out.value(index);
    }
    out.value(node.model);
    out.value(node.refs[0]);
    out.value(node.refs[1]);
  }
  // Fills up to an even number of values on targets that have both properties.
  if (m_row.flagBit7 && m_row.align8 && out.values() % 2 != 0) out.value(0);
  out.text("};\n");
  return out.failed() ? 11 : 0;
}

void writePhraseHeader(ByteStream* header, const DspSearchInput& in) {
  if (header == nullptr) return;
  char grammar[256], net[256];
  dspSanitizeLabel(in.grammarLabel, grammar, sizeof grammar);
  dspSanitizeLabel(in.netLabel, net, sizeof net);
  std::string guard(net);
  for (char& c : guard) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  wweStreamPrint(header, "/* Speech Recognition HMM Grammar Vocabulary Description file\n%s *\n%s */\n\n",
                 wwexport::kNoticeLines, wwexport::commentSafe(in.comment).c_str());
  wweStreamPrint(header, "extern u32 gs_%s;\n", grammar);
  wweStreamPrint(header, "#ifndef %s\n#define %s\n", guard.c_str(), guard.c_str());
  wweStreamPrint(header, "extern u32 dnn_%s;\n", net);
  wweStreamPrint(header, "#endif\n");
  wweStreamPrint(header, "\n/* The following phrases (Hex format) correspond to the word IDs emitted by the recognizer. */\n");
  wweStreamPrint(header, "#define PHRASE_0 \"SILENCE\"\t/* Legacy system phrase */\n");
  int number = 0;
  for (uint32_t k = 0; k < in.wordCount; ++k) {
    const char* word = in.words[k];
    // Empty words take no number, as in buildTables, so phrase numbers and word texts stay in
    // step. For "hi", an empty word and "yes", the last is PHRASE_2 and the closing entry is
    // PHRASE_3.
    if (word == nullptr || word[0] == '\0') continue;
    std::string escaped;
    char hex[8];
    for (const char* p = word; *p != '\0'; ++p) {
      // Each byte is escaped, even plain letters, because a C hex escape takes in the hex digits
      // that follow it; a bare "a" after an escape would become part of it. "Hi" becomes \x48\x69.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*p));
      escaped += hex;
    }
    wweStreamPrint(header, "#define PHRASE_%i \"%s\"\t/* Phrase: %s */\n", ++number, escaped.c_str(),
                   wwexport::commentSafe(word).c_str());
  }
  wweStreamPrint(header, "#define PHRASE_%i \"nota\"\t/* Legacy system phrase */\n", number + 1);
}

int fail(int code) {
  std::printf("deepOutputFastUSearch err = %d\n", code);
  std::fflush(stdout);
  return code;
}


}  // namespace

extern "C" int deepOutputFastUSearch(const DspSearchInput* in, char minVersion[DSP_VERSION_SIZE]) {
  if (minVersion != nullptr) minVersion[0] = '\0';
  if (in == nullptr) return fail(1);
  wwexport::RetainedStreams hold({in->source, in->binary, in->header});
  const int g = in->generation;
  if (g <= 33 || !(g == 34 || g == 36 || g == 38 || g == 40 || g == 60 || g == 62)) return fail(7);
  if (in->handle == nullptr || in->handle->search == nullptr) return fail(1);
  DspTarget row{};
  if (in->platform == nullptr || dspTargetFind(in->platform, &row) != 0) {
    std::printf("ERROR: UNKNOWN TARGET\n");
    return fail(5);
  }
  if (in->wordCount != 0 && in->words == nullptr) return fail(10);
  DspOut out(row, in->binary, in->source);
  char head[160];
  std::snprintf(head, sizeof head, "/* Speech Recognition HMM Grammar file V%d for %s platform\n", g, row.name);
  wwexport::writeFileComment(out, head, in->comment);
  out.text("\n");
  // The phrase header and the start of the array go out before build() runs, so when it fails the
  // streams already hold partial text.
  writePhraseHeader(in->header, *in);
  char label[256];
  dspSanitizeLabel(in->grammarLabel, label, sizeof label);
  wwexport::openArray(out, "gs", label);

  SearchWriter writer(*in, row);
  if (int rc = writer.build(); rc != 0) return fail(rc);
  if (int rc = writer.write(out); rc != 0) return fail(rc);
  if (minVersion != nullptr) {
    // Later tests overwrite earlier ones and are ordered by version, so the highest version that
    // applies is reported. Flag 32 can be read here because build() has already set the header
    // flags.
    const char* version = "3.4.0";
    if (in->listenWindow > 0) version = "6.2.0";
    if (in->normalize != 0) version = "6.5.0";
    if (writer.headerFlags() & 32) version = "6.7.1";
    std::snprintf(minVersion, DSP_VERSION_SIZE, "%s", version);
  }
  return 0;
}
