// Speaker-verification nets on hand-made enrollments and a hand-set base net whose outputs
// pick feature columns: the phrase span, the votes and assigned outputs, the impostor row of
// each SV method, the background selection, noisy copies, the refusals, repeatable training,
// the split and the score.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

constexpr uint32_t L = 4;       // feature columns
constexpr int16_t kOne = 4096;  // 1.0 in Q12

struct FreeF {
  void operator()(DnnFC* n) const { dnnFreeF(n); }
};
struct FreeC {
  void operator()(DnnCC* n) const { dnnFreeC(n); }
};
using NetF = std::unique_ptr<DnnFC, FreeF>;
using NetC = std::unique_ptr<DnnCC, FreeC>;

// The base net: a linear copy of the L inputs, then O softmax outputs where output o < L
// follows column o with gain 8 and the others stay at 0. A frame e_k votes for output k; a
// zero frame ties and votes for output 0.
NetF pickerNet(uint32_t O) {
  const uint32_t sizes[] = {L + 1, L + 1, O}, kinds[] = {3, 3, 4}, bias[] = {1, 1, 0};
  NetF net(dnnCreateF(3, sizes, kinds, bias, 7));
  float* w = net->weights;
  std::memset(w, 0, net->weightCount * sizeof(float));
  for (uint32_t r = 0; r < L; ++r) w[r * (L + 1) + r] = 1.0f;
  float* out = w + L * (L + 1);
  // Output 0's bias wins a zero frame; the small distinct biases of the others keep their
  // rows apart without changing a vote.
  for (uint32_t o = 0; o < O; ++o) {
    if (o < L) out[o * (L + 1) + o] = 8.0f;
    out[o * (L + 1) + L] = o == 0 ? 0.05f : 0.001f * o;
  }
  return net;
}

// One enrollment: frames (column k set to `level` for each listed column, -1 for a zero frame),
// per-frame phone indexes, the phrase span and noisy copies (the clean frames scaled).
struct Enrollment {
  std::vector<std::vector<int16_t>> sets;
  std::vector<int16_t> phones;
  std::vector<AdaptTriggerFeat> feats;
  AdaptTriggerEnrollStats stats{};

  Enrollment(const std::vector<int>& columns, uint32_t begin, uint32_t end, int noisyCopies = 0) {
    for (int copy = 0; copy <= noisyCopies; ++copy) {
      std::vector<int16_t> values;
      for (int c : columns)
        for (uint32_t k = 0; k < L; ++k)
          values.push_back(c == static_cast<int>(k) ? static_cast<int16_t>(kOne - 256 * copy) : 0);
      sets.push_back(values);
    }
    phones.assign(columns.size(), 1);
    stats.phraseBegin = stats.energyBegin = begin;
    stats.phraseEnd = stats.energyEnd = end;
    sync();
  }
  void sync() {
    feats.assign(sets.size(), AdaptTriggerFeat{});
    for (size_t s = 0; s < sets.size(); ++s) {
      AdaptTriggerFeat& f = feats[s];
      f.frameCount = static_cast<uint32_t>(sets[s].size() / L);
      f.dimension = L;
      f.valueCount = static_cast<uint32_t>(sets[s].size());
      f.values = sets[s].data();
    }
    feats[0].labelCount = static_cast<uint32_t>(phones.size());
    feats[0].phones = phones.data();
  }
};

struct User {
  std::vector<std::unique_ptr<Enrollment>> recordings;
  std::vector<AdaptTriggerEnrollData> data;
  void add(std::unique_ptr<Enrollment> e) {
    recordings.push_back(std::move(e));
    data.clear();
    for (auto& r : recordings) {
      AdaptTriggerEnrollData d{};
      d.featureSetCount = static_cast<uint32_t>(r->feats.size());
      d.featureSets = r->feats.data();
      d.statsCount = 1;
      d.stats = &r->stats;
      data.push_back(d);
    }
  }
};

