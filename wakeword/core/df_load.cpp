// Loading element trees from model streams.
//
// A model stream is one element record: a "keyed/stream" with the element bit whose data are
// the element's header texts, its type, a bin's "config", its children's element records and
// its other settings, each a keyed record. Element records are read through windows of the
// stream, so a model is never held in memory as a whole.
//
// Records that carry raw addresses of this process (the object table of an in-process model
// and objects given by address) are honoured only when the process itself made the stream:
// dfSave format 6 marks its output with the objects it wrote, and dfLoadCodeModel hands the
// compiled table over directly. Anywhere else, a file above all, they are refused.

#include <cstring>
#include <string>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/stream_internal.h"

using namespace wwe::df;

namespace {

constexpr const char* kUnknownRecord = "Unknown configuration object type.";

// An entry of a code model's object table, as the C source writer emits it.
struct CodeObject {
  const char* name;
  const void* data;
};

struct Load {
  DataFlow* element;  // the element loaded into
  DataFlow* root;
  GS_Result* holder;
  // In-process sources, or none.
  const CodeObject* table;
  size_t tableCount;
  rcStack* addresses;
};

// A record read from the stream, released with the reader; `window` receives the data of a
// "keyed/stream" record as a window of the stream, which must be used up before the next read.
class Record {
 public:
  Record() = default;
  ~Record() { reset(); }
  void reset() {
    rcRelease(m_object);
    rcRelease(m_window);
    m_object = nullptr;
    m_window = nullptr;
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  int read(Load& load, ByteStream* stream) {
    GS_ResultClear(load.holder);
    m_object = Cntr_ObjReadRecord(load.holder, nullptr, stream, &m_window);
    if (m_object != nullptr) {
      rcRetain(m_object);
      if (m_window != nullptr) rcRetain(m_window);
      return 0;
    }
    int rc = wweStreamRC(stream);
    if (rc != WWE_RC_OK && rc != WWE_RC_END_OF_STREAM) {
      dfSetDetail(load.element, "%s", wweStreamErrorDetail(stream));
      return DF_RC_STREAM_FAILED;
    }
    dfSetDetail(load.element, "%s", load.holder->text);
    return DF_RC_FAILED;
  }

  const char* type() const { return m_object->def->name; }
  bool is(const char* name) const { return std::strcmp(type(), name) == 0; }
  template <typename T>
  T* data() const {
    return static_cast<T*>(m_object->data);
  }
  CntrObject* object() const { return m_object; }
  ByteStream* window() const { return m_window; }
  // The bytes of the window not read yet.
  uint64_t windowLeft() const {
    if (m_window == nullptr) return 0;
    auto* keyed = data<KeyedStream>();
    uint64_t used = wweStreamGetMeta(m_window, WWE_STREAM_BYTES_READ);
    return keyed->dataLength > used ? keyed->dataLength - used : 0;
  }
  // Skips what is left of the window, so that the stream stands at the next record.
  int finish(Load& load) {
    uint64_t left = windowLeft();
    if (left == 0) return 0;
    if (wweStreamSkip(m_window, 1, static_cast<size_t>(left)) != left) {
      dfSetDetail(load.element, "%s", wweStreamErrorDetail(m_window));
      return DF_RC_STREAM_FAILED;
    }
    return 0;
  }

 private:
  CntrObject* m_object = nullptr;
  ByteStream* m_window = nullptr;
};

// A key of a record: terminated within its length, not empty, without '.' (keys are local
// names; a dot would reach other elements).
const char* recordKey(const char* key, uint32_t length) {
  if (key == nullptr || length < 2 || std::memchr(key, '\0', length) == nullptr) return nullptr;
  if (key[0] == '\0' || std::strchr(key, '.') != nullptr) return nullptr;
  return key;
}

int refuse(Load& load, const char* what) {
  dfSetDetail(load.element, "%s", what);
  return DF_RC_UNKNOWN_CONFIG;
}

std::string join(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

// A header text of the element at `path`: declared as a "header-info" map entry and set.
int headerText(Load& load, const std::string& path, const Record& record) {
  auto* text = record.data<KeyedString>();
  const char* key = recordKey(text->key, text->keyLength);
  if (key == nullptr) return refuse(load, "Header text without a valid key.");
  std::string value;
  if (text->value != nullptr) {
    value.assign(text->value, strnlen(text->value, text->valueLength));
  }
  DataFlow* target = findPath(load.root, path);
  if (target == nullptr || !isBin(target)) return 0;
  if (int rc = dfSettingMap(target, key, "header-info", nullptr); rc != 0) return rc;
  if (int rc = dfSetString(target, key, value.c_str()); rc != 0) return rc;
  if (target != load.root && std::strcmp(key, "min-sdk-version") == 0) {
    dfRequireSdkVersion(load.root, value.c_str());
  }
  return 0;
}

// An object loaded for a setting: a reference to an identical object saved before stands
// for the object held by that setting (relative to the loaded element).
int resolveReference(Load& load, CntrObject* object, CntrObject** out) {
  *out = object;
  const char* target = keyedStringText(object);
  if (target == nullptr || !(static_cast<KeyedString*>(object->data)->flags & DF_KEYED_REFERENCE)) {
    return 0;
  }
  CntrObject* held = nullptr;
  std::string key = join(pathOf(load.element), target);
  if (int rc = dfGetObject(load.root, key.c_str(), &held); rc != 0) return rc;
  *out = held;
  return 0;
}

int declareMerge(Load& load, const std::string& path, const char* key, const char* setting) {
  DataFlow* target = findPath(load.root, path);
  if (target == nullptr) return refuse(load, kUnknownRecord);
  return dfSettingMap(target, key, setting, nullptr);
}

int writeObject(Load& load, const std::string& path, const char* key, CntrObject* object,
                uint32_t flags) {
  CntrObject* value = nullptr;
  if (int rc = resolveReference(load, object, &value); rc != 0) return rc;
  if (flags & DF_KEYED_MERGE) {
    if (int rc = declareMerge(load, path, key, "merge-object"); rc != 0) return rc;
  }
  return dfSetObject(load.root, join(path, key).c_str(), value);
}

// An object given by address (bit 29) or by table index (bit 28) on an in-process stream.
int inProcessObject(Load& load, const std::string& path, const Record& record) {
  auto* keyed = record.data<KeyedS64>();
  const char* key = recordKey(keyed->key, keyed->keyLength);
  if (key == nullptr || keyed->count < 1 || keyed->values == nullptr) {
    return refuse(load, kUnknownRecord);
  }
  const int64_t value = keyed->values[0];
  if ((keyed->flags & DF_KEYED_ADDRESS) && load.addresses != nullptr) {
    // Only objects the writer handed to this very stream (and keeps alive with it).
    for (size_t k = 0; k < load.addresses->count; ++k) {
      auto* candidate = static_cast<CntrObject*>(load.addresses->items[k]);
      if (reinterpret_cast<intptr_t>(candidate) == value) {
        return writeObject(load, path, key, candidate, keyed->flags);
      }
    }
    return refuse(load, kUnknownRecord);
  }
  if ((keyed->flags & DF_KEYED_REFERENCE) && load.table != nullptr) {
    if (value < 0 || static_cast<uint64_t>(value) >= load.tableCount) {
      dfSetDetail(load.element, "code object: index %lld outside the table of %zu objects",
                  static_cast<long long>(value), load.tableCount);
      return DF_RC_FAILED;
    }
    const CodeObject& entry = load.table[value];
    const Cntr_Def* def = nullptr;
    GS_ResultClear(load.holder);
    if (entry.name == nullptr || entry.data == nullptr ||
        Cntr_DefFind(load.holder, entry.name, &def) != 0) {
      dfSetDetail(load.element, "code object: %s", load.holder->text);
      return DF_RC_FAILED;
    }
    // Static data of the compiled model: read-only, never freed.
    CntrObject* object = static_cast<CntrObject*>(rcRetain(Cntr_ObjNew(1)));
    object->def = def;
    object->data = const_cast<void*>(entry.data);
    int rc = writeObject(load, path, key, object, keyed->flags);
    rcRelease(object);
    return rc;
  }
  return refuse(load, kUnknownRecord);
}

int loadSettings(Load& load, const std::string& path, ByteStream* stream, uint64_t length,
                 int depth);

// One record among an element's settings.
int loadRecord(Load& load, const std::string& path, Record& record, int depth) {
  if (record.is("keyed/string")) return headerText(load, path, record);
  if (record.is("keyed/stream")) {
    auto* keyed = record.data<KeyedStream>();
    const char* key = recordKey(keyed->key, keyed->keyLength);
    if (key == nullptr) return refuse(load, kUnknownRecord);
    ByteStream* window = record.window();
    if (keyed->flags & DF_KEYED_ELEMENT) {
      if (depth >= CNTR_MAX_DEPTH) {
        return refuse(load, "Element records are nested too deeply.");
      }
      if (window == nullptr) return 0;
      return loadSettings(load, join(path, key), window, keyed->dataLength, depth + 1);
    }
    if (keyed->flags & DF_KEYED_STREAM_DATA) {
      // The element takes what it needs from the stream during its setting change.
      return dfSetRcPtr(load.root, join(path, key).c_str(), window);
    }
    if (window == nullptr) return refuse(load, kUnknownRecord);
    GS_ResultClear(load.holder);
    CntrObject* object = Cntr_ObjReadRecord(load.holder, nullptr, window, nullptr);
    if (object == nullptr) {
      dfSetDetail(load.element, "%s", load.holder->text);
      return DF_RC_FAILED;
    }
    rcRetain(object);
    int rc = writeObject(load, path, key, object, keyed->flags);
    rcRelease(object);
    return rc;
  }
  if (record.is("keyed/double") || record.is("keyed/s32")) {
    const bool isDouble = record.is("keyed/double");
    uint32_t flags = isDouble ? record.data<KeyedDouble>()->flags : record.data<KeyedS32>()->flags;
    const char* rawKey = isDouble ? record.data<KeyedDouble>()->key : record.data<KeyedS32>()->key;
    uint32_t keyLength = isDouble ? record.data<KeyedDouble>()->keyLength
                                  : record.data<KeyedS32>()->keyLength;
    uint32_t count = isDouble ? record.data<KeyedDouble>()->count : record.data<KeyedS32>()->count;
    const char* key = recordKey(rawKey, keyLength);
    if (key == nullptr || count < 1) return refuse(load, kUnknownRecord);
    if (flags & DF_KEYED_MERGE) {
      int rc = declareMerge(load, path, key, isDouble ? "merge-double" : "merge-int32");
      if (rc != 0) return rc;
    }
    std::string full = join(path, key);
    return isDouble ? dfSetDouble(load.root, full.c_str(), record.data<KeyedDouble>()->values[0])
                    : dfSetInt(load.root, full.c_str(), record.data<KeyedS32>()->values[0]);
  }
  if (record.is("keyed/s64")) {
    uint32_t flags = record.data<KeyedS64>()->flags;
    if (flags & (DF_KEYED_ADDRESS | DF_KEYED_REFERENCE)) return inProcessObject(load, path, record);
  }
  return refuse(load, kUnknownRecord);
}

int loadSettings(Load& load, const std::string& path, ByteStream* stream, uint64_t length,
                 int depth) {
  while (wweStreamGetMeta(stream, WWE_STREAM_BYTES_READ) < length) {
    Record record;
    if (int rc = record.read(load, stream); rc != 0) return rc;
    if (int rc = loadRecord(load, path, record, depth); rc != 0) return rc;
    if (int rc = record.finish(load); rc != 0) return rc;
  }
  return 0;
}

// Reads the element record's header: the table of an in-process model, the element record
// itself, its header texts up to its "type". On success *body is the element's data with
// the type read; its length goes to *length.
int readHeader(Load& load, ByteStream* stream, Record& element) {
  if (int rc = element.read(load, stream); rc != 0) return rc;
  if (element.is("keyed/s64")) {
    auto* keyed = element.data<KeyedS64>();
    const bool table = (keyed->flags & (DF_KEYED_ELEMENT | DF_KEYED_ADDRESS)) ==
                       (DF_KEYED_ELEMENT | DF_KEYED_ADDRESS);
    if (!table) {
      dfSetDetail(load.element, "Expecting a \"keyed/s64\" object with module version, not 0x%u.",
                  keyed->flags);
      return DF_RC_UNKNOWN_CONFIG;
    }
    // The table of an in-process model: only the one handed over out of band.
    if (load.table == nullptr || keyed->count < 1 ||
        keyed->values[0] != reinterpret_cast<intptr_t>(load.table)) {
      return refuse(load, kUnknownRecord);
    }
    element.reset();
    if (int rc = element.read(load, stream); rc != 0) return rc;
  }
  if (!element.is("keyed/stream")) {
    dfSetDetail(load.element, "Expecting a \"keyed/stream\" object, found \"%s\" instead.",
                element.type());
    return DF_RC_UNKNOWN_CONFIG;
  }
  auto* keyed = element.data<KeyedStream>();
  if (!(keyed->flags & DF_KEYED_ELEMENT) || element.window() == nullptr || keyed->dataLength == 0) {
    dfSetDetail(load.element, "Expecting module version, not 0x%u.", keyed->flags);
    return DF_RC_UNKNOWN_CONFIG;
  }
  const std::string path = pathOf(load.element);
  while (true) {
    if (element.windowLeft() == 0) {
      dfSetDetail(load.element, "Expecting a \"keyed/string\" object, found \"%s\" instead.",
                  "end of data");
      return DF_RC_UNKNOWN_CONFIG;
    }
    Record text;
    if (int rc = text.read(load, element.window()); rc != 0) return rc;
    if (!text.is("keyed/string")) {
      dfSetDetail(load.element, "Expecting a \"keyed/string\" object, found \"%s\" instead.",
                  text.type());
      return DF_RC_UNKNOWN_CONFIG;
    }
    auto* header = text.data<KeyedString>();
    if (recordKey(header->key, header->keyLength) != nullptr && std::strcmp(header->key, "type") == 0) {
      return 0;
    }
    if (int rc = headerText(load, path, text); rc != 0) return rc;
  }
}

// Marks the top-level bin as loading while settings arrive, so that reads do not initialise
// the tree half-way.
class LoadingMark {
 public:
  explicit LoadingMark(DataFlow* root) : m_priv(binPriv(root)) {
    if (m_priv != nullptr) {
      m_was = (m_priv->flags & BIN_LOADING) != 0;
      m_priv->flags |= BIN_LOADING;
    }
  }
  ~LoadingMark() {
    if (m_priv != nullptr && !m_was) m_priv->flags &= static_cast<uint8_t>(~BIN_LOADING);
  }
  LoadingMark(const LoadingMark&) = delete;
  LoadingMark& operator=(const LoadingMark&) = delete;

 private:
  BinPriv* m_priv;
  bool m_was = false;
};

int load(DataFlow* e, ByteStream* stream, const CodeObject* table, size_t tableCount) {
  if (int rc = pending(e); rc != 0) return rc;
  if (stream == nullptr) {
    dfSetDetail(e, "NULL input stream");
    return e->rc = DF_RC_INVALID_ARGUMENT;
  }
  wwe::detail::ResultHolder holder;
  Load context{e, dfRoot(e), holder.get(), table, tableCount,
               wwe::detail::streamInProcessObjects(stream)};
  int rc = wweStreamOpen(stream);
  if (rc != WWE_RC_OK) {
    dfSetDetail(e, "%s", wweStreamErrorDetail(stream));
    rc = DF_RC_STREAM_FAILED;
  }
  Record element;
  if (rc == 0) rc = readHeader(context, stream, element);
  if (rc == 0) {
    LoadingMark mark(context.root);
    rc = loadSettings(context, pathOf(e), element.window(), element.data<KeyedStream>()->dataLength, 1);
  }
  if (rc == 0) rc = element.finish(context);
  e->rc = rc;
  if (rc == 0 && e->type->stateChange != nullptr) e->rc = rc = e->type->stateChange(e, DF_STATE_LOADED);
  return rc;
}

}  // namespace

extern "C" {

int dfLoad(DataFlow* e, ByteStream* stream) {
  wwe::detail::Held argument(stream);
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  return load(e, stream, nullptr, 0);
}

int dfLoadCodeModel(DataFlow* e, const WweCodeModel* model, size_t objectCount) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  if (model == nullptr || model->record == nullptr || model->recordSize == 0 ||
      (objectCount != 0 && model->objects == nullptr)) {
    dfSetDetail(e, "Invalid code model.");
    return e->rc = DF_RC_INVALID_ARGUMENT;
  }
  ByteStream* stream = wweStreamFromMemory(const_cast<void*>(model->record), model->recordSize, 0);
  wwe::detail::Held argument(stream);
  return load(e, stream, static_cast<const CodeObject*>(model->objects), objectCount);
}

}  // extern "C"
