// Soft mutes: the host's write of word 0 requests a mute or an unmute, and the module fades
// along a raised cosine, 0.5 (1 + cos(pi k / N)) down or 0.5 (1 - cos(pi k / N)) up, the cosine
// from a phasor rotated once per frame. States change only at segment starts, so a request that
// arrives during a fade waits for its end. An optional second output carries the gain per frame.

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace soft_mutes_modules {
namespace {

enum : uint32_t { TARGET, REQUEST, REQUEST_ALT, MUTE_TIME, UNMUTE_TIME, SLOT, STATE, GAIN, MUTE_SIN, CLEARED,
                  MUTE_FRAMES, UNMUTE_FRAMES, MUTE_COS, UNMUTE_COS, UNMUTE_SIN, PHASOR_COS, PHASOR_SIN, FADE_FRAMES };
enum : int32_t { STATE_NEW, STATE_PASSING, STATE_MUTED, STATE_UNMUTING, STATE_MUTING };
enum : uint32_t { NO_REQUEST, UNMUTE, MUTE };

constexpr float PI = 3.1415927f;
// Fade lengths beyond this many frames (about 12 hours at 48 kHz) are held at it.
constexpr float LONGEST_FADE = 2.0e9f;

int32_t prepareSoftMute(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() < 1 || call.outputs() > 2) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  return in.channels == out.channels && in.blockSize == out.blockSize && in.complex == out.complex ? DSP_OK
                                                                                                   : DSP_OUT_OF_RANGE;
}

// Fade length in frames and the rotation of pi / N. A length of 0 flips at once and never
// reads the rotation, which is then kept finite (no rotation).
template <bool Fract>
void deriveFade(const ModuleCall& call, uint32_t timeWord, uint32_t framesWord, uint32_t cosWord, uint32_t sinWord) {
  const float fs = WireRate(call.in(0));
  if (!UsableRate(fs)) return;
  const float frames = std::floor(fs * call.floatWord(timeWord) * 0.001f + 0.5f);
  const int32_t n = std::isnan(frames) ? 0 : int32_t(std::clamp(frames, 0.0f, LONGEST_FADE));
  call.word(framesWord) = uint32_t(n);
  const float angle = n ? PI / float(n) : 0.0f;
  const float c = std::cos(angle), s = std::sin(angle);
  if (Fract) {
    call.word(cosWord) = uint32_t(FloatToFract32(c));
    call.word(sinWord) = uint32_t(FloatToFract32(s));
  } else {
    call.setFloatWord(cosWord, c);
    call.setFloatWord(sinWord, s);
  }
}

template <bool Fract>
int32_t setSoftMute(const ModuleCall& call, uint32_t mask) {
  if (mask == MASK_RELEASE) {
    call.word(CLEARED) = 0;
    return DSP_OK;
  }
  if (mask & WordBit(MUTE_TIME)) deriveFade<Fract>(call, MUTE_TIME, MUTE_FRAMES, MUTE_COS, MUTE_SIN);
  if (mask & WordBit(UNMUTE_TIME)) deriveFade<Fract>(call, UNMUTE_TIME, UNMUTE_FRAMES, UNMUTE_COS, UNMUTE_SIN);
  // Creation places no request: a new module passes whatever word 0 holds.
  if (mask == MASK_ALL) return DSP_OK;
  if (mask & WordBit(TARGET)) {
    call.word(call.word(SLOT) ? REQUEST_ALT : REQUEST) = call.word(TARGET) ? MUTE : UNMUTE;
  }
  return DSP_OK;
}

// The sample type's numbers: float, or fract32 with saturating Q31 products.
template <bool Fract>
struct Fade {
  using T = std::conditional_t<Fract, int32_t, float>;
  static constexpr T ONE = Fract ? T(FRACT32_MAX) : T(1);
  static T mul(T a, T b) {
    if constexpr (Fract) return Q31Mul(a, b);
    else return a * b;
  }
  static T sub(T a, T b) {
    if constexpr (Fract) return SaturateFract32(int64_t(a) - b);
    else return a - b;
  }
  static T add(T a, T b) {
    if constexpr (Fract) return SaturateFract32(int64_t(a) + b);
    else return a + b;
  }
  // 0.5 (1 + c) falling, 0.5 (1 - c) rising.
  static T raised(T c, bool falling) {
    if constexpr (Fract) return int32_t((int64_t(FRACT32_MAX) + (falling ? int64_t(c) : -int64_t(c))) >> 1);
    else return 0.5f * (falling ? 1.0f + c : 1.0f - c);
  }
  static T of(const ModuleCall& call, uint32_t k) {
    if constexpr (Fract) return call.intWord(k);
    else return call.floatWord(k);
  }
  static void set(const ModuleCall& call, uint32_t k, T v) {
    if constexpr (Fract) call.word(k) = uint32_t(v);
    else call.setFloatWord(k, v);
  }
};

template <bool Fract>
bool softMute(const ModuleCall& call) {
  using F = Fade<Fract>;
  using T = typename F::T;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const Shape shape = Shape::of(in);
  const uint32_t width = shape.width * in.channels;
  const uint32_t frames = shape.points;
  const T* x = reinterpret_cast<const T*>(in.data);
  T* y = reinterpret_cast<T*>(out.data);
  // One gain word per frame, over what the gain output holds.
  T* gains = call.outputs() > 1 ? reinterpret_cast<T*>(call.out(1).data) : nullptr;
  const uint32_t gainWords = call.outputs() > 1 ? call.out(1).words() : 0;
  const auto writeGain = [&](uint32_t frame, T g) {
    if (frame < gainWords) gains[frame] = g;
  };

  int32_t state = call.intWord(STATE);
  T gain = F::of(call, GAIN);
  T pc = F::of(call, PHASOR_COS), ps = F::of(call, PHASOR_SIN);
  int64_t count = call.intWord(FADE_FRAMES);
  const auto requested = [&](uint32_t r) { return call.word(REQUEST) == r || call.word(REQUEST_ALT) == r; };
  const auto startFade = [&](int32_t next, T from) {
    state = next;
    pc = F::ONE;
    ps = 0;
    count = 0;
    gain = from;
  };

  uint32_t t = 0;
  while (t < frames) {
    // Segment start: requests count only while passing or muted; a fade ends here.
    if (state == STATE_PASSING || state == STATE_MUTED) {
      if (state == STATE_PASSING && requested(MUTE)) startFade(STATE_MUTING, F::ONE);
      else if (state == STATE_MUTED && requested(UNMUTE)) startFade(STATE_UNMUTING, 0);
      call.word(REQUEST) = NO_REQUEST;
      call.word(REQUEST_ALT) = NO_REQUEST;
    } else if (state == STATE_UNMUTING || state == STATE_MUTING) {
      const bool muting = state == STATE_MUTING;
      if (count >= call.intWord(muting ? MUTE_FRAMES : UNMUTE_FRAMES)) {
        state = muting ? STATE_MUTED : STATE_PASSING;
        call.word(TARGET) = muting ? 1 : 0;
        continue;
      }
    } else {
      state = STATE_PASSING;  // new, or a state word the host overwrote
      continue;
    }

    if (state == STATE_PASSING || state == STATE_MUTED) {
      const bool passing = state == STATE_PASSING;
      const size_t words = size_t(frames - t) * width;
      if (passing) {
        VecCopy(x + size_t(t) * width, 1, y + size_t(t) * width, 1, int32_t(words));
      } else {
        VecFillWord(y + size_t(t) * width, 1, 0, int32_t(words));
      }
      for (uint32_t f = t; f < frames; ++f) writeGain(f, passing ? F::ONE : T(0));
      break;
    }

    const bool muting = state == STATE_MUTING;
    const int64_t length = call.intWord(muting ? MUTE_FRAMES : UNMUTE_FRAMES);
    const uint32_t n = uint32_t(std::min<int64_t>(length - count, frames - t));
    const T rc = F::of(call, muting ? MUTE_COS : UNMUTE_COS);
    const T rs = F::of(call, muting ? MUTE_SIN : UNMUTE_SIN);
    for (uint32_t f = t; f < t + n; ++f) {
      for (uint32_t k = 0; k < width; ++k) y[size_t(f) * width + k] = F::mul(gain, x[size_t(f) * width + k]);
      writeGain(f, gain);
      const T c = F::sub(F::mul(pc, rc), F::mul(ps, rs));
      ps = F::add(F::mul(ps, rc), F::mul(pc, rs));
      pc = c;
      gain = F::raised(pc, muting);
    }
    count += n;
    t += n;
  }
  call.word(STATE) = uint32_t(state);
  F::set(call, GAIN, gain);
  F::set(call, PHASOR_COS, pc);
  F::set(call, PHASOR_SIN, ps);
  call.word(FADE_FRAMES) = uint32_t(int32_t(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX)));
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D12, 18, 0, Guarded<softMute<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setSoftMute<true>>,
     prepareSoftMute, 0x18},
    {0xBEEF0D13, 18, 0, Guarded<softMute<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setSoftMute<false>>,
     prepareSoftMute, 0x1F198},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace soft_mutes_modules

std::span<const ClassRecord> SoftMuteClasses() { return soft_mutes_modules::RECORDS; }

}  // namespace velmora::dsp::modules
