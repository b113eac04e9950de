// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/MixKernels.h"

#include <cmath>
#include <cstddef>

#include "dsp-runtime/kernels/ElementWise.h"

namespace velmora::dsp {

using elementwise::Accumulate;
using elementwise::Binary;
using elementwise::SETTLED_DISTANCE;
using elementwise::Ternary;
using elementwise::Unary;
using elementwise::WrapAdd;
using std::ptrdiff_t;

namespace {

// saturate(p x 2^s + offset) for 0 < s < 32 in 32-bit arithmetic, so that it vectorises in
// 32-bit lanes: the 64-bit value is high x 2^32 + low, and it fits in int32 exactly when high is
// the sign extension of low.
int32_t shiftAndOffset(int32_t p, int32_t s, int32_t offset) {
  // Example with s = 1: p = 0x60000000 and offset = -0x60000000. The shifted low word 0xC0000000
  // plus 0xA0000000 wraps to 0x60000000 with a carry, and high is 0 + 1 - 1 = 0, so the value fits
  // although the shifted product alone did not.
  const uint32_t shiftedLow = uint32_t(p) << s;
  // Needs s of at least 1, since s = 0 would shift a 32-bit word by 32, which is undefined.
  const int32_t shiftedHigh = p >> (32 - s);
  const uint32_t low = shiftedLow + uint32_t(offset);
  const int32_t carry = low < shiftedLow ? 1 : 0;
  // A negative offset has an upper word of all ones when widened to 64 bits, which is the -1 added
  // here.
  const int32_t high = shiftedHigh + carry - (offset < 0 ? 1 : 0);
  if (high == (int32_t(low) >> 31)) return int32_t(low);
  return high < 0 ? FRACT32_MIN : FRACT32_MAX;
}

}  // namespace

void VecMacFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                 int16_t shift, int32_t n) {
  elementwise::WithPostShift(shift, [&](auto post) {
    Accumulate(src, srcStride, dst, dstStride, n, [gain, post](int32_t x, int32_t acc) {
      return SaturatingAdd(acc, post(Q31Mul(x, gain)));
    });
  });
}

void VecMacSmooth(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float target, float coeff,
                  float* gain, int32_t n) {
  if (n <= 0) return;
  float g = *gain;
  // A settled gain is applied as it stands, not replaced by the target, and the state is left
  // alone, so a remainder below SETTLED_DISTANCE persists across calls.
  if (std::fabs(target - g) < SETTLED_DISTANCE) {
    VecMac(src, srcStride, dst, dstStride, g, n);
    return;
  }
  *gain = elementwise::GlideFloat(g, target, coeff, n, [&](ptrdiff_t i, float gi) {
    float& y = dst[i * dstStride];
    y = std::fma(src[i * srcStride], gi, y);
  });
}

void VecMacSmoothFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t* gain,
                       int32_t target, int16_t shift, int32_t coeff, int32_t n) {
  if (n <= 0) return;
  *gain = elementwise::GlideFract(*gain, target, coeff, n, [&](ptrdiff_t i, int32_t g) {
    int32_t& y = dst[i * dstStride];
    // The product is truncated before the post-shift, so a left shift cannot recover its lost
    // bits: gain 0x40000000 with shift 1 turns 3 into 1 and then 2. Adding in 64 bits leaves a
    // single clamp for the sum.
    y = SaturateFract32(int64_t(y) + PostShift(Q31Mul(src[i * srcStride], g), shift));
  });
}

void VecMacSmoothInterleaved(const float* src, float* dst, int32_t channels, float* gain, float target, float coeff,
                             int32_t frames) {
  if (frames <= 0 || channels <= 0) return;
  if (std::fabs(target - *gain) < SETTLED_DISTANCE) {
    // With one gain for every sample, the interleaved block is treated as a single contiguous
    // vector of channels * frames elements.
    VecMac(src, 1, dst, 1, target, channels * frames);
    *gain = target;
    return;
  }
  const float initial = *gain;
  float g = initial;
  for (int32_t ch = 0; ch < channels; ++ch) {
    // Each channel restarts from the same initial gain, so all of them follow the same glide;
    // carrying g over would start the second channel where the first ended. The end value is
    // therefore the same for each channel, and the last one can serve as the new state.
    g = initial;
    VecMacSmooth(src + ch, channels, dst + ch, channels, target, coeff, &g, frames);
  }
  *gain = g;
}

