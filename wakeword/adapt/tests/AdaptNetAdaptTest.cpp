// Net adaptation on hand-made enrollments: within and across training of deep nets and char
// nets, the class list and its counts, background pseudo-users, selection sampling, top-up,
// the fallback copy, repeatability and the refusals of bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr uint32_t kDim = 6;
constexpr uint32_t kOutputs = 8;  // k t ae s .pau and the three specials
constexpr uint32_t kHidden = 10;

// A deterministic noise source for the frames.
struct Lcg {
  uint32_t state;
  double next() {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the quotient lies in [0, 1) and the result in [-1, 1): a state
    // of 0x80000000 gives 8388608 / 16777216 = 0.5 and so 0.0. The step above relies on unsigned
    // wrap-around at 32 bits.
    return (state >> 8) / 16777216.0 * 2.0 - 1.0;
  }
};

// One feature set: per frame a vector and its labels (phone -1 outside the phrase).
struct FeatureSet {
  std::vector<int16_t> values, phones, states;
  AdaptTriggerFeat feat{};

  // Points feat at the vectors above and takes its counts from them. It has to run after the last
  // push_back, because growth can move the storage and leave the old pointers dangling.
  void sync() {
    feat.frameCount = static_cast<uint32_t>(phones.size());
    feat.dimension = kDim;
    feat.valueCount = static_cast<uint32_t>(values.size());
    feat.dims[0] = feat.frameCount;
    feat.dims[1] = kDim;
    feat.values = values.data();
    feat.labelCount = feat.frameCount;
    feat.phones = phones.data();
    feat.states = states.data();
  }
};

struct Enrollment {
  std::vector<FeatureSet> sets;
  std::vector<AdaptTriggerFeat> feats;
};

// Class c of speaker s: a mean per class, shifted per speaker, with noise.
int16_t featureValue(uint32_t cls, uint32_t speaker, uint32_t j, Lcg& noise) {
  // The two waves add up to at most 2200 and the noise to 300, so the value fits 16 bits with room
  // to spare. For class 0, speaker 0 and j = 0 the mean is 1800 * 0 + 400 * 1 = 400, which puts
  // the value between 100 and 700.
  const double mean = 1800.0 * std::sin(1.3 * cls + 0.7 * j) + 400.0 * std::cos(speaker + 0.5 * j);
  return static_cast<int16_t>(std::lround(mean + 300.0 * noise.next()));
}

// Owns the enrollments of one speaker and, in slot, receives the adapted net. The fixture keeps
// users behind unique_ptr, so the address of slot stays the same while more users are added.
struct User {
  std::string name;
  std::vector<std::unique_ptr<Enrollment>> enrollments;
  std::vector<AdaptTriggerEnrollData> data;
  AdaptAcousticModel slot{};
  uint16_t internal = 0;

  // frames per class of the phrase; a copy k > 0 adds k x 100 to every value.
  void addEnrollment(uint32_t speaker, const std::vector<std::pair<int16_t, uint32_t>>& phrase, uint32_t copies = 1,
                     uint32_t seed = 1, int16_t phoneOverride = -2) {
    auto e = std::make_unique<Enrollment>();
    for (uint32_t k = 0; k < copies; ++k) {
      FeatureSet set;
      // The seed does not depend on k, so the copies repeat the same noise and copy k differs from
      // copy 0 by exactly 100 * k. A second enrollment with seed 2 starts from 2 * 7919 + 31 =
      // 15869.
      Lcg noise{seed * 7919u + static_cast<uint32_t>(enrollments.size()) * 31u};
      auto frame = [&](int16_t cls, int16_t state) {
        for (uint32_t j = 0; j < kDim; ++j)
          set.values.push_back(static_cast<int16_t>(featureValue(cls < 0 ? 4 : cls, speaker, j, noise) + 100 * k));
        // The default override of -2 keeps the class as the phone. A value from -1 up replaces the
        // phone but not the state, so that the two labels can disagree.
        set.phones.push_back(cls < 0 ? -1 : (phoneOverride >= -1 ? phoneOverride : cls));
        set.states.push_back(state);
      };
      // Four unlabelled frames stand on each side of the phrase, so phrase(12) gives 4 + 48 + 4 =
      // 56 frames per set.
      for (int f = 0; f < 4; ++f) frame(-1, -1);
      for (const auto& [cls, count] : phrase)
        for (uint32_t f = 0; f < count; ++f) frame(cls, cls);
      for (int f = 0; f < 4; ++f) frame(-1, -1);
      e->sets.push_back(std::move(set));
    }
    enrollments.push_back(std::move(e));
  }
  void sync() {
    data.clear();
    for (auto& e : enrollments) {
      e->feats.clear();
      for (FeatureSet& s : e->sets) {
        // Each set is synced before its feat is copied, since the copy carries the pointers, and
        // feats.data() is taken below once the array has stopped growing.
        s.sync();
        e->feats.push_back(s.feat);
      }
      AdaptTriggerEnrollData d{};
      d.value1 = 1;
      d.featureSetCount = static_cast<uint32_t>(e->feats.size());
      d.featureSets = e->feats.data();
      data.push_back(d);
    }
  }
};

