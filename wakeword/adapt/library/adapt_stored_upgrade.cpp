// Older stored task data, feature configurations and user objects, and their one-step upgrades.
//
// An older version of task data or of a feature configuration is the current definition with
// the changes of the later versions undone: fields dropped, fields of its own added, nested
// records of an older kind. Each field keeps an identity across versions (its number in the
// current version, or one of its own), so one mechanism serves every step: clone the old
// record through its definition, move every field the next version keeps into a zeroed record
// of that version, convert nested records whose kind changed, let the step set what is new,
// then free what the copy still holds and its shell.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/search/wwe_search.h"

namespace {

// ---- layouts ---------------------------------------------------------------------------------

// Identities of fields only older versions have.
constexpr int kOwnField = 1000;

struct Slot {
  Cntr_Field field;   // offset and length-field index are set when the layout is laid out
  int id;             // field number in the current version, or kOwnField + n
  int lengthId;       // identity of the length field of a pointer field, else -1
  const char* label;  // what a pointer field holds: its sub-definition, or a record name
};
using Layout = std::vector<Slot>;

bool isPointer(uint32_t type) {
  switch (type) {
    case CNTR_U8_ARRAY: case CNTR_U16_ARRAY: case CNTR_U32_ARRAY: case CNTR_F32_ARRAY:
    case CNTR_F64_ARRAY: case CNTR_STRUCT_ARRAY: case CNTR_U64_ARRAY: case CNTR_BYTE_STREAM:
      return true;
    default: return false;
  }
}

size_t scalarWidth(uint32_t type) {
  switch (type) {
    case CNTR_U8: return 1;
    case CNTR_U16: return 2;
    case CNTR_U32: case CNTR_F32: return 4;
    default: return 8;
  }
}

// Bytes the field takes in the structure, and its alignment.
size_t memoryWidth(const Cntr_Field& f) {
  if (isPointer(f.type)) return sizeof(void*);
  if (f.type == CNTR_STRUCT) return size_t{f.count} * f.stride;
  return scalarWidth(f.type) * f.count;
}
size_t alignment(const Cntr_Field& f) {
  if (isPointer(f.type) || f.type == CNTR_STRUCT) return alignof(void*);
  return scalarWidth(f.type);
}

// The layout of a registered definition; false for fields this mechanism does not carry.
bool layoutOf(const char* name, Layout& out) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, name, &def) != 0) return false;
  out.clear();
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    const Cntr_Field& f = def->fields[i];
    if (f.type == CNTR_NDVIEW || f.type == CNTR_LAYERS) return false;
    out.push_back({f, static_cast<int>(i), isPointer(f.type) ? static_cast<int>(f.count) : -1, f.sub});
  }
  return true;
}

