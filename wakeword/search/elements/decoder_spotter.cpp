// "decoder-spotter": runs the fast search of the active operating point over the acoustic
// model's frame scores and emits a DataFlowDecoderResult on "spot-result" for every phrase it
// spots. The acoustic model writes its scores straight into the search and reads the search's
// state mask back, through the port bindings made at setup.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::element {
namespace {

enum : int32_t {
  kConfigFirstPoint = 17,  // "config:1"; "config:21" is 37
  kAbsBeam = 179,
  kDelay = 194,
  kLongPenalty = 196,
  kRelBeam = 200,
  kScoreOffset = 203,
  kStartOffsetMs = 204,
  kShortPenalty = 205,
  kOperatingPoint = 206,
  kAvailablePoint = 209,
  kPhraseId = 210,
  kOperatingPointIterator = 211,
  kUseStateMask = 212,
  kRuntimeHandle = 248,
  kVocabIterator = 315,
  kPhraseText = 330,
  kNormalizeScores = 348,
  kSpeechEndMs = 370,
  kNamesKey = 409,
  kForceAlign = 420
};
constexpr uint32_t kSpeechDecoder = 6;
constexpr int kPointCount = 22;
constexpr uint16_t kResultFlags = RESULT_PHONES | RESULT_STATE_LEVEL;
constexpr int32_t kScoreBound = 2147483647;
constexpr char kStateLogProb[] = "state-log-prob";
constexpr char kStateMask[] = "state-mask";
constexpr char kSpotResultPort[] = "spot-result";
constexpr char kMarker[] = "marker";
constexpr char kC15Type[] = "usearch/searchfC15";
constexpr char kC16Type[] = "usearch/searchfC16";

const char* const kModelTypes[] = {kC16Type, kC15Type, nullptr};
const char* const kKeyTypes[] = {"keyed/string", nullptr};

enum Flag : uint32_t { kForceAligned = 1, kFlushing = 2, kRunning = 4, kMaskOn = 8, kNormalize = 16 };

struct DecoderSpotter {
  static constexpr const char* kTypeName = "decoder-spotter";
  CntrObject* operatingPoints[kPointCount] = {};
  CntrObject* namesHolder = nullptr;
  const Names* namesData = nullptr;
  CntrObject* namesKey = nullptr;
  std::string namesKeyText;
  const SearchModel* activeSearch = nullptr;
  FastSearch* search = nullptr;
  double startOffsetMs = 0, speechEndMs = 0;
  double relBeam = 0, absBeam = 0, shortPenalty = 0, longPenalty = 0;
  int32_t delay = 0;
  int32_t scoreOffset = 0;
  int32_t operatingPoint = 0;
  int32_t availablePoint = 0;
  uint32_t flags = kMaskOn;
  int32_t declaredScores = 0;  // scores per frame "state-log-prob" was declared with
  // The vocabulary iteration: per final state the words of its phrase (from the end), the
  // sorted first words offered, the phrase id being offered (word + 1, 0: none) and the last
  // text handed out.
  std::vector<std::vector<uint16_t>> vocabWords;
  std::vector<uint16_t> vocabFirstWords;
  int32_t vocabId = 0;
  void* vocabText = nullptr;

