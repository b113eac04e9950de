// The browser command: "file://./" becomes the working directory's file URL, the command runs
// once through the shell on a thread of its own.
#include "frontend-socket/BrowserLauncher.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// The whole file as one string; a file that cannot be opened reads as empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrowserLauncher, RelativePageUrlBecomesTheWorkingDirectoryUrl) {
  struct Case {
    const char* command;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"chromium --kiosk file://./ui/index.html", "/opt/quillwren",
       "chromium --kiosk file:///opt/quillwren/./ui/index.html"},
      // Only the first occurrence.
      {"b file://./a file://./b", "/d", "b file:///d/./a file://./b"},
      {"b file://./a", "/", "b file:///./a"},
      {"chromium http://localhost/ui", "/opt/quillwren", "chromium http://localhost/ui"},
      {"b file:///abs/page.html", "/d", "b file:///abs/page.html"},
      {"", "/d", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(browserCommandFor(c.command, c.cwd), c.expected) << c.command;
}

TEST(BrowserLauncher, RunsTheCommandOnceOnItsOwnThread) {
  TempDir dir;
  LogCapture log;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string out = dir.file("out");
  // printf writes no newline, so the file holds exactly the URL the shell was given.
  launchBrowser("printf %s file://./page.html > " + out);
  // launchBrowser does not wait for the command, so the output may be read only after this log
  // line.
  ASSERT_TRUE(log.waitFor("Browser command ended with status 0"));
  EXPECT_EQ(readFile(out), "file://" + std::string(cwd) + "/./page.html");
  EXPECT_TRUE(log.contains("Starting a browser: printf %s file://" + std::string(cwd) + "/./page.html > " + out));
}

TEST(BrowserLauncher, TheBrowserHoldsNoDescriptorOfTheDaemonAboveTheStandardStreams) {
  TempDir dir;
  LogCapture log;
  // A socket as Asio opens it, not marked close-on-exec.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  // The shell lists its own descriptors through /proc/$$/fd. The -e test skips the one that was
  // open only while the pattern was being expanded.
  const std::string listing = dir.file("descriptors");
  // Each descriptor above 2 the shell started with, as "<number> <target>".
  startBrowser("exec > " + listing +
               R"(; for fd in /proc/$$/fd/*; do n=${fd##*/}; )"
               R"(if [ "$n" -gt 2 ] && [ -e "$fd" ]; then printf '%s ' "$n"; readlink "$fd"; fi; done)");
  ::close(socket);
  // No waiting here: startBrowser returns after the command has ended, unlike launchBrowser.
  EXPECT_TRUE(log.contains("Browser command ended with status 0"));
  EXPECT_EQ(readFile(listing), "");
}

// Covers both the direct call and the one on its own thread.
TEST(BrowserLauncher, AnEmptyCommandStartsNothing) {
  LogCapture log;
  startBrowser("");
  launchBrowser("");
  EXPECT_FALSE(log.contains("Starting a browser"));
}

// The logged number is the exit code itself, 3, and not the raw wait status, which would be 3 *
// 256 = 768.
TEST(BrowserLauncher, TheCommandsExitStatusIsLogged) {
  LogCapture log;
  startBrowser("exit 3");
  EXPECT_TRUE(log.contains("Starting a browser: exit 3"));
  EXPECT_TRUE(log.contains("Browser command ended with status 3"));
}

}  // namespace
