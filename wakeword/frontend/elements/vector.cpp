// Integer vector elements: the unary ones ("pointwise1-*", "pointwise1shift-log") and the
// binary ones ("pointwise2-add", "pointwise2-mul", "vecscalar-shift"). One private type holds
// the settings of every kind; the arithmetic follows the element sizes of the variant key.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_features.h"

namespace wwe::element {
namespace {

// Runs simple arithmetic on vectors of 16 and 32 bit integers for a family of registered element
// types that share one set of callbacks. The create function fixes the Kind, voSetting fills the
// VectorOp, and checkedInit calls voInit to size the state and declare the ports before it tests
// the variant key. voPush then switches on the Kind, lets a helper compute one frame and marks the
// ports as done. The averaging, low-pass and mean-subtraction kinds carry state from frame to
// frame, which voState clears or rolls back. Most settings call for a new init, as the port sizes
// and the key are worked out there.
enum : int32_t {
  kPostMean = 54,
  kNoMeanSub = 55,
  kMean = 56,
  kOutMinChunkId = 162,
  kDstSize = 388,
  kSrcSize = 389,
  kRightShift = 390,
  kScale = 391,
  kNegate0 = 392,
  kNegate1 = 393,
  kInvert0 = 394,
  kInvert1 = 395,
  kExp0 = 396,
  kCoeff0 = 397,
  kCoeff1 = 398,
  kDataPtr = 399,
  kRollback = 414,
  kFilterScale = 415,
  kFilterTimeConstant = 416,
};

enum : uint32_t {
  kUnary = 24,
  kUnaryExponent = 25,
  kBinary = 26,
  kVectorScalar = 27,
};

// kAdd sums the elements of one vector into a single value, whereas kAdd2 adds two vectors element
// by element. kMul2 divides instead of multiplying when invert1 is set.
enum class Kind { kAdd, kAve, kEntropy, kLpf, kMeanSub, kSqrt, kSquare, kLog, kAdd2, kMul2, kShift };

// Created by voCreate, which sets the kind for good. The vectors stay empty until init gives them
// a size, so code that can run earlier, such as the reads in voSetting, has to test for that.
struct VectorOp {
  static constexpr const char* kTypeName = "vector-operation";
  Kind kind = Kind::kAdd;
  int32_t n = 0, src = 0, dst = 0, shift = 0, negate0 = 0, negate1 = 0, invert0 = 0, invert1 = 0;
  int32_t size0 = 0, size1 = 0, postMean = 0, noMeanSub = 0, exp0 = 1, outMinChunk = 0;
  int32_t rollback = 67;
  double scale = 1.0, coeff0 = 0, coeff1 = 1.0;
  // Tells a coeff:0 that was set from the default of 0; without it the mean subtraction uses 33.
  bool hasCoeff0 = false;
  uint32_t key = 0;
  CntrObject* config = nullptr;   // log table, or the ave's scale
  CntrObject* config2 = nullptr;  // the ave's time constants
  // Running state.
  std::vector<double> acc;
  // y is the low-pass state. previous and saved are older copies of it, taken by pushLpf and put
  // back by voState; both are empty when rollback is 0.
  std::vector<float> y, previous, saved;
  // Running means in fixed point, each multiplied by meanScale.
  std::vector<int32_t> means;
  // t counts the frames of the averaging filter, frames those since the last low-pass snapshot,
  // and k the frames behind the running means, held at kMax.
  int64_t t = 0, frames = 0, kMax = 33, k = 0;
  int32_t meanScale = 1024;

