// Task parameters by numeric ID: where each lives in the task, how it is scaled when read and
// how a float is stored back.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Entries are found by position alone, so inserting or moving one shifts later names away from the
// case numbers in readParam and storeParam. Position 17, for example, must stay ADAPT_SVTHRESH
// because both switches handle it as ID 18.
struct ParamName {
  const char* name;
  // Affects reading only: taskGet answers a hidden ID like an unknown one unless includeHidden is
  // set.
  bool hidden;
};

// Indexed by ID - 1.
constexpr ParamName kParams[ADAPT_PARAM_COUNT] = {
    {"ADAPT_MODEL_TYPE", false}, {"ADAPT_TASK_OBJECT_VERSION", false}, {"ADAPT_SV_METHOD", false},
    {"ADAPT_FEATURE_TYPE", false}, {"ADAPT_SAMPLE_RATE", false}, {"ADAPT_FRAME_SIZE", false},
    {"ADAPT_SAVE_ENROLLMENT_AUDIO", false}, {"ADAPT_USE_SIDE_STATES", true},
    {"ADAPT_USE_GRAMMAR_ALIGNMENTS", false}, {"ADAPT_NUM_ENROLLMENTS", false},
    {"ADAPT_NUM_ENROLLMENTS_WITH_CONTEXT", false}, {"ADAPT_SHORTPEN", true}, {"ADAPT_LONGPEN", true},
    {"ADAPT_ABSBEAM", true}, {"ADAPT_DELAY1", false}, {"ADAPT_DELAYM", false}, {"ADAPT_EPQ_MIN", false},
    {"ADAPT_SVTHRESH", false}, {"ADAPT_SAMPPERCAT_ACROSS", true}, {"ADAPT_SAMPPERCAT_ACROSS_MIN", true},
    {"ADAPT_LEARN_RATE_ACROSS", true}, {"ADAPT_ITERATIONS_ACROSS", true}, {"ADAPT_DROPOUT_ACROSS", true},
    {"ADAPT_SAMPPERCAT_WITHIN", true}, {"ADAPT_SAMPPERCAT_WITHIN_MIN", true},
    {"ADAPT_LEARN_RATE_WITHIN", true}, {"ADAPT_ITERATIONS_WITHIN", true}, {"ADAPT_DROPOUT_WITHIN", true},
    {"ADAPT_PARAM_A", false}, {"ADAPT_PARAM_A_OFFSET", false}, {"ADAPT_PARAM_B", true},
    {"ADAPT_DUR_WEIGHT", true}, {"ADAPT_SIL_PERCENT", true}, {"ADAPT_NOISE_PERCENT", true},
    {"ADAPT_DUR_MIN_FACTOR", true}, {"ADAPT_DUR_MAX_FACTOR", true}, {"ADAPT_TRAIN_RAND_FACTOR", true},
    {"ADAPT_LEARN_DECAY", true}, {"ADAPT_LEARN_RATE_MIN", true}, {"ADAPT_WEIGHT_DECAY", true},
    {"ADAPT_MOMENTUM", true}, {"ADAPT_LAYERS", true}, {"ADAPT_ENABLE_THREADS", false},
    {"ADAPT_PHNREC_BEAM", true}, {"ADAPT_PHNREC_SHORTPEN", true}, {"ADAPT_PHNREC_LONGPEN", true},
    {"ADAPT_PHNREC_GARBAGE", true}, {"ADAPT_PHNREC_DUR_WEIGHT", true}, {"ADAPT_FINDSPEECH_MINDUR", true},
    {"ADAPT_FINDSPEECH_MINSNR", true}, {"ADAPT_FINDSPEECH_POP", true}, {"ADAPT_DO_SPEECH_DETECT", false},
    {"ADAPT_CONTEXT_POSTPROCESS", false}, {"ADAPT_NNSV_EPOCHS", true}, {"ADAPT_NNSV_LEARN_RATE", true},
    {"ADAPT_NNSV_MOMENTUM", true}, {"ADAPT_NNSV_D_LEARN_RATE", true}, {"ADAPT_NNSV_MIN_ERR", true},
    {"ADAPT_NNSV_DROPOUT", true}, {"ADAPT_NNSV_SCALE", true}, {"ADAPT_NNSV_SV_DIFF", true},
    {"ADAPT_CHECK_TRIGGER_PHRASE_QUALITY", false}, {"ADAPT_CHECK_TRIGGER_ENERGY_MIN", false},
    {"ADAPT_CHECK_TRIGGER_ENERGY_STD_DEV", false}, {"ADAPT_CHECK_TRIGGER_SIL_BEG_MSEC", false},
    {"ADAPT_CHECK_TRIGGER_SIL_END_MSEC", false}, {"ADAPT_CHECK_TRIGGER_SNR", false},
    {"ADAPT_CHECK_TRIGGER_RECORDING_VARIANCE", false}, {"ADAPT_CHECK_TRIGGER_POOR_RECORDINGS_LIMIT", false},
    {"ADAPT_CHECK_TRIGGER_CLIPPING_FRAMES", false}, {"ADAPT_CHECK_TRIGGER_VOWEL_DUR", false},
    {"ADAPT_CHECK_TRIGGER_REPETITION", false}, {"ADAPT_CHECK_TRIGGER_SIL_IN_PHRASE", false},
    {"ADAPT_CHECK_TRIGGER_SPOT", false}, {"ADAPT_NUM_THREADS", false}, {"ADAPT_PCA_NUM_EIGENVECTORS", true},
    {"ADAPT_PCA_NOISE_WAV_SUB_LEN_MS", true}, {"ADAPT_PCA_PRECOMPUTE", true}, {"ADAPT_PCA_USE_DELTA", true},
    {"ADAPT_PCA_ENROLL_MIN_SNR", true}, {"ADAPT_PCA_ENROLL_MAX_SNR", true}, {"ADAPT_PCA_ENROLL_NUM_NOISE", true},
    {"ADAPT_PCA_ENROLL_RANDSCALE", true}, {"ADAPT_PCA_ENROLL_IN_CLASS_COUNT", true},
    {"ADAPT_PCA_ENROLL_OUT_CLASS_COUNT", true}, {"ADAPT_PCA_ENROLL_LRATE", true},
    {"ADAPT_PCA_ENROLL_LRATE_DECAY", true}, {"ADAPT_PCA_ENROLL_MAX_ITERS", true},
    {"ADAPT_PCA_ENROLL_USE_SYNTH_NOISE", true}, {"ADAPT_PCA_ENROLL_USE_DISTANCE", true},
    {"ADAPT_PCA_ENROLL_USE_SD", true}, {"ADAPT_CA_SNR_THRESH", true}, {"ADAPT_CA_CLUSTER_NNSV0_THRESH", true},
    {"ADAPT_CA_ACCEPT_NNSV0_THRESH", true}, {"ADAPT_CA_MIN_POOL_SIZE", false}, {"ADAPT_CA_MAX_POOL_SIZE", false},
    {"ADAPT_CA_MAX_DATA_IN_CLUSTER", false}, {"ADAPT_CA_OLD_VS_BAD", false}, {"ADAPT_CA_STOP_CLUSTER_AT_N", false},
    {"ADAPT_CA_MAX_NUM_USERS", false}, {"ADAPT_CA_EVAL_THRESHOLD", false}, {"ADAPT_CA_MODE", false},
    {"ADAPT_CA_INIT_SEARCH_OFFSET", false}, {"ADAPT_CA_OPERATING_POINT", false},
};

