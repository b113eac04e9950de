// The key/value store with subscriptions.

#include <cstring>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/skiplist.h"
#include "wakeword/core/wwe_kvstore.h"
#include "wakeword/core/wwe_runtime.h"

using wwe::detail::SkipList;

// Maps string keys to opaque pointers and lets callbacks watch, and veto, changes to a key. Each
// skip-list node holds a value with its release function and a list of subscriptions, so a key may
// exist with subscribers and no value. Setting and removing ask the subscribers first and touch
// the entry only when all of them return KV_RC_OK. Callbacks may call back into the store, so an
// entry pointer is looked up again after they ran. Public calls leave their result in the store
// for kvStoreErrorText.
struct KvCallback {
  KvCallbackFn function;
  KvReleaseFn release;
  void* data;
};

struct KvStore {
  SkipList* list;
  int rc;
  char detail[KV_DETAIL_SIZE];
};

namespace {

// One node per subscribe call, holding its own reference to the callback. The same callback
// subscribed twice to a key has two nodes and is called twice per event.
struct Subscription {
  Subscription* next;
  KvCallback* callback;
};

// The payload of every skip-list node.
struct Entry {
  Subscription* subscriptions;  // in subscription order
  KvReleaseFn release;
  void* value;
  // Kept apart from the pointer because a null value is a legal value. False marks an entry that
  // subscribing alone has created.
  bool hasValue;
};

void destroyCallback(void* payload) {
  auto* callback = static_cast<KvCallback*>(payload);
  if (callback->release != nullptr) callback->release(callback->data);
}

const RcType kCallbackType = {"KvCallback", wwe::detail::zeroFillInit, nullptr, destroyCallback};

// Gives up what the entry owns but leaves the node itself in the list, so callers must drop the
// node or the whole list afterwards.
void releaseEntry(Entry* entry) {
  if (entry->hasValue && entry->release != nullptr) entry->release(entry->value);
  Subscription* s = entry->subscriptions;
  while (s != nullptr) {
    // Read before the node is freed, since the loop could not advance from freed memory.
    Subscription* next = s->next;
    rcRelease(s->callback);
    memFree(s);
    s = next;
  }
  entry->subscriptions = nullptr;
}

int releaseVisitor(const char*, void* payload, void*) {
  releaseEntry(static_cast<Entry*>(payload));
  return 0;
}

// Subscribers get no event when the store goes away; values and subscriptions are just released.
// This has to come before the list is released, because the entries live inside its nodes.
void destroyStore(void* payload) {
  auto* store = static_cast<KvStore*>(payload);
  wwe::detail::skipListForEach(store->list, releaseVisitor, nullptr);
  rcRelease(store->list);
}

const RcType kStoreType = {"KvStore", wwe::detail::zeroFillInit, nullptr, destroyStore};

const char* rcText(int rc) {
  switch (rc) {
    case KV_RC_STOPPED: return "Operation stopped by callback.";
    case KV_RC_FAILED: return "Operation failed.";
    case KV_RC_NO_MEMORY: return "Could not allocate heap memory.";
    case KV_RC_INVALID_ARGUMENT: return "Invalid argument.";
    case KV_RC_OUT_OF_RANGE: return "Value is out of range.";
    case KV_RC_NOT_FOUND: return "Key not found.";
    case KV_RC_NOT_SUBSCRIBED: return "Subscription not found.";
    case KV_RC_INVALID_HANDLE: return "KvStore handle is not valid.";
    case KV_RC_NO_VALUE: return "Key does not have an associated value.";
    default: return "Operation failed (unknown error code).";
  }
}

// Run at the start of an operation so that detail text from an earlier one cannot hide the new
// result in kvStoreErrorText.
void clear(KvStore* store) {
  store->rc = KV_RC_OK;
  store->detail[0] = '\0';
}

// Records only the code and leaves the detail alone, so text that a callback set with
// kvStoreSetError survives. It also overwrites the code left by calls nested inside a callback.
int finish(KvStore* store, int rc) {
  store->rc = rc;
  return rc;
}

Entry* lookup(KvStore* store, const char* key) {
  return static_cast<Entry*>(wwe::detail::skipListLookup(store->list, key));
}

// A new node must arrive zero-filled: callers read its subscriptions and hasValue without setting
// them first.
Entry* findOrInsert(KvStore* store, const char* key) {
  bool created = false;
  return static_cast<Entry*>(wwe::detail::skipListInsert(store->list, key, &created));
}

// Tells every subscriber of the entry, in order, until one refuses; returns its result.
// The subscribers are taken (and retained) before the first call, so a subscriber may
// subscribe, unsubscribe or remove keys; the entry may be gone afterwards.
int notify(KvStore* store, Entry* entry, int event, const char* key, void* value) {
  constexpr size_t kOnStack = 8;
  KvCallback* local[kOnStack];
  size_t count = 0;
  for (Subscription* s = entry->subscriptions; s != nullptr; s = s->next) ++count;
  // Up to 8 subscribers need no heap; a ninth moves the whole array there. The result needs no
  // null check because memAlloc does not return on failure.
  KvCallback** callbacks =
      count <= kOnStack ? local : static_cast<KvCallback**>(memAlloc(count * sizeof(KvCallback*)));
  size_t i = 0;
  for (Subscription* s = entry->subscriptions; s != nullptr; s = s->next) {
    callbacks[i++] = static_cast<KvCallback*>(rcRetain(s->callback));
  }
  int rc = KV_RC_OK;
  // The snapshot decides who is called: one that unsubscribes during the round still gets this
  // event, and one added during it does not.
  for (i = 0; i < count && rc == KV_RC_OK; ++i) {
    rc = callbacks[i]->function(store, event, key, value, callbacks[i]->data);
  }
  // Covers the whole snapshot, including callbacks skipped after a refusal, since all of them were
  // retained.
  for (i = 0; i < count; ++i) rcRelease(callbacks[i]);
  if (callbacks != local) memFree(callbacks);
  return rc;
}

struct ForEachContext {
  KvStore* store;
  KvCallback* callback;
};

// Keys without a value are visited too, and the callback gets no sign of the difference.
int forEachVisitor(const char* key, void* payload, void* context) {
  auto* c = static_cast<ForEachContext*>(context);
  return c->callback->function(c->store, KV_EVENT_ENUMERATE, key,
                               static_cast<Entry*>(payload)->value, c->callback->data);
}

}  // namespace

