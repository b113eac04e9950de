// The trainer's driver: the checks of a call, class weights, balanced and shuffled sample
// lists, the worker pool and its state protocol, weight gathering, the epoch schedule with
// keep-best and learning-rate decay, the learning-rate search and the progress reports.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/train/train_internal.h"

namespace wwe::train {

namespace {

using dnn::activation;
using dnn::biasFlag;

constexpr char kNoTargets[] = "No target values supplied as needed for linear training\n";
constexpr char kNoClasses[] = "No class values supplied as needed for classifier training\n";
constexpr uint32_t kReportEvery = 10000;

// The flag and its matching pointer must both be set, so a flag without data counts as no targets.
// A null set is accepted and gives false, which lets callers pass an optional set directly.
bool hasTargets(const TrainData* set) {
  return set != nullptr && ((set->hasFloatTargets && set->targets != nullptr) ||
                            (set->hasS16Targets && set->targetsS16 != nullptr));
}
bool hasFrames(const TrainData* set) {
  return set != nullptr && set->count > 0 && (set->frames != nullptr || set->framesS16 != nullptr);
}
uint32_t separatorCount(const TrainData* set) {
  // A null set or one without labels yields 0, so callers can subtract the result without testing
  // first.
  uint32_t n = 0;
  if (set != nullptr && set->labels != nullptr)
    for (uint32_t i = 0; i < set->count; ++i) n += set->labels[i] == kSeparator;
  return n;
}

// Fisher-Yates from the front: position j swaps with j + r mod (length - j).
void shuffleList(std::vector<uint32_t>& list, RanState* random) {
  const size_t n = list.size();
  // The bound is written as j + 1 < n because n - 1 would wrap around for an empty list. With n =
  // 3, j = 0 and a draw of 5, position 0 swaps with 0 + 5 % 3 = 2.
  for (size_t j = 0; j + 1 < n; ++j) std::swap(list[j], list[j + ranNext(random) % (n - j)]);
}

// Prepares the order in which samples are visited. Without balancing the index is the identity
// list; with balancing only per-class lists, quotas and the index size are set here, and shuffle()
// must run before the index holds usable entries.
void buildSampleIndex(SampleIndex& samples, const TrainData* set, const TrainBalance* balance,
                      uint32_t outputs) {
  samples = SampleIndex{};
  samples.set = set;
  if (set == nullptr) return;
  if (balance == nullptr || set->labels == nullptr) {
    samples.index.resize(set->count);
    for (uint32_t i = 0; i < set->count; ++i) samples.index[i] = i;
    // Separators stay in the plain index, so their number is kept for the pass totals, which leave
    // them out.
    samples.separators = separatorCount(set);
    return;
  }
  samples.balanced = true;
  // One list more than there are outputs: the last one collects labels that match no output. With
  // 3 outputs, label 7 goes to list 3.
  samples.lists.assign(outputs + 1, {});
  for (uint32_t i = 0; i < set->count; ++i) {
    const uint16_t label = set->labels[i];
    if (label == kSeparator) continue;
    samples.lists[std::min<uint32_t>(label, outputs)].push_back(i);
  }
  samples.quotas.assign(outputs + 1, 0);
  uint32_t total = 0;
  for (uint32_t k = 0; k <= outputs; ++k) {
    const uint32_t frames = static_cast<uint32_t>(samples.lists[k].size());
    // A class without frames keeps quota 0 even if a count was requested. shuffle() depends on
    // this, since it takes a remainder by the list length.
    if (frames == 0) continue;
    const bool other = k == outputs;
    const uint32_t count = other ? balance->otherCount
                                 : (balance->classCount != nullptr ? balance->classCount[k] : 0);
    const float percent = other ? balance->otherPercent
                                : (balance->classPercent != nullptr ? balance->classPercent[k] : 0);
    // The percentage refers to the size of the whole set, separators included, not to the class.
    // 2.5 percent of 1000 entries gives a share of 25.
    const double share = std::floor(static_cast<double>(set->count) * percent / 100.0);
    // An explicit count wins and may exceed the frames at hand, in which case frames repeat. A
    // percentage is capped at the available frames, and with neither, or a share below 1, the
    // class is used in full. For 40 frames in a set of 1000, a count of 100 gives 100, while 10
    // percent gives min(100, 40) = 40.
    uint32_t quota = frames;
    if (count != 0) {
      quota = count;
    } else if (share >= 1) {
      quota = static_cast<uint32_t>(std::min<double>(share, frames));
    }
    samples.quotas[k] = quota;
    total += quota;
  }
  samples.index.resize(total);
}

}  // namespace

// Puts the samples in a new random order. For balanced sets it also draws the selection anew, so a
// class whose quota is below its frame count contributes a different subset after each call.
void shuffle(Run& run, SampleIndex& samples) {
  if (samples.set == nullptr) return;
  if (samples.balanced) {
    size_t at = 0;
    for (size_t k = 0; k < samples.lists.size(); ++k) {
      std::vector<uint32_t>& list = samples.lists[k];
      shuffleList(list, run.random);
      // The remainder wraps round the class list when the quota is larger. 3 frames with quota 7
      // are taken as 0 1 2 0 1 2 0, so frame uses differ by at most one. An empty list has quota 0
      // and never gets here.
      for (uint32_t q = 0; q < samples.quotas[k]; ++q)
        samples.index[at++] = list[q % list.size()];
    }
  }
  // Balanced entries were written class by class, so this last shuffle is what mixes the classes.
  shuffleList(samples.index, run.random);
}

// Folding puts the normalisation of each hidden unit into its weight row: the row then
// computes beta + (x - mu) gamma / r from the raw inputs.
template <bool Fold>
void foldRows(const Run& run, float* w, const float* mean, const float* variance,
              const float* shift, const float* scale) {
  const DnnFC& net = *run.net;
  // Weights lie layer after layer as R rows of C values. offset is the start of the current
  // layer's block and must advance for each layer, including the output layer that is not
  // normalised.
  size_t offset = 0;
  uint32_t bnBase = 0;
  for (uint32_t l = 1; l < run.layers; ++l) {
    const uint32_t C = net.sizes[l - 1];
    // The bias unit of the receiving layer is not computed from inputs and therefore has no row.
    const uint32_t R = net.sizes[l] - biasFlag(net.kinds[l]);
    if (l + 1 < run.layers) {
      // The normalisation arrays are indexed by unit position counted from the input layer. With
      // sizes 10, 5, 3 the hidden layer starts at 10, and the arrays hold 15 entries, the sum of
      // all sizes but the output's.
      bnBase += net.sizes[l - 1];
      for (uint32_t u = 0; u < R; ++u) {
        // The small constant keeps the root above zero for a unit whose variance is 0. Both
        // directions must use the same value, or unfolding would not give back the folded weights.
        const float r = std::sqrt(variance[bnBase + u] + 1e-8f);
        const float g = scale[bnBase + u];
        const float b = shift[bnBase + u];
        const float m = mean[bnBase + u];
        float* row = w + offset + size_t{u} * C;
        for (uint32_t i = 0; i + 1 < C; ++i) row[i] = Fold ? row[i] * g / r : r * row[i] / g;
        // The last column holds the constant term, so the mean and shift enter here and the other
        // columns are just scaled. With r = 2, g = 3, m = 0.5, b = 0.75, a term of 1 folds to (1 -
        // 0.5) * 3 / 2 + 0.75 = 1.5 and unfolds to 2 * (1.5 - 0.75) / 3 + 0.5 = 1.
        row[C - 1] = Fold ? (row[C - 1] - m) * g / r + b : r * (row[C - 1] - b) / g + m;
      }
    }
    offset += size_t{R} * C;
  }
}

// Works in place on the shared buffer, so it has to alternate with unfoldBatchNorm(): folding
// twice would apply the normalisation twice.
void foldBatchNorm(Run& run) {
  foldRows<true>(run, run.weights.data(), run.bnMean.data(), run.bnVariance.data(),
                 run.bnShift.data(), run.bnScale.data());
}
void unfoldBatchNorm(Run& run) {
  foldRows<false>(run, run.weights.data(), run.bnMean.data(), run.bnVariance.data(),
                  run.bnShift.data(), run.bnScale.data());
}

namespace {

// ----------------------------------------------------------------------------------------
// The worker pool

void* threadBody(void* argument) {
  workerMain(static_cast<Worker*>(argument));
  return nullptr;
}

// Waits for every worker to reach `wait` (>= 0), then sets `set` (>= 0); -1 when a worker
// failed or a lock call did.
int trainSignal(Run& run, int wait, int set, int site) {
  // This helper does not unlock. Paths that still hold the mutex release it before calling,
  // whereas the failed helper below unlocks by itself.
  auto fatal = [] {
    std::fprintf(stderr, "Fatal signaling error\n");
    return -1;
  };
  if (cncrMutexLock(run.mutex) != 0) return fatal();
  auto failed = [&](Worker* w) {
    std::fprintf(stderr, "Fatal error 0x%0x in thread %i (%i)\n", w->error, w->threadIndex, site);
    cncrMutexUnlock(run.mutex);
    return -1;
  };
  if (wait >= 0) {
    // Workers are checked one after another and earlier ones are not looked at again, so the
    // protocol relies on a worker staying in the awaited state until the driver moves it on.
    for (Worker* w : run.workers) {
      while (w->state != wait) {
        // Failure is tested before sleeping, because a failed worker will not reach the awaited
        // state and the wait would not end. The surrounding loop also absorbs wakeups meant for
        // something else.
        if (w->state == kFailed) return failed(w);
        if (cncrCondWait(run.cond, run.mutex) != 0) {
          cncrMutexUnlock(run.mutex);
          return fatal();
        }
      }
    }
  }
  if (set >= 0) {
    for (Worker* w : run.workers) {
      // Needed when no state was awaited. Workers ahead of the failed one in the list have already
      // been given the new state when this returns.
      if (w->state == kFailed) return failed(w);
      w->state = set;
    }
    if (cncrCondBroadcast(run.cond) != 0) {
      cncrMutexUnlock(run.mutex);
      return fatal();
    }
  }
  return cncrMutexUnlock(run.mutex) == 0 ? 0 : fatal();
}

// Orders every worker to stop, then joins and frees them.
void stopWorkers(Run& run) {
  // The mutex can be null here when its creation failed, in which case no worker was started.
  if (run.threaded && run.mutex != nullptr) {
    cncrMutexLock(run.mutex);
    // The flag and the states change under one lock, so a worker that checks them under the mutex
    // sees both. Failed workers keep their state.
    run.stopRequested = true;
    for (Worker* w : run.workers)
      if (w->state != kFailed) w->state = kStop;
    cncrCondBroadcast(run.cond);
    cncrMutexUnlock(run.mutex);
  }
  for (Worker* w : run.workers) {
    // A worker whose thread could not be created is in the list with a null thread; it is just
    // deleted. The others are joined first, since the running thread still uses its Worker.
    if (w->thread != nullptr) {
      cncrThreadJoin(w->thread, nullptr);
      rcRelease(w->thread);
    }
    delete w;
  }
  run.workers.clear();
}

// Starts the threads the device list asks for; 0 or a TRAIN_ERR_* code.
int createThreads(Run& run, const char* const* devices, uint32_t deviceCount) {
  // Numbers the workers across all device entries, while indexInDevice starts again at 0 for each
  // entry.
  int threadIndex = 0;
  for (uint32_t device = 0; device < deviceCount; ++device) {
    const char* name = devices[device];
    if (name == nullptr || name[0] == '\0') continue;
    if (std::strncmp(name, "CPUx", 4) != 0) return TRAIN_ERR_DEVICE_NAME;
    // "CPUx4" gives 4, read from the fifth character on. Text that is not a number gives 0 and is
    // rejected as too few threads.
    const long count = std::strtol(name + 4, nullptr, 10);
    if (count < 1) return TRAIN_ERR_FEW_THREADS;
    if (run.verbosity >= 2) std::fprintf(stderr, "Using %i CPU threads\n", static_cast<int>(count));
    for (long k = 0; k < count; ++k) {
      auto* w = new Worker;
      w->run = &run;
      w->threadIndex = threadIndex++;
      w->indexInDevice = static_cast<int>(k);
      // Entered in the list before the thread starts, so that stopWorkers() finds and frees it on
      // the error returns below.
      run.workers.push_back(w);
      w->thread = cncrThreadNew(threadBody, w);
      if (w->thread == nullptr) {
        std::fprintf(stderr, "thread failure\n");
        w->error = TRAIN_ERR_THREADS;
        return TRAIN_ERR_THREADS;
      }
      // Holds the thread object until stopWorkers() has joined it; the release there pairs with
      // this retain.
      rcRetain(w->thread);
      // The worker announces itself (1) or its failure (999).
      cncrMutexLock(run.mutex);
      while (w->state == kStop) cncrCondWait(run.cond, run.mutex);
      // The error is read under the lock. Threads start one at a time: the next is created only
      // after this one has reported.
      const int error = w->state == kFailed ? w->error : 0;
      cncrMutexUnlock(run.mutex);
      if (error != 0) return error;
    }
  }
  if (run.workers.empty()) return TRAIN_ERR_NO_WORKER;
  // Set before the workers are released from their start state, so the count is final by the time
  // they go on.
  run.threadCount = static_cast<int>(run.workers.size());
  return trainSignal(run, kStarted, kReleased, 1) == 0 ? 0 : TRAIN_ERR_THREADS;
}

// Global averaging: the workers parked at 13 (once nobody is still mid-pass) are averaged.
void gatherLocked(Run& run, std::vector<float>& average) {
  average.assign(run.weights.size(), 0.0f);
  int gathered = 0;
  for (Worker* w : run.workers) {
    // Workers that finished their pass or failed are left out of the sum and of the divisor. With
    // three workers of which one is done, the average is over two.
    if (w->state != kGatherReady) continue;
    for (size_t k = 0; k < average.size(); ++k) average[k] += w->current[k];
    ++gathered;
  }
  // The caller gathers only when at least one worker is parked, so the divisor is not zero.
  for (float& v : average) v /= static_cast<float>(gathered);
  for (Worker* w : run.workers) {
    if (w->state != kGatherReady) continue;
    // The parked workers all get a pointer to the same buffer, which belongs to followPass(). A
    // worker in the kGatherDone state counts as running there, so the buffer is not rewritten
    // before each of them has moved on.
    w->current = average.data();
    w->state = kGatherDone;
  }
  run.sharedBatches = 0;
  cncrCondBroadcast(run.cond);
}

struct PassSums {
  double trainError = 0, evalSquared = 0, evalCorrect = 0;
  uint64_t done = 0;
};

// Adds up the per-worker sums, which the workers update themselves. During a threaded pass the
// caller must hold the mutex.
PassSums sumWorkers(const Run& run) {
  PassSums s;
  for (const Worker* w : run.workers) {
    s.trainError += w->trainError;
    s.evalSquared += w->evalSquared;
    s.evalCorrect += w->evalCorrect;
    s.done += w->done;
  }
  return s;
}

// Follows a threaded pass until every worker reached `finished` (or failed): reports progress,
// runs global gathers. -1 when the lock failed.
int followPass(Run& run, int finished, bool eval, uint32_t total, int epoch) {
  std::vector<float> average;
  uint64_t nextReport = kReportEvery;
  if (cncrMutexLock(run.mutex) != 0) return -1;
  for (;;) {
    bool allFinished = true, anyRunning = false, anyParked = false;
    for (const Worker* w : run.workers) {
      // A failed worker counts as finished so that the loop ends. The trainSignal() call after the
      // pass then finds the failure and reports it.
      allFinished = allFinished && (w->state == finished || w->state == kFailed);
      anyParked = anyParked || w->state == kGatherReady;
      anyRunning = anyRunning || (w->state != finished && w->state != kFailed &&
                                  w->state != kGatherReady);
    }
    // Averaging waits until nobody is mid-pass. Finished workers do not hold it up, otherwise the
    // parked ones would wait for partners that no longer come.
    if (run.globalAverage && anyParked && !anyRunning) {
      gatherLocked(run, average);
      // The gather changed the states, so they are examined again before any waiting.
      continue;
    }
    const PassSums sums = sumWorkers(run);
    if (sums.done >= nextReport) {
      // The next mark counts from the actual number, not from the last mark. A jump to 25300
      // samples gives one report and moves the mark to 35300.
      nextReport = sums.done + kReportEvery;
      const double percent = total > 0 ? 100.0 * sums.done / total : 100.0;
      if (run.progress != nullptr) {
        TrainProgress p{};
        p.user = run.user;
        p.epoch = epoch;
        p.count = static_cast<uint32_t>(sums.done);
        p.total = total;
        p.errorTotal = static_cast<float>(eval ? sums.evalSquared : sums.trainError);
        // resetWorkerSums() gives all workers the same rate, so the first one can speak for them.
        p.learningRate = run.workers.front()->learningRate;
        p.percentCorrect = static_cast<float>(sums.done ? 100.0 * sums.evalCorrect / sums.done : 0);
        // The callback runs without the lock, so a slow one does not block workers that need the
        // mutex.
        cncrMutexUnlock(run.mutex);
        run.progress(&p, TRAIN_PROGRESS_PASS);
        if (cncrMutexLock(run.mutex) != 0) return -1;
        // States may have changed while the lock was released, and a broadcast sent then would be
        // lost on this thread. Starting over reads them afresh before waiting.
        continue;
      }
      if (run.verbosity >= 1) {
        if (eval) {
          std::printf("\r%.02f%% %.2f%% %.5f", percent, 100.0 * sums.evalCorrect / sums.done,
                      sums.evalSquared / sums.done);
        } else {
          std::printf("\r%.02f%% %.5f", percent, sums.trainError / sums.done);
        }
        std::fflush(stdout);
      }
    }
    // Tested before the wait: once the last worker has finished, no further broadcast can be
    // counted on.
    if (allFinished) break;
    if (cncrCondWait(run.cond, run.mutex) != 0) {
      cncrMutexUnlock(run.mutex);
      return -1;
    }
  }
  return cncrMutexUnlock(run.mutex) == 0 ? 0 : -1;
}

// Clears the sums of one pass. totalDone is left alone because it runs over the whole call and is
// used in the closing report.
void resetWorkerSums(Run& run, float rate) {
  for (Worker* w : run.workers) {
    w->learningRate = rate;
    w->done = 0;
    w->trainError = w->evalSquared = w->evalCorrect = 0;
  }
}

// One threaded training pass; 0, or -1 on a protocol failure, -2 when following it failed.
int threadedTrainPass(Run& run, float rate, int epoch) {
  if (trainSignal(run, kIdle, kTrain, 19) != 0) return -1;
  // Marks, sample order, sums and the batch counter must all be in place before kTrainGo is set
  // below, since that state lets the workers begin on the samples.
  clearTakeMarks(run);
  shuffle(run, run.trainSamples);
  resetWorkerSums(run, rate);
  run.sharedBatches = 0;
  if (trainSignal(run, kTrainReady, kTrainGo, 20) != 0) return -1;
  // Separators are not counted as progress. The minimum keeps the unsigned difference from
  // wrapping when the rate search shortens trainLength: a length of 100 with 120 separators in the
  // full set gives 0.
  const uint32_t total = run.trainLength - std::min(run.trainLength, run.trainSamples.separators);
  if (followPass(run, kTrainDone, false, total, epoch) != 0) {
    std::fprintf(stderr, "Fatal thread communication error\n");
    return -2;
  }
  // Waits without setting a new state, so the workers stay parked while their local weights are
  // read and the shared buffer is rewritten.
  if (trainSignal(run, kTrainDone, -1, 21) != 0) return -1;
  if (run.globalAverage && run.threadCount > 1) {
    // The average covers the whole buffer, so with momentum the velocities in its second half are
    // averaged along with the weights.
    std::vector<float> average(run.weights.size(), 0.0f);
    for (Worker* w : run.workers)
      for (size_t k = 0; k < average.size(); ++k) average[k] += w->local[k];
    for (size_t k = 0; k < average.size(); ++k)
      run.weights[k] = average[k] / static_cast<float>(run.threadCount);
  } else if (run.globalAverage) {
    run.weights = run.workers.front()->local;
  }
  // Must happen before kContinue, while the workers are still held. From here on the shared
  // weights work on raw inputs, the form that evaluation, the saved state and the network receive.
  if (run.batchNorm) foldBatchNorm(run);
  return trainSignal(run, -1, kContinue, 22);
}

int threadedEvalPass(Run& run, int epoch) {
  clearTakeMarks(run);
  shuffle(run, run.cvSamples);
  // Clears the training sums as well, so runEpoch() has to read those first. The rate is passed
  // through unchanged and only serves the progress reports.
  resetWorkerSums(run, run.workers.front()->learningRate);
  if (trainSignal(run, kIdle, kEvaluate, 11) != 0) return -1;
  if (trainSignal(run, kEvalReady, kEvalGo, 12) != 0) return -1;
  const uint32_t total =
      run.cvSamples.length() - std::min(run.cvSamples.length(), run.cvSamples.separators);
  if (followPass(run, kEvalDone, true, total, epoch) != 0) {
    std::fprintf(stderr, "Fatal thread communication error\n");
    return -2;
  }
  return trainSignal(run, kEvalDone, kContinue, 13);
}

// ----------------------------------------------------------------------------------------
// Banner

const char* kindName(uint8_t kind) {
  // Names are padded to equal width so that the banner's columns line up.
  switch (activation(kind)) {
    case 0: return "sigmoid     ";
    case 2: return "relu        ";
    case 3: return "linear      ";
    case 4: return "softmax     ";
    case 7: return "relu-clipped";
    default: return "unknown     ";
  }
}

void banner(const Run& run, float maxGradient, bool keepBest, const TrainData* train,
            const TrainData* cv, uint32_t trainSeparators, uint32_t cvSeparators) {
  const DnnFC& net = *run.net;
  // Buffers of options that are off stay empty and so vanish from the printed line.
  char dropout[32] = "", decay[32] = "", timeMask[40] = "", freqMask[40] = "", momentum[32];
  if (run.dropout != 0) std::snprintf(dropout, sizeof dropout, " Dropout=%.4g", run.dropout);
  if (run.weightDecay != 0)
    std::snprintf(decay, sizeof decay, " Weight-Decay=%.4g", run.weightDecay);
  if (run.timeMask > 0) std::snprintf(timeMask, sizeof timeMask, " SpecAug TimeMask %.4g", run.timeMask);
  if (run.freqMask > 0) std::snprintf(freqMask, sizeof freqMask, " SpecAug FreqMask %.4g", run.freqMask);
  if (run.adaptive) {
    std::snprintf(momentum, sizeof momentum, "adaptive");
  } else {
    std::snprintf(momentum, sizeof momentum, "%.4g", run.momentum);
  }
  // Cross-entropy takes precedence when both error flags are set.
  const char* error = (run.flags & TRAIN_CROSS_ENTROPY) ? "cross-entropy"
                      : (run.flags & TRAIN_KL)          ? "kl"
                                                        : "mse";
  std::fprintf(stderr,
               "\rParallel Training:%s%s%s%s Batch-Normalization=%s Momentum=%s Max-\u2207=%g\n"
               "%18s Mini-Batch=%i %s-Weight-Average=%i Keep-Best-Epochs=%s\n"
               "%18s Class-Scale=%s Error-Function=%s Class-Thresh=%g\n",
               dropout, decay, timeMask, freqMask, run.batchNorm ? "yes" : "no", momentum,
               maxGradient, "", static_cast<int>(run.miniBatch),
               run.globalAverage ? "Global" : "Moving", static_cast<int>(run.averageCount),
               keepBest ? "yes" : "no", "", (run.flags & TRAIN_CLASS_SCALE) ? "yes" : "no", error,
               run.classThreshold);
  uint64_t learnedWeights = 0;
  for (uint32_t j = 0; j < run.layers; ++j) {
    std::fprintf(stderr, "nn[%i] %4i %s %-7s", static_cast<int>(j), net.sizes[j],
                 kindName(net.kinds[j]), biasFlag(net.kinds[j]) ? "bias" : "no bias");
    if (j + 1 < run.layers) {
      std::fprintf(stderr, " learning -> %i %3s", static_cast<int>(j + 1),
                   run.learned[j] ? "yes" : "no");
      // Weights of frozen layers are not counted. A layer of 41 units feeding 21, one of them a
      // bias unit, adds 41 * 20 = 820.
      if (run.learned[j])
        learnedWeights += uint64_t{net.sizes[j]} * (net.sizes[j + 1] - biasFlag(net.kinds[j + 1]));
    }
    std::fprintf(stderr, "\n");
  }
  const size_t samples = train->count - trainSeparators;
  std::fprintf(stderr, "Training data - features: %zu samples of size: %zu\n", samples,
               size_t{train->featureDim});
  // The ratio is left out when nothing is learned, which also avoids a division by zero.
  if (learnedWeights > 0)
    std::fprintf(stderr, "              - samples/weight: %.2f\n",
                 static_cast<double>(samples) / static_cast<double>(learnedWeights));
  if (hasTargets(train)) std::fprintf(stderr, " Linear target size: %zu\n", size_t{train->targetDim});
  if (cv != nullptr) {
    std::fprintf(stderr, "Cross validation data - features: %zu samples of size: %zu\n",
                 size_t{cv->count - cvSeparators}, size_t{cv->featureDim});
    if (hasTargets(cv)) std::fprintf(stderr, " Linear target size: %zu\n", size_t{cv->targetDim});
  }
  std::fprintf(stderr, "%s context object\n", run.context != nullptr ? "Has" : "No");
  std::fprintf(stderr, "Training %s targets\n", run.linear ? "linear" : "class");
}

// ----------------------------------------------------------------------------------------
// Epochs

struct EpochResult {
  double trainError = 0;  // per sample
  double evalError = 0;
  // Stays at 100 when there is no cross-validation set.
  double percent = 100;
  int status = 0;  // 0, -1 protocol failure, -2 communication failure, or a worker error
};

// One training pass and, with a cross-validation set, one evaluation pass over the run's
// weight buffer.
EpochResult runEpoch(Run& run, Worker* inLine, float rate, int epoch) {
  EpochResult r;
  // The workers are idle: nobody reads the shared buffer while it changes form.
  if (run.batchNorm) unfoldBatchNorm(run);
  // Without threads the caller's own thread runs the worker routine. One call has to deliver both
  // the training and the evaluation sums, since no separate evaluation pass follows in this mode.
  if (!run.threaded) {
    inLine->learningRate = rate;
    inLine->done = 0;
    inLine->trainError = inLine->evalSquared = inLine->evalCorrect = 0;
    inLine->state = kTrain;
    workerMain(inLine);
    if (inLine->error != 0) {
      r.status = inLine->error;
      return r;
    }
  } else {
    r.status = threadedTrainPass(run, rate, epoch);
    if (r.status != 0) return r;
  }
  // Taken before the evaluation, because threadedEvalPass() resets the workers' sums.
  PassSums sums = sumWorkers(run);
  // The divisor is the full index length, separators included, and at least 1 so that an empty
  // list does not divide by zero.
  r.trainError = sums.trainError / std::max<uint32_t>(run.trainLength, 1);
  if (run.cvSamples.set != nullptr) {
    if (run.threaded) {
      r.status = threadedEvalPass(run, epoch);
      if (r.status != 0) return r;
      sums = sumWorkers(run);
    }
    const double length = std::max<uint32_t>(run.cvSamples.length(), 1);
    r.evalError = sums.evalSquared / length;
    r.percent = 100.0 * sums.evalCorrect / length;
  }
  return r;
}

void loadState(Run& run, const TrainState* state) {
  if (state == nullptr) return;
  const size_t W = run.weightCount;
  // Velocities occupy the second half of the buffer, which exists only with momentum above 0.
  if (run.momentum > 0 && state->velocities != nullptr)
    std::copy(state->velocities, state->velocities + W, run.weights.begin() + W);
  // Replaces the network's weights just copied into the buffer, so this has to run after that
  // copy. The stored weights are in folded form, as storeState() saved them.
  if (run.batchNorm && state->weights != nullptr)
    std::copy(state->weights, state->weights + W, run.weights.begin());
}

// Writes into arrays owned by the caller, skipping null ones. They must have room for weightCount
// values, or bnCount values for the normalisation arrays.
void storeState(const Run& run, TrainState* state) {
  if (state == nullptr) return;
  const size_t W = run.weightCount;
  if (run.momentum > 0 && state->velocities != nullptr)
    std::copy(run.weights.begin() + W, run.weights.begin() + 2 * W, state->velocities);
  if (state->adaptive1 != nullptr) std::copy(run.adaptive1.begin(), run.adaptive1.end(), state->adaptive1);
  if (state->adaptive2 != nullptr) std::copy(run.adaptive2.begin(), run.adaptive2.end(), state->adaptive2);
  // When the number of normalised units differs, the normalisation arrays and also the weights are
  // left as they are.
  if (!run.batchNorm || state->bnCount != run.bnCount) return;
  auto put = [](const std::vector<float>& from, float* to) {
    if (to != nullptr) std::copy(from.begin(), from.end(), to);
  };
  put(run.bnScale, state->bnScale);
  put(run.bnShift, state->bnShift);
  put(run.bnMean, state->bnMean);
  put(run.bnVariance, state->bnVariance);
  if (state->weights != nullptr)
    std::copy(run.weights.begin(), run.weights.begin() + W, state->weights);
}

// Resources of one call, released on every way out.
struct RunGuard {
  Run& run;
  std::unique_ptr<Worker> inLine;
  ~RunGuard() {
    if (!run.threaded) run.workers.clear();  // the in-line worker is owned here
    // The workers have to be gone before the condition and the mutex are released, since they wait
    // on them.
    stopWorkers(run);
    if (run.random != nullptr) ranFree(run.random);
    if (run.cond != nullptr) rcRelease(run.cond);
    if (run.mutex != nullptr) rcRelease(run.mutex);
  }
};

// Learning-rate search; the chosen rate or a negative value when none was found (-2: the
// workers failed).
float searchRate(Run& run, Worker* inLine, int method, float start) {
  // Trial rates for method 2 are multiples of the start rate: a start of 0.01 tries 0.16 down to
  // 0.000625.
  static const float kFactors[9] = {16, 8, 4, 2, 1, 0.5f, 0.25f, 0.125f, 0.0625f};
  if (run.verbosity >= 2)
    std::fprintf(stderr, "Searching for a learning rate %s %g (%s method)\n",
                 method == 2 ? "around" : "starting at", start,
                 method == 2 ? "best in range" : "best maximum");
  shuffle(run, run.trainSamples);
  shuffle(run, run.cvSamples);
  const uint32_t full = run.trainLength;
  // Trials use a part of the data: 4 percent, but at least a million samples, and no more than
  // there are. 50 million become 2 million, 10 million become 1 million, and 300000 stay as they
  // are.
  run.trainLength = std::min(full, std::max<uint32_t>(1000000u, full / 25));
  // Without a cross-validation set the training set is evaluated.
  const bool ownCv = run.cvSamples.set == nullptr;
  if (ownCv) run.cvSamples = run.trainSamples;
  const std::vector<float> start_weights(run.weights);
  double bestError = 0;
  float best = -1, rate = start;
  for (int trial = 0;; ++trial) {
    if (method == 2) rate = start * kFactors[trial];
    double sumTrain = 0, sumEval = 0;
    for (int pass = 0; pass < 10; ++pass) {
      // Each pass starts again from the network's own weights, so the ten results measure the same
      // rate and not continued training. Only the weight part is reset; velocities behind it carry
      // over.
      std::copy(run.net->weights, run.net->weights + run.weightCount, run.weights.begin());
      EpochResult r = runEpoch(run, inLine, rate, -1);
      if (r.status != 0) {
        run.trainLength = full;
        run.weights = start_weights;
        return -2;
      }
      sumTrain += r.trainError;
      sumEval += r.evalError;
    }
    const double avgTrain = sumTrain / 10, avgEval = sumEval / 10;
    // Method 1 asks for a gain of more than 0.001, method 2 for any gain. With method 1, start 0.1
    // and errors 0.5, 0.4, 0.3995, the third trial is not below 0.399, so the search ends with the
    // second rate, 0.05.
    bool better = best < 0 || (method == 1 ? avgEval < bestError - 0.001 : avgEval < bestError);
    if (better) {
      best = rate;
      bestError = avgEval;
    }
    // Method 1 stops at the first trial without progress. Method 2 tries all nine factors, and
    // this test also keeps the index inside the table.
    const bool done = method == 1 ? !better : trial == 8;
    if (run.verbosity >= 2)
      std::fprintf(stderr, "\rL-LR %2i %8.5f %8.5f m\u2207=%5.2f%% lrate=%g %s%s          \n", trial,
                   avgTrain, avgEval, 0.0, rate, better || done ? "<-- " : "",
                   better ? "best thus far" : done ? "done" : "           ");
    if (done) break;
    if (method == 1) rate *= 0.5f;
  }
  // The shortened length, the buffer and the borrowed evaluation set are put back, so training
  // starts as if no search had modified them.
  run.trainLength = full;
  run.weights = start_weights;
  if (ownCv) run.cvSamples = SampleIndex{};
  if (best > 0 && run.verbosity >= 1) std::printf("Using a learning rate of %f\n", best);
  return best;
}

}  // namespace

}  // namespace wwe::train