constexpr char kNotFoundGet[] = "taskGet: parameter not found";
constexpr char kNotFoundSet[] = "taskSet: parameter not found";
constexpr char kNoRecognizerGet[] = "taskGet: recognizer is NULL";
constexpr char kNoRecognizerSet[] = "taskSet: recognizer is NULL";

bool inRange(int32_t id, int32_t lo, int32_t hi) { return id >= lo && id <= hi; }

// The places of a task a parameter may live in; NULL where absent.
struct Places {
  // These pointers are borrowed from the task and looked up anew for each get or set. They must
  // not be kept across a change to the task's lists.
  AdaptTask* task;
  AdaptRecog* recog = nullptr;
  AdaptFeatureOb* feature = nullptr;
  AdaptParamsTrig* adapt = nullptr;
  AdaptParamsNnsv* nnsv = nullptr;
  // Tells whether nnsv is backed by a nonzero count. IDs 54 to 60 need only the pointer, while ID
  // 61 needs this flag as well.
  bool nnsvCounted = false;
  AdaptTriggerEnrollSettings* enroll = nullptr;
  AdaptContAdapt* ca = nullptr;
  AdaptContAdaptParams* caParams = nullptr;
  AdaptPcaParams* pcaParams = nullptr;

  explicit Places(AdaptTask* t) : task(t) {
    // Each list contributes its first element only, and needs both a positive count and a pointer.
    // The order of these lines matters, as features depend on recog and the last two places depend
    // on ca.
    if (t->recogCount > 0 && t->recogs != nullptr) recog = t->recogs;
    if (recog != nullptr && recog->featureCount > 0 && recog->features != nullptr) feature = recog->features;
    if (t->adaptParamCount > 0 && t->adaptParams != nullptr) adapt = t->adaptParams;
    nnsv = t->nnsv;
    nnsvCounted = t->nnsvCount > 0 && t->nnsv != nullptr;
    // A positive count does not prove the pointer here, so the helpers below test enroll again.
    if (t->enrollSettingsCount > 0) enroll = t->enrollSettings;
    if (t->contAdaptCount > 0 && t->contAdapt != nullptr) ca = t->contAdapt;
    if (ca != nullptr && ca->paramCount > 0 && ca->params != nullptr) caParams = ca->params;
    if (ca != nullptr && ca->pcaCount > 0 && ca->pca != nullptr && ca->pca->paramCount > 0 && ca->pca->params != nullptr)
      pcaParams = ca->pca->params;
  }
  // s[k] of the search list, NULL when the list or the value is absent.
  int32_t* search(uint32_t k) const {
    return recog != nullptr && recog->searchParams != nullptr && k < recog->searchParamCount ? &recog->searchParams[k] : nullptr;
  }
  const uint32_t* phone(uint32_t k) const {
    return recog != nullptr && recog->phoneParams != nullptr && k < recog->phoneParamCount ? &recog->phoneParams[k] : nullptr;
  }
  // Gives 0 when the settings or their values are absent, so callers can compare against the count
  // without a null check.
  uint32_t enrollCount() const { return enroll != nullptr && enroll->values != nullptr ? enroll->valueCount : 0; }
  int32_t* e(uint32_t k) const { return k < enrollCount() ? &enroll->values[k] : nullptr; }
  // A threshold is a fraction kept in two parallel arrays, and is usable only if both exist and
  // the index is below the shared count.
  bool threshold(uint32_t i) const {
    return enroll != nullptr && enroll->numerators != nullptr && enroll->denominators != nullptr && i < enroll->thresholdCount;
  }
};

