#pragma once
// What the continuous-adaptation files share: record copies through their definitions, the
// task's CA parts, and the PCA work in use.

#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_seglist.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace ca {

inline constexpr char kDataDef[] = "adapt/adaptContAdapt2";
inline constexpr char kDecideDef[] = "adapt/adaptContAdaptDecide2";
inline constexpr char kPcaUserDef[] = "adapt/adaptPcaUser1";
inline constexpr char kPcaParamsDef[] = "adapt/adaptPcaParams2";
inline constexpr char kSegDef[] = "adapt/adaptSeg1";
inline constexpr uint16_t kCaUser = 2;  // used value of a continuous-adaptation user

inline bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Rotated SDs of its own (root mean square) from which a take is not a user's, whatever its net
// says: over the product wake word a user's own takes in car noise at 20-40 dB lie 1.3-1.7 from
// its mean, other voices' 3.5 and more; takes whose pitch varies widely lie up to 2.1 from their
// own user.
inline constexpr double kFarOwnSpreads = 2.8;

inline const Cntr_Def* definition(const char* name) {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, name, &def) == 0 ? def : nullptr;
}

// A deep copy of one record (memAlloc'd), NULL on failure.
template <typename T>
T* clone(const char* name, const T* source) {
  const Cntr_Def* def = definition(name);
  return def != nullptr && source != nullptr ? static_cast<T*>(Cntr_Clone(nullptr, def, source)) : nullptr;
}

// A deep copy into `target` (whose old contents the caller has freed); false on failure.
template <typename T>
bool cloneInto(const char* name, const T* source, T* target) {
  T* copy = clone(name, source);
  if (copy == nullptr) return false;
  std::memcpy(static_cast<void*>(target), copy, sizeof(T));
  memFree(copy);
  return true;
}

// Frees what a record holds and zeroes it.
template <typename T>
void freeContents(const char* name, T* record) {
  if (record == nullptr) return;
  if (const Cntr_Def* def = definition(name)) Cntr_Free(nullptr, def, record);
  std::memset(static_cast<void*>(record), 0, sizeof(T));
}

inline AdaptContAdapt* data(AdaptTask* task) {
  return task != nullptr && task->contAdaptCount > 0 ? task->contAdapt : nullptr;
}
inline const AdaptContAdapt* data(const AdaptTask* task) {
  return task != nullptr && task->contAdaptCount > 0 ? task->contAdapt : nullptr;
}
inline AdaptContAdaptParams* params(const AdaptContAdapt* d) {
  return d != nullptr && d->paramCount > 0 ? d->params : nullptr;
}
inline AdaptPca* pca(const AdaptContAdapt* d) { return d != nullptr && d->pcaCount > 0 ? d->pca : nullptr; }
inline const AdaptPcaParams* pcaParams(const AdaptPca* p) {
  return p != nullptr && p->paramCount > 0 ? p->params : nullptr;
}
inline AdaptTriggerUserList* userList(AdaptTask* task) {
  return task != nullptr && task->userListCount == 1 ? task->userLists : nullptr;
}
inline const AdaptTriggerUserList* userList(const AdaptTask* task) {
  return task != nullptr && task->userListCount == 1 ? task->userLists : nullptr;
}
// The PCA record of a user, NULL when it has none.
inline AdaptPcaUser* pcaOf(const AdaptTriggerUser& user) {
  return user.pcaUserCount > 0 ? user.pcaUsers : nullptr;
}
inline bool isCaUser(const AdaptTriggerUser& user) { return user.used == kCaUser; }

// The task's entry index, -1 when it is not in the object.
inline int32_t taskIndex(const AdaptObject* adapt, const AdaptTask* task) {
  for (int32_t i = 0; adapt->tasks != nullptr && i < adapt->taskCount; ++i)
    if (adapt->tasks[i].task == task) return i;
  return -1;
}

// Alignment IDs of PCA records are positions in their phoneme list; a phone outside it.
inline constexpr uint16_t kNoPhoneme = 0xffff;

// A spot's phone level as a PCA alignment: each phone (by its label) as its position in the
// phoneme list, moved to begin at frame 0 with `fromZero`. NULL for no or an empty level.
Seglist* phonemeAlignment(const ResultSeglist* phones, const char* phonemes, uint32_t phonemesLength,
                          const char* mapping, uint32_t mappingLength, bool fromZero);
// The position of a phone name in a PCA record's phoneme list, -1 when absent.
int32_t phonemePosition(const AdaptPcaUser& user, const char* name);

// The PCA work in use (the library's own unless a test replaced it).
const CaPcaOps& ops();
extern const CaPcaOps kLibraryPcaOps;

}  // namespace ca
