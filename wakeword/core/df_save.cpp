// Saving element trees as model streams (formats 0, 1, 3-7) and as C code models (format 8);
// the dot picture and the subset code (formats 2 and 9) are in df_save_text.cpp.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/df_save_internal.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/stream_internal.h"

using namespace wwe::df;

namespace {

// Settings with this id bypass filter(), so header texts are written in each format that goes
// through saveElement. kConfigId counts only on a bin and under the name "config".
constexpr uint32_t kHeaderInfoId = 42;
constexpr uint32_t kConfigId = 15;
constexpr size_t kTableStart = 32;
constexpr size_t kStreamPiece = 4096;

// Object rules a filter hands back for a setting.
enum : unsigned {
  INTO_TABLE = 1,      // a code model's object table
  AS_ADDRESS = 2,      // the object's address (in-process streams)
  ONCE = 4,            // identical objects once, later ones as references
  KEEP_MERGE = 8,      // bin configurations keep their merge entries
};

constexpr int kSkip = DF_RC_SKIP;

// One instance lives for a single saveModel call and is passed down the whole recursion, so
// duplicates are found across elements and table indices run on through the tree. The references
// in table and addresses are dropped at the end of saveModel.
struct Save {
  DataFlow* top;  // the element saved
  int format;
  GS_Result* holder;
  std::vector<std::string> filterWords;   // format 7
  std::map<std::string, std::string> digests;  // SHA-1 of a packed object -> its setting key
  CntrObject** table = nullptr;  // format 8, retained
  size_t tableCount = 0;
  size_t tableCapacity = 0;
  rcStack* addresses = nullptr;  // format 6
};

// Fails the save with the stream's detail.
int streamFailure(DataFlow* e, ByteStream* s) {
  dfSetDetail(e, "%s", wweStreamErrorDetail(s));
  return DF_RC_STREAM_FAILED;
}

// Writes one keyed record of `def` with `data` (a structure on the stack; nothing is kept).
int writeRecord(Save& save, ByteStream* out, const char* defName, void* data) {
  const Cntr_Def* def = nullptr;
  // The holder is shared by the steps of a save, so it is cleared first; a text copied from it on
  // failure then belongs to this call.
  GS_ResultClear(save.holder);
  if (Cntr_DefFind(save.holder, defName, &def) != 0) {
    dfSetDetail(save.top, "%s", save.holder->text);
    return DF_RC_FAILED;
  }
  CntrObject record{data, def, 0};
  if (Cntr_ObjWrite(save.holder, &record, out) != 0) {
    // A failed write can come from the stream or from the record itself. The stream's own code
    // decides which detail is reported and whether the result is DF_RC_STREAM_FAILED or
    // DF_RC_FAILED.
    if (wweStreamRC(out) != WWE_RC_OK) return streamFailure(save.top, out);
    dfSetDetail(save.top, "%s", save.holder->text);
    return DF_RC_FAILED;
  }
  return 0;
}

uint32_t length(const char* text) { return static_cast<uint32_t>(std::strlen(text) + 1); }

int writeString(Save& save, ByteStream* out, const char* key, const char* value, uint32_t flags) {
  KeyedString record{const_cast<char*>(key), const_cast<char*>(value), flags,
                     key != nullptr ? length(key) : 0, length(value)};
  return writeRecord(save, out, "keyed/string", &record);
}

int writeS64(Save& save, ByteStream* out, const char* key, int64_t value, uint32_t flags) {
  KeyedS64 record{const_cast<char*>(key), &value, flags, length(key), 1};
  return writeRecord(save, out, "keyed/s64", &record);
}

int writeStreamRecord(Save& save, ByteStream* out, const char* key, const std::string& data,
                      uint32_t flags) {
  KeyedStream record{flags, const_cast<char*>(key),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())), length(key),
                     static_cast<uint32_t>(data.size())};
  return writeRecord(save, out, "keyed/stream", &record);
}

