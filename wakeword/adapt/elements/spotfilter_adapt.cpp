// spotfilter-adapt: sits in the result path of a fixed-phrase spotter, decides for every spot
// whether the speaker is one of the users learnt so far, and feeds the spot's audio and phone
// alignment to continuous adaptation on a thread of its own. When adaptation changed the model,
// the adapted model is loaded into the spotting bin, the state optionally kept in a file, and
// "adapted" (and "new-user") fire.
//
// Threads. The adaptation body runs on its own thread and owns the Adapt object from start to
// join. Everything the push thread does to the Adapt object or the pipeline (settings,
// iterators, loads) first stops and joins a running adaptation (stopAdaptation); an adaptation
// stopped that way ends as "not adapted", never as an error. The mutex guards what both
// threads read while one runs: the running flag, the failing call, the pending marks, the user
// count and the last user.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::spotfilter_adapt {
namespace {

using namespace wwe::element;

constexpr const char* kTask = "ca0";
constexpr uint32_t kResultFilter = 17;
constexpr int32_t kMaxLeadIn = 67;  // frames of audio kept before and after the phrase
// Highest value "operating-point" accepts (0 to 21), and the upper bound handed to the point
// iterator, which starts at 1.
constexpr int32_t kPointCount = 21;
// 64 * 1,048,576 = 67,108,864 bytes. It bounds the stream a save fills as well as what loadState
// reads.
constexpr size_t kStateFileLimit = size_t{64} << 20;

// Catalogue ids of the settings.
enum : int32_t {
  kConfigId = 15,
  kThreaded = 39,
  kDebug = 72,
  kDecide = 73,
  kAdapted = 86,
  kNewUser = 88,
  kUser = 91,
  kUserCount = 92,
  kUserIndex = 93,
  kDeleteUser = 94,
  kRenameUser = 95,
  kEnrollment = 99,
  kCaContext = 100,
  kMaxUsers = 104,
  kDisableAdapt = 105,
  kUserIterator = 112,
  kStartOffset = 204,
  kOperatingPoint = 206,
  kAvailablePoint = 209,
  kPointIterator = 211,
  kBinName = 263,
  kThreshold = 307,
  kFileName = 425
};

// Task parameters written by the element.
constexpr int32_t kParamSampleRate = 5, kParamThreshold = 18, kParamMaxUsers = 100, kParamOperatingPoint = 104;

// --- library calls -------------------------------------------------------------------------
// The library's own calls, unless a caller installs others (tests fake continuous adaptation).

int libraryDecide(int32_t snr, int32_t nnsv0, uint32_t frames, uint32_t dimension, const int16_t* const* rows,
                  const DataFlowDecoderResult* result, const AdaptContAdaptDecide* decide, int32_t threshold,
                  int32_t* count, int32_t** scores, char*** names, int32_t* decision) {
  // The library counts in 16 bits and the element's calls in 32, so a local takes the count and is
  // widened afterwards, whatever the code.
  uint16_t entries = 0;
  const int code = Adapt_contAdaptPostSpotDecide(snr, nnsv0, frames, dimension, rows, result, decide, threshold,
                                                 &entries, scores, names, decision);
  *count = entries;
  return code;
}

// The users' names and recording IDs as the element takes them (the library's lists freed
// here).
int libraryInfo(AdaptObject* adapt, const char* task, int32_t* count, char*** names, uint32_t** recordingCounts,
                int32_t*** recordingIds) {
  uint32_t n = 0;
  AdaptCaUserInfo* users = nullptr;
  const int code = Adapt_infoContAdapt(adapt, task, nullptr, &n, &users);
  // After a failure the outputs stay untouched, so a fresh HeapNames remains empty and its
  // destructor has nothing to free.
  if (code == 0) {
    *count = static_cast<int32_t>(n);
    *names = static_cast<char**>(memAlloc(sizeof(char*) * (n + 1)));
    // Both recording outputs are optional: readUsers passes null for them, adaptSpot asks for
    // them. The extra element keeps the allocation above zero bytes when there are no users.
    if (recordingCounts != nullptr) *recordingCounts = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * (n + 1)));
    if (recordingIds != nullptr) *recordingIds = static_cast<int32_t**>(memAlloc(sizeof(int32_t*) * (n + 1)));
    for (uint32_t k = 0; k < n; ++k) {
      const AdaptCaUserInfo* user = users != nullptr ? &users[k] : nullptr;
      // A user without a name becomes an empty string, so each of the n entries is a heap string
      // the caller can free.
      const char* name = user != nullptr && user->name != nullptr ? user->name : "";
      (*names)[k] = static_cast<char*>(memAlloc(std::strlen(name) + 1));
      std::strcpy((*names)[k], name);
      // Without an ID list the count is forced to 0, so neither the copy below nor
      // HeapNames::recordings reads IDs that do not exist.
      const uint32_t recordings = user != nullptr && user->recordingIds != nullptr ? user->recordingCount : 0;
      if (recordingCounts != nullptr) (*recordingCounts)[k] = recordings;
      if (recordingIds != nullptr) {
        (*recordingIds)[k] = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * (recordings + 1)));
        if (recordings != 0) std::memcpy((*recordingIds)[k], user->recordingIds, sizeof(int32_t) * recordings);
      }
    }
  }
  // Reached on failure too. On success the caller holds deep copies by now, so nothing handed out
  // points into this list.
  Adapt_infoContAdaptFree(nullptr, n, users);
  return code;
}

// The entries are positional and have to follow the field order of SpotfilterAdaptCalls. The
// lambda exists to narrow the double to the float Adapt_modelAdapt is given.
const SpotfilterAdaptCalls kLibrary = {
    Adapt_contAdaptPostSpotAccumulate,
    libraryDecide,
    libraryInfo,
    Adapt_saveCADataIntoObject,
    Adapt_loadCAData,
    [](AdaptObject* a, const char* task, const char* user, int32_t mode, double value) {
      return Adapt_modelAdapt(a, task, user, mode, static_cast<float>(value));
    },
    dfLoadAdaptedModel};
// Null selects kLibrary. The pointer is shared by all elements of the process and the record is
// not copied, so an installed record has to outlive its use.
std::atomic<const SpotfilterAdaptCalls*> g_calls{nullptr};
// The acquire load pairs with the exchange in spotfilterAdaptSetCalls: a thread that sees a new
// pointer also sees the record's contents.
const SpotfilterAdaptCalls& calls() {
  const SpotfilterAdaptCalls* installed = g_calls.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : kLibrary;
}
// An entry left out of an installed record.
constexpr const char* kNotAvailable = "continuous adaptation is not available";

// --- private data --------------------------------------------------------------------------

// Engine heap arrays handed out by the calls: the users' names and, when asked for, their
// recording IDs.
struct HeapNames {
  // The destructor walks this many entries in the names and in the recording lists, so it has to
  // match the arrays the call handed out.
  int32_t count = 0;
  char** names = nullptr;
  uint32_t* recordingCounts = nullptr;
  int32_t** recordingIds = nullptr;
  // Frees the entries before the arrays that hold them. The null checks cover a call that failed
  // before filling anything and one that was not asked for recordings.
  ~HeapNames() {
    for (int32_t k = 0; names != nullptr && k < count; ++k) memFree(names[k]);
    for (int32_t k = 0; recordingIds != nullptr && k < count; ++k) memFree(recordingIds[k]);
    memFree(names);
    memFree(recordingCounts);
    memFree(recordingIds);
  }
  // Bounds-checked, so the cluster -1 that adaptSpot starts with gives null and not a read before
  // the array.
  const char* at(int32_t k) const {
    return names != nullptr && k >= 0 && k < count && names[k] != nullptr ? names[k] : nullptr;
  }
  // "<id> " for each recording of user k ("" when unknown).
  std::string recordings(int32_t k) const {
    std::string text;
    if (recordingCounts == nullptr || recordingIds == nullptr || k < 0 || k >= count || recordingIds[k] == nullptr) {
      return text;
    }
    // IDs 4 and 9 give "4 9 ". The trailing space is expected by the trace format in adaptSpot,
    // which closes the brace right after it.
    for (uint32_t r = 0; r < recordingCounts[k]; ++r) text += std::to_string(recordingIds[k][r]) + " ";
    return text;
  }
};

