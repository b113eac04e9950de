// Output models of trigger tasks and their combination: a task's or a user's nets, names,
// search and feature configuration as one record, and several such records merged into one
// model that spots every phrase of them.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr char kModelDef[] = "adapt/adaptModelTrig1";
constexpr char kFeatureDef[] = "adapt/adaptFeatureObC5";
constexpr char kDecideDef[] = "adapt/adaptContAdaptDecide2";
constexpr char kModelType[] = "trigger";
constexpr char kPhoneSuffix[] = "~";
constexpr char kNetsInvalid[] = "neural networks not specified or not valid";
constexpr uint32_t kSearchParamsNeeded = 7;  // s0 .. s6
// Type tag a shared entry must carry before copyTaskParts casts its untyped data to a feature
// configuration.
constexpr int32_t kSharedFeatureConfig = 2;

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Runs the install step before each lookup, so callers need no set-up order of their own. The
// result is NULL when the name is not found, and callers have to test for it.
const Cntr_Def* definition(const char* name) {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, name, &def) == 0 ? def : nullptr;
}

// A deep copy of one record through its definition, as a one-element array; NULL on failure.
template <typename T>
T* cloneRecord(const char* name, const T* source) {
  // A missing definition, a NULL source and a failed clone all come back as NULL, so callers
  // handle one failure case.
  const Cntr_Def* def = definition(name);
  return def != nullptr && source != nullptr ? static_cast<T*>(Cntr_Clone(nullptr, def, source)) : nullptr;
}

template <typename T>
void freeRecord(const char* name, T* record) {
  if (record == nullptr) return;
  if (const Cntr_Def* def = definition(name)) Cntr_Free(nullptr, def, record);
  memFree(record);
}

// The stored length counts the closing NUL, so "trigger" gets 8. Text beyond 65534 characters is
// cut to fit the 16-bit length. The old field is freed first, so a new value built from it must
// already be a string of its own.
void setText(uint16_t* length, char** field, const std::string& value) {
  memFree(*field);
  *length = static_cast<uint16_t>(std::min<size_t>(value.size() + 1, UINT16_MAX));
  *field = static_cast<char*>(memAlloc(*length));
  std::memcpy(*field, value.data(), *length - 1u);
  (*field)[*length - 1u] = '\0';
}

std::string textOf(const char* text) { return text != nullptr ? text : ""; }

// The name a model adds to a combination: its task name, and ":" and the user name for a user's.
std::string modelName(const AdaptModelTrig* model) {
  std::string name = textOf(model->taskName);
  if (model->userName != nullptr && model->userName[0] != '\0') name += ":" + textOf(model->userName);
  return name;
}

// Copies one acoustic slot's net (char net first). False when the slot holds neither.
bool copySlotNets(const AdaptAcousticModel& from, AdaptAcousticModel* to, bool* copyFailed) {
  *to = AdaptAcousticModel{};
  // A net counts as present when its count is exactly 1 and its pointer is set. The return value
  // says that a net was found, not that the copy worked: a failed clone still returns true and
  // sets copyFailed. That flag is left alone when no net is found, so callers start it at false.
  if (from.cnnCount == 1 && from.cnn != nullptr) {
    to->cnn = cnnCClone(from.cnn);
    to->cnnCount = 1;
    *copyFailed = to->cnn == nullptr;
    return true;
  }
  if (from.dnnCount == 1 && from.dnn != nullptr) {
    to->dnn = dnnCopyC(from.dnn);
    to->dnnCount = 1;
    *copyFailed = to->dnn == nullptr;
    return true;
  }
  return false;
}

// Frees the nets but not the slot itself, which is an element of an array or vector. Clearing it
// afterwards leaves no pointer to freed nets behind.
void freeSlot(AdaptAcousticModel* slot) {
  cnnCFree(slot->cnn);
  dnnFreeC(slot->dnn);
  *slot = AdaptAcousticModel{};
}

// Copies `count` acoustic slots into a new array of the model. A second slot with no net takes
// a copy of the first's when allowed.
int copySlots(AdaptObject* adapt, const AdaptAcousticModel* slots, uint16_t count, bool secondFromFirst,
              AdaptModelTrig* model) {
  if (count == 0 || slots == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "%s", kNetsInvalid);
  model->acousticModels = static_cast<AdaptAcousticModel*>(memAlloc(sizeof(AdaptAcousticModel) * count));
  // Slots not yet reached must hold NULL pointers, because an error in the loop leaves the model
  // partly filled and adaptTrig_modelGet then frees it as a whole.
  std::memset(static_cast<void*>(model->acousticModels), 0, sizeof(AdaptAcousticModel) * count);
  model->acousticModelCount = count;
  for (uint16_t k = 0; k < count; ++k) {
    bool failed = false;
    const AdaptAcousticModel& source = slots[k];
    bool copied = copySlotNets(source, &model->acousticModels[k], &failed);
    // The source is the model's own slot 0, which was filled in the previous round. Slot 0 itself,
    // and slots from 2 on, must bring their own net.
    if (!copied && k == 1 && secondFromFirst) copied = copySlotNets(model->acousticModels[0], &model->acousticModels[1], &failed);
    // Tested before the clone result, so a slot without nets is reported as an argument error and
    // a failed clone as an internal one.
    if (!copied) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "%s", kNetsInvalid);
    if (failed) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning cdnnC object");
  }
  return 0;
}

