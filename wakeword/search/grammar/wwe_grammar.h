#ifndef WWE_GRAMMAR_H
#define WWE_GRAMMAR_H
/*
 * Front of the grammar compiler of the wake-word engine: the grammar language and its parser,
 * pronunciations, and the word-to-phone graph. Plain C with C linkage.
 *
 * GRAPH
 *   A GrammarGraph is a list of nodes joined by successor and predecessor lists. In a
 *   predecessor list GRAMMAR_ENTRY (-1) stands for the graph's entry; in a successor list the
 *   value nodeCount stands for the exit. Node and graph texts live in the text pool.
 *   A word-end node (flag GRAMMAR_FLAG_TEXT after the pronunciation stage) has no links of its
 *   own: the phones after which the word is complete list it among their successors.
 *
 * OWNERSHIP
 *   A graph and everything it holds is freed with grammarFree; word orders and phonology
 *   lists with their own free calls. Failures return NULL (or leave the graph as documented)
 *   and fill the CompileError, which each call clears on entry.
 *
 * OUTSIDE INPUT
 *   grammarParse and grammarCompilePronun read outside text: every byte is checked (UTF-8,
 *   brackets, numbers) and a failure loses nothing of the caller's.
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/search/wwe_search.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GRAMMAR_ENTRY 0xffffffffu

enum {
  GRAMMAR_FLAG_PHONE = 0x0004,
  GRAMMAR_FLAG_TEXT = 0x0008, /* a word; from the pronunciation stage on a word-end marker */
  GRAMMAR_FLAG_EMPTY = 0x0800
};

typedef struct GrammarNode {
  int32_t textOffset; /* text in the pool; a phone index on phone nodes */
  uint16_t minDuration;
  uint16_t maxDuration;
  int16_t wordValue;
  int16_t garbage;
  int16_t prior;
  uint16_t durWeight;
  double statistics[3];
  uint16_t acousticModel;
  uint16_t flags;
  int32_t weight;
  uint32_t successorCount;
  uint32_t predecessorCount;
  uint32_t* successors;
  uint32_t* predecessors;
} GrammarNode;

typedef struct GrammarGraph {
  uint32_t nodeCount;
  int32_t nameOffset; /* -1: no name */
  GrammarNode* nodes;
  uint32_t textSize;
  char* text;
} GrammarGraph;

typedef struct GrammarWidOrder {
  uint16_t wordCount;
  uint16_t charCount;
  uint16_t* wordOffsets;
  char* chars;
} GrammarWidOrder;

typedef struct GrammarPhonologyList {
  uint32_t count;
  char** names;
  uint16_t* kinds; /* 0 ignore, 1 rewrite, 3 optional */
} GrammarPhonologyList;

enum {
  GRAMMAR_ATTR_ACOUSTIC_MODEL = 0,
  GRAMMAR_ATTR_WIDORDER = 1,
  GRAMMAR_ATTR_GARBAGE = 2,
  GRAMMAR_ATTR_PRIOR = 3,
  GRAMMAR_ATTR_DUR_WEIGHT = 4,
  GRAMMAR_ATTR_PHONOLOGY = 5
};

typedef struct GrammarAttribute {
  uint16_t kind;
  uint16_t targetCount;
  char** targets;
  uint16_t acousticModel;
  uint16_t wordCount;
  uint16_t charCount;
  uint16_t* wordOffsets;
  char* chars;
  int16_t garbage;
  int16_t prior;
  uint16_t durWeight;
  uint16_t phonologyKind;
} GrammarAttribute;

/* Longest word that grammarIsPlainWord accepts, in bytes. */
#define GRAMMAR_WORD_MAX_BYTES 255

/* 1 when `word` is valid UTF-8 of 1 to GRAMMAR_WORD_MAX_BYTES bytes holding no whitespace and
 * none of the characters the grammar language gives a meaning; such a word can be written
 * into grammar source as it is. Otherwise 0, with code 3 and the reason in `error` (may be
 * NULL). */
int grammarIsPlainWord(const char* word, CompileError* error);

/* The parser. */
GrammarGraph* grammarParse(const char* text, int keepInstancePaths, GrammarWidOrder** outWidOrder,
                           GrammarPhonologyList** outPhonology, CompileError* error);
