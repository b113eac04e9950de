#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

// Two groups and two modes: "casual" rewrites both, "careful" switches group 0 off. Rules:
// flap (group 0), drop (group 1), keep (group 0, fixed rewrite), own (group 1, its own
// optional state).
struct RuleSetFixture {
  std::string text;
  std::vector<PhoneRule> rules;
  std::vector<uint32_t> modes;
  std::vector<uint8_t> table;
  PhoneRuleSet set{};

  uint32_t addText(const char* s) {
    const auto at = static_cast<uint32_t>(text.size());
    text.append(s).push_back('\0');
    return at;
  }
  RuleSetFixture() {
    const struct {
      const char* name;
      uint16_t flags;
    } specs[] = {{"flap", 0x00}, {"drop", 0x10}, {"keep", 0x00 | PHONE_RULE_FIXED | 1}, {"own", 0x10 | PHONE_RULE_OWN_STATE | 3}};
    for (const auto& s : specs) rules.push_back(PhoneRule{static_cast<uint16_t>(addText(s.name)), s.flags, 0, 0, nullptr, nullptr});
    modes = {addText("casual"), addText("careful")};
    // (mode 0: g0 1, g1 1), (mode 1: g0 0, g1 1), two bits each, lowest first.
    table = {static_cast<uint8_t>(1 | 1 << 2 | 0 << 4 | 1 << 6)};
    set.ruleCount = static_cast<uint16_t>(rules.size());
    set.groupCount = 2;
    set.modeCount = 2;
    set.stateTableSize = 1;
    set.defaultModeCount = 2;
    set.rules = rules.data();
    set.modeNames = modes.data();
    set.stateTable = table.data();
    set.textSize = static_cast<uint32_t>(text.size());
    set.text = text.data();
  }
};

std::vector<uint16_t> statesOf(const PhoneRuleStates* s, uint16_t count) {
  return s != nullptr ? std::vector<uint16_t>(s->states, s->states + count) : std::vector<uint16_t>{};
}

TEST(PhoneRules, ModesAndListsSetTheStates) {
  RuleSetFixture f;
  const char* drop[] = {"drop"};
  const char* flap[] = {"flap"};
  struct Case {
    const char* name;
    const char* mode;
    const char* const* rewrite;
    const char* const* optional;
    const char* const* ignore;
    std::vector<uint16_t> states;
  } cases[] = {
      {"ignored switches off all but the fixed", "ignored", nullptr, nullptr, nullptr, {0, 0, 1, 0}},
      {"optional, with one rule ignored", "optional", nullptr, nullptr, drop, {3, 0, 1, 3}},
      {"a named mode reads its row", "careful", nullptr, nullptr, nullptr, {0, 1, 1, 3}},
      {"the later list wins", "casual", flap, nullptr, flap, {0, 1, 1, 3}},
      {"a list forces a state", "careful", flap, nullptr, nullptr, {1, 1, 1, 3}},
      {"defaults: casual, then careful combined", nullptr, nullptr, nullptr, nullptr, {3, 1, 3, 3}},
  };
  for (const Case& c : cases) {
    CompileError error;
    PhoneRuleStates* s = phoneRulesInit(&f.set, c.mode, c.rewrite, c.rewrite ? 1 : 0, c.optional, c.optional ? 1 : 0,
                                        c.ignore, c.ignore ? 1 : 0, &error);
    ASSERT_NE(s, nullptr) << c.name << ": " << error.text;
    EXPECT_EQ(statesOf(s, f.set.ruleCount), c.states) << c.name;
    phoneRulesFree(s);
  }
}

TEST(PhoneRules, DisagreeingModeMakesGroupsOptional) {
  RuleSetFixture f;
  CompileError error;
  PhoneRuleStates* s = phoneRulesInit(&f.set, "casual", nullptr, 0, nullptr, 0, nullptr, 0, &error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(statesOf(s, 4), (std::vector<uint16_t>{1, 1, 1, 3}));
  ASSERT_EQ(phoneRulesApplyMode(s, "careful", &error), 0);
  // Group 0 disagrees (rewrite against off): optional. Group 1 agrees and keeps its states.
  EXPECT_EQ(statesOf(s, 4), (std::vector<uint16_t>{3, 1, 3, 3}));
  EXPECT_EQ(phoneRulesApplyMode(s, "hurried", &error), 1);
  EXPECT_EQ(error.code, PHONE_RULES_MODE_ERROR);
  EXPECT_STREQ(error.text, "hurried");
  phoneRulesFree(s);
  phoneRulesFree(nullptr);
}

TEST(PhoneRules, UnknownModesAndDamagedSetsFail) {
  RuleSetFixture f;
  CompileError error;
  EXPECT_EQ(phoneRulesInit(&f.set, "fast", nullptr, 0, nullptr, 0, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error.code, PHONE_RULES_MODE_ERROR);
  EXPECT_STREQ(error.text, "fast");
  EXPECT_EQ(phoneRulesInit(nullptr, "casual", nullptr, 0, nullptr, 0, nullptr, 0, &error), nullptr);

  struct Damage {
    const char* name;
    void (*apply)(RuleSetFixture&);
  } damages[] = {
      {"group out of range", [](RuleSetFixture& x) { x.rules[1].flags = 0x50; }},
      {"name outside the text", [](RuleSetFixture& x) { x.rules[0].nameOffset = 0xfff0; }},
      {"unterminated text", [](RuleSetFixture& x) { x.text.back() = 'x'; }},
      {"table too small", [](RuleSetFixture& x) { x.set.groupCount = 3; }},
      {"element out of range", [](RuleSetFixture& x) {
         static uint16_t element = 4;
         x.rules[0].firstCount = 1, x.rules[0].first = &element;
       }},
  };
  for (const Damage& d : damages) {
    RuleSetFixture broken;
    d.apply(broken);
    EXPECT_EQ(phoneRulesInit(&broken.set, "casual", nullptr, 0, nullptr, 0, nullptr, 0, &error), nullptr) << d.name;
    EXPECT_EQ(error.code, 3) << d.name;
  }
}

}  // namespace
