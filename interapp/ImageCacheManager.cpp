/*
 * Answers repeated picture requests from disk and fills that cache from the phone's replies.
 * routeImageCall turns a call into a key text and looks it up; on a miss it records the call in
 * m_pending and lets it go to the phone. onEvent later matches the reply by requester and request
 * id and stores its bytes under the same key. The key text is hashed only at the cache itself, so
 * pending entries and logs keep the readable form.
 */
#include "interapp/ImageCacheManager.h"

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/Md5.h"
#include "storage/FilesystemWithTimestampCache.h"
#include "storage/ImageCacheSize.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kImageDirectory = "images";
constexpr std::string_view kFakeMarker = ":fake:";
}  // namespace

ImageCacheManager::ImageCacheManager(const std::string& cachePath, uint32_t maxBytes)
    : IEventObserver(ComponentId::CACHE_MANAGER),
      m_cache(std::make_unique<storage::FilesystemWithTimestampCache>(cachePath + kImageDirectory), maxBytes) {}

std::shared_ptr<ImageCacheManager> ImageCacheManager::create(const std::string& cachePath, int64_t sizeKiB) {
  std::optional<uint32_t> maxBytes = storage::imageCacheByteLimit(sizeKiB);
  if (!maxBytes) return nullptr;
  return std::make_shared<ImageCacheManager>(cachePath, *maxBytes);
}

bool ImageCacheManager::isImageProcedure(std::string_view procedure) {
  return procedure == kGetImage || procedure == kGetThumbnailImage;
}

// The id is appended without a separator: kGetImage with {"id":"abc"} gives
// "com.velmora.get_imageabc". Because the procedure is part of the key, a picture and its
// thumbnail with the same id are separate entries.
std::optional<std::string> ImageCacheManager::imageKeyText(const std::string& procedure,
                                                           const std::string& arguments) {
  nlohmann::json value;
  std::optional<std::string> error = parseJsonText(arguments, value);
  if (!error && !value.is_object()) error = "the arguments are not a JSON object";
  if (!error) {
    auto id = value.find("id");
    if (id == value.end()) return procedure;
    if (id->is_string()) return procedure + id->get<std::string>();
    error = "the image \"id\" is not text";
  }
  LOGE("ImageCacheManager cannot name the picture of %s: %.200s", procedure.c_str(), error->c_str());
  return std::nullopt;
}

// Hashing gives a fixed 32-character name, so an id with slashes or of great length still makes a
// valid file name.
std::string ImageCacheManager::cacheKey(const std::string& imageKeyText) {
  Md5 md5;
  md5.update(imageKeyText.data(), imageKeyText.size());
  return md5.hexDigest();
}

ImageCacheManager::Route ImageCacheManager::routeImageCall(const std::string& procedure, const std::string& arguments,
                                                           uint32_t requestId, ComponentId requester) {
  // A default Route is FORWARD without bytes, here and at the end.
  if (!isImageProcedure(procedure)) return {};
  std::optional<std::string> key = imageKeyText(procedure, arguments);
  if (!key) return {Route::DROP, {}};
  // The test is on the optional, not on the size, so an empty cached picture would still count as
  // an answer. A hit returns before trackAndCache and leaves nothing pending.
  if (std::optional<std::vector<uint8_t>> bytes = lookup(*key)) return {Route::ANSWER, std::move(*bytes)};
  trackAndCache(requestId, requester, *key);
  return {};
}

std::optional<std::vector<uint8_t>> ImageCacheManager::lookup(const std::string& imageKeyText) {
  std::optional<std::vector<uint8_t>> bytes = m_cache.get(cacheKey(imageKeyText));
  if (bytes) LOGD("ImageCacheManager image cache hit %s", imageKeyText.c_str());
  return bytes;
}

void ImageCacheManager::trackAndCache(uint32_t requestId, ComponentId requester, const std::string& imageKeyText) {
  LOGD("ImageCacheManager trackAndCache %s", imageKeyText.c_str());
  // The marker counts anywhere in the key text. Only the tracking is skipped; routeImageCall still
  // forwards the call.
  if (imageKeyText.find(kFakeMarker) != std::string::npos) {
    LOGD("ImageCacheManager will not cache fake URIs");
    return;
  }
  // A call with the same requester and id replaces an older one that was never answered.
  m_pending[{requester, requestId}] = imageKeyText;
}

void ImageCacheManager::onEvent(const Event* event) {
  if (const auto* result = eventCast<EventId::REMOTE_CONTROL_CALL_RESULT>(event)) {
    // The pending key is (requester, request id), the reverse of the order in the event. Results
    // of untracked calls end here.
    auto pending = m_pending.find({result->get<2>(), result->get<1>()});
    if (pending == m_pending.end()) return;
    // The text is moved out first because erasing destroys the entry. The entry goes whatever the
    // payload type, so a text answer also ends the tracking.
    std::string key = std::move(pending->second);
    m_pending.erase(pending);
    // A text answer is not a picture: nothing to keep.
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&result->get<0>())) m_cache.set(cacheKey(key), *bytes);
  } else if (const auto* error = eventCast<EventId::REMOTE_CONTROL_CALL_ERROR>(event)) {
    // Does nothing for a call that was not tracked. A failed picture is not remembered, so the
    // next request goes to the phone again.
    m_pending.erase({error->get<2>(), error->get<1>()});
  }
}

}  // namespace velmora::quillwren
