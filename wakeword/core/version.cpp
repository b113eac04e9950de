// Three-part version numbers and version requirement expressions.
//
// Numbers are read the way "%d.%d.%d" reads them (leading blanks and a sign allowed, anything
// after the patch number ignored), but a number that does not fit an int makes the version
// malformed instead of undefined. Pre-release identifiers are compared in full, whatever
// their length.

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "wakeword/core/wwe_runtime.h"

namespace {

// Turns version text into numbers, orders two versions and decides whether one meets a
// requirement. versionCompare and versionMatch are the entry points; both parse their text first,
// and orderings come from compare(), which looks at the pre-release part only when the three
// numbers tie. versionMatch cuts the requirement at " || ", matchAlternative cuts each piece at
// blanks, and matchComparator turns an operator into the comparison results it allows. Malformed
// codes travel up the same int return as the verdict. Nothing is stored between calls.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A "%d" read: blanks, an optional sign, at least one digit.
bool readInt(std::string_view& text, long long& value) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !isDigit(text[i])) return false;
  long long v = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    v = v * 10 + (text[i] - '0');
    // Checking after each digit keeps v at or below INT_MAX before the next multiplication, so the
    // long long itself cannot overflow. The sign is applied later, so the smallest value accepted
    // is -INT_MAX.
    if (v > INT_MAX) return false;
  }
  value = negative ? -v : v;
  // Consumes the number only on success, which leaves parse() looking at the character right after
  // it, where it expects the '.'.
  text.remove_prefix(i);
  return true;
}

// The numbers are long long although parsed values fit an int, because the upper bounds add one to
// a value that may already be INT_MAX. `pre` points into the parsed text, so that text must
// outlive the Version.
struct Version {
  long long number[3] = {0, 0, 0};
  bool hasPre = false;
  std::string_view pre;  // after the first '-' up to the first '+'
};

bool parse(std::string_view whole, Version& version) {
  std::string_view rest = whole;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (rest.empty() || rest.front() != '.') return false;
      rest.remove_prefix(1);
    }
    if (!readInt(rest, version.number[part])) return false;
  }
  // Build data after '+' is ignored, '-' inside it included ("1.0.0+build-1" is a release).
  std::string_view beforeBuild = whole.substr(0, whole.find('+'));
  size_t dash = beforeBuild.find('-');
  if (dash != std::string_view::npos) {
    // A dash with nothing after it still sets hasPre, with an empty `pre`; this is why the flag
    // exists beside the view.
    version.hasPre = true;
    version.pre = beforeBuild.substr(dash + 1);
  }
  return true;
}

int compareNumbers(long long a, long long b) {
  return a == b ? VERSION_EQUAL : (a < b ? VERSION_LESS : VERSION_GREATER);
}

int compareReleases(const Version& a, const Version& b) {
  for (int part = 0; part < 3; ++part) {
    int c = compareNumbers(a.number[part], b.number[part]);
    if (c != VERSION_EQUAL) return c;
  }
  return VERSION_EQUAL;
}

// A numeric identifier is one that "%d" reads a number from; compared by value, exactly,
// however many digits it has.
struct Numeric {
  bool negative = false;
  std::string_view digits;  // without leading zeros
};

// Accepts an identifier that merely starts with a number: "12abc" reads as 12. Digits stay text so
// that length cannot overflow, and leading zeros are dropped down to one last digit: "007" becomes
// "7", "000" becomes "0". `number` is meaningful only when the result is true.
bool readNumeric(std::string_view id, Numeric& number) {
  size_t i = 0;
  while (i < id.size() && isBlank(id[i])) ++i;
  if (i < id.size() && (id[i] == '+' || id[i] == '-')) number.negative = id[i++] == '-';
  if (i >= id.size() || !isDigit(id[i])) return false;
  size_t end = i;
  while (end < id.size() && isDigit(id[end])) ++end;
  while (i + 1 < end && id[i] == '0') ++i;
  number.digits = id.substr(i, end - i);
  // "-0" must equal "0", but compareNumeric decides on the sign first.
  if (number.digits == "0") number.negative = false;
  return true;
}

// Relies on both digit strings having no leading zeros: then the longer one is larger ("10" over
// "9"), and equal lengths compare as text.
int compareMagnitude(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? VERSION_LESS : VERSION_GREATER;
  int c = a.compare(b);
  return c == 0 ? VERSION_EQUAL : (c < 0 ? VERSION_LESS : VERSION_GREATER);
}

