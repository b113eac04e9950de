// The image-call road end to end: calls go through a real session to the test phone, the
// results come back as broker events, and the image cache keeps the pictures on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/FileUtils.h"
#include "common/testing/TestSupport.h"
#include "interapp/ImageCacheManager.h"
#include "interapp/WampAuthKey.h"
#include "interapp/WampSession.h"
#include "interapp/testing/RecordingSessionDelegate.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "tests/peer/PeerSockets.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCover = "89504e470d0a1a0a0000000d49484452";
constexpr const char* kThumbnail = "ffd8ffe000104a464946";

// Plays the remote control manager's part: image calls are routed through the cache before
// they are forwarded, and results and errors become the broker events the cache receives.
class RemoteControlRoad : public RecordingSessionDelegate {
 public:
  explicit RemoteControlRoad(ImageCacheManager& cache) : m_cache(cache) {}

  void forward(const std::string& procedure, const std::string& arguments, uint32_t requestId, ComponentId requester) {
    auto route = m_cache.routeImageCall(procedure, arguments, requestId, requester);
    if (route.kind == ImageCacheManager::Route::ANSWER) {
      onWampResult(requestId, requester, std::move(route.bytes));
      return;
    }
    if (route.kind == ImageCacheManager::Route::FORWARD) session->call(procedure, arguments, requestId, requester);
  }

  void onWampResult(uint32_t requestId, ComponentId caller, const wamp::WampPayload& payload) override {
    RecordingSessionDelegate::onWampResult(requestId, caller, payload);
    EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> event(ComponentId::REMOTE_CONTROL_MANAGER, payload, requestId, caller);
    m_cache.onEvent(&event);
  }
  void onWampError(uint32_t requestId, ComponentId caller, const std::string& error) override {
    RecordingSessionDelegate::onWampError(requestId, caller, error);
    EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> event(ComponentId::REMOTE_CONTROL_MANAGER, error, requestId, caller);
    m_cache.onEvent(&event);
  }

  std::unique_ptr<wamp::WampSession> session;

 private:
  ImageCacheManager& m_cache;
};

std::string fileHex(const std::string& path) { return toHex(readFileBytes(path, 0)); }

TEST(ImageCachePeer, PicturesComeFromThePhoneOnceAndOnlyFromTheirOwnCall) {
  TempDir dir;
  std::string key(wamp::kWampKeySize, 'q');
  dir.write("wamp.key", key);
  ::chmod(dir.file("wamp.key").c_str(), 0600);
  wamp::setWampKeyFile(dir.file("wamp.key"));
  PythonPeer phone("wamp_phone.py", {"--key-file", dir.file("wamp.key")});
  int port = phone.listeningPort();
  ASSERT_TRUE(phone.command(std::string("answer com.velmora.get_image {\"bytes_hex\": \"") + kCover + "\"}"));

  std::unique_ptr<ImageCacheManager> cache;
  std::unique_ptr<RemoteControlRoad> road;
  runOnLoop([&] {
    cache = std::make_unique<ImageCacheManager>(dir.path() + "/", 1 << 20);
    road = std::make_unique<RemoteControlRoad>(*cache);
    road->session = std::make_unique<wamp::WampSession>(
        road.get(), "SERIAL", std::make_shared<TcpSocketTransportFactory>("127.0.0.1", port), false);
  });
  ASSERT_TRUE(road->waitFor("established"));

  // The first call goes to the phone, and its answer lands under the md5sum of the key text.
  runOnLoop([&] { road->forward("com.velmora.get_image", R"({"id": "abc"})", 5, ComponentId::FRONTEND_MANAGER); });
  ASSERT_TRUE(phone.waitForLine("call "));
  ASSERT_TRUE(road->waitFor(std::string("result 5 FRONTEND_MANAGER bytes:") + kCover));
  const std::string coverFile =
      dir.path() + "/images/" + runCommand("printf %s 'com.velmora.get_imageabc' | md5sum | cut -d' ' -f1", true);
  EXPECT_EQ(fileHex(coverFile), kCover);

  // The next call for the same picture is answered from disk, with its own request id.
  runOnLoop([&] { road->forward("com.velmora.get_image", R"({"id": "abc"})", 6, ComponentId::FRONTEND_MANAGER); });
  EXPECT_TRUE(road->waitFor(std::string("result 6 FRONTEND_MANAGER bytes:") + kCover));
  EXPECT_FALSE(phone.waitForLine("call ", 300ms));

  // Another component's call with the same request id is answered first; its bytes are not
  // the thumbnail and are not stored.
  runOnLoop([&] {
    road->forward("com.velmora.get_thumbnail_image", R"({"id": "abc"})", 9, ComponentId::FRONTEND_MANAGER);
    road->forward("com.velmora.quillwren.artwork", "{}", 9, ComponentId::IAP2);
  });
  auto thumbnailCall = phone.waitForLine("call ");
  auto otherCall = phone.waitForLine("call ");
  ASSERT_TRUE(thumbnailCall && otherCall);
  auto wireId = [](const std::string& line) { return line.substr(5, line.find(' ', 5) - 5); };
  ASSERT_TRUE(phone.command("result-bytes " + wireId(*otherCall) + " deadbeef"));
  ASSERT_TRUE(road->waitFor("result 9 IAP2 bytes:deadbeef"));
  runOnLoop([&] {
    EXPECT_FALSE(cache->lookup("com.velmora.get_thumbnail_imageabc"));
    EXPECT_EQ(cache->pendingCount(), 1u);
  });
  ASSERT_TRUE(phone.command("result-bytes " + wireId(*thumbnailCall) + " " + kThumbnail));
  ASSERT_TRUE(road->waitFor("result 9 FRONTEND_MANAGER bytes:"));
  const std::string thumbnailFile = dir.path() + "/images/" +
      runCommand("printf %s 'com.velmora.get_thumbnail_imageabc' | md5sum | cut -d' ' -f1", true);
  EXPECT_EQ(fileHex(thumbnailFile), kThumbnail);
  EXPECT_EQ(fileHex(coverFile), kCover);

  runOnLoop([&] {
    road->session.reset();
    road.reset();
    cache.reset();
  });
  wamp::setWampKeyFile(wamp::kDefaultWampKeyFile);
}

}  // namespace
