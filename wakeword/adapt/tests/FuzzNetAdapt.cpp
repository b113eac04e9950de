// Net adaptation and background banks on hostile input: frame, value and label counts that
// disagree, labels and map entries beyond the net, noise lists and reverb records pointing at
// missing copies, and background records whose group, example and vector indexes lie. Each
// array is as long as its count says, as a stored record gives it; every call must come back
// with a result or a code, never a fault.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/FuzzBytes.h"
#include "wakeword/adapt/model/wwe_adapt_background.h"
#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

// The width the net is built for: its first layer has kDim + 1 entries with the bias flag set.
// Feature sets normally claim this width, but one byte value in eight makes them claim 4 instead.
constexpr uint32_t kDim = 3;
constexpr uint32_t kOutputs = 7;  // k, t, s, .pau and the three specials (the net has one more)

using Reader = FuzzBytes;

// The pointers in feat aim into this object's own vectors. Moving a set keeps them good because a
// moved vector keeps its buffer, which is what happens when the list of sets grows; a copied set
// would still point at the source's buffers.
struct HostileSet {
  std::vector<int16_t> values, phones, states;
  AdaptTriggerFeat feat{};
  explicit HostileSet(Reader& r) {
    const uint32_t frames = r.take<uint8_t>() % 24;
    values.resize(frames * kDim);
    for (int16_t& v : values) v = r.take<int16_t>();
    phones.resize(frames);
    states.resize(frames);
    // Labels are signed bytes, so they may be negative or far beyond the net's outputs.
    for (uint32_t f = 0; f < frames; ++f) phones[f] = r.take<int8_t>(), states[f] = r.take<int8_t>();
    // With 5 frames there are 15 values and 5 labels, while frameCount may say 5, 6 or 7.
    // valueCount and labelCount stay true, so they are what bounds a read.
    feat.frameCount = frames + r.take<uint8_t>() % 3;  // may claim more frames than it holds
    feat.dimension = static_cast<uint16_t>(kDim + (r.take<uint8_t>() % 8 == 0 ? 1 : 0));
    feat.valueCount = static_cast<uint32_t>(values.size());
    feat.values = values.data();
    feat.labelCount = frames;
    feat.phones = phones.data();
    feat.states = states.data();
  }
};