// Private data of one element. The groups below follow who may touch a field while an adaptation
// runs, so moving a field from one group to another changes the locking it needs.
struct SpotfilterAdapt {
  static constexpr const char* kTypeName = "spotfilter-adapt";
  std::string binName, fileName;
  bool hasBinName = false, hasFileName = false;
  // Holds the reference that keeps the record behind `decide` alive; the two have to be replaced
  // together. While it is null, spots are not checked for their speaker.
  CntrObject* decideObject = nullptr;
  const AdaptContAdaptDecide* decide = nullptr;
  CntrObject* enrollmentObject = nullptr;
  CntrObject* configObject = nullptr;
  void* taskData = nullptr;
  AdaptObject* adapt = nullptr;
  // In milliseconds: startAdaptation turns it into samples, decideSpeaker into whole frames.
  double startOffset = 0.0;
  float sampleRate = 0.0f;
  // Set from startAdaptation until finish or stopAdaptation has joined it. A non-null thread may
  // already be done; `running` tells the two cases apart.
  CncrThread* thread = nullptr;
  CncrMutex* mutex = nullptr;
  // The spot being adapted: set before the body starts, freed by it.
  std::vector<int16_t> samples;
  // Element 0 is overwritten with the sample rate for each adapted spot; the other two keep these
  // values.
  float waveAttributes[3] = {0.0f, 0.0f, 1.0f};
  ResultSeglist* alignment = nullptr;
  // Fixed point with 1024 as one, rounded to nearest by handleSpot: an SNR of 12.5 is stored as
  // 12800.
  int32_t nnsv0 = 0, snr = 0;
  // Guarded by the mutex.
  std::string failingCall;
  // Goes with failingCall. finish looks at the call's name, not at this code, to see whether there
  // is a failure to report.
  int failingCode = 0;
  std::string lastUser;
  // Doubles as the stop request: clearing it makes the next progress callback answer 0. The body
  // clears it itself when it is done.
  bool running = false;
  // The model in the Adapt object differs from the one in the bin, after an adaptation, a deletion
  // or a rename. It is cleared after a successful load, so a load that failed is tried again by
  // the next finish.
  bool adaptedPending = false;
  bool newUserPending = false;
  // Count at the last look. adaptSpot compares against it to tell a new user from a known one.
  int32_t userCount = 0;
  // Push thread only.
  std::string user;
  bool hasUser = false;
  bool loaded = false;
  // The bin has the new model but the events have not fired. It stays set when saving the state
  // fails, so the next finish goes on to the events.
  bool pipelineUpdated = false;
  bool writingState = false;  // the element's own "enrollment" and "ca-context" during a save
  bool loadedUsers = false, loadedData = false;  // what the state file held
  int32_t threaded = 0, disableAdapt = 0, maxUsers = 0, operatingPoint = 0;
  // These flags tell a value that was set from the zero default, so that spotInit leaves unset
  // parameters of the task alone.
  bool hasMaxUsers = false, hasOperatingPoint = false;
  double threshold = 0.0;
  bool hasThreshold = false;
  uint32_t spotCounter = 0;
  int32_t pointCursor = 0;
  // Atomic because trace reads it on the adaptation thread while the setting may be written,
  // without a stop, on the push thread.
  std::atomic<int> debug{0};
  // A running user iteration.
  bool iteratingUsers = false;
  int32_t userIndex = 0;
  // Live user iterators, not owned. The destructor clears their state, so one that outlives the
  // element answers with an invalid handle and does not reach freed memory.
  std::vector<DataFlowPointIterator*> iterators;

  SpotfilterAdapt() { mutex = static_cast<CncrMutex*>(rcRetain(cncrMutexNew(0))); }
  ~SpotfilterAdapt();
};

SpotfilterAdapt* dataOf(DataFlow* e) { return privateOf<SpotfilterAdapt>(e); }

