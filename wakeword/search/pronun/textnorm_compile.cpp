// The rule compiler: a regex subset into the stored element graph of text-normalisation rules.
//
// Each pattern is compiled against its continuation (the ordered list of what may follow), so
// "a|b" lists a before b, "x?" and "x*" try x before going on, and a loop's body is wired to its
// own first elements ahead of the continuation: the depth-first matcher then prefers what a
// backtracking regex engine prefers.

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

namespace {

// Turns tab-separated rule lines into one block of flat arrays for the matcher. textNormCompile
// splits each line and gives its pattern to a Parser of its own, while all parsers add to one
// shared Compiled. Inside a Parser, alternation, sequence, atom and single call each other
// recursively, handing down the list of what follows and handing back the list of possible first
// elements. Negative markers stand for targets not yet known; loops replace theirs as soon as the
// body is done, and the set's end is filled in after the line. One bad line rejects the whole
// source.
constexpr int kEnd = -1;        // the match ends here
// Each loop of a pattern gets its own number, -2, -3 and so on, which cannot clash with kEnd or
// with element indexes, as those start at 0.
constexpr int kLoopBase = -2;   // -2 - k: the start of loop k, wired after its body is compiled
constexpr int kMaxDepth = 64;   // bracket nesting
// Keeps each element index, and the index one past the last that marks a set's end, within 16
// bits.
constexpr size_t kMaxElements = 0xfff0;

// `kind` has the flags in its low byte and the group number in its high byte. `next` is int, not
// uint16_t, because it holds negative markers while compiling.
struct Element {
  uint16_t kind = 0, value = 0;
  std::vector<int> next;
};

// Shared by all lines, so a character used in several patterns is stored once and class numbers
// run on from set to set.
struct Compiled {
  std::vector<Element> elements;
  std::string text{'\0'};   // offset 0 is never a valid template
  std::string chars{'\0'};  // offset 0 marks a range inside a class
  std::vector<std::vector<uint16_t>> classes;
};

// Methods that return bool report failure by false with `error` set, and the callers pass this
// straight up. `at` is the read position, which sequence moves back and forth.
struct Parser {
  const std::string& source;
  size_t at = 0;
  Compiled& out;
  size_t setBase;  // the set's first element
  int groups = 0, loops = 0;
  std::string error;

  bool more() const { return at < source.size(); }

  size_t charEnd(size_t p) const {
    const int length = wwgrammar::decodeChar(source.data() + p, source.size() - p, nullptr);
    // A byte that does not decode counts as one character, so skipping always gets on; the
    // complaint is left to readChar.
    return std::min(source.size(), p + static_cast<size_t>(std::max(length, 1)));
  }

  // Past a class whose "[" is at p.
  size_t skipClass(size_t p) const {
    ++p;
    if (p < source.size() && source[p] == '^') ++p;
    // A "]" right after "[" or "[^" is an ordinary character, as in parseClass: in "[]a]" the
    // class ends at the last bracket, and the two methods must agree on that.
    if (p < source.size() && source[p] == ']') ++p;
    while (p < source.size() && source[p] != ']') p = source[p] == '\\' ? charEnd(std::min(source.size(), p + 1)) : charEnd(p);
    return std::min(source.size(), p + 1);
  }

  // Past the atom at p, without its quantifier; a malformed atom is left to the compiler.
  size_t skipAtom(size_t p) const {
    if (p >= source.size()) return p;
    if (source[p] == '[') return skipClass(p);
    if (source[p] == '\\') return p + 1 < source.size() ? charEnd(p + 1) : source.size();
    if (source[p] != '(') return charEnd(p);
    // Brackets that are escaped or inside a class do not count: in "(a[)]b)c" the atom ends after
    // the second ")", at index 7. If the group is never closed, the end of the source is returned.
    int depth = 0;
    while (p < source.size()) {
      const char c = source[p];
      if (c == '\\') p = p + 1 < source.size() ? charEnd(p + 1) : source.size();
      else if (c == '[') p = skipClass(p);
      else {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        p = charEnd(p);
        if (depth == 0) return p;
      }
    }
    return p;
  }

