/*
 * Checks the helpers that run shell commands and read files, using real shells and temporary
 * directories. Command tests compare exact output and exit status, while file tests write small
 * files and read them back with offsets, trimming or a key. For the boot environment, a fake
 * program placed first in PATH takes the place of the real one. Missing files and keys are
 * expected to give an empty result or the caller's default, not an error.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/CommandRunner.h"
#include "common/FileUtils.h"
#include "common/PathUtils.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using ::testing::ElementsAre;

// The doubled backslashes reach the shell's printf as \n and \t. Trimming works on both ends but
// keeps inner spaces, and output made only of whitespace becomes empty. The 5000-character line
// must come back whole even if the output is read in pieces.
TEST(RunCommand, CapturesOutputAndTrimsOnRequest) {
  EXPECT_EQ(runCommand("printf '  a b \\n\\n'", false), "  a b \n\n");
  EXPECT_EQ(runCommand("printf '  a b \\n\\n'", true), "a b");
  EXPECT_EQ(runCommand("printf '\\n \\n\\t\\n'", true), "");
  std::string longLine(5000, 'x');
  EXPECT_EQ(runCommand("printf '" + longLine + "'", false), longLine);
}

// Only \n separates lines, so a \r stays with its line. A last line without a newline still
// counts, a final newline adds no empty line, and no output gives no lines.
TEST(RunCommand, SplitsLines) {
  EXPECT_THAT(runCommandLines("printf 'a\\nb\\r\\nc'"), ElementsAre("a", "b\r", "c"));
  EXPECT_THAT(runCommandLines("printf 'a\\n'"), ElementsAre("a"));
  EXPECT_THAT(runCommandLines("true"), ElementsAre());
}

// The expected text with a NUL is built with its length, 3, because a plain C string would end
// after the x. The 300000 bytes make the command block unless its output is read while it runs.
// 127 is the shell's own status for a command it cannot find; death by a signal has no exit status
// and gives -1.
TEST(ShellCommandRunner, GivesTheExitStatusBesideTheOutput) {
  ShellCommandRunner shell;
  struct Case {
    const char* command;
    int status;
    std::string output;
  } cases[] = {
      {"printf 'x\\000y'", 0, std::string("x\0y", 3)},  // bytes after a NUL are kept
      {"echo out; exit 3", 3, "out\n"},
      {"head -c 300000 /dev/zero | tr '\\000' x", 0, std::string(300000, 'x')},  // beyond a pipe's buffer
      {"no-such-command-here 2>/dev/null", 127, ""},
      {"kill -9 $$", -1, ""},  // ended by a signal
  };
  for (const Case& c : cases) {
    CommandResult result = shell.run(c.command);
    EXPECT_EQ(result.exitStatus, c.status) << c.command;
    EXPECT_EQ(result.output, c.output) << c.command;
  }
}

// A stand-in "uenv" first in PATH prints the given text for any request.
class UbootEnv : public ::testing::Test {
 protected:
  // The text becomes a printf format inside single quotes: \n written as two characters turns into
  // a newline, but a quote or a percent sign in it would change the script. Each call replaces the
  // previous script.
  void fakeUenvPrints(const std::string& output) {
    dir.write("uenv", "#!/bin/sh\nprintf '" + output + "'\n");
    chmod(dir.file("uenv").c_str(), 0755);
  }
  void SetUp() override {
    // Needs PATH to be set, as a std::string cannot be assigned a null pointer. The old value is
    // kept for TearDown, so later tests do not look in a deleted directory.
    savedPath = std::getenv("PATH");
    setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }
  TempDir dir;
  std::string savedPath;
};

// A line counts only with both brackets: "value:[open" is passed over and the next line gives
// "second". Empty brackets and no match both give an empty string, so callers cannot tell them
// apart.
TEST_F(UbootEnv, ReturnsTheBracketedValueOfTheFirstMatchingLine) {
  struct Case {
    const char* output;
    const char* expected;
  };
  for (const Case& c : {Case{"board_revision\\nvalue:[B2]\\n", "B2"}, Case{"value:[]\\n", ""},
                        Case{"value:[open\\nvalue:[second]\\n", "second"}, Case{"nothing here\\n", ""}}) {
    fakeUenvPrints(c.output);
    EXPECT_EQ(ubootEnvGet("board_revision"), c.expected) << c.output;
  }
}

// Length -1 reads to the end: offset 4 of 10 bytes gives 6. A longer request is filled up with
// zeros, so 10 bytes from offset 4 are 6 from the file and 4 zeros. A missing file gives no bytes
// at all, not 4 zeros.
TEST(ReadFileBytes, OffsetsLengthsAndZeroFill) {
  TempDir dir;
  dir.write("ten", "0123456789");
  std::string path = dir.file("ten");
  auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  EXPECT_EQ(text(readFileBytes(path, 4, -1)), "456789");
  EXPECT_EQ(text(readFileBytes(path, 4, 10)), std::string("456789\0\0\0\0", 10));
  EXPECT_EQ(readFileBytes(path, 4, 0).size(), 0u);
  EXPECT_EQ(readFileBytes(path, 20, -1).size(), 0u) << "offset past the end";
  EXPECT_EQ(readFileBytes(path, 10, -1).size(), 0u);
  EXPECT_EQ(readFileBytes(dir.file("missing"), 0, 4).size(), 0u);
}

// Only the end is trimmed, unlike runCommand's trimming, which also strips the front.
TEST(ReadFile, TrimmedKeepsLeadingAndInnerWhitespace) {
  TempDir dir;
  dir.write("f", "  a\nb \t\r\n\n");
  EXPECT_EQ(readFileTrimmed(dir.file("f")), "  a\nb");
  EXPECT_EQ(readFileTrimmed(dir.file("missing")), "");
}

// The value is whatever follows the key up to the end of its line, and the last line needs no
// newline. A missing key and a missing file both give the default.
TEST(ReadFile, KeyFromFile) {
  TempDir dir;
  dir.write("version", "NAME=x\nSHORT_VERSION v1.2.3-release\nOTHER=1\n");
  dir.write("nokey", "NAME=x\n");
  EXPECT_EQ(readKeyFromFile(dir.file("version"), "SHORT_VERSION v", "0.0.0"), "1.2.3-release");
  EXPECT_EQ(readKeyFromFile(dir.file("nokey"), "SHORT_VERSION v", "0.0.0"), "0.0.0");
  EXPECT_EQ(readKeyFromFile(dir.file("missing"), "SHORT_VERSION v", "0.0.0"), "0.0.0");
  dir.write("last", "SHORT_VERSION v9.9");
  EXPECT_EQ(readKeyFromFile(dir.file("last"), "SHORT_VERSION v", "0.0.0"), "9.9");
}

TEST(ReadFile, OsShortVersionIsReadOnce) {
  // No OS version file exists on a build machine.
  std::ifstream probe(kOsVersionFile);
  // With a real version file the default could not be expected, so the test is skipped rather than
  // failed.
  if (probe) GTEST_SKIP() << "this machine has " << kOsVersionFile;
  EXPECT_EQ(osShortVersion(), "0.0.0");
  EXPECT_EQ(osShortVersion(), "0.0.0");
}

// Byte order puts capitals first, B (0x42) before a (0x61), and a name before longer ones that
// begin with it: "a", "a.wav", "a.wav.x". A subdirectory is listed as an entry, without its
// contents.
TEST(ListDirectory, ListsEveryEntryButDotsInByteOrder) {
  TempDir dir;
  for (const char* name : {"b.wav", "a.wav", "B.wav", "a.wav.x", "a"}) dir.write(name, "x");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  const std::string d = dir.path();
  EXPECT_THAT(listDirectory(d), ElementsAre(d + "/B.wav", d + "/a", d + "/a.wav", d + "/a.wav.x", d + "/b.wav",
                                            d + "/sub"));
  EXPECT_TRUE(listDirectory(d + "/missing").empty());
  EXPECT_TRUE(listDirectory(dir.file("a")).empty());  // a file is no directory
}