// taskGet turns Value into a stored result with 0, Missing into the not-found code, and Absent
// into 0 with the output left at ADAPT_PARAM_UNSET.
enum class Read { Value, Missing, Absent };

struct Reading {
  Read kind;
  double value = 0.0;
};

Reading value(double v) { return {Read::Value, v}; }
constexpr Reading kMissing{Read::Missing};  // unknown or unavailable: code 7
constexpr Reading kAbsent{Read::Absent};    // place absent, answered 0 with the value unset

// The adaptation-parameter read of IDs 19-43 (ID 43 is answered 0 without the place).
Reading readAdapt(int32_t id, const AdaptParamsTrig* a) {
  if (a == nullptr) return id == 43 ? kAbsent : kMissing;
  switch (id) {
    case 19: return value(a->sampPerCatAcross);
    case 20: return value(a->sampPerCatMinAcross);
    // Fractions are stored as integers and divided as doubles, so nothing is truncated: 2048 reads
    // as 0.5. The divisor differs by field (4096, 512 or 8192), and a wrong one would give a
    // plausible but false number.
    case 21: return value(a->learnRateAcross / 4096.0);
    case 22: return value(a->iterationsAcross);
    case 23: return value(a->dropOutAcross / 4096.0);
    case 24: return value(a->sampPerCatWithin);
    case 25: return value(a->sampPerCatMinWithin);
    case 26: return value(a->learnRateWithin / 4096.0);
    case 27: return value(a->iterationsWithin);
    case 28: return value(a->dropOutWithin / 4096.0);
    case 29: return value(a->paramA);
    case 30: return value(a->paramAOffset);
    case 31: return value(a->paramB);
    case 32: return value(a->durWeight);
    case 33: return value(a->silPercent);
    case 34: return value(a->noisePercent);
    case 35: return value(a->durMinFactor / 512.0);
    case 36: return value(a->durMaxFactor / 512.0);
    case 37: return value(a->randFactor / 8192.0);
    case 38: return value(a->learnDecay / 8192.0);
    case 39: return value(a->learnRateMin / 8192.0);
    case 40: return value(a->weightDecay / 8192.0);
    case 41: return value(a->momentum / 8192.0);
    case 42: return value(a->layers);
    // Stands for ID 43, since readParam passes only 19 to 43.
    default: return value(a->enableThreads);
  }
}