  ~DecoderSpotter() {
    fastSearchFree(search);
    for (CntrObject*& slot : operatingPoints) keep<CntrObject>(&slot, nullptr);
    keep<CntrObject>(&namesHolder, nullptr);
    keep<CntrObject>(&namesKey, nullptr);
    rcRelease(vocabText);
  }
  bool has(Flag f) const { return (flags & f) != 0; }
  void set(Flag f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
};

// Score conversions of the beam and penalty settings (search scores are 1/32 log units).
int16_t toScore(double value) { return wwsearch::scaledScore(value, 32); }
int16_t penaltyScore(double probability) { return wwsearch::logScore(static_cast<float>(probability)); }

void applyBeams(DecoderSpotter* p) {
  if (p->search == nullptr) return;
  p->search->maxBeam = toScore(p->relBeam);
  p->search->absFloor = static_cast<int16_t>(-toScore(p->absBeam));
  p->search->shortPenalty = penaltyScore(p->shortPenalty);
  p->search->longPenalty = penaltyScore(p->longPenalty);
}

// Checks the score offset against the model's entry scores and writes the shifted entry
// scores into the search; models without entry scores take no offset.
int applyScoreOffset(DataFlow* e, DecoderSpotter* p) {
  const SearchModel* m = p->activeSearch;
  if (p->search == nullptr || m == nullptr || p->search->entryScores.empty()) return 0;
  if (p->scoreOffset < INT16_MIN || p->scoreOffset > INT16_MAX) {
    dfSetDetail(e, "score-offset out of range");
    return DF_RC_OUT_OF_RANGE;
  }
  const int32_t floor = -toScore(p->absBeam);
  for (uint16_t k = 0; k < m->entryScoreCount && k < p->search->entryScores.size; ++k) {
    if (m->entryScores[k] + p->scoreOffset <= floor) {
      dfSetDetail(e, "score-offset out of range (larger than absBeam)");
      return DF_RC_OUT_OF_RANGE;
    }
  }
  for (uint16_t k = 0; k < m->entryScoreCount && k < p->search->entryScores.size; ++k)
    p->search->entryScores[k] = static_cast<int16_t>(m->entryScores[k] + p->scoreOffset);
  return 0;
}

// The names object: the Object under "names-key" on this element, else the "names" of the
// element that feeds "state-log-prob".
int fetchNames(DataFlow* e, DecoderSpotter* p) {
  CntrObject* object = nullptr;
  int rc = 0;
  if (p->namesKey != nullptr) {
    rc = dfGetObject(e, p->namesKeyText.c_str(), &object);
  } else {
    DataFlow* peer = nullptr;
    rc = dfPortPeer(e, DF_INPUT, kStateLogProb, &peer, nullptr);
    if (rc == 0) rc = dfGetObject(peer, "names", &object);
  }
  if (rc != 0) return rc;
  if (object == nullptr || object->def == nullptr || std::strcmp(object->def->name, "nn/descript3") != 0) {
    dfSetDetail(e, "Configuration for \"%s\" not found.", "names");
    return DF_RC_CONFIG_MISSING;
  }
  keep(&p->namesHolder, object);
  p->namesData = static_cast<const Names*>(object->data);
  return 0;
}

int bindPorts(DataFlow* e, DecoderSpotter* p) {
  const uint16_t first = p->activeSearch->namesCount ? p->activeSearch->namesFirstOutput[0] : 0;
  int16_t* scores = fastSearchScoreVector(p->search) + first;
  auto* mask = const_cast<uint8_t*>(fastSearchStateMask(p->search)) + first;
  if (int rc = dfPortBind(e, DF_INPUT, kStateLogProb, scores, 0); rc != 0) return rc;
  return dfPortBind(e, DF_OUTPUT, kStateMask, mask, p->has(kMaskOn) ? 1 : 0);
}

int32_t scoresPerFrame(const DecoderSpotter* p) {
  const uint16_t first = p->activeSearch->namesCount ? p->activeSearch->namesFirstOutput[0] : 0;
  return fastSearchVectorLength(p->search) - first;
}

// Builds the search of the active operating point. `keepFrame`: the new search continues the
// absolute frame count of the old one.
int setup(DataFlow* e, DecoderSpotter* p, bool keepFrame) {
  if (int rc = fetchNames(e, p); rc != 0) return rc;
  const uint32_t absolute = p->search != nullptr ? fastSearchAbsoluteFrame(p->search) : 0;
  fastSearchFree(p->search);
  p->search = nullptr;
  CntrObject* slot = p->operatingPoints[p->operatingPoint];
  if (slot == nullptr) {
    p->activeSearch = nullptr;
    dfSetDetail(e, "%s %u is not defined.", "operating-point", static_cast<unsigned>(p->operatingPoint));
    return DF_RC_CONFIG_MISSING;
  }
  p->activeSearch = static_cast<const SearchModel*>(slot->data);
  // One entry per names object the model checks; the ones past the first are absent, so a
  // model asking for two names objects fails cleanly instead of reading past the array.
  const uint16_t count = p->activeSearch->namesCount > 0 ? p->activeSearch->namesCount : 1;
  auto* names = static_cast<const Names**>(memAlloc(count * sizeof(const Names*)));
  if (names == nullptr) return DF_RC_NO_MEMORY;
  for (uint16_t k = 0; k < count; ++k) names[k] = k == 0 ? p->namesData : nullptr;
  p->search = initFastSearch(p->activeSearch, names, kResultFlags, 0, 1.0f, static_cast<float>(p->relBeam),
                             static_cast<float>(p->absBeam), static_cast<float>(p->shortPenalty),
                             static_cast<float>(p->longPenalty), p->delay, p->has(kNormalize) ? 1 : 0);
  memFree(names);
  if (p->search == nullptr) {
    dfSetDetail(e, "Fast search initialization failed.");
    return DF_RC_INIT_FAILED;
  }
  fastSearchReset(p->search, 1);
  fastSearchSetFlags(p->search, 2, nullptr, p->delay);
  if (keepFrame) p->search->frameBase = absolute;
  if (int rc = applyScoreOffset(e, p); rc != 0) return rc;
  // A search swapped in while running reads its scores where the old one did; one that needs
  // another number of them waits for the bin to size the channel again (nothing else may
  // make the bin initialise again when a model is written into it).
  if (p->declaredScores != 0 && scoresPerFrame(p) != p->declaredScores) dfRequireInit(e);
  return bindPorts(e, p);
}

// ---------------------------------------------------------------------------------------
// results

// The phrase level: one segment spanning the spot, its scores taken from the word level and
// its label the word labels joined by spaces.
ResultSeglist* phraseLevel(const ResultSeglist* words, const ResultSeglist* phones) {
  std::string text;
  int32_t score = 0;
  for (uint32_t k = 0; k < words->count; ++k) {
    score += words->segmentScores[k];
    const char* label = words->labels != nullptr && words->labels[k] != nullptr ? words->labels[k] : "";
    if (!text.empty() && *label != '\0') text += ' ';
    text += label;
  }
  ResultSeglist* phrase = wwsearch::levelNew(1);
  char* own = static_cast<char*>(memAlloc(text.size() + 1));
  if (phrase == nullptr || own == nullptr) {
    memFree(own);
    resultSeglistFree(phrase);
    return nullptr;
  }
  std::memcpy(own, text.c_str(), text.size() + 1);
  phrase->ownsLabels = 1;
  phrase->labels[0] = own;
  phrase->totalScore = words->totalScore;
  phrase->durScore = words->durScore;
  phrase->probability = words->probability;
  phrase->svScore = words->svScore;
  phrase->SNR = words->SNR;
  phrase->signalEnergy = words->signalEnergy;
  phrase->noiseEnergy = words->noiseEnergy;
  if (words->count == 0) return phrase;
  phrase->count = 1;
  phrase->begins[0] = phones != nullptr && phones->count > 0 ? phones->begins[0] : words->begins[0];
  phrase->ends[0] = words->ends[words->count - 1];
  phrase->segmentScores[0] = score;
  phrase->ids[0] = words->ids[words->count - 1];
  phrase->stateNumbers[0] = words->stateNumbers[words->count - 1];
  return phrase;
}

int identify(DataFlow* e, const SearchModel* m, DataFlowDecoderResult* r) {
  const char* last = nullptr;
  for (uint32_t k = r->word->count; k-- > 0;) {
    const char* label = r->word->labels != nullptr ? r->word->labels[k] : nullptr;
    if (label != nullptr && *label != '\0') {
      last = label;
      break;
    }
  }
  if (last == nullptr) {
    dfSetDetail(e, "word result is empty");
    return DF_RC_FAILED;
  }
  int wordId = 0, nnsv = 0;
  if (mapWordStrToWordIDuser(m, last, &wordId) != 0) {
    dfSetDetail(e, "mapWordStrToWordIDuser failed for \"%s\"", last);
    return DF_RC_FAILED;
  }
  if (mapWordToNnsvIdx(m, wordId, &nnsv) != 0) {
    dfSetDetail(e, "mapUserToOutputProbIdx failed for \"%u\"\n", static_cast<unsigned>(wordId));
    return DF_RC_FAILED;
  }
  r->wordId = static_cast<uint32_t>(wordId);
  r->nnsvIndex = static_cast<int16_t>(nnsv);
  return 0;
}

// Destroys a result that was never handed out (count 0).
void discard(DataFlowDecoderResult* r) { rcRelease(rcRetain(r)); }

// Wraps the levels (taken over) in a result object; NULL levels are allowed below the word.
// The object goes out with count 0: the bin retains what an element produces.
int emit(DataFlow* e, DecoderSpotter* p, ResultSeglist* levels[3], bool aligned, DataFlowPort* out) {
  DataFlowDecoderResult* r = decoderResultNew();
  if (r == nullptr) {
    for (int k = 0; k < 3; ++k) resultSeglistFree(levels[k]);
    return DF_RC_NO_MEMORY;
  }
  r->word = levels[0];
  r->phone = levels[1];
  r->state = levels[2];
  r->phrase = phraseLevel(r->word, r->phone);
  if (r->phrase == nullptr) {
    discard(r);
    return DF_RC_NO_MEMORY;
  }
  const SearchModel* m = p->activeSearch;
  r->verification = aligned ? 1.0 : r->word->svScore / 8192.0;
  r->framePeriodMs = m->framePeriodMs;
  r->pqScore = -1.0;
  r->pqRawScore = -1.0;
  // A negative start offset would make the frame cast undefined: it counts as none.
  const double offsetFrames = std::max(0.0, p->startOffsetMs) / m->framePeriodMs + 0.5;
  r->frameOffset = p->search->frameBase + (offsetFrames > 0 ? static_cast<uint32_t>(std::min(offsetFrames, 4294967295.0)) : 0);
  r->decoderFlags = (m->searchFlags & SEARCH_PROBABILITY) ? 1 : 0;
  if (!aligned) {
    if (int rc = identify(e, m, r); rc != 0) {
      discard(r);
      return rc;
    }
  }
  static_cast<void**>(out->data)[0] = r;
  out->done = 1;
  return 0;
}

ResultSeglist* cloneOrNull(const ResultSeglist* level) { return level != nullptr ? resultSeglistClone(level) : nullptr; }

int dsPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<DecoderSpotter>(e);
  FastSearch* fs = p->search;
  // An unbound input (a channel of its own) is copied into the search's score vector.
  const uint16_t first = p->activeSearch->namesCount ? p->activeSearch->namesFirstOutput[0] : 0;
  int16_t* scores = fastSearchScoreVector(fs) + first;
  if (in[0].data != nullptr && in[0].data != scores)
    std::memcpy(scores, in[0].data, static_cast<size_t>(in[0].elementSize));
  fastSearchFrame(fs);
  // levels: the result's own word, phone and state levels (NULL: no result this frame).
  ResultSeglist* levels[3] = {};
  const bool aligned = p->has(kForceAligned) && p->speechEndMs > 0;
  if (aligned) {
    const double now = (static_cast<double>(fs->frameBase) + fs->frame) * p->activeSearch->framePeriodMs;
    if (p->speechEndMs <= now) {
      int32_t score = kScoreBound, ratio = 0;
      // The word result hands out new levels.
      const uint32_t found = fastSearchWordResult(fs, &levels[0], &levels[1], &levels[2], &score, &ratio, 0);
      if (found == 0 || levels[0] == nullptr || levels[0]->count == 0) {
        for (ResultSeglist*& level : levels) resultSeglistFree(std::exchange(level, nullptr));
      }
    }
  } else {
    ResultSeglist *word = nullptr, *phone = nullptr, *state = nullptr;
    int32_t best = kScoreBound;
    // The spot's levels stay the search's: the result takes copies.
    if (fastSearchSpotResult(fs, &best, p->has(kFlushing) ? 1 : 0, &word, &phone, &state) != 0 && word != nullptr) {
      levels[0] = resultSeglistClone(word);
      levels[1] = cloneOrNull(phone);
      levels[2] = cloneOrNull(state);
      if (levels[0] == nullptr || (phone != nullptr && levels[1] == nullptr) || (state != nullptr && levels[2] == nullptr)) {
        for (ResultSeglist* level : levels) resultSeglistFree(level);
        return DF_RC_NO_MEMORY;
      }
    }
  }
  out[0].done = 0;
  if (levels[0] != nullptr) {
    if (int rc = emit(e, p, levels, aligned, &out[0]); rc != 0) return rc;
  }
  in[0].done = 1;
  out[1].done = out[1].available > 0 ? 1 : 0;  // no mask is owed to an unbound consumer
  return 0;
}

// The operating points offered: slots 1 to 21 that hold a model (slot 0 is never listed).
bool loadedPoint(DataFlow* e, int32_t point) { return privateOf<DecoderSpotter>(e)->operatingPoints[point] != nullptr; }
int32_t* offeredPoint(DataFlow* e) { return &privateOf<DecoderSpotter>(e)->availablePoint; }
constexpr PointSource kPoints = {1, kPointCount - 1, loadedPoint, offeredPoint};

// The phrases offered by "vocab-iterator": ids (first word + 1) of the phrases ending in the
// final states, in increasing order.
bool offeredPhrase(DataFlow* e, int32_t id) {
  const auto& firsts = privateOf<DecoderSpotter>(e)->vocabFirstWords;
  return std::binary_search(firsts.begin(), firsts.end(), static_cast<uint16_t>(id - 1));
}
int32_t* offeredPhraseId(DataFlow* e) { return &privateOf<DecoderSpotter>(e)->vocabId; }
constexpr PointSource kPhrases = {1, 65536, offeredPhrase, offeredPhraseId};

constexpr char kVocabOnly[] = "Result setting \"%s\" is not available, valid only during vocab-iterator callbacks ";

int startVocabulary(DataFlow* e, DecoderSpotter* p, DataFlowSetting* record) {
  if (p->search == nullptr) {
    if (int rc = setup(e, p, false); rc != 0) return rc;
  }
  const SearchModel* m = p->activeSearch;
  p->vocabWords.assign(m->finalCount, {});
  p->vocabFirstWords.clear();
  for (uint16_t f = 0; f < m->finalCount; ++f) {
    p->vocabWords[f] = wwsearch::phraseWordsOfFinal(m, m->finalStates[f]);
    if (!p->vocabWords[f].empty()) p->vocabFirstWords.push_back(p->vocabWords[f].front());
  }
  std::sort(p->vocabFirstWords.begin(), p->vocabFirstWords.end());
  record->value.p = newPointIterator(e, &kPhrases);
  return record->value.p != nullptr ? 0 : DF_RC_NO_MEMORY;
}

// The text of the phrase offered: the words of the first final whose phrase begins with it,
// in reading order.
int vocabularyText(DataFlow* e, DecoderSpotter* p, const char* key, DataFlowSetting* record) {
  if (p->vocabId == 0) {
    dfSetDetail(e, kVocabOnly, key);
    return DF_RC_NOT_AVAILABLE;
  }
  std::string text;
  for (const std::vector<uint16_t>& words : p->vocabWords) {
    if (words.empty() || words.front() != p->vocabId - 1) continue;
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
      if (!text.empty()) text += ' ';
      text += searchLabel(p->activeSearch, *w);
    }
    break;
  }
  void* copy = rcAlloc(text.size() + 1, nullptr);
  if (copy == nullptr) return DF_RC_NO_MEMORY;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  keep(&p->vocabText, copy);
  record->value.p = copy;
  return 0;
}

