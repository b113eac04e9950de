#ifndef WWE_CNCR_H
#define WWE_CNCR_H
/*
 * Threads, mutexes and condition variables of the wake-word engine.
 *
 * The engine never calls the platform's thread interface directly: it goes through a record
 * of operations (CncrOps) that an embedding program may install once and that defaults to
 * POSIX threads on first use. Four process-wide static mutexes (ids 1-4) exist without
 * allocation and serve as the engine's global locks; they are driven by a second record
 * (CncrStaticMutexOps). Id 4 guards the installation of the defaults; callers such as the
 * SIMD probe and the net trainer also use it.
 *
 * Handles. A mutex handle is the address of a cell holding the native mutex: the payload of
 * a "CncrMutex" object (kind 0) or one of the four static cells (kinds 1-4). Both kinds are
 * locked the same way, through the static-mutex record's lock and unlock entries.
 *
 * Locking rules.
 *   - Kind-0 mutexes are recursive: the holder may lock again and unlocks as often.
 *   - Static mutexes are plain and must not be locked twice by one thread.
 *   - cncrCondWait needs the kind-0 mutex held exactly ONCE by the caller (a recursive mutex
 *     held twice would stay locked during the wait). Debug builds assert it; release builds
 *     refuse the wait with CNCR_RC_INVALID.
 *   - Install custom records before any engine thread starts. Installing custom CncrOps also
 *     installs the default static-mutex record when none is installed, because kind-0
 *     mutexes are locked through it; a program with custom native mutexes installs its
 *     CncrStaticMutexOps first.
 *
 * Objects. Threads, kind-0 mutexes and conditions are reference-counted objects (count 0 on
 * creation, see wwe_runtime.h) released with rcRelease. A thread must be joined before its
 * object is released: releasing frees only the native handle.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Thread rc codes. */
enum {
  CNCR_RC_OK = 0,
  CNCR_RC_FAILED = 1,
  CNCR_RC_BUSY = 2,               /* EBUSY */
  CNCR_RC_DEADLOCK = 3,           /* EDEADLK */
  CNCR_RC_NO_MEMORY = 4,          /* ENOMEM */
  CNCR_RC_AGAIN = 5,              /* EAGAIN */
  CNCR_RC_NOT_PERMITTED = 6,      /* EPERM */
  CNCR_RC_INVALID = 7,            /* EINVAL; ESRCH from join */
  CNCR_RC_NOT_SUPPORTED = 8,      /* the needed entry is absent */
  CNCR_RC_NOT_INSTALLED = 9,
  CNCR_RC_ALREADY_INSTALLED = 10
};

typedef void* (*CncrStartFn)(void* argument);

/* Native operations. A "cell" is where the native handle is stored (void**); the other
 * entries receive the native handle itself. */
typedef struct CncrOps {
  int (*threadCreate)(void** cell, CncrStartFn start, void* argument);
  void (*threadRelease)(void* thread);
  int (*threadJoin)(void* thread, void** result);
  int (*mutexCreate)(void** cell);
  int (*mutexDestroy)(void* mutex);
  int (*condCreate)(void** cell);
  int (*condDestroy)(void* cond);
  int (*condWait)(void* cond, void* mutex);
  int (*condBroadcast)(void* cond);
} CncrOps;

typedef struct CncrStaticMutexOps {
  int (*init)(void** cell, int id); /* id 1-4 */
  int (*destroy)(void* mutex);
  int (*lock)(void* mutex);
  int (*unlock)(void* mutex);
} CncrStaticMutexOps;

typedef struct CncrThread CncrThread;
typedef struct CncrMutex CncrMutex;
typedef struct CncrCond CncrCond;

/* Installs thread operations once: CNCR_RC_ALREADY_INSTALLED when a record is installed
 * (also the defaults, installed by the first thread, mutex or condition created);
 * NULL installs the POSIX defaults. */
int cncrSetThreadOps(const CncrOps* ops);

/* Installs static-mutex operations once (NULL: the POSIX defaults). */
int cncrSetStaticMutexOps(const CncrStaticMutexOps* ops);

/* 0 when thread operations are installed or the defaults could be installed, else
 * CNCR_RC_NOT_SUPPORTED. */
int cncrInit(void);

/* Fills `ops` with the POSIX defaults (joinable threads, recursive mutexes, default
 * conditions). */
int cncrDefaultOps(CncrOps* ops);

/* A running thread calling start(argument), or NULL. */
CncrThread* cncrThreadNew(CncrStartFn start, void* argument);
/* Waits for the thread's end; its result goes to *result when result is not NULL. */
int cncrThreadJoin(CncrThread* thread, void** result);

/* Kind 0: a new recursive mutex object; kinds 1-4: the static mutex of that id (the same
 * handle every time, never released); other kinds: NULL. */
CncrMutex* cncrMutexNew(int kind);
int cncrMutexLock(CncrMutex* mutex);
int cncrMutexUnlock(CncrMutex* mutex);

/* The static cell of id 1-4, initialised; NULL for other ids or when init fails. */
CncrMutex* cncrStaticMutex(int id);

CncrCond* cncrCondNew(void);
/* Waits with `mutex` (a kind-0 mutex held exactly once); the mutex is held again on
 * return. Spurious wake-ups happen: wait in a loop on the guarded condition. */
int cncrCondWait(CncrCond* cond, CncrMutex* mutex);
/* Wakes every waiter. */
int cncrCondBroadcast(CncrCond* cond);

#ifdef __cplusplus
}
#endif

#endif /* WWE_CNCR_H */