int copyNames(AdaptObject* adapt, uint16_t count, const Names* names, AdaptModelTrig* model) {
  if (count != 1 || names == nullptr) return adaptFail(adapt, ADAPT_ERROR_COUNT, "number of names objects is not 1");
  model->names = namesClone(names);
  if (model->names == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating cloned names object");
  // The count is set after the clone succeeded, so it does not announce names that are missing.
  model->namesCount = 1;
  return 0;
}

int copySearch(AdaptObject* adapt, const SearchModel* search, AdaptModelTrig* model) {
  model->search = searchClone(search);
  if (model->search == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating cloned search");
  model->searchCount = 1;
  return 0;
}

// The feature configuration, the search parameters and the task name, common to both kinds.
int copyTaskParts(AdaptObject* adapt, const AdaptTask* task, const AdaptRecog& recog, AdaptModelTrig* model) {
  // The feature configuration lives in the adapt object's shared table, and the recognizer holds
  // its index. Range, type tag and pointer are tested before the cast to the concrete record.
  const int32_t shared = recog.featureShared;
  if (shared < 0 || shared >= adapt->sharedCount || adapt->shared[shared].type != kSharedFeatureConfig ||
      adapt->shared[shared].data == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error in shared featureObC");
  }
  model->featureConfig = cloneRecord(kFeatureDef, static_cast<const AdaptFeatureObC*>(adapt->shared[shared].data));
  if (model->featureConfig == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error in shared featureObC");
  model->featureConfigCount = 1;
  // A missing list counts as empty, and the length is clipped to 65535 because the model stores it
  // in 16 bits.
  const uint32_t count = recog.searchParams != nullptr ? std::min<uint32_t>(recog.searchParamCount, UINT16_MAX) : 0;
  if (count > 0) {
    model->searchParams = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * count));
    std::memcpy(model->searchParams, recog.searchParams, sizeof(uint32_t) * count);
  }
  model->searchParamCount = static_cast<uint16_t>(count);
  setText(&model->taskNameLength, &model->taskName, textOf(task->name));
  return 0;
}

// Fills the model step by step and returns at the first failure without undoing earlier steps. The
// caller frees the partial model.
int taskModel(AdaptObject* adapt, const AdaptTask* task, const AdaptRecog& recog, AdaptModelTrig* model) {
  // The task's nets: the first slot's char net, else its deep net.
  const AdaptAcousticModel* first = recog.acousticModelCount > 0 ? recog.acousticModels : nullptr;
  const bool hasNet = first != nullptr && ((first->cnnCount == 1 && first->cnn != nullptr) ||
                                          (first->dnnCount == 1 && first->dnn != nullptr));
  if (!hasNet) {
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "%s", kNetsInvalid);
  }
  if (int rc = copySlots(adapt, recog.acousticModels, recog.acousticModelCount, false, model); rc != 0) return rc;
  if (int rc = copyNames(adapt, recog.namesCount, recog.names, model); rc != 0) return rc;
  // A recognizer of type ADAPT_RECOG_UDT yields a model with no search. Such a model can be
  // fetched, but checkNewParts refuses it for a combination.
  if (recog.recogType != ADAPT_RECOG_UDT) {
    if (recog.searchCount != 1 || recog.searchModel == nullptr) {
      return adaptFail(adapt, ADAPT_ERROR_COUNT, "number of searchfC objects is not 1");
    }
    if (int rc = copySearch(adapt, recog.searchModel, model); rc != 0) return rc;
  }
  return copyTaskParts(adapt, task, recog, model);
}