// ---------------------------------------------------------------------------------------
// operations

int dsCreate(DataFlow* e) { return createPrivate<DecoderSpotter>(e); }

// A model for slot `point`: a stored old-form model is converted and the setting set again
// with the new Object (which comes back here as the new form).
int storeModel(DataFlow* e, DecoderSpotter* p, const char* key, int point, DataFlowSetting* record) {
  CntrObject* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
  if (object != nullptr && std::strcmp(objectTypeName(record), kC15Type) == 0) {
    SearchModel* converted = convertSearchfC15(static_cast<const SearchModelC15*>(object->data));
    if (converted == nullptr) {
      dfSetDetail(e, "convertSearchfC15() failed.");
      return DF_RC_FAILED;
    }
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(nullptr, kC16Type, &def) != 0 || def == nullptr) {
      searchFree(converted);
      dfSetDetail(e, "Required container definition for \"%s\" not found.", kC16Type);
      return DF_RC_FAILED;
    }
    CntrObject* fresh = Cntr_ObjCreate(nullptr, def, converted);
    if (fresh == nullptr) {
      searchFree(converted);
      return DF_RC_NO_MEMORY;
    }
    return dfSetObject(e, key, fresh);
  }
  keep(&p->operatingPoints[point], object);
  if (point != p->operatingPoint) return 0;
  if (object != nullptr && point == 0 && p->has(kRunning) && p->search != nullptr) return setup(e, p, true);
  fastSearchFree(p->search);
  p->search = nullptr;
  p->activeSearch = nullptr;
  return dfRequireInit(e);
}

