#pragma once
// The identity CRCs of the adaptation layer (internal): a running 32-bit value advanced one
// 16-bit word at a time (polynomial 0xdeadbeef), each word optionally handed to a sink so the
// stream can be shown and checked outside.

#include <cstdint>

#include "wakeword/adapt/library/wwe_adapt_records.h"

namespace wwe::adapt {

using CrcWordSink = void (*)(void* context, uint16_t word);

class CrcFeed {
 public:
  explicit CrcFeed(uint32_t crc = 0, CrcWordSink sink = nullptr, void* context = nullptr)
      : m_crc(crc), m_sink(sink), m_context(context) {}
  void operator()(uint16_t word);
  uint32_t value() const { return m_crc; }

 private:
  uint32_t m_crc;
  CrcWordSink m_sink;
  void* m_context;
};

// The feature identities of adapt_features.cpp fed word by word: 0, or non-zero on failure.
int featureConfigFeed(const AdaptFeatureObC* config, CrcFeed& feed);
int featureObFeed(const AdaptFeatureOb* features, CrcFeed& feed);

// Feeds a stored record through its container definition with the layer's walk rules; 0, or 1
// when a definition is missing.
int walkRecord(const char* definition, const void* record, CrcFeed& feed);

}  // namespace wwe::adapt
