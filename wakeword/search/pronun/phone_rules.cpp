// Phone rules: the check of a stored rule set and the states that modes and name lists give
// its rules. No caller rewrites phones with them yet; they are carried with text-to-phones data.

#include <algorithm>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

using wwsearch::copyArray;
using wwsearch::fail;
using wwsearch::textAt;

namespace {

// Resolves each rule of a stored set to a two-bit state, from the rule's own flags, a packed table
// of modes by groups, and lists of rule names. phoneRulesInit checks the set and works out the
// states for one mode; phoneRulesApplyMode then merges a further mode into them. The states keep a
// pointer to the rule set, not a copy, so the set must outlive them and phoneRulesFree leaves it
// alone. phoneRuleSetClone and phoneRuleSetFree deal with the set itself.
constexpr const char* kGeneric[] = {"rewrite", "optional", "ignored"};
constexpr int kNoMode = -1;

// The group sits above bit 3 and the state in bits 0 and 1: flags 0x52 mean group 5, state 2.
uint16_t groupOf(const PhoneRule& rule) { return static_cast<uint16_t>(rule.flags >> 4); }

// Mode index, kNoMode; a generic name gives -2 - its position.
int findMode(const PhoneRuleSet* r, const char* name, bool allowGeneric) {
  for (uint16_t m = 0; m < r->modeCount; ++m)
    if (std::strcmp(r->text + r->modeNames[m], name) == 0) return m;
  // Stored modes are tried first, so one named like a generic word hides it. phoneRulesInit
  // compares the result with -3 for optional and -4 for ignored, which fixes the order of
  // kGeneric.
  if (allowGeneric)
    for (int g = 0; g < 3; ++g)
      if (std::strcmp(kGeneric[g], name) == 0) return -2 - g;
  return kNoMode;
}

uint16_t tableEntry(const PhoneRuleSet* r, uint32_t mode, uint16_t group) {
  // Two bits per state, four states to an entry, one row of groups per mode: with 5 groups, mode 2
  // and group 1 make index 11, read from entry 2 after a shift by 6. Past the table the state is
  // 0.
  const uint32_t index = group + mode * uint32_t{r->groupCount};
  if (index / 4 >= r->stateTableSize) return 0;
  return static_cast<uint16_t>((r->stateTable[index / 4] >> (2 * (index % 4))) & 3);
}

// The flags word that decides a rule's state under `mode`: its own when it is fixed or keeps
// its own state, else the mode's entry for its group.
uint16_t flagsUnder(const PhoneRuleSet* r, const PhoneRule& rule, uint32_t mode) {
  if (rule.flags & (PHONE_RULE_FIXED | PHONE_RULE_OWN_STATE)) return rule.flags;
  return tableEntry(r, mode, groupOf(rule));
}

bool named(const char* name, const char* const* list, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k)
    if (list[k] != nullptr && std::strcmp(list[k], name) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

int phoneRulesValidate(const PhoneRuleSet* r, char* why, size_t n) {
  if (r == nullptr) return fail(why, n, "no phone rules");
  if ((r->ruleCount != 0) != (r->rules != nullptr) || (r->elementCount != 0) != (r->elements != nullptr) ||
      (r->listCount != 0) != (r->list != nullptr) || (r->modeCount != 0) != (r->modeNames != nullptr) ||
      (r->stateTableSize != 0) != (r->stateTable != nullptr) || (r->textSize != 0) != (r->text != nullptr))
    return fail(why, n, "arrays disagree with their counts");
  if (r->defaultModeCount > r->modeCount) return fail(why, n, "more default modes than modes");
  // At four states to an entry, 3 modes of 5 groups make 15 states and need 4 entries.
  if (uint64_t{r->modeCount} * r->groupCount > uint64_t{r->stateTableSize} * 4)
    return fail(why, n, "state table too small for %u modes of %u groups", r->modeCount, r->groupCount);
  for (uint16_t m = 0; m < r->modeCount; ++m)
    if (!textAt(r->text, r->textSize, r->modeNames[m])) return fail(why, n, "mode %u name outside the text", m);
  for (uint16_t e = 0; e < r->elementCount; ++e)
    if (!textAt(r->text, r->textSize, r->elements[e].nameOffset)) return fail(why, n, "element %u outside the text", e);
  for (uint16_t k = 0; k < r->ruleCount; ++k) {
    const PhoneRule& rule = r->rules[k];
    if (!textAt(r->text, r->textSize, rule.nameOffset)) return fail(why, n, "rule %u name outside the text", k);
    // phoneRulesApplyMode indexes its per-group vectors with this number, so it has to be in
    // range.
    if (groupOf(rule) >= r->groupCount) return fail(why, n, "rule %u group out of range", k);
    if ((rule.firstCount != 0) != (rule.first != nullptr) || (rule.secondCount != 0) != (rule.second != nullptr))
      return fail(why, n, "rule %u lists disagree with their counts", k);
    for (uint16_t j = 0; j < rule.firstCount; ++j)
      if (rule.first[j] >= r->elementCount) return fail(why, n, "rule %u element out of range", k);
    for (uint16_t j = 0; j < rule.secondCount; ++j)
      if (rule.second[j] >= r->elementCount) return fail(why, n, "rule %u element out of range", k);
  }
  return 0;
}

PhoneRuleStates* phoneRulesInit(const PhoneRuleSet* r, const char* modeName, const char* const* rewriteList,
                                uint32_t rewriteCount, const char* const* optionalList, uint32_t optionalCount,
                                const char* const* ignoreList, uint32_t ignoreCount, CompileError* error) {
  compileErrorClear(error);
  if (r == nullptr) return nullptr;
  char why[256];
  if (phoneRulesValidate(r, why, sizeof why) != 0) {
    compileErrorSet(error, 3, "%s", why);
    return nullptr;
  }
  if (modeName == nullptr) {
    // The defaults: the first mode, the others combined into it.
    const char* first = r->modeCount > 0 ? r->text + r->modeNames[0] : kGeneric[0];
    // The name lists act on this first mode only; modes applied after it can change what they set.
    // With no stored modes "rewrite" stands in, and the loop has nothing to add.
    PhoneRuleStates* states = phoneRulesInit(r, first, rewriteList, rewriteCount, optionalList, optionalCount,
                                             ignoreList, ignoreCount, error);
    for (uint16_t m = 1; states != nullptr && m < r->defaultModeCount; ++m)
      if (phoneRulesApplyMode(states, r->text + r->modeNames[m], error) != 0) {
        phoneRulesFree(states);
        return nullptr;
      }
    return states;
  }
  const int mode = findMode(r, modeName, true);
  if (mode == kNoMode) {
    compileErrorSet(error, PHONE_RULES_MODE_ERROR, "%s", modeName);
    return nullptr;
  }
  const uint32_t row = mode >= 0 ? static_cast<uint32_t>(mode) : 0;  // generic modes read row 0
  auto* out = static_cast<PhoneRuleStates*>(memAlloc(sizeof(PhoneRuleStates)));
  out->rules = r;
  // The added element keeps the request above zero bytes when there are no rules.
  out->states = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * (r->ruleCount + 1u)));
  uint16_t longest = 0;
  for (uint16_t k = 0; k < r->ruleCount; ++k) longest = std::max(longest, r->rules[k].firstCount);
  out->work = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * (longest + 1u)));
  for (uint16_t k = 0; k < r->ruleCount; ++k) {
    const PhoneRule& rule = r->rules[k];
    const uint16_t f = flagsUnder(r, rule, row);
    uint16_t state = f & 3;
    // A fixed rule keeps the state in its flags; neither a generic mode nor the name lists reach
    // it here.
    if (!(f & PHONE_RULE_FIXED)) {
      const bool own = (f & PHONE_RULE_OWN_STATE) != 0;
      // Generic "ignored" also overrides a rule that has its own state; the other two generic
      // modes do not.
      if (mode == -4) state = PHONE_RULE_IGNORED;
      else if (mode < 0 && !own) state = mode == -3 ? uint16_t{PHONE_RULE_OPTIONAL} : uint16_t{PHONE_RULE_REWRITE};
      const char* name = r->text + rule.nameOffset;
      // Later lists override earlier ones, so a name in all three ends up ignored. For a rule with
      // its own state the first two lists bring back the bits from its flags, which undoes a
      // generic "ignored".
      if (named(name, rewriteList, rewriteCount)) state = own ? static_cast<uint16_t>(f & 3) : uint16_t{PHONE_RULE_REWRITE};
      if (named(name, optionalList, optionalCount)) state = own ? static_cast<uint16_t>(f & 3) : uint16_t{PHONE_RULE_OPTIONAL};
      if (named(name, ignoreList, ignoreCount)) state = PHONE_RULE_IGNORED;
    }
    out->states[k] = state;
  }
  return out;
}

