// Users of a trigger task: slot reuse, the name rules of UDT tasks, renaming, removal, saving and
// loading (byte-identical through the container's packed form), the upgrades of stored users
// from version 1 to 6, and the replaceable wall clock.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_clock.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

using wwe::testing::heapText;
using wwe::testing::packed;

// The recogType values given to task(). The UDT value brings the strict name rules, while an EFT
// task takes the same names without them.
constexpr uint16_t kEft = 1, kUdt = 2;

// Installs before looking up, because the fixtures here do not install themselves. Repeated
// installation must therefore succeed, and each call checks that it does.
const Cntr_Def* def(const char* name) {
  EXPECT_EQ(wweAdaptInstall(), 0);
  const Cntr_Def* found = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, name, &found), 0) << name;
  return found;
}

// Allocates with memAlloc because these blocks become part of structures that the library's own
// functions free. Assigning T{} sets counts to 0 and pointers to null, so a test fills in just the
// fields it needs and the rest can still be freed.
template <typename T>
T* zeroed(size_t count = 1) {
  auto* out = static_cast<T*>(memAlloc(count * sizeof(T)));
  for (size_t i = 0; i < count; ++i) out[i] = T{};
  return out;
}

// An adaptation object with TRIG tasks whose kind, continuous adaptation and CRC the test
// chooses; each task holds one empty user list.
class TriggerUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  // Destroying the object also disposes of the tasks and the users the test left in them, and it
  // must report success.
  void TearDown() override { EXPECT_EQ(Adapt_destroy(adapt), 0); }

  // Users get the CRC of their task when they are added, and loading compares it. The common
  // default lets users move between the tasks of a test, and a test of a mismatch changes one
  // side.
  AdaptTask* task(uint16_t recogType, bool contAdapt = false, uint32_t crc = 0x1234) {
    // The current task count makes the name differ for each task of a test: t0, t1 and so on.
    const std::string name = "t" + std::to_string(adapt->taskCount);
    AdaptTask* t = wwe::adapt::testing::addShellTask(adapt, name.c_str());
    t->crc = crc;
    t->recogCount = 1, t->recogs = zeroed<AdaptRecog>();
    t->recogs[0].recogType = recogType;
    // Continuous adaptation is recognised from the task's count and record, so an empty record is
    // enough to switch the rules for the used value.
    if (contAdapt) t->contAdaptCount = 1, t->contAdapt = zeroed<AdaptContAdapt>();
    return t;
  }
  static AdaptTriggerUserList& list(AdaptTask* t) { return t->userLists[0]; }

  int add(AdaptTask* t, const char* name, uint16_t used = 1, uint16_t internal = 0) {
    // -2 is neither a slot index nor the -1 of a failed search, so it stands out if a function
    // leaves the index unwritten.
    int32_t index = -2;
    return triggerUserAdd(adapt, t, &list(t), name, used, internal, &index);
  }
  // Drops the return code and relies on triggerUserFind() writing -1 for an unknown name.
  int32_t indexOf(AdaptTask* t, const char* name) {
    int32_t index = -2;
    triggerUserFind(adapt, &list(t), name, 0, &index);
    return index;
  }
  std::string error() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  // Gives the named user random content in every field (nets, search, names, enrollments, PCA
  // data ...) but segment searches, which users never hold.
  void fill(AdaptTask* t, const char* name, std::mt19937& random) {
    const Cntr_Def* user = def("adapt/adaptTriggerUser6");
    AdaptTriggerUser& slot = list(t).slots[indexOf(t, name)];
    auto* content = static_cast<AdaptTriggerUser*>(wwe::testing::randomStructure(user, random));
    // The list is freed before its pointer is cleared; afterwards nothing would lead to it any
    // more.
    memFree(content->segSearches);
    content->segSearchCount = 0, content->segSearches = nullptr;
    memFree(content->name);
    // The slot's own name moves into the random content in place of the random one, with its
    // length, used value and CRC, so the list can still find the user and later checks of the CRC
    // still pass.
    content->name = slot.name, content->nameLength = slot.nameLength;
    content->used = slot.used, content->taskCrc = slot.taskCrc;
    slot = *content;
    // The assignment above copied the pointers, so the slot now owns everything they lead to. Just
    // the outer block may be freed here; freeing the whole record would leave the slot with
    // dangling pointers.
    memFree(content);
  }

  AdaptObject* adapt = nullptr;
};

