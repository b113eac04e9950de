// Text-normalisation rules: the check of stored rules, matching and replacement, conditions.
//
// A set's pattern is a graph of elements with ordered successor lists; a match is the first
// complete path of a depth-first walk, so the list order gives the preference of "|", "?", "*"
// and "+". The walk keeps its path on a stack, from which the captures are read.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

using wwsearch::copyArray;
using wwsearch::fail;

// Rewrites a text by stored rules and reports which sets took effect. textNormCreateVar accepts
// rules only after textNormValidate, whose checks the matching code relies on for its indexes.
// textNormApply runs the sets in order over a working copy: for each one applySet repeats
// findMatch, which starts walk wherever a first element matches, and then either puts the text
// built by expand in place of the match or changes the conditions that later sets depend on. The
// variable borrows its rules and is overwritten by each call, so it can serve only one call at a
// time.
struct TextNormVar {
  const TextNormRules* rules;
  // Tested before each set and changed by "COND" templates along the way, so the order of the sets
  // matters.
  uint16_t conditions;
  // The match path: element, next successor to try, text position after the element.
  struct Entry {
    // `next` counts the successors already tried, so when the walk falls back to this entry it
    // goes on with the following one.
    uint16_t element, next;
    uint32_t end;
  };
  // A successful walk leaves its path here, and capture can read it only until the next walk
  // clears it.
  std::vector<Entry> stack;
};