Reading readNnsv(int32_t id, const Places& p) {
  // Handled apart from the rest because it has a stricter presence test and counts in 1024ths,
  // where the others with a fraction use thousandths.
  if (id == 61) return p.nnsvCounted ? value(p.nnsv->svDiff / 1024.0) : kAbsent;
  const AdaptParamsNnsv* n = p.nnsv;
  if (n == nullptr) return kAbsent;
  switch (id) {
    case 54: return value(n->epochs);
    // Decimal scaling: a stored 5 reads as 0.005.
    case 55: return value(n->learnRate / 1000.0);
    case 56: return value(n->momentum / 1000.0);
    case 57: return value(n->learnRateDecay / 1000.0);
    case 58: return value(n->minError / 1000.0);
    case 59: return value(n->dropout / 1000.0);
    // Stands for ID 60, the only one left in the range.
    default: return value(n->scale / 1000.0);
  }
}

Reading readPca(int32_t id, const AdaptPcaParams* q) {
  if (q == nullptr) return kAbsent;
  switch (id) {
    case 76: return value(q->dimension);
    case 77: return value(q->noiseSubLengthMs);
    case 78: return value(q->precompute);
    case 79: return value(q->useDelta);
    // Stored in 1024ths, so 10240 reads as 10.0.
    case 80: return value(q->minSnrQ10 / 1024.0);
    case 81: return value(q->maxSnrQ10 / 1024.0);
    case 82: return value(q->noiseCount);
    case 83: return value(q->randScaleQ10 / 1024.0);
    case 84: return value(q->inClassCount);
    case 85: return value(q->outClassCount);
    // This rate is in ten-thousandths while its decay on the next line is in thousandths: 25 reads
    // as 0.0025 here and as 0.025 there.
    case 86: return value(q->learnRate / 10000.0);
    case 87: return value(q->learnRateDecay / 1000.0);
    case 88: return value(q->maxIterations);
    case 89: return value(q->useSynthNoise);
    case 90: return value(q->useDistance);
    // Stands for ID 91, the last one readParam sends here.
    default: return value(q->useSd);
  }
}