  ~VectorOp() {
    keep<CntrObject>(&config, nullptr);
    keep<CntrObject>(&config2, nullptr);
  }
};

// --- element sizes -----------------------------------------------------------------------

int64_t load(const void* base, int size, int32_t i) {
  // Any size other than 2 is read as 4 bytes, so the sizes must have passed checkedInit.
  if (size == 2) return static_cast<const int16_t*>(base)[i];
  return static_cast<const int32_t*>(base)[i];
}
// Truncates to the destination width (two's complement wrap).
void store(void* base, int size, int32_t i, int64_t v) {
  if (size == 2) {
    // The casts go through unsigned types to drop the upper bits: 70000 stored in 2 bytes becomes
    // 4464, not 32767.
    static_cast<int16_t*>(base)[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
  } else {
    static_cast<int32_t*>(base)[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  }
}
int16_t roundToS16(double v) {
  // NaN has to be caught first, because it passes through the clamp and has no defined conversion
  // to an integer. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (std::isnan(v)) return 0;
  const double r = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// Arithmetic right shift of a value of `bits` bits, the count capped at bits - 1.
int64_t shiftRight(int64_t v, int count, int bits) { return v >> std::min(count, bits - 1); }
// Left shift in `bits` bits (wrapping); 0 for counts of the width or more.
int64_t shiftLeft(int64_t v, int count, int bits) {
  // A shift by the full width or more is undefined in C++, hence the early 0. The shift itself is
  // done unsigned so that bits can run into the sign: 1 shifted by 31 in 32 bits gives
  // -2147483648.
  if (count >= bits) return 0;
  if (bits == 32) return static_cast<int32_t>(static_cast<uint32_t>(v) << count);
  return static_cast<int64_t>(static_cast<uint64_t>(v) << count);
}
// Brings a sum or product back to the accumulator width. In 32 bits 2147483648 becomes
// -2147483648; in 64 bits the value is returned as it is.
int64_t wrap(int64_t v, int bits) {
  return bits == 32 ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))) : v;
}
// a / b in `bits` bits, truncating; a zero divisor gives 0 and the one overflowing quotient
// (the most negative value by -1) wraps.
int64_t divide(int64_t a, int64_t b, int bits) {
  if (b == 0) return 0;
  // Negating as unsigned avoids the overflow trap of the most negative 64 bit value; in 32 bits,
  // -2147483648 by -1 comes back as -2147483648.
  if (b == -1) return wrap(static_cast<int64_t>(0 - static_cast<uint64_t>(a)), bits);
  return a / b;
}

// --- settings ----------------------------------------------------------------------------

const IntSetting<VectorOp> kIntSettings[] = {
    {kVectorSize, &VectorOp::n, Rule::kPositive},
    {kSrcSize, &VectorOp::src, Rule::kTwoOrFour},
    {kDstSize, &VectorOp::dst, Rule::kTwoOrFour},
    {kNegate0, &VectorOp::negate0, Rule::kFlag},
    {kNegate1, &VectorOp::negate1, Rule::kFlag},
    {kInvert0, &VectorOp::invert0, Rule::kFlag},
    {kInvert1, &VectorOp::invert1, Rule::kFlag},
    {kElementSizeIn0, &VectorOp::size0, Rule::kTwoOrFour},
    {kElementSizeIn1, &VectorOp::size1, Rule::kTwoOrFour},
    {kPostMean, &VectorOp::postMean, Rule::kFlag},
    {kNoMeanSub, &VectorOp::noMeanSub, Rule::kFlag},
    {kExp0, &VectorOp::exp0, Rule::kFlag},
    {kOutMinChunkId, &VectorOp::outMinChunk, Rule::kNonNegative},
};

// The kind is a template argument, so each registered type gets its own create function while the
// other callbacks are shared.
template <Kind K>
int voCreate(DataFlow* e) {
  VectorOp* p = nullptr;
  if (int rc = createPrivate(e, &p); rc != 0) return rc;
  p->kind = K;
  return 0;
}

// Works in two passes. The first switch takes the ids that mean something without a value, such as
// clearing an object, and those that are read; the second is reached with a value in the record.
int voSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<VectorOp>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  const bool request = (record->flags & DF_SETTING_READ_REQUEST) != 0 ||
                       dfSettingKind(record->setting) == DF_KIND_RESULT;
  switch (id) {
    case kConfig:
    case kFilterScale:
    case kFilterTimeConstant: {
      CntrObject** slot = id == kFilterTimeConstant ? &p->config2 : &p->config;
      // A record without a value drops the object held so far. A new init is requested because the
      // checks on these objects, and for the averaging filter the output size, belong to init.
      keep(slot, has ? static_cast<CntrObject*>(record->value.p) : nullptr);
      return dfRequireInit(e);
    }
    case kMean:
      if (!has || !request) return 0;
      // Takes the scale out again, so 102400 with a meanScale of 1024 reads as 100. Before init
      // there are no means and the answer is 0.
      record->value.i = p->means.empty() ? 0 : p->means[0] / p->meanScale;
      return 0;
    case kDataPtr:
      if (!has || !request) return 0;
      // This is the live filter state, not a copy. A later init can move the storage, so the
      // pointer has to be fetched again after one.
      record->value.p = p->y.empty() ? nullptr : p->y.data();
      return 0;
    default:
      break;
  }
  if (!has) return 0;
  switch (id) {
    case kRightShift: {
      const int32_t v = record->value.i;
      // The multiplication accepts negative counts, which shift the first input left instead of
      // the result right; the sign also enters the variant key.
      if (p->kind == Kind::kMul2) {
        if (v <= -64 || v >= 64) {
          dfSetDetail(e, "-64 < %s < 64 is required, not %i.", key, v);
          return DF_RC_OUT_OF_RANGE;
        }
      } else if (int rc = validate(e, Rule::kShift, key, v); rc != 0) {
        return rc;
      }
      p->shift = v;
      return dfRequireInit(e);
    }
    case kScale:
      p->scale = record->value.d;
      return dfRequireInit(e);
    case kCoeff0:
      // For the mean subtraction coeff:0 is a number of frames and must be at least 1. For the
      // low-pass filter it is the feedback factor and is stored unchecked.
      if (p->kind == Kind::kMeanSub) {
        if (int rc = validate(e, Rule::kAtLeastOneReal, key, record->value.d); rc != 0) return rc;
      }
      p->coeff0 = record->value.d;
      p->hasCoeff0 = true;
      return dfRequireInit(e);
    case kCoeff1:
      p->coeff1 = record->value.d;
      return dfRequireInit(e);
    case kRollback:
      if (int rc = validate(e, Rule::kNonNegative, key, record->value.i); rc != 0) return rc;
      p->rollback = record->value.i;
      // Takes effect without a new init, so the snapshots are resized here to match y, and the
      // filter starts again from zero. Before the first init y is empty and so are they; voInit
      // sizes them later.
      p->previous.assign(p->rollback != 0 ? p->y.size() : 0, 0.0f);
      p->saved.assign(p->previous.size(), 0.0f);
      std::fill(p->y.begin(), p->y.end(), 0.0f);
      p->frames = 0;
      return 0;
    default:
      if (int rc = storeIntSetting(e, key, record, p, kIntSettings); rc != 0) return rc;
      return dfRequireInit(e);
  }
}

// --- init --------------------------------------------------------------------------------

int declareVector(DataFlow* e, int direction, const char* port, int64_t bytes, size_t minChunk = 1,
                  size_t maxChunk = 2) {
  // Sizes are computed in 64 bits, as 2147483647 elements of 4 bytes do not fit in 32. Anything
  // over the limit becomes one byte over it, so the cast below cannot wrap a huge size into a
  // small valid one.
  if (bytes > static_cast<int64_t>(kMaxPortBytes)) bytes = static_cast<int64_t>(kMaxPortBytes) + 1;
  return declarePort(e, direction, port, static_cast<int32_t>(bytes), minChunk, maxChunk);
}

// Without `all` the means survive while k returns to 0: the next frame still subtracts the old
// mean, then replaces it entirely, because the old value has weight 0 in the update.
int resetState(VectorOp* p, bool all) {
  std::fill(p->acc.begin(), p->acc.end(), 0.0);
  p->t = 0;
  p->k = 0;
  if (all) std::fill(p->means.begin(), p->means.end(), 0);
  return 0;
}

// The two lists are parallel: entry i of each describes output i, and their common length sets
// both the accumulators and the output size. pushAve indexes both lists by the accumulator count,
// so unequal lengths must be refused here.
int initAve(DataFlow* e, VectorOp* p) {
  auto* scales = p->config != nullptr ? static_cast<KeyedDouble*>(p->config->data) : nullptr;
  auto* constants = p->config2 != nullptr ? static_cast<KeyedS16*>(p->config2->data) : nullptr;
  if (scales == nullptr || constants == nullptr) {
    dfSetDetail(e, "%s must not be NULL", scales == nullptr ? "filter-scale" : "filter-time-constant");
    return DF_RC_CONFIG_MISSING;
  }
  if (scales->count != constants->count || constants->count == 0) {
    dfSetDetail(e, "%s length (%i) != %s length (%i)", "filter-time-constant",
                static_cast<int>(constants->count), "scale", static_cast<int>(scales->count));
    return DF_RC_INVALID_ARGUMENT;
  }
  p->acc.assign(constants->count, 0.0);
  p->t = 0;
  if (int rc = declarePort(e, DF_INPUT, "in:0", 2, 1, 2); rc != 0) return rc;
  return declareVector(e, DF_OUTPUT, "out:0", int64_t{2} * constants->count);
}

int voInit(DataFlow* e) {
  auto* p = privateOf<VectorOp>(e);
  const int64_t n = p->n;
  switch (p->kind) {
    case Kind::kAdd:
    case Kind::kAdd2: {
      if (int rc = requireConfig(e, {"src-element-size", "dst-element-size", "right-shift", "vector-size"}); rc != 0) return rc;
      // The negate flags fill the low digit of the key: 0 or 1 for the sum, 0 to 3 for the
      // addition of two vectors. checkedInit tests these same ranges.
      const uint32_t flags = p->kind == Kind::kAdd ? static_cast<uint32_t>(p->negate0)
                                                   : static_cast<uint32_t>(p->negate0 * 2 + p->negate1);
      p->key = variantKey(static_cast<uint32_t>(p->src), static_cast<uint32_t>(p->dst), flags);
      int rc = declareVector(e, DF_INPUT, "in:0", n * p->src);
      if (rc == 0 && p->kind == Kind::kAdd2) rc = declareVector(e, DF_INPUT, "in:1", n * p->src);
      // The sum yields one element whatever the vector size; the addition yields n.
      if (rc == 0) rc = declareVector(e, DF_OUTPUT, "out:0", p->kind == Kind::kAdd ? p->dst : n * p->dst);
      return rc;
    }
    case Kind::kMul2: {
      const bool hasSrc = dfHasConfig(e, "src-element-size", nullptr) != 0;
      if (!hasSrc) {
        if (int rc = requireConfig(e, {"element-size-in:0", "element-size-in:1"}); rc != 0) return rc;
      } else {
        // "src-element-size" sets both inputs unless each has its own.
        if (dfHasConfig(e, "element-size-in:0", nullptr) == 0) p->size0 = p->src;
        if (dfHasConfig(e, "element-size-in:1", nullptr) == 0) p->size1 = p->src;
      }
      if (int rc = requireConfig(e, {"dst-element-size", "right-shift", "vector-size"}); rc != 0) return rc;
      // One hex digit per property: input sizes 2 and 4, output size 2, division and a left shift
      // give 0x24211. checkedInit takes the key apart in the same layout, so both must change
      // together.
      p->key = static_cast<uint32_t>(p->size0) * 0x10000u + static_cast<uint32_t>(p->size1) * 0x1000u +
               static_cast<uint32_t>(p->dst) * 0x100u + static_cast<uint32_t>(p->invert1) * 0x10u +
               (p->shift < 0 ? 1u : 0u);
      int rc = declareVector(e, DF_INPUT, "in:0", n * p->size0);
      if (rc == 0) rc = declareVector(e, DF_INPUT, "in:1", n * p->size1);
      if (rc == 0) rc = declareVector(e, DF_OUTPUT, "out:0", n * p->dst);
      return rc;
    }
    case Kind::kShift: {
      if (int rc = requireConfig(e, {"src-element-size", "dst-element-size", "vector-size"}); rc != 0) return rc;
      p->key = variantKey(static_cast<uint32_t>(p->src), static_cast<uint32_t>(p->dst), 0);
      int rc = declareVector(e, DF_INPUT, "in:0", n * p->src);
      if (rc == 0) rc = declarePort(e, DF_INPUT, "scalar:0", 2, 1, 2);
      if (rc == 0) rc = declareVector(e, DF_OUTPUT, "out:0", n * p->dst);
      return rc;
    }
    case Kind::kAve:
      return initAve(e, p);
    case Kind::kEntropy: {
      if (int rc = requireConfig(e, {"vector-size"}); rc != 0) return rc;
      int rc = declareVector(e, DF_INPUT, "in:0", n * 4);
      return rc != 0 ? rc : declarePort(e, DF_OUTPUT, "out:0", 2, 1, 2);
    }
    case Kind::kLpf: {
      if (int rc = requireConfig(e, {"coeff:0", "vector-size"}); rc != 0) return rc;
      if (p->exp0 == 1 && p->scale == 0) {
        dfSetDetail(e, "%s == 1 is not supported for %s == 0", "exp:0", "scale");
        return DF_RC_INVALID_ARGUMENT;
      }
      p->y.assign(static_cast<size_t>(n), 0.0f);
      // A rollback of 0 leaves the snapshots empty, which pushLpf and voState take as rollback
      // being off.
      p->previous.assign(p->rollback != 0 ? static_cast<size_t>(n) : 0, 0.0f);
      p->saved.assign(p->previous.size(), 0.0f);
      p->frames = 0;
      int rc = declareVector(e, DF_INPUT, "in:0", n * 2);
      // A minimum chunk of 0 makes the output optional: pushLpf then writes nothing and the state
      // is reached through the data pointer setting. The maximum never falls below 2.
      return rc != 0 ? rc
                     : declareVector(e, DF_OUTPUT, "out:0", n * 2, static_cast<size_t>(p->outMinChunk),
                                     std::max<size_t>(2, static_cast<size_t>(p->outMinChunk)));
    }
    case Kind::kMeanSub: {
      if (int rc = requireConfig(e, {"vector-size"}); rc != 0) return rc;
      const double coeff = p->hasCoeff0 ? std::floor(p->coeff0 + 0.5) : 33.0;
      p->kMax = static_cast<int64_t>(std::min(coeff, 2147483647.0));
      // Finds the largest power of two, up to 2048, whose product with kMax + 1 stays within
      // 65536. For 33 frames that is 1024, as 34 * 1024 = 34816 fits and 34 * 2048 = 69632 does
      // not. For 100 frames it is 512.
      int32_t s = 1;
      while (s * 2 <= 2048 && int64_t{s} * 2 <= 65536 / (p->kMax + 1)) s *= 2;
      p->meanScale = s;
      p->means.assign(static_cast<size_t>(n), 0);
      p->k = 0;
      // One frame per push, since pushMeanSub updates the means after a single frame.
      int rc = declarePort(e, DF_INPUT, "in:0", static_cast<int32_t>(std::min<int64_t>(n * 2, kMaxPortBytes + 1)), 1, 1);
      return rc != 0 ? rc : declarePort(e, DF_OUTPUT, "out:0", static_cast<int32_t>(std::min<int64_t>(n * 2, kMaxPortBytes + 1)), 1, 1);
    }
    case Kind::kSqrt:
    case Kind::kSquare: {
      if (int rc = requireConfig(e, {"vector-size"}); rc != 0) return rc;
      const int inSize = p->kind == Kind::kSqrt ? 4 : 2;
      int rc = declareVector(e, DF_INPUT, "in:0", n * inSize);
      // The two sizes add up to 6: the root turns 4 bytes into 2 and the square 2 into 4.
      return rc != 0 ? rc : declareVector(e, DF_OUTPUT, "out:0", n * (6 - inSize));
    }
    case Kind::kLog: {
      if (int rc = requireConfig(e, {"config", "vector-size"}); rc != 0) return rc;
      auto* log = p->config != nullptr ? static_cast<WweLogTable*>(p->config->data) : nullptr;
      // pushLog uses the table without looking at its contents again, so an empty one has to be
      // stopped here.
      if (log == nullptr || log->size < 1 || log->table == nullptr) {
        dfSetDetail(e, "%s must hold a log table of at least one entry.", "config");
        return DF_RC_INIT_FAILED;
      }
      int rc = declareVector(e, DF_INPUT, "in:0", n * 4);
      if (rc == 0) rc = declarePort(e, DF_INPUT, "right-shift", 2, 1, 2);
      if (rc == 0) rc = declareVector(e, DF_OUTPUT, "out:0", n * 2);
      return rc;
    }
  }
  return 0;
}

// --- push --------------------------------------------------------------------------------

int pushAdd(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  // 2-byte input is summed in 32 bits and 4-byte input in 64, and the sum wraps at that width
  // after every element.
  const int bits = p->src == 2 ? 32 : 64;
  int64_t sum = 0;
  for (int32_t i = 0; i < p->n; ++i) sum = wrap(sum + load(in[0].data, p->src, i), bits);
  sum = shiftRight(sum, p->shift, bits);
  // The sign changes after the shift, which matters for odd sums: 5 shifted by 1 is 2 and gives
  // -2, while negating first would give -3.
  if (p->negate0 != 0) sum = wrap(static_cast<int64_t>(0 - static_cast<uint64_t>(sum)), bits);
  store(out[0].data, p->dst, 0, sum);
  return 0;
}

int pushAdd2(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  const int bits = p->src == 2 ? 32 : 64;
  for (int32_t i = 0; i < p->n; ++i) {
    int64_t a = load(in[0].data, p->src, i), b = load(in[1].data, p->src, i);
    // Here the signs change before the sum and the shift, unlike in pushAdd: 3 and 2, both
    // negated, make -5, and a shift by 1 gives -3. The values are at most 32 bits wide in a 64 bit
    // variable, so negating cannot overflow.
    if (p->negate0 != 0) a = -a;
    if (p->negate1 != 0) b = -b;
    const int64_t sum = wrap(static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)), bits);
    store(out[0].data, p->dst, i, shiftRight(sum, p->shift, bits));
  }
  return 0;
}

