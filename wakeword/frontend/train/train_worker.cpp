// What one worker of the trainer computes: taking samples, assembling their inputs (context
// window, separators, time and frequency masks), the forward pass with dropout and batch
// normalisation, output error terms, back-propagation, the updates and the weight merges, and
// the evaluation pass. The protocol with the driver is in trainer.cpp.

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/train/train_internal.h"

namespace wwe::train {

// False means the mutex is not held. The passes then record TRAIN_ERR_THREADS and return without
// touching the shared fields.
bool lockRun(Run& run) { return cncrMutexLock(run.mutex) == 0; }
// The marks and the cursor must be reset together: take() starts at takeFrom and skips entries
// whose mark is not negative, so a stale cursor would hide the entries before it and stale marks
// would make the pass find nothing.
void clearTakeMarks(Run& run) {
  std::fill(run.takeMarks.begin(), run.takeMarks.end(), -1);
  run.takeFrom = 0;
}
void unlockRun(Run& run) { cncrMutexUnlock(run.mutex); }

namespace {

using dnn::activation;
using dnn::biasFlag;

// Keeps the divisor in batch normalisation above zero: a unit whose batch has no variance is
// divided by sqrt(1e-8) = 1e-4 instead of 0.
constexpr float kBnEpsilon = 1e-8f;
// Bounds a logarithm at about -34.5, so an output of exactly 0 or 1 adds a large but finite term
// to the error sum.
constexpr float kLogFloor = 1e-15f;

// The values must equal what activation() returns for a layer's kind. Dropout also tests the low
// two bits of the raw kind, which are zero for kSigmoid.
enum Kind : uint32_t { kSigmoid = 0, kRelu = 2, kLinear = 3, kSoftmax = 4, kReluClipped = 7 };

// Chosen once per process (the probe behind them locks the kit's static mutex).
struct Kernels {
  DotF32Fn dot = nullptr;
  MomentumUpdateFn momentumUpdate = nullptr;
};
// call_once lets several workers arrive together: one fills the table and the others wait until it
// is complete, so no caller sees a null pointer.
const Kernels& kernels() {
  static Kernels chosen;
  static std::once_flag once;
  std::call_once(once, [] {
    chosen.dot = dotF32Select(1);
    chosen.momentumUpdate = momentumUpdateSelect(1);
  });
  return chosen;
}

// Linux limits a thread name to 16 bytes including the terminator, and snprintf cuts a longer one
// to fit. A format with two fields simply ignores c.
void nameThread(const char* format, int a, int b, int c = 0) {
  char name[16];
  std::snprintf(name, sizeof name, format, a, b, c);
  prctl(PR_SET_NAME, name, 0, 0, 0);
}

float logFloored(float v) { return std::log(std::max(v, kLogFloor)); }

// One mini-batch's sample, as taken under the lock.
struct Taken {
  // The frame to centre on, after a separator has been replaced; it may therefore differ from the
  // index entry that was taken.
  uint32_t frame;
  uint32_t draws[4];  // mask values (training passes with a context)
};

// The worker-local buffers of one body run.
class Pass {
 public:
  explicit Pass(Worker* w) : w_(w), run_(*w->run), net_(*run_.net) {}
  ~Pass() { fcontextFree(context_); }

  int start();
  void train();
  void evaluate();

 private:
  // Weight rows that feed layer l. Its size counts the bias unit, which has no incoming weights,
  // so 33 units with a bias give 32 rows.
  uint32_t rows(uint32_t l) const { return net_.sizes[l] - biasFlag(net_.kinds[l]); }
  bool hidden(uint32_t l) const { return l > 0 && l + 1 < run_.layers; }
  bool locking() const { return run_.threaded; }
  void drawRandom(uint32_t* out, size_t count);

  int take(SampleIndex& samples, bool training, std::vector<Taken>& taken);
  bool assemble(const SampleIndex& samples, const Taken& t, uint32_t column, bool training);
  bool contextFeatures(const TrainData& set, const Taken& t, bool training);

  void forward(bool training, uint32_t n);
  void outputTerms(uint32_t n, bool training);
  void backward(uint32_t n);
  void update(uint32_t l, uint32_t n);
  void publish();
  void finishMoving();
  bool reportSingle(uint32_t done, uint32_t total, bool eval);
  int globalGatherStep();

