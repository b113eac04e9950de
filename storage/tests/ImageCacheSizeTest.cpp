/*
 * Checks how a cache size in KiB becomes a 32-bit byte limit and when the clamping is logged.
 */
#include <gtest/gtest.h>

#include "common/testing/TestSupport.h"
#include "storage/ImageCacheSize.h"

using namespace velmora::quillwren::storage;
using velmora::quillwren::testing::LogCapture;

TEST(ImageCacheSize, KibibytesToBytesClampedTo32Bits) {
  struct Case {
    int64_t kib;
    std::optional<uint32_t> bytes;
    bool warns;
  };
  // 4194303 KiB gives 4294966272 bytes, which still fits; one KiB more would be 2^32, so the
  // result stops at 4294967295 and warns. Zero gives 52428800 bytes, a negative size no value.
  for (const Case& c : {Case{-1, std::nullopt, false}, Case{INT32_MIN, std::nullopt, false},
                        Case{0, 52428800u, false}, Case{1, 1024u, false}, Case{100, 102400u, false},
                        Case{2097151, 2147482624u, false}, Case{2097152, 2147483648u, false},
                        Case{4194303, 4294966272u, false}, Case{4194304, 4294967295u, true},
                        Case{INT32_MAX, 4294967295u, true}}) {
    LogCapture log;
    EXPECT_EQ(imageCacheByteLimit(c.kib), c.bytes) << c.kib;
    EXPECT_EQ(log.contains("does not fit a 32-bit byte count"), c.warns) << c.kib;
  }
}
