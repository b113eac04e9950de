// Continuous adaptation of one spot: the quality gate, the pool of recordings, and the
// clustering of the pool into continuous-adaptation users.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "wakeword/adapt/library/adapt_contadapt_internal.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/library/wwe_adapt_clock.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr double kMarginSeconds = 1.005;  // audio kept on each side of a short word in a long wave
constexpr double kLongWaveSeconds = 5.0;
constexpr int32_t kNoUser = -1;
constexpr int16_t kExcludedScore = -1024;
constexpr int16_t kOtherUserScore = -128;

int noPca(AdaptObject* adapt) {
  return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA speaker models are not available");
}

// Parameters, data and user list of a clustering step, or a code.
struct Parts {
  AdaptContAdapt* data = nullptr;
  AdaptContAdaptParams* params = nullptr;
  AdaptTriggerUserList* list = nullptr;
};

int clusteringParts(AdaptObject* adapt, AdaptTask* task, Parts* p) {
  p->data = ca::data(task);
  if (p->data == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in clustering data");
  p->params = ca::params(p->data);
  if (p->params == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in clustering");
  if (p->params->clusterThresholds == nullptr || p->params->clusterThresholdCount == 0)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: threshold list is NULL");
  p->list = ca::userList(task);
  if (p->list == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "userList is NULL");
  return 0;
}

const AdaptPcaParams* pcaParamsOf(const AdaptContAdapt* d) { return ca::pcaParams(ca::pca(d)); }

int32_t clusterThreshold(const AdaptContAdaptParams& p, uint32_t recordings) {
  return caThreshold(p.clusterThresholds, p.clusterThresholdCount, recordings);
}

// (score / t - 1) x 1024 for a threshold of 1 or more, 0 otherwise.
double relativeScore(int32_t score, int32_t threshold) {
  return threshold >= 1 ? (static_cast<double>(score) / threshold - 1.0) * 1024.0 : 0.0;
}

// The relative scores of every vector of `data` on `model`.
int scoreOn(AdaptObject* adapt, const AdaptContAdapt* d, const AdaptContAdaptParams& p, const AdaptPcaUser& model,
            const AdaptPcaUser& data, std::vector<double>* out) {
  const CaPcaOps& ops = ca::ops();
  const int32_t t = clusterThreshold(p, model.recordingCount);
  for (uint32_t k = 0; data.vectors != nullptr && k < data.recordingCount; ++k) {
    int32_t score = 0;
    if (int rc = ops.score(adapt, pcaParamsOf(d), &model, 0, data.vectors[k].count, data.vectors[k].values, &score);
        rc != 0)
      return rc;
    out->push_back(relativeScore(score, t));
    if (ca::traces(adapt))
      std::printf("      %u: score = %0.3f, thresh = %0.3f, relative score = %.3f\n", k, score / 1024.0, t / 1024.0,
                  out->back() / 1024.0);
  }
  return 0;
}

// The plain score of a one-recording point on a model.
int pointScore(AdaptObject* adapt, const AdaptContAdapt* d, const AdaptPcaUser& model, const AdaptPcaUser& point,
               int32_t* score) {
  *score = 0;
  if (point.recordingCount == 0 || point.vectors == nullptr) return 0;
  return ca::ops().score(adapt, pcaParamsOf(d), &model, 0, point.vectors[0].count, point.vectors[0].values, score);
}

void setChanged(AdaptContAdapt* d, int32_t* changed) {
  d->changed = 1;
  if (changed != nullptr) *changed = 1;
}

// Gives every recording of a new record its stamps arrays (the PCA code may leave them out).
void ensureStamps(AdaptPcaUser* r) {
  for (int32_t** list : {&r->times, &r->indexStamps, &r->recordingIds}) {
    if (*list != nullptr || r->recordingCount == 0) continue;
    *list = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * r->recordingCount));
    std::memset(*list, 0, sizeof(int32_t) * r->recordingCount);
  }
}

// The pool slot a new recording takes: the oldest time stamp in a full pool, else a new one.
int32_t poolSlot(AdaptObject* adapt, AdaptContAdapt* d, const AdaptContAdaptParams& p, bool* append) {
  const bool full = (p.maxPoolSize > 0 && d->poolCount >= p.maxPoolSize) || d->poolCount == UINT16_MAX;
  *append = !full;
  if (!full) return d->poolCount;
  if (ca::traces(adapt))
    std::printf("Number of points in pool (%d) greater than max pool size (%d)!\n", d->poolCount, p.maxPoolSize);
  int32_t oldest = 0;
  int64_t oldestTime = INT64_MAX;
  for (uint16_t k = 0; k < d->poolCount; ++k) {
    const AdaptPcaUser& r = d->pool[k];
    const int64_t t = r.recordingCount > 0 && r.times != nullptr ? r.times[0] : INT64_MIN;
    if (ca::traces(adapt)) std::printf("  %d : timeStamp=%lld\n", k, static_cast<long long>(t));
    if (t < oldestTime) oldestTime = t, oldest = k;
  }
  if (ca::traces(adapt)) std::printf("REPLACING oldest recording %d\n", oldest);
  return oldest;
}

