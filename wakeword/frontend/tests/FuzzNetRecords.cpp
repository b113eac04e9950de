// libFuzzer entry: stored nets on hostile bytes. A record of any net form that reads back is
// checked; a net the checks accept must evaluate (with and without a mask) and convert to
// every form without reading or writing out of bounds; everything else must be refused.
//
// The first byte picks the mode: even values feed the bytes as they are; odd values put a
// valid header for net form data[1] in front of the remaining bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

const char* const kNames[] = {"dnn/cC", "dnn/fC", "dnn/sC", "dnn/cAlignedC", "dnn/nC2", "nn/cnnC"};

void exercise(DnnNet* net) {
  if (net == nullptr) return;
  const uint8_t* kinds = nullptr;
  dnnGetLayerKinds(net, &kinds);
  std::vector<int16_t> in(dnnNumInputs(net), 1000);
  std::vector<uint8_t> mask(dnnNumOutputs(net) + 1, 1);
  for (size_t k = 0; k < mask.size(); k += 2) mask[k] = 0;
  std::vector<float> out(dnnNumOutputs(net) + 1);
  DnnVector input{0, in.data()};
  for (int type = 0; type < 4; ++type) {
    DnnVector output{type, out.data()};
    dnnThink(net, &input, &output, nullptr);
    dnnThink(net, &input, &output, mask.data());
  }
  for (int kind = DNN_KIND_C; kind <= DNN_KIND_N; ++kind) dnnFree(dnnConvert(net, kind));
  dnnFree(dnnClone(net));
}

void useNet(const char* name, void* data) {
  const std::string form = name;
  DnnNet* net = nullptr;
  if (form == "dnn/cC") {
    auto* c = static_cast<DnnCC*>(data);
    net = dnnInitC(c);
    CnnC* cnn = dnnCToCnnC(c);
    cnnCFree(cnn);
    if (net != nullptr && dnnCheckC(c) == 0) {
      DnnCC* copy = dnnCopyC(c);
      const uint16_t indexes[] = {0, 0};
      dnnAppendOutputs(copy, indexes, 2);
      DnnNet* grown = dnnInitC(copy);
      exercise(grown);
      dnnFree(grown);
      dnnFreeC(copy);
    }
  } else if (form == "dnn/fC") {
    net = dnnInitF(static_cast<DnnFC*>(data));
  } else if (form == "dnn/sC") {
    net = dnnInitS(static_cast<DnnSC*>(data));
  } else if (form == "dnn/cAlignedC") {
    auto* a = static_cast<DnnAlignedC*>(data);
    net = dnnInitAlignedC(a);
    dnnFreeAlignedC(dnnAlignedCRealign(a, 3));
  } else if (form == "dnn/nC2") {
    net = dnnInitN(static_cast<DnnNC2*>(data));
  } else if (form == "nn/cnnC") {
    auto* c = static_cast<CnnC*>(data);
    CnnNet* cnn = cnnInit(c);
    if (cnn != nullptr) {
      std::vector<int16_t> in(c->sizes[0] > 0 ? c->sizes[0] - 1u : 0, 2000);
      std::vector<int16_t> out(c->sizes[2]);
      std::vector<uint8_t> mask(c->sizes[2], 0);
      cnnThink(cnn, in.data(), out.data(), nullptr);
      cnnThink(cnn, in.data(), out.data(), mask.data());
      cnnFree(cnn);
    }
    dnnFreeC(cnnCToDnnC(c));
  }
  exercise(net);
  dnnFree(net);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int installed = wweFrontendInstall();
  (void)installed;
  std::string bytes;
  if (size >= 2 && (data[0] & 1) != 0) {
    const std::string name = kNames[data[1] % 6];
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const uint32_t length = static_cast<uint32_t>(name.size() + 2 + body.size());
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>(length >> (24 - 8 * k));
    bytes += name;
    bytes += '\0';
    bytes += '\n';
    bytes += body;
  } else {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  wwe::detail::ResultHolder holder;
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
  rcRelease(stream);
  if (object == nullptr) return 0;
  rcRetain(object);
  if (object->data != nullptr) useNet(Cntr_DefName(object->def), object->data);
  rcRelease(object);
  return 0;
}
