#pragma once
// Pictures from the phone (cover art and thumbnails, results of the two image procedures),
// kept in a size-limited least-recently-used cache on disk so that a picture asked for again
// is answered without a call to the phone.
//
// The remote control manager routes every image call through routeImageCall before it
// forwards it; this component then stores the binary results of the calls it tracks when
// they come back as REMOTE_CONTROL_CALL_RESULT. Loop thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/IEventBroker.h"
#include "storage/LruCache.h"

namespace velmora::quillwren {

class ImageCacheManager : public IEventObserver {
 public:
  static constexpr const char* kGetImage = "com.velmora.get_image";
  static constexpr const char* kGetThumbnailImage = "com.velmora.get_thumbnail_image";

  // The cache lives in cachePath + "images" (plain concatenation: the default cache path
  // ends in '/'); its recency order is rebuilt from the files already there.
  ImageCacheManager(const std::string& cachePath, uint32_t maxBytes);
  // Nothing when sizeKiB is negative (no image cache); otherwise the cache with the byte
  // limit of that size (0: the default).
  static std::shared_ptr<ImageCacheManager> create(const std::string& cachePath, int64_t sizeKiB);

  static bool isImageProcedure(std::string_view procedure);
  // The image key text of an image call: the procedure followed by the "id" member of its
  // arguments (the bare procedure without one). Nothing, with the reason logged, when the
  // arguments are not a JSON object or their "id" is not text.
  static std::optional<std::string> imageKeyText(const std::string& procedure, const std::string& arguments);
  // The file name of a picture in the cache: the MD5 hex digest of its image key text.
  static std::string cacheKey(const std::string& imageKeyText);

  // What to do with a call to the phone:
  //   FORWARD  send it to the phone (a tracked image call, or not an image call at all);
  //   ANSWER   answer it with `bytes` from the cache, without a call to the phone;
  //   DROP     arguments that name no picture: neither answer nor forward.
  struct Route {
    enum Kind { FORWARD, ANSWER, DROP } kind = FORWARD;
    std::vector<uint8_t> bytes;
  };
  Route routeImageCall(const std::string& procedure, const std::string& arguments, uint32_t requestId,
                       ComponentId requester);

  // The cached picture (now the most recently used one), if there is one.
  std::optional<std::vector<uint8_t>> lookup(const std::string& imageKeyText);
  // Remembers a call about to go to the phone so that its binary result is stored under
  // the key of imageKeyText. Calls are told apart by requester and request id together, so
  // another component's result with the same id is never stored. ":fake:" pictures (made
  // up on the device side) are never tracked.
  void trackAndCache(uint32_t requestId, ComponentId requester, const std::string& imageKeyText);

  void onEvent(const Event* event) override;

  storage::ICache& cache() { return m_cache; }
  size_t pendingCount() const { return m_pending.size(); }

 private:
  storage::LruCache m_cache;
  // (requester, request id) -> image key text of a call waiting for its result
  std::map<std::pair<ComponentId, uint32_t>, std::string> m_pending;
};

}  // namespace velmora::quillwren