extern "C" {

KvStore* kvStoreNew(void) {
  auto* store = wwe::detail::rcNew<KvStore>(&kStoreType);
  // This reference is the one destroyStore gives back.
  store->list = static_cast<SkipList*>(rcRetain(wwe::detail::skipListNew(sizeof(Entry))));
  return store;
}

KvCallback* kvCallbackNew(KvCallbackFn function, KvReleaseFn release, void* data) {
  if (function == nullptr) return nullptr;
  auto* callback = wwe::detail::rcNew<KvCallback>(&kCallbackType);
  callback->function = function;
  callback->release = release;
  callback->data = data;
  return callback;
}

// On success the store owns the value and calls release when it is replaced or removed.
// Subscribers hear of the new value before it is stored, so a kvStoreGet from inside a callback
// still sees the old state.
int kvStoreSet(KvStore* store, const char* key, void* value, KvReleaseFn release) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  clear(store);
  if (key == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  Entry* entry = findOrInsert(store, key);
  if (entry->subscriptions != nullptr) {
    int rc = notify(store, entry, KV_EVENT_SET, key, value);
    entry = lookup(store, key);  // a subscriber may have removed the key
    if (rc != KV_RC_OK) {
      // A refusing subscriber may itself have set the same pointer on this key. The entry then
      // owns it, and releasing it here would leave the entry dangling.
      bool isStored = entry != nullptr && entry->hasValue && entry->value == value;
      if (release != nullptr && !isStored) release(value);
      return finish(store, rc);
    }
    // The key is created afresh and starts without subscribers, as the old ones went with the
    // removed entry.
    if (entry == nullptr) entry = findOrInsert(store, key);
  }
  // Setting the same pointer again must not release it, or the entry would keep a dead value. Only
  // its release function is replaced.
  if (entry->hasValue && entry->release != nullptr && entry->value != value) {
    entry->release(entry->value);
  }
  entry->value = value;
  entry->release = release;
  entry->hasValue = true;
  return finish(store, KV_RC_OK);
}

// KV_RC_NOT_FOUND means no entry at all, KV_RC_NO_VALUE one that has only been subscribed to.
// Passing null for value just tests for presence. The pointer stays owned by the store.
int kvStoreGet(KvStore* store, const char* key, void** value) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  clear(store);
  if (key == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  Entry* entry = lookup(store, key);
  if (entry == nullptr) return finish(store, KV_RC_NOT_FOUND);
  if (!entry->hasValue) return finish(store, KV_RC_NO_VALUE);
  if (value != nullptr) *value = entry->value;
  return finish(store, KV_RC_OK);
}

// Removes the key together with its subscriptions, so later sets of the key reach none of the old
// subscribers. A missing key counts as success.
int kvStoreRemove(KvStore* store, const char* key) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  clear(store);
  if (key == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  Entry* entry = lookup(store, key);
  if (entry == nullptr) return finish(store, KV_RC_OK);
  if (entry->subscriptions != nullptr) {
    int event = entry->hasValue ? KV_EVENT_REMOVE : KV_EVENT_REMOVE_EMPTY;
    int rc = notify(store, entry, event, key, entry->value);
    if (rc != KV_RC_OK) return finish(store, rc);
    entry = lookup(store, key);  // a subscriber may have removed it already
    if (entry == nullptr) return finish(store, KV_RC_OK);
  }
  releaseEntry(entry);
  wwe::detail::skipListRemove(store->list, key);
  return finish(store, KV_RC_OK);
}

// A key that does not exist yet is created without a value. If a value is present, the callback is
// told at once; its answer becomes the result, but a refusal does not undo the subscription.
int kvStoreSubscribe(KvStore* store, const char* key, KvCallback* callback) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  clear(store);
  if (callback == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  rcRetain(callback);  // held across the call below, in which it may unsubscribe itself
  int rc = KV_RC_INVALID_ARGUMENT;
  if (key != nullptr) {
    Entry* entry = findOrInsert(store, key);
    auto* node = static_cast<Subscription*>(memAlloc(sizeof(Subscription)));
    node->next = nullptr;
    node->callback = static_cast<KvCallback*>(rcRetain(callback));
    Subscription** tail = &entry->subscriptions;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    // Last use of the entry, since the callback may remove the key and with it the entry.
    rc = entry->hasValue
             ? callback->function(store, KV_EVENT_SET, key, entry->value, callback->data)
             : KV_RC_OK;
  }
  rcRelease(callback);
  return finish(store, rc);
}

// Removes the earliest matching subscription only, so a callback subscribed twice needs two calls.
// The entry stays even when it is left with neither value nor subscribers.
int kvStoreUnsubscribe(KvStore* store, const char* key, KvCallback* callback) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  clear(store);
  if (key == nullptr || callback == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  rcRetain(callback);
  int rc = KV_RC_NOT_SUBSCRIBED;
  if (Entry* entry = lookup(store, key); entry == nullptr) {
    rc = KV_RC_NOT_FOUND;
  } else {
    // Walks the links rather than the nodes, so unlinking the head needs no special case.
    for (Subscription** link = &entry->subscriptions; *link != nullptr; link = &(*link)->next) {
      Subscription* s = *link;
      if (s->callback == callback) {
        *link = s->next;
        memFree(s);
        rcRelease(callback);
        rc = KV_RC_OK;
        break;
      }
    }
  }
  rcRelease(callback);
  return finish(store, rc);
}

int kvStoreForEach(KvStore* store, KvCallback* callback) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  clear(store);
  if (callback == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  rcRetain(callback);
  ForEachContext context{store, callback};
  int rc = wwe::detail::skipListForEach(store->list, forEachVisitor, &context);
  rcRelease(callback);
  return finish(store, rc);
}

const char* kvStoreErrorText(KvStore* store) {
  if (store == nullptr) return rcText(KV_RC_INVALID_HANDLE);
  // Detail text wins over the generic text for the code. After a success without detail this
  // yields the empty string.
  if (store->detail[0] != '\0' || store->rc == KV_RC_OK) return store->detail;
  return rcText(store->rc);
}

// Sets the text only and leaves the stored code as it is. Text that does not fit is cut to
// KV_DETAIL_SIZE - 1 bytes.
int kvStoreSetError(KvStore* store, const char* text) {
  if (store == nullptr) return KV_RC_INVALID_HANDLE;
  if (text == nullptr) return finish(store, KV_RC_INVALID_ARGUMENT);
  size_t n = std::strlen(text);
  if (n > KV_DETAIL_SIZE - 1) n = KV_DETAIL_SIZE - 1;
  // The text may be the store's own detail buffer, as returned by kvStoreErrorText, so the ranges
  // can overlap.
  std::memmove(store->detail, text, n);
  store->detail[n] = '\0';
  return KV_RC_OK;
}

}  // extern "C"
