#ifndef WWE_PRONUN_H
#define WWE_PRONUN_H
/*
 * Pronunciation layer of the wake-word engine: text-normalisation rules that rewrite a phrase
 * before it is transcribed, the phonological phone rules with their modes, and the
 * pronunciation model that turns words into phones. Plain C with C linkage.
 *
 * STORED RULES
 *   "textnorm/regexpC5" (also stored as "textnorm/regexpC4"): rule sets, each a compiled
 *   pattern (alternatives of elements joined by ordered successor lists) and a replacement
 *   template. textNormCreateVar checks every index, offset and count once; matching relies on
 *   that and checks nothing per character.
 *
 * OWNERSHIP
 *   Every array of a TextNormRules is its own memAlloc block; textNormRulesFree frees them and
 *   the structure. A TextNormVar borrows its rules. textNormApply takes a memAlloc text and
 *   returns it (possibly moved), or frees it on failure.
 *
 * BOUNDS
 *   Hostile rules can match without consuming, loop on a rescan or backtrack without end; a
 *   call stops with TEXTNORM_ERROR_LIMIT when a text would reach TEXTNORM_MAX_TEXT bytes, a set
 *   has replaced TEXTNORM_MAX_REPLACEMENTS times, the match stack holds TEXTNORM_MAX_DEPTH
 *   entries or a set has taken TEXTNORM_MAX_STEPS matching steps.
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/search/wwe_search.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TextNormRules {
  uint16_t setCount;
  uint16_t classCount;
  uint16_t textSize;
  uint16_t charSize;
  uint16_t alternativeCount;
  uint16_t elementCount;
  uint16_t successorEntryCount;
  uint16_t classEntryCount;
  uint16_t* setInfo; /* carried only */
  uint16_t* setFirstElement;
  uint16_t* setFirstAlternative;
  uint16_t* setReplacement;
  uint16_t* setFlags; /* bits 0-14 conditions needed; TEXTNORM_SET_RESCAN */
  uint16_t* alternativeFirstElement;
  uint16_t* elementKind; /* low byte TEXTNORM_ELEMENT_*, high byte capture group */
  uint16_t* elementValue;
  uint16_t* elementSuccessorStart;
  uint16_t* successorLists;
  uint16_t* classStart;
  uint16_t* classEntries; /* offsets in chars; c, 0, d: the range c to d */
  char* text;
  char* chars;
} TextNormRules;

enum {
  TEXTNORM_ELEMENT_NEGATE = 0x01,
  TEXTNORM_ELEMENT_CLASS = 0x02,
  TEXTNORM_ELEMENT_STRING = 0x04,
  TEXTNORM_SET_RESCAN = 0x8000,
  TEXTNORM_VALUE_START = 0xffff,
  TEXTNORM_VALUE_ANY = 0xfffe,
  TEXTNORM_VALUE_END = 0xfffd,
  TEXTNORM_ALL_SETS = 0xffff,
  TEXTNORM_APPLIED_END = 0xffff
};

#define TEXTNORM_ERROR_NULL_TEXT 0x10000000u
#define TEXTNORM_ERROR_LIMIT 0x70000000u
#define TEXTNORM_MAX_TEXT 65536u
#define TEXTNORM_MAX_REPLACEMENTS 65536u
#define TEXTNORM_MAX_DEPTH 65536u
#define TEXTNORM_MAX_STEPS (1u << 20)

typedef struct TextNormVar TextNormVar;

/* 0 when the rules are consistent; otherwise 1 with the reason in `why` (may be NULL). */
int textNormValidate(const TextNormRules* rules, char* why, size_t whySize);
/* The run-time part of checked rules (borrowed), or NULL with code 3 and the reason in
 * `error` (may be NULL) when the rules fail textNormValidate. */
TextNormVar* textNormCreateVar(const TextNormRules* rules, CompileError* error);
void textNormFreeVar(TextNormVar* var);
/* Rewrites `text` (a memAlloc text, NUL-terminated) with set `ruleSet`, or every set in order
 * for TEXTNORM_ALL_SETS, from the condition bits `conditions`. Returns the text, or NULL with
 * the error code in `errorOut` (the text freed). `appliedSets` (may be NULL) receives a memAlloc
 * list of the sets that took effect, ended by TEXTNORM_APPLIED_END. */
char* textNormApply(char* text, TextNormVar* var, uint16_t ruleSet, uint16_t conditions, uint16_t** appliedSets,
                    uint32_t* errorOut);