void VecMacStereoGains(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain0,
                       float gain1, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // x is read before either write, so the second product still uses the original sample when y
    // overlaps the source position.
    const float x = src[ptrdiff_t(i) * srcStride];
    float* y = dst + ptrdiff_t(i) * dstStride;
    y[0] = std::fma(x, gain0, y[0]);
    y[1] = std::fma(x, gain1, y[1]);
  }
}

void VecWeightedSum(const float* x, const float* y, float* dst, int32_t n, float a, float b) {
  Binary(x, 1, y, 1, dst, 1, n, [a, b](float u, float v) { return std::fma(u, a, b * v); });
}

void VecMul(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
            int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, [](float x, float y) { return x * y; });
}

void VecMulFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                 int32_t dstStride, int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, Q31Mul);
}

void VecMulAdd(const float* a, int32_t aStride, const float* b, int32_t bStride, const float* c, int32_t cStride,
               float* dst, int32_t dstStride, int32_t n) {
  Ternary(a, aStride, b, bStride, c, cStride, dst, dstStride, n,
          [](float x, float y, float z) { return std::fma(x, y, z); });
}

void VecMulAddFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, const int32_t* c,
                    int32_t cStride, int32_t* dst, int32_t dstStride, int32_t n) {
  Ternary(a, aStride, b, bStride, c, cStride, dst, dstStride, n,
          [](int32_t x, int32_t y, int32_t z) { return WrapAdd(z, Q31Mul(x, y)); });
}

void VecScaleOffset(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain, float offset,
                    int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [gain, offset](float x) { return std::fma(x, gain, offset); });
}

void VecScaleOffsetFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                         int32_t shift, int32_t offset, int32_t n) {
  // The common counts in 32-bit lanes; the rest through the clamped 64-bit shift.
  if (shift > 0 && shift < 32) {
    // The left shift gets its own path because the shifted product may leave 32 bits and still be
    // brought back by the offset.
    Unary(src, srcStride, dst, dstStride, n,
          [gain, shift, offset](int32_t x) { return shiftAndOffset(Q31Mul(x, gain), shift, offset); });
    return;
  }
  // Shift 0 belongs here because shiftAndOffset needs a positive count. A product shifted right
  // fits in 32 bits, so only the addition can saturate; the bound of -32 keeps the count at 31 or
  // less.
  if (shift <= 0 && shift > -32) {
    Unary(src, srcStride, dst, dstStride, n,
          [gain, shift, offset](int32_t x) { return SaturatingAdd(Q31Mul(x, gain) >> -shift, offset); });
    return;
  }
  // Left for counts of 32 and more or -32 and less. On the left, any nonzero product ends at a
  // rail whatever the offset, and a zero product gives the offset. On the right, only 0 or -1
  // remains to be added to it.
  Unary(src, srcStride, dst, dstStride, n, [gain, shift, offset](int32_t x) {
    return SaturateFract32(ShiftClamped64(Q31Mul(x, gain), shift) + offset);
  });
}

void VecScaleOffsetInt(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                       int32_t offset, int32_t n) {
  // Unsigned arithmetic makes the wrap well defined, and its low 32 bits match the signed result:
  // x = 5, gain = -1 and offset = 3 give -2.
  Unary(src, srcStride, dst, dstStride, n,
        [gain, offset](int32_t x) { return int32_t(uint32_t(x) * uint32_t(gain) + uint32_t(offset)); });
}

namespace {

// Frames per tile of the float matrix mix, and the most inputs a tile holds.
constexpr int32_t MIX_TILE_FRAMES = 8;
// Bounds the stack buffer in MatrixMix to 64 x 8 floats, or 2 KiB. Wider inputs are mixed frame by
// frame.
constexpr int32_t MIX_TILE_INPUTS = 64;

// One output of one frame: the product of input 0, then fused multiply-adds in input order.
float mixFrame(const float* x, int32_t inChannels, const float* column, int32_t outChannels) {
  // Requires at least one input, because x[0] is read unconditionally. column already points at
  // the gain from input 0 to this output; stepping by outChannels reaches the same output's gain
  // for the next input.
  float acc = column[0] * x[0];
  for (int32_t k = 1; k < inChannels; ++k) acc = std::fma(column[ptrdiff_t(k) * outChannels], x[k], acc);
  return acc;
}

// mixFrame for one output of a transposed tile of frames, all frames in vector lanes.
void mixTile(const float (*tile)[MIX_TILE_FRAMES], int32_t inChannels, const float* column, int32_t outChannels,
             float* __restrict result) {
  float acc[MIX_TILE_FRAMES];
  for (int32_t j = 0; j < MIX_TILE_FRAMES; ++j) acc[j] = column[0] * tile[0][j];
  for (int32_t k = 1; k < inChannels; ++k) {
    const float g = column[ptrdiff_t(k) * outChannels];
    // Uses the same operations in the same input order as mixFrame, so a frame's result does not
    // depend on whether it falls in a tile or in the remainder. Change the two together.
    for (int32_t j = 0; j < MIX_TILE_FRAMES; ++j) acc[j] = std::fma(g, tile[k][j], acc[j]);
  }
  for (int32_t j = 0; j < MIX_TILE_FRAMES; ++j) result[j] = acc[j];
}

}  // namespace

