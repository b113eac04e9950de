/*
 * Checks how a QuillwrenConfig is built from an argument list and an optional ini file. Most tests
 * go through parse(), which runs fromArgList with stdout and stderr captured, and then look at
 * both the resulting fields and the printed text. A refused value shows up in two places: the
 * field keeps its default and a message appears on stderr, while start-up goes on. The version
 * flag is tested without parse(), because that call ends the process instead of returning.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/QuillwrenConfig.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

struct Parsed {
  QuillwrenConfig config;
  std::string out;
  std::string err;
};

// Takes the arguments by value because the program name has to be put in front, as a real argument
// list has it.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qt-quillwren-app");
  std::vector<const char*> argv;
  // These pointers borrow the strings inside args, so args must be complete before this loop and
  // must not change until fromArgList has returned.
  for (auto& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The two texts start empty and are filled in below, since captured output can be fetched only
  // after the call has finished.
  Parsed p{QuillwrenConfig::fromArgList(static_cast<int>(argv.size()), argv.data()), "", ""};
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

}  // namespace

// The values here are also what the command-line cases fall back to when an option is refused, for
// example 9095 for the port and 18 for the sensitivity. A changed default has to be changed in
// both tests.
TEST(QuillwrenConfig, DefaultsWithoutArgumentsOrIniFile) {
  Parsed p = parse({});
  const QuillwrenConfig& c = p.config;
  EXPECT_TRUE(p.err.empty()) << p.err;
  EXPECT_FALSE(c.exit);
  EXPECT_EQ(c.dataPath, "/var/lib/qt-quillwren-app");
  EXPECT_EQ(c.phonePort, 9095);
  EXPECT_EQ(c.localCommandSensitivity, 18);
  EXPECT_EQ(c.afeType, "vod");
  EXPECT_EQ(c.playbackDevice, "default");
  EXPECT_EQ(c.recordDevice, "default");
  EXPECT_EQ(c.recordChannels, 1);
  EXPECT_EQ(c.recordBits, 16);
  EXPECT_EQ(c.inputChannels, 2);
  EXPECT_EQ(c.opusBitrate, 64000);
  EXPECT_EQ(c.logLevel, 5);
  EXPECT_EQ(c.abMetadataPath, "/dev/misc");
  EXPECT_EQ(c.otaPath, "/var/cache/ota/");
  EXPECT_EQ(c.cachePath, "/var/cache/");
  EXPECT_EQ(c.imageCacheSize, 0);
  EXPECT_EQ(c.oomScoreAdjust, 0);
  EXPECT_EQ(c.wampKeyFile, "/etc/quillwren/wamp.key");
  EXPECT_FALSE(c.headlessMode || c.sendWakeword || c.hideCursor || c.exitAfterPlayback);
  // Fatal on purpose: the loop would pass without checking anything if the list were empty.
  ASSERT_EQ(c.wakewords.size(), 3u);
  for (const auto& w : c.wakewords) {
    EXPECT_EQ(w.file, "");
    EXPECT_EQ(w.sensitivity, 4);
    EXPECT_EQ(w.hpfFrequency, 0);
    EXPECT_EQ(w.windLevel, 0);
  }
}

TEST(QuillwrenConfig, CommandLineCases) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const QuillwrenConfig&)> holds;
    std::string stderrHas;  // empty: no error expected
  };
  // Limits are tested from both sides: sensitivity 25 is taken and 26 refused, image cache size -1
  // is taken and -2 refused. The first row's 0x2387 is 9095, equal to the default port, so there
  // the empty stderr is what tells an accepted hexadecimal value from a fallback.
  const Case cases[] = {
      {{"-p", "0x2387"}, [](auto& c) { return c.phonePort == 9095; }, ""},
      {{"-p", "1234"}, [](auto& c) { return c.phonePort == 1234; }, ""},
      {{"-p", "70000"}, [](auto& c) { return c.phonePort == 9095; }, "phone-port"},
      {{"-p", "-5"}, [](auto& c) { return c.phonePort == 9095; }, "phone-port"},
      {{"-p", "12x"}, [](auto& c) { return c.phonePort == 9095; }, "phone-port"},
      {{"--phone-port="}, [](auto& c) { return c.phonePort == 0; }, ""},
      {{"--phone-port=", "-t", "h"}, [](auto& c) { return c.phonePort == 0 && c.phoneHost == "h"; }, ""},
      {{"-S", "26"}, [](auto& c) { return c.localCommandSensitivity == 18; }, "not in range"},
      {{"-S", "25"}, [](auto& c) { return c.localCommandSensitivity == 25; }, ""},
      {{"-o", "128001"}, [](auto& c) { return c.opusBitrate == 64000; }, "not in range"},
      {{"-o", "0"}, [](auto& c) { return c.opusBitrate == 0; }, ""},
      {{"--image-cache-size=-2"}, [](auto& c) { return c.imageCacheSize == 0; }, "not in range"},
      {{"--image-cache-size=-1"}, [](auto& c) { return c.imageCacheSize == -1; }, ""},
      {{"--oom-score-adjust", "40000"}, [](auto& c) { return c.oomScoreAdjust == 0; }, "oom-score-adjust"},
      {{"--oom-score-adjust", "-1000"}, [](auto& c) { return c.oomScoreAdjust == -1000; }, ""},
      {{"--wamp-key-file", "/run/keys/wamp.key"}, [](auto& c) { return c.wampKeyFile == "/run/keys/wamp.key"; }, ""},
      {{"--log-level", "9"}, [](auto& c) { return c.logLevel == 9; }, ""},
      {{"--afe-file-vod", "v.bin", "--afe-file-bolom", "b.bin"},
       [](auto& c) { return c.afeFileVod == "v.bin" && c.afeFileBolom == "b.bin"; }, ""},
      {{"--hide-cursor", "true", "-a", "hw:7"}, [](auto& c) { return c.hideCursor && c.playbackDevice == "hw:7"; }, ""},
      {{"--headless-mode", "on", "--send-wakeword"}, [](auto& c) { return c.headlessMode && c.sendWakeword; }, ""},
      {{"-f", "a.bin", "-s", "7", "--wakeword-2-file", "b.bin", "--wakeword-3-windlevel", "2"},
       [](auto& c) {
         // The unnumbered options -f and -s set the first wake word; the numbered ones count from
         // 1, so "--wakeword-2-file" lands in index 1.
         return c.wakewords[0].file == "a.bin" && c.wakewords[0].sensitivity == 7 && c.wakewords[1].file == "b.bin" &&
                c.wakewords[2].windLevel == 2;
       },
       ""},
      // Unknown options are reported and start-up continues with what was set.
      {{"-t", "10.0.0.2", "--no-such-option"}, [](auto& c) { return c.phoneHost == "10.0.0.2" && !c.exit; }, "no-such-option"},
      {{"--config", "nonexistent.ini"}, [](auto& c) { return !c.exit; }, "nonexistent.ini"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    Parsed p = parse(c.args);
    EXPECT_TRUE(c.holds(p.config)) << label;
    // Holds for the rows with an error message too: a bad option never asks the caller to exit.
    EXPECT_FALSE(p.config.exit) << label;
    // Needs its own branch, because searching for an empty text succeeds in whatever was printed.
    if (c.stderrHas.empty())
      EXPECT_TRUE(p.err.empty()) << label << ": " << p.err;
    else
      EXPECT_NE(p.err.find(c.stderrHas), std::string::npos) << label << ": " << p.err;
  }
}

TEST(QuillwrenConfig, HelpIsPrintedWithoutHiddenOptions) {
  Parsed p = parse({"-h"});
  // Help returns to the caller with the exit flag set, which is why parse() can be used here.
  EXPECT_TRUE(p.config.exit);
  EXPECT_NE(p.out.find("Velmora Quillwren Application: HEAD-v0.48.2-g7c44b7c3"), std::string::npos);
  EXPECT_NE(p.out.find("--image-cache-size"), std::string::npos);
  // These two options still work, as the command-line cases show; they are only left out of the
  // help text.
  EXPECT_EQ(p.out.find("--afe-file-vod"), std::string::npos);
  EXPECT_EQ(p.out.find("--afe-file-bolom"), std::string::npos);
}

TEST(QuillwrenConfig, IniFileAndCommandLineOverIni) {
  TempDir dir;
  // Keys are the long option names without the leading dashes, one per line.
  dir.write("q.ini",
            "phone-port=1234\nheadless-mode=true\nsend-wakeword=true\nlog-level=3\ndata-path=/data\n"
            "wamp-key-file=/data/wamp.key\n");
  Parsed fromIni = parse({"--config", dir.file("q.ini")});
  EXPECT_TRUE(fromIni.err.empty()) << fromIni.err;
  EXPECT_EQ(fromIni.config.phonePort, 1234);
  EXPECT_TRUE(fromIni.config.headlessMode);
  EXPECT_TRUE(fromIni.config.sendWakeword);
  EXPECT_EQ(fromIni.config.logLevel, 3);
  EXPECT_EQ(fromIni.config.dataPath, "/data");
  EXPECT_EQ(fromIni.config.wampKeyFile, "/data/wamp.key");

  // The command line wins over the ini file: 4321 replaces 1234 and log level 1 replaces 3, while
  // the data path, given only in the file, stays.
  Parsed overridden = parse({"--config", dir.file("q.ini"), "-p", "4321", "--log-level", "1"});
  EXPECT_EQ(overridden.config.phonePort, 4321);
  EXPECT_EQ(overridden.config.logLevel, 1);
  EXPECT_EQ(overridden.config.dataPath, "/data");
}

TEST(QuillwrenConfig, VersionFlagPrintsAndExits) {
  const char* argv[] = {"qt-quillwren-app", "-v"};
  // Runs the call in a child process, so that its exit with code 0 can be observed without ending
  // the test run.
  EXPECT_EXIT(QuillwrenConfig::fromArgList(2, argv), ::testing::ExitedWithCode(0), "");
}
