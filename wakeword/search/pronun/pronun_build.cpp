// Building a pronunciation model from dictionary text: the alphabet from the words, one lexicon
// entry per word (its records by tag and alternative, chained), and the letter-to-sound rules
// of a rule text.

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

using wwsearch::copyArray;

namespace {

constexpr uint32_t kMaxLetters = 254;  // the boundary symbol is the letter count, in a byte
constexpr uint32_t kMaxPhones = 255;
constexpr uint32_t kMaxLexicon = 1u << 24;  // 3-byte record offsets
constexpr uint32_t kContextBoundary = 0xffffffffu;
constexpr uint8_t kSequenceEnd = 255;
constexpr uint8_t kWritesNothing = 255;  // an output at or past the phone count
constexpr size_t kMaxContext = 255;

// `left` is the number of context symbols before the letter. An empty context fits anywhere, and
// empty `phones` make the letter silent.
struct LetterRule {
  uint32_t letter = 0;
  uint32_t left = 0;
  std::vector<uint32_t> context;  // code points, kContextBoundary for "#"
  std::vector<uint8_t> phones;
};

struct Record {
  uint8_t tag, alternative;
  std::vector<uint8_t> phones;
};

struct Word {
  std::vector<uint32_t> letters;  // code points
  std::vector<Record> records;
};

// Keeps empty fields inside the text but drops one after the last separator. A dictionary line
// that ends right after its second tab therefore has two fields, not three, and is refused.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, separator);) out.push_back(item);
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; in >> item;) out.push_back(item);
  return out;
}

// Only ever clears *ok, so the caller sets it to true first. On an invalid sequence it returns the
// code points read so far.
std::vector<uint32_t> codePoints(const std::string& text, bool* ok) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    const int length = wwgrammar::decodeChar(text.data() + at, text.size() - at, &c);
    if (length == 0) {
      *ok = false;
      return out;
    }
    out.push_back(c);
    at += static_cast<size_t>(length);
  }
  return out;
}

// "letter <TAB> left <TAB> context <TAB> phones"; false when it is not one.
bool parseLetterRule(const std::string& line, const std::map<std::string, uint8_t>& phoneIndex, LetterRule* rule) {
  const std::vector<std::string> f = split(line, '\t');
  // At most three digits, so std::stoul can neither throw nor overflow.
  if (f.size() != 4 || f[1].empty() || f[1].size() > 3 || f[1].find_first_not_of("0123456789") != std::string::npos)
    return false;
  bool ok = true;
  const std::vector<uint32_t> letter = codePoints(f[0], &ok);
  if (!ok || letter.size() != 1) return false;
  rule->letter = letter[0];
  rule->left = static_cast<uint32_t>(std::stoul(f[1]));
  rule->context = codePoints(f[2], &ok);
  if (!ok || rule->context.size() > kMaxContext) return false;
  for (uint32_t& c : rule->context)
    if (c == '#') c = kContextBoundary;
  // The context includes the letter itself, at index left. For letter c, left 1 and context "#ce",
  // context[1] is c, so the rule fits a c that starts a word and is followed by e.
  if (!rule->context.empty() && (rule->left >= rule->context.size() || rule->context[rule->left] != rule->letter))
    return false;
  for (const std::string& phone : words(f[3])) {
    // "-" adds no phone and is how a silent letter is written; the field cannot be left empty,
    // because split drops a trailing empty field.
    if (phone == "-") continue;
    const auto found = phoneIndex.find(phone);
    if (found == phoneIndex.end() || rule->phones.size() == 255) return false;
    rule->phones.push_back(found->second);
  }
  return true;
}

template <typename T>
T* heap(const std::vector<T>& values) {
  return copyArray(values.data(), values.size());
}

}  // namespace

