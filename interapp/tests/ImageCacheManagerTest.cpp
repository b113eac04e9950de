/*
 * Checks the picture cache that stands in front of the phone's image calls: a call is answered
 * from disk, forwarded or dropped, and a result event stores the picture if its request id and
 * requester match a waiting call. The tests play the remote control manager by handing result and
 * error events straight to onEvent, then look at the stored pictures and at the number of calls
 * still waiting. They work on a temporary directory and need no loop or session. The last two
 * build managers with a size limit and over a directory that an earlier manager filled.
 */
#include "interapp/ImageCacheManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/FileUtils.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using velmora::quillwren::testing::LogCapture;
using velmora::quillwren::testing::TempDir;

namespace {

using ResultEvent = EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>;
using ErrorEvent = EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>;

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) { return list; }

// The file name md5sum gives the image key text.
std::string md5sumOf(const std::string& text) {
  // The text stands between single quotes in a shell command, so it must not hold one itself.
  // printf %s adds no newline, which would change the sum.
  return runCommand("printf %s '" + text + "' | md5sum | cut -d' ' -f1", true);
}

class ImageCacheManagerTest : public ::testing::Test {
 protected:
  // Declared before the manager, whose path is taken from it. The directory is therefore made
  // first and removed last.
  TempDir dir;
  // The cache path ends in '/', as the default one does.
  ImageCacheManager manager{dir.path() + "/", 1 << 20};

  std::string imageFile(const std::string& key) const { return dir.path() + "/images/" + key; }

  // The requester is the component that made the call, not the sender of the event. The cache
  // pairs a result with its call by id and requester together.
  void answer(uint32_t requestId, ComponentId requester, CallResult result) {
    ResultEvent event(ComponentId::REMOTE_CONTROL_MANAGER, std::move(result), requestId, requester);
    manager.onEvent(&event);
  }
};

TEST_F(ImageCacheManagerTest, APictureIsFetchedOnceThenAnsweredFromDisk) {
  auto first = manager.routeImageCall(ImageCacheManager::kGetImage, R"({"id": "abc"})", 5, ComponentId::FRONTEND_MANAGER);
  EXPECT_EQ(first.kind, ImageCacheManager::Route::FORWARD);
  EXPECT_EQ(manager.pendingCount(), 1u);
  answer(5, ComponentId::FRONTEND_MANAGER, bytes({1, 2, 3, 250}));
  EXPECT_EQ(manager.pendingCount(), 0u);

  // The key text is the procedure name with the picture id joined on directly, with no separator.
  const std::string key = md5sumOf("com.velmora.get_imageabc");
  // Guards the comparisons below: a shell command that failed would not give 32 hexadecimal
  // digits.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(ImageCacheManager::cacheKey("com.velmora.get_imageabc"), key);
  EXPECT_EQ(readFileBytes(imageFile(key), 0), bytes({1, 2, 3, 250}));

  LogCapture log;
  // The extra argument "w" takes no part in the key, so this call still finds the picture stored
  // for "abc".
  auto second = manager.routeImageCall(ImageCacheManager::kGetImage, R"({"id": "abc", "w": 1})", 6,
                                       ComponentId::FRONTEND_MANAGER);
  EXPECT_EQ(second.kind, ImageCacheManager::Route::ANSWER);
  EXPECT_EQ(second.bytes, bytes({1, 2, 3, 250}));
  EXPECT_TRUE(log.contains("ImageCacheManager image cache hit com.velmora.get_imageabc"));
  EXPECT_EQ(manager.pendingCount(), 0u);
}

TEST_F(ImageCacheManagerTest, AnotherRequestersResultWithTheSameIdIsNotStored) {
  manager.routeImageCall(ImageCacheManager::kGetImage, R"({"id": "abc"})", 5, ComponentId::FRONTEND_MANAGER);
  answer(5, ComponentId::IAP2, bytes({9, 9, 9}));
  EXPECT_FALSE(manager.lookup("com.velmora.get_imageabc"));
  // The foreign result must leave the waiting call in place, otherwise the right answer that
  // follows could not be stored.
  EXPECT_EQ(manager.pendingCount(), 1u);
  answer(5, ComponentId::FRONTEND_MANAGER, bytes({7}));
  EXPECT_EQ(manager.lookup("com.velmora.get_imageabc"), bytes({7}));
}

