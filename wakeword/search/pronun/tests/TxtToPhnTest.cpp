#include <gtest/gtest.h>

#include <string>

#include "wakeword/adapt/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

// One mode, "casual", and no rules.
struct ModeOnlyRules {
  char text[8] = "casual";
  uint32_t modes[1] = {0};
  PhoneRuleSet set{};
  ModeOnlyRules() {
    set.modeCount = 1, set.modeNames = modes, set.textSize = sizeof text, set.text = text;
  }
};

struct Parts {
  ModeOnlyRules rules;
  PronunModel* model = pronunModelBuild("ab\t-\ta b\n", ". a b", "a a\nb b\n", nullptr);
  TextNormRules* norm = textNormCompile("AB\tab\n", nullptr);
  char mode[8] = "casual";
  TxtToPhnC stored{};
  Parts() {
    stored.phoneRuleCount = 1, stored.phoneRules = &rules.set;
    stored.pronunModelCount = 1, stored.pronunModel = model;
    stored.textNormCount = 1, stored.textNorm = norm;
    stored.modeSize = sizeof mode, stored.mode = mode;
  }
  ~Parts() {
    pronunModelFree(model);
    textNormRulesFree(norm);
  }
};

TEST(TxtToPhn, BuildsItsPartsFromTheStoredForm) {
  Parts parts;
  AdaptObject adapt{};
  TxtToPhn* t = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(txtToPhnCreate(&adapt, &parts.stored, &t, &count), 0) << (adapt.lastError ? adapt.lastError : "");
  EXPECT_EQ(count, 1u);
  ASSERT_NE(t->pronunVar, nullptr);
  ASSERT_NE(t->normaliser, nullptr);
  ASSERT_NE(t->ruleStates, nullptr);
  EXPECT_STREQ(t->parts.mode, "casual");
  char* phones = textToPhones(t->pronunVar, "ab ba", "", 0, 1, nullptr);
  ASSERT_NE(phones, nullptr);
  EXPECT_STREQ(phones, ". a b . . b a .");
  memFree(phones);
  EXPECT_EQ(txtToPhnDestroy(&adapt, t), 0);

  TxtToPhnC empty{};
  ASSERT_EQ(txtToPhnCreate(&adapt, &empty, &t, &count), 0) << "an object with no parts";
  EXPECT_EQ(t->pronunVar, nullptr);
  txtToPhnDestroy(&adapt, t);
  adaptObjectClear(&adapt);
}

TEST(TxtToPhn, RefusesBadPartsWithTheirText) {
  struct Case {
    const char* name;
    void (*damage)(Parts&);
    const char* text;
  } cases[] = {
      {"no out", nullptr, "Internal error: ttpOut is NULL\n"},
      {"older lexicon", [](Parts& p) { p.stored.lexicon3Count = 1; }, "Error: can't clone pronunC\n"},
      {"damaged model", [](Parts& p) { p.model->phoneNames[0] = p.model->textSize; }, "Error: can't clone pronunC\n"},
      {"damaged rules", [](Parts& p) { p.norm->alternativeFirstElement[0] = 999; }, "Error: can't clone textNormRulesC\n"},
      {"damaged phone rules", [](Parts& p) { p.rules.set.defaultModeCount = 2; }, "Error: can't clone phoneRulesC\n"},
      {"unknown mode", [](Parts& p) { std::strcpy(p.mode, "fast"); }, "Error: can't initialize phoneRules\n"},
      {"unterminated mode", [](Parts& p) { std::memset(p.mode, 'x', sizeof p.mode); }, "Error: can't initialize phoneRules\n"},
  };
  for (const Case& c : cases) {
    Parts parts;
    if (c.damage != nullptr) c.damage(parts);
    AdaptObject adapt{};
    TxtToPhn* t = nullptr;
    testing::internal::CaptureStdout();
    const int rc = txtToPhnCreate(&adapt, &parts.stored, c.damage != nullptr ? &t : nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.name;
    EXPECT_EQ(rc, 3) << c.name;
    EXPECT_EQ(t, nullptr) << c.name;
    ASSERT_NE(adapt.lastError, nullptr) << c.name;
    EXPECT_STREQ(adapt.lastError, c.text) << c.name;
    adaptObjectClear(&adapt);
  }
}

}  // namespace
