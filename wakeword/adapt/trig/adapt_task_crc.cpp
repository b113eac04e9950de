// The task CRC and the CRCs of shared data: one walk over the container definitions of the
// stored records, with a short table of the records whose identity is fed differently.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "wakeword/adapt/library/adapt_crc.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::adapt {
namespace {

using wwe::cntr::Kind;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

enum class FloatFeed : uint8_t {
  kScaled,     // integer part of value x 8192 as a signed 32-bit value
  kTruncated,  // integer part as an unsigned 32-bit value, negatives 0
};

// How one field is fed when a record's rule lists its fields.
struct FieldRule {
  uint32_t field;
  // Elements fed: the count in this field (zeros past the array's own length), else its own.
  uint32_t countField = kNone;
  // Another array of the same length fed element by element alternating with this one.
  uint32_t interleave = kNone;
  // Sub-structures: only the first record, and of it fields [0, subFields).
  bool firstRecordOnly = false;
  uint32_t subFields = kNone;
};

struct RecordRule {
  const char* definition;
  std::vector<FieldRule> fields;  // empty: every field in declared order
  FloatFeed fixedFloats = FloatFeed::kTruncated;
  FloatFeed arrayFloats = FloatFeed::kScaled;
};

std::vector<FieldRule> fieldRange(uint32_t first, uint32_t end) {
  std::vector<FieldRule> out;
  for (uint32_t f = first; f < end; ++f) out.push_back(FieldRule{f});
  return out;
}

// The records whose walk is not every field in order. Everything else is fed whole, fixed
// floats truncated and float arrays scaled.
const std::vector<RecordRule>& rules() {
  static const std::vector<RecordRule> table = [] {
    std::vector<RecordRule> r;
    // Fields 36-40 (pool hint, keyword statistics) came later and are not part of the identity.
    r.push_back({"usearch/searchfC16", fieldRange(0, 36)});
    // The exit sources and slots are fed for the count of entry transitions; past their own
    // length (a model with more entries than exits) zeros stand in for the missing elements.
    std::vector<FieldRule> phonerec = fieldRange(0, 25);
    phonerec[18].countField = 5;
    phonerec[19].countField = 5;
    r.push_back({"phonerec/const2", phonerec});
    r.push_back({"adapt/adaptPca2",
                 {{0}, {2}, {3, kNone, kNone, true}, {4}, {5}, {6}, {7}, {10}, {11}, {16}, {20}, {22}}});
    r.push_back({"adapt/adaptContAdapt2", {{0}, {5}, {6, kNone, kNone, true, 10}, {7}, {8}}});
    // Noise features: the counts first, then the energies, then phones and states in pairs.
    r.push_back({"adapt/adaptTriggerFeat1", {{0}, {1}, {2}, {3}, {4}, {6}, {8}, {7}, {9, kNone, 10}}});
    // A shared noise wave's attributes (rate, 0, 1) are fed as whole numbers.
    r.push_back({"wave", {}, FloatFeed::kTruncated, FloatFeed::kTruncated});
    return r;
  }();
  return table;
}

const RecordRule& ruleFor(const char* definition) {
  static const RecordRule whole{"", {}};
  for (const RecordRule& r : rules())
    if (std::strcmp(r.definition, definition) == 0) return r;
  return whole;
}

uint16_t floatWord(double v, FloatFeed how) {
  if (std::isnan(v)) return 0;
  if (how == FloatFeed::kScaled) {
    const double scaled = std::trunc(v * 8192.0);
    const double clamped = std::fmin(std::fmax(scaled, -2147483648.0), 2147483647.0);
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(clamped)));
  }
  const double whole = std::trunc(v);
  if (!(whole > 0)) return 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(std::fmin(whole, 4294967295.0)));
}

class Walker {
 public:
  explicit Walker(CrcFeed& feed) : m_feed(feed) {}

  int record(const Cntr_Def* def, const void* data, int depth, uint32_t fieldEnd = kNone) {
    if (depth > CNTR_MAX_DEPTH) return 0;
    const RecordRule& rule = ruleFor(def->name);
    if (rule.fields.empty()) {
      for (uint32_t i = 0; i < def->fieldCount && i < fieldEnd; ++i)
        if (field(def, data, FieldRule{i}, rule, depth) != 0) return 1;
      return 0;
    }
    for (const FieldRule& f : rule.fields) {
      if (f.field >= def->fieldCount || f.field >= fieldEnd) continue;
      if (field(def, data, f, rule, depth) != 0) return 1;
    }
    return 0;
  }