  // The opening brackets in source[from, to).
  int groupsIn(size_t from, size_t to) const {
    // Must skip escapes and classes just as skipAtom does, or the group numbers that sequence
    // derives from this count would be off.
    int count = 0;
    for (size_t p = from; p < to;) {
      if (source[p] == '\\') p = p + 1 < to ? charEnd(p + 1) : to;
      else if (source[p] == '[') p = skipClass(p);
      else count += source[p] == '(', p = charEnd(p);
    }
    return count;
  }
  char peek() const { return more() ? source[at] : '\0'; }

  uint16_t charOffset(uint32_t c) {
    std::string bytes;
    wwgrammar::encodeChar(c, bytes);
    // The search starts at 1, so no character is ever given offset 0, the range marker. UTF-8
    // sequences do not occur inside one another, so a hit is a whole character.
    const size_t found = out.chars.find(bytes, 1);
    if (found != std::string::npos) return static_cast<uint16_t>(found);
    out.chars += bytes;
    return static_cast<uint16_t>(out.chars.size() - bytes.size());
  }

  // One character of the source (UTF-8), after a backslash when escaped.
  bool readChar(uint32_t* c) {
    const int length = wwgrammar::decodeChar(source.data() + at, source.size() - at, c);
    if (length == 0) return error = "invalid UTF-8", false;
    at += static_cast<size_t>(length);
    return true;
  }

  int add(uint16_t kind, uint16_t value, int group, std::vector<int> next) {
    if (out.elements.size() >= kMaxElements) return error = "too many elements", -1;
    Element e;
    // The group number must fit the high byte, which single ensures by refusing more than 255
    // groups.
    e.kind = static_cast<uint16_t>(kind | (group << 8)), e.value = value, e.next = std::move(next);
    out.elements.push_back(std::move(e));
    return static_cast<int>(out.elements.size() - 1);
  }

  // A list of entry points: elements, kEnd, or loop markers.
  using List = std::vector<int>;

  // Keeps the first place of each entry, so the order of preference survives. A later duplicate
  // would only repeat an attempt that has already failed.
  static void appendUnique(List& list, const List& more) {
    for (int v : more)
      if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  }

  bool parseClass(uint16_t* cls, bool* negate) {
    std::vector<uint16_t> entries;
    *negate = peek() == '^';
    if (*negate) ++at;
    bool first = true;
    // `first` lets a "]" in the leading place through as a character.
    while (more() && (peek() != ']' || first)) {
      first = false;
      uint32_t lo = 0, hi = 0;
      // A backslash only makes the next character literal; there are no shorthand classes, so "\d"
      // is the letter d.
      if (peek() == '\\') ++at;
      if (!more() || !readChar(&lo)) return error.empty() ? (error = "unterminated class", false) : false;
      // A "-" just before the closing bracket is no range: "[a-]" holds "a" and "-".
      if (peek() == '-' && at + 1 < source.size() && source[at + 1] != ']') {
        ++at;
        if (peek() == '\\') ++at;
        if (!more() || !readChar(&hi)) return error.empty() ? (error = "unterminated class", false) : false;
        if (hi < lo) return error = "range out of order", false;
        // The 0 between the two offsets is what inClass recognises as a range.
        entries.insert(entries.end(), {charOffset(lo), 0, charOffset(hi)});
      } else {
        entries.push_back(charOffset(lo));
      }
    }
    if (peek() != ']') return error = "unterminated class", false;
    ++at;
    out.classes.push_back(entries);
    *cls = static_cast<uint16_t>(out.classes.size() - 1);
    return true;
  }

