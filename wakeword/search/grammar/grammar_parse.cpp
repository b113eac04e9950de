// grammarParse: statements of the grammar language, variables and their copies, attribute
// statements, and the plain-word check for text written into grammar source.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"

namespace wwgrammar {
namespace {

// Turns grammar text into a graph of words and then sets attributes on its nodes. Parser reads the
// assignments first; each becomes a Variable whose references are replaced by copies of earlier
// graphs, and the last one assigned is the grammar. Attribute statements follow and are matched
// against that graph, with a recorded depth per node and kind deciding which value holds.
// grammarParse returns the graph in C form, next to a word order and a phonology list that have
// free functions of their own. The other entry points offer the keyword, value and matching steps
// on C structures and check single words.
constexpr const char* kFailed = "Failed to compile grammar";
constexpr const char* kUnexpected = "Did not expect \"%c\" at \"%s\"";
constexpr const char* kNoEnding = "No ending \";\"";
constexpr const char* kRedefinition = "Redefinition of variable \"%s\" at %s";
constexpr const char* kBadAttributeName = "Invalid attribute name at \"%s\"";
constexpr const char* kBadAttributeValue = "Invalid attribute value at \"%s\"";
constexpr const char* kAttributeState = "utf8_getNextAttribute state %d %s";
constexpr const char* kWidOrderTwice = "widorder can only be specified once in a grammar";
constexpr const char* kNoMatch = "Instance spec '%s' doesn't match anything";
constexpr const char* kBadKind = "Corrupted attribute type";
constexpr const char* kTooLarge = "Grammar too large";

// Characters the grammar language gives a meaning; a plain word holds none of them.
constexpr const char* kReserved = ";=|$%,\\()[]<>{}:/";

// A finished assignment. Its graph holds no open references, because readAssignment resolves them
// before the variable is kept.
struct Variable {
  std::string name;
  Graph graph;
};

std::vector<uint32_t> codePoints(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    const int length = decodeChar(text.data() + at, text.size() - at, &c);
    // Stops at the first bytes that do not decode; a length of 0 would otherwise keep the loop in
    // place.
    if (length == 0) break;
    out.push_back(c);
    at += static_cast<size_t>(length);
  }
  return out;
}

// The attribute statement being read; the values live in plain containers until applied.
struct Attribute {
  // 0xffff is what attributeKeyword returns for an unknown name, so it stands for "no kind yet".
  uint16_t kind = 0xffff;
  std::vector<std::string> targets;
  GrammarAttribute value{};
  // Words lie one after another, each with its own '\0'; wordOffsets holds the start of each.
  std::string wordChars;
  std::vector<uint16_t> wordOffsets;
};

// A word list in the heap form of a widorder record (a word order or an attribute).
template <typename Holder>
void storeWordList(const Attribute& attribute, Holder* holder) {
  // The casts to 16 bits lose nothing after parseWordList, which refuses more than 0xffff bytes or
  // words.
  holder->wordCount = static_cast<uint16_t>(attribute.wordOffsets.size());
  holder->charCount = static_cast<uint16_t>(attribute.wordChars.size());
  // One entry more than needed, so that an empty list does not ask for zero bytes.
  holder->wordOffsets = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * (holder->wordCount + 1)));
  std::memcpy(holder->wordOffsets, attribute.wordOffsets.data(), sizeof(uint16_t) * holder->wordCount);
  holder->chars = static_cast<char*>(memAlloc(attribute.wordChars.size() + 1));
  std::memcpy(holder->chars, attribute.wordChars.data(), attribute.wordChars.size());
  holder->chars[attribute.wordChars.size()] = '\0';
}

// Puts back the "/" that readAttribute split at: {"$a", "yes"} becomes "$a/yes".
std::string joinTargets(const std::vector<std::string>& targets) {
  std::string joined;
  for (size_t k = 0; k < targets.size(); ++k) joined += (k ? "/" : "") + targets[k];
  return joined;
}

