#ifndef WWE_RUNTIME_H
#define WWE_RUNTIME_H
/*
 * Runtime services of the wake-word engine: the installable heap, the fatal stop,
 * reference-counted objects, object stacks, result text holders, the global
 * configuration entry, version numbers, SHA-1 and the ran_array random generator.
 *
 * Plain C (C99) interface with C linkage; every engine layer and element type builds on it.
 *
 * HEAP
 *   Engine code allocates only with memAlloc / memRealloc / memFree. They never return
 *   NULL: running out of memory ends the process through memFatal. Callers therefore do
 *   not test for NULL after memAlloc; a NULL test is only meaningful under a custom
 *   allocator record that chooses to return NULL (which still ends in memFatal).
 *
 * OWNERSHIP OF REFERENCE-COUNTED OBJECTS (every engine layer keeps this convention)
 *   - A new object (rcAlloc and every constructor built on it) has count 0 and NO owner.
 *   - Whoever keeps a pointer beyond the current call retains it (rcRetain) and releases
 *     it (rcRelease) when done. The release by the last holder destroys the object.
 *   - rcRelease of an object whose count is 0 destroys it at once. So: an object that was
 *     created and never retained is freed by a single release; an object created, retained
 *     once and released once is freed as well.
 *   - Operations that take an object in order to keep it (a subscription, a stream window,
 *     a stream over a segment or a buffer, a stack push) retain it; an object created
 *     inline as such an argument is then owned by the keeper alone.
 *   - A caller that wants to go on using an object it created, after handing it to
 *     something that keeps it, retains it first and releases it when done.
 *   - Reference counts are plain integers: an object is retained and released by one
 *     thread at a time; objects shared with worker threads are guarded by their owners.
 *   Each layer's header says which of its calls keep, consume or merely use an object.
 *
 * NULL OBJECTS
 *   rcRetain, rcRefCount, rcSize and rcClone given NULL write "NULL reference-counted
 *   object." to standard error and abort: a NULL handle there is a programming error.
 */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define WWE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define WWE_NORETURN __attribute__((noreturn))
#else
#define WWE_PRINTF(fmt, args)
#define WWE_NORETURN
#endif

/* ---------------------------------------------------------------------------------- */
/* Heap                                                                               */
/* ---------------------------------------------------------------------------------- */

/* Allocator rc codes (memSetAllocator, the init and control entries). */
enum {
  MEM_RC_OK = 0,
  MEM_RC_FAILED = 1,
  MEM_RC_IN_USE = 2,          /* an allocator is already installed */
  MEM_RC_NO_MEMORY = 3,
  MEM_RC_INCOMPLETE = 4,      /* allocate, free or reallocate is missing */
  MEM_RC_NOT_SUPPORTED = 5    /* no control entry */
};

/* An allocator record. The first argument of every entry is `context`. Entries marked
 * optional may be NULL; the engine never calls blockSize, estimate or reserved. */
typedef struct MemAllocator {
  void* (*allocate)(void* context, size_t size);                   /* required */
  void (*free)(void* context, void* block);                        /* required */
  void* (*reallocate)(void* context, void* block, size_t size);    /* required */
  size_t (*blockSize)(void* context, void* block);                 /* optional */
  /* Size to request for a reallocation of `size` bytes; 0 keeps the engine's rounding
   * (up to a multiple of 8). Optional. */
  size_t (*goodSize)(void* context, size_t size);
  size_t (*estimate)(void* context, size_t size, size_t count);    /* optional */
  /* Reached through wweConfig key 1 with its two values; returns an allocator rc. */
  int (*control)(void* context, intptr_t first, intptr_t second);  /* optional */
  /* Called when the record is installed; the record is kept only when it returns 0. */
  int (*init)(void* context);                                      /* optional */
  int (*reserved)(void* context);                                  /* optional */
  void* context;
} MemAllocator;

/* The default record: the system heap with a small size header in front of every block
 * (the header keeps blocks aligned like malloc's). Installed on the first allocation when
 * nothing else was installed before. */
extern const MemAllocator memDefaultAllocator;

/* A block of `size` bytes (0 gives a 1-byte block). Never NULL: exhaustion ends the
 * process with "Failed to malloc() %zu bytes.". */
void* memAlloc(size_t size);

/* Resizes `block` (NULL allocates like memAlloc), keeping its contents. Never NULL:
 * exhaustion ends the process with "Failed to realloc() %zu bytes.". */
void* memRealloc(void* block, size_t size);

/* Frees a block of memAlloc/memRealloc; NULL is ignored. */
void memFree(void* block);