void grammarFree(GrammarGraph* graph);
void grammarWidOrderFree(GrammarWidOrder* order);
void grammarPhonologyListFree(GrammarPhonologyList* list);
const char* grammarNodeText(const GrammarGraph* graph, uint32_t node); /* NULL: no text */
const char* grammarName(const GrammarGraph* graph);                   /* NULL: no name */

/* The parser's steps, usable by the later stages. */
GrammarGraph* grammarParseExpression(const char* text, size_t length, const char* name,
                                     int allowAngleAndCurly, CompileError* error);
GrammarGraph* grammarRemoveEmptyNodes(GrammarGraph* graph, CompileError* error);
int grammarSplice(GrammarGraph* graph, uint32_t nodeIndex, GrammarGraph* subgraph);
GrammarGraph* grammarAddBypass(GrammarGraph* graph);
GrammarGraph* grammarCloneForVariable(const GrammarGraph* graph, const char* variableName,
                                      const char* tag);
int grammarStripInstancePaths(GrammarGraph* graph, CompileError* error);
void grammarSortConnections(GrammarGraph* graph);
uint16_t attributeKeyword(const char* text, size_t length);
int attributeParseValue(GrammarAttribute* attribute, const char* text, size_t length);
int attributeApply(GrammarGraph* graph, const GrammarAttribute* attribute, const char* topName,
                   uint32_t* priorities, CompileError* error);

/* Pronunciations and the word-to-phone graph. */

/* Longest pronunciation text that grammarCompilePronun takes, in bytes. */
#define GRAMMAR_PRONUNCIATION_MAX_BYTES 2048

/* A graph of the phones of `word` from its pronunciation (phone names of `names`, each with an
 * optional ",min,max" in milliseconds; "|", "( )" and "[ ]" as in grammar text), every node on
 * acoustic model `acousticModel`; the last node is the word node. NULL on failure: code 5 for
 * a phone found in neither the units nor the categories or bad durations, codes 2 and 3 for
 * the text, code 3 for a word that grammarIsPlainWord refuses or a text longer than
 * GRAMMAR_PRONUNCIATION_MAX_BYTES. */
GrammarGraph* grammarCompilePronun(const char* pronunciation, const char* word, const Names* names,
                                   uint16_t acousticModel, CompileError* error);
/* A phone graph of `grammar` (not changed): every word replaced by its pronunciation (the first
 * of `pronunciations` with the word's name and acoustic model; NULL entries allowed) and a
 * word-end node, one per output label, listed after the phones. NULL with code 5 for a word
 * without a pronunciation. */
GrammarGraph* grammarBuildGraph(const GrammarGraph* grammar, GrammarGraph* const* pronunciations,
                                uint32_t pronunciationCount, int useTags, int wordFirst, CompileError* error);
/* which: 1 merges phones with equivalent predecessors and the same word end, 2 phones with
 * equivalent successors, 3 both. */
void grammarMergeEquivalentNodes(GrammarGraph* graph, int which, CompileError* error);
int nodesEquivalentForward(const GrammarGraph* graph, uint32_t a, uint32_t b);
int nodesEquivalentBackward(const GrammarGraph* graph, uint32_t a, uint32_t b);
void grammarMergeNodes(GrammarGraph* graph, uint32_t keep, uint32_t drop);
/* Topological order of a range of nodes, loops broken at the nodes that cover the most.
 * mode 1: the nodes up to the last phone; 0 and 2: up to the last node that is neither a phone
 * nor a word end (2 also limits the loop breakers). */
void grammarReorderNodes(GrammarGraph* graph, int mode);

/* Expansion into acoustic-model states. */

/* Replaces every phone node by the states of its unit in each (predecessor, successor)
 * context, read from namesList[acousticModel]; each state takes its share of the phone's
 * duration limits (frames of frameSizeQ5 / 32 ms). Afterwards the graph holds the state nodes
 * (flags 0, textOffset the state id), the word-end markers, and one phone-end marker per phone
 * index (flags GRAMMAR_FLAG_PHONE, no links), listed by the states that end the phone.
 * wordFirst: markers on the first states instead of the last. On failure the error holds
 * code 8 (phones), 14 (links) or 15 (tables) and the graph is left as it was. */
void grammarExpandToStates(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount,
                           int wordFirst, uint16_t frameSizeQ5, CompileError* error);
