// Structure operations on three-layer char nets: copies, lowered and duplicated output
// classes, the compatibility of two nets' hidden layers and their concatenation.

#include <algorithm>
#include <cmath>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/nets/wwe_nets.h"

using namespace wwe::dnn;

namespace {

// A char net as vectors: hidden rows (s1 x s0), output rows (s2 x s1), the values stored
// after the matrix, and the two tables.
struct CharParts {
  uint16_t s0 = 0, s1 = 0, s2 = 0;
  std::vector<int8_t> hidden, output, trailing;
  std::vector<uint16_t> hiddenScales, outputScales;
  std::vector<int16_t> sigmoid, logSigmoid;
};

// Nothing is written to parts until the checks pass, so a false return leaves a fresh CharParts
// empty. It refuses a null net, a net with no inputs, counts too small for the declared layers,
// and missing arrays that would have to be read.
bool partsOf(const CnnC* net, CharParts* parts) {
  if (net == nullptr || net->sizes[0] == 0) return false;
  const size_t s0 = net->sizes[0], s1 = net->sizes[1], s2 = net->sizes[2];
  // The arithmetic is in size_t because the layer sizes are 16-bit. With sizes 4, 3 and 2 the
  // hidden block holds 12 weights and the output block 6, so matrix is 18 and a weightCount of 20
  // leaves 2 trailing values.
  const size_t matrix = s1 * s0 + s2 * s1;
  if (net->weightCount < matrix || net->scaleCount < s1 + s2 ||
      (matrix > 0 && net->weights == nullptr) || (s1 + s2 > 0 && net->scales == nullptr) ||
      (net->tableSize > 0 && (net->sigmoid == nullptr || net->logSigmoid == nullptr))) {
    return false;
  }
  parts->s0 = net->sizes[0];
  parts->s1 = net->sizes[1];
  parts->s2 = net->sizes[2];
  const int8_t* w = net->weights;
  parts->hidden.assign(w, w + s1 * s0);
  parts->output.assign(w + s1 * s0, w + matrix);
  parts->trailing.assign(w + matrix, w + net->weightCount);
  // Scales lie hidden rows first, then output rows, one per row. A surplus beyond s1 + s2 passes
  // the check above but is not carried over.
  parts->hiddenScales.assign(net->scales, net->scales + s1);
  parts->outputScales.assign(net->scales + s1, net->scales + s1 + s2);
  parts->sigmoid.assign(net->sigmoid, net->sigmoid + net->tableSize);
  parts->logSigmoid.assign(net->logSigmoid, net->logSigmoid + net->tableSize);
  return true;
}

// Inverse of partsOf: it trusts that the vectors already agree with s0, s1 and s2. The sum of s1
// and s2 has to fit the 16-bit scaleCount, so 65000 hidden and 536 output rows are refused.
CnnC* netOf(const CharParts& parts) {
  if (parts.s1 > 65535 - parts.s2) return nullptr;
  auto* net = newStruct<CnnC>();
  net->sizes[0] = parts.s0;
  net->sizes[1] = parts.s1;
  net->sizes[2] = parts.s2;
  // One tableSize describes both tables, so sigmoid and logSigmoid must have equal length here, as
  // partsOf leaves them.
  net->tableSize = static_cast<uint16_t>(parts.sigmoid.size());
  net->sigmoid = copyArray(parts.sigmoid.data(), parts.sigmoid.size());
  net->logSigmoid = copyArray(parts.logSigmoid.data(), parts.logSigmoid.size());
  std::vector<uint16_t> scales = parts.hiddenScales;
  scales.insert(scales.end(), parts.outputScales.begin(), parts.outputScales.end());
  net->scaleCount = static_cast<uint16_t>(scales.size());
  net->scales = copyArray(scales.data(), scales.size());
  // The order hidden, output, trailing must match the offsets partsOf reads, or a later copy would
  // cut the blocks in the wrong places.
  std::vector<int8_t> weights = parts.hidden;
  weights.insert(weights.end(), parts.output.begin(), parts.output.end());
  weights.insert(weights.end(), parts.trailing.begin(), parts.trailing.end());
  net->weightCount = static_cast<uint32_t>(weights.size());
  net->weights = copyArray(weights.data(), weights.size());
  return net;
}

bool sameTables(const CharParts& a, const CharParts& b) {
  return a.sigmoid == b.sigmoid && a.logSigmoid == b.logSigmoid;
}

// Pearson's coefficient of two equally long value lists; 1 for identical lists, 0 when either
// has no spread (all zero, or constant) so that it says nothing.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  // Without this shortcut two identical constant lists would fall through to the no-spread case
  // and score 0. Two empty lists also count as identical.
  if (a == b) return 1.0;
  const double n = static_cast<double>(a.size());
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    sa += a[k], sb += b[k], saa += a[k] * a[k], sbb += b[k] * b[k], sab += a[k] * b[k];
  }
  const double va = n * saa - sa * sa;
  const double vb = n * sbb - sb * sb;
  // The variances are tested with <= because rounding can push them slightly below zero, which
  // would break the square roots. For {1, 2} and {2, 4}, va is 1, vb is 4 and the numerator is 2,
  // giving 2 / 1 / 2 = 1.
  if (saa == 0.0 || sbb == 0.0 || va <= 0.0 || vb <= 0.0) return 0.0;
  return (n * sab - sa * sb) / std::sqrt(va) / std::sqrt(vb);
}

