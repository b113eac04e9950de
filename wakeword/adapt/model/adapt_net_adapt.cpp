// Net adaptation on enrollment frames: the class list, balanced selection of training rows,
// perturbed top-up, shuffle, and the char-net or deep-net trainer on one thread.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/model/wwe_adapt_noise_index.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_train.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Doubles as "no such state or output" and "no surrounding class". It stays clear of real labels
// in across training because nnetAdapt refuses a doubled class count above 0xffff, so the highest
// label there is 0xfffe.
constexpr uint16_t kNone = 0xffff;
constexpr const char* kSurroundingName = ".any";
constexpr const char* kDevice = "CPUx1";
constexpr float kMaxGradient = 50.0f;
// Passed only to the deep-net trainer, like the gradient limit and the device name; the char-net
// trainer takes none of the three.
constexpr uint32_t kAverageCount = 16;
// Constant seeds keep the row selection, the perturbation and the shuffle from depending on the
// clock or on earlier runs. Changing one changes which frames are trained on.
constexpr uint32_t kSeedWithReverb = 4;
constexpr uint32_t kSeedWithoutReverb = 2;
// Set by methodParams on top of the configured error function. Only the deep-net trainer receives
// it; the char-net trainer is told about across training through the output count instead.
constexpr uint32_t kAcrossErrorFlag = 0x10;
// The training buffer of a hostile parameter set (sampPerCat is 32 bits) must not exhaust the
// device: beyond this many bytes the adaptation is refused.
constexpr uint64_t kMaxBufferBytes = uint64_t{1} << 30;

// Accepts a null adapt object, so every trace in this code can be guarded by this call alone.
bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }


// The divisor is 2^30 - 1, so a draw of that size gives exactly 1.0. The selection test compares
// with >=, which means a share of 1 still accepts such a draw.
double uniform(RanState* generator) { return ranNext(generator) / 1073741823.0; }
// Dividing by 2^30 instead keeps that same largest draw just under 1.0, so the perturbation factor
// built from it never quite reaches its upper end.
double uniformBelowOne(RanState* generator) { return ranNext(generator) / 1073741824.0; }

struct RanDeleter {
  void operator()(RanState* g) const { ranFree(g); }
};
struct CnnCDeleter {
  void operator()(CnnC* n) const { cnnCFree(n); }
};
struct CnnFDeleter {
  void operator()(CnnF* n) const { cnnFFree(n); }
};
struct DnnNetDeleter {
  void operator()(DnnNet* n) const { dnnFree(n); }
};
struct DnnCCDeleter {
  void operator()(DnnCC* n) const { dnnFreeC(n); }
};
// Owns buffers that must go back through memFree, here the noise index list handed out by
// noiseIndexList.
struct MemDeleter {
  void operator()(void* p) const { memFree(p); }
};
using CnnCPtr = std::unique_ptr<CnnC, CnnCDeleter>;
using DnnNetPtr = std::unique_ptr<DnnNet, DnnNetDeleter>;
using DnnCCPtr = std::unique_ptr<DnnCC, DnnCCDeleter>;

// A feature set may be read for frames below frameCount only when its arrays hold what its
// counts promise.
bool featureSetSound(const AdaptTriggerFeat& set) {
  // The product is formed in 64 bits because 0x80000000 frames of dimension 2 would come out as 0
  // in 32 bits and pass the size test.
  const uint64_t values = uint64_t{set.frameCount} * set.dimension;
  if (values > set.valueCount || (values > 0 && set.values == nullptr)) return false;
  // Both label arrays are required together: the walk tests the phone of a frame and then reads
  // the state of the same frame without another null check.
  if (set.labelCount > 0 && (set.phones == nullptr || set.states == nullptr)) return false;
  return true;
}

// The label count may be lower than the frame count. Frames past the labels report -1 and are
// skipped by the callers, which also keeps the state array from being read beyond its end.
int16_t phoneOf(const AdaptTriggerFeat& set, uint32_t frame) {
  return frame < set.labelCount && set.phones != nullptr ? set.phones[frame] : -1;
}

bool inUse(const AdaptTriggerUser& user) { return user.used > 0; }
const char* nameOf(const AdaptTriggerUser& user) { return user.name != nullptr ? user.name : ""; }

