// Segment lists: made from, copied and cut out of result levels, and phone IDs mapped back to
// base phones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/adapt/recog/wwe_adapt_seglist.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace {

// A level of segments [b, e) with ids, scores and borrowed labels.
ResultSeglist* level(const std::vector<std::pair<int, int>>& spans) {
  // Static, because the levels only borrow these texts and outlive this call.
  static const char* names[] = {"a", "b", "c", "d", "e", "f"};
  ResultSeglist* out = wwsearch::levelNew(static_cast<uint32_t>(spans.size()));
  out->count = static_cast<uint32_t>(spans.size());
  out->totalScore = -100;
  out->durScore = -90;
  for (size_t k = 0; k < spans.size(); ++k) {
    out->begins[k] = static_cast<uint16_t>(spans[k].first);
    out->ends[k] = static_cast<uint16_t>(spans[k].second);
    // Ids start at 10 so that a test can recover a segment's index in the source as id - 10, even
    // after a cut. Scores and state numbers also follow from the index: segment 2 has id 12, score
    // -2 and state number 3.
    out->ids[k] = static_cast<uint16_t>(k + 10);
    out->segmentScores[k] = -static_cast<int32_t>(k);
    out->stateNumbers[k] = static_cast<uint16_t>(k + 1);
    out->labels[k] = names[k % 6];
  }
  return out;
}

std::string labelsOf(const ResultSeglist* l) {
  std::string s;
  for (uint32_t k = 0; k < l->count; ++k) s += l->labels[k];
  return s;
}

// Only a segment's begin decides whether it is kept. The window 6..9 holds no begin, as 5 lies
// before it and the end 9 is excluded, while 14..15 keeps d whole although d runs to 20.
TEST(Seglist, CutsKeepTheSegmentsBeginningInTheWindow) {
  ResultSeglist* source = level({{0, 5}, {5, 9}, {9, 14}, {14, 20}});
  struct Case {
    uint32_t first, end;
    const char* labels;
  } cases[] = {
      {15, 100, ""},       // after the last begin
      {0, 100, "abcd"},    // covering every begin
      {5, 14, "bc"},       // begins in [5, 14)
      {6, 9, ""},
      {14, 15, "d"},
  };
  for (const Case& c : cases) {
    ResultSeglist* cut = resultSeglistCut(source, c.first, c.end);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(labelsOf(cut), c.labels) << c.first << ".." << c.end;
    // Holds for empty cuts too, which are lists with a count of 0 and not null.
    EXPECT_EQ(cut->ownsLabels, 1u);
    // The source's total of -100 is not carried over, unlike in resultSeglistCopy below.
    EXPECT_EQ(cut->totalScore, 0);
    if (cut->count > 0) {
      // Begins are not shifted to the window: the cut 5..14 starts with id 11, source index 1, and
      // still begins at 5.
      EXPECT_EQ(cut->begins[0], source->begins[cut->ids[0] - 10]);
      EXPECT_EQ(cut->segmentScores[0], source->segmentScores[cut->ids[0] - 10]);
    }
    resultSeglistFree(cut);
  }
  EXPECT_EQ(resultSeglistCut(nullptr, 0, 1), nullptr);

  // A moved copy owns its texts and keeps the scores.
  ResultSeglist* moved = resultSeglistCopy(source, 100);
  ASSERT_NE(moved, nullptr);
  // Freed before the copy is read, so the labels checked next cannot be borrowed from the source.
  resultSeglistFree(source);
  EXPECT_EQ(labelsOf(moved), "abcd");
  EXPECT_EQ(moved->begins[1], 105);
  EXPECT_EQ(moved->ends[3], 120);
  EXPECT_EQ(moved->stateNumbers[2], 3);
  EXPECT_EQ(moved->totalScore, -100);
  EXPECT_EQ(moved->durScore, -90);
  // The limit applies to the offset: 65535 is refused with null, 65534 still gives a list.
  EXPECT_EQ(resultSeglistCopy(moved, 65535), nullptr);
  ResultSeglist* far = resultSeglistCopy(moved, 65534);
  EXPECT_NE(far, nullptr);
  resultSeglistFree(far);
  resultSeglistFree(moved);
}

TEST(Seglist, ListsFromLevelsAndCopies) {
  ResultSeglist* empty = level({});
  // An empty level gives a real list with count 0 and null arrays, whereas a null level gives
  // null.
  Seglist* none = seglistFromResult(empty);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(none->begins, nullptr);
  EXPECT_EQ(none->scores, nullptr);
  seglistFree(none);
  resultSeglistFree(empty);
  EXPECT_EQ(seglistFromResult(nullptr), nullptr);
  EXPECT_EQ(seglistCopy(nullptr), nullptr);

  ResultSeglist* source = level({{3, 7}, {7, 12}});
  Seglist* list = seglistFromResult(source);
  resultSeglistFree(source);
  Seglist* copy = seglistCopy(list);
  // Both the level and the first list are gone before the checks, so the copy must hold arrays of
  // its own.
  seglistFree(list);
  ASSERT_EQ(copy->count, 2);
  EXPECT_EQ(copy->begins[1], 7);
  EXPECT_EQ(copy->ends[1], 12);
  EXPECT_EQ(copy->ids[0], 10);
  EXPECT_EQ(copy->scores[1], -1);
  // Clearing releases the contents but not the list itself, which still needs seglistFree.
  seglistClear(copy);
  EXPECT_EQ(copy->count, 0);
  EXPECT_EQ(copy->ids, nullptr);
  seglistFree(copy);
}

// An id at or above unitCount names category id - unitCount. With six units, 6 is category 0 and
// becomes unit 2, 7 is category 1 and becomes unit 4, and 3 is already a unit and stays.
TEST(Seglist, PhoneIdsBeyondTheUnitsMapToTheirCategoriesUnit) {
  NamesCategory categories[] = {{0, 2, 0, 0}, {0, 4, 30, 200}};
  Names names{};
  names.unitCount = 6;
  names.categoryCount = 2;
  names.categories = categories;
  ResultSeglist* phones = level({{0, 1}, {1, 2}, {2, 3}});
  phones->ids[0] = 3;
  phones->ids[1] = 6;  // category 0
  phones->ids[2] = 7;  // category 1
  ASSERT_EQ(mapSeglistPhones(nullptr, &names, phones), 0);
  EXPECT_EQ(phones->ids[0], 3);
  EXPECT_EQ(phones->ids[1], 2);
  EXPECT_EQ(phones->ids[2], 4);
  // Id 7 could be mapped, but 8 would be category 2 of only two. That 7 survives shows that all
  // ids are checked before one is written.
  phones->ids[1] = 7;
  phones->ids[2] = 8;  // no such category: nothing is changed
  EXPECT_EQ(mapSeglistPhones(nullptr, &names, phones), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(phones->ids[1], 7);
  EXPECT_EQ(mapSeglistPhones(nullptr, nullptr, phones), ADAPT_ERROR_ARGUMENT);
  resultSeglistFree(phones);
}

}  // namespace