// Largest highest-set-bit value over smallest lowest-set-bit value of the hidden scales.
double scaleRange(const std::vector<uint16_t>& scales) {
  uint32_t highest = 0, lowest = 0;
  for (uint16_t s : scales) {
    // Zero has no set bit and __builtin_clz is undefined for it, so zero scales take no part.
    if (s == 0) continue;
    highest = std::max<uint32_t>(highest, 1u << (31 - __builtin_clz(s)));
    // Isolates the lowest set bit. For scales 12 and 3 the highest bits are 8 and 2 and the lowest
    // are 4 and 1, so the result is 8 / 1 = 8.
    const uint32_t low = s & (~s + 1u);
    lowest = lowest == 0 ? low : std::min(lowest, low);
  }
  return lowest == 0 ? 0.0 : static_cast<double>(highest) / lowest;
}

// Output rows of `net` over a hidden layer of `width` units, its own units from `offset`.
void appendOutputs(const CharParts& net, uint32_t width, uint32_t offset, CharParts* joined) {
  // The caller must keep offset + net.s1 within width. Units outside the net's own get weight 0
  // and so add nothing to its outputs: with width 5, offset 3 and two own units, a row becomes 0,
  // 0, 0, w0, w1.
  for (uint32_t i = 0; i < net.s2; ++i) {
    std::vector<int8_t> row(width, 0);
    std::copy_n(net.output.begin() + size_t{i} * net.s1, net.s1, row.begin() + offset);
    joined->output.insert(joined->output.end(), row.begin(), row.end());
  }
  joined->outputScales.insert(joined->outputScales.end(), net.outputScales.begin(),
                              net.outputScales.end());
}

}  // namespace

