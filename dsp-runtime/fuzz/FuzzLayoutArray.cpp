// libFuzzer target: layout arrays from outside, plain or enciphered, run by the array loader.
//
// Input: byte 0 bit 0 picks the enciphered form (under the default pass phrase, so that the seed
// layouts decipher); the rest is the array's little-endian words, copied into an array of exactly
// that size so that the sanitizer sees any read past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/fuzz/FuzzSupport.h"

using namespace velmora::dsp;

namespace {
LayoutKey g_key;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::prepareRuntime();
  g_key = DeriveLayoutKey(DEFAULT_LAYOUT_PASS_PHRASE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool enciphered = data[0] & 1;
  std::vector<uint32_t> words = fuzzing::wordsOf(data + 1, size - 1);
  words.shrink_to_fit();
  RuntimeInstance& instance = fuzzing::freshInstance();
  uint32_t offset = 0;
  LoadLayoutArray(instance, words.data(), uint32_t(words.size()), &offset, enciphered ? &g_key : nullptr);
  return 0;
}