// A decimal number of digits, "-" and "." only, truncated toward zero; refused when it is
// empty, malformed or beyond 32 bits (it is kept in 16 bits, as stored values are).
bool parseNumber(const std::string& text, bool digitsOnly, int64_t* out) {
  if (text.empty() || text.size() > 64) return false;
  // This filter keeps out forms that strtod would accept, such as "1e5", "inf", "0x10" or a
  // leading blank.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (!digitsOnly && (c == '-' || c == '.')))) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod has to use up the whole text: "1-1" stops at the second "-" and a lone "-" converts
  // nothing, so both are refused.
  if (end != text.c_str() + text.size() || !(std::fabs(value) < 2147483648.0)) return false;
  *out = static_cast<int64_t>(std::trunc(value));
  return true;
}

// "one two" gives the bytes "one\0two\0" and the offsets 0 and 4. Empty text is a valid list
// without words. The attribute changes only on success.
bool parseWordList(const std::string& text, Attribute* attribute) {
  std::string chars;
  std::vector<uint16_t> offsets;
  for (size_t k = 0; k < text.size();) {
    // Runs of blanks add no empty words, and a backslash at the start of a word is dropped.
    if (text[k] == ' ' || text[k] == '\\') {
      ++k;
      continue;
    }
    const size_t end = std::min(text.find(' ', k), text.size());
    offsets.push_back(static_cast<uint16_t>(chars.size()));
    chars.append(text, k, end - k).push_back('\0');
    k = end;
    // Tested after each word, so an offset that no longer fits 16 bits is never handed on.
    if (chars.size() > 0xffff || offsets.size() > 0xffff) return false;
  }
  attribute->wordChars = chars;
  attribute->wordOffsets = offsets;
  return true;
}

// Reads the text by the rules of attribute->kind, which must be set beforehand; an unknown kind is
// refused. Numbers are stored by a 16-bit cast, so 70000 passes parseNumber and is kept as 4464.
bool parseValue(Attribute* attribute, const std::string& text) {
  GrammarAttribute& value = attribute->value;
  int64_t number = 0;
  switch (attribute->kind) {
    case GRAMMAR_ATTR_ACOUSTIC_MODEL:
      if (!parseNumber(text, true, &number)) return false;
      value.acousticModel = static_cast<uint16_t>(number);
      return true;
    case GRAMMAR_ATTR_WIDORDER:
      return parseWordList(text, attribute);
    case GRAMMAR_ATTR_GARBAGE:
    case GRAMMAR_ATTR_PRIOR:
    case GRAMMAR_ATTR_DUR_WEIGHT:
      if (!parseNumber(text, false, &number)) return false;
      if (attribute->kind == GRAMMAR_ATTR_GARBAGE) value.garbage = static_cast<int16_t>(number);
      if (attribute->kind == GRAMMAR_ATTR_PRIOR) value.prior = static_cast<int16_t>(number);
      if (attribute->kind == GRAMMAR_ATTR_DUR_WEIGHT) value.durWeight = static_cast<uint16_t>(number);
      return true;
    case GRAMMAR_ATTR_PHONOLOGY: {
      // A prefix of a kind's name, tested in this order: "r" means "rewrite".
      static const struct { const char* name; uint16_t kind; } kinds[] = {
          {"ignore", 0}, {"rewrite", 1}, {"optional", 3}};
      if (text.empty()) return false;
      for (const auto& k : kinds)
        if (std::strncmp(k.name, text.c_str(), text.size()) == 0 && text.size() <= std::strlen(k.name)) {
          value.phonologyKind = k.kind;
          return true;
        }
      return false;
    }
    default:
      return false;
  }
}

