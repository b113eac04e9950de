// Continuous adaptation's data as a whole: validation of stored data, its copy out of a task
// and into one, the list of the users it made, the speaker decision on a spot and the output
// model of a continuous-adaptation task.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "wakeword/adapt/library/adapt_copy.h"
#include "wakeword/adapt/library/adapt_contadapt_internal.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Normalised scores run from 0 to this value; a score exactly on its threshold becomes half of it,
// 512.
constexpr int32_t kFullScore = 1024;

// ---------------------------------------------------------------------------------------------
// Validation of stored data

// A validation stops at its first failure, whose text adaptFail has recorded.
struct Check {
  AdaptObject* adapt;
};
// Lets a check record its text and return false in one expression. The code from adaptFail is
// dropped here; the validation entry points report ADAPT_ERROR_INPUT for every failed check.
bool refused(int) { return false; }

// A list of `count` entries must be there when the count is not 0.
bool listOk(Check& c, const char* what, uint64_t count, const void* list) {
  if (count > 0 && list == nullptr)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: %s count %llu without a list",
                             what, static_cast<unsigned long long>(count)));
  return true;
}

// A dimension of 0 means the length is not known and is not compared. With a known dimension an
// empty vector fails too, since its count of 0 differs.
bool vectorOk(Check& c, const char* what, const AdaptPcaFeatVec& v, uint32_t dimension) {
  if (!listOk(c, what, v.count, v.values)) return false;
  if (dimension != 0 && v.count != dimension)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: %s has %u values, expected %u",
                             what, v.count, dimension));
  return true;
}

bool vectorsOk(Check& c, const char* what, const AdaptPcaFeatVec* list, uint64_t count, uint32_t dimension) {
  if (!listOk(c, what, count, list)) return false;
  for (uint64_t i = 0; i < count; ++i)
    if (!vectorOk(c, what, list[i], dimension)) return false;
  return true;
}

bool textOk(Check& c, const char* what, uint32_t length, const char* text) {
  if (!listOk(c, what, length, text)) return false;
  // The length includes the terminator: "ab" has length 3 and its zero at text[2]. A length of 0
  // passes even with a null pointer, so a name that passed here may still be null.
  if (length > 0 && text[length - 1] != '\0')
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: %s is not terminated", what));
  return true;
}

// Segment IDs are positions in the record's phoneme list (or the no-phoneme mark).
bool segOk(Check& c, const AdaptSeg& s, uint32_t phonemeCount) {
  // The count is signed, so it is tested before the cast; -1 would otherwise turn into 4294967295
  // and send the loop far past the lists.
  if (s.count < 0)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: alignment count %d", s.count));
  const uint32_t n = static_cast<uint32_t>(s.count);
  if (!listOk(c, "alignment", n, s.begins) || !listOk(c, "alignment", n, s.ends) || !listOk(c, "alignment", n, s.ids) ||
      !listOk(c, "alignment", n, s.scores))
    return false;
  for (uint32_t k = 0; k < n; ++k) {
    if (s.begins[k] > s.ends[k])
      return refused(
          adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: segment %u ends before it begins", k));
    // Only the begins must not go backwards. Segments 0-10 and 5-12 pass although they overlap,
    // and so do two segments with the same begin.
    if (k > 0 && s.begins[k] < s.begins[k - 1])
      return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: segments out of order"));
    if (s.ids[k] >= phonemeCount && s.ids[k] != ca::kNoPhoneme)
      return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT,
                               "continuous adaptation data: phone %u outside the phoneme list", s.ids[k]));
  }
  return true;
}

// The PCA dimension F and input dimension of a model (0 when unknown).
void modelDimensions(const AdaptPca* model, uint32_t* f, uint32_t* input) {
  *f = 0;
  *input = 0;
  if (model == nullptr) return;
  if (const AdaptPcaParams* p = ca::pcaParams(model)) *f = p->dimension;
  // The input dimension is read off the first mean vector. dataOk calls this before it has checked
  // the model's lists, so the null test on the means is needed here.
  if (model->meanCount > 0 && model->means != nullptr) *input = model->means[0].count;
}