// Some user's background pseudo-user: the internal flag and the name suffix together.
bool isBackgroundUser(const AdaptTriggerUser& user) {
  // The name has to be longer than the suffix, so a name made of the suffix alone does not count.
  // Whose background user it is gets decided by adaptIsBackgroundUserOf.
  constexpr std::string_view suffix = ":" ADAPT_BACKGROUND_USER_SUFFIX;
  if (user.internal != 1 || user.name == nullptr) return false;
  const std::string_view name(user.name);
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Walks the frames of a user that can train a listed class: for each enrollment, each entry of
// the noise index list and each frame of the labelled set (the clean set when a reverb table
// picks the set per frame), visit(enrollment, list row, frame, class index).
// The trace of another speaker's frame whose class the target does not train, as the counting
// and the collecting pass print it.
constexpr const char* kSkipWhenCounting = "\t\tskip orig cat %u, not in user %d (proc. user %d)\n";
// walkFrames hands either format to printf with the same three arguments (output, target user,
// walked user), so both must keep the same conversions in the same order.
constexpr const char* kSkipWhenAdding = "Skip orig cat %u, not in user %d (processing user %d)\n";

// Counting and collecting both go through this one walk, so the available counts match the frames
// later offered for selection. A filter added to only one pass would skew the selection shares.
// The walk stops at the first nonzero code, whether from a failed check or from visit, and returns
// it; 0 means every frame was walked.
template <typename Visit>
int walkFrames(AdaptObject* adapt, const AdaptSampleSpec& spec, const AdaptTriggerUser& user, int32_t userIndex,
               int ownData, uint32_t classOffset, const std::vector<int32_t>& classIndexOf, uint32_t dimension,
               const char* skipTrace, Visit&& visit) {
  if (user.enrollmentCount > 0 && user.enrollments == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "user %d: enrollment count without enrollments", userIndex);
  for (uint32_t e = 0; e < user.enrollmentCount; ++e) {
    const AdaptTriggerEnrollData& enrollment = user.enrollments[e];
    for (uint32_t row = 0; row < spec.noiseCount; ++row) {
      const int32_t index = spec.noiseIndexes[row];
      // Checked for reverb runs as well, although they read set 0 here. An index that passes also
      // proves that the enrollment has at least one set.
      if (index < 0 || static_cast<uint32_t>(index) >= enrollment.featureSetCount || enrollment.featureSets == nullptr)
        return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "noise index out of range");
      // With a reverb table, set 0 supplies the labels and the frame count, and the visitor
      // chooses the set that supplies the values. Without one, labels and values come from the
      // same set.
      const AdaptTriggerFeat& set = enrollment.featureSets[spec.reverbs != nullptr ? 0 : index];
      if (!featureSetSound(set))
        return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "enrollment %u of user %d: feature counts disagree with sizes",
                    e, userIndex);
      if (set.dimension != dimension) return adaptFail(adapt, 19, "dimensions of enrollments not all the same");
      if (traces(adapt)) std::printf("ENROLL %u, NOISE IDX %d\n", e, index);
      for (uint32_t f = 0; f < set.frameCount; ++f) {
        const int16_t phone = phoneOf(set, f);
        if (phone < 0) continue;
        uint32_t output;
        // Own data finds its output by sending the frame's state through the target's model map.
        // For other speakers the phone value itself is taken as the output number.
        if (ownData != 0) {
          const int16_t state = set.states[f];
          if (state < 0 || static_cast<uint32_t>(state) >= spec.mapCount)
            return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "state >= numModelMap");
          output = spec.modelMap[state];
        } else {
          output = static_cast<uint16_t>(phone);
          // With 100 outputs and an offset of 100, another speaker's phone 7 becomes class 107. It
          // is passed over quietly unless 107 is listed, which is the case only when the target
          // trains output 7.
          const uint32_t shifted = output + classOffset;
          if (shifted >= spec.classSpace || classIndexOf[shifted] < 0) {
            if (traces(adapt))
              std::printf(skipTrace, output, spec.targetUser, userIndex);
            continue;
          }
        }
        if (output >= spec.stateLimit) continue;
        // The exclusion flags are indexed by the unshifted output, so an ignored output is left
        // out of both halves of the class space. The surrounding output is let through even when
        // it is on the ignore list.
        if (output != spec.surrounding && spec.excluded != nullptr && output < spec.classSpace &&
            spec.excluded[output] != 0)
          continue;
        const uint32_t cls = output + classOffset;
        // Only own data can fail here, since other speakers' frames outside the class space were
        // already skipped above.
        if (cls >= spec.classSpace) {
          if (traces(adapt)) std::printf("Error: adding category %u >= max %u\n", cls, spec.classSpace);
          return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "category in enrollment out of range");
        }
        // During collection the index is built from the kept classes, so frames of classes dropped
        // for lack of data end here.
        if (classIndexOf[cls] < 0) continue;
        if (const int code = visit(e, row, f, static_cast<uint32_t>(classIndexOf[cls])); code != 0) return code;
      }
    }
  }
  return 0;
}

// Inverts the class list. Classes {5, 2} in a space of 6 give 0 at entry 5, 1 at entry 2 and -1
// elsewhere. A repeated class keeps its first position, and values outside the space are left out.
std::vector<int32_t> indexOfClasses(const uint16_t* classes, uint32_t count, uint32_t classSpace) {
  std::vector<int32_t> indexOf(classSpace, -1);
  for (uint32_t k = 0; k < count; ++k)
    if (classes[k] < classSpace && indexOf[classes[k]] < 0) indexOf[classes[k]] = static_cast<int32_t>(k);
  return indexOf;
}

// The output of the state named ".any" (the specials follow the aliases in state order).
uint16_t surroundingOutput(const Names* names) {
  // A lookup result at or past the state count is treated as "not there", which leaves surrounding
  // training without a class.
  const uint16_t state = namesIndexOf(names, kSurroundingName);
  if (state >= names->stateCount) return kNone;
  if (state < names->realStateCount) return state;
  if (state < names->realStateCount + names->aliasCount) return kNone;
  // Specials have outputs but aliases do not, so the alias block is taken out of the numbering.
  // With 100 real states and 20 aliases, state 125 has output 105, while states 100 to 119 give
  // kNone.
  return static_cast<uint16_t>(state - names->aliasCount);
}

// Marks the outputs of every state of each named unit of the blank-separated list.
void markIgnoredOutputs(AdaptObject* adapt, const char* text, const Names* names, std::vector<uint8_t>& excluded) {
  // Resolves an alias to its base state before marking, so ignoring a unit also ignores outputs it
  // shares with other units. States that do not resolve are passed over.
  auto mark = [&](uint16_t state) {
    const uint16_t output = resolveModel(state, names);
    if (output != kNone && output < excluded.size()) excluded[output] = 1;
  };
  std::string_view list(text);
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && list[at] == ' ') ++at;
    const size_t start = at;
    while (at < list.size() && list[at] != ' ') ++at;
    // Trailing blanks produce an empty word; the outer loop then ends because the position has
    // reached the end of the list.
    if (at == start) continue;
    const std::string name(list.substr(start, at - start));
    // Only the first unit with a matching name is marked, and a name that matches no unit is
    // ignored without an error.
    for (uint16_t u = 0; u < names->unitCount; ++u) {
      if (name != namesUnitName(names, u)) continue;
      if (traces(adapt)) std::printf("Ignoring phn '%s'\n", name.c_str());
      const NamesUnit& unit = names->units[u];
      for (uint16_t k = 0; k < unit.beginCount; ++k) mark(unit.beginStates[k]);
      // Unlike the other state lists, the center state counts only when it is a real state. Any
      // other value is skipped before resolveModel could print an error for it.
      if (unit.centerState < names->realStateCount) mark(unit.centerState);
      for (uint16_t k = 0; k < unit.endCount; ++k) mark(unit.endStates[k]);
      for (uint32_t k = 0; k < unit.tripleCount; ++k) mark(unit.tripleStates[k]);
      break;
    }
  }
}

// The parameters of one training method, scaled.
struct MethodParams {
  bool across = false;
  uint32_t sampPerCat = 0, sampPerCatMin = 0, iterations = 0;
  float learnRate = 0, dropOut = 0;
  uint32_t errorFunction = 0;
  float learnDecay = 0, learnRateMin = 0, weightDecay = 0, momentum = 0, randFactor = 0;
};