Reading readCa(int32_t id, const Places& p) {
  // This ID has a real default, 0, when the parameters are absent, where the others leave the
  // output unset.
  if (id == 103 && p.caParams == nullptr) return value(0);
  // The operating point sits in the continuous-adaptation struct itself, so it can be read even
  // when that struct has no parameter list.
  if (id == 104) return p.ca != nullptr ? value(p.ca->operatingPoint) : kAbsent;
  const AdaptContAdaptParams* c = p.caParams;
  if (c == nullptr) return kAbsent;
  switch (id) {
    case 92: return value(c->snrThreshold / 1024.0);
    case 93: return value(c->clusterNnsv0Threshold / 1024.0);
    case 94: return value(c->acceptNnsv0Threshold / 1024.0);
    case 95: return value(c->minPoolSize);
    case 96: return value(c->maxPoolSize);
    case 97: return value(c->maxDataInCluster);
    case 98: return value(c->oldVsBad / 1024.0);
    case 99: return value(c->stopClusterAtN);
    case 100: return value(c->maxNumUsers);
    case 101:
      // Only the first threshold of the list is visible through this ID; a stored 1536 reads as
      // 1.5.
      return c->evalThresholdCount > 0 && c->evalThresholds != nullptr ? value(c->evalThresholds[0] / 1024.0) : kAbsent;
    case 102: return value(c->mode);
    default: return value(c->initSearchOffset);
  }
}

// Turns an ID into a scaled value. IDs 1 and 3 dereference recog without a test, so taskGet must
// have applied needsRecognizerToRead first. The switch takes the single cases, and the ranges
// after it go to the group readers.
Reading readParam(int32_t id, const Places& p) {
  const auto orMissing = [](const auto* v, double scale = 1.0) { return v != nullptr ? value(*v / scale) : kMissing; };
  const uint32_t n = p.enrollCount();
  switch (id) {
    // The subtraction happens in double, so a recogType of 0 reads as -1 and cannot wrap.
    case 1: return value(static_cast<double>(p.recog->recogType) - 1);
    case 2: return value(p.task->objectVersion);
    case 3: return value(p.recog->svMethod);
    case 4: return p.feature != nullptr ? value(p.feature->kind) : kMissing;
    // Stored in 512ths: 8192000 reads as 16000.
    case 5: return p.feature != nullptr ? value(p.feature->sampleRateQ9 / 512.0) : kMissing;
    case 6: return p.feature != nullptr ? value(p.feature->framePeriodQ9 / 512.0) : kMissing;
    // The enrollment values form a list of varying length. A list too short to hold an entry
    // answers with a default instead of a failure, which is 0 for IDs 7, 8, 9, 11 and 53 and 3 for
    // ID 10.
    case 7: return value(n >= 18 ? p.enroll->values[17] : 0);
    case 8: return value(n >= 19 ? p.enroll->values[18] : 0);
    case 9: return value(n >= 20 ? p.enroll->values[19] : 0);
    case 10: return value(n >= 16 ? p.enroll->values[15] : 3);
    case 11: return value(n >= 17 ? p.enroll->values[16] : 0);
    // The stored value is a natural logarithm in 32nds, and the caller gets the plain factor: 0
    // reads as 1.0 and -32 as about 0.368.
    case 12: return p.search(0) != nullptr ? value(std::exp(*p.search(0) / 32.0)) : kMissing;
    case 13: return p.search(1) != nullptr ? value(std::exp(*p.search(1) / 32.0)) : kMissing;
    // Uses the same 32nds as the two penalties but stays in the logarithmic domain, with no
    // exponential applied.
    case 14: return orMissing(p.search(2), 32.0);
    case 15: return orMissing(p.search(3));
    case 16: return orMissing(p.search(4));
    case 17: return orMissing(p.search(5));
    case 18: return orMissing(p.search(6), 8192.0);
    // The phoneme-recognition values are read as signed: penalties may be negative.
    case 44: return p.phone(0) != nullptr ? value(std::pow(10.0, static_cast<int32_t>(*p.phone(0)) / 512.0)) : kMissing;
    // The array is unsigned, so the cast must come before the division. A stored 4294967264 is -32
    // and reads as about 0.368; without the cast the exponential would overflow to infinity.
    case 45: return p.phone(1) != nullptr ? value(std::exp(static_cast<int32_t>(*p.phone(1)) / 32.0)) : kMissing;
    case 46: return p.phone(2) != nullptr ? value(std::exp(static_cast<int32_t>(*p.phone(2)) / 32.0)) : kMissing;
    case 47: return p.phone(3) != nullptr ? value(static_cast<int32_t>(*p.phone(3))) : kMissing;
    case 48: return p.phone(4) != nullptr ? value(static_cast<int32_t>(*p.phone(4))) : kMissing;
    // These four IDs map to consecutive enrollment values, 49 to index 5 up to 52 to index 8.
    // storeParam writes ID 52 at the same index 8.
    case 49: case 50: case 51: case 52: return orMissing(p.e(static_cast<uint32_t>(id - 44)));
    case 53: return value(n >= 15 ? p.enroll->values[14] : 0);
    case 62: return p.enroll != nullptr ? value(p.enroll->phraseQuality / 4096.0) : kMissing;
    // The count is held by the task, yet it is reported only when adaptation parameters exist.
    case 75: return p.adapt != nullptr ? value(p.task->threadCount) : kAbsent;
    default: break;
  }
  if (inRange(id, 19, 43)) return readAdapt(id, p.adapt);
  if (inRange(id, 54, 61)) return readNnsv(id, p);
  if (inRange(id, 63, 74)) {
    const uint32_t i = static_cast<uint32_t>(id - 63);
    if (!p.threshold(i)) return kMissing;
    // Both sides become float before dividing, so 3 over 4 reads as 0.75 and not as integer 0.
    return value(static_cast<float>(p.enroll->numerators[i]) / static_cast<float>(p.enroll->denominators[i]));
  }
  if (inRange(id, 76, 91)) return readPca(id, p.pcaParams);
  if (inRange(id, 92, 104)) return readCa(id, p);
  return kMissing;
}