// The user's discriminative float net as an int8 net.
int copyDiscrNet(AdaptObject* adapt, const AdaptDiscrObC& discr, AdaptModelTrig* model) {
  if (discr.netCount != 1 || discr.nets == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: expecting discrNet count to be 1");
  }
  // The float net is loaded, converted to the C kind and then extracted as a flat record. Each
  // intermediate is freed as soon as the next step has used it, so the error returns have nothing
  // left to release.
  DnnNet* loaded = dnnInitF(discr.nets);
  if (loaded == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error initializaing discrNet");
  DnnNet* converted = dnnConvert(loaded, DNN_KIND_C);
  dnnFree(loaded);
  if (converted == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error converting discrNet");
  // The record is used after the converted net is freed, so this relies on dnnGetC with 1 handing
  // out an object that does not point into its source.
  auto* net = static_cast<DnnCC*>(dnnGetC(converted, 1));
  dnnFree(converted);
  if (net == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error converting discrNet fdnnC to cdnnC object");
  model->discr = net;
  model->discrCount = 1;
  return 0;
}

// Takes nets, names and search from the user's slot, and the feature configuration, search
// parameters and task name from the task. As in taskModel, a failure leaves a partial model for
// the caller to free.
int userModel(AdaptObject* adapt, const AdaptTask* task, const AdaptRecog& recog, int32_t userIndex,
              AdaptModelTrig* model) {
  if (task->userListCount != 1 || task->userLists == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_COUNT, "userList is NULL or numUserList is not 1");
  }
  const AdaptTriggerUserList& list = task->userLists[0];
  // The caller sends -1 to taskModel and refuses anything lower, so the index is not negative
  // here. The cast would turn a negative one into a huge value, which this test refuses too.
  if (list.slots == nullptr || static_cast<uint32_t>(userIndex) >= list.slotCount) {
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "specified user index is out of range");
  }
  const AdaptTriggerUser& user = list.slots[userIndex];
  const bool hasNets = user.acousticModelCount > 0 && user.acousticModels != nullptr;
  const bool hasNnsv = user.nnsvCount > 0 && user.nnsv != nullptr;
  // Either kind of net is enough to count as adapted. A user with nnsv alone gives a model without
  // acoustic slots.
  if (!hasNets && !hasNnsv) return adaptFail(adapt, ADAPT_ERROR_NOT_ADAPTED, "specified user has not yet been adapted");
  if (hasNets) {
    // Passing true lets a user whose second slot is empty reuse the first slot's net, which
    // taskModel does not allow.
    if (int rc = copySlots(adapt, user.acousticModels, user.acousticModelCount, true, model); rc != 0) return rc;
  }
  if (hasNnsv) {
    model->nnsv = dnnCopyC(user.nnsv);
    if (model->nnsv == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning NNSV cdnnC object");
    model->nnsvCount = 1;
  }
  if (user.discrCount > 0 && user.discr != nullptr) {
    if (int rc = copyDiscrNet(adapt, user.discr[0], model); rc != 0) return rc;
  }
  if (int rc = copyNames(adapt, user.namesCount, user.names, model); rc != 0) return rc;
  // Unlike a task, a user may have no search. The model then keeps a search count of 0.
  if (user.searchCount > 1 || (user.searchCount == 1 && user.search == nullptr)) {
    return adaptFail(adapt, ADAPT_ERROR_COUNT, "number of searchfC objects is not 0 or 1");
  }
  if (user.searchCount == 1) {
    if (int rc = copySearch(adapt, user.search, model); rc != 0) return rc;
  }
  if (int rc = copyTaskParts(adapt, task, recog, model); rc != 0) return rc;
  // Set last and for users alone. modelName() appends it after a colon, so task "lamp" and user
  // "u1" become "lamp:u1".
  setText(&model->userNameLength, &model->userName, textOf(user.name));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Merging

// The second model's nets of one slot joined onto the first's, in place.
int mergeSlot(AdaptObject* adapt, AdaptAcousticModel* first, const AdaptAcousticModel& second, const Names* clonedNames,
              const Names* prunedNames) {
  // The counts choose the branch, not the pointers, because a slot at the start of a combination
  // carries counts with NULL nets.
  if (first->cnnCount == 1 && second.cnnCount == 1) {
    // Brings the second net's outputs from its own names to the pruned names, so that they match
    // the names and search it will be joined with.
    CnnC* remapped = cnnCRemapOutputs(second.cnn, clonedNames, prunedNames);
    if (remapped == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error pruning cnnc network");
    int mode = 1;
    if (first->cnn != nullptr) {
      int hiddenSource = 1;
      // The compatibility test also reports which hidden layer source to use, and concatCnnC takes
      // that as its mode. The remapped net is freed here because this return skips the free below.
      if (cnnCCompatible(first->cnn, remapped, &hiddenSource, nullptr, nullptr) == 0) {
        cnnCFree(remapped);
        return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error : networks not compatible");
      }
      mode = hiddenSource;
    }
    // With no first net there is nothing to join, so the remapped net is cloned and the mode goes
    // unused.
    CnnC* joined = first->cnn != nullptr ? concatCnnC(first->cnn, remapped, mode) : cnnCClone(remapped);
    cnnCFree(remapped);
    if (joined == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error: concatCnnC failed");
    // The old net is freed after the join has read it and succeeded, so an error leaves the slot
    // as it was.
    cnnCFree(first->cnn);
    first->cnn = joined;
    return 0;
  }
  if (first->dnnCount != 1 || second.dnnCount != 1) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Invalid combination of shallow and deep nets");
  }
  if (second.dnn == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error: numDeepNetC=1, but deepNetC=NULL");
  // For a slot that has no net yet, a stays NULL, and dnnCompatible and dnnConcat receive NULL as
  // their first net.
  DnnNet* a = first->dnn != nullptr ? dnnInitC(first->dnn) : nullptr;
  DnnNet* b = dnnInitC(second.dnn);
  DnnNet* pruned = nullptr;
  DnnNet* joined = nullptr;
  uint32_t mask = 0;
  int rc = 0;
  // Each branch tests one step and runs if the steps before it succeeded: load, prune, compare,
  // join, extract. The slot's net is replaced in the final branch alone, so any failure keeps the
  // old one.
  if ((first->dnn != nullptr && a == nullptr) || b == nullptr ||
      dnnPrune(b, clonedNames, prunedNames, &pruned) != 0 || pruned == nullptr) {
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error pruning deep net");
  } else if (dnnCompatible(a, pruned, &mask) != 0) {
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error : incompatible networks");
  } else if ((joined = dnnConcat(a, pruned, mask)) == nullptr) {
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error concatenating networks");
  } else if (auto* net = static_cast<DnnCC*>(dnnGetC(joined, 1)); net == nullptr) {
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error in dnnGetC()");
  } else {
    dnnFreeC(first->dnn);
    first->dnn = net;
  }
  // Reached by success and failure alike, which is why the four handles start as NULL or are set
  // before the chain. The extracted record in the slot outlives the joined net it came from.
  dnnFree(joined);
  dnnFree(pruned);
  dnnFree(b);
  dnnFree(a);
  return rc;
}

// Releases what one entry holds but not the entry's own memory, which is part of the list's array.
void freeNetEntry(DnnCC* net) {
  if (const Cntr_Def* def = definition("dnn/cC")) Cntr_Free(nullptr, def, net);
}

void freeNetList(DnnCC** list, uint16_t* count) {
  // The entries must go before the array, since their pointers are stored in it.
  for (uint16_t k = 0; *list != nullptr && k < *count; ++k) freeNetEntry(&(*list)[k]);
  memFree(*list);
  *list = nullptr;
  *count = 0;
}

// Inserts a copy of `net` (an empty net for NULL) at `position` of a "dnn/cC" list; a list
// shorter than the position is first filled with empty nets, one per model that had none.
bool insertNet(DnnCC** list, uint16_t* count, uint32_t position, const DnnCC* net) {
  const uint32_t have = *list != nullptr ? *count : 0;
  // Covers both uses. With 1 entry and position 3 the list grows to 4, and places 1 and 2 stay
  // empty. With 3 entries and position 1 it also grows to 4, and the last two entries move up by
  // one.
  const uint32_t total = std::max(have, position) + 1;
  if (total > UINT16_MAX) return false;
  DnnCC entry{};
  if (net != nullptr) {
    DnnCC* copy = dnnCopyC(net);
    if (copy == nullptr) return false;
    // The copy's contents move into the entry, and the outer record alone is freed. Releasing its
    // contents as well would leave the list with dangling pointers.
    entry = *copy;
    memFree(copy);
  }
  auto* grown = static_cast<DnnCC*>(memAlloc(sizeof(DnnCC) * total));
  // Zeroed entries are the empty nets that fill a gap before the position.
  std::memset(static_cast<void*>(grown), 0, sizeof(DnnCC) * total);
  const uint32_t before = std::min(have, position);
  // The entries move as raw bytes, so ownership of their contents passes to the new array. That is
  // why the old array is released below with memFree and not with freeNetList.
  if (before > 0) std::memcpy(static_cast<void*>(grown), *list, sizeof(DnnCC) * before);
  grown[position] = entry;
  if (have > position) {
    std::memcpy(static_cast<void*>(grown + position + 1), *list + position, sizeof(DnnCC) * (have - position));
  }
  memFree(*list);
  *list = grown;
  *count = static_cast<uint16_t>(total);
  return true;
}

int mergeNetList(AdaptObject* adapt, DnnCC** list, uint16_t* count, uint32_t modelCount, const DnnCC* net,
                 const char* failure) {
  // Keeps a list entry's index equal to its model's index. If the third model is the first with a
  // net, modelCount is 3, the net goes to place 2 and two empty nets precede it. If no model has
  // one, the list stays empty.
  if ((*list != nullptr && *count > 0) || net != nullptr) {
    if (!insertNet(list, count, modelCount - 1, net)) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "%s", failure);
  } else {
    *count = 0;
  }
  return 0;
}

// The owned temporaries of one merge, freed on every path.
struct MergeParts {
  Names* clonedNames = nullptr;
  SearchModel* clonedSearch = nullptr;
  Names** prunedList = nullptr;
  // Element 0 of prunedList. The array and the names object are separate allocations, so the
  // destructor frees both.
  Names* pruned = nullptr;
  SearchModel* firstCopy = nullptr;
  // Runs on each return of adaptOutputModel. The merged search and names are kept out of this
  // struct because they pass to the caller.
  ~MergeParts() {
    namesFree(clonedNames);
    searchFree(clonedSearch);
    namesFree(pruned);
    memFree(prunedList);
    searchFree(firstCopy);
  }
};

// Sets the flag on both searches before they are joined, so they agree on it. It writes to the
// search, so adaptOutputModel passes it clones.
void upgradeMinDur(AdaptObject* adapt, SearchModel* search, int which) {
  if ((search->searchFlags & SEARCH_FINAL_SHORT_PENALTY) != 0) return;
  search->searchFlags = static_cast<uint16_t>(search->searchFlags | SEARCH_FINAL_SHORT_PENALTY);
  if (traces(adapt)) std::printf("Upgrading search %d to use MINDUR\n", which);
}


// The packed bytes of a feature configuration; false (with the step that failed) on failure.
bool packFeature(const AdaptFeatureObC* config, std::vector<unsigned char>* bytes, bool* lengthFailed) {
  // The flag is true while the size is being found and false once packing starts, which lets
  // compareFeatures name the step that failed.
  const Cntr_Def* def = definition(kFeatureDef);
  uint32_t size = 0;
  *lengthFailed = true;
  if (def == nullptr || Cntr_PackedSize(nullptr, def, config, &size) != 0) return false;
  *lengthFailed = false;
  bytes->assign(size, 0);
  size_t index = 0;
  return size == 0 || Cntr_Pack(nullptr, def, config, bytes->data(), &index) == 0;
}

int compareFeatures(AdaptObject* adapt, const AdaptModelTrig* combined, const AdaptModelTrig* added) {
  if (combined->featureConfigCount == 0 || combined->featureConfig == nullptr || added->featureConfigCount == 0 ||
      added->featureConfig == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "modelCombine(): NULL feature type");
  }
  // Comparing packed bytes lets two separately allocated records match when their contents are
  // equal.
  std::vector<unsigned char> first, second;
  bool lengthFailed = false;
  if (!packFeature(combined->featureConfig, &first, &lengthFailed)) {
    // The suffix tells the models apart: "len1" or "serial1" stands for the combined model, "len2"
    // or "serial2" for the added one.
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "modelCombine(): error getting container %s1", lengthFailed ? "len" : "serial");
  }
  if (!packFeature(added->featureConfig, &second, &lengthFailed)) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "modelCombine(): error getting container %s2", lengthFailed ? "len" : "serial");
  }
  if (first != second) return adaptFail(adapt, ADAPT_ERROR_INPUT, "modelCombine(): feature types not the same");
  return 0;
}

