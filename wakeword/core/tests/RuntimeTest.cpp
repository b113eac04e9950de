/*
 * Exercises the engine's runtime services through their public functions: heap, reference-counted
 * objects and their stack, result texts, configuration codes, version rules, SHA-1 and random
 * numbers. Most tests build a small object, drive it over a boundary and then look at its fields,
 * or at global counters that the callbacks raise. Those counters are shared by the whole process,
 * so the RcObjects fixture or the test itself zeroes them before counting. Calls that end the
 * process run inside death tests, which keep both the exit and any installed handler in a child
 * process.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"

namespace runtime_test {
namespace {

// ---- Heap ------------------------------------------------------------------------------------

TEST(Heap, ZeroBytesGiveAUsableBlock) {
  auto* block = static_cast<char*>(memAlloc(0));
  ASSERT_NE(block, nullptr);
  // Writing a byte shows that a request for 0 bytes still yields at least one usable byte.
  block[0] = 'x';
  memFree(block);
  memFree(nullptr);
}

TEST(Heap, BlocksAndPayloadsAreAlignedForAnyType) {
  // Odd sizes such as 3 and 17 show that alignment does not depend on the size asked for.
  for (size_t size : {1u, 3u, 8u, 17u, 100u}) {
    void* block = memAlloc(size);
    void* object = rcAlloc(size, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % alignof(std::max_align_t), 0u) << size;
    memFree(block);
    rcRelease(object);
  }
}

TEST(Heap, ReallocationKeepsContents) {
  // Reallocating a null block acts as an allocation.
  auto* block = static_cast<char*>(memRealloc(nullptr, 5));
  std::memcpy(block, "abcde", 5);
  block = static_cast<char*>(memRealloc(block, 5000));
  EXPECT_EQ(std::string(block, 5), "abcde");
  // The reported size is exactly the one requested, not a rounded one.
  EXPECT_EQ(memDefaultAllocator.blockSize(nullptr, block), 5000u);
  // Shrinking to 0 does not free the block: it stays usable, keeps its first byte and still has to
  // be freed.
  block = static_cast<char*>(memRealloc(block, 0));
  EXPECT_EQ(block[0], 'a');
  memFree(block);
}

TEST(Heap, DefaultRecordRoundsAndEstimates) {
  // Sizes go up to the next multiple of 8, so 13 becomes 16 and 16 stays.
  EXPECT_EQ(memDefaultAllocator.goodSize(nullptr, 13), 16u);
  EXPECT_EQ(memDefaultAllocator.goodSize(nullptr, 16), 16u);
  // The sum is 1143, and clearing the low three bits rounds it down to 1136.
  EXPECT_EQ(memDefaultAllocator.estimate(nullptr, 100, 3), (100u + 1031u + 12u) & ~7u);
  EXPECT_EQ(memDefaultAllocator.control, nullptr);
  EXPECT_EQ(memDefaultAllocator.init(nullptr), 0);
}

TEST(HeapDeathTest, ExhaustionEndsTheProcessWithTheSize) {
  // The expected numbers are SIZE_MAX and SIZE_MAX - 3 for a 64-bit size_t. The parentheses are
  // escaped because the text is a regular expression.
  EXPECT_DEATH(memAlloc(SIZE_MAX), "FATAL ERROR: Failed to malloc\\(\\) 18446744073709551615 bytes\\.");
  EXPECT_DEATH(memRealloc(memAlloc(8), SIZE_MAX - 3),
               "FATAL ERROR: Failed to realloc\\(\\) 18446744073709551612 bytes\\.");
}

void announcingHandler(const char* format, va_list args) {
  std::fputs("handler saw: ", stderr);
  // This uses up args, yet the test expects the same values again in the fatal message, so
  // memFatal has to give the handler an argument list separate from its own.
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

TEST(HeapDeathTest, FatalHandlerRunsBeforeTheMessage) {
  EXPECT_DEATH(
      {
        memSetFatalHandler(announcingHandler);
        memFatal("model %s broken at %d", "x.bin", 42);
      },
      "handler saw: model x.bin broken at 42\nFATAL ERROR: model x.bin broken at 42");
}

// ---- Reference-counted objects ---------------------------------------------------------------

int g_destroyed = 0;
// The callbacks below capture nothing, so they can report only through globals.
int g_initialised = 0;

// The payload holds 7 after initialisation. Tests write another value to tell copied contents from
// freshly initialised ones.
struct Counted {
  int value;
};

// The entries are name, init, clone and destroy. Init and clone report success by returning the
// payload, and null means failure.
const RcType kCounted = {
    "counted",
    [](void* payload, size_t) {
      ++g_initialised;
      static_cast<Counted*>(payload)->value = 7;
      return payload;
    },
    [](void* destination, const void* source, size_t size) {
      std::memcpy(destination, source, size);
      return destination;
    },
    [](void*) { ++g_destroyed; }};

// Its destroy entry counts, so a test can show that it is not run for a payload that never got
// initialised.
const RcType kFailingInit = {"failing", [](void*, size_t) -> void* { return nullptr; }, nullptr,
                             [](void*) { ++g_destroyed; }};

// It has no init entry, so creating one succeeds and only cloning fails.
const RcType kFailingClone = {"clone fails", nullptr,
                              [](void*, const void*, size_t) -> void* { return nullptr; },
                              [](void*) { ++g_destroyed; }};

class RcObjects : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the counts below are exact and don't depend on test
  // order.
  void SetUp() override { g_destroyed = g_initialised = 0; }
};

TEST_F(RcObjects, NewObjectHasNoOwnerAndOneReleaseFreesIt) {
  auto* object = static_cast<Counted*>(rcAlloc(sizeof(Counted), &kCounted));
  EXPECT_EQ(rcRefCount(object), 0);
  EXPECT_EQ(object->value, 7);
  EXPECT_EQ(rcSize(object), sizeof(Counted));
  // A release at count 0 destroys just as one at count 1 does, so an object nobody retained can be
  // dropped with a single call.
  rcRelease(object);
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RcObjects, RetainedOnceAndReleasedOnceIsFreed) {
  void* object = rcRetain(rcAlloc(sizeof(Counted), &kCounted));
  EXPECT_EQ(rcRefCount(object), 1);
  rcRelease(object);
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RcObjects, LastOfSeveralHoldersFrees) {
  // rcRetain returns its argument, which lets calls nest. The count is 2 here, so only the second
  // release destroys.
  void* object = rcRetain(rcRetain(rcAlloc(sizeof(Counted), &kCounted)));
  rcRelease(object);
  EXPECT_EQ(g_destroyed, 0);
  rcRelease(object);
  EXPECT_EQ(g_destroyed, 1);
  rcRelease(nullptr);
}

TEST_F(RcObjects, FailedInitFreesWithoutDestroy) {
  EXPECT_EQ(rcAlloc(16, &kFailingInit), nullptr);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(RcObjects, CloneNeedsACloneEntry) {
  auto* original = static_cast<Counted*>(rcAlloc(sizeof(Counted), &kCounted));
  // 99 differs from the 7 that init writes, so finding 99 in the copy proves that clone ran after
  // init.
  original->value = 99;
  auto* copy = static_cast<Counted*>(rcClone(original));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->value, 99);
  // The copy starts without an owner, whatever the count of the original.
  EXPECT_EQ(rcRefCount(copy), 0);
  EXPECT_EQ(g_initialised, 2);  // the copy is initialised before it is filled
  rcRelease(copy);
  rcRelease(original);

  void* noClone = rcAlloc(4, &kFailingClone);
  EXPECT_EQ(rcClone(noClone), nullptr);  // clone refused: the new object was released
  // The three are the copy, the original and the half-made clone. The object noClone is still
  // alive and is released next.
  EXPECT_EQ(g_destroyed, 3);
  rcRelease(noClone);

  // A type without a clone entry can't be cloned, unlike an object with no type at all, whose
  // bytes are simply copied.
  static const RcType kNoCloneEntry = {"plain", nullptr, nullptr, nullptr};
  void* plain = rcAlloc(4, &kNoCloneEntry);
  EXPECT_EQ(rcClone(plain), nullptr);
  rcRelease(plain);
}

TEST_F(RcObjects, MemorySegmentsAreZeroedAndCloneTheirBytes) {
  auto* segment = static_cast<unsigned char*>(rcAlloc(32, nullptr));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(segment[i], 0);
  // 14 bytes are the 13 characters and the terminator.
  std::memcpy(segment, "segment bytes", 14);
  auto* copy = static_cast<char*>(rcClone(segment));
  EXPECT_STREQ(copy, "segment bytes");
  rcRelease(copy);
  rcRelease(segment);
}

// Only rcRelease accepts null; these four calls end the process.
TEST(RcObjectsDeathTest, NullObjectIsAProgrammingError) {
  EXPECT_DEATH(rcRetain(nullptr), "NULL reference-counted object\\.");
  EXPECT_DEATH(rcRefCount(nullptr), "NULL reference-counted object\\.");
  EXPECT_DEATH(rcSize(nullptr), "NULL reference-counted object\\.");
  EXPECT_DEATH(rcClone(nullptr), "NULL reference-counted object\\.");
}

TEST_F(RcObjects, StackRetainsGrowsAndPopsWithRelease) {
  // With capacity 0 no item array exists until the first push.
  rcStack* stack = static_cast<rcStack*>(rcRetain(rcStackNew(0)));
  EXPECT_EQ(stack->items, nullptr);
  EXPECT_EQ(rcStackPush(stack, nullptr), nullptr);
  EXPECT_EQ(rcStackPush(nullptr, stack), nullptr);
  for (int i = 0; i < 9; ++i) {
    void* object = rcAlloc(sizeof(Counted), &kCounted);
    EXPECT_EQ(rcStackPush(stack, object), object);
    // The object had count 0 and the push retained it, so the stack is now its sole owner and the
    // test must not release it.
    EXPECT_EQ(rcRefCount(object), 1);
    // The first push allocates 8 slots, and the ninth, at i == 8, doubles them to 16.
    EXPECT_EQ(stack->capacity, i < 8 ? 8u : 16u);
  }
  EXPECT_EQ(stack->count, 9u);
  // Popping gives up the stack's reference, which here destroys the object. The result is nonzero
  // when something was popped and 0 on an empty stack.
  EXPECT_NE(rcStackPop(stack), 0);
  EXPECT_EQ(g_destroyed, 1);
  rcRelease(stack);  // pops the other eight
  EXPECT_EQ(g_destroyed, 9);
  rcStack* empty = rcStackNew(3);
  EXPECT_EQ(empty->capacity, 3u);
  EXPECT_EQ(rcStackPop(empty), 0);
  rcRelease(empty);
}

// ---- Result text holders ---------------------------------------------------------------------

struct Holder {
  GS_Result* r = GS_ResultNew();
  // Ties the result to the scope of the test, so it is freed however the test ends.
  ~Holder() { GS_ResultFree(r); }
};

int g_textReleases = 0;
// Only counts, because the texts handed over are static arrays with nothing to free.
void countTextRelease(void*) { ++g_textReleases; }

TEST(ResultText, CopiesShortTextsInlineAndLongOnesOnTheHeap) {
  Holder h;
  EXPECT_STREQ(h.r->text, "");
  // The longest text that a copy keeps inline is 199 characters; 200 go to the heap. Appending
  // moves one character earlier: a total of 198 stays inline and 199 already leaves.
  std::string shortText(199, 's');
  GS_ResultSet(h.r, shortText.c_str(), GS_RESULT_COPY);
  // Both sides are character pointers, so this compares addresses and shows where the text lives.
  // The next line compares contents, because one side is a std::string.
  EXPECT_EQ(h.r->text, h.r->inlineText);
  EXPECT_EQ(h.r->text, shortText);
  std::string longText(200, 'l');
  GS_ResultSet(h.r, longText.c_str(), GS_RESULT_COPY);
  EXPECT_NE(h.r->text, h.r->inlineText);
  EXPECT_EQ(h.r->release, GS_RESULT_OWNED);
  EXPECT_EQ(h.r->length, 200u);
  EXPECT_EQ(h.r->text, longText);
  // Setting a null text leaves an empty string, so text can still be read.
  GS_ResultSet(h.r, nullptr, GS_RESULT_COPY);
  EXPECT_STREQ(h.r->text, "");
}

TEST(ResultText, BorrowedAndReleasedTexts) {
  Holder h;
  static const char kBorrowed[] = "constant text";
  GS_ResultSet(h.r, kBorrowed, GS_RESULT_BORROW);
  // The same address shows that a borrowed text is not copied, so it has to outlive its use in the
  // result.
  EXPECT_EQ(h.r->text, kBorrowed);
  g_textReleases = 0;
  static char handed[] = "released text";
  GS_ResultSet(h.r, handed, countTextRelease);
  // Releasing on this second call would leave the result pointing at a text already given back.
  // The single release comes with the clear.
  GS_ResultSet(h.r, handed, countTextRelease);  // the text it holds: not released
  EXPECT_EQ(g_textReleases, 0);
  GS_ResultClear(h.r);
  EXPECT_EQ(g_textReleases, 1);
  EXPECT_STREQ(h.r->text, "");
}

TEST(ResultText, AppendingToABorrowedTextMovesItInlineThenToTheHeap) {
  Holder h;
  std::string borrowed(150, 'b');
  GS_ResultSet(h.r, borrowed.c_str(), GS_RESULT_BORROW);
  // The list of texts ends at a null pointer, and the cast gives that marker the same type as the
  // texts before it.
  GS_ResultAppend(h.r, "-", std::string(47, 'x').c_str(), static_cast<const char*>(nullptr));
  EXPECT_EQ(h.r->text, h.r->inlineText);  // 198 characters + terminator: below 200
  EXPECT_EQ(h.r->text, borrowed + "-" + std::string(47, 'x'));
  GS_ResultAppend(h.r, "!", static_cast<const char*>(nullptr));  // total reaches 200
  EXPECT_NE(h.r->text, h.r->inlineText);
  EXPECT_EQ(h.r->release, GS_RESULT_OWNED);
  EXPECT_EQ(h.r->length, 199u);
  EXPECT_EQ(std::string(h.r->text), borrowed + "-" + std::string(47, 'x') + "!");
  EXPECT_EQ(borrowed, std::string(150, 'b'));  // the borrowed text itself is untouched
}

TEST(ResultText, AppendingGrowsHeapTextByDoubling) {
  Holder h;
  GS_ResultSet(h.r, std::string(300, 'a').c_str(), GS_RESULT_COPY);
  // 300 characters and the terminator.
  EXPECT_EQ(h.r->capacity, 301u);
  GS_ResultAppend(h.r, "b", static_cast<const char*>(nullptr));
  // 302 bytes are needed and 301 are there, so the capacity doubles once.
  EXPECT_EQ(h.r->capacity, 602u);
  // The need is 301 + 1000 + 1 = 1302 bytes. Doubling goes from 602 to 1204, which is too small,
  // and on to 2408.
  GS_ResultAppend(h.r, std::string(1000, 'c').c_str(), static_cast<const char*>(nullptr));
  EXPECT_EQ(h.r->capacity, 2408u);  // 1204 is still below the 1302 needed
  EXPECT_EQ(std::string(h.r->text), std::string(300, 'a') + "b" + std::string(1000, 'c'));
}

TEST(ResultText, AppendingTakesOverTextsWithAReleaseFunction) {
  Holder h;
  g_textReleases = 0;
  static char handed[] = "handed";
  GS_ResultSet(h.r, handed, countTextRelease);
  // The handed text can't be extended in place, so its characters move to the inline buffer and
  // the original is released exactly once.
  GS_ResultAppend(h.r, " over", static_cast<const char*>(nullptr));
  EXPECT_EQ(g_textReleases, 1);
  EXPECT_EQ(h.r->text, h.r->inlineText);
  EXPECT_STREQ(h.r->text, "handed over");
}

TEST(ResultText, AppendingItsOwnTextIsSafe) {
  Holder h;
  GS_ResultSet(h.r, std::string(120, 'o').c_str(), GS_RESULT_COPY);
  // Both arguments point into the buffer being extended, and 3 x 120 characters force a move from
  // inline to heap. The sources must stay readable until they have been copied.
  GS_ResultAppend(h.r, h.r->text, h.r->text, static_cast<const char*>(nullptr));
  EXPECT_EQ(std::string(h.r->text), std::string(360, 'o'));
  // Points at the last 60 of the 360 characters, so a source in the middle of the held text must
  // work too, giving 420.
  GS_ResultAppend(h.r, h.r->text + 300, static_cast<const char*>(nullptr));
  EXPECT_EQ(std::string(h.r->text), std::string(420, 'o'));
}

TEST(ResultText, FormattedTextIsCutAt16347Characters) {
  Holder h;
  std::string huge(20000, 'f');
  GS_SpfResult(h.r, "%s", huge.c_str());
  EXPECT_EQ(std::strlen(h.r->text), 16347u);
  GS_SpfResult(h.r, "code %d: %s", 5, "short");
  EXPECT_STREQ(h.r->text, "code 5: short");
  // The old text is an argument here, so it must not be overwritten or freed before formatting is
  // complete.
  GS_SpfResult(h.r, "[%s]", h.r->text);  // formatting from its own text
  EXPECT_STREQ(h.r->text, "[code 5: short]");
  // A null result is ignored.
  GS_SpfResult(nullptr, "%s", "ignored");
}

// ---- Configuration ---------------------------------------------------------------------------

TEST(Config, KeysGiveTheirPublicCodes) {
  // Using the heap first makes the next line independent of which tests ran earlier, also when
  // this one runs alone.
  memFree(memAlloc(1));  // the default allocator is installed by now
  EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &memDefaultAllocator), WWE_RC_ALLOCATOR_IN_USE);
  EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR_CONTROL, intptr_t{1}, intptr_t{2}), WWE_RC_NOT_SUPPORTED);
  EXPECT_EQ(wweConfig(WWE_CONFIG_FATAL_HANDLER, static_cast<MemFatalHandler>(nullptr)), WWE_RC_OK);
  EXPECT_EQ(wweConfig(WWE_CONFIG_THREADS), WWE_RC_OK);
  // A key the engine does not know is reported as an invalid argument.
  EXPECT_EQ(wweConfig(42), WWE_RC_INVALID_ARGUMENT);
}

// ---- Versions --------------------------------------------------------------------------------

TEST(Version, PreReleasesSortByTheirIdentifiers) {
  // Listed from lowest to highest, so positions give the expected answer for all 64 pairs. The
  // steps show that more identifiers rank higher, numbers rank below words, 2 is below 11
  // numerically, and a release is above its pre-releases.
  const char* ladder[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 8; ++j) {
      int expected = i == j ? VERSION_EQUAL : i < j ? VERSION_LESS : VERSION_GREATER;
      EXPECT_EQ(versionCompare(ladder[i], ladder[j]), expected) << ladder[i] << " vs " << ladder[j];
    }
  }
}

// The result is either an order or the code naming the malformed side.
struct CompareCase {
  const char* v;
  const char* w;
  int result;
};

// GoogleTest finds this by argument lookup and uses it to print parameters. The null checks matter
// because streaming a null character pointer is undefined.
void PrintTo(const CompareCase& c, std::ostream* out) {
  *out << (c.v ? c.v : "(null)") << " vs " << (c.w ? c.w : "(null)");
}

class VersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompare, GivesTheOrderOrTheMalformedSide) {
  EXPECT_EQ(versionCompare(GetParam().v, GetParam().w), GetParam().result);
}

// Size limits differ by place: a pre-release number of 20 digits, too large for 64 bits, still
// ranks above 100, while a major version of 99999999999 makes the whole version malformed. Build
// data after '+' never changes the order, even when it contains a '-'.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionCompare,
    ::testing::Values(CompareCase{"1.2.3", "1.2.3-beta", VERSION_GREATER},
                      CompareCase{"1.0.0+abc", "1.0.0", VERSION_EQUAL},
                      CompareCase{"1.0.0+build-1", "1.0.0", VERSION_EQUAL},  // '-' in build data
                      CompareCase{"1.0.0-rc.1+build-7", "1.0.0-rc.1", VERSION_EQUAL},
                      CompareCase{"1.10.0", "1.9.9", VERSION_GREATER},
                      CompareCase{"2.0.0", "10.0.0", VERSION_LESS},
                      CompareCase{"1.0.0-a.99999999999999999999", "1.0.0-a.100", VERSION_GREATER},
                      CompareCase{"1.2", "1.2.3", VERSION_FIRST_MALFORMED},
                      CompareCase{"1.2.3", "1.2", VERSION_SECOND_MALFORMED},
                      CompareCase{"1.2.x", "1.2.3", VERSION_FIRST_MALFORMED},
                      CompareCase{"99999999999.0.0", "1.0.0", VERSION_FIRST_MALFORMED},
                      CompareCase{nullptr, "1.0.0", VERSION_FIRST_MALFORMED},
                      CompareCase{"1.0.0", nullptr, VERSION_SECOND_MALFORMED}));

// A null requirement is a valid case, a null version is not: the printer below guards only the
// requirement.
struct MatchCase {
  const char* version;
  const char* requirement;
  int result;
};

void PrintTo(const MatchCase& c, std::ostream* out) {
  *out << c.version << " against \"" << (c.requirement ? c.requirement : "(null)") << "\"";
}

class VersionMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(VersionMatch, ChecksTheRequirement) {
  EXPECT_EQ(versionMatch(GetParam().version, GetParam().requirement), GetParam().result);
}

constexpr int kYes = VERSION_SATISFIED;
constexpr int kNo = VERSION_NOT_SATISFIED;

// An empty or blank requirement is merely not satisfied, while "||" without spaces is malformed
// even though 1.5.0 lies in the first range. For ">1.2.3-alpha", 1.2.3-beta passes but 1.2.4-beta
// does not, as the bound's pre-release belongs to 1.2.3. In "~0.5.0 || 1.0.0" the bare version
// acts as a caret range, so 1.4.0 passes and 2.0.0 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionMatch,
    ::testing::Values(
        MatchCase{"1.5.0", "^1.2.0", kYes}, MatchCase{"1.5.0", "1.2.0", kYes},
        MatchCase{"1.5.0", "~1.2.0", kYes}, MatchCase{"1.9.9", "~1.2.0", kYes},
        MatchCase{"2.0.0", "^1.2.0", kNo}, MatchCase{"2.0.0", "~1.2.0", kNo},
        MatchCase{"0.2.5", "^0.2.3", kYes}, MatchCase{"0.3.0", "^0.2.3", kNo},
        MatchCase{"0.0.3", "^0.0.3", kYes}, MatchCase{"0.0.4", "^0.0.3", kNo},
        MatchCase{"2.5.0", ">=1.0.0 <2.0.0 || >=2.4.0", kYes},
        MatchCase{"2.5.0", ">=1.0.0 <2.0.0 || >=3.0.0", kNo},
        MatchCase{"1.5.0", ">=1.0.0 <2.0.0||>=3.0.0", VERSION_SECOND_MALFORMED},
        MatchCase{"1.5.0", "", kNo}, MatchCase{"1.5.0", "   ", kNo},
        MatchCase{"1.2.4-beta", ">1.2.3-alpha", kNo}, MatchCase{"1.2.3-beta", ">1.2.3-alpha", kYes},
        MatchCase{"2.0.0-beta", "^1.2.0", kYes},  // below the caret bound
        MatchCase{"1.2.3", ">= 1.2.3", kYes}, MatchCase{"1.2.3", "=1.2.3", kYes},
        MatchCase{"1.2.3", "<1.2.3", kNo}, MatchCase{"1.2.3", "<=1.2.3", kYes},
        MatchCase{"1.2.3", "=>1.2.3", VERSION_SECOND_MALFORMED},
        MatchCase{"1.2.3", ">=", VERSION_SECOND_MALFORMED},
        MatchCase{"1.2.3", ">=1.2", VERSION_SECOND_MALFORMED},
        MatchCase{"1.2", ">=1.0.0", VERSION_FIRST_MALFORMED},
        MatchCase{"1.2.3", nullptr, VERSION_SECOND_MALFORMED},
        MatchCase{"0.5.3", "~0.5.0 || 1.0.0", kYes}, MatchCase{"1.4.0", "~0.5.0 || 1.0.0", kYes},
        MatchCase{"2.0.0", "~0.5.0 || 1.0.0", kNo}));

// ---- SHA-1 -----------------------------------------------------------------------------------

std::string sha1Of(const std::string& bytes, size_t piece) {
  Sha1Context* context = nullptr;
  // sha1New both stores the context and returns it. EXPECT_EQ takes its arguments by reference, so
  // context is compared after it has been filled.
  EXPECT_EQ(sha1New(&context), context);
  // An empty message makes no update at all, so its digest comes from a fresh context.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    sha1Update(context, bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  char hex[41];
  sha1Hex(context, hex);
  return hex;
}

TEST(Sha1, PublishedVectorsInAnyPieces) {
  struct {
    std::string message;
    const char* digest;
  } vectors[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& v : vectors) {
    // 64 matches the block size, 7 and 1000 cut across blocks, and 1 << 20 is larger than the
    // longest message, so that goes in whole.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
      // Skips a million one-byte updates for the long message.
      if (piece == 1 && v.message.size() > 10000) continue;
      EXPECT_EQ(sha1Of(v.message, piece), v.digest) << v.message.size() << " bytes in " << piece;
    }
  }
}

TEST(Sha1, FinalGivesTheRawDigest) {
  Sha1Context* context = sha1New(nullptr);
  sha1Update(context, "abc", 3);
  uint8_t digest[20];
  sha1Final(context, digest);
  // First and last byte of the digest A9993E...D89D, which checks the byte order at both ends.
  EXPECT_EQ(digest[0], 0xA9);
  EXPECT_EQ(digest[19], 0x9D);
  sha1Final(sha1New(nullptr), nullptr);  // finishing without a buffer only frees
}

// ---- Random numbers --------------------------------------------------------------------------

TEST(Random, ReproducesKnuthsCheckValue) {
  // Knuth's self-check: after ran_start(310952) and 2009 refills of 1009 values (the same
  // count as 1009 refills of 2009, which gives the same word), the state's first word is
  // 995235265. It is the first value of the next refill, handed out after 2009 x 100 values.
  RanState* r = ranNew(310952);
  uint32_t value = 0;
  // Runs 200901 times: the first 200900 values use up 2009 batches of 100, and the last one opens
  // the next batch.
  for (int i = 0; i < 2009 * 100 + 1; ++i) value = ranNext(r);
  EXPECT_EQ(value, 995235265u);
  ranFree(r);
  ranFree(nullptr);
}

TEST(Random, SameSeedSameValuesInRange) {
  RanState* a = ranNew(12345);
  RanState* b = ranNew(12345);
  RanState* c = ranNew(12346);
  int differences = 0;
  for (int i = 0; i < 5000; ++i) {
    uint32_t x = ranNext(a);
    ASSERT_EQ(x, ranNext(b));
    // Values are below 2 to the power of 30.
    ASSERT_LT(x, 1u << 30);
    // The third generator has to advance on every pass to stay in step; each differing value adds
    // 1.
    differences += x != ranNext(c);
  }
  // At most 9 of the 5000 values may coincide, so even neighbouring seeds must give unrelated
  // sequences.
  EXPECT_GT(differences, 4990);
  ranFree(a);
  ranFree(b);
  ranFree(c);
}

}  // namespace
}  // namespace runtime_test