// The three users take slots 0, 1 and 2. Removing the middle one lowers validCount to 2 while
// slotCount stays 3, and the next user goes into slot 1 instead of a new slot 3. A slot index is
// therefore not an age or an order of adding.
TEST_F(TriggerUsers, RemovedSlotIsReusedAndTheListKeepsItsSize) {
  AdaptTask* t = task(kEft);
  for (const char* name : {"ann", "bob", "cy"}) ASSERT_EQ(add(t, name), 0);
  ASSERT_EQ(triggerUserRemove(adapt, &list(t), "bob"), 0);
  EXPECT_EQ(list(t).validCount, 2u);
  int32_t index = -2;
  ASSERT_EQ(triggerUserAdd(adapt, t, &list(t), "dee", 1, 0, &index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list(t).slotCount, 3u);
  EXPECT_EQ(list(t).validCount, 3u);
  // The stamp comes from the task, not the caller, and is what a later load checks.
  EXPECT_EQ(list(t).slots[1].taskCrc, 0x1234u);

  EXPECT_EQ(add(t, "dee"), ADAPT_ERROR_NAME_USED);
  EXPECT_EQ(error(), "user with name 'dee' already exists");
  EXPECT_EQ(triggerUserAdd(adapt, t, &list(t), nullptr, 1, 0, &index), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(error(), "Error: NULL user name");
  EXPECT_EQ(triggerUserFind(adapt, &list(t), "zed", 1, &index), ADAPT_ERROR_NOT_FOUND);
  // The index still held 1 from the add above, so this shows that a failed search overwrites it.
  EXPECT_EQ(index, -1);
  EXPECT_EQ(error(), "user not found");
}

TEST_F(TriggerUsers, UsedValueMustAgreeWithContinuousAdaptation) {
  AdaptTask* plain = task(kEft);
  AdaptTask* ca = task(kEft, true);
  struct Case {
    AdaptTask* task;
    uint16_t used, internal;
    int code;
  };
  // A plain task takes a used value of 1 and a continuous-adaptation task takes 2. The internal
  // flag lifts this check but not the ban on 0, because 0 marks a free slot.
  const Case cases[] = {
      {plain, 1, 0, 0}, {plain, 2, 0, 3}, {ca, 2, 0, 0}, {ca, 1, 0, 3},
      {ca, 1, 1, 0},    // background pseudo-users skip the check
      {plain, 0, 1, 3}, // a used value of 0 would count a free slot
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "u" + std::to_string(n++);
    const uint32_t before = list(c.task).validCount;
    EXPECT_EQ(add(c.task, name.c_str(), c.used, c.internal), c.code) << name;
    // A refusal must not change the number of valid users, even though it may already have made
    // the slot array longer.
    EXPECT_EQ(list(c.task).validCount, before + (c.code == 0 ? 1 : 0)) << name;
    if (c.code != 0) EXPECT_EQ(error(), "mismatch between user's 'used' value and task type");
  }
  // The refused adds left their appended slot free, and the next add takes it.
  ASSERT_EQ(list(plain).slotCount, 2u);
  ASSERT_EQ(add(plain, "late"), 0);
  EXPECT_EQ(indexOf(plain, "late"), 1);
}

// A UDT task's user name becomes a word of grammar source: whitespace, the grammar's reserved
// characters, broken UTF-8 and overlong words are refused for add and rename alike; an EFT
// task takes any name.
TEST_F(TriggerUsers, UdtNamesMustBePlainGrammarWords) {
  AdaptTask* udt = task(kUdt);
  AdaptTask* eft = task(kEft);
  ASSERT_EQ(add(udt, "keep"), 0);
  // The byte 0xff cannot occur in UTF-8. The 256 letters are one more than the longest accepted
  // name, which is 255 and is tried at the end.
  std::vector<std::string> refused = {"two words", "tab\tbed", "bad\xff", std::string(256, 'a')};
  // Each reserved character is placed between two letters, so a check that looked just at the ends
  // of a name would miss it.
  for (char c : std::string(";=|$%,\\()[]<>{}:/")) refused.push_back(std::string("a") + c + "b");
  for (const std::string& name : refused) {
    int32_t index = -2;
    EXPECT_EQ(add(udt, name.c_str()), ADAPT_ERROR_USER_NAME) << name;
    // Renaming goes through the same rules as adding; otherwise a plain name could be turned into
    // a forbidden one afterwards.
    EXPECT_EQ(triggerUserRename(adapt, udt, &list(udt), "keep", name.c_str(), &index), ADAPT_ERROR_USER_NAME)
        << name;
    EXPECT_EQ(add(eft, name.c_str()), 0) << name;
  }
  // The refused adds and renames left one user under its old name. The other task holds one user
  // per refused name, since the names are all different.
  EXPECT_EQ(list(udt).validCount, 1u);
  EXPECT_EQ(indexOf(udt, "keep"), 0);
  EXPECT_EQ(list(eft).validCount, refused.size());
  // The long-standing text for a space stays.
  EXPECT_EQ(add(udt, "a b"), ADAPT_ERROR_USER_NAME);
  EXPECT_EQ(error(), "Error: for UDT, username can not contain spaces");
  // Letters outside ASCII are accepted when their UTF-8 is whole, as the two bytes here are, and
  // so are the apostrophe, the hyphen and digits.
  for (const std::string& name : {std::string("k\xc3\xa4se"), std::string(255, 'z'), std::string("o'neil-2")})
    EXPECT_EQ(add(udt, name.c_str()), 0) << name;
}

TEST_F(TriggerUsers, RenameChangesTheUserAndItsPcaData) {
  AdaptTask* t = task(kEft);
  ASSERT_EQ(add(t, "ann"), 0);
  ASSERT_EQ(add(t, "bob"), 0);
  // The reference points into the slot array, so no user may be added after this line: growing the
  // array could move it.
  AdaptTriggerUser& bob = list(t).slots[1];
  bob.pcaUserCount = 1, bob.pcaUsers = zeroed<AdaptPcaUser>();
  // The PCA data holds a second copy of the name with its own length, in its own heap block.
  // Renaming has to replace both, or the two would disagree.
  bob.pcaUsers[0].name = heapText("bob"), bob.pcaUsers[0].nameLength = 4;

  struct Case {
    const char* from;
    const char* to;
    int code;
    const char* text;
  };
  // The cases run in order on the same list. Renaming "bob" to "bob" succeeds because a user's own
  // name does not count as taken, and the last case leaves the user as "robert".
  const Case cases[] = {
      {"bob", "", 2, "new name can't be zero-length"},
      {"bob", "ann", 8, "user with name 'ann' already exists"},
      {"cy", "dee", 12, "can't find existing user 'cy'"},
      {"bob", nullptr, 6, "Error: NULL user name"},
      {"bob", "bob", 0, nullptr},
      {"bob", "robert", 0, nullptr},
  };
  for (const Case& c : cases) {
    int32_t index = -2;
    EXPECT_EQ(triggerUserRename(adapt, t, &list(t), c.from, c.to, &index), c.code) << c.from;
    if (c.text != nullptr) EXPECT_EQ(error(), c.text);
    // The user keeps its slot: a rename reports the index it had before, which is 1.
    if (c.code == 0) EXPECT_EQ(index, 1);
  }
  EXPECT_STREQ(bob.name, "robert");
  // Six letters and the terminator make 7, in the user and in its PCA data alike.
  EXPECT_EQ(bob.nameLength, 7u);
  EXPECT_STREQ(bob.pcaUsers[0].name, "robert");
  EXPECT_EQ(bob.pcaUsers[0].nameLength, 7u);
  EXPECT_EQ(indexOf(t, "bob"), -1);
}

// Removal frees everything a user holds (ASan reports what it would miss); the last removal
// frees the slot array.
TEST_F(TriggerUsers, RemovingTheLastUserFreesTheArray) {
  AdaptTask* t = task(kEft);
  // The fixed seed makes the random content the same in each run, so a failure can be repeated.
  std::mt19937 random(59);
  for (const char* name : {"ann", "bob", "cy"}) {
    ASSERT_EQ(add(t, name), 0);
    fill(t, name, random);
  }
  EXPECT_EQ(triggerUserRemove(adapt, &list(t), "zed"), ADAPT_ERROR_NOT_FOUND);
  // With three slots the valid indexes are 0 to 2, so 3 is just past the end and is refused with
  // code 9.
  EXPECT_EQ(triggerUserRemoveFromList(adapt, &list(t), 3), 9);
  EXPECT_EQ(error(), "called triggerUserRemoveFromList() with out of range index");
  // -1, the index of a failed search, is accepted and removes nobody: the three users are still
  // there to be removed by name below.
  EXPECT_EQ(triggerUserRemoveFromList(adapt, &list(t), -1), 0);
  ASSERT_EQ(triggerUserRemove(adapt, &list(t), "ann"), 0);
  ASSERT_EQ(triggerUserRemove(adapt, &list(t), "cy"), 0);
  // Removing "ann" and "cy" leaves two free slots around "bob". The array must outlive them for as
  // long as one valid user is left.
  EXPECT_NE(list(t).slots, nullptr);
  ASSERT_EQ(triggerUserRemove(adapt, &list(t), "bob"), 0);
  EXPECT_EQ(list(t).slots, nullptr);
  EXPECT_EQ(list(t).slotCount, 0u);
  EXPECT_EQ(list(t).validCount, 0u);

  // Adding to the emptied list shows that it starts again from a null array.
  for (const char* name : {"dee", "eve"}) {
    ASSERT_EQ(add(t, name), 0);
    fill(t, name, random);
  }
  // A null name removes every user of the list.
  ASSERT_EQ(triggerUserRemove(adapt, &list(t), nullptr), 0);
  EXPECT_EQ(list(t).slots, nullptr);
  // Index 0 is outside an empty list too, but here the call succeeds instead of returning the
  // out-of-range code.
  EXPECT_EQ(triggerUserRemoveFromList(adapt, &list(t), 0), 0);  // an empty list: nothing to do
}

// Frees what the saved users point to, but not the structure itself, which lives on the test's
// stack. Resetting it afterwards lets the same variable take the next save without stale pointers.
void freeUsers(AdaptUsers& users) {
  const Cntr_Def* d = def("adapt/adaptUser6");
  Cntr_Free(nullptr, d, &users);
  users = AdaptUsers{};
}

TEST_F(TriggerUsers, SaveThenLoadGivesByteIdenticalUsers) {
  AdaptTask* from = task(kEft);
  std::mt19937 random(61);
  // The user in the middle is there to be removed, so that the source list has a hole when it is
  // saved.
  for (const char* name : {"ann", "gap", "bob"}) ASSERT_EQ(add(from, name), 0);
  fill(from, "ann", random);
  fill(from, "bob", random);
  ASSERT_EQ(triggerUserRemove(adapt, &list(from), "gap"), 0);  // a free slot is not saved

  AdaptUsers saved{};
  // A null name saves all valid users; a name, as further down, saves that one.
  ASSERT_EQ(triggerUserSave(adapt, &list(from), nullptr, &saved), 0);
  ASSERT_EQ(saved.count, 2u);
  const Cntr_Def* user = def("adapt/adaptTriggerUser6");
  AdaptTask* to = task(kEft);
  ASSERT_EQ(triggerUserLoad(adapt, to, &saved), 0);
  ASSERT_EQ(list(to).validCount, 2u);
  for (const char* name : {"ann", "bob"}) {
    // Users are matched by name because their slots differ: "bob" is in slot 2 of the source and,
    // with the hole gone, in slot 1 of the target. The packed form compares content and not
    // pointers, which necessarily differ between two copies.
    const std::string original = packed(user, &list(from).slots[indexOf(from, name)]);
    // Guards against an empty comparison: two users without content would match as well.
    EXPECT_GT(original.size(), 100u);
    EXPECT_EQ(packed(user, &list(to).slots[indexOf(to, name)]), original) << name;
  }
  freeUsers(saved);

  ASSERT_EQ(triggerUserSave(adapt, &list(from), "bob", &saved), 0);
  EXPECT_EQ(saved.count, 1u);
  // A failed save leaves the output alone, so the one user saved before is still there and still
  // has to be freed.
  EXPECT_EQ(triggerUserSave(adapt, &list(from), "gap", &saved), ADAPT_ERROR_NOT_FOUND);
  EXPECT_EQ(error(), "Error: uIdx is too large");
  EXPECT_EQ(saved.count, 1u);
  freeUsers(saved);
}

TEST_F(TriggerUsers, LoadStopsAtTheFirstRefusedUser) {
  AdaptTask* from = task(kEft);
  for (const char* name : {"ann", "bob", "cy"}) ASSERT_EQ(add(from, name), 0);
  AdaptUsers saved{};
  ASSERT_EQ(triggerUserSave(adapt, &list(from), nullptr, &saved), 0);

  // The middle user is the one changed, so the load has one user to accept before it stops and one
  // after that it must not reach.
  saved.users[1].taskCrc = 0x9999;  // made by a task of other task data
  AdaptTask* other = task(kEft);
  EXPECT_EQ(triggerUserLoad(adapt, other, &saved), ADAPT_ERROR_INPUT);
  EXPECT_EQ(error(), "Error: loading user into different type of task");
  EXPECT_EQ(list(other).validCount, 1u);  // users before the mismatch stay
  EXPECT_EQ(indexOf(other, "ann"), 0);
  saved.users[1].taskCrc = 0x1234;

  AdaptTask* holding = task(kEft);
  // "ann" is loaded, then "bob" is refused as a duplicate and "cy" is never tried. Together with
  // the user already there that makes 2.
  ASSERT_EQ(add(holding, "bob"), 0);
  EXPECT_EQ(triggerUserLoad(adapt, holding, &saved), ADAPT_ERROR_NAME_USED);
  EXPECT_EQ(list(holding).validCount, 2u);

  // A stored name that does not end within its length is refused, not read past.
  AdaptTask* fresh = task(kEft);
  // The stored length counts the terminator, so this overwrites the terminator itself. As it is
  // the first user, nothing is loaded before the refusal.
  saved.users[0].name[saved.users[0].nameLength - 1] = 'x';
  EXPECT_EQ(triggerUserLoad(adapt, fresh, &saved), ADAPT_ERROR_INPUT);
  EXPECT_EQ(list(fresh).validCount, 0u);

  // A continuous-adaptation task loads them as its own users.
  saved.users[0].name[saved.users[0].nameLength - 1] = '\0';
  AdaptTask* ca = task(kEft, true);
  // The saved users carry a used value of 1, which an add to such a task would refuse, yet loading
  // takes them.
  ASSERT_EQ(triggerUserLoad(adapt, ca, &saved), 0);
  EXPECT_EQ(list(ca).validCount, 3u);
  // An empty set of users is not an error and adds nobody.
  const AdaptUsers empty{};
  EXPECT_EQ(triggerUserLoad(adapt, ca, &empty), 0);
  freeUsers(saved);
}

// ---------------------------------------------------------------------------------------------
// Upgrades of stored users

AdaptTriggerUser1* versionOneUser() {
  auto* user = zeroed<AdaptTriggerUser1>();
  user->used = 1, user->name = heapText("ann"), user->nameLength = 4, user->taskCrc = 0xbeef;
  user->enrollmentCount = 1, user->enrollments = zeroed<AdaptTriggerEnrollData1>();
  AdaptTriggerEnrollData1& e = user->enrollments[0];
  e.id = 42, e.value1 = 1;
  e.featureSetCount = 1, e.featureSets = zeroed<AdaptTriggerFeat>();
  e.featureSets[0].energyCount = 2, e.featureSets[0].energy = wwe::testing::heapValues<int16_t>({-5, 7});
  e.statsCount = 1, e.stats = zeroed<AdaptTriggerEnrollStats1>();
  AdaptTriggerEnrollStats1& s = e.stats[0];
  s.totalScore = 1, s.durScore = 2, s.score = 3, s.time = 4, s.checksum = 5, s.value5 = 66;
  s.phraseBegin = 7, s.phraseEnd = 8, s.keptFrames = 9, s.energyBegin = 10, s.energyEnd = 11;
  s.clipping[0] = 12, s.clipping[1] = 13, s.clipping[2] = 14;
  // Text lengths count the terminator: "k ae t" has six characters and a length of 7.
  s.pronunciation = heapText("k ae t"), s.pronunciationLength = 7;
  s.flags = 2;
  user->searchCount = 1, user->search = zeroed<SearchModelC15>();
  user->search->framePeriodMs = 10.0f;
  user->keptCount = 2;
  // 70000 is above 65535, so it would come out changed if a step passed it through 16 bits.
  user->kept32 = wwe::testing::heapValues<uint32_t>({70000, 3});
  user->kept16 = wwe::testing::heapValues<uint16_t>({1, 2});
  user->pronunciationCount = 1, user->pronunciations = zeroed<AdaptCharString>();
  user->pronunciations[0].text = heapText("k ae t"), user->pronunciations[0].length = 7;
  return user;
}

// Frees the parts through the definition of the given version and then the outer block. The name
// has to match the record's version, as it decides which pointers are followed.
void freeRecord(const char* name, void* record) {
  Cntr_Free(nullptr, def(name), record);
  memFree(record);
}

TEST_F(TriggerUsers, VersionOneUserUpgradesToVersionSix) {
  AdaptTriggerUser1* v1 = versionOneUser();
  AdaptTriggerUser2* v2 = triggerUserConvert1to2(adapt, v1);
  ASSERT_NE(v2, nullptr) << error();
  AdaptTriggerUser3* v3 = triggerUserConvert2to3(adapt, v2);
  ASSERT_NE(v3, nullptr) << error();
  AdaptTriggerUser4* v4 = triggerUserConvert3to4(adapt, v3);
  ASSERT_NE(v4, nullptr) << error();
  AdaptTriggerUser5* v5 = triggerUserConvert4to5(adapt, v4);
  ASSERT_NE(v5, nullptr) << error();
  // The first four steps must not set an error, which makes the text after the fifth one certain
  // to come from it.
  EXPECT_EQ(error(), "");
  // Old PCA speaker data cannot be carried over: the user converts without it.
  v5->pcaSpeakerCount = 1, v5->pcaSpeakers = zeroed<AdaptPcaSpeaker1>();
  AdaptTriggerUser* v6 = triggerUserConvert5to6(adapt, v5);
  // The result is valid although an error text is set. A caller has to judge the step by the
  // returned pointer, not by lastError.
  ASSERT_NE(v6, nullptr) << error();
  EXPECT_EQ(error(), "Error: can't convert PCA speaker object 1 to 2");

  EXPECT_EQ(v6->used, 1u);
  EXPECT_STREQ(v6->name, "ann");
  EXPECT_EQ(v6->taskCrc, 0xbeefu);
  ASSERT_EQ(v6->enrollmentCount, 1u);
  const AdaptTriggerEnrollData& e = v6->enrollments[0];
  EXPECT_EQ(e.id, 42);
  ASSERT_EQ(e.featureSetCount, 1u);
  EXPECT_EQ(e.featureSets[0].energy[1], 7);
  ASSERT_EQ(e.statsCount, 1u);
  const AdaptTriggerEnrollStats& s = e.stats[0];
  EXPECT_EQ(std::vector<int32_t>({s.totalScore, s.durScore, s.score, s.time, s.checksum}),
            std::vector<int32_t>({1, 2, 3, 4, 5}));
  // The first three, length, savedAudioCount and chop, were given no value in the version 1 user
  // and come out as 0; the rest must arrive in their own places.
  EXPECT_EQ(std::vector<uint32_t>({s.length, s.savedAudioCount, s.chop, s.phraseBegin, s.phraseEnd, s.keptFrames,
                                   s.energyBegin, s.energyEnd, s.clipping[0], s.clipping[2]}),
            std::vector<uint32_t>({0, 0, 0, 7, 8, 9, 10, 11, 12, 14}));
  EXPECT_STREQ(s.pronunciation, "k ae t");
  EXPECT_EQ(s.flags, 2u);
  EXPECT_EQ(v6->discrCount, 0u);
  ASSERT_EQ(v6->searchCount, 1u);
  EXPECT_EQ(v6->search->framePeriodMs, 10.0f);
  ASSERT_EQ(v6->keptCount, 2u);
  EXPECT_EQ(v6->kept32[0], 70000u);
  EXPECT_EQ(v6->kept16[1], 2u);
  ASSERT_EQ(v6->pronunciationCount, 1u);
  EXPECT_STREQ(v6->pronunciations[0].text, "k ae t");
  EXPECT_EQ(v6->pcaUserCount, 0u);

  // Every step left its input as it was.
  EXPECT_EQ(v1->enrollments[0].stats[0].value5, 66u);
  EXPECT_EQ(v3->searchCount, 1u);
  freeRecord("adapt/adaptTriggerUser1", v1);
  freeRecord("adapt/adaptTriggerUser2", v2);
  freeRecord("adapt/adaptTriggerUser3", v3);
  freeRecord("adapt/adaptTriggerUser4", v4);
  freeRecord("adapt/adaptTriggerUser5", v5);
  freeRecord("adapt/adaptTriggerUser6", v6);
}

// Counted parts carry over one at most; each refusal gives its own text, and nothing is left
// allocated (ASan).
TEST_F(TriggerUsers, UpgradesRefuseWhatTheyCannotCarry) {
  struct Case {
    void (*spoil)(AdaptTriggerUser1*);
    const char* why;
  };
  // A count of 2 is refused as too many, even where the text says "> 0", and a count of 1 is
  // refused when its pointer is null. Segment searches are stricter: a single one is already
  // refused.
  const Case cases[] = {
      {[](AdaptTriggerUser1* u) { u->nnsvCount = 2; }, "numNnsv > 0"},
      {[](AdaptTriggerUser1* u) { u->nnsvCount = 1; }, "nnsv == NULL"},
      {[](AdaptTriggerUser1* u) { u->searchCount = 2; }, "numSearchfC > 0"},
      {[](AdaptTriggerUser1* u) { u->searchCount = 1, u->search = nullptr; }, "search == NULL"},
      {[](AdaptTriggerUser1* u) { u->namesCount = 2; }, "numNames > 0"},
      {[](AdaptTriggerUser1* u) { u->namesCount = 1; }, "names == NULL"},
      {[](AdaptTriggerUser1* u) { u->pronunciationCount = 2; }, "numAddPron > 0"},
      {[](AdaptTriggerUser1* u) { u->segSearchCount = 1; }, "segSearch > 0"},
  };
  for (const Case& c : cases) {
    AdaptTriggerUser1* v1 = versionOneUser();
    AdaptTriggerUser2* v2 = triggerUserConvert1to2(adapt, v1);
    ASSERT_NE(v2, nullptr);
    // Keeps plain copies of the outer structures, with their true counts and pointers, before they
    // are spoiled.
    AdaptTriggerUser1 original1 = *v1;
    AdaptTriggerUser2 original2 = *v2;
    c.spoil(v1);
    EXPECT_EQ(triggerUserConvert1to2(adapt, v1), nullptr) << c.why;
    EXPECT_EQ(error(), std::string("Error: converting user 1 to 2, ") + c.why);
    // The cast lets one spoiling function serve both steps.
    c.spoil(reinterpret_cast<AdaptTriggerUser1*>(v2));  // versions 1 and 2 share their layout
    EXPECT_EQ(triggerUserConvert2to3(adapt, v2), nullptr) << c.why;
    EXPECT_EQ(error(), std::string("Error: converting user 2 to 3, ") + c.why);
    *v1 = original1, *v2 = original2;
    // The records can be freed only after the originals are back. A count of 2 over a single
    // element would make freeing read past it, and a search pointer set to null would leave its
    // block allocated.
    freeRecord("adapt/adaptTriggerUser1", v1);
    freeRecord("adapt/adaptTriggerUser2", v2);
  }

  AdaptTriggerUser1* v1 = versionOneUser();
  AdaptTriggerEnrollData1& e = v1->enrollments[0];
  // The block is really enlarged, so the count of 2 set below is true and the refusal is about the
  // number alone. The new element is cleared because the grown part has no defined content.
  e.stats = static_cast<AdaptTriggerEnrollStats1*>(memRealloc(e.stats, 2 * sizeof(AdaptTriggerEnrollStats1)));
  e.stats[1] = AdaptTriggerEnrollStats1{};
  e.statsCount = 2;
  EXPECT_EQ(triggerUserConvert1to2(adapt, v1), nullptr);
  EXPECT_EQ(error(), "Error: converting data, found stats > 1");
  // With the count back at 1 the record converts again. The second element holds no pointers, so
  // ignoring it loses nothing when the record is freed.
  e.statsCount = 1;

  AdaptTriggerUser2* v2 = triggerUserConvert1to2(adapt, v1);
  AdaptTriggerUser3* v3 = triggerUserConvert2to3(adapt, v2);
  ASSERT_NE(v3, nullptr);
  v3->searchCount = 2;
  EXPECT_EQ(triggerUserConvert3to4(adapt, v3), nullptr);
  EXPECT_EQ(error(), "Error: converting user 3 to 4, numSearchfC > 0");
  v3->searchCount = 1;
  // From version 3 on a segment search is carried, and freed with its record like the rest.
  v3->segSearchCount = 1, v3->segSearches = zeroed<AdaptTriggerSegSearch>();
  AdaptTriggerUser4* v4 = triggerUserConvert3to4(adapt, v3);
  ASSERT_NE(v4, nullptr) << error();
  EXPECT_EQ(v4->segSearchCount, 1u);
  freeRecord("adapt/adaptTriggerUser4", v4);

  // Each step refuses a null input with its own text, so the error tells which step of a climb
  // failed. The converters for enrollments and their statistics do the same.
  EXPECT_EQ(triggerUserConvert1to2(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL user from 1 to 2");
  EXPECT_EQ(triggerUserConvert2to3(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL user from 2 to 3");
  EXPECT_EQ(triggerUserConvert3to4(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL user from 3 to 4");
  EXPECT_EQ(triggerUserConvert4to5(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL user from 4 to 5");
  EXPECT_EQ(triggerUserConvert5to6(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL user from 5 to 6");
  EXPECT_EQ(enrollDataConvert1to2(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL data object from 1 to 2");
  EXPECT_EQ(enrollStatsConvert1to2(adapt, nullptr), nullptr);
  EXPECT_EQ(error(), "Error: can't convert NULL stats object from 1 to 2");
  freeRecord("adapt/adaptTriggerUser1", v1);
  freeRecord("adapt/adaptTriggerUser2", v2);
  freeRecord("adapt/adaptTriggerUser3", v3);
}

// ---------------------------------------------------------------------------------------------
// The wall clock

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

TEST(AdaptClock, TestsReplaceTheClockAndStampsStayInt32) {
  // Setting a clock returns the one it replaces, which is not null even the first time.
  ASSERT_EQ(adaptClockSet(fakeClock) != nullptr, true);
  struct Case {
    int64_t clock;
    int32_t now;
  };
  const Case cases[] = {
      {1700000000, 1700000000},
      {1600000000, 1600000000},          // a clock set back is read as it is
      {int64_t{INT32_MAX} + 1, INT32_MAX},  // after January 2038 stamps stay at the last second
      {-5, 0},
  };
  for (const Case& c : cases) {
    fakeNow = c.clock;
    EXPECT_EQ(adaptClockNow(), c.now) << c.clock;
    // A stamp of -1 asks for the current time; another value, such as 12345, is returned unchanged
    // whatever the clock says.
    EXPECT_EQ(adaptClockStamp(-1), c.now) << c.clock;
    EXPECT_EQ(adaptClockStamp(12345), 12345);
  }
  // Null brings the system clock back and returns the replaced one. This has to happen before the
  // comparison below, and it keeps the fake time out of tests that run later in the same process.
  EXPECT_EQ(adaptClockSet(nullptr), &fakeClock);
  const int64_t system = static_cast<int64_t>(std::time(nullptr));
  // The two readings are taken one after the other, so a few seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(adaptClockNow()), static_cast<double>(system), 5.0);
}

}  // namespace