// Depth at which `node` matches the instance spec, or -1 (see attributeApply).
long matchDepth(const std::string& text, const std::vector<std::string>& targets, size_t first) {
  // Node text is the word, perhaps with "%tag", followed by the variables it came through,
  // separated by commas. "yes%y,b,a" splits into "yes%y", "b" and "a".
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Targets name the bare word, so the tag is cut off before comparing.
  parts[0] = parts[0].substr(0, parts[0].find('%'));
  if (first == targets.size()) return 0;
  // Targets are taken left to right while n walks the path from its last part down. For "yes,b,a",
  // the spec "$a" gives 2, "$b" skips "a" and gives 1, and "$a/yes" gives 0. A smaller depth is
  // therefore a more specific match.
  long n = static_cast<long>(parts.size()) - 1;
  long depth = -1;
  for (size_t t = first; t < targets.size(); ++t) {
    const std::string& target = targets[t];
    // A word target sets n to -1, so nothing may follow it.
    if (n < 0) return -1;
    if (!target.empty() && target[0] == '$') {
      const std::string variable = target.substr(1);
      while (n >= 1 && parts[static_cast<size_t>(n)] != variable) --n;
      // Part 0 is the word itself and never counts as a variable.
      if (n < 1) return -1;
      depth = n--;
    } else {
      if (target != parts[0]) return -1;
      depth = 0;
      n = -1;
    }
  }
  return depth;
}

bool applyAttribute(Graph& graph, const GrammarAttribute& attribute, const std::vector<std::string>& targets,
                    const std::string& topName, std::vector<uint32_t>& priorities, CompileError* error) {
  // Has to come before the loop, because the kind is used as an index into the six depths of a
  // node.
  if (attribute.kind > 5) {
    compileErrorSet(error, 12, "%s", kBadKind);
    return false;
  }
  // These two kinds concern no single node, so there is nothing to match and they succeed at once.
  if (attribute.kind == GRAMMAR_ATTR_WIDORDER || attribute.kind == GRAMMAR_ATTR_PHONOLOGY) return true;
  size_t first = 0;
  // The top variable is never copied into another one, so its name is in no path; a leading "$top"
  // is skipped instead of matched.
  if (!targets.empty() && targets[0] == "$" + topName) first = 1;
  // Set only when a node takes the value, so a spec that matches nodes but beats none of their
  // recorded depths also ends in the error below.
  bool taken = false;
  for (uint32_t i = 0; i < graph.size(); ++i) {
    Node& node = graph.nodes[i];
    if (!node.hasText()) continue;
    const long depth = matchDepth(node.text, targets, first);
    uint32_t& recorded = priorities[size_t{i} * 6 + attribute.kind];
    // Only a strictly smaller depth replaces a value. After "$a" set a node at depth 2, "$a/yes"
    // at depth 0 overrides it, in whichever order the two come; at equal depth the earlier
    // statement stays.
    if (depth < 0 || static_cast<uint32_t>(depth) >= recorded) continue;
    recorded = static_cast<uint32_t>(depth);
    taken = true;
    switch (attribute.kind) {
      case GRAMMAR_ATTR_ACOUSTIC_MODEL: node.acousticModel = attribute.acousticModel; break;
      case GRAMMAR_ATTR_GARBAGE: node.garbage = attribute.garbage; break;
      case GRAMMAR_ATTR_PRIOR: node.prior = attribute.prior; break;
      default: node.durWeight = attribute.durWeight; break;
    }
  }
  if (!taken) compileErrorSet(error, 3, kNoMatch, joinTargets(targets).c_str());
  return taken;
}

// Works through the text once from front to back; run drives the other methods, and pos_ is the
// start of the next unread statement.
class Parser {
 public:
  Parser(const char* text, size_t size, CompileError* error) : text_(text), size_(size), error_(error) {}

  bool run(bool keepInstancePaths, GrammarWidOrder** widOrder, GrammarPhonologyList** phonology);
  // Needs at least one variable; run makes sure of that before its first use and before it returns
  // true.
  Graph& grammar() { return variables_.back().graph; }

 private:
  enum class Read { Assignment, NotAssignment, Failed };

  void skipWhitespace() {
    while (pos_ < size_ && isWhitespace(text_[pos_])) ++pos_;
  }
  Read readAssignment();
  bool resolveVariables(Graph& graph);
  // 1: a statement was applied, 0: the attribute part is complete, -1: failure.
  int readAttribute(GrammarWidOrder** widOrder, GrammarPhonologyList** phonology);
  bool keepAttribute(Attribute& attribute, GrammarWidOrder** widOrder, GrammarPhonologyList** phonology);