// Everything a growable text stream holds.
std::string drain(ByteStream* s) {
  std::string bytes;
  char piece[kStreamPiece];
  while (true) {
    // A short read marks the end. With 8192 bytes held, the reads give 4096, 4096 and 0, and the
    // last one ends the loop.
    size_t n = wweStreamRead(s, piece, 1, sizeof piece);
    bytes.append(piece, n);
    if (n < sizeof piece) break;
  }
  return bytes;
}

// The packed record of an object.
int packObject(Save& save, const CntrObject* object, const char* key, std::string* out) {
  uint32_t size = 0;
  GS_ResultClear(save.holder);
  if (Cntr_ObjRecordSize(save.holder, object, &size) != 0) {
    dfSetDetail(save.top, "Could not determine packed Object length.");
    return DF_RC_FAILED;
  }
  // The string serves as the output buffer, sized by the first pass. After packing, index tells
  // how many bytes were written; a difference from size fails the save.
  out->assign(size, '\0');
  size_t index = 0;
  if (Cntr_ObjPack(save.holder, object, out->data(), &index) != 0 || index != size) {
    dfSetDetail(save.top, "Could not pack %s for %s", object->def->name, key);
    return DF_RC_FAILED;
  }
  return 0;
}

std::string digestOf(const std::string& bytes) {
  char hex[41];
  Sha1Context* sha = sha1New(nullptr);
  sha1Update(sha, bytes.data(), bytes.size());
  sha1Hex(sha, hex);
  return hex;
}

// A configuration without the map entries that declare merge values.
CntrObject* withoutMergeEntries(CntrObject* config) {
  // Works on a clone, so the element's own configuration keeps its merge entries. The clone is
  // returned without a retain; the caller takes the reference.
  CntrObject* copy = Cntr_ObjClone(nullptr, config);
  if (copy == nullptr) return nullptr;
  auto* c = static_cast<DataflowBinConfig*>(copy->data);
  uint32_t kept = 0;
  for (uint32_t k = 0; k < c->settingCount; ++k) {
    DataflowBinSet& entry = c->settings[k];
    bool merge = entry.setting != nullptr && entry.settingLength > 6 &&
                 std::strncmp(entry.setting, "merge-", 6) == 0;
    if (merge) {
      memFree(entry.name);
      memFree(entry.setting);
      memFree(entry.targets);
      continue;
    }
    // Kept entries move down in their old order: with a, merge-x, b the third goes to slot 1 and
    // the count becomes 2. Slots past the new count still hold stale pointers, so the count has to
    // shrink too.
    c->settings[kept++] = entry;
  }
  c->settingCount = kept;
  return copy;
}

// Takes a reference of its own, so the caller may release the object. The new entry's index is
// tableCount - 1 afterwards, which writeObject saves in the record. Capacity grows 32, 64, 128.
void tablePush(Save& save, CntrObject* object) {
  if (save.tableCount == save.tableCapacity) {
    save.tableCapacity = save.tableCapacity == 0 ? kTableStart : save.tableCapacity * 2;
    save.table = static_cast<CntrObject**>(
        memRealloc(save.table, save.tableCapacity * sizeof(CntrObject*)));
  }
  save.table[save.tableCount++] = static_cast<CntrObject*>(rcRetain(object));
}

// The key of a setting relative to the saved element.
std::string relativeKey(const Save& save, DataFlow* e, const char* local) {
  // References must resolve inside the saved model, where save.top is the outermost element, so
  // its path is cut off. With top "a.b" and e "a.b.c", the local name "config" gives "c.config";
  // for top itself the path becomes empty and the key is "config". The + 1 skips the dot.
  std::string path = pathOf(e);
  std::string base = pathOf(save.top);
  if (!base.empty()) path = path.size() > base.size() ? path.substr(base.size() + 1) : "";
  return path.empty() ? std::string(local) : path + "." + local;
}

