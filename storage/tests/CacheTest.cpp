/*
 * Tests the file-backed caches against a real directory: a plain cache with one file per key, a
 * variant that orders entries by file modification time, and a size-limited least-recently-used
 * list on top of that variant. The fixture gives each test its own temporary directory and log
 * capture. Expectations are checked from two sides, what the cache reports and what shell commands
 * find on disk, so a list that drifts from the files shows up. Several failures are recognised by
 * their log lines as well as by results.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/FileUtils.h"
#include "common/testing/TestSupport.h"
#include "storage/FilesystemWithTimestampCache.h"
#include "storage/LruCache.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::storage;
using namespace velmora::quillwren::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {
std::vector<uint8_t> bytes(size_t size, uint8_t fill = 0x5a) { return std::vector<uint8_t>(size, fill); }

// Gives the same "key:size" form as filesOnDisk() but keeps the order of entries, so one
// ElementsAre checks names, sizes and eviction order.
std::vector<std::string> keysOf(const std::vector<CacheEntry>& entries) {
  std::vector<std::string> keys;
  for (const CacheEntry& e : entries) keys.push_back(e.key + ":" + std::to_string(e.size));
  return keys;
}

class CacheDir : public ::testing::Test {
 protected:
  // A child of the temporary directory that the fixture does not create, so tests can watch the
  // cache make it, delete it or find it blocked by a plain file.
  std::string root() const { return dir.path() + "/images"; }
  std::string file(const std::string& key) const { return root() + "/" + key; }
  // The files in the cache directory, as "name:size", sorted (ls and stat, not our code).
  std::vector<std::string> filesOnDisk() const {
    return runCommandLines("cd '" + root() + "' && find . -mindepth 1 -maxdepth 1 -printf '%P:%s\\n' | sort");
  }
  void touch(const std::string& key, long long epochSeconds) const {
    runCommand("touch -d @" + std::to_string(epochSeconds) + " '" + file(key) + "'", false);
  }
  long long modificationTime(const std::string& key) const {
    return std::stoll(runCommand("stat -c %Y '" + file(key) + "'", true));
  }
  // Each call builds a new list over a new backing cache on the same directory, so a second call
  // acts as a restart.
  std::unique_ptr<LruCache> lru(uint32_t maxBytes) const {
    return std::make_unique<LruCache>(std::make_unique<FilesystemWithTimestampCache>(root()), maxBytes);
  }
  TempDir dir;
  LogCapture log;
};
}  // namespace

TEST_F(CacheDir, FileCacheSetReplaceGetRemove) {
  FilesystemCache cache(root());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(cache.set("k", bytes(3, 1)));
  EXPECT_FALSE(cache.set("k", bytes(5, 2))) << "replaced, not new";
  EXPECT_TRUE(cache.contains("k"));
  EXPECT_EQ(cache.get("k"), bytes(5, 2));
  EXPECT_EQ(cache.get("missing"), std::nullopt);
  EXPECT_THAT(filesOnDisk(), ElementsAre("k:5"));
  cache.remove("k");
  EXPECT_FALSE(cache.contains("k"));
  cache.remove("k");
  EXPECT_TRUE(log.contains("FilesystemCache::remove Failed to remove k Success"));
}

TEST_F(CacheDir, EmptyFileCountsAsAbsentAndIsDroppedAtRebuild) {
  FilesystemCache cache(root());
  EXPECT_TRUE(cache.set("empty", {}));
  // The write succeeds and leaves a zero-byte file; lookups ignore it, and entries() below rescans
  // the directory and deletes it.
  EXPECT_TRUE(fs::exists(file("empty")));
  EXPECT_FALSE(cache.contains("empty"));
  EXPECT_EQ(cache.get("empty"), std::nullopt);
  EXPECT_THAT(cache.entries(), IsEmpty());
  EXPECT_TRUE(log.contains("FilesystemCache Removing invalid file " + file("empty") + " \n"));
  EXPECT_THAT(filesOnDisk(), IsEmpty());
}

TEST_F(CacheDir, RebuildKeepsFilesAndDeletesEverythingElse) {
  FilesystemCache cache(root());
  cache.set("a", bytes(10));
  cache.set("b", bytes(20));
  fs::create_directory(file("emptydir"));
  fs::create_directories(file("fulldir"));
  std::ofstream(file("fulldir/x")) << "x";
  ::mkfifo(file("fifo").c_str(), 0600);
  std::ofstream(file(".partial-1-1")) << "torn";  // what a crash during set leaves

  // 10 + 20 bytes: the directories, the fifo and the torn file must not count.
  EXPECT_EQ(cache.size(), 30u);
  auto entries = cache.entries();
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.key < y.key; });
  EXPECT_THAT(keysOf(entries), ElementsAre("a:10", "b:20"));
  EXPECT_TRUE(log.contains("FilesystemCache Removing invalid file " + file("emptydir") + " \n"));
  EXPECT_TRUE(log.contains("FilesystemCache Removing invalid file " + file("fulldir") + " Directory not empty"));
  EXPECT_TRUE(log.contains("FilesystemCache reconstructed cache, number of items 2, size 30 bytes"));
  // A directory's size is its file system's own (4096 on ext4, less on tmpfs).
  struct stat fulldir {};
  ASSERT_EQ(::stat(file("fulldir").c_str(), &fulldir), 0);
  EXPECT_THAT(filesOnDisk(), ElementsAre("a:10", "b:20", "fulldir:" + std::to_string(fulldir.st_size)));
  // An independent sum over regular files only, which leaves out the size of fulldir; that
  // directory survives because it is not empty.
  EXPECT_EQ(runCommand("find '" + root() + "' -maxdepth 1 -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'", true),
            std::to_string(cache.size()));
}

TEST_F(CacheDir, ClearRemovesTheRootAndWritesRecreateIt) {
  FilesystemCache cache(root());
  cache.set("a", bytes(10));
  cache.clear();
  EXPECT_FALSE(fs::exists(root()));
  // Asking for the size brings the root back, which the next line checks; that is why the check
  // for its absence comes first.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(fs::is_directory(root()));
  fs::remove(root());
  EXPECT_TRUE(cache.set("a", bytes(10)));
  EXPECT_EQ(cache.get("a"), bytes(10));
}

TEST_F(CacheDir, KeysAreFileNamesInTheRootOnly) {
  FilesystemCache cache(root());
  for (const std::string& key : {std::string(""), std::string("."), std::string(".."), std::string("../outside"),
                                 std::string("sub/key"), std::string("/tmp/x"), std::string(".partial-2-2")}) {
    EXPECT_FALSE(cache.set(key, bytes(4))) << key;
    EXPECT_FALSE(cache.contains(key));
    EXPECT_EQ(cache.get(key), std::nullopt);
    cache.remove(key);
  }
  EXPECT_TRUE(log.contains("FilesystemCache refusing invalid key '../outside'"));
  // Lists the whole temporary tree, so a file that "../outside" had placed beside the root would
  // show up too.
  EXPECT_THAT(runCommandLines("cd '" + dir.path() + "' && find . -mindepth 1"), ElementsAre("./images"));
}

// Keys come from the phone; a line quotes at most 200 characters of one (or of its path).
TEST_F(CacheDir, LogLinesQuoteAtMost200CharactersOfAKey) {
  const std::string key(250, 'k');  // as long as a file name may be
  FilesystemWithTimestampCache cache(root());
  // Longer than a file name may be, so the key is refused; the 250-character key is valid and
  // reaches the remove, write and rescan messages instead.
  cache.get(std::string(900000, 'k'));
  cache.remove(key);
  fs::create_directory(file(key));  // no file can take its name
  cache.set(key, bytes(4));
  cache.entries();
  for (const char* line : {"refusing invalid key", "Failed to remove", "Failed to write data", "Removing invalid file"})
    EXPECT_TRUE(log.contains(line)) << line;
  const std::string text = log.text();
  // A run of 201 in the log means some message quoted too much; the failure text then shows the
  // start of that line.
  const size_t at = text.find(std::string(201, 'k'));
  EXPECT_EQ(at, std::string::npos) << text.substr(text.rfind('\n', at) + 1, 100);
}

TEST_F(CacheDir, TimestampCacheTouchesOnHitAndListsOldestFirst) {
  FilesystemWithTimestampCache cache(root());
  for (const char* key : {"a", "b", "c"}) cache.set(key, bytes(1));
  touch("a", 1000000000);
  touch("b", 1000000300);
  touch("c", 1000000200);
  // Times 0, 200 and 300 seconds after the base time give a, c, b, not the order of writing.
  EXPECT_THAT(keysOf(cache.entries()), ElementsAre("a:1", "c:1", "b:1"));
  EXPECT_TRUE(log.contains("FilesystemWithTimestampCache reconstructed cache, number of items 3, size 3 bytes"));

  long long before = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(cache.get("a"), bytes(1));
  // Both sides are whole seconds, so a touch within the same second as before still passes.
  EXPECT_GE(modificationTime("a"), before);
  EXPECT_THAT(keysOf(cache.entries()), ElementsAre("c:1", "b:1", "a:1"));
  EXPECT_EQ(cache.get("missing"), std::nullopt);

  // Equal times keep the directory order of the plain listing.
  for (const char* key : {"a", "b", "c"}) touch(key, 1000000000);
  // The directory order differs between file systems, so the expected order is read from a plain
  // cache rather than spelled out.
  EXPECT_EQ(keysOf(cache.entries()), keysOf(FilesystemCache(root()).entries()));
}

TEST_F(CacheDir, LruEvictsLeastRecentlyUsedFirst) {
  auto cache = lru(100);
  EXPECT_TRUE(cache->set("a", bytes(40)));
  EXPECT_TRUE(cache->set("b", bytes(40)));
  EXPECT_TRUE(cache->set("c", bytes(10)));
  // 40 + 40 + 10 + 30 is 120, over the limit of 100; dropping a leaves 80, so b and c stay.
  EXPECT_TRUE(cache->set("d", bytes(30)));
  EXPECT_THAT(keysOf(cache->entries()), ElementsAre("b:40", "c:10", "d:30")) << "only the first 40 bytes went";
  EXPECT_EQ(cache->size(), 80u);
  EXPECT_THAT(filesOnDisk(), ElementsAre("b:40", "c:10", "d:30"));

  EXPECT_EQ(cache->get("b"), bytes(40));  // b is now the most recently used
  // The order is now c, d, b with 80 bytes. Adding 25 makes 105, and dropping c's 10 brings it to
  // 95.
  EXPECT_TRUE(cache->set("e", bytes(25)));
  EXPECT_THAT(keysOf(cache->entries()), ElementsAre("d:30", "b:40", "e:25"));
  EXPECT_THAT(filesOnDisk(), ElementsAre("b:40", "d:30", "e:25"));

  EXPECT_TRUE(cache->set("huge", bytes(200)));
  EXPECT_THAT(keysOf(cache->entries()), ElementsAre("huge:200")) << "too big for the limit: stored alone";
  EXPECT_THAT(filesOnDisk(), ElementsAre("huge:200"));
}

TEST_F(CacheDir, LruReplaceRemoveAndClear) {
  auto cache = lru(100);
  EXPECT_TRUE(cache->set("a", bytes(10)));
  EXPECT_TRUE(cache->set("b", bytes(10)));
  EXPECT_FALSE(cache->set("a", bytes(20))) << "an existing key";
  // Replacing counts as a use: a moves behind b and its size becomes 20.
  EXPECT_THAT(keysOf(cache->entries()), ElementsAre("b:10", "a:20"));
  EXPECT_EQ(cache->get("a"), bytes(20));

  // Only listed keys are removed; a file the list does not know stays.
  std::ofstream(file("unlisted")) << "data";
  cache->remove("unlisted");
  EXPECT_TRUE(cache->contains("unlisted"));
  cache->remove("a");
  EXPECT_FALSE(cache->contains("a"));
  EXPECT_THAT(keysOf(cache->entries()), ElementsAre("b:10"));

  cache->clear();
  EXPECT_THAT(cache->entries(), IsEmpty());
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_FALSE(fs::exists(root()));
}

// Restart = a new LruCache over a new backing cache on the same directory.
TEST_F(CacheDir, LruRecencySurvivesARestart) {
  {
    auto cache = lru(100);
    for (const char* key : {"a", "b", "c"}) cache->set(key, bytes(30));
    touch("a", 1000000000);
    touch("b", 1000000100);
    touch("c", 1000000200);
    // Without this file time update, the restarted cache would list a first.
    cache->get("a");  // a becomes the newest, on disk too
  }
  auto restarted = lru(100);
  EXPECT_THAT(keysOf(restarted->entries()), ElementsAre("b:30", "c:30", "a:30"));
  // 120 bytes against 100: b goes and 90 remain.
  EXPECT_TRUE(restarted->set("d", bytes(30)));
  EXPECT_THAT(filesOnDisk(), ElementsAre("a:30", "c:30", "d:30")) << "b was the least recently used";

  // A smaller limit at start-up evicts nothing until the next write.
  restarted.reset();
  auto smaller = lru(50);
  EXPECT_EQ(smaller->size(), 90u);
  EXPECT_THAT(filesOnDisk(), ElementsAre("a:30", "c:30", "d:30"));
  // 90 + 10 exceeds 50, so c and a go, leaving d and e with 40 bytes.
  smaller->set("e", bytes(10));
  EXPECT_THAT(keysOf(smaller->entries()), ElementsAre("d:30", "e:10"));
}

TEST_F(CacheDir, LruFailedWriteLeavesNoPhantomEntry) {
  dir.write("images", "a plain file where the directory should be");
  auto cache = lru(100);
  EXPECT_TRUE(log.contains("FilesystemCache::createRootDir Failed to create root directory " + root()));
  EXPECT_FALSE(cache->set("a", bytes(10)));
  EXPECT_TRUE(log.contains("FilesystemCache::set Failed to write data " + root() + "/a"));
  // An entry kept after the failed write would count 10 bytes towards the limit with no file
  // behind them.
  EXPECT_THAT(cache->entries(), IsEmpty());
  EXPECT_EQ(cache->size(), 0u);
}
