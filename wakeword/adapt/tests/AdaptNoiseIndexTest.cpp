// Noise index lists resolved against enrollments and the reverberated-copy choice per frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_noise_index.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Fixture that gives each test its own adaptation object, destroyed again in TearDown. Verbosity
// is set to 0 after creation, and lastError turns the stored text into a std::string, with an
// empty string when no error has been kept, so comparisons never read a null pointer.
class NoiseIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { Adapt_destroy(adapt); }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptObject* adapt = nullptr;
};

TEST_F(NoiseIndex, ListsResolveAgainstTheFeatureSetCount) {
  struct Case {
    std::vector<int32_t> list;
    uint32_t sets;
    int code;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {{-1}, 4, 0, {1, 2, 3}},
      {{-2}, 4, 0, {0, 1, 2, 3}},
      {{}, 4, 0, {1, 2, 3}},
      {{}, 1, 0, {}},
      {{-3}, 4, 0, {}},
      {{-1, 0}, 3, 0, {1, 2}},  // the first entry decides
      {{0, 2}, 4, 0, {0, 2}},
      {{3, 7}, 2, 0, {3, 7}},  // taken as given: the caller checks every enrollment
      {{-1}, 1, ADAPT_ERROR_NO_NOISY_COPIES, {}},
      {{0, -1}, 4, ADAPT_ERROR_ENROLLMENT_ID, {}},
  };
  for (const Case& c : cases) {
    // The start value 99 shows that a failing call writes the count too: the comparison below
    // spans out to out + count, so a count left at 99 would run past the end.
    uint32_t count = 99;
    int32_t* out = nullptr;
    const int code = noiseIndexList(adapt, static_cast<uint32_t>(c.list.size()), c.list.data(), c.sets, &count, &out);
    const std::string label = "first " + (c.list.empty() ? std::string("none") : std::to_string(c.list[0])) +
                              ", sets " + std::to_string(c.sets);
    EXPECT_EQ(code, c.code) << label;
    EXPECT_EQ(std::vector<int32_t>(out, out + count), c.expected) << label;
    memFree(out);
  }
  uint32_t count = 0;
  int32_t* out = nullptr;
  EXPECT_EQ(noiseIndexList(adapt, 1, std::vector<int32_t>{-1}.data(), 1, &count, &out), ADAPT_ERROR_NO_NOISY_COPIES);
  EXPECT_EQ(lastError(), "adapt on all noise except INF, but not available");
  // A null list with a nonzero length is an argument error, while the empty vector above passes
  // length 0 and is accepted.
  EXPECT_EQ(noiseIndexList(adapt, 2, nullptr, 4, &count, &out), ADAPT_ERROR_ARGUMENT);
}

TEST_F(NoiseIndex, ReverbRecordReplacesTheIndexAboveItsLowerBound) {
  int16_t lower[] = {500}, upper[] = {1000}, replacement[] = {2};
  const AdaptNoisyIdxReverb reverb{1, lower, upper, replacement};
  const int32_t list[] = {1};
  RanState* generator = ranNew(4);
  // The mirror has the same seed, so it predicts every draw. One draw is taken from it per pick,
  // and a pick that drew twice or not at all would put the two out of step.
  RanState* mirror = ranNew(4);
  int kept = 0, replaced = 0;
  for (int k = 0; k < 400; ++k) {
    int32_t index = -1;
    ASSERT_EQ(pickNoiseIndex(adapt, 1, list, 0, 1, &reverb, generator, 4, &index), 0);
    // Scales a draw to 0..999, in 64 bits because the product does not fit in 32. A draw of 2^29
    // gives exactly 500, which already counts as replaced: the lower bound is inclusive.
    const uint32_t r = static_cast<uint32_t>((uint64_t{ranNext(mirror)} * 1000) >> 30);
    EXPECT_EQ(index, r < 500 ? 1 : 2) << "r " << r;
    (index == 1 ? kept : replaced) += 1;
  }
  // About 200 of the 400 picks are expected on each side, so 150 leaves wide room and still proves
  // that both branches ran.
  EXPECT_GT(kept, 150);
  EXPECT_GT(replaced, 150);
  ranFree(generator);
  ranFree(mirror);
}

TEST_F(NoiseIndex, RowsWithoutARecordDrawNothing) {
  const int32_t list[] = {0, 3};
  RanState* generator = ranNew(9);
  RanState* mirror = ranNew(9);
  int32_t index = -1;
  ASSERT_EQ(pickNoiseIndex(adapt, 2, list, 1, 0, nullptr, generator, 4, &index), 0);
  EXPECT_EQ(index, 3);
  // A record with no entries must behave like no record at all: the listed index is returned and
  // the generator stays where it was.
  const AdaptNoisyIdxReverb empty{};
  ASSERT_EQ(pickNoiseIndex(adapt, 2, list, 0, 1, &empty, generator, 4, &index), 0);
  EXPECT_EQ(index, 0);
  // Equal next values show that neither pick above advanced the generator.
  EXPECT_EQ(ranNext(generator), ranNext(mirror));
  ranFree(generator);
  ranFree(mirror);
}

TEST_F(NoiseIndex, IndexesOutsideTheEnrollmentAreRefused) {
  // The bounds 0 and 1000 cover every draw, so row 1 always becomes 7, which is outside the four
  // sets, although its listed index 1 is valid.
  int16_t lower[] = {0}, upper[] = {1000}, replacement[] = {7};
  const AdaptNoisyIdxReverb reverbs[] = {AdaptNoisyIdxReverb{}, AdaptNoisyIdxReverb{1, lower, upper, replacement}};
  const int32_t list[] = {4, 1};
  RanState* generator = ranNew(1);
  // Row 0 lists a missing copy, row 1 is replaced by one, row 2 is beyond the list.
  for (uint32_t row : {0u, 1u, 2u}) {
    int32_t index = -5;
    EXPECT_EQ(pickNoiseIndex(adapt, 2, list, row, 2, reverbs, generator, 4, &index), ADAPT_ERROR_ENROLLMENT_ID)
        << "row " << row;
    // A refused pick leaves the caller's index as it was.
    EXPECT_EQ(index, -5);
    EXPECT_EQ(lastError(), "called addTrainingSamples() with nIdx out of range");
  }
  ranFree(generator);
}

}  // namespace
