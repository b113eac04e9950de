// The float form of the three-layer char net: expansion from int8, per-sample training with
// dropout, pair marks and class weights, and quantisation back into a char net.

#include <algorithm>
#include <cmath>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/nets/nets_internal.h"

using namespace wwe::dnn;

namespace {

constexpr float kWeightUnit = 65024.0f;  // 512 * 127: an int8 weight times its scale
constexpr float kActivationBound = 100.0f;
constexpr double kLogFloorProbability = 1e-15;
constexpr uint32_t kCallbackPeriod = 2000;
constexpr uint16_t kTableSize = 64;

// Accepts only a net whose weight count matches its sizes exactly; the products are formed in 64
// bits so that they cannot wrap into a match. An input size of 0 is refused because the last input
// slot, s0 - 1, holds the bias.
bool floatShape(const CnnF* net) {
  if (net == nullptr || net->sizes[0] == 0) return false;
  const uint64_t s0 = net->sizes[0];
  const uint64_t s1 = net->sizes[1];
  const uint64_t s2 = net->sizes[2];
  return net->weightCount == s1 * s0 + s2 * s1 && (net->weightCount == 0 || net->weights != nullptr);
}

struct RowSpan {
  size_t start;
  uint32_t width;
};

// Row r of the weights: hidden rows (s0 wide) first, then output rows (s1 wide).
RowSpan rowSpan(uint32_t r, uint32_t s0, uint32_t s1) {
  // With s0 = 3 and s1 = 2, row 1 starts at 3 and is 3 wide, while row 2, the first output row,
  // starts at 6 and is 2 wide.
  if (r < s1) return {size_t{r} * s0, s0};
  return {size_t{s1} * s0 + size_t{r - s1} * s1, s1};
}

float sigmoid(float a) {
  // At -100 the single-precision exponential overflows to infinity and the quotient is 0; at 100
  // the result rounds to 1. Exact 0 and 1 therefore occur, which is why the training loss floors
  // its probabilities.
  a = std::clamp(a, -kActivationBound, kActivationBound);
  return 1.0f / (std::exp(-a) + 1.0f);
}

float dot(const float* w, const float* x, uint32_t n) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < n; ++k) sum += w[k] * x[k];
  return sum;
}

// Frees the generator and the net instance whatever way training ends.
struct TrainingScope {
  RanState* generator = nullptr;
  CnnFNet* instance = nullptr;
  ~TrainingScope() {
    if (generator != nullptr) ranFree(generator);
    cnnFRelease(instance);
  }
};

}  // namespace

