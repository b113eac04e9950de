#pragma once
// Single-producer, single-consumer ring of audio samples between the audio threads.
//
// Indices count modulo twice the capacity, so a full ring (used == capacity) and an empty one
// (used == 0) differ. The producer alone stores the write index, the consumer alone the read
// index; each store publishes the sample copy before it. write and read never block: they move
// fewer samples when the ring lacks room or data. The ring knows no frames: users keep
// interleaved frames whole by moving multiples of their channel count.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace velmora::vsdk {

template <typename Sample>
class LockFreeCircularAudioBuffer {
  static_assert(std::is_trivially_copyable_v<Sample>);

 public:
  // Holds the smallest power of two >= requested samples (80000 -> 131072).
  explicit LockFreeCircularAudioBuffer(uint32_t requested)
      : capacity_(roundUpToPowerOfTwo(std::min(requested, kMaxCapacity))),
        indexMask_(2 * capacity_ - 1),
        positionMask_(capacity_ - 1),
        storage_(std::make_unique<Sample[]>(capacity_)) {}

  LockFreeCircularAudioBuffer(const LockFreeCircularAudioBuffer&) = delete;
  LockFreeCircularAudioBuffer& operator=(const LockFreeCircularAudioBuffer&) = delete;

  uint32_t capacity() const { return capacity_; }
  uint32_t used() const { return (writeIndex_.load() - readIndex_.load()) & indexMask_; }
  uint32_t available() const { return capacity_ - used(); }

  // Producer: stores min(n, free) samples, returns how many.
  uint32_t write(const Sample* source, uint32_t n) {
    const uint32_t write = writeIndex_.load();
    const uint32_t read = readIndex_.load();
    const uint32_t count = std::min(n, capacity_ - ((write - read) & indexMask_));
    copyIn(write & positionMask_, source, count);
    writeIndex_.store((write + count) & indexMask_);
    written_.store(written_.load() + count);
    return count;
  }

  // Samples stored since the ring was made: the position the next one will have.
  uint64_t written() const { return written_.load(); }

  // Consumer: takes min(n, used) samples, returns how many.
  uint32_t read(Sample* destination, uint32_t n) {
    const uint32_t read = readIndex_.load();
    const uint32_t count = std::min(n, (writeIndex_.load() - read) & indexMask_);
    copyOut(read & positionMask_, destination, count);
    readIndex_.store((read + count) & indexMask_);
    return count;
  }

  // Copies the newest min(n, used) samples, oldest first, without consuming any. Used where the
  // consumer only looks back (the wake-word history); it must run on the consumer's thread.
  uint32_t peekNewest(Sample* destination, uint32_t n) const {
    const uint32_t write = writeIndex_.load();
    const uint32_t count = std::min(n, (write - readIndex_.load()) & indexMask_);
    copyOut((write - count) & positionMask_, destination, count);
    return count;
  }

  // Copies at most n samples from position `from` (as written() counts) on, oldest first,
  // without consuming any; returns how many. Only samples the ring still holds are copied: none
  // when `from` is older than the oldest one or not written yet. For a ring whose producer and
  // consumer are the same thread (the wake-word history).
  uint32_t peekAt(uint64_t from, Sample* destination, uint32_t n) const {
    const uint64_t end = written_.load();
    if (from < end - used() || from >= end) return 0;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(n, end - from));
    copyOut(static_cast<uint32_t>(from) & positionMask_, destination, count);
    return count;
  }

  // Drops the k oldest samples (at most used). Only for a ring whose producer and consumer are
  // the same thread: it moves the read index from the producer's side.
  void dropOldest(uint32_t k) {
    const uint32_t read = readIndex_.load();
    k = std::min(k, (writeIndex_.load() - read) & indexMask_);
    readIndex_.store((read + k) & indexMask_);
  }

  // Empties the ring; consumer side (or a ring not in use by another thread).
  void clear() { readIndex_.store(writeIndex_.load()); }

 private:
  // Twice the capacity must fit the 32-bit indices.
  static constexpr uint32_t kMaxCapacity = 1u << 30;

  static uint32_t roundUpToPowerOfTwo(uint32_t n) {
    if (n <= 1) return 1;
    uint32_t v = n - 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
  }

  void copyIn(uint32_t position, const Sample* source, uint32_t count) {
    const uint32_t first = std::min(count, capacity_ - position);
    if (first > 0) std::memcpy(&storage_[position], source, first * sizeof(Sample));
    if (count > first) std::memcpy(&storage_[0], source + first, (count - first) * sizeof(Sample));
  }

  void copyOut(uint32_t position, Sample* destination, uint32_t count) const {
    const uint32_t first = std::min(count, capacity_ - position);
    if (first > 0) std::memcpy(destination, &storage_[position], first * sizeof(Sample));
    if (count > first)
      std::memcpy(destination + first, &storage_[0], (count - first) * sizeof(Sample));
  }

  const uint32_t capacity_;
  std::atomic<uint32_t> writeIndex_{0};
  std::atomic<uint32_t> readIndex_{0};
  std::atomic<uint64_t> written_{0};  // stored by the producer after the write index
  const uint32_t indexMask_;
  const uint32_t positionMask_;
  std::unique_ptr<Sample[]> storage_;  // value-initialised: zero-filled
};

}  // namespace velmora::vsdk