void MatrixMix(const float* in, int32_t inChannels, float* out, int32_t outChannels, const float* gains,
               int32_t frames) {
  if (frames <= 0 || outChannels <= 0 || inChannels < 0) return;
  if (inChannels == 0) {
    // Without inputs each output is silence; this has to be settled before mixFrame or mixTile
    // reads input 0.
    VecFill(out, 1, frames * outChannels, 0.0f);
    return;
  }
  int32_t f = 0;
  if (inChannels <= MIX_TILE_INPUTS) {
    // Tiles of frames, transposed so that each input's samples of the tile lie side by side:
    // the same sums, computed for eight frames at once in vector lanes.
    float tile[MIX_TILE_INPUTS][MIX_TILE_FRAMES];
    // With 20 frames, two tiles cover 16 and f stays at 16, so the loop below mixes the last 4.
    // When there are too many inputs for a tile, f is still 0 there and that loop mixes
    // everything.
    for (; f + MIX_TILE_FRAMES <= frames; f += MIX_TILE_FRAMES) {
      const float* x = in + ptrdiff_t(f) * inChannels;
      for (int32_t j = 0; j < MIX_TILE_FRAMES; ++j) {
        // With two inputs, frame 3 of input 1 is x[3 * 2 + 1] = x[7] and goes to tile[1][3].
        for (int32_t k = 0; k < inChannels; ++k) tile[k][j] = x[ptrdiff_t(j) * inChannels + k];
      }
      float* y = out + ptrdiff_t(f) * outChannels;
      for (int32_t o = 0; o < outChannels; ++o) {
        float result[MIX_TILE_FRAMES];
        mixTile(tile, inChannels, gains + o, outChannels, result);
        for (int32_t j = 0; j < MIX_TILE_FRAMES; ++j) y[ptrdiff_t(j) * outChannels + o] = result[j];
      }
    }
  }
  for (; f < frames; ++f) {
    const float* x = in + ptrdiff_t(f) * inChannels;
    for (int32_t o = 0; o < outChannels; ++o) {
      out[ptrdiff_t(f) * outChannels + o] = mixFrame(x, inChannels, gains + o, outChannels);
    }
  }
}

void MatrixMixFract(const int32_t* in, int32_t inChannels, int32_t* out, int32_t outChannels, const int32_t* gains,
                    int32_t shift, int32_t frames) {
  // Zero inputs need no branch of their own here: the empty sum writes 0 to each output.
  if (frames <= 0 || outChannels <= 0 || inChannels < 0) return;
  // The gains are scaled so that the sum fits; should it not, it wraps (unsigned) like the
  // 32-bit result does, rather than overflow.
  const int32_t rightShift = shift > 31 ? 0 : shift < -32 ? 63 : 31 - shift;
  // The count stays within 0 ... 63, the valid range for a 64-bit shift: shift 0 gives 31, 31
  // gives 0, and -32 or less gives 63.
  for (int32_t f = 0; f < frames; ++f) {
    const int32_t* x = in + ptrdiff_t(f) * inChannels;
    for (int32_t o = 0; o < outChannels; ++o) {
      const int32_t* row = gains + ptrdiff_t(o) * inChannels;
      uint64_t acc = 0;
      // Each product fits in a signed 64-bit word, at most 2^62 in magnitude; only the running sum
      // can wrap, which is why it is unsigned.
      for (int32_t k = 0; k < inChannels; ++k) acc += uint64_t(int64_t(row[k]) * x[k]);
      // The cast back to signed makes the right shift arithmetic, so negative sums keep their
      // sign. With one input, gain 0x40000000, x = 0x40000000 and shift 1, the product 2^60
      // shifted right by 30 returns 0x40000000: a stored half with shift 1 acts as unity gain.
      out[ptrdiff_t(f) * outChannels + o] = int32_t(uint32_t(uint64_t(int64_t(acc) >> rightShift)));
    }
  }
}

}  // namespace velmora::dsp
