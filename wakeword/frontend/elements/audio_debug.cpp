// "audiofilter-debug": passes audio through unchanged and records it, every state change and
// selected handler calls, each behind a wall-clock time stamp, into a file of container records
// (optionally preceded by the whole model), for reading back after a run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

// adSetting switches on these setting ids and y51fl registers them, so a new id needs an entry in
// both places.
enum : int32_t {
  kMaxChunkSetting = 255,
  kCallbackHandler = 309,
  kBeginHandler = 371,
  kEndHandler = 372,
  kFileName = 425,
  kCallbackMap = 426,
  kIncludeModel = 427
};
constexpr uint32_t kAudioFilter = 31;
// Smallest chunk, in samples, that the ports ask for while input runs. It is also the floor for
// the largest chunk, see declarePorts.
constexpr size_t kMinChunk = 240;

const char* const kNameTypes[] = {"keyed/string", nullptr};

int realClock(struct timespec* now) { return clock_gettime(CLOCK_REALTIME, now); }
// Time stamps and file names read the time through this pointer, so an installed clock governs
// both. It is atomic because dfDebugClockInstall may swap it while another thread is recording.
std::atomic<DfDebugClockFn> gClock{realClock};

// Indexed directly by the state number, so the order must follow the DF_STATE values and the last
// entry must belong to DF_STATE_SAVE. adState checks the range before it indexes.
const char* const kStateNames[] = {"init-complete", "load-complete", "run-start", "run-stop", "flush-start",
                                   "flush-stop",    "reset-partial", "reset-full", "stream-end", "save"};

struct AudioDebug {
  static constexpr const char* kTypeName = "audiofilter-debug";
  DataFlow* peer = nullptr;
  std::string fileName, callbackMap;
  // NULL until adInit has made the stream. adPush, adState and intercept test it and skip
  // recording while it is NULL; audio and handler calls still go through.
  ByteStream* stream = nullptr;
  int32_t maxChunk = 240;
  int32_t includeModel = 1;
  bool saving = false;  // the model save sends state 9: not recorded into its own bytes
  ~AudioDebug() {
    rcRelease(peer);
    rcRelease(stream);
  }
};

// Yields an empty string for a removed setting, a NULL object or a NULL value. strnlen bounds the
// read by the stored length, so a text without its closing NUL is not read past its end.
std::string textOf(const DataFlowSetting* record) {
  auto* s = hasValue(record) && record->value.p != nullptr ? objectData<KeyedString>(record) : nullptr;
  return s != nullptr && s->value != nullptr ? std::string(s->value, strnlen(s->value, s->valueLength))
                                             : std::string();
}

// --- records -----------------------------------------------------------------------------

int writeObject(DataFlow* e, ByteStream* stream, const char* container, void* data) {
  const Cntr_Def* def = nullptr;
  // Looks the container type up by name on each call, so a type that is not registered shows up
  // here as a failed write with its name in the detail.
  if (Cntr_DefFind(nullptr, container, &def) != 0 || def == nullptr) {
    dfSetDetail(e, "could not find container \"%s\"", container);
    return DF_RC_FAILED;
  }
  CntrObject* object = Cntr_ObjCreate(nullptr, def, data);
  if (object == nullptr) {
    dfSetDetail(e, "Cntr_ObjCreate() failed.");
    return DF_RC_FAILED;
  }
  // Holds a reference of its own for the length of the write; the release below gives it back on
  // success and on failure alike.
  rcRetain(object);
  GS_Result* holder = GS_ResultNew();
  int rc = Cntr_ObjWrite(holder, object, stream);
  if (rc != 0) {
    // The text belongs to the holder, so it has to be used before GS_ResultFree. Whatever code the
    // writer gave, the caller gets DF_RC_FAILED.
    dfSetDetail(e, "%s", holder != nullptr && holder->text != nullptr ? holder->text : "write failed");
    rc = DF_RC_FAILED;
  }
  GS_ResultFree(holder);
  rcRelease(object);
  return rc;
}

// A heap copy of `bytes` bytes (the Object created over it owns it).
template <typename T>
T* heapCopy(const T* values, size_t count) {
  // A count of 0 still allocates room for one value, so the record gets a real block. The copy is
  // then skipped, which means `values` is not read at all.
  auto* copy = static_cast<T*>(memAlloc(std::max<size_t>(count, 1) * sizeof(T)));
  if (count > 0) std::memcpy(copy, values, count * sizeof(T));
  return copy;
}
char* heapText(const char* text) { return heapCopy(text, std::strlen(text) + 1); }

