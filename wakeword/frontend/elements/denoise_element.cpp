// "psdmag-denoise": the spectral denoiser on the uint32 power spectra and right shifts of the
// spectral elements; the shift passes through.

#include <algorithm>
#include <cmath>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/elements/spectral_kit.h"
#include "wakeword/frontend/wwe_denoise.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

enum : int32_t {
  kAsrMode = 428,
  kNoiseGate = 429,
  kOverEstimation = 430,
  kMinGain = 431,
  kMinZeta = 432,
  kMcraWindow = 433,
  kAlpha = 434,
};
// Passed to registerType as the element's category index.
constexpr uint32_t kMagnitudeTransform = 32;

struct PsdmagDenoise {
  static constexpr const char* kTypeName = "psdmag-denoise";
  // Filled by position, so these defaults follow the member order of DenoiseParams; reordering
  // that struct would silently move them. pdSetting overwrites single fields, and pdInit hands the
  // whole struct to denoiseCreate.
  DenoiseParams params{16000, 24.0f, 15.0f, 1.0f, 1, 1, 0, 0.0f, 0.0f, 0.0f, 0.0f};
  int32_t vectorSize = 0;
  // Sized by pdSetting when the vector size arrives, so pdPush can write the extra bin at index V
  // without allocating.
  std::vector<float> work;  // vector size + 1
  // Owned here. Null until pdInit succeeds and again after a failed init, which pdPush checks
  // before using it.
  Denoiser* denoiser = nullptr;
  ~PsdmagDenoise() { denoiseFree(denoiser); }
};

int pdCreate(DataFlow* e) { return createPrivate<PsdmagDenoise>(e); }

// A real setting inside its range, else 5 with "<key> must be <range>, not <value>".
int storeReal(DataFlow* e, const char* key, double value, bool inside, const char* range, float* field) {
  // The caller works out `inside` with plain comparisons, so a NaN counts as outside and is
  // refused. The field keeps its earlier value on refusal.
  if (!inside) {
    dfSetDetail(e, "%s must be %s, not %f", key, range, value);
    return DF_RC_OUT_OF_RANGE;
  }
  *field = static_cast<float>(value);
  return 0;
}

