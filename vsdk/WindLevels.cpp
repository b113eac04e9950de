/*
 * Maps wind levels to wake-word models once, in the constructor, and then answers from that map.
 * The table does not remember the current level: the caller passes it to switchFor, which caps
 * both levels and compares their entries.
 */
#include "vsdk/WindLevels.h"

#include <algorithm>

#include "common/Log.h"

namespace velmora::quillwren {

namespace {
WindLevelEntry entryOf(const WakewordSlot& slot) { return {slot.file, slot.operatingPoint, slot.highPassHz}; }
}  // namespace

WindLevelTable::WindLevelTable(const std::array<WakewordSlot, 3>& slots) {
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    LOGD("Config wakeword %zu: %s op %d hpf %d wind %d", i, slot.file.c_str(), slot.operatingPoint, slot.highPassHz,
         slot.windLevel);
    // The count also gives the index of the last slot, so slots must be filled from the first
    // without gaps.
    configured_ += !slot.file.empty();
  }
  // Without a configured slot there is no level to reach: keep the single entry 0.
  maxLevel_ = configured_ > 0 ? std::max(0, slots[configured_ - 1].windLevel) : 0;
  LOGD("Configured wakewords: %d Max wind for configured wakewords: %d", configured_, maxLevel_);

  entries_[0] = entryOf(slots[0]);
  int c = 0;
  for (int level = 1; level <= maxLevel_; ++level) {
    // Moves up at most one slot per level, so wind levels must rise from slot to slot. With 0, 2
    // and 4, levels 0 and 1 use the first slot, 2 and 3 the second, 4 the third.
    if (c < configured_ - 1 && slots[c + 1].windLevel == level) ++c;
    entries_[level] = entryOf(slots[c]);
  }
  for (const auto& [level, entry] : entries_)
    LOGD("wind level %d => (%d Hz, %s, %d)", level, entry.highPassHz, entry.file.c_str(), entry.operatingPoint);
}

WindLevelEntry WindLevelTable::at(int level) const {
  auto found = entries_.find(level);
  return found != entries_.end() ? found->second : WindLevelEntry{};
}

std::optional<WindLevelEntry> WindLevelTable::switchFor(int currentLevel, int level) const {
  const int capped = std::min(maxLevel_, level);
  if (capped == currentLevel) return std::nullopt;
  WindLevelEntry next = at(capped);
  WindLevelEntry previous = at(std::min(maxLevel_, currentLevel));
  // Levels served by the same slot have equal frequencies and so ask for no reload.
  if (next.highPassHz == previous.highPassHz) return std::nullopt;
  return next;
}

}  // namespace velmora::quillwren