// Builds a keyed record from three heap blocks: the struct, its key and its values. They have to
// be separate heap blocks because the object that writeObject makes over the record owns them. The
// key length counts the closing NUL, so "audio" is stored with length 6. T must be the value type
// of Keyed, such as double for KeyedDouble.
template <typename Keyed, typename T>
Keyed* keyedValues(const char* key, const T* values, size_t count) {
  auto* k = static_cast<Keyed*>(memAlloc(sizeof(Keyed)));
  k->key = heapText(key);
  k->values = heapCopy(values, count);
  k->flags = 0;
  k->keyLength = static_cast<uint32_t>(std::strlen(key) + 1);
  k->count = static_cast<uint32_t>(count);
  return k;
}

// The "time-sec" record: seconds of the wall clock with microseconds.
int writeTime(DataFlow* e, ByteStream* stream) {
  struct timespec now = {};
  gClock.load()(&now);
  // The integer division drops what is below a microsecond before the conversion: 10 s and 1234567
  // ns become 1234 microseconds, hence 10.001234.
  const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6;
  return writeObject(e, stream, "keyed/double", keyedValues<KeyedDouble>("time-sec", &seconds, 1));
}

// Writes two records, the time first and then the text, so a reader meets the stamp before the
// entry it belongs to. If the stamp fails, the text is not written. Both lengths count the closing
// NUL: "event" is 6 and "run-stop" is 9.
int writeTextPair(DataFlow* e, ByteStream* stream, const char* key, const char* text) {
  if (int rc = writeTime(e, stream); rc != 0) return rc;
  auto* s = static_cast<KeyedString*>(memAlloc(sizeof(KeyedString)));
  s->key = heapText(key);
  s->value = heapText(text);
  s->flags = 0;
  s->keyLength = static_cast<uint32_t>(std::strlen(key) + 1);
  s->valueLength = static_cast<uint32_t>(std::strlen(text) + 1);
  return writeObject(e, stream, "keyed/string", s);
}

// --- file name ---------------------------------------------------------------------------

// The name with the first "%@" replaced by the UTC time (2020-01-02_12-00-01.234), else the
// first "%#" by the milliseconds since the epoch. Only the time text is formatted: every other
// character of the name is copied as it stands (a "%s" or "%n" stays text).
std::string expandName(const std::string& name) {
  struct timespec now = {};
  gClock.load()(&now);
  // Whole milliseconds: 5 s and 678900000 ns give 5678.
  const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  std::string stamp;
  size_t at = name.find("%@");
  // Only one marker is replaced. When a name holds both, "%@" wins and "%#" stays in the name as
  // text.
  if (at != std::string::npos) {
    const time_t seconds = now.tv_sec;
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &utc);
    // strftime returns the length it wrote, 19 characters for this format, so the milliseconds are
    // appended right behind the seconds. They are padded to three digits: 7 ms becomes ".007".
    std::snprintf(text + n, sizeof text - n, ".%03ld", static_cast<long>(now.tv_nsec / 1000000));
    stamp = text;
  } else if ((at = name.find("%#")) != std::string::npos) {
    stamp = std::to_string(static_cast<unsigned long long>(ms));
  } else {
    return name.substr(0, PATH_MAX - 1);
  }
  // Skips the two marker characters and puts the stamp in their place: "rec-%#.bin" at 5678 ms
  // becomes "rec-5678.bin". The cut leaves room for a closing NUL within PATH_MAX.
  return (name.substr(0, at) + stamp + name.substr(at + 2)).substr(0, PATH_MAX - 1);
}

// The recording holds cabin audio: only its owner may read it.
int openPrivate(DataFlow* e, const std::string& path) {
  // Creates or empties the file ahead of the stream, so that its mode is already set when adInit
  // opens the same path by name. The descriptor itself is not handed on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open() counts only for a newly created file. fchmod also narrows a file that
  // was there before with wider permissions.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    dfSetDetail(e, "Could not open \"%s\" for writing: %s", path.c_str(), std::strerror(errno));
    return DF_RC_STREAM_FAILED;
  }
  ::close(fd);
  return 0;
}

// --- handler interception ----------------------------------------------------------------

struct Interception {
  DataFlow* recorder;
  char key[1];  // the top-level handler key, allocated with the record
};

// Tells whether the root has a handler bound under `key`. A failed lookup is cleared from the
// root, since an unbound handler is a normal case here and must not remain as the root's error.
bool rootHandles(DataFlow* root, const char* key) {
  void* value = nullptr;
  const bool bound = dfGetRcPtr(root, key, &value) == 0 && value != nullptr;
  if (!bound) dfClearRC(root);
  return bound;
}

