// The "buffer" stream: a first-in first-out byte pipe over a circular buffer that grows by
// doubling up to a maximum size.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_stream.h"

namespace {

using wwe::detail::ConstructionError;

// Hands bytes back in the order they were written, through a ring of one-byte elements. The first
// open allocates the ring unless the constructor was given one; close releases it together with
// unread bytes, so the stream opens only once. A write that would fill the ring first goes through
// grow(), which swaps in a larger ring up to the maximum. Reads and writes that come up short set
// the end-of-stream code. Bad constructor arguments still yield a stream, which reports the
// recorded error when it is opened.
struct BufferData {
  buffer* ring;  // retained; created on open, released on close
  size_t initialSize;
  size_t maxSize;
  ConstructionError error;
};

BufferData* dataOf(ByteStream* s) { return static_cast<BufferData*>(wweStreamGetData(s)); }

buffer* newByteRing(size_t capacity) { return bufferNew(capacity, 1, 1, BUFFER_DEFER); }

int bufferOpen(ByteStream* s) {
  BufferData* d = dataOf(s);
  if (int rc = wwe::detail::constructionResult(s, d->error); rc != WWE_RC_OK) return rc;
  // Close has dropped the ring and its unread bytes, so a second open is refused rather than
  // starting again with an empty ring.
  if (wweStreamGetMeta(s, WWE_STREAM_OPEN_COUNT) != 0) return WWE_RC_CANNOT_REOPEN;
  // The ring already exists when wweStreamFromCircularBuffer retained the caller's; replacing it
  // here would lose its bytes and its reference.
  if (d->ring == nullptr) {
    buffer* ring = newByteRing(d->initialSize);
    if (ring == nullptr) return WWE_RC_NO_MEMORY;
    d->ring = static_cast<buffer*>(rcRetain(ring));
  }
  return WWE_RC_OK;
}

int bufferClose(ByteStream* s) {
  BufferData* d = dataOf(s);
  rcRelease(d->ring);
  d->ring = nullptr;
  return WWE_RC_OK;
}

size_t bufferStreamRead(ByteStream* s, void* destination, size_t bytes) {
  size_t delivered = bufferRead(dataOf(s)->ring, destination, bytes);
  // Asking for more than the ring holds now counts as the end, although a later write could still
  // add bytes.
  if (delivered < bytes) wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
  return delivered;
}

// Doubles the capacity until the free space covers `wanted` or the maximum is reached, and
// moves the unread bytes into the larger ring. False (with rc and detail) when that failed.
bool grow(ByteStream* s, BufferData* d, size_t wanted) {
  size_t unread = bufferAvailable(d->ring);
  size_t limit = std::min<size_t>(d->maxSize, BUFFER_MAX_ELEMENTS);
  size_t capacity = bufferCapacity(d->ring);
  // With capacity 1024, 1000 bytes unread and 3000 wanted, 2048 would leave 1048 free and 4096
  // leaves 3096, so the loop stops at 4096.
  do {
    // Comparing with half the limit keeps the doubling from overflowing and lands exactly on the
    // limit: with a limit of 5000, 4096 becomes 5000.
    capacity = capacity > limit / 2 ? limit : capacity * 2;
  } while (capacity - unread < wanted && capacity < limit);
  capacity = std::min(capacity, limit);
  buffer* larger = newByteRing(capacity);
  if (larger == nullptr) {
    wweStreamSetDetail(s, "%s", "Could not grow circular buffer.");
    wweStreamSetRC(s, WWE_RC_NO_MEMORY);
    return false;
  }
  // The stream's ring is replaced only after a complete copy, so a failure leaves the stream on
  // its old ring.
  if (bufferCopy(larger, d->ring, 0, unread) < unread) {
    rcRelease(larger);
    wweStreamSetDetail(s, "%s", "Copy to larger circular buffer failed.");
    wweStreamSetRC(s, WWE_RC_FAILED);
    return false;
  }
  rcRelease(d->ring);
  d->ring = static_cast<buffer*>(rcRetain(larger));
  return true;
}

size_t bufferStreamWrite(ByteStream* s, const void* source, size_t bytes) {
  BufferData* d = dataOf(s);
  size_t capacity = bufferCapacity(d->ring);
  size_t freeSpace = capacity - bufferAvailable(d->ring);
  // An exact fit also grows the ring while it is below the limit. At the limit no growth is tried,
  // and the write takes what fits.
  if (bytes >= freeSpace && capacity < std::min<size_t>(d->maxSize, BUFFER_MAX_ELEMENTS) &&
      !grow(s, d, bytes)) {
    return 0;
  }
  size_t taken = bufferWrite(d->ring, source, bytes);
  if (taken < bytes) wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
  return taken;
}

void bufferStreamRelease(ByteStream* s) {
  BufferData* d = dataOf(s);
  rcRelease(d->ring);
  memFree(d);
}

const ByteStreamOps kBufferOps = {"buffer",         bufferOpen,       bufferClose,
                                  bufferStreamRelease, bufferStreamRead, bufferStreamWrite};

void fail(ByteStream* s, BufferData* d, const char* detail) {
  wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_ARGUMENT, detail);
}

}  // namespace

extern "C" {

ByteStream* wweStreamFromBuffer(size_t initialSize, size_t maxSize) {
  auto* d = wwe::detail::newProviderData<BufferData>();
  d->initialSize = initialSize;
  d->maxSize = maxSize;
  ByteStream* s = wweStreamNew(&kBufferOps, d, 1, 1);
  if (initialSize == 0) {
    fail(s, d, "initialSizeInBytes argument must be > 0");
  } else if (maxSize == 0) {
    fail(s, d, "maxSizeInBytes argument must be > 0");
  } else if (initialSize > maxSize) {
    fail(s, d, "initialSizeInBytes must be <= maxSizeInBytes");
  }
  return s;
}

ByteStream* wweStreamFromCircularBuffer(buffer* b, size_t maxSize) {
  auto* d = wwe::detail::newProviderData<BufferData>();
  d->maxSize = maxSize;
  ByteStream* s = wweStreamNew(&kBufferOps, d, 1, 1);
  if (b == nullptr) {
    fail(s, d, "Buffer initial must not be NULL");
  } else if (bufferElementSize(b) != 1) {
    fail(s, d, "Buffer element size must be 1");
  } else if (maxSize == 0) {
    fail(s, d, "maxSizeInBytes argument must be > 0");
  } else if (bufferCapacity(b) > maxSize) {
    char detail[WWE_STREAM_DETAIL_SIZE];
    std::snprintf(detail, sizeof detail, "initial Buffer size (%zu) > maxSizeInBytes (%zu)",
                  bufferCapacity(b), maxSize);
    // The text may come from a local array because the error record keeps its characters in an
    // array of its own.
    fail(s, d, detail);
  } else if (bufferMode(b) != BUFFER_DEFER) {
    fail(s, d, "Buffer must have BUFFER_DEFER write mode");
  } else {
    d->ring = static_cast<buffer*>(rcRetain(b));
    d->initialSize = bufferCapacity(b);
    wweStreamOpen(s);
    // The counter starts with what the ring already holds: 300 unread bytes in the caller's ring
    // count as 300 written.
    wweStreamSetMeta(s, WWE_STREAM_BYTES_WRITTEN, bufferAvailable(b));
  }
  return s;
}

}  // extern "C"