int pushMul2(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  // Two 16 bit inputs work in 32 bits, which holds any product of theirs; as soon as one input has
  // 4 bytes the work is done in 64.
  const int bits = p->size0 == 2 && p->size1 == 2 ? 32 : 64;
  for (int32_t i = 0; i < p->n; ++i) {
    int64_t a = load(in[0].data, p->size0, i);
    const int64_t b = load(in[1].data, p->size1, i);
    int64_t v = 0;
    // Shifting the first input before the operation keeps fraction bits in a division: 100 by 7
    // with a shift of -4 is 1600 / 7 = 228, that is 14.25 in sixteenths. The left shift wraps at
    // the working width.
    if (p->shift < 0) a = shiftLeft(a, -p->shift, bits);
    if (p->invert1 != 0) {
      v = divide(a, b, bits);
    } else {
      v = wrap(static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)), bits);
    }
    if (p->shift > 0) v = shiftRight(v, p->shift, bits);
    store(out[0].data, p->dst, i, v);
  }
  return 0;
}

int pushShift(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  // The count comes with every push: scalar times scale, rounded with halves going up. A scalar of
  // 3 with scale -1 gives -3, a right shift by 3; a positive count shifts left. Clamping to 64
  // either way comes before the cast, which a larger double could overflow.
  const double scaled = std::floor(0.5 + *static_cast<const int16_t*>(in[1].data) * p->scale);
  const int64_t k = std::isnan(scaled) ? 0 : static_cast<int64_t>(std::clamp(scaled, -64.0, 64.0));
  for (int32_t i = 0; i < p->n; ++i) {
    const int64_t v = load(in[0].data, p->src, i);
    // Both directions work in 32 bits for either element size. From 32 on a left shift gives 0,
    // and a right shift stops at 31, leaving 0 or -1.
    store(out[0].data, p->dst, i,
          k < 0 ? shiftRight(v, static_cast<int>(-k), 32) : shiftLeft(v, static_cast<int>(k), 32));
  }
  return 0;
}