  // The atom at `at` with its quantifier, against the continuation `next`.
  bool atom(int group, int depth, const List& next, List* first) {
    const size_t atomStart = at;
    const char c = peek();
    // An atom cannot start with these characters. A quantifier here has nothing in front of it, as
    // in "*a" or "(+b)".
    if (c == '?' || c == '*' || c == '+' || c == ')' || c == '|') return error = "nothing to repeat", false;
    // Quantifiers are read ahead so the atom can be compiled against its final continuation.
    const size_t atomEnd = skipAtom(at);
    const char q = atomEnd < source.size() ? source[atomEnd] : '\0';
    at = atomStart;
    if (q != '*' && q != '+' && q != '?') return single(group, depth, next, first);
    List bodyFirst;
    if (q == '?') {
      if (!single(group, depth, next, &bodyFirst)) return false;
      *first = bodyFirst;
      appendUnique(*first, next);
    } else {
      // The body has to be compiled against a marker, since its own first elements do not exist
      // yet. For "a*b", b is element 0 and a becomes element 1 with the marker as successor;
      // `again` is then 1, 0, which replaces the marker and is also what the atom hands back. For
      // "a+b" only 1 is handed back, so at least one a is needed.
      const int loop = kLoopBase - loops++;
      const size_t from = out.elements.size();
      if (!single(group, depth, {loop}, &bodyFirst)) return false;
      // A body that can be skipped, as in "(a?)*", lists the marker among its own entry points;
      // left in, the loop would lead back to itself without passing an element.
      bodyFirst.erase(std::remove(bodyFirst.begin(), bodyFirst.end(), loop), bodyFirst.end());
      List again = bodyFirst;
      appendUnique(again, next);
      // Elements from `from` on belong to this body alone. Inner loops have already replaced their
      // own markers but may still hold this one, and it is replaced in place so that the order is
      // kept.
      for (size_t e = from; e < out.elements.size(); ++e) {
        List wired;
        for (int v : out.elements[e].next)
          if (v == loop) appendUnique(wired, again);
          else appendUnique(wired, {v});
        out.elements[e].next = wired;
      }
      *first = q == '+' ? bodyFirst : again;
    }
    ++at;  // the quantifier
    // Doubled and lazy forms such as "a+?" are refused, not read as a second quantifier.
    if (peek() == '?' || peek() == '*' || peek() == '+') return error = "nested quantifier", false;
    return true;
  }

  // One atom without its quantifier.
  bool single(int group, int depth, const List& next, List* first) {
    const char c = peek();
    if (c == '(') {
      if (depth >= kMaxDepth) return error = "nesting too deep", false;
      ++at;
      // The number is taken at the opening bracket, before the inside is compiled, so an outer
      // group has a lower number than the groups within it.
      const int number = ++groups;
      if (number > 255) return error = "too many groups", false;
      if (!alternation(number, depth + 1, next, first)) return false;
      // alternation stops at a ")" or at the end of the source, and only here is it known that a
      // ")" is required.
      if (peek() != ')') return error = "missing )", false;
      ++at;
      return true;
    }
    int e;
    if (c == '[') {
      ++at;
      uint16_t cls = 0;
      bool negate = false;
      if (!parseClass(&cls, &negate)) return false;
      e = add(static_cast<uint16_t>(TEXTNORM_ELEMENT_CLASS | (negate ? TEXTNORM_ELEMENT_NEGATE : 0)), cls, group, next);
    } else if (c == '.' || c == '^' || c == '$') {
      ++at;
      // Anchors are elements too, with a special value in place of a character offset; they belong
      // to a group but add no text to it.
      e = add(0, c == '.' ? TEXTNORM_VALUE_ANY : c == '^' ? TEXTNORM_VALUE_START : TEXTNORM_VALUE_END, group, next);
    } else {
      if (c == '\\') ++at;
      uint32_t ch = 0;
      if (!more()) return error = "trailing backslash", false;
      if (!readChar(&ch)) return false;
      e = add(0, charOffset(ch), group, next);
    }
    if (e < 0) return false;
    *first = {e};
    return true;
  }

