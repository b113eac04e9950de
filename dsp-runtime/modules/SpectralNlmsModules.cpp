// Frequency-domain NLMS: one short complex adaptive filter per bin over the reference's recent
// spectra, predicting the desired spectrum; outputs the prediction and the error. 0xBEEF0D2D
// updates every bin's taps at once; 0xBEEF0D60 keeps each bin's update and applies it in the
// next block's single pass over the taps, which gives the same filter in exact arithmetic.
//
// The history length is the allocation's and cannot be rewritten; the taps in use are held at or
// below it by set and clamped by the process.

#include <algorithm>
#include <cmath>
#include <complex>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace spectral_nlms_modules {
namespace {

enum : uint32_t { HISTORY_LENGTH = 0, TAPS = 1, MU = 2, EPSILON = 3, HEAD = 4 };
enum : uint32_t { COEFFICIENTS = 0, HISTORY = 1, PENDING = 2 };

using Complex = std::complex<float>;

// a + b c with fused real and imaginary parts.
Complex fusedMultiplyAdd(Complex b, Complex c, Complex a) {
  return {std::fma(b.real(), c.real(), std::fma(-b.imag(), c.imag(), a.real())),
          std::fma(b.real(), c.imag(), std::fma(b.imag(), c.real(), a.imag()))};
}

uint32_t binsOf(const WireBuffer& wire) { return wire.words() / 2; }

template <bool Deferred>
int32_t prepareSpectralNlms(const ModuleCall& call) {
  const int32_t length = call.intWord(HISTORY_LENGTH);
  if (call.inputs() < 2 || call.inputs() > 3 || call.outputs() != 2 || length < 1 || length > 4096) {
    return DSP_OUT_OF_RANGE;
  }
  const uint64_t bins = binsOf(call.in(0));
  for (uint32_t array : {COEFFICIENTS, HISTORY}) {
    const uint32_t preference = array == HISTORY ? PREFER_HEAP_3_2 : ARRAY_PREFERENCE;
    if (int32_t status = AllocatePrivateArray(call, array, 2 * bins * uint64_t(length), preference); status != DSP_OK) {
      return status;
    }
  }
  if (Deferred) {
    if (int32_t status = AllocatePrivateArray(call, PENDING, 2 * bins, PREFER_HEAP_3_2); status != DSP_OK) return status;
  }
  const int32_t taps = call.intWord(TAPS);
  return taps < 0 || taps > length ? HoldWord(call, TAPS, uint32_t(std::clamp(taps, 0, length))) : DSP_OK;
}

template <bool Deferred>
bool spectralNlms(const ModuleCall& call) {
  const uint32_t bins = binsOf(call.in(0));
  const bool stepInput = call.inputs() == 3;
  const WireBuffer& y = call.out(0);
  const WireBuffer& e = call.out(1);
  if (binsOf(call.in(1)) < bins || binsOf(y) < bins || binsOf(e) < bins) return false;
  if (stepInput && call.in(2).words() < bins) return false;
  if (bins == 0) return true;
  const uint64_t length = call.allocated(HISTORY) / (2ull * bins);
  if (length == 0 || uint64_t(call.intWord(HISTORY_LENGTH)) != length) return false;
  auto complexArray = [&](uint32_t array, uint64_t values) {
    return reinterpret_cast<Complex*>(call.array<float>(array, 2 * values));
  };
  Complex* w = complexArray(COEFFICIENTS, bins * length);
  Complex* h = complexArray(HISTORY, bins * length);
  Complex* pending = Deferred ? complexArray(PENDING, bins) : nullptr;
  if (!w || !h || (Deferred && !pending)) return false;
  const uint32_t t = uint32_t(length);
  const uint32_t taps = uint32_t(std::clamp<int64_t>(call.intWord(TAPS), 0, length));
  const uint32_t head = uint32_t(call.word(HEAD) % t);
  const auto* x = reinterpret_cast<const Complex*>(call.in(0).data);
  const auto* d = reinterpret_cast<const Complex*>(call.in(1).data);
  auto* yOut = reinterpret_cast<Complex*>(y.data);
  auto* eOut = reinterpret_cast<Complex*>(e.data);
  const float epsilon = call.floatWord(EPSILON);
  for (uint32_t i = 0; i < bins; ++i) {
    Complex* wi = w + uint64_t(i) * t;
    Complex* hi = h + uint64_t(i) * t;
    const Complex overwritten = hi[head];
    hi[head] = x[i];
    Complex prediction = 0.0f;
    float power = 0.0f;
    for (uint32_t n = taps; n-- > 0;) {
      if (Deferred) {
        // The entry tap n met last block, before the head moved onto the slot just written.
        const uint32_t previous = (head + 2 * t - 1 - n) % t;
        wi[n] = fusedMultiplyAdd(pending[i], previous == head ? overwritten : hi[previous], wi[n]);
      }
      const Complex past = hi[(head + t - n) % t];
      prediction = fusedMultiplyAdd(std::conj(wi[n]), past, prediction);
      power = std::fma(past.real(), past.real(), std::fma(past.imag(), past.imag(), power));
    }
    const Complex error = d[i] - prediction;
    yOut[i] = prediction;
    eOut[i] = error;
    const float mu = stepInput ? call.in(2).floats()[i] : call.floatWord(MU);
    // A silent reference with no regulariser gives no step rather than an infinite one, which
    // would turn the taps into NaN for good.
    const float step = mu / (power + epsilon);
    const Complex update = std::isfinite(step) ? step * std::conj(error) : Complex{};
    if (Deferred) {
      pending[i] = update;
    } else {
      for (uint32_t n = 0; n < taps; ++n) wi[n] = fusedMultiplyAdd(update, hi[(head + t - n) % t], wi[n]);
    }
  }
  call.word(HEAD) = (head + 1) % t;
  ZeroTail(y, 2ull * bins);
  ZeroTail(e, 2ull * bins);
  return true;
}

int32_t setSpectralNlms(const ModuleCall& call, uint32_t) {
  const uint64_t bins = binsOf(call.in(0));
  const int64_t length = bins ? int64_t(call.allocated(HISTORY) / (2 * bins)) : call.intWord(HISTORY_LENGTH);
  if (call.intWord(HISTORY_LENGTH) != length) return HoldWord(call, HISTORY_LENGTH, uint32_t(length));
  const int32_t taps = call.intWord(TAPS);
  if (taps < 0 || taps > length) return HoldWord(call, TAPS, uint32_t(std::clamp<int64_t>(taps, 0, length)));
  return DSP_OK;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D2D, 5, 2, Guarded<spectralNlms<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setSpectralNlms>,
     prepareSpectralNlms<false>, 0xC},
    {0xBEEF0D60, 5, 3, Guarded<spectralNlms<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setSpectralNlms>,
     prepareSpectralNlms<true>, 0xC},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace spectral_nlms_modules

std::span<const ClassRecord> SpectralNlmsClasses() { return spectral_nlms_modules::RECORDS; }

}  // namespace velmora::dsp::modules