/* Installs `allocator` (copied) for the rest of the process. Returns MEM_RC_IN_USE when one
 * is installed already (the first allocation installs the default), MEM_RC_INCOMPLETE when
 * a required entry is missing, or the record's init result. NULL uninstalls the current
 * record (the next allocation installs the default); only sound when no block of the old
 * allocator is still in use. Install before any engine thread starts. */
int memSetAllocator(const MemAllocator* allocator);

/* Handler called by memFatal with the format and its arguments before the process aborts.
 * It may end the process itself; when it returns, memFatal prints and aborts. */
typedef void (*MemFatalHandler)(const char* format, va_list args);

/* Calls the fatal handler, writes "FATAL ERROR: <text>\n" to standard error and aborts. */
WWE_NORETURN void memFatal(const char* format, ...) WWE_PRINTF(1, 2);

/* Sets the fatal handler (NULL: none). */
void memSetFatalHandler(MemFatalHandler handler);

/* ---------------------------------------------------------------------------------- */
/* Reference-counted objects                                                          */
/* ---------------------------------------------------------------------------------- */

/* Type descriptor of reference-counted objects. Every entry but the name may be NULL. */
typedef struct RcType {
  const char* name;
  /* Prepares a new payload; must return `payload`, anything else fails the allocation. */
  void* (*init)(void* payload, size_t size);
  /* Copies `source` into the freshly initialised `destination`; must return
   * `destination`. Without it, objects of the type cannot be cloned. */
  void* (*clone)(void* destination, const void* source, size_t size);
  /* Frees what the payload owns (not the payload itself). */
  void (*destroy)(void* payload);
} RcType;

/* A new object of `size` payload bytes with count 0 (no owner: see OWNERSHIP above); the
 * handle is the payload address. A NULL type gives a "memory segment": zero-filled bytes that
 * can be cloned. Running out of memory is fatal (memFatal), never a NULL result: NULL comes
 * back only when the type's init fails (nothing is left allocated then). */
void* rcAlloc(size_t size, const RcType* type);

/* One more reference; returns the object. */
void* rcRetain(void* object);

/* Drops a reference (NULL is ignored). At count 0 the object is destroyed: the type's
 * destroy entry runs, then the block is freed. */
void rcRelease(void* object);

/* A new object (count 0) of the same type and size, initialised and then filled by the
 * type's clone entry; NULL when the type has no clone entry or clone fails. */
void* rcClone(void* object);

int32_t rcRefCount(void* object);
size_t rcSize(void* object);

/* A growable array of retained objects (object type "rcStack"). The fields may be read
 * directly: items[0 .. count-1] are the pushed objects, oldest first. */
typedef struct rcStack {
  void** items;
  size_t capacity;
  size_t count;
} rcStack;

/* A new stack with room for `capacity` objects (0: no array until the first push). */
rcStack* rcStackNew(size_t capacity);

/* Pushes and retains `object`; returns it, or NULL when the stack or the object is NULL.
 * The array grows to 8 entries, then by doubling. */
void* rcStackPush(rcStack* stack, void* object);

/* Pops and releases the top object; non-zero when one was removed, 0 when empty. The
 * result is not the object. Destroying the stack pops everything. */
int rcStackPop(rcStack* stack);

/* ---------------------------------------------------------------------------------- */
/* Result text holders                                                                */
/* ---------------------------------------------------------------------------------- */

/* Release function for a text handed to a holder. memFree itself fits. */
typedef void (*GS_ReleaseFn)(void* text);

/* Release modes of GS_ResultSet: borrow the text (never freed), copy it, or hand over a
 * memAlloc block (the holder frees it). Any other value is a release function that the
 * holder calls with the text when it is replaced or cleared. */
#define GS_RESULT_BORROW ((GS_ReleaseFn)0)
#define GS_RESULT_OWNED ((GS_ReleaseFn)1)
#define GS_RESULT_COPY ((GS_ReleaseFn)2)

#define GS_RESULT_INLINE_SIZE 200
#define GS_RESULT_FORMAT_LIMIT 16347 /* GS_SpfResult keeps at most this many characters */

/* A text holder that collects error texts. `text` is always a valid NUL-terminated text;
 * texts below 200 characters live in the inline buffer. Do not copy a holder by value. */
typedef struct GS_Result {
  char* text;
  void* reserved;           /* always NULL */
  GS_ReleaseFn release;     /* GS_RESULT_BORROW, GS_RESULT_OWNED or a release function */
  char inlineText[GS_RESULT_INLINE_SIZE];
  uint32_t capacity;
  uint32_t length;          /* maintained only while the text is a heap block it owns */
} GS_Result;