TextNormRules* textNormRulesClone(const TextNormRules* rules);
void textNormRulesFree(TextNormRules* rules);

/* Compiles rule text into stored rules: one set a line, fields separated by tabs:
 *   PATTERN <TAB> REPLACEMENT [<TAB> needs=HHHH] [<TAB> rescan]
 * PATTERN is a regex subset: literals ("\\" escapes the next character), classes with ranges
 * and "^" negation, "." any character, "^" and "$", "|", "?", "*", "+" (greedy, tried in order)
 * and groups, which capture by their opening order. Empty lines and lines starting with "#"
 * are skipped. NULL with code 3 and the line and reason in `error` on bad text. */
TextNormRules* textNormCompile(const char* text, CompileError* error);

/* ---------------------------------------------------------------------------------- */
/* Phone rules ("usearch/phonrules")                                                   */
/* ---------------------------------------------------------------------------------- */

/* Rule states. */
enum { PHONE_RULE_IGNORED = 0, PHONE_RULE_REWRITE = 1, PHONE_RULE_OPTIONAL = 3 };
/* Rule flags: bits 0-1 a state, PHONE_RULE_FIXED, PHONE_RULE_OWN_STATE, bits 4 and up the group. */
enum { PHONE_RULE_FIXED = 0x0004, PHONE_RULE_OWN_STATE = 0x0008 };
#define PHONE_RULES_MODE_ERROR 30

/* "usearch/phonrule" */
typedef struct PhoneRule {
  uint16_t nameOffset; /* in the set's text */
  uint16_t flags;
  uint16_t firstCount;
  uint16_t secondCount;
  uint16_t* first;  /* element indexes */
  uint16_t* second;
} PhoneRule;

/* "usearch/phonelement": a phone name in the set's text; carried, copied and freed only. */
typedef struct PhoneElement {
  uint32_t nameOffset;
} PhoneElement;

typedef struct PhoneRuleSet {
  uint16_t ruleCount;
  uint16_t groupCount;
  uint16_t listCount;
  uint16_t elementCount;
  uint16_t modeCount;
  uint16_t stateTableSize;
  uint16_t defaultModeCount;
  PhoneRule* rules;
  PhoneElement* elements;
  uint32_t* list;
  uint32_t* modeNames; /* offsets in text */
  uint8_t* stateTable; /* 2 bits per (mode m, group g) at g + m * groupCount, lowest bits first */
  uint32_t textSize;
  char* text;
} PhoneRuleSet;

typedef struct PhoneRuleStates {
  const PhoneRuleSet* rules; /* borrowed */
  uint16_t* states;          /* one per rule */
  uint32_t* work;            /* as long as the longest first element list */
} PhoneRuleStates;

/* 0 when the set is consistent; otherwise 1 with the reason in `why` (may be NULL). */
int phoneRulesValidate(const PhoneRuleSet* rules, char* why, size_t whySize);
/* States from mode `modeName` (a mode of the set, or the generic "rewrite", "optional",
 * "ignored"; NULL: the set's default modes), then the rules named in the three lists forced to
 * rewrite, optional and ignored (the later list wins). NULL for NULL rules; NULL with code 3 for
 * a set that fails phoneRulesValidate, code PHONE_RULES_MODE_ERROR and the name for an unknown
 * mode. */
PhoneRuleStates* phoneRulesInit(const PhoneRuleSet* rules, const char* modeName, const char* const* rewriteList,
                                uint32_t rewriteCount, const char* const* optionalList, uint32_t optionalCount,
                                const char* const* ignoreList, uint32_t ignoreCount, CompileError* error);
/* Combines mode `modeName` into the states: groups that disagree with it become optional.
 * 0, or 1 with code PHONE_RULES_MODE_ERROR for an unknown mode (the states unchanged). */
int phoneRulesApplyMode(PhoneRuleStates* states, const char* modeName, CompileError* error);
void phoneRulesFree(PhoneRuleStates* states);
PhoneRuleSet* phoneRuleSetClone(const PhoneRuleSet* rules);
void phoneRuleSetFree(PhoneRuleSet* rules);

/* ---------------------------------------------------------------------------------- */
/* Pronunciation model ("pronunx/constant4") and text to phones                         */
/* ---------------------------------------------------------------------------------- */

/* An exception lexicon (words by their first two letters, records with alternative number,
 * part-of-speech tag and a chain to the next record) and letter-to-sound rules. Output symbols
 * below phoneCount are phones (phone 0 the boundary "."); symbols from phoneCount up stand
 * for the phone sequences, symbol - phoneCount. */