  bool sequence(int group, int depth, const List& next, List* first) {
    // Atoms are compiled from the last to the first, each against what follows it; group
    // numbers still follow the opening brackets from left to right.
    std::vector<size_t> starts;
    // The first pass only notes where the atoms start and how many groups precede each. In
    // "(a)(b)" the counts are 0 and 1, so although "(b)" is compiled first it still becomes group
    // 2.
    std::vector<int> groupBefore;
    int counted = groups;
    while (more() && peek() != '|' && peek() != ')') {
      starts.push_back(at);
      groupBefore.push_back(counted);
      const size_t end = skipAtom(at);
      counted += groupsIn(at, end);
      at = end;
      while (more() && (peek() == '?' || peek() == '*' || peek() == '+')) ++at;
    }
    const size_t end = at;
    // An empty sequence hands back its continuation unchanged, which is how "(a|)" can be skipped.
    List follow = next;
    for (size_t k = starts.size(); k-- > 0;) {
      at = starts[k];
      groups = groupBefore[k];
      List entry;
      if (!atom(group, depth, follow, &entry)) return false;
      follow = entry;
    }
    // Compiling backwards leaves both values at the first atom, so they are set to the state after
    // the last one for whatever follows this sequence.
    groups = counted;
    at = end;
    *first = follow;
    return true;
  }

  // Every branch is compiled against the same `next`, so all of them rejoin at the same place. It
  // returns at a ")" without consuming it, and the caller decides whether one belongs there.
  bool alternation(int group, int depth, const List& next, List* first) {
    first->clear();
    for (;;) {
      List branch;
      if (!sequence(group, depth, next, &branch)) return false;
      appendUnique(*first, branch);
      if (peek() != '|') return true;
      ++at;
    }
  }
};

bool parseHex(const std::string& text, uint16_t* value) {
  // Exactly four digits in either case are accepted, so the conversion below cannot fail or
  // overflow 16 bits.
  if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  *value = static_cast<uint16_t>(std::stoul(text, nullptr, 16));
  return true;
}

template <typename T>
T* heapArray(const std::vector<T>& values) {
  return wwsearch::copyArray(values.data(), values.size());
}

}  // namespace