using namespace wwe::train;

extern "C" {

// Returns one weight per class in a buffer the caller must free with memFree(). All weights are 1
// when scaling is off or there is no set.
float* trainClassCounts(const TrainData* set, uint32_t k, int noScaling, const uint32_t* quotas) {
  auto* weights = static_cast<float*>(memAlloc(sizeof(float) * std::max<uint32_t>(k, 1)));
  for (uint32_t j = 0; j < k; ++j) weights[j] = 1.0f;
  if (noScaling || set == nullptr || k == 0) return weights;
  std::vector<double> counts(k, 0.0);
  // Quotas describe how often a balanced class is really visited, so they replace the label counts
  // when given.
  if (quotas != nullptr) {
    for (uint32_t j = 0; j < k; ++j) counts[j] = quotas[j];
  } else if (set->labels != nullptr) {
    for (uint32_t i = 0; i < set->count; ++i)
      if (set->labels[i] < k) counts[set->labels[i]] += 1;
  }
  double total = 0;
  for (double c : counts) total += c;
  for (uint32_t j = 0; j < k; ++j) {
    double w = 1e-4;
    // The weight is the class count divided by the mean count of the other classes, limited to
    // 0.0001 to 1. Counts of 10, 20 and 70 give 2 * 10 / 90 = 0.22, 2 * 20 / 80 = 0.5 and 2 * 70 /
    // 30 = 4.67, cut to 1. A class that holds all samples gets 1, avoiding a zero divisor, and an
    // empty one gets the minimum.
    if (counts[j] > 0) w = total > counts[j] ? (k - 1) * counts[j] / (total - counts[j]) : 1.0;
    weights[j] = static_cast<float>(std::clamp(w, 1e-4, 1.0));
  }
  return weights;
}

// Trains the network in place and returns the epoch index at which it stopped. epochCount is an
// end index: firstEpoch 5 and epochCount 10 run epochs 5 to 9 and return 10. Errors return -1 or
// 0, so the caller must read code to tell a failure from a result.
int32_t dnnTrainM(DnnFC* net, uint32_t trainFlags, int32_t firstEpoch, int32_t epochCount,
                  float learningRate, float learningRateDecay, float minLearningRate,
                  float minError, double weightDecay, float dropout, float momentum,
                  float maxGradient, float classThreshold, float timeMask, float freqMask,
                  int32_t adaptive, int32_t batchNorm, const int32_t* learnLayers,
                  uint32_t miniBatch, uint32_t averageCount, int32_t globalAverage,
                  int32_t keepBest, int32_t rateSearch, const TrainData* train,
                  const TrainBalance* trainBalance, const TrainData* crossValidation,
                  const TrainBalance* crossValidationBalance, void* user,
                  trainProgressFn progress, const FcontextDef* context,
                  const char* const* devices, uint32_t deviceCount, int32_t verbosity,
                  const int32_t* singleBatch, int32_t* code, TrainState* state) {
  int32_t ignored = 0;
  if (code == nullptr) code = &ignored;
  // If the first device is exactly "CPUx1", the work runs on the calling thread, further entries
  // are ignored, and a failed thread initialisation does not matter.
  const bool inLineOnly = devices != nullptr && deviceCount > 0 && devices[0] != nullptr &&
                          std::strcmp(devices[0], "CPUx1") == 0;
  // Checks.
  if (cncrInit() != 0 && !inLineOnly) {
    *code = TRAIN_ERR_THREADS;
    return -1;
  }
  if (!hasFrames(train) || devices == nullptr || deviceCount == 0 || dnnCheckF(net) != 0 ||
      net->layerCount < 2 || (crossValidation != nullptr && !hasFrames(crossValidation))) {
    *code = TRAIN_ERR_INPUT;
    return -1;
  }
  if (learningRate < minLearningRate) {
    *code = TRAIN_ERR_RATE;
    return -1;
  }
  Run run;
  run.net = net;
  run.layers = net->layerCount;
  const uint8_t outKind = net->kinds[run.layers - 1];
  // The bias unit is not an output, so it is taken off the layer size.
  run.outputs = net->sizes[run.layers - 1] - biasFlag(outKind);
  // The mask test holds for kinds 2 and 3 (relu and linear) and not for 0 and 4 (sigmoid and
  // softmax), so the latter can be trained from labels alone.
  const bool needsTargets = (activation(outKind) != 7 && (outKind & 3u) != 0) ||
                            activation(outKind) == 7;  // relu-clipped has no class error term
  const bool targetsPresent =
      hasTargets(train) && (crossValidation == nullptr || hasTargets(crossValidation));
  auto targetsFit = [&](const TrainData* set) {
    // Wider targets than outputs are accepted. run.targetDim is later set to the number of
    // outputs, not to the width of the set.
    return set == nullptr || set->targetDim >= run.outputs;
  };
  if (needsTargets) {
    if (!targetsPresent || !targetsFit(train) || !targetsFit(crossValidation)) {
      if (verbosity != 0) std::fprintf(stderr, kNoTargets);
      *code = TRAIN_ERR_INPUT;
      return -1;
    }
    run.linear = true;
  } else if (targetsPresent && targetsFit(train) && targetsFit(crossValidation) &&
             activation(outKind) != 4) {
    // A sigmoid output with fitting targets is trained on them even if labels are present too.
    run.linear = true;
  } else {
    // A softmax output always learns from labels.
    if (train->labels == nullptr || (crossValidation != nullptr && crossValidation->labels == nullptr)) {
      std::fprintf(stderr, kNoClasses);
      *code = TRAIN_ERR_INPUT;
      return -1;
    }
    // Labels are required at this point, but a softmax output with fitting targets in both sets
    // also has the flag set, which gives targetDim a value.
    run.linear = activation(outKind) == 4 && targetsPresent && targetsFit(train) &&
                 targetsFit(crossValidation);
  }
  // Mask fractions of 1 or more would leave no start position in the window or the frame.
  if (timeMask >= 1 || freqMask >= 1 || miniBatch == 0) {
    *code = TRAIN_ERR_INPUT;
    return -1;
  }
  // Written as a negated range test so that NaN, which fails both comparisons, also becomes 0.
  if (!(weightDecay >= 0 && weightDecay <= 1)) weightDecay = 0;
  run.targetDim = run.linear ? run.outputs : 0;
  run.flags = trainFlags;
  run.weightDecay = static_cast<float>(weightDecay);
  run.dropout = dropout;
  run.momentum = momentum;
  run.classThreshold = classThreshold;
  run.timeMask = timeMask;
  run.freqMask = freqMask;
  run.adaptive = adaptive != 0;
  run.batchNorm = batchNorm != 0;
  run.miniBatch = miniBatch;
  run.averageCount = averageCount;
  run.globalAverage = globalAverage != 0;
  run.context = context;
  run.verbosity = verbosity;
  run.singleBatch = singleBatch;
  run.progress = progress;
  run.user = user;
  run.weightCount = dnnNumWeightsF(net);
  // Without a layer list all layers learn.
  run.learned.assign(run.layers - 1, 1);
  if (learnLayers != nullptr)
    for (uint32_t j = 0; j + 1 < run.layers; ++j) run.learned[j] = learnLayers[j] != 0;
  // Adds up all layers but the output, bias units included, matching the way foldRows() steps
  // through the arrays.
  for (uint32_t i = 0; i + 1 < run.layers; ++i) run.bnCount += net->sizes[i];

  const uint32_t trainSeparators = separatorCount(train);
  const uint32_t cvSeparators = separatorCount(crossValidation);
  if (verbosity >= 2)
    banner(run, maxGradient, keepBest != 0, train, crossValidation, trainSeparators, cvSeparators);

  // Declared after run, so it is destroyed first and its cleanup still finds run intact on each
  // return below.
  RunGuard guard{run, nullptr};
  // The fixed seed makes the sequence of draws start the same in each call.
  run.random = ranNew(42);
  buildSampleIndex(run.trainSamples, train, trainBalance, run.outputs);
  buildSampleIndex(run.cvSamples, crossValidation, crossValidationBalance, run.outputs);
  // With balancing this is the sum of the quotas and can be larger than the number of samples in
  // the set.
  run.trainLength = run.trainSamples.length();
  // Training and evaluation share one array of marks, so it is sized for the longer list.
  run.takeMarks.assign(std::max(run.trainSamples.length(), run.cvSamples.length()), -1);
  if (train->labels != nullptr) {
    const uint32_t K = net->sizes[run.layers - 1];
    std::vector<uint32_t> quotas;
    if (run.trainSamples.balanced) {
      // The last quota belongs to labels without an output and is dropped. The list is then filled
      // with zeros up to the layer size, which may include a bias unit.
      quotas.assign(run.trainSamples.quotas.begin(), run.trainSamples.quotas.end() - 1);
      quotas.resize(K, 0);
    }
    float* weights = trainClassCounts(train, K, (trainFlags & TRAIN_CLASS_SCALE) == 0,
                                      quotas.empty() ? nullptr : quotas.data());
    run.classWeights.assign(weights, weights + K);
    memFree(weights);
    if ((trainFlags & (TRAIN_SEEN_OUTPUTS | TRAIN_PAIR_MARKS)) == TRAIN_SEEN_OUTPUTS) {
      run.seenOutputs.assign(run.outputs, 0);
      // Labels are read in set order, not through the index, so the bound must not exceed the set
      // even when repeated frames make trainLength larger.
      const uint32_t m = std::min(run.trainLength, train->count);
      for (uint32_t i = 0; i < m; ++i)
        if (train->labels[i] < run.outputs) run.seenOutputs[train->labels[i]] = 1;
    }
  }

  // Shared buffers.
  const size_t W = run.weightCount;
  // The first W values are the weights; with momentum a second block of W values holds the
  // velocities.
  run.weights.assign(momentum > 0 ? 2 * W : W, 0.0f);
  // Mean 0, variance 1, shift 0 and scale 1 make folding practically an identity, so training
  // without a saved state starts from the given weights.
  run.bnMean.assign(run.bnCount, 0.0f);
  run.bnVariance.assign(run.bnCount, 1.0f);
  run.bnShift.assign(run.bnCount, 0.0f);
  run.bnScale.assign(run.bnCount, 1.0f);
  run.adaptive1.assign(W, 0.0f);
  run.adaptive2.assign(W, 1.0f);
  if (state != nullptr) {
    // Copies as many values as the target already holds, so the buffers above must have their
    // final size first.
    auto take = [&](const float* from, std::vector<float>& to) {
      if (from != nullptr) to.assign(from, from + to.size());
    };
    take(state->adaptive1, run.adaptive1);
    take(state->adaptive2, run.adaptive2);
    // Saved statistics for a different number of units are ignored and the neutral values stay.
    if (state->bnCount == run.bnCount) {
      take(state->bnScale, run.bnScale);
      take(state->bnShift, run.bnShift);
      take(state->bnMean, run.bnMean);
      take(state->bnVariance, run.bnVariance);
    }
  }

  // Workers.
  if (!inLineOnly) {
    // Set before anything is created, so that the guard treats the list as pool workers on the
    // early returns below.
    run.threaded = true;
    run.mutex = cncrMutexNew(0);
    run.cond = cncrCondNew();
    if (run.mutex == nullptr || run.cond == nullptr) {
      *code = TRAIN_ERR_THREADS;
      return 0;
    }
    // These retains pair with the releases in RunGuard.
    rcRetain(run.mutex);
    rcRetain(run.cond);
    const int error = createThreads(run, devices, deviceCount);
    if (error != 0) {
      *code = error;
      return 0;
    }
  } else {
    guard.inLine = std::make_unique<Worker>();
    guard.inLine->run = &run;
    run.workers.push_back(guard.inLine.get());
  }
  // Null in threaded mode; runEpoch() uses it only when the run is not threaded.
  Worker* inLine = guard.inLine.get();

  float rate = learningRate;
  if (rateSearch == 1 || rateSearch == 2) {
    const float found = searchRate(run, inLine, rateSearch, rate);
    if (found <= 0) {
      *code = found == -2 ? TRAIN_ERR_RUNNING : TRAIN_OK;
      return 0;
    }
    rate = found;
  }

  // Large enough that an ordinary first error counts as an improvement.
  double best = 1e19;
  int32_t e = firstEpoch;
  bool firstPass = true;
  for (; e < epochCount; ++e) {
    // Each epoch starts from the network's weights. With keepBest an epoch that got worse was not
    // copied there, so the next one begins again from the best weights with the lowered rate.
    std::copy(net->weights, net->weights + W, run.weights.begin());
    if (firstPass) loadState(run, state);
    firstPass = false;
    const EpochResult r = runEpoch(run, inLine, rate, e);
    if (r.status == -1) {
      *code = TRAIN_ERR_RUNNING;
      return -1;
    }
    if (r.status != 0) {
      *code = r.status > 0 && r.status < 256 ? r.status : TRAIN_ERR_RUNNING;
      return 0;
    }
    // Saved before the keep-best decision, so the state follows the latest epoch even when its
    // weights are not taken into the network.
    storeState(run, state);
    const double monitored = crossValidation != nullptr ? r.evalError : r.trainError;
    // A tie counts as an improvement. With a best of 0.20, another 0.20 keeps the rate, while 0.25
    // multiplies it by the decay.
    const bool improved = !(monitored > best);
    if (improved) {
      best = monitored;
    } else {
      rate *= learningRateDecay;
    }
    if (improved || keepBest == 0) std::copy(run.weights.begin(), run.weights.begin() + W, net->weights);
    // Leaves before the report and before e is advanced, so the return value is the index of the
    // epoch that met the limit.
    if (rate < minLearningRate || monitored < minError) break;
    const double length = run.trainLength;
    if (progress != nullptr) {
      TrainProgress p{};
      p.user = user;
      p.epoch = e;
      p.count = p.total = run.trainLength;
      p.errorTotal = static_cast<float>(length * r.trainError);
      p.crossValidationError = static_cast<float>(r.evalError);
      p.learningRate = rate;
      p.percentCorrect = static_cast<float>(r.percent);
      progress(&p, TRAIN_PROGRESS_EPOCH);
      // The callback may write a new learningRate into the struct; it takes effect in the next
      // epoch.
      rate = p.learningRate;
    } else if (verbosity >= 1) {
      std::printf("\r%3i %.5f %.0f %.2f%% %.5f %g\n", e, r.trainError, length * r.trainError,
                  r.percent, crossValidation != nullptr ? r.evalError : 0.0, rate);
    }
  }
  if (verbosity >= 2) {
    uint64_t all = 0;
    for (const Worker* w : run.workers) all += w->totalDone;
    if (all > 0) std::fprintf(stderr, "\rCPU threads: %.02f%% %zu\n", 100.0, static_cast<size_t>(all));
  }
  // Waits until all workers are idle, so none is stopped in the middle of a pass. The guard then
  // joins them.
  if (run.threaded && trainSignal(run, kIdle, kStop, 26) != 0) {
    *code = TRAIN_ERR_RUNNING;
    return -1;
  }
  *code = TRAIN_OK;
  return e;
}

}  // extern "C"