// Strips merge entries, looks for an earlier identical object, then emits a table index, an
// address or packed bytes. Whichever object value points to, this function holds one reference to
// it, so a replacement has to release the old one.
int writeObject(Save& save, ByteStream* out, DataFlow* e, const char* local, CntrObject* object,
                unsigned rules, uint32_t mergeFlag) {
  CntrObject* value = static_cast<CntrObject*>(rcRetain(object));
  int rc = 0;
  // Stripping comes before the digest, so two configurations that differ only in merge entries
  // count as identical. With AS_ADDRESS the original object goes out, not a copy.
  if (std::strcmp(object->def->name, "dataflow/bin/config") == 0 &&
      !(rules & (AS_ADDRESS | KEEP_MERGE))) {
    CntrObject* stripped = withoutMergeEntries(object);
    if (stripped == nullptr) {
      rcRelease(value);
      dfSetDetail(save.top, "Could not pack %s for %s", object->def->name, local);
      return DF_RC_FAILED;
    }
    rcRelease(value);
    value = static_cast<CntrObject*>(rcRetain(stripped));
  }
  std::string packed;
  if (rules & ONCE) {
    rc = packObject(save, value, local, &packed);
    if (rc == 0) {
      std::string key = relativeKey(save, e, local);
      // emplace leaves an existing entry alone, so at->second names the first setting that held
      // these bytes, even when the object has turned up several times.
      auto [at, first] = save.digests.emplace(digestOf(packed), key);
      if (!first) {
        // A repeated object: a reference to the setting that holds the first one.
        const Cntr_Def* def = nullptr;
        Cntr_DefFind(nullptr, "keyed/string", &def);
        // Heap memory, unlike the records written elsewhere: with INTO_TABLE the reference object
        // stays in the table after this function returns.
        auto* reference = static_cast<KeyedString*>(memAlloc(sizeof(KeyedString)));
        std::memset(reference, 0, sizeof *reference);
        reference->value = copyText(at->second.c_str(), &reference->valueLength);
        reference->flags = DF_KEYED_REFERENCE;
        rcRelease(value);
        value = static_cast<CntrObject*>(rcRetain(Cntr_ObjCreate(nullptr, def, reference)));
        // Makes the branch below pack the reference; otherwise the full bytes of the repeated
        // object would be written.
        packed.clear();
      }
    }
  }
  if (rc == 0) {
    if (rules & INTO_TABLE) {
      tablePush(save, value);
      rc = writeS64(save, out, local, static_cast<int64_t>(save.tableCount - 1),
                    DF_KEYED_REFERENCE | mergeFlag);
    } else if (rules & AS_ADDRESS) {
      rcStackPush(save.addresses, value);
      rc = writeS64(save, out, local, reinterpret_cast<intptr_t>(value),
                    DF_KEYED_ADDRESS | mergeFlag);
    } else {
      // Bytes already packed for the digest are used again; formats without ONCE pack here for the
      // first time.
      if (packed.empty()) rc = packObject(save, value, local, &packed);
      if (rc == 0) rc = writeStreamRecord(save, out, local, packed, mergeFlag);
    }
  }
  rcRelease(value);
  return rc;
}

// A stream setting: its remaining bytes, after which the setting holds nothing.
int writeStreamSetting(Save& save, ByteStream* out, DataFlow* e, const char* local,
                       ByteStream* stream) {
  // Keeps the stream alive during the reading. The setting is unset only after a successful write,
  // so a failed write leaves it in place, though its stream has been read.
  rcRetain(stream);
  std::string data;
  char piece[kStreamPiece];
  int rc = 0;
  while (true) {
    size_t n = wweStreamRead(stream, piece, 1, sizeof piece);
    data.append(piece, n);
    if (n == sizeof piece) continue;
    if (!wweStreamAtEnd(stream) && wweStreamRC(stream) != WWE_RC_OK) rc = streamFailure(save.top, stream);
    break;
  }
  rcRelease(stream);
  if (rc != 0) return rc;
  if ((rc = writeStreamRecord(save, out, local, data, DF_KEYED_STREAM_DATA)) != 0) return rc;
  return dfUnset(e, local);
}