std::vector<std::pair<int16_t, uint32_t>> phrase(uint32_t each) { return {{0, each}, {1, each}, {2, each}, {3, each}}; }

DnnCC* deepNet(uint32_t seed) {
  // The input and hidden layers count one extra node, 7 and 11 in place of 6 and 10, where the
  // bias flag is 1. The output layer has no bias and stays at 8.
  const uint32_t sizes[] = {kDim + 1, kHidden + 1, kOutputs}, kinds[] = {3, 0, 4}, bias[] = {1, 1, 0};
  DnnFC* f = dnnCreateF(3, sizes, kinds, bias, seed);
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

CnnC* charNet(uint32_t seed) {
  CnnF f{};
  // The input layer alone has the extra node here, unlike in deepNet, so the weights number 10 * 7
  // + 8 * 10 = 150.
  f.sizes[0] = kDim + 1;
  f.sizes[1] = kHidden;
  f.sizes[2] = kOutputs;
  f.tableSize = 64;
  f.weightCount = f.sizes[1] * f.sizes[0] + f.sizes[2] * f.sizes[1];
  std::vector<float> weights(f.weightCount);
  Lcg noise{seed};
  for (float& w : weights) w = static_cast<float>(0.6 * noise.next());
  f.weights = weights.data();
  return cnnFToCnnC(&f);
}

// Mean cross entropy of a net over the phrase frames (classes 0-3) of a user's clean sets.
double crossEntropy(const AdaptAcousticModel& model, const User& user) {
  // A char net is converted to the deep form so that one forward pass serves both kinds. For a
  // deep net the pointer stays null, and it is handed to dnnFreeC at the end all the same.
  DnnCC* converted = model.cnn != nullptr ? cnnCToDnnC(model.cnn) : nullptr;
  DnnNet* net = dnnInitC(converted != nullptr ? converted : model.dnn);
  double sum = 0;
  uint32_t count = 0;
  std::vector<float> out(kOutputs);
  for (const auto& e : user.enrollments) {
    const FeatureSet& set = e->sets[0];
    for (size_t f = 0; f < set.phones.size(); ++f) {
      if (set.phones[f] < 0) continue;
      std::vector<int16_t> in(set.values.begin() + f * kDim, set.values.begin() + (f + 1) * kDim);
      DnnVector input{0, in.data()}, output{1, out.data()};
      dnnThink(net, &input, &output, nullptr);
      const int16_t label = set.states[f];
      // The outputs are natural logarithms, as the exp below shows, so the label's output is
      // subtracted directly: a probability of 0.5 adds about 0.693. The state can index the
      // outputs because the fixture's model map is the identity. The floor of 1e-15 below limits a
      // single term to about 34.5.
      sum -= out[label];
      // A char net's outputs are independent sigmoids: its trainer's error adds the other
      // trained outputs' -log(1 - o).
      if (model.cnn != nullptr)
        for (int16_t other = 0; other < 4; ++other)
          if (other != label) sum -= std::log(std::max(1.0 - std::exp(double{out[other]}), 1e-15));
      ++count;
    }
  }
  dnnFree(net);
  dnnFreeC(converted);
  return sum / count;
}

// Compares content instead of addresses, so two separately allocated nets with the same numbers
// are equal. The weights take one byte each, which is why weightCount is used without a sizeof,
// while scales take two.
std::vector<uint8_t> bytesOf(const AdaptAcousticModel& m) {
  std::vector<uint8_t> out;
  auto add = [&](const void* p, size_t n) {
    out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  if (m.cnn != nullptr) {
    add(m.cnn->sizes, sizeof m.cnn->sizes);
    add(m.cnn->scales, m.cnn->scaleCount * sizeof(uint16_t));
    add(m.cnn->weights, m.cnn->weightCount);
  }
  if (m.dnn != nullptr) {
    add(m.dnn->sizes, m.dnn->layerCount * sizeof(uint16_t));
    add(m.dnn->scales, m.dnn->scaleCount * sizeof(uint16_t));
    add(m.dnn->weights, m.dnn->weightCount);
  }
  return out;
}

// Members are public: the table of bad inputs spoils them through plain functions.
class NetAdapt : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t", "s"}));
    ASSERT_EQ(names->stateCount, kOutputs);
    for (uint16_t s = 0; s < kOutputs; ++s) map.push_back(s);
    resetParams();
  }
  // Takes raw pointers into ignore and noise, so it has to be called again after either is
  // reassigned. The ignore length includes the terminating zero, which makes it 5 for ".pau".
  void resetParams() {
    params = AdaptParamsTrig{};
    params.ignorePhones = ignore.data();
    params.ignorePhonesLength = static_cast<uint32_t>(ignore.size() + 1);
    params.noiseIndexCount = 1;
    params.noiseIndexes = noise.data();
    params.sampPerCatWithin = params.sampPerCatAcross = 40;
    params.sampPerCatMinWithin = params.sampPerCatMinAcross = 3;
    params.learnRateWithin = params.learnRateAcross = 410;  // 0.1
    params.iterationsWithin = params.iterationsAcross = 6;
    params.useFeat = 1;
    // The two 410s are on different scales: 410 / 4096 is about 0.1 for the learning rates, and
    // 410 / 8192 is about 0.05 here.
    params.randFactor = 410;  // 0.05
    params.learnDecay = 8192;
    params.errorFunction = 1;
    params.layers = 2;
  }
  void TearDown() override {
    clearUsers();
    for (AdaptTriggerUser& s : slots) {
      memFree(s.kept16);
      memFree(s.kept32);
    }
    cnnCFree(source.cnn);
    dnnFreeC(source.dnn);
    namesFree(names);
    Adapt_destroy(adapt);
  }

  // Frees the adapted nets and drops the users, but leaves slots pointing at the dropped data.
  // sync has to follow before the next adaptUser.
  void clearUsers() {
    for (auto& u : users) {
      cnnCFree(u->slot.cnn);
      dnnFreeC(u->slot.dnn);
    }
    users.clear();
  }
  void useSource(bool deep, uint32_t seed) {
    cnnCFree(source.cnn);
    dnnFreeC(source.dnn);
    // Clearing both pointers matters when the kind changes: the pointer of the other kind would
    // otherwise still name the net just freed.
    source = AdaptAcousticModel{};
    if (deep) {
      source.dnn = deepNet(seed);
      source.dnnCount = 1;
    } else {
      source.cnn = charNet(seed);
      source.cnnCount = 1;
    }
  }
  User& addUser(const std::string& name, uint16_t internal = 0) {
    users.push_back(std::make_unique<User>());
    users.back()->name = name;
    users.back()->internal = internal;
    return *users.back();
  }
  // Points the user list at the users (after adding enrollments).
  void sync() {
    // The kept arrays are filled by a run and owned by the slots, so they are freed here before
    // the list is rebuilt.
    for (AdaptTriggerUser& s : slots) {
      memFree(s.kept16);
      memFree(s.kept32);
    }
    slots.clear();
    for (auto& u : users) {
      u->sync();
      AdaptTriggerUser s{};
      s.used = 1;
      s.name = u->name.data();
      s.nameLength = static_cast<uint16_t>(u->name.size() + 1);
      s.internal = u->internal;
      s.enrollmentCount = static_cast<uint32_t>(u->data.size());
      s.enrollments = u->data.data();
      s.acousticModelCount = 1;
      s.acousticModels = &u->slot;
      slots.push_back(s);
    }
    list.validCount = list.slotCount = static_cast<uint32_t>(slots.size());
    list.slots = slots.data();
  }
  int adaptUser(int32_t index, int method) {
    return nnetAdapt(adapt, &source, names, method, &params, index, &list, 0, map.data(),
                     static_cast<uint32_t>(map.size()));
  }
  std::vector<uint16_t> keptClasses(int32_t index) const {
    const AdaptTriggerUser& u = slots[index];
    return std::vector<uint16_t>(u.kept16, u.kept16 + u.keptCount);
  }
  std::vector<uint32_t> keptCounts(int32_t index) const {
    const AdaptTriggerUser& u = slots[index];
    return std::vector<uint32_t>(u.kept32, u.kept32 + u.keptCount);
  }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptObject* adapt = nullptr;
  Names* names = nullptr;
  // Stays null except while the "no names" case swaps it with names. The loop there swaps back, so
  // that TearDown frees the real object.
  Names* spareNames = nullptr;
  AdaptAcousticModel source{};
  std::vector<uint16_t> map;
  std::string ignore = ".pau";
  std::vector<int32_t> noise{0};
  AdaptParamsTrig params{};
  std::vector<std::unique_ptr<User>> users;
  std::vector<AdaptTriggerUser> slots;
  AdaptTriggerUserList list{};
};

