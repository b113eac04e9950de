// Wake-word models by wind level and the switch between them.
#include <gtest/gtest.h>

#include "vsdk/WindLevels.h"

using namespace velmora::quillwren;

namespace {
// The last number is the wind level from which the slot applies, and the one before it the
// high-pass filter.
const WakewordSlot kCalm{"/m/calm.bin", 10, 80, 0};
const WakewordSlot kWindy{"/m/windy.bin", 12, 150, 2};
const WakewordSlot kStorm{"/m/storm.bin", 14, 250, 4};
const WindLevelEntry kCalmEntry{"/m/calm.bin", 10, 80};
const WindLevelEntry kWindyEntry{"/m/windy.bin", 12, 150};
const WindLevelEntry kStormEntry{"/m/storm.bin", 14, 250};
}  // namespace

TEST(WindLevels, EachLevelUsesTheHighestSlotReached) {
  WindLevelTable table({kCalm, kWindy, kStorm});
  EXPECT_EQ(table.maxLevel(), 4);
  EXPECT_EQ(table.configuredSlots(), 3);
  // Levels 0 and 1 use the calm slot, 2 and 3 the windy one, 4 the storm one.
  const WindLevelEntry expected[] = {kCalmEntry, kCalmEntry, kWindyEntry, kWindyEntry, kStormEntry};
  ASSERT_EQ(table.entries().size(), 5u);
  for (int level = 0; level <= 4; ++level) EXPECT_EQ(table.at(level), expected[level]) << level;
  // A lookup past the table gives an empty entry; only switchFor caps the level.
  EXPECT_EQ(table.at(5), WindLevelEntry{});
}

TEST(WindLevels, FewerSlotsShortenOrKeepTheTable) {
  // A lone slot that starts at level 3 also serves levels 0 to 2.
  WindLevelTable one({WakewordSlot{"/m/calm.bin", 10, 80, 3}, {}, {}});
  EXPECT_EQ(one.maxLevel(), 3);
  for (int level = 0; level <= 3; ++level) EXPECT_EQ(one.at(level), kCalmEntry) << level;

  // Without any slot the table still has one entry, for level 0.
  WindLevelTable none({WakewordSlot{}, {}, {}});
  EXPECT_EQ(none.maxLevel(), 0);
  EXPECT_EQ(none.entries().size(), 1u);
  EXPECT_FALSE(none.switchFor(0, 4));
}

TEST(WindLevels, TheModelSwitchesOnlyWhenTheHighPassFilterChanges) {
  WindLevelTable table({kCalm, kWindy, kStorm});
  EXPECT_FALSE(table.switchFor(0, 1));  // same slot
  EXPECT_EQ(table.switchFor(1, 2), kWindyEntry);
  EXPECT_FALSE(table.switchFor(2, 3));
  // Level 9 is treated as 4, so the filter goes from 150 to 250.
  EXPECT_EQ(table.switchFor(3, 9), kStormEntry);  // capped at the maximum
  EXPECT_FALSE(table.switchFor(4, 9));
  EXPECT_EQ(table.switchFor(4, 0), kCalmEntry);
  // Level -1 has no filter to compare with, so a switch is due.
  EXPECT_EQ(table.switchFor(-1, 2), kWindyEntry);  // before the first report

  // Same filter, different files: no switch.
  WindLevelTable sameFilter({kCalm, WakewordSlot{"/m/other.bin", 11, 80, 1}, {}});
  // Both slots use filter 80, which outweighs the different path.
  EXPECT_FALSE(sameFilter.switchFor(0, 1));
}
