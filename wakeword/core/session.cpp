// The session interface: one top-level bin "task" per session, a sticky public code, the
// error detail that names the failing call, requirement checks on the loaded task, slots for
// sub-models, and the bridge from engine handlers to the caller's callbacks.

#include <cstdio>
#include <cstring>
#include <string>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe.h"

// Wraps one top-level task bin in a session and gives its operations a common frame. A Call object
// checks the handle, the sticky code and the presence of a task, an engine function then acts on
// an element, and Call::check turns the code left on that element into the session's code and
// detail. Once a call has failed, later framed calls return the same code without acting until
// wweClearRC or wweReset clears it. Caller callbacks run inside engine calls through a bridge,
// which translates their results into engine codes or parks them in the session.
struct WweSessionObject {
  int32_t rc;
  DataFlow* task;    // retained
  const char* call;  // the call in progress, or the one that failed
  // The detail, with room in front for the "wwe<call>(): " prefix of wweErrorDetail.
  char text[32 + 224];
  // 1 when the session was opened with a nonzero subset argument. It only changes the wording for
  // unknown elements in wweLoad.
  int subset;
};

// The release function, if there is one, runs once on data when the last reference to the callback
// goes, not after each handler call.
struct WweCallbackObject {
  WweHandlerFn handler;
  WweReleaseFn release;
  void* data;
};

using namespace wwe::df;

namespace {

// These two sizes must add up to the text array of WweSessionObject, 32 + 224, or the detail would
// run past its end.
constexpr size_t kPrefixRoom = 32;
constexpr size_t kDetailSize = 224;
constexpr const char* kTaskType = "task-type";
// Call::check looks for this exact ending in an engine detail, so a different wording there would
// simply stay unreplaced.
constexpr const char* kStoppedText = "Stopped by callback.";

// The task is NULL in a session whose opening failed, which rcRelease accepts. The session's
// memory is still there while the tree goes down, because the block is freed only after this entry
// returns.
void destroySession(void* payload) { rcRelease(static_cast<WweSessionObject*>(payload)->task); }
const RcType kSessionType = {"WweSession", wwe::detail::zeroFillInit, nullptr, destroySession};

void destroyCallback(void* payload) {
  auto* callback = static_cast<WweCallbackObject*>(payload);
  if (callback->release != nullptr) callback->release(callback->data);
}
const RcType kCallbackType = {"WweCallback", wwe::detail::zeroFillInit, nullptr, destroyCallback};

// Shared by all sessions of the process. NULL selects the fixed "No SIMD acceleration" text.
const char* (*g_acceleration)(void) = nullptr;

// The detail starts behind the prefix room, so wweErrorDetail can put the call's name in front
// without moving it.
char* detail(WweSession s) { return s->text + kPrefixRoom; }

// The detail, cut to 223 characters with "..." at the end of a longer text.
void setDetail(WweSession s, const char* text) {
  char* to = detail(s);
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n < kDetailSize) {
    std::memmove(to, text != nullptr ? text : "", n + 1);
    return;
  }
  // A 300-character text keeps its first 220 characters; the dots and their terminator fill the
  // last 4 of the 224 bytes.
  std::memmove(to, text, kDetailSize - 4);
  std::memcpy(to + kDetailSize - 4, "...", 4);
}

void formatDetail(WweSession s, const char* format, ...) WWE_PRINTF(2, 3);
// Formats into a local buffer first, so an argument may point into the current detail. Output
// beyond 1023 characters is lost here, and setDetail then cuts to its own limit.
void formatDetail(WweSession s, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  setDetail(s, text);
}

// Tests that the setting exists, not what it holds.
bool hasTaskType(WweSession s) { return s->task != nullptr && findRecord(s->task, kTaskType) != nullptr; }

// BIN is content with the task bin that opening the session creates; TASK also wants a task-type
// setting in it.
enum class Need { BIN, TASK };

// The frame of a call: checks on entry, the code and detail on exit.
class Call {
 public:
  Call(WweSession s, const char* name) : m_s(s), m_name(name) {}

  // Rules 1-4: 0 to go on, else the code to return.
  int enter(Need need) {
    if (m_s == nullptr) return WWE_RC_INVALID_HANDLE;
    rcRefCount(m_s);
    // The sticky code returns before the call name is touched, so wweErrorDetail goes on naming
    // the call that first failed.
    if (m_s->rc != 0) return m_s->rc;
    // A handler may call back into the session while another call is in progress. The outer name
    // is kept here and put back by finish() on success.
    m_saved = m_s->call;
    m_s->call = m_name;
    if (m_s->task == nullptr || (need == Need::TASK && !hasTaskType(m_s))) {
      return fail(WWE_RC_NO_TASK, "");
    }
    return 0;
  }

