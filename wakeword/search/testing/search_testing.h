// Builders of names objects and search models from plain descriptions, for tests, the
// wwe-search tool and the benchmarks.
#ifndef WWE_SEARCH_TESTING_H
#define WWE_SEARCH_TESTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/search/wwe_search.h"

namespace wwsearch::testing {

struct UnitSpec {
  std::string name;
  uint16_t minMs = 0, maxMs = 0;
  uint16_t center = NAMES_NONE;
  std::vector<uint16_t> begins, ends, triples;
  uint16_t positions = 0;
};

struct CategorySpec {
  std::string name;
  uint16_t unit = 0, minMs = 0, maxMs = 0;
};

struct NamesSpec {
  std::vector<UnitSpec> units;
  std::vector<CategorySpec> categories;
  std::vector<std::string> states;  // real, aliases, then the specials
  std::vector<uint16_t> aliases;
  uint16_t specials = 3;
};

// A names object on the engine heap (free with namesFree).
Names* buildNames(const NamesSpec& spec);

// A simple inventory: one centre-state unit per phone ("aa" has the state "aa-C"), a ".pau"
// unit and the specials ".garbage", ".any", ".nota".
NamesSpec phoneInventory(const std::vector<std::string>& phones);

// An inventory from a text phone-set description, one entry a line (a line starting with '#'
// is a comment):
//   phone <name> <kind> <context group> <min ms> <max ms>
//       kind: decomposed (begin, centre and end states), centre (one state), two-part (begin
//       and end states), centre-begin and centre-end (the centre and one side), triphone (a
//       three-position table); begin and end states depend on the
//       group of the neighbouring unit ("aa-L:v", "aa-C", "aa-R:c", "aa-S:0:v", "aa-S:1",
//       "aa-S:2:c")
//   category <name> <unit name> <min ms> <max ms>      (0 0: untimed)
//   alias <state name> <real state name>
// A ".pau" unit (group "sil") is added when none is listed, then the units of the specials
// ".garbage", ".any", ".nota". Begin and end tables have one entry per unit plus one for the
// grammar's edge (the pause unit's group); special neighbours have no state. False with a
// reason in `error` when the text is malformed or a unit or category name holds a character
// the grammar language gives a meaning (";", "=", "|", ",", "$", "%", "\\", brackets).
bool parsePhoneSet(const std::string& text, NamesSpec* spec, std::string* error);

// An inventory from a model definition in the text form of pocketsphinx_mdef_convert: one
// triphone unit per base phone (SIL becomes ".pau", fillers "+X+" become ".x"), the tied
// states in mdef order named "<unit>-S:<position>:<id>", each table entry the tied state of
// the triphone (word-internal first, then word-begin, word-end, single), else the phone's
// context-independent state; then the specials.
bool mdefInventory(const std::string& text, NamesSpec* spec, std::string* error);

struct StateSpec {
  uint16_t model = 0;
  std::vector<uint32_t> successors;  // states with lower indices (or any, for loop states)
  std::vector<uint32_t> labels;      // label markers that end at this state
  bool garbageEdge = false, verify = false;
};

struct SearchSpec {
  std::vector<StateModel> models;
  std::vector<StateSpec> states;
  std::vector<std::string> words, phones;  // labels: words first
  std::vector<uint32_t> starts, finals;
  std::vector<int16_t> entryScores;         // empty: anchored
  std::vector<uint16_t> durationWeights, wordGroups;
  uint16_t outputCount = 3;
  uint16_t flags = SEARCH_SCORE_BEFORE_PRUNE;
  uint32_t namesCRC = SEARCH_CRC_UNCHECKED;
  uint32_t poolSizeHint = 0;
  uint32_t loopStates = 0;
  float framePeriodMs = 10.0f;
};

// A search model on the engine heap (free with searchFree). Predecessor lists are derived
// from the successor lists.
SearchModel* buildSearch(const SearchSpec& spec);

// A left-to-right chain of `length` states over outputs 0.. (cycling through `outputs`),
// ending in one word; the first state entered is the highest.
SearchSpec chainSpec(uint32_t length, uint16_t outputs, bool continuous);

// A random acyclic model: `states` states, each with 1-3 successors among lower states, a few
// words and phones, the given number of outputs.
SearchSpec randomSpec(uint32_t states, uint16_t outputs, uint32_t seed, bool continuous);

// One stored record (4-byte length, type name, packed fields) of a structure of a registered
// type; empty on failure.
std::string packRecord(const char* type, const void* data);

struct StoredObject {
  std::string type;
  void* data = nullptr;  // free with namesFree / searchFree / searchfC15Free by type
};
// Reads records until the bytes end or one fails; a failed record ends the list.
std::vector<StoredObject> readRecords(const std::string& bytes);
void freeStored(StoredObject& object);

// A fuzzer's input as stored records: with the first byte odd and a second byte present, the
// valid records validRecords(seed) builds from the second byte with each following triple
// (two-byte offset, xor mask) flipping one byte; otherwise the input itself. Starting from
// valid records lets the fuzzer reach the checks past the headers.
std::string damagedRecords(const uint8_t* data, size_t size, std::string (*validRecords)(uint8_t seed));

}  // namespace wwsearch::testing

#endif
