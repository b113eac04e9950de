// The core's container-record fuzz target with the adaptation layer's definitions registered
// (the target's entry point is the core's; this file only installs the layer). With
// QW_ADAPT_FUZZ_SEEDS set to a directory it writes one random record of every adaptation
// definition there as a seed and exits.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/wwe_cntr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (wweAdaptInstall() != 0) std::abort();
  const char* seeds = std::getenv("QW_ADAPT_FUZZ_SEEDS");
  if (seeds == nullptr) return 0;
  std::mt19937 random(53);
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strncmp(defs[i]->name, "adapt/", 6) != 0) continue;
    void* data = wwe::testing::randomStructure(defs[i], random);
    const std::string bytes = std::string(1, '\0') + wwe::testing::record(defs[i], data);
    wwe::testing::freeStructure(defs[i], data);
    std::string name = defs[i]->name;
    for (char& c : name) c = c == '/' ? '-' : c;
    FILE* file = std::fopen((std::string(seeds) + "/" + name).c_str(), "wb");
    if (file == nullptr) std::exit(1);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  std::exit(0);
}