void setRecordName(AdaptPcaUser* record, const char* name) {
  memFree(record->name);
  const size_t length = std::strlen(name != nullptr ? name : "") + 1;
  record->name = static_cast<char*>(memAlloc(length));
  std::memcpy(record->name, name != nullptr ? name : "", length);
  record->nameLength = static_cast<uint16_t>(std::min<size_t>(length, UINT16_MAX));
}

// Users' removal and the mapping of the final user.
int removeUser(AdaptObject* adapt, AdaptTriggerUserList* list, int32_t user, int32_t into) {
  if (user == into) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: removing wrong user");
  if (ca::traces(adapt)) std::printf("        MODIFIED; REMOVING USER %d\n", user);
  return triggerUserRemoveFromList(adapt, list, user);
}

// A user's net has learnt it against the background and the other users, not against the
// voices still waiting in the pool, which may score as high on it as its own takes. So until a
// user has kYoungRecordings, a take (or another user) joins it only when its rotated mean (over
// its noisy copies) also lies within kNearSpreads of the background's spread of the user's: over
// the product wake word a voice's own takes lie 0.05-0.4 away (0.6 at most; an espeak-ng voice
// whose pitch moves by a third between takes, 0.53), other voices' 0.45 and more, most of them
// 0.6 and more. An older user's own spread has grown with its takes (wider still when they vary
// in pitch): a take joins it only when it lies within kJoinOwnSpreads of it, in its own rotated
// SDs (own takes 1.3-2.1; two espeak-ng voices that speak alike, 2.7-2.8, which the decision's
// bound lets through). A take that waited in the pool belonged to no user when it came; it joins
// an older user only when it also lies within kNearSpreads. Without either, two voices that
// speak alike share a user when one of them speaks first.
constexpr double kNearSpreads = 0.6;
constexpr uint32_t kYoungRecordings = 3;
constexpr double kJoinOwnSpreads = 2.5;
// Two takes apart, rather than a take from a mean: two takes of one voice lie 0.26-0.46 apart in
// car noise, 0.67 for festival's HTS voice in pink noise; the takes of two voices that scored
// high on each other's one-take nets, 0.68-0.84, and those that made a user 0.8 and more.
constexpr double kPairSpreads = 0.7;

// Whether `data` (`pooled`: a take from the pool) may join `model` by where it lies; a model
// without the background or the statistics to measure it by takes anything its net accepts.
int nearUser(AdaptObject* adapt, const AdaptContAdapt* d, const AdaptPcaUser& model, const AdaptPcaUser& data,
             bool pooled, bool* near) {
  *near = true;
  const bool young = model.recordingCount < kYoungRecordings;
  const bool oneTake = data.recordingCount == 1 && data.vectors != nullptr;
  if (!young && !oneTake) return 0;
  double spreads = -1;
  if (young || pooled) {
    if (int rc = pcaUsersApart(adapt, ca::pca(d), &model, &data, &spreads); rc != 0) return rc;
    *near = spreads < kNearSpreads;
    if (ca::traces(adapt)) std::printf("      %.3f background spreads from the user's mean\n", spreads);
    if (young || !*near) return 0;
  }
  // The take's standardised vector, as the decision measures a spot.
  if (pcaUserSpreads(pcaParamsOf(d), &model, 0, data.vectors[0].count, data.vectors[0].values, &spreads) != 0)
    return 0;
  *near = spreads < kJoinOwnSpreads;
  if (ca::traces(adapt)) std::printf("      %.3f of the user's own spreads from its mean\n", spreads);
  return 0;
}

// The user data D belongs to (-1 none) and its combined score: of every continuous-adaptation
// user but `excluded`, the one on which D's combined relative score (D's vectors on the user's
// model and the user's vectors on D's, averaged with mode 0, else their maximum) is highest, when
// that score converts to 0 or more and D lies near the user (`pooled`: D waited in the pool).
int belongingUser(AdaptObject* adapt, const Parts& p, const AdaptPcaUser& data, bool pooled, int32_t excluded,
                  int mode, int32_t* best, int32_t* bestScore) {
  *best = kNoUser;
  *bestScore = INT32_MIN;
  for (uint32_t i = 0; p.list->slots != nullptr && i < p.list->slotCount; ++i) {
    const AdaptTriggerUser& u = p.list->slots[i];
    int32_t combined = 0;
    if (static_cast<int32_t>(i) == excluded) {
      combined = kExcludedScore;
    } else if (!ca::isCaUser(u)) {
      combined = kOtherUserScore;
    } else {
      const AdaptPcaUser* model = ca::pcaOf(u);
      if (model == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA object in user object");
      std::vector<double> scores;
      if (int rc = scoreOn(adapt, p.data, *p.params, *model, data, &scores); rc != 0) return rc;
      if (int rc = scoreOn(adapt, p.data, *p.params, data, *model, &scores); rc != 0) return rc;
      double value = 0;
      if (!scores.empty()) {
        value = mode == 0 ? std::accumulate(scores.begin(), scores.end(), 0.0) / scores.size()
                          : *std::max_element(scores.begin(), scores.end());
      }
      if (ca::traces(adapt)) std::printf("      COMBINED score : %f\n", value);
      // Toward zero: a combined score just below 0 still counts as belonging.
      combined = static_cast<int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0));
      bool near = true;
      if (combined >= 0)
        if (int rc = nearUser(adapt, p.data, *model, data, pooled, &near); rc != 0) return rc;
      if (!near) combined = -1;
    }
    if (combined > *bestScore) *bestScore = combined, *best = static_cast<int32_t>(i);
  }
  if (*bestScore < 0) *best = kNoUser;
  return 0;
}

