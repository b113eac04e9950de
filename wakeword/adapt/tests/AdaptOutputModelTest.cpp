// Output models of trigger tasks and their combination: the refusals of getting and combining
// models, and two tasks spotting different phrases (libespeak-ng speaks them and times their
// phonemes) merged into one model that spots both while each single model spots only its own.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/testing/search_testing.h"
#ifdef QW_ADAPT_TEST_ESPEAK
#include "wakeword/adapt/tests/EnrollFixture.h"
#endif

namespace {

using wwe::adapt::testing::TaskDataParts;

// Two steps, because adaptModelFree empties the record but leaves its block, which memFree then
// returns. Stack records such as `combined` get the first step alone. A model that a test has
// already emptied still passes through here, so the first step has to cope with running twice.
struct FreeModel {
  void operator()(AdaptModelTrig* model) const {
    adaptModelFree(nullptr, model);
    memFree(model);
  }
};
using OwnedModel = std::unique_ptr<AdaptModelTrig, FreeModel>;

// A one-layer log-softmax net from `inputs` features (and the bias) to the real states of
// `names`: state "<phone>-C" reads feature featureOf(phone) with weight 1, others read nothing.
template <typename FeatureOf>
DnnCC* selectionNet(const Names* names, uint32_t inputs, FeatureOf featureOf) {
  const uint32_t outputs = names->realStateCount;
  // Input width counts the bias as one more column: 39 features give 40 inputs, and the weight
  // matrix below has a row of 40 for each output.
  const uint32_t sizes[] = {inputs + 1, outputs}, kinds[] = {3, 4}, bias[] = {1, 0};
  DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 1);
  for (uint32_t r = 0; r < outputs; ++r) {
    std::string state = namesStateName(names, static_cast<uint16_t>(r));
    // Strips the centre suffix so that "h-C" looks up phone "h". Other states keep their full
    // name, which featureOf is expected not to know, so they get -1. The length test leaves a
    // state named just "-C" alone.
    if (state.size() > 2 && state.compare(state.size() - 2, 2, "-C") == 0) state.resize(state.size() - 2);
    const int feature = featureOf(state);
    // Row-major: with 39 inputs, output 2 reading feature 5 sets weights[2 * 40 + 5]. The bias
    // column, c == inputs, stays 0 for features below `inputs`. The signed comparison lets -1
    // match no column, which leaves the row zero and that state's activation at 0.
    for (uint32_t c = 0; c <= inputs; ++c) f->weights[r * (inputs + 1) + c] = static_cast<int>(c) == feature ? 1.0f : 0.0f;
  }
  // The float net is just a building stage. The caller owns the converted net and releases it with
  // dnnFreeC; the fixture does so through `nets`.
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

// Reads the output count through a temporary runtime handle instead of trusting the stored record.
// A net that cannot be initialised counts as 0 outputs, which fails the comparison with a names
// table that has states.
uint32_t outputsOf(const DnnCC* net) {
  DnnNet* handle = dnnInitC(net);
  const uint32_t outputs = handle != nullptr ? dnnNumOutputs(handle) : 0;
  dnnFree(handle);
  return outputs;
}

// Fixture around one adapt object. Tests create tasks from TaskDataParts, add users in the state
// adaptation would leave them, fetch models with get() and merge them with modelCombine. Nets put
// into `nets` belong to the fixture, whereas models fetched belong to the test.
class OutputModels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override {
    // The adapt object goes before the nets, so no task is still alive when a net it was created
    // from is released.
    Adapt_destroy(adapt);
    for (DnnCC* net : nets) dnnFreeC(net);
  }