// Picks the across or within variant of the settings that have both, and turns fixed-point
// integers into floats. A learn rate of 2048 becomes 2048 / 4096 = 0.5, while a momentum of 4096
// becomes 4096 / 8192 = 0.5. Counts are passed on unscaled.
MethodParams methodParams(const AdaptParamsTrig& p, bool across) {
  MethodParams m;
  m.across = across;
  m.sampPerCat = across ? p.sampPerCatAcross : p.sampPerCatWithin;
  m.sampPerCatMin = across ? p.sampPerCatMinAcross : p.sampPerCatMinWithin;
  m.iterations = across ? p.iterationsAcross : p.iterationsWithin;
  m.learnRate = (across ? p.learnRateAcross : p.learnRateWithin) / 4096.0f;
  m.dropOut = (across ? p.dropOutAcross : p.dropOutWithin) / 4096.0f;
  m.errorFunction = p.errorFunction | (across ? kAcrossErrorFlag : 0);
  m.learnDecay = p.learnDecay / 8192.0f;
  m.learnRateMin = p.learnRateMin / 8192.0f;
  m.weightDecay = p.weightDecay / 8192.0f;
  m.momentum = p.momentum / 8192.0f;
  m.randFactor = p.randFactor / 8192.0f;
  return m;
}

// Prints the scaled values the trainers will receive, not the raw integers. The surrounding output
// appears as 65535 when there is none.
void printParams(const AdaptParamsTrig& p, const MethodParams& m, int method, uint32_t inputs, uint32_t outputs,
                 const std::vector<int32_t>& noise, uint16_t surrounding) {
  std::printf("\n******* ADAPTATING!!! **********\n\n");
  std::printf("      adaptMethod    = %u\n", static_cast<unsigned>(method));
  std::printf(m.across ? "      train          = ACROSS\n" : "      train          = WITHIN\n");
  std::printf("      inputs         = %u\n", inputs);
  // Across training has a second set of outputs for other speakers, hence a form such as "100 +
  // 100".
  if (m.across) std::printf("      outputs        = %u + %u\n", outputs, outputs);
  else std::printf("      outputs        = %u\n", outputs);
  std::printf("      noiseIdx       =");
  for (int32_t n : noise) std::printf(" %d", n);
  std::printf("\n      sampPerCat     = %u\n      sampPerCatMin  = %u\n", m.sampPerCat, m.sampPerCatMin);
  std::printf("      learnRate      = %f\n      iterations     = %u\n      dropOut        = %f\n", m.learnRate,
              m.iterations, m.dropOut);
  std::printf("      useFeat        = %u\n      ignorePhns     = '%s'\n      trainGPU       = %u\n", p.useFeat,
              p.ignorePhones, p.trainGpu);
  std::printf("      randFactor     = %f\n      trainWithSurroundingData = %u (%u)\n", m.randFactor,
              p.trainWithSurrounding, surrounding);
  std::printf("      learnDecay     = %f\n      learnRateMin   = %f\n      errorFunction  = %u\n", m.learnDecay,
              m.learnRateMin, m.errorFunction);
  std::printf("      weightDecay    = %f\n      momentum       = %f\n      adaptLayers    = %u\n", m.weightDecay,
              m.momentum, p.layers);
}

// The kept-as-is order: every row i swaps with a row drawn over the whole buffer.
void shuffleRows(AdaptSampleBuffer& b, RanState* generator) {
  std::vector<float> scratch(b.dimension);
  for (uint32_t i = 0; i < b.rowCount; ++i) {
    // Each row costs one draw over the full row count. Drawing over the remaining rows only would
    // give another training order for the same seed.
    const uint32_t j = ranNext(generator) % b.rowCount;
    float* a = b.values + size_t{i} * b.dimension;
    float* c = b.values + size_t{j} * b.dimension;
    std::memcpy(scratch.data(), a, b.dimension * sizeof(float));
    std::memcpy(a, c, b.dimension * sizeof(float));
    std::memcpy(c, scratch.data(), b.dimension * sizeof(float));
    // The label has to move with its row, since the trainers match the two by position alone.
    std::swap(b.labels[i], b.labels[j]);
  }
}

// Holds references to locals of nnetAdapt, so it must not outlive that call.
struct Training {
  const MethodParams& method;
  const AdaptParamsTrig& params;
  const AdaptSampleBuffer& buffer;
  uint32_t outputs;                 // O
  const std::vector<uint8_t>& used; // per input: 0 = not used
  const std::vector<uint8_t>& mask; // per class of the class space: 1 = trained
};