bool svNegative(const SearchModel* search) { return search->svMode < 0; }
bool canVerify(const SearchModel* search) { return (search->searchFlags & SEARCH_CAN_VERIFY) != 0; }

// What a later model must satisfy before anything of the combination changes.
int checkLaterModel(AdaptObject* adapt, const AdaptModelTrig* combined, const AdaptModelTrig* added) {
  if (combined->searchCount == 0 || combined->search == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find searchfC in combined model");
  }
  if (added->searchCount == 0 || added->search == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find searchfC in new model");
  }
  // The sign of svMode is compared when both searches can verify or neither can. Modes -1 and 2
  // are then refused, but pass if just one of the two searches can verify.
  if (canVerify(combined->search) == canVerify(added->search) && svNegative(combined->search) != svNegative(added->search)) {
    return adaptFail(adapt, ADAPT_ERROR_INPUT, "modelCombine(): can't combine different SV methods");
  }
  if (int rc = compareFeatures(adapt, combined, added); rc != 0) return rc;
  // After a first merge each slot should own a net. One that still has counts alone would make
  // mergeSlot take the second net as the whole result and drop the earlier phrases.
  for (uint16_t k = 0; k < combined->acousticModelCount; ++k) {
    const AdaptAcousticModel& slot = combined->acousticModels[k];
    if (slot.cnn == nullptr && slot.dnn == nullptr) {
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find expected net object in combined model");
    }
  }
  if (combined->namesCount == 0 || combined->names == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find names object in combined model");
  }
  // The first model may bring continuous-adaptation data and startCombination copies it, but then
  // no further model can be added.
  if (combined->decideCount > 0 || added->decideCount > 0) {
    return adaptFail(adapt, ADAPT_ERROR_NET_COUNT, "combining continuous adaptation models not supported");
  }
  if (combined->acousticModelCount != added->acousticModelCount) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "number of acoustic models doesn't match");
  }
  // modelCombine indexes the parameters up to s[6] after the merge, where it can no longer fail
  // cleanly, so the length is tested here. A first model with a shorter list is accepted and
  // refused at the next addition.
  if (combined->searchParamCount < kSearchParamsNeeded || added->searchParamCount < kSearchParamsNeeded ||
      combined->searchParams == nullptr || added->searchParams == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "modelCombine(): search parameter list too short");
  }
  return 0;
}

