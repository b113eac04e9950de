/*
 * Checks the names object through its whole life: specs are built into objects, which are then
 * checksummed, cloned, combined, searched by name, validated after deliberate damage, and copied
 * through the container layer. Most tests start from one small inventory holding an extra state
 * that no unit refers to, and change a single thing in the spec or the built object. Objects are
 * held by a scoped owner, so an assertion that leaves a test early still frees them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

// Owns one names object and frees it at scope end. Don't copy it: the implicit copy would hold the
// same pointer, and both destructors would free it.
struct NamesPtr {
  Names* p;
  explicit NamesPtr(Names* names) : p(names) {}
  ~NamesPtr() { namesFree(p); }
  Names* operator->() const { return p; }
  Names* get() const { return p; }
};

NamesSpec smallSpec() {
  NamesSpec spec = phoneInventory({"aa", "bb", "xx"});
  spec.states.insert(spec.states.begin() + 4, "xx-2");  // a state no unit owns
  // The insertion moved every state from index 4 up by one, so centers pointing there must follow:
  // 4 becomes 5, while 3 stays. Units without a center keep NAMES_NONE.
  for (UnitSpec& unit : spec.units)
    if (unit.center != NAMES_NONE && unit.center >= 4) ++unit.center;
  return spec;
}

TEST(Names, CrcStepIsPlainMsbFirstCrc32) {
  EXPECT_EQ(crcUpdate16(0, 0, NAMES_CRC_POLYNOMIAL), 0u);
  EXPECT_EQ(crcUpdate16(0, 1, NAMES_CRC_POLYNOMIAL), 0xdeadbeefu);
}

TEST(Names, CrcCoversStatesAndTimedCategoriesOnly) {
  NamesSpec spec = smallSpec();
  NamesPtr base(buildNames(spec));
  // Without categories the two checksums agree; the cases below change one thing at a time to
  // separate them.
  EXPECT_EQ(namesCRC(base.get()), namesTaskCRC(base.get()));

  NamesSpec untimed = spec;
  // A category with zero times changes namesCRC but leaves namesTaskCRC alone.
  untimed.categories.push_back({"ah", 0, 0, 0});
  NamesPtr withUntimed(buildNames(untimed));
  EXPECT_NE(namesCRC(withUntimed.get()), namesCRC(base.get()));
  EXPECT_EQ(namesTaskCRC(withUntimed.get()), namesTaskCRC(base.get()));

  NamesSpec renamedUnit = spec;
  renamedUnit.units[0].name = "zz";
  NamesPtr unitRenamed(buildNames(renamedUnit));
  EXPECT_EQ(namesCRC(unitRenamed.get()), namesCRC(base.get()));

  NamesSpec renamedState = spec;
  renamedState.states[0][0] = 'q';
  NamesPtr stateRenamed(buildNames(renamedState));
  EXPECT_NE(namesCRC(stateRenamed.get()), namesCRC(base.get()));
}

TEST(Names, CloneAndCombine) {
  NamesPtr first(buildNames(smallSpec()));
  NamesSpec secondSpec = phoneInventory({"aa", "cc"});
  secondSpec.states[1] = "bb:NEW3";
  NamesPtr second(buildNames(secondSpec));

  NamesPtr copy(namesCombine(nullptr, second.get()));
  ASSERT_NE(copy.get(), nullptr);
  // Combining with null yields a deep copy with its own text buffer, so both owners can free
  // theirs.
  EXPECT_NE(copy->stateText, second->stateText);
  EXPECT_EQ(namesCRC(copy.get()), namesCRC(second.get()));

  NamesPtr combined(namesCombine(first.get(), second.get()));
  ASSERT_NE(combined.get(), nullptr);
  EXPECT_EQ(combined->realStateCount, first->realStateCount + second->realStateCount);
  // The real states add up, but the three special states appear once, at the end, not once per
  // input.
  EXPECT_EQ(combined->stateCount, combined->realStateCount + 3);
  EXPECT_STREQ(namesStateName(combined.get(), 0), "aa-C");
  const uint16_t base = first->realStateCount;
  EXPECT_EQ(std::string(namesStateName(combined.get(), base)), "aa-C:NEW" + std::to_string(base));
  // States from the second object take their new index as suffix, and an existing suffix is
  // replaced rather than extended: "bb:NEW3" loses its 3.
  EXPECT_EQ(std::string(namesStateName(combined.get(), base + 1)), "bb:NEW" + std::to_string(base + 1));
  EXPECT_STREQ(namesStateName(combined.get(), combined->stateCount - 3), ".garbage");
  EXPECT_EQ(namesValidate(combined.get(), nullptr, 0), 0);
  EXPECT_STREQ(namesUnitName(combined.get(), combined->pauseUnit), ".pau");

  // A timed category of first mapped onto one of its special units (not carried over) is
  // refused with its message.
  NamesSpec noPauseSpec = phoneInventory({"aa"});
  noPauseSpec.units.erase(noPauseSpec.units.begin() + 1);  // no ".pau" on either side
  NamesPtr noPause(buildNames(noPauseSpec));
  NamesSpec badSpec = noPauseSpec;
  // The new name matches no unit of the other object, so the category's target can't be found by
  // name either.
  badSpec.units.back().name = "zz";
  badSpec.categories.push_back({"ee", static_cast<uint16_t>(badSpec.units.size() - 1), 10, 20});
  NamesPtr bad(buildNames(badSpec));
  testing::internal::CaptureStdout();
  EXPECT_EQ(namesCombine(bad.get(), noPause.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: can't find mapped phone 'ee' in combinedNames\n");
  NamesPtr noPauses(namesCombine(noPause.get(), noPause.get()));
  EXPECT_EQ(noPauses->pauseUnit, NAMES_NONE);
}

TEST(Names, Lookups) {
  NamesPtr names(buildNames(smallSpec()));
  // A failed lookup returns the state count, one past the last valid index, so callers must
  // compare against that and not a negative value.
  EXPECT_EQ(namesIndexOf(names.get(), "nothing"), names->stateCount);
  EXPECT_EQ(namesIndexOf(names.get(), "bb-C"), 1);
  EXPECT_EQ(categoryOfState(names.get(), 1), 1);
  // State 4 is the inserted "xx-2"; no unit has it as center, yet it must still resolve to "xx".
  EXPECT_STREQ(namesUnitName(names.get(), categoryOfState(names.get(), 4)), "xx");
}

TEST(Names, ValidationRefusesDamagedObjects) {
  // Each entry breaks one rule, often at the first illegal value: an offset equal to the text
  // size, or a center equal to the state count. The second overwrites the text's final terminator.
  const std::function<void(Names*)> damages[] = {
      [](Names* n) { n->stateNameOffsets[1] = n->stateTextSize; },
      [](Names* n) { n->stateText[n->stateTextSize - 1] = 'x'; },
      [](Names* n) { n->units[0].centerState = n->stateCount; },
      [](Names* n) { n->units[1].nameOffset = 1u << 30; },
      [](Names* n) { n->realStateCount += 1; },
      [](Names* n) { n->pauseUnit = n->unitCount; },
      [](Names* n) { n->units[0].contextPositions = 3; },
      [](Names* n) { n->categoryCount = 1; },
  };
  for (size_t k = 0; k < std::size(damages); ++k) {
    NamesSpec spec = smallSpec();
    spec.categories.push_back({"ah", 0, 10, 20});
    NamesPtr names(buildNames(spec));
    ASSERT_EQ(namesValidate(names.get(), nullptr, 0), 0);
    // The spec already has one category, so setting the count to 1 alone would damage nothing; the
    // array must be gone first. The 7 is that entry's position in the list and must move with it.
    if (k == 7) {
      memFree(names->categories);
      names->categories = nullptr;
    }
    damages[k](names.get());
    char why[128] = "";
    EXPECT_EQ(namesValidate(names.get(), why, sizeof why), 1) << "damage " << k;
    EXPECT_NE(why[0], '\0');
  }
}

TEST(Names, ContainerRoundTrip) {
  ASSERT_EQ(wweSearchInstall(), 0);
  NamesSpec spec = smallSpec();
  spec.categories.push_back({"ah", 0, 10, 20});
  // The trailing NAMES_NONE is an ordinary entry, not a terminator: the copy must report three
  // begins.
  spec.units[0].begins = {1, 2, NAMES_NONE};
  NamesPtr names(buildNames(spec));
  const Cntr_Def* def = nullptr;
  ASSERT_EQ(Cntr_DefFind(nullptr, "nn/descript3", &def), 0);
  void* copy = Cntr_Clone(nullptr, def, names.get());
  ASSERT_NE(copy, nullptr);
  auto* back = static_cast<Names*>(copy);
  EXPECT_EQ(namesValidate(back, nullptr, 0), 0);
  EXPECT_EQ(namesCRC(back), namesCRC(names.get()));
  EXPECT_EQ(back->units[0].beginCount, 3);
  EXPECT_STREQ(namesStateName(back, 4), "xx-2");
  namesFree(back);
}

}  // namespace