// Trains a copy of the source net in floating point and converts it back, leaving the source
// untouched. On success the caller owns *out; on failure *out is not written and the intermediate
// nets are released by their owners.
int trainCharNet(AdaptObject* adapt, const CnnC* source, const Training& t, CnnC** out) {
  // Across training needs outputs for the other speakers' classes too, so the copy has its classes
  // doubled. They are reduced again after training, so that the stored net fits the original
  // outputs.
  CnnCPtr copy(t.method.across ? cnnCDupClasses(source) : cnnCClone(source));
  if (!copy) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error copying char net");
  std::unique_ptr<CnnF, CnnFDeleter> net(cnnCToFloat(copy.get()));
  if (!net) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in cnnCToFloat()");
  const uint32_t inputs = net->sizes[0] - 1;
  // Sized once for all rows, because the frame table below keeps pointers into it; growing it
  // later would leave them dangling.
  std::vector<int32_t> q12(size_t{t.buffer.rowCount} * inputs);
  std::vector<const int32_t*> frames(t.buffer.rowCount);
  std::vector<int16_t> labels(t.buffer.rowCount);
  for (uint32_t i = 0; i < t.buffer.rowCount; ++i) {
    const float* row = t.buffer.values + size_t{i} * t.buffer.dimension;
    int32_t* to = q12.data() + size_t{i} * inputs;
    // Reverses the division by 4096 made when the row was collected: 1.5 becomes 6144. Perturbed
    // values can fall between steps and are cut toward zero. Inputs not in use are fed as 0.
    for (uint32_t k = 0; k < inputs; ++k) to[k] = t.used[k] != 0 ? static_cast<int32_t>(row[k] * 4096.0f) : 0;
    frames[i] = to;
    labels[i] = static_cast<int16_t>(t.buffer.labels[i]);
  }
  CnnTrainSet set{static_cast<int32_t>(t.buffer.rowCount), frames.data(), labels.data(), nullptr};
  const int16_t epochs = cnnFTrain(net.get(), t.method.iterations, &set, nullptr, t.method.learnRate,
                                   t.method.learnDecay, t.method.dropOut, nullptr, t.mask.data(),
                                   t.method.across ? t.outputs : 0, 0, 0);
  // Released before the result is tested, so that the failure path does not leak weights attached
  // to the set during training.
  memFree(set.classWeights);
  if (epochs < 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in cnnFTrain()");
  CnnCPtr trained(cnnFToCnnC(net.get()));
  if (!trained) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in cnnFToCnnC()");
  // Has to follow the conversion back from float, since cnnCLowerClasses works on the converted
  // net.
  if (t.method.across) {
    trained.reset(cnnCLowerClasses(trained.get()));
    if (!trained) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in cnnCLowerClasses()");
  }
  // At run time the unused inputs may carry real values, so their weights into each first-layer
  // unit are cleared. A row of weights has one entry more than there are inputs, and that last
  // entry is left as trained.
  const uint32_t s0 = trained->sizes[0];
  for (uint32_t j = 0; j < trained->sizes[1]; ++j)
    for (uint32_t k = 0; k < inputs; ++k)
      if (t.used[k] == 0) trained->weights[size_t{j} * s0 + k] = 0;
  *out = trained.release();
  return 0;
}

// Goes from the source net to a float copy, trains it, quantises it and stores the result as a
// plain DnnCC. The caller owns *out after a 0 return; every earlier exit leaves it unwritten.
int trainDeepNet(AdaptObject* adapt, const DnnCC* source, const Training& t, DnnCC** out) {
  DnnNetPtr base(dnnInit(source, nullptr, nullptr));
  if (!base) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in dnnInit()");
  DnnNetPtr work(t.method.across ? dnnDupClasses(base.get()) : dnnClone(base.get()));
  if (!work) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error copying deep net");
  DnnNetPtr floats(dnnConvert(work.get(), DNN_KIND_F));
  if (!floats) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in dnnConvert()");
  // The model still belongs to floats. Training changes it in place, and the later conversion
  // reads the trained weights through floats, so floats must stay alive until then.
  auto* model = static_cast<DnnFC*>(dnnGetC(floats.get(), 0));
  const uint32_t weightLayers = model->layerCount - 1u;
  std::vector<int32_t> learnLayers(weightLayers, 0);
  // Only the last params.layers weight layers learn. With 5 weight layers and a setting of 2,
  // layers 3 and 4 train and 0 to 2 stay frozen; a setting of 0 freezes them all.
  for (uint32_t j = 0; j < weightLayers; ++j) learnLayers[j] = j + t.params.layers >= weightLayers ? 1 : 0;
  std::vector<float*> rows(t.buffer.rowCount);
  // The rows are used in place, not copied. Unlike the char-net path, unused inputs keep their
  // values during training and are removed from the net afterwards.
  for (uint32_t i = 0; i < t.buffer.rowCount; ++i) rows[i] = t.buffer.values + size_t{i} * t.buffer.dimension;
  TrainData data{};
  data.count = t.buffer.rowCount;
  data.featureDim = t.buffer.dimension;
  data.frames = rows.data();
  data.labels = t.buffer.labels;
  const char* devices[] = {kDevice};
  int32_t code = 0;
  const MethodParams& m = t.method;
  const int32_t epochs = dnnTrainM(model, m.errorFunction, 0, static_cast<int32_t>(m.iterations), m.learnRate,
                                   m.learnDecay, m.learnRateMin, 0.0f, m.weightDecay, m.dropOut, m.momentum,
                                   kMaxGradient, 0.0f, 0.0f, 0.0f, 0, 0, learnLayers.data(), 1, kAverageCount, 0, 0,
                                   0, &data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, devices, 1, 0,
                                   nullptr, &code, nullptr);
  // Missing thread support gets its own error code, so it must be tested before the general
  // failure check.
  if (code == TRAIN_ERR_THREADS)
    return adaptFail(adapt, ADAPT_ERROR_NO_THREADS, "Thread support is required, but not available");
  if (code != TRAIN_OK || epochs < 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error in dnnTrainM");
  DnnNetPtr quantised(dnnConvert(floats.get(), DNN_KIND_C));
  if (!quantised) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error in dnnConvert");
  // Brings the doubled classes of across training back to the original outputs; within training
  // has nothing to reduce.
  DnnNetPtr result(m.across ? dnnLowerClasses(quantised.get()) : dnnClone(quantised.get()));
  if (!result) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, m.across ? "error in dnnLowerClasses()" : "error in dnnClone()");
  if (dnnZeroFeat(result.get(), t.used.data()) != 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error in dnnZeroFeat");
  // This net is handed to the caller while result is freed on return, so it must not be one that
  // result still owns.
  auto* net = static_cast<DnnCC*>(dnnGetC(result.get(), 1));
  if (net == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in dnnGetC()");
  *out = net;
  return 0;
}

// Takes ownership of the nets passed in and frees those the slot held. Callers come here only once
// the new net is complete, so a failed adaptation leaves the previous net in the slot. The counts
// follow the pointers: 1 for a net, 0 for null.
void storeInSlot(AdaptAcousticModel& slot, CnnC* cnn, DnnCC* dnn) {
  cnnCFree(slot.cnn);
  dnnFreeC(slot.dnn);
  slot.cnn = cnn;
  slot.cnnCount = cnn != nullptr ? 1 : 0;
  slot.dnn = dnn;
  slot.dnnCount = dnn != nullptr ? 1 : 0;
}

// Expects both lists to have the same length, as a single count describes the two stored arrays.
void keepClassCounts(AdaptTriggerUser& user, const std::vector<uint16_t>& classes,
                     const std::vector<uint32_t>& counts) {
  memFree(user.kept16);
  memFree(user.kept32);
  // Cleared before the early return, so an empty class list leaves null pointers and a count of 0
  // rather than pointers to freed memory.
  user.kept16 = nullptr;
  user.kept32 = nullptr;
  user.keptCount = static_cast<uint16_t>(classes.size());
  if (classes.empty()) return;
  user.kept16 = static_cast<uint16_t*>(memAlloc(classes.size() * sizeof(uint16_t)));
  user.kept32 = static_cast<uint32_t*>(memAlloc(classes.size() * sizeof(uint32_t)));
  std::memcpy(user.kept16, classes.data(), classes.size() * sizeof(uint16_t));
  std::memcpy(user.kept32, counts.data(), counts.size() * sizeof(uint32_t));
}

}  // namespace

extern "C" {

// Gives callers outside this code the same size check the walk uses, plus an exact match of the
// dimension. A null set yields 0.
int adaptFeatureSetReadable(const AdaptTriggerFeat* set, uint32_t dimension) {
  return set != nullptr && set->dimension == dimension && featureSetSound(*set) ? 1 : 0;
}

// Real states are their own outputs, and an alias is replaced by its base. With 100 real states
// and 20 aliases, state 103 gives aliasBase[3]. State 120 and above print an error and give kNone,
// which is why the ".any" state has its own lookup.
uint16_t resolveModel(uint16_t state, const Names* names) {
  if (state == kNone || names == nullptr) return kNone;
  if (state < names->realStateCount) return state;
  const uint32_t alias = uint32_t{state} - names->realStateCount;
  if (alias >= names->aliasCount || names->aliasBase == nullptr) {
    std::printf("ERROR in resolveModel: %d - %d >= %d\n", state, names->realStateCount, names->aliasCount);
    return kNone;
  }
  const uint16_t base = names->aliasBase[alias];
  // Only one step is followed: a base that is itself an alias counts as an error instead of being
  // resolved further.
  if (base >= names->realStateCount) {
    std::printf("ERROR in resolveModel: %d >= %d\n", base, names->realStateCount);
    return kNone;
  }
  return base;
}

// Requires the internal flag and the exact name built from owner, ':' and suffix, so a background
// user of someone else with a similar name does not match. Any null argument or name gives 0.
int adaptIsBackgroundUserOf(const AdaptTriggerUser* candidate, const AdaptTriggerUser* owner) {
  if (candidate == nullptr || owner == nullptr || candidate->internal != 1 || candidate->name == nullptr ||
      owner->name == nullptr)
    return 0;
  const std::string expected = std::string(owner->name) + ":" + ADAPT_BACKGROUND_USER_SUFFIX;
  return expected == candidate->name ? 1 : 0;
}

// Adds one source's frames to the class blocks of the buffer. It can be called once per source
// because wanted, available and next carry the progress from call to call. The available counts
// must cover all sources before the first call, or the selection shares come out wrong.
int addTrainingSamples(AdaptObject* adapt, const AdaptSampleSpec* spec, const AdaptTriggerUser* user,
                       int32_t userIndex, int ownData, uint32_t classOffset, AdaptSampleBuffer* buffer,
                       RanState* generator) {
  if (buffer != nullptr && buffer->available == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called addTrainingSamples() with NULL classCount");
  if (spec == nullptr || user == nullptr || buffer == nullptr || generator == nullptr || buffer->classes == nullptr ||
      buffer->first == nullptr || buffer->wanted == nullptr || buffer->next == nullptr ||
      (buffer->rowCount > 0 && (buffer->values == nullptr || buffer->labels == nullptr)) ||
      (spec->noiseCount > 0 && spec->noiseIndexes == nullptr) || (spec->mapCount > 0 && spec->modelMap == nullptr))
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called addTrainingSamples() with NULL pointer(s)");
  if (traces(adapt)) {
    std::printf("ADDING USER %d\n", userIndex);
    std::printf(spec->reverbs != nullptr ? "WITH REVERB\n" : "WITHOUT REVERB\n");
  }
  AdaptSampleBuffer& b = *buffer;
  // Built from the buffer's class list, so the k given to the visitor indexes first, wanted,
  // available and next directly.
  const std::vector<int32_t> indexOf = indexOfClasses(b.classes, b.classCount, spec->classSpace);
  auto take = [&](uint32_t e, uint32_t row, uint32_t frame, uint32_t k) -> int {
    const AdaptTriggerEnrollData& enrollment = user->enrollments[e];
    int32_t index = spec->noiseIndexes[row];
    // With reverb, each frame draws its own set, so neighbouring frames of one enrollment may come
    // from different noise conditions.
    if (spec->reverbs != nullptr) {
      const int code = pickNoiseIndex(adapt, spec->noiseCount, spec->noiseIndexes, row, spec->reverbCount,
                                      spec->reverbs, generator, enrollment.featureSetCount, &index);
      if (code != 0) return code;
    }
    const AdaptTriggerFeat& set = enrollment.featureSets[index];
    // The drawn set need not be the one that supplied the labels, so its size has to be checked
    // again before this frame is read from it.
    if (!featureSetSound(set) || frame >= set.frameCount)
      return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "enrollment %u: feature set %d is shorter than its labels", e,
                  index);
    if (set.dimension != b.dimension) return adaptFail(adapt, 19, "dimensions of enrollments not all the same");
    const uint32_t wanted = b.wanted[k];
    const uint32_t available = b.available[k];
    // Frames are taken with probability wanted / available, both counting down. With 3 wanted of
    // 10 the first share is 0.3; if that frame is taken, the next is 2 / 9. Once the two are equal
    // the share is 1 and the rest are taken, so the quota is met and spread over all sources. With
    // fewer frames than wanted, all are taken and the top-up fills the gap.
    const double share = available > 0 ? static_cast<double>(wanted) / available : 0.0;
    // Counts the frame as passed whether or not it is selected; otherwise the share would no
    // longer rise toward the end and the quota could be missed.
    if (available > 0) --b.available[k];
    if (traces(adapt) && spec->reverbs != nullptr)
      std::printf("\tframe %u: adding orig cat %d -> %d  with probSelect = %.3f from %u / %u\n", frame, b.classes[k],
                  index, share, wanted, available);
    // The draw comes first in the condition, so every frame that gets here uses exactly one, even
    // when the outcome is certain. The test on wanted is needed because a share of 0 would still
    // accept a draw of 0.
    if (!(share >= uniform(generator)) || wanted == 0) return 0;
    const uint32_t target = b.next[k];
    // A class block ends where the next one begins, and the last one ends with the buffer.
    const uint32_t limit = k + 1 < b.classCount ? b.first[k + 1] : b.rowCount;
    if (target >= limit) {
      if (traces(adapt)) {
        if (k + 1 < b.classCount) std::printf("Error: overwriting features class %u idx %u\n", k, target);
        else std::printf("Error: going beyond end of feature buffer %u\n", target);
      }
      return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "Error in addTrainingSamples() %d", k + 1 < b.classCount ? 3 : 4);
    }
    const int16_t* from = set.values + size_t{frame} * set.dimension;
    float* to = b.values + size_t{target} * b.dimension;
    // Stored features are integers in steps of 1/4096, so 4096 becomes 1.0.
    for (uint32_t j = 0; j < b.dimension; ++j) to[j] = from[j] / 4096.0f;
    // The label is the class number, not the position k. In across training it already includes
    // the offset that marks other speakers.
    b.labels[target] = b.classes[k];
    ++b.next[k];
    --b.wanted[k];
    return 0;
  };
  return walkFrames(adapt, *spec, *user, userIndex, ownData, classOffset, indexOf, b.dimension, kSkipWhenAdding, take);
}

// Fills the rows still wanted with perturbed copies from the same class, so that every class ends
// up with the same number of rows. It must run after all sources are collected and before the
// shuffle, while each class still occupies its own block.
int topUpTrainingRows(AdaptObject* adapt, AdaptSampleBuffer* buffer, float randFactor, RanState* generator) {
  if (buffer == nullptr || generator == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called topUpTrainingRows() with NULL pointer(s)");
  AdaptSampleBuffer& b = *buffer;
  for (uint32_t k = 0; k < b.classCount; ++k) {
    if (b.wanted[k] == 0) continue;
    if (traces(adapt)) std::printf("class idx %3u, class %3d: still want %4u\n", k, b.classes[k], b.wanted[k]);
    // Fixed before copying starts, so sources are always collected frames and never earlier
    // copies. A block that starts at 200 with 3 collected rows draws from 200 to 202 and writes
    // from 203 on.
    const uint32_t collected = b.next[k] - b.first[k];
    if (collected == 0) {
      if (traces(adapt)) std::printf("Error: no data for class %u (%d)\n", k, b.classes[k]);
      return adaptFail(adapt, ADAPT_ERROR_CLASS_WITHOUT_DATA, "no data for class in adaptation");
    }
    const uint32_t limit = k + 1 < b.classCount ? b.first[k + 1] : b.rowCount;
    for (; b.wanted[k] > 0; --b.wanted[k]) {
      const uint32_t source = b.first[k] + ranNext(generator) % collected;
      const uint32_t target = b.next[k];
      if (target >= limit)
        return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID,
                    target >= b.rowCount ? "Error: going beyond end of feature buffer" : "Error: overwriting features!");
      const float* from = b.values + size_t{source} * b.dimension;
      // Every value gets its own factor between 1 - randFactor and 1 + randFactor. With a
      // randFactor of 0.1, a draw of 0 gives 0.9 and a draw of 0.75 gives 1.05. Zero values stay
      // zero.
      float* to = b.values + size_t{target} * b.dimension;
      for (uint32_t j = 0; j < b.dimension; ++j)
        to[j] = from[j] * (1.0f + static_cast<float>(2.0 * uniformBelowOne(generator) - 1.0) * randFactor);
      b.labels[target] = b.labels[source];
      ++b.next[k];
    }
  }
  return 0;
}

// Adapts a copy of the given net to one user and puts it in that user's slot. Within training uses
// the user's frames only; across training sets them against other speakers' frames in a doubled
// class space. Returns 0 or an error code. The slot changes only on success, but the user's stored
// class counts are replaced earlier and stay replaced if a later step fails.
int nnetAdapt(AdaptObject* adapt, const AdaptAcousticModel* model, const Names* names, int method,
              const AdaptParamsTrig* params, int32_t userIndex, AdaptTriggerUserList* users, uint32_t slot,
              const uint16_t* modelMap, uint32_t mapCount) {
  // 1. Checks.
  if (model == nullptr || names == nullptr || params == nullptr || users == nullptr || users->slots == nullptr ||
      (mapCount > 0 && modelMap == nullptr))
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called nnetAdapt() with NULL pointer(s)");
  if (userIndex < 0 || static_cast<uint32_t>(userIndex) >= users->slotCount)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "called nnetAdapt() with invalid user index");
  if (method != ADAPT_METHOD_ACROSS && method != ADAPT_METHOD_WITHIN)
    return adaptFail(adapt, ADAPT_ERROR_INPUT, "called nnetAdapt() with unknown method %d", method);
  AdaptTriggerUser& user = users->slots[userIndex];
  if (user.enrollmentCount == 0 || user.enrollments == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_NO_ENROLLMENTS, "called nnetAdapt() with no enrollments");
  // The list is later read as a C string, so its terminator has to lie within the stated length.
  if (params->ignorePhones == nullptr || params->ignorePhonesLength == 0 || params->ignorePhones[0] == '\0' ||
      std::memchr(params->ignorePhones, '\0', params->ignorePhonesLength) == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "called nnetAdapt() with no ignorePhnList");
  if (params->trainGpu != 0) return adaptFail(adapt, ADAPT_ERROR_NO_GPU, "Error: no GPU support compiled in");
  if (slot >= user.acousticModelCount || user.acousticModels == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "called nnetAdapt() with model slot out of range");

  // 2. The net's dimensions.
  const bool charNet = model->cnnCount > 0 && model->cnn != nullptr;
  uint32_t inputs = 0, outputs = 0;
  if (charNet) {
    // Ruled out first because the subtraction below would wrap around to a huge input count.
    if (model->cnn->sizes[0] == 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find suitable network in acoustic model");
    inputs = model->cnn->sizes[0] - 1u;
    outputs = model->cnn->sizes[2];
  } else if (model->dnnCount > 0 && model->dnn != nullptr) {
    DnnNetPtr handle(dnnInit(model->dnn, nullptr, nullptr));
    if (!handle || dnnNumInputs(handle.get()) == 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in dnnInit()");
    inputs = dnnNumInputs(handle.get()) - 1u;
    outputs = dnnNumOutputs(handle.get());
    if (traces(adapt)) std::printf("DNN: inputs = %u, outputs = %u\n", inputs, outputs);
  } else {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find suitable network in acoustic model");
  }
  // Later code takes classes modulo the output count, so zero must not get past this point.
  if (outputs == 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find suitable network in acoustic model");
  // Classes are 16-bit labels: the doubled class space of across training must fit.
  if (method == ADAPT_METHOD_ACROSS && 2 * outputs > 0xffff)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "too many outputs for 'across' training: %u", outputs);

  // 3. Surrounding data.
  const bool across = method == ADAPT_METHOD_ACROSS;
  // Surrounding data is a feature of within training only; across training leaves it at kNone even
  // when the parameter is set.
  const uint16_t surrounding = !across && params->trainWithSurrounding != 0 ? surroundingOutput(names) : kNone;

  // 4. The noise index list, checked against every enrollment of every user in use.
  const AdaptTriggerEnrollData& firstEnrollment = user.enrollments[0];
  uint32_t noiseCount = 0;
  int32_t* noiseList = nullptr;
  if (const int code = noiseIndexList(adapt, params->noiseIndexCount, params->noiseIndexes,
                                      firstEnrollment.featureSetCount, &noiseCount, &noiseList);
      code != 0)
    return code;
  // Frees the list on every exit. The sample spec below keeps the raw pointer, so this owner has
  // to live to the end of the function.
  std::unique_ptr<int32_t, MemDeleter> noiseOwner(noiseList);
  const std::vector<int32_t> noise(noiseList, noiseList + noiseCount);
  for (uint32_t u = 0; u < users->slotCount; ++u) {
    const AdaptTriggerUser& other = users->slots[u];
    if (!inUse(other)) continue;
    for (uint32_t e = 0; e < other.enrollmentCount; ++e) {
      // Enrollments without an array count as having no sets, so the first noise index makes them
      // fail. The cast below also turns a negative index into a huge one, which fails too.
      const uint32_t sets = other.enrollments != nullptr ? other.enrollments[e].featureSetCount : 0;
      for (int32_t n : noise)
        if (static_cast<uint32_t>(n) >= sets) return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "noise features not consistent");
    }
  }

  // 5. Method parameters.
  const MethodParams m = methodParams(*params, across);
  std::vector<uint32_t> others;
  if (across) {
    uint32_t inUseCount = 0;
    for (uint32_t u = 0; u < users->slotCount; ++u) {
      if (!inUse(users->slots[u])) continue;
      ++inUseCount;
      // Collects everyone in use except the target. Background users are still among them and are
      // sorted out when the sources are built.
      if (u != static_cast<uint32_t>(userIndex)) others.push_back(u);
    }
    if (inUseCount < 2) return adaptFail(adapt, ADAPT_ERROR_ACROSS_USERS, "Need at least 2 users for 'across' training");
  }
  std::vector<uint8_t> usedInputs(inputs, 1);
  // With useFeat at 0 the first two inputs are switched off; all inputs take part otherwise.
  if (params->useFeat == 0)
    for (uint32_t k = 0; k < inputs && k < 2; ++k) usedInputs[k] = 0;

  // 6. The parameter block.
  if (traces(adapt)) printParams(*params, m, method, inputs, outputs, noise, surrounding);

  // 7. Ignored outputs.
  const uint32_t classSpace = across ? 2 * outputs : outputs;
  std::vector<uint8_t> excluded(classSpace, 0);
  markIgnoredOutputs(adapt, params->ignorePhones, names, excluded);

  // 8. The class list from the user's clean frames.
  std::vector<uint16_t> classes;
  std::vector<uint8_t> listed(outputs, 0);
  for (uint32_t e = 0; e < user.enrollmentCount; ++e) {
    const AdaptTriggerEnrollData& enrollment = user.enrollments[e];
    if (enrollment.featureSetCount == 0 || enrollment.featureSets == nullptr) continue;
    // Only set 0 of each enrollment decides the classes, even when the noise list names other
    // sets.
    const AdaptTriggerFeat& clean = enrollment.featureSets[0];
    if (!featureSetSound(clean))
      return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "enrollment %u of user %d: feature counts disagree with sizes", e,
                  userIndex);
    for (uint32_t f = 0; f < clean.frameCount; ++f) {
      if (phoneOf(clean, f) < 0) continue;
      const int16_t state = clean.states[f];
      if (state < 0 || static_cast<uint32_t>(state) >= mapCount)
        return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "state >= numModelMap");
      const uint16_t output = modelMap[state];
      if (output >= outputs) return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "category in enrollment out of range");
      // The surrounding output may enter the list although it is ignored, matching the exception
      // made in walkFrames.
      if (listed[output] != 0 || (excluded[output] != 0 && output != surrounding)) continue;
      listed[output] = 1;
      classes.push_back(output);
      // Each output brings its counterpart for other speakers: with 100 outputs, output 7 lists 7
      // and 107.
      if (across) classes.push_back(static_cast<uint16_t>(output + outputs));
    }
  }
  if (traces(adapt)) std::printf("NUM CLASS: %u\n", static_cast<unsigned>(classes.size()));

  // 9. Frames available per class, by the same walk that collects them.
  AdaptSampleSpec spec{};
  spec.modelMap = modelMap;
  spec.mapCount = mapCount;
  spec.classSpace = classSpace;
  spec.stateLimit = names->stateCount;
  spec.excluded = excluded.data();
  spec.surrounding = surrounding;
  spec.noiseCount = noiseCount;
  spec.noiseIndexes = noiseList;
  spec.reverbCount = params->reverbCount;
  // A null table is what selects the run without reverb, both in the walk and in the choice of
  // seed, so a count of 0 must not leave a pointer here.
  spec.reverbs = params->reverbCount > 0 ? params->reverbs : nullptr;
  spec.targetUser = userIndex;
  // One user whose frames are read: own selects labelling through the model map, offset the half
  // of the class space the frames go to.
  struct Source {
    uint32_t index;
    int own;
    uint32_t offset;
  };
  std::vector<Source> sources{{static_cast<uint32_t>(userIndex), 1, 0}};
  for (uint32_t u : others) {
    const AdaptTriggerUser& other = users->slots[u];
    const bool background = isBackgroundUser(other);
    // Background data belongs to a single user. Taking another user's would read its states
    // through a model map that is not its own, so only the target's background user is accepted.
    if (background && adaptIsBackgroundUserOf(&other, &user) == 0) {
      if (traces(adapt)) std::printf("user %s: skipping background data for user %s\n", nameOf(user), nameOf(other));
      continue;
    }
    if (background && traces(adapt)) std::printf("Using other speaker data: %s\n", nameOf(other));
    // The target's background user is labelled like own data yet trained in the upper half, as
    // speech that is not the target's.
    sources.push_back({u, background ? 1 : 0, outputs});
  }
  // Counted over all sources together before anything is collected, as the selection shares need
  // the totals.
  std::vector<uint32_t> available(classes.size(), 0);
  {
    const std::vector<int32_t> indexOf = indexOfClasses(classes.data(), static_cast<uint32_t>(classes.size()), classSpace);
    for (const Source& s : sources) {
      const int code = walkFrames(adapt, spec, users->slots[s.index], static_cast<int32_t>(s.index), s.own, s.offset,
                                  indexOf, inputs, kSkipWhenCounting, [&](uint32_t, uint32_t, uint32_t, uint32_t k) {
                                    ++available[k];
                                    return 0;
                                  });
      if (code != 0) return code;
    }
  }

  // 10. Classes with too few frames are dropped.
  std::vector<uint16_t> kept;
  std::vector<uint32_t> keptAvailable;
  bool notEnoughPrinted = false;
  for (size_t k = 0; k < classes.size(); ++k) {
    // Equality drops the class too, so even a minimum of 0 removes classes without frames and
    // leaves the top-up at least one row to copy. In across training the two halves of an output
    // are judged separately.
    if (available[k] <= m.sampPerCatMin) {
      if (traces(adapt)) {
        if (!notEnoughPrinted) std::printf("Not enough examples of ");
        notEnoughPrinted = true;
        // Brings a class of the upper half back to its output for the name lookup: 107 with 100
        // outputs is printed as 7.
        const uint16_t output = static_cast<uint16_t>(classes[k] % outputs);
        std::printf("classIdx %2u %s : %u <= %u\n", static_cast<unsigned>(k),
                    output < names->realStateCount ? namesStateName(names, output) : "?", available[k],
                    m.sampPerCatMin);
      }
      continue;
    }
    kept.push_back(classes[k]);
    keptAvailable.push_back(available[k]);
  }
  // Once a surrounding class was requested, losing it to the minimum is an error, not a reason to
  // train without it.
  if (surrounding != kNone) {
    bool found = false;
    for (uint16_t c : kept) found = found || c == surrounding;
    if (!found) return adaptFail(adapt, ADAPT_ERROR_NO_SURROUNDING, "Error: no surrounding data to train on");
  }
  // Must happen before collection, which counts keptAvailable down in place; afterwards the
  // numbers would no longer be the totals.
  keepClassCounts(user, kept, keptAvailable);

  // 11. Nothing to train: the slot gets a copy of the source net.
  AdaptAcousticModel& target = user.acousticModels[slot];
  // Counts as success: the slot still receives a usable net, and the message is printed from
  // verbosity 1 on.
  if (kept.empty() || m.sampPerCat == 0) {
    if (adapt != nullptr && adapt->verbosity > 0)
      std::printf("Error: no classes to train on; returning unadapted model: %d %p\n", static_cast<int>(kept.size()),
                  static_cast<const void*>(model));
    CnnC* cnn = charNet ? cnnCClone(model->cnn) : nullptr;
    DnnCC* dnn = charNet ? nullptr : dnnCopyC(model->dnn);
    if (cnn == nullptr && dnn == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error copying acoustic model");
    storeInSlot(target, cnn, dnn);
    return 0;
  }

  // 12. Quotas and the buffer.
  const uint64_t rowCount = uint64_t{m.sampPerCat} * kept.size();
  if (rowCount > UINT32_MAX || rowCount * inputs * sizeof(float) > kMaxBufferBytes)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "training buffer of %llu rows is too large",
                static_cast<unsigned long long>(rowCount));
  const auto classCount = static_cast<uint32_t>(kept.size());
  std::vector<float> values(rowCount * inputs);
  std::vector<uint16_t> labels(rowCount);
  std::vector<uint32_t> first(classCount), wanted(classCount, m.sampPerCat), next(classCount);
  // Gives each class a block of equal size: with 500 rows per class they start at 0, 500, 1000 and
  // so on.
  for (uint32_t k = 0; k < classCount; ++k) first[k] = next[k] = k * m.sampPerCat;
  // The buffer only points into the vectors above, so none of them may be resized while it is in
  // use.
  AdaptSampleBuffer buffer{static_cast<uint32_t>(rowCount), inputs, values.data(), labels.data(), classCount,
                           kept.data(), first.data(), wanted.data(), keptAvailable.data(), next.data()};
  // One generator serves collection, top-up and shuffle in turn, so an extra draw in one step
  // changes the outcome of the later ones.
  std::unique_ptr<RanState, RanDeleter> generator(ranNew(spec.reverbs != nullptr ? kSeedWithReverb : kSeedWithoutReverb));

  // 13. The user's frames, then the other speakers'.
  for (const Source& s : sources) {
    // The target comes first and the others follow in slot order. This is the order of the
    // counting pass, and changing it would change which frames the draws select.
    if (s.index != static_cast<uint32_t>(userIndex) && traces(adapt))
      std::printf("Adding training samples for other user %u\n", s.index);
    const int code = addTrainingSamples(adapt, &spec, &users->slots[s.index], static_cast<int32_t>(s.index), s.own,
                                        s.offset, &buffer, generator.get());
    if (code != 0) return code;
  }

  // 14-15. Top-up and shuffle.
  if (const int code = topUpTrainingRows(adapt, &buffer, m.randFactor, generator.get()); code != 0) return code;
  // Has to come last: it breaks up the class blocks, after which first and next no longer describe
  // the rows.
  shuffleRows(buffer, generator.get());

  // 16. Training.
  std::vector<uint8_t> mask(classSpace, 0);
  // Classes dropped for lack of frames stay 0, which tells the char-net trainer not to train them.
  // The deep-net trainer does not use the mask.
  for (uint16_t c : kept) mask[c] = 1;
  const Training training{m, *params, buffer, outputs, usedInputs, mask};
  CnnC* cnn = nullptr;
  DnnCC* dnn = nullptr;
  const int code = charNet ? trainCharNet(adapt, model->cnn, training, &cnn)
                           : trainDeepNet(adapt, model->dnn, training, &dnn);
  // Leaving here keeps the slot's earlier net, since the new one is stored only below.
  if (code != 0) return code;

  // 17. The new net replaces the slot's.
  storeInSlot(target, cnn, dnn);
  if (traces(adapt)) std::printf("\n******* DONE ADAPTATING!!! **********\n\n");
  return 0;
}

}  // extern "C"
