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
  // Every family bypasses as it is specified: 340 classes copy inputs to outputs and 7 map
  // channels. Four classes publish their own id on their output wire for readers to find them,
  // the two stream buffers and the two circular-buffer writers; a copying bypass would put audio
  // where the id belongs and cut every reader off, so they keep publishing it when bypassed.
  // That leaves 336 generic bypasses.
  for (uint32_t ownId : {0xBEEF0FDBu, 0xBEEF0FE4u, 0xBEEF0CE4u, 0xBEEF0CE5u}) {
    const auto* end = table.records + table.count;
    const auto* found = std::find_if(table.records, end, [&](const ClassRecord* r) { return r->classId == ownId; });
    ASSERT_NE(found, end);
    const ClassRecord* record = *found;
    EXPECT_NE(record->bypass, GUARDED_GENERIC_BYPASS) << std::hex << ownId;
    EXPECT_NE(record->bypass, GenericBypass) << std::hex << ownId;
  }
  EXPECT_EQ(generic, 340u - 4u);
  EXPECT_EQ(channelMap, 7u);
}

}  // namespace
}  // namespace velmora::dsp::modules