// Merges one stored mode into the current states; generic names are refused unless a stored mode
// bears them. On failure it returns 1 and leaves the states as they were.
int phoneRulesApplyMode(PhoneRuleStates* states, const char* modeName, CompileError* error) {
  compileErrorClear(error);
  if (states == nullptr) return 1;
  const PhoneRuleSet* r = states->rules;
  const int mode = modeName != nullptr ? findMode(r, modeName, false) : kNoMode;
  if (mode == kNoMode) {
    compileErrorSet(error, PHONE_RULES_MODE_ERROR, "%s", modeName != nullptr ? modeName : "");
    return 1;
  }
  const auto row = static_cast<uint32_t>(mode);
  std::vector<uint16_t> group(r->groupCount);
  for (uint16_t g = 0; g < r->groupCount; ++g) group[g] = tableEntry(r, row, g);
  std::vector<bool> seen(r->groupCount, false);
  std::vector<uint16_t> current(r->groupCount, 0);
  for (uint16_t k = 0; k < r->ruleCount; ++k)
    if (!(r->rules[k].flags & PHONE_RULE_OWN_STATE)) {
      seen[groupOf(r->rules[k])] = true;
      current[groupOf(r->rules[k])] = states->states[k];  // the last rule of the group counts
    }
  // Where the current state and the new mode disagree, the group becomes optional; a group without
  // rules that follow it keeps the mode's entry. This must be settled before the next loop, which
  // overwrites the states it was read from.
  for (uint16_t g = 0; g < r->groupCount; ++g)
    if (seen[g] && current[g] != group[g]) group[g] = PHONE_RULE_OPTIONAL;
  for (uint16_t k = 0; k < r->ruleCount; ++k) {
    const uint16_t f = flagsUnder(r, r->rules[k], row), d = group[groupOf(r->rules[k])], e = f & 3;
    // For a rule with its own state the group acts only as a switch: an odd group state keeps the
    // rule's bits, an even one gives ignored.
    if (f & PHONE_RULE_OWN_STATE) states->states[k] = d % 2 == 0 ? uint16_t{PHONE_RULE_IGNORED} : e;
    else states->states[k] = e == d ? e : uint16_t{PHONE_RULE_OPTIONAL};
  }
  return 0;
}

