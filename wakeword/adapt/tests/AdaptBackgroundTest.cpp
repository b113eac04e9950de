// Background banks: the example search through its three passes, class maps and exclusions,
// the triplets of a search, the round-robin dealing into a pseudo-user, copies, and refusals of
// records whose indexes lie.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellTask.h"
#include "wakeword/adapt/model/wwe_adapt_background.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Checks how background examples are found for a search state and dealt into a pseudo-user that
// accompanies a real one. A Bank collects examples in vectors, and its sync() exposes them as the
// flat, index-linked record the library reads; find() runs one search over several banks.
// BackgroundUser adds a task, a recogniser and an enrolled user around the same bank so that the
// whole build can run. The fixtures lend their own memory to the library's records, so it must be
// taken back before the task is destroyed.
constexpr uint32_t kDim = 3;

struct Example {
  // Says which contexts the example knows: 0 for both, 1 for the right one only, -1 for the left
  // one only. The unknown side still holds a number, such as 7 in contextBank().
  int16_t kind;
  uint16_t left, right;
  std::vector<int16_t> firstValues;  // one vector per entry: {v, v + 1, v + 2}
};

// One background set: groups of examples by class, vectors numbered in order.
struct Bank {
  // Owns the numbers. The entries of vectors merely point into these buffers, so any change here
  // calls for a new sync().
  std::vector<std::vector<int16_t>> vectorValues;
  std::vector<AdaptBackgroundVec> vectors;
  std::vector<int16_t> kinds;
  // Parallel lists: lefts, rights and examples8 run with kinds, one entry per example, while
  // mapFrom and mapTo pair up by position.
  std::vector<uint16_t> lefts, rights, groupClasses, mapFrom, mapTo, excluded, examples8;
  // Inclusive range of vector indexes for each example, or -1 in both for an example without
  // vectors.
  std::vector<int32_t> firstVectors, lastVectors;
  std::vector<uint32_t> groupFirst, groupLast;
  uint16_t skipDiphones = 0;
  AdaptBackgroundData data{};

  // Appends one class with its examples, numbering examples and vectors on from those already
  // there. In contextBank(), class 4 takes example 0 and vector 0; class 5 takes examples 1 to 4
  // and vectors 1 to 5. The list must not be empty, as the group's last index would then fall
  // before its first.
  void addGroup(uint16_t cls, const std::vector<Example>& list) {
    groupClasses.push_back(cls);
    groupFirst.push_back(static_cast<uint32_t>(kinds.size()));
    for (const Example& e : list) {
      kinds.push_back(e.kind);
      lefts.push_back(e.left);
      rights.push_back(e.right);
      examples8.push_back(0);
      // The example keeps its place with -1 in both lists, so the per-example lists stay equally
      // long.
      if (e.firstValues.empty()) {
        firstVectors.push_back(-1);
        lastVectors.push_back(-1);
        continue;
      }
      // Read before the vectors are added, so it is the index of the first one. The last index is
      // taken after the loop.
      firstVectors.push_back(static_cast<int32_t>(vectorValues.size()));
      // Each vector gets a fourth value, 99, one more than kDim. Only the first three may reach
      // the output, so a search that copied whole vectors would show 99 in its rows.
      for (int16_t v : e.firstValues)
        vectorValues.push_back({v, static_cast<int16_t>(v + 1), static_cast<int16_t>(v + 2), 99});
      lastVectors.push_back(static_cast<int32_t>(vectorValues.size()) - 1);
    }
    groupLast.push_back(static_cast<uint32_t>(kinds.size()) - 1);
  }
  // Rebuilds the record from the lists. Call it after the last change: adding to a vector can move
  // its buffer and leave old pointers dangling. The record points into this Bank, which must stay
  // in place while it is used.
  AdaptBackgroundData* sync() {
    vectors.clear();
    // The length comes from the buffer itself, so a vector cut short by a test is recorded as
    // short.
    for (auto& v : vectorValues) vectors.push_back({static_cast<uint16_t>(v.size()), v.data()});
    data = AdaptBackgroundData{};
    data.skipDiphones = skipDiphones;
    data.vectorCount = static_cast<uint32_t>(vectors.size());
    data.vectors = vectors.data();
    data.exampleCount = static_cast<uint32_t>(kinds.size());
    data.groupCount = static_cast<uint16_t>(groupClasses.size());
    data.examples8 = examples8.data();
    data.contextKinds = kinds.data();
    data.leftClasses = lefts.data();
    data.rightClasses = rights.data();
    data.firstVectors = firstVectors.data();
    data.lastVectors = lastVectors.data();
    data.groupClasses = groupClasses.data();
    data.groupFirst = groupFirst.data();
    data.groupLast = groupLast.data();
    data.mapCount = static_cast<uint16_t>(mapFrom.size());
    data.mapFrom = mapFrom.data();
    data.mapTo = mapTo.data();
    data.excludedCount = static_cast<uint16_t>(excluded.size());
    data.excluded = excluded.data();
    return &data;
  }
};