  // Creates a task from the parts, with seven search values and a net over the real states.
  int32_t createTask(const char* name, TaskDataParts& parts) {
    // data.searchParams points into this vector, so `parts` has to stay alive and the vector
    // unchanged while the task is created. Entries 0 and 1 are the short and long penalties and
    // entry 6 the threshold, which the combination test relies on.
    parts.searchParams = {-64, -32, 6400, 40, 60, -20, 4096};
    parts.data.searchParamCount = 7, parts.data.searchParams = parts.searchParams.data();
    // Replaces just the default net. A test that has put in its own net, as the speech test does,
    // keeps it. Returning -1 for every state gives an all-zero net: right in shape, with no
    // preference among outputs.
    if (parts.model.dnn == parts.net) {
      nets.push_back(selectionNet(parts.names, 39, [](const std::string&) { return -1; }));
      parts.model.dnn = nets.back();
    }
    // EXPECT rather than ASSERT here and in the other helpers that return a value, since a fatal
    // assertion needs a function returning void.
    EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, name, &parts.pair), 0) << error();
    int32_t index = -1;
    // The creation call hands back no index, so the task is looked up by name; -1 remains if that
    // fails.
    EXPECT_EQ(adaptTaskFind(adapt, name, &index, nullptr), 0);
    return index;
  }
  AdaptTask* task(int32_t index) { return adapt->tasks[index].task; }

  // A user as adaptation leaves it: copies of the task's net, names and search in its slot.
  int32_t addUser(int32_t taskIndex, const char* name, bool adapted = true) {
    // Fills the slot by hand instead of running an adaptation. With `adapted` false it stops after
    // the add, leaving a user that is enrolled but has no nets, names or search, which modelGet
    // must refuse.
    AdaptTask* t = task(taskIndex);
    int32_t index = -1;
    EXPECT_EQ(triggerUserAdd(adapt, t, &t->userLists[0], name, 1, 0, &index), 0) << error();
    if (!adapted) return index;
    // Taken after the add, when the slot exists and its index is known. Tests likewise fetch a
    // fresh reference after adding another user.
    AdaptTriggerUser& user = t->userLists[0].slots[index];
    const AdaptRecog& recog = t->recogs[0];
    const Cntr_Def* def = nullptr;
    EXPECT_EQ(Cntr_DefFind(nullptr, "adapt/adaptAcousticModel1", &def), 0);
    // The definition found by name tells the container code how to copy the record along with the
    // net it points to, so the user and the task do not share memory. The count beside each
    // pointer has to be set by hand.
    user.acousticModels = static_cast<AdaptAcousticModel*>(Cntr_Clone(nullptr, def, recog.acousticModels));
    user.acousticModelCount = 1;
    user.names = namesClone(recog.names);
    user.namesCount = 1;
    // A UDT task has no search model; its user would then keep a search count of 0.
    if (recog.searchModel != nullptr) {
      user.search = searchClone(recog.searchModel);
      user.searchCount = 1;
    }
    return index;
  }

  // Ownership passes to the caller. On failure the expectation is recorded and the result may be
  // null, so tests check it before dereferencing.
  OwnedModel get(int32_t taskIndex, int32_t userIndex) {
    AdaptModelTrig* model = nullptr;
    EXPECT_EQ(adaptTrig_modelGet(adapt, taskIndex, userIndex, &model), 0) << error();
    return OwnedModel(model);
  }

  // Guards against a null message, from which a std::string must not be constructed.
  std::string error() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptObject* adapt = nullptr;
  // Nets built for the tasks in creation order, so back() is the latest task's net and front() the
  // first one's.
  std::vector<DnnCC*> nets;
};

