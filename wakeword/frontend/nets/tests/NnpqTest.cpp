// Post-qualification nets: running statistics, the spot features and their hazards (short
// feature counts, score blocks without durations, short word levels), phrase lookup, scores,
// decisions with their codes, the stored-version upgrades and icbrt. Features and scores are
// held to numpy in nets_reference.py.

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwe::dnn;
using namespace wwe::dnn::testing;

namespace {

// Builds small PQ models, nets and segment lists in memory and checks what init, update, features,
// score and decide make of them against worked values. A test fills a PqModel, get() wires its
// vectors into the C structure, nnPQInit takes that, and Level lists stand in for the spotted
// phrase. The raw pointers lead into vectors the fixtures own, so models and nets are declared
// before the NnPQ and outlive it. Reading features also rolls the running statistics back, so the
// order of calls matters.
struct FreeNames { void operator()(Names* n) const { namesFree(n); } };
struct FreePq { void operator()(NnPQ* n) const { nnPQFree(n); } };
using OwnedNames = std::unique_ptr<Names, FreeNames>;
using OwnedPq = std::unique_ptr<NnPQ, FreePq>;

OwnedNames inventory() {
  return OwnedNames(wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb", "cc"})));
}

// A net of F inputs answering the constant probabilities sigmoid(a) and sigmoid(b): only the
// bias weights are set (a weight of w with scale 512 is w / 127).
struct ConstantNet {
  std::vector<uint16_t> sizes, scales;
  std::vector<uint8_t> kinds = {0x83, 0x01};
  std::vector<int8_t> weights;
  // Weights are stored row by output, with the bias as the last column. With F = 3 there are 2 * 4
  // = 8 weights, and the two biases sit at indices 3 and 7. All other weights stay 0, which makes
  // the answer independent of the features.
  ConstantNet(uint16_t features, int8_t a, int8_t b, uint16_t scale = 512)
      : sizes{static_cast<uint16_t>(features + 1), 2}, scales{scale, scale},
        weights(size_t{2} * (features + 1), 0) {
    weights[features] = a;
    weights[2 * features + 1] = b;
  }
  // The view borrows this object's vectors, so the ConstantNet must outlive every model that holds
  // the view.
  DnnCC view() { return {2, 2, static_cast<uint32_t>(weights.size()), sizes.data(), kinds.data(),
                         scales.data(), weights.data()}; }
};

// A model over vectors; phrases are word lists.
struct PqModel {
  std::vector<DnnCC> nets;
  std::vector<uint32_t> limits, scales, wordOffsets, starts;
  std::vector<uint16_t> caps, offsets, thresholds;
  std::string pool;
  NnpqPqiC3 model{};

  PqModel(const Names* names, uint16_t features, uint16_t moments) {
    // 1024000 / 10240 gives a snapshot every 100 frames, the spacing the rotation test counts on.
    model.period = 10240;
    model.namesCRC = namesCRC(names);
    model.featureCount = features;
    model.moments = moments;
  }
  // Appends to the pool without merging repeated words. {"A","B"}, {"C","B"} gives the pool A, B,
  // C, B, each with its NUL, word offsets 0, 2, 4, 6 and phrase starts 0, 2.
  void phrases(const std::vector<std::vector<std::string>>& list) {
    for (const auto& words : list) {
      starts.push_back(static_cast<uint32_t>(wordOffsets.size()));
      for (const auto& w : words) {
        wordOffsets.push_back(static_cast<uint32_t>(pool.size()));
        pool += w;
        pool.push_back('\0');
      }
      // A half in Q15, where scores run from 0 to 32768. Tests that need another threshold replace
      // the whole vector afterwards.
      thresholds.push_back(16384);
    }
  }
  // Each cap opens one stream and all streams get the same limit; a test wanting different limits
  // edits the vector before get(). Each frame given to nnPQUpdate must then hold at least `length`
  // values.
  void streams(std::vector<uint16_t> countCaps, uint32_t limit, uint16_t length) {
    caps = std::move(countCaps);
    limits.assign(caps.size(), limit);
    model.vectorLength = length;
  }
  // Identity normalisation for every phrase.
  void identity() {
    // Call after phrases(), since the block count comes from it. A model without phrases still
    // gets one block, which its single net uses. 65536 is 1.0 in Q16.
    const size_t n = std::max<size_t>(starts.size(), 1) * model.featureCount;
    scales.assign(n, 65536);
    offsets.assign(n, 0);
  }
  // Rewires every pointer and count from the vectors, so it has to be called again after a vector
  // changes: growth may move the storage and the counts would be stale. Period, CRC, flags and
  // sizes set directly in `model` are kept.
  NnpqPqiC3* get() {
    model.nets = nets.empty() ? nullptr : nets.data();
    model.netCount = static_cast<uint16_t>(nets.size());
    model.meanLimits = limits.empty() ? nullptr : limits.data();
    model.countCaps = caps.empty() ? nullptr : caps.data();
    model.streamCount = static_cast<uint16_t>(caps.size());
    model.scales = scales.empty() ? nullptr : scales.data();
    model.offsets = offsets.empty() ? nullptr : offsets.data();
    model.normCount = static_cast<uint16_t>(scales.size());
    model.wordOffsets = wordOffsets.empty() ? nullptr : wordOffsets.data();
    model.wordCount = static_cast<uint16_t>(wordOffsets.size());
    model.textPool = pool.empty() ? nullptr : pool.data();
    model.poolSize = static_cast<uint32_t>(pool.size());
    model.phraseStarts = starts.empty() ? nullptr : starts.data();
    model.phraseCount = static_cast<uint16_t>(starts.size());
    model.thresholds = thresholds.empty() ? nullptr : thresholds.data();
    return &model;
  }
};

// A segment list over owned arrays.
struct Level {
  // Segments are half-open frame ranges: begin 0 and end 5 make five frames. `list` points into
  // these vectors, so a copied Level would still refer to the arrays of its source.
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  std::vector<const char*> labels;
  ResultSeglist list{};
  Level(std::vector<uint16_t> b, std::vector<uint16_t> e, std::vector<int32_t> s,
        std::vector<uint16_t> i = {}, std::vector<const char*> l = {})
      : begins(std::move(b)), ends(std::move(e)), ids(std::move(i)), scores(std::move(s)), labels(std::move(l)) {
    // Callers may leave the ids out; missing ones become 0, which keeps the array as long as the
    // count.
    ids.resize(begins.size(), 0);
    list.count = static_cast<uint32_t>(begins.size());
    list.begins = begins.data();
    list.ends = ends.data();
    list.segmentScores = scores.data();
    list.ids = ids.data();
    // One id array serves as unit ids and state numbers, so the same type can stand for a phone
    // list or a state list.
    list.stateNumbers = ids.data();
    list.labels = labels.empty() ? nullptr : labels.data();
  }
  // Phrase lookup needs the labels alone, so every word gets the dummy range 0 to 1 and score 0.
  static Level words(std::vector<const char*> labels) {
    const size_t n = labels.size();
    return Level(std::vector<uint16_t>(n, 0), std::vector<uint16_t>(n, 1), std::vector<int32_t>(n, 0), {},
                 std::move(labels));
  }
};

// Computes the features and returns a copy of the first `count` values. The call rolls the
// statistics of `pq` back, so a second call on the same object can give other values. The signal
// values are fixed at 7, 8 and 9.
std::vector<int16_t> featuresOf(NnPQ* pq, const Level& phones, const Level* states = nullptr,
                                const Level* words = nullptr) {
  const int16_t* s = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(nnPQFeatures(pq, words != nullptr ? &words->list : nullptr, &phones.list,
                         states != nullptr ? &states->list : nullptr, 7, 8, 9, &s, &count), 0);
  return s != nullptr ? std::vector<int16_t>(s, s + count) : std::vector<int16_t>{};
}

}  // namespace

TEST(Nnpq, IcbrtIsTheExactIntegerCubeRoot) {
  std::mt19937_64 random(17);
  auto exact = [](uint64_t x, uint64_t r) {
    // 128 bits are needed for the upper bound: for the largest input r + 1 is 2642246, whose cube
    // is above 2^64 and would wrap in 64 bits.
    const unsigned __int128 cube = static_cast<unsigned __int128>(r) * r * r;
    const unsigned __int128 next = static_cast<unsigned __int128>(r + 1) * (r + 1) * (r + 1);
    return cube <= x && x < next;
  };
  for (int k = 0; k < 1000000; ++k) {
    // Plain 64-bit draws would nearly all be huge. Shifting by 0 to 63 spreads them over all bit
    // lengths, and the remainder keeps the shift below 64, where it would be undefined.
    const uint64_t x = random() >> (random() % 64);  // every magnitude
    const uint64_t r = icbrt(x);
    // FAIL() leaves the test at the first wrong root instead of printing up to a million lines.
    if (!exact(x, r)) FAIL() << x << " -> " << r;
  }
  // Values on and just below a cube are where rounding errors show: 10^18 - 1 must give 999999,
  // although its real cube root rounds to 1000000 in double precision.
  for (uint64_t x : {0ull, 1ull, 7ull, 8ull, 26ull, 27ull, 999999999999999999ull, ~0ull}) {
    EXPECT_TRUE(exact(x, icbrt(x))) << x;
  }
  EXPECT_EQ(icbrt(~0ull), 2642245u);
}

TEST(Nnpq, InitChecksNamesAndModel) {
  OwnedNames names = inventory();
  PqModel m(names.get(), 4, 1);
  // Starts at a value init does not use, so the checks below prove that the code was written.
  int code = -1;
  EXPECT_EQ(nnPQInit(m.get(), nullptr, &code), nullptr);
  EXPECT_EQ(code, 1);
  // Flipping one bit is enough for a mismatch, and the same XOR below restores the CRC for the
  // accepted case.
  m.model.namesCRC ^= 1;
  EXPECT_EQ(nnPQInit(m.get(), names.get(), &code), nullptr);
  EXPECT_EQ(code, 2);
  m.model.namesCRC ^= 1;
  OwnedPq pq(nnPQInit(m.get(), names.get(), &code));
  EXPECT_TRUE(pq);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(nnPQErrorText(2), "Names object mismatch.");
  EXPECT_STREQ(nnPQErrorText(15), "");

  // Stored counts that disagree are refused with 10.
  const struct {
    const char* what;
    void (*spoil)(PqModel&);
  } cases[] = {
      {"no period", [](PqModel& p) { p.model.period = 0; }},
      {"moments 4", [](PqModel& p) { p.model.moments = 4; }},
      {"word outside the pool", [](PqModel& p) { p.wordOffsets[1] = 99; }},
      {"pool without its NUL", [](PqModel& p) { p.pool.back() = 'x'; }},
      {"short normalisation", [](PqModel& p) { p.scales.pop_back(), p.offsets.pop_back(); }},
      {"fewer nets than phrases", [](PqModel& p) { p.nets.pop_back(); }},
      {"a net wider than the features", [](PqModel& p) { p.nets[0].sizes[0] = 40; }},
  };
  for (const auto& c : cases) {
    // A fresh model per case, so that one fault is tested at a time. It has two phrases of four
    // features, so eight normalisation entries, two nets and a pool of six bytes.
    PqModel spoilt(names.get(), 4, 1);
    spoilt.phrases({{"A", "B"}, {"C"}});
    spoilt.identity();
    ConstantNet net(4, 10, 20);
    ConstantNet wide(40, 10, 20);
    spoilt.nets = {net.view(), net.view()};
    // The wide net is built whole, with 41 columns and 2 * 41 = 82 weights, so it agrees with
    // itself and only its input width conflicts with the four features.
    if (std::string(c.what) == "a net wider than the features") spoilt.nets[0] = wide.view();
    else c.spoil(spoilt);
    EXPECT_EQ(nnPQInit(spoilt.get(), names.get(), &code), nullptr) << c.what;
    EXPECT_EQ(code, 10) << c.what;
  }
}

TEST(Nnpq, SnapshotsRotateAtThePeriodAndFeaturesRollBack) {
  OwnedNames names = inventory();
  PqModel m(names.get(), 6, 0);  // s[0], s[1] and one stream of V = 4
  m.streams({31}, 1u << 30, 4);  // weight in the features: 31 / 32 + 1 = 1
  m.model.flags[NNPQ_FLAG_COUNTS_FROM_ZERO] = 1;  // the first frame sets the mean exactly
  Level phones({0}, {4}, {100});
  const std::vector<int16_t> frame(4, 300);
  // Rotations fall on frames 100 and 200, so 199 frames have seen one and 200 have seen two.
  for (int frames : {199, 200}) {
    OwnedPq pq(nnPQInit(m.get(), names.get(), nullptr));
    ASSERT_TRUE(pq);
    for (int k = 0; k < frames; ++k) nnPQUpdate(pq.get(), frame.data());
    // This call reads the current mean and then rolls back; the next call therefore reads the
    // snapshot. Swapping the two expectations would break the test.
    EXPECT_EQ(featuresOf(pq.get(), phones)[2], 300);  // the current mean
    // Rolled back to snapshot 2: empty after one rotation (frame 100), the means of frame 100
    // after two.
    EXPECT_EQ(featuresOf(pq.get(), phones)[2], frames == 199 ? 0 : 300) << frames;
  }
}

TEST(Nnpq, CountCapsMakeAnExponentialAverage) {
  OwnedNames names = inventory();
  PqModel m(names.get(), 4, 0);
  m.streams({100, 100}, 1u << 30, 1);
  // A limit of 0 sends every update of this stream through the second formula, while the high
  // limit of the first stream keeps it on the exact one.
  m.limits[1] = 0;  // the second stream always takes the large-mean update
  m.model.flags[NNPQ_FLAG_COUNTS_FROM_ZERO] = 1;
  OwnedPq pq(nnPQInit(m.get(), names.get(), nullptr));
  ASSERT_TRUE(pq);
  // The two updates in integer arithmetic, the count growing to its cap.
  int64_t exact = 0, large = 0, b = 0;
  auto step = [&](int16_t x) {
    nnPQUpdate(pq.get(), &x);
    // The means are kept with ten fraction bits, so an input of 1000 is held as 1024000.
    const int64_t v = int64_t{x} * 1024;
    exact = (v + b * exact + b / 2) / (b + 1);
    // Dividing before multiplying keeps the product small but drops remainders. On the third frame
    // of 1000, b is 2 and the mean becomes 2 * 341333 + 341333 = 1023999, where the exact form
    // stays at 1024000. The two streams therefore need separate expectations.
    large = b * (large / (b + 1)) + (v + b / 2) / (b + 1);
    b = std::min<int64_t>(b + 1, 100);
  };
  // 150 frames take the count past its cap of 100, so the steps that follow use the fixed weight.
  for (int k = 0; k < 150; ++k) step(1000);
  EXPECT_EQ(exact, 1024000);
  const int64_t before = exact;
  step(0);
  // In numbers: (102400000 + 50) / 101 = 1013861.
  EXPECT_EQ(exact, (100 * before + 50) / 101);  // weight 1/101 once the cap is reached
  step(-700);
  Level phones({0}, {1}, {0});
  const auto s = featuresOf(pq.get(), phones);
  // The factor 4 is the count weight 100 / 32 + 1 in integer division. Adding 512 before the shift
  // rounds away the ten fraction bits: a mean of 996726 gives 3893.
  EXPECT_EQ(s[2], (4 * exact + 512) >> 10);
  EXPECT_EQ(s[3], (4 * large + 512) >> 10);
}

TEST(Nnpq, FeatureHazardsRunClean) {
  OwnedNames names = inventory();
  const uint32_t real = names->realStateCount;
  const uint32_t units = names->unitCount - names->specialStateCount;
  Level phones({0, 5, 9}, {5, 9, 9}, {-300, -200, 777}, {0, 1, 2});  // the last has no frames
  Level states({0, 2, 5}, {2, 5, 9}, {-100, -200, -300}, {0, 1, static_cast<uint16_t>(real + 5)});

  // Score blocks without their duration blocks: zero divisors contribute 0.
  PqModel m(names.get(), 2, 0);
  m.model.flags[NNPQ_FLAG_STATE_SCORES] = 1;
  m.model.flags[NNPQ_FLAG_UNIT_SCORES] = 1;
  m.model.flags[NNPQ_FLAG_SNR] = 1;
  OwnedPq pq(nnPQInit(m.get(), names.get(), nullptr));
  ASSERT_TRUE(pq);
  const int16_t* s = nullptr;
  uint32_t count = 0;
  // Called directly rather than through featuresOf, because the checks below read values past
  // `count`, which that helper does not copy.
  ASSERT_EQ(nnPQFeatures(pq.get(), nullptr, &phones.list, &states.list, 7, 8, 9, &s, &count), 0);
  EXPECT_EQ(count, 2u);  // a feature count below the 2 + real + units + 1 produced
  // -300 + -200; the segment without frames does not add its 777.
  EXPECT_EQ(s[0], -500);
  // The second feature is 15 times the number of frames covered, here nine.
  EXPECT_EQ(s[1], 15 * 9);
  for (uint32_t k = 2; k < 2 + real + units; ++k) EXPECT_EQ(s[k], 0) << k;
  // The first signal value follows the state and unit blocks, so it lands at this index even
  // though the model declares only two features.
  EXPECT_EQ(s[2 + real + units], 7);

  // With the duration blocks the score blocks divide by the slot's total length.
  PqModel full(names.get(), 2 + 2 * real + 2 * units, 0);
  for (int f = 0; f < 4; ++f) full.model.flags[f] = 1;
  OwnedPq pqFull(nnPQInit(full.get(), names.get(), nullptr));
  ASSERT_EQ(nnPQFeatures(pqFull.get(), nullptr, &phones.list, &states.list, 0, 0, 0, &s, &count), 0);
  EXPECT_EQ(s[2], 2);               // state 0 length
  EXPECT_EQ(s[3], 3);               // state 1 length (state real + 5 is not a real state)
  EXPECT_EQ(s[2 + real], -50);      // -100 / 2
  // Integer division truncates towards zero: -66.67 becomes -66, not -67.
  EXPECT_EQ(s[2 + real + 1], -66);  // -200 / 3
  EXPECT_EQ(s[2 + 2 * real], 5);    // unit 0 length
  EXPECT_EQ(s[2 + 2 * real + units], -60);

  // A spot without a segment that has frames.
  Level empty({3, 4}, {3, 2}, {50, 60});
  PqModel moments(names.get(), 11, 3);
  OwnedPq pqMoments(nnPQInit(moments.get(), names.get(), nullptr));
  EXPECT_EQ(featuresOf(pqMoments.get(), empty), std::vector<int16_t>(11, 0));

  // Extreme scores and a near-zero spread: every product stays defined (UBSan) and saturates.
  Level extreme({0, 1, 2, 3}, {1, 2, 3, 65535}, {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MAX - 1});
  const auto s3 = featuresOf(pqMoments.get(), extreme);
  ASSERT_EQ(s3.size(), 11u);
  // The scores sum to 4294967292, far above the int16 range.
  EXPECT_EQ(s3[0], 32767);
  // 15 * 65535 = 983025, which also saturates.
  EXPECT_EQ(s3[1], 32767);
  Level flat({0, 1, 2}, {1, 2, 3}, {INT32_MAX, INT32_MAX, INT32_MAX - 1});
  EXPECT_EQ(featuresOf(pqMoments.get(), flat).size(), 11u);
}

TEST(Nnpq, PhraseLookupScoresAndDecisions) {
  OwnedNames names = inventory();
  PqModel m(names.get(), 3, 1);
  m.phrases({{"A", "B"}, {"C", "B"}});
  m.identity();
  // A weight of 127 is 1.0, so the outputs are sigmoid(0) = 0.5 and sigmoid(1), about 0.73. The
  // score rises with the second output, so the first phrase passes and the second fails.
  ConstantNet first(3, 0, 127), second(3, 127, 0);  // scores above and below a half
  m.nets = {first.view(), second.view()};
  m.thresholds = {16000, 16000};
  OwnedPq pq(nnPQInit(m.get(), names.get(), nullptr));
  ASSERT_TRUE(pq);
  Level phones({0}, {3}, {10});
  // Result 2 goes with a nonzero code. Words after a complete phrase do not matter, so C B X still
  // finds the second phrase.
  const struct {
    std::vector<const char*> words;
    int result, code;
  } cases[] = {
      {{"A", "B"}, 1, 0},
      {{"C", "B"}, 0, 0},
      {{"A", "D"}, 2, 9},
      {{"C"}, 2, 9},  // shorter than the phrase
      {{"C", "B", "X"}, 0, 0},
  };
  for (const auto& c : cases) {
    Level words = Level::words(c.words);
    int code = -1;
    int32_t score = -1, threshold = -1;
    EXPECT_EQ(nnPQDecide(pq.get(), &words.list, &phones.list, nullptr, 0, 0, 0, &code, &score, &threshold), c.result);
    EXPECT_EQ(code, c.code);
    if (c.code == 0) EXPECT_EQ(threshold, 16000);
  }
  int code = -1;
  // A model with phrases needs the word list to choose one, hence code 6; missing phones give code
  // 7 below.
  EXPECT_EQ(nnPQDecide(pq.get(), nullptr, &phones.list, nullptr, 0, 0, 0, &code, nullptr, nullptr), 2);
  EXPECT_EQ(code, 6);
  Level words = Level::words({"A", "B"});
  EXPECT_EQ(nnPQDecide(pq.get(), &words.list, nullptr, nullptr, 0, 0, 0, &code, nullptr, nullptr), 2);
  EXPECT_EQ(code, 7);

  // A net answering 0 for both gives a half; one answering 1 and 0 gives 0.
  ConstantNet silent(3, -127, -127, 65535);
  // Without phrases the word list may be null, and the only net answers as phrase 0.
  PqModel single(names.get(), 3, 0);
  single.identity();
  single.nets = {silent.view()};
  single.model.flags[NNPQ_FLAG_STATE_DURATIONS] = 1;
  OwnedPq pqSilent(nnPQInit(single.get(), names.get(), nullptr));
  const int16_t features[3] = {1, 2, 3};
  EXPECT_EQ(nnPQScore(pqSilent.get(), 0, features, &code), 16384);
  // There is one net, so phrase 1 is out of range: the score is 0 and the code tells this apart
  // from a real 0.
  EXPECT_EQ(nnPQScore(pqSilent.get(), 1, features, &code), 0);
  EXPECT_EQ(code, 13);
  // The state duration flag makes the state list required, and it is null here.
  EXPECT_EQ(nnPQDecide(pqSilent.get(), nullptr, &phones.list, nullptr, 0, 0, 0, &code, nullptr, nullptr), 2);
  EXPECT_EQ(code, 8);
  single.scales.clear(), single.offsets.clear();
  // Init accepts a model without normalisation; the decision reports it. The state list is still
  // missing, so getting 12 instead of 8 shows that normalisation is checked first.
  OwnedPq pqBare(nnPQInit(single.get(), names.get(), nullptr));
  EXPECT_EQ(nnPQDecide(pqBare.get(), nullptr, &phones.list, nullptr, 0, 0, 0, &code, nullptr, nullptr), 2);
  EXPECT_EQ(code, 12);
  PqModel netless(names.get(), 3, 0);
  netless.identity();
  OwnedPq pqNetless(nnPQInit(netless.get(), names.get(), nullptr));
  EXPECT_EQ(nnPQDecide(pqNetless.get(), nullptr, &phones.list, nullptr, 0, 0, 0, &code, nullptr, nullptr), 2);
  EXPECT_EQ(code, 13);
}

TEST(Nnpq, NormalisationScalesAndOffsetsThePhrasesBlock) {
  OwnedNames names = inventory();
  PqModel m(names.get(), 2, 0);
  m.phrases({{"A"}, {"B"}});
  // One block of two features per phrase. The second block starts at index 2 and holds 0.5 and 2.0
  // in Q16.
  m.scales = {65536, 65536, 32768, 131072};
  // Stored unsigned but read as int16, so the cast value means -10. Offsets are subtracted after
  // scaling, so -10 adds 10.
  m.offsets = {0, 0, static_cast<uint16_t>(-10), 5};
  OwnedPq pq(nnPQInit(m.get(), names.get(), nullptr));
  Level phones({0}, {10}, {300});
  Level words = Level::words({"B"});
  const auto s = featuresOf(pq.get(), phones, nullptr, &words);
  // Before normalisation the features are the score 300 and 15 * 10 = 150, giving 160 and 295.
  EXPECT_EQ(s, (std::vector<int16_t>{300 / 2 + 10, 150 * 2 - 5}));
}

// What a training tool gathers: every scored spot's phrase, its features before the phrase's
// normalisation (all the flags produce, beyond F) and the score the decision used.
TEST(Nnpq, FeatureTapSeesEachScoredSpotBeforeNormalisation) {
  OwnedNames names = inventory();
  PqModel m(names.get(), 2, 0);
  m.phrases({{"A"}, {"B"}});
  m.scales = {65536, 65536, 32768, 131072};
  m.offsets = {0, 0, static_cast<uint16_t>(-10), 5};
  // Adds a third feature beyond the two the model declares, which the tap must still receive.
  m.model.flags[NNPQ_FLAG_SNR] = 1;
  ConstantNet first(2, 0, 127), second(2, 127, 0);
  m.nets = {first.view(), second.view()};
  m.thresholds = {0, 0};
  OwnedPq pq(nnPQInit(m.get(), names.get(), nullptr));
  ASSERT_TRUE(pq);
  struct Seen {
    uint32_t phrase;
    std::vector<int16_t> features;
    int32_t score;
  };
  std::vector<Seen> seen;
  // The tap is a plain function pointer, so the lambda cannot capture and reaches the vector
  // through `context`. It copies the features instead of keeping the pointer.
  auto tap = [](void* context, uint32_t phrase, const int16_t* features, uint32_t count, int32_t score) {
    static_cast<std::vector<Seen>*>(context)->push_back({phrase, {features, features + count}, score});
  };
  nnPQSetFeatureTap(tap, &seen);
  Level phones({0}, {10}, {300});
  Level words = Level::words({"B"}), unknown = Level::words({"C"});
  int code = 0;
  int32_t score = -1;
  nnPQDecide(pq.get(), &words.list, &phones.list, nullptr, 7, 0, 0, &code, &score, nullptr);
  nnPQDecide(pq.get(), &unknown.list, &phones.list, nullptr, 7, 0, 0, &code, nullptr, nullptr);  // code 9
  // The tap is process-wide and holds the address of a local, so it must be removed before `seen`
  // goes out of scope. The decision after it must add nothing.
  nnPQSetFeatureTap(nullptr, nullptr);
  nnPQDecide(pq.get(), &words.list, &phones.list, nullptr, 7, 0, 0, &code, nullptr, nullptr);
  // Three decisions leave one entry: the unknown word is never scored, and the last call comes
  // after the tap is removed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].phrase, 1u);
  EXPECT_EQ(seen[0].features, (std::vector<int16_t>{300, 150, 7}));
  EXPECT_EQ(seen[0].score, score);
}

TEST(Nnpq, OlderVersionsUpgrade) {
  OwnedC net(makeC({3, 2}, {0x83, 0x01}, {512, 512}, {0, 0, 5, 0, 0, 9}));
  auto* v1 = newStruct<NnpqPqiC1>();
  v1->nets = zeroArray<DnnCC>(1);
  DnnCC* copy = dnnCopyC(net.get());
  v1->nets[0] = *copy;  // the model takes over the copy's arrays
  // Frees only the outer structure. Its arrays now belong to v1->nets[0], so a deep free here
  // would leave that net with dangling pointers.
  memFree(copy);
  v1->netCount = 1;
  v1->period = 500;
  v1->namesCRC = 77;
  v1->streamCount = 1;
  v1->meanLimits = copyArray<uint32_t>(std::vector<uint32_t>{1000}.data(), 1);
  v1->countCaps = copyArray<uint16_t>(std::vector<uint16_t>{50}.data(), 1);
  v1->normCount = 2;
  v1->scales = copyArray<int16_t>(std::vector<int16_t>{3, -2}.data(), 2);
  v1->offsets = copyArray<uint16_t>(std::vector<uint16_t>{4, 5}.data(), 2);
  v1->threshold = 12345;
  v1->featureCount = 2;
  v1->flags[4] = 1;
  NnpqPqiC2* v2 = nnpqConvert1to2(v1);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->scales[0], 3u << 16);
  // Version 1 scales are whole signed numbers that move up 16 bits. The sign has to survive the
  // unsigned field, so -2 reads back as -131072.
  EXPECT_EQ(static_cast<int32_t>(v2->scales[1]), -2 * 65536);
  EXPECT_EQ(v2->offsets[1], 5);
  EXPECT_EQ(v2->countCaps[0], 50);
  EXPECT_EQ(v2->nets[0].weights[5], 9);
  // Conversions leave their source intact, so v2 can be upgraded several times and each result is
  // freed separately.
  NnpqPqiC3* named = nnpqConvert2to3(v2, "hello");
  NnpqPqiC3* dummy = nnpqConvert2to3Dummy(v2);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->phraseCount, 1);
  EXPECT_EQ(named->wordCount, 1);
  EXPECT_STREQ(named->textPool + named->wordOffsets[0], "hello");
  // Five letters and the NUL.
  EXPECT_EQ(named->poolSize, 6u);
  EXPECT_EQ(named->thresholds[0], 12345);
  EXPECT_EQ(named->flags[4], 1);
  EXPECT_STREQ(dummy->textPool, "dummy");
  v2->netCount = 0;  // without a net there is no threshold to carry
  NnpqPqiC3* bare = nnpqConvert2to3(v2, "x");
  ASSERT_NE(bare->thresholds, nullptr);  // the stored array still has its entry
  EXPECT_EQ(bare->thresholds[0], 0);
  // Restored before v2 is packed and freed below, since its net array is described by this count.
  v2->netCount = 1;
  nnpqFree3(bare);

  // Every version packs and unpacks through its stored definition.
  ASSERT_EQ(wweNnpqInstall(), 0);
  const struct {
    const char* name;
    const void* model;
  } stored[] = {{"nnpq/pqiC1", v1}, {"nnpq/pqiC2", v2}, {"nnpq/pqiC3", named}};
  for (const auto& c : stored) {
    const Cntr_Def* def = nullptr;
    ASSERT_EQ(Cntr_DefFind(nullptr, c.name, &def), 0) << c.name;
    uint32_t size = 0;
    ASSERT_EQ(Cntr_PackedSize(nullptr, def, c.model, &size), 0) << c.name;
    std::string bytes(size, '\0');
    size_t at = 0;
    ASSERT_EQ(Cntr_Pack(nullptr, def, c.model, bytes.data(), &at), 0);
    ptrdiff_t index = 0;
    void* back = Cntr_Unpack(nullptr, def, nullptr, bytes.data(), bytes.size(), &index);
    ASSERT_NE(back, nullptr) << c.name;
    std::string again(size, '\0');
    at = 0;
    ASSERT_EQ(Cntr_Pack(nullptr, def, back, again.data(), &at), 0);
    // The structures hold pointers that differ after unpacking, so the round trip is judged by
    // packing again and comparing bytes.
    EXPECT_EQ(again, bytes) << c.name;
    // Cntr_Free releases what the structure holds and needs it intact, so the block itself is
    // freed after it.
    Cntr_Free(nullptr, def, back);
    memFree(back);
  }
  nnpqFree3(named);
  nnpqFree3(dummy);
  nnpqFree2(v2);
  nnpqFree1(v1);
}
