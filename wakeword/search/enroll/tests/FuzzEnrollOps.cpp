// libFuzzer entry: the enrollment operations on stored names objects and search models that
// pass their checks. Pruning, unique states, merging, phone suffixes, char-net remapping and
// the alignment search
// must not upset a sanitizer, and what they build must pass the same checks (a failure
// aborts, so the fuzzer reports it).
//
// Odd first bytes build a valid inventory and random search (seeded by the second byte),
// pack them and flip the bits the remaining bytes name; even ones feed the bytes as they are.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

// The checks' verdict on what an operation built; a refusal aborts with its reason.
void requireValid(const Names* names, const SearchModel* search) {
  char why[256] = "";
  if (names != nullptr && namesValidate(names, why, sizeof why) != 0) {
    std::fprintf(stderr, "names built inconsistent: %s\n", why);
    std::abort();
  }
  if (search != nullptr && searchValidate(search, why, sizeof why) != 0) {
    std::fprintf(stderr, "search built inconsistent: %s\n", why);
    std::abort();
  }
}

std::string seededRecords(uint8_t seed) {
  Names* names = buildNames(phoneInventory({"aa", "bb", "cc", "dd", "ee"}));
  SearchSpec spec = randomSpec(4 + seed % 30, names->realStateCount, seed, false);
  spec.outputCount = static_cast<uint16_t>(names->realStateCount + 3);
  spec.phones = {"aa", ".pau", "cc", "zz"};
  SearchModel* search = buildSearch(spec);
  std::string bytes = packRecord("nn/descript3", names) + packRecord("usearch/searchfC16", search);
  namesFree(names);
  searchFree(search);
  return bytes;
}

void exercise(const Names* names, const SearchModel* search) {
  const Names* nl[] = {names};
  const SearchModel* sl[] = {search};
  if (Names** pruned = namesPrune(nl, 1, sl, 1)) {
    if (pruned[0] != nullptr) {
      requireValid(pruned[0], nullptr);
      auto f = wwe::dnn::testing::seeded({3, 4, names->realStateCount}, {3, 0, 0}, {1, 0, 0}, 1);
      DnnCC* shape = dnnFToC(f.get());
      CnnC* net = dnnCToCnnC(shape);
      cnnCFree(cnnCRemapOutputs(net, names, pruned[0]));
      cnnCFree(net);
      dnnFreeC(shape);
      namesFree(pruned[0]);
    }
    memFree(pruned);
  }
  DnnCC* deep = wwe::element::testing::seededNet({3, 4, names->realStateCount}, 2);
  SearchModel* os = nullptr;
  Names* on = nullptr;
  DnnCC* od = nullptr;
  int32_t* map = nullptr;
  uint32_t count = 0;
  if (getModelWithUniqueStates(0, 1, search, names, nullptr, deep, &os, &on, nullptr, &od, &map, &count) == 0) {
    requireValid(on, os);
    searchFree(os);
    namesFree(on);
    dnnFreeC(od);
    memFree(map);
  }
  dnnFreeC(deep);
  CompileError error;
  if (SearchModel* merged = concatSearch(search, search, "a:", "b:", &error)) {
    requireValid(nullptr, merged);
    searchFree(merged);
  }
  SearchModel* aligned = searchClone(search);
  if (spotter2aligner(aligned, names, "*sil", "*any", "*nota", 0, "alpha") == 0) requireValid(nullptr, aligned);
  searchFree(aligned);
  SearchModel* mine = searchClone(search);
  Names* myNames = namesClone(names);
  namesAppendPhonemes(search, mine, myNames, "_u", &error);
  requireValid(myNames, mine);
  searchFree(mine);
  namesFree(myNames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes;
  if (size >= 2 && (data[0] & 1) != 0) {
    bytes = seededRecords(data[1]);
    for (size_t k = 2; k + 2 < size && !bytes.empty(); k += 3) {
      const size_t at = (size_t{data[k]} << 8 | data[k + 1]) % bytes.size();
      bytes[at] = static_cast<char>(bytes[at] ^ data[k + 2]);
    }
  } else {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  std::vector<StoredObject> objects = readRecords(bytes);
  const Names* names = nullptr;
  for (StoredObject& object : objects) {
    if (object.type == "nn/descript3" && names == nullptr &&
        namesValidate(static_cast<Names*>(object.data), nullptr, 0) == 0)
      names = static_cast<Names*>(object.data);
    if (object.type == "usearch/searchfC16" && names != nullptr &&
        searchValidate(static_cast<SearchModel*>(object.data), nullptr, 0) == 0)
      exercise(names, static_cast<SearchModel*>(object.data));
  }
  for (StoredObject& object : objects) freeStored(object);
  return 0;
}