struct Found {
  int code = -1;
  // The row where each example starts, since examples differ in length. Slots for which nothing
  // was found hold -1.
  std::vector<int32_t> begins;
  std::vector<int16_t> firstValues;  // the first value of each row
};

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { Adapt_destroy(adapt); }

  // Wraps each bank in a shared record of its own and searches them in the given order for up to
  // wanted examples. The banks are synced here, so changes made to them beforehand take effect.
  // The returned rows are copied out and freed, so a Found owns what it holds.
  Found find(std::vector<Bank*> banks, int32_t centre, int32_t left, int32_t right, uint32_t wanted) {
    std::vector<AdaptSharedData> shared;
    std::vector<int32_t> indexes;
    for (Bank* b : banks) {
      indexes.push_back(static_cast<int32_t>(shared.size()));
      shared.push_back(AdaptSharedData{0, 1, nullptr, 1, b->sync()});
    }
    Found f;
    // -7 is a value the search does not write, so a slot it left untouched can be told from one it
    // set to -1.
    f.begins.assign(wanted, -7);
    int16_t* values = nullptr;
    uint32_t count = 0, dimension = 0;
    f.code = findBackgroundData(adapt, kDim, static_cast<uint32_t>(indexes.size()), indexes.data(),
                                static_cast<int32_t>(shared.size()), shared.data(), centre, left, right, wanted,
                                &values, &count, &dimension, f.begins.data());
    // Rows lie end to end, kDim values apart, so row r starts at r * kDim. If the search fails
    // before setting count, it is still 0 and values is still null.
    for (uint32_t r = 0; r < count; ++r) f.firstValues.push_back(values[r * kDim]);
    if (count > 0) EXPECT_EQ(dimension, kDim);
    memFree(values);
    return f;
  }
  // Building a std::string from null is undefined, so an unset error becomes the empty string.
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptObject* adapt = nullptr;
};

// Class 5 between 1 and 2: a triphone example, one with only the right context, one with
// only the left context, and one of other contexts; class 4 has one example of its own.
Bank contextBank() {
  Bank b;
  b.addGroup(4, {{0, 1, 2, {400}}});
  b.addGroup(5, {{0, 1, 2, {10, 20}}, {1, 7, 2, {30}}, {-1, 1, 7, {40}}, {0, 8, 9, {50}}});
  return b;
}