typedef struct PronunModel {
  uint32_t reserved0, reserved1;
  uint8_t alphabetCount; /* A; symbol A is the word boundary */
  uint8_t alphabetHighCount;
  uint8_t sequenceCount;
  uint8_t phoneCount; /* P */
  uint16_t bucketCount;
  uint16_t rewriteRuleCount;
  uint16_t phoneSetCount;
  uint32_t entryCount;
  uint32_t ruleCount;
  uint32_t rewriteElementCount;
  uint32_t textSize;
  uint32_t lexiconSize;
  uint16_t* alphabetLow;
  uint16_t* alphabetHigh;
  uint32_t* phoneNames;
  uint32_t* sequences;
  uint32_t* letterRuleStart;
  uint16_t* ruleContext; /* low byte length, high byte letters left of the letter */
  uint8_t* ruleOutput;
  uint32_t* ruleContextOffset;
  uint32_t* bucketStart;
  uint8_t* entryExtraLetters;
  uint32_t* entryLettersOffset;
  uint32_t* entryFirstRecord;
  uint8_t* lexiconBytes;
  uint32_t* rewriteStart;
  uint32_t* rewritePatternEnd;
  uint16_t* rewriteElements;
  uint32_t* phoneSetStart;
  char* text;
} PronunModel;

enum {
  PRONUN_RECORD_MORE = 0x80,
  PRONUN_ERROR_UTF8 = 1,
  PRONUN_ERROR_LETTER = 2,
  PRONUN_ERROR_TOO_LONG = 3, /* a rewrite rule kept growing the phone string */
  PRONUN_MAX_ALTERNATIVES = 8
};

typedef struct PronunVar PronunVar;

/* Grapheme-mapping tables, applied to a text before it is normalised: the text, padded with a
 * space on each side, becomes symbols (each character's index in the sorted `input` list;
 * characters not in it are dropped), then at each position the first context table that
 * knows the symbols around it writes its output characters; positions no table knows write
 * nothing. */
typedef struct GraphemeTable {
  uint8_t left, right; /* key symbols on each side of the position */
  uint8_t outputMax;   /* output indexes a record holds */
  uint32_t slotCount;
  /* slotCount records of GRAPHEME_RECORD_SIZE(table) values: the key (left + 1 + right
   * symbols; all zero for a free slot), the output count and outputMax output indexes. The
   * key's slot is its hash modulo slotCount, probed onwards with wrap-around. */
  uint16_t* records;
} GraphemeTable;

#define GRAPHEME_RECORD_SIZE(table) ((uint32_t)(table)->left + 1u + (table)->right + 1u + (table)->outputMax)
#define GRAPHEME_MAX_CONTEXT 32

typedef struct GraphemeTables {
  uint32_t inputCount;
  uint32_t* input; /* ascending code points */
  uint32_t outputCount;
  uint32_t* output; /* code points written for output indexes */
  uint32_t tableCount;
  GraphemeTable* tables; /* tried in order */
} GraphemeTables;

/* 0 when the tables are consistent; otherwise 1 with the reason in `why` (may be NULL). */
int graphemeTablesValidate(const GraphemeTables* tables, char* why, size_t whySize);
/* The slot a key of `count` symbols hashes to. */
uint32_t graphemeKeyHash(const uint16_t* key, uint32_t count);
/* The mapped text (memAlloc), or NULL for NULL arguments. The text ends at its first invalid
 * UTF-8 sequence. The tables must have passed graphemeTablesValidate. */
char* graphemeMapByContext(const GraphemeTables* tables, const char* text);

/* 0 when the model is consistent; otherwise 1 with the reason in `why` (may be NULL). */
int pronunValidate(const PronunModel* model, char* why, size_t whySize);
/* The run-time part of a checked model (borrowed) with an optional normaliser and optional
 * grapheme tables (both borrowed); NULL with code 3 and the reason when the model fails
 * pronunValidate or the tables graphemeTablesValidate. */
PronunVar* pronunCreateVar(const PronunModel* model, TextNormVar* normaliser, const GraphemeTables* graphemes,
                           CompileError* error);
void pronunFreeVar(PronunVar* var);
/* Part-of-speech tag of a tag text (0: untagged). */
uint16_t pronunTagOf(const char* tagText);
/* The pronunciation of a text: its words' pronunciations separated by spaces, a word with
 * several written "(" a " | " b ... ")". A memAlloc text, or NULL with the error kind and
 * detail in the var. maxAlternatives 0: no limit. */