 private:
  // Element k of a value block of `type` at `base` fed as one word.
  void value(uint32_t type, const unsigned char* base, uint64_t k, const RecordRule& rule, bool fixed) {
    const FloatFeed floats = fixed ? rule.fixedFloats : rule.arrayFloats;
    switch (type) {
      case CNTR_U8:
      case CNTR_U8_ARRAY:
      case CNTR_BYTE_STREAM: m_feed(base[k]); return;
      case CNTR_U16:
      case CNTR_U16_ARRAY: m_feed(load<uint16_t>(base, k)); return;
      case CNTR_U32:
      case CNTR_U32_ARRAY: m_feed(static_cast<uint16_t>(load<uint32_t>(base, k))); return;
      case CNTR_U64:
      case CNTR_U64_ARRAY: m_feed(static_cast<uint16_t>(load<uint64_t>(base, k))); return;
      case CNTR_F32:
      case CNTR_F32_ARRAY: m_feed(floatWord(load<float>(base, k), floats)); return;
      case CNTR_F64:
      case CNTR_F64_ARRAY: m_feed(floatWord(load<double>(base, k), floats)); return;
      default: return;
    }
  }

  template <typename T>
  static T load(const unsigned char* base, uint64_t k) {
    T v;
    std::memcpy(&v, base + k * sizeof(T), sizeof v);
    return v;
  }

  int field(const Cntr_Def* def, const void* data, const FieldRule& rule, const RecordRule& floats, int depth) {
    const Cntr_Field& f = def->fields[rule.field];
    const unsigned char* at = static_cast<const unsigned char*>(data) + f.offset;
    switch (wwe::cntr::info(f.type).kind) {
      case Kind::SCALAR:
        for (uint32_t k = 0; k < f.count; ++k) value(f.type, at, k, floats, true);
        return 0;
      case Kind::ARRAY: {
        const auto* p = static_cast<const unsigned char*>(wwe::cntr::loadPointer(data, f.offset));
        const uint32_t own = p != nullptr ? wwe::cntr::loadLength(def, data, f.count) : 0;
        if (rule.interleave != kNone) {
          const Cntr_Field& g = def->fields[rule.interleave];
          const auto* q = static_cast<const unsigned char*>(wwe::cntr::loadPointer(data, g.offset));
          const uint32_t other = q != nullptr ? wwe::cntr::loadLength(def, data, g.count) : 0;
          for (uint32_t k = 0; k < own && k < other; ++k) {
            value(f.type, p, k, floats, false);
            value(g.type, q, k, floats, false);
          }
          return 0;
        }
        const uint32_t fed = rule.countField != kNone ? wwe::cntr::loadLength(def, data, rule.countField) : own;
        for (uint32_t k = 0; k < fed; ++k) {
          if (k < own) value(f.type, p, k, floats, false);
          else m_feed(0);
        }
        return 0;
      }
      case Kind::STRUCT:
      case Kind::STRUCT_ARRAY: {
        const Cntr_Def* sub = nullptr;
        if (Cntr_DefFind(nullptr, f.sub, &sub) != 0) return 1;
        const unsigned char* p = at;
        uint32_t n = f.count;
        if (f.type == CNTR_STRUCT_ARRAY) {
          p = static_cast<const unsigned char*>(wwe::cntr::loadPointer(data, f.offset));
          n = p != nullptr ? wwe::cntr::loadLength(def, data, f.count) : 0;
        }
        if (rule.firstRecordOnly && n > 1) n = 1;
        for (uint32_t k = 0; k < n; ++k)
          if (record(sub, p + static_cast<size_t>(k) * f.stride, depth + 1, rule.subFields) != 0) return 1;
        return 0;
      }
      default: return 0;  // row tables and slots point into data fed elsewhere
    }
  }

  CrcFeed& m_feed;
};

}  // namespace

int walkRecord(const char* definition, const void* data, CrcFeed& feed) {
  const Cntr_Def* def = nullptr;
  if (data == nullptr || Cntr_DefFind(nullptr, definition, &def) != 0) return 1;
  return Walker(feed).record(def, data, 0);
}

}  // namespace wwe::adapt