void phoneRulesFree(PhoneRuleStates* states) {
  if (states == nullptr) return;
  memFree(states->states);
  memFree(states->work);
  memFree(states);
}

PhoneRuleSet* phoneRuleSetClone(const PhoneRuleSet* r) {
  if (r == nullptr) return nullptr;
  auto* c = static_cast<PhoneRuleSet*>(memAlloc(sizeof(PhoneRuleSet)));
  *c = *r;
  c->rules = copyArray(r->rules, r->ruleCount);
  for (uint16_t k = 0; k < c->ruleCount; ++k) {
    // The copied rules still point at the lists of r; left that way, phoneRuleSetFree would free
    // them once for each set.
    c->rules[k].first = copyArray(r->rules[k].first, r->rules[k].firstCount);
    c->rules[k].second = copyArray(r->rules[k].second, r->rules[k].secondCount);
  }
  c->elements = copyArray(r->elements, r->elementCount);
  c->list = copyArray(r->list, r->listCount);
  c->modeNames = copyArray(r->modeNames, r->modeCount);
  c->stateTable = copyArray(r->stateTable, r->stateTableSize);
  c->text = copyArray(r->text, r->textSize);
  return c;
}

void phoneRuleSetFree(PhoneRuleSet* r) {
  if (r == nullptr) return;
  // These lists are reached through the rules array, so they have to go before it.
  for (uint16_t k = 0; r->rules != nullptr && k < r->ruleCount; ++k) {
    memFree(r->rules[k].first);
    memFree(r->rules[k].second);
  }
  void* arrays[] = {r->rules, r->elements, r->list, r->modeNames, r->stateTable, r->text};
  for (void* a : arrays) memFree(a);
  memFree(r);
}

}  // extern "C"
