#pragma once
// Our own writer of older stored task data and feature configurations: a current record written
// as a record of an older definition, each field taken from the current field it carries
// (adaptStoredFieldOrigin), nested records of an older kind written the same way (or by hand for
// the pieces with C structures), lists of kinds the old version cannot hold left empty. The
// result is the record's stored bytes, read back as a container Object like any stored model.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::adapt::testing {

class OldRecordWriter {
 public:
  // The stored record of `current` (of `currentName`) as version `oldName`.
  std::string record(const char* oldName, const char* currentName, const void* current) {
    return wwsearch::testing::packRecord(oldName, build(oldName, currentName, current));
  }

 private:
  static const Cntr_Def* def(const char* name) {
    const Cntr_Def* d = nullptr;
    return Cntr_DefFind(nullptr, name, &d) == 0 ? d : nullptr;
  }
  static bool pointerType(uint32_t type) {
    return type == CNTR_U8_ARRAY || type == CNTR_U16_ARRAY || type == CNTR_U32_ARRAY || type == CNTR_F32_ARRAY ||
           type == CNTR_F64_ARRAY || type == CNTR_STRUCT_ARRAY || type == CNTR_U64_ARRAY ||
           type == CNTR_BYTE_STREAM;
  }
  static size_t width(const Cntr_Field& f) {
    if (pointerType(f.type)) return sizeof(void*);
    const size_t scalar = f.type == CNTR_U8 ? 1 : f.type == CNTR_U16 ? 2 : f.type == CNTR_U32 || f.type == CNTR_F32 ? 4 : 8;
    return scalar * f.count;
  }
  static uint32_t length(const void* record, const Cntr_Field& f) {
    const auto* p = static_cast<const unsigned char*>(record) + f.offset;
    if (f.type == CNTR_U8) return *p;
    if (f.type == CNTR_U16) return *reinterpret_cast<const uint16_t*>(p);
    return *reinterpret_cast<const uint32_t*>(p);
  }
  static const void* pointer(const void* record, const Cntr_Field& f) {
    const void* p = nullptr;
    std::memcpy(&p, static_cast<const unsigned char*>(record) + f.offset, sizeof p);
    return p;
  }

  unsigned char* block(size_t size) {
    blocks_.emplace_back(new unsigned char[size == 0 ? 1 : size]());
    return blocks_.back().get();
  }

  // One element of the old kind `oldSub` from an element of `currentSub`.
  void element(const char* oldSub, const char* currentSub, const void* current, unsigned char* out, size_t stride) {
    if (std::strcmp(oldSub, "usearch/searchfC15") == 0) {
      std::memcpy(out, current, sizeof(SearchModelC15));  // the older form is the first 36 fields
    } else if (std::strcmp(oldSub, "adapt/adaptParamsTrig1") == 0) {
      const auto& p = *static_cast<const AdaptParamsTrig*>(current);
      auto& o = *reinterpret_cast<AdaptParamsTrig1*>(out);
      o.value0 = p.value0, o.ignorePhonesLength = p.ignorePhonesLength, o.ignorePhones = p.ignorePhones;
      o.text3Length = p.text3Length, o.text4 = p.text4;
      o.noiseIndexCount = p.noiseIndexCount, o.noiseIndexes = p.noiseIndexes;
      std::memcpy(o.sampPerCat, &p.sampPerCatWithin, sizeof o.sampPerCat);
      std::memcpy(o.tail, &p.learnRateWithin, sizeof o.tail);
      o.enableThreads = p.enableThreads;
    } else if (std::strcmp(oldSub, "adapt/adaptParamsNnsv1") == 0) {
      const auto& p = *static_cast<const AdaptParamsNnsv*>(current);
      auto& o = *reinterpret_cast<AdaptParamsNnsv1*>(out);
      o.value0 = p.value0, o.backgroundCount = p.backgroundCount, o.background = p.background;
      o.netCount = p.netCount, o.nets = p.nets;
      o.noiseIndexCount = p.noiseIndexCount, o.noiseIndexes = p.noiseIndexes;
      o.epochs = p.epochs, o.momentum = p.momentum;
      std::memcpy(o.tail, &p.learnRate, sizeof o.tail);
    } else if (std::strcmp(oldSub, "adapt/adaptNoiseWave1") == 0) {
      const auto& p = *static_cast<const AdaptNoiseWave*>(current);
      auto& o = *reinterpret_cast<AdaptNoiseWave1*>(out);
      o.levelCount = p.levelCount, o.levels = p.levels;
      o.sampleCount = p.sampleCount, o.samples = p.samples;
      o.attributeCount = p.attributeCount, o.attributes = p.attributes;
    } else {
      std::memcpy(out, build(oldSub, currentSub, current), stride);  // a derived kind
    }
  }