  // Not owned, and must end in '\0' beyond size_, since the error messages print from the middle
  // of it with "%s".
  const char* text_;
  size_t size_;
  CompileError* error_;
  // Moved past a statement only once its text has been read in full, so readAttribute can start
  // over on one that readAssignment declined.
  size_t pos_ = 0;
  std::vector<Variable> variables_;
  std::vector<uint32_t> priorities_;  // per node, one depth per attribute kind
  bool widOrderGiven_ = false;
};

// Reads "name = expression;". NotAssignment leaves pos_ and the variables as they were; Failed has
// set the error.
Parser::Read Parser::readAssignment() {
  const size_t start = pos_;
  std::string name;
  bool nameEnded = false;
  size_t k = pos_;
  // Name: a leading "$" is dropped; a backslash makes the next character part of the name.
  if (k < size_ && text_[k] == '$') ++k;
  for (; k < size_; ++k) {
    const char c = text_[k];
    if (c == '=') break;
    if (c == ';') return Read::NotAssignment;  // the "=" was escaped
    if (isWhitespace(c)) {
      // Whitespace before the name is ignored, but whitespace after its first character closes it:
      // "a b = x;" fails at "b".
      nameEnded = !name.empty() || nameEnded;
      continue;
    }
    if (nameEnded) {
      compileErrorSet(error_, 3, kUnexpected, c, text_ + k);
      return Read::Failed;
    }
    // Stepping over the backslash here takes the next character past the tests above, so an
    // escaped "=", ";" or blank joins the name.
    if (c == '\\' && k + 1 < size_) ++k;
    uint32_t point = 0;
    const int length = decodeChar(text_ + k, size_ - k, &point);
    encodeChar(point, name);
    // One less than the length, as the loop adds the last step. This counts on a length of at
    // least 1, which run ensures by checking the UTF-8 first.
    k += static_cast<size_t>(length) - 1;
  }
  if (k >= size_) return Read::NotAssignment;
  const size_t expression = k + 1;
  size_t end = expression;
  while (end < size_ && text_[end] != ';') end += text_[end] == '\\' ? 2 : 1;
  // ">=" and not "==", because an escape as the last character moves end by 2, to one past size_.
  if (end >= size_) {
    compileErrorSet(error_, 3, "%s", kNoEnding);
    return Read::Failed;
  }
  for (const Variable& v : variables_)
    if (v.name == name) {
      compileErrorSet(error_, 3, kRedefinition, name.c_str(), std::string(text_ + start, end + 1 - start).c_str());
      return Read::Failed;
    }
  Variable variable;
  variable.name = name;
  // The references are resolved before the variable joins variables_, so a statement can use only
  // variables assigned before it, and neither a self-reference nor a cycle can arise.
  if (!parseExpression(text_ + expression, end - expression, true, 0, &variable.graph, error_) ||
      !removeEmptyNodes(variable.graph, error_) || !resolveVariables(variable.graph))
    return Read::Failed;
  variable.graph.named = true;
  // keepAttribute passes this name on as the top name that specs may begin with.
  variable.graph.name = name;
  variables_.push_back(std::move(variable));
  pos_ = end + 1;
  return Read::Assignment;
}