TEST_F(ImageCacheManagerTest, KeysAndWhatIsNeverStored) {
  struct Case {
    const char* procedure;
    const char* arguments;
    CallResult answer;
    const char* keyText;  // nullptr: nothing may be stored
  };
  // A call without an id is stored under the procedure name alone. A picture with a fake id and an
  // answer that is text are passed over, yet both calls must still stop waiting.
  const Case cases[] = {
      {ImageCacheManager::kGetThumbnailImage, R"({"id": "abc"})", bytes({1}), "com.velmora.get_thumbnail_imageabc"},
      {ImageCacheManager::kGetImage, R"({"size": 3})", bytes({2}), "com.velmora.get_image"},
      {ImageCacheManager::kGetImage, R"({"id": "velmora:image:fake:3"})", bytes({3}), nullptr},
      {ImageCacheManager::kGetImage, R"({"id": "text"})", std::string(R"({"url": "x"})"), nullptr},
  };
  uint32_t requestId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto route = manager.routeImageCall(c.procedure, c.arguments, ++requestId, ComponentId::FRONTEND_MANAGER);
    EXPECT_EQ(route.kind, ImageCacheManager::Route::FORWARD);
    answer(requestId, ComponentId::FRONTEND_MANAGER, c.answer);
    if (c.keyText) {
      EXPECT_EQ(manager.lookup(c.keyText), std::get<std::vector<uint8_t>>(c.answer));
    }
    EXPECT_EQ(manager.pendingCount(), 0u);
  }
  // Only the two real pictures are on disk, as separate entries.
  EXPECT_EQ(manager.cache().entries().size(), 2u);
  EXPECT_FALSE(manager.lookup("com.velmora.get_imagevelmora:image:fake:3"));
  EXPECT_FALSE(manager.lookup("com.velmora.get_imagetext"));
}

TEST_F(ImageCacheManagerTest, AfterAnErrorALateResultIsIgnored) {
  manager.routeImageCall(ImageCacheManager::kGetImage, R"({"id": "abc"})", 8, ComponentId::FRONTEND_MANAGER);
  ErrorEvent error(ComponentId::REMOTE_CONTROL_MANAGER, "wamp.error.no_such_image", 8, ComponentId::FRONTEND_MANAGER);
  manager.onEvent(&error);
  // The error has already ended the wait for request 8, so this result finds no call to belong to
  // and its bytes are not stored.
  answer(8, ComponentId::FRONTEND_MANAGER, bytes({1}));
  EXPECT_FALSE(manager.lookup("com.velmora.get_imageabc"));
}

TEST_F(ImageCacheManagerTest, OtherCallsAndArgumentsThatNameNoPicture) {
  struct Case {
    const char* procedure;
    const char* arguments;
    ImageCacheManager::Route::Kind kind;
  };
  // Arguments are parsed for image procedures and not for others, so the first row is forwarded
  // although its text is not JSON. An image call is dropped when its arguments are not JSON, are
  // not an object or hold an id that is not a string.
  const Case cases[] = {
      {"com.velmora.play", "not json at all", ImageCacheManager::Route::FORWARD},
      {ImageCacheManager::kGetImage, "not json", ImageCacheManager::Route::DROP},
      {ImageCacheManager::kGetImage, "[1, 2]", ImageCacheManager::Route::DROP},
      {ImageCacheManager::kGetImage, R"({"id": 12})", ImageCacheManager::Route::DROP},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(manager.routeImageCall(c.procedure, c.arguments, 1, ComponentId::FRONTEND_MANAGER).kind, c.kind)
        << c.arguments;
    EXPECT_EQ(log.contains("ImageCacheManager cannot name the picture"), c.kind == ImageCacheManager::Route::DROP);
  }
  EXPECT_EQ(manager.pendingCount(), 0u);
}

TEST(ImageCacheManagerCreate, SizeOptionGivesTheLimitOrNoCache) {
  TempDir dir;
  EXPECT_EQ(ImageCacheManager::create(dir.path() + "/", -1), nullptr);
  auto small = ImageCacheManager::create(dir.path() + "/", 100);  // 102400 bytes
  ASSERT_TRUE(small);
  small->cache().set("a", std::vector<uint8_t>(60000, 1));
  small->cache().set("b", std::vector<uint8_t>(40000, 2));
  // Asking for "a" here does not count as using it: "a" is still the entry that goes when "c"
  // comes, and 43000 bytes remain.
  EXPECT_TRUE(small->cache().contains("a"));
  small->cache().set("c", std::vector<uint8_t>(3000, 3));  // 103000 > 102400: "a" goes
  EXPECT_FALSE(small->cache().contains("a"));
  EXPECT_TRUE(small->cache().contains("b"));
}

TEST(ImageCacheManagerCreate, PicturesOfAnEarlierRunAreServed) {
  TempDir dir;
  {
    ImageCacheManager manager(dir.path() + "/", 1 << 20);
    // Registers the waiting call directly, without routing it first; the result event below then
    // stores the picture under this key text.
    manager.trackAndCache(1, ComponentId::FRONTEND_MANAGER, "com.velmora.get_imagex");
    ResultEvent event(ComponentId::REMOTE_CONTROL_MANAGER, bytes({4, 5}), 1, ComponentId::FRONTEND_MANAGER);
    manager.onEvent(&event);
  }
  ImageCacheManager restarted(dir.path() + "/", 1 << 20);
  // The size is counted in bytes, 4 and 5, not in entries.
  EXPECT_EQ(restarted.cache().size(), 2u);
  EXPECT_EQ(restarted.lookup("com.velmora.get_imagex"), bytes({4, 5}));
}

}  // namespace