// For these IDs a missing recognizer is an argument error with its own text, not an unknown
// parameter. A new case in readParam that dereferences recog must be listed here as well.
bool needsRecognizerToRead(int32_t id) {
  return id == 1 || inRange(id, 3, 6) || inRange(id, 12, 18) || inRange(id, 44, 48);
}

// Prints whatever the verbosity is. taskGet uses it for an unknown task name, a hidden or unknown
// ID and a missing place alike, so the code does not tell these apart.
int notFound(AdaptObject* object, int32_t id) {
  std::printf("Error finding parameter %d\n", id);
  adaptError(object, kNotFoundGet);
  return ADAPT_ERROR_NOT_FOUND;
}

AdaptTask* findTask(AdaptObject* object, const char* name, int* code) {
  int32_t index = -1, type = 0;
  *code = adaptTaskFind(object, name, &index, &type);
  return *code == 0 ? object->tasks[index].task : nullptr;
}

// Conversions of a stored float: through a saturating int64 step, so no value (infinite or
// out of range) is undefined; the caller refuses NaN first.
int64_t saturatingInt64(double x) {
  // The limit lies a little under 2 to the power 63, about 9.223e18, so each value that reaches
  // the cast fits in the integer.
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}
// Adds a half and then truncates toward zero: 2.5 gives 3, while -2.6 becomes -2.1 and gives -2.
int64_t halfUp(double x) { return saturatingInt64(x + 0.5); }
// Mirrors the rounding for negative input, so -2.6 gives -3. Used for IDs 17, 18 and 30.
int64_t halfAway(double x) { return saturatingInt64(x >= 0 ? x + 0.5 : x - 0.5); }
int64_t towardZero(double x) { return saturatingInt64(x); }