// A user list over users that enroll with frames of one column (optionally noisy copies).
struct Users {
  std::vector<User> users;
  std::vector<AdaptTriggerUser> slots;
  AdaptTriggerUserList list{};

  User& add(const std::vector<std::vector<int>>& enrollments, int noisyCopies = 0) {
    users.emplace_back();
    for (const auto& columns : enrollments)
      users.back().add(std::make_unique<Enrollment>(columns, 0, static_cast<uint32_t>(columns.size()), noisyCopies));
    return users.back();
  }
  const AdaptTriggerUserList* sync() {
    slots.assign(users.size(), AdaptTriggerUser{});
    for (size_t k = 0; k < users.size(); ++k) {
      slots[k].used = 1;
      slots[k].enrollmentCount = static_cast<uint32_t>(users[k].data.size());
      slots[k].enrollments = users[k].data.data();
    }
    list.slotCount = list.validCount = static_cast<uint32_t>(slots.size());
    list.slots = slots.data();
    return &list;
  }
};

std::vector<int> frames(int column, int count) { return std::vector<int>(count, column); }

struct Params {
  AdaptParamsNnsv p{};
  std::vector<int32_t> noise;
  std::vector<int16_t> background;
  Params() {
    p.epochs = 3;
    p.momentum = 0;
    p.learnRate = 100;  // 0.1
    p.learnRateDecay = 500;
    p.minError = 0;
    p.dropout = 0;
    p.scale = 1000;
  }
  const AdaptParamsNnsv* get() {
    p.noiseIndexCount = static_cast<int32_t>(noise.size());
    p.noiseIndexes = noise.empty() ? nullptr : noise.data();
    p.backgroundCount = static_cast<int32_t>(background.size());
    p.background = background.empty() ? nullptr : background.data();
    return &p;
  }
};

// Labelled background vectors (label, then L values) of one column each.
std::vector<int16_t> labelledBackground(const std::vector<std::pair<int16_t, int>>& vectors) {
  std::vector<int16_t> out;
  for (auto [label, column] : vectors) {
    out.push_back(label);
    for (uint32_t k = 0; k < L; ++k) out.push_back(column == static_cast<int>(k) ? kOne / 2 : 0);
  }
  return out;
}

class AdaptNnsv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { Adapt_destroy(adapt); }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }
  int enroll(Params& params, Users& users, DnnFC* net, int32_t method, int32_t threads = 1) {
    adaptObjectClear(adapt);
    return nnsvEnroll(adapt, params.get(), users.sync(), net, -1.0f, 1, method, threads, nullptr, nullptr);
  }
  AdaptObject* adapt = nullptr;
};

// ------------------------------------------------------------------------------------------
// The phrase span

