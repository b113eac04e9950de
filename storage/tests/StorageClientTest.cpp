/*
 * Exercises the key-value store on real temporary directories: a value goes in through the setters
 * with a time stamp and a force flag, and the tests look at the file on disk, the value read back
 * and the captured log. A key is a path below the store's root, so slashes in it become
 * directories, made on writing and removed once empty. The SettingsStore fixture gives each of its
 * tests a fresh directory and Settings; the StorageClient tests choose the root and the
 * removeIfEmpty flag themselves. Some tests fork a child to get an interrupted write, a dead
 * process id or a failing write.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/FileUtils.h"
#include "common/testing/TestSupport.h"
#include "storage/AtomicFile.h"
#include "storage/Settings.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::storage;
using namespace velmora::quillwren::testing;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace fs = std::filesystem;

namespace {
// 2023-11-14T22:13:20.123456789Z: a time stamp with milliseconds and finer digits.
const system_clock::time_point kT{nanoseconds(1700000000123456789LL)};
// The same second as kT without its fraction, to show how a stored time and a new one compare
// within one second.
const system_clock::time_point kWholeSecond{seconds(1700000000)};

// The raw bytes, line feed included, which getString would strip. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The octal mode as text, such as 600. The path stands in single quotes for the shell, so it must
// not contain one.
std::string permissions(const std::string& path) { return runCommand("stat -c %a '" + path + "'", true); }

// Every path below root, relative to it, in sorted order.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(fs::relative(entry.path(), root));
  // Directory iteration has no defined order, while ElementsAre compares position by position.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The order of the members matters: the directory must exist before settings opens it and must
// outlive it, and members are built top down and destroyed in reverse.
class SettingsStore : public ::testing::Test {
 protected:
  // Where the file of a key lies on disk. It joins text without checking the key, so tests can
  // also name directories and files the store did not make.
  std::string path(const std::string& key) const { return data.path() + "/settings/" + key; }
  TempDir data;
  Settings settings{data.path()};
  LogCapture log;
};
}  // namespace

TEST_F(SettingsStore, KeyFileHoldsValueLineFeedMode0600AndTheTimestamp) {
  ASSERT_TRUE(settings.setString("a/b/c", "x", true, kT));
  // Both file times are the time stamp cut to milliseconds (looked at before any read, which
  // may move the access time).
  EXPECT_EQ(runCommand("/usr/bin/python3 -c \"import os; s = os.stat('" + path("a/b/c") +
                           "'); print(s.st_mtime_ns, s.st_atime_ns)\"",
                       true),
            "1700000000123000000 1700000000123000000");
  EXPECT_EQ(readFile(path("a/b/c")), "x\n");
  EXPECT_EQ(permissions(path("a/b/c")), "600");
  EXPECT_EQ(permissions(path("a")), "750");
  EXPECT_EQ(permissions(path("a/b")), "750");
  // The whole tree is compared, so a temporary file left over from the write would fail here.
  EXPECT_THAT(treeOf(data.path()), ElementsAre("settings", "settings/a", "settings/a/b", "settings/a/b/c"));
  EXPECT_EQ(settings.getString("a/b/c"), "x");
  EXPECT_TRUE(log.contains("wrote x to a/b/c"));
}

TEST_F(SettingsStore, ReadingStripsTrailingWhitespaceOnly) {
  settings.setString("spaces", "abc  ", true, kT);
  settings.setString("leading", " abc", true, kT);
  // The file ends in \r\n\n plus the line feed the store adds. All of that goes on reading, while
  // the tab between the letters stays.
  settings.setString("mixed", "a\tb\r\n\n", true, kT);
  EXPECT_EQ(settings.getString("spaces"), "abc");
  EXPECT_EQ(settings.getString("leading"), " abc");
  EXPECT_EQ(settings.getString("mixed"), "a\tb");
  // A missing key is nullopt, which callers can tell from an empty value.
  EXPECT_EQ(settings.getString("missing"), std::nullopt);
  EXPECT_TRUE(log.contains("Could not open " + path("missing")));
}

// A phone toggling its login makes the voice manager read settings that may not be there, a
// read per toggle: the misses are counted and logged at the first and each time the count doubles.
TEST(StorageClient, MissingKeysAreLoggedAtDoublings) {
  struct Case {
    const char* what;
    std::function<bool(StorageClient&)> read;  // true when something was read
  };
  const Case cases[] = {
      {"string", [](StorageClient& s) { return s.getString("setup_state").has_value(); }},
      {"bool", [](StorageClient& s) { return s.getBool("mic_mute").has_value(); }},
      {"int", [](StorageClient& s) { return s.getInt("a/b").has_value(); }},
      {"json", [](StorageClient& s) { return s.getJson("rcs").has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture log;
    // A new client for each case, since misses counted in the case before would shift the
    // doublings.
    StorageClient store(dir.file("s"), false);
    // 100 misses are logged at 1, 2, 4, 8, 16, 32 and 64, which makes seven lines; the next would
    // come at 128.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(c.read(store));
    EXPECT_EQ(log.count("Could not open "), 7u) << "1, 2, 4 ... 64";
  }
}

TEST_F(SettingsStore, TypedReads) {
  struct Case {
    const char* stored;
    std::optional<int32_t> asInt;
    std::optional<bool> asBool;
  };
  // getInt takes a leading number and ignores what follows, so "12abc" is 12. getBool accepts such
  // a number, with nonzero as true, or the words true and false in any case. 2147483648 is one
  // past INT32_MAX, so it is neither an int nor a bool, while INT32_MIN still fits.
  for (const Case& c : {Case{"1", 1, true}, Case{"0", 0, false}, Case{"12abc", 12, true}, Case{"  -5", -5, true},
                        Case{"true", std::nullopt, true}, Case{"FaLsE", std::nullopt, false},
                        Case{"yes", std::nullopt, std::nullopt}, Case{"2147483648", std::nullopt, std::nullopt},
                        Case{"-2147483648", INT32_MIN, true}}) {
    settings.setString("k", c.stored, true, kT);
    EXPECT_EQ(settings.getInt("k"), c.asInt) << c.stored;
    EXPECT_EQ(settings.getBool("k"), c.asBool) << c.stored;
  }
  EXPECT_EQ(log.count("Value true not convertable to int"), 1u) << "only getInt, not getBool's probe, says so";
  EXPECT_TRUE(log.contains("Value yes not convertable to bool"));
  // A number with text after it counts as converted, so it is not reported.
  EXPECT_FALSE(log.contains("Value 12abc"));

  settings.setBool("flag", false, true, kT);
  // Booleans are stored as words, not as 0 and 1.
  EXPECT_EQ(readFile(path("flag")), "false\n");
  EXPECT_EQ(settings.getBool("flag"), false);
  settings.setInt("number", -42, true, kT);
  EXPECT_EQ(readFile(path("number")), "-42\n");
  EXPECT_EQ(settings.getInt("number"), -42);
  EXPECT_EQ(settings.getInt("missing"), std::nullopt);
  EXPECT_EQ(settings.getBool("missing"), std::nullopt);

  settings.setString("json", R"({"a":[1,2]})", true, kT);
  EXPECT_EQ(settings.getJson("json"), nlohmann::json::parse(R"({"a":[1,2]})"));
  settings.setString("json", "{bad", true, kT);
  // Bad JSON gives nullopt, just like a missing key; the log line tells the two apart.
  EXPECT_EQ(settings.getJson("json"), std::nullopt);
  EXPECT_TRUE(log.contains("Value {bad not parseable json"));
  // A value nested too deep to print or destroy safely is refused like any bad text.
  settings.setString("json", std::string(100000, '[') + std::string(100000, ']'), true, kT);
  EXPECT_EQ(settings.getJson("json"), std::nullopt);
}

TEST_F(SettingsStore, StoresOnlyNewerValuesUnlessForced) {
  ASSERT_TRUE(settings.setString("k", "first", true, kT));
  // The stored time counts in whole seconds: the same sub-second time stamp is newer again.
  EXPECT_TRUE(settings.setString("k", "same time", false, kT));
  // The stored time counts as 1700000000 s and so does this one: equal is not newer, so the value
  // stays. kT above is 0.123 s later and passed.
  EXPECT_FALSE(settings.setString("k", "whole second", false, kWholeSecond));
  EXPECT_FALSE(settings.setString("k", "older", false, kT - hours(1)));
  EXPECT_TRUE(log.contains("Keeping existing value of k, not newer"));
  EXPECT_EQ(settings.getString("k"), "same time");
  // Force skips the comparison, so even a time stamp an hour older replaces the value.
  EXPECT_TRUE(settings.setString("k", "forced older", true, kT - hours(1)));
  EXPECT_EQ(settings.getString("k"), "forced older");

  // A file touched into the future by someone else is newer than any store of now.
  runCommand("touch -d @4000000000 '" + path("k") + "'", false);
  // The file's time, 4000000000 s, lies in the year 2096, so a store stamped with the present
  // loses against it.
  EXPECT_FALSE(settings.setInt("k", 1, false, system_clock::now()));
  EXPECT_TRUE(settings.setInt("new", 1, false, system_clock::now())) << "a missing file counts as time 0";
}

TEST_F(SettingsStore, EmptyKeyIsIgnored) {
  // Force does not help here: the key is checked whatever the time stamps say.
  EXPECT_FALSE(settings.setString("", "x", true, kT));
  EXPECT_TRUE(log.contains("Ignoring storing into an empty key"));
  EXPECT_EQ(settings.count(), 0u);
}

TEST_F(SettingsStore, KeysLeavingTheStoreAreRefusedEverywhere) {
  // The target directory really exists, so a store that followed the path would succeed and be
  // noticed; without it the write could fail for the wrong reason.
  fs::create_directory(data.path() + "/outside");
  // One character more than the 255 that a file name may have.
  const std::string tooLong(256, 'n');
  // Paths that climb out, absolute paths, empty and dot components, a trailing slash, names that
  // are too long and the store's own temporary file names. The length 3 keeps the zero byte in
  // "a\0b"; without it the string would end after "a".
  for (const std::string& key :
       {std::string("../outside/x"), std::string("a/../../outside/x"), std::string("/etc/x"),
        data.path() + "/outside/x", std::string("a//b"), std::string("a/./b"), std::string("."), std::string(".."),
        std::string("a/"), std::string("a\0b", 3), tooLong, "a/" + tooLong, std::string(".partial-1-0")}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(settings.setString(key, "x", true, kT));
    EXPECT_FALSE(settings.setInt(key, 1, true, kT));
    EXPECT_FALSE(settings.setBool(key, true, true, kT));
    // Reading and removing are refused like storing, so a bad key cannot reach a foreign file
    // through them either.
    EXPECT_EQ(settings.getString(key), std::nullopt);
    EXPECT_FALSE(settings.remove(key));
    EXPECT_TRUE(settings.getAll(key).empty());
    // The key handed back is plain text made from the prefix, here "../outside/x/0" for the first
    // key; getting it gives no access to that place.
    EXPECT_EQ(settings.nextListIndex(key + "/"), key + "/0") << "an empty list: nothing is read";
  }
  EXPECT_TRUE(log.contains("Refusing invalid storage key '../outside/x'"));
  // Nothing appeared in either directory, not even the "a" that some of the keys begin with.
  EXPECT_THAT(treeOf(data.path()), ElementsAre("outside", "settings"));

  // The keys the daemon uses pass: words, digits, MAC texts, the longest file name.
  for (const std::string& key : {std::string("paired_devices/0"), std::string("device_info/AA:BB:CC:DD:EE:FF"),
                                 std::string("can_use_quillwren"), std::string(255, 'n')}) {
    // The name of 255 characters is the longest that passes, the counterpart of the 256 refused
    // above.
    EXPECT_TRUE(settings.setString(key, "v", true, kT)) << key;
    EXPECT_EQ(settings.getString(key), "v");
  }
}

TEST_F(SettingsStore, RemovingTheLastItemRemovesTheDirectory) {
  settings.setString("paired_devices/0", "phone a", true, kT);
  settings.setString("paired_devices/1", "phone b", true, kT);
  settings.setString("other", "x", true, kT);
  // Only entries directly below the root count: the directory paired_devices is one and the file
  // other is the second.
  EXPECT_EQ(settings.count(), 2u);
  EXPECT_TRUE(settings.remove("paired_devices/0"));
  EXPECT_TRUE(fs::is_directory(path("paired_devices")));
  EXPECT_TRUE(settings.remove("paired_devices/1"));
  EXPECT_FALSE(fs::exists(path("paired_devices")));
  EXPECT_EQ(settings.count(), 1u);
  // Removing a key that is already gone reports false.
  EXPECT_FALSE(settings.remove("paired_devices/1"));

  // A read through an empty sub-directory removes it too; one with entries stays.
  fs::create_directories(path("empty/inner"));
  // The read misses, then clears upwards: inner goes first, which leaves its parent empty, so that
  // goes too.
  EXPECT_EQ(settings.getString("empty/inner/key"), std::nullopt);
  EXPECT_FALSE(fs::exists(path("empty")));
}

TEST_F(SettingsStore, NextListIndexFindsTheFirstFreeNumber) {
  // A list prefix must have a name and end in a slash; otherwise the answer is an empty string and
  // not a key.
  EXPECT_EQ(settings.nextListIndex("x"), "");
  EXPECT_EQ(settings.nextListIndex("/"), "");
  // A list whose directory does not exist counts as empty, so it starts at 0.
  EXPECT_EQ(settings.nextListIndex("list/"), "list/0");
  EXPECT_TRUE(log.contains("Could not open directory " + path("list/")));
  for (const char* item : {"list/0", "list/1", "list/3", "list/name", "list/-1"})
    settings.setString(item, "v", true, kT);
  // 0 and 1 are taken, so the gap at 2 is used before anything after 3. "name" and "-1" are not
  // list numbers and do not count.
  EXPECT_EQ(settings.nextListIndex("list/"), "list/2");
  for (int i = 0; i <= 10; ++i) settings.setString("ten/" + std::to_string(i), "v", true, kT);
  // Eleven items, so that 10 exists: the numbers must be compared as numbers, since as text "10"
  // sorts before "2".
  EXPECT_EQ(settings.nextListIndex("ten/"), "ten/11");
}

TEST_F(SettingsStore, GetAllListsKeysRelativeToThePrefix) {
  // Stored before "a" on purpose, so that the order of the listing cannot come from the order of
  // writing.
  settings.setString("p/b", "2", true, kT);
  settings.setString("p/a", "1", true, kT);
  settings.setString("p/sub/c", "3", true, kWholeSecond + seconds(5));
  // Nanoseconds, the unit of both modification times in an entry.
  const int64_t whole = 1700000000LL * 1000000000LL;
  auto recursive = settings.getAll("p");
  EXPECT_THAT(recursive, ElementsAre(Pair("a", ::testing::_), Pair("b", ::testing::_), Pair("sub/c", ::testing::_)));
  EXPECT_EQ(recursive["a"].value, "1");
  // kT is 1700000000.123456789 s; this field drops the whole fraction, while the exact one below
  // keeps .123.
  EXPECT_EQ(recursive["a"].modificationTime, whole) << "whole seconds only";
  EXPECT_EQ(recursive["sub/c"].modificationTime, whole + 5000000000LL);
  // The time as the file holds it: to the millisecond of the value's timestamp.
  EXPECT_EQ(recursive["a"].exactModificationTime,
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::floor<std::chrono::milliseconds>(kT).time_since_epoch()).count());
  EXPECT_EQ(recursive["sub/c"].exactModificationTime, whole + 5000000000LL);

  // Without recursion "sub" is listed as an entry of its own with an empty value, and its content
  // is left out. The slash at the end of the prefix makes no difference to the keys.
  auto flat = settings.getAll("p/", false);
  EXPECT_THAT(flat, ElementsAre(Pair("a", ::testing::_), Pair("b", ::testing::_), Pair("sub", ::testing::_)));
  EXPECT_EQ(flat["sub"].value, "");
  // An empty prefix lists the whole store: a, b and sub/c below p. Directories are not entries in
  // a recursive listing.
  EXPECT_EQ(settings.getAll("").size(), 3u);
}

TEST_F(SettingsStore, SortEntriesOrdersAndExcludes) {
  // Keys, values and times each give a different order, so sorting by the wrong field shows. By
  // value it is other, default, c, b, a; by time it is b, c, a, default, other.
  std::map<std::string, StorageEntry> entries = {
      {"a", {"z", 3}}, {"b", {"y", 1}}, {"c", {"x", 2}}, {"default", {"w", 4}}, {"other", {"v", 5}}};
  // Field 0 sorts by key, 1 by value and 2 by time; order 0 goes up and 1 goes down. The keys are
  // joined with a space after each.
  auto keys = [&](int field, int order) {
    std::string result;
    for (const StorageRecord& r : settings.sortEntries(entries, field, order, {"default", "other"}, {}))
      result += r.key + " ";
    return result;
  };
  EXPECT_EQ(keys(0, 0), "a b c other ") << "only the first excluded key counts";
  EXPECT_EQ(keys(0, 1), "other c b a ");
  EXPECT_EQ(keys(1, 0), "other c b a ");
  EXPECT_EQ(keys(1, 1), "a b c other ");
  EXPECT_EQ(keys(2, 0), "b c a other ");
  EXPECT_EQ(keys(2, 1), "other a c b ");
  // An unknown field gives the same result as field 2 going down, newest first, although order 0
  // was asked for.
  EXPECT_EQ(keys(7, 0), "other a c b ");
  // Excluded values follow the same rule as excluded keys: "y" drops b, but "z" is the second in
  // the list, so a stays and four of the five are left.
  auto records = settings.sortEntries(entries, 0, 0, {}, {"y", "z"});
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].key, "a");
  EXPECT_EQ(records[1].key, "c");
  EXPECT_EQ(records[0].value, "z");
  EXPECT_EQ(records[0].modificationTime, 3);
}

TEST_F(SettingsStore, FindKeyForValue) {
  settings.setString("paired_devices/0", "11:22", true, kT);
  settings.setString("paired_devices/1", "AA:BB", true, kT);
  settings.setString("paired_devices/2", "AA:BB", true, kT);
  // Items 1 and 2 both hold the value; the first in key order wins.
  EXPECT_EQ(settings.FindKeyForValue("AA:BB", "paired_devices"), "paired_devices/1");
  EXPECT_EQ(settings.FindKeyForValue("AA:BB", "paired_devices/"), "paired_devices/1");
  // The whole value has to match, a beginning of it is not enough.
  EXPECT_EQ(settings.FindKeyForValue("AA", "paired_devices"), std::nullopt);
  EXPECT_TRUE(log.contains("FindKeyForValue found paired_devices/1"));
}

TEST_F(SettingsStore, ClearKeepsOnlyDirectoriesWithEntries) {
  settings.setString("a", "1", true, kT);
  settings.setString("sub/b", "2", true, kT);
  fs::create_directory(path("empty"));
  // One file and two directories. clear() then takes the file and the empty directory, but does
  // not go down into "sub", so one entry is left.
  EXPECT_EQ(settings.count(), 3u);
  settings.clear();
  EXPECT_EQ(settings.count(), 1u);
  EXPECT_EQ(settings.getString("sub/b"), "2");
}

TEST(StorageClient, RemoveIfEmptyClientsCreateNothingAndTidyUp) {
  TempDir dir;
  LogCapture log;
  {
    // With true the client does not create its root, and a missing root counts as empty.
    StorageClient reader(dir.file("queue"), true);
    EXPECT_FALSE(fs::exists(dir.file("queue")));
    EXPECT_EQ(reader.count(), 0u);
  }
  {
    // With false the root is made at once, and it stays behind empty when this client goes.
    StorageClient writer(dir.file("queue"), false);
    EXPECT_TRUE(fs::is_directory(dir.file("queue")));
  }
  { StorageClient reader(dir.file("queue"), true); }
  EXPECT_FALSE(fs::exists(dir.file("queue"))) << "an empty root goes with its removeIfEmpty client";

  // A root below a plain file cannot be created: the client still exists, and stores fail.
  dir.write("file", "x");
  StorageClient broken(dir.file("file/store"), false);
  EXPECT_TRUE(log.contains("Could not create storage directory " + dir.file("file/store/") + ": Not a directory"));
  // A root that could not be made shows up as false from each store, not as an exception.
  EXPECT_FALSE(broken.setString("k", "v", true, kT));
  EXPECT_TRUE(log.contains("Could not store value v in " + dir.file("file/store/k") + " (Not a directory)"));
  EXPECT_FALSE(broken.setBool("k", true, true, kT));
  // The bool is quoted as 1 in this line, although a successful store writes the word true.
  EXPECT_TRUE(log.contains("Could not store value 1 in"));
}

// A crash after the new value reached its temporary file, before the rename, leaves the old
// value in place; the leftover is invisible to listing and counting and goes with clear().
TEST_F(SettingsStore, ValueSurvivesACrashBeforeTheRename) {
  ASSERT_TRUE(settings.setString("list/0", "old", true, kT));
  // The child has its own copy of the fixture but works on the same directory. It must leave
  // through _exit, since a normal return would run the teardown and delete the directory under the
  // parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook runs when the temporary file is complete and the rename is still to come, so
    // exiting there freezes the write at that point. Set in the child, it does not affect the
    // parent.
    storage::detail::setBeforeRenameHookForTesting([] { _exit(0); });
    settings.setString("list/0", "new", true, kT + seconds(1));
    _exit(1);  // the hook did not run
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit code 0 proves the hook was reached; without this check the test could pass with no
  // interrupted write.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(settings.getString("list/0"), "old");
  auto tree = treeOf(path("list"));
  ASSERT_EQ(tree.size(), 2u);
  // A dot sorts before the digit 0, so the leftover is the first of the two. rfind from position 0
  // tests for a prefix.
  EXPECT_EQ(tree[0].rfind(".partial-", 0), 0u) << tree[0];
  EXPECT_EQ(readFile(path("list/" + tree[0])), "new\n") << "the new value was complete, only not yet in place";
  EXPECT_THAT(settings.getAll("list/"), ElementsAre(Pair("0", ::testing::_)));
  EXPECT_EQ(settings.nextListIndex("list/"), "list/1");
  // The leftover does not get in the way of a later store to the same key.
  EXPECT_TRUE(settings.setString("list/0", "newer", true, kT + seconds(2)));
  EXPECT_EQ(settings.getString("list/0"), "newer");

  StorageClient list(path("list"), true);
  EXPECT_EQ(list.count(), 1u);
  list.clear();
  // clear() empties the root but leaves it in place while the client lives; is_empty would throw
  // on a missing path.
  EXPECT_TRUE(fs::is_empty(path("list")));
}

// Writes interrupted in other processes (killed while writing, or gone before the rename)
// leave temporary files that the next store to open the tree removes; files of writers
// that still run, and of this process, stay. No value is lost.
TEST(StorageClient, OpeningRemovesTheUnfinishedWritesOfProcessesThatAreGone) {
  TempDir dir;
  LogCapture log;
  {
    Settings settings(dir.path());
    ASSERT_TRUE(settings.setString("notes/0", "kept", true, kT));
    ASSERT_TRUE(settings.setString("top", "kept", true, kT));
  }
  // The child ends at once, only to supply the id of a process that no longer exists.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Until it is waited for, a dead child stays in the process table and its id is still in use.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string settingsDir = dir.path() + "/settings/";
  struct Case {
    std::string name;
    bool removed;
  };
  // Names are ".partial-", a process id and a number. With our own id the number decides: 0 is
  // kept, while 4000000000 is taken for the file of an earlier process.
  const Case cases[] = {
      {".partial-" + std::to_string(gone) + "-0", true},                  // a process that is gone
      {"notes/.partial-" + std::to_string(gone) + "-7", true},            // in a list too
      {".partial-" + std::to_string(getppid()) + "-3", false},            // a writer that still runs
      {".partial-" + std::to_string(getpid()) + "-4000000000", true},     // an earlier process with our id
      {".partial-" + std::to_string(getpid()) + "-0", false},             // this process is writing it
      {".partial-junk", true},                                            // no writer of ours names it so
  };
  for (const Case& c : cases) {
    std::ofstream(settingsDir + c.name) << "half";
  }
  {
    Settings settings(dir.path());
    // Opening alone does the clean-up, so this looks before any key is read.
    for (const Case& c : cases) EXPECT_EQ(fs::exists(settingsDir + c.name), !c.removed) << c.name;
    EXPECT_EQ(settings.getString("notes/0"), "kept");
    EXPECT_EQ(settings.getString("top"), "kept");
  }
  // Four files are removed, three in the root and one in notes. The count of two fits one line for
  // each directory, not one for each file.
  EXPECT_EQ(log.count("unfinished writes of earlier processes"), 2u);
}

// Keys and values come from the phone and the user interface; every line that quotes them
// (or a path made of them) quotes at most 200 characters of each.
TEST(StorageClient, LogLinesQuoteAtMost200CharactersOfKeysAndValues) {
  const std::string key(250, 'k');  // as long as a file name may be
  const std::string value(900000, 'v');
  // line is a piece of the log message to provoke, and act does what makes the store write it.
  // Each act starts from an empty store.
  struct Case {
    const char* line;
    std::function<void(StorageClient&, const std::string& root)> act;
  };
  const Case cases[] = {
      {"wrote ", [&](StorageClient& s, auto&) { s.setString(key, value, true, kT); }},
      {"Got setting: ", [&](StorageClient& s, auto&) { s.setString(key, value, true, kT); s.getString(key); }},
      {"not convertable to int", [&](StorageClient& s, auto&) { s.setString(key, value, true, kT); s.getInt(key); }},
      {"not convertable to bool", [&](StorageClient& s, auto&) { s.setString(key, value, true, kT); s.getBool(key); }},
      {"not parseable json", [&](StorageClient& s, auto&) { s.setString(key, value, true, kT); s.getJson(key); }},
      {"FindKeyForValue found ",
       [&](StorageClient& s, auto&) { s.setString(key, value, true, kT); s.FindKeyForValue(value, ""); }},
      {"Keeping existing value of ",
       [&](StorageClient& s, auto&) {
         s.setString(key, value, true, kT);
         // Five seconds older than the value just stored and not forced, so the store keeps the
         // old one and says so.
         s.setString(key, value, false, kT - seconds(5));
       }},
      {"Refusing invalid storage key ", [&](StorageClient& s, auto&) { s.getString(value); }},
      {"Could not open ", [&](StorageClient& s, auto&) { s.getString(key); }},
      {", exception!", [&](StorageClient& s, auto& root) { fs::create_directory(root + key); s.getString(key); }},
      {"Could not open directory ", [&](StorageClient& s, auto&) { s.getAll(key); }},
      {"Could not store value ",
       [&](StorageClient& s, auto& root) {
         std::ofstream(root + "f") << "x";  // a file where the key needs a directory
         s.setString("f/" + key, value, true, kT);
       }},
      {"Could not create storage directory ",
       [&](StorageClient& s, auto& root) {
         // One level deeper than the case above: the key now needs a directory below the plain
         // file, so making the directory is what fails.
         std::ofstream(root + "f") << "x";
         s.setString("f/" + key + "/x", value, true, kT);
       }},
      {"Failed to write value ",
       [&](StorageClient& s, auto&) {
         // A child process whose files may not grow past 64 KiB: the write fails.
         const pid_t child = fork();
         if (child == 0) {
           // The default action of SIGXFSZ would kill the child at the limit; ignored, it lets the
           // write return an error that the store can report.
           std::signal(SIGXFSZ, SIG_IGN);
           const rlimit limit{65536, 65536};
           setrlimit(RLIMIT_FSIZE, &limit);
           // Turned round on purpose: exit code 0 means the store reported the failure, so the
           // parent expects a status of 0.
           _exit(s.setString(key, value, true, kT) ? 1 : 0);
         }
         int status = -1;
         waitpid(child, &status, 0);
         EXPECT_EQ(status, 0);
       }},
      {"unfinished writes of earlier processes in ",
       [&](StorageClient&, auto& root) {
         // The leftover sits in a directory named by the long key, so the path in the clean-up
         // line contains all 250 characters unless it is cut.
         fs::create_directory(root + key);
         std::ofstream(root + key + "/.partial-junk") << "half";
         // A second client on the same root, because the clean-up happens on opening.
         StorageClient reopened(root, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    LogCapture log;
    StorageClient store(dir.file("s"), false);
    c.act(store, dir.file("s/"));
    EXPECT_TRUE(log.contains(c.line));
    const std::string text = log.text();  // a line the child's file limit cut has no end
    for (const char filler : {'k', 'v'}) {
      // A run of 201 equal letters can only come from a quote longer than 200; uncut, the key
      // would give 250 and the value 900000.
      const size_t at = text.find(std::string(201, filler));
      // On failure this shows the first 100 characters of the offending line. If no line feed
      // comes before it, npos + 1 wraps to 0, the start of the text.
      EXPECT_EQ(at, std::string::npos) << text.substr(text.rfind('\n', at) + 1, 100);
    }
  }
}