 public:
  // The old record in memory, its arrays shared with `current` or held by this writer.
  void* build(const char* oldName, const char* currentName, const void* current) {
    const Cntr_Def* oldDef = def(oldName);
    const Cntr_Def* curDef = def(currentName);
    if (oldDef == nullptr || curDef == nullptr) return nullptr;
    unsigned char* out = block(oldDef->size);
    for (uint32_t k = 0; k < oldDef->fieldCount; ++k) {
      const int origin = adaptStoredFieldOrigin(oldName, k);
      if (origin < 0) continue;
      const Cntr_Field& o = oldDef->fields[k];
      const Cntr_Field& c = curDef->fields[origin];
      const bool sameSub = o.sub == c.sub || (o.sub != nullptr && c.sub != nullptr && std::strcmp(o.sub, c.sub) == 0);
      if (o.type == c.type && sameSub && o.stride == c.stride) {
        std::memcpy(out + o.offset, static_cast<const unsigned char*>(current) + c.offset, width(o));
        continue;
      }
      const uint32_t n = length(current, curDef->fields[c.count]);
      const auto* elements = static_cast<const unsigned char*>(pointer(current, c));
      if (n == 0 || elements == nullptr) continue;
      const size_t stride = o.type == CNTR_STRUCT_ARRAY ? o.stride : 1;  // a list of one byte per record
      unsigned char* list = block(size_t{n} * stride);
      for (uint32_t e = 0; o.type == CNTR_STRUCT_ARRAY && e < n; ++e) {
        element(o.sub, c.sub, elements + size_t{e} * c.stride, list + size_t{e} * stride, stride);
      }
      std::memcpy(out + o.offset, &list, sizeof list);
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

using TaskDataStep = void* (*)(AdaptObject*, const void*);
inline constexpr TaskDataStep kTaskDataSteps[] = {
    Adapt_taskDataConvert1to2, Adapt_taskDataConvert2to3, Adapt_taskDataConvert3to4, Adapt_taskDataConvert4to5,
    Adapt_taskDataConvert5to6, Adapt_taskDataConvert6to7, Adapt_taskDataConvert7to8, Adapt_taskDataConvert8to9,
    Adapt_taskDataConvert9to10, Adapt_taskDataConvert10to11};

inline std::string taskDataName(int version) { return "adapt/taskDataTrig" + std::to_string(version); }

// Climbs from `version` to 11, each step on `adapt` (NULL: on an object of its own, quiet, as the
// glue does), freeing the records in between; the current record, or NULL.
inline void* climbTaskData(AdaptObject* adapt, int version, const void* data) {
  void* current = nullptr;
  for (int v = version; v < 11; ++v) {
    AdaptObject* own = nullptr;
    if (adapt == nullptr && Adapt_create(&own) == 0) own->verbosity = 0;
    void* next = kTaskDataSteps[v - 1](adapt != nullptr ? adapt : own, current != nullptr ? current : data);
    if (own != nullptr) Adapt_destroy(own);
    if (current != nullptr) {
      const Cntr_Def* def = nullptr;
      if (Cntr_DefFind(nullptr, taskDataName(v).c_str(), &def) == 0) Cntr_Free(nullptr, def, current);
      memFree(current);
    }
    if (next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

// Reads one stored record back; the Object is retained (release it).
inline CntrObject* readStored(const std::string& bytes) {
  ByteStream* in = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)));
  CntrObject* object = Cntr_ObjReadRecord(nullptr, nullptr, in, nullptr);
  rcRelease(in);
  if (object != nullptr) rcRetain(object);
  return object;
}

}  // namespace wwe::adapt::testing