TEST_F(AdaptNnsv, PhraseSpanNarrowsToPhonesAboveZero) {
  struct Case {
    const char* name;
    uint32_t phraseBegin, phraseEnd, energyBegin, energyEnd;
    std::vector<int16_t> phones;  // empty: no phone list
    uint32_t begin, end;
  } cases[] = {
      {"overlap of the spans, no phones", 2, 9, 3, 8, {}, 3, 8},
      {"phones 0 and -1 only keep the spans", 1, 9, 1, 9, {-1, 0, 0, -1, 0, 0, 0, -1, 0, 0}, 1, 9},
      {"first and last phone above 0", 0, 10, 0, 10, {-1, 0, 0, 4, 5, 0, 6, 0, 0, -1}, 3, 7},
      {"a phone before the span is not looked at", 3, 10, 3, 10, {2, 0, 0, 0, 0, 7, 0, 0, 0, 0}, 5, 10},
      {"a single phone frame keeps the end", 0, 10, 0, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 9, 10},
      {"a phone list longer than the frames is ignored", 0, 4, 0, 4, {0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9}, 0, 4},
      {"an end beyond the phone list keeps the listed part", 0, 50, 0, 50, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 1, 3},
      {"an empty span stays empty", 6, 2, 6, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 2},
  };
  for (const Case& c : cases) {
    Enrollment e(frames(0, 10), 0, 10);
    e.stats = AdaptTriggerEnrollStats{};
    e.stats.phraseBegin = c.phraseBegin;
    e.stats.phraseEnd = c.phraseEnd;
    e.stats.energyBegin = c.energyBegin;
    e.stats.energyEnd = c.energyEnd;
    e.phones = c.phones;
    e.sync();
    if (c.phones.empty()) e.feats[0].phones = nullptr, e.feats[0].labelCount = 0;
    AdaptTriggerEnrollData d{0, 0, 1, e.feats.data(), 1, &e.stats};
    uint32_t begin = 99, end = 99;
    ASSERT_EQ(getBegAndEndFrame(adapt, &d, &begin, &end), 0) << c.name;
    EXPECT_EQ(begin, c.begin) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
  AdaptTriggerEnrollData noStats{};
  uint32_t b = 0, e = 0;
  EXPECT_EQ(getBegAndEndFrame(adapt, &noStats, &b, &e), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "NULL pointer in getBegAndEndFrame");
}

// ------------------------------------------------------------------------------------------
// Enrollment

// Training with a learning rate of 0 fails after the last layer is rebuilt, which leaves the
// rebuilt rows to look at: user rows copied from the voted outputs, the impostor row by method.
TEST_F(AdaptNnsv, RebuiltLastLayerCopiesVotedRowsAndMakesTheImpostorRowByMethod) {
  constexpr uint32_t O = 6, W = L + 1;
  NetF base = pickerNet(O);
  const float* baseRows = base->weights + L * W;
  auto row = [&](uint32_t o, uint32_t w) { return baseRows[o * W + w]; };
  for (int32_t method : {0, 1, 2}) {
    Users users;
    users.add({frames(2, 5), frames(-1, 3)});   // votes 2 (and 0 for the zero frames)
    users.add({frames(3, 4), frames(1, 2)});   // votes 3 over 1
    Params params;
    params.p.learnRate = 0;
    params.background = labelledBackground({{1, 1}, {4, 3}});
    NetF net(dnnCopyF(base.get()));
    EXPECT_EQ(enroll(params, users, net.get(), method), ADAPT_ERROR_INTERNAL) << method;
    EXPECT_EQ(lastError(), "nnsvEnroll: Error in dnnTrainM");
    ASSERT_EQ(net->sizes[2], 3) << method;
    ASSERT_EQ(net->weightCount, L * W + 3 * W);
    const float* rows = net->weights + L * W;
    for (uint32_t w = 0; w < W; ++w) {
      EXPECT_EQ(rows[w], row(2, w));
      EXPECT_EQ(rows[W + w], row(3, w));
      float impostor = 0.0f;
      if (method == 1) {
        double sum = 0.0;
        for (uint32_t o = 1; o < O; ++o) sum += (o != 2 ? row(o, w) : 0.0) + (o != 3 ? row(o, w) : 0.0);
        impostor = static_cast<float>(sum / (O - 2 - 1));
      } else if (method == 2) {
        impostor = static_cast<float>((double{row(2, w)} + row(3, w)) / 2);
      }
      EXPECT_FLOAT_EQ(rows[2 * W + w], impostor) << "method " << method << " weight " << w;
    }
    // The lower layers are the base net's.
    EXPECT_EQ(std::memcmp(net->weights, base->weights, L * W * sizeof(float)), 0);
  }
}

TEST_F(AdaptNnsv, UserWhoseFramesAllVoteZeroGetsTwoRowsAndNoTraining) {
  NetF base = pickerNet(5);
  NetF net(dnnCopyF(base.get()));
  Users users;
  users.add({frames(-1, 8), frames(-1, 4)});
  Params params;
  params.background = labelledBackground({{1, 1}});
  ASSERT_EQ(enroll(params, users, net.get(), 2), 0) << lastError();
  ASSERT_EQ(net->sizes[2], 2);
  const uint32_t W = L + 1;
  // Row 0 is output 1 (no votes: the first), the impostor row (method 2) the same row.
  for (uint32_t w = 0; w < W; ++w) {
    EXPECT_EQ(net->weights[L * W + w], base->weights[L * W + W + w]);
    EXPECT_EQ(net->weights[L * W + W + w], base->weights[L * W + W + w]);
  }
}

// The rows a run trains on, seen through a progress callback that records the epoch count and
// the trainer's frame count.
struct Seen {
  uint32_t frames = 0;
  int32_t epochs = 0;
  float crossValidationError = 0;
};
int32_t recordProgress(TrainProgress* p, int32_t kind) {
  auto* seen = static_cast<Seen*>(p->user);
  if (kind == TRAIN_PROGRESS_EPOCH) {
    seen->frames = p->total;
    seen->epochs = p->epoch + 1;
    seen->crossValidationError = p->crossValidationError;
  }
  return 1;
}

TEST_F(AdaptNnsv, TrainingRowsCountEnrollmentFramesNoisyCopiesAndBackgroundByMethod) {
  // User A: 6 frames voting 2 and 2 voting 0; user B: 4 frames voting 3. Noise list {1}: every
  // kept frame once more (20 rows). Background: 6 vectors (unlabelled: 6 x L values).
  struct Case {
    const char* name;
    int32_t method;
    bool labelled;
    int32_t scale;  // x 1000
    uint32_t rows;
  } cases[] = {
      // Competing outputs (summed probability below the mean): 1, 3, 4 after user A, then 2
      // after user B (the list stops at 4 of 5 outputs). Output 0 is never listed, and labels
      // outside the outputs are no output's: the vectors labelled 0, 7 and -5 stay: 20 + 3.
      {"method 2 drops competing labels", 2, true, 1000, 23},
      {"method 0 drops competing labels", 0, true, 1000, 23},
      {"method 0 keeps every unlabelled vector", 0, false, 1000, 26},
      // Method 1: step 6 x 1 / (20 / 2) < 1, so 1: all 6.
      {"method 1 strides with step 1", 1, true, 1000, 26},
      // scale 4: step 6 x 4 / 10 = 2.4: vectors 0, 2, 4 (ceil 2.4, 4.8 below 6; 7.2 not).
      {"method 1 strides with step 2.4", 1, false, 4000, 23},
  };
  for (const Case& c : cases) {
    NetF net = pickerNet(5);
    Users users;
    users.add({frames(2, 6), frames(-1, 2)}, 1);
    users.add({frames(3, 4)}, 1);
    Params params;
    params.p.scale = c.scale;
    params.noise = {1};
    params.background = labelledBackground({{1, 1}, {4, 3}, {0, 0}, {7, 2}, {-5, 1}, {2, 2}});
    if (!c.labelled) {
      std::vector<int16_t> plain;
      for (size_t k = 0; k < params.background.size(); ++k)
        if (k % (L + 1) != 0) plain.push_back(params.background[k]);
      params.background = plain;
    }
    Seen seen;
    adaptObjectClear(adapt);
    ASSERT_EQ(nnsvEnroll(adapt, params.get(), users.sync(), net.get(), -1.0f, 1, c.method, 1, &seen, recordProgress),
              0)
        << c.name << ": " << lastError();
    EXPECT_EQ(seen.frames, c.rows) << c.name;
    EXPECT_EQ(net->sizes[2], 3) << c.name;
  }
}

// One thread stops at the minimum error and has no cross-validation set; worker threads ignore
// the minimum error and check on the training set.
TEST_F(AdaptNnsv, ThreadCountChoosesTheTrainingParameters) {
  struct Case {
    int32_t threads;
    int32_t epochsReported;
    bool crossValidated;
  } cases[] = {{1, 0, false}, {0, 0, false}, {2, 3, true}, {3, 3, true}};
  for (const Case& c : cases) {
    NetF net = pickerNet(5);
    Users users;
    users.add({frames(2, 20)});
    users.add({frames(3, 20)});
    Params params;
    params.p.minError = 10000;  // above any cross entropy: one thread stops after its first epoch
    params.p.learnRateDecay = 1000;
    params.background = labelledBackground({{4, 0}, {4, 1}});
    Seen seen;
    ASSERT_EQ(nnsvEnroll(adapt, params.get(), users.sync(), net.get(), -1.0f, 1, 0, c.threads, &seen, recordProgress), 0)
        << lastError();
    EXPECT_EQ(seen.epochs, c.epochsReported) << c.threads;
    EXPECT_EQ(seen.crossValidationError > 0, c.crossValidated) << c.threads;
  }
}

TEST_F(AdaptNnsv, FractionScalesTheEpochsDown) {
  struct Case {
    float fraction;
    int32_t epochs;
  } cases[] = {{-1.0f, 10}, {1.0f, 10}, {0.5f, 5}, {0.25f, 2}, {0.0f, 1}, {0.001f, 1}};
  for (const Case& c : cases) {
    NetF net = pickerNet(5);
    Users users;
    users.add({frames(2, 6)});
    Params params;
    params.p.epochs = 10;
    params.p.learnRateDecay = 1000;
    Seen seen;
    ASSERT_EQ(nnsvEnroll(adapt, params.get(), users.sync(), net.get(), c.fraction, 1, 0, 1, &seen, recordProgress), 0);
    EXPECT_EQ(seen.epochs, c.epochs) << c.fraction;
  }
}

TEST_F(AdaptNnsv, RefusalsLeaveTheNetUnchanged) {
  struct Case {
    const char* name;
    int outputs;
    std::vector<int32_t> noise;
    int32_t reverbCount;
    int32_t method;
    int background;  // 0 labelled, 1 unlabelled, 2 neither multiple, 3 count without data
    int code;
    const char* text;
  } cases[] = {
      {"two outputs", 2, {}, 0, 0, 0, 3, "nnsvEnroll: not enough outputs in NNSV net"},
      {"three noise indexes, two reverb tables", 5, {1, 1, 1}, 2, 0, 0, 3, "nnsvEnroll: mismatch in noise and reverb"},
      {"unlabelled background for method 2", 5, {}, 0, 2, 1, 3,
       "nnsvEnroll: data object not compatible with SV method"},
      {"background of no vector size", 5, {}, 0, 1, 2, 3, "nnsvEnroll: unable to process background data"},
      {"background count without values", 5, {}, 0, 1, 3, 3, "nnsvEnroll: unable to process background data"},
      {"noise index beyond the feature sets", 5, {2}, 0, 0, 0, 9, "nnsvEnroll: noise features not consistent"},
      {"negative noise index", 5, {-1}, 0, 0, 0, 9, "nnsvEnroll: noise features not consistent"},
  };
  for (const Case& c : cases) {
    NetF net = pickerNet(static_cast<uint32_t>(c.outputs));
    NetF before(dnnCopyF(net.get()));
    Users users;
    users.add({frames(2, 6)}, 1);
    Params params;
    params.noise = c.noise;
    std::vector<AdaptNoisyIdxReverb> reverbs(static_cast<size_t>(c.reverbCount));
    params.p.reverbCount = c.reverbCount;
    params.p.reverbs = reverbs.empty() ? nullptr : reverbs.data();
    // 2 x (L + 1) values: both a multiple of L + 1 and, for unlabelled, of L (2 x L).
    params.background = labelledBackground({{1, 1}, {2, 2}});
    if (c.background == 1) params.background.resize(2 * L);
    if (c.background == 2) params.background.resize(L + 3);
    const AdaptParamsNnsv* p = params.get();
    if (c.background == 3) params.p.background = nullptr;
    adaptObjectClear(adapt);
    EXPECT_EQ(nnsvEnroll(adapt, p, users.sync(), net.get(), -1.0f, 1, c.method, 1, nullptr, nullptr), c.code) << c.name;
    EXPECT_EQ(lastError(), c.text) << c.name;
    ASSERT_EQ(net->weightCount, before->weightCount) << c.name;
    EXPECT_EQ(std::memcmp(net->weights, before->weights, net->weightCount * sizeof(float)), 0) << c.name;
    EXPECT_EQ(net->sizes[2], before->sizes[2]) << c.name;
  }
}

// A reverb table may name a copy the enrollment lacks: refused before anything is read, even
// when the draw would never pick it. A table whose copies exist trains.
TEST_F(AdaptNnsv, ReverbReplacementsAreCheckedAgainstEveryEnrollment) {
  for (int16_t replacement : {1, 2}) {
    NetF net = pickerNet(5);
    NetF before(dnnCopyF(net.get()));
    Users users;
    users.add({frames(2, 6)}, 1);
    Params params;
    params.noise = {1};
    std::vector<int16_t> lower{900}, upper{1000}, to{replacement};
    AdaptNoisyIdxReverb reverb{1, lower.data(), upper.data(), to.data()};
    params.p.reverbCount = 1;
    params.p.reverbs = &reverb;
    const int rc = enroll(params, users, net.get(), 0);
    if (replacement == 1) {
      EXPECT_EQ(rc, 0) << lastError();
      EXPECT_EQ(net->sizes[2], 2);
      continue;
    }
    EXPECT_EQ(rc, ADAPT_ERROR_ENROLLMENT_ID);
    EXPECT_EQ(lastError(), "nnsvEnroll: noise features not consistent");
    EXPECT_EQ(std::memcmp(net->weights, before->weights, net->weightCount * sizeof(float)), 0);
  }
}

// Enrollments and nets that lie about their sizes get a clear error, never a read past them.
TEST_F(AdaptNnsv, HostileEnrollmentsAndNetsAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(Users&, DnnFC*);
    int code;
    const char* text;
  } cases[] = {
      {"frame count beyond the values", [](Users& u, DnnFC*) { u.users[0].recordings[0]->feats[0].frameCount = 999; },
       3, "nnsvEnroll: enrollment features do not fit the NNSV net"},
      {"dimension other than the net's inputs",
       [](Users& u, DnnFC*) {
         for (auto& f : u.users[0].recordings[0]->feats) f.dimension = L - 1;
       },
       3, "nnsvEnroll: enrollment features do not fit the NNSV net"},
      {"noisy copy of another dimension", [](Users& u, DnnFC*) { u.users[0].recordings[0]->feats[1].dimension = 2; },
       3, "nnsvEnroll: enrollment features do not fit the NNSV net"},
      {"no statistics", [](Users& u, DnnFC*) { u.users[0].data[0].stats = nullptr; }, 6,
       "NULL pointer in getBegAndEndFrame"},
      {"phone frames beyond the statistics' span",
       [](Users& u, DnnFC*) {
         Enrollment& e = *u.users[0].recordings[0];
         e.stats.phraseEnd = e.stats.energyEnd = 1u << 30;
         for (int16_t& p : e.phones) p = 0;
       },
       0, ""},
      {"net weight count below its layers", [](Users&, DnnFC* n) { n->weightCount = 7; }, 3,
       "nnsvEnroll: invalid NNSV net"},
  };
  for (const Case& c : cases) {
    NetF net = pickerNet(5);
    Users users;
    users.add({frames(2, 6)}, 1);
    users.sync();
    c.spoil(users, net.get());
    Params params;
    params.noise = {1};
    adaptObjectClear(adapt);
    const AdaptTriggerUserList list = users.list;
    EXPECT_EQ(nnsvEnroll(adapt, params.get(), &list, net.get(), -1.0f, 1, 0, 1, nullptr, nullptr), c.code) << c.name;
    EXPECT_EQ(lastError(), c.text) << c.name;
  }
  EXPECT_EQ(nnsvEnroll(adapt, nullptr, nullptr, nullptr, 0, 1, 0, 1, nullptr, nullptr), 6);
  EXPECT_EQ(lastError(), "nnsvEnroll: invalid NULL pointers");
}

