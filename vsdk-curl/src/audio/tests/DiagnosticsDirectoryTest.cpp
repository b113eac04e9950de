// The DSP front end's diagnostics directory: made private when missing, and refused, not
// followed or loosened, in any other form than a private directory of the daemon's user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/testing/TestSupport.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"

namespace velmora::vsdk::afe {
namespace {

using quillwren::testing::TempDir;

// Runs prepareDiagnosticsDirectory over a table of states that a path can be in beforehand. Each
// case gets a fresh TempDir, puts its state in place with its plant function and then makes the
// call. A usable path gives an empty reason and ends up as a directory of mode 0700; a refused one
// gives the path followed by the case's reason, and its mode must be unchanged. All modes are read
// through lstat, so a link shows as a link and not as its target.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

TEST(DiagnosticsDirectory, OnlyAPrivateDirectoryOfTheDaemonsUserIsUsed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const TempDir& dir)> plant;
    const char* refusal;  // what the reason ends with; nullptr: usable
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"missing: made with mode 0700", [](const std::string&, const TempDir&) {}, nullptr},
      {"a private directory", [](const std::string& path, const TempDir&) { ::mkdir(path.c_str(), 0700); }, nullptr},
      {"a link to a private directory",
       [](const std::string& path, const TempDir& dir) {
         ::mkdir(dir.file("elsewhere").c_str(), 0700);
         // An ASSERT inside a plant function returns from that lambda only: the failure is
         // recorded, but the loop still goes on to the call under test.
         ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
       },
       ": a link or not a directory"},
      {"a file", [](const std::string&, const TempDir& dir) { dir.write("diagnostics", "x"); },
       ": a link or not a directory"},
      {"a directory others may enter",
       [](const std::string& path, const TempDir&) {
         ::mkdir(path.c_str(), 0700);
         ::chmod(path.c_str(), 0755);
       },
       ": open to other users (mode 755)"},
      {"under a missing directory", nullptr, ": No such file or directory"},
      {"another user's directory",
       [](const std::string& path, const TempDir&) {
         ::mkdir(path.c_str(), 0700);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       ": belongs to user 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a directory to another user\n", c.what);
      continue;
    }
    TempDir dir;
    // A null plant selects a path whose parent is never created, so the expected reason is the
    // system's text for ENOENT.
    const std::string path = c.plant ? dir.file("diagnostics") : dir.file("missing/diagnostics");
    const mode_t before = modeOf(path);
    if (c.plant) c.plant(path, dir);
    const mode_t planted = modeOf(path);
    const std::string refusal = prepareDiagnosticsDirectory(path);
    if (!c.refusal) {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(S_ISDIR(modeOf(path)));
      EXPECT_EQ(modeOf(path) & 0777, 0700u);
      continue;
    }
    EXPECT_EQ(refusal, path + c.refusal);
    // The mode includes the file type bits, so replacing the link or the file would show here as
    // well as a chmod. Without a plant both values are 0: nothing may have been created.
    EXPECT_EQ(modeOf(path), c.plant ? planted : before) << "left as it was";
  }
  EXPECT_EQ(prepareDiagnosticsDirectory(""), "no path");
}

}  // namespace
}  // namespace velmora::vsdk::afe