  Worker* w_;
  Run& run_;
  const DnnFC& net_;
  uint32_t B_ = 1;
  std::vector<uint32_t> offsets_;    // first weight of block l -> l + 1
  std::vector<uint32_t> bnOffsets_;  // first BN slot of layer l
  // One row per unit and one column per sample: unit i of sample s is at [i * B_ + s]. A short
  // batch fills columns 0 to n - 1 and keeps the stride B_. pre_ holds a hidden layer's sums from
  // before normalisation, which backward() needs.
  std::vector<std::vector<float>> act_, delta_, pre_;
  std::vector<uint32_t> labels_;
  std::vector<float> targets_;
  std::vector<float> m1_, m2_;
  float p1_ = 0.9f, p2_ = 0.999f;
  std::vector<float> mean_, variance_, shift_, scale_, batchMean_, batchVariance_;
  std::vector<float> classWeights_;
  // Nonzero for the outputs that take part in a training mini-batch. Unmarked ones get output 0
  // and error 0; evaluation ignores the marks.
  std::vector<uint8_t> marks_;
  bool useMarks_ = false;
  FcontextOb* context_ = nullptr;
  uint32_t inputDim_ = 0;
  bool subframesFirst_ = false;  // the first block keeps only the window frames in subframes_
  uint64_t subframes_ = 0;
  std::vector<float> frame_;  // one frame through the DCT
  std::vector<int16_t> frameS16_;
  // A snapshot of the shared weights in folded form, without velocities, so forward() needs no
  // normalisation step when evaluating.
  std::vector<float> evalWeights_;
  std::vector<float> xT_, gradient_;  // update scratch
  // E_ is the error sum of a training pass; Q_ and C_ are the squared error sum and the number of
  // correct samples of an evaluation pass.
  double E_ = 0, Q_ = 0, C_ = 0;
  uint32_t sinceShare_ = 0;  // mini-batches since the last publish
  bool haveFullBatchStats_ = false;
};

// ----------------------------------------------------------------------------------------
// Start

int Pass::start() {
  // The context, when there is one, is made for the training set's number format, and its frame
  // size must match the set's. Input sizes and layer kinds are checked before the buffers are
  // sized, and an error here ends the worker before it announces itself.
  const TrainData& set = *run_.trainSamples.set;
  const bool hasFloat = set.frames != nullptr;
  if (run_.context != nullptr) {
    context_ = fcontextCreate(run_.context, hasFloat ? 1 : 0, nullptr);
    if (context_ == nullptr || static_cast<uint32_t>(fcontextFrameDim(context_)) != set.featureDim)
      return TRAIN_ERR_INPUT_SIZE;
    inputDim_ = static_cast<uint32_t>(fcontextOutputDim(context_));
    int64_t mask = 0;
    // Only a subframes block in first place allows contextFeatures() to skip window frames,
    // because a block further on would see output that already depends on them.
    subframesFirst_ = fcontextNumBlocks(context_) > 0 &&
                      fcontextGetBlock(context_, 0, &mask, nullptr, nullptr) == FCONTEXT_SUBFRAMES;
    subframes_ = static_cast<uint64_t>(mask);
    frame_.resize(set.featureDim);
    frameS16_.resize(set.featureDim);
  } else {
    inputDim_ = set.featureDim;
  }
  if (run_.cvSamples.set != nullptr && run_.cvSamples.set->featureDim != set.featureDim)
    return TRAIN_ERR_INPUT_SIZE;
  // The network's input size includes its bias unit: 440 features with a bias need a first layer
  // of 441.
  if (inputDim_ + biasFlag(net_.kinds[0]) != net_.sizes[0]) return TRAIN_ERR_INPUT_SIZE;

  const bool crossEntropy = (run_.flags & TRAIN_CROSS_ENTROPY) != 0;
  const bool squared = (run_.flags & TRAIN_KL) != 0;
  for (uint32_t l = 1; l < run_.layers; ++l) {
    uint32_t k = activation(net_.kinds[l]);
    bool plain = k == kSigmoid || k == kRelu || k == kLinear || k == kReluClipped;
    // Softmax is accepted only on the output layer and only with cross entropy, since
    // outputTerms() pairs it with that error alone. Asking for both error flags at once is refused
    // whatever the layers are.
    bool ok = crossEntropy && squared ? false
              : crossEntropy          ? plain || (k == kSoftmax && l + 1 == run_.layers)
                                      : plain;
    if (!ok) return TRAIN_ERR_LAYER_KIND;
  }
  // Makes the kernel choice here, ahead of the first mini-batch.
  kernels();

  B_ = run_.miniBatch;
  offsets_.assign(run_.layers, 0);
  bnOffsets_.assign(run_.layers, 0);
  for (uint32_t l = 1; l < run_.layers; ++l) {
    // Blocks lie one after another, each with a row per fed unit and a column per lower unit, bias
    // included. With sizes 41, 33 and 10 and a bias on the first two, block 0 holds 32 * 41 = 1312
    // weights, so block 1 starts at 1312.
    offsets_[l] = offsets_[l - 1] + rows(l) * net_.sizes[l - 1];
    bnOffsets_[l] = bnOffsets_[l - 1] + net_.sizes[l - 1];
  }
  act_.resize(run_.layers);
  delta_.resize(run_.layers);
  pre_.resize(run_.layers);
  for (uint32_t l = 0; l < run_.layers; ++l) {
    act_[l].assign(size_t{net_.sizes[l]} * B_, 0.0f);
    if (l > 0) delta_[l].assign(size_t{net_.sizes[l]} * B_, 0.0f);
    if (hidden(l) && run_.batchNorm) pre_[l].assign(size_t{net_.sizes[l]} * B_, 0.0f);
  }
  labels_.assign(B_, 0);
  targets_.assign(size_t{run_.outputs} * B_, 0.0f);
  if (run_.adaptive) {
    m1_.assign(run_.weightCount, 0.0f);
    m2_.assign(run_.weightCount, 0.0f);
  }
  for (auto* v : {&mean_, &variance_, &shift_, &scale_, &batchMean_, &batchVariance_})
    v->assign(run_.bnCount, 0.0f);
  classWeights_ = run_.classWeights;
  // Keeps the weights that were given and fills the remaining classes with 1, so outputTerms() can
  // index by any output.
  classWeights_.resize(run_.outputs, 1.0f);
  useMarks_ = !run_.seenOutputs.empty() || (run_.flags & TRAIN_PAIR_MARKS) != 0;
  if (useMarks_) marks_.assign(run_.outputs, 0);
  // Sized like the shared buffer, so with momentum the velocities follow the weights at offset
  // weightCount.
  w_->local.assign(run_.weights.size(), 0.0f);
  w_->current = w_->local.data();
  return 0;
}

// ----------------------------------------------------------------------------------------
// Taking samples and assembling inputs

void Pass::drawRandom(uint32_t* out, size_t count) {
  // The generator is shared by the workers, so a whole block of draws is made under one lock
  // instead of locking for each number. The caller must not hold the lock already.
  if (count == 0) return;
  if (locking()) lockRun(run_);
  for (size_t i = 0; i < count; ++i) out[i] = ranNext(run_.random);
  if (locking()) unlockRun(run_);
}

// Marks up to B untaken index entries as this worker's; -1 when the mutex failed.
int Pass::take(SampleIndex& samples, bool training, std::vector<Taken>& taken) {
  // The search and the marking happen under one lock, so two workers cannot take the same entry.
  // Skipped separators do not end the loop, so a result of 0 means the index is exhausted and the
  // pass is over.
  taken.clear();
  const TrainData& set = *samples.set;
  const uint32_t length = training ? run_.trainLength : samples.length();
  const bool replaceSeparators = context_ != nullptr && set.labels != nullptr;
  if (locking() && !lockRun(run_)) return -1;
  uint32_t i = run_.takeFrom;
  for (; i < length && taken.size() < B_; ++i) {
    if (run_.takeMarks[i] >= 0) continue;
    run_.takeMarks[i] = w_->threadIndex;
    uint32_t frame = samples.index[i];
    if (set.labels != nullptr && set.labels[frame] == kSeparator) {
      if (!replaceSeparators) continue;  // a separator is no sample without a context
      // The next frame of speech after it, wrapping once around the set.
      uint32_t next = frame;
      bool found = false;
      // Looks at each other frame once at most. In a set of 5 with the separator at frame 4, step
      // 1 gives (4 + 1) % 5 = 0; if that is speech it becomes the sample. A set holding nothing
      // but separators yields none.
      for (uint32_t step = 1; step <= set.count && !found; ++step) {
        next = (frame + step) % set.count;
        found = set.labels[next] != kSeparator;
      }
      if (!found) continue;
      frame = next;
    }
    Taken t{frame, {0, 0, 0, 0}};
    // Drawn here because the lock on the shared generator is already held. Four numbers are used
    // per sample even when no mask is on, so the sequence does not depend on the mask options.
    if (training && context_ != nullptr)
      for (auto& d : t.draws) d = ranNext(run_.random);
    taken.push_back(t);
  }
  // Every entry before i now carries a mark, so the next call can start here without scanning them
  // again.
  run_.takeFrom = i;
  if (locking()) {
    // The broadcast wakes threads that wait on the shared condition, since the cursor and marks
    // have changed.
    if (cncrCondBroadcast(run_.cond) != 0 || cncrMutexUnlock(run_.mutex) != 0) return -1;
  }
  return static_cast<int>(taken.size());
}

// The context window around t.frame, masked in training passes, through the block pipeline.
bool Pass::contextFeatures(const TrainData& set, const Taken& t, bool training) {
  const uint32_t D = set.featureDim;
  const int left = fcontextLeftFrames(context_);
  const int W = fcontextWindowFrames(context_);
  const bool isFloat = fcontextIsFloat(context_) != 0;
  void* work = fcontextGetOutput(context_);
  auto isBoundary = [&](int64_t f) {
    return f < 0 || f >= set.count || (set.labels != nullptr && set.labels[f] == kSeparator);
  };
  // Masks: widths below the window and the frame because the fractions are below 1.
  uint32_t wt = 0, d = 0, wf = 0, c = 0;
  bool timeOn = false, freqOn = false;
  // D > 1 keeps span from being zero in the divisions below.
  if (training && D > 1) {
    const float span = static_cast<float>(D - 1);
    if (run_.timeMask > 0) {
      // The first draw picks the width and the second the start. With W = 30, D = 41, timeMask =
      // 0.25 and a draw of 20, the width is floor(30 * 20 / 40 * 0.25) = 3; the start is then the
      // second draw modulo 27, at most 26, so the band ends inside the window.
      wt = static_cast<uint32_t>(std::floor(W * ((t.draws[0] % D) / span) * run_.timeMask));
      d = t.draws[1] % (W - wt);
      timeOn = true;
    }
    if (run_.freqMask > 0) {
      // The same scheme across the D cosine coefficients of a frame; one band is drawn per sample
      // and shared by its whole window.
      wf = static_cast<uint32_t>(std::floor(D * ((t.draws[2] % D) / span) * run_.freqMask));
      c = t.draws[3] % (D - wf);
      freqOn = true;
    }
  }
  // Utterance bounds within the window.
  int first = left, last = left;
  while (first > 0 && !isBoundary(int64_t{t.frame} - (left - first + 1))) --first;
  while (last + 1 < W && !isBoundary(int64_t{t.frame} + (last + 1 - left))) ++last;
  // Positions beyond the utterance bounds are written as zeros, so speech from a neighbouring
  // utterance does not leak in. With left = 3, frame 10 and a separator at 8, first stops at 2:
  // position 2 is frame 9, and positions 0 and 1 are zero.
  for (int p = 0; p < W; ++p) {
    // A frame the subframes block drops costs no copy and no mask transform.
    if (subframesFirst_ && (p >= 64 || ((subframes_ >> p) & 1u) == 0)) continue;
    const bool zero = p < first || p > last || (timeOn && p >= static_cast<int>(d) &&
                                                p < static_cast<int>(d + wt));
    // May wrap around for a position before the start of the set, but such a position lies outside
    // first..last and is zeroed without f being read.
    const uint32_t f = static_cast<uint32_t>(int64_t{t.frame} + p - left);
    if (isFloat) {
      float* out = static_cast<float*>(work) + size_t{D} * p;
      if (zero) {
        std::fill(out, out + D, 0.0f);
      } else if (!freqOn || wf == 0) {
        std::memcpy(out, set.frames[f], D * sizeof(float));  // the transforms' round trip
      } else {
        removeCosineBand(set.frames[f], out, D, c, wf);
      }
    } else {
      int16_t* out = static_cast<int16_t*>(work) + size_t{D} * p;
      if (zero) {
        std::fill(out, out + D, int16_t{0});
      } else if (!timeOn && !freqOn) {
        // Copied untouched only when both masks are off. Once either is on, the frame takes the
        // integer round trip below even if the band is empty, and its truncation can change values
        // slightly.
        std::memcpy(out, set.framesS16[f], D * sizeof(int16_t));
      } else {
        dct3Q12(set.framesS16[f], frameS16_.data(), D);
        if (freqOn) std::fill(frameS16_.begin() + c, frameS16_.begin() + c + wf, int16_t{0});
        dct2Q12(frameS16_.data(), out, D);
      }
    }
  }
  // The blocks run on the filled window and leave the features in the buffer that
  // fcontextGetOutput() hands out, where assemble() reads them.
  return fcontextApplyBlocks(context_) == 0;
}

// Column `column` of the input matrix, the label and the target of one sample.
bool Pass::assemble(const SampleIndex& samples, const Taken& t, uint32_t column, bool training) {
  const TrainData& set = *samples.set;
  // On false the caller does not advance its column, so whatever was written there is replaced by
  // the next sample.
  if (t.frame >= set.count) return false;
  const float* f = nullptr;
  const int16_t* s = nullptr;
  if (context_ != nullptr) {
    if (!contextFeatures(set, t, training)) return false;
    if (fcontextIsFloat(context_)) {
      f = static_cast<const float*>(fcontextGetOutput(context_));
    } else {
      s = static_cast<const int16_t*>(fcontextGetOutput(context_));
    }
  } else if (set.frames != nullptr) {
    f = set.frames[t.frame];
  } else {
    s = set.framesS16[t.frame];
  }
  // The input is stored by unit, so one sample's features go into one column with stride B_.
  // Integer features are divided by 4096: 2048 becomes 0.5.
  std::vector<float>& x = act_[0];
  for (uint32_t i = 0; i < inputDim_; ++i)
    x[size_t{i} * B_ + column] = f != nullptr ? f[i] : static_cast<float>(s[i]) / 4096.0f;
  if (biasFlag(net_.kinds[0])) x[size_t{inputDim_} * B_ + column] = 1.0f;
  // Without labels each sample carries the separator value as its label; the error terms then rely
  // on the targets of linear training.
  labels_[column] = set.labels != nullptr ? set.labels[t.frame] : kSeparator;
  if (run_.linear) {
    for (uint32_t j = 0; j < run_.outputs; ++j) {
      // Integer targets are divided by 1024, so 512 stands for 0.5.
      float v = set.targets != nullptr && set.hasFloatTargets ? set.targets[t.frame][j]
                                                              : set.targetsS16[t.frame][j] / 1024.0f;
      targets_[size_t{j} * B_ + column] = v;
    }
  }
  return true;
}

// ----------------------------------------------------------------------------------------
// Forward pass and error terms

void Pass::forward(bool training, uint32_t n) {
  // Training uses the worker's own unfolded weights and normalises hidden sums itself; evaluation
  // uses the folded snapshot and skips that step.
  const std::vector<float>& weights = training ? w_->local : evalWeights_;
  for (uint32_t l = 0; l + 1 < run_.layers; ++l) {
    std::vector<float>& X = act_[l];
    const uint32_t C = net_.sizes[l];
    if (training && run_.dropout > 0) {
      // A unit is dropped when its draw is below the threshold; a dropout of 0.25 gives 268435456.
      // C includes the bias unit, so the bias input can be dropped too.
      const uint32_t threshold = static_cast<uint32_t>(run_.dropout * 1073741824.0);
      // A dropped hidden sigmoid gets 0.5, its output for a sum of zero; inputs and the other
      // hidden kinds get 0. The value replaces the activation itself, so update() and backward()
      // later see it as well.
      const float dropped = l == 0 ? 0.0f : (net_.kinds[l] & 3u) == 0 ? 0.5f : 0.0f;
      std::vector<uint32_t> draws(size_t{n} * C);
      drawRandom(draws.data(), draws.size());
      for (uint32_t s = 0; s < n; ++s)
        for (uint32_t i = 0; i < C; ++i)
          if (draws[size_t{s} * C + i] < threshold) X[size_t{i} * B_ + s] = dropped;
    }
    const uint32_t up = l + 1;
    const uint32_t R = rows(up);
    const float* w = weights.data() + offsets_[l];
    std::vector<float>& Y = act_[up];
    const bool top = up + 1 == run_.layers;
    // With one sample a row is a single dot product, and rows of unmarked outputs are skipped. The
    // batched branch computes them all and leaves it to outputTerms() to zero the unmarked ones.
    if (B_ == 1) {
      for (uint32_t j = 0; j < R; ++j)
        Y[j] = top && useMarks_ && training && !marks_[j] ? 0.0f
                                                          : kernels().dot(X.data(), w + size_t{j} * C, C);
    } else {
      for (uint32_t j = 0; j < R; ++j) {
        float* y = Y.data() + size_t{j} * B_;
        std::fill(y, y + n, 0.0f);
        for (uint32_t i = 0; i < C; ++i) {
          const float wv = w[size_t{j} * C + i];
          // Skipping a zero weight saves a pass over the samples and leaves the sums as they were.
          if (wv == 0.0f) continue;
          const float* x = X.data() + size_t{i} * B_;
          for (uint32_t s = 0; s < n; ++s) y[s] += wv * x[s];
        }
      }
    }
    if (top) break;
    if (training && run_.batchNorm) {
      const uint32_t base = bnOffsets_[up];
      // Each hidden unit is normalised over the mini-batch, then scaled and shifted by its learned
      // pair. With B_ = 1 the sum equals its own mean, so the unit's value before activation is
      // just its shift.
      for (uint32_t u = 0; u < R; ++u) {
        float* y = Y.data() + size_t{u} * B_;
        float sum = 0;
        for (uint32_t s = 0; s < n; ++s) sum += y[s];
        const float m = sum / static_cast<float>(B_);
        float var = 0;
        for (uint32_t s = 0; s < n; ++s) var += (y[s] - m) * (y[s] - m);
        var /= static_cast<float>(B_);
        batchMean_[base + u] = m;
        batchVariance_[base + u] = var;
        const float r = std::sqrt(var + kBnEpsilon);
        // The raw sums must be saved before the next line overwrites them; backward() recomputes
        // the normalised values from this copy.
        std::copy(y, y + n, pre_[up].data() + size_t{u} * B_);
        for (uint32_t s = 0; s < n; ++s) y[s] = shift_[base + u] + (y[s] - m) / r * scale_[base + u];
      }
    }
    const uint32_t kind = activation(net_.kinds[up]);
    for (uint32_t u = 0; u < R; ++u) {
      float* y = Y.data() + size_t{u} * B_;
      for (uint32_t s = 0; s < n; ++s) {
        float v = y[s];
        switch (kind) {
          case kSigmoid: v = 1.0f / (1.0f + std::exp(-std::clamp(v, -100.0f, 100.0f))); break;
          case kRelu: v = std::max(v, 0.0f); break;
          case kReluClipped: v = std::min(std::max(v, 0.0f), 1.0f); break;
          default: break;
        }
        y[s] = v;
      }
    }
    if (biasFlag(net_.kinds[up]))
      std::fill(Y.begin() + size_t{R} * B_, Y.begin() + size_t{R} * B_ + n, 1.0f);
  }
}

// Output activations, the error sum and the output deltas of a training mini-batch.
void Pass::outputTerms(uint32_t n, bool training) {
  const uint32_t top = run_.layers - 1;
  const uint32_t O = run_.outputs;
  const uint32_t kind = activation(net_.kinds[top]);
  const bool crossEntropy = (run_.flags & TRAIN_CROSS_ENTROPY) != 0;
  const bool hasLabels = run_.trainSamples.set->labels != nullptr;
  std::vector<float>& Y = act_[top];
  std::vector<float>& dY = delta_[top];
  auto marked = [&](uint32_t j) { return !training || !useMarks_ || marks_[j] != 0; };
  for (uint32_t s = 0; s < n; ++s) {
    auto y = [&](uint32_t j) -> float& { return Y[size_t{j} * B_ + s]; };
    // Activations.
    if (kind == kSoftmax) {
      // Subtracting the largest value makes the biggest exponent 0, so exp() cannot overflow on
      // large sums. Outputs of 1000 and 999 become 1 and 0.368, which normalise to 0.731 and
      // 0.269.
      float top_ = -INFINITY;
      for (uint32_t j = 0; j < O; ++j)
        if (marked(j)) top_ = std::max(top_, y(j));
      float sum = 0;
      for (uint32_t j = 0; j < O; ++j)
        if (marked(j)) sum += (y(j) = std::exp(y(j) - top_));
      for (uint32_t j = 0; j < O; ++j) y(j) = marked(j) ? y(j) / sum : 0.0f;
    } else {
      for (uint32_t j = 0; j < O; ++j) {
        float& v = y(j);
        if (!marked(j)) { v = 0; continue; }
        switch (kind) {
          case kSigmoid: v = 1.0f / (1.0f + std::exp(-std::clamp(v, -100.0f, 100.0f))); break;
          case kRelu: v = std::max(v, 0.0f); break;
          case kReluClipped: v = std::min(std::max(v, 0.0f), 1.0f); break;
          default: break;
        }
      }
    }
    // Evaluation needs the activations only; evaluate() forms its own error and count from them.
    if (!training) continue;
    const uint32_t label = labels_[s];
    for (uint32_t j = 0; j < O; ++j) {
      float& d = dY[size_t{j} * B_ + s];
      if (!marked(j)) { d = 0; continue; }
      const float a = y(j);
      const bool isLabel = label == j;
      const float t = run_.linear ? targets_[size_t{j} * B_ + s] : (isLabel ? 1.0f : 0.0f);
      // Class weights scale the outputs that are not the sample's label. In the branch for
      // labelled cross entropy, an activation of 0.5 with weight 0.2 gives an error of 0.1 instead
      // of 0.5; the label's own output keeps weight 1.
      const float wj = hasLabels && !isLabel ? classWeights_[j] : 1.0f;
      if (kind == kSoftmax) {
        // The error adds a term for each marked output: -log(a) for the label and -log(1 - a) for
        // the others. A label that matches no output pushes each marked output towards 0.
        E_ -= isLabel ? logFloored(a) : logFloored(1.0f - a);
        d = isLabel ? a - 1.0f : a;
      } else if (crossEntropy && !run_.linear) {
        // Sigmoid rows; relu, linear and relu-clipped outputs take them too.
        E_ -= isLabel ? logFloored(a) : logFloored(1.0f - a);
        d = isLabel ? a - 1.0f : wj * a;
      } else if (crossEntropy) {
        const float q = wj * a;
        E_ -= t * logFloored(q);
        d = q - t;
      } else if (kind == kSigmoid) {
        const float q = wj * a;
        E_ += (a - t) * (a - t);
        d = (a - t) * q * (1.0f - q);
      } else {
        E_ += (a - t) * (a - t);
        d = a - t;
      }
    }
  }
}

// ----------------------------------------------------------------------------------------
// Backward pass and updates

void Pass::backward(uint32_t n) {
  // Errors need not travel below the lowest learned block, so the loop stops there; with nothing
  // learned the weights stay as they are.
  uint32_t lowest = run_.layers;  // lowest learned block
  for (uint32_t l = 0; l + 1 < run_.layers; ++l)
    if (run_.learned[l]) { lowest = l; break; }
  if (lowest == run_.layers) return;
  // Runs from the top block down to lowest inclusive: with 4 layers and lowest = 1 it visits 2,
  // then 1. Within a step the errors of layer l are formed before block l is updated, so they use
  // the same weights as the forward pass.
  for (uint32_t l = run_.layers - 1; l-- > lowest;) {
    const uint32_t up = l + 1;
    if (l > lowest) {
      const uint32_t C = net_.sizes[l];
      const uint32_t R = rows(up);
      const uint32_t units = rows(l);
      const float* w = w_->local.data() + offsets_[l];
      std::vector<float>& dl = delta_[l];
      const std::vector<float>& du = delta_[up];
      for (uint32_t i = 0; i < units; ++i) {
        float* d = dl.data() + size_t{i} * B_;
        std::fill(d, d + n, 0.0f);
        for (uint32_t j = 0; j < R; ++j) {
          const float wv = w[size_t{j} * C + i];
          const float* dj = du.data() + size_t{j} * B_;
          for (uint32_t s = 0; s < n; ++s) d[s] += wv * dj[s];
        }
        const float* a = act_[l].data() + size_t{i} * B_;
        switch (activation(net_.kinds[l])) {
          case kRelu:
            // A unit whose output is 0 passes no error down. That includes relu units dropped in
            // forward(), since dropout wrote the 0 into act_.
            for (uint32_t s = 0; s < n; ++s) if (a[s] <= 0) d[s] = 0;
            break;
          case kReluClipped:
            for (uint32_t s = 0; s < n; ++s) if (a[s] <= 0 || a[s] >= 1) d[s] = 0;
            break;
          case kSigmoid:
            for (uint32_t s = 0; s < n; ++s) d[s] *= a[s] * (1.0f - a[s]);
            break;
          default: break;
        }
        if (run_.batchNorm) {
          const uint32_t slot = bnOffsets_[l] + i;
          // From here the error is carried back through the normalisation. Each sample influences
          // the batch mean and variance, so its error also depends on the others, through the sums
          // S1 and S2.
          const float r = std::sqrt(batchVariance_[slot] + kBnEpsilon);
          const float m = batchMean_[slot];
          const float* x = pre_[l].data() + size_t{i} * B_;
          float S1 = 0, S2 = 0;
          // Both sums must be complete before the loop that follows, because that loop overwrites
          // d.
          for (uint32_t s = 0; s < n; ++s) {
            S1 += d[s];
            S2 += d[s] * ((x[s] - m) / r);
          }
          // The scale is read before it is adjusted further down, so the error uses the value that
          // forward() applied.
          const float g = scale_[slot];
          const float b = static_cast<float>(B_);
          for (uint32_t s = 0; s < n; ++s) {
            const float xh = (x[s] - m) / r;
            d[s] = (b * g * d[s] - g * S1 - g * xh * S2) / (b * r);
          }
          for (uint32_t s = 0; s < n; ++s) {
            shift_[slot] -= w_->learningRate * S1 / b;
            scale_[slot] -= w_->learningRate * S2 / b;
          }
        }
      }
    }
    if (run_.learned[l]) update(l, n);
  }
}

void Pass::update(uint32_t l, uint32_t n) {
  const uint32_t up = l + 1;
  const uint32_t C = net_.sizes[l];
  const uint32_t R = rows(up);
  const size_t first = offsets_[l];
  float* w = w_->local.data() + first;
  // Velocities mirror the weights in the second half of the local buffer, at the same offset
  // within it.
  float* v = run_.momentum > 0 ? w_->local.data() + run_.weightCount + first : nullptr;
  const float lr = w_->learningRate;
  const bool top = up + 1 == run_.layers;
  const std::vector<float>& X = act_[l];
  const std::vector<float>& D = delta_[up];
  // Decay shrinks the weights before the gradient step and does not depend on the learning rate:
  // 0.001 multiplies each by 0.999. The bias column is included.
  if (run_.weightDecay > 0)
    for (size_t k = 0; k < size_t{R} * C; ++k) w[k] *= 1.0f - run_.weightDecay;
  // The momentum kernel takes one sample's inputs and errors as plain vectors, which matches the
  // stride only when B_ is 1.
  if (!run_.adaptive && v != nullptr && B_ == 1) {
    kernels().momentumUpdate(w, C, R, X.data(), -lr, run_.momentum, D.data(), v);
    return;
  }
  // The inputs sample by sample, so that a row's gradient accumulates as whole vectors (each
  // weight still sums its samples in order).
  xT_.resize(size_t{n} * C);
  for (uint32_t i = 0; i < C; ++i)
    for (uint32_t s = 0; s < n; ++s) xT_[size_t{s} * C + i] = X[size_t{i} * B_ + s];
  gradient_.resize(C);
  float* g = gradient_.data();
  for (uint32_t j = 0; j < R; ++j) {
    // An unmarked output has error 0, so its plain step would change nothing. With momentum or the
    // adaptive rule the row must still be visited, because its stored velocity or moments go on
    // changing it when the gradient is 0.
    if (B_ == 1 && top && useMarks_ && !marks_[j] && v == nullptr && !run_.adaptive) continue;
    const float* dj = D.data() + size_t{j} * B_;
    std::fill(g, g + C, 0.0f);
    // The gradient is summed over the samples, not averaged, so a larger batch takes a larger step
    // at the same learning rate.
    for (uint32_t s = 0; s < n; ++s) {
      const float d = dj[s];
      if (d == 0.0f) continue;
      const float* x = xT_.data() + size_t{s} * C;
      for (uint32_t i = 0; i < C; ++i) g[i] += d * x[i];
    }
    float* row = w + size_t{j} * C;
    // Tested before momentum, so with both options on the adaptive rule is used and the velocities
    // stay unchanged.
    if (run_.adaptive) {
      float* a1 = m1_.data() + first + size_t{j} * C;
      float* a2 = m2_.data() + first + size_t{j} * C;
      for (uint32_t i = 0; i < C; ++i) {
        a1[i] = 0.9f * a1[i] + 0.10000002f * g[i];
        a2[i] = 0.999f * a2[i] + 0.0009999871f * g[i] * g[i];
        row[i] += (-lr * a1[i] / (1.0f - p1_)) / (std::sqrt(a2[i] / (1.0f - p2_)) + 1e-8f);
      }
    } else if (v != nullptr) {
      float* vr = v + size_t{j} * C;
      for (uint32_t i = 0; i < C; ++i) {
        // The velocity already contains the learning rate and sign, so it is simply added. With
        // momentum 0.9, velocity 0.1, rate 0.01 and gradient 2 it becomes 0.09 - 0.02 = 0.07.
        vr[i] = run_.momentum * vr[i] - lr * g[i];
        row[i] += vr[i];
      }
    } else {
      for (uint32_t i = 0; i < C; ++i) row[i] -= lr * g[i];
    }
  }
}

// ----------------------------------------------------------------------------------------
// Merges

// Moving averaging: the local weights and normalisation arrays become the shared ones.
void Pass::publish() {
  // The caller must hold the lock. Velocities are left out, so between publications each worker
  // keeps its own.
  std::copy(w_->local.begin(), w_->local.begin() + run_.weightCount, run_.weights.begin());
  run_.bnShift = shift_;
  run_.bnScale = scale_;
  run_.bnMean = mean_;
  run_.bnVariance = variance_;
}

// End of a moving-average pass: blend with what the others published, then publish.
void Pass::finishMoving() {
  // Zero means that the local weights were published after the last mini-batch, so there is no new
  // work to blend.
  if (sinceShare_ > 0) {
    const float T = static_cast<float>(run_.threadCount);
    for (uint32_t l = 0; l + 1 < run_.layers; ++l) {
      if (!run_.learned[l]) continue;
      // The local weight counts as one of T shares and the shared one as the rest: with 4 threads,
      // 1.0 locally and 0.2 shared, the result is (1.0 + 3 * 0.2) / 4 = 0.4. Blocks that are not
      // learned are skipped, as they did not change.
      for (uint32_t k = offsets_[l]; k < offsets_[l] + rows(l + 1) * net_.sizes[l]; ++k)
        w_->local[k] = (w_->local[k] + (T - 1) * run_.weights[k]) / T;
    }
    // The normalisation arrays lean on the shared values, taking about 0.1 of the local and 0.9 of
    // the shared one: 1.0 and 2.0 give 1.9.
    smoothVector(shift_.data(), run_.bnShift.data(), run_.bnCount);
    smoothVector(scale_.data(), run_.bnScale.data(), run_.bnCount);
    smoothVector(mean_.data(), run_.bnMean.data(), run_.bnCount);
    smoothVector(variance_.data(), run_.bnVariance.data(), run_.bnCount);
  }
  // Unlike publish(), this copies the velocities too when there is momentum, so the next pass
  // starts from them.
  std::copy(w_->local.begin(), w_->local.end(), run_.weights.begin());
  run_.bnShift = shift_;
  run_.bnScale = scale_;
  run_.bnMean = mean_;
  run_.bnVariance = variance_;
}

// Global averaging: count the mini-batch; at the interval wait for the driver's average.
int Pass::globalGatherStep() {
  if (!lockRun(run_)) return -1;
  // The count is shared by the workers, so the interval is measured over their combined
  // mini-batches. Those that find it reached stop here until the driver releases them.
  ++run_.sharedBatches;
  const bool gather = run_.sharedBatches >= static_cast<int32_t>(run_.averageCount);
  cncrCondBroadcast(run_.cond);
  unlockRun(run_);
  if (!gather) return 0;
  // Must be set before the wait, because the driver reads the weights through this pointer and may
  // redirect it to its average.
  w_->current = w_->local.data();
  if (workerWait(w_, kGatherReady, kGatherDone, 104) != 0) return -1;
  if (w_->current != w_->local.data()) {
    // Copies the average into the worker's own buffer, velocities included, and points current
    // back at it, so that later updates do not write into the driver's buffer.
    std::copy(w_->current, w_->current + w_->local.size(), w_->local.begin());
    w_->current = w_->local.data();
  }
  return 0;
}

bool Pass::reportSingle(uint32_t done, uint32_t total, bool eval) {
  // False asks the calling pass to stop early. Threaded workers and silent runs report nothing
  // here, so the callback cannot stop them through this path.
  if (run_.verbosity == 0 || run_.threaded) return true;
  if (run_.progress != nullptr) {
    TrainProgress p{};
    p.user = run_.user;
    p.count = done;
    p.total = total;
    p.errorTotal = static_cast<float>(eval ? C_ : E_);
    p.learningRate = w_->learningRate;
    return run_.progress(&p, TRAIN_PROGRESS_PASS) != 0;
  }
  const double percent = total > 0 ? 100.0 * done / total : 100.0;
  if (eval) {
    std::printf("\r%.02f%% %.2f%% %.5f", percent, done ? 100.0 * C_ / done : 0.0,
                done ? Q_ / done : 0.0);
  } else {
    std::printf("\r%.02f%% %.5f", percent, done ? E_ / done : 0.0);
  }
  std::fflush(stdout);
  return true;
}

// ----------------------------------------------------------------------------------------
// Passes

void Pass::train() {
  // Announces readiness and holds the worker until the driver lets the pass begin.
  if (run_.threaded && workerWait(w_, kTrainReady, kTrainGo, 103) != 0) return;
  // Others may publish as soon as they run: read the shared arrays under the lock.
  if (locking() && !lockRun(run_)) { w_->error = TRAIN_ERR_THREADS; return; }
  std::copy(run_.weights.begin(), run_.weights.end(), w_->local.begin());
  if (run_.adaptive) {
    std::fill(m1_.begin(), m1_.end(), 0.0f);
    std::fill(m2_.begin(), m2_.end(), 0.0f);
  }
  // The shared weights are unfolded while a training pass runs (see foldBatchNorm).
  mean_ = run_.bnMean;
  variance_ = run_.bnVariance;
  shift_ = run_.bnShift;
  scale_ = run_.bnScale;
  haveFullBatchStats_ = false;
  if (locking()) unlockRun(run_);
  E_ = Q_ = C_ = 0;
  uint64_t done = 0;
  // Used only for progress. The min() keeps the difference from wrapping when the pass uses fewer
  // entries than the set has separators.
  const uint32_t total = run_.trainLength - std::min(run_.trainLength, run_.trainSamples.separators);
  std::vector<Taken> taken;
  sinceShare_ = 0;
  for (;;) {
    const int got = take(run_.trainSamples, true, taken);
    if (got < 0) { w_->error = TRAIN_ERR_THREADS; return; }
    if (got == 0) break;
    uint32_t n = 0;
    // The column advances only on success, so the usable samples end up in columns 0 to n - 1
    // without gaps.
    for (const Taken& t : taken)
      if (assemble(run_.trainSamples, t, n, true)) ++n;
    if (n == 0) continue;
    uint32_t pair = UINT32_MAX, partner = UINT32_MAX;
    // Trains just the label's output and its counterpart in the other half: with 10 outputs, label
    // 2 is paired with 7 and label 7 with 2. The pair comes from the first sample of the
    // mini-batch.
    if (useMarks_ && (run_.flags & TRAIN_PAIR_MARKS) != 0) {
      const uint32_t half = run_.outputs / 2;
      if (labels_[0] < run_.outputs && half > 0) {
        pair = labels_[0];
        partner = pair < half ? pair + half : pair - half;
        if (partner < run_.outputs) marks_[partner] = 1; else partner = UINT32_MAX;
        marks_[pair] = 1;
      }
    } else if (useMarks_) {
      marks_ = run_.seenOutputs;
    }
    forward(true, n);
    outputTerms(n, true);
    backward(n);
    // Cleared again so the next mini-batch starts with no output marked.
    if (pair != UINT32_MAX) marks_[pair] = 0;
    if (partner != UINT32_MAX) marks_[partner] = 0;
    // Until a full batch has been seen, a short one still supplies the statistics, so a pass with
    // fewer than B_ samples does not go without.
    if (run_.batchNorm && (n == B_ || !haveFullBatchStats_)) {
      // The published statistics come from full batches: a short last batch divides by B.
      mean_ = batchMean_;
      variance_ = batchVariance_;
      haveFullBatchStats_ = haveFullBatchStats_ || n == B_;
    }
    if (run_.adaptive) {
      p1_ *= p1_;
      p2_ *= p2_;
    }
    done += n;
    // The driver may read these totals while the pass runs, so they are stored under the lock and
    // announced by a broadcast.
    if (locking() && !lockRun(run_)) { w_->error = TRAIN_ERR_THREADS; return; }
    w_->done = done;
    w_->trainError = E_;
    if (locking()) {
      cncrCondBroadcast(run_.cond);
      unlockRun(run_);
    }
    if (!reportSingle(static_cast<uint32_t>(done), total, false)) break;
    // Leaves the loop normally, so the work done so far is still merged and counted below.
    if (run_.singleBatch != nullptr && *run_.singleBatch != 0) break;
    if (!run_.threaded) continue;
    ++sinceShare_;
    if (!run_.globalAverage) {
      // The counter was raised just before, so an averageCount of 10 publishes after the 11th
      // mini-batch and 0 publishes after each one.
      if (sinceShare_ > run_.averageCount) {
        if (!lockRun(run_)) { w_->error = TRAIN_ERR_THREADS; return; }
        publish();
        cncrCondBroadcast(run_.cond);
        unlockRun(run_);
        sinceShare_ = 0;
      }
    } else if (globalGatherStep() != 0) {
      return;
    }
  }
  if (!run_.threaded) {
    run_.weights = w_->local;
    run_.bnShift = shift_;
    run_.bnScale = scale_;
    run_.bnMean = mean_;
    run_.bnVariance = variance_;
    // Folding works on the shared arrays, so it must follow the copies above. It restores the form
    // that evaluate() expects.
    if (run_.batchNorm) foldBatchNorm(run_);
    w_->totalDone += done;
    // Tells workerMain() that the training pass came to its end; the error returns above leave the
    // state alone, so no evaluation follows them.
    w_->state = kEvaluate;
    return;
  }
  if (!lockRun(run_)) { w_->error = TRAIN_ERR_THREADS; return; }
  // The weights are not merged here: current exposes the local ones to the driver. The
  // normalisation arrays are overwritten by each worker in turn, so those of the last to finish
  // remain.
  if (run_.globalAverage) {
    w_->current = w_->local.data();
    run_.bnShift = shift_;
    run_.bnScale = scale_;
    run_.bnMean = mean_;
    run_.bnVariance = variance_;
  } else if (done > 0) {
    // A worker that took no sample has nothing to add: its weights are the pass's start.
    finishMoving();
  }
  w_->totalDone += done;
  cncrCondBroadcast(run_.cond);
  unlockRun(run_);
  workerWait(w_, kTrainDone, kContinue, 105);
}

void Pass::evaluate() {
  SampleIndex& samples = run_.cvSamples;
  if (run_.threaded) {
    // Threaded evaluation waits for the driver's signal; the in-line worker resets the marks and
    // shuffles the set itself. Without an evaluation set the sample loop is skipped, but the steps
    // of the protocol still take place.
    if (workerWait(w_, kEvalReady, kEvalGo, 106) != 0) return;
  } else if (samples.set != nullptr) {
    clearTakeMarks(run_);
    shuffle(run_, samples);
  }
  // Takes the first W values only, leaving out the velocities.
  evalWeights_.assign(run_.weights.begin(), run_.weights.begin() + run_.weightCount);
  Q_ = C_ = 0;
  uint64_t done = 0;
  const bool counts = samples.set != nullptr && samples.set->labels != nullptr;
  const uint32_t total = samples.length() - std::min(samples.length(), samples.separators);
  std::vector<Taken> taken;
  const uint32_t top = run_.layers - 1;
  while (samples.set != nullptr) {
    const int got = take(samples, false, taken);
    if (got < 0) { w_->error = TRAIN_ERR_THREADS; return; }
    if (got == 0) break;
    uint32_t n = 0;
    for (const Taken& t : taken)
      if (assemble(samples, t, n, false)) ++n;
    if (n == 0) continue;
    forward(false, n);
    outputTerms(n, false);
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t label = labels_[s];
      uint32_t winner = 0;
      float best = -INFINITY;
      for (uint32_t j = 0; j < run_.outputs; ++j) {
        const float y = act_[top][size_t{j} * B_ + s];
        const float t = run_.linear ? targets_[size_t{j} * B_ + s] : (label == j ? 1.0f : 0.0f);
        // The squared error covers each output of the sample, against 1 for the label and 0 for
        // the others, or against the targets in linear training.
        Q_ += (y - t) * (y - t);
        // The strict comparison gives a tie to the lower output.
        if (y > best) { best = y; winner = j; }
      }
      if (!counts) continue;
      // A sample with a class label counts as correct when its output wins and reaches the
      // threshold. One whose label is no output counts when nothing reaches it: at a threshold of
      // 0.5, a best output of 0.4 is correct there.
      if (label < run_.outputs) {
        if (winner == label && best >= run_.classThreshold) C_ += 1;
      } else if (best < run_.classThreshold) {
        C_ += 1;
      }
    }
    done += n;
    if (locking() && !lockRun(run_)) { w_->error = TRAIN_ERR_THREADS; return; }
    w_->done = done;
    w_->evalSquared = Q_;
    w_->evalCorrect = C_;
    if (locking()) {
      cncrCondBroadcast(run_.cond);
      unlockRun(run_);
    }
    if (!reportSingle(static_cast<uint32_t>(done), total, true)) break;
    if (run_.singleBatch != nullptr && *run_.singleBatch != 0) break;
  }
  w_->totalDone += done;
  if (!run_.threaded) {
    w_->state = kStop;
    return;
  }
  workerWait(w_, kEvalDone, kContinue, 107);
}

// Whether the driver ordered the workers to stop (a wait ending then is no failure).
bool stopOrdered(Run& run) {
  // workerWait() also returns -1 on an ordered stop, so workerMain() asks here before it marks the
  // worker as failed.
  cncrMutexLock(run.mutex);
  const bool stopped = run.stopRequested;
  cncrMutexUnlock(run.mutex);
  return stopped;
}

void fail(Worker* w) {
  std::fprintf(stderr, "We have an error on device %i\n", w->indexInDevice);
  Run& run = *w->run;
  // With threads, the state changes under the lock and is broadcast, so a thread waiting on the
  // condition wakes and can see the failure.
  if (run.threaded) {
    cncrMutexLock(run.mutex);
    w->state = kFailed;
    cncrCondBroadcast(run.cond);
    cncrMutexUnlock(run.mutex);
  } else {
    w->state = kFailed;
  }
}

}  // namespace