void fuzzNetAdapt(Reader& r, const Names* names, AdaptObject* adapt) {
  // Built on the first call and kept for the life of the process, so later inputs start from the
  // same net object. The float form is needed just for the conversion and is freed at once.
  static DnnCC* net = [] {
    const uint32_t sizes[] = {kDim + 1, 5, kOutputs + 1}, kinds[] = {3, 0, 4}, bias[] = {1, 1, 0};
    DnnFC* f = dnnCreateF(3, sizes, kinds, bias, 1);
    DnnCC* c = dnnFToC(f);
    dnnFreeF(f);
    return c;
  }();
  AdaptAcousticModel model{0, nullptr, 1, net};
  const uint32_t userCount = 1 + r.take<uint8_t>() % 3;
  // The outer vectors get their final size here, since the users keep raw pointers to elements of
  // slots and to the inner arrays until nnetAdapt returns.
  std::vector<std::vector<HostileSet>> sets(userCount);
  std::vector<std::vector<AdaptTriggerFeat>> feats(userCount);
  std::vector<std::vector<AdaptTriggerEnrollData>> enrollments(userCount);
  std::vector<AdaptAcousticModel> slots(userCount);
  std::vector<AdaptTriggerUser> users(userCount);
  std::vector<std::string> userNames{"a", "a:..background_data..", "b"};
  for (uint32_t u = 0; u < userCount; ++u) {
    const uint32_t setCount = r.take<uint8_t>() % 4;
    for (uint32_t k = 0; k < setCount; ++k) sets[u].emplace_back(r);
    for (HostileSet& s : sets[u]) feats[u].push_back(s.feat);
    // Enrollments share the sets, each claiming its own number of them.
    const uint32_t enrollmentCount = r.take<uint8_t>() % 3;
    // The enrollments of a user point at one shared array, which feats owns. With 3 sets an
    // enrollment claims 0 to 3 of them, so the count differs between enrollments but stays within
    // the array.
    for (uint32_t e = 0; e < enrollmentCount; ++e) {
      AdaptTriggerEnrollData d{};
      d.featureSetCount = feats[u].empty() ? 0 : r.take<uint8_t>() % (feats[u].size() + 1);
      d.featureSets = feats[u].empty() ? nullptr : feats[u].data();
      enrollments[u].push_back(d);
    }
    users[u].used = r.take<uint8_t>() % 3;
    users[u].internal = r.take<uint8_t>() % 2;
    users[u].name = userNames[u].data();
    users[u].enrollmentCount = static_cast<uint32_t>(enrollments[u].size());
    users[u].enrollments = enrollments[u].empty() ? nullptr : enrollments[u].data();
    users[u].acousticModelCount = 1;
    // The slot starts zeroed and receives this user's adapted nets; they are released after the
    // call.
    users[u].acousticModels = &slots[u];
  }
  AdaptTriggerUserList list{userCount, userCount, users.data()};
  // Up to 11 entries with values 0 to 9. The net's last layer is 8 wide, so 8 and 9 lie beyond it,
  // and the map may also be shorter than that layer.
  std::vector<uint16_t> map(r.take<uint8_t>() % 12);
  for (uint16_t& m : map) m = r.take<uint8_t>() % 10;

  std::string ignore = r.take<uint8_t>() % 2 ? ".pau" : "k";
  // The remainder keeps its sign, so indexes run from -4 to 4, while a user has at most 3 feature
  // sets.
  std::vector<int32_t> noise(r.take<uint8_t>() % 3);
  for (int32_t& n : noise) n = r.take<int8_t>() % 5;
  // Bounds fall between -1199 and 1199 and are drawn independently, so lower may exceed upper.
  // Replacements run from -4 to 4 and may name a set that does not exist.
  int16_t lower[2], upper[2], replacement[2];
  for (int k = 0; k < 2; ++k) lower[k] = r.take<int16_t>() % 1200, upper[k] = r.take<int16_t>() % 1200,
                          replacement[k] = r.take<int8_t>() % 5;
  // Both records share the same three arrays of two entries; the first claims 0 to 2 of them, the
  // second 1.
  AdaptNoisyIdxReverb reverbs[2] = {{static_cast<uint16_t>(r.take<uint8_t>() % 3), lower, upper, replacement},
                                    {1, lower, upper, replacement}};
  AdaptParamsTrig params{};
  params.ignorePhones = ignore.data();
  // The length counts the terminator: 5 for ".pau", 2 for "k".
  params.ignorePhonesLength = static_cast<uint32_t>(ignore.size() + 1);
  params.noiseIndexCount = static_cast<uint32_t>(noise.size());
  params.noiseIndexes = noise.data();
  params.reverbCount = r.take<uint8_t>() % 3;
  params.reverbs = reverbs;
  // Each Within and Across pair gets the same value, so the choice of method below does not change
  // these settings. The minimum, 0 to 3, is drawn separately and may exceed the sample count.
  params.sampPerCatWithin = params.sampPerCatAcross = r.take<uint8_t>() % 9;
  params.sampPerCatMinWithin = params.sampPerCatMinAcross = r.take<uint8_t>() % 4;
  params.iterationsWithin = params.iterationsAcross = r.take<uint8_t>() % 2;
  params.learnRateWithin = params.learnRateAcross = 400;
  params.useFeat = r.take<uint8_t>() % 2;
  params.randFactor = r.take<uint16_t>();
  params.trainWithSurrounding = r.take<uint8_t>() % 2;
  params.errorFunction = 1;
  params.layers = r.take<uint8_t>() % 3;
  const int method = r.take<uint8_t>() % 2 ? ADAPT_METHOD_ACROSS : ADAPT_METHOD_WITHIN;
  nnetAdapt(adapt, &model, names, method, &params, r.take<uint8_t>() % 4, &list, 0, map.data(),
            static_cast<uint32_t>(map.size()));
  // The result code is ignored and the release runs either way. Just the nets and the kept buffers
  // are freed by hand; the vectors above own the rest.
  for (uint32_t u = 0; u < userCount; ++u) {
    cnnCFree(slots[u].cnn);
    dnnFreeC(slots[u].dnn);
    memFree(users[u].kept16);
    memFree(users[u].kept32);
  }
}

