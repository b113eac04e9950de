// "config-select": loads one of a model's stored configurations (an operating point 1..20 or a
// named mode, each a "keyed/stream" setting under a common key prefix) into a named bin, lets
// an application enumerate the operating points, and re-times a reset element. No ports.
//
// "error-init": fails its init and push with a configured code and text, so that a model can
// carry an error of its own.

#include <cstdio>
#include <cstring>
#include <string>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

enum : int32_t {
  kStartOffsetMs = 204,
  kOperatingPoint = 206,
  kAvailablePoint = 209,
  kOperatingPointIterator = 211,
  kBinName = 263,
  kPrefix = 264,
  kResetSlot = 266,
  kBufferName = 375,
  kMode = 385,
  kErrorMessage = 423,
  kReturnCode = 424
};
constexpr uint32_t kErrorCategory = 7;
constexpr uint32_t kConfigurationCategory = 30;
// Bounds the enumeration only. csSetting takes any point from 0 up, and apply reports one that has
// no configuration.
constexpr int kLastPoint = 20;
constexpr size_t kKeyLimit = 128;

const char* const kNameTypes[] = {"keyed/string", nullptr};

// ---------------------------------------------------------------------------------------
// config-select

struct ConfigSelect {
  static constexpr const char* kTypeName = "config-select";
  std::string binName, bufferName, mode, prefix, resetSlot;
  // Kept apart from the values because 0 is a valid point. A mode takes precedence over a point
  // until the mode is removed.
  bool hasMode = false, hasPoint = false;
  // Added to the offset that reset computes from the buffered history.
  double startOffsetMs = 0;
  int32_t operatingPoint = 0;
  int32_t offered = 0;  // the point an iterator is on, 0 for none
  // While false, a choice is only stored. Once the first init or load has set it, a new mode,
  // point or reset slot acts at once.
  bool applied = false;
};

// The stored configuration's key for `suffix`: 0, 1 for a key of 128 characters or more.
int keyFor(const ConfigSelect* p, const std::string& suffix, std::string* key) {
  *key = p->prefix + suffix;
  // Drops the separator when the suffix is empty: the prefix "op." with "3" gives "op.3", and with
  // an empty mode it gives "op".
  if (!key->empty() && key->back() == '.') key->pop_back();
  return key->size() >= kKeyLimit ? DF_RC_FAILED : 0;
}

// The "keyed/stream" stored under `key`, or NULL (the element's rc is left clear).
const KeyedStream* storedStream(DataFlow* e, const std::string& key, const char** typeName) {
  // `typeName` separates the two failures: it is NULL when nothing is stored, and names the type
  // when the object is not a "keyed/stream". The result points into the stored object; nothing is
  // copied.
  CntrObject* object = nullptr;
  const int rc = dfGetObject(e, key.c_str(), &object);
  if (rc != 0 || object == nullptr) {
    dfClearRC(e);
    *typeName = nullptr;
    return nullptr;
  }
  *typeName = object->def != nullptr ? object->def->name : "";
  return std::strcmp(*typeName, "keyed/stream") == 0 ? static_cast<const KeyedStream*>(object->data) : nullptr;
}

// Turns the current choice into a key, finds the stream stored there and loads its bytes into the
// bin. The lookups come before the load, so a missing or wrongly typed configuration leaves the
// bin as it was.
int apply(DataFlow* e, ConfigSelect* p) {
  const std::string suffix = p->hasMode ? p->mode : std::to_string(p->operatingPoint);
  std::string key;
  if (keyFor(p, suffix, &key) != 0) {
    dfSetDetail(e, "Setting path is too long.");
    return DF_RC_FAILED;
  }
  const char* typeName = nullptr;
  const KeyedStream* stored = storedStream(e, key, &typeName);
  if (typeName == nullptr) {
    if (p->hasMode) {
      dfSetDetail(e, "%s %s is not defined.", "mode", p->mode.c_str());
    } else {
      dfSetDetail(e, "%s %d is not defined.", "operating-point", p->operatingPoint);
    }
    return DF_RC_CONFIG_MISSING;
  }
  if (stored == nullptr) {
    dfSetDetail(e, "Unexpected container type for %s: %s", key.c_str(), typeName);
    return DF_RC_FAILED;
  }
  DataFlow* bin = nullptr;
  if (int rc = dfFind(e, p->binName.c_str(), &bin); rc != 0) return rc;
  ByteStream* stream = wweStreamFromMemory(stored->data, stored->dataLength, 0);
  if (stream == nullptr) return DF_RC_NO_MEMORY;
  // Keeps the stream alive across the load; the release after it drops this reference whether the
  // load worked or not.
  rcRetain(stream);
  const int rc = dfLoad(bin, stream);
  rcRelease(stream);
  // The load reports its error on the bin. It is copied over because a caller of this element
  // looks for the detail here.
  if (rc != 0) dfSetDetail(e, "%s", dfErrorDetail(bin));
  return rc;
}

