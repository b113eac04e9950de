#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_cntr.h"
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

std::string pack(const Cntr_Def* def, const void* data) {
  uint32_t size = 0;
  if (Cntr_PackedSize(nullptr, def, data, &size) != 0) return "(no size)";
  std::string bytes(size, '\0');
  size_t index = 0;
  if (Cntr_Pack(nullptr, def, data, bytes.data(), &index) != 0 || index != size) return "(not packed)";
  return bytes;
}

std::string transcribeStored(const TxtToPhnC* stored) {
  AdaptObject adapt{};
  TxtToPhn* t = nullptr;
  if (txtToPhnCreate(&adapt, stored, &t, nullptr) != 0) {
    std::string why = adapt.lastError != nullptr ? adapt.lastError : "?";
    adaptObjectClear(&adapt);
    return "refused: " + why;
  }
  char* phones = t->pronunVar != nullptr ? textToPhones(t->pronunVar, "ab ba", "", 0, 1, nullptr) : nullptr;
  std::string out = phones != nullptr ? phones : "(none)";
  memFree(phones);
  txtToPhnDestroy(&adapt, t);
  return out;
}

// The stored object packs, unpacks and clones through its container definition with every part
// (phone rules, pronunciation model, normalisation rules, mode) intact, and what the container
// made is freed by the object's own free.
TEST(TxtToPhn, StoredObjectRoundTripsThroughTheContainer) {
  ASSERT_EQ(wwePronunInstall(), 0);
  const Cntr_Def* def = nullptr;
  ASSERT_EQ(Cntr_DefFind(nullptr, "adapt/adaptTxtToPhnC1", &def), 0);
  Parts parts;
  const std::string bytes = pack(def, &parts.stored);
  ASSERT_GT(bytes.size(), 100u);

  GS_Result* holder = GS_ResultNew();
  ptrdiff_t index = 0;
  auto* loaded = static_cast<TxtToPhnC*>(Cntr_Unpack(holder, def, nullptr, bytes.data(), bytes.size(), &index));
  ASSERT_NE(loaded, nullptr) << holder->text;
  EXPECT_EQ(static_cast<size_t>(index), bytes.size());
  EXPECT_EQ(pack(def, loaded), bytes);
  auto* clone = static_cast<TxtToPhnC*>(Cntr_Clone(holder, def, loaded));
  ASSERT_NE(clone, nullptr) << holder->text;
  EXPECT_EQ(pack(def, clone), bytes);
  EXPECT_EQ(transcribeStored(loaded), ". a b . . b a .");
  EXPECT_STREQ(clone->mode, "casual");
  ASSERT_EQ(clone->pronunModelCount, 1u);
  EXPECT_EQ(clone->pronunModel->lexiconSize, parts.model->lexiconSize);
  EXPECT_EQ(std::memcmp(clone->pronunModel->lexiconBytes, parts.model->lexiconBytes, parts.model->lexiconSize), 0);
  txtToPhnFreeC(nullptr, loaded);
  memFree(loaded);
  txtToPhnFreeC(nullptr, clone);
  memFree(clone);

  // Every cut of the record is refused with nothing left behind (the sanitizer's leak check).
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    index = 0;
    EXPECT_EQ(Cntr_Unpack(holder, def, nullptr, bytes.data(), cut, &index), nullptr) << cut;
  }

  // An object that fills the older lexicon's slot loads, and text to phones refuses it.
  uint32_t older = 0;
  parts.stored.lexicon3Count = 1, parts.stored.lexicon3 = &older;
  const std::string withOlder = pack(def, &parts.stored);
  index = 0;
  loaded = static_cast<TxtToPhnC*>(Cntr_Unpack(holder, def, nullptr, withOlder.data(), withOlder.size(), &index));
  ASSERT_NE(loaded, nullptr) << holder->text;
  testing::internal::CaptureStdout();
  EXPECT_EQ(transcribeStored(loaded), "refused: Error: can't clone pronunC\n");
  testing::internal::GetCapturedStdout();
  txtToPhnFreeC(nullptr, loaded);
  memFree(loaded);
  GS_ResultFree(holder);
}

}  // namespace
