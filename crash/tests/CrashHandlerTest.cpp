/*
 * Checks that a crash or an explicit request leaves a private dump on disk, and that dump
 * directories which are links or another user's are refused. Whatever crashes or installs a
 * working handler runs in a forked child through crashChild, which hands back the child's standard
 * output and how it ended; the test process then reads the dumps from disk. The directory checks
 * run in the test process itself. It must never gain a handler, because the last test expects a
 * dump request made there to fail.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "crash/CrashHandler.h"
#include "crash/tests/CrashChild.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// A directory that can't be opened gives an empty list, the same as one without dumps. Names come
// in readdir's order, which is not the order of writing.
std::vector<std::string> dumpsIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).ends_with(".dmp")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

void wildWrite() {
  // An unmapped page, not a null pointer (which the UB sanitizer would report first).
  volatile int* unmapped = reinterpret_cast<volatile int*>(uintptr_t{16});
  *unmapped = 1;
}
void raiseSegv() { raise(SIGSEGV); }
void abortNow() { abort(); }

}  // namespace

TEST(CrashHandler, WritesOnePrivateDumpPerCrashAndDiesOfTheSignal) {
  struct Case {
    void (*crash)();
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{raiseSegv, SIGSEGV, "SEGV"}, Case{wildWrite, SIGSEGV, "SEGV"}, Case{abortNow, SIGABRT, "ABRT"}}) {
    // A fresh directory for each case, so that the count of one dump below belongs to this crash
    // alone.
    TempDir base;
    std::string dumpDir = base.path() + "/crashes/0.48.2";
    // Only the parent is made here; the version directory has to come from the handler's
    // installation in the child.
    ASSERT_EQ(mkdir((base.path() + "/crashes").c_str(), 0700), 0);
    auto [out, signal] = crashChild(dumpDir, c.crash);
    EXPECT_EQ(signal, c.signal);
    auto dumps = dumpsIn(dumpDir);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].size(), 36u + 4u) << "a UUID and .dmp";
    std::string path = dumpDir + "/" + dumps[0];
    EXPECT_EQ(out, "Dump path: " + path + "\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::ifstream in(path);
    std::string dump((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(dump.find(std::string("(") + c.name + ")"), std::string::npos);
    EXPECT_NE(dump.find("fault address: 0x"), std::string::npos);
    EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(dump.find("maps:\n"), std::string::npos);
    EXPECT_NE(dump.find("[stack]"), std::string::npos) << "the process maps are copied";
  }
}

TEST(CrashHandler, DirectoryLevelsAreCreatedPrivate) {
  TempDir base;
  std::string top = base.path() + "/crashes";
  ASSERT_TRUE(crash::prepareDumpDirectory(top, top + "/0.48.2"));
  for (const std::string& level : {top, top + "/0.48.2"}) {
    struct stat info {};
    // lstat rather than stat: a link to a directory would otherwise pass as a directory.
    ASSERT_EQ(lstat(level.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
  EXPECT_TRUE(crash::prepareDumpDirectory(top, top + "/0.48.2")) << "existing own directories are fine";
}

TEST(CrashHandler, SymlinkedOrForeignDirectoriesAreRefused) {
  TempDir base, elsewhere;
  LogCapture capture;
  std::string top = base.path() + "/crashes";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), top.c_str()), 0);
  EXPECT_FALSE(crash::prepareDumpDirectory(top, top + "/0.48.2"));
  EXPECT_FALSE(crash::installCrashHandler(top + "/0.48.2", crash::onMinidumpWritten));
  EXPECT_TRUE(dumpsIn(elsewhere.path()).empty());
  EXPECT_TRUE(capture.contains("is not a plain directory"));
  EXPECT_TRUE(capture.contains("Crash handler not installed"));

  std::string version = base.path() + "/own/0.48.2";
  ASSERT_EQ(mkdir((base.path() + "/own").c_str(), 0700), 0);
  // Here the upper level is a real directory of this user and only the lower one is a link, so
  // each level must be checked.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), version.c_str()), 0);
  EXPECT_FALSE(crash::prepareDumpDirectory(base.path() + "/own", version));

  // Only root can give a directory to another user, so other users skip this part.
  if (geteuid() == 0) {
    std::string foreign = base.path() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(crash::prepareDumpDirectory(foreign, foreign + "/0.48.2"));
    EXPECT_TRUE(capture.contains("is owned by uid 65534"));
  }
}

TEST(CrashHandler, DumpsOnRequestAndTheProcessGoesOn) {
  TempDir base;
  const std::string dumpDir = base.path() + "/crashes/0.48.2";
  ASSERT_EQ(mkdir((base.path() + "/crashes").c_str(), 0700), 0);
  auto [out, status] = crashChild(dumpDir, [] {
    crash::writeDumpNow();
    crash::writeDumpNow();
  });
  // crashChild returns a negated exit code when no signal ended the child: -4 means crash()
  // returned, -3 would mean that the handler was not installed.
  EXPECT_EQ(status, -4) << "the child ran on to its normal exit";
  auto dumps = dumpsIn(dumpDir);
  ASSERT_EQ(dumps.size(), 2u);
  for (const auto& name : dumps) {
    EXPECT_NE(out.find("Dump path: " + dumpDir + "/" + name + "\n"), std::string::npos) << out;
    std::ifstream dump(dumpDir + "/" + name);
    std::string first;
    std::getline(dump, first);
    EXPECT_EQ(first, "signal: 0 (on request)");
  }
  // Without a handler nothing is written.
  EXPECT_FALSE(crash::writeDumpNow());
}