// Stands in for an inner element's handler and runs the root's handler of the stored key. Around
// the call it records the time, the key, the time again and the handler's result. If the first
// records cannot be written, the handler is not called and the write error is returned instead.
int intercept(DataFlow* root, const char*, void* data) {
  auto* i = static_cast<Interception*>(data);
  auto* p = privateOf<AudioDebug>(i->recorder);
  // With no handler bound or no stream made yet, the call goes straight through and leaves no
  // record.
  if (!rootHandles(root, i->key) || p->stream == nullptr) return dfCallHandler(root, i->key);
  if (int rc = writeTextPair(i->recorder, p->stream, "callback", i->key); rc != 0) return rc;
  const int32_t result = dfCallHandler(root, i->key);
  if (int rc = writeTime(i->recorder, p->stream); rc != 0) return rc;
  if (int rc = writeObject(i->recorder, p->stream, "keyed/s32", keyedValues<KeyedS32>("callback-rc", &result, 1));
      rc != 0) {
    return rc;
  }
  return result;
}

// Binds an interceptor for every "key/handler" entry; a leading "?" makes an entry optional.
int applyCallbackMap(DataFlow* e, const std::string& map) {
  size_t at = 0;
  while (at < map.size()) {
    // find returns npos for the last entry, and min turns that into the end of the map. For "run/a
    // ?b/c" the first entry ends at 5 and the next starts at 6; the second ends at 10, `at`
    // becomes 11 and the loop stops.
    const size_t end = std::min(map.find(' ', at), map.size());
    std::string entry = map.substr(at, end - at);
    at = end + 1;
    // Leading or doubled spaces give empty entries, which are skipped.
    if (entry.empty()) continue;
    const bool optional = entry[0] == '?';
    if (optional) entry.erase(0, 1);
    const size_t slash = entry.find('/');
    if (slash == std::string::npos) {
      dfSetDetail(e, "Callback map format error (%s)", entry.c_str());
      return DF_RC_INVALID_ARGUMENT;
    }
    // Splits at the first slash only: "a/b/c" gives the key "a" and the handler path "b/c".
    const std::string key = entry.substr(0, slash), handler = entry.substr(slash + 1);
    // The struct already counts one character of the key, which is the place of the NUL, so adding
    // key.size() makes the block just large enough.
    auto* i = static_cast<Interception*>(memAlloc(sizeof(Interception) + key.size()));
    i->recorder = e;
    std::memcpy(i->key, key.c_str(), key.size() + 1);
    // The callback frees the interception through memFree. Only when no callback could be made is
    // it freed here.
    DataFlowCallback* callback = dfCallbackNew(intercept, memFree, i);
    if (callback == nullptr) {
      memFree(i);
      return DF_RC_NO_MEMORY;
    }
    const int rc = dfSetHandler(e, handler.c_str(), callback);
    // "?" forgives only a handler that is not found, and the error is cleared from the element.
    // Other errors end the loop, with the entries before it still bound.
    if (rc == DF_RC_SETTING_NOT_FOUND && optional) {
      dfClearRC(e);
      continue;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// --- operations --------------------------------------------------------------------------

int adCreate(DataFlow* e) { return createPrivate<AudioDebug>(e); }

// Values are mostly just stored: the file name is used at the next init and the callback map at
// the next initialised state. A removed text becomes empty, while a removed number keeps its last
// value.
int adSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<AudioDebug>(e);
  const bool has = hasValue(record);
  switch (settingId(record)) {
    case kFileName: p->fileName = textOf(record); return 0;
    case kCallbackMap: p->callbackMap = textOf(record); return 0;
    case kIncludeModel:
      if (!has) return 0;
      if (record->value.i != 0 && record->value.i != 1) {
        dfSettingDetail(e, key, "must be 0 or 1, not %i", record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->includeModel = record->value.i;
      return 0;
    case kMaxChunkSetting:
      if (!has) return 0;
      if (record->value.i < 0) {
        dfSettingDetail(e, key, "must be >= 0, not %i", record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      // Small values, 0 included, are accepted and raised to 240 in declarePorts. A new init is
      // needed because the port sizes are declared there.
      p->maxChunk = record->value.i;
      return dfRequireInit(e);
    case kBeginHandler:
    case kEndHandler:
    case kCallbackHandler:
      // The handler ids are accepted without further work; the private data holds nothing for
      // them.
      return 0;
    default:
      return has ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

// Runs once per init, after the stream is open: four stamped text records, then, if asked for, a
// stamp and the model.
int writeHeader(DataFlow* e, AudioDebug* p) {
  const char* const header[][2] = {{"library-info", "6.18.1"},
                                   {"acceleration", simdAccelerationText()},
                                   {"platform-tuple", "arm-linux-gnueabihf"},
                                   {"platform-build", "platform/linux/arm-gnueabihf-sdk/Makefile"}};
  for (const auto& [key, text] : header) {
    if (int rc = writeTextPair(e, p->stream, key, text); rc != 0) return rc;
  }
  if (p->includeModel == 0) return 0;
  if (int rc = writeTime(e, p->stream); rc != 0) return rc;
  p->saving = true;
  const int rc = dfSave(dfRoot(e), DF_SAVE_MODEL, p->stream);
  // Cleared before the result is returned, so a failed save does not silence the events that
  // follow.
  p->saving = false;
  return rc;
}

int declarePorts(DataFlow* e, const AudioDebug* p, size_t minChunk);

int adInit(DataFlow* e) {
  auto* p = privateOf<AudioDebug>(e);
  if (int rc = requireConfig(e, {"file-name"}); rc != 0) return rc;
  // Expanded anew at every init. A name with a time marker can thus give each init its own file,
  // while a fixed name is emptied and written again.
  const std::string path = expandName(p->fileName);
  if (int rc = openPrivate(e, path); rc != 0) return rc;
  ByteStream* stream = wweStreamFromFileName(path.c_str(), "w");
  keep(&p->stream, stream);
  if (stream == nullptr || wweStreamOpen(stream) != 0) {
    dfSetDetail(e, "%s", stream != nullptr ? wweStreamErrorDetail(stream) : "no stream");
    return DF_RC_STREAM_FAILED;
  }
  DataFlow* peer = nullptr;
  // Having no peer on the output is not an error; the end of input is then simply not passed on in
  // adState.
  if (dfPortPeer(e, DF_OUTPUT, "audio-pcm", &peer, nullptr) != 0) peer = nullptr;
  keep(&p->peer, peer);
  if (int rc = declarePorts(e, p, kMinChunk); rc != 0) return rc;
  return writeHeader(e, p);
}

int adPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<AudioDebug>(e);
  // Input and output advance by the same count, the smaller of what is waiting and what has room:
  // 480 samples in with room for 240 moves 240.
  const size_t n = std::min(in[0].available, out[0].available);
  const auto* samples = static_cast<const int16_t*>(in[0].data);
  std::copy_n(samples, n, static_cast<int16_t*>(out[0].data));
  // The audio is copied and counted before anything is recorded, so a failed write does not undo
  // the pass-through.
  in[0].done = n;
  out[0].done = n;
  if (p->stream == nullptr) return 0;
  if (int rc = writeTime(e, p->stream); rc != 0) return rc;
  return writeObject(e, p->stream, "keyed/s16", keyedValues<KeyedS16>("audio", samples, n));
}

// Full chunks while the input runs; at its end, whatever is left (else the last partial
// chunk of audio would never come out).
int declarePorts(DataFlow* e, const AudioDebug* p, size_t minChunk) {
  // A setting of 100 gives 240 and one of 1000 stays 1000, so the largest chunk cannot fall below
  // the smallest.
  const size_t maxChunk = std::max<size_t>(kMinChunk, static_cast<size_t>(p->maxChunk));
  int rc = declarePort(e, DF_INPUT, "audio-pcm", 2, minChunk, maxChunk);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "audio-pcm", 2, minChunk, maxChunk);
  return rc;
}

// Records the state first, then adjusts the ports, then tells the peer about the end of input. The
// ports have to accept a single sample before the peer learns that no more will come. A reset puts
// the minimum back to 240.
int adState(DataFlow* e, int state) {
  auto* p = privateOf<AudioDebug>(e);
  if (p->stream != nullptr && !p->saving && state >= 0 && state <= DF_STATE_SAVE) {
    if (int rc = writeTextPair(e, p->stream, "event", kStateNames[state]); rc != 0) return rc;
  }
  if (p->stream != nullptr && (state == DF_STATE_END_OF_INPUT || isReset(state))) {
    if (int rc = declarePorts(e, p, state == DF_STATE_END_OF_INPUT ? 1 : kMinChunk); rc != 0) return rc;
  }
  if (state == DF_STATE_END_OF_INPUT && p->peer != nullptr) {
    if (int rc = dfStateChange(p->peer, DF_STATE_END_OF_INPUT); rc != 0) return rc;
  }
  // Interceptors are bound here and not in adSetting, so the map may be set at any time before
  // init.
  if (state == DF_STATE_INITIALIZED) return applyCallbackMap(e, p->callbackMap);
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// Returns the clock that was in use, so the caller can put it back later. NULL selects the real
// clock again.
extern "C" DfDebugClockFn dfDebugClockInstall(DfDebugClockFn clock) {
  return gClock.exchange(clock != nullptr ? clock : realClock);
}

extern "C" WweRC y51fl(void) {
  return registerType({kAudioFilter, "audiofilter-debug", "audio debug filter", "y51fl", adCreate, adState, adInit,
                       adPush, adSetting},
                      {{kFileName, kNameTypes},
                       {kCallbackMap, kNameTypes},
                       {kIncludeModel, nullptr},
                       {kMaxChunkSetting, nullptr},
                       {kBeginHandler, nullptr},
                       {kEndHandler, nullptr},
                       {kCallbackHandler, nullptr}});
}
