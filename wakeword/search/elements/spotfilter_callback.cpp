// "spotfilter-callback": where a spotted phrase reaches the application. For every result it
// fires the "callback" handler, answers the handler's reads of the result settings (texts,
// times, scores, iterators over the result's levels) from the result in hand, and then passes
// the result on or drops it. Texts and iterators handed out live on a stack that is emptied
// when the handler returns; an application that keeps one retains it.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::element {
namespace {

// Each id needs both an entry in the registration table at the end and a case that scSetting can
// reach. An id that reaches neither a case nor isResultSetting comes back as
// DF_RC_SETTING_NOT_FOUND.
enum : int32_t {
  kSignalToNoise = 127,
  kNoiseEnergy = 297,
  kSignalEnergy = 298,
  kPassThrough = 300,
  kPartial = 308,
  kCallback = 309,
  kPhraseIterator = 310,
  kNluWordIterator = 311,
  kWordIterator = 312,
  kPhoneIterator = 313,
  kModelIterator = 314,
  kBeginFrame = 316,
  kBeginMs = 317,
  kBeginSample = 318,
  kEndFrame = 319,
  kEndMs = 320,
  kEndSample = 321,
  kConfidenceScore = 322,
  kTotalScore = 323,
  kRecogScore = 324,
  kSvScore = 325,
  kPqScore = 326,
  kPqRawScore = 327,
  kPhraseId = 210,
  kText = 330,
  kResultCount = 331,
  kResultIndex = 332,
  kSampleRateSetting = 335,
  kNluSlot = 340,
  kNluSlotCount = 341,
  kNluSlotIterator = 342,
  kNluSlotName = 343,
  kNluSlotValue = 344,
  kNluMatchCount = 345,
  kNluMatchIndex = 346
};
constexpr uint32_t kResultFilter = 17;
constexpr char kSpotResult[] = "spot-result";
constexpr char kDefaultSampleRate[] = ".samples-per-second";
constexpr char kCallbackHandler[] = "callback";
constexpr size_t kStackCapacity = 5;
const char* const kKeyTypes[] = {"keyed/string", nullptr};

// The first four name lists stored in the result. kMatchTokens has no list of its own: levelOf
// works it out through firstMatchTokens.
enum Level : int { kPhrase = 0, kWord = 1, kPhone = 2, kState = 3, kMatchTokens = 4 };
constexpr uint8_t kHasProbability = 1;
// A result with just this bit still counts as non-partial against the "partial" setting, so
// "callback" can fire for it, but scPush skips its grammar matches.
constexpr uint8_t kPartialMark = 2;
constexpr uint8_t kPartialBit = 4;

// A slot of a grammar match: its name (none for the root), the tokens it spans and its
// sub-slots.
struct NluSlot {
  bool named = false;
  std::string name;
  std::string value;
  // Held by value, so a pointer to a child stays good only while the tree around it is neither
  // replaced nor grown. The slot pointers below rely on this.
  std::vector<NluSlot> children;
};

constexpr char kSlotValueKey[] = "nlu-slot-value";
// The limit covers the whole key. "nlu-slot-value" and its dot take 15 characters, which leaves
// 112 for the dotted path of names.
constexpr size_t kKeyLimit = 127;  // the longest slot key the element subscribes

// Level and index form one cursor into the result in hand. Result iterators move it and the result
// settings read at it, so a handler reads the segment its loop has reached without naming it.
struct SpotfilterCallback {
  static constexpr const char* kTypeName = "spotfilter-callback";
  CntrObject* sampleRateObject = nullptr;
  std::string sampleRateSetting = kDefaultSampleRate;
  int32_t sampleRate = 0;
  rcStack* handedOut = nullptr;
  // Set only while scPush runs the handlers, and covered by the reference scPush holds. Outside
  // that span it is null and result reads are refused.
  DataFlowDecoderResult* inHand = nullptr;
  int level = kPhrase;
  uint32_t index = 0;
  int32_t passThrough = 0;
  int32_t partial = 0;
  // The slot tree of the current grammar match, the slot the application is on (none: NULL)
  // and the match being reported.
  NluSlot tree;
  // Points into `tree` and owns nothing, so it must be cleared or moved before the tree is
  // replaced.
  const NluSlot* slot = nullptr;
  uint32_t matchIndex = 0;
  uint32_t matchCount = 0;

