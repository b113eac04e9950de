// The text-to-phones object: its parts (phone rules, pronunciation model, normalisation rules)
// copied from the stored form and checked as they enter, with their run-time parts.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

namespace {

constexpr char kNoOut[] = "Internal error: ttpOut is NULL\n";
constexpr char kPhoneRulesFailed[] = "Error: can't clone phoneRulesC\n";
constexpr char kPhoneRulesInitFailed[] = "Error: can't initialize phoneRules\n";
constexpr char kPronunFailed[] = "Error: can't clone pronunC\n";
constexpr char kTextNormFailed[] = "Error: can't clone textNormRulesC\n";

// Shared exit for every failure in txtToPhnCreate: whatever `partial` already holds is released
// through txtToPhnDestroy, which accepts NULL, so callers need no clean-up of their own.
int refuse(AdaptObject* adapt, const char* text, TxtToPhn* partial) {
  std::fputs(text, stdout);
  adaptError(adapt, text);
  txtToPhnDestroy(adapt, partial);
  return 3;
}

// The structure assignment carries the counts and scalars, and each pointer is then replaced by a
// block of its own. A pointer field added to PronunModel needs a line here too, or the clone would
// keep pointing into the stored model.
PronunModel* cloneModel(const PronunModel* m) {
  using wwsearch::copyArray;
  auto* c = static_cast<PronunModel*>(memAlloc(sizeof(PronunModel)));
  *c = *m;
  c->alphabetLow = copyArray(m->alphabetLow, m->alphabetCount);
  c->alphabetHigh = copyArray(m->alphabetHigh, m->alphabetHighCount);
  c->phoneNames = copyArray(m->phoneNames, m->phoneCount);
  c->sequences = copyArray(m->sequences, m->sequenceCount);
  c->letterRuleStart = copyArray(m->letterRuleStart, m->alphabetCount);
  c->ruleContext = copyArray(m->ruleContext, m->ruleCount);
  c->ruleOutput = copyArray(m->ruleOutput, m->ruleCount);
  c->ruleContextOffset = copyArray(m->ruleContextOffset, m->ruleCount);
  c->bucketStart = copyArray(m->bucketStart, m->bucketCount);
  c->entryExtraLetters = copyArray(m->entryExtraLetters, m->entryCount);
  c->entryLettersOffset = copyArray(m->entryLettersOffset, m->entryCount);
  c->entryFirstRecord = copyArray(m->entryFirstRecord, m->entryCount);
  c->lexiconBytes = copyArray(m->lexiconBytes, m->lexiconSize);
  c->rewriteStart = copyArray(m->rewriteStart, m->rewriteRuleCount);
  c->rewritePatternEnd = copyArray(m->rewritePatternEnd, m->rewriteRuleCount);
  c->rewriteElements = copyArray(m->rewriteElements, m->rewriteElementCount);
  c->phoneSetStart = copyArray(m->phoneSetStart, m->phoneSetCount);
  c->text = copyArray(m->text, m->textSize);
  return c;
}

}  // namespace

extern "C" {

// `*out` is cleared first and set only once every part is built, so a refused object leaves it
// NULL and `*outCount` untouched.
int txtToPhnCreate(AdaptObject* adapt, const TxtToPhnC* stored, TxtToPhn** out, uint16_t* outCount) {
  if (out == nullptr) return refuse(adapt, kNoOut, nullptr);
  *out = nullptr;
  if (stored == nullptr) return refuse(adapt, kPronunFailed, nullptr);
  auto* t = static_cast<TxtToPhn*>(memAlloc(sizeof(TxtToPhn)));
  // Zeroing lets refuse run at any later point: parts not built yet read as NULL pointers and zero
  // counts.
  std::memset(t, 0, sizeof *t);
  // The mode text must end inside its own size before anything reads it.
  const bool modeOk = stored->modeSize == 0 || (stored->mode != nullptr && std::memchr(stored->mode, 0, stored->modeSize) != nullptr);
  // The count is tested before the pointer is used, so the rules are validated only when exactly
  // one set is present.
  if (stored->phoneRuleCount > 1 || (stored->phoneRuleCount == 1 && phoneRulesValidate(stored->phoneRules, nullptr, 0) != 0))
    return refuse(adapt, kPhoneRulesFailed, t);
  if (stored->phoneRuleCount == 1) {
    t->parts.phoneRuleCount = 1;
    t->parts.phoneRules = phoneRuleSetClone(stored->phoneRules);
    CompileError error;
    // Tested here because phoneRulesInit reads the mode as a string. "rewrite" needs modeSize 8:
    // with 7 the terminator falls outside and the object is refused.
    if (!modeOk) return refuse(adapt, kPhoneRulesInitFailed, t);
    // Built on the clone, not on the stored rules, because the states borrow their rule set. With
    // modeSize 0 the mode is NULL, which selects the set's default modes; the empty lists force no
    // rule.
    t->ruleStates = phoneRulesInit(t->parts.phoneRules, stored->modeSize != 0 ? stored->mode : nullptr, nullptr, 0,
                                   nullptr, 0, nullptr, 0, &error);
    if (t->ruleStates == nullptr) return refuse(adapt, kPhoneRulesInitFailed, t);
  }
  if (stored->lexicon3Count != 0 || stored->pronunModelCount > 1 ||
      (stored->pronunModelCount == 1 && pronunValidate(stored->pronunModel, nullptr, 0) != 0))
    return refuse(adapt, kPronunFailed, t);
  if (stored->pronunModelCount == 1) {
    t->parts.pronunModelCount = 1;
    t->parts.pronunModel = cloneModel(stored->pronunModel);
    t->pronunVar = pronunCreateVar(t->parts.pronunModel, nullptr, nullptr, nullptr);
  }
  if (stored->textNormCount > 1 || (stored->textNormCount == 1 && textNormValidate(stored->textNorm, nullptr, 0) != 0))
    return refuse(adapt, kTextNormFailed, t);
  if (stored->textNormCount == 1) {
    t->parts.textNormCount = 1;
    t->parts.textNorm = textNormRulesClone(stored->textNorm);
    t->normaliser = textNormCreateVar(t->parts.textNorm, nullptr);
  }
  // Catches a bad mode when there are no phone rules, since the earlier test runs only with them.
  if (!modeOk) return refuse(adapt, kPhoneRulesInitFailed, t);
  if (stored->modeSize != 0) {
    t->parts.modeSize = stored->modeSize;
    t->parts.mode = wwsearch::copyArray(stored->mode, stored->modeSize);
  }
  *out = t;
  if (outCount != nullptr) *outCount = 1;
  return 0;
}

// The run-time parts go first because they borrow the rules and model that txtToPhnFreeC then
// frees.
int txtToPhnDestroy(AdaptObject* adapt, TxtToPhn* t) {
  if (t == nullptr) return 0;
  phoneRulesFree(t->ruleStates);
  pronunFreeVar(t->pronunVar);
  textNormFreeVar(t->normaliser);
  txtToPhnFreeC(adapt, &t->parts);
  memFree(t);
  return 0;
}

int txtToPhnFreeC(AdaptObject*, TxtToPhnC* stored) {
  if (stored == nullptr) return 0;
  phoneRuleSetFree(stored->phoneRules);
  pronunModelFree(stored->pronunModel);
  textNormRulesFree(stored->textNorm);
  memFree(stored->lexicon3);
  memFree(stored->mode);
  // Clearing the structure leaves no pointer to a freed block, and its counts agree with the
  // absent parts.
  std::memset(stored, 0, sizeof *stored);
  return 0;
}

}  // extern "C"
