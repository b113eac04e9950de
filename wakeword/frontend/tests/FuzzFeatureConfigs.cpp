// libFuzzer entry: stored feature configurations on hostile bytes. A record of any feature
// configuration that reads back and that its object accepts must run frames without reading or
// writing out of bounds (with hostile right shifts too); everything else must be refused.
// (FuzzRecord.h: the input modes.)

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/tests/FuzzRecord.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_features.h"

namespace {

// One reference to a new object, or NULL (rcRetain refuses NULL).
template <typename T>
T* held(T* object) {
  // The reference taken here is the one the rcRelease calls in use() give back.
  return object != nullptr ? static_cast<T*>(rcRetain(object)) : nullptr;
}

// An odd first input byte picks one of these by data[1] % 5, so 7 gives index 2,
// "modfeature/filter". The strings must match the ones compared in use(), since a record whose
// name has no branch there is read and then ignored.
const char* const kNames[] = {"fbank/iconstant2", "modfeature/psd", "modfeature/filter",
                              "modfeature/cepstrum", "modfeature/lib/log"};

// Fixed pattern, so a failing input fails again. Because 7919 is odd, 65536 samples in a row take
// each 16-bit value once: k = 0 gives -32768, k = 1 gives -24849, k = 8 gives 30584.
std::vector<int16_t> audio(size_t count) {
  std::vector<int16_t> v(count);
  for (size_t k = 0; k < count; ++k) v[k] = static_cast<int16_t>((k * 7919) % 65536 - 32768);
  return v;
}

// `data` stays the property of the record, so nothing here frees it. Buffer sizes come from the
// record's own fields, which is why each branch first lets a create or check function refuse the
// configuration.
void use(const std::string& name, void* data, int16_t shift) {
  if (name == "fbank/iconstant2") {
    auto* c = static_cast<FbankC*>(data);
    for (int flags = 0; flags < 2; ++flags) {
      FbankOb* ob = fbankCreate(c, flags);
      // Null means refused: length and channels must not size buffers then, as a negative value
      // would turn into a huge size_t.
      if (ob == nullptr) return;
      const std::vector<int16_t> x = audio(static_cast<size_t>(c->length) * 3);
      std::vector<int16_t> frames(static_cast<size_t>(c->channels) * 8), energy(8);
      int16_t* rows[8];
      for (int k = 0; k < 8; ++k) rows[k] = frames.data() + static_cast<size_t>(k) * c->channels;
      fbankProcess(ob, x.data(), static_cast<int>(x.size()), rows, 8, energy.data());
      fbankFree(ob);
    }
  } else if (name == "modfeature/psd") {
    auto* c = static_cast<PsdC*>(data);
    auto* psd = held(psdCreate(c));
    if (psd == nullptr) return;
    // One sample more than the window holds; the last psdFrame call goes the other way, with 3
    // samples and no phase buffer.
    const std::vector<int16_t> x = audio(static_cast<size_t>(c->window) + 1);
    std::vector<uint32_t> power(static_cast<size_t>(c->fftSize / 2));
    // The overlap is what two neighbouring windows share: window 400 and shift 160 give 240. It is
    // held at 0 when the shift is the larger one.
    std::vector<int16_t> phase(power.size()), out(static_cast<size_t>(c->shift)),
        overlap(static_cast<size_t>(c->window > c->shift ? c->window - c->shift : 0));
    int16_t rs = 0;
    psdFrame(psd, static_cast<int>(x.size()), x.data(), power.data(), &rs, phase.data());
    psdFrame32(psd, static_cast<int>(x.size()), x.data(), power.data(), &rs, phase.data());
    psdFrame(psd, 3, x.data(), power.data(), &rs, nullptr);
    auto* r = held(psdResynthCreate(c));
    if (r != nullptr) {
      // Takes the shift from the fuzz input instead of the rs filled in above, so the scale need
      // not fit the spectrum.
      psdResynthFrame(r, static_cast<int>(power.size()), power.data(), shift, phase.data(), 0, out.data(),
                      overlap.data());
    }
    rcRelease(r);
    rcRelease(psd);
  } else if (name == "modfeature/filter") {
    auto* c = static_cast<MelFilterC*>(data);
    for (int plus = 0; plus < 2; ++plus) {
      auto* f = held(melFilterCreate(c, plus));
      if (f == nullptr) return;
      // Every bin at the 32-bit maximum drives the channel sums as high as they can go.
      std::vector<uint32_t> power(static_cast<size_t>(c->fftSize / 2), 0xFFFFFFFFu);
      std::vector<int16_t> features(static_cast<size_t>(c->channels));
      int16_t energy = 0;
      melFilterProcess(f, shift, power.data(), features.data(), &energy);
      rcRelease(f);
    }
  } else if (name == "modfeature/cepstrum") {
    auto* c = static_cast<CepstrumC*>(data);
    // There is no object to create for this kind, so the check alone decides whether inputs and
    // outputs may size the buffers.
    if (cepstrumCheck(c) != 0) return;
    std::vector<int16_t> in(static_cast<size_t>(c->inputs), 32767), out(static_cast<size_t>(c->outputs));
    cepstrumApply(c, in.data(), out.data());
  } else if (name == "modfeature/lib/log") {
    auto* t = static_cast<WweLogTable*>(data);
    if (t->size < 1 || t->table == nullptr) return;
    // Both ends of the 32-bit range, including 0, which has no logarithm.
    for (uint32_t v : {0u, 1u, 0xFFFFFu, 0xFFFFFFFFu}) tableLog(t, v, shift);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int installed = wweFrontendInstall();
  (void)installed;
  // Spreads the last byte over the 16-bit range in steps of 257: 0 gives -32768, 128 gives 128,
  // 255 gives 32767. That byte is also part of the record.
  const int16_t shift = size >= 3 ? static_cast<int16_t>(data[size - 1] * 257 - 32768) : 0;
  CntrObject* object = wwe::features::testing::fuzzRecord(data, size, kNames, sizeof kNames / sizeof kNames[0]);
  if (object == nullptr) return 0;
  // The name comes from the record that was read, since raw input can hold a type outside kNames.
  if (object->data != nullptr) use(Cntr_DefName(object->def), object->data, shift);
  // Must follow use(), whose objects were built on this record's data.
  rcRelease(object);
  return 0;
}
