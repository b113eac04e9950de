// Threads, mutexes and condition variables behind installable operation records, with
// POSIX threads as the default.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <new>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// ---- Installation of the two operation records --------------------------------------------

enum InstallState { NOT_INSTALLED = 0, INSTALLING = 1, INSTALLED = 2 };

// A record installed once per process. The record is copied in before the state becomes
// INSTALLED (release order), so a reader that sees INSTALLED sees the whole record.
template <typename Record>
class InstalledRecord {
 public:
  // This is already true while an installation is still copying its record, so the two setters
  // turn a later caller away without waiting for the copy.
  bool isClaimed() const { return m_state.load(std::memory_order_acquire) != NOT_INSTALLED; }

  // The exchange lets exactly one caller move the state from NOT_INSTALLED to INSTALLING, and no
  // method moves it back. A record is therefore never replaced, and a pointer handed out by get()
  // keeps pointing at the same contents.
  int install(const Record& record) {
    int expected = NOT_INSTALLED;
    if (!m_state.compare_exchange_strong(expected, INSTALLING, std::memory_order_acq_rel)) {
      return CNCR_RC_ALREADY_INSTALLED;
    }
    m_record = record;
    m_state.store(INSTALLED, std::memory_order_release);
    return CNCR_RC_OK;
  }

  // The record, or nullptr when none is installed. Waits out a concurrent installation.
  const Record* get() const {
    int state = m_state.load(std::memory_order_acquire);
    // The wait covers only the copy of one small record between the two state changes in
    // install(), so yielding is enough and no lock is needed.
    while (state == INSTALLING) {
      sched_yield();
      state = m_state.load(std::memory_order_acquire);
    }
    return state == INSTALLED ? &m_record : nullptr;
  }

 private:
  std::atomic<int> m_state{NOT_INSTALLED};
  Record m_record{};
};

// The two records work as a pair: this one creates and destroys mutexes and waits with them, while
// g_staticOps locks and unlocks all of them. A replacement of either must understand the native
// mutexes of the other.
InstalledRecord<CncrOps> g_threadOps;
InstalledRecord<CncrStaticMutexOps> g_staticOps;

// ---- POSIX defaults --------------------------------------------------------------------------

// The native mutex of the defaults. `depth` counts the holder's nested locks so that a
// condition wait can insist on a mutex held exactly once: pthread_cond_wait releases one
// level of a recursive mutex only, and a deeper hold would keep every signaller out.
struct NativeMutex {
  pthread_mutex_t mutex;
  // Raised after a successful lock and lowered before the unlock, so the mutex itself orders the
  // changes and relaxed operations suffice.
  std::atomic<int> depth;
};

// Static mutexes 1-4: plain POSIX mutexes that exist without any allocation. Number 4 also
// guards the installation of the defaults.
NativeMutex g_staticMutexes[4] = {{PTHREAD_MUTEX_INITIALIZER, 0},
                                  {PTHREAD_MUTEX_INITIALIZER, 0},
                                  {PTHREAD_MUTEX_INITIALIZER, 0},
                                  {PTHREAD_MUTEX_INITIALIZER, 0}};
constexpr int kGuardId = 4;