GS_Result* GS_ResultNew(void);
void GS_ResultFree(GS_Result* result);
/* Replaces the text (NULL: empty) according to `mode` and releases the old one. */
void GS_ResultSet(GS_Result* result, const char* text, GS_ReleaseFn mode);
/* Appends the texts given up to a terminating NULL. */
void GS_ResultAppend(GS_Result* result, ...);
/* Sets the formatted text, cut at GS_RESULT_FORMAT_LIMIT characters. NULL holder: nothing. */
void GS_SpfResult(GS_Result* result, const char* format, ...) WWE_PRINTF(2, 3);
/* Releases the text and empties the holder. */
void GS_ResultClear(GS_Result* result);

/* ---------------------------------------------------------------------------------- */
/* Global configuration                                                               */
/* ---------------------------------------------------------------------------------- */

enum {
  WWE_CONFIG_ALLOCATOR = 0,         /* const MemAllocator* or NULL: memSetAllocator */
  WWE_CONFIG_ALLOCATOR_CONTROL = 1, /* intptr_t, intptr_t: the record's control entry */
  WWE_CONFIG_FATAL_HANDLER = 2,     /* MemFatalHandler: memSetFatalHandler */
  WWE_CONFIG_THREADS = 3            /* no values: make thread support ready (cncrInit) */
};

/* Returns a public code (wwe_rc.h): the allocator rc mapped as 0->0, 1->2, 2->66, 3->5,
 * 4->67, 5->68, others->2; key 1 without an installed allocator gives 68; key 3 gives 68
 * when no thread operations can be installed; an unknown key gives 8. */
int wweConfig(int key, ...);

/* ---------------------------------------------------------------------------------- */
/* Versions                                                                           */
/* ---------------------------------------------------------------------------------- */

enum {
  VERSION_EQUAL = 0,
  VERSION_LESS = 1,
  VERSION_GREATER = 2,
  VERSION_FIRST_MALFORMED = 3,
  VERSION_SECOND_MALFORMED = 4,
  VERSION_SATISFIED = 5,
  VERSION_NOT_SATISFIED = 6
};

/* Compares two "major.minor.patch[-pre.release][+build]" versions: 0 equal, 1 when
 * `version` is lower, 2 when higher, 3 / 4 when the first / second cannot be read.
 * A pre-release sorts below its release; identifiers compare numerically when both
 * start with a number, else as texts; build data after '+' is ignored. */
int versionCompare(const char* version, const char* other);

/* Checks `version` against a requirement such as ">=1.0.0 <2.0.0 || >=2.4.0": 5 satisfied,
 * 6 not, 3 version malformed, 4 requirement malformed ("||" must be written " || ").
 * Operators: = < > <= >= ^ ~ and none. Deliberate rules of this engine:
 *   - "~1.2.0" accepts up to (not including) 2.0.0, like "^1.2.0";
 *   - a bare version "1.2.0" behaves as "^1.2.0";
 *   - a pre-release below the caret bound satisfies "^" (2.0.0-beta satisfies ^1.2.0);
 *   - a pre-release satisfies ">" or ">=" a pre-release only within the same release. */
int versionMatch(const char* version, const char* requirement);

/* ---------------------------------------------------------------------------------- */
/* SHA-1                                                                              */
/* ---------------------------------------------------------------------------------- */

typedef struct Sha1Context Sha1Context;

/* A new context, also stored in *out when out is not NULL. */
Sha1Context* sha1New(Sha1Context** out);
void sha1Update(Sha1Context* context, const void* bytes, size_t count);
/* Writes the 20-byte digest (when digest is not NULL) and frees the context. */
void sha1Final(Sha1Context* context, uint8_t* digest);
/* Writes 40 upper-case hexadecimal digits and a NUL (41 bytes) and frees the context. */
void sha1Hex(Sha1Context* context, char* hex);

/* ---------------------------------------------------------------------------------- */
/* Random numbers: Knuth's ran_array (lags 100 and 37, modulus 2^30, 2002 seeding)    */
/* ---------------------------------------------------------------------------------- */

typedef struct RanState RanState;

/* A generator seeded with `seed` (its low 30 bits count); the seed is the only argument.
 * Generates 1009 values per refill and hands out the first 100 of them, so a seed always
 * gives the same values. */
RanState* ranNew(uint32_t seed);
/* The next value, 0 .. 2^30 - 1. */
uint32_t ranNext(RanState* generator);
void ranFree(RanState* generator);

#ifdef __cplusplus
}
#endif

#endif /* WWE_RUNTIME_H */