int pushEntropy(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  const auto* v = static_cast<const uint32_t*>(in[0].data);
  double sum = 0;
  for (int32_t i = 0; i < p->n; ++i) sum += v[i];
  // A vector of zeros has no distribution and counts as fully uncertain, so it yields 4096, or 0
  // when inverted.
  double h = 1.0;
  if (sum > 0) {
    h = 0;
    for (int32_t i = 0; i < p->n; ++i) {
      // An empty bin adds nothing; taking its logarithm would turn the whole sum into NaN.
      if (v[i] == 0) continue;
      const double q = v[i] / sum;
      h -= q * std::log(q);
    }
    // One bin is certain: no uncertainty to normalise.
    h = p->n > 1 ? h / std::log(static_cast<double>(p->n)) : 0.0;
  }
  // Entropy relative to that of a uniform vector, in steps of 1/4096. For {1, 1, 0, 0} it is log 2
  // / log 4 = 0.5, which is written as 2048.
  const double value = (p->invert0 != 0 ? 1.0 - h : h) * 4096.0;
  *static_cast<int16_t*>(out[0].data) = static_cast<int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0));
  return 0;
}

int pushAve(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  auto* scales = static_cast<KeyedDouble*>(p->config->data);
  auto* constants = static_cast<KeyedS16*>(p->config2->data);
  const double x = *static_cast<const int16_t*>(in[0].data);
  // Counted before use, so the first frame divides by 1.
  p->t += 1;
  auto* y = static_cast<int16_t*>(out[0].data);
  for (size_t i = 0; i < p->acc.size(); ++i) {
    const double c = std::max<int16_t>(constants->values[i], 1);  // a constant below 1 frame is 1
    double value = 0;
    // Until t has passed the constant, acc is a plain sum and the output the mean of all frames so
    // far. Afterwards acc leaks by 1/c per frame. The change is seamless: with c = 4 and a steady
    // input of 8, acc is 32 after four frames, and the fifth gives 3 * 32 / 4 + 8 = 32 again.
    if (c < static_cast<double>(p->t)) {
      p->acc[i] = (c - 1) * p->acc[i] / c + x;
      value = scales->values[i] * p->acc[i] / c;
    } else {
      p->acc[i] += x;
      value = scales->values[i] * p->acc[i] / static_cast<double>(p->t);
    }
    y[i] = roundToS16(value);
  }
  return 0;
}