namespace {

constexpr char kCondition[] = "COND";
constexpr size_t kConditionLength = 9;  // "COND", operator, four hex digits

// The end of a range that runs up to the next start, or `total` for the last.
uint32_t rangeEnd(const uint16_t* starts, uint32_t index, uint32_t count, uint32_t total) {
  // Ranges are stored by their starts alone: starts 0, 2, 2 with a total of 5 mean 0 to 2, an
  // empty range, and 2 to 5, each end exclusive.
  return index + 1 < count ? starts[index + 1] : total;
}

bool ascending(const uint16_t* values, uint32_t count, uint32_t limit) {
  // Equal neighbours and a start equal to `limit` pass, since they only describe empty ranges. A
  // falling start would give a range that ends before it begins.
  for (uint32_t k = 0; k < count; ++k)
    if (values[k] > limit || (k > 0 && values[k] < values[k - 1])) return false;
  return true;
}

bool textAt(const TextNormRules* r, uint32_t offset) { return wwsearch::textAt(r->text, r->textSize, offset); }

bool charAt(const TextNormRules* r, uint32_t offset) {
  // The offset is compared first, so the remaining length passed to the decoder cannot wrap below
  // zero.
  return offset < r->charSize && wwgrammar::decodeChar(r->chars + offset, r->charSize - offset, nullptr) > 0;
}

// The offset must already have passed charAt, because the decoder's result is not looked at here.
uint32_t charValue(const TextNormRules* r, uint32_t offset) {
  uint32_t c = 0;
  wwgrammar::decodeChar(r->chars + offset, r->charSize - offset, &c);
  return c;
}

bool inClass(const TextNormRules* r, uint16_t cls, uint32_t c) {
  const uint32_t end = rangeEnd(r->classStart, cls, r->classCount, r->classEntryCount);
  for (uint32_t k = r->classStart[cls]; k < end;) {
    // A range takes three entries: low character, 0, high character. If "a", "c" and "_" sit at
    // offsets 1, 2 and 3, "[a-c_]" is stored as 1, 0, 2, 3; "b" is found by the first three
    // entries and "_" by the single entry after them.
    if (k + 2 < end && r->classEntries[k + 1] == 0) {
      if (c >= charValue(r, r->classEntries[k]) && c <= charValue(r, r->classEntries[k + 2])) return true;
      k += 3;
    } else {
      if (c == charValue(r, r->classEntries[k])) return true;
      ++k;
    }
  }
  return false;
}

// Where element `e` ends when it matches at `at`, or -1.
long matchElement(const TextNormRules* r, uint16_t e, const std::string& text, size_t at) {
  // The high byte of the kind holds the group number and must be masked off before the flags are
  // tested.
  const uint16_t kind = r->elementKind[e] & 0xff, value = r->elementValue[e];
  if (kind & TEXTNORM_ELEMENT_STRING) {
    const char* s = r->text + value;
    const size_t n = std::strlen(s);
    // `at` may equal the text size but not exceed it, or compare would throw. A string cut short
    // by the end of the text compares unequal.
    return text.compare(at, n, s) == 0 && at + n <= text.size() ? static_cast<long>(at + n) : -1;
  }
  // Anchors take no character, so they return `at` unchanged and must be handled before decoding,
  // which would fail for "$" at the end. Class elements are kept out because their value is a
  // class index that could equal one of the special values.
  if (!(kind & TEXTNORM_ELEMENT_CLASS)) {
    if (value == TEXTNORM_VALUE_START) return at == 0 ? static_cast<long>(at) : -1;
    if (value == TEXTNORM_VALUE_END) return at == text.size() ? static_cast<long>(at) : -1;
  }
  uint32_t c = 0;
  const int length = wwgrammar::decodeChar(text.data() + at, text.size() - at, &c);
  // This comes before the negation, so "[^a]" still needs a character to match and fails where
  // none can be decoded.
  if (length == 0) return -1;
  bool hit;
  if (kind & TEXTNORM_ELEMENT_CLASS) hit = inClass(r, value, c);
  else if (value == TEXTNORM_VALUE_ANY) hit = true;
  else hit = c == charValue(r, value);
  if (kind & TEXTNORM_ELEMENT_NEGATE) hit = !hit;
  return hit ? static_cast<long>(at + length) : -1;
}

struct Match {
  size_t start = 0, end = 0;
};

// kLimit is kept apart from kNone because it must end the whole call, while kNone only ends the
// search.
enum class Found { kNone, kMatch, kLimit };

// The walk from element `first` matched at `start`: true with the stack holding the path.
Found walk(TextNormVar* var, uint16_t first, size_t start, long firstEnd, uint32_t bound, const std::string& text,
           uint32_t* steps, Match* match) {
  const TextNormRules* r = var->rules;
  var->stack.clear();
  // The caller has already matched `first`, so its entry starts with the end position found there.
  // For "ab?" the compiler stores b as element 0 and a as element 1 with successors 0 and 2, where
  // 2 is the set's end. On "abc" the path is 1, 0 and the match ends at 2; on "ac" b fails, the
  // next successor is the end, and the match ends at 1.
  var->stack.push_back({first, 0, static_cast<uint32_t>(firstEnd)});
  while (!var->stack.empty()) {
    // The counter belongs to the caller and runs on over all walks of one set, so it bounds the
    // backtracking of the set as a whole, not of one start position.
    if (++*steps > TEXTNORM_MAX_STEPS) return Found::kLimit;
    // The push at the bottom of the loop may move the stack's storage, so this reference must not
    // be used after it.
    TextNormVar::Entry& top = var->stack.back();
    const uint32_t begin = r->elementSuccessorStart[top.element];
    const uint32_t end = rangeEnd(r->elementSuccessorStart, top.element, r->elementCount, r->successorEntryCount);
    // All successors of this element have failed; dropping it lets the element before it try its
    // next one.
    if (begin + top.next >= end) {
      var->stack.pop_back();
      continue;
    }
    const uint16_t s = r->successorLists[begin + top.next++];
    // A successor at or past the set's end is no element but the mark of a complete match. The
    // stack is left untouched for capture.
    if (s >= bound || s >= r->elementCount) {
      *match = {start, top.end};
      return Found::kMatch;
    }
    const long at = matchElement(r, s, text, top.end);
    if (at < 0) continue;
    // Each repetition of a loop adds an entry, so this also bounds how many characters "x*" can
    // take.
    if (var->stack.size() >= TEXTNORM_MAX_DEPTH) return Found::kLimit;
    var->stack.push_back({s, 0, static_cast<uint32_t>(at)});
  }
  return Found::kNone;
}

// The first match of set `set` from `from`: alternatives in order, each searched from `from`.
Found findMatch(TextNormVar* var, uint16_t set, size_t from, const std::string& text, uint32_t* steps, Match* match) {
  const TextNormRules* r = var->rules;
  const uint32_t bound = rangeEnd(r->setFirstElement, set, r->setCount, r->elementCount);
  const uint32_t altEnd = rangeEnd(r->setFirstAlternative, set, r->setCount, r->alternativeCount);
  // The order of alternatives outranks the position in the text: "a|b" on "ba" finds the a at 1,
  // because a is searched through the whole text before b is tried at all.
  for (uint32_t a = r->setFirstAlternative[set]; a < altEnd; ++a) {
    const uint16_t first = r->alternativeFirstElement[a];
    // The position just past the last character is included so that "$" can match there.
    for (size_t at = from; at <= text.size(); ++at) {
      if (++*steps > TEXTNORM_MAX_STEPS) return Found::kLimit;
      const long end = matchElement(r, first, text, at);
      if (end < 0) continue;
      const Found found = walk(var, first, at, end, bound, text, steps, match);
      if (found != Found::kNone) return found;
    }
  }
  return Found::kNone;
}

// The text of group `group` on the match path: its first consecutive run of elements.
std::string capture(const TextNormVar* var, uint32_t group, const Match& match, const std::string& text) {
  size_t start = match.start;
  bool inRun = false;
  size_t runStart = 0, runEnd = 0;
  for (const TextNormVar::Entry& entry : var->stack) {
    // An element carries only the number of its innermost group. For "(a(b)c)" on "abc", group 1
    // gives "a", as the run breaks at b, which belongs to group 2; group 0 means elements outside
    // all brackets. For "(ab)+" the run covers all repetitions.
    const bool member = (var->rules->elementKind[entry.element] >> 8) == group;
    if (member && !inRun) inRun = true, runStart = start;
    if (member) runEnd = entry.end;
    if (!member && inRun) break;
    // An element begins where the one before it ended, so starts need not be stored in the
    // entries.
    start = entry.end;
  }
  // A group the path did not pass through yields an empty string.
  return inRun ? text.substr(runStart, runEnd - runStart) : std::string();
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

struct Condition {
  bool present = false, orMask = false, onNoMatch = false;
  uint16_t mask = 0;
};

// A "COND" template; a malformed one is an ordinary template.
Condition parseCondition(const char* tpl) {
  Condition c;
  // "COND|0004!" sets bit 0004 when the pattern does not match. The length test makes the reads at
  // 4 to 8 valid, and the one at 9 then hits either a character or the terminator.
  if (std::strncmp(tpl, kCondition, 4) != 0 || std::strlen(tpl) < kConditionLength) return c;
  for (size_t k = 5; k < kConditionLength; ++k)
    if (!isUpperHex(tpl[k])) return c;
  c.present = true;
  // Any operator other than "|" is taken as AND.
  c.orMask = tpl[4] == '|';
  c.mask = static_cast<uint16_t>(std::stoul(std::string(tpl + 5, 4), nullptr, 16));
  c.onNoMatch = tpl[kConditionLength] == '!';
  return c;
}

void applyCondition(TextNormVar* var, const Condition& c) {
  // OR switches the mask's bits on; AND keeps only the bits in the mask, so "COND&FFFB" switches
  // off bit 0004.
  if (c.orMask) var->conditions |= c.mask;
  else var->conditions &= c.mask;
}

// Builds the replacement from the path on the stack and the offsets into `text`, so it has to run
// before the text is changed or another walk starts.
std::string expand(const TextNormVar* var, const char* tpl, const Match& match, const std::string& text) {
  std::string out;
  for (const char* p = tpl; *p != '\0';) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    // "\." produces nothing and serves to end a group number: "\1\.0" is group 1 followed by the
    // digit 0, while "\10" is group 10.
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p < '0' || *p > '9') {
      // Another escaped character stands for itself. Only its first byte is copied here; further
      // UTF-8 bytes follow as ordinary ones. A backslash at the very end is dropped.
      if (*p != '\0') out.push_back(*p++);
      continue;
    }
    uint32_t group = 0;
    while (*p >= '0' && *p <= '9') group = std::min<uint32_t>(group * 10 + static_cast<uint32_t>(*p++ - '0'), 0x10000);
    long shift = 0;
    // A sign counts as a shift only when a digit follows, otherwise it stays literal text. "\1-32"
    // moves each captured character down by 32, so "a" (97) becomes "A" (65).
    if ((*p == '+' || *p == '-') && p[1] >= '0' && p[1] <= '9') {
      const long sign = *p++ == '-' ? -1 : 1;
      while (*p >= '0' && *p <= '9') shift = std::min<long>(shift * 10 + (*p++ - '0'), 0x1000000);
      shift *= sign;
    }
    const std::string inserted = capture(var, group, match, text);
    if (shift == 0) {
      out += inserted;
      continue;
    }
    for (size_t at = 0; at < inserted.size();) {
      uint32_t c = 0;
      // Advancing by at least one byte keeps the loop from standing still on a byte that does not
      // decode.
      at += static_cast<size_t>(std::max(1, wwgrammar::decodeChar(inserted.data() + at, inserted.size() - at, &c)));
      const long shifted = static_cast<long>(c) + shift;
      if (shifted < 0 || shifted >= 0x200000) out.push_back(' ');  // cannot be encoded
      else wwgrammar::encodeChar(static_cast<uint32_t>(shifted), out);
    }
  }
  return out;
}