int storeFlag(DataFlow* e, const char* key, int32_t value, DecoderSpotter* p, Flag flag) {
  if (value != 0 && value != 1) {
    dfSetDetail(e, "%s value must be 0 or 1, not %i.", key, value);
    return DF_RC_OUT_OF_RANGE;
  }
  p->set(flag, value == 1);
  return 0;
}

int dsSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<DecoderSpotter>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  if (id == kConfig) return storeModel(e, p, key, 0, record);
  if (id >= kConfigFirstPoint && id < kConfigFirstPoint + kPointCount - 1)
    return storeModel(e, p, key, id - kConfigFirstPoint + 1, record);
  if (!has) return 0;
  switch (id) {
    case kAbsBeam: p->absBeam = record->value.d; applyBeams(p); return 0;
    case kRelBeam: p->relBeam = record->value.d; applyBeams(p); return 0;
    case kShortPenalty: p->shortPenalty = record->value.d; applyBeams(p); return 0;
    case kLongPenalty: p->longPenalty = record->value.d; applyBeams(p); return 0;
    case kDelay:
      p->delay = record->value.i;
      if (p->search != nullptr) fastSearchSetFlags(p->search, 2, nullptr, p->delay);
      return 0;
    case kScoreOffset: {
      const int32_t previous = p->scoreOffset;
      // Far beyond 16-bit scores (or no number) stays far beyond: the range check refuses it.
      const double offset = std::floor(0.5 + record->value.d * 32);
      p->scoreOffset = offset == offset ? static_cast<int32_t>(std::clamp(offset, -1e9, 1e9)) : INT32_MAX;
      const int rc = applyScoreOffset(e, p);
      if (rc != 0) p->scoreOffset = previous;
      return rc;
    }
    case kOperatingPoint: {
      const int32_t point = record->value.i;
      if (point < 0 || point >= kPointCount) {
        dfSetDetail(e, "%s must be [0..%u], not %i.", key, static_cast<unsigned>(kPointCount - 1), point);
        return DF_RC_OUT_OF_RANGE;
      }
      const int32_t previous = p->operatingPoint;
      p->operatingPoint = point;
      if (p->has(kRunning) && p->search != nullptr) {
        if (int rc = setup(e, p, true); rc != 0) {
          p->operatingPoint = previous;
          return rc;
        }
        return 0;
      }
      return dfRequireInit(e);
    }
    case kStartOffsetMs: p->startOffsetMs = record->value.d; return 0;
    case kSpeechEndMs: p->speechEndMs = record->value.d; return 0;
    case kForceAlign: p->set(kForceAligned, record->value.i != 0); return 0;
    case kUseStateMask: return storeFlag(e, key, record->value.i, p, kMaskOn);
    case kNormalizeScores: return storeFlag(e, key, record->value.i, p, kNormalize);
    case kNamesKey: {
      keep(&p->namesKey, static_cast<CntrObject*>(record->value.p));
      p->namesKeyText = keyedText(record);
      return dfRequireInit(e);
    }
    case kAvailablePoint:
      return readAvailablePoint(e, key, p->availablePoint, record);
    case kOperatingPointIterator:
      record->value.p = newPointIterator(e, &kPoints);
      return record->value.p != nullptr ? 0 : DF_RC_NO_MEMORY;
    case kVocabIterator:
      return startVocabulary(e, p, record);
    case kPhraseText:
      return vocabularyText(e, p, key, record);
    case kPhraseId:
      if (p->vocabId == 0) {
        dfSetDetail(e, kVocabOnly, key);
        return DF_RC_NOT_AVAILABLE;
      }
      record->value.i = p->vocabId;
      return 0;
    case kRuntimeHandle:
      if (p->search == nullptr) return DF_RC_NOT_AVAILABLE;
      record->value.p = p->search;
      return 0;
    default:
      return DF_RC_SETTING_NOT_FOUND;  // "any", "garbage", "nota" and the rest
  }
}