// Checks one speaker record, from the pool or the background. An f or input of 0 switches off the
// length checks in that space, while missing lists are still refused.
bool pcaUserOk(Check& c, const AdaptPcaUser& u, uint32_t f, uint32_t input) {
  if (!textOk(c, "user name", u.nameLength, u.name) || !textOk(c, "phoneme list", u.phonemesLength, u.phonemes) ||
      !textOk(c, "phoneme mapping", u.mappingLength, u.mapping))
    return false;
  if (!listOk(c, "phone mappings", u.phoneMappingCount, u.phoneMappings)) return false;
  for (uint16_t k = 0; k < u.phoneMappingCount; ++k)
    if (!listOk(c, "phone mapping", u.phoneMappings[k].count, u.phoneMappings[k].values)) return false;
  // Means and deviations: none, or the input-space vector and the rotated one.
  for (const auto& [count, list] : {std::pair{u.meanCount, u.means}, std::pair{u.deviationCount, u.deviations}}) {
    if (count != 0 && count != 2)
      return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: %u mean or SD vectors", count));
    if (count == 2 &&
        (!vectorsOk(c, "input mean or SD", list, 1, input) || !vectorOk(c, "rotated mean or SD", list[1], f)))
      return false;
  }
  const uint32_t n = u.recordingCount;
  if (!vectorsOk(c, "recording vector", u.vectors, n, input) || !listOk(c, "alignments", n, u.alignments) ||
      !listOk(c, "time stamps", n, u.times) || !listOk(c, "index stamps", n, u.indexStamps) ||
      !listOk(c, "recording IDs", n, u.recordingIds))
    return false;
  // Phone IDs are checked against this record's own phoneme list. Without a list the count is 0,
  // and only segments carrying the no-phoneme mark pass.
  for (uint32_t k = 0; k < n; ++k)
    if (!segOk(c, u.alignments[k], u.phonemes != nullptr ? pcaPhonemeCount(u.phonemes, u.phonemesLength) : 0))
      return false;
  // Saved audio is all or nothing: none, or one entry for each recording. Its entries are checked
  // with dimension 0 because recordings may differ in length.
  if (u.savedAudioCount != 0 && u.savedAudioCount != n)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT,
                             "continuous adaptation data: %u saved recordings for %u recordings", u.savedAudioCount,
                             n));
  if (!vectorsOk(c, "saved audio", u.savedAudio, u.savedAudioCount, 0)) return false;
  if (!vectorsOk(c, "training vector", u.trainingVectors, u.trainingVectorCount, f)) return false;
  if (!vectorsOk(c, "projection row", u.projection, u.projectionCount, f)) return false;
  // The projection has one row for each input value and f values in each row: with input 40 and f
  // 8 it is 40 rows of 8. A record with no rows at all passes.
  if (input != 0 && u.projectionCount != 0 && u.projectionCount != input)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: %u projection rows, expected %u",
                             u.projectionCount, input));
  if (u.netCount > 1 || !listOk(c, "net", u.netCount, u.net))
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: bad net count"));
  return true;
}