TEST_F(AdaptNnsv, NoEligibleUserChangesNothing) {
  NetF net = pickerNet(5);
  NetF before(dnnCopyF(net.get()));
  Users users;
  users.add({frames(2, 6)});
  users.add({frames(3, 6)});
  users.sync();
  users.slots[0].internal = 1;  // a background pseudo-user
  users.slots[1].used = 0;
  Params params;
  const AdaptTriggerUserList list = users.list;
  EXPECT_EQ(nnsvEnroll(adapt, params.get(), &list, net.get(), -1.0f, 1, 2, 1, nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(net->weights, before->weights, net->weightCount * sizeof(float)), 0);
  EXPECT_EQ(net->sizes[2], 5);
}

// One thread gives the same net bit for bit in every run; worker threads train the same
// shape of net.
TEST_F(AdaptNnsv, OneThreadIsRepeatableAndThreadsTrainTheSameShape) {
  NetF base = pickerNet(6);
  std::vector<NetF> nets;
  for (int32_t threads : {1, 1, 2}) {
    nets.emplace_back(dnnCopyF(base.get()));
    Users users;
    users.add({frames(2, 8), frames(1, 3)}, 1);
    users.add({frames(3, 7)}, 1);
    Params params;
    params.noise = {1};
    params.p.momentum = 500;
    params.p.dropout = 100;
    params.background = labelledBackground({{1, 1}, {4, 0}, {5, 1}});
    ASSERT_EQ(enroll(params, users, nets.back().get(), 2, threads), 0) << threads << ": " << lastError();
  }
  ASSERT_EQ(nets[0]->weightCount, nets[1]->weightCount);
  EXPECT_EQ(std::memcmp(nets[0]->weights, nets[1]->weights, nets[0]->weightCount * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(nets[0]->weights, base->weights, L * (L + 1) * sizeof(float)), 0) << "not trained";
  EXPECT_EQ(nets[2]->sizes[2], 3);
  EXPECT_EQ(nets[2]->weightCount, nets[0]->weightCount);
}

// ------------------------------------------------------------------------------------------
// Split and score

TEST_F(AdaptNnsv, SplitKeepsTheUserRowAndTheImpostorRow) {
  NetF net = pickerNet(4);
  struct Case {
    int32_t u;
    const char* text;
  } cases[] = {{0, ""}, {2, ""}, {3, "called splitNnsv with uIdx out of range"},
               {-1, "called splitNnsv with uIdx out of range"}};
  for (const Case& c : cases) {
    adaptObjectClear(adapt);
    NetC pair(splitNnsv(adapt, net.get(), c.u));
    EXPECT_EQ(lastError(), c.text) << c.u;
    if (c.text[0] != '\0') {
      EXPECT_EQ(pair, nullptr);
      continue;
    }
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->sizes[2], 2);
    // The int8 rows against the float rows they come from (per-row scale).
    NetF back(dnnCToF(pair.get()));
    const uint32_t W = L + 1;
    for (uint32_t w = 0; w < W; ++w) {
      EXPECT_NEAR(back->weights[L * W + w], net->weights[L * W + c.u * W + w], 0.07) << c.u;
      EXPECT_NEAR(back->weights[L * W + W + w], net->weights[L * W + 3 * W + w], 0.07) << c.u;
    }
  }
  EXPECT_EQ(splitNnsv(adapt, nullptr, 0), nullptr);
  EXPECT_EQ(lastError(), "called splitNnsv with NULL pointer(s)");
  const uint32_t sizes[] = {L + 1, 0, 3}, kinds[] = {3, 3, 4}, bias[] = {1, 0, 0};
  NetF hollow(dnnCreateF(3, sizes, kinds, bias, 1));
  EXPECT_EQ(splitNnsv(adapt, hollow.get(), 0), nullptr);
  EXPECT_EQ(lastError(), "called splitNnsv with bogus DNN");
}

// A two-output int8 net whose margin follows column 0: +1 gives d = 1.0, -1 gives d = -1.0 and
// 0 gives d = 0.
NetC marginNet() {
  const uint32_t sizes[] = {L + 1, 2, 2}, kinds[] = {3, 3, 4}, bias[] = {1, 1, 0};
  NetF f(dnnCreateF(3, sizes, kinds, bias, 3));
  std::memset(f->weights, 0, f->weightCount * sizeof(float));
  f->weights[0] = 1.0f;         // hidden 0 = column 0
  f->weights[L + 1 + 0] = 0.0f;  // hidden 1 = bias only (the bias unit of layer 1 is unit 1)
  float* out = f->weights + (L + 1);
  out[0] = 60.0f;
  out[2] = -60.0f;
  return NetC(dnnFToC(f.get()));
}

TEST_F(AdaptNnsv, ScoreAveragesTheDecidedMargins) {
  struct Case {
    const char* name;
    std::vector<float> margins;
    int32_t threshold;
    int16_t score;
  } cases[] = {
      {"5 decided frames", {1, 1, 1, 1, 1}, 0, -1024},
      {"6 frames at d = 1.0", {1, 1, 1, 1, 1, 1}, 0, 1024},
      {"6 frames at d = -1.0", {-1, -1, -1, -1, -1, -1}, 0, 0},
      {"undecided frames are not counted", {1, 1, 1, 1, 1, 0.05f, -0.05f, 0}, 100, -1024},
      {"undecided frames below a negative threshold count", {1, 1, 1, 0, 0, 0}, -1, 768},
      {"two thirds for the user", {1, 1, 1, 1, -1, -1}, 100, 682},
      {"a margin at the threshold is undecided", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 512, -1024},
      // Nets without probability outputs.
      {"huge margins saturate", {1e9f, 1e9f, 1e9f, 1e9f, 1e9f, 1e9f}, 0, 32767},
      {"huge negative margins saturate", {-1e9f, -1e9f, -1e9f, -1e9f, -1e9f, -1e9f}, 0, -32768},
      {"NaN margins are undecided", {NAN, NAN, NAN, NAN, NAN, NAN, 1}, 0, -1024},
      {"opposite infinities give no score", {INFINITY, -INFINITY, 1, 1, 1, 1}, 0, -1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nnsvScoreMargins(c.margins.data(), static_cast<int32_t>(c.margins.size()), c.threshold), c.score)
        << c.name;
  EXPECT_EQ(nnsvScoreMargins(nullptr, 6, 0), NNSV_NO_SCORE);
}

// Frames through a two-output int8 net: column 0 at +1 saturates the user's output, -1 the
// impostor's, 0 leaves both at one half.
TEST_F(AdaptNnsv, ScoreRunsTheNetOverTheFrames) {
  NetC net = marginNet();
  ASSERT_NE(net, nullptr);
  std::vector<std::vector<int16_t>> store;
  for (int s : {1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0}) {
    store.push_back(std::vector<int16_t>(L, 0));
    store.back()[0] = static_cast<int16_t>(s * kOne);
  }
  std::vector<int16_t*> rows;
  for (auto& r : store) rows.push_back(r.data());
  EXPECT_GE(nnsvScore(net.get(), rows.data(), 0, 7, 0), 1016);
  EXPECT_LE(nnsvScore(net.get(), rows.data(), 7, 13, 0), 8);
  EXPECT_EQ(nnsvScore(net.get(), rows.data(), 13, 19, 100), NNSV_NO_SCORE);
  EXPECT_EQ(nnsvScore(net.get(), rows.data(), 1, 6, 0), NNSV_NO_SCORE);  // 5 frames
  EXPECT_EQ(nnsvScore(net.get(), rows.data(), 5, 2, 0), NNSV_NO_SCORE);
  EXPECT_EQ(nnsvScore(net.get(), rows.data(), -1, 6, 0), NNSV_NO_SCORE);
  EXPECT_EQ(nnsvScore(nullptr, rows.data(), 0, 6, 0), NNSV_NO_SCORE);
}

}  // namespace