  // Rule 7 on the element acted on, then rule 8.
  int check(DataFlow* acted) {
    int element = acted->rc;
    // Success also overwrites a code that a nested call from a handler may have left on the
    // session.
    if (element == 0) return finish(0);
    int code = dfPublicRC(element);
    setDetail(m_s, dfErrorDetail(acted));
    // With no task-type present, an unknown setting most likely means that no model is loaded, so
    // that is what gets reported.
    if (code == WWE_RC_SETTING_NOT_FOUND && !hasTaskType(m_s)) return fail(WWE_RC_NO_TASK, "");
    // The code was 0 on entry, and bridgeCall stores the handler's result before it returns
    // DF_RC_STOP. A handler returning 69 thus makes this call return 69, and a detail ending in
    // "Stopped by callback." ends in "Operation timed out." instead.
    if (element == DF_RC_STOP && m_s->rc != 0) {
      // A handler's own code stopped the run.
      code = m_s->rc;
      char* text = detail(m_s);
      size_t n = std::strlen(text);
      size_t tail = std::strlen(kStoppedText);
      if (n >= tail && std::strcmp(text + n - tail, kStoppedText) == 0) {
        std::string replaced = std::string(text, n - tail) + wweRCMessage(static_cast<WweRC>(code));
        setDetail(m_s, replaced.c_str());
      }
    }
    return finish(code);
  }

  // An empty text is not a missing detail: wweErrorDetail later fills in the general message of
  // the code.
  int fail(int code, const char* text) {
    setDetail(m_s, text);
    return finish(code);
  }

  // Can run several times within one call, as in loadSlot: a success puts the outer name back, and
  // a later failure sets this call's name again.
  int finish(int code) {
    m_s->rc = code;
    m_s->call = code == 0 ? m_saved : m_name;
    return code;
  }

 private:
  WweSession m_s;
  const char* m_name;
  const char* m_saved = nullptr;
};

// A text of any text-holding setting: numbers are formatted. The element code on failure.
int readAsText(DataFlow* e, const std::string& key, std::string* out) {
  uint32_t type = 0;
  if (int rc = dfSettingInfo(e, key.c_str(), nullptr, &type); rc != 0) return rc;
  switch (type) {
    case DF_TYPE_DOUBLE: {
      double value = 0;
      if (int rc = dfGetDouble(e, key.c_str(), &value); rc != 0) return rc;
      char text[64];
      // This form keeps six significant digits: 0.5 reads "0.5" and 0.123456789 reads "0.123457".
      // Texts compared with the result, as in loadSlot, must be written the same way.
      std::snprintf(text, sizeof text, "%g", value);
      *out = text;
      return 0;
    }
    case DF_TYPE_INT32: {
      int32_t value = 0;
      if (int rc = dfGetInt(e, key.c_str(), &value); rc != 0) return rc;
      *out = std::to_string(value);
      return 0;
    }
    case DF_TYPE_OBJECT: {
      CntrObject* object = nullptr;
      if (int rc = dfGetObject(e, key.c_str(), &object); rc != 0) return rc;
      const char* text = keyedStringText(object);
      *out = text != nullptr ? text : "";
      return 0;
    }
    // Other types are read as reference-counted pointers, and a value without text counts as an
    // empty text.
    default: {
      void* value = nullptr;
      if (int rc = dfGetRcPtr(e, key.c_str(), &value); rc != 0) return rc;
      const char* text = segmentText(value);
      *out = text != nullptr ? text : "";
      return 0;
    }
  }
}

// Checks a required value of element e (rule 7 for read failures).
int checkValue(Call& call, WweSession s, DataFlow* e, const char* key, const char* required) {
  CntrObject* object = nullptr;
  if (dfGetObject(e, key, &object) != 0) return call.check(e);
  const char* text = keyedStringText(object);
  // An object of another kind is reported as if the setting did not exist.
  if (object == nullptr || object->def == nullptr || std::strcmp(object->def->name, "keyed/string") != 0) {
    return call.fail(WWE_RC_SETTING_NOT_FOUND, "");
  }
  if (text == nullptr) text = "";
  // A leading "@" belongs to the lookup key only; it is dropped for the version test and for
  // messages.
  const char* name = key[0] == '@' ? key + 1 : key;
  const bool version = std::strcmp(name, "task-version") == 0;
  // An empty value fails even if the required text is empty too. Versions are not compared as
  // strings here but by versionMatch below.
  if (text[0] == '\0' || (!version && std::strcmp(text, required) != 0)) {
    formatDetail(s, "\"%s\" requires value \"%s\", found \"%s\" instead.", name, required, text);
    return call.finish(WWE_RC_TASK_VALUE);
  }
  if (!version) return call.finish(0);
  // The model's version goes first and the requirement second, which decides whose text a
  // "malformed" answer blames.
  switch (versionMatch(text, required)) {
    case VERSION_SATISFIED: return call.finish(0);
    case VERSION_FIRST_MALFORMED:
      formatDetail(s, "Task version (\"%s\") is not properly formatted.", text);
      return call.finish(WWE_RC_INVALID_ARGUMENT);
    case VERSION_SECOND_MALFORMED:
      formatDetail(s, "Required version (\"%s\") is not properly formatted.", required);
      return call.finish(WWE_RC_INVALID_ARGUMENT);
    default:
      formatDetail(s, "Task version does not meet requirement (found %s, need %s).", text, required);
      return call.finish(WWE_RC_TASK_VERSION);
  }
}

