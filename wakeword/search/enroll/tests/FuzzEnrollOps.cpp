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
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// The seeded nets for a count of outputs, built once (seeding their generator costs more than
// a run) and only read: 0 the shape for the char net, 1 the deep net.
const DnnCC* sharedNet(uint32_t outputs, int which) {
  using Owned = std::unique_ptr<DnnCC, decltype(&dnnFreeC)>;
  static std::map<std::pair<uint32_t, int>, Owned> made;
  auto it = made.find({outputs, which});
  if (it == made.end()) {
    DnnCC* net = nullptr;
    if (which == 0) {
      auto f = wwe::dnn::testing::seeded({3, 4, outputs}, {3, 0, 0}, {1, 0, 0}, 1);
      net = dnnFToC(f.get());
    } else {
      net = wwe::element::testing::seededNet({3, 4, outputs}, 2);
    }
    it = made.emplace(std::make_pair(outputs, which), Owned(net, dnnFreeC)).first;
  }
  return it->second.get();
}

void exercise(const Names* names, const SearchModel* search) {
  const Names* nl[] = {names};
  const SearchModel* sl[] = {search};
  if (Names** pruned = namesPrune(nl, 1, sl, 1)) {
    if (pruned[0] != nullptr) {
      requireValid(pruned[0], nullptr);
      CnnC* net = dnnCToCnnC(sharedNet(names->realStateCount, 0));
      cnnCFree(cnnCRemapOutputs(net, names, pruned[0]));
      cnnCFree(net);
      namesFree(pruned[0]);
    }
    memFree(pruned);
  }
  const DnnCC* deep = sharedNet(names->realStateCount, 1);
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
  std::vector<StoredObject> objects = readRecords(damagedRecords(data, size, seededRecords));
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