// The pool point that belongs to user U by the test a new spot meets (belongingUser), the one
// with the highest combined score; -1 when there is none. *bestScore: that score. Points wait in
// the pool when they came before their user was made or while the pool was below its minimum;
// judged by their score on U's net alone they met a stricter test than the takes that came
// later, and a side of a voice its first takes did not show never reached the voice's user.
int bestPoolPoint(AdaptObject* adapt, const Parts& p, int32_t user, int32_t* best, int32_t* bestScore) {
  *best = -1;
  *bestScore = INT32_MIN;
  const AdaptContAdapt* d = p.data;
  for (uint16_t q = 0; q < d->poolCount; ++q) {
    int32_t owner = kNoUser, score = 0;
    if (int rc = belongingUser(adapt, p, d->pool[q], true, kNoUser, 0, &owner, &score); rc != 0) return rc;
    if (owner != user) continue;
    if (score > *bestScore) *bestScore = score, *best = q;
  }
  return 0;
}

// Users whose means lie this close, in the background's spread, are one voice. Clustering splits
// a voice by its takes' noise or speaking rate into users 0.06-0.16 apart (twice 0.34-0.36),
// whose nets then turn each other's takes away; different voices lie 0.28 apart or more.
constexpr double kOneVoiceSpreads = 0.2;

// Another user of the same voice as user U by their means: U's recordings go to it (*other,
// with the status of the addition); *other is -1 when there is none.
int oneVoiceUser(AdaptObject* adapt, AdaptTask* task, const Parts& p, int32_t user, int32_t* other, int32_t* status) {
  *other = kNoUser;
  const AdaptPcaUser* model = ca::pcaOf(p.list->slots[user]);
  int32_t nearest = kNoUser;
  double nearestSpreads = kOneVoiceSpreads;
  for (uint32_t i = 0; p.list->slots != nullptr && i < p.list->slotCount; ++i) {
    if (static_cast<int32_t>(i) == user || !ca::isCaUser(p.list->slots[i])) continue;
    double spreads = -1;
    if (int rc = pcaUsersApart(adapt, ca::pca(p.data), ca::pcaOf(p.list->slots[i]), model, &spreads); rc != 0)
      return rc;
    if (spreads >= 0 && spreads < nearestSpreads) nearestSpreads = spreads, nearest = static_cast<int32_t>(i);
  }
  if (nearest < 0) return 0;
  if (ca::traces(adapt)) std::printf("    USER %d IS THE VOICE OF USER %d (%.3f apart)\n", user, nearest, nearestSpreads);
  const int added = caAddPointToUser(adapt, task, nearest, model);
  if (added != 0 && added != -1) return added;
  *other = nearest;
  *status = added == -1 ? ADAPT_CA_STATUS_FULL : ADAPT_CA_STATUS_GAINED;
  return 0;
}