// Replaces each "$name" node by a copy of that variable's graph. Copies are needed because every
// use gets its own path, tag and attributes.
bool Parser::resolveVariables(Graph& graph) {
  for (uint32_t i = 0; i < graph.size();) {
    const std::string text = graph.nodes[i].text;
    if (!graph.nodes[i].hasText() || text.empty() || text[0] != '$') {
      ++i;
      continue;
    }
    if (variables_.empty()) {
      compileErrorSet(error_, 4, "%s", text.c_str());
      return false;
    }
    // Dropping the "$" leaves "color%c" of "$color%c".
    const std::vector<uint32_t> reference = codePoints(text.substr(1));
    const Variable* found = nullptr;
    size_t nameLength = 0;
    for (const Variable& v : variables_) {
      const std::vector<uint32_t> name = codePoints(v.name);
      if (reference.size() < name.size() || !std::equal(name.begin(), name.end(), reference.begin())) continue;
      // The name must end where the reference does or be followed by "%", so a variable "col" does
      // not match "$color". The first match in order of assignment wins.
      if (reference.size() == name.size() || reference[name.size()] == '%') {
        found = &v;
        nameLength = name.size();
        break;
      }
    }
    if (found == nullptr) {
      compileErrorSet(error_, 4, "%s", text.c_str());
      return false;
    }
    std::string tag;
    bool tagged = false;
    // With "color%c" the name has 5 characters, so the tag starts at 6; with "color%%c" the second
    // "%" is skipped and it starts at 7. Both give "c".
    if (nameLength < reference.size()) {  // "$name%tag", "$name%%tag", "$name%" and "$name%%"
      tagged = true;
      size_t from = nameLength + 1;
      if (from < reference.size() && reference[from] == '%') ++from;
      for (size_t k = from; k < reference.size(); ++k) encodeChar(reference[k], tag);
    }
    // A bare "%" passes an empty tag, which differs from the null passed for a reference without
    // one.
    Graph copy = cloneForVariable(found->graph, found->name, tagged ? &tag : nullptr);
    // Checked before each splice, since copies multiply: if every statement uses the previous
    // variable twice, one word has become 1024 after ten of them.
    if (graph.size() + copy.size() > kMaxNodes || textBytes(graph) + textBytes(copy) > kMaxTextBytes) {
      compileErrorSet(error_, 3, "%s", kTooLarge);
      return false;
    }
    // i stays put, so whatever now stands at this place is looked at next.
    splice(graph, i, std::move(copy));
  }
  return true;
}