int compareNumeric(const Numeric& a, const Numeric& b) {
  if (a.negative != b.negative) return a.negative ? VERSION_LESS : VERSION_GREATER;
  int c = compareMagnitude(a.digits, b.digits);
  if (!a.negative || c == VERSION_EQUAL) return c;
  // Both are negative here, so the larger magnitude is the smaller number: -5 sorts below -3.
  return c == VERSION_LESS ? VERSION_GREATER : VERSION_LESS;
}

// strcmp order on identifiers that are not NUL-terminated.
int compareTexts(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = std::memcmp(a.data(), b.data(), n);
  // When one text is a prefix of the other, the shorter sorts first: "alpha" below "alpha1".
  if (c == 0 && a.size() != b.size()) c = a.size() < b.size() ? -1 : 1;
  return c == 0 ? VERSION_EQUAL : (c < 0 ? VERSION_LESS : VERSION_GREATER);
}

// Takes the identifier before the next dot off the list. `ended` tells "a" from "a.": both leave
// an empty list, but after "a." one more, empty, identifier follows.
std::string_view nextIdentifier(std::string_view& list, bool& ended) {
  size_t dot = list.find('.');
  std::string_view id = list.substr(0, dot);
  ended = dot == std::string_view::npos;
  list.remove_prefix(ended ? list.size() : dot + 1);
  return id;
}

// Walks both lists in step until an identifier differs or a list ends. "alpha.1" sorts below
// "alpha.beta" because a number meets a text, and "alpha" below "alpha.1" because its list ends
// first. An empty identifier decides at once.
int comparePreReleases(std::string_view a, std::string_view b) {
  for (;;) {
    bool aEnded = false;
    bool bEnded = false;
    std::string_view idA = nextIdentifier(a, aEnded);
    std::string_view idB = nextIdentifier(b, bEnded);
    if (idA.empty()) return idB.empty() ? VERSION_EQUAL : VERSION_GREATER;
    if (idB.empty()) return VERSION_LESS;
    Numeric numA;
    Numeric numB;
    bool aNumeric = readNumeric(idA, numA);
    bool bNumeric = readNumeric(idB, numB);
    int c = VERSION_EQUAL;
    if (aNumeric && bNumeric) {
      c = compareNumeric(numA, numB);
    } else if (aNumeric != bNumeric) {
      c = aNumeric ? VERSION_LESS : VERSION_GREATER;  // numbers sort below texts
    } else {
      c = compareTexts(idA, idB);
    }
    if (c != VERSION_EQUAL) return c;
    if (aEnded || bEnded) {
      if (aEnded && bEnded) return VERSION_EQUAL;
      return aEnded ? VERSION_LESS : VERSION_GREATER;
    }
  }
}

int compare(const Version& a, const Version& b) {
  int c = compareReleases(a, b);
  if (c != VERSION_EQUAL) return c;
  if (!a.hasPre && !b.hasPre) return VERSION_EQUAL;
  // With equal numbers the pre-release comes before its release: 1.0.0-rc is less than 1.0.0.
  if (a.hasPre != b.hasPre) return a.hasPre ? VERSION_LESS : VERSION_GREATER;
  return comparePreReleases(a.pre, b.pre);
}

Version releaseOf(long long major, long long minor, long long patch) {
  Version v;
  v.number[0] = major;
  v.number[1] = minor;
  v.number[2] = patch;
  return v;
}

// First release a caret range excludes, found by raising the leftmost nonzero number: 1.2.3 gives
// 2.0.0, 0.2.3 gives 0.3.0 and 0.0.3 gives 0.0.4.
Version caretBound(const Version& r) {
  if (r.number[0] != 0) return releaseOf(r.number[0] + 1, 0, 0);
  if (r.number[1] != 0) return releaseOf(0, r.number[1] + 1, 0);
  return releaseOf(0, 0, r.number[2] + 1);
}

// The comparison must give `a` or `b`; a pre-release passes a "greater" comparison against a
// pre-release requirement only within the same release.
int accept(const Version& v, const Version& r, int a, int b) {
  int c = compare(v, r);
  if (c != a && c != b) return VERSION_NOT_SATISFIED;
  // Against >1.2.0-alpha, 1.2.0-beta passes but 1.3.0-beta does not. A requirement without a
  // pre-release part skips this check, so 1.3.0-beta passes >1.2.0.
  if (c == VERSION_GREATER && v.hasPre && r.hasPre && compareReleases(v, r) != VERSION_EQUAL) {
    return VERSION_NOT_SATISFIED;
  }
  return VERSION_SATISFIED;
}