// Which settings a format saves, and how.
int filter(const Save& save, DataFlow* e, const DataFlowSettingInfo* s, const char* local,
           unsigned* rules) {
  const uint32_t kind = dfSettingKind(s);
  const bool config = kind == DF_KIND_CONFIG;
  const bool binConfig = isBin(e) && dfSettingId(s) == kConfigId && std::strcmp(local, "config") == 0;
  *rules = 0;
  switch (save.format) {
    case DF_SAVE_MODEL: *rules = ONCE; return config ? 0 : kSkip;
    case DF_SAVE_MODEL_FULL: return config ? 0 : kSkip;
    case DF_SAVE_BIN_CONFIGS: return binConfig ? 0 : kSkip;
    case DF_SAVE_RUNTIME: {
      *rules = ONCE | KEEP_MERGE;
      const bool object = dfSettingType(s) == DF_TYPE_OBJECT;
      return (object && (kind == DF_KIND_RUNTIME || kind == DF_KIND_ON_DEMAND)) ||
                     kind == DF_KIND_MERGE
                 ? 0
                 : kSkip;
    }
    case DF_SAVE_NO_BIN_CONFIGS: *rules = ONCE; return config && !binConfig ? 0 : kSkip;
    case DF_SAVE_IN_PROCESS: *rules = AS_ADDRESS | KEEP_MERGE; return config ? 0 : kSkip;
    case DF_SAVE_FILTERED: {
      if (!config || binConfig) return kSkip;
      std::string key = pathOf(e);
      key = key.empty() ? std::string(local) : key + "." + local;
      for (const std::string& word : save.filterWords) {
        // Words match as plain prefixes of the full path, not of one relative to the saved
        // element: "a.b" lets through "a.b.c" and also "a.bc". Without words nothing passes.
        if (key.compare(0, word.size(), word) == 0) return 0;
      }
      return kSkip;
    }
    case DF_SAVE_CODE_MODEL: *rules = INTO_TABLE | ONCE; return config ? 0 : kSkip;
    default: return kSkip;
  }
}

int saveSetting(Save& save, ByteStream* out, DataFlow* e, const char* local,
                const DataFlowSettingInfo* s) {
  unsigned rules = 0;
  int rc = filter(save, e, s, local, &rules);
  if (rc == kSkip) return 0;
  if (rc != 0) return rc;
  const uint32_t mergeFlag = dfSettingKind(s) == DF_KIND_MERGE ? DF_KEYED_MERGE : 0;
  const uint32_t type = dfSettingType(s);
  if (type == DF_TYPE_RCPTR && isBin(e)) return 0;
  DataFlowValue value{};
  rc = readSetting(e, local, type, &value);
  // A setting without a value is normal and is left out. Code and text are reset so that the miss
  // does not linger as an error on the element.
  if (rc == DF_RC_NO_VALUE) {
    e->rc = 0;
    clearTopText(e);
    return 0;
  }
  if (rc != 0) return rc;
  switch (type) {
    case DF_TYPE_DOUBLE: {
      KeyedDouble record{const_cast<char*>(local), &value.d, mergeFlag, length(local), 1};
      return writeRecord(save, out, "keyed/double", &record);
    }
    case DF_TYPE_INT32: {
      KeyedS32 record{const_cast<char*>(local), &value.i, mergeFlag, length(local), 1};
      return writeRecord(save, out, "keyed/s32", &record);
    }
    case DF_TYPE_OBJECT:
      if (value.p == nullptr) return 0;
      return writeObject(save, out, e, local, static_cast<CntrObject*>(value.p), rules, mergeFlag);
    default:
      if (!wwe::detail::isStream(value.p)) return 0;
      return writeStreamSetting(save, out, e, local, static_cast<ByteStream*>(value.p));
  }
}

bool isHeaderInfo(const DataFlowSettingInfo* s) { return dfSettingId(s) == kHeaderInfoId; }