TEST_F(OutputModels, GettingRefusesWhatItCannotBuild) {
  TaskDataParts parts;
  const int32_t t = createTask("A", parts);
  // Takes slot 0 of task A. It is the list's sole user while the cases run, so user 1 is the first
  // index out of range, and -1 asks for the task's own model.
  addUser(t, "enrolled", false);
  struct Case {
    const char* name;
    int32_t task, user;
    int code;
    const char* text;
  } cases[] = {
      {"no task", 5, -1, ADAPT_ERROR_ARGUMENT, "trigger task is NULL"},
      {"negative task", -1, -1, ADAPT_ERROR_ARGUMENT, "trigger task is NULL"},
      {"user index below -1", t, -2, ADAPT_ERROR_TASK_USER, "modelGet(): unknown task and user combination"},
      {"user index past the list", t, 1, ADAPT_ERROR_ENROLLMENT_ID, "specified user index is out of range"},
      {"enrolled, not adapted", t, 0, ADAPT_ERROR_NOT_ADAPTED, "specified user has not yet been adapted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a non-null pointer that is never dereferenced, so finding null afterwards proves
    // that the refused call cleared its output.
    AdaptModelTrig* model = reinterpret_cast<AdaptModelTrig*>(&parts);
    EXPECT_EQ(adaptTrig_modelGet(adapt, c.task, c.user, &model), c.code);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(error(), c.text);
  }
  EXPECT_EQ(adaptTrig_modelGet(adapt, t, -1, nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(error(), "called adaptTrig_modelGet() with NULL pointer(s)");

  // The task's own model: its net, names, search, feature configuration, values and name.
  OwnedModel own = get(t, -1);
  ASSERT_TRUE(own);
  EXPECT_STREQ(own->type, "trigger");
  EXPECT_EQ(own->modelCount, 1u);
  ASSERT_EQ(own->acousticModelCount, 1);
  EXPECT_EQ(own->acousticModels[0].dnnCount, 1);
  // Just one task exists here, so nets.back() is the net createTask built for it.
  EXPECT_EQ(own->acousticModels[0].dnn->weightCount, nets.back()->weightCount);
  EXPECT_EQ(own->namesCount, 1);
  EXPECT_EQ(namesCRC(own->names), namesCRC(parts.names));
  EXPECT_EQ(own->searchCount, 1);
  EXPECT_EQ(own->featureConfigCount, 1);
  EXPECT_EQ(own->searchParamCount, 7);
  // Search values are held unsigned, so negative penalties need the cast back before comparing.
  EXPECT_EQ(static_cast<int32_t>(own->searchParams[0]), -64);
  EXPECT_STREQ(own->taskName, "A");
  EXPECT_EQ(own->userNameLength, 0);
  // Frees the contents early to see counts and pointers reset. That reset matters because the
  // owner's deleter frees the same record again when the test ends.
  adaptModelFree(adapt, own.get());
  EXPECT_EQ(own->acousticModelCount, 0);
  EXPECT_EQ(own->names, nullptr);
  EXPECT_EQ(adaptModelFree(adapt, nullptr), 0);

  // A user model whose second slot lacks nets takes the first slot's.
  const int32_t u = addUser(t, "two-slots");
  AdaptTriggerUser& user = task(t)->userLists[0].slots[u];
  auto* slots = static_cast<AdaptAcousticModel*>(memAlloc(2 * sizeof(AdaptAcousticModel)));
  // A shallow copy: the net's ownership moves to the new array. That is why the old array is
  // released with a plain memFree, which leaves the net alone.
  slots[0] = user.acousticModels[0];
  // Value-initialised, so the second slot has zero counts and null nets, the state the fallback is
  // meant for.
  slots[1] = AdaptAcousticModel{};
  memFree(user.acousticModels);
  user.acousticModels = slots, user.acousticModelCount = 2;
  OwnedModel two = get(t, u);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->acousticModelCount, 2);
  ASSERT_NE(two->acousticModels[1].dnn, nullptr);
  // The fallback must be a copy. If both slots shared one net, freeing the model would release it
  // twice.
  EXPECT_NE(two->acousticModels[1].dnn, two->acousticModels[0].dnn);
  EXPECT_STREQ(two->userName, "two-slots");

  // A discriminative float net comes out as an int8 net; a record of two nets is refused.
  const int32_t d = addUser(t, "discr");
  AdaptTriggerUser& withDiscr = task(t)->userLists[0].slots[d];
  // The slot gets its own copy of the float net, so `parts` keeps the original for the layer count
  // comparison below.
  withDiscr.discr = static_cast<AdaptDiscrObC*>(memAlloc(sizeof(AdaptDiscrObC)));
  *withDiscr.discr = AdaptDiscrObC{0, 1, dnnCopyF(parts.floatNet)};
  withDiscr.discrCount = 1;
  OwnedModel discr = get(t, d);
  ASSERT_TRUE(discr);
  ASSERT_EQ(discr->discrCount, 1);
  EXPECT_EQ(discr->discr->layerCount, parts.floatNet->layerCount);
  // Only the count is changed; there is still a single net behind it. It is put back to 1
  // afterwards so that teardown does not look for a second one.
  withDiscr.discr->netCount = 2;
  AdaptModelTrig* refused = nullptr;
  EXPECT_EQ(adaptTrig_modelGet(adapt, t, d, &refused), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(error(), "Error: expecting discrNet count to be 1");
  withDiscr.discr->netCount = 1;
}

// Each case starts a combination with A's model, damages a fetched copy of B's user model (or
// takes the UDT model), and expects a refusal with its exact message. The combination itself must
// stay untouched.
TEST_F(OutputModels, CombiningRefusesModelsThatDoNotFit) {
  TaskDataParts partsA, partsB, partsUdt(TaskDataParts::Kind::kUdt);
  const int32_t a = createTask("A", partsA);
  const int32_t b = createTask("B", partsB);
  const int32_t udt = createTask("C", partsUdt);
  const int32_t user = addUser(b, "U");

  struct Case {
    const char* name;
    // A plain function pointer, which captureless lambdas convert to. It edits the fetched copy
    // and not the task, so the next case starts from an undamaged model. Null means the model is
    // refused as it stands.
    void (*spoil)(AdaptModelTrig* added);
    bool udtModel;
    int code;
    const char* text;
  } cases[] = {
      {"a UDT model has no search", nullptr, true, ADAPT_ERROR_INTERNAL, "can't find searchfC in new model"},
      {"feature configurations one byte apart",
       [](AdaptModelTrig* m) { m->featureConfig->sampleRate ^= 1; }, false, ADAPT_ERROR_INPUT,
       "modelCombine(): feature types not the same"},
      {"no feature configuration",
       [](AdaptModelTrig* m) {
         const Cntr_Def* def = nullptr;
         Cntr_DefFind(nullptr, "adapt/adaptFeatureObC5", &def);
         // Releases what the configuration holds, then its block. The pointer and count are
         // cleared after that, or the model's deleter would free the same memory again.
         Cntr_Free(nullptr, def, m->featureConfig);
         memFree(m->featureConfig);
         m->featureConfig = nullptr, m->featureConfigCount = 0;
       },
       false, ADAPT_ERROR_INTERNAL, "modelCombine(): NULL feature type"},
      {"different speaker-verification methods", [](AdaptModelTrig* m) { m->search->svMode = static_cast<int16_t>(m->search->svMode < 0 ? 0 : -1); }, false,
       ADAPT_ERROR_INPUT, "modelCombine(): can't combine different SV methods"},
      {"search values short of s6", [](AdaptModelTrig* m) { m->searchParamCount = 6; }, false, ADAPT_ERROR_INTERNAL,
       "modelCombine(): search parameter list too short"},
      {"continuous-adaptation data",
       [](AdaptModelTrig* m) {
         // An empty record is enough, as its presence alone has to bring the refusal. It comes
         // from memAlloc because the model's deleter will release it.
         m->decide = static_cast<AdaptContAdaptDecide*>(memAlloc(sizeof(AdaptContAdaptDecide)));
         *m->decide = AdaptContAdaptDecide{};
         m->decideCount = 1;
       },
       false, ADAPT_ERROR_NET_COUNT, "combining continuous adaptation models not supported"},
      {"a net over other features",
       [](AdaptModelTrig* m) {
         dnnFreeC(m->acousticModels[0].dnn);
         // 21 inputs against the 40 of createTask's net (39 features and the bias). The output
         // count still matches the names, so the clash lies in the net and not in the names table.
         const uint32_t sizes[] = {21, m->names->realStateCount}, kinds[] = {3, 4}, bias[] = {1, 0};
         DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 5);
         m->acousticModels[0].dnn = dnnFToC(f);
         dnnFreeF(f);
       },
       false, ADAPT_ERROR_INTERNAL, "error : incompatible networks"},
      {"a slot without its net",
       [](AdaptModelTrig* m) {
         dnnFreeC(m->acousticModels[0].dnn);
         // Blanks the slot after freeing its net, so that the deleter does not meet the freed
         // pointer.
         m->acousticModels[0] = AdaptAcousticModel{};
       },
       false, ADAPT_ERROR_INTERNAL, "Invalid combination of shallow and deep nets"},
      {"another slot count",
       [](AdaptModelTrig* m) {
         m->acousticModels = static_cast<AdaptAcousticModel*>(
             memRealloc(m->acousticModels, 2 * sizeof(AdaptAcousticModel)));
         // The added slot gets its own copy of the net, since both slots are freed with the model.
         // Both are complete, so the number of slots is what differs from the combination's one.
         m->acousticModels[1] = AdaptAcousticModel{0, nullptr, 1, dnnCopyC(m->acousticModels[0].dnn)};
         m->acousticModelCount = 2;
       },
       false, ADAPT_ERROR_INTERNAL, "number of acoustic models doesn't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must start zeroed: modelCombine treats a record with no models yet as the start of a
    // combination.
    AdaptModelTrig combined{};
    OwnedModel first = get(a, -1);
    ASSERT_EQ(modelCombine(adapt, &combined, first.get(), 1), 0) << error();
    // Addresses kept for comparison after the refusal. Equal pointers show that the old search and
    // net were neither replaced nor rebuilt on the way to the error.
    SearchModel* search = combined.search;
    DnnCC* net = combined.acousticModels[0].dnn;
    OwnedModel added = c.udtModel ? get(udt, -1) : get(b, user);
    ASSERT_TRUE(added);
    if (c.spoil != nullptr) c.spoil(added.get());
    EXPECT_EQ(modelCombine(adapt, &combined, added.get(), 1), c.code);
    EXPECT_EQ(error(), c.text);
    // A refused model leaves the combination as it was.
    EXPECT_EQ(combined.modelCount, 1u);
    EXPECT_STREQ(combined.taskName, "A");
    EXPECT_EQ(combined.search, search);
    EXPECT_EQ(combined.acousticModels[0].dnn, net);
    // `combined` lives on the stack, so only its contents are freed.
    adaptModelFree(adapt, &combined);
  }

  // A UDT model cannot start a combination either; a combination without a search takes none.
  AdaptModelTrig combined{};
  OwnedModel udtModel = get(udt, -1);
  // Confirms that the refusal below rests on a search that really is absent from the UDT model.
  EXPECT_EQ(udtModel->searchCount, 0);
  EXPECT_EQ(modelCombine(adapt, &combined, udtModel.get(), 1), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(error(), "can't find searchfC in new model");
  EXPECT_EQ(combined.modelCount, 0u);
  EXPECT_EQ(modelCombine(adapt, &combined, nullptr, 1), ADAPT_ERROR_ARGUMENT);
}

TEST_F(OutputModels, CombinedValuesNamesAndSpeakerNets) {
  TaskDataParts partsA, partsB;
  const int32_t a = createTask("A", partsA);
  const int32_t b = createTask("B", partsB);
  const int32_t user = addUser(b, "U");
  // The user has a speaker net; the task model has none, so its entry is an empty net.
  AdaptTriggerUser& slot = task(b)->userLists[0].slots[user];
  // Any valid net serves as speaker net here; a copy is taken because the slot and `nets` each
  // release their own.
  slot.nnsv = dnnCopyC(nets.front());
  slot.nnsvCount = 1;

  AdaptModelTrig combined{};
  OwnedModel first = get(a, -1);
  OwnedModel second = get(b, user);
  second->searchParams[0] = static_cast<uint32_t>(-100);  // a smaller short penalty
  second->searchParams[1] = static_cast<uint32_t>(-10);   // a larger long penalty
  second->searchParams[6] = 9000;                          // a higher threshold
  ASSERT_EQ(modelCombine(adapt, &combined, first.get(), 1), 0) << error();
  // No model so far has a speaker net, so the list stays empty. The second model brings one, and
  // the list then grows to two entries, with an empty net standing in for A.
  EXPECT_EQ(combined.nnsvCount, 0);
  ASSERT_EQ(modelCombine(adapt, &combined, second.get(), 1), 0) << error();
  // Task names are joined with "+" in the order of combining, and a user follows its task after a
  // colon.
  EXPECT_STREQ(combined.taskName, "A+B:U");
  EXPECT_EQ(combined.modelCount, 2u);
  // Both penalties take the smaller value, -100 from {-64, -100} and -32 from {-32, -10}, while
  // the threshold takes the larger, 9000 from {4096, 9000}.
  EXPECT_EQ(static_cast<int32_t>(combined.searchParams[0]), -100);
  EXPECT_EQ(static_cast<int32_t>(combined.searchParams[1]), -32);
  EXPECT_EQ(static_cast<int32_t>(combined.searchParams[6]), 9000);
  ASSERT_EQ(combined.nnsvCount, 2);
  EXPECT_EQ(combined.nnsv[0].layerCount, 0);
  EXPECT_EQ(combined.nnsv[1].layerCount, nets.front()->layerCount);
  EXPECT_EQ(combined.discrCount, 0);
  // Merging changes the names table, so its checksum has to be computed anew. The search records
  // the same value, which ties it to the table its state numbers refer to.
  EXPECT_EQ(combined.namesCrc, namesCRC(combined.names));
  EXPECT_EQ(combined.search->namesCRCs[0], combined.namesCrc);
  // Both phrases' real outputs follow one another in the joined net and the names.
  ASSERT_EQ(combined.acousticModelCount, 1);
  EXPECT_EQ(outputsOf(combined.acousticModels[0].dnn), combined.names->realStateCount);

  // The combination is a stored record like any other: it packs and clones.
  const Cntr_Def* def = nullptr;
  ASSERT_EQ(Cntr_DefFind(nullptr, "adapt/adaptModelTrig1", &def), 0);
  // The clone has its own memory and its own owner, so freeing `combined` below does not affect
  // it.
  OwnedModel copy(static_cast<AdaptModelTrig*>(Cntr_Clone(nullptr, def, &combined)));
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy->taskName, "A+B:U");
  adaptModelFree(adapt, &combined);
}

TEST_F(OutputModels, PublicCallsCombineTasksAndUsersByName) {
  TaskDataParts partsA, partsB;
  createTask("A", partsA);
  const int32_t b = createTask("B", partsB);
  addUser(b, "U");
  addUser(b, "internal");
  // Slot 1 is "internal", the second user added. The flag must keep it out when B's users are
  // collected, otherwise it would appear in the combined name.
  task(b)->userLists[0].slots[1].internal = 1;

  // Nothing to combine: the empty result, which frees like any other.
  AdaptModel* model = nullptr;
  ASSERT_EQ(Adapt_modelCombine(adapt, nullptr, nullptr, 0, &model), 0);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->type, 0);
  EXPECT_EQ(model->model, nullptr);
  EXPECT_EQ(Adapt_modelDestroy(model), 0);
  EXPECT_EQ(Adapt_modelDestroy(nullptr), 0);

  // Task A has no users: its own model; task B's users in use that are not internal: U's.
  const char* tasks[] = {"A", "B"};
  const char* users[] = {nullptr, ""};
  ASSERT_EQ(Adapt_modelCombine(adapt, tasks, users, 2, &model), 0) << error();
  ASSERT_EQ(model->type, 1);
  EXPECT_STREQ(model->model->taskName, "A+B:U");
  EXPECT_EQ(model->model->modelCount, 2u);
  // The next call overwrites `model`, so each result is destroyed before the variable is used
  // again.
  EXPECT_EQ(Adapt_modelDestroy(model), 0);

  // The same two models the other way round: the combined name follows the order of the arguments,
  // not that of task creation.
  const char* named[] = {"B", "A"};
  const char* namedUsers[] = {"U", nullptr};
  ASSERT_EQ(Adapt_modelCombine(adapt, named, namedUsers, 2, &model), 0) << error();
  EXPECT_STREQ(model->model->taskName, "B:U+A");
  EXPECT_EQ(Adapt_modelDestroy(model), 0);

  struct Case {
    const char* name;
    const char* task;
    const char* user;
    int code;
    const char* text;
  } cases[] = {
      {"unknown task", "Z", nullptr, ADAPT_ERROR_NOT_FOUND, "task with name 'Z' not found"},
      {"unknown user", "B", "nobody", ADAPT_ERROR_NOT_FOUND, "user with name 'nobody' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model = reinterpret_cast<AdaptModel*>(&partsA);
    // The address of a single pointer serves as an array of length 1.
    EXPECT_EQ(Adapt_modelCombine(adapt, &c.task, &c.user, 1, &model), c.code);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(error(), c.text);
    // Set to a non-null value again, because the refused combine has just cleared it and modelGet
    // must be seen to clear it as well.
    model = reinterpret_cast<AdaptModel*>(&partsA);
    EXPECT_EQ(Adapt_modelGet(adapt, c.task, c.user, &model), c.code);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(error(), c.text);
  }
  EXPECT_EQ(Adapt_modelGet(adapt, nullptr, nullptr, &model), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(error(), "task name is NULL");
  EXPECT_EQ(Adapt_modelGet(adapt, "A", nullptr, nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(error(), "output model pointer is NULL");

  ASSERT_EQ(Adapt_modelGet(adapt, "B", "U", &model), 0) << error();
  EXPECT_STREQ(model->model->userName, "U");
  EXPECT_EQ(Adapt_modelDestroy(model), 0);
}

#ifdef QW_ADAPT_TEST_ESPEAK
using wwsearch::testing::Utterance;

// A phrase to spot: its text doubles as the label expected from the search, and `phones` lists the
// spoken phoneme names in order, repeats included.
struct Phrase {
  const char* text;
  Utterance speech;
  std::vector<std::string> phones;
};

// Oracle feature rows of an utterance: 0 for the spoken phone's feature (the pause outside the
// speech), -4 for the others, in Q12 with noise of +-1/16.
struct Frames {
  // One flat buffer, frame after frame, with `rows` pointing into it. Moving the struct keeps
  // those pointers valid; a copy's rows would still point into the source's buffer.
  std::vector<int16_t> values;
  std::vector<int16_t*> rows;
  int count = 0;
};

template <typename FeatureOf>
Frames oracleFrames(const Utterance& speech, int dim, FeatureOf featureOf, uint32_t seed) {
  constexpr int kLead = 30, kTrail = 30;
  Frames f;
  // 10 ms frames with 300 ms of pause on either side: speech ending at 800 ms gives 30 + 80 + 30 =
  // 140 frames.
  f.count = kLead + speech.endsMs.back() / 10 + kTrail;
  f.values.resize(static_cast<size_t>(f.count) * dim);
  std::mt19937 random(seed);
  for (int t = 0; t < f.count; ++t) {
    // A frame belongs to the phoneme covering its centre. Frame 30 is centred at 5 ms of the
    // speech, and frame 29 at -5 ms, so it stays a pause.
    const int middleMs = (t - kLead) * 10 + 5;
    int spoken = featureOf(".pau");
    for (size_t k = 0; k < speech.phonemes.size(); ++k)
      if (middleMs >= speech.phonemes[k].startMs && middleMs < speech.endsMs[k]) spoken = featureOf(speech.phonemes[k].name);
    int16_t* row = f.values.data() + static_cast<size_t>(t) * dim;
    // -16384 is -4 in Q12, and the noise spans -256 to 256. The lowest value is -16640, well
    // inside int16. The remainder is cast to int before 256 is taken off, as unsigned arithmetic
    // would wrap.
    for (int o = 0; o < dim; ++o)
      row[o] = static_cast<int16_t>((o == spoken ? 0 : -16384) + static_cast<int>(random() % 513) - 256);
  }
  for (int t = 0; t < f.count; ++t) f.rows.push_back(f.values.data() + static_cast<size_t>(t) * dim);
  return f;
}

// The word a model spots in the frames, or "" when it spots none: the best alignment of the
// recording (grammar mode) counts as a spot when its score per frame is above kSpotThreshold
// (in 1/32 of a log unit), the operating point of this check.
constexpr double kSpotThreshold = -32.0;  // one log unit a frame

std::string spottedWord(AdaptObject* adapt, const AdaptModelTrig& model, const Frames& frames, int dim) {
  const Names* list[] = {model.names};
  FastSearch* fs = initFastSearch(model.search, list, RESULT_PHONES | RESULT_STATES | RESULT_STATE_LEVEL, 0, 1.0f,
                                  100, 200, 0.5f, 0.5f, 300, 0);
  // The bracketed texts here and below match neither a phrase nor "", so a search that fails to
  // run fails the negative checks too instead of passing as "nothing spotted".
  if (fs == nullptr) return "<no search>";
  Seglist *words = nullptr, *phones = nullptr, *states = nullptr;
  int32_t begin = -1, end = -1, total = 0, dur = 0;
  const int rc = doPhrasespot(adapt, fs, model.names, 1, &model.acousticModels[0], model.names, frames.rows.data(),
                              nullptr, frames.count, dim, &begin, &end, -2000.0f, &words, &phones, &states, &total, &dur);
  std::string word = rc != 0 ? "<error " + std::to_string(rc) + ">" : "";
  // A score of -3000 over 100 frames is -30 a frame and counts as a spot; -4000 is -40 and does
  // not. Without a valid span the value falls far below the threshold and no division by zero
  // takes place.
  const double perFrame = end > begin ? static_cast<double>(total) / (end - begin) : -1e9;
  std::printf("%s: score %d over frames [%d, %d): %.1f a frame\n", model.taskName, total, begin, end, perFrame);
  if (rc == 0 && words != nullptr && words->count > 0 && perFrame > kSpotThreshold) {
    word = searchLabel(model.search, words->ids[0]);
  }
  seglistFree(words);
  seglistFree(phones);
  seglistFree(states);
  fastSearchFree(fs);
  return word;
}

// Speaks both phrases, builds a task for each over one shared feature layout, merges A's task
// model with B's user model, and runs all three models on both recordings.
TEST_F(OutputModels, CombinedModelSpotsBothPhrasesEachSingleOnlyItsOwn) {
  Phrase phrases[] = {{"hello computer", {}, {}}, {"open sesame", {}, {}}};
  for (Phrase& p : phrases) {
    // One voice at espeak-ng's own pitch and speed, initialised once for both phrases.
    if (!wwe_adapt_enroll::testing::speak(p.text, "en-us", 50, 175, &p.speech)) {
      GTEST_SKIP() << "libespeak-ng cannot synthesise here";
    }
    for (const auto& phoneme : p.speech.phonemes) p.phones.push_back(phoneme.name);
  }
  // One feature per phone of either phrase, and one for the pause.
  std::vector<std::string> features{".pau"};
  for (const Phrase& p : phrases)
    for (const std::string& phone : p.phones)
      if (std::find(features.begin(), features.end(), phone) == features.end()) features.push_back(phone);
  const int dim = static_cast<int>(features.size());
  // Returns -1 for a name outside the list, which selectionNet turns into a row of zeros. It holds
  // `features` by reference, so the list must not change from here on.
  auto featureOf = [&features](const std::string& phone) {
    const auto at = std::find(features.begin(), features.end(), phone);
    return at == features.end() ? -1 : static_cast<int>(at - features.begin());
  };

  // Two EFT tasks: each its own phone inventory, phrase search and net over the shared features.
  TaskDataParts parts[2];
  // These own the names and searches that `parts` refers to by raw pointer, so they are kept for
  // the whole test.
  std::vector<wwenroll::testing::OwnedNames> names;
  std::vector<wwenroll::testing::OwnedSearch> searches;
  int32_t tasks[2];
  const char* taskNames[] = {"A", "B"};
  for (int k = 0; k < 2; ++k) {
    names.emplace_back(wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(
        wwsearch::testing::distinctPhonemes(phrases[k].speech))));
    searches.push_back(wwenroll::testing::phraseChain(names.back().get(), phrases[k].phones, phrases[k].text));
    nets.push_back(selectionNet(names.back().get(), static_cast<uint32_t>(dim), featureOf));
    parts[k].data.names = names.back().get();
    parts[k].data.searches = searches.back().get();
    // Differs from parts.net, so createTask keeps this net instead of substituting its 39-input
    // one.
    parts[k].model.dnn = nets.back();
    tasks[k] = createTask(taskNames[k], parts[k]);
  }
  const int32_t user = addUser(tasks[1], "U");

  OwnedModel modelA = get(tasks[0], -1);
  OwnedModel modelB = get(tasks[1], user);
  ASSERT_TRUE(modelA && modelB);
  AdaptModelTrig combined{};
  ASSERT_EQ(modelCombine(adapt, &combined, modelA.get(), 1), 0) << error();
  ASSERT_EQ(modelCombine(adapt, &combined, modelB.get(), 1), 0) << error();
  EXPECT_STREQ(combined.taskName, "A+B:U");
  EXPECT_EQ(combined.modelCount, 2u);

  // Different seeds give the two recordings different noise, while fixed values keep the runs
  // repeatable.
  const Frames spoken[] = {oracleFrames(phrases[0].speech, dim, featureOf, 1),
                           oracleFrames(phrases[1].speech, dim, featureOf, 2)};
  EXPECT_EQ(spottedWord(adapt, combined, spoken[0], dim), "hello computer");
  EXPECT_EQ(spottedWord(adapt, combined, spoken[1], dim), "open sesame");
  EXPECT_EQ(spottedWord(adapt, *modelA, spoken[0], dim), "hello computer");
  // In frames whose phone model A lacks, the features its states do read lie near -4, so the
  // alignment scores too low to count as a spot.
  EXPECT_EQ(spottedWord(adapt, *modelA, spoken[1], dim), "");
  EXPECT_EQ(spottedWord(adapt, *modelB, spoken[1], dim), "open sesame");
  EXPECT_EQ(spottedWord(adapt, *modelB, spoken[0], dim), "");

  adaptModelFree(adapt, &combined);
}
#endif

}  // namespace