// Reads "keyword: targets value;" one character at a time. The states are 1 keyword, 2 blanks
// before the targets, 3 targets, 4 blanks before the value and 5 value. In "garbage: $a/yes 5;"
// the targets become "$a" and "yes" and the value "5".
int Parser::readAttribute(GrammarWidOrder** widOrder, GrammarPhonologyList** phonology) {
  skipWhitespace();
  if (pos_ >= size_) return 0;
  const size_t start = pos_;
  Attribute attribute;
  int state = 1;
  size_t keywordEnd = 0, targetStart = 0, valueStart = 0;
  bool keywordEnded = false;
  for (size_t k = pos_; k < size_; ++k) {
    const char c = text_[k];
    switch (state) {
      case 1:
        // Blanks may stand between keyword and colon; after them anything but a colon is an error.
        if (!keywordEnded && (isWhitespace(c) || c == ':')) {
          keywordEnded = true;
          keywordEnd = k;
          attribute.kind = attributeKeyword(text_ + start, keywordEnd - start);
          if (attribute.kind == 0xffff) {
            compileErrorSet(error_, 3, kBadAttributeName, text_ + start);
            return -1;
          }
        }
        if (!keywordEnded) break;
        // A widorder statement holds for the whole grammar and has no targets, so its value
        // follows the colon directly.
        if (c == ':') state = attribute.kind == GRAMMAR_ATTR_WIDORDER ? 4 : 2;
        else if (!isWhitespace(c)) {
          compileErrorSet(error_, 3, kUnexpected, c, text_ + k);
          return -1;
        }
        break;
      case 2:
        if (isWhitespace(c)) break;
        targetStart = k;
        state = 3;
        [[fallthrough]];
      case 3:
        if (c == '\\') {
          // The loop passes over the escaped character, so an escaped blank does not end the
          // targets.
          ++k;
        } else if (isWhitespace(c)) {
          const std::string spec(text_ + targetStart, k - targetStart);
          for (size_t from = 0;;) {
            const size_t slash = spec.find('/', from);
            attribute.targets.push_back(spec.substr(from, slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
          }
          state = 4;
        }
        break;
      case 4:
        if (isWhitespace(c)) break;
        // The value may be empty: a ";" here falls through and ends it at once, which widorder
        // accepts and the other kinds refuse.
        valueStart = k;
        state = 5;
        [[fallthrough]];
      case 5:
        if (c == '\\') {
          ++k;
        } else if (c == ';') {
          // The text up to ";" is not trimmed, so the number in "5 ;" is refused because of its
          // blank.
          if (!parseValue(&attribute, std::string(text_ + valueStart, k - valueStart))) {
            compileErrorSet(error_, 3, kBadAttributeValue, text_ + valueStart);
            return -1;
          }
          pos_ = k + 1;
          return keepAttribute(attribute, widOrder, phonology) ? 1 : -1;
        }
        break;
    }
  }
  // The text ended inside the statement; a value still being read also lacked its ";".
  if (state == 5) compileErrorSet(error_, 3, "%s", kNoEnding);
  compileErrorSet(error_, 3, kAttributeState, state, text_ + start);
  return -1;
}

// Stores a word order or phonology entry for the caller and applies the other kinds to the
// grammar's nodes.
bool Parser::keepAttribute(Attribute& attribute, GrammarWidOrder** widOrder, GrammarPhonologyList** phonology) {
  attribute.value.kind = attribute.kind;
  if (attribute.kind == GRAMMAR_ATTR_WIDORDER) {
    // A caller that wants no word order has the statement ignored, and repeats are then not
    // counted either.
    if (widOrder == nullptr) return true;
    if (widOrderGiven_) {
      compileErrorSet(error_, 3, "%s", kWidOrderTwice);
      return false;
    }
    widOrderGiven_ = true;
    auto* order = static_cast<GrammarWidOrder*>(memAlloc(sizeof(GrammarWidOrder)));
    storeWordList(attribute, order);
    *widOrder = order;
    return true;
  }
  if (attribute.kind == GRAMMAR_ATTR_PHONOLOGY && phonology != nullptr) {
    // The list is made at the first phonology statement, so it stays null for a grammar without
    // one.
    if (*phonology == nullptr) {
      *phonology = static_cast<GrammarPhonologyList*>(memAlloc(sizeof(GrammarPhonologyList)));
      std::memset(*phonology, 0, sizeof(GrammarPhonologyList));
    }
    GrammarPhonologyList* list = *phonology;
    list->names = static_cast<char**>(memRealloc(list->names, sizeof(char*) * (list->count + 1)));
    list->kinds = static_cast<uint16_t*>(memRealloc(list->kinds, sizeof(uint16_t) * (list->count + 1)));
    const std::string name = joinTargets(attribute.targets);
    list->names[list->count] = static_cast<char*>(memAlloc(name.size() + 1));
    std::memcpy(list->names[list->count], name.c_str(), name.size() + 1);
    list->kinds[list->count] = attribute.value.phonologyKind;
    // Raised only once name and kind are in place, as grammarPhonologyListFree frees exactly count
    // names.
    ++list->count;
  }
  // A phonology statement also comes through here, where applyAttribute leaves the nodes alone and
  // reports success.
  Graph& graph = grammar();
  return applyAttribute(graph, attribute.value, attribute.targets, graph.name, priorities_, error_);
}

bool Parser::run(bool keepInstancePaths, GrammarWidOrder** widOrder, GrammarPhonologyList** phonology) {
  // The comma is kept for the paths in node text, which matchDepth splits at it; one from the
  // source would be taken for a path.
  if (std::memchr(text_, ',', size_) != nullptr) {
    compileErrorSet(error_, 3, "%s", kNoCommasText);
    return false;
  }
  if (size_ == 0) {
    compileErrorSet(error_, 3, "%s", kFailed);
    return false;
  }
  if (!checkUtf8(text_, size_, true, error_)) return false;
  // Assignments: a statement is one when an "=" comes before its ";".
  for (;;) {
    skipWhitespace();
    if (pos_ >= size_) break;
    const char* semicolon = static_cast<const char*>(std::memchr(text_ + pos_, ';', size_ - pos_));
    const char* equals = static_cast<const char*>(std::memchr(text_ + pos_, '=', size_ - pos_));
    Read read = Read::NotAssignment;
    // Only a first guess that does not look at escapes; readAssignment answers NotAssignment when
    // the "=" turns out to be escaped.
    if (equals != nullptr && (semicolon == nullptr || equals < semicolon)) read = readAssignment();
    if (read == Read::Failed) return false;
    // The first statement that is no assignment ends this part for good, so every later one is
    // read as an attribute.
    if (read == Read::NotAssignment) break;
  }
  if (variables_.empty()) {
    compileErrorSet(error_, 3, "%s", kFailed);
    return false;
  }
  // Sized only now, when the last assignment has fixed the node count. The start value is above
  // every real depth, so the first match is taken.
  priorities_.assign(size_t{grammar().size()} * 6, 0xffffffffu);
  for (;;) {
    const int read = readAttribute(widOrder, phonology);
    if (read < 0) return false;
    if (read == 0) break;
  }
  // Must follow the attributes, since their specs are matched against these paths.
  if (!keepInstancePaths) stripInstancePaths(grammar());
  if (grammar().nodes.empty()) {
    compileErrorSet(error_, 3, "%s", kFailed);
    return false;
  }
  sortAll(grammar());
  return true;
}

}  // namespace
}  // namespace wwgrammar