extern "C" {

// Works in passes, because letter symbols can be numbered only when the dictionary and the rules
// have both been read; entries are bucketed and contexts encoded after that. Everything stays in
// vectors until the end, so the early returns have nothing to free. A refusal returns null with
// `error` set. `letterPhones` may be null, and the caller releases the result with
// pronunModelFree.
PronunModel* pronunModelBuild(const char* dictionary, const char* phones, const char* letterPhones, CompileError* error) {
  compileErrorClear(error);
  if (dictionary == nullptr || phones == nullptr) {
    compileErrorSet(error, 3, "no dictionary or phones");
    return nullptr;
  }
  const std::vector<std::string> phoneList = words(phones);
  // letterToSound and lookup write phone 0 at the ends of a pronunciation, so it must be the
  // boundary. With at most 255 phones the highest number is 254, which leaves 255 free for
  // kSequenceEnd and kWritesNothing.
  if (phoneList.empty() || phoneList[0] != "." || phoneList.size() > kMaxPhones) {
    compileErrorSet(error, 3, "phone 0 must be \".\", at most %u phones", kMaxPhones);
    return nullptr;
  }
  std::map<std::string, uint8_t> phoneIndex;
  for (size_t p = 0; p < phoneList.size(); ++p) phoneIndex.emplace(phoneList[p], static_cast<uint8_t>(p));

  std::vector<Word> entries;
  std::map<std::string, size_t> entryOf;
  std::map<uint32_t, uint32_t> alphabet;
  int lineNumber = 0;
  for (const std::string& line : split(dictionary, '\n')) {
    ++lineNumber;
    if (line.empty()) continue;
    const std::vector<std::string> fields = split(line, '\t');
    auto refuse = [&](const char* why) {
      compileErrorSet(error, 3, "line %d: %s", lineNumber, why);
      return nullptr;
    };
    if (fields.size() != 3 || fields[0].empty()) return refuse("word, tag and phones are needed");
    // "-" gives tag 0, which lookup falls back to when the wanted tag has no record.
    Record record{static_cast<uint8_t>(fields[1] == "-" ? 0 : pronunTagOf(fields[1].c_str())), 0, {}};
    for (const std::string& phone : words(fields[2])) {
      const auto found = phoneIndex.find(phone);
      if (found == phoneIndex.end()) return refuse("a phone not in the phone list");
      record.phones.push_back(found->second);
    }
    if (record.phones.size() > 255) return refuse("too many phones");
    const auto [at, added] = entryOf.emplace(fields[0], entries.size());
    if (added) {
      Word w;
      bool valid = true;
      w.letters = codePoints(fields[0], &valid);
      if (!valid) return refuse("invalid UTF-8");
      for (uint32_t c : w.letters) alphabet.emplace(c, 0);
      // The bucket stands for the first two letters and a byte counts the rest, hence 2 + 255 =
      // 257.
      if (w.letters.size() > 257) return refuse("word too long");
      entries.push_back(std::move(w));
    }
    Word& w = entries[at->second];
    // The number of earlier records with this tag becomes the alternative: the third record of a
    // tag gets 2. It has to stay below 8 to fit three bits of the record's first byte.
    record.alternative = static_cast<uint8_t>(
        std::count_if(w.records.begin(), w.records.end(), [&](const Record& r) { return r.tag == record.tag; }));
    if (record.alternative >= PRONUN_MAX_ALTERNATIVES) return refuse("more than 8 alternatives");
    w.records.push_back(std::move(record));
  }
  // Letters the rules know belong to the alphabet too, so words outside the lexicon spell.
  std::vector<LetterRule> letterRules;
  lineNumber = 0;
  for (const std::string& line : split(letterPhones != nullptr ? letterPhones : "", '\n')) {
    ++lineNumber;
    LetterRule rule;
    if (line.find('\t') == std::string::npos) {
      // "letter phone": a rule without context; lines that are not are skipped.
      const std::vector<std::string> f = words(line);
      uint32_t c = 0;
      if (f.size() != 2 || wwgrammar::decodeChar(f[0].data(), f[0].size(), &c) == 0) continue;
      const auto found = phoneIndex.find(f[1]);
      if (found == phoneIndex.end()) continue;
      rule.letter = c, rule.phones.push_back(found->second);
    } else if (!parseLetterRule(line, phoneIndex, &rule)) {
      compileErrorSet(error, 3, "letter rule line %d: letter, left, context and known phones are needed", lineNumber);
      return nullptr;
    }
    alphabet.emplace(rule.letter, 0);
    for (uint32_t c : rule.context)
      if (c != kContextBoundary) alphabet.emplace(c, 0);
    letterRules.push_back(std::move(rule));
  }
  if (alphabet.size() > kMaxLetters) {
    compileErrorSet(error, 3, "more than %u letters", kMaxLetters);
    return nullptr;
  }
  std::vector<uint16_t> low, high;
  bool needHigh = false;
  uint32_t next = 0;
  // The map runs by ascending code point, so word order does not affect the numbering. Letters a,
  // b and d become 0, 1 and 2, and A = 3 is the boundary.
  for (auto& [code, symbol] : alphabet) {
    symbol = next++;
    low.push_back(static_cast<uint16_t>(code & 0xffff));
    high.push_back(static_cast<uint16_t>(code >> 16));
    needHigh = needHigh || code > 0xffff;
  }
  const auto A = static_cast<uint32_t>(alphabet.size());

  // Entries sorted by bucket (stable: dictionary order within a bucket).
  auto bucketOf = [&](const Word& w) {
    // Must match the arithmetic in lexiconFind. With a = 0, b = 1 and A = 2, "ab" falls in bucket
    // 0 * 3 + 1 = 1 and the one-letter word "a" in 0 * 3 + 2 = 2.
    const uint32_t first = alphabet[w.letters[0]];
    const uint32_t second = w.letters.size() > 1 ? alphabet[w.letters[1]] : A;
    return first * (A + 1) + second;
  };
  std::vector<size_t> order(entries.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bucketOf(entries[a]) < bucketOf(entries[b]); });
  // For 254 letters this is 255 * 255 = 65025, which still fits the 16-bit bucketCount.
  const uint32_t bucketCount = A > 0 ? (A + 1) * (A + 1) : 0;
  std::vector<uint32_t> bucketStart(bucketCount, 0), lettersOffset, firstRecord;
  std::vector<uint8_t> extra, lexicon;
  std::vector<uint32_t> bucketFill(bucketCount + 1, 0);
  // bucketFill[b + 1] counts the entries of bucket b, so the running sum below yields each
  // bucket's first entry. Counts of 2, 0 and 3 give starts 0, 2 and 2; an empty bucket shares the
  // next one's start.
  for (size_t k : order) ++bucketFill[bucketOf(entries[k]) + 1];
  for (uint32_t b = 0; b < bucketCount; ++b) bucketStart[b] = (b == 0 ? 0 : bucketStart[b - 1] + bucketFill[b]);
  for (size_t k : order) {
    const Word& w = entries[k];
    extra.push_back(static_cast<uint8_t>(w.letters.size() > 2 ? w.letters.size() - 2 : 0));
    lettersOffset.push_back(static_cast<uint32_t>(lexicon.size()));
    for (size_t j = 2; j < w.letters.size(); ++j) lexicon.push_back(static_cast<uint8_t>(alphabet[w.letters[j]]));
    firstRecord.push_back(static_cast<uint32_t>(lexicon.size()));
    for (size_t r = 0; r < w.records.size(); ++r) {
      const Record& rec = w.records[r];
      const bool more = r + 1 < w.records.size();
      // lookup reads this byte back: alternative in bits 0 to 2, tag from bit 3, then the flag for
      // a further record. Tag 3 with alternative 1 in a last record gives 24 | 1 = 25.
      lexicon.push_back(static_cast<uint8_t>(rec.alternative | rec.tag << 3 | (more ? PRONUN_RECORD_MORE : 0)));
      lexicon.push_back(static_cast<uint8_t>(rec.phones.size()));
      lexicon.insert(lexicon.end(), rec.phones.begin(), rec.phones.end());
      if (more) {
        // The link points just past its own three bytes. For a record at 10 with two phones it
        // occupies 14 to 16 and holds 17, lowest byte first.
        const auto following = static_cast<uint32_t>(lexicon.size() + 3);
        for (int b = 0; b < 3; ++b) lexicon.push_back(static_cast<uint8_t>(following >> (8 * b)));
      }
    }
    // Checked after each entry, so no finished model holds an offset too big for three bytes.
    if (lexicon.size() >= kMaxLexicon) {
      compileErrorSet(error, 3, "lexicon too large");
      return nullptr;
    }
  }

  // Outputs of several phones become sequences behind placeholder phones after the listed ones.
  std::map<std::vector<uint8_t>, uint32_t> sequenceOf;
  // The new number is the map size before insertion. Rules with the same phone list share one
  // sequence, since a repeated key is not inserted.
  for (const LetterRule& r : letterRules)
    if (r.phones.size() > 1) sequenceOf.emplace(r.phones, static_cast<uint32_t>(sequenceOf.size()));
  std::vector<std::string> modelPhones = phoneList;
  for (size_t k = 0; k < sequenceOf.size(); ++k) modelPhones.push_back("#seq" + std::to_string(k + 1));
  if (modelPhones.size() > kMaxPhones) {
    compileErrorSet(error, 3, "%zu phones and %zu phone sequences exceed %u", phoneList.size(), sequenceOf.size(), kMaxPhones);
    return nullptr;
  }
  const auto P = static_cast<uint32_t>(modelPhones.size()), S = static_cast<uint32_t>(sequenceOf.size());

  // One byte pool for three kinds of data: zero-ended phone names, sequences ended by
  // kSequenceEnd, and rule contexts whose length is kept in ruleContext.
  std::string text;
  std::vector<uint32_t> phoneNames;
  for (const std::string& p : modelPhones) {
    phoneNames.push_back(static_cast<uint32_t>(text.size()));
    text.append(p).push_back('\0');
  }
  std::vector<uint32_t> sequences(S);
  // The map iterates by phone list and not by number, so each offset is written to slot k.
  for (const auto& [phones, k] : sequenceOf) {
    sequences[k] = static_cast<uint32_t>(text.size());
    text.append(phones.begin(), phones.end()).push_back(static_cast<char>(kSequenceEnd));
  }

  // Each letter's rules in the order given; letters without rules write nothing.
  std::vector<uint32_t> ruleStart, ruleContextOffset;
  std::vector<uint16_t> ruleContext;
  std::vector<uint8_t> ruleOutput;
  for (const auto& [code, symbol] : alphabet) {
    ruleStart.push_back(static_cast<uint32_t>(ruleOutput.size()));
    // letterToSound takes the first rule that fits, so a rule without context hides the letter's
    // rules listed after it.
    for (const LetterRule& r : letterRules) {
      if (r.letter != code) continue;
      // Context length in the low byte, left in the high byte: length 3 with left 1 gives 0x0103.
      ruleContext.push_back(static_cast<uint16_t>(r.context.size() | r.left << 8));
      ruleContextOffset.push_back(static_cast<uint32_t>(text.size()));
      for (uint32_t c : r.context) text.push_back(static_cast<char>(c == kContextBoundary ? A : alphabet.at(c)));
      // With 40 listed phones and 2 sequences P is 42, so outputs 40 and 41 name the sequences.
      ruleOutput.push_back(r.phones.empty()       ? kWritesNothing
                           : r.phones.size() == 1 ? r.phones[0]
                                                  : static_cast<uint8_t>(P - S + sequenceOf.at(r.phones)));
    }
  }

  auto* m = static_cast<PronunModel*>(memAlloc(sizeof(PronunModel)));
  // Rewrite rules and phone sets are not built here; zero counts with null arrays are what
  // pronunValidate accepts for them.
  std::memset(m, 0, sizeof *m);
  m->alphabetCount = static_cast<uint8_t>(A);
  m->alphabetHighCount = static_cast<uint8_t>(needHigh ? A : 0);
  m->phoneCount = static_cast<uint8_t>(P);
  m->sequenceCount = static_cast<uint8_t>(S);
  m->bucketCount = static_cast<uint16_t>(bucketCount);
  m->entryCount = static_cast<uint32_t>(entries.size());
  m->ruleCount = static_cast<uint32_t>(ruleOutput.size());
  m->textSize = static_cast<uint32_t>(text.size());
  m->lexiconSize = static_cast<uint32_t>(lexicon.size());
  m->alphabetLow = heap(low);
  m->alphabetHigh = needHigh ? heap(high) : nullptr;
  m->phoneNames = heap(phoneNames);
  m->sequences = S != 0 ? heap(sequences) : nullptr;
  m->letterRuleStart = heap(ruleStart);
  m->ruleContext = heap(ruleContext);
  m->ruleOutput = heap(ruleOutput);
  m->ruleContextOffset = heap(ruleContextOffset);
  m->bucketStart = heap(bucketStart);
  m->entryExtraLetters = heap(extra);
  m->entryLettersOffset = heap(lettersOffset);
  m->entryFirstRecord = heap(firstRecord);
  m->lexiconBytes = heap(lexicon);
  m->text = copyArray(text.data(), text.size());
  return m;
}

void pronunModelFree(PronunModel* m) {
  if (m == nullptr) return;
  // The same 18 arrays that kPronunModel in pronun_defs.cpp describes; a new array in the model
  // belongs in both lists.
  void* arrays[] = {m->alphabetLow,   m->alphabetHigh,      m->phoneNames,        m->sequences,
                    m->letterRuleStart, m->ruleContext,     m->ruleOutput,        m->ruleContextOffset,
                    m->bucketStart,   m->entryExtraLetters, m->entryLettersOffset, m->entryFirstRecord,
                    m->lexiconBytes,  m->rewriteStart,      m->rewritePatternEnd, m->rewriteElements,
                    m->phoneSetStart, m->text};
  for (void* a : arrays) memFree(a);
  memFree(m);
}

}  // extern "C"
