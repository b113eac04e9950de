// Acoustic-model adaptation: the driver over users and acoustic models, the per-user search,
// names and net preparation, the duration fitting and the progress reports.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/model/wwe_adapt_background.h"
#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/wwe_search.h"

namespace {

// A recogniser whose svMethod holds this value gets no verification states in its search and no
// background data before training, and a run over all models leaves out the speaker net.
constexpr uint16_t kNoSvMethod = 0xffff;
// Stored in a search's first names CRC to say it has no names to match. refreshNamesCrc leaves
// such an entry alone, so the mark survives changes to names.
constexpr uint32_t kNoNamesCrc = 0xdeadbeefu;
constexpr int kRecogOwnNet = 3;        // a UDT recogniser over the user's own net and names

// A null adaptation object counts as silent, so helpers can ask without testing the pointer first.
bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

struct MemDeleter {
  void operator()(void* p) const { memFree(p); }
};
struct RanDeleter {
  void operator()(RanState* r) const { ranFree(r); }
};
using RanPtr = std::unique_ptr<RanState, RanDeleter>;

// A uniform value in [low, low + width) from the generator.
double draw(RanState* r, double low, double width) { return low + ranNext(r) * width / 1073741824.0; }

// ---------------------------------------------------------------------------------------
// Progress

struct Progress {
  // Borrowed from the adaptation object. When it is null, report() lets the run go on and records
  // no percentage.
  AdaptCallback* callback = nullptr;
  // Borrowed from acousticModelAdapt, which owns the generator and outlives each use made here.
  RanState* generator = nullptr;
  // netSteps and speakerSteps are the expected totals, fixed before training starts; done counts
  // finished steps of both kinds. The two totals must agree with the reports really made, or the
  // percentage stalls or runs ahead.
  uint32_t netSteps = 0, speakerSteps = 0, done = 0;
  // The figure handed to the callback is generated, not measured: it starts from the run's
  // generator and is multiplied by a random factor at each report step. Nothing in the training
  // depends on it.
  double displayed = 0;
  uint16_t lastPercent = 0;
  // Stays set once the callback has asked to stop, so adaptSpeakerNets can tell an abort from a
  // failure of the trainer after the trainer has returned.
  bool aborted = false;
  DnnFC* speakerNet = nullptr;  // the net the trainer is changing