// Lower end inclusive, `bound` exclusive.
int acceptBelow(const Version& v, const Version& r, const Version& bound) {
  int rc = accept(v, r, VERSION_GREATER, VERSION_EQUAL);
  if (rc != VERSION_SATISFIED) return rc;
  return compare(v, bound) == VERSION_LESS ? VERSION_SATISFIED : VERSION_NOT_SATISFIED;
}

int matchComparator(const Version& v, std::string_view op, std::string_view requiredText) {
  Version r;
  if (!parse(requiredText, r)) return VERSION_SECOND_MALFORMED;
  if (op == "=") return accept(v, r, VERSION_EQUAL, VERSION_EQUAL);
  if (op == "<") return accept(v, r, VERSION_LESS, VERSION_LESS);
  if (op == ">") return accept(v, r, VERSION_GREATER, VERSION_GREATER);
  if (op == "<=") return accept(v, r, VERSION_LESS, VERSION_EQUAL);
  if (op == ">=") return accept(v, r, VERSION_GREATER, VERSION_EQUAL);
  // A bare version acts as a caret range, so "1.2.3" also accepts 1.9.0.
  if (op == "^" || op.empty()) return acceptBelow(v, r, caretBound(r));
  if (op == "~") return acceptBelow(v, r, releaseOf(r.number[0] + 1, 0, 0));
  // Operator characters are collected as a run, so combinations such as "==" or "=>" end up here.
  return VERSION_SECOND_MALFORMED;
}

// strchr also finds the terminating NUL, so '\0' has to be excluded first.
bool isOperatorChar(char c) { return c != '\0' && std::strchr("<=>~^", c) != nullptr; }

// Every comparator of one alternative (comparators separated by blanks, an operator may be
// followed by blanks before its version). An alternative without comparators fails.
int matchAlternative(const Version& v, std::string_view alternative) {
  bool any = false;
  size_t i = 0;
  for (;;) {
    while (i < alternative.size() && isBlank(alternative[i])) ++i;
    if (i >= alternative.size()) break;
    size_t opStart = i;
    while (i < alternative.size() && isOperatorChar(alternative[i])) ++i;
    std::string_view op = alternative.substr(opStart, i - opStart);
    while (i < alternative.size() && isBlank(alternative[i])) ++i;
    size_t versionStart = i;
    while (i < alternative.size() && !isBlank(alternative[i])) ++i;
    if (i == versionStart) return VERSION_SECOND_MALFORMED;  // an operator without version
    int rc = matchComparator(v, op, alternative.substr(versionStart, i - versionStart));
    // Comparators are joined by "and": the first one not met ends the alternative, and those after
    // it are not even parsed.
    if (rc != VERSION_SATISFIED) return rc;
    any = true;
  }
  return any ? VERSION_SATISFIED : VERSION_NOT_SATISFIED;
}

}  // namespace

extern "C" {

int versionCompare(const char* version, const char* other) {
  Version a;
  Version b;
  // The null test must come before parse(), since a string_view cannot be built from a null
  // pointer. The first argument is checked first, so its code wins when both are malformed.
  if (version == nullptr || !parse(version, a)) return VERSION_FIRST_MALFORMED;
  if (other == nullptr || !parse(other, b)) return VERSION_SECOND_MALFORMED;
  return compare(a, b);
}

int versionMatch(const char* version, const char* requirement) {
  if (requirement == nullptr) return VERSION_SECOND_MALFORMED;
  std::string_view rest(requirement);
  constexpr std::string_view kOr = " || ";
  // Rejects a requirement such as "1.0.0||2.0.0", where "||" appears but never with a blank on
  // both sides.
  if (rest.find("||") != std::string_view::npos && rest.find(kOr) == std::string_view::npos) {
    return VERSION_SECOND_MALFORMED;
  }
  Version v;
  bool parsed = false;
  for (;;) {
    size_t split = rest.find(kOr);
    std::string_view alternative = rest.substr(0, split);
    bool hasComparator = false;
    for (char c : alternative) hasComparator = hasComparator || !isBlank(c);
    // Blank alternatives are skipped, and the version is parsed only once a comparator needs it.
    // An empty requirement therefore gives VERSION_NOT_SATISFIED, whatever the version text is.
    if (hasComparator) {
      if (!parsed && (version == nullptr || !parse(version, v))) return VERSION_FIRST_MALFORMED;
      parsed = true;
      int rc = matchAlternative(v, alternative);
      // Only "not satisfied" moves on to the next alternative. A malformed one ends the search
      // even if a later one would match, while one that comes after a match is never reached.
      if (rc != VERSION_NOT_SATISFIED) return rc;
    }
    if (split == std::string_view::npos) return VERSION_NOT_SATISFIED;
    rest.remove_prefix(split + kOr.size());
  }
}

}  // extern "C"
