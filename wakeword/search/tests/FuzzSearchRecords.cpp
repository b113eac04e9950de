// libFuzzer entry: stored names objects and search models on hostile bytes. Records that read
// back are validated; a names object the check accepts must clone, combine and answer
// lookups; a search model the check accepts must copy, answer its queries, and run 100
// frames of the fast search with spot and word results, all without a sanitizer report.
//
// The first byte picks the mode: even values feed the bytes as they are; odd values build a
// valid inventory and model (seeded by the second byte), pack them and flip the bits that the
// remaining bytes name (pairs of a 16-bit position and a mask).

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

void useNames(const Names* names) {
  Names* copy = namesClone(names);
  Names* combined = namesCombine(names, copy);
  namesFree(combined);
  for (uint16_t s = 0; s < names->stateCount; ++s) categoryOfState(names, s);
  namesIndexOf(names, ".garbage");
  namesCRC(copy);
  namesTaskCRC(copy);
  namesFree(copy);
}

void runSearch(const SearchModel* model, const Names* names, const uint8_t* data, size_t size) {
  SearchModel* copy = searchClone(model);
  for (int level = 0; level < 4; ++level) searchLevelCapacity(copy, level);
  int out = 0;
  mapWordToNnsvIdx(copy, 0, &out);
  mapWordStrToWordIDuser(copy, "x", &out);
  // One names entry per section: the first is the given object, the others are missing.
  std::vector<const Names*> list(copy->namesCount, nullptr);
  if (!list.empty()) list[0] = names;
  const uint16_t flags = size > 0 ? data[0] & 0x0f : 0;
  const int delays[] = {-1, -2, 0, 30};
  FastSearch* fs = initFastSearch(copy, list.data(), flags, size > 1 ? data[1] & 1 : 0, 0.5f, 20, 200,
                                  0.5f, 0.5f, delays[size > 2 ? data[2] % 4 : 0], 1);
  if (fs != nullptr) {
    fastSearchSetFlags(fs, 1, fs, 0);
    int16_t* vector = fastSearchScoreVector(fs);
    const uint16_t length = fastSearchVectorLength(fs);
    for (int frame = 0; frame < 100; ++frame) {
      for (uint16_t k = 0; k < length; ++k)
        vector[k] = static_cast<int16_t>(-(size ? data[(frame * 7 + k) % size] : 0) * 16);
      fastSearchFrame(fs);
      int32_t best = 2147483647;
      ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
      fastSearchSpotResult(fs, &best, frame == 99 ? 1 : 0, &w, &p, &s);
      resultSeglistFree(resultSeglistClone(w));
    }
    int32_t score = 0, ratio = 0;
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    fastSearchWordResult(fs, &w, &p, &s, &score, &ratio, 1);
    resultSeglistFree(w);
    resultSeglistFree(p);
    resultSeglistFree(s);
    fastSearchFree(fs);
  }
  searchFree(copy);
}

std::string validRecords(uint8_t seed) {
  NamesSpec namesSpec = phoneInventory({"aa", "bb", "cc", "dd"});
  namesSpec.categories.push_back({"ah", 0, 20, 90});
  Names* names = buildNames(namesSpec);
  SearchSpec spec = randomSpec(6 + seed % 40, static_cast<uint16_t>(names->realStateCount), seed, seed & 1);
  spec.outputCount = static_cast<uint16_t>(names->realStateCount + 3);
  spec.namesCRC = (seed & 2) ? namesCRC(names) : SEARCH_CRC_UNCHECKED;
  spec.flags = static_cast<uint16_t>(seed & 0xfb);
  spec.durationWeights.assign(spec.finals.size(), static_cast<uint16_t>(seed & 4 ? 512 : 0));
  if (!(seed & 4)) spec.durationWeights.clear();
  SearchModel* model = buildSearch(spec);
  std::string bytes = packRecord("nn/descript3", names) +
                      packRecord((seed & 8) ? "usearch/searchfC15" : "usearch/searchfC16", model);
  namesFree(names);
  searchFree(model);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = damagedRecords(data, size, validRecords);
  std::vector<StoredObject> objects = readRecords(bytes);
  const Names* names = nullptr;
  for (StoredObject& object : objects) {
    if (object.type == "nn/descript3") {
      auto* n = static_cast<Names*>(object.data);
      if (namesValidate(n, nullptr, 0) == 0) {
        useNames(n);
        if (names == nullptr) names = n;
      }
    } else {
      SearchModel* model = object.type == "usearch/searchfC15"
                               ? convertSearchfC15(static_cast<SearchModelC15*>(object.data))
                               : searchClone(static_cast<SearchModel*>(object.data));
      if (searchValidate(model, nullptr, 0) == 0) runSearch(model, names, data, size);
      searchFree(model);
    }
  }
  for (StoredObject& object : objects) freeStored(object);
  return 0;
}
