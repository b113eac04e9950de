// Shared task data counted by reference, and the search parameters a task's list gives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_cntr_types.h"

namespace {

std::vector<int32_t> refs(const AdaptSharedData& e) { return std::vector<int32_t>(e.tasks, e.tasks + e.refCount); }

TEST(AdaptShared, EntriesAreFoundByTypeAndCrcCountedAndFreeSlotsReused) {
  ASSERT_EQ(wweAdaptInstall(), 0);
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  AdaptFeatureObC config{};
  config.framePeriodMs = 10;
  CntrWave wave{};
  struct Step {
    int32_t type;
    uint32_t crc;
    const void* data;
    int32_t task;
    int allowAdd;
    int rc;
    int32_t index;
    std::vector<int32_t> refs;  // of the entry at index after the step
  } steps[] = {
      {2, 0xA1, &config, 0, 1, 0, 0, {0}},
      {2, 0xA1, &config, 1, 1, 0, 0, {0, 1}},  // a second task shares the entry
      {2, 0xA1, &config, 1, 1, 0, 0, {0, 1}},  // the same task twice changes nothing
      {4, 0xA1, &wave, 1, 1, 0, 1, {1}},       // same CRC, another type
      {3, 0xB2, &config, 0, 0, ADAPT_ERROR_NOT_FOUND, -1, {}},
      {9, 0xB2, &config, 0, 1, ADAPT_ERROR_TASK_TYPE, -1, {}},
      {2, 0, &config, 0, 1, 30, -1, {}},
  };
  for (const Step& s : steps) {
    int32_t index = -1;
    EXPECT_EQ(sharedDataFindOrAdd(adapt, s.type, s.crc, s.data, s.task, s.allowAdd, &index), s.rc)
        << s.type << "/" << s.crc;
    if (s.rc != 0) continue;
    EXPECT_EQ(index, s.index);
    EXPECT_EQ(refs(adapt->shared[index]), s.refs);
  }
  ASSERT_EQ(adapt->sharedCount, 2);
  EXPECT_NE(adapt->shared[0].data, &config);  // a copy
  EXPECT_EQ(static_cast<AdaptFeatureObC*>(adapt->shared[0].data)->framePeriodMs, 10);

  // A freed entry is the next one filled; one whose references were left behind is refused.
  ASSERT_EQ(sharedDataDestroy(adapt, &adapt->shared[0]), 0);
  int32_t index = -1;
  ASSERT_EQ(sharedDataFindOrAdd(adapt, 4, 0xC3, &wave, 2, 1, &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(adapt->sharedCount, 2);
  adapt->shared[1].crc = 0;  // freed without its reference list
  EXPECT_EQ(sharedDataFindOrAdd(adapt, 2, 0xD4, &config, 2, 1, &index), 23);
  EXPECT_STREQ(adapt->lastError, "reusing slot, but refList is not NULL");
  adapt->shared[1].crc = 0xA1;
  EXPECT_EQ(Adapt_destroy(adapt), 0);
}

TEST(AdaptShared, SearchParameterListsOfEachLength) {
  const int32_t s[] = {-64, -32, 6400, 40};
  struct Column {
    uint32_t n;
    float absBeam, shortPenalty, longPenalty;
    uint32_t delayMs;
  } columns[] = {
      {0, 1000, 0.0038391664f, 0.049787067f, 15},
      {1, 1000, std::exp(-2.0f), 0.049787067f, 15},
      {2, 1000, std::exp(-2.0f), std::exp(-1.0f), 15},
      {3, 200, std::exp(-2.0f), std::exp(-1.0f), 15},
      {4, 200, std::exp(-2.0f), std::exp(-1.0f), 40},
  };
  for (const Column& c : columns) {
    AdaptSearchParams p{};
    adaptSearchParams(c.n, s, &p);
    EXPECT_FLOAT_EQ(p.absBeam, c.absBeam) << c.n;
    EXPECT_FLOAT_EQ(p.shortPenalty, c.shortPenalty) << c.n;
    EXPECT_FLOAT_EQ(p.longPenalty, c.longPenalty) << c.n;
    EXPECT_EQ(p.delayMs, c.delayMs) << c.n;
  }
}

}  // namespace