extern "C" {

// Builds a new float net, to be freed with cnnFFree. The source may hold more weights or scales
// than its sizes need; the copy has exactly the needed count, as floatShape demands. The sigmoid
// tables are not carried over, since the float form computes the function.
CnnF* cnnCToFloat(const CnnC* net) {
  if (net == nullptr || net->sizes[0] == 0) return nullptr;
  const uint32_t s0 = net->sizes[0];
  const uint32_t s1 = net->sizes[1];
  const uint32_t s2 = net->sizes[2];
  const uint64_t weights = uint64_t{s1} * s0 + uint64_t{s2} * s1;
  if (net->weightCount < weights || net->scaleCount < s1 + s2 ||
      (weights > 0 && (net->weights == nullptr || net->scales == nullptr))) {
    return nullptr;
  }
  auto* result = newStruct<CnnF>();
  std::copy(net->sizes, net->sizes + 3, result->sizes);
  result->tableSize = net->tableSize;
  result->weightCount = static_cast<uint32_t>(weights);
  result->weights = zeroArray<float>(std::max<uint64_t>(weights, 1));
  for (uint32_t r = 0; r < s1 + s2; ++r) {
    const auto [start, width] = rowSpan(r, s0, s1);
    // A scale counts 1/512 and a weight 1/127 of it, so scale 512 with weight 127 gives 1.0.
    const float unit = static_cast<float>(net->scales[r]) / kWeightUnit;
    for (uint32_t k = 0; k < width; ++k) result->weights[start + k] = unit * net->weights[start + k];
  }
  return result;
}

void cnnFFree(CnnF* net) {
  if (net == nullptr) return;
  memFree(net->weights);
  memFree(net);
}

// Makes a working instance over the net. The row pointers point straight into the net's weights,
// so a write through them changes the net itself, and the net must outlive the instance.
CnnFNet* cnnFInit(const CnnF* net) {
  if (!floatShape(net)) return nullptr;
  const uint32_t s0 = net->sizes[0];
  const uint32_t s1 = net->sizes[1];
  const uint32_t s2 = net->sizes[2];
  auto* instance = newStruct<CnnFNet>();
  instance->model = net;
  instance->hiddenRows = zeroArray<float*>(std::max(s1, 1u));
  instance->outputRows = zeroArray<float*>(std::max(s2, 1u));
  for (uint32_t j = 0; j < s1; ++j) instance->hiddenRows[j] = net->weights + size_t{j} * s0;
  for (uint32_t i = 0; i < s2; ++i) {
    instance->outputRows[i] = net->weights + size_t{s1} * s0 + size_t{i} * s1;
  }
  instance->x = zeroArray<float>(std::max(s0, s2));
  instance->h = zeroArray<float>(std::max(s1, 1u));
  return instance;
}

// Frees the row tables and the scratch vectors but not the weights they point at, which belong to
// the net.
void cnnFRelease(CnnFNet* net) {
  if (net == nullptr) return;
  memFree(net->hiddenRows);
  memFree(net->outputRows);
  memFree(net->x);
  memFree(net->h);
  memFree(net);
}

// Runs the net forward. The input has s0 - 1 values, and the last slot is set to 1 as the bias;
// the output layer has no bias of its own. The input is copied before any output is written, so
// both may share a buffer. x and h are overwritten, so calls on one instance must not overlap.
void cnnFThink(CnnFNet* net, const float* input, float* output) {
  const uint32_t s0 = net->model->sizes[0];
  const uint32_t s1 = net->model->sizes[1];
  const uint32_t s2 = net->model->sizes[2];
  std::copy(input, input + (s0 - 1), net->x);
  net->x[s0 - 1] = 1.0f;
  for (uint32_t j = 0; j < s1; ++j) net->h[j] = sigmoid(dot(net->hiddenRows[j], net->x, s0));
  for (uint32_t i = 0; i < s2; ++i) output[i] = sigmoid(dot(net->outputRows[i], net->h, s1));
}

// Sets one weight per class for its negative samples and returns how many samples had a label in
// range; the others are left out of the counts. The previous weight array is freed and replaced.
uint32_t classWeights(CnnTrainSet* set, const CnnF* net) {
  if (set == nullptr || net == nullptr) return 0;
  const uint32_t s2 = net->sizes[2];
  std::vector<uint64_t> counts(s2, 0);
  uint64_t total = 0;
  for (int32_t i = 0; i < set->sampleCount; ++i) {
    const int32_t label = set->labels[i];
    if (label < 0 || static_cast<uint32_t>(label) >= s2) continue;
    ++counts[label];
    ++total;
  }
  memFree(set->classWeights);
  set->classWeights = zeroArray<float>(std::max(s2, 1u));
  for (uint32_t k = 0; k < s2; ++k) {
    // A class holding every sample has no other class to balance against.
    const bool balanced = counts[k] > 0 && counts[k] < total;
    // Makes the total - count negatives of a class weigh (s2 - 1) times its count together. With
    // counts 50, 25 and 25 the weights are 2 x 50 / 50 = 2 and 2 x 25 / 75 = 0.67; equal classes
    // all get 1. The test above also keeps the divisor from being 0.
    set->classWeights[k] = balanced ? static_cast<float>(double(s2 - 1) * double(counts[k]) /
                                                         double(total - counts[k]))
                                    : 1.0f;
  }
  return static_cast<uint32_t>(total);
}

// Trains by gradient descent, updating the weights of the given net in place after each sample.
// Returns the number of completed epochs, or -1 when the net or the set is unusable.
int16_t cnnFTrain(CnnF* net, uint32_t epochs, CnnTrainSet* set, void* user, float rate,
                  float rateFactor, float keep, CnnFTrainCallback callback, const uint8_t* mask,
                  uint32_t pairHalf, int trainHidden, int noClassWeights) {
  if (!floatShape(net) || set == nullptr || set->sampleCount < 0 ||
      (set->sampleCount > 0 && (set->frames == nullptr || set->labels == nullptr))) {
    return -1;
  }
  const uint32_t s0 = net->sizes[0];
  const uint32_t s1 = net->sizes[1];
  const uint32_t s2 = net->sizes[2];
  TrainingScope scope;
  // A keep factor below 1e-5 (or not a number) keeps every hidden unit.
  const bool dropout = keep >= 1e-5f;
  if (dropout) scope.generator = ranNew(42);
  scope.instance = cnnFInit(net);
  CnnFNet* instance = scope.instance;

  CnnFTrainState state{};
  state.net = instance;
  state.active = 1;
  state.user = user;
  state.callback = callback;
  state.sampleCount = static_cast<uint32_t>(set->sampleCount);
  state.set = set;

  // Marks choose the outputs that take part. In pair mode they start clear and each sample sets
  // its own, so the mask is ignored; otherwise the mask, which must hold s2 entries, or all ones,
  // stays for the whole run.
  std::vector<uint8_t> marks(s2, pairHalf != 0 ? 0 : 1);
  if (pairHalf == 0 && mask != nullptr) std::copy(mask, mask + s2, marks.begin());
  const bool weighted = noClassWeights == 0;
  // This replaces any class weights already stored in the set.
  if (weighted) classWeights(set, net);
  std::vector<float> outputs(s2), deltas(s2), hiddenErrors(s1);
  float* x = instance->x;
  float* h = instance->h;

  while (state.epoch < epochs) {
    state.errorSum = 0.0f;
    state.sampleIndex = 0;
    for (uint32_t i = 0; i < state.sampleCount; ++i) {
      const int32_t* frame = set->frames[i];
      // Frames are Q12 integers, so 4096 becomes 1.0. They hold s0 - 1 values, the bias being
      // added here.
      for (uint32_t k = 0; k + 1 < s0; ++k) x[k] = static_cast<float>(frame[k]) / 4096.0f;
      x[s0 - 1] = 1.0f;
      const int32_t label = set->labels[i];
      const bool labelled = label >= 0 && static_cast<uint32_t>(label) < s2;
      uint32_t partner = s2;
      if (pairHalf != 0 && labelled) {
        // With pairHalf 29, label 3 is paired with 32 and label 32 with 3. Only these two outputs
        // are trained for the sample. Without a valid label nothing is marked in pair mode, so the
        // sample changes no weights; outside pair mode it counts as a negative for each marked
        // output.
        partner = static_cast<uint32_t>(label) < pairHalf ? label + pairHalf : label - pairHalf;
        marks[label] = 1;
        if (partner < s2) marks[partner] = 1;
      }

      for (uint32_t j = 0; j < s1; ++j) {
        bool computed = !dropout;
        if (!computed) {
          const uint32_t r = ranNext(scope.generator);
          // The drawn value runs from 1/1024 to 1 and must be below keep. At 0.5, 511 of the 1024
          // values pass; at 1.0 the single value 1 still drops the unit.
          computed = keep > static_cast<float>(1024 - (r % 1024)) / 1024.0f;
        }
        // A dropped unit outputs 0.5, the sigmoid of 0, rather than 0, and takes part in the
        // updates below with that value.
        h[j] = computed ? sigmoid(dot(instance->hiddenRows[j], x, s0)) : 0.5f;
      }
      for (uint32_t o = 0; o < s2; ++o) {
        outputs[o] = marks[o] != 0 ? sigmoid(dot(instance->outputRows[o], h, s1)) : 0.5f;
        if (marks[o] == 0) continue;
        if (labelled && o == static_cast<uint32_t>(label)) {
          state.errorSum -= std::log(std::max<double>(outputs[o], kLogFloorProbability));
          // Output minus target is the gradient of the cross-entropy with respect to the
          // activation, so no output x (1 - output) factor appears here.
          deltas[o] = outputs[o] - 1.0f;
        } else {
          state.errorSum -= std::log(std::max<double>(1.0 - outputs[o], kLogFloorProbability));
          // Negatives weigh by their class's share, so every class sees balanced evidence.
          deltas[o] = weighted ? outputs[o] * set->classWeights[o] : outputs[o];
        }
      }

      std::fill(hiddenErrors.begin(), hiddenErrors.end(), 0.0f);
      for (uint32_t o = 0; o < s2; ++o) {
        // An unmarked output's delta is left from an earlier sample, so it must be skipped here as
        // well.
        if (marks[o] == 0) continue;
        float* row = instance->outputRows[o];
        if (trainHidden != 0) {
          // The error is gathered before the next loop changes this row, so the hidden layer sees
          // the weights that produced the output.
          for (uint32_t k = 0; k < s1; ++k) hiddenErrors[k] += deltas[o] * row[k];
        }
        for (uint32_t k = 0; k < s1; ++k) row[k] -= rate * deltas[o] * h[k];
      }
      if (trainHidden != 0) {
        for (uint32_t j = 0; j < s1; ++j) {
          const float g = h[j] * (1.0f - h[j]) * hiddenErrors[j];
          float* row = instance->hiddenRows[j];
          for (uint32_t k = 0; k + 1 < s0; ++k) row[k] -= rate * g * x[k];
          // The bias input is 1, so its update is the same formula without x.
          row[s0 - 1] -= rate * g;
        }
      }

      // Reports after the update of samples 0, 2000, 4000 and so on; the return value is not used
      // here.
      if (callback != nullptr && state.sampleIndex % kCallbackPeriod == 0) {
        callback(&state, 0, state.sampleIndex);
      }
      // Clears the pair again so that the next sample starts with no marks.
      if (pairHalf != 0 && labelled) {
        marks[label] = 0;
        if (partner < s2) marks[partner] = 0;
      }
      ++state.sampleIndex;
    }
    if (callback != nullptr) callback(&state, 1, 0);
    rate *= rateFactor;
    // Only this call, made after the rate has been scaled, can end training. The break skips the
    // increment, so a stop in the third epoch returns 2.
    if (callback != nullptr && callback(&state, 2, 0) == 0) break;
    ++state.epoch;
  }
  return static_cast<int16_t>(state.epoch);
}

// The way back from cnnCToFloat: each row gets its own scale, so a row of small weights keeps its
// precision beside a row of large ones. The two lookup tables are computed afresh.
CnnC* cnnFToCnnC(const CnnF* net) {
  if (!floatShape(net)) return nullptr;
  const uint32_t s0 = net->sizes[0];
  const uint32_t s1 = net->sizes[1];
  const uint32_t s2 = net->sizes[2];
  auto* result = newStruct<CnnC>();
  std::copy(net->sizes, net->sizes + 3, result->sizes);
  result->tableSize = kTableSize;
  result->sigmoid = zeroArray<int16_t>(kTableSize);
  result->logSigmoid = zeroArray<int16_t>(kTableSize);
  // The exponents are formed in single precision, as the device's tables were.
  const float a = 0.13793103f;  // nearest to 4/29
  const float b = 0.08695652f;  // nearest to 2/23
  for (int i = 0; i < kTableSize; ++i) {
    // Entry 32 is the centre, where the sigmoid is 0.5 and the stored value is 14847.
    const float l = static_cast<float>(i - 32);
    const double s = 1.0 / (1.0 + std::exp(static_cast<double>(-a * l)));
    result->sigmoid[i] = static_cast<int16_t>(std::min(0.5 + s * 4096.0 / 565.0 * 4096.0, 32767.0));
    const double g = std::floor(0.5 + std::log(1.0 / (1.0 + std::exp(static_cast<double>(-b * l)))) *
                                          1024.0 / 356.0 * 1024.0);
    result->logSigmoid[i] = static_cast<int16_t>(std::clamp(g, double{kLogFloor}, 32767.0));
  }
  result->scaleCount = static_cast<uint16_t>(s1 + s2);
  result->scales = zeroArray<uint16_t>(std::max(s1 + s2, 1u));
  result->weightCount = net->weightCount;
  result->weights = zeroArray<int8_t>(std::max(net->weightCount, 1u));
  for (uint32_t r = 0; r < s1 + s2; ++r) {
    const auto [start, width] = rowSpan(r, s0, s1);
    const float* row = net->weights + start;
    double largest = 0.0;
    for (uint32_t k = 0; k < width; ++k) {
      // Rounding up keeps the scale at or above the largest weight, so no quotient passes 127
      // until the cap below applies. A largest weight of 0.3 gives 153.6, hence scale 154 and
      // weight 127, which expands back to about 0.3008. A NaN never wins this comparison and is
      // stored as 0 below.
      largest = std::max(largest, std::ceil(std::fabs(static_cast<double>(row[k])) * 512.0));
    }
    // The cap is reached at weights near 128; anything larger is limited to 127 steps of that
    // scale.
    const auto scale = static_cast<uint16_t>(std::min(largest, 65535.0));
    result->scales[r] = scale;
    // A scale of 0 would make the division below fail; the row's weights simply stay at zero.
    if (scale == 0) continue;
    const double unit = scale / 512.0;
    for (uint32_t k = 0; k < width; ++k) {
      const double q = std::floor(static_cast<double>(row[k]) * 127.0 / unit + 0.5);
      result->weights[start + k] = std::isnan(q) ? 0 : static_cast<int8_t>(std::clamp(q, -127.0, 127.0));
    }
  }
  return result;
}

}  // extern "C"
