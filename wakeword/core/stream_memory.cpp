// The "memory" stream: reads or writes a fixed area of the caller's memory.

#include <algorithm>
#include <cstring>

#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_stream.h"

namespace {

using wwe::detail::ConstructionError;

// Copies bytes to or from one fixed area, which never grows. Reads advance their own position,
// while writes take theirs from the stream's bytes-written counter. Both are cut at the end of the
// area and then set the end-of-stream code. Close only forgets the address; a retained segment is
// kept until the stream itself is released.
struct MemoryData {
  unsigned char* base;  // forgotten on close: a memory stream is not reopened
  void* segment;        // kept reference-counted block, or nullptr
  size_t size;
  size_t readPosition;
  ConstructionError error;
};

MemoryData* dataOf(ByteStream* s) { return static_cast<MemoryData*>(wweStreamGetData(s)); }

int memoryOpen(ByteStream* s) {
  MemoryData* d = dataOf(s);
  if (int rc = wwe::detail::constructionResult(s, d->error); rc != WWE_RC_OK) return rc;
  return d->base == nullptr ? WWE_RC_CANNOT_REOPEN : WWE_RC_OK;
}

int memoryClose(ByteStream* s) {
  dataOf(s)->base = nullptr;
  return WWE_RC_OK;
}

size_t memoryRead(ByteStream* s, void* buffer, size_t bytes) {
  MemoryData* d = dataOf(s);
  // With size 10 and position 8, a read of 4 delivers 2 bytes and sets the end code. A read that
  // stops exactly at the end sets none; the next one does.
  size_t n = std::min(bytes, d->size - d->readPosition);
  std::memcpy(buffer, d->base + d->readPosition, n);
  d->readPosition += n;
  if (n < bytes) wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
  return n;
}

size_t memoryWrite(ByteStream* s, const void* buffer, size_t bytes) {
  MemoryData* d = dataOf(s);
  // The write position is the bytes-written counter.
  size_t position = std::min(wweStreamGetMeta(s, WWE_STREAM_BYTES_WRITTEN), d->size);
  size_t n = std::min(bytes, d->size - position);
  std::memcpy(d->base + position, buffer, n);
  // This must come after the counter was read above, because wweStreamGetMeta clears the stream's
  // code.
  if (n < bytes) wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
  return n;
}

void memoryRelease(ByteStream* s) {
  MemoryData* d = dataOf(s);
  rcRelease(d->segment);
  memFree(d);
}

const ByteStreamOps kMemoryOps = {"memory",   memoryOpen,  memoryClose,
                                  memoryRelease, memoryRead, memoryWrite};

// Takes over a segment reference that the caller has already retained. A mode other than 0 or 1
// gives a stream with neither direction.
ByteStream* newMemoryStream(void* address, void* segment, size_t size, int mode) {
  auto* d = wwe::detail::newProviderData<MemoryData>();
  d->base = static_cast<unsigned char*>(address);
  d->segment = segment;
  d->size = size;
  ByteStream* s = wweStreamNew(&kMemoryOps, d, mode == 0, mode == 1);
  if (address == nullptr) wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_ARGUMENT, "");
  return s;
}

}  // namespace

extern "C" {

ByteStream* wweStreamFromMemory(void* address, size_t size, int mode) {
  return newMemoryStream(address, nullptr, size, mode);
}

ByteStream* wweStreamFromSegment(void* segment, size_t size, int mode) {
  // Handled first so that rcRetain and rcSize are not given a null segment; the null address then
  // becomes a construction error.
  if (segment == nullptr) return newMemoryStream(nullptr, nullptr, size, mode);
  // The stream never reaches past the block it keeps alive.
  return newMemoryStream(segment, rcRetain(segment), std::min(size, rcSize(segment)), mode);
}

}  // extern "C"