int pushLpf(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  const auto* x = static_cast<const int16_t*>(in[0].data);
  const float c0 = static_cast<float>(p->coeff0), c1 = static_cast<float>(p->coeff1);
  const float scale = static_cast<float>(p->scale);
  for (int32_t i = 0; i < p->n; ++i) {
    const float v = static_cast<float>(x[i]) / scale;
    // The old state weighted by coeff:0 plus the new input weighted by coeff:1; the input is
    // divided by the scale and, with exp:0 set, put through the exponential first.
    p->y[static_cast<size_t>(i)] = c0 * p->y[static_cast<size_t>(i)] + c1 * (p->exp0 != 0 ? std::exp(v) : v);
  }
  // Tested before the count goes up, so a rollback of 67 takes a snapshot on every 68th frame.
  const bool rolled = p->rollback != 0 && p->frames >= p->rollback;
  ++p->frames;
  if (rolled) {
    // The order matters: saved takes the older snapshot before previous is overwritten. A rollback
    // therefore returns to a state at least one full interval old; after 136 frames of the default
    // setting, saved holds the state of frame 68.
    if (!p->previous.empty() && !p->saved.empty()) p->saved = p->previous;
    if (!p->previous.empty()) p->previous = p->y;
    p->frames = 0;
  }
  // The filter state has already advanced, so a frame counts even when no output is wanted or the
  // port has no room.
  if (p->outMinChunk != 0 && out[0].available > 0) {
    auto* o = static_cast<int16_t*>(out[0].data);
    for (int32_t i = 0; i < p->n; ++i) {
      const double v = std::floor(static_cast<double>(p->y[static_cast<size_t>(i)]) * scale + 0.5);
      o[i] = std::isnan(v) ? 0 : static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    out[0].done = 1;
  }
  return 0;
}

int pushMeanSub(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  const auto* x = static_cast<const int16_t*>(in[0].data);
  auto* o = static_cast<int16_t*>(out[0].data);
  const int64_t S = p->meanScale, k = p->k;
  for (int32_t i = 0; i < p->n; ++i) {
    int32_t& a = p->means[static_cast<size_t>(i)];
    // The difference uses the mean from before this frame, so after a full reset the first frame
    // comes out unchanged apart from the clamp.
    const int64_t d = x[i] - a / S;
    const int64_t basis = p->postMean != 0 ? d : x[i];
    // Weighted update with the frame count: with S = 1024, k = 1, a stored mean of 102400 (100)
    // and an input of 200, the output is 100 and the new mean 307200 / 2 = 153600, or 150. With
    // post-mean the differences are averaged in place of the inputs.
    a = static_cast<int32_t>((k * a + S * basis) / (k + 1));
    o[i] = static_cast<int16_t>(std::clamp<int64_t>(d, -32767, 32767));
  }
  // While k grows this is a true average. Once it stops at kMax, each new frame keeps a weight of
  // 1 / (kMax + 1), 1/34 by default, and old frames fade.
  if (p->k < p->kMax) ++p->k;
  // Element 0 (the log energy) of every frame leaves the subtraction and takes a fixed offset.
  if (p->noMeanSub != 0 && p->n > 0) o[0] = static_cast<int16_t>(std::clamp(x[0] - 11600, -32768, 32767));
  return 0;
}

int pushLog(VectorOp* p, DataFlowPort* in, DataFlowPort* out) {
  const auto* log = static_cast<const WweLogTable*>(p->config->data);
  const auto* v = static_cast<const uint32_t*>(in[0].data);
  const int e = *static_cast<const int16_t*>(in[1].data);
  auto* o = static_cast<int16_t*>(out[0].data);
  // A zero with no shift is given the lowest 16 bit value directly instead of going to the table.
  for (int32_t i = 0; i < p->n; ++i) o[i] = e == 0 && v[i] == 0 ? int16_t{-32768} : tableLog(log, v[i], e);
  return 0;
}

int voPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<VectorOp>(e);
  int rc = 0;
  switch (p->kind) {
    case Kind::kAdd: rc = pushAdd(p, in, out); break;
    case Kind::kAdd2: rc = pushAdd2(p, in, out); break;
    case Kind::kMul2: rc = pushMul2(p, in, out); break;
    case Kind::kShift: rc = pushShift(p, in, out); break;
    case Kind::kEntropy: rc = pushEntropy(p, in, out); break;
    case Kind::kAve:
      // The objects can be cleared after init. initAve then fails with the message naming the
      // missing one, so pushAve can use both pointers untested.
      if (p->config == nullptr || p->config2 == nullptr) return initAve(e, p);
      rc = pushAve(p, in, out);
      break;
    case Kind::kLpf:
      in[0].done = 1;
      // Returns early because pushLpf decides by itself whether output was produced; the common
      // code below would mark it as done every time.
      return pushLpf(p, in, out);
    case Kind::kMeanSub: rc = pushMeanSub(p, in, out); break;
    case Kind::kSqrt:
      for (int32_t i = 0; i < p->n; ++i) {
        static_cast<int16_t*>(out[0].data)[i] = static_cast<int16_t>(isqrtU32(static_cast<const uint32_t*>(in[0].data)[i]));
      }
      break;
    case Kind::kSquare:
      for (int32_t i = 0; i < p->n; ++i) {
        // Widened to 32 unsigned bits before multiplying: 65535 squared is 4294836225, which fits
        // there but would overflow a signed int.
        const uint32_t v = static_cast<const uint16_t*>(in[0].data)[i];
        static_cast<uint32_t*>(out[0].data)[i] = v * v;
      }
      break;
    case Kind::kLog:
      if (p->config == nullptr) {
        dfSetDetail(e, "Configuration for \"%s\" not found.", "config");
        return DF_RC_CONFIG_MISSING;
      }
      rc = pushLog(p, in, out);
      break;
  }
  if (rc != 0) return rc;
  in[0].done = 1;
  // These kinds have a second input port, which has to be consumed too; the other kinds must not
  // touch in[1].
  if (p->kind == Kind::kAdd2 || p->kind == Kind::kMul2 || p->kind == Kind::kShift || p->kind == Kind::kLog) in[1].done = 1;
  out[0].done = 1;
  return 0;
}