TEST_F(NetAdapt, WithinTrainingLowersTheCrossEntropyOfEitherNetKind) {
  for (bool deep : {true, false}) {
    SCOPED_TRACE(deep ? "deep net" : "char net");
    useSource(deep, 11);
    clearUsers();
    User& alice = addUser("alice");
    // Three enrollments of 12 frames give each class 36 frames, which is the count expected at the
    // end. It stays 36 although the quota is 40, so the count covers collected frames and not
    // topped-up rows.
    for (uint32_t e = 0; e < 3; ++e) alice.addEnrollment(0, phrase(12), 1, e + 1);
    sync();
    const double before = crossEntropy(source, alice);
    ASSERT_EQ(adaptUser(0, ADAPT_METHOD_WITHIN), 0) << lastError();
    ASSERT_EQ(deep ? alice.slot.dnnCount : alice.slot.cnnCount, 1);
    EXPECT_EQ(deep ? alice.slot.cnn : nullptr, nullptr);
    const double after = crossEntropy(alice.slot, alice);
    RecordProperty(deep ? "deep_cross_entropy" : "char_cross_entropy",
                   std::to_string(before) + " -> " + std::to_string(after));
    EXPECT_LT(after, before * 0.8) << before << " -> " << after;
    EXPECT_EQ(keptClasses(0), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(keptCounts(0), (std::vector<uint32_t>{36, 36, 36, 36}));
  }
}

// The trainer runs on one thread with fixed seeds: two runs give the same bytes.
TEST_F(NetAdapt, SameInputsGiveByteIdenticalNets) {
  for (bool deep : {true, false}) {
    for (int method : {ADAPT_METHOD_WITHIN, ADAPT_METHOD_ACROSS}) {
      SCOPED_TRACE(std::string(deep ? "deep" : "char") + (method == ADAPT_METHOD_WITHIN ? " within" : " across"));
      useSource(deep, 5);
      clearUsers();
      addUser("alice").addEnrollment(0, phrase(10), 1, 1);
      addUser("bob").addEnrollment(1, phrase(10), 1, 2);
      sync();
      ASSERT_EQ(adaptUser(0, method), 0) << lastError();
      // The bytes are copied before the second run because that run writes its net to the same
      // slot. The last check rules out that both runs merely returned a copy of the source.
      const std::vector<uint8_t> first = bytesOf(users[0]->slot);
      ASSERT_EQ(adaptUser(0, method), 0) << lastError();
      EXPECT_EQ(bytesOf(users[0]->slot), first);
      EXPECT_NE(bytesOf(source), first);
    }
  }
}

// Across training counts the other speakers' frames for the second copy of each class; a
// background pseudo-user is the owner's own data (labelled through the model map) and only
// the owner's; a real user with such a name is an ordinary other speaker.
TEST_F(NetAdapt, AcrossTrainingTakesOtherSpeakersAndOnlyTheOwnersBackgroundData) {
  useSource(true, 3);
  addUser("alice").addEnrollment(0, phrase(10), 1, 1);
  addUser("bob").addEnrollment(1, {{0, 7}, {1, 7}, {5, 9}}, 1, 2);  // class 5 is not alice's
  // Background frames carry a phone index outside the phrase classes: only the model map
  // labels them.
  addUser("alice:..background_data..", 1).addEnrollment(2, phrase(4), 1, 3, 7);
  addUser("bob:..background_data..", 1).addEnrollment(3, phrase(50), 1, 4, 7);
  sync();
  ASSERT_EQ(adaptUser(0, ADAPT_METHOD_ACROSS), 0) << lastError();
  // The second copy of class c has the number c + 8. Class 8 has 11 frames, 7 from bob and 4 from
  // alice's background, and class 10 has just the 4 background frames. Bob's 50 background frames
  // and his class 5 appear nowhere.
  EXPECT_EQ(keptClasses(0), (std::vector<uint16_t>{0, 8, 1, 9, 2, 10, 3, 11}));
  EXPECT_EQ(keptCounts(0), (std::vector<uint32_t>{10, 11, 10, 11, 10, 4, 10, 4}));
  EXPECT_EQ(users[0]->slot.dnn->sizes[2], kOutputs);

  // The same name on a user added by name (internal flag 0) is someone else's speech.
  slots[2].internal = 0;
  ASSERT_EQ(adaptUser(0, ADAPT_METHOD_ACROSS), 0) << lastError();
  // Read as ordinary speech, the background frames are labelled by their phone, 7, which alice
  // does not have, so they add nothing. Class 8 falls from 11 to bob's 7, and classes 10 and 11
  // disappear for want of frames.
  EXPECT_EQ(keptClasses(0), (std::vector<uint16_t>{0, 8, 1, 9, 2, 3}));
  EXPECT_EQ(keptCounts(0), (std::vector<uint32_t>{10, 7, 10, 7, 10, 10}));
}

// The traces of a run (verbosity 3) name the method, the classes and the data used.
TEST_F(NetAdapt, TracesFollowTheRun) {
  useSource(true, 3);
  addUser("alice").addEnrollment(0, phrase(6), 1, 1);
  addUser("bob").addEnrollment(1, {{0, 7}, {5, 7}}, 1, 2);
  // Four background frames per class are just above the minimum of 3, so the second copies survive
  // and the trace reports 4 * 2 = 8 classes.
  addUser("alice:..background_data..", 1).addEnrollment(2, phrase(4), 1, 3, 7);
  sync();
  adapt->verbosity = 3;
  testing::internal::CaptureStdout();
  const int code = adaptUser(0, ADAPT_METHOD_ACROSS);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0) << lastError();
  for (const char* line : {"******* ADAPTATING!!! **********", "      train          = ACROSS", "NUM CLASS: 8",
                           "Ignoring phn '.pau'", "Using other speaker data: alice:..background_data..",
                           "Skip orig cat 5, not in user 0 (processing user 1)", "WITHOUT REVERB",
                           "******* DONE ADAPTATING!!! **********"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(NetAdapt, ClassesWithTooFewFramesAreDroppedAndNoneLeftGivesACopy) {
  useSource(true, 7);
  addUser("alice").addEnrollment(0, {{0, 12}, {1, 3}, {2, 4}, {3, 12}}, 1, 1);
  sync();
  ASSERT_EQ(adaptUser(0, ADAPT_METHOD_WITHIN), 0) << lastError();
  EXPECT_EQ(keptClasses(0), (std::vector<uint16_t>{0, 2, 3}));  // 3 frames with min 3: dropped
  EXPECT_EQ(keptCounts(0), (std::vector<uint32_t>{12, 4, 12}));

  // Ignoring the four phones of the phrase leaves nothing to train. The pointers are taken again
  // because the assignment may have moved the string.
  ignore = "k ae t s";
  params.ignorePhones = ignore.data();
  params.ignorePhonesLength = static_cast<uint32_t>(ignore.size() + 1);
  ASSERT_EQ(adaptUser(0, ADAPT_METHOD_WITHIN), 0) << lastError();
  EXPECT_TRUE(keptClasses(0).empty());
  EXPECT_EQ(bytesOf(users[0]->slot), bytesOf(source));
  // The fallback must be a separate net: TearDown frees both the slot's net and the source's, and
  // a shared pointer would be freed twice.
  EXPECT_NE(users[0]->slot.dnn, source.dnn);
}

// Within training with surrounding data also trains the ".any" output (an output of the
// specials), which must then have frames.
TEST_F(NetAdapt, SurroundingDataTrainsTheAnyOutput) {
  useSource(true, 4);
  const uint16_t any = static_cast<uint16_t>(namesIndexOf(names, ".any"));
  addUser("alice").addEnrollment(0, {{0, 10}, {1, 10}, {static_cast<int16_t>(any), 8}}, 1, 1);
  addUser("bob").addEnrollment(0, {{0, 10}, {1, 10}}, 1, 2);
  sync();
  params.trainWithSurrounding = 1;
  ASSERT_EQ(adaptUser(0, ADAPT_METHOD_WITHIN), 0) << lastError();
  EXPECT_EQ(keptClasses(0), (std::vector<uint16_t>{0, 1, any}));
  // Bob has no ".any" frames, so the flag that works for alice is an error for him until it is
  // switched off below.
  EXPECT_EQ(adaptUser(1, ADAPT_METHOD_WITHIN), ADAPT_ERROR_NO_SURROUNDING);
  EXPECT_EQ(lastError(), "Error: no surrounding data to train on");
  params.trainWithSurrounding = 0;
  EXPECT_EQ(adaptUser(1, ADAPT_METHOD_WITHIN), 0) << lastError();
}

// Wrong calls and enrollments that lie about their sizes: a code and a text, the slot's net
// untouched.
TEST_F(NetAdapt, BadInputIsRefusedAndTheSlotKeepsItsNet) {
  struct Case {
    const char* what;
    int code;
    const char* text;
    void (*spoil)(NetAdapt&);
    int method = ADAPT_METHOD_WITHIN;
  };
  // Each entry breaks one thing in an otherwise good set-up. With two feature sets per enrollment,
  // noise index 2 names a third that does not exist; with the map cut to 2 entries, state 2 is the
  // first beyond it; map[1] = 8 points past outputs 0 to 7.
  const Case cases[] = {
      {"no ignore list", 3, "called nnetAdapt() with no ignorePhnList",
       [](NetAdapt& t) { t.params.ignorePhonesLength = 0; }},
      {"empty ignore list", 3, "called nnetAdapt() with no ignorePhnList", [](NetAdapt& t) { t.ignore[0] = '\0'; }},
      {"GPU", ADAPT_ERROR_NO_GPU, "Error: no GPU support compiled in", [](NetAdapt& t) { t.params.trainGpu = 1; }},
      {"no enrollments", ADAPT_ERROR_NO_ENROLLMENTS, "called nnetAdapt() with no enrollments",
       [](NetAdapt& t) { t.slots[0].enrollmentCount = 0; }},
      {"across alone", ADAPT_ERROR_ACROSS_USERS, "Need at least 2 users for 'across' training",
       [](NetAdapt& t) { t.slots[1].used = 0; }, ADAPT_METHOD_ACROSS},
      {"state beyond the map", 3, "state >= numModelMap", [](NetAdapt& t) { t.map.resize(2); }},
      {"output beyond the net", 9, "category in enrollment out of range", [](NetAdapt& t) { t.map[1] = kOutputs; }},
      {"values shorter than frames", 9, "enrollment 0 of user 0: feature counts disagree with sizes",
       [](NetAdapt& t) { t.users[0]->enrollments[0]->feats[0].valueCount -= 1; }},
      {"labels without lists", 9, "enrollment 0 of user 0: feature counts disagree with sizes",
       [](NetAdapt& t) { t.users[0]->enrollments[0]->feats[0].states = nullptr; }},
      {"other dimension", 19, "dimensions of enrollments not all the same",
       [](NetAdapt& t) { t.users[0]->enrollments[0]->feats[0].dimension = kDim - 1; }},
      {"missing noisy copy", 9, "noise features not consistent", [](NetAdapt& t) { t.noise[0] = 2; }},
      {"other speaker's missing copy", 9, "noise features not consistent",
       [](NetAdapt& t) { t.users[1]->data[0].featureSetCount = 0; }, ADAPT_METHOD_ACROSS},
      {"no net", 3, "can't find suitable network in acoustic model", [](NetAdapt& t) { t.source.dnnCount = 0; }},
      {"no names", ADAPT_ERROR_ARGUMENT, "called nnetAdapt() with NULL pointer(s)",
       [](NetAdapt& t) { std::swap(t.names, t.spareNames); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useSource(true, 2);
    clearUsers();
    addUser("alice").addEnrollment(0, phrase(8), 2, 1);
    addUser("bob").addEnrollment(1, phrase(8), 2, 2);
    // A previous case may have altered these, so each round starts afresh. resetParams comes after
    // ignore and noise have their values, as it stores their addresses, and sync comes before
    // spoil, which edits the synced structures.
    ignore = ".pau";
    map.clear();
    for (uint16_t s = 0; s < kOutputs; ++s) map.push_back(s);
    noise = {0};
    resetParams();
    sync();
    // A net from another seed is placed in the slot beforehand, so the pointer comparison shows
    // whether a refused run replaced it. clearUsers frees it later.
    DnnCC* before = deepNet(99);
    users[0]->slot.dnn = before;
    users[0]->slot.dnnCount = 1;
    c.spoil(*this);
    EXPECT_EQ(adaptUser(0, c.method), c.code);
    EXPECT_EQ(lastError(), c.text);
    EXPECT_EQ(users[0]->slot.dnn, before);
    if (names == nullptr) std::swap(names, spareNames);
  }
}

// ---------------------------------------------------------------------------------------
// Selection sampling and top-up on a bare buffer.

// An enrollment whose frame f of feature set k carries the value f + 1000 k in its first
// feature, so that a row tells where it came from; classes 2 (50 frames) and 3 (30 frames).
struct TaggedEnrollment {
  static constexpr uint32_t kFrames = 80;
  std::vector<std::vector<int16_t>> values;
  std::vector<int16_t> phones, states;
  std::vector<AdaptTriggerFeat> sets;
  AdaptTriggerEnrollData data{};
  AdaptTriggerUser user{};

  // Builds setCount copies of the same 80 labelled frames. With three sets the tags run from 0 to
  // 2079, and tag / 1000 and tag % 1000 give back the set and the frame: 2037 is frame 37 of set
  // 2.
  explicit TaggedEnrollment(uint32_t setCount) {
    for (uint32_t f = 0; f < kFrames; ++f) {
      phones.push_back(f < 50 ? 2 : 3);
      states.push_back(f < 50 ? 2 : 3);
    }
    values.resize(setCount);
    for (uint32_t k = 0; k < setCount; ++k) {
      for (uint32_t f = 0; f < kFrames; ++f) {
        values[k].push_back(static_cast<int16_t>(f + 1000 * k));
        for (uint32_t j = 1; j < kDim; ++j) values[k].push_back(static_cast<int16_t>(j * 100));
      }
      AdaptTriggerFeat set{};
      set.frameCount = set.labelCount = kFrames;
      set.dimension = kDim;
      set.valueCount = kFrames * kDim;
      set.values = values[k].data();
      set.phones = phones.data();
      set.states = states.data();
      sets.push_back(set);
    }
    data.featureSetCount = setCount;
    data.featureSets = sets.data();
    user.used = 1;
    user.enrollmentCount = 1;
    // user points at data inside this same object, so a copy of the struct would still refer to
    // the original's members. The tests use each instance in place.
    user.enrollments = &data;
  }
};

struct Buffer {
  std::vector<uint16_t> classes;
  std::vector<uint32_t> first, wanted, available, next;
  std::vector<float> values;
  std::vector<uint16_t> labels;
  AdaptSampleBuffer b{};

  Buffer(std::vector<uint16_t> classList, const std::vector<uint32_t>& quotas, std::vector<uint32_t> counts)
      : classes(std::move(classList)), wanted(quotas), available(std::move(counts)) {
    // Each class gets a contiguous block of rows as long as its quota: quotas of 10 and 7 give
    // first = {0, 10} and 17 rows. next begins at the start of the block and moves on as rows are
    // filled.
    uint32_t rows = 0;
    for (uint32_t q : quotas) first.push_back(rows), rows += q;
    next = first;
    values.assign(size_t{rows} * kDim, -1.0f);
    labels.assign(rows, 0xffff);
    b = AdaptSampleBuffer{rows, kDim, values.data(), labels.data(), static_cast<uint32_t>(classes.size()),
                          classes.data(), first.data(), wanted.data(), available.data(), next.data()};
  }
  // Rows hold the feature divided by 4096, so the product restores the integer tag: 1049 is stored
  // as about 0.256 and comes back as 1049.
  int32_t tag(uint32_t row) const { return static_cast<int32_t>(std::lround(values[size_t{row} * kDim] * 4096.0f)); }
};

// Keeps pointers to map and noise without copying them, so both must outlive the spec. The
// surrounding value 0xffff matches no class, since classes here are below 8.
AdaptSampleSpec plainSpec(const std::vector<uint16_t>& map, const std::vector<int32_t>& noise) {
  AdaptSampleSpec spec{};
  spec.modelMap = map.data();
  spec.mapCount = static_cast<uint32_t>(map.size());
  spec.classSpace = kOutputs;
  spec.stateLimit = kOutputs;
  spec.surrounding = 0xffff;
  spec.noiseCount = static_cast<uint32_t>(noise.size());
  spec.noiseIndexes = noise.data();
  return spec;
}

// Over 1000 seeds every frame of a 50-frame class is taken for a quota of 10 equally often
// (scipy's chi-square test on the counts), and every class gets exactly its quota.
TEST_F(NetAdapt, SelectionSamplingTakesEachFrameEquallyOftenAndFillsEveryQuota) {
  TaggedEnrollment enrollment(1);
  const AdaptSampleSpec spec = plainSpec(map, noise);
  std::vector<uint32_t> counts(50, 0);
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    // A fresh buffer is needed for each seed, because a run counts wanted and available down to 0
    // and fills the rows. Selection sampling takes a frame with chance wanted / available,
    // starting at 10 / 50, which meets the quota exactly.
    Buffer buffer({2, 3}, {10, 7}, {50, 30});
    RanState* generator = ranNew(seed);
    ASSERT_EQ(addTrainingSamples(adapt, &spec, &enrollment.user, 0, 1, 0, &buffer.b, generator), 0) << lastError();
    ranFree(generator);
    ASSERT_EQ(buffer.next[0] - buffer.first[0], 10u);
    ASSERT_EQ(buffer.next[1] - buffer.first[1], 7u);
    ASSERT_EQ(buffer.wanted, (std::vector<uint32_t>{0, 0}));
    ASSERT_EQ(buffer.available, (std::vector<uint32_t>{0, 0}));
    for (uint32_t row = 0; row < 17; ++row) {
      const int32_t frame = buffer.tag(row);
      ASSERT_EQ(buffer.labels[row], row < 10 ? 2 : 3);
      ASSERT_TRUE(row < 10 ? frame < 50 : frame >= 50 && frame < 80) << frame;
      // Over the 1000 runs the 50 frames share 10 * 1000 picks, so each is expected about 200
      // times.
      if (row < 10) ++counts[frame];
    }
  }
  std::string arguments;
  for (uint32_t c : counts) arguments += " " + std::to_string(c);
  const std::string command =
      "/usr/bin/python3 -c 'import sys; from scipy.stats import chisquare; "
      "print(chisquare([int(x) for x in sys.argv[1:]]).pvalue)'" + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  double p = -1;
  const int read = std::fscanf(pipe, "%lf", &p);
  pclose(pipe);
  if (read != 1) GTEST_SKIP() << "python3-scipy is not installed";
  RecordProperty("chi_square_p", std::to_string(p));
  EXPECT_GT(p, 0.01) << "counts:" << arguments;
}

TEST_F(NetAdapt, ReverbTableChoosesTheSetEachFrameIsReadFrom) {
  TaggedEnrollment enrollment(3);
  // This local list of set numbers hides the fixture's user list. Set 1 is the listed one and the
  // table offers set 2 in its place, so set 0 must not be read.
  const std::vector<int32_t> list{1};
  int16_t lower[] = {500}, upper[] = {1000}, replacement[] = {2};
  const AdaptNoisyIdxReverb reverb{1, lower, upper, replacement};
  AdaptSampleSpec spec = plainSpec(map, list);
  spec.reverbCount = 1;
  spec.reverbs = &reverb;
  // The quota equals the 50 frames available, so each frame is taken and row r holds frame r.
  Buffer buffer({2}, {50}, {50});
  RanState* generator = ranNew(4);
  ASSERT_EQ(addTrainingSamples(adapt, &spec, &enrollment.user, 0, 1, 0, &buffer.b, generator), 0) << lastError();
  ranFree(generator);
  uint32_t fromCopy[3] = {0, 0, 0};
  for (uint32_t row = 0; row < 50; ++row) {
    const int32_t tag = buffer.tag(row);
    EXPECT_EQ(tag % 1000, static_cast<int32_t>(row));  // every frame taken, in order
    ++fromCopy[tag / 1000];
  }
  EXPECT_EQ(fromCopy[0], 0u);
  EXPECT_GT(fromCopy[1], 10u);
  EXPECT_GT(fromCopy[2], 10u);
}

TEST_F(NetAdapt, TopUpCopiesCollectedRowsPerturbedByTheRandFactor) {
  TaggedEnrollment enrollment(1);
  const AdaptSampleSpec spec = plainSpec(map, noise);
  for (float randFactor : {0.0f, 0.1f}) {
    SCOPED_TRACE(randFactor);
    // Class 2 collects 50 of 60 rows and class 3 collects 30 of 40, leaving 10 wanted in each.
    // Class 2 owns rows 0 to 59, so its topped-up rows are 50 to 59.
    Buffer buffer({2, 3}, {60, 40}, {50, 30});  // quotas above what the enrollment holds
    RanState* generator = ranNew(2);
    ASSERT_EQ(addTrainingSamples(adapt, &spec, &enrollment.user, 0, 1, 0, &buffer.b, generator), 0);
    ASSERT_EQ(buffer.wanted, (std::vector<uint32_t>{10, 10}));
    ASSERT_EQ(topUpTrainingRows(adapt, &buffer.b, randFactor, generator), 0) << lastError();
    ranFree(generator);
    EXPECT_EQ(buffer.wanted, (std::vector<uint32_t>{0, 0}));
    for (uint32_t row = 50; row < 60; ++row) {
      EXPECT_EQ(buffer.labels[row], 2);
      const float* copy = &buffer.values[size_t{row} * kDim];
      bool exact = false, near = false;
      // A topped-up row must resemble one collected row in all six features. With a factor of 0 it
      // equals that row. With 0.1 each feature may move by a tenth of its size, and 1e-6 allows
      // for float rounding.
      for (uint32_t source = 0; source < 50; ++source) {
        const float* from = &buffer.values[size_t{source} * kDim];
        bool same = true, close = true;
        for (uint32_t j = 0; j < kDim; ++j) {
          same = same && copy[j] == from[j];
          close = close && std::fabs(copy[j] - from[j]) <= 0.1f * std::fabs(from[j]) + 1e-6f;
        }
        exact = exact || same;
        near = near || close;
      }
      EXPECT_EQ(exact, randFactor == 0.0f) << "row " << row;
      EXPECT_TRUE(near) << "row " << row;
    }
  }
  // With a quota of 5 and no collected row there is nothing to copy, so the call has to report an
  // error for the class.
  Buffer empty({2}, {5}, {0});
  RanState* generator = ranNew(2);
  EXPECT_EQ(topUpTrainingRows(adapt, &empty.b, 0.0f, generator), ADAPT_ERROR_CLASS_WITHOUT_DATA);
  EXPECT_EQ(lastError(), "no data for class in adaptation");
  ranFree(generator);
}

}  // namespace