// The four static handle cells, indexed by id (cell 0 is never initialised).
void* g_staticCells[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
// Serialises the init calls on the static cells.
pthread_mutex_t g_cellGuard = PTHREAD_MUTEX_INITIALIZER;

// Serves both locking and unlocking; EPERM is the answer to an unlock by a thread that does not
// hold the mutex.
int lockError(int error) {
  switch (error) {
    case 0: return CNCR_RC_OK;
    case EAGAIN: return CNCR_RC_AGAIN;
    case EBUSY: return CNCR_RC_BUSY;
    case EINVAL: return CNCR_RC_INVALID;
    case EDEADLK: return CNCR_RC_DEADLOCK;
    case EPERM: return CNCR_RC_NOT_PERMITTED;
    default: return CNCR_RC_FAILED;
  }
}

int destroyError(int error) {
  switch (error) {
    case 0: return CNCR_RC_OK;
    case EBUSY: return CNCR_RC_BUSY;
    case EINVAL: return CNCR_RC_INVALID;
    default: return CNCR_RC_FAILED;
  }
}

// Repeated calls are harmless because a filled cell is kept. Id 0 passes the range check of
// cncrStaticMutex but is refused here, so with the defaults it yields no mutex.
int staticInit(void** cell, int id) {
  if (id < 1 || id > 4) return CNCR_RC_NOT_SUPPORTED;
  if (*cell == nullptr) *cell = &g_staticMutexes[id - 1];
  return CNCR_RC_OK;
}

int mutexDestroy(void* native) {
  auto* m = static_cast<NativeMutex*>(native);
  int rc = destroyError(pthread_mutex_destroy(&m->mutex));
  // Only mutexes made by mutexCreate own heap memory; the four in g_staticMutexes must not reach
  // memFree. When the destroy fails, for example with EBUSY, the memory is kept because the mutex
  // may still be in use.
  if (rc == CNCR_RC_OK && (m < g_staticMutexes || m >= g_staticMutexes + 4)) {
    m->~NativeMutex();
    memFree(m);
  }
  return rc;
}

int mutexLock(void* native) {
  auto* m = static_cast<NativeMutex*>(native);
  int rc = lockError(pthread_mutex_lock(&m->mutex));
  if (rc == CNCR_RC_OK) m->depth.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int mutexUnlock(void* native) {
  auto* m = static_cast<NativeMutex*>(native);
  // The count drops before the unlock because another thread may own the mutex, and its count,
  // right afterwards. A failed unlock puts the level back.
  m->depth.fetch_sub(1, std::memory_order_relaxed);
  int rc = lockError(pthread_mutex_unlock(&m->mutex));
  if (rc != CNCR_RC_OK) m->depth.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

const CncrStaticMutexOps kDefaultStaticOps = {staticInit, mutexDestroy, mutexLock, mutexUnlock};

// The handle reaches the cell only after pthread_create has returned, and the new thread may
// already be running by then. The start function must not count on finding its own handle there.
int threadCreate(void** cell, CncrStartFn start, void* argument) {
  auto* handle = static_cast<pthread_t*>(memAlloc(sizeof(pthread_t)));
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    // threadJoin needs a joinable thread, so the state is set explicitly.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    error = pthread_create(handle, &attributes, start, argument);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    memFree(handle);
    return error == EAGAIN ? CNCR_RC_AGAIN : error == EPERM ? CNCR_RC_NOT_PERMITTED : CNCR_RC_FAILED;
  }
  *cell = handle;
  return CNCR_RC_OK;
}

// Frees the memory of the handle only; it neither joins nor detaches the thread. Join first if the
// thread's end or result matters, since the pthread_t is gone afterwards.
void threadRelease(void* thread) { memFree(thread); }

int threadJoin(void* thread, void** result) {
  // POSIX only allows pthread_join to notice a self-join; some runtimes abort instead, so the
  // deadlock is caught here before the call.
  const pthread_t target = *static_cast<pthread_t*>(thread);
  if (pthread_equal(target, pthread_self())) return CNCR_RC_DEADLOCK;
  // A successful join uses up the pthread_t, so a thread may be joined only once.
  int error = pthread_join(target, result);
  switch (error) {
    case 0: return CNCR_RC_OK;
    case ESRCH: return CNCR_RC_INVALID;
    case EDEADLK: return CNCR_RC_DEADLOCK;
    default: return CNCR_RC_FAILED;
  }
}

int mutexCreate(void** cell) {
  // Placement new starts the lifetime of the atomic depth inside raw memory, which is why the
  // failure path and mutexDestroy call the destructor by hand before memFree.
  auto* m = new (memAlloc(sizeof(NativeMutex))) NativeMutex{};
  pthread_mutexattr_t attributes;
  int error = pthread_mutexattr_init(&attributes);
  if (error == 0) {
    // Mutexes made here may be locked again by their holder, unlike the static ones, which have
    // the default POSIX type.
    error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0) error = pthread_mutex_init(&m->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (error != 0) {
    m->~NativeMutex();
    memFree(m);
    switch (error) {
      case EBUSY: return CNCR_RC_BUSY;
      case EINVAL: return CNCR_RC_INVALID;
      case EPERM: return CNCR_RC_NOT_PERMITTED;
      default: return CNCR_RC_FAILED;
    }
  }
  *cell = m;
  return CNCR_RC_OK;
}

// The cell is written only on success. A cell that was null stays null after a failure, and
// destroyCond then has nothing to destroy.
int condCreate(void** cell) {
  auto* cond = static_cast<pthread_cond_t*>(memAlloc(sizeof(pthread_cond_t)));
  int error = pthread_cond_init(cond, nullptr);
  if (error != 0) {
    memFree(cond);
    switch (error) {
      case EAGAIN: return CNCR_RC_AGAIN;
      case ENOMEM: return CNCR_RC_NO_MEMORY;
      case EBUSY: return CNCR_RC_BUSY;
      case EINVAL: return CNCR_RC_INVALID;
      default: return CNCR_RC_FAILED;
    }
  }
  *cell = cond;
  return CNCR_RC_OK;
}

int condDestroy(void* native) {
  auto* cond = static_cast<pthread_cond_t*>(native);
  int rc = destroyError(pthread_cond_destroy(cond));
  if (rc == CNCR_RC_OK) memFree(cond);
  return rc;
}

// With a depth of 1, the count goes to 0 for the wait, another thread may take it to 1 and back to
// 0, and it is set to 1 again once this thread holds the mutex. A depth of 2 is refused with
// CNCR_RC_INVALID before anything is released.
int condWait(void* nativeCond, void* nativeMutex) {
  auto* m = static_cast<NativeMutex*>(nativeMutex);
  int depth = m->depth.load(std::memory_order_relaxed);
  // Stops debug builds at the faulty caller; with NDEBUG the next line reports the same case as an
  // error code.
  assert(depth <= 1 && "condition wait with a recursive mutex held more than once");
  if (depth > 1) return CNCR_RC_INVALID;
  m->depth.store(0, std::memory_order_relaxed);  // released for the wait
  // POSIX allows a wait to return without a broadcast, so callers must test their condition again
  // in a loop.
  int error = pthread_cond_wait(static_cast<pthread_cond_t*>(nativeCond), &m->mutex);
  m->depth.store(depth, std::memory_order_relaxed);
  switch (error) {
    case 0: return CNCR_RC_OK;
    case EINVAL: return CNCR_RC_INVALID;
    case EPERM: return CNCR_RC_NOT_PERMITTED;
    default: return CNCR_RC_FAILED;
  }
}

// Wakes all waiters, so each must check for itself whether the change concerns it.
int condBroadcast(void* native) {
  return pthread_cond_broadcast(static_cast<pthread_cond_t*>(native)) == EINVAL ? CNCR_RC_INVALID
                                                                                 : CNCR_RC_OK;
}

// ---- Objects -----------------------------------------------------------------------------------

void*& cellOf(void* object) { return *static_cast<void**>(object); }

// Uses get() rather than threadOpsOnFirstUse(), so that destroying an object never installs a
// record. The object could only be created with a record in place, and that record stays.
void destroyThread(void* payload) {
  const CncrOps* ops = g_threadOps.get();
  if (ops != nullptr && ops->threadRelease != nullptr && cellOf(payload) != nullptr) {
    ops->threadRelease(cellOf(payload));
  }
}

void destroyMutex(void* payload) {
  const CncrOps* ops = g_threadOps.get();
  if (ops != nullptr && ops->mutexDestroy != nullptr && cellOf(payload) != nullptr) {
    ops->mutexDestroy(cellOf(payload));
  }
}

void destroyCond(void* payload) {
  const CncrOps* ops = g_threadOps.get();
  if (ops != nullptr && ops->condDestroy != nullptr && cellOf(payload) != nullptr) {
    ops->condDestroy(cellOf(payload));
  }
}

const RcType kThreadType = {"CncrThread", wwe::detail::zeroFillInit, nullptr, destroyThread};
const RcType kMutexType = {"CncrMutex", wwe::detail::zeroFillInit, nullptr, destroyMutex};
const RcType kCondType = {"CncrCond", wwe::detail::zeroFillInit, nullptr, destroyCond};

// The installed thread operations, installing the defaults on first use.
const CncrOps* threadOpsOnFirstUse() {
  if (const CncrOps* ops = g_threadOps.get()) return ops;
  cncrSetThreadOps(nullptr);  // a concurrent first use may win; either way one is installed
  return g_threadOps.get();
}

// Creates an object whose payload cell is filled by `create`; NULL when it fails.
template <typename Handle>
Handle* newObject(const RcType* type, int (*create)(void**)) {
  // An installed record may leave operations out; a missing create function simply gives no
  // object.
  if (create == nullptr) return nullptr;
  void* object = rcAlloc(sizeof(void*), type);
  if (object == nullptr) return nullptr;
  if (create(&cellOf(object)) != CNCR_RC_OK) {
    rcRelease(object);
    return nullptr;
  }
  return static_cast<Handle*>(object);
}

}  // namespace

extern "C" {

int cncrSetStaticMutexOps(const CncrStaticMutexOps* ops) {
  if (g_staticOps.isClaimed()) return CNCR_RC_ALREADY_INSTALLED;
  if (ops != nullptr) return g_staticOps.install(*ops);
  // The guard is locked directly through pthreads because cncrMutexLock would need the very record
  // that is about to be installed.
  pthread_mutex_t* guard = &g_staticMutexes[kGuardId - 1].mutex;
  int rc = lockError(pthread_mutex_lock(guard));
  if (rc != CNCR_RC_OK) return rc;
  CncrStaticMutexOps defaults = kDefaultStaticOps;
  rc = lockError(pthread_mutex_unlock(guard));
  if (rc != CNCR_RC_OK) return rc;
  // The guard is already released here, so two threads may arrive together; the exchange inside
  // install() picks the winner.
  rc = g_staticOps.install(defaults);
  // Losing a race against a concurrent installation of the defaults is not a failure.
  return rc == CNCR_RC_ALREADY_INSTALLED && g_staticOps.get() != nullptr ? CNCR_RC_OK : rc;
}

CncrMutex* cncrStaticMutex(int id) {
  if (id < 0 || id > 4) return nullptr;
  // Asking for a static mutex is enough to install the defaults, so a custom record must be set
  // before the first use.
  if (g_staticOps.get() == nullptr) cncrSetStaticMutexOps(nullptr);
  const CncrStaticMutexOps* ops = g_staticOps.get();
  if (ops == nullptr || ops->init == nullptr) return nullptr;
  // Ensures that init sees a cell either untouched or completely filled when two threads ask for
  // the same id.
  pthread_mutex_lock(&g_cellGuard);
  int rc = ops->init(&g_staticCells[id], id);
  pthread_mutex_unlock(&g_cellGuard);
  // The handle is the address of a static cell, not an object from rcAlloc. Both begin with the
  // native pointer, so cellOf reads them alike.
  return rc == CNCR_RC_OK ? reinterpret_cast<CncrMutex*>(&g_staticCells[id]) : nullptr;
}

// Fetching the guard installs the static-mutex record as a side effect. The caller must not hold
// static mutex 4, which is locked here and, with the defaults, is not recursive.
int cncrDefaultOps(CncrOps* ops) {
  CncrMutex* guard = cncrStaticMutex(kGuardId);
  if (guard == nullptr) return CNCR_RC_FAILED;
  int rc = cncrMutexLock(guard);
  if (rc != CNCR_RC_OK) return rc;
  *ops = CncrOps{threadCreate, threadRelease, threadJoin,  mutexCreate,  mutexDestroy,
                 condCreate,   condDestroy,   condWait,    condBroadcast};
  return cncrMutexUnlock(guard);
}

// To replace both records, call cncrSetStaticMutexOps first: this function installs the default
// static record when it finds none, and a later custom one is then rejected.
int cncrSetThreadOps(const CncrOps* ops) {
  if (g_threadOps.isClaimed()) return CNCR_RC_ALREADY_INSTALLED;
  CncrOps record{};
  if (ops == nullptr) {
    int rc = cncrDefaultOps(&record);
    if (rc != CNCR_RC_OK) return rc;
  } else {
    // The record is copied, so the caller's struct may go away, but the functions it points to
    // must stay valid for the rest of the process.
    record = *ops;
  }
  int rc = g_threadOps.install(record);
  if (rc != CNCR_RC_OK) {
    // Two first uses installing the defaults at once: the other one's defaults serve.
    return ops == nullptr && g_threadOps.get() != nullptr ? CNCR_RC_OK : rc;
  }
  // Kind-0 mutexes are locked through the static-mutex record: make sure there is one.
  if (g_staticOps.get() == nullptr) cncrSetStaticMutexOps(nullptr);
  return CNCR_RC_OK;
}

int cncrInit(void) {
  return threadOpsOnFirstUse() != nullptr ? CNCR_RC_OK : CNCR_RC_NOT_SUPPORTED;
}

// Does the work of newObject itself because threadCreate also takes the start function and its
// argument. The thread may run before this returns, so everything behind `argument` must be ready
// beforehand.
CncrThread* cncrThreadNew(CncrStartFn start, void* argument) {
  const CncrOps* ops = threadOpsOnFirstUse();
  if (ops == nullptr || ops->threadCreate == nullptr || start == nullptr) return nullptr;
  void* object = rcAlloc(sizeof(void*), &kThreadType);
  if (object == nullptr) return nullptr;
  if (ops->threadCreate(&cellOf(object), start, argument) != CNCR_RC_OK) {
    rcRelease(object);
    return nullptr;
  }
  return static_cast<CncrThread*>(object);
}

int cncrThreadJoin(CncrThread* thread, void** result) {
  const CncrOps* ops = g_threadOps.get();
  if (ops == nullptr) return CNCR_RC_NOT_INSTALLED;
  if (ops->threadJoin == nullptr) return CNCR_RC_NOT_SUPPORTED;
  if (thread == nullptr) return CNCR_RC_INVALID;
  return ops->threadJoin(cellOf(thread), result);
}

// Kind 0 makes a new mutex on each call, while kinds 1 to 4 hand out the same shared static mutex
// every time.
CncrMutex* cncrMutexNew(int kind) {
  if (kind < 0 || kind > 4) return nullptr;
  if (kind > 0) return cncrStaticMutex(kind);
  const CncrOps* ops = threadOpsOnFirstUse();
  return ops == nullptr ? nullptr : newObject<CncrMutex>(&kMutexType, ops->mutexCreate);
}

// Never installs a record itself; creating the mutex has already done so. Static and kind-0
// mutexes both come through here.
int cncrMutexLock(CncrMutex* mutex) {
  const CncrStaticMutexOps* ops = g_staticOps.get();
  if (ops == nullptr) return CNCR_RC_NOT_INSTALLED;
  if (ops->lock == nullptr) return CNCR_RC_NOT_SUPPORTED;
  if (mutex == nullptr) return CNCR_RC_INVALID;
  return ops->lock(cellOf(mutex));
}

int cncrMutexUnlock(CncrMutex* mutex) {
  const CncrStaticMutexOps* ops = g_staticOps.get();
  if (ops == nullptr) return CNCR_RC_NOT_INSTALLED;
  if (ops->unlock == nullptr) return CNCR_RC_NOT_SUPPORTED;
  if (mutex == nullptr) return CNCR_RC_INVALID;
  return ops->unlock(cellOf(mutex));
}

CncrCond* cncrCondNew(void) {
  const CncrOps* ops = threadOpsOnFirstUse();
  return ops == nullptr ? nullptr : newObject<CncrCond>(&kCondType, ops->condCreate);
}

int cncrCondWait(CncrCond* cond, CncrMutex* mutex) {
  const CncrOps* ops = g_threadOps.get();
  if (ops == nullptr) return CNCR_RC_NOT_INSTALLED;
  if (ops->condWait == nullptr) return CNCR_RC_NOT_SUPPORTED;
  if (cond == nullptr || mutex == nullptr) return CNCR_RC_INVALID;
  // The mutex was locked through the static-mutex record but is released and retaken by the thread
  // record. The default condWait casts it to NativeMutex, so it works only with mutexes the
  // defaults made.
  return ops->condWait(cellOf(cond), cellOf(mutex));
}

int cncrCondBroadcast(CncrCond* cond) {
  const CncrOps* ops = g_threadOps.get();
  if (ops == nullptr) return CNCR_RC_NOT_INSTALLED;
  if (ops->condBroadcast == nullptr) return CNCR_RC_NOT_SUPPORTED;
  if (cond == nullptr) return CNCR_RC_INVALID;
  return ops->condBroadcast(cellOf(cond));
}

}  // extern "C"
