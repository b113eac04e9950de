#pragma once
#include <cstdint>
#include <optional>

namespace velmora::quillwren::storage {

inline constexpr uint32_t kDefaultImageCacheBytes = 52428800;  // 50 MiB

// The image cache's byte limit for the configured size in KiB: nothing when the size is
// negative (no image cache), the default for 0, else the size * 1024, at most 4294967295
// (the limit is a 32-bit byte count; larger sizes are clamped with a warning).
std::optional<uint32_t> imageCacheByteLimit(int64_t sizeKiB);

}  // namespace velmora::quillwren::storage
