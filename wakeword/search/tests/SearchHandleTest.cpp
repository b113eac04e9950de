// "runtime-handle-0" of "decoder-spotter" read through the public C view, as the search writer
// and convert-embed read it.

#include <gtest/gtest.h>

#include <cmath>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/tests/SpotterTesting.h"
#include "wakeword/search/wwe_search_handle.h"

// Repeats the signature of the C definition by hand. C linkage names carry no parameter types, so
// a change on one side alone would still link and then pass wrong arguments.
extern "C" long searchHandleSummaryC(const void* handle, long* entrySum, unsigned* namesCount);

namespace {

using namespace wwe::element::testing;

TEST(SearchHandle, ViewShowsTheRunningSearchAsConfigured) {
  wwsearch::testing::installSearchLayer();
  Task task;
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"decoder-spotter", "d"}}).map("names", "names", {})), 0)
      << task.text();
  DataFlow* d = task.find("d");
  wwsearch::testing::setUpSpotter(task, d);
  // A flag the search does not define rides along from the stored model; with the names CRC
  // checked the view lists the names object.
  wwsearch::testing::SearchSpec spec = wwsearch::testing::phraseSpec();
  // Only the checksum of this temporary object is needed, so it can be freed as soon as the spec
  // holds the number.
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb", "cc", "dd"}));
  spec.namesCRC = namesCRC(names);
  namesFree(names);
  spec.flags |= 0x100;
  spec.entryScores = {-64};
  ASSERT_EQ(dfSetObject(d, "config", wwsearch::testing::phraseModel(spec)), 0) << task.text();
  ASSERT_EQ(dfSetDouble(d, "score-offset", 1.5), 0) << task.text();
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  void* handle = nullptr;
  ASSERT_EQ(dfGetRcPtr(d, "runtime-handle-0", &handle), 0) << task.text();

  FastSearchView view;
  ASSERT_EQ(fastSearchView(static_cast<const FastSearch*>(handle), &view), 0);
  EXPECT_EQ(view.maxBeam, 20 * 32);
  EXPECT_EQ(view.absFloor, -100 * 32);
  // The view holds this in steps of 1/32, rounded to nearest: log(0.5) * 32 is about -22.18,
  // adding 0.5 gives -21.68, and floor makes it -22.
  EXPECT_EQ(view.shortPenalty, static_cast<int16_t>(std::floor(0.5 + std::log(0.5) * 32)));
  EXPECT_EQ(view.longPenalty, view.shortPenalty);
  EXPECT_EQ(view.delayFrames, 30);
  EXPECT_EQ(view.flags & 0x100, 0x100);
  ASSERT_EQ(view.entryScoreCount, 1);
  // The score offset of 1.5 becomes 1.5 * 32 = 48 and is added to the stored -64, giving -16.
  EXPECT_EQ(view.entryScores[0], -64 + 48);
  ASSERT_NE(view.search, nullptr);
  EXPECT_EQ(view.search->startCount, 1);
  ASSERT_EQ(view.namesCount, 1);
  EXPECT_NE(view.names[0], nullptr);
  EXPECT_EQ(view.vectorLength, wwsearch::testing::kPhraseOutputs + 3);

  long entrySum = 0;
  unsigned namesCount = 0;
  // Without the flags term both sides come to 640 * 1000000 - 3200 * 1000 + 30 = 636800030.
  EXPECT_EQ(searchHandleSummaryC(handle, &entrySum, &namesCount),
            static_cast<long>(view.maxBeam) * 1000000L + view.absFloor * 1000L + view.delayFrames +
                static_cast<long>(view.flags) * 100000000L);
  EXPECT_EQ(entrySum, -16);
  EXPECT_EQ(namesCount, 1u);
  // On a null handle the C side returns -1 before it writes either output; the view call itself
  // reports 1.
  EXPECT_EQ(searchHandleSummaryC(nullptr, &entrySum, &namesCount), -1);
  EXPECT_EQ(fastSearchView(nullptr, &view), 1);
}

}  // namespace