  ~SpotfilterCallback() {
    keep<CntrObject>(&sampleRateObject, nullptr);
    rcRelease(handedOut);
  }
};

// The tokens of the first match of the first phrase (the word level when there are none).
const ResultSeglist* firstMatchTokens(const DataFlowDecoderResult* r) {
  const auto* counts = static_cast<const uint32_t*>(r->nluMatchCounts);
  const auto* matches = static_cast<ResultSeglist* const*>(r->nluMatches);
  // The matches of all phrases lie in one flat array, so a nonzero counts[0] means that entry 0
  // belongs to the first phrase.
  const bool has = counts != nullptr && matches != nullptr && r->phrase != nullptr && r->phrase->count > 0 && counts[0] > 0;
  return has ? matches[0] : r->word;
}

// May return null when the result lacks that list, so callers check before they use it. kState is
// served by the default case.
const ResultSeglist* levelOf(const DataFlowDecoderResult* r, int level) {
  switch (level) {
    case kMatchTokens: return firstMatchTokens(r);
    case kPhrase: return r->phrase;
    case kWord: return r->word;
    case kPhone: return r->phone;
    default: return r->state;
  }
}

// --- result iterators: over one level of the result in hand --------------------------------

struct ResultIterator {
  DataFlowPointIterator it;  // first: the payload is the record handed out
  int level;
  // The cursor as it stood when the iterator was created, put back when the iterator is destroyed.
  int savedLevel;
  uint32_t savedIndex;
};

// `state` carries the element, retained when the iterator was made, so the private data can still
// be reached from an iterator that outlives the handler.
SpotfilterCallback* filterOf(const DataFlowPointIterator* it) {
  return privateOf<SpotfilterCallback>(static_cast<DataFlow*>(it->state));
}
int moreIn(SpotfilterCallback* p, int* more) {
  // Without a result in hand there is nothing to walk, so an iterator the application kept past
  // the handler reports no more items.
  const ResultSeglist* level = p->inHand != nullptr ? levelOf(p->inHand, p->level) : nullptr;
  *more = level != nullptr && p->index < level->count ? 1 : 0;
  return 0;
}
int resultStart(DataFlowPointIterator* it, void*, int* more) {
  SpotfilterCallback* p = filterOf(it);
  // Moves the shared cursor to this iterator's level. In a word loop, for example, "begin-ms"
  // style reads then answer for the current word instead of the phrase.
  p->level = reinterpret_cast<ResultIterator*>(it)->level;
  p->index = 0;
  return moreIn(p, more);
}
int resultStep(DataFlowPointIterator* it, void*, int* more) {
  SpotfilterCallback* p = filterOf(it);
  // Advances the filter's index, not a position of the iterator's own, so resultStart must have
  // set the level and index first.
  ++p->index;
  return moreIn(p, more);
}
void* iteratorInit(void* payload, size_t size) {
  // Zeroing leaves `state` null, which is how the destroy functions recognise an iterator that was
  // never filled in.
  std::memset(payload, 0, size);
  return payload;
}
void resultIteratorDestroy(void* payload) {
  auto* iterator = static_cast<ResultIterator*>(payload);
  if (iterator->it.state == nullptr) return;
  SpotfilterCallback* p = filterOf(&iterator->it);
  // The cursor goes back before the element is released: this may be the last reference to the
  // element, and `p` lives in its private data.
  p->level = iterator->savedLevel;
  p->index = iterator->savedIndex;
  rcRelease(iterator->it.state);
}
const RcType kResultIteratorType = {"spotfilter-callback result iterator", iteratorInit, nullptr,
                                    resultIteratorDestroy};

// Hands `object` (count 0) to the application through the stack: 0, or 2 without it.
int handOut(SpotfilterCallback* p, DataFlowSetting* record, void* object) {
  if (object == nullptr || rcStackPush(p->handedOut, object) == nullptr) {
    // The object still has count 0, so a plain release would have no reference to drop. Retaining
    // it first and then releasing takes it through the normal destruction. A failed allocation in
    // newText also ends up here, with a null object.
    rcRelease(rcRetain(object));
    return DF_RC_NO_MEMORY;
  }
  // The stack owns the reference, and the record only borrows the pointer.
  record->value.p = object;
  return 0;
}

// Creating the iterator saves the cursor but does not move it; that waits for resultStart. The
// retained element keeps the filter alive for as long as the application holds the iterator.
int newResultIterator(DataFlow* e, SpotfilterCallback* p, int level, DataFlowSetting* record) {
  auto* iterator = static_cast<ResultIterator*>(rcAlloc(sizeof(ResultIterator), &kResultIteratorType));
  if (iterator == nullptr) return DF_RC_NO_MEMORY;
  iterator->it.start = resultStart;
  iterator->it.step = resultStep;
  iterator->it.state = rcRetain(e);
  iterator->level = level;
  iterator->savedLevel = p->level;
  iterator->savedIndex = p->index;
  return handOut(p, record, iterator);
}

// Copies the text with its terminator, because labels belong to the result and slot texts to the
// tree, and both can go before an application is done with a string it retained.
int newText(SpotfilterCallback* p, const char* text, DataFlowSetting* record) {
  const size_t length = std::strlen(text) + 1;
  void* copy = rcAlloc(length, nullptr);
  if (copy != nullptr) std::memcpy(copy, text, length);
  return handOut(p, record, copy);
}

// --- result settings --------------------------------------------------------------------

// Times of the current segment: its begin or end frame on the absolute clock.
double absoluteFrame(const DataFlowDecoderResult* r, const ResultSeglist* level, uint32_t index, bool end) {
  // Segment frames count from the result's own start, so the offset is added. With offset 1000 and
  // begin 50 the frame is 1050; at 10 ms a frame that is 10500 ms, and at 16000 samples a second
  // it is sample 168000.
  return static_cast<double>(r->frameOffset) + (end ? level->ends[index] : level->begins[index]);
}

// Works in three stages, each needing more than the one before: settings of the whole result, then
// settings of the current level, which must exist, then settings of one segment, for which the
// index must be in range. A new setting belongs in the earliest stage that covers what it reads.
int readResult(DataFlow* e, SpotfilterCallback* p, const char* key, int32_t id, DataFlowSetting* record) {
  const DataFlowDecoderResult* r = p->inHand;
  if (r == nullptr) {
    dfSetDetail(e, "Setting is not available in this context.");
    return DF_RC_NOT_AVAILABLE;
  }
  const ResultSeglist* level = levelOf(r, p->level);
  switch (id) {
    case kPhraseIterator: return newResultIterator(e, p, kPhrase, record);
    case kWordIterator: return newResultIterator(e, p, kWord, record);
    case kNluWordIterator: return newResultIterator(e, p, kMatchTokens, record);
    case kPhoneIterator: return newResultIterator(e, p, kPhone, record);
    case kModelIterator: return newResultIterator(e, p, kState, record);
    case kConfidenceScore:
      // Taken from the phrase level wherever the cursor stands. A stored 16000 reads as 0.5, and
      // -1 tells the application that the result carries no probability.
      record->value.d = (r->decoderFlags & kHasProbability) && r->phrase != nullptr ? r->phrase->probability / 32000.0 : -1.0;
      return 0;
    case kSvScore: record->value.d = r->verification; return 0;
    case kPqScore: record->value.d = r->pqScore; return 0;
    case kPqRawScore: record->value.d = r->pqRawScore; return 0;
    // The last word's id plus one, so id 0 reads as 1 and 0 is left to mean that there is no word.
    case kPhraseId:
      // An empty word level has no last id.
      record->value.i = r->word != nullptr && r->word->count > 0 ? r->word->ids[r->word->count - 1] + 1 : 0;
      return 0;
    case kResultIndex: record->value.i = static_cast<int32_t>(p->index); return 0;
    // Counts the segments of the cursor's level. A missing level reads as 0 here instead of being
    // refused, which is why this case comes before the null check.
    case kResultCount: record->value.i = level != nullptr ? static_cast<int32_t>(level->count) : 0; return 0;
    default: break;
  }
  if (level == nullptr) {
    dfSetDetail(e, "Setting is not available in this context.");
    return DF_RC_NOT_AVAILABLE;
  }
  switch (id) {
    // A score for the whole level, independent of the index. Stored scores are scaled by 32, so 64
    // reads as 2.0.
    case kTotalScore: record->value.d = level->durScore / 32.0; return 0;
    case kSignalToNoise: record->value.d = level->SNR; return 0;
    case kSignalEnergy: record->value.d = level->signalEnergy; return 0;
    case kNoiseEnergy: record->value.d = level->noiseEnergy; return 0;
    default: break;
  }
  // Segment settings: the current index must name a segment (a result without phrases
  // still fires "callback", at index 0 of an empty level).
  if (p->index >= level->count) {
    dfSetDetail(e, "Setting is not available in this context.");
    return DF_RC_NOT_AVAILABLE;
  }
  const uint32_t k = p->index;
  const double msPerFrame = r->framePeriodMs;
  switch (id) {
    // A missing label reads as empty text, not as an error.
    case kText: return newText(p, level->labels != nullptr && level->labels[k] != nullptr ? level->labels[k] : "", record);
    case kBeginFrame: record->value.i = static_cast<int32_t>(absoluteFrame(r, level, k, false)); return 0;
    case kEndFrame: record->value.i = static_cast<int32_t>(absoluteFrame(r, level, k, true)); return 0;
    case kBeginMs: record->value.d = absoluteFrame(r, level, k, false) * msPerFrame; return 0;
    case kEndMs: record->value.d = absoluteFrame(r, level, k, true) * msPerFrame; return 0;
    case kBeginSample:
      // Rounded down to a whole sample: frame 7 at 10 ms and 11025 samples a second gives 771.75,
      // read as 771. The product is formed in double, so a late frame does not overflow an
      // integer.
      record->value.d = std::floor(absoluteFrame(r, level, k, false) * msPerFrame * p->sampleRate / 1000.0);
      return 0;
    case kEndSample:
      record->value.d = std::floor(absoluteFrame(r, level, k, true) * msPerFrame * p->sampleRate / 1000.0);
      return 0;
    // The score of the current segment alone, on the same scale of 32 as the level's total.
    case kRecogScore: record->value.d = level->segmentScores[k] / 32.0; return 0;
    default:
      (void)key;
      return DF_RC_SETTING_NOT_FOUND;
  }
}

// The gate scSetting uses before it calls readResult. A result setting added there must be listed
// here too, or its reads end in DF_RC_SETTING_NOT_FOUND. The slot settings are absent because
// scSetting sends them to readSlot.
bool isResultSetting(int32_t id) {
  switch (id) {
    case kText: case kBeginFrame: case kEndFrame: case kBeginMs: case kEndMs: case kBeginSample:
    case kEndSample: case kTotalScore: case kRecogScore: case kConfidenceScore: case kSvScore:
    case kPqScore: case kPqRawScore: case kSignalToNoise: case kSignalEnergy: case kNoiseEnergy:
    case kPhraseId: case kResultCount: case kResultIndex: case kPhraseIterator: case kWordIterator:
    case kPhoneIterator: case kModelIterator: case kNluWordIterator:
      return true;
    default:
      return false;
  }
}

// --- grammar match slots -----------------------------------------------------------------

const char* tokenAt(const ResultSeglist* tokens, uint32_t k) {
  // An empty token neither opens nor closes a slot for parseSlot, but it still adds its separating
  // space to the value.
  return tokens->labels != nullptr && tokens->labels[k] != nullptr ? tokens->labels[k] : "";
}

// Parses the slot that starts at token `start` into `slot`; returns the index after its closing
// brace (or the token count). Its value is every token up to that brace, nested ones included.
uint32_t parseSlot(const ResultSeglist* tokens, uint32_t start, NluSlot* slot, int depth = 0) {
  // For the tokens "{ city", "new", "york", "}" the root opens a child at token 0. The child
  // starts at 1, meets the brace at 3, takes the value "new york" and returns 4. The root then
  // reaches the end of the list, and its own value is "{ city new york }".
  uint32_t k = start;
  // Stays at the token count when no closing brace comes, so an unclosed slot takes all the
  // remaining tokens.
  uint32_t valueEnd = tokens->count;
  while (k < tokens->count) {
    const char* token = tokenAt(tokens, k);
    // The depth limit bounds the recursion. An opening token at depth 64 is taken as ordinary
    // text.
    if (std::strncmp(token, "{ ", 2) == 0 && depth < 64) {
      NluSlot child;
      child.named = true;
      child.name = token + 2;
      k = parseSlot(tokens, k + 1, &child, depth + 1);
      slot->children.push_back(std::move(child));
    } else if (std::strcmp(token, "}") == 0) {
      // The value stops before the brace while parsing goes on after it. At the root an unmatched
      // brace ends the parse, and the tokens behind it are not looked at.
      valueEnd = k++;
      break;
    } else {
      ++k;
    }
  }
  for (uint32_t j = start; j < valueEnd && j < tokens->count; ++j) {
    if (j > start) slot->value += ' ';
    slot->value += tokenAt(tokens, j);
  }
  return k;
}

// Subscribes "nlu-slot-value.<path>" for every named slot below `slot`. A key longer than the
// key limit gets no subscription (its value stays readable while its slot is current).
int subscribeSlotKeys(DataFlow* e, const NluSlot& slot, const std::string& path) {
  for (const NluSlot& child : slot.children) {
    // Names pile up along the way down: a "city" inside "from" gets "nlu-slot-value.from.city". An
    // unnamed slot adds nothing to the path.
    const std::string key = child.named ? path + "." + child.name : path;
    if (child.named && key.size() <= kKeyLimit) {
      // Ties the dotted key to the plain slot-value setting. readSlot then tells the two apart by
      // the key text it is given.
      if (int rc = dfSubscribeSetting(e, key.c_str(), kSlotValueKey); rc != 0) return rc;
    }
    if (int rc = subscribeSlotKeys(e, child, key); rc != 0) return rc;
  }
  return 0;
}

// The slot at a dotted path of names below `slot` (unnamed slots are looked through).
const NluSlot* slotAt(const NluSlot& slot, const std::string& path) {
  // The whole path has been used up, so this is the slot asked for.
  if (path.empty()) return &slot;
  const size_t dot = path.find('.');
  const std::string head = path.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  for (const NluSlot& child : slot.children) {
    if (!child.named) {
      // The full path is handed down, since an unnamed slot uses up none of its names.
      if (const NluSlot* found = slotAt(child, path)) return found;
    } else if (child.name == head) {
      // A miss below one child does not end the search. With two "leg" slots of which only the
      // second holds a "city", "leg.city" finds the second, while plain "leg" gives the first.
      if (const NluSlot* found = slotAt(child, rest)) return found;
    }
  }
  return nullptr;
}

// The slot iterator: over the children of one slot; destroying it restores the slot that was
// current.
struct SlotIterator {
  DataFlowPointIterator it;  // first: the payload is the record handed out
  // Both slot pointers lead into the filter's tree, so they hold only for the match being
  // reported.
  const NluSlot* parent;
  // A position of the iterator's own, unlike ResultIterator, which walks the filter's shared
  // index.
  size_t next;
  const NluSlot* saved;
};
int slotOffer(DataFlowPointIterator* it, int* more) {
  auto* iterator = reinterpret_cast<SlotIterator*>(it);
  SpotfilterCallback* p = filterOf(it);
  *more = iterator->next < iterator->parent->children.size() ? 1 : 0;
  // Makes the child the current slot, so name, value and nested iterator reads apply to it. At the
  // end of the walk the last child stays current until the iterator is destroyed.
  if (*more) p->slot = &iterator->parent->children[iterator->next];
  return 0;
}
int slotStart(DataFlowPointIterator* it, void*, int* more) {
  reinterpret_cast<SlotIterator*>(it)->next = 0;
  return slotOffer(it, more);
}
int slotStep(DataFlowPointIterator* it, void*, int* more) {
  ++reinterpret_cast<SlotIterator*>(it)->next;
  return slotOffer(it, more);
}
void slotIteratorDestroy(void* payload) {
  auto* iterator = static_cast<SlotIterator*>(payload);
  if (iterator->it.state == nullptr) return;
  // As with result iterators, the saved position goes back before the element reference is
  // dropped.
  filterOf(&iterator->it)->slot = iterator->saved;
  rcRelease(iterator->it.state);
}
const RcType kSlotIteratorType = {"spotfilter-callback NLU slot iterator", iteratorInit, nullptr, slotIteratorDestroy};

int readSlot(DataFlow* e, SpotfilterCallback* p, const char* key, int32_t id, DataFlowSetting* record) {
  // The match count and index are guarded too, since they describe the match the current slot came
  // from.
  if (p->slot == nullptr) {
    dfSetDetail(e, "Setting is not available in this context.");
    return DF_RC_NOT_AVAILABLE;
  }
  switch (id) {
    case kNluMatchCount: record->value.i = static_cast<int32_t>(p->matchCount); return 0;
    case kNluMatchIndex: record->value.i = static_cast<int32_t>(p->matchIndex); return 0;
    case kNluSlotCount: record->value.i = static_cast<int32_t>(p->slot->children.size()); return 0;
    case kNluSlotName: return newText(p, p->slot->named ? p->slot->name.c_str() : "", record);
    case kNluSlotValue: {
      const std::string local = key;
      // The bare key reads the current slot. A dotted key is looked up from the root of the match,
      // wherever the current slot is.
      if (local == kSlotValueKey) return newText(p, p->slot->value.c_str(), record);
      const size_t prefix = std::strlen(kSlotValueKey) + 1;
      // Skips the 15 characters of "nlu-slot-value." to leave a path such as "from.city". The
      // length check keeps an empty path from slotAt, which would answer it with the root.
      const NluSlot* found = local.size() > prefix ? slotAt(p->tree, local.substr(prefix)) : nullptr;
      return found != nullptr ? newText(p, found->value.c_str(), record) : DF_RC_SETTING_NOT_FOUND;
    }
    default: {  // kNluSlotIterator
      auto* iterator = static_cast<SlotIterator*>(rcAlloc(sizeof(SlotIterator), &kSlotIteratorType));
      if (iterator == nullptr) return DF_RC_NO_MEMORY;
      iterator->it.start = slotStart;
      iterator->it.step = slotStep;
      iterator->it.state = rcRetain(e);
      // Walks the children of the slot that is current now, so an iterator requested inside a slot
      // loop goes one level deeper.
      iterator->parent = p->slot;
      iterator->saved = p->slot;
      return handOut(p, record, iterator);
    }
  }
}

// Must follow each handler call. Dropping the stack's references destroys the iterators the
// application did not retain, newest first, so nested ones unwind and the cursor and slot end
// where they stood before the handler.
void releaseHandedOut(SpotfilterCallback* p) {
  while (rcStackPop(p->handedOut) != 0) {
  }
}

// Fires "nlu-slot" for every top slot of every grammar match of the phrase segments; the rc
// of the last call.
int reportMatches(DataFlow* e, SpotfilterCallback* p, const DataFlowDecoderResult* r) {
  const auto* counts = static_cast<const uint32_t*>(r->nluMatchCounts);
  const auto* matches = static_cast<ResultSeglist* const*>(r->nluMatches);
  if (r->phrase == nullptr || counts == nullptr || matches == nullptr) return 0;
  int rc = 0;
  size_t first = 0;  // index of the segment's first match in the flat array
  // The advance sits in the loop header so that it also runs for phrases skipped by `continue`;
  // otherwise later phrases would read their neighbours' matches. It uses counts[i] before i moves
  // on: counts of 2, 0 and 3 give starts 0, 2 and 2.
  for (uint32_t i = 0; i < r->phrase->count; first += counts[i], ++i) {
    const char* label = r->phrase->labels != nullptr ? r->phrase->labels[i] : nullptr;
    if (label == nullptr || *label == '\0') continue;
    // Points the result settings at the phrase these matches belong to, so an "nlu-slot" handler
    // can read its text and times.
    p->index = i;
    p->matchCount = counts[i];
    for (uint32_t j = 0; j < counts[i]; ++j) {
      const ResultSeglist* tokens = matches[first + j];
      p->matchIndex = j;
      // Cleared before the tree is replaced, because it may point into the old one.
      p->slot = nullptr;
      p->tree = NluSlot();
      if (tokens == nullptr) continue;
      parseSlot(tokens, 0, &p->tree);
      // A match without slots fires no handler, though it still counts in the match count and
      // index.
      if (p->tree.children.empty()) continue;
      // The keys must exist before the first handler call, which may read them. A failure here
      // ends the reporting, and scPush then does not fire "callback".
      if (int s = subscribeSlotKeys(e, p->tree, kSlotValueKey); s != 0) return s;
      for (const NluSlot& child : p->tree.children) {
        // The loop takes the child by reference, so this address is inside the tree and not that
        // of a temporary copy.
        p->slot = &child;
        rc = dfCallHandler(e, "nlu-slot");
        releaseHandedOut(p);
      }
    }
  }
  return rc;
}

// --- operations -------------------------------------------------------------------------

int scCreate(DataFlow* e) {
  SpotfilterCallback* p = nullptr;
  if (int rc = createPrivate<SpotfilterCallback>(e, &p); rc != 0) return rc;
  // Takes the one reference that the destructor drops.
  p->handedOut = static_cast<rcStack*>(rcRetain(rcStackNew(kStackCapacity)));
  return p->handedOut != nullptr ? 0 : DF_RC_NO_MEMORY;
}

int declarePorts(DataFlow* e, int32_t passThrough) {
  if (int rc = declarePort(e, DF_INPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  // The pass-through value goes straight into the output's declaration, so the port has to be
  // declared again whenever the setting changes; scSetting does that at once.
  return declarePort(e, DF_OUTPUT, kSpotResult, sizeof(void*), static_cast<size_t>(passThrough), 2, DF_PORT_FLAG_OBJECTS);
}

// Serves writes and reads alike. Configuration ids take the value out of the record, while result
// and slot ids write their answer into it. A record without a value leaves flags as they are but
// returns the sample-rate setting to its default name.
int scSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<SpotfilterCallback>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  switch (id) {
    case kPassThrough:
      if (!has) return 0;
      if (int rc = validate(e, Rule::kFlag, key, record->value.i); rc != 0) return rc;
      p->passThrough = record->value.i;
      return declarePorts(e, p->passThrough);
    case kPartial:
      if (!has) return 0;
      if (record->value.i != 0 && record->value.i != 1) {
        dfSetDetail(e, "%s value must be 0 or 1, not %i.", key, record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->partial = record->value.i;
      return 0;
    case kSampleRateSetting: {
      keep(&p->sampleRateObject, has ? static_cast<CntrObject*>(record->value.p) : nullptr);
      // Only the name is stored here. The rate itself is read in scInit, so a new name takes
      // effect at the next initialisation.
      p->sampleRateSetting = p->sampleRateObject != nullptr ? keyedText(record) : std::string(kDefaultSampleRate);
      return 0;
    }
    case kCallback:
    case kNluSlot:
      return 0;  // handlers: the store keeps them
    case kNluSlotCount: case kNluSlotIterator: case kNluSlotName: case kNluSlotValue:
    case kNluMatchCount: case kNluMatchIndex:
      return has ? readSlot(e, p, key, id, record) : 0;
    default:
      if (!has) return 0;
      return isResultSetting(id) ? readResult(e, p, key, id, record) : DF_RC_SETTING_NOT_FOUND;
  }
}

int scInit(DataFlow* e) {
  auto* p = privateOf<SpotfilterCallback>(e);
  if (int rc = requireConfig(e, {"pass-through"}); rc != 0) return rc;
  // The rate serves just the begin and end sample reads; frames and milliseconds come from the
  // result itself.
  if (int rc = dfGetInt(e, p->sampleRateSetting.c_str(), &p->sampleRate); rc != 0) return rc;
  return declarePorts(e, p->passThrough);
}

int scPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<SpotfilterCallback>(e);
  // Held for the call: a handler may drop the bin's references.
  auto* r = static_cast<DataFlowDecoderResult*>(rcRetain(static_cast<void**>(in[0].data)[0]));
  int rc = 0;
  const int partial = (r->decoderFlags & kPartialBit) ? 1 : 0;
  // The setting selects one kind of result: 0 fires handlers for final results only, 1 for partial
  // ones only. The other kind skips the handlers but is still consumed and can be passed on.
  if (partial == p->partial) {
    p->inHand = r;
    p->level = kPhrase;
    p->index = 0;
    // Partial results carry no settled matches.
    if ((r->decoderFlags & (kPartialBit | kPartialMark)) == 0) rc = reportMatches(e, p, r);
    if (rc == 0) {
      // reportMatches may have left the index on a later phrase, and "callback" has to start at
      // the first.
      p->index = 0;
      rc = dfCallHandler(e, kCallbackHandler);
      releaseHandedOut(p);
    }
    // Cleared only after the handed-out objects are gone. From here on result reads answer that
    // they are not available.
    p->inHand = nullptr;
  }
  // Does not depend on `rc`, so a result whose handler failed is still passed on.
  if (p->passThrough != 0 && out[0].available > 0) {
    static_cast<void**>(out[0].data)[0] = r;  // the bin retains what goes out
    out[0].done = 1;
  }
  rcRelease(r);
  // Consumed on failure too. One result is taken per push, although the port is declared with room
  // for two.
  in[0].done = 1;
  return rc;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// The table ties each setting id to the value types it accepts. Only the sample-rate setting names
// a type list, as its value is a keyed string object that scSetting keeps.
extern "C" WweRC j542a(void) {
  return wwsearch::registerSearchType(
      {kResultFilter, "spotfilter-callback", "invoke a callback for each phrase-spot result", "j542a", scCreate,
       ignoreStates, scInit, scPush, scSetting},
      {{kPassThrough, nullptr}, {kPartial, nullptr}, {kSampleRateSetting, kKeyTypes}, {kCallback, nullptr},
       {kNluSlot, nullptr}, {kText, nullptr}, {kBeginFrame, nullptr}, {kEndFrame, nullptr}, {kBeginMs, nullptr},
       {kEndMs, nullptr}, {kBeginSample, nullptr}, {kEndSample, nullptr}, {kTotalScore, nullptr},
       {kRecogScore, nullptr}, {kConfidenceScore, nullptr}, {kSvScore, nullptr}, {kPqScore, nullptr},
       {kPqRawScore, nullptr}, {kSignalToNoise, nullptr}, {kSignalEnergy, nullptr}, {kNoiseEnergy, nullptr},
       {kPhraseId, nullptr}, {kResultCount, nullptr}, {kResultIndex, nullptr}, {kPhraseIterator, nullptr},
       {kWordIterator, nullptr}, {kPhoneIterator, nullptr}, {kModelIterator, nullptr},
       {kNluWordIterator, nullptr}, {kNluMatchCount, nullptr}, {kNluMatchIndex, nullptr},
       {kNluSlotCount, nullptr}, {kNluSlotName, nullptr}, {kNluSlotValue, nullptr},
       {kNluSlotIterator, nullptr}});
}