// Publishes the worker's state and, if asked, sleeps until the driver answers by changing it. The
// mutex is held from the announcement into the wait, so an answer cannot slip in between and be
// missed.
int workerWait(Worker* w, int announce, int await, int site) {
  Run& run = *w->run;
  auto protocolError = [&](int reason) {
    std::fprintf(stderr, "Protocol error in thread %i at %i (%i)\n", w->threadIndex, site, reason);
    // The site can be read back from the code: 103 gives 103 * 256 + 10 = 26378. An ordered stop
    // leaves error unchanged.
    w->error = site * 256 + kProtocolError;
    return -1;
  };
  if (cncrMutexLock(run.mutex) != 0) return protocolError(1);
  // Checked before announcing, so that a failed state is not overwritten and a worker arriving
  // after the stop order does not go to sleep.
  if (w->state == kFailed || run.stopRequested) {
    cncrMutexUnlock(run.mutex);
    return run.stopRequested ? -1 : protocolError(1);
  }
  w->state = announce;
  if (cncrCondBroadcast(run.cond) != 0) {
    cncrMutexUnlock(run.mutex);
    return protocolError(2);
  }
  if (await >= -1) {
    // Waiting ends on the awaited state, or on a stop the driver ordered.
    auto waiting = [&] {
      if (run.stopRequested) return false;
      return await == -1 ? w->state == announce : w->state != await && w->state != kFailed;
    };
    // The condition is shared by the workers and the driver, and a wait may also end without
    // cause, so the state is tested again after each wake-up.
    while (waiting()) {
      // The thread name shows where it sleeps: W11:12:103 is a worker that announced kTrainReady
      // and awaits kTrainGo at site 103.
      nameThread("W%i:%i:%i", w->state, await, site);
      if (cncrCondWait(run.cond, run.mutex) != 0) {
        cncrMutexUnlock(run.mutex);
        return protocolError(3);
      }
    }
    nameThread("R%i:%i", w->state, site);
  }
  const bool stopped = run.stopRequested && await != kStop;
  if (cncrMutexUnlock(run.mutex) != 0) return protocolError(4);
  return stopped ? -1 : 0;
}