// Takes alternatives such as "a 1.0; b 2.0", each a type, blanks and a version requirement. For a
// model of type "b", the first is passed over, the second loses its leading blank and splits at
// index 1, and "2.0" goes to checkValue as the requirement for task-version.
int checkTypeList(Call& call, WweSession s, const char* list) {
  CntrObject* object = nullptr;
  if (dfGetObject(s->task, kTaskType, &object) != 0) return call.check(s->task);
  const char* modelType = keyedStringText(object);
  std::string type = modelType != nullptr ? modelType : "";
  std::string text = list;
  size_t start = 0;
  // After the last alternative, start becomes text.size() + 1 and ends the loop. A trailing ";"
  // gives one more, empty alternative, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string alternative = text.substr(start, end - start);
    start = end + 1;
    size_t first = alternative.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    alternative = alternative.substr(first);
    size_t blank = alternative.find(' ');
    size_t requirement = blank == std::string::npos ? std::string::npos
                                                     : alternative.find_first_not_of(' ', blank);
    // A type without a version fails the whole list, even if a later alternative would match.
    // Entries behind a match are not looked at.
    if (requirement == std::string::npos) {
      formatDetail(s, "task type \"%s\" is missing a version specifier.", alternative.c_str());
      return call.finish(WWE_RC_INVALID_ARGUMENT);
    }
    if (alternative.substr(0, blank) == type) {
      // The first matching type decides; if its version check fails, later alternatives of the
      // same type are not tried.
      return checkValue(call, s, s->task, "task-version", alternative.substr(requirement).c_str());
    }
  }
  formatDetail(s, "\"%s\" does not match any of the provided task types.", type.c_str());
  return call.finish(WWE_RC_TASK_VALUE);
}

// Writes the configuration settings of every bin above a newly loaded slot back to it, so
// that the aliases of its setting map reach the new elements.
int reapply(DataFlow* slot) {
  // Goes from the nearest bin up to the root, so where two bins set the same thing, the outer one
  // writes last.
  for (DataFlow* bin = slot->parent; bin != nullptr; bin = bin->parent) {
    size_t count = 0;
    const char** names = nullptr;
    if (int rc = dfQuery(bin, DF_QUERY_CONFIG_SETTINGS, &count, &names); rc != 0) return rc;
    int rc = 0;
    for (size_t k = 0; rc == 0 && k < count; ++k) {
      const char* name = names[k];
      uint32_t type = 0;
      // A setting that cannot be described or read is passed over, and its code is cleared so that
      // it does not linger on the bin.
      if (dfSettingInfo(bin, name, nullptr, &type) != 0) {
        dfClearRC(bin);
        continue;
      }
      DataFlowValue value{};
      if (readSetting(bin, name, type, &value) != 0) {
        dfClearRC(bin);
        continue;
      }
      if (type == DF_TYPE_OBJECT && std::strcmp(name, "config") == 0) continue;
      switch (type) {
        case DF_TYPE_DOUBLE: rc = dfSetDouble(bin, name, value.d); break;
        case DF_TYPE_INT32: rc = dfSetInt(bin, name, value.i); break;
        case DF_TYPE_OBJECT: rc = dfSetObject(bin, name, static_cast<CntrObject*>(value.p)); break;
        default: rc = dfSetRcPtr(bin, name, value.p); break;
      }
    }
    // The name list is released before the error return, so both ways out give it back.
    rcRelease(names);
    if (rc != 0) return rc;
  }
  return 0;
}

