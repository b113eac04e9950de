#pragma once
// What the spectral and feature-extractor element types share: the catalogue ids and categories
// they use, their 0-or-1 settings, result reads and the texts of a missing or unusable
// configuration. Internal to the layer's element sources.

#include "wakeword/frontend/elements/element_kit.h"

namespace wwe::element {

enum : int32_t {
  kSamplesPerSecond = 49,
  kUseAgc = 50,
  kUseLogEnergy = 52,
  kLogPlusOne = 53,
  kAllowFlushing = 57,
  kUsePhase = 58,
  kSampleCount = 63,
  kOutputElementSize = 64,
  kOutputElementsPerFrame = 65,
  kCallback = 309,
  kFrameSizeMs = 350,
  kWindowSizeMs = 351,
  kPsdName = 408,
};

enum : uint32_t {
  kPowerSpectrum = 9,
  kPowerSpectrumFilter = 10,
  kGenericTransform = 11,
  kAudioSynthesis = 12,
  kFeatureExtractor = 13,
};

inline constexpr const char* kFlagText = "%s value must be 0 or 1, not %i.";

// A 0-or-1 config setting of these elements (their own text): 0 or 5.
inline int storeFlag(DataFlow* e, const char* key, const DataFlowSetting* record, int32_t* field) {
  if (record->value.i != 0 && record->value.i != 1) {
    dfSetDetail(e, kFlagText, key, record->value.i);
    return DF_RC_OUT_OF_RANGE;
  }
  *field = record->value.i;
  return 0;
}

inline bool isRead(const DataFlowSetting* record) {
  return (record->flags & DF_SETTING_READ_REQUEST) != 0 ||
         dfSettingKind(record->setting) == DF_KIND_RESULT;
}

inline int notAvailable(DataFlow* e, const char* key) {
  dfSetDetail(e, "%s is not available without a configuration.", key);
  return DF_RC_NOT_AVAILABLE;
}

inline int inconsistent(DataFlow* e, const char* type) {
  dfSetDetail(e, "Configuration \"%s\" is inconsistent: its counts do not cover its sizes.", type);
  return DF_RC_NOT_APPLIED;
}

// A push after the configuration was removed (which asks for no new init) has no object.
inline int noObject(DataFlow* e) {
  dfSetDetail(e, "Configuration for \"%s\" not found.", "config");
  return DF_RC_CONFIG_MISSING;
}

}  // namespace wwe::element
