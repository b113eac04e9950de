/*
 * Checks the line format and threshold of the log, its rotation by line and byte count, the
 * clean-up of rotated files, and path splitting. Most rotation tests set a path in a temporary
 * directory, call rotateLogFile() to start the file, write lines and then compare directory
 * listings and contents. Path, threshold, sink and clock are shared by the whole process, so small
 * guard objects put them back or release them when a test ends.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/Log.h"
#include "common/PathUtils.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren::testing;
using ::testing::ElementsAre;

namespace {

// Names that start with a dot are left out, so "." and ".." do not count in the size checks.
std::set<std::string> listDir(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.insert(e->d_name);
  closedir(dir);
  return names;
}

// The stream opens at its end, so the read position is already the size in bytes.
size_t fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

// Counts newline characters, so an unfinished last line would not be counted.
size_t countLines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// Restores the sink and threshold a test changed.
struct LogStateGuard {
  // Read when the guard is constructed, so the guard has to be declared before the test changes
  // the threshold.
  int threshold = logThreshold();
  ~LogStateGuard() {
    setLogThreshold(threshold);
    setLogFilePath("");
    setLogSinkForTesting(nullptr);
  }
};

}  // namespace

TEST(Log, LineHasTimeLevelFileAndLine) {
  LogCapture capture;
  LOGW("value %d of %s", 42, "x");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) \[W\] LogTest\.cpp:\d+ value 42 of x)")))
      << lines[0];
  // The time text is a real UTC time that date(1) reads back.
  std::string time = m[1].str();
  // Cuts the "T" and "Z" away for date: "2021-06-01T12:00:00.123Z" becomes "2021-06-01
  // 12:00:00.123". An exit status of 0 means that date accepted it.
  EXPECT_EQ(std::system(("date -u -d '" + time.substr(0, 10) + " " + time.substr(11, 12) + "' >/dev/null").c_str()), 0);
}

TEST(Log, FormatUtcTimestamp) {
  using namespace std::chrono;
  EXPECT_EQ(formatUtcTimestamp(system_clock::time_point(milliseconds(1622548800123))), "2021-06-01T12:00:00.123Z");
  // Five milliseconds show that the fraction is padded with zeros to three digits.
  EXPECT_EQ(formatUtcTimestamp(system_clock::time_point(milliseconds(5))), "1970-01-01T00:00:00.005Z");
}

TEST(Log, ThresholdDecidesWhichLevelsAreWritten) {
  struct Case {
    int threshold;
    std::string expectedLetters;
  };
  // Threshold 2 lets errors, warnings and information through, 5 lets all five levels through, and
  // -1 silences even errors.
  for (const Case& c : {Case{2, "EWI"}, Case{5, "EWIDV"}, Case{-1, ""}}) {
    LogStateGuard guard;
    LogCapture capture;
    setLogThreshold(c.threshold);
    for (int level = LOG_ERROR; level <= LOG_VERBOSE; ++level) QW_LOG(level, "line");
    std::string letters;
    // The time takes 24 characters (0 to 23), then come a space and "[", so the level letter is at
    // index 26.
    for (const auto& line : capture.lines()) letters += line[26];
    EXPECT_EQ(letters, c.expectedLetters) << "threshold " << c.threshold;
  }
}

TEST(Log, TwoThreadsNeverInterleaveWithinALine) {
  LogCapture capture;
  auto writer = [](char fill) {
    std::string payload(300, fill);
    for (int i = 0; i < 2000; ++i) LOGI("%s", payload.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4000u);
  for (const auto& line : lines) {
    // The payload is the last 300 characters. A line mixed from both threads would hold both
    // letters there and match neither string.
    std::string payload = line.substr(line.size() - 300);
    EXPECT_TRUE(payload == std::string(300, 'a') || payload == std::string(300, 'b')) << line;
  }
}

TEST(Log, RotatesAfterTheLineLimitHasBeenWritten) {
  LogStateGuard guard;
  TempDir dir;
  std::string path = dir.file("q.log");
  setLogFilePath(path);
  // No live file exists yet, so this call only starts one; the listing below still holds a single
  // name.
  rotateLogFile();
  setLogThreshold(LOG_INFO);
  for (int i = 0; i < velmora::quillwren::detail::kLinesPerLogFile; ++i) LOGI("line");
  EXPECT_EQ(listDir(dir.path()).size(), 1u) << "line 100000 must not rotate";
  LOGI("line 100001");
  auto names = listDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  std::string rotated = *std::find_if(names.begin(), names.end(), [](auto& n) { return n != "q.log"; });
  // The limit is checked so that the line after the 100000th still goes to the old file and then
  // triggers the rotation. The old file therefore holds 100001 lines and the new one none.
  EXPECT_EQ(countLines(dir.file(rotated)), 100001u);
  EXPECT_EQ(countLines(path), 0u);
  LOGI("next");
  EXPECT_EQ(countLines(path), 1u);
}

TEST(Log, RotatesAfterTheLineThatReachesTheByteLimit) {
  constexpr int64_t kLimit = velmora::quillwren::detail::kBytesPerLogFile;
  for (const size_t textSize : {size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(textSize);
    LogStateGuard guard;
    TempDir dir;
    const std::string path = dir.file("q.log");
    setLogFilePath(path);
    rotateLogFile();
    setLogThreshold(LOG_INFO);
    const std::string text(textSize, 'x');
    LOGI("%s", text.c_str());
    // Measured on a real line, prefix included, and taken as the size of the later ones, which
    // differ only in the digits of time and source line.
    const int64_t lineSize = static_cast<int64_t>(fileSize(path));
    // Division rounded up: with a limit of 10 and lines of 4 bytes, (10 + 3) / 4 gives 3 lines,
    // because two lines make only 8 bytes.
    const int64_t linesToLimit = (kLimit + lineSize - 1) / lineSize;
    // One line is already written, so starting at 1 and stopping before linesToLimit - 1 leaves
    // linesToLimit - 1 lines in the file. The next one reaches the limit.
    for (int64_t i = 1; i < linesToLimit - 1; ++i) LOGI("%s", text.c_str());
    EXPECT_EQ(listDir(dir.path()).size(), 1u) << "below the limit";
    LOGI("%s", text.c_str());
    auto names = listDir(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string rotated = *std::find_if(names.begin(), names.end(), [](auto& n) { return n != "q.log"; });
    const auto rotatedSize = static_cast<int64_t>(fileSize(dir.file(rotated)));
    EXPECT_GE(rotatedSize, kLimit);
    // The overshoot is less than one line, which shows that the rotation came right after the line
    // that reached the limit and not later.
    EXPECT_LT(rotatedSize, kLimit + lineSize);
    EXPECT_EQ(fileSize(path), 0u);
  }
}

TEST(Log, CleanupKeepsTenNewestAndOnlyTouchesRotatedNames) {
  struct Case {
    int rotatedBefore;
    size_t rotatedAfter;
  };
  for (const Case& c : {Case{11, 10}, Case{25, 15}}) {
    LogStateGuard guard;
    TempDir dir;
    for (int i = 0; i < c.rotatedBefore; ++i) dir.write("q.log." + std::to_string(1000000000 + i), "old");
    // Names that only start like the log file are not rotated files.
    for (const char* other : {"q.log.db", "q.logger", "q.log.12x", "q.log.", "q.log.5-"}) dir.write(other, "keep");
    setLogFilePath(dir.file("q.log"));
    rotateLogFile();
    auto names = listDir(dir.path());
    size_t rotated = 0;
    for (const auto& n : names)
      if (std::regex_match(n, std::regex(R"(q\.log\.\d+)"))) ++rotated;
    // No live log existed, so nothing new was rotated; at most ten are removed per rotation.
    EXPECT_EQ(rotated, c.rotatedAfter) << c.rotatedBefore;
    for (const char* other : {"q.log.db", "q.logger", "q.log.12x", "q.log.", "q.log.5-"})
      EXPECT_TRUE(names.count(other)) << other;
    if (c.rotatedBefore == 11) EXPECT_FALSE(names.count("q.log.1000000000")) << "the oldest goes first";
  }
}

TEST(Log, SameSecondRotationsDoNotOverwrite) {
  LogStateGuard guard;
  TempDir dir;
  setLogFilePath(dir.file("q.log"));
  setLogThreshold(LOG_INFO);
  for (int i = 0; i < 3; ++i) {
    rotateLogFile();
    LOGI("generation %d", i);
  }
  // The first rotation in the loop found no live file, and later ones set aside the generation of
  // the pass before. This call sets aside generation 2, so all three end up in rotated files.
  rotateLogFile();
  auto names = listDir(dir.path());
  // Three generations survive under distinct names, unless the second changed between them.
  std::set<std::string> contents;
  for (const auto& n : names) {
    if (n == "q.log") continue;
    std::ifstream in(dir.file(n));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Drops the prefix with its varying time. Had one rotation overwritten another, a generation
    // would be missing from the set.
    contents.insert(text.substr(text.find("generation")));
  }
  EXPECT_THAT(contents, ElementsAre("generation 0\n", "generation 1\n", "generation 2\n"));
}

namespace {

// A wall clock that stands still until the test moves it, so that a burst of rotations falls
// within one second however slow the machine.
class PinnedLogClock {
 public:
  explicit PinnedLogClock(std::chrono::seconds at) {
    s_now = std::chrono::system_clock::time_point(at);
    // The lambda captures nothing and reads the static s_now, so advance() also affects the clock
    // already installed. Two of these objects at once would share one time.
    setLogClockForTesting([] { return s_now; });
  }
  ~PinnedLogClock() { setLogClockForTesting(nullptr); }
  void advance(std::chrono::seconds by) { s_now += by; }

 private:
  static inline std::chrono::system_clock::time_point s_now;
};

// The rotated files of q.log in the order of their times and, within a second, of their
// suffixes ("q.log.<seconds>" first, then "q.log.<seconds>-<n>" by n).
std::vector<std::string> rotatedInOrder(const std::set<std::string>& names) {
  // The keys are compared as numbers, because as text "-10" would sort before "-2".
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> rotated;
  const std::regex pattern(R"(q\.log\.(\d+)(?:-(\d+))?)");
  for (const auto& name : names) {
    std::smatch m;
    // The live "q.log" has no number and does not match, so it is left out.
    if (!std::regex_match(name, m, pattern)) continue;
    // A name without a suffix counts as 0 and so sorts before "-1" of the same second.
    rotated.push_back({{std::stoull(m[1]), m[2].matched ? std::stoull(m[2]) : 0}, name});
  }
  std::sort(rotated.begin(), rotated.end());
  std::vector<std::string> ordered;
  for (auto& [key, name] : rotated) ordered.push_back(name);
  return ordered;
}

std::vector<std::string> messagesOf(const std::string& path) {
  std::vector<std::string> messages;
  std::ifstream in(path);
  // Cuts off the log prefix, if there is one, and keeps the text from "line " on. A line without
  // that text makes substr throw, so the files read here must hold only such messages.
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find("line ")));
  return messages;
}

}  // namespace

TEST(Log, BurstOfRotationsKeepsTheTenNewestFilesInTheOrderTheyWereMade) {
  using namespace std::chrono_literals;
  struct Case {
    int inFirstSecond;
    int inNextSecond;
  };
  // The pairs cover a single second, two seconds with a long first or second part, and suffixes
  // that pass 9. With 11 + 1, the first second ends at "-10", and the ten files kept are "-2" to
  // "-10" and the plain name of the next second.
  for (const Case& c : {Case{25, 0}, Case{14, 6}, Case{3, 12}, Case{11, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.inFirstSecond << " + " << c.inNextSecond);
    LogStateGuard guard;
    TempDir dir;
    PinnedLogClock clock(1700000000s);
    setLogFilePath(dir.file("q.log"));
    setLogThreshold(LOG_INFO);
    rotateLogFile();  // start-up
    int line = 0;
    const int rotations = c.inFirstSecond + c.inNextSecond;
    for (int rotation = 0; rotation < rotations; ++rotation) {
      // In the 25 + 0 case the index stops at 24, so the clock never moves.
      if (rotation == c.inFirstSecond) clock.advance(1s);
      LOGI("line %d", line++);
      LOGI("line %d", line++);
      rotateLogFile();
    }
    LOGI("line %d", line++);

    const std::vector<std::string> kept = rotatedInOrder(listDir(dir.path()));
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(listDir(dir.path()).size(), 11u);
    std::vector<std::string> messages;
    for (const auto& name : kept) {
      const auto inFile = messagesOf(dir.file(name));
      EXPECT_EQ(inFile.size(), 2u) << name;
      messages.insert(messages.end(), inFile.begin(), inFile.end());
    }
    for (const auto& message : messagesOf(dir.file("q.log"))) messages.push_back(message);
    std::vector<std::string> newest;
    for (int n = line - 21; n < line; ++n) newest.push_back("line " + std::to_string(n));
    EXPECT_EQ(messages, newest);
  }
}

TEST(Log, FirstRotationOfASecondTakesThePlainNameLaterOnesANumberAfterTheHighest) {
  using namespace std::chrono_literals;
  LogStateGuard guard;
  TempDir dir;
  PinnedLogClock clock(1700000000s);
  // Left by an earlier run in this second: the plain name and -1 are gone already.
  dir.write("q.log.1700000000-2", "line old\n");
  dir.write("q.log", "line live\n");
  setLogFilePath(dir.file("q.log"));
  // The live file becomes "-3" although the plain name and "-1" are free. Either of those would
  // sort it before the older "-2".
  rotateLogFile();
  clock.advance(1s);
  LOGI("line next");
  rotateLogFile();
  EXPECT_EQ(rotatedInOrder(listDir(dir.path())),
            (std::vector<std::string>{"q.log.1700000000-2", "q.log.1700000000-3", "q.log.1700000001"}));
  EXPECT_EQ(messagesOf(dir.file("q.log.1700000000-3")), std::vector<std::string>{"line live"});
}

// Until the phone sets it, the device's clock reads 2015, behind the names of files that an
// earlier run rotated; the files that stay must still be the ten made last.
TEST(Log, ClockBehindTheRotatedNamesKeepsTheTenMostRecentlyMade) {
  using namespace std::chrono_literals;
  constexpr std::chrono::seconds kUnsetClock(1420070400);
  constexpr int64_t kDayAhead = 1420070400 + 86400;
  struct Case {
    const char* what;
    bool timesAhead;  // the planted files were also modified a day ahead, in the order made
    bool lastNamedNow;  // the newest planted file has the name of the clock's second
  };
  // By name, files rotated at the 2015 clock look older than the planted ones. In the second case
  // the modification times mislead in the same way. In the third, the newest planted file also has
  // a lower number than the other nine.
  for (const Case& c : {Case{"names a day ahead", false, false}, Case{"names and times a day ahead", true, false},
                        Case{"a name taken in this second", true, true}}) {
    SCOPED_TRACE(c.what);
    LogStateGuard guard;
    TempDir dir;
    std::vector<std::string> made;  // the first line of each file, in the order made
    for (int i = 0; i < 10; ++i) {
      // Gives 1420156800 + i, except for the last file of the third case, which gets 1420070400,
      // the second at which the clock is pinned.
      const int64_t seconds = c.lastNamedNow && i == 9 ? kUnsetClock.count() : kDayAhead + i;
      const std::string name = "q.log." + std::to_string(seconds);
      made.push_back("line planted " + std::to_string(i));
      dir.write(name, made.back() + "\n");
      if (c.timesAhead) {
        // Based on the system's real time, not the pinned clock, because files written during the
        // test get their times from the system. Adding i keeps the order in which the files were
        // made.
        const timespec times[2] = {{time(nullptr) + 86400 + i, 0}, {time(nullptr) + 86400 + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
      }
    }
    dir.write("q.log", "line previous run\n");
    made.push_back("line previous run");
    PinnedLogClock clock(kUnsetClock);
    setLogFilePath(dir.file("q.log"));
    setLogThreshold(LOG_INFO);
    for (int rotation = 0; rotation <= 12; ++rotation) {
      rotateLogFile();  // the first is the one at start-up
      std::vector<std::string> kept;
      for (const auto& name : listDir(dir.path()))
        if (name != "q.log") kept.push_back(messagesOf(dir.file(name)).at(0));
      // Both lists are sorted because names do not show the order of creation here; only which
      // files survive is compared.
      std::sort(kept.begin(), kept.end());
      // The last entry of made is the file just rotated, since the line for the new live file is
      // added only at the end of the pass.
      std::vector<std::string> newest(made.end() - 10, made.end());
      std::sort(newest.begin(), newest.end());
      ASSERT_EQ(kept, newest) << "after rotation " << rotation;
      LOGI("line %d", rotation);
      made.push_back("line " + std::to_string(rotation));
    }
  }
}

TEST(Log, PathWithoutDirectoryRotatesInWorkingDirectory) {
  LogStateGuard guard;
  TempDir dir;
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Twelve old files and the live one make thirteen rotated files. Three are deleted, which leaves
  // ten and the new live log.
  for (int i = 0; i < 12; ++i) dir.write("plain.log." + std::to_string(1100000000 + i), "old");
  dir.write("plain.log", "live\n");
  setLogFilePath("plain.log");
  rotateLogFile();
  auto names = listDir(dir.path());
  // This must not be an ASSERT: returning early would leave the process in the temporary directory
  // for the tests that follow.
  EXPECT_EQ(names.size(), 11u);  // the live file and ten rotated ones
  ASSERT_EQ(chdir(previous), 0);
}

// A command that outlives a rotation would otherwise keep the space of the file the clean-up
// deleted.
TEST(Log, NoCommandInheritsTheLogFile) {
  LogStateGuard guard;
  TempDir dir;
  setLogFilePath(dir.file("q.log"));
  setLogThreshold(LOG_INFO);
  rotateLogFile();
  LOGI("line");
  // Shows that the log file is really in use; otherwise the check below would pass without testing
  // anything.
  ASSERT_EQ(countLines(dir.file("q.log")), 1u);
  for (const std::string& target : descriptorsACommandInherits()) EXPECT_EQ(target.find(dir.path()), std::string::npos);
}

TEST(Log, UnopenableLogFileFallsBackToStandardOutput) {
  LogStateGuard guard;
  TempDir dir;
  // The parent directory does not exist, so the file cannot be opened.
  setLogFilePath(dir.file("missing-dir/q.log"));
  rotateLogFile();  // must not crash; the sink is standard output again
  LOGI("still logging");
  SUCCEED();
}

TEST(PathUtils, SplitPath) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // The directory keeps its trailing slash, so directory and name joined give a usable path. A
  // bare name gets "./", and a path ending in a slash gets an empty name.
  for (const Case& c : {Case{"c.wav", "./", "c.wav"}, Case{"/x", "/", "x"}, Case{"dir/", "dir/", ""},
                        Case{"a/b/c.wav", "a/b/", "c.wav"}}) {
    auto [directory, name] = splitPath(c.path);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}