  // Whole percent, rounded down and capped at 100: 3 of 8 steps give 300 / 8 = 37. A run with no
  // steps counts as complete, which also avoids dividing by zero.
  uint16_t percent() const {
    const uint32_t total = netSteps + speakerSteps;
    if (total == 0) return 100;
    return static_cast<uint16_t>(std::min<uint32_t>(100, done * 100 / total));
  }
  // Hands the record to the callback; false when it asks to stop.
  bool report(int32_t stage, int32_t epoch, int32_t learnRate, const DnnCC* net) {
    if (callback == nullptr || callback->function == nullptr) return true;
    AdaptAmProgress record{};
    record.stage = stage;
    // The largest value so far is kept, so the callback never sees the percentage go back.
    lastPercent = std::max(lastPercent, percent());
    record.percent = lastPercent;
    record.epoch = epoch;
    record.learnRate = learnRate;
    record.displayed = static_cast<int32_t>(displayed);
    // The net is lent for the length of the call. The converted nets that reportNet and
    // speakerProgress pass are freed as soon as report() returns, so a callback that wants one
    // later must copy it.
    record.net = net;
    // A callback result of 0 means stop; any other value lets the run continue.
    if (callback->function(callback->context, &record) == 0) aborted = true;
    return !aborted;
  }
  bool reportNet(int32_t stage, const AdaptAcousticModel& slot) {
    // The step is counted before the report, so the percentage shown already includes the net just
    // trained.
    ++done;
    // The factor lies between 0.70 and 1.02, so the displayed figure mostly falls but can rise
    // slightly between two reports.
    if (generator != nullptr) displayed *= draw(generator, 0.70, 0.32);
    if (slot.cnnCount > 0 && slot.cnn != nullptr) {
      // The progress record carries a DnnCC only, so a convolutional net is converted to a
      // temporary one that lives until the callback has returned.
      std::unique_ptr<DnnCC, void (*)(DnnCC*)> converted(cnnCToDnnC(slot.cnn), dnnFreeC);
      return report(stage, 0, 0, converted.get());
    }
    return report(stage, 0, 0, slot.dnn);
  }
};

// Returns the first registered progress callback that has a function, or null. Later entries with
// the same id are not called.
AdaptCallback* progressCallback(AdaptObject* adapt) {
  for (uint16_t k = 0; k < adapt->callbackCount; ++k)
    if (adapt->callbacks[k].id == ADAPT_CALLBACK_PROGRESS && adapt->callbacks[k].function != nullptr)
      return &adapt->callbacks[k];
  return nullptr;
}

// The trainer's epoch report during speaker-net training.
int32_t speakerProgress(TrainProgress* p, int32_t kind) {
  auto* state = static_cast<Progress*>(p->user);
  // A result of 1 tells the trainer to carry on, so events other than the end of an epoch pass
  // without touching the counters.
  if (state == nullptr || kind != TRAIN_PROGRESS_EPOCH) return 1;
  // The count stops at the planned total, so more epochs than speakerEpochs foresaw cannot push it
  // past the end.
  if (state->done < state->netSteps + state->speakerSteps) ++state->done;
  // Learning rate as a whole number in units of 1/8192, rounded to nearest: 0.01 gives 81.92 +
  // 0.5, cut to 82.
  const int32_t rate = static_cast<int32_t>(p->learningRate * 8192.0f + 0.5f);
  // The generator is seeded with the scaled rate, so the factor of this epoch follows from the
  // learning rate and does not advance the generator shared by the net reports.
  RanPtr r(ranNew(static_cast<uint32_t>(rate)));
  state->displayed *= draw(r.get(), 0.74, 0.32);
  // The trainer works on a float net while the callback takes the C form, so the current state is
  // converted for this one report. Without a net set in the progress state, the callback gets
  // null.
  std::unique_ptr<DnnCC, void (*)(DnnCC*)> net(state->speakerNet ? dnnFToC(state->speakerNet) : nullptr, dnnFreeC);
  return state->report(ADAPT_STEP_SPEAKER, p->epoch, rate, net.get()) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Small record operations

bool eligible(const AdaptTriggerUser& u) { return u.used > 0 && u.internal == 0; }

// Takes the pointer by reference and clears it, so a destructor that runs later finds nothing to
// free again.
void freeSearch(SearchModel*& s) {
  if (s != nullptr) searchFree(s);
  s = nullptr;
}
void freeNames(Names*& n) {
  if (n != nullptr) namesFree(n);
  n = nullptr;
}

// Scores are 16-bit; clamping keeps a large change from wrapping to the opposite sign, so 40000
// becomes 32767.
int16_t saturate16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// The fraction is cut off, not rounded. Callers that want rounding add 0.5 first: 3.6 gives 3, but
// 3.6 + 0.5 gives 4.
uint8_t saturate8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Factors are fixed point with 512 meaning 1.0, so 256 and 1024 stand for 0.5 and 2.0. A minimum
// above the maximum, or a maximum of zero, is refused.
bool factorsValid(uint16_t minFactor, uint16_t maxFactor) {
  const double d = minFactor / 512.0, e = maxFactor / 512.0;
  return d >= 0 && d <= e && e > 0;
}

// The task ID without a last "_xxxx_v..." suffix ("_" four characters "_v").
std::string trimmedTaskId(const AdaptTask& task) {
  std::string id = task.taskId != nullptr ? task.taskId : "";
  // The scan runs from the end, so the last matching suffix is the one cut: "word_abcd_v1" becomes
  // "word". An ID without such a suffix is returned whole, and a missing ID gives an empty string.
  for (size_t k = id.size(); k-- > 0;) {
    // The pattern needs seven characters from position k on; the length test keeps the reads at k
    // + 5 and k + 6 inside the string.
    if (id[k] != '_' || k + 7 > id.size()) continue;
    if (id[k + 5] == '_' && id[k + 6] == 'v') return id.substr(0, k);
  }
  return id;
}

// Returns the first non-empty best pronunciation in enrollment order, or null. The text still
// belongs to the enrollment statistics, so it must not be freed or kept beyond them.
const char* bestPronunciationOf(const AdaptTriggerUser& user) {
  for (uint32_t e = 0; e < user.enrollmentCount && user.enrollments != nullptr; ++e) {
    const AdaptTriggerEnrollData& d = user.enrollments[e];
    if (d.statsCount > 0 && d.stats != nullptr && d.stats->bestPronunciation != nullptr &&
        d.stats->bestPronunciation[0] != '\0')
      return d.stats->bestPronunciation;
  }
  return nullptr;
}

// Recomputes the search's names CRC unless it marks a search without names.
void refreshNamesCrc(SearchModel* search, const Names* names) {
  // The CRC ties a search to the names it was built with, so this has to run after the names
  // change, for example after their durations were fitted.
  if (search->namesCRCs != nullptr && search->namesCount > 0 && search->namesCRCs[0] != kNoNamesCrc)
    search->namesCRCs[0] = namesCRC(names);
}

// Exactly one net, copied.
int copyNets(AdaptObject* adapt, const AdaptAcousticModel& from, AdaptAcousticModel& to) {
  // The target is cleared without freeing, so it must hold no nets on entry. If the source has
  // both kinds, the convolutional net is the one copied; each count is set only once its copy
  // exists.
  to = AdaptAcousticModel{};
  if (from.cnnCount > 0 && from.cnn != nullptr) {
    to.cnn = cnnCClone(from.cnn);
    to.cnnCount = to.cnn != nullptr ? 1 : 0;
    if (to.cnn == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning cnnC object");
  } else if (from.dnnCount > 0 && from.dnn != nullptr) {
    to.dnn = dnnCopyC(from.dnn);
    to.dnnCount = to.dnn != nullptr ? 1 : 0;
    if (to.dnn == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error copying cdnnC object");
  } else {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "acoustic model holds no net");
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// The per-user preparation

struct Prepared {
  // Owns the intermediate search, names and net of one user. They are released on success as well
  // as on failure, because getNewModel returns separate results for the caller.
  SearchModel* search = nullptr;
  Names* names = nullptr;
  AdaptAcousticModel model{};
  ~Prepared() {
    freeSearch(search);
    freeNames(names);
    acousticModelFree(nullptr, &model);
  }
};

// Step 2: the user's own word search or a relabelled copy of the task's.
int buildSearch(AdaptObject* adapt, const AdaptTask& task, const AdaptRecog& recog, const AdaptTriggerUser& user,
                bool ownSearch, float periodMs, Prepared& p) {
  if (ownSearch) {
    // With a recogniser over the user's own net, the user's names are preferred, matching
    // prepareNet, which takes the user's net for that type. Without them the recogniser's names
    // serve.
    const Names* names = recog.recogType == kRecogOwnNet && user.names != nullptr ? user.names : recog.names;
    const char* pronunciation = bestPronunciationOf(user);
    if (names == nullptr || pronunciation == nullptr || user.name == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "acousticModelAdapt: user has no word or pronunciation");
    // A task without parameters compiles the search with paramB and the duration weight at 0.
    const AdaptParamsTrig* params = task.adaptParamCount > 0 ? task.adaptParams : nullptr;
    if (const int code = compileWordSearch(adapt, user.name, pronunciation, names, -1, periodMs, 0,
                                           params ? params->paramB : 0, params ? params->durWeight : 0, &p.search, 1, 1);
        code != 0)
      return code;
    // The names are cloned because later steps write durations into them and may replace them by a
    // pruned set; the user's and the task's own names must stay as they are.
    p.names = namesClone(names);
    if (p.names == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning names");
    return 0;
  }
  if (recog.searchModel == nullptr || recog.names == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating cloned search");
  // The markup is the user name, a slash and the trimmed task ID, so user "ann" under task
  // "word_abcd_v1" gets "ann/word". It distinguishes this user's copy of the shared search.
  const std::string markup = std::string(user.name != nullptr ? user.name : "") + "/" + trimmedTaskId(task);
  if (traces(adapt)) std::printf("Changing word markup to '%s'\n", markup.c_str());
  p.search = searchCloneTrimmed(recog.searchModel, markup.c_str());
  if (p.search == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating cloned search");
  // The sum is formed in 32 bits and clamped before it is stored, since a weight pushed below 0 or
  // above 65535 would otherwise wrap round in its 16-bit field.
  for (uint16_t k = 0; k < p.search->durationWeightCount && p.search->durationWeights != nullptr; ++k)
    p.search->durationWeights[k] = static_cast<uint16_t>(
        std::clamp<int32_t>(int32_t{p.search->durationWeights[k]} + ADAPT_DURATION_WEIGHT_OFFSET, 0, 0xffff));
  p.names = namesClone(recog.names);
  if (p.names == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning names");
  return 0;
}

// Step 6: the net copy, pruned to the units of an own search over the task's names.
int prepareNet(AdaptObject* adapt, const AdaptTask& task, const AdaptRecog& recog, const AdaptTriggerUser& user,
               bool ownSearch, Prepared& p) {
  // Only the first acoustic model of the recogniser, or of the user for an own-net recogniser,
  // serves as the source. It is read and copied, never changed here.
  const AdaptAcousticModel* source = recog.acousticModelCount > 0 ? recog.acousticModels : nullptr;
  if (recog.recogType == kRecogOwnNet) source = user.acousticModelCount > 0 ? user.acousticModels : nullptr;
  if (source == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "acousticModelAdapt: no acoustic model");
  (void)task;
  // Pruning applies only to a word search compiled for a user-defined trigger. In the other cases
  // the names stay whole, so the net is copied as it is and only the CRC has to follow the names.
  if (!(ownSearch && recog.recogType == ADAPT_RECOG_UDT)) {
    if (const int code = copyNets(adapt, *source, p.model); code != 0) return code;
    refreshNamesCrc(p.search, p.names);
    return 0;
  }
  const Names* list[] = {p.names};
  const SearchModel* searches[] = {p.search};
  Names** pruned = namesPrune(list, 1, searches, 1);
  Names* smaller = pruned != nullptr ? pruned[0] : nullptr;
  // namesPrune returns an array of results. The one entry has been taken out, so only the array
  // itself is released here.
  memFree(pruned);
  if (smaller == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error pruning names");
  // Moves the search's state references from the full names to the pruned ones. Until the end of
  // the function p.names still holds the full set, so on failure the smaller one has no other
  // owner and is freed here.
  if (searchSetNames(p.search, p.names, smaller) != 0) {
    namesFree(smaller);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error pruning search");
  }
  int code = 0;
  if (source->cnnCount > 0 && source->cnn != nullptr) {
    // The outputs are remapped from the old names to the smaller ones, so both sets must still
    // exist at this point.
    p.model.cnn = cnnCRemapOutputs(source->cnn, p.names, smaller);
    p.model.cnnCount = p.model.cnn != nullptr ? 1 : 0;
    if (p.model.cnn == nullptr) code = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error pruning cnnc net");
  } else if (source->dnnCount > 0 && source->dnn != nullptr) {
    DnnNet* handle = dnnInitC(source->dnn);
    DnnNet* out = nullptr;
    // A net may score the real states only (the search scores the specials itself): then
    // its rows follow the real states of both names objects.
    Names whole = *p.names, kept = *smaller;
    // The two Names values are shallow copies used only for their counts, so changing them leaves
    // the real objects intact. Example: with 100 states, 97 of them real, and a net of 97 outputs,
    // both counts fall back to the real states, and no row is sought for the other three.
    if (handle != nullptr && dnnNumOutputs(handle) == whole.realStateCount && whole.realStateCount < whole.stateCount) {
      whole.stateCount = whole.realStateCount;
      kept.stateCount = kept.realStateCount;
    }
    const int pruned = handle != nullptr ? dnnPrune(handle, &whole, &kept, &out) : 1;
    if (pruned != 0 || out == nullptr) {
      if (traces(adapt))
        std::printf("dnnPrune: %d (net outputs %u, names %u, pruned names %u)\n", pruned,
                    handle != nullptr ? dnnNumOutputs(handle) : 0u, p.names->stateCount, smaller->stateCount);
      code = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error pruning deep net");
    } else {
      // The C record is taken out before the handle is freed and from then on belongs to p.model,
      // whose cleanup releases it.
      p.model.dnn = static_cast<DnnCC*>(dnnGetC(out, 1));
      p.model.dnnCount = p.model.dnn != nullptr ? 1 : 0;
      if (p.model.dnn == nullptr) code = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error pruning deep net");
    }
    if (out != nullptr) dnnFree(out);
    if (handle != nullptr) dnnFree(handle);
  } else {
    code = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "acousticModelAdapt: no acoustic model");
  }
  // The swap is made even when the net step failed, so the pruned names always get an owner and
  // the full ones are released exactly once.
  freeNames(p.names);
  p.names = smaller;
  return code;
}

// Validates the inputs and returns the record with unique states.
int getNewModel(AdaptObject* adapt, const SearchModel* search, const Names* names, const AdaptAcousticModel* model,
                SearchModel** outSearch, Names** outNames, AdaptAcousticModel* outModel, int32_t** outMap,
                uint32_t* outCount) {
  if (search == nullptr || names == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called getNewModel() with NULL pointer(s) (1)");
  if (model == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called getNewModel() with NULL pointer(s) (2)");
  if (outSearch == nullptr || outNames == nullptr || outModel == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called getNewModel() with NULL pointer(s) (3)");
  const bool hasCnn = model->cnnCount > 0 && model->cnn != nullptr;
  const bool hasDnn = model->dnnCount > 0 && model->dnn != nullptr;
  // Equal flags mean either no net or both kinds; each is refused, since the call below works on
  // one kind, chosen by hasDnn.
  if (hasCnn == hasDnn) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called getNewModel() with invalid AM combination");
  CnnC* cnn = nullptr;
  DnnCC* dnn = nullptr;
  if (getModelWithUniqueStates(adapt != nullptr ? adapt->verbosity : 0, hasDnn ? 1 : 0, search, names,
                               hasCnn ? model->cnn : nullptr, hasDnn ? model->dnn : nullptr, outSearch, outNames,
                               &cnn, &dnn, outMap, outCount) != 0)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in getModelWithUniqueStates()");
  *outModel = AdaptAcousticModel{static_cast<uint16_t>(cnn ? 1 : 0), cnn, static_cast<uint16_t>(dnn ? 1 : 0), dnn};
  // The result must again hold exactly one kind of net. If not, its nets are freed here and the
  // record is left empty, while the search and names already returned stay with the caller.
  if ((cnn != nullptr) == (dnn != nullptr)) {
    acousticModelFree(adapt, outModel);
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "return from getModel...() with invalid AM combination");
  }
  return 0;
}

}  // namespace

extern "C" {

int acousticModelFree(AdaptObject*, AdaptAcousticModel* model) {
  // Frees the nets but not the record, which may sit on the stack or inside an array; owners of an
  // allocated record call memFree as well. Clearing the record makes a second call harmless.
  if (model == nullptr) return 0;
  if (model->cnn != nullptr) cnnCFree(model->cnn);
  if (model->dnn != nullptr) dnnFreeC(model->dnn);
  *model = AdaptAcousticModel{};
  return 0;
}

int discrObFree(AdaptObject*, AdaptDiscrObC* record) {
  if (record == nullptr) return 0;
  const Cntr_Def* def = nullptr;
  // The container definition knows the nested data of the record and releases it; the record's own
  // memory is then returned by memFree.
  if (Cntr_DefFind(nullptr, "adapt/adaptDiscrObC1", &def) == 0) Cntr_Free(nullptr, def, record);
  memFree(record);
  return 0;
}

// Unlike copyNets, this copies both kinds of net when both are present, and a model without nets
// gives an empty record and success. The caller owns the new record and its nets.
int cnnCCloneList(AdaptObject* adapt, const AdaptAcousticModel* model, AdaptAcousticModel** out) {
  if (model == nullptr || out == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "called cnnCCloneList() with NULL pointer(s)");
  auto* copy = static_cast<AdaptAcousticModel*>(memAlloc(sizeof(AdaptAcousticModel)));
  if (copy == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "out of memory in cnnCCloneList()");
  *copy = AdaptAcousticModel{};
  if (model->cnnCount > 0 && model->cnn != nullptr) {
    copy->cnn = cnnCClone(model->cnn);
    // The count is set before the copy is checked, so that the single test below recognises a
    // failed clone as a count without a net.
    copy->cnnCount = 1;
  }
  if (model->dnnCount > 0 && model->dnn != nullptr) {
    copy->dnn = dnnCopyC(model->dnn);
    copy->dnnCount = 1;
  }
  if ((copy->cnnCount > 0 && copy->cnn == nullptr) || (copy->dnnCount > 0 && copy->dnn == nullptr)) {
    acousticModelFree(adapt, copy);
    memFree(copy);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error cloning acoustic model");
  }
  *out = copy;
  return 0;
}

int modifyNamesDurations(AdaptObject* adapt, const AdaptTriggerUser* user, const Names* names, Names* durationNames,
                         float framePeriodMs, uint16_t minFactor, uint16_t maxFactor) {
  // Unusable factors are not an error: a message is printed, nothing changes and the caller goes
  // on with the old durations.
  if (!factorsValid(minFactor, maxFactor)) {
    std::printf("in modifyNamesDurations() invalid factors; no modification\n");
    return 0;
  }
  if (user == nullptr || names == nullptr || durationNames == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: NULL pointers in modifying durations");
  const double d = minFactor / 512.0, e = maxFactor / 512.0;
  // -1 marks a unit that no recording contained. Zero cannot serve, because a segment may begin
  // and end on the same frame.
  std::vector<int32_t> least(names->unitCount, -1), most(names->unitCount, -1);
  for (uint32_t k = 0; k < user->enrollmentCount && user->enrollments != nullptr; ++k) {
    const AdaptTriggerEnrollData& en = user->enrollments[k];
    if (en.statsCount == 0 || en.stats == nullptr || en.stats->phoneSegCount == 0 || en.stats->phoneSegs == nullptr)
      continue;
    // Only the first phoneme segmentation of each enrollment is measured; enrollments without one
    // are passed over.
    const AdaptSeg& seg = en.stats->phoneSegs[0];
    for (int32_t s = 0; s < seg.count; ++s) {
      const uint16_t unit = seg.ids[s];
      if (unit >= names->unitCount || seg.ends[s] < seg.begins[s]) continue;
      const int32_t length = seg.ends[s] - seg.begins[s];
      if (least[unit] < 0 || length < least[unit]) least[unit] = length;
      // Lengths above 32766 frames do not count towards the maximum. A unit seen only with such
      // lengths keeps -1 there and is skipped when the durations are written.
      if (length <= 32766 && length > most[unit]) most[unit] = length;
    }
  }
  for (uint16_t k = 0; k < durationNames->unitCount; ++k) {
    NamesUnit& unit = durationNames->units[k];
    // Units are matched by name, not by number, since the measured names and the ones being
    // changed may be two different objects. adaptSearchAndNets passes the same object for both.
    const char* name = namesUnitName(durationNames, k);
    if (name == nullptr) continue;
    for (uint16_t u = 0; u < names->unitCount; ++u) {
      const char* other = namesUnitName(names, u);
      if (other == nullptr || std::strcmp(name, other) != 0 || least[u] < 0 || most[u] < 0) continue;
      // Shortest and longest lengths become milliseconds and are widened by the factors. With 10
      // ms frames, 8 to 20 frames and factors 256 and 1024, the limits are 8 * 10 * 0.5 = 40 ms
      // and 20 * 10 * 2 = 400 ms.
      unit.minDurationMs = static_cast<uint16_t>(std::clamp(least[u] * framePeriodMs * d, 0.0, 65535.0));
      unit.maxDurationMs = static_cast<uint16_t>(std::clamp(framePeriodMs * most[u] * e, 0.0, 65535.0));
      break;
    }
  }
  return 0;
}

int modifySearchDurations(AdaptObject* adapt, const AdaptTriggerUser* user, SearchModel* search, uint16_t minFactor,
                          uint16_t maxFactor) {
  if (!factorsValid(minFactor, maxFactor)) {
    std::printf("in modifySearchDurations() invalid factors; no modification\n");
    return 0;
  }
  if (user == nullptr || search == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: NULL pointers in modifying durations");
  const double d = minFactor / 512.0, e = maxFactor / 512.0;
  // Zero means not seen here, which works because only states with at least one frame are entered.
  std::vector<uint32_t> least(search->modelCount, 0), most(search->modelCount, 0);
  std::vector<uint32_t> frames(search->stateCount, 0);
  for (uint32_t k = 0; k < user->enrollmentCount && user->enrollments != nullptr; ++k) {
    const AdaptTriggerEnrollData& en = user->enrollments[k];
    if (en.featureSetCount == 0 || en.featureSets == nullptr) continue;
    const AdaptTriggerFeat& clean = en.featureSets[0];
    if (clean.states == nullptr) continue;
    // Counts are kept per recording, so they start from zero for each enrollment; otherwise the
    // lengths of several recordings would add up.
    std::fill(frames.begin(), frames.end(), 0);
    // Frames and labels may differ in number, so only frames that have a label are counted. Labels
    // below zero or beyond the search's states are ignored.
    const uint32_t n = std::min(clean.frameCount, clean.labelCount);
    for (uint32_t f = 0; f < n; ++f)
      if (clean.states[f] >= 0 && static_cast<uint32_t>(clean.states[f]) < search->stateCount) ++frames[clean.states[f]];
    for (uint32_t s = 0; s < search->stateCount; ++s) {
      // Maps the state to the model that holds its duration limits. Without a map the value 0xffff
      // is never below modelCount, so the state is skipped. When several states share a model, the
      // extremes over them are kept, not their sum.
      const uint16_t m = search->stateModel != nullptr ? search->stateModel[s] : 0xffff;
      if (m >= search->modelCount || frames[s] == 0) continue;
      if (least[m] == 0 || frames[s] < least[m]) least[m] = frames[s];
      most[m] = std::max(most[m], frames[s]);
    }
  }
  for (uint16_t m = 0; m < search->modelCount; ++m) {
    // A model that no recording passed through keeps the limits it had.
    if (least[m] == 0 || most[m] == 0) continue;
    // The minimum is rounded and the maximum rounded down, both capped at 255. From 5 to 9 frames
    // with factors 256 and 768: 5 * 0.5 + 0.5 = 3, and 9 * 1.5 = 13.5 gives 13.
    search->models[m].minFrames = saturate8(least[m] * d + 0.5);
    search->models[m].maxFrames = saturate8(std::floor(most[m] * e));
  }
  return 0;
}

int modifyUserSearchDurations(AdaptObject* adapt, const int32_t* minFrames, const int32_t* maxFrames, const Names* names,
                              SearchModel* search, uint16_t minFactor, uint16_t maxFactor) {
  // Both arrays are indexed by unit number of the given names and hold whole-phoneme lengths in
  // frames, so each needs at least unitCount entries.
  if (minFrames == nullptr || maxFrames == nullptr || names == nullptr || search == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: NULL pointers in modifying durations");
  if (!factorsValid(minFactor, maxFactor)) {
    std::printf("in modifySearchDurations() invalid factors; no modification\n");
    return 0;
  }
  const double d = minFactor / 512.0, e = maxFactor / 512.0;
  for (uint16_t m = 0; m < search->modelCount; ++m) {
    const uint16_t output = search->models[m].outputIndex;
    int32_t unit = -1;
    // Number of states a phoneme is spread over. The limits belong to single states, so the
    // phoneme's length is divided by it.
    double perPhone = 1;
    // Looks for the phoneme that owns the model's output state; the first unit that lists it wins.
    for (uint16_t u = 0; u < names->unitCount && unit < 0; ++u) {
      const NamesUnit& n = names->units[u];
      const bool ends = n.endCount > 0, begins = n.beginCount > 0;
      auto holds = [output](const uint16_t* list, uint32_t count) {
        for (uint32_t k = 0; k < count && list != nullptr; ++k)
          if (list[k] == output) return true;
        return false;
      };
      // A centre state shares the phoneme with a begin part and an end part where the unit has
      // them, which gives one to three parts.
      if (n.centerState == output) {
        unit = u, perPhone = 1 + begins + ends;
      } else if (holds(n.tripleStates, n.tripleCount)) {
        // For context-dependent states the unit gives its number of positions; at least 1 is used
        // so that the division below is always defined.
        unit = u, perPhone = std::max<uint16_t>(n.contextPositions, 1);
      } else if (holds(n.beginStates, n.beginCount) || holds(n.endStates, n.endCount)) {
        unit = u, perPhone = 1 + begins + ends;
      }
    }
    if (unit < 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: can't find phoneme associated with state");
    const int32_t least = minFrames[unit], most = maxFrames[unit];
    // Negative entries mark phonemes without a measurement. Equal limits are skipped too, so a
    // phoneme measured at a single length leaves the model unchanged.
    if (least < 0 || most < 0 || least >= most) continue;
    // With 12 to 30 frames over 3 parts and factors 256 and 1024, the minimum is 4 * 0.5 + 0.5 =
    // 2.5, cut to 2, and the maximum 10 * 2 = 20.
    search->models[m].minFrames = saturate8(least / perPhone * d + 0.5);
    search->models[m].maxFrames = saturate8(std::floor(most / perPhone * e));
  }
  return 0;
}

int adaptSearchAndNets(AdaptObject* adapt, AdaptTask* task, int ownSearch, int nnsvFlag, AdaptTriggerUserList* users,
                       int32_t userIndex, SearchModel** outSearch, Names** outNames, AdaptAcousticModel** outModel,
                       int32_t** outMap, uint32_t* outCount, int32_t svMethod) {
  if (task == nullptr || users == nullptr || outSearch == nullptr || outNames == nullptr || outModel == nullptr ||
      outMap == nullptr || outCount == nullptr || task->recogCount == 0 || task->recogs == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called adaptSearchAndNets() with NULL pointer(s)");
  // The index addresses a slot of the list, not a user ID. It is checked before the slot is read.
  if (userIndex < 0 || static_cast<uint32_t>(userIndex) >= users->slotCount)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "called adaptSearchAndNets() with invalid user index");
  const AdaptRecog& recog = task->recogs[0];
  const AdaptTriggerUser& user = users->slots[userIndex];
  const AdaptParamsTrig* params = task->adaptParamCount > 0 ? task->adaptParams : nullptr;

  // 1. Frame period and the speaker-verification factor.
  if (recog.featureCount == 0 || recog.features == nullptr || recog.features[0].framePeriodQ9 <= 0)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "acousticModelAdapt: can't determine frame size");
  // The frame period is stored in 1/512 ms, so 5120 means 10 ms. It scales both the compiled
  // search and the fitted name durations.
  const float periodMs = recog.features[0].framePeriodQ9 / 512.0f;
  // svDiff is in units of 1/1024. Without speaker-net parameters the factor is -1, which reaches
  // the search below as -1024 if the upgrade to two nets is made.
  const float nnsvFactor = task->nnsvCount > 0 && task->nnsv != nullptr ? task->nnsv->svDiff / 1024.0f : -1.0f;

  Prepared p;
  if (const int code = buildSearch(adapt, *task, recog, user, ownSearch != 0, periodMs, p); code != 0) return code;

  // 3. Verification states and the two speaker nets.
  if (svMethod != kNoSvMethod) {
    // text4 is used as a C string, so a terminator must lie within the first text3Length bytes;
    // otherwise no phonemes are ignored.
    const char* ignore = params != nullptr && params->text4 != nullptr && params->text3Length > 0 &&
                                 std::memchr(params->text4, '\0', params->text3Length) != nullptr
                             ? params->text4
                             : "";
    if (traces(adapt)) std::printf("Upgrading search to SV search: ignoring phonemes '%s'\n", ignore);
    // Both upgrade functions report failure with 0, the reverse of the error codes used elsewhere
    // here.
    if (upgradeToSVSearch(p.search, p.names, ignore) == 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in upgradeToSVSearch()");
    // The second upgrade needs the caller's flag, a method below 4 and a recogniser that is not of
    // the CA type; otherwise the search keeps the states added above.
    if (nnsvFlag != 0 && svMethod < 4 && recog.recogType != ADAPT_RECOG_CA &&
        upgradeToTwoSVNets(p.search, SEARCH_SV_OUTPUTS_AFTER, saturate16(std::lround(nnsvFactor * 1024.0f))) == 0)
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in upgradeToTwoSVNets()");
  }

  // 4. Durations fitted to the user's recordings.
  if (params != nullptr && params->durMaxFactor >= params->durMinFactor) {
    if (traces(adapt))
      std::printf("Modifying durations by minFactor=%f, maxFactor=%f\n", params->durMinFactor / 512.0,
                  params->durMaxFactor / 512.0);
    // This runs after the verification upgrade, so the models changed are the ones the upgraded
    // search holds. The net is still untouched at this point.
    if (const int code = modifySearchDurations(adapt, &user, p.search, params->durMinFactor, params->durMaxFactor);
        code != 0)
      return code;
    if (const int code = modifyNamesDurations(adapt, &user, p.names, p.names, periodMs, params->durMinFactor,
                                              params->durMaxFactor);
        code != 0)
      return code;
    // The fit has written new durations into the names, so the CRC kept in the search has to be
    // formed again.
    refreshNamesCrc(p.search, p.names);
  }

  // 5. The paramA change.
  if (params != nullptr && params->paramAOffset != 0) {
    // The same amount goes to the entry scores and the score floors, so their distance stays the
    // same unless a value reaches the 16-bit limits.
    const int32_t change = params->paramAOffset;
    if (traces(adapt))
      std::printf("Changing paramA by %d (from %d)\n", static_cast<int>(change),
                  p.search->entryScoreCount > 0 ? p.search->entryScores[0] : 0);
    for (uint16_t k = 0; k < p.search->entryScoreCount && p.search->entryScores != nullptr; ++k)
      p.search->entryScores[k] = saturate16(p.search->entryScores[k] + change);
    for (uint32_t k = 0; k < p.search->scoreFloorCount && p.search->scoreFloors != nullptr; ++k)
      p.search->scoreFloors[k] = saturate16(p.search->scoreFloors[k] + change);
  }

  // 6. The net, then every state with its own output.
  if (const int code = prepareNet(adapt, *task, recog, user, ownSearch != 0, p); code != 0) return code;
  // Allocated with memAlloc because the caller releases the nets with acousticModelFree and then
  // the record with memFree.
  auto* model = static_cast<AdaptAcousticModel*>(memAlloc(sizeof(AdaptAcousticModel)));
  if (model == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "out of memory in adaptSearchAndNets()");
  *model = AdaptAcousticModel{};
  if (const int code = getNewModel(adapt, p.search, p.names, &p.model, outSearch, outNames, model, outMap, outCount);
      code != 0) {
    // Only the record is freed: when getNewModel fails, it has either not filled it in or already
    // released its nets.
    memFree(model);
    return code;
  }
  *outModel = model;
  return 0;
}

namespace {

// What one run covers. The pointers are borrowed from the task, and the user and model ranges
// include the first index but not the end, so equal model bounds mean that no acoustic model is
// trained.
struct RunPlan {
  AdaptTask* task = nullptr;
  AdaptRecog* recog = nullptr;
  AdaptTriggerUserList* users = nullptr;
  uint32_t firstUser = 0, endUser = 0;
  uint32_t firstModel = 0, endModel = 0;
  bool speaker = false;
  float fraction = -1;
};

// Epochs expected for the progress total. Fractions from 0 up to but not including 1 shorten the
// training, with at least one epoch: 50 epochs at 0.25 give 12, and at 0 they give 0.5, raised to
// 1. Other fractions mean the full number.
uint32_t speakerEpochs(const AdaptParamsNnsv& nnsv, float fraction) {
  const int32_t epochs = std::max<int32_t>(0, nnsv.epochs);
  if (fraction >= 0 && fraction < 1)
    return static_cast<uint32_t>(std::max<int32_t>(1, static_cast<int32_t>(std::floor(epochs * std::max(fraction, 0.01f)))));
  return static_cast<uint32_t>(epochs);
}

// Step 3: every enrollment of the user has been checked.
int checkGate(AdaptObject* adapt, const AdaptTriggerUser& user) {
  for (uint32_t e = 0; e < user.enrollmentCount && user.enrollments != nullptr; ++e) {
    const AdaptTriggerEnrollData& d = user.enrollments[e];
    // Missing statistics count as not checked, so training cannot start on an enrollment that was
    // never examined. A user without enrollments passes.
    const bool checked = d.statsCount > 0 && d.stats != nullptr && (d.stats->flags & kStatsChecked) != 0;
    if (!checked) {
      std::printf("enrollment %d, wavCRC %d\n", static_cast<int>(d.id),
                  d.statsCount > 0 && d.stats != nullptr ? static_cast<int>(d.stats->checksum) : 0);
      return adaptFail(adapt, ADAPT_ERROR_NOT_CHECKED, "Enrollment check not completed");
    }
  }
  return 0;
}

// Makes sure the user has one slot per acoustic model.
int ensureSlots(AdaptObject* adapt, AdaptTriggerUser& user, uint16_t count) {
  // Slots that already suffice are kept with their nets, so training a single model does not
  // disturb the others.
  if (user.acousticModelCount >= count && user.acousticModels != nullptr) return 0;
  auto* slots = static_cast<AdaptAcousticModel*>(memAlloc(sizeof(AdaptAcousticModel) * std::max<uint16_t>(count, 1)));
  if (slots == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "out of memory for acoustic model slots");
  for (uint16_t k = 0; k < count; ++k) slots[k] = AdaptAcousticModel{};
  // The nets move to the new array by a plain copy of their pointers. That is why only the old
  // array is freed afterwards, not the nets in it.
  for (uint16_t k = 0; k < user.acousticModelCount && user.acousticModels != nullptr; ++k) slots[k] = user.acousticModels[k];
  memFree(user.acousticModels);
  user.acousticModels = slots;
  user.acousticModelCount = count;
  return 0;
}

// Pseudo-users are entries with a non-zero internal mark. They are cleared after each model and
// after a failure, so that they do not stay in the user list or mix with the next model's data.
void removePseudoUsers(AdaptObject* adapt, AdaptTriggerUserList* users) {
  for (uint32_t k = 0; k < users->slotCount; ++k)
    if (users->slots[k].used > 0 && users->slots[k].internal != 0) triggerUserRemoveFromList(adapt, users, static_cast<int32_t>(k));
}

// Owns the results of adaptSearchAndNets for one user, so each early return in adaptOneUser
// releases them.
struct UserWork {
  SearchModel* search = nullptr;
  Names* names = nullptr;
  AdaptAcousticModel* model = nullptr;
  int32_t* map = nullptr;
  uint32_t mapCount = 0;
  ~UserWork() {
    freeSearch(search);
    freeNames(names);
    if (model != nullptr) acousticModelFree(nullptr, model);
    memFree(model);
    memFree(map);
  }
};

// Checks and prepares one user, trains each planned model into that user's slots and, once all are
// done, installs the search and names that fit those nets. The user is addressed as
// users->slots[u] because a reference would dangle if the list grew.
int adaptOneUser(AdaptObject* adapt, int32_t taskIndex, const RunPlan& plan, uint32_t u, Progress& progress) {
  AdaptTask& task = *plan.task;
  AdaptRecog& recog = *plan.recog;
  AdaptTriggerUserList* users = plan.users;
  if (const int code = checkGate(adapt, users->slots[u]); code != 0) return code;
  if (traces(adapt)) std::printf("Learning enrollments from user %u: %s\n", u, users->slots[u].name ? users->slots[u].name : "");
  UserWork w;
  const bool ownSearch = recog.phoneRecCount > 0;
  if (const int code = adaptSearchAndNets(adapt, &task, ownSearch ? 1 : 0, plan.speaker ? 1 : 0, users,
                                          static_cast<int32_t>(u), &w.search, &w.names, &w.model, &w.map, &w.mapCount,
                                          recog.svMethod);
      code != 0)
    return code;
  std::vector<uint16_t> map(w.mapCount);
  // The trainer takes a 16-bit map in which 0xffff means no counterpart. Negative entries and
  // those above 0xfffe are turned into it, so 70000 does not wrap to a valid-looking state.
  for (uint32_t s = 0; s < w.mapCount; ++s) map[s] = w.map[s] < 0 || w.map[s] > 0xfffe ? 0xffff : static_cast<uint16_t>(w.map[s]);
  // The slots must exist before training, because slot j is read for the progress report and
  // filled directly when nothing is trained.
  if (const int code = ensureSlots(adapt, users->slots[u], recog.acousticModelCount); code != 0) return code;

  for (uint32_t j = plan.firstModel; j < plan.endModel; ++j) {
    const AdaptParamsTrig& params = task.adaptParams[j];
    // Background data matters only to recognisers with speaker verification. It is added anew for
    // each model because the reverberation settings come from that model's parameters.
    if (recog.svMethod != kNoSvMethod)
      if (const int code = addBackgroundData(adapt, taskIndex, static_cast<int32_t>(u), static_cast<int32_t>(j),
                                             params.reverbCount, params.reverbs);
          code != 0)
        return code;
    // The user list may have grown (pseudo-users): take the user afresh after each step.
    bool trained = false;
    if (params.sampPerCatWithin != 0) {
      if (traces(adapt)) std::printf("\tdoing within adaptation with %u sampPerCat\n", params.sampPerCatWithin);
      if (const int code = nnetAdapt(adapt, w.model, w.names, ADAPT_METHOD_WITHIN, &params, static_cast<int32_t>(u), users,
                                     j, map.data(), w.mapCount);
          code != 0)
        return code;
      trained = true;
      if (!progress.reportNet(ADAPT_STEP_WITHIN, users->slots[u].acousticModels[j]))
        return adaptFail(adapt, ADAPT_ERROR_ABORTED, "acousticModelAdapt: abort from callback");
    }
    if (params.sampPerCatAcross != 0) {
      if (traces(adapt)) std::printf("\tdoing across adaptation with %u sampPerCat\n", params.sampPerCatAcross);
      // The second method builds on the result of the first when that ran; otherwise it starts
      // from the prepared net.
      const AdaptAcousticModel* source = trained ? &users->slots[u].acousticModels[j] : w.model;
      if (const int code = nnetAdapt(adapt, source, w.names, ADAPT_METHOD_ACROSS, &params, static_cast<int32_t>(u), users,
                                     j, map.data(), w.mapCount);
          code != 0)
        return code;
      trained = true;
      if (!progress.reportNet(ADAPT_STEP_ACROSS, users->slots[u].acousticModels[j]))
        return adaptFail(adapt, ADAPT_ERROR_ABORTED, "acousticModelAdapt: abort from callback");
    }
    // With both methods switched off, the slot still gets the prepared net. The search and names
    // installed below were renumbered together with it, so an older net in the slot would not fit
    // them.
    if (!trained) {
      AdaptAcousticModel copy{};
      if (const int code = copyNets(adapt, *w.model, copy); code != 0) return code;
      // The old nets are freed only after the copy has succeeded, so a failed copy leaves the slot
      // as it was.
      acousticModelFree(adapt, &users->slots[u].acousticModels[j]);
      users->slots[u].acousticModels[j] = copy;
    }
    removePseudoUsers(adapt, users);
  }

  // 5. The user's search and names.
  AdaptTriggerUser& user = users->slots[u];
  freeSearch(user.search);
  freeNames(user.names);
  user.search = w.search, user.searchCount = 1;
  user.names = w.names, user.namesCount = 1;
  // Ownership has passed to the user; without this the destructor of UserWork would free the
  // objects just installed.
  w.search = nullptr, w.names = nullptr;
  return 0;
}

// Step 6: the speaker net of all users, split per user.
int adaptSpeakerNets(AdaptObject* adapt, const RunPlan& plan, Progress& progress) {
  AdaptTask& task = *plan.task;
  const AdaptParamsNnsv& nnsv = task.nnsv[0];
  if (nnsv.netCount == 0 || nnsv.nets == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error cloning deep netFC object\n");
  // Training works on a private copy, so the task's speaker net stays the starting point for later
  // runs.
  std::unique_ptr<DnnFC, void (*)(DnnFC*)> net(dnnCopyF(nnsv.nets), dnnFreeF);
  if (!net) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error cloning deep netFC object\n");
  bool threadFlag = false;
  // One model that allows threads is enough for the whole speaker training; otherwise it runs on a
  // single thread.
  for (uint16_t k = 0; k < task.adaptParamCount; ++k) threadFlag = threadFlag || task.adaptParams[k].enableThreads != 0;
  const int32_t threads = threadFlag ? std::max<int32_t>(1, task.threadCount) : 1;
  // Lets the epoch report convert the net as it stands. The pointer is withdrawn after training,
  // because the net is freed when this function ends.
  progress.speakerNet = net.get();
  const int code = nnsvEnroll(adapt, &nnsv, plan.users, net.get(), plan.fraction, 1, plan.recog->svMethod, threads,
                              &progress, speakerProgress);
  progress.speakerNet = nullptr;
  // Tested before the trainer's own code, so a stop requested by the callback is reported as an
  // abort whatever the trainer returned.
  if (progress.aborted) return adaptFail(adapt, ADAPT_ERROR_ABORTED, "acousticModelAdapt: abort from callback");
  if (code != 0) return code;
  // Numbers only the users that take part, so it can differ from the slot number: if slot 1 is
  // empty, slots 0, 2 and 3 use parts 0, 1 and 2. The filter below has to agree with the users the
  // training counted.
  int32_t u = 0;
  for (uint32_t k = 0; k < plan.users->slotCount; ++k) {
    AdaptTriggerUser& user = plan.users->slots[k];
    if (!eligible(user) || user.enrollmentCount == 0 || user.enrollments == nullptr) continue;
    DnnCC* split = splitNnsv(adapt, net.get(), u++);
    if (split == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error splitting fdnnC object");
    if (user.nnsv != nullptr) dnnFreeC(user.nnsv);
    user.nnsv = split;
    user.nnsvCount = 1;
  }
  return 0;
}

// Step 7: each user gets a copy of the task's discriminative net.
int copyDiscriminativeNets(AdaptObject* adapt, const RunPlan& plan) {
  const AdaptTask& task = *plan.task;
  if (task.discrCount == 0 || task.discr == nullptr) return 0;
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "adapt/adaptDiscrObC1", &def) != 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error initializing discrNet");
  if (task.discr->netCount == 0 || task.discr->nets == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error initializing discrNet");
  // Opened only to prove that the net can be initialised and to print its sizes; the users receive
  // copies of the record, not of this handle.
  DnnNet* handle = dnnInitF(task.discr->nets);
  if (handle == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error initializing discrNet");
  if (traces(adapt)) {
    const uint16_t* sizes = nullptr;
    const uint32_t layers = dnnGetLayerSizes(handle, &sizes);
    std::printf("COPIED DISCR NET : inputs = %u, layers = %u, outputs = %u\n", dnnNumInputs(handle), layers,
                dnnNumOutputs(handle));
  }
  dnnFree(handle);
  for (uint32_t k = plan.firstUser; k < plan.endUser; ++k) {
    AdaptTriggerUser& user = plan.users->slots[k];
    if (!eligible(user)) continue;
    auto* copy = static_cast<AdaptDiscrObC*>(Cntr_Clone(nullptr, def, task.discr));
    if (copy == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error initializing discrNet");
    // The clone already exists, so a failed copy leaves the user's former nets in place. Each old
    // record is emptied through its definition, then the array holding them is freed.
    for (uint16_t d = 0; d < user.discrCount && user.discr != nullptr; ++d) Cntr_Free(nullptr, def, &user.discr[d]);
    memFree(user.discr);
    user.discr = copy;
    user.discrCount = 1;
  }
  return 0;
}

// Checks the request and turns it into ranges without changing the task or its users, so a refused
// call has no effect.
int planRun(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, int32_t modelType, float fraction, RunPlan& plan) {
  if (taskIndex < 0 || taskIndex >= adapt->taskCount || adapt->tasks == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "called acousticModelAdapt() with invalid task index");
  if (adapt->tasks[taskIndex].type != ADAPT_TASK_TRIG)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "acoustic model adaptation on unknown task type");
  plan.task = adapt->tasks[taskIndex].task;
  if (plan.task == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "task (trigger) is NULL");
  if (plan.task->userLists == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "userList is NULL");
  if (plan.task->userListCount != 1) return adaptFail(adapt, ADAPT_ERROR_USER_LISTS, "numUserList is not 1");
  plan.users = plan.task->userLists;
  if (plan.users->slotCount == 0 || plan.users->slots == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "no enrolled users for adaptation");
  if (userIndex >= 0 && static_cast<uint32_t>(userIndex) >= plan.users->slotCount)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "initial user out of bounds in adaptation");
  if (userIndex < -1) return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "initial user out of bounds in adaptation");
  // -1 selects all slots; any other index gives a range of one, so user 2 becomes slots 2 up to
  // but not including 3. Unused slots in the range are left out later.
  plan.firstUser = userIndex < 0 ? 0 : static_cast<uint32_t>(userIndex);
  plan.endUser = userIndex < 0 ? plan.users->slotCount : plan.firstUser + 1;
  if (plan.task->recogCount == 0 || plan.task->recogs == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "acousticModelAdapt: task has no recogniser");
  plan.recog = plan.task->recogs;
  const uint16_t models = plan.recog->acousticModelCount;
  const bool hasNnsv = plan.task->nnsvCount > 0 && plan.task->nnsv != nullptr;
  // The model range stays empty here, so the run goes straight to the speaker net and works
  // without adaptation parameters.
  if (modelType == ADAPT_AM_SPEAKER_ONLY) {
    if (!hasNnsv) return adaptFail(adapt, ADAPT_ERROR_USER_LISTS, "called acousticModelAdapt() with no NNSV info");
    plan.speaker = true;
  } else if (modelType < 0) {
    plan.endModel = models;
    // In a run over all models the speaker net is included only if the task has its parameters and
    // the recogniser uses verification. Choosing a single model leaves it out.
    plan.speaker = hasNnsv && plan.recog->svMethod != kNoSvMethod;
  } else {
    if (static_cast<uint32_t>(modelType) >= models)
      return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "specified model type out of range");
    plan.firstModel = static_cast<uint32_t>(modelType);
    plan.endModel = plan.firstModel + 1;
  }
  // Every model trained needs its parameters.
  if (plan.endModel > plan.task->adaptParamCount || (plan.endModel > 0 && plan.task->adaptParams == nullptr))
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "acousticModelAdapt: no adaptation parameters for model");
  plan.fraction = fraction;
  return 0;
}

}  // namespace

// The request is checked, the steps are counted, and then each eligible user in range is adapted
// in turn. The speaker net follows, trained over the whole user list even when one user was
// chosen, and last the discriminative nets are copied. The first error ends the run, and users
// already finished keep their new models. Callers get 0 or an ADAPT_ERROR code.
int acousticModelAdapt(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, int32_t modelType, float nnsvFraction) {
  if (adapt == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called acousticModelAdapt() with NULL pointer(s)");
  RunPlan plan;
  if (const int code = planRun(adapt, taskIndex, userIndex, modelType, nnsvFraction, plan); code != 0) return code;

  // 2. The progress state.
  Progress progress;
  progress.callback = progressCallback(adapt);
  // The fixed seed gives each run the same sequence of factors for the displayed figure.
  RanPtr generator(ranNew(42));
  progress.generator = generator.get();
  // Starts between 4096 and 8191.
  progress.displayed = 4096 + ranNext(generator.get()) % 4096;
  for (uint32_t u = plan.firstUser; u < plan.endUser; ++u) {
    // The count must follow the same conditions as adaptOneUser, which reports once for each
    // method with a non-zero sample count; otherwise the percentage would not reach its end in
    // step with the work.
    if (!eligible(plan.users->slots[u])) continue;
    for (uint32_t j = plan.firstModel; j < plan.endModel; ++j)
      progress.netSteps += (plan.task->adaptParams[j].sampPerCatWithin != 0) + (plan.task->adaptParams[j].sampPerCatAcross != 0);
  }
  if (plan.speaker) progress.speakerSteps = speakerEpochs(plan.task->nnsv[0], nnsvFraction);

  // 3-5. Each user in range.
  if (plan.endModel > plan.firstModel) {
    for (uint32_t u = plan.firstUser; u < plan.endUser; ++u) {
      if (!eligible(plan.users->slots[u])) continue;
      const int code = adaptOneUser(adapt, taskIndex, plan, u, progress);
      if (code != 0) {
        // adaptOneUser may return before its own clean-up, so pseudo-users added for the failed
        // model are taken out here.
        removePseudoUsers(adapt, plan.users);
        return code;
      }
    }
  }
  if (plan.speaker)
    if (const int code = adaptSpeakerNets(adapt, plan, progress); code != 0) return code;
  if (const int code = copyDiscriminativeNets(adapt, plan); code != 0) return code;

  // The last report says 100 even when the trainer stopped early or there was nothing to do.
  if (progress.lastPercent < 100 || progress.netSteps + progress.speakerSteps == 0) {
    // Setting the count to the total makes percent() give 100, also when the total is zero.
    progress.done = progress.netSteps + progress.speakerSteps;
    // This closing report carries no net, so a callback has to accept a null one. It can still ask
    // to stop, and the run then returns the abort code although the models are already installed.
    if (!progress.report(plan.speaker ? ADAPT_STEP_SPEAKER : ADAPT_STEP_WITHIN, 0, 0, nullptr))
      return adaptFail(adapt, ADAPT_ERROR_ABORTED, "acousticModelAdapt: abort from callback");
  }
  return 0;
}

}  // extern "C"
