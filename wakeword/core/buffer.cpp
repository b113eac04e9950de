// The circular element buffer.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_buffer.h"

struct buffer {
  unsigned char* data;  // capacity + maxChunk - 1 elements: the ring, then the spare area
  double base;          // added to both counters for absolute positions
  uint32_t capacity;
  size_t elementSize;
  uint32_t maxChunk;
  size_t storageSize;   // bytes
  uint32_t readCount;   // elements consumed since the last reset or rebase
  uint32_t writeCount;  // elements produced since the last reset or rebase
  uint32_t pending;     // elements of the open write reservation
  uint32_t wrapped;     // of which lie in the spare area behind the ring
  int mode;
};

namespace {

void destroyBuffer(void* payload) { memFree(static_cast<buffer*>(payload)->data); }

const RcType kBufferType = {"buffer", wwe::detail::zeroFillInit, nullptr, destroyBuffer};

uint32_t readIndex(const buffer* b) { return b->readCount % b->capacity; }
uint32_t writeIndex(const buffer* b) { return b->writeCount % b->capacity; }
uint32_t unread(const buffer* b) { return b->writeCount - b->readCount; }
bool isFull(const buffer* b) { return unread(b) == b->capacity; }

unsigned char* at(buffer* b, size_t index) { return b->data + index * b->elementSize; }

// Counters move by whole capacities into the double base long before they could wrap:
// indices, the unread count and absolute positions stay as they are.
void rebaseIfNeeded(buffer* b, uint32_t counter) {
  if (counter < UINT32_MAX - b->capacity) return;
  uint32_t shift = b->readCount / b->capacity * b->capacity;
  b->readCount -= shift;
  b->writeCount -= shift;
  b->base += shift;
}

// Space for a reservation starting at the write index when the unread elements do not wrap:
// up to the end of the ring, or on into the spare area (up to maxChunk in all) as long as the
// part copied to the start on commit stays before the read index.
uint32_t grantAtEnd(const buffer* b, uint32_t r, uint32_t w) {
  uint32_t toEnd = b->capacity - w;
  if (toEnd >= b->maxChunk) return toEnd;
  return r < b->maxChunk - toEnd ? toEnd + r : b->maxChunk;
}

}  // namespace