// Run for the first model as well as later ones. startCombination relies on it, since it reads the
// acoustic slots without testing them.
int checkNewParts(AdaptObject* adapt, const AdaptModelTrig* added) {
  if (added->namesCount == 0 || added->names == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find names object in new model");
  }
  if (added->searchCount == 0 || added->search == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "can't find searchfC in new model");
  }
  if (added->acousticModelCount == 0 || added->acousticModels == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "number of acoustic models doesn't match");
  }
  return 0;
}

// The combination's first record: the added model's type, feature configuration, continuous-
// adaptation data, search parameters and name, and one slot per slot holding only its counts.
int startCombination(AdaptObject* adapt, const AdaptModelTrig* added, AdaptModelTrig* start) {
  // Search, names and nets stay NULL. adaptOutputModel takes that as having no first model and
  // fills them from the added one, so first and later models share one merge path.
  setText(&start->typeLength, &start->type, textOf(added->type));
  start->modelCount = 1;
  start->acousticModels =
      static_cast<AdaptAcousticModel*>(memAlloc(sizeof(AdaptAcousticModel) * added->acousticModelCount));
  for (uint16_t k = 0; k < added->acousticModelCount; ++k) {
    // mergeSlot needs the counts to choose between the two net kinds, and the NULL pointers tell
    // it to copy instead of join.
    start->acousticModels[k] = AdaptAcousticModel{added->acousticModels[k].cnnCount, nullptr,
                                                  added->acousticModels[k].dnnCount, nullptr};
  }
  start->acousticModelCount = added->acousticModelCount;
  if (added->featureConfigCount > 0 && added->featureConfig != nullptr) {
    start->featureConfig = cloneRecord(kFeatureDef, added->featureConfig);
    if (start->featureConfig == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "modelCombine(): error copying feature object");
    start->featureConfigCount = 1;
  }
  if (added->decideCount > 0 && added->decide != nullptr) {
    start->decide = cloneRecord(kDecideDef, added->decide);
    if (start->decide == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "modelCombine(): error copying contAdapt object");
    start->decideCount = 1;
  }
  if (added->searchParamCount > 0 && added->searchParams != nullptr) {
    start->searchParams = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * added->searchParamCount));
    std::memcpy(start->searchParams, added->searchParams, sizeof(uint32_t) * added->searchParamCount);
    start->searchParamCount = added->searchParamCount;
  }
  // Later additions append "+" and their own name to this text.
  setText(&start->taskNameLength, &start->taskName, modelName(added));
  return 0;
}