// Handles one setting change. A record without a value returns 0 and leaves the stored value as it
// was. Only the real-valued cases use `v`; the size is read from the integer member.
int pdSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<PsdmagDenoise>(e);
  if (!hasValue(record)) return 0;
  const double v = record->value.d;
  int32_t flag = 0;
  int rc = 0;
  switch (settingId(record)) {
    case kVectorSize:
      if (record->value.i <= 0) {
        dfSetDetail(e, "%s must be > 0, not %i", key, record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->vectorSize = record->value.i;
      // One element more than the vector, for the fixed last bin that pdPush appends. The buffer
      // and vectorSize must change together, and the new init re-declares the ports with the
      // matching byte size.
      p->work.assign(static_cast<size_t>(p->vectorSize) + 1, 0.0f);
      return dfRequireInit(e);
    case kAsrMode:
      rc = storeFlag(e, key, record, &flag);
      // The flag goes through a local int32 because the parameter is only an int8, and it is
      // copied only when storeFlag accepted it.
      if (rc == 0) p->params.asrMode = static_cast<int8_t>(flag);
      return rc;
    case kNoiseGate:
      rc = storeFlag(e, key, record, &flag);
      if (rc == 0) p->params.noiseGate = static_cast<int8_t>(flag);
      return rc;
    case kOverEstimation:
      return storeReal(e, key, v, v >= 0.01 && v <= 5.0, "0.01 <= value <= 5.0", &p->params.overEstimation);
    case kMinGain:
      return storeReal(e, key, v, v >= 0.001 && v <= 0.2, "0.001 <= value <= 0.2", &p->params.minGain);
    case kMinZeta:
      return storeReal(e, key, v, v >= 0.001 && v <= 0.2, "0.001 <= value <= 0.2", &p->params.minZeta);
    case kMcraWindow:
      return storeReal(e, key, v, v >= 50 && v <= 500, "50 <= value <= 500", &p->params.mcraWindowMs);
    case kAlpha:
      // The upper bound is exclusive, unlike the other real settings: 0.95 is accepted and 1.0
      // gives 5.
      return storeReal(e, key, v, v >= 0.95 && v < 1, "0.95 <= value < 1", &p->params.alpha);
    // The category's common settings are taken and have no effect here.
    case kCallback:
    case kFrameSizeMs:
    case kWindowSizeMs:
    case kSampleCount:
    case kSamplesPerSecond:
    case kUsePhase:
      return 0;
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
}

int pdInit(DataFlow* e) {
  auto* p = privateOf<PsdmagDenoise>(e);
  if (int rc = requireConfig(e, {"vector-size"}); rc != 0) return rc;
  // Each init starts from a new denoiser, so nothing learned before it carries over. On the first
  // init the pointer passed here is still null.
  denoiseFree(p->denoiser);
  p->denoiser = denoiseCreate(&p->params);
  if (p->denoiser == nullptr) {
    dfSetDetail(e, "The denoiser could not be made from its parameters.");
    return DF_RC_INIT_FAILED;
  }
  const int32_t bytes = 4 * p->vectorSize;
  // A whole spectrum is one port element: a vector size of 257 makes an element of 1028 bytes, and
  // one push moves exactly one. pdPush indexes the ports in this order, magnitude at 0 and
  // right-shift at 1.
  int rc = declarePort(e, DF_INPUT, "magnitude", bytes, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "right-shift", 2, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "magnitude", bytes, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "right-shift", 2, 1, 1);
  return rc;
}

// Truncates to uint32 and saturates at both ends, because casting a double outside the target's
// range is undefined. So 7.9 gives 7, -0.3 gives 0 and 5e9 gives 4294967295.
uint32_t toMagnitude(double v) {
  if (!(v >= 0)) return 0;  // NaN too
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

int pdPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<PsdmagDenoise>(e);
  // A spectrum and its shift belong together, so the push waits until both inputs hold one and
  // both outputs have room. Otherwise it returns 0 with no `done` set, and nothing is consumed.
  if (in[0].available == 0 || in[1].available == 0 || out[0].available == 0 || out[1].available == 0) return 0;
  if (p->denoiser == nullptr) return noObject(e);
  const int V = p->vectorSize;
  const auto* magnitude = static_cast<const uint32_t*>(in[0].data);
  const int16_t shift = *static_cast<const int16_t*>(in[1].data);
  // Power in the spectrum's own unit (times 4, plus 1 so that no bin is empty).
  const double up = std::ldexp(4.0, shift), down = std::ldexp(0.25, -shift);
  float* power = p->work.data();
  // With magnitude 10 and shift 2, `up` is 16 and the bin becomes 161. The cap of 3.0e38 lies just
  // under the largest float, so a large shift cannot turn a bin into infinity.
  for (int i = 0; i < V; ++i) power[i] = static_cast<float>(std::min(1.0 + magnitude[i] * up, 3.0e38));
  // The extra bin has no input; it gets the same value as a bin of magnitude 0.
  power[V] = 1.0f;
  // The gate looks at the spectrum first, and its answer tells denoiseFrame how to treat this
  // frame. denoiseFrame then works in place, so the output loop reads the same buffer.
  const int learn = denoiseGate(p->denoiser, power, V + 1);
  denoiseFrame(p->denoiser, power, V + 1, learn);
  auto* result = static_cast<uint32_t*>(out[0].data);
  for (int i = 0; i < V; ++i) result[i] = toMagnitude(power[i] * down + 0.5 - 1.0);
  *static_cast<int16_t*>(out[1].data) = shift;
  // All four ports advance by one together, which keeps later spectra paired with their own
  // shifts.
  for (int k = 0; k < 2; ++k) {
    in[k].done = 1;
    out[k].done = 1;
  }
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// The fourth text repeats this function's name. With ignoreStates as the state operation, a reset
// or flush leaves the denoiser untouched.
extern "C" WweRC r53bm(void) {
  return registerType({kMagnitudeTransform, "psdmag-denoise", "power spectrum density denoise filter", "r53bm",
                       pdCreate, ignoreStates, pdInit, pdPush, pdSetting},
                      {{kVectorSize, nullptr}, {kAsrMode, nullptr}, {kNoiseGate, nullptr}, {kOverEstimation, nullptr},
                       {kMinGain, nullptr}, {kMinZeta, nullptr}, {kMcraWindow, nullptr}, {kAlpha, nullptr}});
}