// Loads a sub-model into a slot and checks it against the slot's requirements.
int loadSlot(Call& call, WweSession s, DataFlow* slot, const std::string& name, ByteStream* stream,
             const std::string* type, const std::string* version) {
  // The slot is loaded before its requirements are checked, so a failed check leaves the new
  // sub-model in place.
  dfLoad(slot, stream);
  if (slot->rc != 0) return call.check(slot);
  if (type != nullptr) {
    if (int rc = checkValue(call, s, slot, kTaskType, type->c_str()); rc != 0) return rc;
    s->rc = 0;
  }
  if (version != nullptr) {
    if (int rc = checkValue(call, s, slot, "task-version", version->c_str()); rc != 0) return rc;
    s->rc = 0;
  }
  DataFlow* task = s->task;
  for (int direction : {DF_INPUT, DF_OUTPUT}) {
    uint32_t count = direction == DF_INPUT ? slot->inputCount : slot->outputCount;
    const char* which = direction == DF_INPUT ? "in" : "out";
    // Goes one step past the slot's last channel to catch a requirement for a channel it lacks.
    // With one input, n = 1 has no port, so a declared "name:task-chan-in:1" fails as not found.
    for (uint32_t n = 0; n <= count; ++n) {
      char key[512];
      std::snprintf(key, sizeof key, "%s:task-chan-%s:%u", name.c_str(), which, n);
      std::string wanted;
      // A channel for which the task declares nothing may have any type.
      if (!readText(task, key, &wanted)) continue;
      const DataFlowPort* port = n < count ? (direction == DF_INPUT ? &slot->inputs[n] : &slot->outputs[n])
                                           : nullptr;
      const char* actual = port != nullptr && port->desc != nullptr ? port->desc->name : nullptr;
      if (actual == nullptr || wanted != actual) {
        formatDetail(s, "Required %sput channel \"%s\" not found in slot \"%s\".", which,
                     wanted.c_str(), name.c_str());
        return call.finish(WWE_RC_TASK_VALUE);
      }
    }
  }
  // Requirements are numbered from 0 without gaps, because the first missing task-value ends the
  // loop. If "name:task-key:0" holds "rate" and "name:task-value:0" holds "16000", the setting
  // "name.rate" must read "16000".
  for (uint32_t n = 0;; ++n) {
    char valueKey[512];
    std::snprintf(valueKey, sizeof valueKey, "%s:task-value:%u", name.c_str(), n);
    if (findRecord(task, valueKey) == nullptr) break;
    std::string required;
    bool requiredSet = readText(task, valueKey, &required);
    char keyKey[512];
    std::snprintf(keyKey, sizeof keyKey, "%s:task-key:%u", name.c_str(), n);
    std::string slotKey;
    if (readAsText(task, keyKey, &slotKey) != 0) return call.check(task);
    std::string found;
    if (readAsText(task, name + "." + slotKey, &found) != 0) return call.check(task);
    // If the required value has no readable text, the key must still be readable, but its value is
    // not compared.
    if (requiredSet && found != required) {
      formatDetail(s, "Key \"%s\" with value \"%s\" in slot \"%s\" does not match \"%s\".",
                   slotKey.c_str(), found.c_str(), name.c_str(), required.c_str());
      return call.finish(WWE_RC_TASK_VALUE);
    }
  }
  reapply(slot);
  return call.check(slot);
}

// Reads a stream to its end into a "keyed/string" object (key "key"); 0, or the stream's
// code (its detail stays on the stream).
int streamText(ByteStream* stream, CntrObject** out) {
  std::string bytes;
  if (int rc = wwe::detail::streamReadToEnd(stream, &bytes); rc != WWE_RC_OK) return rc;
  size_t used = bytes.size();
  // The stream's bytes carry no terminator, so one is added, and valueLength counts it: 3 bytes
  // read give a length of 4.
  auto* text = static_cast<char*>(memAlloc(used + 1));
  std::memcpy(text, bytes.data(), used);
  text[used] = '\0';
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "keyed/string", &def);
  auto* record = static_cast<KeyedString*>(memAlloc(sizeof(KeyedString)));
  // Zeroing first leaves every field that is not set below at 0.
  std::memset(record, 0, sizeof *record);
  record->key = copyText("key", &record->keyLength);
  record->value = text;
  record->valueLength = static_cast<uint32_t>(used + 1);
  *out = Cntr_ObjCreate(nullptr, def, record);
  return 0;
}

// Built at the first request and kept for the rest of the process, so the pointer stays valid, but
// a provider installed later does not show up in it.
const char* libraryInfo() {
  static const std::string text = std::string("wwe library ") + WWE_VERSION + "; " +
                                  (g_acceleration != nullptr ? g_acceleration() : "No SIMD acceleration");
  return text.c_str();
}

// The bridge from an engine handler to the caller's callback.
struct Bridge {
  WweCallbackObject* callback;  // retained
  WweSessionObject* session;    // not retained: the session owns the tree that holds this
};