// Discards the slot's state and, when a buffer is named, sets the slot's start offset to the
// length of the audio in that buffer plus the configured offset. An empty slot name turns the
// whole step off.
int reset(DataFlow* e, ConfigSelect* p) {
  if (p->resetSlot.empty()) return 0;
  DataFlow* slot = nullptr;
  if (int rc = dfFind(e, p->resetSlot.c_str(), &slot); rc != 0) return rc;
  const int rc = dfStateChange(slot, DF_STATE_DISCARD);
  // The result is already kept in `rc`; the slot itself must not stay in error, or the calls below
  // would meet it.
  dfClearRC(slot);
  if (p->bufferName.empty()) return rc;
  int32_t rate = 0;
  // A slot with no sample rate, or a rate of 0, gets no new offset. This also guards the division
  // below.
  if (dfGetInt(slot, "samples-per-second", &rate) != 0 || rate == 0) {
    dfClearRC(slot);
    return rc;
  }
  DataFlow* history = nullptr;
  double count = 0;
  if (int r = dfFind(e, p->bufferName.c_str(), &history); r != 0) return r;
  if (int r = dfGetDouble(history, "element-count", &count); r != 0) return r;
  // With 8000 elements at 16000 per second and an offset of 20, the slot starts at 500 + 20 = 520
  // ms.
  return dfSetDouble(slot, "start-offset-ms", count * 1000.0 / rate + p->startOffsetMs);
}

// The operating points offered: those whose configuration exists.
bool storedPoint(DataFlow* e, int32_t point) {
  std::string key;
  const char* typeName = nullptr;
  // A key holding another container type does not count as a stored point, since storedStream
  // returns NULL for it.
  return keyFor(privateOf<ConfigSelect>(e), std::to_string(point), &key) == 0 && storedStream(e, key, &typeName) != nullptr;
}
// Hands out the address of the field, so the point the iterator is on is the one csSetting reads
// for the available point.
int32_t* offeredPoint(DataFlow* e) { return &privateOf<ConfigSelect>(e)->offered; }
constexpr PointSource kPoints = {1, kLastPoint, storedPoint, offeredPoint};

int csCreate(DataFlow* e) { return createPrivate<ConfigSelect>(e); }

int csSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<ConfigSelect>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  switch (id) {
    case kBinName: p->binName = keyedText(record); return 0;
    case kPrefix: p->prefix = keyedText(record); return 0;
    case kBufferName: p->bufferName = keyedText(record); return 0;
    case kResetSlot:
      p->resetSlot = keyedText(record);
      // A slot named after the first apply is reset straight away; before that the name is only
      // stored.
      return p->applied && has ? reset(e, p) : 0;
    case kMode:
      p->mode = keyedText(record);
      // Removing the mode clears the flag, so the next apply falls back to the operating point.
      // What is loaded in the bin stays.
      p->hasMode = has && record->value.p != nullptr;
      return p->applied && p->hasMode ? apply(e, p) : 0;
    case kOperatingPoint:
      if (!has) {
        // Only the choice is forgotten; the configuration already loaded is not taken back.
        p->hasPoint = false;
        return 0;
      }
      if (record->value.i < 0) {
        dfSetDetail(e, "%s must be >=0, not %i", key, record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->operatingPoint = record->value.i;
      p->hasPoint = true;
      return p->applied ? apply(e, p) : 0;
    case kStartOffsetMs:
      if (has) p->startOffsetMs = record->value.d;
      return 0;
    case kAvailablePoint:
      // `offered` is 0 while no iterator is on a point.
      return has ? readAvailablePoint(e, key, p->offered, record) : 0;
    case kOperatingPointIterator:
      if (!has) return 0;
      // The answer travels back in the record: reading this setting creates a new iterator over
      // points 1 to 20.
      record->value.p = newPointIterator(e, &kPoints);
      return record->value.p != nullptr ? 0 : DF_RC_NO_MEMORY;
    default:
      return has ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

// The first init or model load applies the stored choice.
int applyOnce(DataFlow* e, ConfigSelect* p) {
  if (p->applied) return 0;
  // Set before apply runs, so a choice that fails to load is not tried again by the next init or
  // load. Setting a mode or point anew does try again.
  p->applied = true;
  // With neither a mode nor a point chosen, nothing is loaded and the bin keeps what it has.
  return p->hasMode || p->hasPoint ? apply(e, p) : 0;
}

int csInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"bin-name", "prefix"}); rc != 0) return rc;
  return applyOnce(e, privateOf<ConfigSelect>(e));
}

