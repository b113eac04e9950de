/*
 * Turns a configured size in KiB into a 32-bit byte limit, or into nothing when it is negative.
 */
#include "storage/ImageCacheSize.h"

#include <limits>

#include "common/Log.h"

namespace velmora::quillwren::storage {

std::optional<uint32_t> imageCacheByteLimit(int64_t sizeKiB) {
  if (sizeKiB < 0) return std::nullopt;
  if (sizeKiB == 0) return kDefaultImageCacheBytes;
  constexpr uint64_t kLargest = std::numeric_limits<uint32_t>::max();
  // Compared before multiplying: 4294967295 / 1024 is 4194303, so 4194303 KiB gives 4294966272
  // bytes and 4194304 KiB is clamped.
  if (static_cast<uint64_t>(sizeKiB) > kLargest / 1024) {
    LOGW("Image cache size %lld KiB does not fit a 32-bit byte count, using %llu bytes",
         static_cast<long long>(sizeKiB), static_cast<unsigned long long>(kLargest));
    return static_cast<uint32_t>(kLargest);
  }
  return static_cast<uint32_t>(sizeKiB * 1024);
}

}  // namespace velmora::quillwren::storage