namespace {

using wwe::adapt::CrcFeed;
using wwe::adapt::walkRecord;

int recogWalk(const AdaptRecog& r, CrcFeed& feed) {
  for (uint16_t i = 0; r.acousticModels != nullptr && i < r.acousticModelCount; ++i)
    if (walkRecord("adapt/adaptAcousticModel1", &r.acousticModels[i], feed) != 0) return 1;
  for (uint16_t i = 0; r.features != nullptr && i < r.featureCount; ++i)
    if (wwe::adapt::featureObFeed(&r.features[i], feed) != 0) return 1;
  for (uint32_t i = 0; r.list != nullptr && i < r.listCount; ++i) feed(static_cast<uint16_t>(r.list[i]));
  feed(static_cast<uint16_t>(r.value34));
  feed(static_cast<uint16_t>(r.value35));
  for (uint16_t i = 0; r.names != nullptr && i < r.namesCount; ++i)
    feed(static_cast<uint16_t>(namesTaskCRC(&r.names[i])));
  for (uint16_t i = 0; r.searchModel != nullptr && i < r.searchCount; ++i)
    if (walkRecord("usearch/searchfC16", &r.searchModel[i], feed) != 0) return 1;
  if (r.phoneRecCount > 0 && r.phoneRec != nullptr && walkRecord("phonerec/const2", r.phoneRec, feed) != 0) return 1;
  return 0;
}

int taskWalk(const AdaptTask& t, CrcFeed& feed) {
  for (uint16_t i = 0; t.recogs != nullptr && i < t.recogCount; ++i)
    if (recogWalk(t.recogs[i], feed) != 0) return 1;
  for (uint16_t i = 0; t.nnsv != nullptr && i < t.nnsvCount; ++i) {
    const AdaptParamsNnsv& p = t.nnsv[i];
    for (uint16_t k = 0; p.nets != nullptr && k < p.netCount; ++k)
      if (walkRecord("dnn/fC", &p.nets[k], feed) != 0) return 1;
  }
  for (uint16_t i = 0; t.pca != nullptr && i < t.pcaCount; ++i)
    if (walkRecord("adapt/adaptPca2", &t.pca[i], feed) != 0) return 1;
  for (uint16_t i = 0; t.contAdapt != nullptr && i < t.contAdaptCount; ++i)
    if (walkRecord("adapt/adaptContAdapt2", &t.contAdapt[i], feed) != 0) return 1;
  return 0;
}

}  // namespace

extern "C" {

int adaptTrig_taskCrcWalk(AdaptObject* adapt, const AdaptTask* task, void (*word)(void*, uint16_t), void* context,
                          uint32_t* crc) {
  if (adapt == nullptr || task == nullptr || crc == nullptr) {
    adaptError(adapt, "called adaptTrig_computeTaskCRC() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  CrcFeed feed(0, word, context);
  if (taskWalk(*task, feed) != 0) {
    adaptError(adapt, "AdaptTrig_computeTaskCRC() failed to walk the task");
    return ADAPT_ERROR_INTERNAL;
  }
  if (feed.value() == 0) {
    adaptError(adapt, "AdaptTrig_computeTaskCRC() yielded CRC of 0");
    return ADAPT_ERROR_INTERNAL;
  }
  *crc = feed.value();
  return 0;
}

int adaptTrig_computeTaskCRC(AdaptObject* adapt, const AdaptTask* task, uint32_t* crc) {
  return adaptTrig_taskCrcWalk(adapt, task, nullptr, nullptr, crc);
}

uint32_t sharedDataCRC(AdaptObject* adapt, int32_t type, const void* data) {
  if (data == nullptr) return 0;
  CrcFeed feed;
  switch (type) {
    case 0:
      feed(1);  // the entry keeps one background object
      return walkRecord("adapt/adaptBackgroundData1", data, feed) == 0 ? feed.value() : 0;
    case 2:
      if (wwe::adapt::featureConfigFeed(static_cast<const AdaptFeatureObC*>(data), feed) != 0) {
        adaptError(adapt, "error getting feature objectC CRC");
        return 0;
      }
      return feed.value();
    case 3: return walkRecord("adapt/adaptTriggerFeat1", data, feed) == 0 ? feed.value() : 0;
    case 4: return walkRecord("wave", data, feed) == 0 ? feed.value() : 0;
    default: adaptError(adapt, "unknown task type"); return 0;
  }
}

}  // extern "C"
