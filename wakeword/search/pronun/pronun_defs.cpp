// The container definitions of the pronunciation layer's stored parts.

#include <cstddef>
#include <mutex>

#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

using namespace wwe_cntr_fields;

// In these tables the last argument of array() is the index, within the same table, of the field
// that holds the array's length; the numbers in the comments are those indexes. Inserting or
// moving a field shifts the ones after it, so the references must be updated with it. Here the
// five set arrays all take their length from field 0 and the three element arrays from field 5, so
// they run in parallel. The counts are 16 bits wide, which caps each array at 65535 items.
const Cntr_Field kRegexp[] = {
    fixed(CNTR_U16, offsetof(TextNormRules, setCount)),             // 0
    fixed(CNTR_U16, offsetof(TextNormRules, classCount)),           // 1
    fixed(CNTR_U16, offsetof(TextNormRules, textSize)),             // 2
    fixed(CNTR_U16, offsetof(TextNormRules, charSize)),             // 3
    fixed(CNTR_U16, offsetof(TextNormRules, alternativeCount)),     // 4
    fixed(CNTR_U16, offsetof(TextNormRules, elementCount)),         // 5
    fixed(CNTR_U16, offsetof(TextNormRules, successorEntryCount)),  // 6
    fixed(CNTR_U16, offsetof(TextNormRules, classEntryCount)),      // 7
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, setInfo), 0),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, setFirstElement), 0),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, setFirstAlternative), 0),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, setReplacement), 0),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, setFlags), 0),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, alternativeFirstElement), 4),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, elementKind), 5),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, elementValue), 5),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, elementSuccessorStart), 5),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, successorLists), 6),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, classStart), 1),
    array(CNTR_U16_ARRAY, offsetof(TextNormRules, classEntries), 7),
    array(CNTR_U8_ARRAY, offsetof(TextNormRules, text), 2),
    array(CNTR_U8_ARRAY, offsetof(TextNormRules, chars), 3),
};

// The two lists have separate lengths, fields 2 and 3, so they need not be equally long.
const Cntr_Field kPhoneRule[] = {
    fixed(CNTR_U16, offsetof(PhoneRule, nameOffset)),   // 0
    fixed(CNTR_U16, offsetof(PhoneRule, flags)),        // 1
    fixed(CNTR_U16, offsetof(PhoneRule, firstCount)),   // 2
    fixed(CNTR_U16, offsetof(PhoneRule, secondCount)),  // 3
    array(CNTR_U16_ARRAY, offsetof(PhoneRule, first), 2),
    array(CNTR_U16_ARRAY, offsetof(PhoneRule, second), 3),
};

const Cntr_Field kPhoneElement[] = {
    fixed(CNTR_U32, offsetof(PhoneElement, nameOffset)),
};

// structArray() also takes the name of the element's definition, which has to be spelled as it is
// in kDefs. Arrays take up indexes too: the five after field 6 are 7 to 11, which makes textSize
// field 12. groupCount and defaultModeCount are stored values that give no array its length.
const Cntr_Field kPhoneRules[] = {
    fixed(CNTR_U16, offsetof(PhoneRuleSet, ruleCount)),         // 0
    fixed(CNTR_U16, offsetof(PhoneRuleSet, groupCount)),        // 1
    fixed(CNTR_U16, offsetof(PhoneRuleSet, listCount)),         // 2
    fixed(CNTR_U16, offsetof(PhoneRuleSet, elementCount)),      // 3
    fixed(CNTR_U16, offsetof(PhoneRuleSet, modeCount)),         // 4
    fixed(CNTR_U16, offsetof(PhoneRuleSet, stateTableSize)),    // 5
    fixed(CNTR_U16, offsetof(PhoneRuleSet, defaultModeCount)),  // 6
    structArray(offsetof(PhoneRuleSet, rules), 0, sizeof(PhoneRule), "usearch/phonrule"),
    structArray(offsetof(PhoneRuleSet, elements), 3, sizeof(PhoneElement), "usearch/phonelement"),
    array(CNTR_U32_ARRAY, offsetof(PhoneRuleSet, list), 2),
    array(CNTR_U32_ARRAY, offsetof(PhoneRuleSet, modeNames), 4),
    array(CNTR_U8_ARRAY, offsetof(PhoneRuleSet, stateTable), 5),
    fixed(CNTR_U32, offsetof(PhoneRuleSet, textSize)),          // 12
    array(CNTR_U8_ARRAY, offsetof(PhoneRuleSet, text), 12),
};