int indexOf(const Layout& layout, int id) {
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

void drop(Layout& layout, std::initializer_list<int> ids) {
  for (int id : ids) {
    const int at = indexOf(layout, id);
    if (at >= 0) layout.erase(layout.begin() + at);
  }
}

// A struct array of another element kind.
void retype(Layout& layout, int id, const char* sub, size_t stride) {
  const int at = indexOf(layout, id);
  if (at < 0) return;
  layout[at].field.type = CNTR_STRUCT_ARRAY;
  layout[at].field.sub = sub;
  layout[at].field.stride = static_cast<uint32_t>(stride);
  layout[at].label = sub;
}

// A list of records whose layout this layer does not carry: read as one byte per element, so
// that a count can never claim elements that take no bytes of the record.
void opaque(Layout& layout, int id, const char* recordName) {
  const int at = indexOf(layout, id);
  if (at < 0) return;
  layout[at].field = Cntr_Field{CNTR_U8_ARRAY, 0, 0, 0, 0, nullptr};
  layout[at].label = recordName;
}

void insertBefore(Layout& layout, int beforeId, uint32_t type, int id) {
  const int at = beforeId < 0 ? static_cast<int>(layout.size()) : indexOf(layout, beforeId);
  if (at < 0) return;
  layout.insert(layout.begin() + at, Slot{Cntr_Field{type, 0, 1, 0, 0, nullptr}, id, -1, nullptr});
}

// A derived version: its definition and the identity of each field. Kept for the process.
struct Version {
  std::string name;
  Layout layout;
  std::vector<Cntr_Field> fields;
  Cntr_Def def{};
};

// Lays the fields out as a C compiler would and fills the definition; false when a length
// field was dropped while a field still counts with it.
bool layOut(Version& v) {
  size_t offset = 0, widest = 1;
  v.fields.clear();
  for (Slot& s : v.layout) {
    const size_t align = alignment(s.field);
    offset = (offset + align - 1) / align * align;
    s.field.offset = static_cast<uint32_t>(offset);
    if (s.lengthId >= 0) {
      const int length = indexOf(v.layout, s.lengthId);
      if (length < 0) return false;
      s.field.count = static_cast<uint32_t>(length);
    }
    offset += memoryWidth(s.field);
    widest = std::max(widest, align);
    v.fields.push_back(s.field);
  }
  v.def = Cntr_Def{v.name.c_str(), static_cast<uint32_t>((std::max<size_t>(offset, 1) + widest - 1) / widest * widest),
                   static_cast<uint32_t>(v.fields.size()), v.fields.data()};
  return true;
}

// The current version as registered (its offsets are those of its C structure).
bool current(Version& v, const char* name) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, name, &def) != 0 || !layoutOf(name, v.layout)) return false;
  v.name = name;
  v.fields.assign(def->fields, def->fields + def->fieldCount);
  v.def = *def;
  return true;
}

// ---- the two chains --------------------------------------------------------------------------

constexpr int kFeatureVersions = 5;
constexpr int kTaskVersions = 11;
constexpr char kPca1[] = "adapt/adaptPca1";
constexpr char kContAdapt1[] = "adapt/adaptContAdapt1";

struct Chains {
  Version feature[kFeatureVersions + 1];  // [1] .. [4]; [5] is the current definition's layout
  Version task[kTaskVersions + 1];        // [1] .. [10]; [11] likewise
  Cntr_Def opaqueDefs[2] = {{kPca1, 1, 0, nullptr}, {kContAdapt1, 1, 0, nullptr}};
  bool ready = false;
};

Chains& chains() {
  static Chains c;
  return c;
}

std::string versionName(const char* prefix, int version) { return prefix + std::to_string(version); }

// Feature configurations: each version added one list (with its count) before the frame period
// and sample rate; version 1 had neither and ended with two 16-bit values of its own.
bool deriveFeatures(Chains& c) {
  Version* f = c.feature;
  if (!current(f[5], "adapt/adaptFeatureObC5")) return false;
  f[4].layout = f[5].layout, drop(f[4].layout, {10, 11});
  f[3].layout = f[4].layout, drop(f[3].layout, {8, 9});
  f[2].layout = f[3].layout, drop(f[2].layout, {6, 7});
  f[1].layout = f[2].layout, drop(f[1].layout, {2, 3, 4, 5, 12, 13});
  insertBefore(f[1].layout, -1, CNTR_U16, kOwnField);
  insertBefore(f[1].layout, -1, CNTR_U16, kOwnField + 1);
  for (int v = 1; v < kFeatureVersions; ++v) {
    f[v].name = versionName("adapt/adaptFeatureObC", v);
    if (!layOut(f[v])) return false;
  }
  return true;
}

