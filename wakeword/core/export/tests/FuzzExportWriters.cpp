// libFuzzer entry: the DSP export writers over stored models on hostile bytes. A names object
// and search model that pass their checks go through the search writer, and a deep net goes
// through the deep-net and shallow-net writers, unchecked (the writers check what they
// read), for the target the second byte picks, in binary and C source, without a sanitizer
// report.
//
// The first byte picks the mode: even values feed the bytes as they are; odd values build a
// valid inventory, search and net (seeded by the second byte), pack them and flip the bits
// that the remaining bytes name (triples of a 16-bit position and a mask).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wakeword/core/export/wwe_export.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

std::string validRecords(uint8_t seed) {
  Names* names = buildNames(phoneInventory({"aa", "bb", "cc"}));
  SearchSpec spec = randomSpec(6 + seed % 30, static_cast<uint16_t>(names->realStateCount), seed, seed & 1);
  spec.outputCount = static_cast<uint16_t>(names->realStateCount + 3);
  spec.framePeriodMs = 15.0f;
  if (seed & 4) spec.durationWeights.assign(spec.finals.size(), 512);
  SearchModel* model = buildSearch(spec);
  auto f = wwe::dnn::testing::seeded({12, 7, 5}, {3, 0, 4}, {1, 1, 0}, seed);
  DnnCC* net = dnnFToC(f.get());
  std::string bytes = packRecord("nn/descript3", names) + packRecord("usearch/searchfC16", model) +
                      packRecord("dnn/cC", net);
  namesFree(names);
  searchFree(model);
  dnnFreeC(net);
  return bytes;
}

struct Sink {
  ByteStream* binary = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 22)));
  ByteStream* source = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 24)));
  ~Sink() {
    rcRelease(binary);
    rcRelease(source);
  }
};

void exportSearch(const SearchModel* model, const Names* names, const char* platform, int generation) {
  std::vector<std::string> texts;
  for (uint32_t k = 0; k < model->wordCount; ++k) {
    const char* text = searchLabel(model, k);
    texts.emplace_back(text != nullptr ? text : "");
  }
  std::vector<const char*> words;
  for (const std::string& t : texts) words.push_back(t.c_str());
  FastSearchView view{};
  view.search = model;
  view.names = &names;
  view.namesCount = names != nullptr ? 1 : 0;
  view.maxBeam = 640;
  view.absFloor = -3200;
  Sink sink;
  DspSearchInput in{};
  in.handle = &view;
  in.grammarLabel = "g";
  in.netLabel = "n";
  in.binary = sink.binary;
  in.source = sink.source;
  in.header = sink.source;
  in.platform = platform;
  in.generation = generation;
  in.words = words.data();
  in.wordCount = static_cast<uint32_t>(words.size());
  in.windowConstant = 400;
  in.durationLimit = 65534;
  char version[DSP_VERSION_SIZE];
  deepOutputFastUSearch(&in, version);
}

void exportNet(const DnnCC* net, const char* platform) {
  ImfccddC features{};
  char version[DSP_VERSION_SIZE];
  {
    Sink sink;
    deepOutputDnn(platform, "", net, net, 1, nullptr, sink.binary, sink.source, &features, 0, version);
  }
  MelFilterC filter{};
  FcontextDef context{13, 1, 1, 0, 0, nullptr};
  DspModularFrontEnd front{&filter, 0, &context, nullptr, nullptr, 0, nullptr, 0};
  {
    Sink sink;
    deepOutputDnnModular(platform, "", net, nullptr, 0, nullptr, sink.binary, sink.source, &front, 0, version);
  }
  if (CnnC* shallow = dnnCToCnnC(net)) {
    Sink sink;
    deepOutputCnn(shallow, "n", "", sink.source, sink.binary, 14, platform, 0, &features, version);
    cnnCFree(shallow);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = wweSearchInstall() == 0 && wweFrontendInstall() == 0;
  if (!installed) return 0;
  const std::string bytes = damagedRecords(data, size, validRecords);
  size_t count = 0;
  const char* const* platforms = dspTargetList(&count);
  const char* platform = platforms[size > 1 ? data[1] % count : 0];
  static const int kGenerations[] = {34, 36, 38, 40, 60, 62};
  const int generation = kGenerations[size > 2 ? data[2] % 6 : 2];
  std::vector<StoredObject> objects = readRecords(bytes);
  const Names* names = nullptr;
  for (StoredObject& object : objects) {
    if (object.type == "nn/descript3") {
      auto* n = static_cast<Names*>(object.data);
      if (names == nullptr && namesValidate(n, nullptr, 0) == 0) names = n;
    } else if (object.type == "usearch/searchfC16") {
      auto* model = static_cast<SearchModel*>(object.data);
      if (searchValidate(model, nullptr, 0) == 0) exportSearch(model, names, platform, generation);
    } else if (object.type == "dnn/cC") {
      exportNet(static_cast<DnnCC*>(object.data), platform);
    }
  }
  for (StoredObject& object : objects) freeStored(object);
  return 0;
}