extern "C" {

CnnC* cnnCClone(const CnnC* net) {
  CharParts parts;
  return partsOf(net, &parts) ? netOf(parts) : nullptr;
}

CnnC* cnnCLowerClasses(const CnnC* net) {
  CharParts parts;
  if (!partsOf(net, &parts)) return nullptr;
  // Integer division drops the odd class: 5 outputs become 2, and a single output becomes none.
  parts.s2 = static_cast<uint16_t>(parts.s2 / 2);
  // Output rows are stored one after another, so shrinking the vector removes the last classes and
  // leaves the first ones in place.
  parts.output.resize(size_t{parts.s2} * parts.s1);
  parts.outputScales.resize(parts.s2);
  parts.trailing.clear();
  return netOf(parts);
}

CnnC* cnnCDupClasses(const CnnC* net) {
  CharParts parts;
  // Doubling 32768 classes would give 65536, which wraps to 0 in the 16-bit size.
  if (!partsOf(net, &parts) || parts.s2 > 32767) return nullptr;
  parts.s2 = static_cast<uint16_t>(parts.s2 * 2);
  parts.output.insert(parts.output.end(), parts.output.begin(), parts.output.end());
  parts.outputScales.insert(parts.outputScales.end(), parts.outputScales.begin(),
                            parts.outputScales.end());
  parts.trailing.clear();
  return netOf(parts);
}

// Returns 0 when tables or input counts differ or a net is unusable, 1 when the hidden layers
// can't stand in for each other, and 2 when one could serve both. hiddenSource uses the mode
// numbers of concatCnnC: 0 for a's hidden layer, 1 for b's, 2 for keeping both. The results get
// defaults first so that early returns leave them defined.
int cnnCCompatible(const CnnC* a, const CnnC* b, int* hiddenSource, double* hiddenCorrelation,
                   double* inputCorrelation) {
  if (hiddenSource != nullptr) *hiddenSource = 2;
  if (hiddenCorrelation != nullptr) *hiddenCorrelation = 0.0;
  if (inputCorrelation != nullptr) *inputCorrelation = 0.0;
  CharParts pa, pb;
  if (!partsOf(a, &pa) || !partsOf(b, &pb)) return 0;
  if (!sameTables(pa, pb) || pa.s0 != pb.s0) return 0;
  if (pa.s1 != pb.s1) return 1;
  CnnF* fa = cnnCToFloat(a);
  CnnF* fb = cnnCToFloat(b);
  const uint32_t s0 = pa.s0, s1 = pa.s1;
  // The first two inputs are compared on their own when that is asked for.
  const uint32_t skip = inputCorrelation != nullptr && s0 > 2 ? 2 : 0;
  // Taking the minimum means a single poorly matching hidden row is enough to reject sharing. Rows
  // are compared by index, so the same units in another order do not match.
  double e = 1.0;
  std::vector<double> firstA, firstB;
  for (uint32_t j = 0; j < s1; ++j) {
    const float* ra = fa->weights + size_t{j} * s0;
    const float* rb = fb->weights + size_t{j} * s0;
    e = std::min(e, correlation(std::vector<double>(ra + skip, ra + s0),
                                std::vector<double>(rb + skip, rb + s0)));
    // The leading inputs of all rows are pooled into one list per net, since two values per row
    // would be too few for a useful correlation. With 10 inputs and a skip of 2, the row
    // comparison covers inputs 2 to 9.
    firstA.insert(firstA.end(), ra, ra + std::min(s0, 2u));
    firstB.insert(firstB.end(), rb, rb + std::min(s0, 2u));
  }
  const double f = correlation(firstA, firstB);
  cnnFFree(fa);
  cnnFFree(fb);
  if (hiddenCorrelation != nullptr) *hiddenCorrelation = e;
  if (inputCorrelation != nullptr) *inputCorrelation = f;
  // f counts towards the verdict even when the caller did not ask for inputCorrelation.
  if (e > 0.99 && f > 0.99) {
    // The hidden layer with the wider scale range is chosen; a tie goes to a.
    if (hiddenSource != nullptr) {
      *hiddenSource = scaleRange(pa.hiddenScales) < scaleRange(pb.hiddenScales) ? 1 : 0;
    }
    return 2;
  }
  return 1;
}

// Modes 0 and 1 keep one hidden layer, from a or b, for both output sets; mode 2 keeps both layers
// side by side. Outputs of a come first in every mode.
CnnC* concatCnnC(const CnnC* a, const CnnC* b, int mode) {
  if (mode < 0 || mode > 2) return nullptr;
  CharParts pa, pb;
  const bool haveA = partsOf(a, &pa);
  const bool haveB = partsOf(b, &pb);
  // With one net absent, modes 0 and 1 return a copy of the other, and two null nets give null.
  // Mode 2 needs both and is refused by the next check.
  if (mode != 2 && (a == nullptr || b == nullptr)) return cnnCClone(a != nullptr ? a : b);
  if (!haveA || !haveB || !sameTables(pa, pb) || pa.s0 != pb.s0) return nullptr;
  if (pa.s2 > 65535 - pb.s2) return nullptr;
  CharParts joined;
  joined.s0 = pa.s0;
  joined.s2 = static_cast<uint16_t>(pa.s2 + pb.s2);
  joined.sigmoid = pa.sigmoid;
  joined.logSigmoid = pa.logSigmoid;
  // Only one net's trailing values can follow the joined matrix; a's win when it has any.
  joined.trailing = !pa.trailing.empty() ? pa.trailing : pb.trailing;
  if (mode == 2) {
    if (pa.s1 > 65535 - pb.s1) return nullptr;
    joined.s1 = static_cast<uint16_t>(pa.s1 + pb.s1);
    joined.hidden = pa.hidden;
    joined.hidden.insert(joined.hidden.end(), pb.hidden.begin(), pb.hidden.end());
    joined.hiddenScales = pa.hiddenScales;
    joined.hiddenScales.insert(joined.hiddenScales.end(), pb.hiddenScales.begin(),
                               pb.hiddenScales.end());
    // Each output row is widened to the joined hidden layer, so a's outputs ignore b's units and
    // the other way round. The offset of b's rows must equal the number of a's units placed before
    // them.
    appendOutputs(pa, joined.s1, 0, &joined);
    appendOutputs(pb, joined.s1, pa.s1, &joined);
    return netOf(joined);
  }
  // One hidden layer serves both output sets, so they must read the same number of units.
  if (pa.s1 != pb.s1) return nullptr;
  // The other net's output weights are applied unchanged to this hidden layer, which is meaningful
  // only if unit k does the same job in both. That is not checked here; cnnCCompatible returning 2
  // is the matching test.
  const CharParts& source = mode == 0 ? pa : pb;
  joined.s1 = source.s1;
  joined.hidden = source.hidden;
  joined.hiddenScales = source.hiddenScales;
  appendOutputs(pa, joined.s1, 0, &joined);
  appendOutputs(pb, joined.s1, 0, &joined);
  return netOf(joined);
}

}  // extern "C"