// A line is a pattern, a tab, a replacement and optional further fields, "rescan" or "needs=" with
// four hex digits. Returns null with the error set, or rules that the caller owns and frees with
// textNormRulesFree.
extern "C" TextNormRules* textNormCompile(const char* source, CompileError* error) {
  compileErrorClear(error);
  if (source == nullptr) {
    compileErrorSet(error, 3, "no rule text");
    return nullptr;
  }
  Compiled out;
  std::vector<uint16_t> setFirstElement, setFirstAlternative, setReplacement, setFlags, alternatives;
  std::istringstream lines(source);
  int lineNumber = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank and "#" lines are skipped, so the number in an error is that of the
    // line in the source.
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;  // an empty replacement is a field too
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    auto refuse = [&](const std::string& why) {
      compileErrorSet(error, 3, "line %d: %s", lineNumber, why.c_str());
      return nullptr;
    };
    if (fields.size() < 2 || fields[0].empty()) return refuse("a pattern and a replacement are needed");
    uint16_t flags = 0;
    // Several "needs=" fields are combined by OR. Values from 0x8000 up are refused, as only the
    // low 15 bits of the flags are read as conditions.
    for (size_t k = 2; k < fields.size(); ++k) {
      uint16_t needs = 0;
      if (fields[k] == "rescan") flags |= TEXTNORM_SET_RESCAN;
      else if (fields[k].rfind("needs=", 0) == 0 && parseHex(fields[k].substr(6), &needs) && needs < 0x8000) flags |= needs;
      else return refuse("unknown option " + fields[k]);
    }
    Parser parser{fields[0], 0, out, out.elements.size(), 0, 0, {}};
    Parser::List first;
    const size_t base = out.elements.size();
    if (!parser.alternation(0, 0, {kEnd}, &first)) return refuse(parser.error);
    // At the outermost level alternation stops early only at a ")" that no group has opened.
    if (parser.more()) return refuse("unbalanced )");
    // An end mark among the first elements means that the pattern can be passed without any
    // element, as with "a?". A bare "^" is accepted, because the anchor is itself an element.
    if (std::find(first.begin(), first.end(), kEnd) != first.end()) return refuse("the pattern can match empty text");
    // Character offsets were cut to 16 bits while parsing; as the pool only grows, checking its
    // size here rejects the line before a cut offset could be used.
    if (setFirstElement.size() >= 0xfff0 || out.text.size() + fields[1].size() + 1 >= 0xffff ||
        out.chars.size() >= 0xfff0)
      return refuse("too many rules");
    setFirstElement.push_back(static_cast<uint16_t>(base));
    setFirstAlternative.push_back(static_cast<uint16_t>(alternatives.size()));
    // Each possible first element becomes an alternative in order of preference, so "a?b" has two,
    // a and then b.
    for (int e : first) alternatives.push_back(static_cast<uint16_t>(e));
    // The offset is taken before the template is added. With "x" as the first replacement the
    // offsets are 1 and then 3, as a NUL byte ends each template.
    setReplacement.push_back(static_cast<uint16_t>(out.text.size()));
    out.text.append(fields[1]).push_back('\0');
    setFlags.push_back(flags);
    // The set's end: the first element of the next set.
    for (size_t e = base; e < out.elements.size(); ++e)
      for (int& v : out.elements[e].next)
        if (v == kEnd) v = static_cast<int>(out.elements.size());
  }
  std::vector<uint16_t> kinds, values, successorStart, successors, classStart, classEntries;
  for (const Element& e : out.elements) {
    kinds.push_back(e.kind), values.push_back(e.value);
    // The start is noted before the list is added, and a list's end is the next start: lists of
    // two and one entries give starts 0 and 2.
    successorStart.push_back(static_cast<uint16_t>(successors.size()));
    for (int v : e.next) successors.push_back(static_cast<uint16_t>(v));
  }
  for (const auto& cls : out.classes) {
    classStart.push_back(static_cast<uint16_t>(classEntries.size()));
    classEntries.insert(classEntries.end(), cls.begin(), cls.end());
  }
  // Refuses totals that do not fit the 16-bit counts. Starts that were cut above are discarded
  // with the rest, and nothing has been allocated yet.
  if (successors.size() > 0xffff || classEntries.size() > 0xffff || out.classes.size() > 0xffff ||
      alternatives.size() > 0xffff) {
    compileErrorSet(error, 3, "too many rules");
    return nullptr;
  }
  auto* r = static_cast<TextNormRules*>(memAlloc(sizeof(TextNormRules)));
  std::memset(r, 0, sizeof *r);
  r->setCount = static_cast<uint16_t>(setFirstElement.size());
  r->classCount = static_cast<uint16_t>(out.classes.size());
  r->textSize = static_cast<uint16_t>(out.text.size());
  r->charSize = static_cast<uint16_t>(out.chars.size());
  r->alternativeCount = static_cast<uint16_t>(alternatives.size());
  r->elementCount = static_cast<uint16_t>(out.elements.size());
  r->successorEntryCount = static_cast<uint16_t>(successors.size());
  r->classEntryCount = static_cast<uint16_t>(classEntries.size());
  // One zero per set, because textNormValidate demands an array wherever the count is not zero.
  r->setInfo = heapArray(std::vector<uint16_t>(setFirstElement.size(), 0));
  r->setFirstElement = heapArray(setFirstElement);
  r->setFirstAlternative = heapArray(setFirstAlternative);
  r->setReplacement = heapArray(setReplacement);
  r->setFlags = heapArray(setFlags);
  r->alternativeFirstElement = heapArray(alternatives);
  r->elementKind = heapArray(kinds);
  r->elementValue = heapArray(values);
  r->elementSuccessorStart = heapArray(successorStart);
  r->successorLists = heapArray(successors);
  r->classStart = heapArray(classStart);
  r->classEntries = heapArray(classEntries);
  // Copied by size and not as C strings, since both pools begin with a NUL byte and the text has
  // more between its templates.
  r->text = wwsearch::copyArray(out.text.data(), out.text.size());
  r->chars = wwsearch::copyArray(out.chars.data(), out.chars.size());
  return r;
}