TEST_F(Background, PassesGoFromTriphoneToMonophone) {
  struct Case {
    const char* what;
    int32_t left, right;
    // Counts examples, not rows: wanted 3 returns four rows in the first case because the example
    // {10, 20} has two.
    uint32_t wanted;
    std::vector<int16_t> rows;
    std::vector<int32_t> begins;
  };
  // Second case traced: the triphone pass gives {10, 20}, the diphone pass {30} and {40}. The
  // monophone pass then takes the whole class in stored order, repeats included: {10, 20}, {30},
  // {40}, {50}. That makes seven examples for eight slots, so the last slot is -1.
  const Case cases[] = {
      {"triphone first, then diphone", 1, 2, 3, {10, 20, 30, 40}, {0, 2, 3}},
      {"monophone repeats earlier finds", 1, 2, 8, {10, 20, 30, 40, 10, 20, 30, 40, 50}, {0, 2, 3, 4, 6, 7, 8, -1}},
      {"no left context: diphone and monophone only", -1, 2, 3, {30, 10, 20, 30}, {0, 1, 3}},
      {"neither context", -1, -1, 2, {10, 20, 30}, {0, 2}},
      {"a triphone of other contexts", 8, 9, 1, {50}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bank bank = contextBank();
    const Found f = find({&bank}, 5, c.left, c.right, c.wanted);
    ASSERT_EQ(f.code, 0) << lastError();
    EXPECT_EQ(f.firstValues, c.rows);
    EXPECT_EQ(f.begins, c.begins);
  }
  // An example is returned whole: one wanted example brings five rows, and the second example is
  // left alone.
  Bank five;
  five.addGroup(3, {{0, 1, 2, {1, 2, 3, 4, 5}}, {0, 1, 2, {6}}});
  const Found f = find({&five}, 3, 1, 2, 1);
  EXPECT_EQ(f.firstValues, (std::vector<int16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(f.begins, (std::vector<int32_t>{0}));
}

TEST_F(Background, ClassMapsAndExclusionsApplyPerSet) {
  Bank mapped = contextBank();
  mapped.mapFrom = {9};
  mapped.mapTo = {4};
  Bank excluding = contextBank();
  excluding.excluded = {5};
  // Centre 9 is searched as 4 in the first set only; centre 5 is excluded from the second set
  // in every pass.
  Found f = find({&mapped, &excluding}, 9, 1, 2, 4);
  ASSERT_EQ(f.code, 0) << lastError();
  // Both rows come from the first set: its example 400 matches contexts 1 and 2 as a triphone and
  // is taken again in the monophone pass. The second set has no map and no class 9, so it adds
  // nothing.
  EXPECT_EQ(f.firstValues, (std::vector<int16_t>{400, 400}));
  f = find({&excluding}, 5, 1, 2, 4);
  ASSERT_EQ(f.code, 0) << lastError();
  EXPECT_TRUE(f.firstValues.empty());
  // Finding nothing is a success, not an error, and the four slots are still overwritten with -1.
  EXPECT_EQ(f.begins, (std::vector<int32_t>(4, -1)));
  Bank skipping = contextBank();
  skipping.skipDiphones = 1;  // the diphone example (30) is no longer found first
  f = find({&skipping}, 5, -1, 2, 2);
  // Without the diphone pass the examples come in stored order. Otherwise 30 would lead, followed
  // by {10, 20}.
  EXPECT_EQ(f.firstValues, (std::vector<int16_t>{10, 20, 30}));
}

// A record's indexes are checked before they are followed, because a wrong one would make the
// search read outside its arrays.
TEST_F(Background, RecordsThatLieAreRefused) {
  struct Case {
    const char* what;
    // Runs before find() syncs the bank, so the damage is in the record the search receives. A
    // plain function pointer suffices because the lambdas capture nothing.
    void (*spoil)(Bank&);
    int code;
    const char* text;
  };
  // The bank has examples 0 to 4 and vectors 0 to 5, so 9 and 40 lie beyond both ends. The first
  // case damages the group of class 4 although class 5 is searched, so groups that are not asked
  // for are checked too. In the last case example 1 would run from vector 1 back to vector 0.
  const Case cases[] = {
      {"group beyond the examples", [](Bank& b) { b.groupFirst[0] = 9; }, 9,
       "findBackgroundData() has inconsistent background data"},
      {"vector beyond the list", [](Bank& b) { b.lastVectors[1] = 40; }, 9,
       "findBackgroundData() has inconsistent background data"},
      {"vector shorter than the dimension", [](Bank& b) { b.vectorValues[2].resize(2); }, 9,
       "findBackgroundData() has inconsistent background data"},
      {"last before first", [](Bank& b) { b.lastVectors[1] = 0; }, 9,
       "findBackgroundData() has inconsistent background data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bank bank = contextBank();
    c.spoil(bank);
    const Found f = find({&bank}, 5, 1, 2, 2);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(lastError(), c.text);
  }
  Bank bank = contextBank();
  // Zero wanted examples is an error here, with the same code 9 as damaged data, so the text is
  // what tells them apart.
  EXPECT_EQ(find({&bank}, 5, 1, 2, 0).code, 9);
  EXPECT_EQ(lastError(), "findBackgroundData(): bFrIdx >= wantExamples");
  // The first field is the type, and 2 is not that of background data. The record itself is sound,
  // so the type alone causes the refusal.
  AdaptSharedData shared[] = {{2, 1, nullptr, 1, bank.sync()}};
  const int32_t indexes[] = {0, 1};
  int16_t* values = nullptr;
  uint32_t count = 0, dimension = 0;
  int32_t begins[2];
  EXPECT_EQ(findBackgroundData(adapt, kDim, 1, indexes, 1, shared, 5, 1, 2, 2, &values, &count, &dimension, begins),
            ADAPT_ERROR_INPUT);
  EXPECT_EQ(lastError(), "findBackgroundData() has type mismatch");
  // Restores the type so that the next call gets as far as the index. It uses two indexes, and the
  // second, 1, points past the single shared record.
  shared[0].type = 0;
  EXPECT_EQ(findBackgroundData(adapt, kDim, 2, indexes, 1, shared, 5, 1, 2, 2, &values, &count, &dimension, begins),
            9);
  EXPECT_EQ(lastError(), "findBackgroundData() has invalid shared index");
}

TEST_F(Background, CopiesAreDeepAndFreeable) {
  Bank bank = contextBank();
  bank.mapFrom = {9};
  bank.mapTo = {4};
  AdaptBackgroundData* copy = backgroundDataCopy(bank.sync());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->exampleCount, bank.data.exampleCount);
  EXPECT_EQ(copy->vectorCount, bank.data.vectorCount);
  // A copied pointer would be equal here. Separate storage is what allows the copy to be freed
  // while the bank keeps its own vectors.
  ASSERT_NE(copy->vectors, bank.data.vectors);
  // Vector 3 is {30, 31, 32, 99}: one vector of class 4 and two of the first example of class 5
  // come before it.
  EXPECT_EQ(copy->vectors[3].values[0], 30);
  EXPECT_EQ(copy->mapTo[0], 4);
  EXPECT_EQ(std::vector<uint32_t>(copy->groupLast, copy->groupLast + 2), bank.groupLast);
  backgroundDataFree(copy);
  // Null is accepted by both functions: freeing does nothing, and copying gives null.
  backgroundDataFree(nullptr);
  EXPECT_EQ(backgroundDataCopy(nullptr), nullptr);
}

// Three states 2, 1, 0 with implicit lists: state 2 starts, state 0 ends the phrase.
struct ChainSearch {
  // The third number is the class that the triplets and phone labels report: state 0 has 30, state
  // 1 has 31, state 2 has 32.
  StateModel models[3] = {{1, 10, 30, 0, 0x7fff}, {1, 10, 31, 0, 0x7fff}, {1, 10, 32, 0, 0x7fff}};
  uint16_t stateModel[3] = {0, 1, 2};
  // An implicit list names no states: the successor is the state numbered one lower, the
  // predecessor the one numbered one higher. State 0 has no successors and state 2 no
  // predecessors, which ends the chain at both sides.
  uint16_t successors[3] = {0, SEARCH_LIST_IMPLICIT, SEARCH_LIST_IMPLICIT};
  uint16_t predecessors[3] = {SEARCH_LIST_IMPLICIT, SEARCH_LIST_IMPLICIT, 0};
  uint32_t transitionIndex[3] = {0, 0, 0};
  uint32_t starts[1] = {2}, finals[1] = {0};
  SearchModel model{};
  // The model points at the arrays of this same object, so a ChainSearch must not be copied or
  // moved once built.
  ChainSearch() {
    model.modelCount = 3;
    model.stateCount = 3;
    model.startCount = 1;
    model.finalCount = 1;
    model.models = models;
    model.stateModel = stateModel;
    model.successorCount = successors;
    model.predecessorCount = predecessors;
    model.transitionIndex = transitionIndex;
    model.startStates = starts;
    model.finalStates = finals;
  }
};

TEST_F(Background, TripletsOfAChainOfStates) {
  ChainSearch search;
  int32_t* triplets = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(backgroundTriplets(&search.model, &triplets, &count), 0);
  // Four numbers per state, in phrase order from 2 to 0: left class, centre class, right class,
  // state. A neighbour missing at either end of the phrase is -1.
  EXPECT_EQ(std::vector<int32_t>(triplets, triplets + count * 4),
            (std::vector<int32_t>{-1, 32, 31, 2, 32, 31, 30, 1, 31, 30, -1, 0}));
  memFree(triplets);
}

// W = 3 new enrollments and 2 examples of state 1's class: they receive examples 0, 1 and 0.
TEST_F(Background, ExamplesAreDealtRoundRobinIntoTheNewEnrollments) {
  ChainSearch search;
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k"}));
  Bank bank;
  // Contexts 32 and 30 are the neighbours of state 1 in the chain, so both examples match as
  // triphones. States 2 and 0 find no group of their own class.
  bank.addGroup(31, {{0, 32, 30, {10, 20}}, {0, 32, 30, {30, 40, 50}}});
  AdaptSharedData shared[] = {{0, 1, nullptr, 1, bank.sync()}};
  const int32_t indexes[] = {0};
  AdaptTriggerUser pseudo{};
  ASSERT_EQ(addTriggerBackgroundData(adapt, &search.model, names, kDim, &pseudo, 1, indexes, 1, shared, 3), 0)
      << lastError();
  // Three enrollments, not nine: the two states without examples add none.
  ASSERT_EQ(pseudo.enrollmentCount, 3u);
  const std::vector<std::vector<int16_t>> expected{{10, 20}, {30, 40, 50}, {10, 20}};
  for (uint32_t k = 0; k < 3; ++k) {
    const AdaptTriggerEnrollData& e = pseudo.enrollments[k];
    ASSERT_EQ(e.featureSetCount, 1u);
    const AdaptTriggerFeat& set = e.featureSets[0];
    ASSERT_EQ(set.frameCount, expected[k].size());
    // Three values are kept per frame, so the 99 at the end of the stored vectors is dropped.
    EXPECT_EQ(set.valueCount, set.frameCount * kDim);
    EXPECT_EQ(set.dims[0], set.frameCount);
    for (uint32_t f = 0; f < set.frameCount; ++f) {
      EXPECT_EQ(set.rows[f][0], expected[k][f]);
      EXPECT_EQ(set.rows[f][2], expected[k][f] + 2);
      // The frames are labelled with the class and state they were sought for.
      EXPECT_EQ(set.phones[f], 31);
      EXPECT_EQ(set.states[f], 1);
    }
  }
  // Nothing is added for no wanted examples or without a search.
  EXPECT_EQ(addTriggerBackgroundData(adapt, &search.model, names, kDim, &pseudo, 1, indexes, 1, shared, -4), 0);
  EXPECT_EQ(addTriggerBackgroundData(adapt, nullptr, names, kDim, &pseudo, 1, indexes, 1, shared, 3), 0);
  EXPECT_EQ(pseudo.enrollmentCount, 3u);
  EXPECT_EQ(addTriggerBackgroundData(adapt, &search.model, nullptr, kDim, &pseudo, 1, indexes, 1, shared, 3),
            ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "addTriggerBackgroundData(): NULL names object");
  // Each feature set here consists of five allocations, the set itself included. They go before
  // the enrollments array, through which they are reached.
  for (uint32_t k = 0; k < pseudo.enrollmentCount; ++k) {
    AdaptTriggerFeat* set = pseudo.enrollments[k].featureSets;
    memFree(set->values), memFree(set->rows), memFree(set->phones), memFree(set->states), memFree(set);
  }
  memFree(pseudo.enrollments);
  namesFree(names);
}

// A task holding one EFT recogniser over the chain search, a user with one enrollment of 80
// frames whose phrase covers frames 2 to 40, and the context bank of state 1's class.
class BackgroundUser : public Background {
 protected:
  void SetUp() override {
    // The base creates the object that the task is added to, so it has to run first.
    Background::SetUp();
    task = wwe::adapt::testing::addShellTask(adapt, "trig");
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k"}));
    ASSERT_EQ(triggerUserAdd(adapt, task, task->userLists, "alice", 1, 0, &alice), 0) << lastError();
    // The first value of a frame is ten times its number, so a copied row tells which frame it
    // came from: 450 is frame 45.
    for (uint32_t f = 0; f < 80; ++f)
      for (uint32_t j = 0; j < kDim; ++j) values.push_back(static_cast<int16_t>(f * 10 + j));
    feat.frameCount = feat.dims[0] = 80;
    feat.dimension = static_cast<uint16_t>(kDim);
    feat.dims[1] = kDim;
    feat.valueCount = 80 * kDim;
    // Taken after the last push_back, since growing the vector could move the buffer.
    feat.values = values.data();
    stats.phraseBegin = 2;
    stats.phraseEnd = 40;
    enrollment.featureSetCount = 1;
    enrollment.featureSets = &feat;
    enrollment.statsCount = 1;
    enrollment.stats = &stats;
    // The user borrows the fixture's enrollment. TearDown() must detach it, or the library would
    // try to free memory it did not allocate.
    AdaptTriggerUser& user = task->userLists->slots[alice];
    user.enrollmentCount = 1;
    user.enrollments = &enrollment;
    features.dimension = static_cast<int16_t>(kDim);
    // Fixed point with 9 fractional bits: a period of 10 is stored as 10 x 512 = 5120.
    features.framePeriodQ9 = 10 * 512;
    recog.recogType = 1;
    recog.featureCount = 1;
    recog.features = &features;
    recog.namesCount = 1;
    recog.names = names;
    recog.searchCount = 1;
    recog.searchModel = &search.model;
    task->recogCount = 1;
    task->recogs = &recog;
    // The quota of enrollments per phrase state. The silence share of 10 percent is taken out of
    // it before the bank is asked for the rest.
    params.sampPerCatAcross = 200;
    params.silPercent = 10;
    params.noiseIndexCount = 1;
    // Refers to the member array, so a test can change noise[0] later and the next build sees it.
    params.noiseIndexes = noise;
    task->adaptParamCount = 1;
    task->adaptParams = &params;
    bank.addGroup(31, {{0, 32, 30, {10, 20}}, {0, 32, 30, {30, 40, 50}}});
    shared[0] = AdaptSharedData{0, 1, nullptr, 1, bank.sync()};
    adapt->sharedCount = 1;
    adapt->shared = shared;
    task->backgroundCount = 1;
    task->backgroundShared = backgroundIndexes;
  }
  void TearDown() override {
    // The test's own records leave the task before it is destroyed; the pseudo-user stays and
    // is freed through its record definition.
    AdaptTriggerUser& user = task->userLists->slots[alice];
    user.enrollmentCount = 0;
    user.enrollments = nullptr;
    task->recogCount = 0;
    task->recogs = nullptr;
    task->adaptParamCount = 0;
    task->adaptParams = nullptr;
    task->backgroundCount = 0;
    task->backgroundShared = nullptr;
    adapt->sharedCount = 0;
    adapt->shared = nullptr;
    Background::TearDown();
    // The recogniser that used the names was detached above, so the fixture still owns them and
    // frees them itself.
    namesFree(names);
  }
  // Finds the user that a build added, recognised by its internal mark, or gives null. The pointer
  // leads into the list's slots, so fetch it again after users are added or removed.
  const AdaptTriggerUser* pseudo() const {
    for (uint32_t k = 0; k < task->userLists->slotCount; ++k) {
      const AdaptTriggerUser& u = task->userLists->slots[k];
      if (u.used > 0 && u.internal == 1) return &u;
    }
    return nullptr;
  }
  // Clears the way for another build, which would otherwise be refused because the pseudo-user
  // already exists.
  void removePseudo() {
    for (uint32_t k = 0; k < task->userLists->slotCount; ++k)
      if (task->userLists->slots[k].internal == 1) triggerUserRemoveFromList(adapt, task->userLists, k);
  }

  AdaptTask* task = nullptr;
  Names* names = nullptr;
  int32_t alice = -1;
  std::vector<int16_t> values;
  AdaptTriggerFeat feat{};
  AdaptTriggerEnrollStats stats{};
  AdaptTriggerEnrollData enrollment{};
  AdaptFeatureOb features{};
  AdaptRecog recog{};
  ChainSearch search;
  AdaptParamsTrig params{};
  int32_t noise[1] = {0};
  Bank bank;
  AdaptSharedData shared[1];
  int32_t backgroundIndexes[1] = {0};
};

// 200 x 10 % = 20 silence frames: none before a phrase that begins at frame 2, frames 45 on
// after its end at 40; every phrase state gets them, the rest of the quota comes from the bank.
TEST_F(BackgroundUser, SilenceFramesForEveryStateThenContextExamples) {
  ASSERT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 0) << lastError();
  const AdaptTriggerUser* p = pseudo();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "alice:..background_data..");
  // One silence enrollment for each of the three states, then 200 - 20 = 180 from the bank. The
  // bank holds only class 31, so those 180 belong to state 1.
  ASSERT_EQ(p->enrollmentCount, 3u + 180u);
  // Class and state in phrase order, the order in which the silence enrollments are added.
  const int16_t labels[3][2] = {{32, 2}, {31, 1}, {30, 0}};
  for (uint32_t c = 0; c < 3; ++c) {
    const AdaptTriggerFeat& set = p->enrollments[c].featureSets[0];
    ASSERT_EQ(set.frameCount, 20u);
    for (uint32_t f = 0; f < 20; ++f) {
      // Frames 45 to 64, the same twenty for each state. Frames 45 to 79 offer 35, so the
      // recording does not run out.
      EXPECT_EQ(set.rows[f][0], static_cast<int16_t>((45 + f) * 10));
      EXPECT_EQ(set.phones[f], labels[c][0]);
      EXPECT_EQ(set.states[f], labels[c][1]);
    }
  }
  // The bank's examples follow the silence and alternate between two and three frames, as in the
  // dealing test.
  EXPECT_EQ(p->enrollments[3].featureSets[0].frameCount, 2u);
  EXPECT_EQ(p->enrollments[4].featureSets[0].frameCount, 3u);
  EXPECT_EQ(p->enrollments[3].featureSets[0].phones[0], 31);
  // The pseudo-user is there: a second build for the same user collides with it.
  EXPECT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 8);
}