template <typename T>
T narrow(int64_t v) {
  // Clamps to the field's range instead of dropping high bits: 40000 stored to a 16-bit signed
  // field becomes 32767.
  if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <typename T>
bool store(T* target, int64_t v) {
  // A null target is how the Places helpers report an absent value. The false travels up and
  // becomes the not-found code in Adapt_taskSet.
  if (target == nullptr) return false;
  *target = narrow<T>(v);
  return true;
}

// Stores one settable parameter; false when it is not settable or its place is missing.
bool storeParam(int32_t id, double x, const Places& p) {
  switch (id) {
    case 7: return p.enrollCount() >= 18 && store(p.e(17), towardZero(x));
    case 15: return store(p.search(3), halfUp(x));
    case 16: return store(p.search(4), halfUp(x));
    case 17: return store(p.search(5), halfAway(x));
    // Inverse of the read scaling: 0.5 is stored as 4096, and -0.25 as -2048.
    case 18: return store(p.search(6), halfAway(x * 8192.0));
    case 30: return p.adapt != nullptr && store(&p.adapt->paramAOffset, halfAway(x));
    // Fractions are cut off here, so 1.9 is stored as 1.
    case 52: return store(p.e(8), towardZero(x));
    case 53: return p.enrollCount() >= 15 && store(p.e(14), towardZero(x));
    case 62: return p.enroll != nullptr && store(&p.enroll->phraseQuality, halfUp(x * 4096.0));
    case 75: {
      // Converted to unsigned (negative values store 0), the low 16 bits kept.
      const int64_t v = x < 0 ? 0 : saturatingInt64(x);
      // Masking differs from the clamping used elsewhere: 65537 is stored as 1, not as 65535.
      p.task->threadCount = static_cast<uint16_t>(v & 0xFFFF);
      return true;
    }
    // Must come before the caParams test below, because the operating point needs only ca.
    case 104: return p.ca != nullptr && store(&p.ca->operatingPoint, halfUp(x));
    default: break;
  }
  if (inRange(id, 63, 74)) {
    const uint32_t i = static_cast<uint32_t>(id - 63);
    if (!p.threshold(i)) return false;
    // Only the numerator changes; the denominator fixes the resolution. With a denominator of
    // 4096, setting 0.3 gives 1228.8, stored as 1229, which reads back as about 0.30005.
    p.enroll->numerators[i] = narrow<int32_t>(halfUp(static_cast<double>(p.enroll->denominators[i]) * x));
    return true;
  }
  AdaptContAdaptParams* c = p.caParams;
  // The settable IDs that remain all live in the continuous-adaptation parameters. Any other ID
  // also ends in false, either here or in the default below.
  if (c == nullptr) return false;
  switch (id) {
    case 96: return store(&c->maxPoolSize, halfUp(x));
    case 97: return store(&c->maxDataInCluster, halfUp(x));
    case 98: return store(&c->oldVsBad, halfUp(x * 1024.0));
    case 99: return store(&c->stopClusterAtN, halfUp(x));
    case 100: return store(&c->maxNumUsers, halfUp(x));
    case 101: {
      // Replaces the whole list by one value, so further thresholds are dropped and the count
      // becomes 1. The old list is freed only after the new one is filled.
      auto* list = static_cast<int16_t*>(memAlloc(sizeof(int16_t)));
      // The 16-bit range limits this to just under 32: 0.5 is stored as 512, and 40 is clamped to
      // 32767.
      list[0] = narrow<int16_t>(halfUp(x * 1024.0));
      memFree(c->evalThresholds);
      c->evalThresholds = list;
      c->evalThresholdCount = 1;
      return true;
    }
    case 102: return store(&c->mode, halfUp(x));
    case 103: return store(&c->initSearchOffset, halfUp(x));
    default: return false;
  }
}

}  // namespace

