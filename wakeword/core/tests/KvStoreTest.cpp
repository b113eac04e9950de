/*
 * Exercises the ordered key-value store through its C functions: enumeration order, release of
 * values, vetoes by subscribers, changes made from inside a callback, and return codes with their
 * texts. The fixture holds one reference to a fresh store per test. Values are addresses of Value
 * counters, so a count shows when the store lets go of one, while Recorder logs what a subscriber
 * hears and chooses the code it answers with. Tests whose values would otherwise be released after
 * the test body ends call destroyStore() first. The last test compares random operation sequences
 * with a model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/tests/Differential.h"
#include "wakeword/core/wwe_kvstore.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

using velmora::quillwren::testing::TempDir;

class KvStoreTest : public ::testing::Test {
 protected:
  // A new store carries no counted reference of its own, so the fixture retains it; the release in
  // TearDown() then drops the last one.
  void SetUp() override { m_store = static_cast<KvStore*>(rcRetain(kvStoreNew())); }
  void TearDown() override { rcRelease(m_store); }
  // Destroys the store while the test's values still exist (it releases them).
  void destroyStore() {
    rcRelease(m_store);
    // TearDown() releases m_store again, so a stale pointer left here would be released twice.
    m_store = nullptr;
  }

  // Returns the keys in the order the enumeration delivers them. The callback answers 0 for each
  // key, because a non-zero answer would end the walk early.
  std::vector<std::string> keys() {
    std::vector<std::string> seen;
    kvStoreForEach(m_store, kvCallbackNew(
                                [](KvStore*, int, const char* key, void*, void* data) {
                                  static_cast<std::vector<std::string>*>(data)->push_back(key);
                                  return 0;
                                },
                                nullptr, &seen));
    return seen;
  }

  KvStore* m_store = nullptr;
};

// Values are the addresses of these counters; releasing one counts.
struct Value {
  int releases = 0;
  // The object's own address is the stored value, which releaseValue() casts back; the Value must
  // therefore outlive the store's hold on it.
  void* ptr() { return this; }
};
void releaseValue(void* value) { static_cast<Value*>(value)->releases++; }

// A subscriber that records its calls and answers with `answer`.
struct Recorder {
  // 0 accepts an event. Anything else refuses it and becomes the return code of the set or removal
  // that caused the call.
  int answer = 0;
  std::vector<std::string> calls;
  // The callback carries `this` as its data, so the Recorder must neither move nor go away while
  // calls can still reach it.
  KvCallback* callback() {
    return kvCallbackNew(
        [](KvStore*, int event, const char* key, void* value, void* data) {
          auto* self = static_cast<Recorder*>(data);
          // Event number, key and presence of a value make one line: a set of "full" with a value
          // gives "0 full value", the removal of "bare" without one gives "2 bare null".
          self->calls.push_back(std::to_string(event) + " " + key + (value ? " value" : " null"));
          return self->answer;
        },
        nullptr, this);
  }
};

TEST_F(KvStoreTest, KeysAreEnumeratedInAscendingOrder) {
  for (const char* key : {"b", "a", "c"}) kvStoreSet(m_store, key, nullptr, nullptr);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(KvStoreTest, OrderEqualsByteOrderOfCLocaleSort) {
  // The words separate byte order from other orders: capitals come before "_x" and small letters,
  // "config:10" before "config:2", "net-names" before "net.names", and the bytes from 0xc3 on come
  // after "~", which holds only if bytes are compared as unsigned.
  std::vector<std::string> words = {"Zeta", "alpha", "Alpha", "config:10", "config:2", "config",
                                    "net.names", "net-names", "_x", "~", "a b", "\xc3\xa9t\xc3\xa9",
                                    "abc", "ab"};
  for (const auto& w : words) kvStoreSet(m_store, w.c_str(), nullptr, nullptr);
  TempDir dir;
  std::string text;
  for (const auto& w : words) text += w + "\n";
  dir.write("keys", text);
  FILE* sorted = popen(("LC_ALL=C sort " + dir.file("keys")).c_str(), "r");
  ASSERT_NE(sorted, nullptr);
  std::vector<std::string> expected;
  // Each word is far shorter than the buffer, so one fgets call reads one whole line.
  char line[256];
  while (fgets(line, sizeof line, sorted) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    expected.push_back(s);
  }
  // A failed sort would leave `expected` short or empty, so its exit status is checked before the
  // comparison.
  ASSERT_EQ(pclose(sorted), 0);
  EXPECT_EQ(keys(), expected);
}

TEST_F(KvStoreTest, SettingTheSameValueReleasesNothingAndAnotherReleasesOnce) {
  Value first, second;
  kvStoreSet(m_store, "k", first.ptr(), releaseValue);
  // Setting the pointer that is already stored must not release it, or the store would go on
  // holding a released value.
  kvStoreSet(m_store, "k", first.ptr(), releaseValue);
  EXPECT_EQ(first.releases, 0);
  kvStoreSet(m_store, "k", second.ptr(), releaseValue);
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 0);
  rcRelease(rcRetain(m_store));  // not the last reference: nothing happens
  EXPECT_EQ(second.releases, 0);
  destroyStore();
  EXPECT_EQ(second.releases, 1);
}

TEST_F(KvStoreTest, RefusedSetKeepsOldValueAndReleasesTheNewOne) {
  // `old` is stored before the veto is subscribed, since the veto would refuse it as well.
  Value old, refused;
  kvStoreSet(m_store, "k", old.ptr(), releaseValue);
  Recorder veto;
  veto.answer = 1;
  kvStoreSubscribe(m_store, "k", veto.callback());  // called at once, refuses: rc 1
  // The store takes charge of the new value even when the set fails: it releases `refused` once,
  // and the caller must not do so again.
  EXPECT_EQ(kvStoreSet(m_store, "k", refused.ptr(), releaseValue), 1);
  EXPECT_STREQ(kvStoreErrorText(m_store), "Operation stopped by callback.");
  EXPECT_EQ(refused.releases, 1);
  EXPECT_EQ(old.releases, 0);
  void* value = nullptr;
  EXPECT_EQ(kvStoreGet(m_store, "k", &value), 0);
  EXPECT_EQ(value, old.ptr());
  destroyStore();
  EXPECT_EQ(old.releases, 1);
}

TEST_F(KvStoreTest, RefusedSetOfANewKeyLeavesTheKeyWithoutValue) {
  Recorder veto;
  veto.answer = 5;
  // There is no value yet, so subscribing makes no call; it does create the key, which is why the
  // last check finds a key without a value and not a missing one.
  kvStoreSubscribe(m_store, "fresh", veto.callback());
  EXPECT_EQ(kvStoreSet(m_store, "other", nullptr, nullptr), 0);
  EXPECT_EQ(kvStoreSet(m_store, "fresh", &veto, nullptr), 5);
  // The subscriber set no text of its own, so the store supplies the one that belongs to code 5.
  EXPECT_STREQ(kvStoreErrorText(m_store), "Value is out of range.");
  EXPECT_EQ(kvStoreGet(m_store, "fresh", nullptr), KV_RC_NO_VALUE);
}

TEST_F(KvStoreTest, SubscribingCallsAtOnceOnlyWhenAValueExists) {
  Recorder r;
  EXPECT_EQ(kvStoreSubscribe(m_store, "empty", r.callback()), 0);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(kvStoreGet(m_store, "empty", nullptr), KV_RC_NO_VALUE);  // the key now exists
  Value v;
  kvStoreSet(m_store, "full", v.ptr(), nullptr);
  r.calls.clear();
  EXPECT_EQ(kvStoreSubscribe(m_store, "full", r.callback()), 0);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"0 full value"}));
}

TEST_F(KvStoreTest, RemovalTellsSubscribersWithTheRightEvent) {
  Recorder r;
  // The value is released by the removal itself, so this test needs no destroyStore().
  Value v;
  kvStoreSubscribe(m_store, "valued", r.callback());
  kvStoreSet(m_store, "valued", v.ptr(), releaseValue);
  kvStoreSubscribe(m_store, "bare", r.callback());
  // Drops the call made by the set above, so that only the removals are compared.
  r.calls.clear();
  EXPECT_EQ(kvStoreRemove(m_store, "valued"), 0);
  EXPECT_EQ(kvStoreRemove(m_store, "bare"), 0);
  // Removing a key that does not exist succeeds and calls nobody.
  EXPECT_EQ(kvStoreRemove(m_store, "absent"), 0);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"1 valued value", "2 bare null"}));
  EXPECT_EQ(v.releases, 1);
  EXPECT_EQ(kvStoreGet(m_store, "valued", nullptr), KV_RC_NOT_FOUND);
}

TEST_F(KvStoreTest, RefusedRemovalKeepsTheKey) {
  Recorder veto;
  veto.answer = 1;
  Value v;
  kvStoreSet(m_store, "k", v.ptr(), releaseValue);
  kvStoreSubscribe(m_store, "k", veto.callback());
  // The subscriber is asked before anything is undone: its 1 comes back as the result, and both
  // key and value stay.
  EXPECT_EQ(kvStoreRemove(m_store, "k"), 1);
  EXPECT_EQ(kvStoreGet(m_store, "k", nullptr), 0);
  EXPECT_EQ(v.releases, 0);
  destroyStore();
  EXPECT_EQ(v.releases, 1);
}

TEST_F(KvStoreTest, UnsubscribeMatchesByIdentity) {
  Recorder r;
  // The extra reference keeps the callback alive after the store has dropped its own, so its count
  // can be read below.
  KvCallback* subscribed = static_cast<KvCallback*>(rcRetain(r.callback()));
  kvStoreSubscribe(m_store, "k", subscribed);
  EXPECT_EQ(kvStoreUnsubscribe(m_store, "k", r.callback()), KV_RC_NOT_SUBSCRIBED);  // equal, not the same
  EXPECT_STREQ(kvStoreErrorText(m_store), "Subscription not found.");
  EXPECT_EQ(kvStoreUnsubscribe(m_store, "absent", subscribed), KV_RC_NOT_FOUND);
  EXPECT_EQ(kvStoreUnsubscribe(m_store, "k", subscribed), 0);
  // Only the test's reference is left, which shows that unsubscribing gave back the one the store
  // held.
  EXPECT_EQ(rcRefCount(subscribed), 1);
  rcRelease(subscribed);
}

TEST_F(KvStoreTest, ArgumentChecksGiveTheirCodes) {
  Recorder r;
  EXPECT_EQ(kvStoreSet(nullptr, "k", nullptr, nullptr), KV_RC_INVALID_HANDLE);
  EXPECT_EQ(kvStoreSet(m_store, nullptr, nullptr, nullptr), KV_RC_INVALID_ARGUMENT);
  EXPECT_EQ(kvStoreGet(m_store, nullptr, nullptr), KV_RC_INVALID_ARGUMENT);
  EXPECT_EQ(kvStoreSubscribe(m_store, "k", nullptr), KV_RC_INVALID_ARGUMENT);
  EXPECT_EQ(kvStoreSubscribe(m_store, nullptr, r.callback()), KV_RC_INVALID_ARGUMENT);
  EXPECT_EQ(kvStoreForEach(m_store, nullptr), KV_RC_INVALID_ARGUMENT);
  EXPECT_EQ(kvCallbackNew(nullptr, nullptr, nullptr), nullptr);
  EXPECT_STREQ(kvStoreErrorText(nullptr), "KvStore handle is not valid.");
  EXPECT_EQ(kvStoreSetError(nullptr, "x"), KV_RC_INVALID_HANDLE);
}

// Of 300 characters 255 are kept. A null text is refused with a code but leaves the stored text as
// it was, while the next ordinary call replaces it.
TEST_F(KvStoreTest, ErrorTextIsCutAt255AndKeepsTheRc) {
  std::string long300(300, 'x');
  EXPECT_EQ(kvStoreSetError(m_store, long300.c_str()), 0);
  EXPECT_EQ(std::string(kvStoreErrorText(m_store)), std::string(255, 'x'));
  EXPECT_EQ(kvStoreSetError(m_store, nullptr), KV_RC_INVALID_ARGUMENT);
  EXPECT_STREQ(kvStoreErrorText(m_store), std::string(255, 'x').c_str());
  EXPECT_EQ(kvStoreGet(m_store, "absent", nullptr), KV_RC_NOT_FOUND);  // the next call clears
  EXPECT_STREQ(kvStoreErrorText(m_store), "Key not found.");
}

TEST_F(KvStoreTest, SubscriberTextExplainsItsRefusal) {
  KvCallback* refuser = kvCallbackNew(
      [](KvStore* store, int, const char*, void*, void*) {
        // A text set from inside the callback survives the refusal; the store does not overwrite
        // it with a general text for code 23.
        kvStoreSetError(store, "net.config: Setting \"config\" requires an Object.");
        return 23;
      },
      nullptr, nullptr);
  kvStoreSubscribe(m_store, "net.config", refuser);
  EXPECT_EQ(kvStoreSet(m_store, "net.config", nullptr, nullptr), 23);
  EXPECT_STREQ(kvStoreErrorText(m_store), "net.config: Setting \"config\" requires an Object.");
}

TEST_F(KvStoreTest, ForEachStopsAtTheFirstNonZeroResult) {
  for (const char* key : {"a", "b", "c"}) kvStoreSet(m_store, key, nullptr, nullptr);
  std::vector<std::string> seen;
  int rc = kvStoreForEach(m_store, kvCallbackNew(
                                       [](KvStore*, int event, const char* key, void*, void* data) {
                                         static_cast<std::vector<std::string>*>(data)->push_back(key);
                                         // Checking the event as well proves that visitors are
                                         // called with KV_EVENT_ENUMERATE: with another event the
                                         // answer would stay 0 and the walk would go on to "c".
                                         return event == KV_EVENT_ENUMERATE && key[0] == 'b' ? 7 : 0;
                                       },
                                       nullptr, &seen));
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(KvStoreTest, VisitorMayRemoveKeysWhileEnumerating) {
  for (const char* key : {"a", "b", "c", "d"}) kvStoreSet(m_store, key, nullptr, nullptr);
  std::vector<std::string> seen;
  struct Context {
    KvStore* store;
    std::vector<std::string>* seen;
  } context{m_store, &seen};
  kvStoreForEach(m_store, kvCallbackNew(
                              [](KvStore*, int, const char* key, void*, void* data) {
                                auto* c = static_cast<Context*>(data);
                                // The name is copied first because it is still needed after the
                                // entry that `key` came from has been removed.
                                std::string visited = key;
                                c->seen->push_back(visited);
                                kvStoreRemove(c->store, visited.c_str());  // the visited key
                                // At "a" both "a" and its successor "b" disappear, so the walk has
                                // to find its way to "c" without relying on either entry.
                                if (visited == "a") kvStoreRemove(c->store, "b");  // the next one
                                return 0;
                              },
                              nullptr, &context));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(keys().empty());
}

TEST_F(KvStoreTest, SubscriberMayRemoveItsKeyAndUnsubscribeOthers) {
  struct Context {
    KvCallback* other;
    int otherCalls = 0;
  } context;
  // The test's own reference keeps `other` valid while the remover unsubscribes it in the middle
  // of a set.
  context.other = static_cast<KvCallback*>(rcRetain(kvCallbackNew(
      [](KvStore*, int, const char*, void*, void* data) {
        static_cast<Context*>(data)->otherCalls++;
        return 0;
      },
      nullptr, &context)));
  KvCallback* remover = kvCallbackNew(
      [](KvStore* store, int event, const char* key, void*, void* data) {
        // The removal below calls this subscriber again with a removal event; answering 0 here
        // lets it pass and ends the recursion.
        if (event != KV_EVENT_SET) return 0;
        kvStoreUnsubscribe(store, key, static_cast<Context*>(data)->other);
        return kvStoreRemove(store, key);
      },
      nullptr, &context);
  kvStoreSubscribe(m_store, "k", remover);
  kvStoreSubscribe(m_store, "k", context.other);
  Value v;
  EXPECT_EQ(kvStoreSet(m_store, "k", v.ptr(), releaseValue), 0);
  // The remaining subscriber was taken before the first call, so it still heard the set.
  EXPECT_EQ(context.otherCalls, 1);
  void* value = nullptr;
  // The set completes after the nested removal: the key exists with the new value, which is
  // released only when the store goes.
  EXPECT_EQ(kvStoreGet(m_store, "k", &value), 0);
  EXPECT_EQ(value, v.ptr());
  destroyStore();
  EXPECT_EQ(v.releases, 1);
  rcRelease(context.other);
}

TEST_F(KvStoreTest, DestroyingTheStoreReleasesValuesAndCallbacks) {
  // This store is never retained, and a single release still destroys it.
  KvStore* store = kvStoreNew();
  Value a, b;
  int callbackReleases = 0;
  kvStoreSet(store, "a", a.ptr(), releaseValue);
  kvStoreSet(store, "b", b.ptr(), nullptr);
  kvStoreSubscribe(store, "a",
                   kvCallbackNew([](KvStore*, int, const char*, void*, void*) { return 0; },
                                 [](void* data) { ++*static_cast<int*>(data); }, &callbackReleases));
  rcRelease(store);
  EXPECT_EQ(a.releases, 1);
  // Without a release function the store merely forgets the value.
  EXPECT_EQ(b.releases, 0);
  EXPECT_EQ(callbackReleases, 1);
}

TEST_F(KvStoreTest, ManyKeysStayOrderedAndFindable) {
  // The fixed seed makes each run insert the same keys.
  std::mt19937 random(7);
  std::vector<std::string> inserted;
  for (int i = 0; i < 20000; ++i) {
    std::string key = std::to_string(random());
    inserted.push_back(key);
    kvStoreSet(m_store, key.c_str(), nullptr, nullptr);
  }
  std::sort(inserted.begin(), inserted.end());
  // Repeated numbers are one key in the store, so the expected list drops them too.
  inserted.erase(std::unique(inserted.begin(), inserted.end()), inserted.end());
  EXPECT_EQ(keys(), inserted);
  // Every second key is removed, so each survivor loses its neighbours and must still be found.
  for (size_t i = 0; i < inserted.size(); i += 2) kvStoreRemove(m_store, inserted[i].c_str());
  for (size_t i = 0; i < inserted.size(); ++i) {
    ASSERT_EQ(kvStoreGet(m_store, inserted[i].c_str(), nullptr), i % 2 == 0 ? KV_RC_NOT_FOUND : 0);
  }
}

TEST(KvStoreModel, AgreesWithMapModelOnRandomOperations) {
  std::mt19937 random(99);
  for (int run = 0; run < 4000; ++run) {
    // Between 4 and 403 bytes, which the differential runner reads as operations.
    std::vector<uint8_t> ops(4 + random() % 400);
    for (auto& byte : ops) byte = static_cast<uint8_t>(random());
    // An empty string means that store and model agreed; otherwise it describes the difference.
    std::string failure = wwe::testing::runKvStoreDifferential(ops.data(), ops.size());
    ASSERT_EQ(failure, "") << "run " << run;
  }
}

}  // namespace
