// libFuzzer entry: the circular buffer and the key/value store against their
// standard-library models, on whatever operation sequences the fuzzer invents.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wakeword/core/tests/Differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto* run : {wwe::testing::runBufferDifferential, wwe::testing::runKvStoreDifferential}) {
    std::string failure = run(data, size);
    if (!failure.empty()) {
      std::fprintf(stderr, "model disagreement: %s\n", failure.c_str());
      std::abort();
    }
  }
  return 0;
}
