/*
 * Compares constant tables with the running Linux system and with fixed numbers, and checks the
 * layout of generated identifiers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "common/ProcessTables.h"
#include "common/Uuid.h"

using namespace velmora::quillwren;

TEST(ProcessTables, MemInfoPatternReadsTheKernelsLines) {
  std::ifstream meminfo("/proc/meminfo");
  std::regex line(tables::kKeyNumberLinePattern);
  std::set<std::string> found;
  for (std::string text; std::getline(meminfo, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line) && tables::kMemInfoKeys.count(m[1].str())) {
      found.insert(m[1].str());
      EXPECT_GT(m[2].str().size(), 0u);
    }
  }
  // The set ignores repeats, so equal sizes mean that the wanted keys were all found in lines the
  // pattern matched in full.
  EXPECT_EQ(found.size(), tables::kMemInfoKeys.size());
}

TEST(Uuid, VersionFourLayoutAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = generateUuid();
    ASSERT_EQ(id.size(), 36u);
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
    // Index 14 holds the version digit, and index 19 the variant, whose top two bits are 10, hence
    // 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(ProcessTables, ActivityPublishersAreTheFrontEndAndVoice) {
  EXPECT_EQ(tables::kActivityPublishers.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(tables::kActivityPublishers[0]), 0u);
  EXPECT_EQ(static_cast<uint32_t>(tables::kActivityPublishers[1]), 3u);
}
