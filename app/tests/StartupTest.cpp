/*
 * Checks two start-up helpers: the log level limit on release systems and the writing of the OOM
 * score adjustment.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/Startup.h"
#include "common/Log.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

TEST(Startup, ReleaseOsCapsTheLogLevelAtInfo) {
  struct Case {
    int configured;
    const char* os;
    int expected;
  };
  // The limit only lowers: 4 becomes 2 on a release system, but 1 stays 1.
  for (const Case& c : {Case{4, "1.9.0-release", 2}, Case{1, "1.9.0-release", 1}, Case{4, "1.9.0-dev", 4},
                        Case{5, "0.0.0", 5}}) {
    LogCapture capture;
    EXPECT_EQ(releaseOsLogLevel(c.configured, c.os), c.expected) << c.os << " " << c.configured;
    // The message is expected for each release row, even where the level was already low enough.
    EXPECT_EQ(capture.contains("Setting INFO logging because app is running on a release OS"),
              std::string(c.os).find("-release") != std::string::npos);
  }
}

TEST(Startup, OomScoreAdjustIsWrittenAndFailureIsNotFatal) {
  TempDir dir;
  EXPECT_TRUE(writeOomScoreAdjust(300, dir.file("oom")));
  std::ifstream in(dir.file("oom"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "300");
  LogCapture capture;
  // The parent directory does not exist, so the file cannot be created.
  EXPECT_FALSE(writeOomScoreAdjust(-17, dir.file("no/such/dir/oom")));
  EXPECT_TRUE(capture.contains("Cannot open"));
}