// Task data, from the current version back (current field numbers):
//   10: the PCA model (23) and continuous-adaptation data (25) of their first kinds;
//    9: no enrollment-check net (84-85);            8: no kind code (4), no operating points
//   (82-83);   7: no PCA model and continuous-adaptation data (22-25), first kinds of adaptation
//   and NNSV parameters and noise waves;             6: feature configuration 4;
//    5: searches "usearch/searchfC15" (39);          4: feature configuration 3;
//    3: no text and two u32 (26-29), two 16-bit values of its own instead, no discriminative
//   net (58-59), feature configuration 2;            2: feature configuration 1;
//    1: no 16-bit flag (17), text-to-phones data (20-21) or its two 16-bit values.
bool deriveTasks(Chains& c) {
  Version* t = c.task;
  if (!current(t[11], "adapt/taskDataTrig11")) return false;
  auto featureSize = [&c](int v) { return size_t{c.feature[v].def.size}; };
  t[10].layout = t[11].layout;
  opaque(t[10].layout, 23, kPca1);
  opaque(t[10].layout, 25, kContAdapt1);
  t[9].layout = t[10].layout, drop(t[9].layout, {84, 85});
  t[8].layout = t[9].layout, drop(t[8].layout, {4, 82, 83});
  t[7].layout = t[8].layout, drop(t[7].layout, {22, 23, 24, 25});
  retype(t[7].layout, 53, "adapt/adaptParamsTrig1", sizeof(AdaptParamsTrig1));
  retype(t[7].layout, 55, "adapt/adaptParamsNnsv1", sizeof(AdaptParamsNnsv1));
  retype(t[7].layout, 81, "adapt/adaptNoiseWave1", sizeof(AdaptNoiseWave1));
  t[6].layout = t[7].layout, retype(t[6].layout, 45, "adapt/adaptFeatureObC4", featureSize(4));
  t[5].layout = t[6].layout, retype(t[5].layout, 39, "usearch/searchfC15", sizeof(SearchModelC15));
  t[4].layout = t[5].layout, retype(t[4].layout, 45, "adapt/adaptFeatureObC3", featureSize(3));
  t[3].layout = t[4].layout, drop(t[3].layout, {26, 27, 28, 29, 58, 59});
  insertBefore(t[3].layout, 30, CNTR_U16, kOwnField);
  insertBefore(t[3].layout, 30, CNTR_U16, kOwnField + 1);
  retype(t[3].layout, 45, "adapt/adaptFeatureObC2", featureSize(2));
  t[2].layout = t[3].layout, retype(t[2].layout, 45, "adapt/adaptFeatureObC1", featureSize(1));
  t[1].layout = t[2].layout, drop(t[1].layout, {17, 20, 21, kOwnField, kOwnField + 1});
  for (int v = 1; v < kTaskVersions; ++v) {
    t[v].name = versionName("adapt/taskDataTrig", v);
    if (!layOut(t[v])) return false;
  }
  return true;
}

const Version* derived(const char* name) {
  Chains& c = chains();
  if (!c.ready || name == nullptr) return nullptr;
  for (int v = 1; v < kFeatureVersions; ++v) {
    if (c.feature[v].name == name) return &c.feature[v];
  }
  for (int v = 1; v < kTaskVersions; ++v) {
    if (c.task[v].name == name) return &c.task[v];
  }
  return nullptr;
}

// ---- field access ----------------------------------------------------------------------------

unsigned char* at(void* record, const Cntr_Field& f) { return static_cast<unsigned char*>(record) + f.offset; }
const unsigned char* at(const void* record, const Cntr_Field& f) {
  return static_cast<const unsigned char*>(record) + f.offset;
}