using namespace wwgrammar;

extern "C" {

// On success the caller owns the graph and whatever the two out parameters point to; on failure
// the result is null and both are null again. Either out parameter may be null.
GrammarGraph* grammarParse(const char* text, int keepInstancePaths, GrammarWidOrder** outWidOrder,
                           GrammarPhonologyList** outPhonology, CompileError* error) {
  compileErrorClear(error);
  // Cleared before any return, so the clean-up after a failure frees only what this call has made.
  if (outWidOrder != nullptr) *outWidOrder = nullptr;
  if (outPhonology != nullptr) *outPhonology = nullptr;
  if (text == nullptr) {
    compileErrorSet(error, 1, "%s", "");
    return nullptr;
  }
  Parser parser(text, std::strlen(text), error);
  // A statement late in the text can fail after earlier ones have filled the lists, so both are
  // released here.
  if (!parser.run(keepInstancePaths != 0, outWidOrder, outPhonology)) {
    if (outWidOrder != nullptr) {
      grammarWidOrderFree(*outWidOrder);
      *outWidOrder = nullptr;
    }
    if (outPhonology != nullptr) {
      grammarPhonologyListFree(*outPhonology);
      *outPhonology = nullptr;
    }
    return nullptr;
  }
  return toC(parser.grammar());
}

void grammarWidOrderFree(GrammarWidOrder* order) {
  if (order == nullptr) return;
  memFree(order->wordOffsets);
  memFree(order->chars);
  memFree(order);
}

void grammarPhonologyListFree(GrammarPhonologyList* list) {
  if (list == nullptr) return;
  for (uint32_t k = 0; k < list->count; ++k) memFree(list->names[k]);
  memFree(list->names);
  memFree(list->kinds);
  memFree(list);
}

// The whole name has to match, in the same case, and the text needs no '\0'. "paramA", "paramB"
// and "paramC" are second names for prior, garbage and durW.
uint16_t attributeKeyword(const char* text, size_t length) {
  static const struct { const char* name; uint16_t kind; } keywords[] = {
      {"acousticmodel", GRAMMAR_ATTR_ACOUSTIC_MODEL}, {"widorder", GRAMMAR_ATTR_WIDORDER},
      {"garbage", GRAMMAR_ATTR_GARBAGE},               {"paramB", GRAMMAR_ATTR_GARBAGE},
      {"prior", GRAMMAR_ATTR_PRIOR},                   {"paramA", GRAMMAR_ATTR_PRIOR},
      {"durW", GRAMMAR_ATTR_DUR_WEIGHT},               {"paramC", GRAMMAR_ATTR_DUR_WEIGHT},
      {"phonology", GRAMMAR_ATTR_PHONOLOGY}};
  if (text == nullptr) return 0xffff;
  for (const auto& k : keywords)
    if (std::strlen(k.name) == length && std::memcmp(k.name, text, length) == 0) return k.kind;
  return 0xffff;
}

// The caller sets attribute->kind first. Returns 0 and leaves the attribute untouched when the
// text does not fit the kind; otherwise all five number fields are overwritten, those of other
// kinds with their blank values.
int attributeParseValue(GrammarAttribute* attribute, const char* text, size_t length) {
  if (attribute == nullptr || text == nullptr) return 0;
  Attribute work;
  work.kind = attribute->kind;
  if (!parseValue(&work, std::string(text, length))) return 0;
  attribute->acousticModel = work.value.acousticModel;
  attribute->garbage = work.value.garbage;
  attribute->prior = work.value.prior;
  attribute->durWeight = work.value.durWeight;
  attribute->phonologyKind = work.value.phonologyKind;
  if (work.kind == GRAMMAR_ATTR_WIDORDER) {
    // The old list goes only after the new text has been parsed, so a failure keeps it. Both
    // pointers must come from memAlloc or be unset.
    memFree(attribute->wordOffsets);
    memFree(attribute->chars);
    storeWordList(work, attribute);
  }
  return 1;
}

// Does for a C graph what keepAttribute does while parsing. priorities needs six entries per node,
// starts as 0xffffffff and is passed again for each further attribute. A null graph, attribute or
// priorities returns 0 without setting an error.
int attributeApply(GrammarGraph* graph, const GrammarAttribute* attribute, const char* topName,
                   uint32_t* priorities, CompileError* error) {
  if (graph == nullptr || attribute == nullptr || priorities == nullptr) return 0;
  // Matching runs on a copy, and values and depths are written back only on success, so a failed
  // call changes neither.
  Graph work = fromC(graph);
  std::vector<std::string> targets;
  for (uint16_t k = 0; k < attribute->targetCount; ++k) targets.emplace_back(attribute->targets[k]);
  std::vector<uint32_t> records(priorities, priorities + size_t{graph->nodeCount} * 6);
  if (!applyAttribute(work, *attribute, targets, topName != nullptr ? topName : "", records, error)) return 0;
  std::copy(records.begin(), records.end(), priorities);
  for (uint32_t i = 0; i < graph->nodeCount; ++i) {
    graph->nodes[i].acousticModel = work.nodes[i].acousticModel;
    graph->nodes[i].garbage = work.nodes[i].garbage;
    graph->nodes[i].prior = work.nodes[i].prior;
    graph->nodes[i].durWeight = work.nodes[i].durWeight;
  }
  return 1;
}

// Returns 1 for a word that can stand in grammar source without escapes. The limit counts bytes,
// not characters, so "é" uses two.
int grammarIsPlainWord(const char* word, CompileError* error) {
  if (word == nullptr || word[0] == '\0') {
    compileErrorSet(error, 3, "A word may not be empty");
    return 0;
  }
  const size_t size = std::strlen(word);
  if (size > GRAMMAR_WORD_MAX_BYTES) {
    compileErrorSet(error, 3, "A word may not be longer than %d bytes", GRAMMAR_WORD_MAX_BYTES);
    return 0;
  }
  for (size_t at = 0; at < size;) {
    uint32_t c = 0;
    const int length = decodeChar(word + at, size - at, &c);
    if (length == 0) {
      compileErrorSet(error, 3, "A word must be UTF-8 text: %s", word);
      return 0;
    }
    // The test against 0x80 comes first because both lookups narrow to a char: U+0120 would turn
    // into 0x20, a blank, and U+013B into ";".
    if ((c < 0x80 && isWhitespace(static_cast<char>(c))) || (c < 0x80 && std::strchr(kReserved, static_cast<int>(c)) != nullptr)) {
      compileErrorSet(error, 3, "A word may hold no whitespace and none of \"%s\": %s", kReserved, word);
      return 0;
    }
    at += static_cast<size_t>(length);
  }
  return 1;
}

}  // extern "C"
