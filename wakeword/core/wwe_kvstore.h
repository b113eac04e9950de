#ifndef WWE_KVSTORE_H
#define WWE_KVSTORE_H
/*
 * The engine's ordered dictionary from text keys to opaque values (object type "KvStore"),
 * kept in ascending strcmp order in a skip list. The element-type registry and every
 * element tree's settings live in such stores.
 *
 * Values: every value comes with the function that releases it (or none); the store owns it
 * from kvStoreSet until it is replaced by a different value, removed, or the store is
 * destroyed. Setting a key to the value it already holds releases nothing.
 *
 * Subscribers (KvCallback objects) watch one key each and are called, in subscription order,
 *   event KV_EVENT_SET (0)      when a value is being set (with the new value), and once at
 *                               subscription when the key already has a value;
 *   event KV_EVENT_REMOVE (1)   when the key is being removed and has a value;
 *   event KV_EVENT_REMOVE_EMPTY (2) when it is being removed without a value;
 *   event KV_EVENT_ENUMERATE (3) for each key during kvStoreForEach.
 * A subscriber returns 0 to accept; any other value refuses the change and becomes the
 * operation's rc (the subscriber may explain itself with kvStoreSetError). A refused set
 * releases the refused value (when it differs from the stored one) and leaves the previous
 * value; a key that the refused set created stays, without value.
 *
 * Re-entrancy: subscribers and kvStoreForEach visitors may call the store again, also to
 * subscribe, unsubscribe, set or remove keys (the visited key included).
 *
 * Every operation first resets the store's rc to 0 and empties its detail text, then
 * leaves its result as the store's rc and returns it (KV_RC_INVALID_HANDLE for NULL).
 *
 * Ownership (see wwe_runtime.h): stores and callbacks have count 0 on creation. The calls
 * that take a callback retain it on entry and release it on exit; kvStoreSubscribe also keeps
 * it (one more reference) until it is unsubscribed or the store is destroyed. So a callback
 * created inline is owned by its subscription, or freed by kvStoreForEach/kvStoreUnsubscribe.
 * Calls on a store do not change the store's count. Not locked: users serialise access.
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvStore KvStore;
typedef struct KvCallback KvCallback;

enum {
  KV_RC_OK = 0,
  KV_RC_STOPPED = 1,         /* "Operation stopped by callback." */
  KV_RC_FAILED = 2,          /* "Operation failed." */
  KV_RC_NO_MEMORY = 3,       /* "Could not allocate heap memory." */
  KV_RC_INVALID_ARGUMENT = 4,/* "Invalid argument." */
  KV_RC_OUT_OF_RANGE = 5,    /* "Value is out of range." */
  KV_RC_NOT_FOUND = 6,       /* "Key not found." */
  KV_RC_NOT_SUBSCRIBED = 7,  /* "Subscription not found." */
  KV_RC_INVALID_HANDLE = 8,  /* "KvStore handle is not valid." */
  KV_RC_NO_VALUE = 9         /* "Key does not have an associated value." */
};

enum {
  KV_EVENT_SET = 0,
  KV_EVENT_REMOVE = 1,
  KV_EVENT_REMOVE_EMPTY = 2,
  KV_EVENT_ENUMERATE = 3
};

#define KV_DETAIL_SIZE 256 /* detail texts keep at most KV_DETAIL_SIZE - 1 characters */

typedef void (*KvReleaseFn)(void* value);
typedef int (*KvCallbackFn)(KvStore* store, int event, const char* key, void* value,
                            void* data);

KvStore* kvStoreNew(void);

/* A callback object; `release` (may be NULL) is called with `data` when the object is
 * destroyed. NULL when `function` is NULL. */
KvCallback* kvCallbackNew(KvCallbackFn function, KvReleaseFn release, void* data);

int kvStoreSet(KvStore* store, const char* key, void* value, KvReleaseFn release);
/* KV_RC_NOT_FOUND for an absent key, KV_RC_NO_VALUE for a key without value; the value goes
 * to *value when value is not NULL. */
int kvStoreGet(KvStore* store, const char* key, void** value);
/* 0 also when the key is absent. */
int kvStoreRemove(KvStore* store, const char* key);
/* Creates the key when missing; when it has a value, calls the callback at once and returns
 * its result (the subscription stays either way). */
int kvStoreSubscribe(KvStore* store, const char* key, KvCallback* callback);
/* Removes the first subscription of this very callback object (identity, not equality). */
int kvStoreUnsubscribe(KvStore* store, const char* key, KvCallback* callback);
/* Calls the callback for every key in ascending order; stops at the first non-zero result,
 * which becomes the rc. */
int kvStoreForEach(KvStore* store, KvCallback* callback);

/* The detail text when one was set, else the text of the store's rc. */
const char* kvStoreErrorText(KvStore* store);
/* Sets the detail text (cut to KV_DETAIL_SIZE - 1 characters) without changing the rc.
 * Returns 0; KV_RC_INVALID_HANDLE for a NULL store; KV_RC_INVALID_ARGUMENT (also as rc) for a
 * NULL text. */
int kvStoreSetError(KvStore* store, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* WWE_KVSTORE_H */
