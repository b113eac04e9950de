// The readers of /proc files, df output, thermal zones and out-of-memory reports: tables of
// texts an outsider could write, and the real /proc/meminfo and "df -m" of this machine
// against Debian's Python reading the same.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/FileUtils.h"
#include "common/testing/TestSupport.h"
#include "log/SystemStats.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::log;
using namespace velmora::quillwren::testing;
using ::testing::ElementsAre;
using nlohmann::json;

TEST(StatusText, TakesKeyColonBlanksNumberAndIgnoresTheRest) {
  struct Case {
    const char* line;
    // nullopt means the key must be missing from the result, not present with 0.
    std::optional<int64_t> value;  // under the key "K1"
  } cases[] = {
      {"K1:       16384 kB", 16384},
      {"K1:\t7", 7},
      {"K1: 12abc", 12},
      {"K1:7", std::nullopt},          // no blank after the colon
      {"K1 : 7", std::nullopt},        // blank before the colon
      {"K1: -7", std::nullopt},        // no sign
      {"K1:   ", std::nullopt},
      {"K1: 99999999999999999999", std::nullopt},  // beyond 64 bits: logged, skipped
      {"K1: 9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    // The case stands between two other lines. The first shows that a key with parentheses is not
    // taken, the last that a refused line does not stop the lines after it from being read.
    auto values = parseStatusText(std::string("A(b): 3\n") + c.line + "\nLast: 4");
    EXPECT_EQ(values.count("A(b)"), 0u);
    EXPECT_EQ(values.at("Last"), 4);
    if (c.value)
      EXPECT_EQ(values.at("K1"), *c.value) << c.line;
    else
      EXPECT_EQ(values.count("K1"), 0u) << c.line;
  }
  // The length of 5 keeps the two leading NUL bytes, where a plain C string would end at once and
  // test only empty input.
  EXPECT_TRUE(parseStatusText(std::string("\0\0:\n\n", 5)).empty());
}

TEST(StatusText, AgreesWithPythonOnThisMachinesMeminfo) {
  auto ours = readStatusFile("/proc/meminfo");
  ASSERT_TRUE(ours);
  // Memory moves between two reads: compare the keys and the fixed totals.
  json python = json::parse(runCommand("/usr/bin/python3 -c \"import json,re;print(json.dumps({m.group(1): int(m.group(2)) "
                                       "for m in re.finditer(r'^([a-zA-Z0-9]+):\\s+([0-9]+)', open('/proc/meminfo').read(), "
                                       "re.M)}))\"",
                                       true));
  ASSERT_TRUE(python.is_object());
  std::vector<std::string> ourKeys, pythonKeys;
  // The Python pattern allows letters and digits only in a key, so names such as Active(anon) must
  // be missing from both lists.
  for (const auto& [key, value] : *ours) ourKeys.push_back(key);
  for (const auto& [key, value] : python.items()) pythonKeys.push_back(key);
  // Only the Python list is sorted. Ours is compared in the order the container gives it, so the
  // test also needs readStatusFile to yield ascending keys.
  std::sort(pythonKeys.begin(), pythonKeys.end());
  EXPECT_EQ(ourKeys, pythonKeys);
  EXPECT_EQ(ours->at("MemTotal"), python["MemTotal"].get<int64_t>());
  EXPECT_EQ(ours->at("SwapTotal"), python["SwapTotal"].get<int64_t>());
}

TEST(StatusFile, MissingFileIsLoggedAndGivesNothing) {
  LogCapture log;
  EXPECT_FALSE(readStatusFile("/nonexistent/meminfo"));
  EXPECT_TRUE(log.contains("Failed to open /nonexistent/meminfo. Cannot report memory usage."));
}

TEST(DfOutput, SixWordsPerLineFromTheSecondOnAndIntegersOnly) {
  LogCapture log;
  // Four lines follow the header. Those for / and /tmp have six words, the blank in "my disk"
  // makes a seventh, and the last line has none. That leaves two mounts and two log messages.
  auto mounts = parseDfOutput(
      "Filesystem     1M-blocks  Used Available Use% Mounted on\n"
      "/dev/root          1000    400       600  40% /\n"
      "/dev/sdb1          2000   1500       500  75% /media/my disk\n"
      "tmpfs               100      0       100   0% /tmp\n"
      "\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].usedMb, 400);
  EXPECT_EQ(mounts[0].availableMb, 600);
  EXPECT_EQ(mounts[1].mountPoint, "/tmp");
  EXPECT_EQ(log.count("unexpected output from df, ignoring"), 2u);  // the blank mount point, the empty line
  // A line with the right number of words but a bad figure is not skipped like the ones above: it
  // throws and ends the whole parse. Text that is no number and a number that is too large give
  // different exception types.
  EXPECT_THROW(parseDfOutput("header\nfs 1 - 1 0% /x\n"), std::invalid_argument);
  EXPECT_THROW(parseDfOutput("header\nfs 1 99999999999999999999 1 0% /x\n"), std::out_of_range);
  EXPECT_TRUE(parseDfOutput("").empty());
}

TEST(DfOutput, AgreesWithPythonOnThisMachine) {
  // df runs twice, here and inside Python, and used space can change in between, so only the mount
  // points are compared.
  auto ours = parseDfOutput(runCommand("df -m", false));
  // Python splits the same command's lines; mount points without blanks only.
  json python = json::parse(runCommand(
      "/usr/bin/python3 -c \"import json,subprocess;rows=[l.split() for l in subprocess.run(['df','-m'],"
      "capture_output=True,text=True).stdout.splitlines()[1:]];print(json.dumps([r[5] for r in rows if len(r)==6]))\"",
      true));
  std::vector<std::string> mountPoints;
  for (const auto& mount : ours) mountPoints.push_back(mount.mountPoint);
  EXPECT_EQ(json(mountPoints), python);
  // Two empty lists would agree as well, so this makes sure that something was compared.
  EXPECT_FALSE(ours.empty());
}

TEST(Uptime, WholeMinutesOfTheFirstField) {
  // 12345.67 seconds are 205.76 minutes, and the fraction is dropped rather than rounded. In the
  // same way 59.99 seconds are still minute 0.
  EXPECT_EQ(uptimeMinutes("12345.67 2019.31"), 205);
  EXPECT_EQ(uptimeMinutes("59.99 1"), 0);
  EXPECT_EQ(uptimeMinutes("60"), 1);
  EXPECT_THROW(uptimeMinutes(""), std::invalid_argument);
  // The field has to start with a digit: a bare fraction is refused, not read as 0.
  EXPECT_THROW(uptimeMinutes(".5 1"), std::invalid_argument);
  EXPECT_GE(uptimeMinutes(readFileTrimmed("/proc/uptime")), 0);
}

TEST(Temperature, MillidegreesAsTwoDecimals) {
  // 45123 thousandths are 45.123 degrees, printed with two decimals as 45.12.
  EXPECT_EQ(celsiusText("45123"), "45.12");
  EXPECT_EQ(celsiusText("-5000"), "-5.00");
  EXPECT_EQ(celsiusText("0"), "0.00");
  EXPECT_THROW(celsiusText(""), std::invalid_argument);  // a zone that does not exist
  // Trailing text is an error here, unlike in parseStatusText, where "12abc" reads as 12.
  EXPECT_THROW(celsiusText("45 C"), std::invalid_argument);
}

TEST(OomReport, InfoFromLinesThreeToFiveOfAtLeastFive) {
  // Line three becomes the process, line four the score and line five the vmrss text, unit
  // included. The first two lines do not appear in the result.
  EXPECT_EQ(oomReportInfo("a\nb\nvoice\n900\n123456 kB\n"), "process: voice score:900 vmrss:123456 kB");
  // Lines after the fifth change nothing.
  EXPECT_EQ(oomReportInfo("a\nb\nc\nd\ne\nf\ng"), "process: c score:d vmrss:e");
  EXPECT_EQ(oomReportInfo("a\nb\nc\nd\n"), std::nullopt);
  EXPECT_EQ(oomReportInfo("a\nb\nc\nd\n\n\n  \n"), std::nullopt);  // trailing blanks do not count
  EXPECT_EQ(oomReportInfo(""), std::nullopt);
}

class OomDirectory : public ::testing::Test {
 protected:
  // Only names the path. Each test decides whether a directory or a link is put there.
  std::string oom() const { return dir.file("oom"); }
  // Strips the directory and its slash, then sorts, because a directory listing comes in no fixed
  // order.
  std::vector<std::string> names(const std::vector<OomReport>& reports) const {
    std::vector<std::string> found;
    for (const auto& report : reports) found.push_back(report.path.substr(oom().size() + 1));
    std::sort(found.begin(), found.end());
    return found;
  }
  TempDir dir;
};

TEST_F(OomDirectory, ReadsRegularOomFilesAndNeverFollowsALink) {
  ASSERT_EQ(::mkdir(oom().c_str(), 0700), 0);
  dir.write("secret", "1\n2\n3\n4\n5\n");
  dir.write("oom/oom", "a\nb\nc\nd\ne\n");
  // Too short for oomReportInfo, yet it is expected in the result: reading the files does not
  // judge their content.
  dir.write("oom/oom.2", "short\n");
  dir.write("oom/other", "x");
  dir.write("oom/oom.2.bak", "x");
  ASSERT_EQ(::mkdir((oom() + "/oom.3").c_str(), 0700), 0);               // a directory
  ASSERT_EQ(::symlink(dir.file("secret").c_str(), (oom() + "/oom.1").c_str()), 0);  // a planted link
  auto reports = readOomReports(oom());
  // "other" and "oom.2.bak" fail by name. "oom.1" and "oom.3" have fitting names and fail because
  // one is a link and the other a directory.
  EXPECT_THAT(names(reports), ElementsAre("oom", "oom.2"));
  // Looks for the secret's first lines in every report, so its text may not turn up under another
  // name either.
  for (const auto& report : reports) EXPECT_EQ(report.text.find("1\n2"), std::string::npos);
}

TEST_F(OomDirectory, RefusesALinkedOrForeignDirectory) {
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  dir.write("real/oom", "a\nb\nc\nd\ne\n");
  // The link leads to a directory with a complete report, so an empty result comes from the
  // refusal and not from a lack of files.
  ASSERT_EQ(::symlink(dir.file("real").c_str(), oom().c_str()), 0);
  LogCapture log;
  EXPECT_TRUE(readOomReports(oom()).empty());
  EXPECT_TRUE(log.contains("not a directory of this user"));
  EXPECT_TRUE(readOomReports(dir.file("missing")).empty());
  // The checks above have already run by now; without root only the ownership part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  ASSERT_EQ(::chown(dir.file("real").c_str(), 65534, 65534), 0);
  // Root could read this directory in spite of its new owner, so the empty result shows that the
  // owner itself is compared.
  EXPECT_TRUE(readOomReports(dir.file("real")).empty());
}

TEST_F(OomDirectory, ReadsAtMostTheCapOfAHugeReport) {
  ASSERT_EQ(::mkdir(oom().c_str(), 0700), 0);
  // Three times the cap: the report must come back cut to the cap, not dropped.
  dir.write("oom/oom", std::string(kMaxOomReportBytes * 3, 'x'));
  auto reports = readOomReports(oom());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text.size(), kMaxOomReportBytes);
}