// Grows the changed user U: merges it into another user it now belongs to, then takes every
// pool point that belongs to it, until nothing changes or U is full.
int growCluster(AdaptObject* adapt, AdaptTask* task, const Parts& p, int32_t* user, bool* removed, int32_t* changed) {
  for (;;) {
    if (ca::traces(adapt)) std::printf("\n\n    Checking modified/new cluster %d with existing data\n", *user);
    const AdaptPcaUser* model = ca::pcaOf(p.list->slots[*user]);
    if (model == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA object in user object");
    if (p.params->stopClusterAtN >= 1 && model->recordingCount >= p.params->stopClusterAtN) return 0;
    int32_t other = kNoUser, status = 0;
    if (int rc = caEvaluateUsers(adapt, task, model, *user, 0, &other, &status); rc != 0) return rc;
    if (other < 0) {
      if (int rc = oneVoiceUser(adapt, task, p, *user, &other, &status); rc != 0) return rc;
    }
    if (other >= 0) {
      if (int rc = removeUser(adapt, p.list, *user, other); rc != 0) return rc;
      *removed = true;
      *user = other;
      setChanged(p.data, changed);
      if (status == ADAPT_CA_STATUS_FULL) return 0;
      continue;
    }
    if (p.data->poolCount == 0) return 0;
    int32_t best = -1, bestScore = 0;
    if (int rc = bestPoolPoint(adapt, p, *user, &best, &bestScore); rc != 0) return rc;
    if (best < 0) {
      if (ca::traces(adapt)) std::printf("    NO POOL POINT BELONGS TO IT\n");
      return 0;
    }
    if (ca::traces(adapt))
      std::printf("    POOL POINT %d BELONGS TO IT (combined score %d): MERGING POINT INTO CLUSTER\n", best, bestScore);
    const int added = caAddPointToUser(adapt, task, *user, &p.data->pool[best]);
    if (added == -1) return 0;
    if (added != 0) return added;
    if (int rc = caPoolRemovePoint(adapt, p.data, best); rc != 0) return rc;
    setChanged(p.data, changed);
    if (int rc = caUpdateSearch(adapt, task); rc != 0) return rc;
  }
}

// Pairs point P with the best other pool point that lies near it; a pair at or above the
// clustering threshold for one recording becomes a new user.
int pairNewUser(AdaptObject* adapt, AdaptTask* task, const Parts& p, int32_t point, int32_t* user) {
  if (ca::traces(adapt)) std::printf("\n    Checking unclustered data...\n");
  int32_t best = -1, bestScore = INT32_MIN;
  const AdaptPcaUser& mine = p.data->pool[point];
  for (uint16_t q = 0; q < p.data->poolCount; ++q) {
    if (q == point) continue;
    int32_t onQ = 0, onP = 0;
    if (int rc = pointScore(adapt, p.data, p.data->pool[q], mine, &onQ); rc != 0) return rc;
    if (int rc = pointScore(adapt, p.data, mine, p.data->pool[q], &onP); rc != 0) return rc;
    const int32_t pair = static_cast<int16_t>((onQ + onP) / 2);
    if (pair <= bestScore) continue;
    // Two voices' first takes may score high on each other's nets, trained on one take apiece.
    double spreads = -1;
    if (int rc = pcaUsersApart(adapt, ca::pca(p.data), &mine, &p.data->pool[q], &spreads); rc != 0) return rc;
    if (ca::traces(adapt)) std::printf("      point %d: %.3f background spreads apart\n", q, spreads);
    if (spreads >= kPairSpreads) continue;
    bestScore = pair, best = q;
  }
  const AdaptContAdaptParams& params = *p.params;
  const int32_t t = params.clusterThresholds[params.clusterThresholdCount > 1 ? 1 : 0];
  if (ca::traces(adapt))
    std::printf("      best pair of point %d: point %d at %.3f (threshold %.3f)\n", point, best, bestScore / 1024.0,
                t / 1024.0);
  if (best < 0 || bestScore < t) return 0;
  if (int rc = caAddNewUser(adapt, task, best, point, nullptr, user); rc != 0) return rc;
  // Both points leave the pool, the later index first.
  if (int rc = caPoolRemovePoint(adapt, p.data, std::max<int32_t>(best, point)); rc != 0) return rc;
  return caPoolRemovePoint(adapt, p.data, std::min<int32_t>(best, point));
}

// Every continuous-adaptation user's net trained again once users were made, grew or merged,
// so that each one is told apart from all the others as they now are.
int retrainUsers(AdaptObject* adapt, AdaptTask* task, const Parts& p) {
  if (ca::ops().train == nullptr) return 0;
  for (uint32_t i = 0; p.list->slots != nullptr && i < p.list->slotCount; ++i)
    if (AdaptPcaUser* user = ca::isCaUser(p.list->slots[i]) ? ca::pcaOf(p.list->slots[i]) : nullptr; user != nullptr)
      if (int rc = ca::ops().train(adapt, task, p.data, user); rc != 0) return rc;
  return 0;
}

int countCaUsers(const AdaptTriggerUserList& list) {
  int n = 0;
  for (uint32_t i = 0; list.slots != nullptr && i < list.slotCount; ++i) n += ca::isCaUser(list.slots[i]) ? 1 : 0;
  return n;
}

int namedUser(AdaptObject* adapt, AdaptTask* task, const Parts& p, int32_t point, const char* name, int32_t* status,
              int32_t* cluster, int32_t* changed) {
  int32_t user = kNoUser;
  for (uint32_t i = 0; p.list->slots != nullptr && i < p.list->slotCount && user < 0; ++i)
    if (ca::isCaUser(p.list->slots[i]) && p.list->slots[i].name != nullptr &&
        std::strcmp(p.list->slots[i].name, name) == 0)
      user = static_cast<int32_t>(i);
  if (user >= 0) {
    const int added = caAddPointToUser(adapt, task, user, &p.data->pool[point]);
    if (added != 0 && added != -1) return added;
    *status = added == -1 ? ADAPT_CA_STATUS_FULL : ADAPT_CA_STATUS_GAINED;
  } else {
    if (int rc = caAddNewUser(adapt, task, point, -1, name, &user); rc != 0) return rc;
    *status = ADAPT_CA_STATUS_GAINED;
  }
  if (int rc = caPoolRemovePoint(adapt, p.data, point); rc != 0) return rc;
  *cluster = caUserToCluster(task, user);
  if (*status == ADAPT_CA_STATUS_FULL) return 0;
  setChanged(p.data, changed);
  if (int rc = retrainUsers(adapt, task, p); rc != 0) return rc;
  return caUpdateSearch(adapt, task);
}

// The spot's alignment with its last end inside `frames`, earlier segments pulled back so that
// none ends after the next one begins.
int clampAlignment(AdaptObject* adapt, Seglist* a, uint32_t frames) {
  if (frames == 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: can't adjust phn alignments");
  uint32_t limit = std::min<uint32_t>(frames, UINT16_MAX);
  for (int32_t k = a->count - 1; k >= 0; --k) {
    if (a->ends[k] > limit) a->ends[k] = static_cast<uint16_t>(limit);
    if (a->begins[k] > a->ends[k]) a->begins[k] = a->ends[k];
    limit = a->begins[k];
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t caUserToCluster(const AdaptTask* task, int32_t user) {
  const AdaptTriggerUserList* list = ca::userList(task);
  if (list == nullptr || user < 0) return -1;
  int32_t cluster = 0;
  for (int32_t i = 0; i < user && static_cast<uint32_t>(i) < list->slotCount; ++i)
    cluster += ca::isCaUser(list->slots[i]) ? 1 : 0;
  return cluster;
}

int caPoolRemovePoint(AdaptObject* adapt, AdaptContAdapt* d, int32_t index) {
  if (d == nullptr || d->poolCount == 0 || d->pool == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: removing data from empty list");
  if (index < 0 || index >= d->poolCount) {
    std::printf("pIdx = %d\n", index);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: removing data with bad index");
  }
  AdaptPcaUser& r = d->pool[index];
  if (ca::traces(adapt))
    std::printf("    removing pool point %d (index %d) from list\n",
                r.recordingCount > 0 && r.recordingIds != nullptr ? r.recordingIds[0] : -1, index);
  ca::freeContents(ca::kPcaUserDef, &r);
  std::memmove(static_cast<void*>(&d->pool[index]), &d->pool[index + 1],
               sizeof(AdaptPcaUser) * (d->poolCount - index - 1u));
  --d->poolCount;
  if (d->poolCount == 0) {
    memFree(d->pool);
    d->pool = nullptr;
  }
  return 0;
}

int caAddPointToUser(AdaptObject* adapt, AdaptTask* task, int32_t user, const AdaptPcaUser* data) {
  AdaptContAdapt* d = ca::data(task);
  AdaptTriggerUserList* list = ca::userList(task);
  if (d == nullptr || list == nullptr || data == nullptr || user < 0 || static_cast<uint32_t>(user) >= list->slotCount)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in clustering");
  AdaptPcaUser* pca = ca::pcaOf(list->slots[user]);
  if (pca == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA object in user object");
  const AdaptContAdaptParams* p = ca::params(d);
  if (p != nullptr && p->stopClusterAtN >= 1 && pca->recordingCount >= p->stopClusterAtN) {
    if (ca::traces(adapt)) std::printf("        User %d already has maximum number of points\n", user);
    return -1;
  }
  if (ca::ops().merge == nullptr) return noPca(adapt);
  if (int rc = ca::ops().merge(adapt, task, d, pca, data); rc != 0) return rc;
  // The merge joins the records' names; the user's PCA record keeps the user's.
  setRecordName(pca, list->slots[user].name);
  return 0;
}

int caAddNewUser(AdaptObject* adapt, AdaptTask* task, int32_t first, int32_t second, const char* name, int32_t* user) {
  *user = kNoUser;
  Parts p;
  if (int rc = clusteringParts(adapt, task, &p); rc != 0) return rc;
  AdaptContAdapt* d = p.data;
  if (first < 0 || first >= d->poolCount || second >= d->poolCount)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: referencing index out of range");
  int32_t number = d->userCounter + 1;
  char* made = nullptr;
  if (name == nullptr) {
    // A made name the application has given another user (by a rename) is passed over.
    made = caUserName(d->name, number);
    for (int32_t taken = -1; triggerUserFind(adapt, p.list, made, 0, &taken) == 0 && number < INT32_MAX;) {
      memFree(made);
      made = caUserName(d->name, ++number);
    }
  }
  const char* userName = name != nullptr ? name : made;
  if (ca::traces(adapt)) {
    if (second < 0)
      std::printf("      adding new user %s with single recording %d\n", userName, first);
    else
      std::printf("      adding new user %s with recordings %d and %d\n", userName, first, second);
  }
  // The user's PCA record first, so that a failure leaves the user list as it was.
  AdaptPcaUser record{};
  int rc = ca::cloneInto(ca::kPcaUserDef, &d->pool[first], &record)
               ? 0
               : adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: can't clone PCA container");
  const AdaptPcaUser& head = d->pool[first];
  const bool onlyFirst =
      second < 0 || (p.params->stopClusterAtN >= 1 && head.recordingCount >= p.params->stopClusterAtN);
  if (rc == 0 && onlyFirst && second >= 0 && ca::traces(adapt))
    std::printf("        User %d now has maximum number of points : %u (vs %d)\n", number, head.recordingCount,
                p.params->stopClusterAtN);
  if (rc == 0 && !onlyFirst)
    rc = ca::ops().merge != nullptr ? ca::ops().merge(adapt, task, d, &record, &d->pool[second]) : noPca(adapt);
  int32_t index = kNoUser;
  if (rc == 0) rc = triggerUserAdd(adapt, task, p.list, userName, ca::kCaUser, 0, &index);
  if (rc != 0) {
    ca::freeContents(ca::kPcaUserDef, &record);
    memFree(made);
    return rc;
  }
  record.id = number;
  setRecordName(&record, userName);
  AdaptTriggerUser& slot = p.list->slots[index];
  slot.pcaUsers = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser)));
  std::memcpy(static_cast<void*>(slot.pcaUsers), &record, sizeof(AdaptPcaUser));
  slot.pcaUserCount = 1;
  d->userCounter = static_cast<uint16_t>(number);
  memFree(made);
  if (ca::traces(adapt)) std::printf("      done adding new user\n");
  *user = index;
  return caReenrollUser(adapt, task, index);
}

int caEvaluateUsers(AdaptObject* adapt, AdaptTask* task, const AdaptPcaUser* data, int32_t excluded, int mode,
                    int32_t* user, int32_t* status) {
  *user = kNoUser;
  *status = ADAPT_CA_STATUS_NONE;
  Parts p;
  if (int rc = clusteringParts(adapt, task, &p); rc != 0) return rc;
  if (ca::ops().score == nullptr) return noPca(adapt);
  int32_t best = kNoUser, bestScore = INT32_MIN;
  if (int rc = belongingUser(adapt, p, *data, false, excluded, mode, &best, &bestScore); rc != 0) return rc;
  if (best < 0 || bestScore < 0) return 0;
  if (ca::traces(adapt)) std::printf("    CURRENT DATA POINT(s) BELONGS TO EXISTING USER %d\n", best);
  const int added = caAddPointToUser(adapt, task, best, data);
  if (added != 0 && added != -1) return added;
  *user = best;
  *status = added == -1 ? ADAPT_CA_STATUS_FULL : ADAPT_CA_STATUS_GAINED;
  return 0;
}

int caCluster(AdaptObject* adapt, AdaptTask* task, int32_t point, const char* userName, int32_t* status,
              int32_t* cluster, int32_t* changed) {
  Parts p;
  if (int rc = clusteringParts(adapt, task, &p); rc != 0) return rc;
  const AdaptContAdaptParams& params = *p.params;
  if (params.minPoolSize >= 1 && p.data->poolCount < params.minPoolSize) {
    if (ca::traces(adapt)) std::printf("have %d recordings; holding off on clustering\n", p.data->poolCount);
    return 0;
  }
  if (point < 0 || point >= p.data->poolCount)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: referencing index out of range");
  if (ca::ops().score == nullptr) return noPca(adapt);
  const int users = countCaUsers(*p.list);
  // The maximum is a 16-bit value read as signed: negative means no limit.
  const int16_t maxUsers = static_cast<int16_t>(params.maxNumUsers);
  if (ca::traces(adapt)) std::printf("MAX NUM USERS: %d, numCAusers = %d\n", maxUsers, users);
  const bool newAllowed = maxUsers < 0 || users < maxUsers;
  if (!newAllowed && ca::traces(adapt)) std::printf("  Already have %d users\n", users);
  if (userName != nullptr) return namedUser(adapt, task, p, point, userName, status, cluster, changed);

  int32_t user = kNoUser;
  if (users > 0) {
    if (ca::traces(adapt)) std::printf("    Checking already-clustered data...\n");
    int32_t joined = 0;
    if (int rc = caEvaluateUsers(adapt, task, &p.data->pool[point], kNoUser, 0, &user, &joined); rc != 0) return rc;
    if (user >= 0) {
      *status = joined;
      if (int rc = caPoolRemovePoint(adapt, p.data, point); rc != 0) return rc;
      if (joined == ADAPT_CA_STATUS_FULL) {
        *cluster = caUserToCluster(task, user);
        return 0;
      }
    }
  }
  if (user < 0 && newAllowed) {
    if (int rc = pairNewUser(adapt, task, p, point, &user); rc != 0) return rc;
    if (user >= 0) *status = ADAPT_CA_STATUS_GAINED;
  }
  if (user < 0) return 0;
  setChanged(p.data, changed);
  if (int rc = caUpdateSearch(adapt, task); rc != 0) return rc;
  bool removed = false;
  int rc = growCluster(adapt, task, p, &user, &removed, changed);
  if (rc == 0) rc = retrainUsers(adapt, task, p);
  *cluster = caUserToCluster(task, user);
  if (ca::traces(adapt)) {
    std::printf("    mapped user %d to cluster %d\n", user, *cluster);
    if (removed) std::printf("\n ****** REMOVED USER; user %d is now cluster %d\n\n", user, *cluster);
  }
  return rc;
}

int caProcessRecording(AdaptObject* adapt, AdaptTask* task, const char* userName, int32_t recordingId,
                       const Seglist* alignment, const int16_t* samples, uint32_t sampleCount, int32_t* status,
                       int32_t* cluster, int32_t* changed) {
  Parts p;
  if (int rc = clusteringParts(adapt, task, &p); rc != 0) return rc;
  AdaptContAdapt* d = p.data;
  if (ca::traces(adapt)) std::printf("NUM CLUSTER DATA: %d (limit %d)\n", d->poolCount, p.params->maxPoolSize);
  if (ca::ops().enroll == nullptr) return noPca(adapt);
  bool append = false;
  const int32_t slot = poolSlot(adapt, d, *p.params, &append);
  if (ca::traces(adapt)) std::printf(">>>>> PROCESSING RECORDING %d, point index %d\n", d->recordingCounter, slot);
  AdaptPcaUser record{};
  if (int rc = ca::ops().enroll(adapt, task, d, samples, sampleCount, alignment, &record); rc != 0) {
    ca::freeContents(ca::kPcaUserDef, &record);
    return rc;
  }
  record.id = -1;
  ensureStamps(&record);
  if (record.recordingCount > 0) {
    record.times[0] = adaptClockNow();
    record.indexStamps[0] = d->recordingCounter;
    record.recordingIds[0] = recordingId >= 0 ? recordingId : d->recordingCounter;
  }
  d->recordingCounter = d->recordingCounter == INT32_MAX ? 0 : d->recordingCounter + 1;
  if (append) {
    d->pool = static_cast<AdaptPcaUser*>(memRealloc(d->pool, sizeof(AdaptPcaUser) * (d->poolCount + 1u)));
    ++d->poolCount;
  } else {
    ca::freeContents(ca::kPcaUserDef, &d->pool[slot]);
  }
  std::memcpy(static_cast<void*>(&d->pool[slot]), &record, sizeof(AdaptPcaUser));
  if (ca::traces(adapt)) {
    std::printf("  numCAusers = %d\n", countCaUsers(*p.list));
    std::printf("  clustering...\n");
  }
  const int rc = caCluster(adapt, task, slot, userName, status, cluster, changed);
  if (ca::traces(adapt)) {
    std::printf("  >>>> STATUS = %d\n", status != nullptr ? *status : 0);
    std::printf("  DONE clustering... err = %d\n", rc);
  }
  return rc;
}

int caPostSpot(AdaptObject* adapt, AdaptTask* task, const char* userName, int32_t recordingId, int32_t snrQ10,
               int32_t nnsv0Q10, const Seglist* alignment, const int16_t* samples, uint32_t sampleCount,
               int32_t* status, int32_t* cluster, int32_t* changed) {
  int32_t ownStatus = 0, ownCluster = 0, ownChanged = 0;
  status = status != nullptr ? status : &ownStatus;
  cluster = cluster != nullptr ? cluster : &ownCluster;
  changed = changed != nullptr ? changed : &ownChanged;
  *status = -1;
  *cluster = -1;
  AdaptContAdapt* d = ca::data(task);
  *changed = d != nullptr ? d->changed : 0;
  if (alignment == nullptr) return 0;
  if (d == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: task not configured for continuous adaptation");
  const AdaptContAdaptParams* params = ca::params(d);
  if (params == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in clustering");
  if (snrQ10 < params->snrThreshold || nnsv0Q10 < params->clusterNnsv0Threshold) {
    if (ca::traces(adapt)) std::printf("low quality spot : %.2f and %.2f\n", snrQ10 / 1024.0, nnsv0Q10 / 1024.0);
    return 0;
  }
  const AdaptRecog* recog = task->recogCount > 0 ? task->recogs : nullptr;
  const AdaptFeatureOb* features = recog != nullptr && recog->featureCount > 0 ? recog->features : nullptr;
  if (features == nullptr || features->frameShift <= 0 || features->sampleRateQ9 < 512)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL objects in post spot process feature ob");
  if (alignment->count <= 0 || alignment->begins == nullptr || alignment->ends == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: phn of zero length");
  const int64_t g = features->frameShift;
  const int64_t rate = features->sampleRateQ9 / 512;
  const int64_t wordBegin = g * alignment->begins[0], wordEnd = g * alignment->ends[alignment->count - 1];
  if (ca::traces(adapt))
    std::printf("wrd dur = %lld -> %lld = %lld samples, wav = %u\n", static_cast<long long>(wordBegin),
                static_cast<long long>(wordEnd), static_cast<long long>(wordEnd - wordBegin), sampleCount);
  Seglist* spot = seglistCopy(alignment);
  int64_t first = 0, end = sampleCount;
  if ((wordEnd - wordBegin) * 5 < int64_t{sampleCount} && sampleCount > kLongWaveSeconds * rate) {
    // A short word in a long wave: only the word with a margin on each side.
    const int64_t margin = std::llround(kMarginSeconds * rate);
    first = std::clamp<int64_t>(wordBegin - margin, 0, sampleCount);
    end = std::clamp<int64_t>(wordEnd + margin, first, sampleCount);
    const uint16_t shift = static_cast<uint16_t>(std::min<int64_t>(first / g, UINT16_MAX));
    for (int32_t k = 0; k < spot->count; ++k) {
      spot->begins[k] = static_cast<uint16_t>(spot->begins[k] > shift ? spot->begins[k] - shift : 0);
      spot->ends[k] = static_cast<uint16_t>(spot->ends[k] > shift ? spot->ends[k] - shift : 0);
    }
    if (ca::traces(adapt))
      std::printf("   wrd %.2f to %.2f : only using wav from %.2f to %.2f msec, fr %d\n", wordBegin * 1000.0 / rate,
                  wordEnd * 1000.0 / rate, first * 1000.0 / rate, end * 1000.0 / rate, shift);
  }
  int rc = clampAlignment(adapt, spot, static_cast<uint32_t>((end - first) / g));
  if (rc == 0) {
    if (ca::traces(adapt)) {
      std::printf("SNR = %.2f, NNSV0 = %.3f : ", snrQ10 / 1024.0, nnsv0Q10 / 1024.0);
      std::printf("SPOT IS QUALIFIED for clustering\n");
    }
    rc = caProcessRecording(adapt, task, userName, recordingId, spot, samples + first,
                            static_cast<uint32_t>(end - first), status, cluster, changed);
  }
  seglistFree(spot);
  return rc;
}

int Adapt_contAdaptPostSpotAccumulate(AdaptObject* adapt, const char* taskName, const char* userName,
                                      int32_t recordingId, int32_t snrQ10, int32_t nnsv0Q10,
                                      const ResultSeglist* alignment, const CntrWave* wave, int32_t* status,
                                      int32_t* cluster, int32_t* changed) {
  if (status != nullptr) *status = -1;
  if (cluster != nullptr) *cluster = -1;
  if (changed != nullptr) *changed = 0;
  if (adapt == nullptr) return ADAPT_ERROR_ARGUMENT;
  int32_t index = -1, type = 0;
  if (int rc = adaptTaskFind(adapt, taskName, &index, &type); rc != 0) return rc;
  AdaptTask* task = adapt->tasks[index].task;
  if (type != ADAPT_TASK_TRIG || task == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "error: unknown task type");
  const AdaptRecog* recog = task->recogCount > 0 ? task->recogs : nullptr;
  const int32_t taskRate = recog != nullptr && recog->featureCount > 0 && recog->features != nullptr
                               ? recog->features->sampleRateQ9 / 512
                               : 0;
  const double waveRate = wave != nullptr && wave->valueCount > 0 && wave->values != nullptr ? wave->values[0] : 0;
  if (!(waveRate >= taskRate) || taskRate <= 0)
    return adaptFail(adapt, ADAPT_CA_ERROR_RATE, "error: incompatible sampling frequency");
  if (wave->sampleCount == 0 || wave->samples == nullptr)
    return adaptFail(adapt, ADAPT_CA_ERROR_RATE, "error: zero-length waveform");
  CntrWave* resampled = nullptr;
  if (waveRate > taskRate) {
    resampled = resampleWave(adapt, wave, taskRate);
    if (resampled == nullptr) return ADAPT_ERROR_INTERNAL;
  }
  const CntrWave& use = resampled != nullptr ? *resampled : *wave;
  // The spot's phones as positions in the PCA model's phoneme list, from the spot's start.
  Seglist* spot = nullptr;
  if (alignment != nullptr) {
    const AdaptContAdapt* data = ca::data(task);
    if (data == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: task not configured for continuous adaptation");
    const AdaptPca* model = ca::pca(data);
    if (model == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA model in continuous adaptation data");
    if (alignment->count == 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: phn of zero length");
    spot = ca::phonemeAlignment(alignment, model->phonemes, model->phonemesLength, model->mapping, model->mappingLength,
                                false);
    if (spot == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: phn of zero length");
  }
  const int rc = caPostSpot(adapt, task, userName, recordingId, snrQ10, nnsv0Q10, spot, use.samples, use.sampleCount,
                            status, cluster, changed);
  seglistFree(spot);
  if (resampled != nullptr) {
    if (const Cntr_Def* def = ca::definition("wave")) Cntr_Free(nullptr, def, resampled);
    memFree(resampled);
  }
  return rc;
}

}  // extern "C"
