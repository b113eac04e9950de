// libFuzzer entry: the stored configurations of the cepstral feature kinds on hostile bytes. A
// record that reads back and that its object accepts must run frames, a flush and get feats
// without reading or writing out of bounds; everything else must be refused.
// (FuzzRecord.h: the input modes.)

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/tests/FuzzRecord.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_modfeature.h"

namespace {

// An odd first input byte selects by data[1] % 4, so 6 gives index 2, "pmvdr/fconstant". The first
// three have a branch in use(); "keyed/stream" is handled by usePipeline().
const char* const kNames[] = {"mfccdd/iconstant6", "pmvdr/iconstant", "pmvdr/fconstant", "keyed/stream"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Neighbouring samples jump widely and wrap round, for example from 30584 at k = 8 to -27033 at k
// = 9. The subtraction may wrap in size_t, but the cast keeps the low 16 bits, which are the
// wanted value.
std::vector<int16_t> audio(size_t count) {
  std::vector<int16_t> v(count);
  for (size_t k = 0; k < count; ++k) v[k] = static_cast<int16_t>((k * 7919) % 65536 - 32768);
  return v;
}

// Runs `frames` frames of loud audio through an object: process, flush, and get feats.
template <typename Create, typename Ready, typename Process, typename Free>
void runFrames(int length, int shift, int dimension, Create create, Ready ready, Process process, Free release) {
  auto* ob = create();
  if (ob == nullptr) return;
  // Room for four windows: length 400 and shift 160 give 880 samples, with windows starting at 0,
  // 160, 320 and 480.
  const std::vector<int16_t> x = audio(static_cast<size_t>(length) + 3 * static_cast<size_t>(shift));
  // Asked with the same sample count that process gets, so the rows below match the number of
  // frames announced.
  const int F = ready(ob, static_cast<int>(x.size()));
  // At least one row is allocated, so the buffers are not empty when no frame is ready; process is
  // still told the real F.
  std::vector<int16_t> values(static_cast<size_t>(std::max(F, 1)) * static_cast<size_t>(dimension));
  std::vector<int16_t*> rows(static_cast<size_t>(std::max(F, 1)));
  std::vector<int16_t> energy(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = values.data() + k * static_cast<size_t>(dimension);
  process(ob, x.data(), static_cast<int>(x.size()), rows.data(), F, energy.data());
  release(ob);
}

// Each kind runs its check before any field sizes a buffer. The configuration is borrowed from the
// record, so only objects and results made here are freed.
void use(const std::string& name, void* data) {
  if (name == "mfccdd/iconstant6") {
    auto* c = static_cast<ImfccddC*>(data);
    if (imfccddCheck(c) != 0) return;
    runFrames(
        c->length, c->shift, 3 * c->cepstra, [&] { return imfccddCreate(c); },
        [](ImfccddOb* ob, int n) { return imfccddFramesReady(ob, n, 1); },
        [](ImfccddOb* ob, const int16_t* x, int n, int16_t** rows, int max, int16_t* e) {
          // The closing 1 has to agree with the one given to imfccddFramesReady, because that
          // count sized the rows.
          return imfccddProcess(ob, x, n, rows, max, e, 1);
        },
        imfccddFree);
    // This second path makes its own result arrays, unlike runFrames, which passes rows in.
    const std::vector<int16_t> x = audio(static_cast<size_t>(c->length) * 2);
    int16_t** features = nullptr;
    int16_t* energy = nullptr;
    int frames = 0, dimension = 0;
    // Success is 1 here, not 0 as with the checks, and only then are there results to free.
    if (imfccddGetFeats(nullptr, c, 1, x.data(), static_cast<int>(x.size()), &features, &frames, &dimension,
                        &energy) == 1) {
      memFree(features);
      memFree(energy);
    }
  } else if (name == "pmvdr/iconstant") {
    auto* c = static_cast<PmvdrC*>(data);
    if (pmvdrCheck(c) != 0) return;
    runFrames(
        c->length, c->shift, c->dimension, [&] { return pmvdrCreate(c); }, pmvdrFramesReady,
        [](PmvdrOb* ob, const int16_t* x, int n, int16_t** rows, int max, int16_t* e) {
          return pmvdrProcess(ob, x, n, rows, max, e);
        },
        pmvdrFree);
  } else if (name == "pmvdr/fconstant") {
    auto* c = static_cast<FpmvdrC*>(data);
    if (fpmvdrCheck(c) != 0) return;
    FpmvdrOb* ob = fpmvdrCreate(c);
    const std::vector<int16_t> x = audio(static_cast<size_t>(c->length) + 3 * static_cast<size_t>(c->shift));
    // Four fixed rows, one for each window that fits in length + 3 * shift samples, instead of a
    // count asked from the object.
    std::vector<float> values(static_cast<size_t>(c->dimension) * 4), energy(4);
    float* rows[4];
    for (size_t k = 0; k < 4; ++k) rows[k] = values.data() + k * static_cast<size_t>(c->dimension);
    fpmvdrProcess(ob, x.data(), static_cast<int>(x.size()), rows, 4, energy.data());
    fpmvdrFree(ob);
  }
}

// A stored pipeline: created, asked for its information and run over a little audio.
void usePipeline(const CntrObject* object) {
  wwe::detail::ResultHolder holder;
  ModfeatureOb* mf = nullptr;
  // A pipeline that is refused leaves nothing to release, so the reference is taken only after
  // this test.
  if (modfeatureCreate(holder, object, &mf) != 0) return;
  rcRetain(mf);
  // The answers are ignored; the point is that each query returns on a pipeline built from a
  // damaged record.
  for (int what = 0; what <= 9; ++what) modfeatureGetInfo(mf, what);
  const std::vector<int16_t> x = audio(2000);
  int frames = 0, elements = 0;
  int16_t** features = nullptr;
  uint32_t** spectra = nullptr;
  // Item 5 tells which output the pipeline has: 2 means 16-bit feature rows, other values mean
  // 32-bit spectra. Only the matching pointer is passed below, the other one is null.
  const bool psd = modfeatureGetInfo(mf, 5) != 2;
  if (modfeatureGetFeats(holder, mf, 1, 2000, x.data(), &frames, &elements, psd ? nullptr : &features, nullptr,
                         psd ? &spectra : nullptr) == 0) {
    void** rows = psd ? reinterpret_cast<void**>(spectra) : reinterpret_cast<void**>(features);
    // rows[0] is the start of the values and rows the pointer array, so the values go first:
    // rows[0] could not be read once rows is freed.
    memFree(rows[0]);
    memFree(rows);
  }
  rcRelease(mf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once, on the first input, and so before any record is read.
  static const int installed = wweFrontendInstall();
  (void)installed;
  CntrObject* object = wwe::features::testing::fuzzRecord(data, size, kNames, sizeof kNames / sizeof kNames[0]);
  if (object == nullptr) return 0;
  if (object->data != nullptr) use(Cntr_DefName(object->def), object->data);
  // The pipeline is created from the whole container object and not from its data alone, hence the
  // separate call; use() has no branch for this name and does nothing with it.
  if (object->data != nullptr && std::string(Cntr_DefName(object->def)) == "keyed/stream") usePipeline(object);
  // Last, since the objects made above were built from this record.
  rcRelease(object);
  return 0;
}