TEST_F(BackgroundUser, SilenceAndNoiseBeyondTheQuotaAskForNoExamples) {
  // The silence share is 10 x 150 / 100 = 15, which leaves 10 - 15 = -5 for the bank. The negative
  // remainder must count as none wanted: as an unsigned number it would be enormous.
  params.sampPerCatAcross = 10;
  params.silPercent = 150;  // 15 silence frames against a quota of 10
  ASSERT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 0) << lastError();
  ASSERT_NE(pseudo(), nullptr);
  EXPECT_EQ(pseudo()->enrollmentCount, 3u);
  EXPECT_EQ(pseudo()->enrollments[0].featureSets[0].frameCount, 15u);
}

// Drawn silence frames (a task of object version 900) through a noise list whose copy the
// enrollment lacks: every pick is refused, so no frame is read and the draws end.
TEST_F(BackgroundUser, RefusedPicksAreFailedDraws) {
  task->objectVersion = 900;
  ASSERT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 0) << lastError();
  ASSERT_NE(pseudo(), nullptr);
  // Saved as a number because the pseudo-user is removed before the comparison at the end.
  const uint32_t withSilence = pseudo()->enrollmentCount;
  EXPECT_GT(pseudo()->enrollments[0].featureSets[0].frameCount, 0u);
  EXPECT_EQ(pseudo()->enrollments[0].featureSets[0].states[0], 2);
  removePseudo();
  // The enrollment has a single feature set, so copy 3 does not exist.
  noise[0] = 3;
  ASSERT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 0) << lastError();
  ASSERT_NE(pseudo(), nullptr);
  // With no silence frames drawn, nothing is subtracted from the quota and no empty silence
  // enrollments are added. The build still succeeds.
  EXPECT_EQ(pseudo()->enrollmentCount, 200u);  // no silence: the bank fills the whole quota
  EXPECT_LT(withSilence, 200u);
}

TEST_F(BackgroundUser, OnlyUsersAddedByNameGetBackgroundData) {
  task->userLists->slots[alice].internal = 1;
  // An internal user is passed over with success, not an error. The count of 1 below shows that no
  // pseudo-user was added.
  EXPECT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 0);
  task->userLists->slots[alice].internal = 0;
  EXPECT_EQ(task->userLists->validCount, 1u);
  // The fixture has one task, one recogniser and one parameter record, so 3 and 4 lie out of range
  // and are refused with 9.
  EXPECT_EQ(addBackgroundData(adapt, 3, alice, 0, 0, nullptr), 9);
  EXPECT_EQ(addBackgroundData(adapt, 0, alice, 4, 0, nullptr), 9);
  // The feature type is derived from the recogniser's features, so a dimension of 0 stops the
  // build with its own code, 4.
  features.dimension = 0;
  EXPECT_EQ(addBackgroundData(adapt, 0, alice, 0, 0, nullptr), 4);
  EXPECT_EQ(lastError(), "addBackgroundData: can't determine feature type");
}

}  // namespace