// pronunModelBuild fills the counts to agree with these references. alphabetHigh has its own
// count, field 3, so that it can be absent while alphabetLow is present. letterRuleStart has one
// start per letter, bucketStart one per bucket and phoneSetStart one per set, with no closing
// entry; readers take the end of the last range from a total such as ruleCount or entryCount. The
// three rule arrays share field 10 and the three entry arrays field 9, so index r or e means the
// same item in each.
const Cntr_Field kPronunModel[] = {
    fixed(CNTR_U32, offsetof(PronunModel, reserved0)),            // 0
    fixed(CNTR_U32, offsetof(PronunModel, reserved1)),            // 1
    fixed(CNTR_U8, offsetof(PronunModel, alphabetCount)),         // 2
    fixed(CNTR_U8, offsetof(PronunModel, alphabetHighCount)),     // 3
    fixed(CNTR_U8, offsetof(PronunModel, sequenceCount)),         // 4
    fixed(CNTR_U8, offsetof(PronunModel, phoneCount)),            // 5
    fixed(CNTR_U16, offsetof(PronunModel, bucketCount)),          // 6
    fixed(CNTR_U16, offsetof(PronunModel, rewriteRuleCount)),     // 7
    fixed(CNTR_U16, offsetof(PronunModel, phoneSetCount)),        // 8
    fixed(CNTR_U32, offsetof(PronunModel, entryCount)),           // 9
    fixed(CNTR_U32, offsetof(PronunModel, ruleCount)),            // 10
    fixed(CNTR_U32, offsetof(PronunModel, rewriteElementCount)),  // 11
    fixed(CNTR_U32, offsetof(PronunModel, textSize)),             // 12
    fixed(CNTR_U32, offsetof(PronunModel, lexiconSize)),          // 13
    array(CNTR_U16_ARRAY, offsetof(PronunModel, alphabetLow), 2),
    array(CNTR_U16_ARRAY, offsetof(PronunModel, alphabetHigh), 3),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, phoneNames), 5),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, sequences), 4),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, letterRuleStart), 2),
    array(CNTR_U16_ARRAY, offsetof(PronunModel, ruleContext), 10),
    array(CNTR_U8_ARRAY, offsetof(PronunModel, ruleOutput), 10),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, ruleContextOffset), 10),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, bucketStart), 6),
    array(CNTR_U8_ARRAY, offsetof(PronunModel, entryExtraLetters), 9),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, entryLettersOffset), 9),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, entryFirstRecord), 9),
    array(CNTR_U8_ARRAY, offsetof(PronunModel, lexiconBytes), 13),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, rewriteStart), 7),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, rewritePatternEnd), 7),
    array(CNTR_U16_ARRAY, offsetof(PronunModel, rewriteElements), 11),
    array(CNTR_U32_ARRAY, offsetof(PronunModel, phoneSetStart), 8),
    array(CNTR_U8_ARRAY, offsetof(PronunModel, text), 12),
};

// The slot of an older lexicon kind, kept so stored objects keep their layout; it carries
// nothing and text to phones refuses an object that fills it.
struct OlderLexicon {
  // Not described by any field table: the definition of "pronun3/constant" lists zero fields and
  // uses just the size of this struct.
  uint32_t unused;
};

// Each part is a count followed by its array, so the array refers to the index right before it.
// The two reserved values have no index comment but still occupy 6 and 7, which is why
// textNormCount is field 8. The normalisation rules are stored here under the "textnorm/regexpC4"
// name.
const Cntr_Field kTxtToPhnC[] = {
    fixed(CNTR_U16, offsetof(TxtToPhnC, phoneRuleCount)),  // 0
    structArray(offsetof(TxtToPhnC, phoneRules), 0, sizeof(PhoneRuleSet), "usearch/phonrules"),
    fixed(CNTR_U16, offsetof(TxtToPhnC, lexicon3Count)),  // 2
    structArray(offsetof(TxtToPhnC, lexicon3), 2, sizeof(OlderLexicon), "pronun3/constant"),
    fixed(CNTR_U16, offsetof(TxtToPhnC, pronunModelCount)),  // 4
    structArray(offsetof(TxtToPhnC, pronunModel), 4, sizeof(PronunModel), "pronunx/constant4"),
    fixed(CNTR_U16, offsetof(TxtToPhnC, reserved0)),
    fixed(CNTR_U16, offsetof(TxtToPhnC, reserved1)),
    fixed(CNTR_U16, offsetof(TxtToPhnC, textNormCount)),  // 8
    structArray(offsetof(TxtToPhnC, textNorm), 8, sizeof(TextNormRules), "textnorm/regexpC4"),
    fixed(CNTR_U16, offsetof(TxtToPhnC, modeSize)),  // 10
    array(CNTR_U8_ARRAY, offsetof(TxtToPhnC, mode), 10),
};

// One layout under two names: the second is how text-to-phones data stores it.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("textnorm/regexpC5", TextNormRules, kRegexp),
    WWE_CNTR_DEF("textnorm/regexpC4", TextNormRules, kRegexp),
    WWE_CNTR_DEF("usearch/phonrule", PhoneRule, kPhoneRule),
    WWE_CNTR_DEF("usearch/phonelement", PhoneElement, kPhoneElement),
    WWE_CNTR_DEF("usearch/phonrules", PhoneRuleSet, kPhoneRules),
    WWE_CNTR_DEF("pronunx/constant4", PronunModel, kPronunModel),
    Cntr_Def{"pronun3/constant", sizeof(OlderLexicon), 0, nullptr},
    WWE_CNTR_DEF("adapt/adaptTxtToPhnC1", TxtToPhnC, kTxtToPhnC),
};

}  // namespace

// Registers all the definitions above in one call and returns 0 on success, 1 on failure. It may
// be called repeatedly and from several threads: std::call_once makes concurrent callers wait
// until the first has finished, so `result` is set before anyone reads it.
extern "C" int wwePronunInstall(void) {
  static std::once_flag once;
  static int result = 0;
  // A failed registration is not tried again; later calls return the same 1.
  std::call_once(once, [] { result = Cntr_AddDefs(nullptr, kDefs, sizeof(kDefs) / sizeof(kDefs[0])) == 0 ? 0 : 1; });
  return result;
}