// Reads the stored word as signed, so that min and max order negative values properly: 0xFFFFFFFF
// counts as -1 and is less than 5.
int32_t param(const AdaptModelTrig* model, int k) { return static_cast<int32_t>(model->searchParams[k]); }

}  // namespace

extern "C" {

// Frees what the model holds and zeroes it, but leaves the record itself to its owner.
// adaptTrig_modelGet frees the record separately, while modelCombine uses one on the stack.
int adaptModelFree(AdaptObject* adapt, AdaptModelTrig* model) {
  (void)adapt;
  if (model == nullptr) return 0;
  if (const Cntr_Def* def = definition(kModelDef)) Cntr_Free(nullptr, def, model);
  std::memset(static_cast<void*>(model), 0, sizeof(AdaptModelTrig));
  return 0;
}

// User index -1 asks for the task's own model and 0 or more for that user's. The caller owns the
// returned record: its contents go through adaptModelFree and the record itself through memFree.
int adaptTrig_modelGet(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, AdaptModelTrig** out) {
  if (out != nullptr) *out = nullptr;
  if (adapt == nullptr || out == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called adaptTrig_modelGet() with NULL pointer(s)");
  }
  const AdaptTask* task = taskIndex >= 0 && taskIndex < adapt->taskCount && adapt->tasks != nullptr
                              ? adapt->tasks[taskIndex].task
                              : nullptr;
  if (task == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "trigger task is NULL");
  if (task->recogCount != 1) return adaptFail(adapt, ADAPT_ERROR_COUNT, "number of recog is not 1");
  if (task->recogs == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "recog pointer is NULL");
  if (userIndex < -1) return adaptFail(adapt, ADAPT_ERROR_TASK_USER, "modelGet(): unknown task and user combination");

  auto* model = static_cast<AdaptModelTrig*>(memAlloc(sizeof(AdaptModelTrig)));
  // Zeroing comes first because setText frees the old field and because the error path frees a
  // model that may be filled in part.
  std::memset(static_cast<void*>(model), 0, sizeof(AdaptModelTrig));
  setText(&model->typeLength, &model->type, kModelType);
  model->modelCount = 1;
  const int rc = userIndex == -1 ? taskModel(adapt, task, task->recogs[0], model)
                                 : userModel(adapt, task, task->recogs[0], userIndex, model);
  if (rc != 0) {
    // The contents must be released before the record, as the record holds their pointers.
    adaptModelFree(adapt, model);
    memFree(model);
    return rc;
  }
  *out = model;
  return 0;
}

// Joins a second model to a first one. The second's names are pruned against its search, then
// nets, net lists, names and searches are merged in that order. Results are built aside, and the
// first model's slots and lists are replaced in the final block, so an earlier error leaves them
// as they were. The caller's old search and names are not freed here.
int adaptOutputModel(AdaptObject* adapt, const SearchModel* firstSearch, const Names* firstNames,
                     const Names* secondNames, const SearchModel* secondSearch, AdaptAcousticModel* firstSlots,
                     uint16_t firstSlotCount, DnnCC** firstNnsv, uint16_t* firstNnsvCount, DnnCC** firstDiscr,
                     uint16_t* firstDiscrCount, uint32_t modelCount, const AdaptAcousticModel* secondSlots,
                     uint16_t secondSlotCount, const DnnCC* secondNnsv, const DnnCC* secondDiscr,
                     const char* firstPrefix, const char* secondPrefix, SearchModel** outSearch, Names** outNames,
                     int rebind) {
  if (outSearch == nullptr) return adaptError(adapt, "output search ROM is NULL"), 0;
  if (outNames == nullptr) return adaptError(adapt, "output search names is NULL"), 0;
  *outSearch = nullptr;
  *outNames = nullptr;
  if (secondNames == nullptr && secondSearch == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "second search is NULL");
  if (secondSearch == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "second search ROM object is NULL");
  if (secondNames == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "second search names object is NULL");
  if (firstSlotCount == 0 || firstSlotCount != secondSlotCount || firstSlots == nullptr || secondSlots == nullptr ||
      firstNnsv == nullptr || firstNnsvCount == nullptr || firstDiscr == nullptr || firstDiscrCount == nullptr ||
      modelCount == 0) {
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "number of acoustic models is 0 or incompatible");
  }

  MergeParts parts;
  // The work is done on clones because later steps modify the search, for example upgradeMinDur,
  // and the caller's second model must stay unchanged.
  parts.clonedNames = namesClone(secondNames);
  if (parts.clonedNames == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating cloned names object");
  parts.clonedSearch = searchClone(secondSearch);
  if (parts.clonedSearch == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating cloned search");
  const Names* namesList[] = {parts.clonedNames};
  const SearchModel* searchList[] = {parts.clonedSearch};
  // The pruned names drive the rest: net outputs are remapped to them and they are what joins the
  // first model's names.
  parts.prunedList = namesPrune(namesList, 1, searchList, 1);
  if (parts.prunedList == nullptr || parts.prunedList[0] == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating pruned search");
  }
  parts.pruned = parts.prunedList[0];
  // A nonzero rebind moves the cloned search from its full names to the pruned ones. It must come
  // before the phonemes are appended and the searches joined.
  if (rebind != 0 && searchSetNames(parts.clonedSearch, parts.clonedNames, parts.pruned) != 0) {
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error creating pruned search");
  }
  // Skipped for the first model of a combination, which has no other search to be matched with.
  if (firstSearch != nullptr) {
    CompileError error{};
    if (namesAppendPhonemes(firstSearch, parts.clonedSearch, parts.pruned, kPhoneSuffix, &error) != 0) {
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Internal error in combining searches");
    }
  }

  // The nets are merged into copies first, so that a failing slot leaves the first model whole.
  std::vector<AdaptAcousticModel> slots(firstSlotCount);
  auto freeSlots = [&slots] {
    for (AdaptAcousticModel& slot : slots) freeSlot(&slot);
  };
  for (uint16_t k = 0; k < firstSlotCount; ++k) {
    bool failed = false;
    const AdaptAcousticModel& source = firstSlots[k];
    if (!copySlotNets(source, &slots[k], &failed)) {
      slots[k] = AdaptAcousticModel{0, nullptr, 0, nullptr};
    }
    // A slot of the first model of a combination holds only its counts.
    slots[k].cnnCount = source.cnnCount;
    slots[k].dnnCount = source.dnnCount;
    // Tested after the counts are restored; the failed slot holds a NULL net, and the slots copied
    // before it are released too.
    if (failed) {
      freeSlots();
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning cdnnC object");
    }
    // Pairs slots by index, which is why the slot counts were required to be equal at the top.
    if (int rc = mergeSlot(adapt, &slots[k], secondSlots[k], parts.clonedNames, parts.pruned); rc != 0) {
      freeSlots();
      return rc;
    }
  }

  DnnCC* nnsv = nullptr;
  uint16_t nnsvCount = 0;
  DnnCC* discr = nullptr;
  uint16_t discrCount = 0;
  auto freeLists = [&] {
    freeNetList(&nnsv, &nnsvCount);
    freeNetList(&discr, &discrCount);
  };
  auto copyList = [](const DnnCC* list, uint16_t count, DnnCC** out, uint16_t* outCount) {
    for (uint16_t k = 0; list != nullptr && k < count; ++k) {
      // An entry with layerCount 0 is the placeholder of a model without a net. It is inserted
      // again as an empty net, so the indices stay in step with the models.
      if (!insertNet(out, outCount, k, list[k].layerCount > 0 ? &list[k] : nullptr)) return false;
    }
    return true;
  };
  // From here on failures are collected in rc instead of returned, so one block below can release
  // slots, lists, names and search together.
  int rc = 0;
  if (!copyList(*firstNnsv, *firstNnsvCount, &nnsv, &nnsvCount) ||
      !copyList(*firstDiscr, *firstDiscrCount, &discr, &discrCount)) {
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error cloning NNSV cdnnC object");
  }
  if (rc == 0) rc = mergeNetList(adapt, &nnsv, &nnsvCount, modelCount, secondNnsv, "Error cloning NNSV cdnnC object");
  if (rc == 0) rc = mergeNetList(adapt, &discr, &discrCount, modelCount, secondDiscr, "Error cloning discrNetC object");

  Names* names = nullptr;
  if (rc == 0) {
    // The first model of a combination simply gets a copy of the pruned names, because parts frees
    // its own at the end.
    names = firstNames != nullptr ? namesCombine(firstNames, parts.pruned) : namesClone(parts.pruned);
    if (names == nullptr) rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error combining names objects");
  }
  SearchModel* merged = nullptr;
  if (rc == 0) {
    upgradeMinDur(adapt, parts.clonedSearch, 2);
    if (firstSearch != nullptr) {
      // The first search is cloned because the upgrade writes to it, and the original must stay
      // intact in case the join fails.
      parts.firstCopy = searchClone(firstSearch);
      if (parts.firstCopy == nullptr) rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error: concatSearch() failed");
      else upgradeMinDur(adapt, parts.firstCopy, 1);
    }
  }
  if (rc == 0) {
    CompileError error{};
    // For the first model firstCopy is still NULL, so concatSearch receives the second search
    // alone.
    merged = concatSearch(parts.firstCopy, parts.clonedSearch, firstPrefix, secondPrefix, &error);
    if (merged == nullptr) {
      std::printf("Error: %d = %s\n", error.code, error.text);
      rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "internal error: concatSearch() failed");
    } else if (merged->namesCRCs != nullptr && merged->namesCount > 0) {
      // Stores the checksum of the final names in the merged search, so the pair handed out
      // together agrees.
      merged->namesCRCs[0] = namesCRC(names);
    }
  }
  if (rc != 0) {
    namesFree(names);
    searchFree(merged);
    freeLists();
    freeSlots();
    return rc;
  }

  // Success: the first model's nets and lists are replaced.
  for (uint16_t k = 0; k < firstSlotCount; ++k) {
    // The slot contents pass to the first model. The local vector holds plain pointers and
    // releases no nets when it goes away, so freeSlots must not run after this.
    freeSlot(&firstSlots[k]);
    firstSlots[k] = slots[k];
  }
  // The old lists are freed here because the new ones hold deep copies of their nets.
  freeNetList(firstNnsv, firstNnsvCount);
  freeNetList(firstDiscr, firstDiscrCount);
  *firstNnsv = nnsv, *firstNnsvCount = nnsvCount;
  *firstDiscr = discr, *firstDiscrCount = discrCount;
  *outSearch = merged;
  *outNames = names;
  return 0;
}

// Adds one model to a combination and leaves the added model unchanged. A record with modelCount 0
// starts a new combination and must own nothing, since it is overwritten whole on success.
int modelCombine(AdaptObject* adapt, AdaptModelTrig* combined, const AdaptModelTrig* added, int rebind) {
  if (adapt == nullptr || added == nullptr || combined == nullptr) {
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called modelCombine() with NULL pointer(s)");
  }
  const bool first = combined->modelCount == 0;
  // The merge works on a new record (the start of a combination) or on the combined one in
  // place; either way nothing of `combined` changes unless every step succeeds.
  AdaptModelTrig start{};
  AdaptModelTrig* target = combined;
  std::string name;
  if (first) {
    if (int rc = checkNewParts(adapt, added); rc != 0) return rc;
    if (int rc = startCombination(adapt, added, &start); rc != 0) {
      adaptModelFree(adapt, &start);
      return rc;
    }
    target = &start;
  } else {
    if (int rc = checkLaterModel(adapt, combined, added); rc != 0) return rc;
    if (int rc = checkNewParts(adapt, added); rc != 0) return rc;
    // Built before the merge as a string of its own, because setText later frees the old task
    // name. "lamp" plus "door:u1" gives "lamp+door:u1".
    name = textOf(combined->taskName) + "+" + modelName(added);
    if (traces(adapt)) std::printf("combined model name: '%s'\n", name.c_str());
  }
  // The number of models including the added one: 1 for the first, as startCombination already set
  // it, and 2 for the next. The net lists derive the new model's position from it.
  const uint32_t count = target->modelCount + (first ? 0 : 1);
  SearchModel* search = nullptr;
  Names* names = nullptr;
  const int rc = adaptOutputModel(
      adapt, target->search, target->names, added->names, added->search, target->acousticModels,
      target->acousticModelCount, &target->nnsv, &target->nnsvCount, &target->discr, &target->discrCount, count,
      added->acousticModels, added->acousticModelCount, added->nnsvCount > 0 ? added->nnsv : nullptr,
      added->discrCount > 0 ? added->discr : nullptr, nullptr, nullptr, &search, &names, rebind);
  if (rc != 0) {
    // On failure the temporary start record is released. An existing combination needs no
    // clean-up, because the merge replaced nothing.
    if (first) adaptModelFree(adapt, &start);
    return rc;
  }
  // The old search and names were inputs of the merge, so they can be freed only now. For a first
  // model both are still NULL.
  searchFree(target->search);
  namesFree(target->names);
  target->search = search, target->searchCount = 1;
  target->names = names, target->namesCount = 1;
  target->namesCrc = namesCRC(names);
  // Copying the record hands its pointers to combined, so start must not be freed here. The name
  // and search parameters already come from the added model, and nothing remains to be merged.
  if (first) {
    *combined = start;
    return 0;
  }
  combined->modelCount = count;
  setText(&combined->taskNameLength, &combined->taskName, name);
  // The combination takes the lower s[0] and s[1] and the higher s[6] of the two models, compared
  // as signed numbers. With s[0] of 10 and 7 it keeps 7, and with s[6] of 10 and 7 it keeps 10.
  // The other parameters stay as the combined model had them.
  uint32_t* s = combined->searchParams;
  s[0] = static_cast<uint32_t>(std::min(param(combined, 0), param(added, 0)));
  s[1] = static_cast<uint32_t>(std::min(param(combined, 1), param(added, 1)));
  s[6] = static_cast<uint32_t>(std::max(param(combined, 6), param(added, 6)));
  return 0;
}

}  // extern "C"