/* Boundary nodes: before expansion, two phones of the boundary unit (1 + the sum over the names
 * objects of unitCount - specialStateCount) that give the first and the last phones a context
 * at the grammar's edges; after it, their states (1 + the sum of realStateCount + aliasCount)
 * and markers are dropped again where they only touch the edges. */
void grammarPrepareNodes(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount);
void grammarDropNodes(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount);
/* The unit of `toNames` with the name of `unit` of `fromNames` (the unit itself when both are
 * one object), or the pause unit of `toNames` when it has none. */
uint16_t mapUnitToNames(const Names* const* namesList, const Names* fromNames, uint16_t unit,
                        const Names* toNames);

/* Minimisation (run after expansion). */

/* Rebuilds the graph deterministic: no node has two successors with equal labels (a label is
 * every field that the search reads, with the word-end and phone-end markers the node lists),
 * and no two nodes reached from the entry share a label. Nodes not reached from the entry go. */
void grammarDeterminize(GrammarGraph* graph);
/* Merges the nodes that share their label, whether they reach the exit and the blocks of their
 * successors (the common suffixes). Merged nodes carry the sums of their statistics. */
void grammarRefineBlocks(GrammarGraph* graph);
/* With `minimise`: determinise and refine; then, always, links around the centre state of every
 * three-part phone that touches neither the entry nor the exit; with `minimise` determinise and
 * refine again; finally grammarReorderNodes (graph, 0). Returns 1. */
int grammarMinimize(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount, int minimise);

/* Conversion to a search model. */

/* Ignore the labels: no word groups, entry scores or duration weights; model scores from the
 * nodes' word values. */
#define GRAMMAR_NO_LABELS 0x7fff

/* The search model of a state graph (see the search format in wwe_search.h), or NULL with the
 * error: 1 score model partly given, 7 too many models, 11 no node after the entry, 14 a bad
 * marker or node, 16 a list too long for the format, 17 names objects with different special
 * states, 31 a "nota#" word without its word, 34 garbage values that differ under
 * SEARCH_GARBAGE_RELATIVE. scoreFloors (one per state) and svIgnoreList may be NULL. */
SearchModel* grammarToSearch(const GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount,
                             int16_t entryScoreBase, float framePeriodMs, float wordEndScore, float svDiff,
                             const int16_t* scoreFloors, const char* svIgnoreList, uint16_t searchFlags,
                             uint32_t poolSizeHint, uint16_t nonKeywordMean, uint16_t keywordMean,
                             uint16_t keywordDeviation, float keywordPrior, CompileError* error);
/* The state models of the graph's state nodes in `search`: returns a memAlloc array of one model
 * index per node (0xffff for markers), or NULL with the error. */
uint16_t* searchBuildModels(SearchModel* search, const GrammarGraph* graph, const Names* const* namesList,
                            uint16_t namesCount, int useGarbage, float framePeriodMs, float wordEndScore,
                            CompileError* error);
/* Sets or clears SEARCH_SV_OUTPUTS_AFTER as `flags` has it, stores svMode and rewrites every
 * model's svOutputIndex. 0 for a NULL search, else 1. */
int upgradeToTwoSVNets(SearchModel* search, uint16_t flags, int16_t svMode);
/* Sets SEARCH_CAN_VERIFY; every state becomes a verification state unless its output belongs
 * to a unit named in `ignoreList` (names split at spaces). 0 for a NULL search or names. */
int upgradeToSVSearch(SearchModel* search, const Names* names, const char* ignoreList);
/* A copy in which only final states keep their word-end labels, each renamed `label`. */
SearchModel* searchCloneTrimmed(const SearchModel* search, const char* label);
/* Puts the first word-end label of every explicit successor list at its front. */
void searchWordEndFirst(SearchModel* search);
/* Appends the label `prefix` + `text` (text alone when prefix is NULL). */
void searchAddLabel(SearchModel* search, const char* text, const char* prefix);

/* UTF-8: length of the character at `text` (1 to 6 bytes; at most `available` read) with its
 * code point in `codePoint`; 0 on an invalid sequence, with code 2 in `error` when given. */
int grammarUtf8Decode(const char* text, size_t available, uint32_t* codePoint, CompileError* error);
/* Bytes of a NUL-terminated text, or -1 when it holds an invalid sequence. */
long grammarUtf8Length(const char* text);

#ifdef __cplusplus
}
#endif

#endif