// A model load may come before or after init; applyOnce makes sure that only the first of them
// loads the choice. Each reset state also resets and re-times the slot.
int csState(DataFlow* e, int state) {
  auto* p = privateOf<ConfigSelect>(e);
  if (state == DF_STATE_LOADED) return applyOnce(e, p);
  if (isReset(state)) return reset(e, p);
  return 0;
}

// The element declares no ports, so a push can only be a caller's mistake.
int csPush(DataFlow* e, DataFlowPort*, DataFlowPort*) {
  dfSetDetail(e, "vmtPush() called on element with no channels.");
  return DF_RC_API_CHECK;
}

// ---------------------------------------------------------------------------------------
// error-init

constexpr const char* kUninitialised = "Template slot has not been initialized.";

// The defaults make an element that was given no settings fail as a template slot nobody filled
// in.
struct ErrorInit {
  static constexpr const char* kTypeName = "error-init";
  int32_t returnCode = DF_RC_CONFIG_MISSING;
  std::string message = kUninitialised;
};

int eiCreate(DataFlow* e) { return createPrivate<ErrorInit>(e); }

int eiSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<ErrorInit>(e);
  switch (settingId(record)) {
    case kErrorMessage:
      // Removing the message brings the default text back, whereas removing the code leaves the
      // last one in place.
      p->message = hasValue(record) && record->value.p != nullptr ? keyedText(record) : kUninitialised;
      return 0;
    case kReturnCode:
      if (!hasValue(record)) return 0;
      if (int rc = validate(e, Rule::kNonNegative, key, record->value.i); rc != 0) return rc;
      p->returnCode = record->value.i;
      return 0;
    default:
      return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

// Serves as the init operation and, through eiPush, as the push. The message goes through "%s", so
// percent signs in a model's text are not read as formats. With a code of 0 it reports success,
// though the detail is still set.
int eiFail(DataFlow* e) {
  auto* p = privateOf<ErrorInit>(e);
  dfSetDetail(e, "%s", p->message.c_str());
  return p->returnCode;
}
int eiPush(DataFlow* e, DataFlowPort*, DataFlowPort*) { return eiFail(e); }

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC y523g(void) {
  return registerType({kConfigurationCategory, "config-select", "configuration selector", "y523g", csCreate,
                       csState, csInit, csPush, csSetting},
                      {{kBinName, kNameTypes},
                       {kPrefix, kNameTypes},
                       {kOperatingPoint, nullptr},
                       {kMode, kNameTypes},
                       {kResetSlot, kNameTypes},
                       {kBufferName, kNameTypes},
                       {kStartOffsetMs, nullptr},
                       {kOperatingPointIterator, nullptr},
                       {kAvailablePoint, nullptr}});
}

extern "C" WweRC u52ao(void) {
  return registerType({kErrorCategory, "error-init", "return a custom error code and message in init method", "u52ao",
                       eiCreate, ignoreStates, eiFail, eiPush, eiSetting},
                      {{kErrorMessage, kNameTypes}, {kReturnCode, nullptr}});
}