// One set over the text. False with the error code on a limit.
bool applySet(TextNormVar* var, uint16_t set, std::string& text, bool* tookEffect, uint32_t* error) {
  const TextNormRules* r = var->rules;
  const char* tpl = r->text + r->setReplacement[set];
  const Condition condition = parseCondition(tpl);
  const bool rescan = (r->setFlags[set] & TEXTNORM_SET_RESCAN) != 0;
  uint32_t steps = 0, replacements = 0;
  bool matched = false;
  // An empty text is still searched once, so "^$" can match it, but a text that replacements have
  // emptied ends the loop.
  for (size_t at = 0; at <= text.size() && !(matched && text.empty());) {
    Match m;
    const Found found = findMatch(var, set, at, text, &steps, &m);
    // With rescan a replacement may match its own pattern again, as "a" replaced by "a" does; the
    // limits turn such an endless rule into an error. The text may be half rewritten by then, so
    // the caller must discard it.
    if (found == Found::kLimit || ++replacements > TEXTNORM_MAX_REPLACEMENTS) {
      *error = TEXTNORM_ERROR_LIMIT;
      return false;
    }
    if (found == Found::kNone) break;
    matched = true;
    size_t next;
    if (condition.present) {
      // Applied at every match, which does no harm, since repeating the same OR or AND changes
      // nothing.
      if (!condition.onNoMatch) applyCondition(var, condition);
      next = m.end;
    } else {
      const std::string replacement = expand(var, tpl, m, text);
      if (text.size() - (m.end - m.start) + replacement.size() >= TEXTNORM_MAX_TEXT) {
        *error = TEXTNORM_ERROR_LIMIT;
        return false;
      }
      text.replace(m.start, m.end - m.start, replacement);
      // Without rescan the search goes on behind the inserted text, which is therefore not matched
      // from again; with it the search starts over at the match's start.
      next = rescan ? m.start : m.start + replacement.size();
    }
    // An empty match would be found again at the same place: step over one character.
    if (m.end == m.start && (next == m.start || !rescan)) {
      uint32_t c = 0;
      // Replacing "$" by "!" in "ab" gives "ab!" with `next` at 3, the new end, where "$" would
      // match again. Adding 1 there moves past the text size and ends the loop.
      next += next < text.size() ? static_cast<size_t>(std::max(1, wwgrammar::decodeChar(text.data() + next, text.size() - next, &c))) : 1;
    }
    at = next;
  }
  // Runs after the whole scan, because only then is it certain that nothing matched. A set with
  // "!" is reported as having taken effect whether it matched or not.
  if (!matched && condition.present && condition.onNoMatch) applyCondition(var, condition);
  *tookEffect = matched || (condition.present && condition.onNoMatch);
  return true;
}

}  // namespace

