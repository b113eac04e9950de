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
  EXPECT_TRUE(missing.empty()) << missing.size() << " listed classes are missing";
  // The two stream buffers republish their own id when bypassed, so that readers keep their
  // buffer; with them the table holds 336 generic bypasses.
  EXPECT_EQ(generic, 336u);
  EXPECT_EQ(channelMap, 7u);
}

}  // namespace
}  // namespace velmora::dsp::modules
