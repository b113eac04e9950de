// DSP runtime through its API object: one PumpAudio of the voice-shaped test layout (768 frames,
// 10 channels in, 6 out) against memcpy of the same words; tuning packets through SendCommand;
// the layout cipher and the layout loaders against memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/LayoutFormat.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace {

using namespace velmora::dsp;

constexpr uint32_t IN_WORDS = 768 * 10;
constexpr uint32_t OUT_WORDS = 768 * 6;

std::vector<uint32_t> fixture(const char* name) {
  std::ifstream in(std::string(QW_DSP_FIXTURE_DIR) + "/" + name, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

std::unique_ptr<CDspLib> vuiLib(uint32_t heapWords = 0) {
  testing::InstallTestClassTable();
  std::unique_ptr<CDspLib> lib(NewCDspLib(CDspLibSettings{DEFAULT_LAYOUT_PASS_PHRASE}));
  if (heapWords) {
    lib->CreateWithHeapSizes("vui", 1, 768, 1e9f, 1e7f, 0, 10, 6, heapWords, heapWords, heapWords);
  } else {
    lib->CreateWithHeapSizes("vui", 1, 768, 1e9f, 1e7f, 0, 10, 6, 600000, 200000, 1200000);
  }
  const std::vector<uint32_t> words = fixture("vui-test.dlb");
  uint32_t offset = 0;
  if (lib->LoadEncryptedDLBArray(words.data(), uint32_t(words.size()), &offset) != 0) std::abort();
  lib->SetIOAddresses(1, 2, 0);
  return lib;
}

void BM_PumpAudioVoiceLayout(benchmark::State& state) {
  auto lib = vuiLib();
  std::vector<int32_t> input(IN_WORDS, 3);
  std::vector<int32_t> output(OUT_WORDS);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib->PumpAudio(input.data(), output.data(), IN_WORDS, OUT_WORDS));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (IN_WORDS + OUT_WORDS) * 4);
}
BENCHMARK(BM_PumpAudioVoiceLayout);

// Anchor: the copies a pump of this layout makes (input in, six channels across, output out).
void BM_MemcpyVoiceBlock(benchmark::State& state) {
  std::vector<int32_t> input(IN_WORDS, 3), wireIn(IN_WORDS), wireOut(OUT_WORDS), output(OUT_WORDS);
  for (auto _ : state) {
    std::memcpy(wireIn.data(), input.data(), IN_WORDS * 4);
    for (uint32_t frame = 0; frame < 768; ++frame) std::memcpy(&wireOut[frame * 6], &wireIn[frame * 10], 6 * 4);
    std::memcpy(output.data(), wireOut.data(), OUT_WORDS * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (IN_WORDS + OUT_WORDS) * 4);
}
BENCHMARK(BM_MemcpyVoiceBlock);

// The pump's fixed cost per call: one 1 x 4-word block through a pass-through layout, so the
// I/O lookups and checks show beside the copies. Anchor: BM_MemcpyWords/64 (more words).
void BM_PumpAudioSmallBlock(benchmark::State& state) {
  testing::InstallTestClassTable();
  std::unique_ptr<CDspLib> lib(NewCDspLib(CDspLibSettings{DEFAULT_LAYOUT_PASS_PHRASE}));
  lib->CreateWithHeapSizes("small", 0, 4, 1e9f, 1e7f, 0, 1, 1, 65536, 65536, 65536);
  auto send = [&](uint32_t opcode, std::initializer_list<uint32_t> args) {
    std::vector<uint32_t> packet = makeTuningPacket(opcode, args);
    packet.resize(64);
    lib->SendCommand(packet.data(), uint32_t(packet.size()));
  };
  const uint32_t format = 4u << 28 | 4u << 10 | 1u;
  send(OP_CREATE_WIRE, {0x473B8000u, format, 4, 0});
  send(OP_CREATE_WIRE, {0x473B8000u, format, 4, 0});
  send(OP_CREATE_MODULE, {testing::TEST_PASS_THROUGH, 0x101, 0, 1, 2});
  send(OP_CREATE_LAYOUT, {1, 1});
  send(OP_ADD_MODULES_TO_LAYOUT, {4, 0, 3});
  send(OP_START_LAYOUT, {});
  lib->SetIOAddresses(1, 2, 0);
  int32_t input[4] = {1, 2, 3, 4};
  int32_t output[4] = {};
  if (lib->PumpAudio(input, output, 4, 4) != 0) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib->PumpAudio(input, output, 4, 4));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PumpAudioSmallBlock);

// A tuning round trip without the network: one packet in a 4105-word buffer.
void BM_SendCommand(benchmark::State& state) {
  auto lib = vuiLib();
  const std::vector<uint32_t> request =
      state.range(0) == 0 ? makeTuningPacket(OP_CONSTANT_3, {})
                          : makeTuningPacket(OP_READ_VALUES, {valueAddress(2, 3), 0, uint32_t(state.range(0))});
  std::vector<uint32_t> buffer(4105);
  for (auto _ : state) {
    std::copy(request.begin(), request.end(), buffer.begin());
    benchmark::DoNotOptimize(lib->SendCommand(buffer.data(), uint32_t(buffer.size())));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SendCommand)->ArgName("readWords")->Arg(0)->Arg(4096);

void BM_MemcpyWords(benchmark::State& state) {
  std::vector<uint32_t> from(size_t(state.range(0)), 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 4);
}
BENCHMARK(BM_MemcpyWords)->Arg(64)->Arg(4096);

void BM_DecipherLayoutBlock(benchmark::State& state) {
  LayoutKey key = DeriveLayoutKey(DEFAULT_LAYOUT_PASS_PHRASE);
  std::vector<uint32_t> block(LAYOUT_BLOCK_WORDS, 0x12345678);
  for (auto _ : state) {
    XxteaDecipher(block.data(), block.size(), key);
    AdvanceLayoutKey(key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * LAYOUT_BLOCK_WORDS * 4);
}
BENCHMARK(BM_DecipherLayoutBlock);

// Loading the voice-shaped layout (its first packet resets the instance) on small heaps, so that
// the reset's memory clearing does not hide the reader.
void BM_LoadVoiceLayout(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  auto lib = vuiLib(1 << 15);
  const std::vector<uint32_t> words = fixture(enciphered ? "vui-test.dlb" : "vui-test-plain.dlb");
  for (auto _ : state) {
    uint32_t offset = 0;
    const int32_t status = enciphered ? lib->LoadEncryptedDLBArray(words.data(), uint32_t(words.size()), &offset)
                                      : lib->LoadPlainDLBArray(words.data(), uint32_t(words.size()), &offset);
    if (status != 0) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words.size()) * 4);
}
BENCHMARK(BM_LoadVoiceLayout)->ArgName("enciphered")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