// Builds one background record and a small search model from the input, then asks for the pseudo
// user's enrollments. The record and the model point into local arrays, which must live until that
// call returns.
void fuzzBackground(Reader& r, const Names* names, AdaptObject* adapt) {
  std::vector<std::vector<int16_t>> values(r.take<uint8_t>() % 8);
  std::vector<AdaptBackgroundVec> vectors;
  for (auto& v : values) {
    // Lengths run from 0 to 4, so many vectors do not match the kDim values passed to the call.
    v.resize(r.take<uint8_t>() % 5);
    for (int16_t& x : v) x = r.take<int16_t>();
    vectors.push_back({static_cast<uint16_t>(v.size()), v.data()});
  }
  const uint32_t examples = r.take<uint8_t>() % 6;
  std::vector<int16_t> kinds(examples);
  std::vector<uint16_t> lefts(examples), rights(examples), eight(examples);
  std::vector<int32_t> first(examples), last(examples);
  for (uint32_t e = 0; e < examples; ++e) {
    kinds[e] = r.take<int8_t>() % 2;
    lefts[e] = r.take<uint8_t>() % 4;
    rights[e] = r.take<uint8_t>() % 4;
    // First and last run from -9 to 9 with at most 7 vectors present, so a range may be negative,
    // reversed or past the end.
    first[e] = r.take<int8_t>() % 10;
    last[e] = r.take<int8_t>() % 10;
  }
  const uint16_t groups = r.take<uint8_t>() % 4;
  std::vector<uint16_t> groupClasses(groups);
  std::vector<uint32_t> groupFirst(groups), groupLast(groups);
  for (uint16_t g = 0; g < groups; ++g)
    groupClasses[g] = r.take<uint8_t>() % 4, groupFirst[g] = r.take<uint8_t>() % 8, groupLast[g] = r.take<uint8_t>() % 8;
  uint16_t mapFrom[1] = {static_cast<uint16_t>(r.take<uint8_t>() % 4)};
  uint16_t mapTo[1] = {static_cast<uint16_t>(r.take<uint8_t>() % 4)};
  // Any byte value, although the classes used here stay within 0 to 3.
  uint16_t excluded[1] = {r.take<uint8_t>()};
  AdaptBackgroundData data{};
  data.skipDiphones = r.take<uint8_t>() % 2;
  data.vectorCount = static_cast<uint32_t>(vectors.size());
  data.vectors = vectors.data();
  data.exampleCount = examples;
  data.groupCount = groups;
  data.examples8 = eight.data();
  data.contextKinds = kinds.data();
  data.leftClasses = lefts.data();
  data.rightClasses = rights.data();
  data.firstVectors = first.data();
  data.lastVectors = last.data();
  data.groupClasses = groupClasses.data();
  data.groupFirst = groupFirst.data();
  data.groupLast = groupLast.data();
  // The map and exclusion arrays hold one entry each, so their counts are 0 or 1.
  data.mapCount = r.take<uint8_t>() % 2;
  data.mapFrom = mapFrom;
  data.mapTo = mapTo;
  data.excludedCount = r.take<uint8_t>() % 2;
  data.excluded = excluded;
  AdaptSharedData shared[] = {{static_cast<int32_t>(r.take<uint8_t>() % 2 * 2), 1, nullptr, 1, &data}};
  // Gives -1, 0 or 1. The shared list has one record, so just 0 falls inside it.
  const int32_t indexes[] = {r.take<int8_t>() % 2};

  // A chain of three states over classes 0-3.
  StateModel models[3] = {};
  for (StateModel& m : models) m.outputIndex = r.take<uint8_t>() % 4;
  // The third state may name model 3, one past the three models.
  uint16_t stateModel[3] = {0, 1, static_cast<uint16_t>(r.take<uint8_t>() % 4)};
  // State 2 is the start and has no predecessors; state 0 is final and has no successors. The path
  // thus runs 2, 1, 0, and the other entries carry the implicit marker instead of a count.
  uint16_t successors[3] = {0, SEARCH_LIST_IMPLICIT, SEARCH_LIST_IMPLICIT};
  uint16_t predecessors[3] = {SEARCH_LIST_IMPLICIT, SEARCH_LIST_IMPLICIT, 0};
  uint32_t transitionIndex[3] = {}, starts[1] = {2}, finals[1] = {0};
  SearchModel search{};
  search.modelCount = 3;
  search.stateCount = 3;
  search.startCount = search.finalCount = 1;
  search.models = models;
  search.stateModel = stateModel;
  search.successorCount = successors;
  search.predecessorCount = predecessors;
  search.transitionIndex = transitionIndex;
  search.startStates = starts;
  search.finalStates = finals;
  AdaptTriggerUser pseudo{};
  addTriggerBackgroundData(adapt, &search, names, kDim, &pseudo, 1, indexes, 1, shared, r.take<int8_t>() % 5);
  // pseudo starts zeroed, so the loop does not run if no enrollment was added. A set's arrays go
  // before the set itself, and the enrollment array goes last because each pass reads it.
  for (uint32_t k = 0; k < pseudo.enrollmentCount; ++k) {
    AdaptTriggerFeat* set = pseudo.enrollments[k].featureSets;
    memFree(set->values), memFree(set->rows), memFree(set->phones), memFree(set->states), memFree(set);
  }
  memFree(pseudo.enrollments);
}

}  // namespace

// The first byte picks the target: even runs the net adaptation, odd the background bank, and the
// remaining bytes feed that case. The phone names persist between runs, while the adapt object is
// made and destroyed for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "t", "s"}));
  Reader r{data, size};
  AdaptObject* adapt = nullptr;
  if (Adapt_create(&adapt) != 0) return 0;
  adapt->verbosity = 0;
  if (r.take<uint8_t>() % 2 == 0) fuzzNetAdapt(r, names, adapt);
  else fuzzBackground(r, names, adapt);
  Adapt_destroy(adapt);
  return 0;
}
