// A self-checking run of the kernels and the net passes without a test framework, for builds
// where GoogleTest is not at hand (the armhf cross build run under qemu). Checks what holds on
// every processor and prints what must be the same bits on every processor: the float kernel
// results and the integer outputs of seeded nets in each weight form. Exit status 1 on a
// failed check.

#include <cinttypes>
#include <cstdio>
#include <random>
#include <vector>

#include "tests/cross/CrossCheck.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

using cross::bits;
using cross::check;

void kernels() {
  std::mt19937 random(19);
  std::vector<int16_t> x(2100);
  std::vector<int8_t> w(2100);
  for (int round = 0; round < 300; ++round) {
    const bool extreme = round % 2 == 0;
    for (size_t k = 0; k < x.size(); ++k) {
      x[k] = static_cast<int16_t>(extreme ? (k % 3 == 0 ? -32767 : 32767) : static_cast<int16_t>(random()));
      w[k] = static_cast<int8_t>(extreme ? (k % 3 == 0 ? -127 : 127) : static_cast<int8_t>(random()));
    }
    const uint32_t offset = round % 8;
    const uint32_t n = round < 40 ? 517 + round : random() % 2000;
    const uint32_t scale = random() % 65536;
    check(dotS16S8Neon(x.data() + offset, w.data() + offset, n, scale) ==
              dotS16S8(x.data() + offset, w.data() + offset, n, scale),
          "accelerated int8 equals plain", n);
  }
  // Float kernel bits, for comparison between processors. Products stay normal.
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> a(1000), b(1000);
  uint32_t hash = 2166136261u;
  for (int round = 0; round < 200; ++round) {
    for (auto& v : a) v = uniform(random);
    for (auto& v : b) v = uniform(random);
    const uint32_t n = random() % 1000;
    hash = (hash ^ bits(dotF32Neon(a.data(), b.data(), n))) * 16777619u;
    hash = (hash ^ bits(dotF32(a.data(), b.data(), n))) * 16777619u;
  }
  std::printf("float kernels %08" PRIx32 "\n", hash);
}

void nets() {
  const uint32_t sizes[] = {41, 32, 24, 12};
  const uint32_t kinds[][4] = {{3, 0, 0, 0}, {3, 2, 5, 4}, {3, 7, 6, 3}};
  const uint32_t bias[] = {1, 1, 1, 0};
  std::mt19937 random(7);
  std::vector<int16_t> x(40);
  for (const auto& k : kinds) {
    DnnFC* model = dnnCreateF(4, sizes, k, bias, 41);
    DnnNet* f = dnnInitF(model);
    for (int kind : {DNN_KIND_C, DNN_KIND_S, DNN_KIND_ALIGNED_C, DNN_KIND_N}) {
      DnnNet* net = dnnConvert(f, kind);
      check(net != nullptr, "conversion", kind);
      if (net == nullptr) continue;
      uint32_t hash = 2166136261u;
      std::vector<int16_t> out(12);
      for (int frame = 0; frame < 30; ++frame) {
        for (auto& v : x) v = static_cast<int16_t>(static_cast<int>(random() % 16384) - 8192);
        DnnVector in{0, x.data()};
        DnnVector o{0, out.data()};
        check(dnnThink(net, &in, &o, nullptr) == 0, "dnnThink", kind);
        for (int16_t v : out) hash = (hash ^ static_cast<uint16_t>(v)) * 16777619u;
      }
      std::printf("net %u%u%u%u kind %d %08" PRIx32 "\n", k[0], k[1], k[2], k[3], kind, hash);
      dnnFree(net);
    }
    dnnFree(f);
    dnnFreeF(model);
  }
  // The worked examples that hold everywhere.
  const int16_t one[] = {4096};
  const int8_t w127[] = {127};
  check(dotS16S8Neon(one, w127, 1, 512) == 4064, "4064", dotS16S8Neon(one, w127, 1, 512));
  check(expQ(-1024) == 1507, "expQ", expQ(-1024));
}

}  // namespace

int main() {
  std::printf("acceleration: %s (%d)\n", simdAccelerationText(), haveSIMD());
  kernels();
  nets();
  return cross::finish();
}