int workerMain(Worker* w) {
  Run& run = *w->run;
  // One Pass serves the worker for its whole life, so the buffers sized in start() are reused by
  // each training and evaluation pass.
  Pass pass(w);
  w->error = pass.start();
  if (w->error != 0) {
    fail(w);
    return 0;
  }
  if (!run.threaded) {
    // The in-line worker: one training pass and one evaluation pass.
    shuffle(run, run.trainSamples);
    // The driver takes no part in the in-line run's steps, so the worker prepares the index and
    // marks itself before training.
    clearTakeMarks(run);
    pass.train();
    if (w->error == 0 && w->state == kEvaluate) pass.evaluate();
    w->state = kStop;
    return 0;
  }
  if (workerWait(w, kStarted, kReleased, 101) != 0) {
    if (!stopOrdered(run)) fail(w);
    return 0;
  }
  for (;;) {
    // Each round returns to idle and accepts any new state as the next command. An ordered stop or
    // a protocol error leaves the loop instead.
    if (workerWait(w, kIdle, -1, 102) != 0) break;
    cncrMutexLock(run.mutex);
    const int command = w->state;
    cncrMutexUnlock(run.mutex);
    if (command == kStop) return 0;
    if (command == kTrain) {
      pass.train();
    } else if (command == kEvaluate) {
      pass.evaluate();
    } else {
      std::fprintf(stderr, "T[%i] got unexpected status of %i, when waiting on 0, 10 and 20\n",
                   w->threadIndex, command);
    }
    // A pass cut short by an ordered stop returns with no error; the next idle wait then sees the
    // stop and ends the loop.
    if (w->error != 0) break;
  }
  if (!stopOrdered(run)) fail(w);
  return 0;
}

}  // namespace wwe::train