uint32_t lengthValue(const void* record, const Cntr_Field& f) {
  const unsigned char* p = at(record, f);
  switch (f.type) {
    case CNTR_U8: return *p;
    case CNTR_U16: { uint16_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CNTR_U32: { uint32_t v; std::memcpy(&v, p, sizeof v); return v; }
    default: return 0;
  }
}
void setLength(void* record, const Cntr_Field& f, uint32_t value) {
  unsigned char* p = at(record, f);
  if (f.type == CNTR_U8) *p = static_cast<uint8_t>(value);
  if (f.type == CNTR_U16) { const auto v = static_cast<uint16_t>(value); std::memcpy(p, &v, sizeof v); }
  if (f.type == CNTR_U32) std::memcpy(p, &value, sizeof value);
}
void* pointerAt(const void* record, const Cntr_Field& f) {
  void* p = nullptr;
  std::memcpy(&p, at(record, f), sizeof p);
  return p;
}
void setPointer(void* record, const Cntr_Field& f, void* value) { std::memcpy(at(record, f), &value, sizeof value); }

// A field of one version by its identity.
struct FieldRef {
  const Version& version;
  void* record;
  const Cntr_Field* field(int id) const {
    const int i = indexOf(version.layout, id);
    return i < 0 ? nullptr : &version.fields[static_cast<size_t>(i)];
  }
  uint32_t length(int id) const { const Cntr_Field* f = field(id); return f != nullptr ? lengthValue(record, *f) : 0; }
  void* pointer(int id) const { const Cntr_Field* f = field(id); return f != nullptr ? pointerAt(record, *f) : nullptr; }
};

// ---- nested records whose kind changed ----------------------------------------------------------

using ElementConvert = void* (*)(AdaptObject* adapt, const void* element);

void* refusePca(AdaptObject* adapt, const void*) {
  adaptError(adapt, "Error: can't convert task data 10 object for PCA");
  return nullptr;
}
void* refuseContAdapt(AdaptObject* adapt, const void*) {
  adaptError(adapt, "Error: can't convert task data 10 object for contAdapt");
  return nullptr;
}
void* convertSearch(AdaptObject* adapt, const void* element) {
  SearchModel* model = convertSearchfC15(static_cast<const SearchModelC15*>(element));
  if (model == nullptr) adaptError(adapt, "Error: can't convert searchfC15 object to searchfC16");
  return model;
}
template <int From>
void* convertFeature(AdaptObject* adapt, const void* element) {
  void* out = nullptr;
  return adaptFeatureObCConvert(adapt, From, element, &out) == 0 ? out : nullptr;
}
void* convertParamsTrig(AdaptObject* adapt, const void* e) {
  return adaptParamsTrigConvert1to2(adapt, static_cast<const AdaptParamsTrig1*>(e));
}
void* convertParamsNnsv(AdaptObject* adapt, const void* e) {
  return adaptParamsNnsvConvert1to2(adapt, static_cast<const AdaptParamsNnsv1*>(e));
}
void* convertNoiseWave(AdaptObject* adapt, const void* e) {
  return adaptNoiseWaveConvert1to2(adapt, static_cast<const AdaptNoiseWave1*>(e));
}

struct ElementStep {
  const char* from;
  const char* to;
  ElementConvert convert;
};
const ElementStep kElementSteps[] = {
    {kPca1, "adapt/adaptPca2", refusePca},
    {kContAdapt1, "adapt/adaptContAdapt2", refuseContAdapt},
    {"usearch/searchfC15", "usearch/searchfC16", convertSearch},
    {"adapt/adaptFeatureObC1", "adapt/adaptFeatureObC2", convertFeature<1>},
    {"adapt/adaptFeatureObC2", "adapt/adaptFeatureObC3", convertFeature<2>},
    {"adapt/adaptFeatureObC3", "adapt/adaptFeatureObC4", convertFeature<3>},
    {"adapt/adaptFeatureObC4", "adapt/adaptFeatureObC5", convertFeature<4>},
    {"adapt/adaptParamsTrig1", "adapt/adaptParamsTrig2", convertParamsTrig},
    {"adapt/adaptParamsNnsv1", "adapt/adaptParamsNnsv2", convertParamsNnsv},
    {"adapt/adaptNoiseWave1", "adapt/adaptNoiseWave2", convertNoiseWave},
};

bool sameLabel(const char* a, const char* b) {
  return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Builds the new list of a field whose elements changed kind, element by element, into `out`
// (the count was moved with its own field). The copy keeps the old list, freed with it.
bool convertList(AdaptObject* adapt, const Slot& from, const Cntr_Field& fromField, const void* copy,
                 uint32_t count, const Slot& to, const Cntr_Field& toField, void* out, const char* failure) {
  if (count == 0) return true;
  const auto* elements = static_cast<const unsigned char*>(pointerAt(copy, fromField));
  const ElementStep* step = nullptr;
  for (const ElementStep& s : kElementSteps) {
    if (sameLabel(s.from, from.label) && sameLabel(s.to, to.label)) step = &s;
  }
  if (elements == nullptr || step == nullptr) {
    adaptError(adapt, failure);
    return false;
  }
  const size_t fromStride = fromField.type == CNTR_STRUCT_ARRAY ? fromField.stride : 1;
  auto* list = static_cast<unsigned char*>(memAlloc(size_t{count} * toField.stride));
  std::memset(list, 0, size_t{count} * toField.stride);
  setPointer(out, toField, list);
  for (uint32_t k = 0; k < count; ++k) {
    void* element = step->convert(adapt, elements + size_t{k} * fromStride);
    if (element == nullptr) return false;
    std::memcpy(list + size_t{k} * toField.stride, element, toField.stride);
    memFree(element);  // its arrays now belong to the list
  }
  return true;
}

// What a step sets beyond the moved fields (which it reads in the new record); false with a
// text in the object stops it.
using StepHook = bool (*)(AdaptObject* adapt, const FieldRef& next);

const Cntr_Def* findDef(const char* name) {
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, name, &def) == 0 ? def : nullptr;
}

void freeRecord(const Cntr_Def* def, void* record) {
  if (record == nullptr) return;
  Cntr_Free(nullptr, def, record);
  memFree(record);
}

// The one upgrade mechanism: clone, move, convert, complete, free the copy.
void* upgrade(AdaptObject* adapt, const Version& from, const Version& to, const void* old, const char* cloneText,
              const char* failure, StepHook hook) {
  if (old == nullptr) return nullptr;
  const Cntr_Def* fromDef = findDef(from.name.c_str());
  const Cntr_Def* toDef = findDef(to.name.c_str());
  void* copy = fromDef != nullptr && toDef != nullptr ? Cntr_Clone(nullptr, fromDef, old) : nullptr;
  if (copy == nullptr) {
    adaptError(adapt, cloneText);
    return nullptr;
  }
  void* out = memAlloc(toDef->size);
  std::memset(out, 0, toDef->size);
  bool ok = true;
  for (size_t j = 0; ok && j < to.layout.size(); ++j) {
    const Slot& target = to.layout[j];
    const int i = indexOf(from.layout, target.id);
    if (i < 0) continue;  // new in this version: zero unless the step sets it
    const Slot& source = from.layout[static_cast<size_t>(i)];
    const Cntr_Field& fromField = from.fields[static_cast<size_t>(i)];
    const Cntr_Field& toField = to.fields[j];
    const bool same = fromField.type == toField.type && sameLabel(source.label, target.label) &&
                      memoryWidth(fromField) == memoryWidth(toField) && fromField.stride == toField.stride;
    if (same) {
      std::memcpy(at(out, toField), at(copy, fromField), memoryWidth(toField));
      if (isPointer(toField.type)) setPointer(copy, fromField, nullptr);  // now owned by `out`
      continue;
    }
    if (!isPointer(fromField.type) || toField.type != CNTR_STRUCT_ARRAY) {
      adaptError(adapt, failure);
      ok = false;
      break;
    }
    const uint32_t count = lengthValue(copy, from.fields[fromField.count]);
    ok = convertList(adapt, source, fromField, copy, count, target, toField, out, failure);
  }
  if (ok && hook != nullptr) ok = hook(adapt, FieldRef{to, out});
  freeRecord(fromDef, copy);
  if (ok) return out;
  freeRecord(toDef, out);
  return nullptr;
}

bool installed() { return wweAdaptInstall() == 0 && chains().ready; }

// ---- task-data steps ---------------------------------------------------------------------------

constexpr int kEnrollParamCount = 50;  // its list is field 51
constexpr int kEnrollParams = 51;
constexpr int kSvFlag = 17;
constexpr int kAdaptParamCount = 52;
constexpr int kAdaptParams = 53;

// Replaces the enrollment parameter list with `count` entries: the old ones (as many as fit),
// zeros after them.
int32_t* resizeEnrollParams(const FieldRef& next, uint32_t count) {
  const uint32_t oldCount = next.length(kEnrollParamCount);
  const auto* oldValues = static_cast<const int32_t*>(next.pointer(kEnrollParams));
  auto* values = static_cast<int32_t*>(memAlloc(size_t{count} * sizeof(int32_t)));
  std::memset(values, 0, size_t{count} * sizeof(int32_t));
  if (oldValues != nullptr) std::memcpy(values, oldValues, std::min(oldCount, count) * sizeof(int32_t));
  memFree(next.pointer(kEnrollParams));
  setPointer(next.record, *next.field(kEnrollParams), values);
  setLength(next.record, *next.field(kEnrollParamCount), count);
  return values;
}

// Version 2 gained the 16-bit flag and five enrollment parameters (entries 14-18).
bool taskStep1(AdaptObject* adapt, const FieldRef& next) {
  const auto* params = static_cast<const AdaptParamsTrig1*>(next.pointer(kAdaptParams));
  const uint16_t flag = next.length(kAdaptParamCount) > 0 && params != nullptr && params->text3Length > 0 &&
                        params->text4 != nullptr;
  setLength(next.record, *next.field(kSvFlag), flag);
  const uint32_t oldCount = next.length(kEnrollParamCount);
  constexpr uint32_t kLimit = 22, kExpected = 23;
  if (oldCount > kLimit) {
    std::printf("Error: internal error converting enrollment parameters: ");
    std::printf("have %d parameters, expected %d\n", static_cast<int>(oldCount + 5), static_cast<int>(kExpected));
    adaptError(adapt, "Error: internal error converting enrollment parameters");
    return false;
  }
  const uint32_t count = oldCount + 5;
  int32_t* values = resizeEnrollParams(next, count);
  const int32_t added[] = {0, 3, 0, 0, 0};  // context postprocess, enrollments, with context, save audio, side states
  for (uint32_t k = 0; k < 5 && 14 + k < count; ++k) values[14 + k] = added[k];
  return true;
}

// Version 9 holds exactly 23 enrollment parameters, the last three 0, 0, -1.
bool taskStep8(AdaptObject*, const FieldRef& next) {
  int32_t* values = resizeEnrollParams(next, 23);
  values[20] = 0, values[21] = 0, values[22] = -1;
  return true;
}

template <int From>
void* taskStep(AdaptObject* adapt, const void* data, StepHook hook = nullptr) {
  if (!installed()) {
    adaptError(adapt, "Error: task data definitions are not installed");
    return nullptr;
  }
  const std::string clone = "Error: can't clone task data " + std::to_string(From) + " object";
  const std::string failure = "Error: can't convert task data " + std::to_string(From) + " object";
  return upgrade(adapt, chains().task[From], chains().task[From + 1], data, clone.c_str(), failure.c_str(), hook);
}

// ---- feature configurations ----------------------------------------------------------------------

constexpr int kMfccCount = 0, kMfcc = 1, kFramePeriod = 12, kSampleRate = 13;

// Version 2 takes its frame period (toward zero) and sample rate from the first MFCC configuration.
bool featureStep1(AdaptObject* adapt, const FieldRef& next) {
  const auto* mfcc = static_cast<const ImfccddC*>(next.pointer(kMfcc));
  if (next.length(kMfccCount) == 0 || mfcc == nullptr) {
    adaptError(adapt, "Error: can't convert feature configuration 1 object without MFCC configuration");
    return false;
  }
  const float period = std::trunc(mfcc->framePeriodMs);
  if (!(period >= INT16_MIN && period <= INT16_MAX)) {
    adaptError(adapt, "Error: can't convert feature configuration 1 object, frame period out of range");
    return false;
  }
  setLength(next.record, *next.field(kFramePeriod), static_cast<uint16_t>(static_cast<int16_t>(period)));
  setLength(next.record, *next.field(kSampleRate), mfcc->sampleRate);
  return true;
}

// ---- user objects --------------------------------------------------------------------------------

template <typename Object>
int destroyUsers(Object* users, const char* name, const char* operation) {
  if (users == nullptr) {
    std::printf("called %s() with NULL pointer(s)\n", operation);
    return ADAPT_ERROR_ARGUMENT;
  }
  wweAdaptInstall();
  if (const Cntr_Def* def = findDef(name)) Cntr_Free(nullptr, def, users);
  memFree(users);
  return ADAPT_OK;
}

template <typename Out, typename From, typename To>
Out* convertUsers(AdaptObject* adapt, const AdaptUserObject* users, int from,
                  To* (*convertUser)(AdaptObject*, const From*), int (*destroy)(Out*)) {
  if (users == nullptr || (users->count > 0 && users->users == nullptr)) {
    char text[64];
    std::snprintf(text, sizeof text, "Error: can't convert user object %d -> %d", from, from + 1);
    adaptError(adapt, text);
    return nullptr;
  }
  auto* out = static_cast<Out*>(memAlloc(sizeof(Out)));
  std::memset(static_cast<void*>(out), 0, sizeof(Out));
  if (users->count == 0) return out;
  auto* converted = static_cast<To*>(memAlloc(users->count * sizeof(To)));
  std::memset(static_cast<void*>(converted), 0, users->count * sizeof(To));
  out->users = converted;
  const auto* old = static_cast<const From*>(users->users);
  for (uint16_t k = 0; k < users->count; ++k) {
    To* user = convertUser(adapt, &old[k]);
    if (user == nullptr) {
      destroy(out);  // frees the users converted so far
      return nullptr;
    }
    converted[k] = *user;
    out->count = static_cast<uint16_t>(k + 1);
    memFree(user);
  }
  return out;
}

}  // namespace