extern "C" {

buffer* bufferNew(size_t capacity, size_t elementSize, size_t maxChunk, int writeMode) {
  if (elementSize == 0 || capacity > BUFFER_MAX_ELEMENTS || maxChunk > BUFFER_MAX_ELEMENTS) {
    return nullptr;
  }
  // A chunk of 0 would leave a spare area of -1 elements; one element is the least region.
  maxChunk = std::max<size_t>(maxChunk, 1);
  capacity = std::max(capacity, maxChunk);
  size_t elements = capacity + maxChunk - 1;
  if (elements > SIZE_MAX / elementSize) return nullptr;
  auto* b = wwe::detail::rcNew<buffer>(&kBufferType);
  b->storageSize = elements * elementSize;
  b->data = static_cast<unsigned char*>(memAlloc(b->storageSize));
  b->capacity = static_cast<uint32_t>(capacity);
  b->elementSize = elementSize;
  b->maxChunk = static_cast<uint32_t>(maxChunk);
  b->mode = writeMode == BUFFER_OVERWRITE ? BUFFER_OVERWRITE : BUFFER_DEFER;
  return b;
}

void* bufferWritePtr(buffer* b, size_t wanted, size_t* granted) {
  if (granted != nullptr) *granted = 0;
  if (b->pending != 0) return nullptr;
  b->wrapped = 0;
  uint32_t r = readIndex(b);
  uint32_t w = writeIndex(b);
  uint32_t room;
  bool dropOldest = false;
  if (r > w) {
    room = r - w;
  } else if (r < w || !isFull(b)) {
    room = grantAtEnd(b, r, w);
  } else if (b->mode == BUFFER_OVERWRITE) {
    room = grantAtEnd(b, r, w);
    dropOldest = true;
  } else {
    room = 0;
  }
  uint32_t grant = static_cast<uint32_t>(std::min<size_t>(room, wanted));
  if (grant == 0) return nullptr;
  if (dropOldest) {
    rebaseIfNeeded(b, b->readCount);
    b->readCount += grant;
  }
  uint32_t toEnd = b->capacity - w;
  b->wrapped = grant > toEnd ? grant - toEnd : 0;
  b->pending = grant;
  if (granted != nullptr) *granted = grant;
  return at(b, w);
}

void bufferWriteCommit(buffer* b, size_t written) {
  uint32_t m = static_cast<uint32_t>(std::min<size_t>(written, b->pending));
  uint32_t beforeEnd = b->pending - b->wrapped;
  if (m > beforeEnd) std::memcpy(b->data, at(b, b->capacity), (m - beforeEnd) * b->elementSize);
  rebaseIfNeeded(b, b->writeCount);
  b->writeCount += m;
  b->pending = 0;
  b->wrapped = 0;
}

size_t bufferWrite(buffer* b, const void* source, size_t count) {
  const auto* from = static_cast<const unsigned char*>(source);
  size_t taken = 0;
  while (taken < count) {
    size_t granted = 0;
    void* region = bufferWritePtr(b, count - taken, &granted);
    if (region == nullptr) break;
    std::memcpy(region, from + taken * b->elementSize, granted * b->elementSize);
    bufferWriteCommit(b, granted);
    taken += granted;
  }
  return taken;
}

void* bufferReadPtr(buffer* b, size_t* count) {
  uint32_t r = readIndex(b);
  uint32_t w = writeIndex(b);
  uint32_t region;
  if (w < r || (w == r && isFull(b))) {
    region = b->capacity - r;
    if (region < b->maxChunk) {
      // Copy the ring's first elements behind its end so that the region is contiguous.
      uint32_t extra = std::min(b->maxChunk - region, w);
      std::memcpy(at(b, b->capacity), b->data, extra * b->elementSize);
      region += extra;
    }
  } else {
    region = w - r;
  }
  if (count != nullptr) *count = region;
  return region == 0 ? nullptr : at(b, r);
}

void bufferSkip(buffer* b, size_t count) {
  rebaseIfNeeded(b, b->readCount);
  b->readCount += static_cast<uint32_t>(std::min<size_t>(count, unread(b)));
}

size_t bufferRead(buffer* b, void* destination, size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  size_t copied = 0;
  while (copied < count) {
    size_t available = 0;
    void* region = bufferReadPtr(b, &available);
    if (region == nullptr) break;
    size_t n = std::min(available, count - copied);
    std::memcpy(to + copied * b->elementSize, region, n * b->elementSize);
    bufferSkip(b, n);
    copied += n;
  }
  return copied;
}

size_t bufferPeek(void* destination, size_t destinationSize, buffer* b, size_t offset,
                  size_t count) {
  count = std::min(count, destinationSize / b->elementSize);
  if (offset >= unread(b)) return 0;
  count = std::min<size_t>(count, unread(b) - offset);
  size_t start = (readIndex(b) + offset) % b->capacity;
  size_t first = std::min<size_t>(count, b->capacity - start);
  auto* to = static_cast<unsigned char*>(destination);
  std::memcpy(to, at(b, start), first * b->elementSize);
  std::memcpy(to + first * b->elementSize, b->data, (count - first) * b->elementSize);
  return count;
}

size_t bufferCopy(buffer* destination, buffer* source, size_t offset, size_t count) {
  if (destination->elementSize != source->elementSize) return 0;
  if (offset >= unread(source)) return 0;
  count = std::min<size_t>(count, unread(source) - offset);
  size_t start = (readIndex(source) + offset) % source->capacity;
  size_t first = std::min<size_t>(count, source->capacity - start);
  size_t written = bufferWrite(destination, at(source, start), first);
  if (written == first && count > first) {
    written += bufferWrite(destination, source->data, count - first);
  }
  return written;
}

void bufferClear(buffer* b) { b->readCount = b->writeCount; }

void bufferReset(buffer* b) {
  b->readCount = 0;
  b->writeCount = 0;
  b->pending = 0;
  b->wrapped = 0;
  b->base = 0;
}

size_t bufferAvailable(buffer* b) { return unread(b); }
size_t bufferCapacity(buffer* b) { return b->capacity; }
size_t bufferElementSize(buffer* b) { return b->elementSize; }
int bufferMode(buffer* b) { return b->mode; }
uint32_t bufferReadIndex(buffer* b) { return b->readCount; }
uint32_t bufferWriteIndex(buffer* b) { return b->writeCount; }
double bufferReadPosition(buffer* b) { return b->base + b->readCount; }
double bufferWritePosition(buffer* b) { return b->base + b->writeCount; }

}  // extern "C"