// One element record: header texts, the type (outermost only), a bin's "config" and
// children, then the other settings.
int saveElement(Save& save, DataFlow* e, int depth, ByteStream* out) {
  if (depth >= CNTR_MAX_DEPTH) {
    dfSetDetail(save.top, "Element tree is nested too deeply.");
    return DF_RC_FAILED;
  }
  // The element's contents are gathered in a stream of their own, because the enclosing record
  // needs their complete size and bytes before it can be written.
  ByteStream* body = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1u << 30)));
  int rc = 0;
  // Collected before anything is saved: the list is walked three times (headers, a bin's
  // configuration, the rest), and saving a stream setting unsets it, which should not happen
  // inside forEachSetting.
  std::vector<std::pair<std::string, const DataFlowSettingInfo*>> settings;
  forEachSetting(e, [&](const char* local, const DataFlowSettingInfo* s) {
    settings.emplace_back(local, s);
  });
  for (const auto& [local, s] : settings) {
    if (rc != 0 || !isHeaderInfo(s)) continue;
    CntrObject* object = nullptr;
    DataFlowValue value{};
    if (readSetting(e, local.c_str(), DF_TYPE_OBJECT, &value) != 0) {
      e->rc = 0;
      clearTopText(e);
      continue;
    }
    object = static_cast<CntrObject*>(value.p);
    const char* text = keyedStringText(object);
    if (text != nullptr) rc = writeString(save, body, local.c_str(), text, 0);
  }
  if (rc == 0 && depth == 0) rc = writeString(save, body, "type", e->type->name, 0);
  const bool bin = isBin(e);
  auto isBinConfig = [&](const std::string& local, const DataFlowSettingInfo* s) {
    return bin && dfSettingId(s) == kConfigId && local == "config";
  };
  if (rc == 0 && bin) {
    for (const auto& [local, s] : settings) {
      if (rc == 0 && isBinConfig(local, s)) rc = saveSetting(save, body, e, local.c_str(), s);
    }
    // Index 0 stands for the bin itself, so the children start at 1.
    for (uint32_t k = 1; rc == 0 && k < childCount(e); ++k) {
      rc = saveElement(save, child(e, k), depth + 1, body);
    }
  }
  for (const auto& [local, s] : settings) {
    if (rc != 0) break;
    if (isHeaderInfo(s) || isBinConfig(local, s)) continue;
    rc = saveSetting(save, body, e, local.c_str(), s);
  }
  // The body becomes the data of one record under the element's short name. For a child, out is
  // the parent's body, so child records end up nested inside their bin's record; DF_KEYED_ELEMENT
  // tells them from settings.
  if (rc == 0) rc = writeStreamRecord(save, out, e->shortName, drain(body), DF_KEYED_ELEMENT);
  rcRelease(body);
  return rc;
}

// Raises the saved element's "min-sdk-version" header, declaring it on a bin without one.
void requireVersion(DataFlow* e, const char* version) {
  // Only a setting that does not exist is declared; another outcome of the read leaves the header
  // as it is. The error state is wiped after the probe and after the raise, so neither can stop
  // the save.
  if (isBin(e)) {
    DataFlowValue unused{};
    if (readSetting(e, "min-sdk-version", DF_TYPE_OBJECT, &unused) == DF_RC_SETTING_NOT_FOUND) {
      dfSettingMap(e, "min-sdk-version", "header-info", nullptr);
    }
    e->rc = 0;
    clearTopText(e);
  }
  dfRequireSdkVersion(e, version);
  e->rc = 0;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && text[k] == ' ') ++k;
    size_t end = text.find(' ', k);
    if (end == std::string::npos) end = text.size();
    // Runs of spaces and trailing ones yield no words: " a  b " gives a and b.
    if (end > k) out.push_back(text.substr(k, end - k));
    k = end;
  }
  return out;
}