int dsInit(DataFlow* e) {
  auto* p = privateOf<DecoderSpotter>(e);
  if (int rc = requireConfig(e, {"abs-beam", "delay", "long-penalty", "rel-beam", "short-penalty", "score-offset"}); rc != 0)
    return rc;
  p->declaredScores = 0;  // declared below
  if (int rc = setup(e, p, false); rc != 0) return rc;
  const int32_t outputs = p->declaredScores = scoresPerFrame(p);
  if (int rc = declarePort(e, DF_INPUT, kStateLogProb, 2 * outputs, 1, 2); rc != 0) return rc;
  if (int rc = declarePort(e, DF_INPUT, kMarker, 32, 0, 1, DF_PORT_FLAG_OBJECTS | DF_PORT_FLAG_OPTIONAL); rc != 0) return rc;
  if (int rc = declarePort(e, DF_OUTPUT, kStateMask, outputs, p->has(kMaskOn) ? 1 : 0, 2); rc != 0) return rc;
  if (int rc = declarePort(e, DF_OUTPUT, kSpotResultPort, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  return bindPorts(e, p);
}

int dsState(DataFlow* e, int state) {
  auto* p = privateOf<DecoderSpotter>(e);
  switch (state) {
    case DF_STATE_RUN_START: p->set(kRunning, true); return 0;
    case DF_STATE_RUN_END: p->set(kRunning, false); return 0;
    case DF_STATE_FLUSH: p->set(kFlushing, true); return 0;
    case DF_STATE_FLUSH_END: p->set(kFlushing, false); return 0;
    case DF_STATE_DISCARD:
    case DF_STATE_RESET:
      if (p->search == nullptr) return 0;
      p->startOffsetMs = 0;
      p->speechEndMs = 0;
      fastSearchReset(p->search, 1);
      fastSearchSetFlags(p->search, 2, nullptr, p->delay);
      return 0;
    default:
      return 0;
  }
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC s529p(void) {
  std::initializer_list<DataFlowSettingEntry> settings = {
      {kConfig, kModelTypes},
      {17, kModelTypes}, {18, kModelTypes}, {19, kModelTypes}, {20, kModelTypes}, {21, kModelTypes},
      {22, kModelTypes}, {23, kModelTypes}, {24, kModelTypes}, {25, kModelTypes}, {26, kModelTypes},
      {27, kModelTypes}, {28, kModelTypes}, {29, kModelTypes}, {30, kModelTypes}, {31, kModelTypes},
      {32, kModelTypes}, {33, kModelTypes}, {34, kModelTypes}, {35, kModelTypes}, {36, kModelTypes},
      {37, kModelTypes},
      {kAbsBeam, nullptr}, {kRelBeam, nullptr}, {kShortPenalty, nullptr}, {kLongPenalty, nullptr},
      {kDelay, nullptr}, {kScoreOffset, nullptr}, {kOperatingPoint, nullptr}, {kNamesKey, kKeyTypes},
      {kStartOffsetMs, nullptr}, {kSpeechEndMs, nullptr}, {kForceAlign, nullptr},
      {kNormalizeScores, nullptr}, {kUseStateMask, nullptr},
      {kAny, nullptr}, {kGarbage, nullptr}, {kNota, nullptr},
      {kAvailablePoint, nullptr}, {kOperatingPointIterator, nullptr}, {kVocabIterator, nullptr},
      {kPhraseId, nullptr}, {kPhraseText, nullptr}, {kRuntimeHandle, nullptr}};
  return wwsearch::registerSearchType({kSpeechDecoder, "decoder-spotter", "phrasespot decoder", "s529p", dsCreate, dsState, dsInit,
                       dsPush, dsSetting},
                      settings);
}