int voState(DataFlow* e, int state) {
  auto* p = privateOf<VectorOp>(e);
  if (!isReset(state)) return 0;
  if (p->kind == Kind::kLpf) {
    if (state == DF_STATE_RESET) {
      std::fill(p->y.begin(), p->y.end(), 0.0f);
      std::fill(p->previous.begin(), p->previous.end(), 0.0f);
      // A full reset forgets the snapshots as well. Any other reset state goes back to saved, and
      // with rollback off y stays as it is.
      std::fill(p->saved.begin(), p->saved.end(), 0.0f);
    } else if (!p->saved.empty()) {
      p->y = p->saved;
    }
    p->frames = 0;
    return 0;
  }
  // The full reset also clears the running means; the lighter one keeps them.
  return resetState(p, state == DF_STATE_RESET);
}

// Source and destination sizes of a key made by variantKey.
bool sizesSupported(uint32_t key) {
  // The source size is taken without a mask, so stray higher bits make the key unsupported. 0x421
  // reads as source 4, destination 2 and flags 1.
  const uint32_t s = key >> 8, d = key >> 4 & 0xF;
  return (s == 2 || s == 4) && (d == 2 || d == 4);
}

// Variant keys the arithmetic supports; anything else is refused at init.
int checkedInit(DataFlow* e) {
  // voInit has to run first, as it builds the key. Kinds without a variant key take the default
  // branch and are accepted.
  if (int rc = voInit(e); rc != 0) return rc;
  auto* p = privateOf<VectorOp>(e);
  const uint32_t k = p->key;
  bool ok = true;
  switch (p->kind) {
    case Kind::kAdd: ok = sizesSupported(k) && (k & 0xF) <= 1; break;
    case Kind::kAdd2: ok = sizesSupported(k) && (k & 0xF) <= 3; break;
    case Kind::kShift: ok = sizesSupported(k) && (k & 0xF) == 0; break;
    case Kind::kMul2: {
      const uint32_t s0 = k >> 16, s1 = k >> 12 & 0xF, d = k >> 8 & 0xF;
      // The mask leaves just two bits of the low byte free, the division flag in 0x10 and the
      // left-shift flag in 0x01.
      ok = (s0 == 2 || s0 == 4) && (s1 == 2 || s1 == 4) && (d == 2 || d == 4) && (k & 0xEE) == 0;
      break;
    }
    default: break;
  }
  return ok ? 0 : unsupportedVariant(e, k);
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

namespace {
// Every type uses the same callbacks and differs in its create function and the list of accepted
// settings. Init goes through checkedInit, not voInit, so that the key test is not skipped.
WweRC registerVector(uint32_t category, const char* name, const char* description, const char* code,
                     DataFlowCreateFn create, std::initializer_list<DataFlowSettingEntry> settings) {
  return registerType({category, name, description, code, create, voState, checkedInit, voPush, voSetting},
                      settings);
}
// These names go with the settings that carry objects; voInit and initAve cast the object data to
// one fixed structure per setting, so list and cast have to agree.
const char* const kLogConfigs[] = {"modfeature/lib/log", nullptr};
const char* const kDoubles[] = {"keyed/double", nullptr};
const char* const kShorts[] = {"keyed/s16", nullptr};
}  // namespace

extern "C" WweRC c530b(void) {
  return registerVector(kUnary, "pointwise1-add", "vector element sum with right-shift", "c530b",
                        voCreate<Kind::kAdd>,
                        {{kSrcSize, nullptr}, {kDstSize, nullptr}, {kRightShift, nullptr},
                         {kVectorSize, nullptr}, {kNegate0, nullptr}});
}
// Has no vector size: one 16 bit sample comes in per frame, and the length of the two lists
// decides how many averages go out.
extern "C" WweRC s531u(void) {
  return registerVector(kUnary, "pointwise1-ave", "fast-start low-pass filter averaging filter", "s531u",
                        voCreate<Kind::kAve>,
                        {{kFilterScale, kDoubles}, {kFilterTimeConstant, kShorts}});
}
extern "C" WweRC x532s(void) {
  return registerVector(kUnary, "pointwise1-entropy", "entropy of a vector", "x532s",
                        voCreate<Kind::kEntropy>, {{kVectorSize, nullptr}, {kInvert0, nullptr}});
}
// With the output chunk left at 0, the data pointer is the way to read this filter's state.
extern "C" WweRC s533j(void) {
  return registerVector(kUnary, "pointwise1-lpf", "element-wise vector low-pass filter", "s533j",
                        voCreate<Kind::kLpf>,
                        {{kCoeff0, nullptr}, {kCoeff1, nullptr}, {kVectorSize, nullptr}, {kScale, nullptr},
                         {kExp0, nullptr}, {kOutMinChunkId, nullptr}, {kRollback, nullptr}, {kDataPtr, nullptr}});
}
// coeff:0 is a frame count here, not a factor as in the low-pass filter.
extern "C" WweRC v534w(void) {
  return registerVector(kUnary, "pointwise1-meansub", "element-wise vector mean subtraction filter", "v534w",
                        voCreate<Kind::kMeanSub>,
                        {{kVectorSize, nullptr}, {kCoeff0, nullptr}, {kPostMean, nullptr},
                         {kNoMeanSub, nullptr}, {kMean, nullptr}});
}
extern "C" WweRC z536e(void) {
  return registerVector(kUnary, "pointwise1-sqrt", "pointwise integer square root", "z536e",
                        voCreate<Kind::kSqrt>, {{kVectorSize, nullptr}});
}
extern "C" WweRC i537u(void) {
  return registerVector(kUnary, "pointwise1-square", "pointwise integer square", "i537u",
                        voCreate<Kind::kSquare>, {{kVectorSize, nullptr}});
}
// Registered under its own category; besides the vector it reads a 16 bit value from a
// "right-shift" port on each push.
extern "C" WweRC j535e(void) {
  return registerVector(kUnaryExponent, "pointwise1shift-log", "pointwise integer natural logarithm", "j535e",
                        voCreate<Kind::kLog>, {{kConfig, kLogConfigs}, {kVectorSize, nullptr}});
}
extern "C" WweRC p538c(void) {
  return registerVector(kBinary, "pointwise2-add", "pointwise integer vector addition with right-shift", "p538c",
                        voCreate<Kind::kAdd2>,
                        {{kSrcSize, nullptr}, {kDstSize, nullptr}, {kRightShift, nullptr},
                         {kVectorSize, nullptr}, {kNegate0, nullptr}, {kNegate1, nullptr}});
}
// The source size serves both inputs; the two element-size settings override it one by one, and
// are both required when it is absent.
extern "C" WweRC v539n(void) {
  return registerVector(kBinary, "pointwise2-mul", "pointwise integer vector multiplication with right-shift", "v539n",
                        voCreate<Kind::kMul2>,
                        {{kSrcSize, nullptr}, {kElementSizeIn0, nullptr}, {kElementSizeIn1, nullptr},
                         {kDstSize, nullptr}, {kRightShift, nullptr}, {kInvert1, nullptr}, {kVectorSize, nullptr}});
}
// There is no right-shift setting, because the count arrives through the scalar port. With the
// default scale of 1.0 a positive scalar shifts left, and a negative scale turns the direction
// round.
extern "C" WweRC t552k(void) {
  return registerVector(kVectorScalar, "vecscalar-shift", "apply scaled right-shift to a vector", "t552k",
                        voCreate<Kind::kShift>,
                        {{kSrcSize, nullptr}, {kDstSize, nullptr}, {kVectorSize, nullptr}, {kScale, nullptr}});
}