int saveCodeModel(Save& save, ByteStream* stream) {
  ByteStream* record = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(4096, 1u << 30)));
  // This call also fills save.table, so it has to finish before Cntr_WriteCModel gets the table.
  int rc = saveElement(save, save.top, 0, record);
  std::string bytes = rc == 0 ? drain(record) : std::string();
  rcRelease(record);
  if (rc == 0) {
    // The element record as one Object: its length and name line come off the front.
    GS_ResultClear(save.holder);
    ByteStream* in = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
    CntrObject* root = Cntr_ObjReadRecord(save.holder, nullptr, in, nullptr);
    rcRelease(in);
    std::string identifier;
    // With no "tag-identifier" at the root the name is "wwemodel"; with three table entries the
    // closing line then reads "#define wwemodel_objects 3".
    if (!readText(dfRoot(save.top), "tag-identifier", &identifier)) identifier = "wwemodel";
    if (root == nullptr) {
      dfSetDetail(save.top, "%s", save.holder->text);
      rc = DF_RC_FAILED;
    } else {
      rcRetain(root);
      GS_ResultClear(save.holder);
      if (Cntr_WriteCModel(save.holder, root, identifier.c_str(), 1, save.table, save.tableCount,
                           stream) != 0) {
        dfSetDetail(save.top, "%s", save.holder->text);
        rc = DF_RC_FAILED;
      } else if (wweStreamPrint(stream, "#define %s_objects %zu\n", identifier.c_str(),
                                save.tableCount) == 0) {
        rc = streamFailure(save.top, stream);
      }
      rcRelease(root);
    }
  }
  return rc;
}

int saveModel(DataFlow* e, int format, ByteStream* stream) {
  wwe::detail::ResultHolder holder;
  Save save{e, format, holder.get(), {}, {}};
  if (format == DF_SAVE_MODEL) {
    // The element gets its save state before anything is written; a non-zero result ends the save
    // there. The version is raised ahead of saveElement, which writes it with the other headers.
    int rc = e->type->stateChange != nullptr ? e->type->stateChange(e, DF_STATE_SAVE) : 0;
    if (rc != 0) return rc;
    requireVersion(e, "6.12.0");
  } else if (format == DF_SAVE_RUNTIME || format == DF_SAVE_NO_BIN_CONFIGS) {
    requireVersion(e, "6.11.0");
  }
  if (format == DF_SAVE_FILTERED) {
    std::string text;
    // When the root has no filter text the word list stays empty, and the result holds header
    // texts, the type and child elements but no other settings.
    if (readText(dfRoot(e), "setting:filter", &text)) save.filterWords = words(text);
  }
  if (format == DF_SAVE_IN_PROCESS) save.addresses = static_cast<rcStack*>(rcRetain(rcStackNew(0)));
  int rc = format == DF_SAVE_CODE_MODEL ? saveCodeModel(save, stream) : saveElement(save, e, 0, stream);
  // Only a complete save hands its objects over. A stream that already has a stack gets the new
  // ones added to it, so those of an earlier save are kept.
  if (rc == 0 && save.addresses != nullptr) {
    // The objects stay alive with the stream; a loader accepts exactly these addresses.
    if (rcStack* marked = wwe::detail::streamInProcessObjects(stream)) {
      for (size_t k = 0; k < save.addresses->count; ++k) rcStackPush(marked, save.addresses->items[k]);
    } else {
      wwe::detail::streamSetInProcessObjects(stream, save.addresses);
    }
  }
  rcRelease(save.addresses);
  for (size_t k = 0; k < save.tableCount; ++k) rcRelease(save.table[k]);
  memFree(save.table);
  return rc;
}

}  // namespace

extern "C" {

int dfSave(DataFlow* e, int format, ByteStream* stream) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  if (stream == nullptr) {
    dfSetDetail(e, "NULL output stream");
    return e->rc = DF_RC_INVALID_ARGUMENT;
  }
  wwe::detail::Held argument(stream);  // an inline stream belongs to the call
  int rc = 0;
  // The dot format's number lies between the first and last model format, so it has to be picked
  // out before the range test, or it would go to saveModel.
  if (wweStreamOpen(stream) != WWE_RC_OK) {
    rc = streamFailure(e, stream);
  } else if (format == DF_SAVE_DOT) {
    rc = wwe::df::saveDot(e, stream);
  } else if (format == DF_SAVE_SUBSET) {
    rc = wwe::df::saveSubset(e, stream);
  } else if (format >= DF_SAVE_MODEL && format <= DF_SAVE_CODE_MODEL) {
    rc = saveModel(e, format, stream);
  }
  return e->rc = rc;
}

}  // extern "C"
