// The container definitions of names objects and search models, and the layer's install call.

#include <cstddef>
#include <mutex>

#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/wwe_search.h"

namespace {

using namespace wwe_cntr_fields;

// Describes, row by row, how names objects and search models are stored in containers, and
// registers those descriptions. Each row gives a field's stored type and member offset, and the
// row order is the stored order. The number in an array row is the position, counted from 0 in the
// same table, of the row that holds its element count: tripleStates takes 10 because tripleCount
// is row 10. Inserting or moving a row therefore means renumbering the references. Arrays of
// structures name their element's definition by string, and kDefs ties those strings to tables.
// wweSearchInstall submits kDefs first, then runs the layer's registrations.
const Cntr_Field kTriphone[] = {
    fixed(CNTR_U16, offsetof(NamesUnit, beginCount)),
    fixed(CNTR_U16, offsetof(NamesUnit, endCount)),
    fixed(CNTR_U16, offsetof(NamesUnit, centerState)),
    fixed(CNTR_U16, offsetof(NamesUnit, reserved)),
    fixed(CNTR_U16, offsetof(NamesUnit, minDurationMs)),
    fixed(CNTR_U16, offsetof(NamesUnit, maxDurationMs)),
    fixed(CNTR_U32, offsetof(NamesUnit, nameOffset)),
    array(CNTR_U16_ARRAY, offsetof(NamesUnit, beginStates), 0),
    array(CNTR_U16_ARRAY, offsetof(NamesUnit, endStates), 1),
    fixed(CNTR_U16, offsetof(NamesUnit, contextPositions)),
    fixed(CNTR_U32, offsetof(NamesUnit, tripleCount)),
    array(CNTR_U16_ARRAY, offsetof(NamesUnit, tripleStates), 10),
};

// Holds scalars only, so no row refers to another; the element count lives in the enclosing
// object, as categoryCount does for the categories array in kDescript3.
const Cntr_Field kMap[] = {
    fixed(CNTR_U32, offsetof(NamesCategory, nameOffset)),
    fixed(CNTR_U16, offsetof(NamesCategory, unit)),
    fixed(CNTR_U16, offsetof(NamesCategory, minDurationMs)),
    fixed(CNTR_U16, offsetof(NamesCategory, maxDurationMs)),
};

// Units and categories are counted by rows 0 and 1, while each later array refers to a count
// further down: stateNameOffsets uses row 7 (stateCount) and stateText uses row 9 (stateTextSize).
// The element strings must match names in kDefs exactly, and the sizeof is the stride of one
// element in memory.
const Cntr_Field kDescript3[] = {
    fixed(CNTR_U16, offsetof(Names, unitCount)),
    fixed(CNTR_U16, offsetof(Names, categoryCount)),
    structArray(offsetof(Names, units), 0, sizeof(NamesUnit), "nn/triphone"),
    structArray(offsetof(Names, categories), 1, sizeof(NamesCategory), "nn/map"),
    fixed(CNTR_U32, offsetof(Names, unitTextSize)),
    array(CNTR_U8_ARRAY, offsetof(Names, unitText), 4),
    fixed(CNTR_U16, offsetof(Names, pauseUnit)),
    fixed(CNTR_U16, offsetof(Names, stateCount)),
    array(CNTR_U32_ARRAY, offsetof(Names, stateNameOffsets), 7),
    fixed(CNTR_U32, offsetof(Names, stateTextSize)),
    array(CNTR_U8_ARRAY, offsetof(Names, stateText), 9),
    fixed(CNTR_U16, offsetof(Names, aliasCount)),
    array(CNTR_U16_ARRAY, offsetof(Names, aliasBase), 11),
    fixed(CNTR_U16, offsetof(Names, realStateCount)),
    fixed(CNTR_U16, offsetof(Names, specialStateCount)),
};

// Element layout of SearchModel's models array, which kSearchfC16 refers to as "usearch/amodel2"
// with modelCount as its count.
const Cntr_Field kAmodel2[] = {
    fixed(CNTR_U8, offsetof(StateModel, minFrames)),
    fixed(CNTR_U8, offsetof(StateModel, maxFrames)),
    fixed(CNTR_U16, offsetof(StateModel, outputIndex)),
    fixed(CNTR_U16, offsetof(StateModel, svOutputIndex)),
    fixed(CNTR_U16, offsetof(StateModel, garbageScore)),
};

// Stored order; the old version is the first 36 fields over the same member layout.
const Cntr_Field kSearchfC16[] = {
    fixed(CNTR_U16, offsetof(SearchModel, modelCount)),            // 0
    fixed(CNTR_U16, offsetof(SearchModel, startCount)),            // 1
    fixed(CNTR_U16, offsetof(SearchModel, finalCount)),            // 2
    fixed(CNTR_U16, offsetof(SearchModel, entryScoreCount)),       // 3
    fixed(CNTR_U16, offsetof(SearchModel, durationWeightCount)),   // 4
    fixed(CNTR_U16, offsetof(SearchModel, wordGroupCount)),        // 5
    fixed(CNTR_U16, offsetof(SearchModel, labelCount)),            // 6
    fixed(CNTR_U16, offsetof(SearchModel, wordCount)),             // 7
    fixed(CNTR_U16, offsetof(SearchModel, outputCount)),           // 8
    fixed(CNTR_U16, offsetof(SearchModel, namesCount)),            // 9
    fixed(CNTR_U32, offsetof(SearchModel, stateCount)),            // 10
    fixed(CNTR_U32, offsetof(SearchModel, loopStateCount)),        // 11
    fixed(CNTR_U32, offsetof(SearchModel, transitionCount)),       // 12
    fixed(CNTR_U32, offsetof(SearchModel, labelTextSize)),         // 13
    fixed(CNTR_F32, offsetof(SearchModel, framePeriodMs)),         // 14
    array(CNTR_U16_ARRAY, offsetof(SearchModel, namesFirstOutput), 9),
    array(CNTR_U32_ARRAY, offsetof(SearchModel, namesCRCs), 9),
    structArray(offsetof(SearchModel, models), 0, sizeof(StateModel), "usearch/amodel2"),
    array(CNTR_U32_ARRAY, offsetof(SearchModel, labelOffsets), 6),
    array(CNTR_U8_ARRAY, offsetof(SearchModel, labelText), 13),
    array(CNTR_U16_ARRAY, offsetof(SearchModel, stateModel), 10),  // 20
    array(CNTR_U16_ARRAY, offsetof(SearchModel, successorCount), 10),
    array(CNTR_U16_ARRAY, offsetof(SearchModel, predecessorCount), 10),
    array(CNTR_U32_ARRAY, offsetof(SearchModel, transitionIndex), 10),
    array(CNTR_U32_ARRAY, offsetof(SearchModel, transitions), 12),
    array(CNTR_U32_ARRAY, offsetof(SearchModel, startStates), 1),
    array(CNTR_U32_ARRAY, offsetof(SearchModel, finalStates), 2),
    array(CNTR_U16_ARRAY, offsetof(SearchModel, entryScores), 3),
    array(CNTR_U16_ARRAY, offsetof(SearchModel, durationWeights), 4),
    fixed(CNTR_U16, offsetof(SearchModel, searchFlags)),
    fixed(CNTR_U32, offsetof(SearchModel, scoreFloorCount)),       // 30
    array(CNTR_U16_ARRAY, offsetof(SearchModel, scoreFloors), 30),
    fixed(CNTR_U32, offsetof(SearchModel, languageModelSize)),
    array(CNTR_U16_ARRAY, offsetof(SearchModel, languageModel), 32),
    array(CNTR_U16_ARRAY, offsetof(SearchModel, wordGroups), 5),
    fixed(CNTR_U16, offsetof(SearchModel, svMode)),                // 35
    fixed(CNTR_U32, offsetof(SearchModel, poolSizeHint)),
    fixed(CNTR_U16, offsetof(SearchModel, nonKeywordMean)),
    fixed(CNTR_U16, offsetof(SearchModel, keywordMean)),
    fixed(CNTR_U16, offsetof(SearchModel, keywordDeviation)),
    fixed(CNTR_F32, offsetof(SearchModel, keywordPrior)),          // 40
};

// Rows 0 to 35 of kSearchfC16, ending with svMode. A row inserted before that point would change
// the old stored version as well as the new one, so additions belong after row 35, where
// poolSizeHint and the rows up to keywordPrior already sit.
constexpr uint32_t kC15Fields = 36;
// The old version reads SearchModelC15 through offsets taken from SearchModel, so the two
// structures must agree up to svMode. This stops the build when a change moves that last shared
// member in only one of them.
static_assert(offsetof(SearchModel, svMode) == offsetof(SearchModelC15, svMode));


// Element definitions come ahead of the containers that name them. The last entry is written out
// by hand because it pairs the smaller SearchModelC15 size with just the first kC15Fields rows of
// the table it shares with searchfC16.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("nn/triphone", NamesUnit, kTriphone),
    WWE_CNTR_DEF("nn/map", NamesCategory, kMap),
    WWE_CNTR_DEF("nn/descript3", Names, kDescript3),
    WWE_CNTR_DEF("usearch/amodel2", StateModel, kAmodel2),
    WWE_CNTR_DEF("usearch/searchfC16", SearchModel, kSearchfC16),
    Cntr_Def{"usearch/searchfC15", u32(sizeof(SearchModelC15)), kC15Fields, kSearchfC16},
};


}  // namespace

namespace wwsearch {

// Submits kDefs on the first call only, even when several threads arrive together: call_once makes
// the others wait until the result is stored. Later calls return that same result, so a failed
// first attempt is remembered and not tried again.
int installDefinitions() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = Cntr_AddDefs(nullptr, kDefs, sizeof(kDefs) / sizeof(kDefs[0])) == 0 ? 0 : 1;
  });
  return result;
}

}  // namespace wwsearch

// Returns 0 on success and 1 on failure. Registrations are attempted only once the definitions are
// in place. A repeated call reuses the remembered definitions result but does call
// addRegistrations again.
extern "C" int wweSearchInstall(void) {
  if (wwsearch::installDefinitions() != 0) return 1;
  return wwsearch::addRegistrations() == 0 ? 0 : 1;
}
