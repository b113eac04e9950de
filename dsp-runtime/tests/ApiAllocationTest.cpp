// The pump allocates nothing: every operator new of this test binary is counted while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/tests/DspApiTestSupport.h"

// The replacements below take memory from malloc and give it back with free, which the compiler
// cannot see through when it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

// Returns memory that free can release, whichever branch is taken.
void* countedAllocation(std::size_t size, std::size_t alignment) {
  // Relaxed order is enough because the counter publishes no other data. Allocations of all
  // threads count while armed.
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc wants a multiple of the alignment, so 100 bytes at 64 become 128. malloc(0) may
  // return null, so zero bytes ask for one and null means failure only.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size, 0); }
void* operator new[](std::size_t size) { return countedAllocation(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return countedAllocation(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAllocation(size, std::size_t(a)); }
// Plain, array, sized and aligned forms all end in free, which accepts both malloc and
// aligned_alloc memory.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velmora::dsp::testing {
namespace {

class Counting {
 public:
  Counting() {
    // Cleared before arming, so nothing from an earlier scope is carried over.
    g_allocations = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  uint64_t allocations() const { return g_allocations.load(); }
};

TEST(ApiAllocation, PumpAudioAllocatesNothing) {
  auto lib = newVuiLib();
  std::vector<int32_t> input(VUI_INPUT_WORDS, 1);
  std::vector<int32_t> output(VUI_OUTPUT_WORDS);
  // One pump runs uncounted, so first-time work cannot spoil the result; it is also why the final
  // count is 201.
  ASSERT_EQ(lib->PumpAudio(input.data(), output.data(), VUI_INPUT_WORDS, VUI_OUTPUT_WORDS), 0);
  uint64_t allocations = 0;
  {
    Counting counting;
    for (int i = 0; i < 200; ++i) lib->PumpAudio(input.data(), output.data(), VUI_INPUT_WORDS, VUI_OUTPUT_WORDS);
    // Read inside the scope but checked outside it, so GoogleTest's own allocations stay out of
    // the count.
    allocations = counting.allocations();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(lib->GetPumpCount(), 201u);
}

// Proves the counter works, without which the zeros elsewhere would mean nothing: the vector
// object and its buffer make two.
TEST(ApiAllocation, CounterSeesAllocations) {
  Counting counting;
  auto* p = new std::vector<int>(4);
  delete p;
  EXPECT_GE(counting.allocations(), 2u);
}

TEST(ApiAllocation, TuningPacketsAndValueReadsAllocateNothing) {
  auto lib = newVuiLib();
  std::vector<uint32_t> packet = makeTuningPacket(OP_READ_VALUES, {valueAddress(2, 3), 0, 6});
  // Grown before counting starts, since the reply is written over the request.
  packet.resize(4105);
  uint32_t word = 0;
  uint64_t allocations = 0;
  {
    Counting counting;
    lib->SendCommand(packet.data(), uint32_t(packet.size()));
    lib->FetchValues(VUI_VR_STATE, 1, &word, 0);
    allocations = counting.allocations();
  }
  EXPECT_EQ(allocations, 0u);
  // The top half of reply word 0 is its length: header, status, six values and checksum make 9.
  EXPECT_EQ(packet[0] >> 16, 9u);
}

}  // namespace
}  // namespace velmora::dsp::testing