extern "C" {

int adaptStoredVersionsInstall(void) {
  Chains& c = chains();
  if (c.ready) return 0;
  if (!deriveFeatures(c) || !deriveTasks(c)) return 1;
  std::vector<Cntr_Def> defs(std::begin(c.opaqueDefs), std::end(c.opaqueDefs));
  for (int v = 1; v < kFeatureVersions; ++v) defs.push_back(c.feature[v].def);
  for (int v = 1; v < kTaskVersions; ++v) defs.push_back(c.task[v].def);
  // The table keeps pointers to these definitions, their fields and names (which live in `c`).
  static std::vector<Cntr_Def> kept;
  kept = std::move(defs);
  if (Cntr_AddDefs(nullptr, kept.data(), kept.size()) != 0) return 1;
  c.ready = true;
  return 0;
}

int adaptStoredFieldOrigin(const char* name, uint32_t field) {
  const Version* v = wweAdaptInstall() == 0 ? derived(name) : nullptr;
  if (v == nullptr || field >= v->layout.size()) return -1;
  const int id = v->layout[field].id;
  return id >= kOwnField ? -1 : id;
}

void* Adapt_taskDataConvert1to2(AdaptObject* a, const void* d) { return taskStep<1>(a, d, taskStep1); }
void* Adapt_taskDataConvert2to3(AdaptObject* a, const void* d) { return taskStep<2>(a, d); }
void* Adapt_taskDataConvert3to4(AdaptObject* a, const void* d) { return taskStep<3>(a, d); }
void* Adapt_taskDataConvert4to5(AdaptObject* a, const void* d) { return taskStep<4>(a, d); }
void* Adapt_taskDataConvert5to6(AdaptObject* a, const void* d) { return taskStep<5>(a, d); }
void* Adapt_taskDataConvert6to7(AdaptObject* a, const void* d) { return taskStep<6>(a, d); }
void* Adapt_taskDataConvert7to8(AdaptObject* a, const void* d) { return taskStep<7>(a, d); }
void* Adapt_taskDataConvert8to9(AdaptObject* a, const void* d) { return taskStep<8>(a, d, taskStep8); }
void* Adapt_taskDataConvert9to10(AdaptObject* a, const void* d) { return taskStep<9>(a, d); }
void* Adapt_taskDataConvert10to11(AdaptObject* a, const void* d) { return taskStep<10>(a, d); }

int adaptFeatureObCConvert(AdaptObject* adapt, int fromVersion, const void* config, void** out) {
  if (out == nullptr) return ADAPT_ERROR_ARGUMENT;
  *out = nullptr;
  if (config == nullptr || fromVersion < 1 || fromVersion >= kFeatureVersions) {
    adaptError(adapt, "Error: can't convert feature configuration object");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (!installed()) return ADAPT_ERROR_INTERNAL;
  const std::string clone = "Error: can't clone feature configuration " + std::to_string(fromVersion) + " object";
  const std::string failure = "Error: can't convert feature configuration " + std::to_string(fromVersion) + " object";
  *out = upgrade(adapt, chains().feature[fromVersion], chains().feature[fromVersion + 1], config, clone.c_str(),
                 failure.c_str(), fromVersion == 1 ? featureStep1 : nullptr);
  return *out != nullptr ? ADAPT_OK : ADAPT_ERROR_INTERNAL;
}

int Adapt_userObjectDestroy2(AdaptUserObject* u) { return destroyUsers(u, "adapt/adaptUser2", "Adapt_userObjectDestroy2"); }
int Adapt_userObjectDestroy3(AdaptUserObject* u) { return destroyUsers(u, "adapt/adaptUser3", "Adapt_userObjectDestroy3"); }
int Adapt_userObjectDestroy4(AdaptUserObject* u) { return destroyUsers(u, "adapt/adaptUser4", "Adapt_userObjectDestroy4"); }
int Adapt_userObjectDestroy5(AdaptUserObject* u) { return destroyUsers(u, "adapt/adaptUser5", "Adapt_userObjectDestroy5"); }
int Adapt_userObjectDestroy(AdaptUsers* u) { return destroyUsers(u, "adapt/adaptUser6", "Adapt_userObjectDestroy"); }

AdaptUserObject* Adapt_userObjectConvert1to2(AdaptObject* a, const AdaptUserObject* u) {
  return convertUsers<AdaptUserObject>(a, u, 1, triggerUserConvert1to2, Adapt_userObjectDestroy2);
}
AdaptUserObject* Adapt_userObjectConvert2to3(AdaptObject* a, const AdaptUserObject* u) {
  return convertUsers<AdaptUserObject>(a, u, 2, triggerUserConvert2to3, Adapt_userObjectDestroy3);
}
AdaptUserObject* Adapt_userObjectConvert3to4(AdaptObject* a, const AdaptUserObject* u) {
  return convertUsers<AdaptUserObject>(a, u, 3, triggerUserConvert3to4, Adapt_userObjectDestroy4);
}
AdaptUserObject* Adapt_userObjectConvert4to5(AdaptObject* a, const AdaptUserObject* u) {
  return convertUsers<AdaptUserObject>(a, u, 4, triggerUserConvert4to5, Adapt_userObjectDestroy5);
}
AdaptUsers* Adapt_userObjectConvert5to6(AdaptObject* a, const AdaptUserObject* u) {
  return convertUsers<AdaptUsers>(a, u, 5, triggerUserConvert5to6, Adapt_userObjectDestroy);
}

}  // extern "C"