// Checks run from the outside in: a list is known to be there before a later check walks it. The
// first failure ends the validation, so the recorded text names that one.
bool dataOk(Check& c, const AdaptTask* task, const AdaptContAdapt& d) {
  if (!textOk(c, "name", d.nameLength, d.name)) return false;
  if (!listOk(c, "parameters", d.paramCount, d.params) || !listOk(c, "PCA model", d.pcaCount, d.pca) ||
      !listOk(c, "pool", d.poolCount, d.pool) || !listOk(c, "search", d.searchCount, d.search) ||
      !listOk(c, "second search", d.secondSearchCount, d.secondSearch) || !listOk(c, "names", d.namesCount, d.names))
    return false;
  if (d.namesCount > 1)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: %u names objects", d.namesCount));
  // The four operating-point lists run in parallel and share pointCount, so each must be there
  // when the count is not 0.
  for (const auto* list : {d.pointIds, d.pointParamA, d.pointWords, d.pointThird})
    if (!listOk(c, "operating points", d.pointCount, list)) return false;
  if (const AdaptContAdaptParams* p = ca::params(&d)) {
    if (!listOk(c, "clustering thresholds", p->clusterThresholdCount, p->clusterThresholds) ||
        !listOk(c, "evaluation thresholds", p->evalThresholdCount, p->evalThresholds))
      return false;
  }
  char why[160] = "";
  const Names* names = d.namesCount == 1 ? d.names : nullptr;
  if (names != nullptr && namesValidate(names, why, sizeof why) != 0)
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: names: %s", why));
  for (uint16_t k = 0; k < d.searchCount; ++k)
    if (searchValidate(&d.search[k], why, sizeof why) != 0)
      return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: search: %s", why));
  for (uint16_t k = 0; k < d.secondSearchCount; ++k)
    if (searchValidate(&d.secondSearch[k], why, sizeof why) != 0)
      return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT, "continuous adaptation data: second search: %s", why));
  uint32_t f = 0, input = 0;
  modelDimensions(ca::pca(&d), &f, &input);
  // The task's own PCA model fixes the dimensions when it has one.
  uint32_t taskF = 0, taskInput = 0;
  modelDimensions(ca::pca(ca::data(task)), &taskF, &taskInput);
  // A dimension the task does not know (0) accepts any value, which lets a task without a model
  // take its first data. Otherwise both must match: a task with 8/40 refuses a record with 8/36,
  // and also a record without a PCA model, whose dimensions are 0/0.
  if ((taskF != 0 && f != taskF) || (taskInput != 0 && input != taskInput))
    return refused(adaptFail(c.adapt, ADAPT_ERROR_INPUT,
                             "continuous adaptation data: PCA dimensions %u/%u, the task's %u/%u", f, input, taskF,
                             taskInput));
  if (const AdaptPca* model = ca::pca(&d)) {
    // The first mean and SD are the standardisation's; later ones are carried as they are.
    if (!vectorsOk(c, "model means", model->means, std::min<uint32_t>(model->meanCount, 1), input) ||
        !vectorsOk(c, "model means", model->means, model->meanCount, 0) ||
        !vectorsOk(c, "model SDs", model->deviations, std::min<uint32_t>(model->deviationCount, 1), input) ||
        !vectorsOk(c, "model SDs", model->deviations, model->deviationCount, 0) ||
        !vectorsOk(c, "model projection", model->projection, model->projectionCount, f) ||
        !listOk(c, "background users", model->backgroundUserCount, model->backgroundUsers))
      return false;
    // Background users are held to the PCA dimension only; the 0 leaves their input-space lengths
    // unchecked. The pool's users below are held to both.
    for (uint32_t k = 0; k < model->backgroundUserCount; ++k)
      if (!pcaUserOk(c, model->backgroundUsers[k], f, 0)) return false;
  }
  for (uint16_t k = 0; k < d.poolCount; ++k)
    if (!pcaUserOk(c, d.pool[k], f, input)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The speaker decision

std::atomic<bool> normClampLogged{false};

// One line of the decision's result. An empty name stands for a speaker who is not known yet.
struct Entry {
  int32_t score;
  std::string name;
};

// The count is set even when the caller asked for no arrays. With no entries the array pointers
// are left alone, so the caller must have set them to null beforehand. The arrays and each name
// are separate blocks, which Adapt_contAdaptDecideFree releases.
void handOut(const std::vector<Entry>& entries, uint16_t* count, int32_t** scores, char*** names) {
  *count = static_cast<uint16_t>(entries.size());
  if (entries.empty()) return;
  if (scores != nullptr) {
    *scores = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) (*scores)[i] = entries[i].score;
  }
  if (names != nullptr) {
    *names = static_cast<char**>(memAlloc(sizeof(char*) * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) (*names)[i] = adaptCopyText(entries[i].name.c_str());
  }
}

// The raw score of every user on the spot's PCA vector (or its speaker net).
int userScores(const AdaptContAdaptDecide& decide, const Seglist& alignment, uint32_t frameCount, uint32_t dimension,
               const int16_t* const* frames, std::vector<int32_t>* out) {
  const CaPcaOps& ops = ca::ops();
  const AdaptPcaParams* params = decide.pcaParamCount > 0 ? decide.pcaParams : nullptr;
  uint32_t n = 0;
  int16_t* vector = nullptr;
  if (ops.vector == nullptr || ops.score == nullptr) {
    std::printf("Error: no PCA speaker models in this build\n");
    return ADAPT_ERROR_INTERNAL;
  }
  // The spot's vector is built once, with the first user's record, and every user is then scored
  // on it. The caller must therefore have made sure that there is at least one user.
  if (int rc = ops.vector(nullptr, &alignment, frameCount, dimension, frames, decide.firstFeatureBlock,
                          decide.blockWidth, &decide.users[0], &n, &vector);
      rc != 0)
    return rc;
  // Speaker nets are used only when there is exactly one for each user. With any other number all
  // users are scored by their PCA records, so the two kinds of score never mix within one spot.
  const bool speakerNets = decide.netCount > 0 && decide.netCount == decide.userCount && decide.nets != nullptr;
  int rc = 0;
  for (uint16_t u = 0; rc == 0 && u < decide.userCount; ++u) {
    const AdaptPcaUser& user = decide.users[u];
    // A user without recordings has nothing to be scored against and ends the scoring with an
    // error. The break still passes the memFree below.
    if (user.recordingCount == 0) {
      std::printf("INTERNAL ERROR!!!!\n");
      rc = ADAPT_ERROR_INTERNAL;
      break;
    }
    int32_t s = 0;
    if (speakerNets) {
      s = nnsvScore(&decide.nets[u], const_cast<int16_t* const*>(frames), 0, static_cast<int32_t>(frameCount),
                    decide.svDiff);
      // Net scores below 0 count as no match; the normalisation that follows expects scores from 0
      // upwards.
      s = std::max(s, 0);
    } else {
      rc = ops.score(nullptr, params, &user, 1, n, vector, &s);
      // A user's net, trained against the background and the other users, may take in a voice
      // it never met; one that lies this far from all the user's takes is not the user.
      double spreads = -1;
      // The score is set to 0 only when the distance could be measured. A failed measurement
      // leaves the score standing and is not reported as an error.
      if (rc == 0 && pcaUserSpreads(params, &user, 1, n, vector, &spreads) == 0 && spreads >= ca::kFarOwnSpreads) s = 0;
    }
    out->push_back(s);
  }
  memFree(vector);
  return rc;
}

}  // namespace