extern "C" {

const char* adaptParamName(int32_t id, int* hidden) {
  // This check guards the table index, and taskGet relies on the null result to recognize an ID
  // outside the range. In that case *hidden is not written.
  if (id < 1 || id > ADAPT_PARAM_COUNT) return nullptr;
  if (hidden != nullptr) *hidden = kParams[id - 1].hidden ? 1 : 0;
  return kParams[id - 1].name;
}

// Reads a parameter as a float. A return of 0 does not promise a value: the output is still
// ADAPT_PARAM_UNSET when the place holding the parameter is absent, so callers should compare
// against it.
int taskGet(AdaptObject* object, const char* taskName, int32_t id, float* out, int includeHidden) {
  if (object == nullptr) {
    adaptError(nullptr, "taskGet: adaptObject is NULL");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (taskName == nullptr) {
    adaptError(object, "taskGet: taskName is NULL");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (out == nullptr) {
    adaptError(object, "taskGet: output value is NULL");
    return ADAPT_ERROR_ARGUMENT;
  }
  *out = ADAPT_PARAM_UNSET;
  int code = 0;
  AdaptTask* task = findTask(object, taskName, &code);
  if (code == ADAPT_ERROR_NOT_FOUND) return notFound(object, id);
  if (code != 0) return code;
  int hidden = 0;
  if (adaptParamName(id, &hidden) == nullptr || (hidden && !includeHidden) || task == nullptr) return notFound(object, id);
  const Places places(task);
  // Must run before readParam, which dereferences the recognizer for some of these IDs.
  if (needsRecognizerToRead(id) && places.recog == nullptr) {
    adaptError(object, kNoRecognizerGet);
    return ADAPT_ERROR_ARGUMENT;
  }
  const Reading reading = readParam(id, places);
  if (reading.kind == Read::Missing) return notFound(object, id);
  if (reading.kind == Read::Value) *out = static_cast<float>(reading.value);
  return 0;
}

int Adapt_taskGet(AdaptObject* object, const char* taskName, int32_t id, float* value) {
  // The public read never reveals hidden parameters; they come back as not found.
  return taskGet(object, taskName, id, value, 0);
}

// Checks run from the general to the specific: the task, read-only IDs, the place, the number,
// then the store. Nothing in the task changes unless all of them pass.
int Adapt_taskSet(AdaptObject* object, const char* taskName, int32_t id, float x) {
  if (object == nullptr) {
    adaptError(nullptr, "taskSet: adaptObject is NULL");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (taskName == nullptr) {
    adaptError(object, "taskSet: taskName is NULL");
    return ADAPT_ERROR_ARGUMENT;
  }
  int code = 0;
  AdaptTask* task = findTask(object, taskName, &code);
  if (code != 0) return code;
  if (id == 1 || id == 2 || inRange(id, 4, 6)) {
    adaptError(object, "taskSet: can not set this parameter");
    return ADAPT_ERROR_READ_ONLY;
  }
  if (task == nullptr) {
    adaptError(object, kNotFoundSet);
    return ADAPT_ERROR_NOT_FOUND;
  }
  const Places places(task);
  // A missing place is an argument error only for these ranges, and both share one text. For other
  // settable IDs, or when the place exists but its list is too short, storeParam returns false and
  // the answer is not found.
  if ((inRange(id, 96, 104) && places.ca == nullptr) || (inRange(id, 15, 18) && places.recog == nullptr)) {
    adaptError(object, kNoRecognizerSet);
    return ADAPT_ERROR_ARGUMENT;
  }
  // A NaN fails both range comparisons in saturatingInt64 and would reach its cast, which is
  // undefined for it. Infinities are let through, since they saturate.
  if (std::isnan(x)) {
    adaptError(object, "taskSet: value is not a number");
    return ADAPT_ERROR_INPUT;
  }
  if (!storeParam(id, x, places)) {
    adaptError(object, kNotFoundSet);
    return ADAPT_ERROR_NOT_FOUND;
  }
  // The CA search moves to the new operating point; the move's own code is not the set's.
  if (id == 104) taskUpdateSearch(object, taskName);
  return 0;
}

}  // extern "C"
