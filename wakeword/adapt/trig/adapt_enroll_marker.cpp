// The developer marker of an enrollment input: DE AD BE EF and a letter behind a pointer that
// carries no length. Everything is read with bounds: the text ends at its NUL or after
// ADAPT_MARKER_MAX_BYTES, names are no longer than the longest state name, times fit 16 bits.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

// After these four bytes, byte 4 picks the kind: 's' announces a state alignment, and any other
// value is reported as an energy marker without reading further.
constexpr unsigned char kMarker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
// Fallback cap for a name, used when no state has a name or when the longest one reaches 255
// characters or more.
constexpr size_t kNameLimit = 255;

struct Entry {
  uint32_t beginMs, endMs;
  uint16_t state;
};

// The result becomes the limit of Cursor::name(), so an overlong run of characters is refused
// before the lookup. A longest name of 12 gives 12, and an empty state table gives 255.
size_t longestStateName(const Names* names) {
  size_t longest = 0;
  for (uint16_t s = 0; s < names->stateCount; ++s) {
    const char* name = namesStateName(names, s);
    if (name != nullptr) longest = std::max(longest, std::strlen(name));
  }
  return longest > 0 && longest < kNameLimit ? longest : kNameLimit;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A cursor over the bounded marker text.
struct Cursor {
  // Borrowed from the caller's marker buffer. The text is cut by length, so code must test atEnd()
  // before it reads text[at].
  const char* text;
  size_t length;
  size_t at = 0;
  void skipSpaces() {
    while (at < length && isSpace(text[at])) ++at;
  }
  bool atEnd() const { return at >= length; }
  // A decimal number 0..ADAPT_MARKER_MAX_MS with an optional sign (a negative one is refused).
  bool number(uint32_t* out) {
    skipSpaces();
    bool negative = false;
    // The sign is consumed here and judged after the digits, so "-0" passes as 0 while "-5" is
    // refused.
    if (at < length && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    size_t digits = 0;
    uint32_t value = 0;
    while (at < length && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
      // Testing after each digit stops long inputs early, before the multiplication by 10 can
      // wrap. With the 65535 of the error text, the largest intermediate value is 655359.
      if (value > ADAPT_MARKER_MAX_MS) return false;
      ++digits;
    }
    if (digits == 0 || (negative && value != 0)) return false;
    *out = value;
    return true;
  }
  // A name: characters up to a space or the closing brace, at most `limit` of them.
  bool name(size_t limit, std::string* out) {
    skipSpaces();
    const size_t start = at;
    while (at < length && !isSpace(text[at]) && text[at] != '}') {
      // Checked before the character is taken: with a limit of 3, "abc}" is accepted and "abcd"
      // fails at the fourth character.
      if (at - start >= limit) return false;
      ++at;
    }
    // An entry such as "{0 10 }" stops at the brace at once and has no name.
    if (at == start) return false;
    out->assign(text + start, at - start);
    return true;
  }
};

int malformed(AdaptObject* adapt, const std::string& why) {
  adaptError(adapt, ("malformed enrollment state alignment: " + why).c_str());
  return -ADAPT_ERROR_INTERNAL;
}

}  // namespace

// Parses a run of "{begin end name}" groups. "{0 300 a}{300 600 b}" gives two segments and the
// pronunciation "a b". Both outputs are newly allocated with memAlloc on success and stay NULL on
// every other return.
extern "C" int adaptParseEnrollMarker(AdaptObject* adapt, const void* reserved, const Names* names,
                                      float framePeriodMs, Seglist** states, char** pronunciation) {
  if (states != nullptr) *states = nullptr;
  if (pronunciation != nullptr) *pronunciation = nullptr;
  if (reserved == nullptr) return ADAPT_MARKER_NONE;
  const auto* bytes = static_cast<const unsigned char*>(reserved);
  // Compare byte by byte so that a shorter buffer is never read past its first difference.
  for (size_t i = 0; i < sizeof kMarker; ++i) {
    if (bytes[i] != kMarker[i]) return ADAPT_MARKER_NONE;
  }
  // Decided before the argument check, so an energy marker is recognised even when names or the
  // outputs are NULL.
  if (bytes[4] != 's') return ADAPT_MARKER_ENERGY;
  // The negated comparison also refuses a NaN frame period, which "framePeriodMs <= 0" would let
  // through.
  if (names == nullptr || states == nullptr || pronunciation == nullptr || !(framePeriodMs > 0)) {
    adaptError(adapt, "called adaptParseEnrollMarker() with NULL pointer(s)");
    return -ADAPT_ERROR_ARGUMENT;
  }
  const char* text = reinterpret_cast<const char*>(bytes + 5);
  // The five bytes already read count towards the limit, hence the subtraction. Byte positions in
  // the error texts are counted from after the 's'.
  Cursor cursor{text, strnlen(text, ADAPT_MARKER_MAX_BYTES - 5)};
  const size_t nameLimit = longestStateName(names);
  std::vector<Entry> entries;
  std::string pronun, name;
  for (;;) {
    cursor.skipSpaces();
    if (cursor.atEnd()) break;
    if (text[cursor.at] != '{') return malformed(adapt, "'{' expected at byte " + std::to_string(cursor.at));
    ++cursor.at;
    Entry entry{};
    if (!cursor.number(&entry.beginMs) || !cursor.number(&entry.endMs)) {
      return malformed(adapt, "a time of 0 to 65535 ms expected at byte " + std::to_string(cursor.at));
    }
    if (!cursor.name(nameLimit, &name)) return malformed(adapt, "a state name expected at byte " + std::to_string(cursor.at));
    cursor.skipSpaces();
    if (cursor.atEnd() || text[cursor.at] != '}') return malformed(adapt, "'}' expected at byte " + std::to_string(cursor.at));
    ++cursor.at;
    if (entry.endMs < entry.beginMs) return malformed(adapt, "an entry ends before it begins");
    // Uses the same rounding as the conversion below, so the casts to 16 bits cannot overflow.
    // Testing the end is enough because the begin is not later.
    if (entry.endMs / framePeriodMs + 0.5f > 65535.0f) return malformed(adapt, "an entry lies beyond 65535 frames");
    entry.state = namesIndexOf(names, name.c_str());
    // An index at or past stateCount means the name is unknown.
    if (entry.state >= names->stateCount) {
      adaptError(adapt, "can't find model name");
      return -ADAPT_ERROR_INTERNAL;
    }
    entries.push_back(entry);
    if (!pronun.empty()) pronun += ' ';
    pronun += name;
  }
  if (entries.empty()) return malformed(adapt, "no entries");

  // All checks are done before the first allocation, so no error path has to free a half-built
  // list.
  auto* list = static_cast<Seglist*>(memAlloc(sizeof(Seglist)));
  const size_t n = entries.size();
  list->count = static_cast<int32_t>(n);
  list->begins = static_cast<uint16_t*>(memAlloc(n * sizeof(uint16_t)));
  list->ends = static_cast<uint16_t*>(memAlloc(n * sizeof(uint16_t)));
  list->ids = static_cast<uint16_t*>(memAlloc(n * sizeof(uint16_t)));
  list->scores = static_cast<int32_t*>(memAlloc(n * sizeof(int32_t)));
  for (size_t k = 0; k < n; ++k) {
    // Adding 0.5 before the cast rounds to the nearest frame: 25 ms at 10 ms per frame is 2.5,
    // which becomes frame 3.
    list->begins[k] = static_cast<uint16_t>(entries[k].beginMs / framePeriodMs + 0.5f);
    list->ends[k] = static_cast<uint16_t>(entries[k].endMs / framePeriodMs + 0.5f);
    // States from realStateCount upwards get the id 0xffff, though their names still appear in the
    // pronunciation.
    list->ids[k] = entries[k].state < names->realStateCount ? entries[k].state : 0xffff;
    list->scores[k] = 0;
  }
  *states = list;
  *pronunciation = static_cast<char*>(memAlloc(pronun.size() + 1));
  std::memcpy(*pronunciation, pronun.c_str(), pronun.size() + 1);
  return ADAPT_MARKER_STATES;
}