int bridgeCall(DataFlow*, const char* key, void* data) {
  auto* bridge = static_cast<Bridge*>(data);
  WweSession s = bridge->session;
  // A nested call that fails leaves its own name in the session; restoring the name here makes
  // later errors name the call that is running the handler.
  const char* saved = s->call;
  int result = bridge->callback->handler(s, key, bridge->callback->data);
  s->call = saved;
  switch (result) {
    case 0: return 0;
    case 2: return DF_RC_FAILED;
    case 5: return DF_RC_NO_MEMORY;
    case 8: return DF_RC_INVALID_ARGUMENT;
    case 11: return DF_RC_INVALID_HANDLE;
    default:
      // Undoes the shift of 13 between public and engine codes, so 18 becomes 5 and 59 becomes 46.
      // Results with no engine counterpart, such as 1 or 69, travel in s->rc, where Call::check
      // picks them up.
      if (result >= 18 && result <= 59) return result - 13;
      s->rc = result;
      return DF_RC_STOP;
  }
}

// Drops the reference wweSetHandler took on the callback, which may run the caller's release
// function.
void bridgeRelease(void* data) {
  auto* bridge = static_cast<Bridge*>(data);
  rcRelease(bridge->callback);
  memFree(bridge);
}

}  // namespace

extern "C" {

// Registers the full set of elements before opening the session. If that fails, no session is made
// and the caller gets NULL.
WweRC wweNew(WweSession* session, const char* version) {
  if (dfRegisterAll() != 0) {
    if (session != nullptr) *session = nullptr;
    return WWE_RC_ELEMENT_INIT_FAILED;
  }
  return c7f5f(session, version, 0);
}

// Creates the session with one reference for the caller. When the version or the task bin fails,
// *out still holds a session, so that the code and detail can be read from it, and the caller
// still has to release it.
WweRC c7f5f(WweSession* out, const char* version, unsigned subset) {
  if (out == nullptr) return WWE_RC_INVALID_ARGUMENT;
  auto* s = static_cast<WweSession>(rcRetain(wwe::detail::rcNew<WweSessionObject>(&kSessionType)));
  *out = s;
  s->subset = subset != 0;
  // The version text must match exactly; a merely compatible one is refused.
  if (version == nullptr || std::strcmp(version, WWE_VERSION) != 0) {
    // No Call frame exists here, so the name for the error prefix is set by hand.
    s->call = "New";
    s->rc = WWE_RC_HEADER_VERSION;
    formatDetail(s, "Incorrect WWE_VERSION found in header file. Expecting \"%s\", but found \"%s\"",
                 WWE_VERSION, version != nullptr ? version : "");
    return static_cast<WweRC>(s->rc);
  }
  DataFlow* task = nullptr;
  int rc = dfElementNew(nullptr, "dataflow-bin", "task", &task);
  if (rc != 0) {
    s->call = "New";
    s->rc = dfPublicRC(rc);
    setDetail(s, dfRCMessage(rc));
    return static_cast<WweRC>(s->rc);
  }
  s->task = static_cast<DataFlow*>(rcRetain(task));
  dfSettingMap(task, "accel-info", "meta-string", nullptr);
  dfSetString(task, "accel-info", g_acceleration != nullptr ? g_acceleration() : "No SIMD acceleration");
  // The acceleration text is optional: failing to publish it must not make the first real call
  // fail.
  dfClearRC(task);
  return WWE_RC_OK;
}

void* wweRetain(void* object) { return rcRetain(object); }
void wweRelease(void* object) { rcRelease(object); }

// The callback starts with no holder; wweSetHandler adds a reference for the engine. With a NULL
// handler nothing is created, and data stays with the caller.
WweCallback wweCallback(WweHandlerFn handler, WweReleaseFn release, void* data) {
  if (handler == nullptr) return nullptr;
  auto* callback = wwe::detail::rcNew<WweCallbackObject>(&kCallbackType);
  callback->handler = handler;
  callback->release = release;
  callback->data = data;
  return callback;
}

WweRC wweRC(WweSession s) {
  return s == nullptr ? WWE_RC_INVALID_HANDLE : static_cast<WweRC>(s->rc);
}

// Clears the session and the task element together, since a code left on the element would come
// back through the next Call::check. A NULL session is accepted.
WweRC wweClearRC(WweSession s) {
  if (s == nullptr) return WWE_RC_OK;
  s->rc = 0;
  detail(s)[0] = '\0';
  if (s->task != nullptr) dfClearRC(s->task);
  return WWE_RC_OK;
}

// Codes 0 to 16 use the stream messages and 18 to 59 the engine's, shifted by 13, so 20 asks for
// engine code 7. A code outside these ranges needs a case below or it reads as unknown.
const char* wweRCMessage(WweRC rc) {
  int code = static_cast<int>(rc);
  if (code >= 0 && code <= 16) return wweStreamRCMessage(code);
  if (code >= 18 && code <= 59) return dfRCMessage(code - 13);
  switch (code) {
    case 17: return "Invalid return code (WWE_RC_RESERVED_A is not used)";
    case 60: return "Invalid return code (WWE_RC_RESERVED_B is not used)";
    case 61: return "No task model data found.";
    case 62: return "Task value does not match requirement.";
    case 63: return "Task version does not match the requirement.";
    case 64: return "The header file version does not match that of the library.";
    case 66: return "Cannot replace heap allocator as one is already in use.";
    case 67: return "A required allocator implementation function is NULL.";
    case 68: return "Operation is not supported by the current configuration.";
    case 69: return "Operation timed out.";
    default: return "Operation failed (unknown error code).";
  }
}

// The returned text lies inside the session: it ends with the session and changes when a later
// call fails.
const char* wweErrorDetail(WweSession s) {
  if (s == nullptr) return wweRCMessage(WWE_RC_INVALID_HANDLE);
  if (s->rc == 0) return "";
  char* text = detail(s);
  if (text[0] == '\0') setDetail(s, wweRCMessage(static_cast<WweRC>(s->rc)));
  char prefix[kPrefixRoom];
  int n = std::snprintf(prefix, sizeof prefix, "wwe%s(): ", s->call != nullptr ? s->call : "");
  // The result of snprintf is the full length even when the prefix was cut, hence the limit of 31.
  size_t length = std::min<size_t>(static_cast<size_t>(n), kPrefixRoom - 1);
  // The prefix is written without its terminator right before the detail. "wweLoad(): " has 11
  // characters, so the returned text starts at index 21 of the array.
  std::memcpy(text - length, prefix, length);
  return text - length;
}

WweRC wweLoad(WweSession s, ByteStream* stream) {
  // Takes a reference for the length of the call, so a stream created inline as the argument is
  // freed on every way out unless the engine keeps it.
  wwe::detail::Held argument(stream);
  Call call(s, "Load");
  if (int rc = call.enter(Need::BIN); rc != 0) return static_cast<WweRC>(rc);
  if (stream == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  DataFlow* task = s->task;
  dfLoad(task, stream);
  int code = call.check(task);
  if (code != 0) {
    std::string kept = detail(s);
    s->rc = 0;
    dfClearRC(task);
    std::string required;
    // Asked before the other explanations, because a model made for a newer library can fail in
    // many ways and this names the real cause. Here the library's own version is the one tested
    // against the requirement.
    if (readText(task, "min-sdk-version", &required) &&
        versionMatch(WWE_VERSION, required.c_str()) != VERSION_SATISFIED) {
      code = WWE_RC_LIBRARY_TOO_OLD;
      formatDetail(s, "Task requires library version %s or later, this is version %s.",
                   required.c_str(), WWE_VERSION);
    } else if (code == WWE_RC_FAILED) {
      setDetail(s, "Model format is invalid.");
    } else if (s->subset && code == WWE_RC_UNKNOWN_ELEMENT) {
      setDetail(s, "Model contains elements elided by WWE_USE_SUBSET. Check custom initialization code.");
    } else {
      setDetail(s, kept.c_str());
    }
    return static_cast<WweRC>(call.finish(code));
  }
  // Texts the session publishes about the model; a model declaring them otherwise keeps its own.
  if (dfSettingMap(task, "tag-identifier", "meta-string", nullptr) == 0) {
    dfSetString(task, "tag-identifier", "wwemodel");
  }
  std::string type;
  if (readText(task, kTaskType, &type) &&
      dfSettingMap(task, "model-name", "meta-string", nullptr) == 0) {
    dfSetString(task, "model-name", type.c_str());
  }
  // The texts above are optional, and a refused mapping must not surface as an error of the next
  // call.
  dfClearRC(task);
  return WWE_RC_OK;
}

// The key "task-type-and-version-list" is not looked up as a setting but selects the check against
// several alternatives.
WweRC wweRequire(WweSession s, const char* key, const char* value) {
  Call call(s, "Require");
  if (int rc = call.enter(Need::TASK); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr || value == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  if (std::strcmp(key, "task-type-and-version-list") == 0) {
    return static_cast<WweRC>(checkTypeList(call, s, value));
  }
  return static_cast<WweRC>(checkValue(call, s, s->task, key, value));
}

// One entry point for several targets, tried in this order: a sub-model slot with declared
// requirements, a pointer setting, a text setting filled from the stream's content, and finally a
// channel.
WweRC wweSetStream(WweSession s, const char* key, ByteStream* stream) {
  wwe::detail::Held argument(stream);
  Call call(s, "SetStream");
  if (int rc = call.enter(Need::BIN); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  DataFlow* task = s->task;
  std::string k = key;
  // A slot: an element below the task whose requirements the model declares.
  if (!k.empty() && k.back() != '.') {
    std::string name;
    // The task may map a public key to another slot path through "key:task-map"; without that, the
    // key itself is the path.
    if (!readText(task, (k + ":task-map").c_str(), &name)) name = k;
    DataFlow* slot = name.empty() ? nullptr : findPath(task, name);
    if (slot != nullptr && slot != task) {
      std::string type;
      std::string version;
      std::string list;
      bool hasType = readText(task, (name + ":task-type").c_str(), &type);
      bool hasVersion = readText(task, (name + ":task-version").c_str(), &version);
      bool hasList = readText(task, (name + ":task-type-and-version-list").c_str(), &list);
      // Without these declarations an element of that name is no slot, and the key goes on to the
      // settings and channels below.
      if ((hasType && hasVersion) || hasList) {
        return static_cast<WweRC>(loadSlot(call, s, slot, name, stream, hasType ? &type : nullptr,
                                           hasVersion ? &version : nullptr));
      }
    }
  }
  dfClearRC(task);
  // Filling a slot needs only the bin, so this stricter check comes after it.
  if (!hasTaskType(s)) return static_cast<WweRC>(call.fail(WWE_RC_NO_TASK, ""));
  // A leading "+" allows a setting the model does not declare: it is created if missing and then
  // handled like any other.
  if (k[0] == '+') {
    k = k.substr(1);
    if (findRecord(task, k) == nullptr) dfSettingMap(task, k.c_str(), "meta-info", nullptr);
    dfClearRC(task);
  }
  uint32_t kind = 0;
  uint32_t type = 0;
  int info = dfSettingInfo(task, k.c_str(), &kind, &type);
  if (info == 0 && type == DF_TYPE_RCPTR) {
    dfSetRcPtr(task, k.c_str(), stream);
  } else if (info == 0 && kind == DF_KIND_CONFIG && type == DF_TYPE_OBJECT) {
    // This target needs content to read, unlike pointer settings and channels, for which NULL is
    // passed on.
    if (stream == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
    CntrObject* text = nullptr;
    if (int rc = streamText(stream, &text); rc != 0) {
      // The failure lies with the stream, so its detail is used instead of the task's.
      return static_cast<WweRC>(call.fail(rc, wweStreamErrorDetail(stream)));
    }
    dfSetObject(task, k.c_str(), text);
  } else {
    dfClearRC(task);
    // "->audio" names input channel "audio" and "<-audio" the output. Without a prefix the stream
    // decides: a readable one is an input, while NULL or an unreadable one is an output.
    int direction = DF_INPUT;
    std::string channel = k;
    if (k.compare(0, 2, "->") == 0) {
      channel = k.substr(2);
    } else if (k.compare(0, 2, "<-") == 0) {
      channel = k.substr(2);
      direction = DF_OUTPUT;
    } else if (stream == nullptr || !wwe::detail::streamIsReadable(stream)) {
      direction = DF_OUTPUT;
    }
    dfSetChannelStream(task, direction, channel.c_str(), stream);
  }
  return static_cast<WweRC>(call.check(task));
}

WweRC wweSetHandler(WweSession s, const char* key, WweCallback callback) {
  Call call(s, "SetHandler");
  if (int rc = call.enter(Need::TASK); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  // NULL removes the handler, so no bridge is needed.
  if (callback == nullptr) {
    dfSetHandler(s->task, key, nullptr);
    return static_cast<WweRC>(call.check(s->task));
  }
  auto* bridge = static_cast<Bridge*>(memAlloc(sizeof(Bridge)));
  bridge->callback = static_cast<WweCallbackObject*>(rcRetain(callback));
  // A reference here would form a cycle, session to task to handler to session, and none of them
  // would ever be freed.
  bridge->session = s;
  DataFlowCallback* engine = dfCallbackNew(bridgeCall, bridgeRelease, bridge);
  // Holding the engine callback across the call settles both outcomes: if the element keeps it, it
  // lives on, and if not, the release below frees it together with the bridge.
  rcRetain(engine);
  dfSetHandler(s->task, key, engine);
  rcRelease(engine);
  return static_cast<WweRC>(call.check(s->task));
}

WweRC wweSetInt(WweSession s, const char* key, int value) {
  Call call(s, "SetInt");
  if (int rc = call.enter(Need::TASK); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  dfSetInt(s->task, key, value);
  return static_cast<WweRC>(call.check(s->task));
}

WweRC wweSetDouble(WweSession s, const char* key, double value) {
  Call call(s, "SetDouble");
  // The bin alone is enough; without a loaded model, a key it does not know is reported by
  // Call::check as a missing task.
  if (int rc = call.enter(Need::BIN); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  dfSetDouble(s->task, key, value);
  return static_cast<WweRC>(call.check(s->task));
}

WweRC wweSetString(WweSession s, const char* key, const char* value) {
  Call call(s, "SetString");
  if (int rc = call.enter(Need::BIN); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr) return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  dfSetString(s->task, key, value);
  return static_cast<WweRC>(call.check(s->task));
}

WweRC wweGetDouble(WweSession s, const char* key, double* value) {
  Call call(s, "GetDouble");
  if (int rc = call.enter(Need::BIN); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr || value == nullptr) {
    return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  }
  dfGetDouble(s->task, key, value);
  return static_cast<WweRC>(call.check(s->task));
}

WweRC wweGetString(WweSession s, const char* key, const char** value) {
  const bool info = key != nullptr && std::strcmp(key, "library-info") == 0;
  // "library-info" is the one key that can be read without a session.
  if (s == nullptr) {
    if (!info || value == nullptr) return WWE_RC_INVALID_HANDLE;
    *value = libraryInfo();
    return WWE_RC_OK;
  }
  Call call(s, "GetString");
  if (int rc = call.enter(Need::BIN); rc != 0) return static_cast<WweRC>(rc);
  if (key == nullptr || value == nullptr) {
    return static_cast<WweRC>(call.fail(WWE_RC_INVALID_ARGUMENT, ""));
  }
  *value = nullptr;
  DataFlow* task = s->task;
  uint32_t type = 0;
  int rc = dfSettingInfo(task, key, nullptr, &type);
  // The task gets this setting at the first request, unless it already has one of that name, whose
  // value then wins.
  if (rc == DF_RC_SETTING_NOT_FOUND && info) {
    dfClearRC(task);
    dfSettingMap(task, "library-info", "meta-string", nullptr);
    dfSetString(task, "library-info", libraryInfo());
    rc = dfSettingInfo(task, key, nullptr, &type);
  }
  if (rc != 0) return static_cast<WweRC>(call.check(task));
  std::string read = key;
  if (type == DF_TYPE_OBJECT) {
    CntrObject* object = nullptr;
    if (dfGetObject(task, key, &object) != 0) return static_cast<WweRC>(call.check(task));
    if (object == nullptr || object->def == nullptr ||
        std::strcmp(object->def->name, "keyed/string") != 0) {
      return static_cast<WweRC>(call.fail(WWE_RC_WRONG_TYPE, ""));
    }
    const char* text = keyedStringText(object);
    if (text == nullptr || text[0] == '\0') {
      return static_cast<WweRC>(call.fail(WWE_RC_WRONG_TYPE, ""));
    }
    // Published as a text setting of its own, which keeps the text for the caller.
    read = std::string("copy:") + key;
    // Dots in a key lead to elements below the task, so they become colons to keep the copy on the
    // task itself: "slot.task-type" is published as "copy:slot:task-type".
    for (char& c : read) {
      if (c == '.') c = ':';
    }
    std::string copy = text;
    if (dfSettingMap(task, read.c_str(), "meta-string", nullptr) != 0 ||
        dfSetString(task, read.c_str(), copy.c_str()) != 0) {
      return static_cast<WweRC>(call.check(task));
    }
  }
  void* pointer = nullptr;
  if (dfGetRcPtr(task, read.c_str(), &pointer) != 0) return static_cast<WweRC>(call.check(task));
  *value = segmentText(pointer);
  // A pointer that holds no text is an error, while an unset one succeeds and leaves *value NULL.
  if (*value == nullptr && pointer != nullptr) {
    return static_cast<WweRC>(call.fail(WWE_RC_WRONG_TYPE, ""));
  }
  return static_cast<WweRC>(call.check(task));
}

WweRC wweRun(WweSession s) {
  Call call(s, "Run");
  if (int rc = call.enter(Need::TASK); rc != 0) return static_cast<WweRC>(rc);
  // Handlers run inside this call through bridgeCall, and a result they give that has no engine
  // code comes back as the return value.
  dfRun(s->task);
  return static_cast<WweRC>(call.check(s->task));
}

WweRC wweReset(WweSession s) {
  // Clearing first lets a reset work after a failure; the frame below would otherwise return the
  // old code.
  wweClearRC(s);
  Call call(s, "Reset");
  if (int rc = call.enter(Need::TASK); rc != 0) return static_cast<WweRC>(rc);
  dfStateChange(s->task, DF_STATE_RESET);
  return static_cast<WweRC>(call.check(s->task));
}

// Takes effect for sessions opened afterwards; those already open keep the text they published.
void wweSetAccelerationText(const char* (*provider)(void)) { g_acceleration = provider; }

}  // extern "C"