extern "C" {

int textNormValidate(const TextNormRules* r, char* why, size_t n) {
  if (r == nullptr) return fail(why, n, "no rules");
  struct Need {
    const void* array;
    uint32_t count;
    const char* name;
  };
  const Need arrays[] = {
      {r->setInfo, r->setCount, "set info"},
      {r->setFirstElement, r->setCount, "set elements"},
      {r->setFirstAlternative, r->setCount, "set alternatives"},
      {r->setReplacement, r->setCount, "set replacements"},
      {r->setFlags, r->setCount, "set flags"},
      {r->alternativeFirstElement, r->alternativeCount, "alternatives"},
      {r->elementKind, r->elementCount, "element kinds"},
      {r->elementValue, r->elementCount, "element values"},
      {r->elementSuccessorStart, r->elementCount, "element successors"},
      {r->successorLists, r->successorEntryCount, "successor lists"},
      {r->classStart, r->classCount, "class starts"},
      {r->classEntries, r->classEntryCount, "class entries"},
      {r->text, r->textSize, "text"},
      {r->chars, r->charSize, "chars"},
  };
  // A count of zero must go with a null pointer and any other count with an array, so the loops
  // below can index by count alone.
  for (const Need& need : arrays)
    if ((need.count != 0) != (need.array != nullptr)) return fail(why, n, "%s disagree with their count", need.name);
  if (!ascending(r->setFirstElement, r->setCount, r->elementCount) ||
      !ascending(r->setFirstAlternative, r->setCount, r->alternativeCount))
    return fail(why, n, "set ranges out of order");
  // Only the starts are checked, not the successors themselves, because walk reads any number at
  // or past elementCount as the end of a match.
  if (!ascending(r->elementSuccessorStart, r->elementCount, r->successorEntryCount))
    return fail(why, n, "successor ranges out of order");
  if (!ascending(r->classStart, r->classCount, r->classEntryCount)) return fail(why, n, "class ranges out of order");
  for (uint32_t k = 0; k < r->setCount; ++k)
    if (!textAt(r, r->setReplacement[k])) return fail(why, n, "set %u replacement outside the text", k);
  for (uint32_t k = 0; k < r->alternativeCount; ++k)
    if (r->alternativeFirstElement[k] >= r->elementCount) return fail(why, n, "alternative %u out of range", k);
  for (uint32_t k = 0; k < r->elementCount; ++k) {
    const uint16_t kind = r->elementKind[k] & 0xff, value = r->elementValue[k];
    // The string flag is tested before the class flag, in the same order as in matchElement, so
    // the value is checked in the meaning it will be used in.
    if (kind & TEXTNORM_ELEMENT_STRING) {
      if (!textAt(r, value)) return fail(why, n, "element %u string outside the text", k);
    } else if (kind & TEXTNORM_ELEMENT_CLASS) {
      if (value >= r->classCount) return fail(why, n, "element %u class out of range", k);
    } else if (value < TEXTNORM_VALUE_END && !charAt(r, value)) {
      return fail(why, n, "element %u character outside the characters", k);
    }
  }
  // The 0 that marks a range is checked like any other entry, so offset 0 of the characters must
  // decode too; the compiler puts a NUL byte there.
  for (uint32_t k = 0; k < r->classEntryCount; ++k)
    if (!charAt(r, r->classEntries[k])) return fail(why, n, "class entry %u outside the characters", k);
  return 0;
}

TextNormVar* textNormCreateVar(const TextNormRules* rules, CompileError* error) {
  char why[256];
  if (textNormValidate(rules, why, sizeof why) != 0) {
    compileErrorSet(error, 3, "%s", why);
    return nullptr;
  }
  // Only the pointer is kept and textNormFreeVar does not free the rules, so they must outlive the
  // variable.
  auto* var = new TextNormVar{rules, 0, {}};
  var->stack.reserve(128);
  return var;
}

void textNormFreeVar(TextNormVar* var) { delete var; }

// Takes over `text`, which must come from the memAlloc family: it is freed on failure and resized
// on success, so the caller may go on only with the returned pointer. The list in `appliedSets` is
// a new array for the caller to free and stays null on failure.
char* textNormApply(char* text, TextNormVar* var, uint16_t ruleSet, uint16_t conditions, uint16_t** appliedSets,
                    uint32_t* errorOut) {
  if (errorOut != nullptr) *errorOut = 0;
  if (appliedSets != nullptr) *appliedSets = nullptr;
  if (text == nullptr || var == nullptr) {
    if (errorOut != nullptr) *errorOut = TEXTNORM_ERROR_NULL_TEXT;
    memFree(text);
    return nullptr;
  }
  std::string work(text);
  // Each byte that does not decode becomes one space, so the text handed to the sets decodes from
  // end to end.
  for (size_t at = 0; at < work.size();) {
    const int length = wwgrammar::decodeChar(work.data() + at, work.size() - at, nullptr);
    if (length == 0) work[at++] = ' ';
    else at += static_cast<size_t>(length);
  }
  var->conditions = conditions & 0x7fff;
  std::vector<uint16_t> applied;
  const TextNormRules* r = var->rules;
  const uint32_t first = ruleSet == TEXTNORM_ALL_SETS ? 0 : ruleSet;
  // A set number at or past setCount gives an empty range: no set runs and the text comes back
  // with only its bad bytes replaced.
  const uint32_t last = ruleSet == TEXTNORM_ALL_SETS ? r->setCount : std::min<uint32_t>(ruleSet + 1u, r->setCount);
  for (uint32_t set = first; set < last; ++set) {
    const uint16_t needed = r->setFlags[set] & 0x7fff;
    // All needed bits must be set at this moment, so a "COND" template in an earlier set can
    // switch this one on or off.
    if ((var->conditions & needed) != needed) continue;
    bool tookEffect = false;
    uint32_t error = 0;
    if (!applySet(var, static_cast<uint16_t>(set), work, &tookEffect, &error)) {
      if (errorOut != nullptr) *errorOut = error;
      memFree(text);
      return nullptr;
    }
    if (tookEffect) applied.push_back(static_cast<uint16_t>(set));
  }
  text = static_cast<char*>(memRealloc(text, work.size() + 1));
  std::memcpy(text, work.c_str(), work.size() + 1);
  if (appliedSets != nullptr) {
    // The end mark is added even when no set took effect, so the caller can read the list without
    // a length.
    applied.push_back(TEXTNORM_APPLIED_END);
    *appliedSets = copyArray(applied.data(), applied.size());
  }
  return text;
}

TextNormRules* textNormRulesClone(const TextNormRules* r) {
  if (r == nullptr) return nullptr;
  // The struct copy brings over the counts, and each pointer is then replaced by a copy of its
  // own. A new array field needs a line here, in textNormValidate and in textNormRulesFree, or two
  // rule sets would end up sharing and freeing one array.
  auto* c = static_cast<TextNormRules*>(memAlloc(sizeof(TextNormRules)));
  *c = *r;
  c->setInfo = copyArray(r->setInfo, r->setCount);
  c->setFirstElement = copyArray(r->setFirstElement, r->setCount);
  c->setFirstAlternative = copyArray(r->setFirstAlternative, r->setCount);
  c->setReplacement = copyArray(r->setReplacement, r->setCount);
  c->setFlags = copyArray(r->setFlags, r->setCount);
  c->alternativeFirstElement = copyArray(r->alternativeFirstElement, r->alternativeCount);
  c->elementKind = copyArray(r->elementKind, r->elementCount);
  c->elementValue = copyArray(r->elementValue, r->elementCount);
  c->elementSuccessorStart = copyArray(r->elementSuccessorStart, r->elementCount);
  c->successorLists = copyArray(r->successorLists, r->successorEntryCount);
  c->classStart = copyArray(r->classStart, r->classCount);
  c->classEntries = copyArray(r->classEntries, r->classEntryCount);
  c->text = copyArray(r->text, r->textSize);
  c->chars = copyArray(r->chars, r->charSize);
  return c;
}

// No TextNormVar made from these rules may be used afterwards, as it still points to them.
void textNormRulesFree(TextNormRules* r) {
  if (r == nullptr) return;
  void* arrays[] = {r->setInfo,      r->setFirstElement,     r->setFirstAlternative, r->setReplacement,
                    r->setFlags,     r->alternativeFirstElement, r->elementKind,     r->elementValue,
                    r->elementSuccessorStart, r->successorLists, r->classStart,      r->classEntries,
                    r->text,         r->chars};
  for (void* a : arrays) memFree(a);
  memFree(r);
}

}  // extern "C"
