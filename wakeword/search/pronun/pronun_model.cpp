// The pronunciation model: its check, lexicon look-up, letter-to-sound rules with stress
// adjustment and phone rewriting, and text to phones.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

using wwsearch::fail;

// The state of one user of a model. The three pointers are borrowed: pronunCreateVar stores them
// as given and pronunFreeVar deletes just this struct, so what they point to must outlive it.
// Look-ups write `lastError` and `detail` without a lock, so threads should not share one.
struct PronunVar {
  const PronunModel* model;
  TextNormVar* normaliser;
  const GraphemeTables* graphemes;
  uint16_t flags;  // bit 0: the model marks stress
  uint16_t lastError;
  // What the error is about: the rest of the word from the bad byte, the unknown letter, or empty
  // when rewriting grew too long.
  std::string detail;
};

namespace {

constexpr uint16_t kMarksStress = 0x0001;
constexpr uint8_t kSequenceEnd = 255;
// Phone set bytes from 0xf5 to 0xff refer back to matched elements 10 down to 0, so phones
// numbered 245 or more cannot be set members.
constexpr uint8_t kBackReferenceFirst = 0xf5;
constexpr char kBoundary[] = ".";

const char* phoneName(const PronunModel* m, uint32_t p) { return m->text + m->phoneNames[p]; }

// The start arrays have no closing entry, so the last range ends at `total`. Starts 0, 2, 2 with
// total 5 give the ranges 0-2, an empty one, and 2-5.
uint32_t rangeEnd(const uint32_t* starts, uint32_t index, uint32_t count, uint32_t total) {
  return index + 1 < count ? starts[index + 1] : total;
}

bool textAt(const PronunModel* m, uint32_t offset) { return wwsearch::textAt(m->text, m->textSize, offset); }

// Equal neighbours are allowed because they mark empty ranges, and a start may equal `limit` for
// an empty range at the end.
bool ascending(const uint32_t* values, uint32_t count, uint32_t limit) {
  for (uint32_t k = 0; k < count; ++k)
    if (values[k] > limit || (k > 0 && values[k] < values[k - 1])) return false;
  return true;
}

// Joins the two stored halves: low 0xf600 with high 0x0001 is 0x1f600. Without high halves the low
// one is the whole code point.
uint32_t letterCode(const PronunModel* m, uint32_t k) {
  return m->alphabetLow[k] | (m->alphabetHighCount != 0 ? uint32_t{m->alphabetHigh[k]} << 16 : 0);
}

void setError(PronunVar* var, uint16_t kind, std::string detail) {
  var->lastError = kind;
  var->detail = std::move(detail);
}

// Boundary, one symbol per letter, boundary. False with the error set.
bool wordToSymbols(PronunVar* var, const std::string& word, bool reportUnknown, std::vector<uint8_t>* symbols) {
  const PronunModel* m = var->model;
  // The boundary symbol is alphabetCount, one past the last letter, the same value that
  // pronunModelBuild writes for "#" in rule contexts.
  symbols->assign(1, m->alphabetCount);
  for (size_t at = 0; at < word.size();) {
    uint32_t c = 0;
    const int length = wwgrammar::decodeChar(word.data() + at, word.size() - at, &c);
    if (length == 0) {
      setError(var, PRONUN_ERROR_UTF8, word.substr(at));
      return false;
    }
    uint32_t k = 0;
    while (k < m->alphabetCount && letterCode(m, k) != c) ++k;
    if (k == m->alphabetCount && reportUnknown) {
      std::string detail;
      wwgrammar::encodeChar(c, detail);
      setError(var, PRONUN_ERROR_LETTER, detail.empty() ? "????" : detail);
      return false;
    }
    // With reportUnknown off, an unknown letter is dropped and its neighbours become adjacent for
    // the look-up and the rule contexts.
    if (k < m->alphabetCount) symbols->push_back(static_cast<uint8_t>(k));
    at += static_cast<size_t>(length);
  }
  symbols->push_back(m->alphabetCount);
  return true;
}

// The entry of a word, or -1.
long lexiconFind(const PronunModel* m, const std::vector<uint8_t>& symbols) {
  // Relies on wordToSymbols having put a boundary at each end. A word whose letters were all
  // dropped has none left and is not looked up.
  const size_t letters = symbols.size() - 2;
  if (letters == 0) return -1;
  // The same bucket number as in pronunModelBuild, with the boundary as second letter of a
  // one-letter word.
  const uint32_t second = letters >= 2 ? symbols[2] : m->alphabetCount;
  const uint32_t bucket = symbols[1] * (m->alphabetCount + 1u) + second;
  if (bucket >= m->bucketCount) return -1;
  const uint32_t end = rangeEnd(m->bucketStart, bucket, m->bucketCount, m->entryCount);
  const size_t extra = letters > 2 ? letters - 2 : 0;
  for (uint32_t e = m->bucketStart[bucket]; e < end; ++e) {
    if (m->entryExtraLetters[e] != extra) continue;
    // The bucket has already settled the first two letters, so comparison starts at symbols[3],
    // after the boundary and those two.
    if (extra == 0 || std::memcmp(m->lexiconBytes + m->entryLettersOffset[e], symbols.data() + 3, extra) == 0)
      return e;
  }
  return -1;
}

void appendSymbol(const PronunModel* m, uint8_t symbol, std::string& out) {
  if (symbol < m->phoneCount) {
    out.append(" ").append(phoneName(m, symbol));
    return;
  }
  // A phone sequence, as letter-to-sound writes it.
  const uint32_t sequence = symbol - m->phoneCount;
  if (sequence >= m->sequenceCount) return;
  for (uint32_t at = m->sequences[sequence]; at < m->textSize; ++at) {
    const auto p = static_cast<uint8_t>(m->text[at]);
    if (p == kSequenceEnd || p >= m->phoneCount) break;
    out.append(" ").append(phoneName(m, p));
  }
}

// A digit after "+" is not a stress mark: "a1" ends with '1' here, "a+1" does not.
bool endsWith(const std::string& s, char digit) {
  return s.size() >= 1 && s.back() == digit && !(s.size() >= 2 && s[s.size() - 2] == '+');
}

// The first phone with the name `name`, or -1.
int phoneNamed(const PronunModel* m, const std::string& name) {
  for (uint32_t p = 0; p < m->phoneCount; ++p)
    if (name == phoneName(m, p)) return static_cast<int>(p);
  return -1;
}

// Works on phone names, where a final 1 is primary and a final 2 secondary stress. The first
// primary stays, and the walk stops once a primary and a secondary have both been seen. Without a
// primary, the first secondary is raised, or failing that the first phone that has a stressed
// form.
void adjustStress(const PronunModel* m, std::vector<uint8_t>& phones) {
  bool primary = false, secondary = false;
  long firstSecondary = -1;
  for (size_t k = 0; k < phones.size() && !(primary && secondary); ++k) {
    const std::string name = phoneName(m, phones[k]);
    if (endsWith(name, '1')) {
      if (!primary) {
        primary = true;
        continue;
      }
      // A further primary is lowered to its "2" form or, if the model has none, to the bare name.
      // With e2 in the model "a1 e1" becomes "a1 e2"; with neither form the phone stays as it is.
      const std::string stem = name.substr(0, name.size() - 1);
      int to = phoneNamed(m, stem + "2");
      if (to < 0) to = phoneNamed(m, stem);
      if (to >= 0) phones[k] = static_cast<uint8_t>(to);
    } else if (endsWith(name, '2')) {
      secondary = true;
      if (firstSecondary < 0) firstSecondary = static_cast<long>(k);
    }
  }
  if (primary) return;
  if (firstSecondary >= 0) {
    const std::string name = phoneName(m, phones[firstSecondary]);
    const int to = phoneNamed(m, name.substr(0, name.size() - 1) + "1");
    if (to >= 0) phones[firstSecondary] = static_cast<uint8_t>(to);
    return;
  }
  for (uint8_t& p : phones) {
    const std::string name = phoneName(m, p);
    if (name.empty() || name[0] == '.') continue;
    // Takes the first phone whose name begins with this name plus "1". For "t a n" in a model with
    // a1 but no t1 the result is "t a1 n".
    for (uint32_t q = 0; q < m->phoneCount; ++q)
      if (std::strncmp(phoneName(m, q), (name + "1").c_str(), name.size() + 1) == 0) {
        p = static_cast<uint8_t>(q);
        return;
      }
  }
}

bool inPhoneSet(const PronunModel* m, uint32_t set, uint8_t phone, const std::vector<uint8_t>& matched) {
  // The last set runs to the end of the text, so a model with phone sets has to keep their bytes
  // last in it.
  const uint32_t end = rangeEnd(m->phoneSetStart, set, m->phoneSetCount, m->textSize);
  for (uint32_t at = m->phoneSetStart[set]; at < end; ++at) {
    const auto entry = static_cast<uint8_t>(m->text[at]);
    if (entry >= kBackReferenceFirst) {
      // Entry 0xfe is element 1: the phone must equal the one matched second in this attempt. A
      // reference to an element not yet matched never fits.
      const uint32_t element = 0xffu - entry;
      if (element < matched.size() && matched[element] == phone) return true;
    } else if (entry == phone) {
      return true;
    }
  }
  return false;
}

// Every rewrite rule in order over the whole string. False when the string would outgrow
// `limit` (a replacement that re-creates its own pattern).
bool rewritePhones(const PronunModel* m, std::vector<uint8_t>& phones, size_t limit) {
  std::vector<uint8_t> matched;
  for (uint32_t r = 0; r < m->rewriteRuleCount; ++r) {
    const uint32_t begin = m->rewriteStart[r], split = m->rewritePatternEnd[r];
    const uint32_t end = rangeEnd(m->rewriteStart, r, m->rewriteRuleCount, m->rewriteElementCount);
    const uint32_t length = split - begin;
    // An empty pattern would fit everywhere, and `length` is the divisor further down.
    if (length == 0) continue;
    for (size_t at = 0; at + length <= phones.size(); ++at) {
      matched.clear();
      bool hit = true;
      for (uint32_t k = 0; k < length && hit; ++k) {
        hit = inPhoneSet(m, m->rewriteElements[begin + k], phones[at + k], matched);
        matched.push_back(phones[at + k]);
      }
      if (!hit) continue;
      std::vector<uint8_t> replacement;
      for (uint32_t k = split; k < end; ++k) {
        const uint16_t e = m->rewriteElements[k];
        // The top bit means "copy a matched phone": 0x8001 inserts the second one. The remainder
        // keeps the index inside the pattern, since pronunValidate accepts any number here.
        replacement.push_back((e & 0x8000) ? matched[(e & 0x7fff) % length] : static_cast<uint8_t>(e));
      }
      // The next attempt starts at at + 1, which can lie inside the replacement. A rule turning a
      // into "a a" would therefore match its own output without end; this stops it before the
      // string is changed.
      if (phones.size() - length + replacement.size() > limit) return false;
      phones.erase(phones.begin() + static_cast<long>(at), phones.begin() + static_cast<long>(at + length));
      phones.insert(phones.begin() + static_cast<long>(at), replacement.begin(), replacement.end());
    }
  }
  return true;
}

// The letter-to-sound pronunciation of a symbol string; false when rewriting runs away.
bool letterToSound(PronunVar* var, const std::vector<uint8_t>& symbols, int32_t* score, std::string* out) {
  const PronunModel* m = var->model;
  std::vector<uint8_t> phones;
  const size_t count = symbols.size();
  // The first and last symbols are boundaries and produce nothing themselves; they are there for
  // contexts to match.
  for (size_t i = 1; i + 1 < count; ++i) {
    const uint8_t letter = symbols[i];
    const uint32_t end = rangeEnd(m->letterRuleStart, letter, m->alphabetCount, m->ruleCount);
    for (uint32_t r = m->letterRuleStart[letter]; r < end; ++r) {
      const uint32_t length = m->ruleContext[r] & 0xff, left = m->ruleContext[r] >> 8;
      if (length > 0) {
        // The context window starts `left` symbols before the letter and must lie inside the
        // string. For "ce" there are 4 symbols; context "#ce" with left 1 at i = 1 covers 0 to 2
        // and fits.
        if (left > i || i - left + length > count) continue;
        if (std::memcmp(m->text + m->ruleContextOffset[r], symbols.data() + i - left, length) != 0) continue;
      }
      // The score is the sum of the context lengths of the rules used, so rules without context
      // add 0.
      if (score != nullptr) *score += static_cast<int32_t>(length);
      const uint8_t o = m->ruleOutput[r];
      // Numbers below phoneCount - sequenceCount are single phones, the rest below phoneCount are
      // sequences, and anything higher writes nothing. With 42 and 2, output 40 is 40 + 2 - 42 =
      // sequence 0.
      if (o < m->phoneCount && o + m->sequenceCount < m->phoneCount) {
        phones.push_back(o);
      } else if (o < m->phoneCount) {
        const uint32_t sequence = o + m->sequenceCount - m->phoneCount;
        for (uint32_t at = m->sequences[sequence]; at < m->textSize; ++at) {
          const auto p = static_cast<uint8_t>(m->text[at]);
          if (p == kSequenceEnd || p >= m->phoneCount) break;
          phones.push_back(p);
        }
      }
      break;
    }
  }
  // Stress comes before rewriting, so the rewrite patterns see the adjusted phones.
  if (var->flags & kMarksStress) adjustStress(m, phones);
  if (!rewritePhones(m, phones, 4 * count + 64)) {
    setError(var, PRONUN_ERROR_TOO_LONG, "");
    return false;
  }
  *out = phoneName(m, 0);
  for (uint8_t p : phones) out->append(" ").append(phoneName(m, p));
  // The closing boundary is left out when no phone was written, so an empty result is one boundary
  // and not two.
  if (!phones.empty()) out->append(" ").append(phoneName(m, 0));
  return true;
}

// The copy includes the ending zero and is released with memFree.
char* heapString(const std::string& s) { return wwsearch::copyArray(s.c_str(), s.size() + 1); }

// Returns the number of alternatives, or -1 with the error set. The lexicon comes first;
// letter-to-sound is run when it has no record for the word or when the alternative numbers have a
// gap.
int lookup(PronunVar* var, const std::string& word, uint16_t tag, bool reportUnknown, std::vector<std::string>* out,
           int32_t* score) {
  const PronunModel* m = var->model;
  std::vector<uint8_t> symbols;
  if (!wordToSymbols(var, word, reportUnknown, &symbols)) return -1;
  std::vector<std::string> slots(PRONUN_MAX_ALTERNATIVES);
  std::vector<bool> taken(PRONUN_MAX_ALTERNATIVES, false);
  int highest = -1;
  const long entry = lexiconFind(m, symbols);
  if (entry >= 0) {
    // Records with the wanted tag win; tag 0 is tried only if there are none. When the wanted tag
    // is 0 already, one pass is enough.
    for (const uint16_t wanted : {tag, uint16_t{0}}) {
      // A chain may only move forward, one record per remaining byte at most.
      uint32_t at = m->entryFirstRecord[entry];
      for (uint32_t steps = 0; steps < m->lexiconSize && at + 2 <= m->lexiconSize; ++steps) {
        const uint8_t flag = m->lexiconBytes[at], n = m->lexiconBytes[at + 1];
        // pronunValidate checks only where the first record starts, so record lengths and links
        // are bounded here.
        if (at + 2 + n > m->lexiconSize) break;
        if (((flag >> 3) & 0x0f) == wanted) {
          std::string text = phoneName(m, 0);
          for (uint32_t k = 0; k < n; ++k) appendSymbol(m, m->lexiconBytes[at + 2 + k], text);
          text.append(" ").append(phoneName(m, 0));
          const int slot = flag & 7;
          // Records go to the slot of their alternative number, not in the order found; a later
          // one with the same number replaces the earlier.
          slots[slot] = text, taken[slot] = true;
          highest = std::max(highest, slot);
        }
        if (!(flag & PRONUN_RECORD_MORE) || at + 2 + n + 3 > m->lexiconSize) break;
        const uint8_t* next = m->lexiconBytes + at + 2 + n;
        const uint32_t following = next[0] | next[1] << 8 | next[2] << 16;
        if (following <= at) break;
        at = following;
      }
      if (highest >= 0 || tag == 0) break;
    }
  }
  std::string spelled;
  // If alternatives 0 and 2 are in the lexicon and 1 is not, slot 1 gets the letter-to-sound
  // result, so the returned list has no holes.
  const bool needSpelling = highest < 0 || std::find(taken.begin(), taken.begin() + highest + 1, false) !=
                                               taken.begin() + highest + 1;
  if (score != nullptr) *score = 0;
  if (needSpelling && !letterToSound(var, symbols, score, &spelled)) return -1;
  if (highest < 0) highest = 0;
  out->clear();
  for (int k = 0; k <= highest; ++k) out->push_back(taken[k] ? slots[k] : spelled);
  return highest + 1;
}

bool isSeparator(char c) { return c == ' ' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" {

// Returns 0 for a usable model, otherwise the result of fail with the reason in `why`. The look-up
// code indexes most arrays without further checks, so a new array or offset in the model needs its
// check here.
int pronunValidate(const PronunModel* m, char* why, size_t n) {
  if (m == nullptr) return fail(why, n, "no pronunciation model");
  const uint32_t A = m->alphabetCount, P = m->phoneCount;
  struct Need {
    const void* array;
    uint64_t count;
    const char* name;
  };
  const Need arrays[] = {
      {m->alphabetLow, A, "alphabet"},
      {m->alphabetHigh, m->alphabetHighCount, "alphabet high"},
      {m->phoneNames, P, "phone names"},
      {m->sequences, m->sequenceCount, "sequences"},
      {m->letterRuleStart, A, "letter rules"},
      {m->ruleContext, m->ruleCount, "rule contexts"},
      {m->ruleOutput, m->ruleCount, "rule outputs"},
      {m->ruleContextOffset, m->ruleCount, "rule context offsets"},
      {m->bucketStart, m->bucketCount, "buckets"},
      {m->entryExtraLetters, m->entryCount, "entry letters"},
      {m->entryLettersOffset, m->entryCount, "entry letter offsets"},
      {m->entryFirstRecord, m->entryCount, "entry records"},
      {m->lexiconBytes, m->lexiconSize, "lexicon"},
      {m->rewriteStart, m->rewriteRuleCount, "rewrite starts"},
      {m->rewritePatternEnd, m->rewriteRuleCount, "rewrite patterns"},
      {m->rewriteElements, m->rewriteElementCount, "rewrite elements"},
      {m->phoneSetStart, m->phoneSetCount, "phone sets"},
      {m->text, m->textSize, "text"},
  };
  // Works both ways: a null array must have count 0, and an array with count 0 must be null.
  for (const Need& need : arrays)
    if ((need.count != 0) != (need.array != nullptr)) return fail(why, n, "%s disagree with their count", need.name);
  if (P == 0 || m->sequenceCount > P) return fail(why, n, "no boundary phone");
  if (m->alphabetHighCount != 0 && m->alphabetHighCount != A) return fail(why, n, "alphabet halves disagree");
  for (uint32_t p = 0; p < P; ++p)
    if (!textAt(m, m->phoneNames[p])) return fail(why, n, "phone %u name outside the text", p);
  // The offset is compared first, because the length given to memchr would wrap for one past the
  // text.
  for (uint32_t s = 0; s < m->sequenceCount; ++s)
    if (m->sequences[s] >= m->textSize || std::memchr(m->text + m->sequences[s], kSequenceEnd, m->textSize - m->sequences[s]) == nullptr)
      return fail(why, n, "sequence %u not ended inside the text", s);
  if (!ascending(m->letterRuleStart, A, m->ruleCount)) return fail(why, n, "letter rules out of order");
  for (uint32_t r = 0; r < m->ruleCount; ++r) {
    const uint64_t length = m->ruleContext[r] & 0xff;
    // Summed in 64 bits, since a 32-bit offset near the maximum plus the length could wrap and
    // pass.
    if (uint64_t{m->ruleContextOffset[r]} + length > m->textSize) return fail(why, n, "rule %u context outside the text", r);
  }
  if (m->bucketCount != 0 && m->bucketCount != (A + 1) * (A + 1)) return fail(why, n, "bucket count for %u letters", A);
  if (!ascending(m->bucketStart, m->bucketCount, m->entryCount)) return fail(why, n, "buckets out of order");
  for (uint32_t e = 0; e < m->entryCount; ++e) {
    if (uint64_t{m->entryLettersOffset[e]} + m->entryExtraLetters[e] > m->lexiconSize)
      return fail(why, n, "entry %u letters outside the lexicon", e);
    if (m->entryFirstRecord[e] >= m->lexiconSize) return fail(why, n, "entry %u record outside the lexicon", e);
  }
  if (!ascending(m->rewriteStart, m->rewriteRuleCount, m->rewriteElementCount)) return fail(why, n, "rewrite rules out of order");
  for (uint32_t r = 0; r < m->rewriteRuleCount; ++r) {
    const uint32_t end = rangeEnd(m->rewriteStart, r, m->rewriteRuleCount, m->rewriteElementCount);
    if (m->rewritePatternEnd[r] < m->rewriteStart[r] || m->rewritePatternEnd[r] > end)
      return fail(why, n, "rewrite rule %u pattern out of range", r);
    for (uint32_t k = m->rewriteStart[r]; k < end; ++k) {
      const uint16_t e = m->rewriteElements[k];
      // Before the split an element is a phone set number; after it, a phone number or, with the
      // top bit set, a copy of a matched phone.
      const bool ok = k < m->rewritePatternEnd[r] ? e < m->phoneSetCount : (e & 0x8000) ? true : e < P;
      if (!ok) return fail(why, n, "rewrite rule %u element out of range", r);
    }
  }
  if (!ascending(m->phoneSetStart, m->phoneSetCount, m->textSize)) return fail(why, n, "phone sets out of order");
  return 0;
}

PronunVar* pronunCreateVar(const PronunModel* model, TextNormVar* normaliser, const GraphemeTables* graphemes,
                           CompileError* error) {
  char why[256];
  if (pronunValidate(model, why, sizeof why) != 0 ||
      (graphemes != nullptr && graphemeTablesValidate(graphemes, why, sizeof why) != 0)) {
    compileErrorSet(error, 3, "%s", why);
    return nullptr;
  }
  auto* var = new PronunVar{model, normaliser, graphemes, 0, 0, {}};
  // Stress is adjusted only for models with at least one phone name that ends in a stress 1.
  for (uint32_t p = 0; p < model->phoneCount; ++p)
    if (endsWith(phoneName(model, p), '1')) var->flags |= kMarksStress;
  return var;
}

void pronunFreeVar(PronunVar* var) { delete var; }

// Turns a tag name into the number kept in lexicon records; dictionary building and textToPhones
// both use it, so they agree. Three-letter prefixes or a first letter decide: "adverb" gives 4,
// "noun" 3, and "a" gives 0. The highest value, 12, fits the record's four tag bits.
uint16_t pronunTagOf(const char* tag) {
  if (tag == nullptr || tag[0] == '\0') return 0;
  static const struct {
    const char* prefix;
    uint16_t tag;
  } kThree[] = {{"adj", 2}, {"adv", 4}, {"pre", 5}, {"pro", 6}, {"exp", 10}, {"art", 11}, {"par", 12}};
  for (const auto& t : kThree)
    if (std::strncmp(tag, t.prefix, 3) == 0) return t.tag;
  switch (tag[0]) {
    case 'c': return 9;
    case 'd': return 8;
    case 'i': return 7;
    case 'n': return 3;
    case 'v': return 1;
    default: return 0;
  }
}

// `out` needs room for PRONUN_MAX_ALTERNATIVES strings, which the caller then owns. An earlier
// error is not cleared here, so pronunLastError tells something new only after a -1.
int lexiconLookup(PronunVar* var, const char* word, uint16_t posTag, int reportUnknown, char** out, int32_t* outScore) {
  if (var == nullptr || word == nullptr || out == nullptr) return -1;
  std::vector<std::string> alternatives;
  const int count = lookup(var, word, posTag, reportUnknown != 0, &alternatives, outScore);
  for (int k = 0; k < count; ++k) out[k] = heapString(alternatives[k]);
  return count;
}

// Cuts the text at invalid UTF-8, maps graphemes, normalises, then looks up word by word. One word
// that fails makes the whole result null. `outScore` is reset for each word, so it ends up with
// the score of the last one.
char* textToPhones(PronunVar* var, const char* text, const char* posTag, uint32_t maxAlternatives, int reportUnknown,
                   int32_t* outScore) {
  if (var == nullptr || text == nullptr) return nullptr;
  var->lastError = 0, var->detail.clear();
  std::string work = text;
  // The text ends at its first invalid sequence; the word before it still counts.
  for (size_t at = 0; at < work.size();) {
    const int length = wwgrammar::decodeChar(work.data() + at, work.size() - at, nullptr);
    if (length == 0) {
      work.resize(at);
      break;
    }
    at += static_cast<size_t>(length);
  }
  if (var->graphemes != nullptr) {
    char* mapped = graphemeMapByContext(var->graphemes, work.c_str());
    work = mapped;
    memFree(mapped);
  }
  if (var->normaliser != nullptr) {
    uint32_t error = 0;
    char* normalised = textNormApply(heapString(work), var->normaliser, TEXTNORM_ALL_SETS, 0, nullptr, &error);
    // lastError is still 0 here, which tells this null apart from a word that failed.
    if (normalised == nullptr) return nullptr;
    work = normalised;
    memFree(normalised);
  }
  const uint16_t tag = pronunTagOf(posTag);
  std::string out;
  std::vector<std::string> alternatives;
  for (size_t at = 0; at < work.size();) {
    while (at < work.size() && isSeparator(work[at])) ++at;
    size_t end = at;
    while (end < work.size() && !isSeparator(work[end])) ++end;
    if (end == at) break;
    int count = lookup(var, work.substr(at, end - at), tag, reportUnknown != 0, &alternatives, outScore);
    if (count < 0) return nullptr;
    // 0 means no limit.
    if (maxAlternatives != 0) count = std::min<int>(count, static_cast<int>(maxAlternatives));
    if (!out.empty()) out.push_back(' ');
    // A single pronunciation is written bare, several as a group such as "(. r e d . | . r i d
    // .)".
    if (count == 1) {
      out += alternatives[0];
    } else {
      out.push_back('(');
      for (int k = 0; k < count; ++k) out.append(k ? " | " : "").append(alternatives[k]);
      out.push_back(')');
    }
    at = end;
  }
  // Text without words gives an empty string, not null.
  return heapString(out);
}

uint16_t pronunLastError(const PronunVar* var) { return var != nullptr ? var->lastError : 0; }
const char* pronunLastErrorDetail(const PronunVar* var) { return var != nullptr ? var->detail.c_str() : ""; }

// Moves *position past the character only on success. Both the end of the text and an invalid
// sequence return -1.
int32_t utf8Decode(const char* text, uint32_t* position, uint32_t length) {
  if (text == nullptr || position == nullptr || *position >= length) return -1;
  uint32_t c = 0;
  const int n = wwgrammar::decodeChar(text + *position, length - *position, &c);
  if (n == 0) return -1;
  *position += static_cast<uint32_t>(n);
  return static_cast<int32_t>(c);
}

int utf8Encode(uint32_t codePoint, char* buffer, uint32_t* position, uint32_t capacity) {
  std::string bytes;
  wwgrammar::encodeChar(codePoint, bytes);
  // Written as a subtraction after the first test so that it cannot wrap. On -1 neither the buffer
  // nor *position has changed; no ending zero is written on success.
  if (*position > capacity || bytes.size() > capacity - *position) return -1;
  std::memcpy(buffer + *position, bytes.data(), bytes.size());
  *position += static_cast<uint32_t>(bytes.size());
  return 0;
}

}  // extern "C"
