#pragma once
// Wake-word models by wind level: the table built from the three configured wake-word slots and
// the model switch a new wind level asks for.

#include <array>
#include <map>
#include <optional>
#include <string>

namespace velmora::quillwren {

struct WakewordSlot {
  std::string file;
  int operatingPoint = 0;
  int highPassHz = 0;
  int windLevel = 0;
};

struct WindLevelEntry {
  std::string file;
  int operatingPoint = 0;
  int highPassHz = 0;
  bool operator==(const WindLevelEntry&) const = default;
};

class WindLevelTable {
 public:
  // Level 0 uses slot 1; each higher level the highest slot whose wind level has been reached,
  // up to the wind level of the last configured slot. No configured slot: only level 0.
  explicit WindLevelTable(const std::array<WakewordSlot, 3>& slots);

  int maxLevel() const { return maxLevel_; }
  int configuredSlots() const { return configured_; }
  // A level outside the table has an empty entry.
  WindLevelEntry at(int level) const;
  const std::map<int, WindLevelEntry>& entries() const { return entries_; }

  // The model to load when the wind moves from currentLevel to level: only when the capped
  // levels' high-pass frequencies differ.
  std::optional<WindLevelEntry> switchFor(int currentLevel, int level) const;

 private:
  std::map<int, WindLevelEntry> entries_;
  int maxLevel_ = 0;
  int configured_ = 0;
};

}  // namespace velmora::quillwren