namespace ca {

namespace {
const CaPcaOps* replacedOps = nullptr;
}  // namespace

const CaPcaOps& ops() { return replacedOps != nullptr ? *replacedOps : kLibraryPcaOps; }

}  // namespace ca

extern "C" {

// Null brings the library's operations back. The record is not copied, so it must outlive its use,
// and the pointer is a plain one, so it may be swapped only while no other thread is using the
// operations.
const CaPcaOps* caPcaOpsSet(const CaPcaOps* ops) {
  const CaPcaOps* old = ca::replacedOps;
  ca::replacedOps = ops;
  return old;
}

// Only the task's first recogniser is looked at, and both its type and the presence of the data
// must agree.
int caTaskIs(const AdaptTask* task) {
  return task != nullptr && task->recogCount > 0 && task->recogs != nullptr &&
                 task->recogs[0].recogType == ADAPT_RECOG_CA && ca::data(task) != nullptr
             ? 1
             : 0;
}

// The list is indexed by the number of recordings, and its last entry serves all higher numbers.
// With {300, 400, 500}, one recording gives 400 and seven give 500. An empty list gives 0, which
// caNormaliseScore turns into a full score for any input.
int32_t caThreshold(const int16_t* list, uint16_t count, uint32_t recordings) {
  if (list == nullptr || count == 0) return 0;
  return list[std::min<uint32_t>(recordings, count - 1u)];
}

int32_t caNormaliseScore(int32_t score, int32_t threshold, int* clamped) {
  if (clamped != nullptr) *clamped = 0;
  const double s = score, t = threshold;
  double relative = 1.0;
  if (t > 0) {
    relative = (s - t) / t;
    // Above the threshold the distance is rescaled so that a raw 1024 lands on 1024. With
    // threshold 400, a score of 200 becomes 256, 400 becomes 512 and 712 becomes 768. The test on
    // t keeps the divisor above 0.
    if (relative > 0 && t < kFullScore) relative /= (kFullScore - t) / t;
  }
  double n = (0.5 + 0.5 * relative) * kFullScore;
  if (n < 0 || n > kFullScore || std::isnan(n)) {
    // A score outside its range (a net with log outputs, say) is clamped: one spot must not
    // end the spotting run.
    if (!normClampLogged.exchange(true)) std::printf("ERROR: norm score is %f\n", n);
    if (clamped != nullptr) *clamped = 1;
    // NaN is treated like a score below the range and becomes 0, so it cannot win a decision; only
    // a value that is too high becomes the full score.
    n = std::isnan(n) || n < 0 ? 0 : kFullScore;
  }
  return static_cast<int32_t>(std::floor(n + 0.5));
}

// Puts the number into the data's name in one of three ways. For n = 3, "trig/user" gives
// "user3/trig", "ca/x" gives "ca3/x" and "abc" gives "abc3/". The "/user" ending is tested first,
// since such a name also contains a slash. The caller owns the returned text.
char* caUserName(const char* dataName, int32_t n) {
  const std::string name = dataName != nullptr ? dataName : "";
  const std::string number = std::to_string(n);
  static constexpr char kUserEnding[] = "/user";
  constexpr size_t kEnding = sizeof kUserEnding - 1;
  std::string made;
  if (name.size() >= kEnding && name.compare(name.size() - kEnding, kEnding, kUserEnding) == 0) {
    made = "user" + number + "/" + name.substr(0, name.size() - kEnding);
  } else if (const size_t slash = name.find('/'); slash != std::string::npos) {
    made = name.substr(0, slash) + number + name.substr(slash);
  } else {
    made = name + number + "/";
  }
  return adaptCopyText(made.c_str());
}

// Checks a single record outside any data set. The PCA dimension is passed as 0, so only the
// input-space lengths are compared with the given dimension.
int caPcaUserValidate(AdaptObject* adapt, const AdaptPcaUser* user, uint32_t dimension) {
  Check c{adapt};
  if (user == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "PCA record is NULL");
  return pcaUserOk(c, *user, 0, dimension) ? 0 : ADAPT_ERROR_INPUT;
}

int caDataValidate(AdaptObject* adapt, const AdaptTask* task, const AdaptContAdapt* record) {
  if (record == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "continuous adaptation data is NULL");
  Check c{adapt};
  return dataOk(c, task, *record) ? 0 : ADAPT_ERROR_INPUT;
}

// Frees what the record holds but not the record itself, which lets Adapt_loadCAData refill the
// same slot. The feature objects go first, through their own release call, while the models that
// hold them still exist.
int caDataFree(AdaptObject* adapt, AdaptContAdapt* record) {
  if (record == nullptr) return 0;
  for (uint16_t j = 0; record->pca != nullptr && j < record->pcaCount; ++j)
    for (uint16_t i = 0; record->pca[j].featureObs != nullptr && i < record->pca[j].featureObCount; ++i)
      destoryFeatureOb(adapt, &record->pca[j].featureObs[i]);
  ca::freeContents(ca::kDataDef, record);
  return 0;
}

// For records that are heap blocks of their own, such as the copies Adapt_saveCADataIntoObject
// hands out; a record inside a task's array must go through caDataFree instead.
void adaptContAdaptFree(AdaptContAdapt* record) {
  if (record == nullptr) return;
  caDataFree(nullptr, record);
  memFree(record);
}

void adaptContAdaptDecideFree(AdaptContAdaptDecide* decide) {
  if (decide == nullptr) return;
  ca::freeContents(ca::kDecideDef, decide);
  memFree(decide);
}

int Adapt_saveCADataIntoObject(AdaptObject* adapt, const char* taskName, AdaptContAdapt** out) {
  if (adapt == nullptr || taskName == nullptr || out == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called Adapt_saveCADataIntoObject() with NULL pointer(s)");
  *out = nullptr;
  int32_t index = -1, type = 0;
  if (int rc = adaptTaskFind(adapt, taskName, &index, &type); rc != 0) return rc;
  AdaptTask* task = adapt->tasks[index].task;
  if (type != ADAPT_TASK_TRIG || task == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "saving CA data from unknown task type");
  AdaptContAdapt* d = ca::data(task);
  if (d == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "Error: called saveCADataIntoObject without CA task");
  // The run-time feature objects stay with the task.
  AdaptPca* model = ca::pca(d);
  const uint16_t featureObs = model != nullptr ? model->featureObCount : 0;
  // With the count at 0 the clone sees no feature objects. The task's own model is changed for
  // that moment, so no other thread may use it meanwhile. The count is restored before the copy is
  // tested, so a failed clone leaves the task as it was.
  if (model != nullptr) model->featureObCount = 0;
  AdaptContAdapt* copy = ca::clone(ca::kDataDef, d);
  if (model != nullptr) model->featureObCount = featureObs;
  if (copy == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error cloning CA data");
  *out = copy;
  return 0;
}

int Adapt_loadCAData(AdaptObject* adapt, const char* taskName, const AdaptContAdapt* record) {
  if (adapt == nullptr || taskName == nullptr || record == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called Adapt_loadCAData() with NULL pointer(s)");
  int32_t index = -1, type = 0;
  if (int rc = adaptTaskFind(adapt, taskName, &index, &type); rc != 0) return rc;
  if (type != ADAPT_TASK_TRIG) return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "loading CA data to unknown task type");
  AdaptTask* task = adapt->tasks[index].task;
  if (task == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "trigger task is NULL");
  // Stored state is checked before it replaces anything: a torn or stale file is refused.
  if (int rc = caDataValidate(adapt, task, record); rc != 0) return rc;
  const AdaptPca* source = ca::pca(record);
  AdaptContAdapt* copy = nullptr;
  {
    // The record's run-time feature objects (if any) are not copied.
    auto* model = const_cast<AdaptPca*>(source);
    const uint16_t featureObs = model != nullptr ? model->featureObCount : 0;
    // The caller's record is written to despite its const type, so it must lie in writable memory
    // and not be read elsewhere during the call. Its count is put back straight after the clone.
    if (model != nullptr) model->featureObCount = 0;
    copy = ca::clone(ca::kDataDef, record);
    if (model != nullptr) model->featureObCount = featureObs;
  }
  if (copy == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error cloning CA data");
  if (AdaptPca* model = ca::pca(copy); model != nullptr && model->featureConfigCount > 0 && model->featureConfigs) {
    // The feature object is made anew from the model's first configuration. This happens on the
    // copy, before the task is touched, so a failure here leaves the task with its old data.
    AdaptFeatureOb* ob = createRecog(adapt, &model->featureConfigs[0]);
    if (ob == nullptr) {
      adaptContAdaptFree(copy);
      return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "loading CA data: no feature object for the PCA model");
    }
    model->featureObs = ob;
    model->featureObCount = 1;
  }
  int rc = 0;
  if (task->contAdaptCount > 0 && task->contAdapt != nullptr) {
    rc = caDataFree(adapt, &task->contAdapt[0]);
    // The slot takes over the copy's pointers byte for byte. After that only the copy's outer
    // block may be freed; adaptContAdaptFree would release the contents the task now owns.
    std::memcpy(static_cast<void*>(&task->contAdapt[0]), copy, sizeof(AdaptContAdapt));
    memFree(copy);
  } else {
    memFree(task->contAdapt);
    // A task without data takes the copy itself as its array of one, so the block is not freed
    // here.
    task->contAdapt = copy;
    task->contAdaptCount = 1;
  }
  return rc;
}

int Adapt_infoContAdapt(AdaptObject* adapt, const char* taskName, char** nameCopy, uint32_t* count,
                        AdaptCaUserInfo** users) {
  // The outputs are cleared before any check, so after an error the caller can pass them to
  // Adapt_infoContAdaptFree as they are.
  if (nameCopy != nullptr) *nameCopy = nullptr;
  if (count != nullptr) *count = 0;
  if (users != nullptr) *users = nullptr;
  if (adapt == nullptr || taskName == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called Adapt_infoContAdapt() with NULL pointer(s)");
  int32_t index = -1, type = 0;
  if (int rc = adaptTaskFind(adapt, taskName, &index, &type); rc != 0) return rc;
  const AdaptTask* task = adapt->tasks[index].task;
  if (type != ADAPT_TASK_TRIG || task == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "adding user to unknown task type");
  const AdaptContAdapt* d = ca::data(task);
  if (d == nullptr) return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "task does not support continuous adaptation");
  std::vector<const AdaptTriggerUser*> found;
  // Only slots marked as continuous-adaptation users are listed, in slot order; other users of the
  // same task are skipped.
  if (const AdaptTriggerUserList* list = ca::userList(task))
    for (uint32_t i = 0; list->slots != nullptr && i < list->slotCount; ++i)
      if (ca::isCaUser(list->slots[i])) found.push_back(&list->slots[i]);
  if (nameCopy != nullptr) *nameCopy = adaptCopyText(d->name);
  if (count != nullptr) *count = static_cast<uint32_t>(found.size());
  if (users == nullptr || found.empty()) return 0;
  auto* out = static_cast<AdaptCaUserInfo*>(memAlloc(sizeof(AdaptCaUserInfo) * found.size()));
  for (size_t i = 0; i < found.size(); ++i) {
    // A user without a PCA record is still listed, with a count of 0 and null arrays. The IDs and
    // time stamps are copies, so they stay valid when the task changes.
    out[i] = AdaptCaUserInfo{adaptCopyText(found[i]->name), 0, nullptr, nullptr};
    if (const AdaptPcaUser* pca = ca::pcaOf(*found[i])) {
      out[i].recordingCount = pca->recordingCount;
      out[i].recordingIds = adaptCopyArray(pca->recordingIds, pca->recordingCount);
      out[i].timeStamps = adaptCopyArray(pca->times, pca->recordingCount);
    }
  }
  *users = out;
  return 0;
}

// The count must be the one Adapt_infoContAdapt returned, since it bounds the walk over the users'
// own blocks. A null list is accepted with any count.
void Adapt_infoContAdaptFree(char* nameCopy, uint32_t count, AdaptCaUserInfo* users) {
  memFree(nameCopy);
  for (uint32_t i = 0; users != nullptr && i < count; ++i) {
    memFree(users[i].name);
    memFree(users[i].recordingIds);
    memFree(users[i].timeStamps);
  }
  memFree(users);
}

void Adapt_contAdaptDecideFree(uint16_t count, int32_t* scores, char** names) {
  memFree(scores);
  for (uint16_t i = 0; names != nullptr && i < count; ++i) memFree(names[i]);
  memFree(names);
}

int Adapt_contAdaptPostSpotDecide(int32_t snrQ10, int32_t nnsv0Q10, uint32_t frameCount, uint32_t dimension,
                                  const int16_t* const* frames, const DataFlowDecoderResult* result,
                                  const AdaptContAdaptDecide* decide, int32_t thresholdQ10, uint16_t* count,
                                  int32_t** scores, char*** names, int32_t* decision) {
  if (scores != nullptr) *scores = nullptr;
  if (names != nullptr) *names = nullptr;
  // Missing outputs are only printed, and the call still returns 0, so a return of 0 alone does
  // not prove that a decision was written.
  if (decision == nullptr || count == nullptr) {
    std::printf("Error: decide outputs pointer(s) are NULL\n");
    return 0;
  }
  *decision = ADAPT_CA_DECIDE_NONE;
  *count = 0;
  if (frames == nullptr || frameCount == 0 || decide == nullptr) return 0;
  const bool knownOnly = (decide->mode & ADAPT_CA_MODE_KNOWN_ONLY) != 0;
  const uint16_t userCount = decide->users != nullptr ? decide->userCount : 0;
  // The decision stays ADAPT_CA_DECIDE_NONE in this case, even though an entry with an empty name
  // and score 1024 may be handed out.
  if (userCount == 0) {
    // Nobody learnt yet: unless only known users count, the speaker is one to learn.
    if (!knownOnly) handOut({Entry{kFullScore, ""}}, count, scores, names);
    return 0;
  }
  if (result == nullptr || result->phone == nullptr) {
    std::printf("Error: spot result has no phone alignment\n");
    return ADAPT_ERROR_ARGUMENT;
  }
  const AdaptPcaUser& first = decide->users[0];
  // The spot's phones are regrouped by the first user's phoneme list and mapping, and this one
  // alignment serves the scoring of all users.
  Seglist* alignment = ca::phonemeAlignment(result->phone, first.phonemes, first.phonemesLength, first.mapping,
                                            first.mappingLength, true);
  if (alignment == nullptr) {
    std::printf("error: phn of zero length\n");
    return ADAPT_ERROR_INTERNAL;
  }
  std::vector<int32_t> raw;
  const int rc = userScores(*decide, *alignment, frameCount, dimension, frames, &raw);
  // Freed before the result is tested, so that the error return does not leak it.
  seglistFree(alignment);
  if (rc != 0) return rc;
  std::vector<Entry> entries;
  for (uint16_t u = 0; u < userCount; ++u) {
    const AdaptPcaUser& user = decide->users[u];
    // Each user's threshold follows from that user's number of recordings. Raw scores are
    // therefore comparable between users only after normalising, where 512 means "on the
    // threshold" for everyone with a threshold between 0 and 1024.
    const int32_t t = caThreshold(decide->evalThresholds, decide->evalThresholdCount, user.recordingCount);
    entries.push_back(Entry{caNormaliseScore(raw[u], t, nullptr), user.name != nullptr ? user.name : ""});
  }
  // The decision reads entries[0], so the highest score must come first; the stable sort keeps
  // users with equal scores in list order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  *decision = entries[0].score >= thresholdQ10 ? ADAPT_CA_DECIDE_ACCEPT : ADAPT_CA_DECIDE_REJECT;
  // With a threshold of 512, a best score of 300 is first a reject. If both quality values reach
  // their limits, an entry with an empty name and 1024 goes in front and the decision becomes
  // accept, so a caller must look at the first name to tell a known speaker from a new one.
  if (!knownOnly && *decision == ADAPT_CA_DECIDE_REJECT && snrQ10 >= decide->snrThreshold &&
      nnsv0Q10 >= decide->acceptNnsv0Threshold) {
    // A good spot of an unknown speaker: a speaker to learn.
    entries.insert(entries.begin(), Entry{kFullScore, ""});
    *decision = ADAPT_CA_DECIDE_ACCEPT;
  }
  handOut(entries, count, scores, names);
  return 0;
}

}  // extern "C"