// Holds the mutex for the enclosing scope. A join must not happen inside such a scope: the body
// needs the same mutex to finish, and both threads would wait for ever.
struct Lock {
  explicit Lock(CncrMutex* m) : mutex(m) { cncrMutexLock(mutex); }
  ~Lock() { cncrMutexUnlock(mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  CncrMutex* mutex;
};

// The comparison is strict: trace(p, 1, ...) prints from debug 2 on, and the progress lines, at 0,
// from debug 1 on.
template <typename... Args>
void trace(const SpotfilterAdapt* p, int above, const char* format, Args... args) {
  if (p->debug.load(std::memory_order_relaxed) > above) std::fprintf(stderr, format, args...);
}
// Chosen over the template for text without arguments, so the text is written as it stands and not
// parsed as a format.
void trace(const SpotfilterAdapt* p, int above, const char* text) {
  if (p->debug.load(std::memory_order_relaxed) > above) std::fputs(text, stderr);
}

int libraryFailure(DataFlow* e, SpotfilterAdapt* p, const char* api, int code) {
  return dfAdaptError(e, api, code, p->adapt);
}

// Called by the body as soon as the accumulation is over, and by the push thread when no body
// could be started or the element goes away. It asks for the sample capacity back as well, since
// nothing needs it between spots.
void freeSpot(SpotfilterAdapt* p) {
  p->samples.clear();
  p->samples.shrink_to_fit();
  resultSeglistFree(p->alignment);
  p->alignment = nullptr;
}

// Stops a running adaptation and joins its thread. The progress callback then answers 0 and
// the model adaptation ends with 36: the spot is simply not adapted. A failure the thread
// stored for another reason stays for finishing to report.
void stopAdaptation(SpotfilterAdapt* p) {
  // Also the way out when adaptation is not threaded: the body then ran to its end inside
  // startAdaptation and left no thread behind.
  if (p->thread == nullptr) return;
  {
    Lock lock(p->mutex);
    p->running = false;
  }
  // The wait lasts until the body next looks at the flag, in the check before the model adaptation
  // or in a progress callback. A setting that stops adaptation can block that long.
  cncrThreadJoin(p->thread, nullptr);
  rcRelease(p->thread);
  p->thread = nullptr;
  trace(p, 1, "adaptation thread stopped.\n");
  Lock lock(p->mutex);
  // adaptSpot already drops this code when the model adaptation itself returns it, so this covers
  // an accumulate or info call that ended the same way.
  if (p->failingCode == ADAPT_ERROR_ABORTED) {
    p->failingCall.clear();
    p->failingCode = 0;
  }
}

// The thread has to go first, because its body uses the Adapt object, the spot and the mutex. The
// mutex goes last, as stopAdaptation locks it.
SpotfilterAdapt::~SpotfilterAdapt() {
  stopAdaptation(this);
  for (DataFlowPointIterator* it : iterators) it->state = nullptr;
  freeSpot(this);
  if (adapt != nullptr) Adapt_destroy(adapt);
  rcRelease(decideObject);
  rcRelease(enrollmentObject);
  rcRelease(configObject);
  rcRelease(mutex);
}

// --- the Adapt object ----------------------------------------------------------------------

int progressCallback(void* context, const void* record) {
  // Runs inside the model adaptation, on whichever thread executes adaptSpot. The body does not
  // hold the mutex during that call, so it can be taken here.
  auto* p = static_cast<SpotfilterAdapt*>(context);
  trace(p, 0, "Adapting: %3u%% done.\n", static_cast<unsigned>(static_cast<const AdaptProgress*>(record)->percent));
  Lock lock(p->mutex);
  return p->running ? 1 : 0;
}

// With no Adapt object this succeeds without doing anything. Callers therefore store the value in
// the private data first, from where spotInit writes it later.
int writeTaskParameter(DataFlow* e, SpotfilterAdapt* p, int32_t id, float value) {
  if (p->adapt == nullptr) return 0;
  if (int code = Adapt_taskSet(p->adapt, kTask, id, value); code != 0) return libraryFailure(e, p, "Adapt_taskSet", code);
  return 0;
}

// After this returns 0 no adaptation is running and the caller may use the Adapt object. Callers
// lean on that, so the stop has to stay ahead of the early return for an existing object.
int buildAdapt(DataFlow* e, SpotfilterAdapt* p) {
  stopAdaptation(p);
  if (p->adapt != nullptr) {
    // "debug" may have changed since the object was created, and the setting itself does not touch
    // the Adapt object.
    p->adapt->verbosity = static_cast<int16_t>(p->debug.load());
    return 0;
  }
  if (p->taskData == nullptr) {
    dfSetDetail(e, "Configuration for \"%s\" not found.", "config");
    return DF_RC_CONFIG_MISSING;
  }
  // No object exists when creation fails, hence the null in place of the one libraryFailure would
  // pass.
  if (int code = Adapt_create(&p->adapt); code != 0) return dfAdaptError(e, "Adapt_create", code, nullptr);
  p->adapt->verbosity = static_cast<int16_t>(p->debug.load());
  AdaptTaskData pair{ADAPT_TASK_TRIG, p->taskData};
  int code = Adapt_taskCreate(p->adapt, ADAPT_TASK_TRIG, kTask, &pair);
  if (code != 0) return libraryFailure(e, p, "Adapt_taskCreate", code);
  // The rate comes from the task and not from a setting. startAdaptation needs it to turn phone
  // frames into sample positions, and skips spots while it is not above 0.
  if ((code = Adapt_taskGet(p->adapt, kTask, kParamSampleRate, &p->sampleRate)) != 0) {
    return libraryFailure(e, p, "Adapt_taskGet", code);
  }
  if ((code = Adapt_callbackSet(p->adapt, ADAPT_CALLBACK_PROGRESS, p, progressCallback)) != 0) {
    return libraryFailure(e, p, "Adapt_callbackSet", code);
  }
  return 0;
}

// Drops the pending marks, the user count and any stored failure along with the object, since they
// describe a model that is gone.
int destroyAdapt(DataFlow* e, SpotfilterAdapt* p) {
  stopAdaptation(p);
  if (p->adapt == nullptr) return 0;
  if (int code = Adapt_destroy(p->adapt); code != 0) return libraryFailure(e, p, "Adapt_destroy", code);
  p->adapt = nullptr;
  Lock lock(p->mutex);
  p->adaptedPending = p->newUserPending = false;
  p->userCount = 0;
  p->failingCall.clear();
  p->failingCode = 0;
  return 0;
}

// The continuous-adaptation users of the task.
int readUsers(DataFlow* e, SpotfilterAdapt* p, HeapNames* users) {
  const auto info = calls().info;
  // Used when the installed record has no info entry: the text goes to the Adapt object and the
  // call fails with this code, just as if the library had refused the task.
  int code = ADAPT_ERROR_TASK_TYPE;
  if (info == nullptr) adaptError(p->adapt, kNotAvailable);
  else code = info(p->adapt, kTask, &users->count, &users->names, nullptr, nullptr);
  if (code != 0) return libraryFailure(e, p, "Adapt_infoContAdapt", code);
  return 0;
}

int refreshUserCount(DataFlow* e, SpotfilterAdapt* p) {
  HeapNames users;
  // The users are read before the mutex is taken, so the lock covers no more than the store.
  if (int rc = readUsers(e, p, &users); rc != 0) return rc;
  Lock lock(p->mutex);
  p->userCount = users.count;
  return 0;
}

// --- the pipeline ----------------------------------------------------------------------------

int findBin(DataFlow* e, SpotfilterAdapt* p, DataFlow** bin) {
  // Absent and empty differ: with no "bin-name" the lookup fails here, while an empty one passes
  // null on to dfFind.
  if (!p->hasBinName) {
    dfSetDetail(e, "Configuration for \"%s\" not found.", "bin-name");
    return DF_RC_CONFIG_MISSING;
  }
  return dfFind(e, p->binName.empty() ? nullptr : p->binName.c_str(), bin);
}

// Loads the adapted model into the bin named by "bin-name": scope 0 everything, 1 after an
// adaptation, 2 after an operating-point change.
int updatePipeline(DataFlow* e, SpotfilterAdapt* p, int scope) {
  trace(p, 1, "\n*** UPDATE PIPELINE: scope=%i ***\n", scope);
  // Stops a running adaptation as a side effect, so the model is not read while the other thread
  // changes it.
  if (int rc = buildAdapt(e, p); rc != 0) return rc;
  DataFlow* bin = nullptr;
  if (int rc = findBin(e, p, &bin); rc != 0) return rc;
  // The decision record belongs to the model being replaced. It is dropped ahead of the load, and
  // until the "decide" setting brings another, handleSpot skips the speaker decision.
  keep(&p->decideObject, static_cast<CntrObject*>(nullptr));
  p->decide = nullptr;
  int32_t delay = 0;
  // The delay is read before the load and written back after it, so the load cannot leave the bin
  // with another one. A bin without that setting is no error, so the failed read is cleared on
  // both elements.
  const bool hasDelay = dfGetInt(bin, "delay", &delay) == 0;
  if (!hasDelay) {
    dfClearRC(bin);
    dfClearRC(e);
  }
  const char* const tasks[] = {kTask};
  if (int rc = calls().loadModel(e, bin, p->adapt, 1, tasks, scope); rc != 0) return rc;
  if (hasDelay) {
    if (int rc = dfSetInt(bin, "delay", delay); rc != 0) return rc;
  }
  return 0;
}

// --- the state file --------------------------------------------------------------------------
// Biometric data: written only by this process's user (0600), through "<file>.tmp" in the same
// directory, synced and renamed, so that a power cut leaves either the old or the new file.

bool writeAll(int fd, const char* bytes, size_t size) {
  // A write may take fewer bytes than offered: if 4096 of 10000 go out, the next turn offers the
  // remaining 5904.
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop would spin without progress.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// "state.bin" gives ".", "/state.bin" gives "/", and "/data/state.bin" gives "/data".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int writeStateFile(DataFlow* e, const std::string& path, ByteStream* stream) {
  std::vector<char> bytes;
  char chunk[4096];
  // With an element size of 1 the return value is a byte count, and 0 ends the loop. The whole
  // state is in memory before any file is touched.
  for (size_t n; (n = wweStreamRead(stream, chunk, 1, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  // A file left by a save that was cut short (or anything else by that name) is replaced by a
  // new one of our own.
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if the name exists again after the unlink, O_NOFOLLOW refuses a
  // symbolic link there, and O_CLOEXEC keeps the descriptor out of programs this process executes.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    dfSetDetail(e, "Could not open \"%s\" for writing: %s", temporary.c_str(), std::strerror(errno));
    return DF_RC_STREAM_FAILED;
  }
  // The mode does not depend on the process's umask.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // Saved here because the close on the next line can change errno.
  const int error = errno;
  // The close stands on the left of the && so that the descriptor is closed even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  // The rename comes after the fsync. The other way round, a power cut could leave the new name on
  // contents that had not reached the disk.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // With `ok` still true it was the rename that failed, and errno is its own; otherwise the
    // saved value is used.
    dfSetDetail(e, "Could not write \"%s\": %s", path.c_str(), std::strerror(ok ? errno : error));
    ::unlink(temporary.c_str());
    return DF_RC_STREAM_FAILED;
  }
  // The rename itself reaches the disk with the directory.
  const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already succeeded, so a directory that cannot be opened or synced
  // does not fail the save.
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return 0;
}

// Sets the users and the adaptation data on the element and saves the bin's runtime objects.
int saveState(DataFlow* e, SpotfilterAdapt* p) {
  DataFlow* bin = nullptr;
  if (int rc = findBin(e, p, &bin); rc != 0) return rc;
  // The two settings below hand the element data from its own Adapt object. This flag keeps
  // setEnrollment and setCaContext from loading it back in.
  p->writingState = true;
  int rc = 0;
  dfSaveAdaptUser(e, p->adapt, kTask, nullptr, &rc);
  AdaptContAdapt* data = nullptr;
  if (rc == 0) {
    const auto save = calls().saveData;
    int code = ADAPT_ERROR_TASK_TYPE;
    if (save == nullptr) adaptError(p->adapt, kNotAvailable);
    else code = save(p->adapt, kTask, &data);
    if (code != 0) rc = libraryFailure(e, p, "Adapt_SaveCADataIntoObject", code);
  }
  if (rc == 0) {
    const Cntr_Def* def = nullptr;
    CntrObject* object = nullptr;
    if (Cntr_DefFind(nullptr, "adapt/adaptContAdapt2", &def) == 0) object = Cntr_ObjCreate(nullptr, def, data);
    if (object == nullptr) {
      // Without an object around it, nothing else owns the data, so it is released here, through
      // its definition when one was found.
      if (def != nullptr) Cntr_Free(nullptr, def, data);
      memFree(data);
      dfSetDetail(e, "Could not create the continuous adaptation object.");
      rc = DF_RC_FAILED;
    } else {
      rc = dfSetObject(e, "ca-context", object);
    }
  }
  // Lowered on the error path too, ahead of the return. Left up, later "enrollment" and
  // "ca-context" values would not be loaded into the Adapt object.
  p->writingState = false;
  if (rc != 0) return rc;
  // The same limit as in loadState, so a state that could be saved is not too large to be read
  // back.
  ByteStream* stream = wweStreamFromBuffer(4096, kStateFileLimit);
  if (stream == nullptr) return DF_RC_NO_MEMORY;
  rcRetain(stream);
  rc = dfSave(bin, DF_SAVE_RUNTIME, stream);
  // dfSave reports on the bin, while the caller's error is on the element, so the text is carried
  // over.
  if (rc != 0) dfSetDetail(e, "%s", dfErrorDetail(bin));
  else rc = writeStateFile(e, p->fileName, stream);
  rcRelease(stream);
  return rc;
}

// Loads the state file into the bin at run start. A file that does not open, does not load or
// holds users or data the task refuses leaves the element with no users; none of that is an
// error of the run.
int loadState(DataFlow* e, SpotfilterAdapt* p) {
  const int fd = ::open(p->fileName.c_str(), O_RDONLY | O_CLOEXEC);
  // No file yet, as on a first run. `loaded` stays false, so the next run start looks again.
  if (fd < 0) return 0;
  std::vector<char> bytes;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    // A read error or a file above the limit empties the buffer. The file then takes the path of
    // one that does not load.
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > kStateFileLimit) {
      bytes.clear();
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  // Set before the contents are judged, so a bad file is tried once and not at each run start. A
  // reset or a new "file-name" lowers it again.
  p->loaded = true;
  DataFlow* bin = nullptr;
  if (int rc = findBin(e, p, &bin); rc != 0) return rc;
  int rc = DF_RC_STREAM_FAILED;
  // setEnrollment and setCaContext raise these when they accept their part, which shows afterwards
  // whether the file brought both.
  p->loadedUsers = p->loadedData = false;
  if (!bytes.empty()) {
    ByteStream* stream = wweStreamFromMemory(bytes.data(), bytes.size(), 0);
    if (stream != nullptr) {
      rcRetain(stream);
      rc = dfLoad(bin, stream);
      rcRelease(stream);
    }
  }
  // The file is written whole: users without their adaptation data (or the reverse) are a cut.
  if (rc == 0 && !(p->loadedUsers && p->loadedData)) {
    // Put on the bin and not on the element, because the trace below takes its text from there.
    dfSetDetail(bin, "The state file is incomplete.");
    rc = DF_RC_INCONSISTENT;
  }
  if (rc == 0) {
    trace(p, 1, "state loaded from \"%s\".\n", p->fileName.c_str());
    // Without this the count would stay 0, and the first adaptation of an already known user would
    // be announced as a new one.
    return refreshUserCount(e, p);
  }
  trace(p, 1, "state file \"%s\" not loaded: %s\n", p->fileName.c_str(), dfErrorDetail(bin));
  dfClearRC(bin);
  dfClearRC(e);
  // A refused file may have put some of its users into the Adapt object before it failed, so the
  // object is thrown away and built afresh.
  if (int destroyed = destroyAdapt(e, p); destroyed != 0) return destroyed;
  return buildAdapt(e, p);
}

// --- finishing -----------------------------------------------------------------------------

int fire(DataFlow* e, const char* handler) { return dfCallHandler(e, handler); }

// Sets the bin's "user" to `name`, or the element's own when the bin has none.
int setBinUser(DataFlow* e, SpotfilterAdapt* p, const char* name) {
  DataFlow* bin = nullptr;
  if (int rc = findBin(e, p, &bin); rc != 0) return rc;
  int rc = dfSetString(bin, "user", name);
  // The fallback is for a bin that lacks the setting. A bin that has "user" but rejects the name
  // reports its own error.
  if (rc == DF_RC_SETTING_NOT_FOUND) {
    dfClearRC(bin);
    dfClearRC(e);
    rc = dfSetString(e, "user", name);
  }
  return rc;
}

// Joins a finished adaptation, reports what it stored, loads the adapted model, keeps the state
// and fires the events.
int finish(DataFlow* e, SpotfilterAdapt* p) {
  bool joinable = false;
  {
    Lock lock(p->mutex);
    // A thread with the flag down has finished its work, so the join that follows is short. This
    // matters because onFrames comes through here as well.
    joinable = p->thread != nullptr && !p->running;
  }
  if (joinable) {
    cncrThreadJoin(p->thread, nullptr);
    trace(p, 1, "thread %p joined.\n", static_cast<void*>(p->thread));
    rcRelease(p->thread);
    p->thread = nullptr;
  }
  if (p->thread != nullptr) return 0;  // still running: the Adapt object is not ours yet
  std::string failing;
  int code = 0;
  bool pending = false;
  {
    Lock lock(p->mutex);
    // Taken and cleared under one lock, so a failure is reported once.
    std::swap(failing, p->failingCall);
    code = p->failingCode;
    p->failingCode = 0;
    pending = p->adaptedPending;
  }
  // A failure goes first. If `adaptedPending` is set as well it stays set, and the next finish
  // loads the model.
  if (!failing.empty()) return libraryFailure(e, p, failing.c_str(), code);
  if (pending) {
    if (int rc = updatePipeline(e, p, 1); rc != 0) return rc;
    {
      Lock lock(p->mutex);
      p->adaptedPending = false;
    }
    p->pipelineUpdated = true;
    if (p->hasFileName && !p->fileName.empty()) {
      if (int rc = saveState(e, p); rc != 0) return rc;
    }
  }
  // Reached on most frames: with no model loaded since the last events there is nothing to
  // announce.
  if (!p->pipelineUpdated) return 0;
  std::string lastUser;
  bool isNew = false;
  int32_t count = 0;
  {
    Lock lock(p->mutex);
    // Copied so that the mutex is free during setBinUser and the handlers, which may use settings
    // that lock it.
    lastUser = p->lastUser;
    isNew = p->newUserPending;
    p->newUserPending = false;
    count = p->userCount;
  }
  // Lowered before the handlers run. A handler that deletes or renames a user enters finish again
  // and must not find this update still waiting.
  p->pipelineUpdated = false;
  if (!lastUser.empty()) {
    if (int rc = setBinUser(e, p, lastUser.c_str()); rc != 0) return rc;
  }
  trace(p, 1, "Pipeline updated. %i user(s). User %s%s\n", count, lastUser.c_str(), isNew ? " [NEW]" : "");
  if (int rc = fire(e, "adapted"); rc != 0) return rc;
  return isNew ? fire(e, "new-user") : 0;
}

// --- adaptation ----------------------------------------------------------------------------

void fail(SpotfilterAdapt* p, const char* api, int code) {
  Lock lock(p->mutex);
  p->failingCall = api;
  p->failingCode = code;
}

// The adaptation of one spot: on the thread, or at once when not threaded.
void adaptSpot(SpotfilterAdapt* p) {
  // One record serves the whole body, so installing another in the middle does not mix calls of
  // the two.
  const SpotfilterAdaptCalls& c = calls();
  int32_t status = -1, cluster = -1, changed = 0;
  // Borrows the sample memory without copying, so the samples have to stay until accumulate has
  // returned.
  const CntrWave wave{static_cast<uint32_t>(p->samples.size()), p->samples.data(), 3, p->waveAttributes};
  int code = ADAPT_ERROR_TASK_TYPE;
  if (c.accumulate == nullptr) adaptError(p->adapt, kNotAvailable);
  else code = c.accumulate(p->adapt, kTask, nullptr, -1, p->snr, p->nnsv0, p->alignment, &wave, &status, &cluster, &changed);
  trace(p, 1, "updateModel->accumulateAndAdapt: status=%i, clusterID=%i, update=%i\n", status, cluster, changed);
  // Cannot move above the accumulate call, which reads both the samples and the alignment. Freeing
  // here gives the memory back before the longer model adaptation starts.
  freeSpot(p);
  if (code != 0) {
    fail(p, "Adapt_contAdaptPostSpotAccumulate", code);
  } else if (changed != 0) {
    HeapNames users;
    code = ADAPT_ERROR_TASK_TYPE;
    if (c.info == nullptr) adaptError(p->adapt, kNotAvailable);
    else code = c.info(p->adapt, kTask, &users.count, &users.names, &users.recordingCounts, &users.recordingIds);
    bool go = true;
    if (code != 0) {
      fail(p, "Adapt_infoContAdapt", code);
      go = false;
    } else {
      Lock lock(p->mutex);
      // A cluster without a name, or -1, leaves the last user as it was.
      if (const char* name = users.at(cluster)) p->lastUser = name;
      // With 2 users known, a report of 3 marks a new one, while a report of 2 does not. The count
      // is stored even if the adaptation below is stopped or fails.
      if (users.count > p->userCount) p->newUserPending = true;
      p->userCount = users.count;
      // A stop requested during the accumulation is noticed here, before the model adaptation
      // begins.
      go = p->running;
    }
    if (go) {
      trace(p, 1, "\n\n*** ADAPTING ***\n");
      code = c.adapt(p->adapt, kTask, nullptr, -1, 1.0);
      // A requested stop: nothing is marked as adapted and nothing is stored as a failure.
      if (code == ADAPT_ERROR_ABORTED) {
        trace(p, 1, "adaptation stopped.\n");
      } else if (code != 0) {
        fail(p, "Adapt_modelAdapt", code);
      } else {
        {
          Lock lock(p->mutex);
          // Set for finish, which loads the model on the push thread. The body itself does not
          // touch the pipeline.
          p->adaptedPending = true;
        }
        trace(p, 1, "clustering results:\n");
        for (int32_t k = 0; k < users.count; ++k) {
          trace(p, 1, "  user %s: recordingIDs = { %s}\n", users.at(k) != nullptr ? users.at(k) : "",
                users.recordings(k).c_str());
        }
      }
    }
  }
  Lock lock(p->mutex);
  // Every path through the body ends here, failures included. A path that skipped it would leave
  // finish believing the adaptation still runs, and no later spot would be adapted.
  p->running = false;
}

// The result is unused, as both joins pass null for it; outcomes travel through the guarded
// fields.
void* adaptationThread(void* argument) {
  adaptSpot(static_cast<SpotfilterAdapt*>(argument));
  return nullptr;
}

// The phone level as the library takes it, for the decision and for adaptation alike:
// - The decoder's segments end one frame past their last frame; the library's PCA vectors (and
//   the vectors of its background speakers) count a segment's frames up to and including its
//   end. Each end becomes the segment's last frame (a segment keeps at least its first).
// - The search enters the phrase's first phone as early as the quiet before the phrase lets it,
//   often several frames before the speech: that phone's average would mix the noise in. Only
//   its second half is sure to be the phone, and only that half is kept.
void libraryPhones(ResultSeglist* level) {
  for (uint32_t k = 0; k < level->count; ++k) {
    // An end at or before its begin becomes the begin, so a 16-bit end of 0 cannot wrap round to
    // 65535.
    if (level->ends[k] > level->begins[k]) --level->ends[k];
    else level->ends[k] = level->begins[k];
  }
  if (level->count > 0) {
    // A first phone from 10 to 18 has just become 10 to 17, eight frames; the begin moves to 10 +
    // 8 / 2 = 14 and frames 14 to 17 stay. A phone of a single frame keeps it, since 1 / 2 is 0.
    level->begins[0] = static_cast<uint16_t>(level->begins[0] + (level->ends[0] - level->begins[0] + 1) / 2);
  }
}

// Null unless there is at least one phone with both time arrays, so callers may use begins[0] and
// ends[count - 1] without further checks.
const ResultSeglist* phonesOf(const DataFlowDecoderResult* r) {
  return r->phone != nullptr && r->phone->count > 0 && r->phone->begins != nullptr && r->phone->ends != nullptr
             ? r->phone
             : nullptr;
}

int readIndex(DataFlow* e, const char* buffer, const char* key, double* value) {
  char name[64];
  keyJoin(buffer, key, name, sizeof name);
  return dfGetDouble(e, name, value);
}
int writeIndex(DataFlow* e, const char* buffer, const char* key, double value) {
  char name[64];
  keyJoin(buffer, key, name, sizeof name);
  return dfSetDouble(e, name, value);
}

// Copies elements [from, to) of a history buffer into `out` (whole elements of `size` bytes).
int readBuffer(DataFlow* e, const char* buffer, double from, double to, size_t size, std::vector<char>* out) {
  // The two indices select the range, so they have to be written before the stream is fetched.
  if (int rc = writeIndex(e, buffer, "from-index", from); rc != 0) return rc;
  if (int rc = writeIndex(e, buffer, "to-index", to); rc != 0) return rc;
  char name[64];
  keyJoin(buffer, "buffer-stream", name, sizeof name);
  void* handle = nullptr;
  if (int rc = dfGetRcPtr(e, name, &handle); rc != 0) return rc;
  auto* stream = static_cast<ByteStream*>(handle);
  // The range is half open: from 100 to 103 gives 3 elements.
  const size_t count = static_cast<size_t>(to - from);
  out->assign(count * size, 0);
  // A short read is an error and not a shorter result, because callers size their frames or
  // samples from the range they asked for.
  if (stream == nullptr || wweStreamRead(stream, out->data(), size, count) != count) {
    dfSetDetail(e, "Could not read %zu elements from \"%s\".", count, buffer);
    return DF_RC_STREAM_FAILED;
  }
  return 0;
}

// The selection [from, to) still in a buffer: false when part of it has left the buffer.
bool inBuffer(DataFlow* e, const char* buffer, double from, double to) {
  double first = 0, last = 0;
  // An index that cannot be read counts as "not in the buffer". The error is cleared because the
  // caller then goes on without a decision.
  if (readIndex(e, buffer, "first-index", &first) != 0 || readIndex(e, buffer, "last-index", &last) != 0) {
    dfClearRC(e);
    return false;
  }
  return from >= first && to <= last && to > from;
}

// Starts the adaptation of a spot. A spot whose audio has left ".arb" is not adapted.
int startAdaptation(DataFlow* e, SpotfilterAdapt* p, const DataFlowDecoderResult* r) {
  const ResultSeglist* phones = phonesOf(r);
  // Without phones, a frame period or a sample rate, the spot cannot be placed in the audio. The
  // negated comparisons turn NaN away as well.
  if (phones == nullptr || !(r->framePeriodMs > 0) || !(p->sampleRate > 0)) return 0;
  const double rate = p->sampleRate, c = r->framePeriodMs;
  // The start offset in whole samples: 100 ms at 16000 Hz gives 1600.
  const double b = std::floor(rate * p->startOffset / 1000.0);
  // Phone times count from the result's own frame offset; adding it puts them on the time line of
  // the buffer indices.
  const double d = static_cast<double>(phones->begins[0]) + r->frameOffset;
  const double lastEnd = static_cast<double>(phones->ends[phones->count - 1]) + r->frameOffset;
  double first = 0, last = 0;
  if (readIndex(e, ".arb", "first-index", &first) != 0 || readIndex(e, ".arb", "last-index", &last) != 0) {
    return dfRC(e);
  }
  // Lead-in in frames: what the buffer holds before the phrase, at most 67. At 16000 Hz, 10 ms
  // frames, no start offset and a buffer from sample 0, a phrase at frame 50 gets 50 and one at
  // frame 200 gets 67. It is negative when the phrase began before the buffer.
  const double h = std::min<double>(std::floor((rate * (d * c) / 1000.0 - b - first) * 1000.0 / c / rate), kMaxLeadIn);
  // In that example, a phrase at frame 200 starts its audio at 160 * (200 - 67) = sample 21280.
  const double from = rate * c * (d - h) / 1000.0 - b;
  // The tail is cut at the buffer's end: audio that has not arrived is not waited for.
  const double to = std::floor(std::min(last, (lastEnd + kMaxLeadIn) * c * rate / 1000.0 - b));
  // The phrase began before the buffer's first sample, or its span is too long for the
  // alignment's 16-bit frames: nothing to adapt on.
  const double span = static_cast<double>(phones->ends[phones->count - 1]) - phones->begins[0];
  // After the shift below, the last end lands on span + h, which has to fit 16 bits: with 67
  // lead-in frames the phrase may span up to 65468. Rounding the start up and the end down keeps
  // the selection on whole samples.
  if (h < 0 || to <= std::ceil(from) || span + h > 65535.0 || std::ceil(from) < first) {
    trace(p, 1, "spot audio not in the buffer: not adapted.\n");
    return 0;
  }
  std::vector<char> bytes;
  if (int rc = readBuffer(e, ".arb", std::ceil(from), to, sizeof(int16_t), &bytes); rc != 0) return rc;
  p->samples.resize(bytes.size() / sizeof(int16_t));
  std::memcpy(p->samples.data(), bytes.data(), p->samples.size() * sizeof(int16_t));
  p->waveAttributes[0] = p->sampleRate;
  // The result itself goes on to the consumer, so the shifted times live in a copy that freeSpot
  // releases.
  p->alignment = resultSeglistClone(phones);
  // Moves the times from the decoder's frames to frames of the copied audio. A phrase from 200 to
  // 260 with 67 lead-in frames has a shift of 133 and becomes 67 to 127.
  const int32_t shift = static_cast<int32_t>(phones->begins[0]) - static_cast<int32_t>(h);
  for (uint32_t k = 0; k < p->alignment->count; ++k) {
    p->alignment->begins[k] = static_cast<uint16_t>(std::max<int32_t>(0, p->alignment->begins[k] - shift));
    p->alignment->ends[k] = static_cast<uint16_t>(std::max<int32_t>(0, p->alignment->ends[k] - shift));
  }
  libraryPhones(p->alignment);
  {
    Lock lock(p->mutex);
    // Needed without a thread too: the check before the model adaptation and the progress callback
    // would otherwise stop it at once. With a thread it has to be up before the body starts.
    p->running = true;
  }
  if (p->threaded == 0) {
    trace(p, 1, "\nNOT_THREADED\n");
    // The body runs to its end right here. Its failures are stored, not returned, and handleSpot's
    // call of finish reports them.
    adaptSpot(p);
    return 0;
  }
  trace(p, 1, "\nTHREADED\n");
  p->thread = cncrThreadNew(adaptationThread, p);
  if (p->thread == nullptr) {
    {
      Lock lock(p->mutex);
      // No body will run, so the flag and the spot it would have cleaned up are undone here.
      p->running = false;
    }
    freeSpot(p);
    dfSetDetail(e, "Could not start the adaptation thread.");
    return DF_RC_FAILED;
  }
  // This reference is released after the join, in finish or in stopAdaptation.
  rcRetain(p->thread);
  return 0;
}

// --- the speaker decision --------------------------------------------------------------------

void replaceFirstName(DataFlowDecoderResult* r, const char* name) {
  // Puts the user's name in place of the first phrase label, which is how the decided speaker
  // reaches the consumer. A result without phrase labels is left alone.
  ResultSeglist* level = r->phrase;
  if (level == nullptr || level->count == 0 || level->labels == nullptr) return;
  if (level->ownsLabels != 1) {
    // Borrowed labels become own copies before one of them changes.
    for (uint32_t k = 0; k < level->capacity; ++k) {
      // Slots from the count up to the capacity become null and do not keep old pointers, since
      // the ownership flag covers the whole array.
      const char* text = k < level->count ? level->labels[k] : nullptr;
      char* copy = nullptr;
      if (text != nullptr) {
        copy = static_cast<char*>(memAlloc(std::strlen(text) + 1));
        std::strcpy(copy, text);
      }
      level->labels[k] = copy;
    }
    level->ownsLabels = 1;
  }
  // By now the label is an own copy, whether it was one from the start or became one above, so it
  // may be freed.
  memFree(const_cast<char*>(level->labels[0]));
  char* copy = static_cast<char*>(memAlloc(std::strlen(name) + 1));
  std::strcpy(copy, name);
  level->labels[0] = copy;
}

// Decides the speaker of a spot from its feature frames in ".frb". Frames that have left the
// buffer leave the result as when adaptation is disabled.
int decideSpeaker(DataFlow* e, SpotfilterAdapt* p, DataFlowDecoderResult* r) {
  const ResultSeglist* phones = phonesOf(r);
  // The library reads the phone level as it learnt the users, from the first frame it counts.
  std::vector<uint16_t> begins, ends;
  ResultSeglist level{};
  if (phones != nullptr) {
    // Private copies of the times: libraryPhones edits in place, and the result goes on to the
    // consumer with its alignment as the decoder made it.
    begins.assign(phones->begins, phones->begins + phones->count);
    ends.assign(phones->ends, phones->ends + phones->count);
    // A shallow copy: apart from the two time arrays it shares everything with the result's level,
    // so it must not be freed.
    level = *phones;
    level.begins = begins.data(), level.ends = ends.data();
    libraryPhones(&level);
  }
  // The start offset in whole frames, rounded down: 25 ms with 10 ms frames is 2.
  const double offset = r->framePeriodMs > 0 ? std::floor(p->startOffset / r->framePeriodMs) : 0.0;
  // With a frame offset of 1000, a first phone from 10 to 18 and a last end of 61, the adjusted
  // times are 14 and 60. The range is then 1014 to 1061, which is 47 frames; the added 1 is there
  // because the adjusted end is the last frame itself.
  const double from = phones != nullptr ? r->frameOffset + level.begins[0] - offset : 0.0;
  const double to = phones != nullptr ? level.ends[level.count - 1] + 1.0 + r->frameOffset - offset : 0.0;
  if (phones == nullptr || !inBuffer(e, ".frb", from, to)) {
    trace(p, 1, "spot frames not in the buffer: not decided.\n");
    r->verification = 1.0;
    return 0;
  }
  int32_t elementSize = 0;
  if (int rc = dfGetInt(e, ".frb.element-size", &elementSize); rc != 0) return rc;
  // Smaller elements cannot hold a single 16-bit value, and the dimension below would be 0.
  if (elementSize < 2) {
    dfSetDetail(e, "\".frb\" element size %i is too small for feature frames.", elementSize);
    return DF_RC_INCONSISTENT;
  }
  std::vector<char> bytes;
  if (int rc = readBuffer(e, ".frb", from, to, static_cast<size_t>(elementSize), &bytes); rc != 0) return rc;
  // An element of 80 bytes holds 40 values. The last byte of an odd size is not used.
  const uint32_t dimension = static_cast<uint32_t>(elementSize) / 2;
  const uint32_t frames = static_cast<uint32_t>(to - from);
  // Sized once up front: the row pointers lead into this vector, and growing it later would leave
  // them dangling.
  std::vector<int16_t> values(static_cast<size_t>(frames) * dimension);
  std::vector<const int16_t*> rows(frames);
  for (uint32_t f = 0; f < frames; ++f) {
    // Copied frame by frame because the source advances by the element size and the target by the
    // dimension, which differ for an odd size. The copy also gives the values the alignment of
    // int16_t.
    std::memcpy(values.data() + static_cast<size_t>(f) * dimension, bytes.data() + static_cast<size_t>(f) * elementSize,
                dimension * sizeof(int16_t));
    rows[f] = values.data() + static_cast<size_t>(f) * dimension;
  }
  const auto decide = calls().decide;
  if (decide == nullptr) {
    // This can run while the adaptation thread owns the Adapt object, so the text goes to the
    // element and not through adaptError. The failure report below passes null for the same
    // reason.
    dfSetDetail(e, "%s() failed with code %i (%s).", "Adapt_contAdaptPostSpotDecide", ADAPT_ERROR_TASK_TYPE, kNotAvailable);
    return DF_RC_FAILED;
  }
  HeapNames names;
  int32_t* scores = nullptr;
  int32_t decision = 2;
  // The same 1024 scale as the scores, rounded to nearest: 0.5 becomes 512, and 0.3 becomes 307.
  const auto threshold = static_cast<int32_t>(p->threshold * 1024 + 0.5);
  // The library gets a copy of the result with the adjusted phone level in it, and the original
  // stays as it is.
  DataFlowDecoderResult spot = *r;
  spot.phone = &level;
  const int code = decide(p->snr, p->nnsv0, frames, dimension, rows.data(), &spot, p->decide, threshold, &names.count,
                          &scores, &names.names, &decision);
  if (code != 0) {
    // The names free themselves with HeapNames, but the scores are a bare array and are freed by
    // hand on both ways out.
    memFree(scores);
    return dfAdaptError(e, "Adapt_contAdaptPostSpotDecide", code, nullptr);
  }
  trace(p, 1, "\nScoring results:\n");
  for (int32_t k = 0; scores != nullptr && k < names.count; ++k) {
    trace(p, 1, "    speaker %d: userName = %s, score=%.6f\n", k, names.at(k) != nullptr ? names.at(k) : "",
          scores[k] / 1024.0);
  }
  // The first entry supplies the name and the score: 768 becomes a verification of 0.75. An empty
  // name keeps the phrase label but still sets the score, and with no entries the result is
  // unchanged.
  if (names.count > 0 && scores != nullptr) {
    if (const char* name = names.at(0); name != nullptr && *name != '\0') replaceFirstName(r, name);
    r->verification = scores[0] / 1024.0;
    trace(p, 1, "svScore2=%f\n", r->verification);
  }
  memFree(scores);
  return 0;
}

// --- push ------------------------------------------------------------------------------------

int handleSpot(DataFlow* e, SpotfilterAdapt* p, DataFlowDecoderResult* r) {
  // Checked ahead of the disabled case, so a threshold is required even when adaptation is off.
  if (!p->hasThreshold) {
    dfSetDetail(e, "Configuration for \"%s\" not found.", "threshold");
    return DF_RC_CONFIG_MISSING;
  }
  if (p->disableAdapt != 0) {
    trace(p, 1, "\n*** Adaptation disabled ***\n");
    r->verification = 1.0;
    return 0;
  }
  ++p->spotCounter;
  const double snr = r->phrase != nullptr ? r->phrase->SNR : 0.0;
  // Has to be taken before decideSpeaker, which writes the speaker score into the same field. A
  // verification of 0.75 becomes 768.
  p->nnsv0 = static_cast<int32_t>(r->verification * 1024 + 0.5);
  p->snr = static_cast<int32_t>(snr * 1024 + 0.5);
  trace(p, 1, "\n\n========= spotIdx=%i\n\n", static_cast<int>(p->spotCounter));
  trace(p, 1, "nnsv0=%f snr=%.2f\n", r->verification, snr);
  if (p->decideObject != nullptr) {
    if (int rc = decideSpeaker(e, p, r); rc != 0) return rc;
  }
  if (p->threaded != 0) {
    // Collects an adaptation that ended since the last spot, which clears the thread pointer and
    // makes room for this one.
    if (int rc = finish(e, p); rc != 0) return rc;
    if (p->thread != nullptr) return 0;  // one adaptation at a time: this spot is only scored
    return startAdaptation(e, p, r);
  }
  if (int rc = startAdaptation(e, p, r); rc != 0) return rc;
  // The body has already ended, so the adapted model is loaded and the events fire before this
  // spot's result is passed on.
  return finish(e, p);
}

int spotPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  SpotfilterAdapt* p = dataOf(e);
  if (in[0].data == nullptr || in[0].available == 0) return 0;
  auto* r = static_cast<DataFlowDecoderResult*>(static_cast<void**>(in[0].data)[0]);
  // Taken before anything can fail, so a result that leads to an error is not offered a second
  // time.
  in[0].done = 1;
  if (r == nullptr) return 0;
  // Covers an Adapt object that is missing when a spot arrives. With adaptation disabled none is
  // needed, and handleSpot returns before using it.
  if (p->adapt == nullptr && p->disableAdapt == 0) {
    if (int rc = buildAdapt(e, p); rc != 0) return rc;
  }
  const int rc = handleSpot(e, p, r);
  if (rc != 0) return rc;
  // Passed on only when the consumer has room, as the other result filters do.
  if (out != nullptr && out[0].data != nullptr && out[0].available > 0) {
    static_cast<void**>(out[0].data)[0] = r;
    out[0].done = 1;
  }
  return 0;
}

// The ".frb" callback: finishing an adaptation does not wait for the next spot.
int onFrames(DataFlow*, const char*, void* data) {
  // runStart passes the element as the callback's data; the unnamed first argument is not used.
  auto* e = static_cast<DataFlow*>(data);
  SpotfilterAdapt* p = dataOf(e);
  return p != nullptr ? finish(e, p) : 0;
}

// --- user iterator ----------------------------------------------------------------------------

// The public iterator record first, so that the payload is what the application receives.
struct UserIterator {
  DataFlowPointIterator it;
  // Index of the next user to visit; the one being visited is in the element's userIndex.
  int32_t position;
  // A copy taken when the iterator was made, so users added or deleted during the loop do not
  // change what it visits.
  HeapNames* users;
  // A pointer, like the users above, because rcAlloc payloads are zeroed bytes on which no C++
  // constructor runs. userIteratorDestroy deletes both.
  std::string* previousUser;
  bool previousHasUser;
};

// Valid because `it` is the first member of UserIterator; it has to stay there.
UserIterator* userIteratorOf(DataFlowPointIterator* it) { return reinterpret_cast<UserIterator*>(it); }

int userStep(DataFlowPointIterator* it, void*, int* more) {
  *more = 0;
  // The element is gone and its destructor has cleared the state.
  if (it->state == nullptr) return DF_RC_INVALID_HANDLE;
  UserIterator* self = userIteratorOf(it);
  auto* e = static_cast<DataFlow*>(it->state);
  SpotfilterAdapt* p = dataOf(e);
  // Lowered until the next user is in place, so "user-index" is refused after the last user and
  // after a step that failed.
  p->iteratingUsers = false;
  if (self->users == nullptr || self->position >= self->users->count) return 0;
  const int32_t k = self->position++;
  const char* name = self->users->at(k);
  if (int rc = setBinUser(e, p, name != nullptr ? name : ""); rc != 0) return rc;
  p->iteratingUsers = true;
  p->userIndex = k;
  *more = 1;
  return 0;
}
int userStart(DataFlowPointIterator* it, void* ignored, int* more) {
  userIteratorOf(it)->position = 0;
  return userStep(it, ignored, more);
}

void* userIteratorInit(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}
void userIteratorDestroy(void* payload) {
  auto* self = static_cast<UserIterator*>(payload);
  // With the element gone there is no list to leave and no user to restore; the own data is still
  // freed.
  if (auto* e = static_cast<DataFlow*>(self->it.state)) {
    SpotfilterAdapt* p = dataOf(e);
    auto& live = p->iterators;
    live.erase(std::remove(live.begin(), live.end(), &self->it), live.end());
    p->iteratingUsers = false;
    // The steps may have overwritten the element's "user", when the bin has none of its own, so
    // the value from before the loop is put back.
    if (self->previousHasUser) dfSetString(e, "user", self->previousUser->c_str());
    else dfUnset(e, "user");
    // A destroy callback has nobody to report to, so a failed restore must not stay behind as the
    // element's error.
    dfClearRC(e);
  }
  delete self->users;
  delete self->previousUser;
}
const RcType kUserIteratorType = {"spotfilter-adapt user iterator", userIteratorInit, nullptr, userIteratorDestroy};

int newUserIterator(DataFlow* e, SpotfilterAdapt* p, DataFlowSetting* record) {
  // Stops a running adaptation, so reading "user-iterator" cuts short the spot being adapted.
  if (int rc = buildAdapt(e, p); rc != 0) return rc;
  auto* users = new HeapNames;
  if (int rc = readUsers(e, p, users); rc != 0) {
    delete users;
    return rc;
  }
  auto* self = static_cast<UserIterator*>(rcAlloc(sizeof(UserIterator), &kUserIteratorType));
  if (self == nullptr) {
    delete users;
    return DF_RC_NO_MEMORY;
  }
  self->it.start = userStart;
  self->it.step = userStep;
  self->it.state = e;
  self->users = users;
  self->previousUser = new std::string(p->user);
  self->previousHasUser = p->hasUser;
  // The iterator holds no reference to the element, so this entry is what lets the destructor find
  // it and clear its state.
  p->iterators.push_back(&self->it);
  record->value.p = self;
  return 0;
}

// --- operating-point iterator ---------------------------------------------------------------

const PointSource kPoints = {1, kPointCount, [](DataFlow*, int32_t) { return true; },
                             [](DataFlow* e) { return &dataOf(e)->pointCursor; }};

// --- settings ----------------------------------------------------------------------------------

int notAvailable(DataFlow* e, const char* key) {
  dfSetDetail(e, "Setting \"%s\" is not available in this context.", key);
  return DF_RC_NOT_AVAILABLE;
}

int readResult(DataFlow* e, SpotfilterAdapt* p, const char* key, int32_t id, DataFlowSetting* record) {
  switch (id) {
    case kUserCount: {
      // The adaptation thread may be changing the count at this moment.
      Lock lock(p->mutex);
      record->value.i = p->userCount;
      return 0;
    }
    case kUserIndex:
      if (!p->iteratingUsers) {
        dfSetDetail(e, "\"%s\" setting is only available in the \"%s\" handler.", key, "user-iterator");
        return DF_RC_NOT_AVAILABLE;
      }
      record->value.i = p->userIndex;
      return 0;
    case kUserIterator: return newUserIterator(e, p, record);
    case kAvailablePoint: return readAvailablePoint(e, key, p->pointCursor, record);
    case kPointIterator:
      record->value.p = newPointIterator(e, &kPoints);
      return record->value.p != nullptr ? 0 : DF_RC_NO_MEMORY;
    default: return DF_RC_SETTING_NOT_FOUND;
  }
}

int setConfig(DataFlow* e, SpotfilterAdapt* p, const char* key, DataFlowSetting* record) {
  // Has to come before dfAdaptCreate, which replaces the task data the current Adapt task was
  // created from.
  stopAdaptation(p);
  CntrObject* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
  // Remembered for the comparison below: if the call succeeds and this has not changed, there is
  // nothing left to do here.
  CntrObject* before = p->configObject;
  if (int rc = dfAdaptCreate(e, key, object, &p->taskData, &p->configObject); rc != 0) return rc;
  if (object != nullptr && p->configObject == before) return 0;  // upgraded and set again
  // The existing object was made from the previous task data and cannot be kept; updatePipeline or
  // the next buildAdapt makes one from the new data.
  if (int rc = destroyAdapt(e, p); rc != 0) return rc;
  // spotInit has to run again, since it writes the stored user limit, threshold and operating
  // point to the new Adapt object.
  dfRequireInit(e);
  if (object == nullptr || !p->hasBinName) return 0;
  return updatePipeline(e, p, 0);
}

// Every continuous-adaptation user of a stored user object must belong to the task: a stale or
// foreign object is refused as a whole.
int checkUsers(DataFlow* e, SpotfilterAdapt* p, const AdaptUsers* users) {
  int32_t index = -1, type = 0;
  if (adaptTaskFind(p->adapt, kTask, &index, &type) != 0 || index < 0) return libraryFailure(e, p, "adaptTaskFind", 7);
  const AdaptTask* task = p->adapt->tasks[index].task;
  for (uint16_t k = 0; k < users->count; ++k) {
    const AdaptTriggerUser& user = users->users[k];
    // Entries with another value are not continuous-adaptation users. They pass unchecked here,
    // and setEnrollment does not remove users by their names.
    if (user.used != 2) continue;
    // The checksum ties a user to the task data it was learnt with. The name must end in a zero
    // byte within its length because it is passed on as a C string.
    if (task == nullptr || user.taskCrc != task->crc || user.name == nullptr || user.nameLength == 0 ||
        user.name[user.nameLength - 1] != '\0') {
      dfSetDetail(e, "No matching tasks found for the loaded enrollment context.");
      return DF_RC_INVALID_ARGUMENT;
    }
  }
  return 0;
}

int setEnrollment(DataFlow* e, SpotfilterAdapt* p, DataFlowSetting* record) {
  CntrObject* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
  keep(&p->enrollmentObject, object);
  // During a save the users came out of the Adapt object, so holding the object is enough.
  if (object == nullptr || p->writingState) return 0;
  if (int rc = buildAdapt(e, p); rc != 0) return rc;
  const auto* users = static_cast<const AdaptUsers*>(object->data);
  if (users == nullptr || users->count == 0 || users->users == nullptr) {
    // A state saved before any user was learnt is still a complete one, so an empty object counts
    // as loaded.
    p->loadedUsers = true;
    return 0;
  }
  // All entries are checked before the first user is removed, so a refused object leaves the
  // present users in place.
  if (int rc = checkUsers(e, p, users); rc != 0) return rc;
  for (uint16_t k = 0; k < users->count; ++k) {
    const AdaptTriggerUser& user = users->users[k];
    if (user.used != 2) continue;
    // A user of the same name makes way for the stored one. Not finding any is the normal case, as
    // with a freshly built object.
    const int code = Adapt_userDestroy(p->adapt, kTask, user.name);
    if (code != 0 && code != ADAPT_ERROR_NOT_FOUND) return libraryFailure(e, p, "Adapt_userDestroy", code);
  }
  if (int code = Adapt_userLoad(p->adapt, kTask, users); code != 0) return libraryFailure(e, p, "Adapt_userLoad", code);
  p->loadedUsers = true;
  return updatePipeline(e, p, 1);
}

int setCaContext(DataFlow* e, SpotfilterAdapt* p, DataFlowSetting* record) {
  // Unlike the users, the data object is not held by the element; it is loaded into the Adapt
  // object or left alone.
  if ((record->flags & DF_SETTING_READ_REQUEST) != 0 || !hasValue(record) || p->writingState) return 0;
  const auto* data = objectData<const AdaptContAdapt>(record);
  if (data == nullptr) return 0;
  if (int rc = buildAdapt(e, p); rc != 0) return rc;
  const auto load = calls().loadData;
  int code = ADAPT_ERROR_TASK_TYPE;
  if (load == nullptr) adaptError(p->adapt, kNotAvailable);
  else code = load(p->adapt, kTask, data);
  if (code != 0) return libraryFailure(e, p, "Adapt_loadCAData", code);
  p->loadedData = true;
  return 0;
}

int deleteUser(DataFlow* e, SpotfilterAdapt* p, DataFlowSetting* record) {
  if (!hasValue(record)) return 0;
  stopAdaptation(p);
  if (p->adapt == nullptr) return notAvailable(e, "delete-user");
  std::string name;
  // A null name means the user of the latest adaptation.
  if (record->value.p != nullptr) {
    name = static_cast<const char*>(record->value.p);
  } else {
    Lock lock(p->mutex);
    name = p->lastUser;
  }
  if (name.empty()) {
    dfSetDetail(e, "No user name found for \"%s\".", "delete-user");
    return DF_RC_INVALID_ARGUMENT;
  }
  const int code = Adapt_userDestroy(p->adapt, kTask, name.c_str());
  if (code == ADAPT_ERROR_NOT_FOUND) {
    dfSetDetail(e, "User \"%s\" is not enrolled", name.c_str());
    return DF_RC_INVALID_ARGUMENT;
  }
  if (code != 0) return libraryFailure(e, p, "delete-user", code);
  // The stored count has to drop too. After deleting one of 3 users it is 2, so the next learnt
  // user makes 3 > 2 and is announced as new.
  if (int rc = refreshUserCount(e, p); rc != 0) return rc;
  {
    Lock lock(p->mutex);
    // Otherwise finish would set "user" to the name that has just been deleted.
    if (p->lastUser == name) p->lastUser.clear();
    // Takes the path of a completed adaptation: finish loads the model, saves the state if a file
    // is named, and fires "adapted".
    p->adaptedPending = true;
  }
  return finish(e, p);
}

int renameUser(DataFlow* e, SpotfilterAdapt* p, DataFlowSetting* record) {
  if (!hasValue(record)) return 0;
  stopAdaptation(p);
  if (p->adapt == nullptr) return notAvailable(e, "rename-user");
  // The old name comes from "user" and the setting's value is the new one, so "user" has to be set
  // first.
  if (!p->hasUser) {
    dfSetDetail(e, "\"%s\" is not set.", "user");
    return DF_RC_NOT_AVAILABLE;
  }
  const char* newName = static_cast<const char*>(record->value.p);
  if (newName == nullptr) {
    dfSetDetail(e, "\"%s\" new user name must not be NULL.", "rename-user");
    return DF_RC_INVALID_ARGUMENT;
  }
  const std::string oldName = p->user;
  const int code = Adapt_userRename(p->adapt, kTask, oldName.c_str(), newName);
  if (code == ADAPT_ERROR_NOT_FOUND || code == ADAPT_ERROR_USER_UNKNOWN) {
    dfSetDetail(e, "User \"%s\" is not enrolled", oldName.c_str());
    return DF_RC_INVALID_ARGUMENT;
  }
  if (code != 0) return libraryFailure(e, p, "rename-user", code);
  {
    Lock lock(p->mutex);
    // Keeps the latest user in step, so that finish sets "user" to the new name.
    if (p->lastUser == oldName) p->lastUser = newName;
    p->adaptedPending = true;
  }
  return finish(e, p);
}

int setUser(DataFlow* e, SpotfilterAdapt* p, const char* key, DataFlowSetting* record) {
  const char* name = hasValue(record) ? static_cast<const char*>(record->value.p) : nullptr;
  if (name != nullptr && *name == '\0') {
    dfSetDetail(e, "%s setting must not be empty", key);
    return DF_RC_INVALID_ARGUMENT;
  }
  // Null unsets the user. The flag records that, and a user iterator relies on it to restore
  // either a name or the unset state.
  p->hasUser = name != nullptr;
  p->user = name != nullptr ? name : "";
  return 0;
}

int setOperatingPoint(DataFlow* e, SpotfilterAdapt* p, const char* key, int32_t value) {
  if (value < 0 || value > kPointCount) {
    dfSetDetail(e, "%s must be [0..%u], not %i.", key, static_cast<unsigned>(kPointCount), value);
    return DF_RC_OUT_OF_RANGE;
  }
  // Setting the same value again must not stop an adaptation or reload the model for nothing.
  if (p->hasOperatingPoint && p->operatingPoint == value) return 0;
  stopAdaptation(p);
  p->operatingPoint = value;
  p->hasOperatingPoint = true;
  // The value is stored; spotInit writes it once there is a task to take it.
  if (p->adapt == nullptr) return 0;
  if (int rc = writeTaskParameter(e, p, kParamOperatingPoint, static_cast<float>(value)); rc != 0) return rc;
  return updatePipeline(e, p, 2);
}

int setValue(DataFlow* e, SpotfilterAdapt* p, const char* key, int32_t id, DataFlowSetting* record) {
  const DataFlowValue v = record->value;
  switch (id) {
    case kDebug:
      if (v.i < 0 || v.i > 4) {
        dfSetDetail(e, "%s value must be between %i and %i, not %i.", "debug", 0, 4, v.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->debug.store(v.i);
      return 0;
    // Read once per spot, so an adaptation already running is not stopped by it.
    case kDisableAdapt: p->disableAdapt = v.i; return 0;
    case kMaxUsers:
      if (v.i < 1 || v.i > 10) {
        dfSetDetail(e, "%s must be >= 1 and <= 10, not %i", key, v.i);
        return DF_RC_INVALID_ARGUMENT;
      }
      // The parameter is written to the Adapt object, which belongs to the body until it is
      // joined.
      stopAdaptation(p);
      p->maxUsers = v.i;
      p->hasMaxUsers = true;
      return writeTaskParameter(e, p, kParamMaxUsers, static_cast<float>(v.i));
    case kOperatingPoint: return setOperatingPoint(e, p, key, v.i);
    case kStartOffset: p->startOffset = v.d; return 0;
    case kThreshold:
      // Written as a negation so that NaN is refused as well.
      if (!(v.d >= 0.0 && v.d <= 1.0)) {
        dfSetDetail(e, "threshold must be between 0 and 1, not %.3f.", v.d);
        return DF_RC_OUT_OF_RANGE;
      }
      stopAdaptation(p);
      p->threshold = v.d;
      p->hasThreshold = true;
      return writeTaskParameter(e, p, kParamThreshold, static_cast<float>(v.d));
    case kThreaded:
      if (v.i != 0 && v.i != 1) {
        dfSetDetail(e, "%s value must be 0 or 1, not %i.", "threaded", v.i);
        return DF_RC_OUT_OF_RANGE;
      }
      // Thread support is brought up when threading is switched on, and a failure leaves the
      // previous mode in force.
      if (v.i == 1 && cncrInit() != 0) {
        dfSetDetail(e, "thread support is not available.");
        return DF_RC_NOT_APPLIED;
      }
      // The unthreaded path does not look for an existing thread, so a running body has to be
      // joined before the mode changes.
      stopAdaptation(p);
      p->threaded = v.i;
      return 0;
    case kBinName:
      p->binName = keyedText(record);
      p->hasBinName = true;
      return 0;
    case kFileName:
      p->fileName = keyedText(record);
      p->hasFileName = true;
      // Another file may hold another state, so the next run start reads it.
      p->loaded = false;
      return 0;
    default: return DF_RC_SETTING_NOT_FOUND;
  }
}

// These settings are read out of the element. spotSetting sends them to readResult, and ignores a
// request for them that carries no value.
bool isResult(int32_t id) {
  return id == kUserCount || id == kUserIndex || id == kUserIterator || id == kAvailablePoint || id == kPointIterator;
}

int spotSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  SpotfilterAdapt* p = dataOf(e);
  const int32_t id = settingId(record);
  if (isResult(id)) return hasValue(record) ? readResult(e, p, key, id, record) : 0;
  switch (id) {
    // Handlers leave nothing to store here; finish reaches them by name through dfCallHandler.
    case kAdapted: case kNewUser: return 0;
    case kConfigId: return setConfig(e, p, key, record);
    case kEnrollment:
      // Returns ahead of the stop, so reading "enrollment" does not cut an adaptation short.
      if ((record->flags & DF_SETTING_READ_REQUEST) != 0) return 0;
      stopAdaptation(p);
      return setEnrollment(e, p, record);
    case kCaContext:
      stopAdaptation(p);
      return setCaContext(e, p, record);
    case kDecide:
      keep(&p->decideObject, hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr);
      // Points into the object just kept, so it is derived again on each change and becomes null
      // together with it.
      p->decide = p->decideObject != nullptr ? static_cast<const AdaptContAdaptDecide*>(p->decideObject->data) : nullptr;
      return 0;
    case kUser: return setUser(e, p, key, record);
    case kDeleteUser: return deleteUser(e, p, record);
    case kRenameUser: return renameUser(e, p, record);
    case kBinName:
    case kFileName:
      if (!hasValue(record)) {
        (id == kBinName ? p->hasBinName : p->hasFileName) = false;
        return 0;
      }
      break;
    default:
      // Unsetting any of the remaining settings keeps the value last stored.
      if (!hasValue(record)) return 0;
      break;
  }
  return setValue(e, p, key, id, record);
}

// --- init and state changes --------------------------------------------------------------------

int spotInit(DataFlow* e) {
  SpotfilterAdapt* p = dataOf(e);
  if (int rc = requireConfig(e, {"bin-name", "config"}); rc != 0) return rc;
  if (int rc = buildAdapt(e, p); rc != 0) return rc;
  if (int rc = declarePort(e, DF_INPUT, "spot-result", sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  if (int rc = declarePort(e, DF_OUTPUT, "spot-result", sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  // These three values may have been set before an Adapt object existed. Those not set are
  // skipped, and the task keeps its own.
  if (p->hasMaxUsers) {
    if (int rc = writeTaskParameter(e, p, kParamMaxUsers, static_cast<float>(p->maxUsers)); rc != 0) return rc;
  }
  if (p->hasThreshold) {
    trace(p, 1, "\nvmtInit: threshold=%.2f\n", p->threshold);
    if (int rc = writeTaskParameter(e, p, kParamThreshold, static_cast<float>(p->threshold)); rc != 0) return rc;
  }
  if (p->hasOperatingPoint) {
    if (int rc = writeTaskParameter(e, p, kParamOperatingPoint, static_cast<float>(p->operatingPoint)); rc != 0) {
      return rc;
    }
  }
  return 0;
}

int runStart(DataFlow* e, SpotfilterAdapt* p) {
  // A state is read once. With a thread still present it is left for a later run start, because
  // loading would stop that adaptation.
  if (p->hasFileName && !p->fileName.empty() && !p->loaded && p->thread == nullptr) {
    if (int rc = loadState(e, p); rc != 0) return rc;
  }
  // Without a ".frb" that takes a callback the run still starts; a finished adaptation is then
  // collected at the next spot.
  if (dfSetHandler(e, ".frb.callback", dfCallbackNew(onFrames, nullptr, e)) != 0) dfClearRC(e);
  return 0;
}

int spotState(DataFlow* e, int state) {
  SpotfilterAdapt* p = dataOf(e);
  if (state == DF_STATE_RUN_START) return runStart(e, p);
  if (isReset(state)) {
    // Makes the next run start read the state file again.
    p->loaded = false;
    p->startOffset = 0.0;
  }
  return 0;
}

const char* const kTaskDataTypes[] = {"adapt/taskDataTrig8", "adapt/taskDataTrig9", "adapt/taskDataTrig10",
                                      "adapt/taskDataTrig11", nullptr};
const char* const kCaTypes[] = {"adapt/adaptContAdapt2", nullptr};
const char* const kDecideTypes[] = {"adapt/adaptContAdaptDecide2", nullptr};
const char* const kUserTypes[] = {"adapt/adaptUser6", nullptr};
const char* const kTextTypes[] = {"keyed/string", nullptr};

WweRC registerSpotfilterAdapt() {
  // The size passed below includes the closing -1 row: 23 settings and the terminator make 24.
  const DataFlowSettingEntry settings[] = {
      {kBinName, kTextTypes},   {kConfigId, kTaskDataTypes}, {kCaContext, kCaTypes},   {kDebug, nullptr},
      {kDecide, kDecideTypes},  {kDeleteUser, nullptr},      {kDisableAdapt, nullptr}, {kEnrollment, kUserTypes},
      {kFileName, kTextTypes},  {kMaxUsers, nullptr},        {kOperatingPoint, nullptr}, {kRenameUser, nullptr},
      {kStartOffset, nullptr},  {kThreshold, nullptr},       {kThreaded, nullptr},     {kUser, nullptr},
      {kUserCount, nullptr},    {kUserIndex, nullptr},       {kUserIterator, nullptr}, {kAvailablePoint, nullptr},
      {kPointIterator, nullptr}, {kAdapted, nullptr},        {kNewUser, nullptr},      {-1, nullptr}};
  return static_cast<WweRC>(dfRegister(kResultFilter, "spotfilter-adapt", "continuous adaptation of fixed-phrase spotters",
                                       "w541v", static_cast<uint32_t>(std::size(settings)), settings,
                                       createZeroed<SpotfilterAdapt>, spotState, spotInit, spotPush, spotSetting));
}

}  // namespace
}  // namespace wwe::spotfilter_adapt

extern "C" {

// Null brings back the library's own calls. The return value is the record installed before, null
// if there was none, so a test can restore it. The change reaches all elements of the process.
const SpotfilterAdaptCalls* spotfilterAdaptSetCalls(const SpotfilterAdaptCalls* calls) {
  return wwe::spotfilter_adapt::g_calls.exchange(calls, std::memory_order_acq_rel);
}

const SpotfilterAdaptCalls* spotfilterAdaptLibraryCalls(void) { return &wwe::spotfilter_adapt::kLibrary; }

WweRC w541v(void) {
  // The adaptation library has to be installed before the element is registered; any failure there
  // is reported as a failed registration.
  if (wweAdaptInstall() != 0) return static_cast<WweRC>(DF_RC_REGISTRATION_FAILED);
  return wwe::spotfilter_adapt::registerSpotfilterAdapt();
}

}  // extern "C"