char* textToPhones(PronunVar* var, const char* text, const char* posTag, uint32_t maxAlternatives, int reportUnknown,
                   int32_t* outScore);
/* The alternatives of one word (at most PRONUN_MAX_ALTERNATIVES memAlloc texts in `out`, each
 * ". phone ... ."), or -1 with the error kind in the var. */
int lexiconLookup(PronunVar* var, const char* word, uint16_t posTag, int reportUnknown, char** out, int32_t* outScore);
uint16_t pronunLastError(const PronunVar* var);
const char* pronunLastErrorDetail(const PronunVar* var);

/* UTF-8 of 1 to 6 bytes (no overlong check): the code point at *position, advancing it; -1 at
 * the end or on an invalid sequence, position unchanged. */
int32_t utf8Decode(const char* text, uint32_t* position, uint32_t length);
/* Standard UTF-8 of 1 to 4 bytes at *position (code points from 0x200000 write nothing); -1
 * when it does not fit in `capacity`. */
int utf8Encode(uint32_t codePoint, char* buffer, uint32_t* position, uint32_t capacity);

/* A lexicon model built from dictionary lines "word <TAB> tag <TAB> phone phone ..." (tag "-"
 * for none; lines of one word and tag in order are its alternatives) over the phones listed
 * (phone 0 must be "."), with the letter-to-sound rules of `letterRules`: lines
 *   letter <TAB> left <TAB> context <TAB> phones
 * (context: the letters around and including the letter, which stands `left` letters in; "#"
 * is the word boundary; empty: always matches; phones: none, one or more, "-" for none), a
 * letter's rules tried in the order given, or "letter phone" for a rule without context.
 * Outputs of several phones become phone sequences, reached through as many placeholder
 * phones "#seqN" added after the listed ones. NULL with code 3 and the line on bad input. */
PronunModel* pronunModelBuild(const char* dictionary, const char* phones, const char* letterRules,
                              CompileError* error);
/* Letter-to-sound rules (the text pronunModelBuild reads) learnt from dictionary lines "word
 * <TAB> tag <TAB> phones" (the first line of each word counts): letters aligned with nothing,
 * one phone or two, and a back-off list of context rules. Two-phone outputs seen fewer than
 * `minCount` times are not used. A memAlloc text, or NULL with code 3. */
char* pronunTrainLetterRules(const char* dictionary, uint32_t minCount, CompileError* error);
void pronunModelFree(PronunModel* model);

/* ---------------------------------------------------------------------------------- */
/* Text-to-phones object ("adapt/adaptTxtToPhnC1", run-time "adapt/adaptTxtToPhn1")     */
/* ---------------------------------------------------------------------------------- */

struct AdaptObject;

/* The stored parts; each count is 0 (absent) or 1. */
typedef struct TxtToPhnC {
  uint16_t phoneRuleCount;
  PhoneRuleSet* phoneRules;
  uint16_t lexicon3Count; /* an older lexicon kind: always absent */
  void* lexicon3;
  uint16_t pronunModelCount;
  PronunModel* pronunModel;
  uint16_t reserved0, reserved1;
  uint16_t textNormCount;
  TextNormRules* textNorm;
  uint16_t modeSize;
  char* mode; /* NUL-terminated phone-rule mode */
} TxtToPhnC;

/* The run-time object: its own copies of the parts and their run-time parts. */
typedef struct TxtToPhn {
  TxtToPhnC parts;
  PhoneRuleStates* ruleStates;
  PronunVar* pronunVar;
  TextNormVar* normaliser;
} TxtToPhn;

/* Builds the run-time object from a stored one (each part checked as it enters): 0 with *out
 * and *outCount 1, or 3 with the reason recorded through adaptError. */
int txtToPhnCreate(struct AdaptObject* adapt, const TxtToPhnC* stored, TxtToPhn** out, uint16_t* outCount);
int txtToPhnDestroy(struct AdaptObject* adapt, TxtToPhn* object);
/* Frees the parts of a stored object (not the structure itself). */
int txtToPhnFreeC(struct AdaptObject* adapt, TxtToPhnC* stored);

/* Adds the container definitions of this layer; idempotent. 0, or 1 when refused. */
int wwePronunInstall(void);

#ifdef __cplusplus
}
#endif

#endif
