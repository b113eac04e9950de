// The class table as a whole: exactly the classes of the checked-in list, and how many of them
// bypass by copying inputs to outputs (GenericBypass) or by mapping channels (ChannelMapBypass).

#include <algorithm>
#include <iterator>
#include <set>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/modules/ModuleSupport.h"

#include <gtest/gtest.h>

namespace velmora::dsp::modules {
namespace {

constexpr uint32_t LISTED_IDS[] = {
#include "dsp-runtime/modules/tests/ClassIds.inc"
};

// Gain laws, adaptive filters and streamed buffers, merged from a branch of their own: until then
// the complete-table checks skip. Remove once they are in.
const std::set<uint32_t> BUILT_ON_ANOTHER_BRANCH = {
    0xBEEF081A, 0xBEEF08D6, 0xBEEF08DA, 0xBEEF0CB8, 0xBEEF0CB9, 0xBEEF0CEE, 0xBEEF0CEF, 0xBEEF0D0C,
    0xBEEF0D0D, 0xBEEF0D2D, 0xBEEF0D49, 0xBEEF0D60, 0xBEEF0FDB, 0xBEEF0FE4, 0xBEEF0FF2};

TEST(ClassTableTest, HoldsExactlyTheListedClassesAndTheirBypasses) {
  const std::set<uint32_t> listed(std::begin(LISTED_IDS), std::end(LISTED_IDS));
  ASSERT_EQ(listed.size(), 448u);
  const ClassTable& table = ModuleClassTable();
  std::set<uint32_t> present;
  uint32_t generic = 0, channelMap = 0;
  for (uint32_t k = 0; k < table.count; ++k) {
    const ClassRecord& record = *table.records[k];
    present.insert(record.classId);
    EXPECT_TRUE(listed.contains(record.classId)) << std::hex << record.classId << " is not in the list";
    generic += record.bypass == GUARDED_GENERIC_BYPASS || record.bypass == GenericBypass;
    channelMap += record.bypass == GUARDED_CHANNEL_MAP_BYPASS || record.bypass == ChannelMapBypass;
  }
  std::set<uint32_t> missing;
  std::set_difference(listed.begin(), listed.end(), present.begin(), present.end(),
                      std::inserter(missing, missing.begin()));
  if (!missing.empty() && std::includes(BUILT_ON_ANOTHER_BRANCH.begin(), BUILT_ON_ANOTHER_BRANCH.end(),
                                        missing.begin(), missing.end())) {
    GTEST_SKIP() << missing.size() << " listed classes are built on another branch (" << generic
                 << " generic and " << channelMap << " channel-map bypasses so far)";
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " listed classes are missing";
  EXPECT_EQ(generic, 337u);
  EXPECT_EQ(channelMap, 7u);
}

}  // namespace
}  // namespace velmora::dsp::modules
