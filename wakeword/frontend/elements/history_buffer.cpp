// "history-buffer": passes its input through while keeping the latest elements in a ring that
// other elements read back by absolute index: a selection copied out as a stream, or a replay
// into the output from a read index. Indices count elements since the last full reset.

#include <algorithm>
#include <cstring>
#include <string>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

// These ids belong to this element alone; kElementSize, kMaxChunk and kIsOptional, handled beside
// them below, are shared with other elements.
enum : int32_t {
  kFromIndex = 250,
  kToIndex = 251,
  kBufferSize = 252,
  kElementCount = 253,
  kFirstIndex = 256,
  kLastIndex = 257,
  kReadIndex = 258,
  kBufferStream = 259,
  kElementLimit = 261,
  kEventTarget = 262,
  kCallbackHandler = 309
};
constexpr uint32_t kHistoryBuffer = 14;

const char* const kNameTypes[] = {"keyed/string", nullptr};

// from and to bound the selection as a half-open range of absolute indices, and readIndex is where
// a replay continues. passed counts live elements apart from the ring, so it keeps counting when
// there is no ring.
struct History {
  static constexpr const char* kTypeName = "history-buffer";
  buffer* ring = nullptr;
  ByteStream* stream = nullptr;
  CntrObject* eventTarget = nullptr;
  std::string targetName;
  double from = 0, to = 0;
  double passed = 0;
  double readIndex = 0;
  int32_t bufferSize = 0, elementSize = 0, maxChunk = 0;
  double elementLimit = -1;  // negative: no limit
  int32_t required = 1;
  // True only after rebuild has declared both ports. Until then setting changes are just stored,
  // and a reset leaves the ports alone.
  bool portsDeclared = false;
  bool limitReached = false;
  ~History() {
    rcRelease(ring);
    rcRelease(stream);
    rcRelease(eventTarget);
  }
  double first() const { return ring != nullptr ? bufferReadPosition(ring) : 0; }
  double last() const { return ring != nullptr ? bufferWritePosition(ring) : 0; }
  // A push that writes to the ring moves readIndex to last(), so a replay becomes pending only
  // when read-index is set back below last().
  bool replayPending() const { return ring != nullptr && readIndex < last(); }
};

// Shared answer for the index and stream settings when there is no ring. element-count is handled
// before this check, since it does not depend on the ring.
int disabled(DataFlow* e) {
  dfSetDetail(e, "Buffer is disabled (bufferSize is 0): Result setting is not available.");
  return DF_RC_NOT_AVAILABLE;
}

// "source" takes its normal minimum chunk, or none while a replay is pending (the element then
// runs without input).
int declareSource(DataFlow* e, const History* p) {
  // With a normal minimum of 1 the element would wait for new input before it could emit stored
  // elements, so a pending replay drops the minimum to 0. is-optional does the same permanently.
  const bool free = p->required == 0 || p->replayPending();
  return declarePort(e, DF_INPUT, "source", p->elementSize, free ? 0 : 1,
                     static_cast<size_t>(p->maxChunk), free ? unsigned{DF_PORT_FLAG_OPTIONAL} : 0u);
}

// A new ring (none for buffer-size 0) and the ports for the current sizes; positions restart.
int rebuild(DataFlow* e, History* p) {
  // The old ring goes first, so every call discards the stored history, even if the new allocation
  // fails.
  rcRelease(p->ring);
  p->ring = nullptr;
  if (p->bufferSize > 0) {
    p->ring = bufferNew(static_cast<size_t>(p->bufferSize), static_cast<size_t>(p->elementSize),
                        static_cast<size_t>(p->maxChunk), BUFFER_OVERWRITE);
    if (p->ring == nullptr) return DF_RC_NO_MEMORY;
    rcRetain(p->ring);
  }
  // Indices kept from the old ring would point outside the new one. readIndex must be cleared
  // before declareSource, which tests for a pending replay.
  p->from = p->to = p->readIndex = 0;
  int rc = declareSource(e, p);
  if (rc == 0) {
    rc = declarePort(e, DF_OUTPUT, "pass-through", p->elementSize, 1,
                     static_cast<size_t>(p->maxChunk));
  }
  p->portsDeclared = rc == 0;
  return rc;
}

// Copies `count` history elements starting at absolute index `at` to `destination`.
int copyOut(DataFlow* e, History* p, double at, size_t count, void* destination) {
  const size_t size = static_cast<size_t>(p->elementSize);
  // The ring is read by offset from its oldest element, so the absolute index is rebased: with
  // first() at 300, index 420 becomes offset 120. The caller must have checked that at is not
  // below first(), or the unsigned cast breaks.
  const size_t copied = bufferPeek(destination, count * size, p->ring,
                                   static_cast<size_t>(at - p->first()), count);
  if (copied != count) {
    dfSetDetail(e, "Failed to copy buffer data: Requested %zu bytes, copied %zu.", count * size,
                copied * size);
    return DF_RC_FAILED;
  }
  return 0;
}

// The selection as a new memory stream, replacing the one handed out before.
int selectionStream(DataFlow* e, History* p, DataFlowSetting* record) {
  const double first = p->first(), last = p->last();
  // The setters check from-index and to-index against one bound each, so the whole range is tested
  // here, where both values are final. The subtraction for count relies on from <= to.
  if (p->from < first) {
    dfSetDetail(e, "Invalid selection range: from-index (%.0f) must be >= first-index (%.0f).",
                p->from, first);
    return DF_RC_OUT_OF_RANGE;
  }
  if (p->to > last) {
    dfSetDetail(e, "Invalid selection range: to-index (%.0f) must be <= last-index (%.0f).", p->to,
                last);
    return DF_RC_OUT_OF_RANGE;
  }
  if (p->from > p->to) {
    dfSetDetail(e, "Invalid selection range: from-index (%.0f) must be <= to-index (%.0f).",
                p->from, p->to);
    return DF_RC_OUT_OF_RANGE;
  }
  const size_t count = static_cast<size_t>(p->to - p->from);
  const size_t bytes = count * static_cast<size_t>(p->elementSize);
  // An empty selection (from equal to to) is valid and yields a stream of 0 bytes; asking for at
  // least 1 byte keeps the allocation from being a zero-size request.
  void* block = rcAlloc(std::max<size_t>(bytes, 1), nullptr);
  if (block == nullptr) return DF_RC_NO_MEMORY;
  if (int rc = copyOut(e, p, p->from, count, block); rc != 0) {
    rcRelease(block);
    return rc;
  }
  ByteStream* stream = wweStreamFromSegment(block, bytes, 0);
  if (stream == nullptr) {
    rcRelease(block);
    return DF_RC_NO_MEMORY;
  }
  // The element holds its own reference to the stream, which a reset, the next selection or the
  // destructor drops.
  keep(&p->stream, stream);
  if (wweStreamOpen(stream) != 0) {
    dfSetDetail(e, "%s", wweStreamErrorDetail(stream));
    return DF_RC_STREAM_FAILED;
  }
  record->value.p = stream;
  return 0;
}

// upper and lower choose which bounds apply: from-index is held only to the lower one, to-index
// only to the upper one, read-index to both. This lets from and to be set in either order.
int checkIndex(DataFlow* e, const char* name, double value, double first, double last,
               bool upper, bool lower) {
  if (lower && value < first) {
    dfSetDetail(e, "%s (%.0f) must be >= first-index (%.0f).", name, value, first);
    return DF_RC_OUT_OF_RANGE;
  }
  if (upper && value > last) {
    dfSetDetail(e, "%s (%.0f) must be <= last-index (%.0f).", name, value, last);
    return DF_RC_OUT_OF_RANGE;
  }
  return 0;
}

int hbCreate(DataFlow* e) { return createPrivate<History>(e); }

// Stores one size or flag after validating it. Once the ports exist the ring is rebuilt at once,
// so changing any of these four, is-optional included, loses the history and restarts the indices.
int hbSizeSetting(DataFlow* e, const char* key, History* p, DataFlowSetting* record) {
  const int32_t v = record->value.i;
  switch (settingId(record)) {
    case kBufferSize:
      if (int rc = validate(e, Rule::kNonNegative, key, v); rc != 0) return rc;
      p->bufferSize = v;
      break;
    case kElementSize:
      if (int rc = validate(e, Rule::kPositive, key, v); rc != 0) return rc;
      p->elementSize = v;
      break;
    case kMaxChunk:
      if (int rc = validate(e, Rule::kPositive, key, v); rc != 0) return rc;
      p->maxChunk = v;
      break;
    default:
      if (int rc = validate(e, Rule::kFlag, key, v); rc != 0) return rc;
      p->required = v == 0 ? 1 : 0;
  }
  if (p->portsDeclared) {
    if (int rc = rebuild(e, p); rc != 0) return rc;
  }
  return dfRequireInit(e);
}

int hbSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<History>(e);
  if (!hasValue(record)) return 0;
  const int32_t id = settingId(record);
  switch (id) {
    case kBufferSize:
    case kElementSize:
    case kMaxChunk:
    case kIsOptional:
      return hbSizeSetting(e, key, p, record);
    case kElementLimit:
      // Written as a negated comparison so that NaN is rejected too. 0 is accepted and makes the
      // limit fire on the first push.
      if (!(record->value.d >= 0)) {
        dfSetDetail(e, "%s value must be positive, not %f.", key, record->value.d);
        return DF_RC_OUT_OF_RANGE;
      }
      p->elementLimit = record->value.d;
      return 0;
    case kEventTarget: {
      keep(&p->eventTarget, static_cast<CntrObject*>(record->value.p));
      p->targetName.clear();
      auto* text = p->eventTarget != nullptr ? objectData<KeyedString>(record) : nullptr;
      if (text != nullptr && text->value != nullptr) {
        // The copy ends at the first NUL or at valueLength, whichever comes first, so the value
        // need not be terminated. A null target leaves the name empty, which turns off the
        // end-of-input forwarding.
        p->targetName.assign(text->value, strnlen(text->value, text->valueLength));
      }
      return 0;
    }
    // Accepted without storing anything here; hbPush calls the handler by its name, "callback".
    case kCallbackHandler:
      return 0;
    default:
      break;
  }
  // The rest need the ring.
  const bool known = id == kFromIndex || id == kToIndex || id == kReadIndex || id == kFirstIndex ||
                     id == kLastIndex || id == kElementCount || id == kBufferStream;
  if (!known) return DF_RC_SETTING_NOT_FOUND;
  if (id == kElementCount) {
    record->value.d = p->passed;
    return 0;
  }
  if (p->ring == nullptr) return disabled(e);
  const double first = p->first(), last = p->last();
  switch (id) {
    case kFirstIndex: record->value.d = first; return 0;
    case kLastIndex: record->value.d = last; return 0;
    case kBufferStream: return selectionStream(e, p, record);
    case kFromIndex:
      if (int rc = checkIndex(e, "from-index", record->value.d, first, last, false, true); rc != 0) {
        return rc;
      }
      p->from = record->value.d;
      return 0;
    case kToIndex:
      if (int rc = checkIndex(e, "to-index", record->value.d, first, last, true, false); rc != 0) {
        return rc;
      }
      p->to = record->value.d;
      return 0;
    default:  // read-index
      if (int rc = checkIndex(e, "read-index", record->value.d, first, last, true, true); rc != 0) {
        return rc;
      }
      p->readIndex = record->value.d;
      // Moving read-index can start or cancel a replay, and the source port's minimum has to
      // follow.
      return declareSource(e, p);
  }
}

int hbInit(DataFlow* e) {
  auto* p = privateOf<History>(e);
  if (int rc = requireConfig(e, {"buffer-size", "element-size", "max-chunk"}); rc != 0) return rc;
  return rebuild(e, p);
}

// Emits stored elements instead of input. The source is not consumed, the ring is not written and
// passed does not grow, so replayed elements are not recorded twice. With last() at 500, readIndex
// at 420 and room for 50, one push emits 50 and the next 30; then the source gets its normal
// minimum back.
int hbReplay(DataFlow* e, History* p, DataFlowPort* out) {
  const size_t n = std::min(static_cast<size_t>(p->last() - p->readIndex), out[0].available);
  if (int rc = copyOut(e, p, p->readIndex, n, out[0].data); rc != 0) return rc;
  out[0].done = n;
  p->readIndex += static_cast<double>(n);
  return p->replayPending() ? 0 : declareSource(e, p);
}

// Runs the callback, then the limit check, then either a replay or the live copy. The callback
// comes first so that the checks after it see whatever settings it changed.
int hbPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<History>(e);
  if (int rc = dfCallHandler(e, "callback"); rc != 0) return rc;
  // Tested before the chunk moves, so the end of input goes out on the push after the limit was
  // reached: with limit 100 and chunks of 80, the third push sends it. limitReached is set only
  // after success, so a failed lookup is tried again. Elements keep passing afterwards.
  if (p->elementLimit >= 0 && !p->limitReached && p->passed >= p->elementLimit) {
    if (!p->targetName.empty()) {
      DataFlow* target = nullptr;
      if (int rc = dfFind(e, p->targetName.c_str(), &target); rc != 0) return rc;
      if (int rc = dfStateChange(target, DF_STATE_END_OF_INPUT); rc != 0) return rc;
    }
    p->limitReached = true;
  }
  if (p->replayPending()) return hbReplay(e, p, out);
  size_t n = std::min(in[0].available, out[0].available);
  const size_t size = static_cast<size_t>(p->elementSize);
  if (p->ring != nullptr && n > 0) {
    size_t granted = 0;
    void* slot = bufferWritePtr(p->ring, n, &granted);
    // The ring may grant less than asked for; the output is cut to the same count, so the ring and
    // the output never differ.
    n = std::min(n, granted);
    if (slot != nullptr) std::memcpy(slot, in[0].data, n * size);
    bufferWriteCommit(p->ring, n);
    // Overwriting may have moved first(), so each live write resets the selection to the whole
    // buffer and drops any range set earlier.
    p->from = p->first();
    p->to = p->readIndex = p->last();
  }
  if (n > 0) std::memcpy(out[0].data, in[0].data, n * size);
  in[0].done = n;
  out[0].done = n;
  p->passed += static_cast<double>(n);
  return 0;
}

// A reset empties the ring and clears the positions, count and stream but keeps the configuration,
// the limit and the target. The source is declared again because a pending replay may have left
// its minimum at 0. End of input is forwarded to the named target.
int hbState(DataFlow* e, int state) {
  auto* p = privateOf<History>(e);
  if (isReset(state)) {
    if (p->ring != nullptr) bufferReset(p->ring);
    p->from = p->to = p->readIndex = 0;
    p->passed = 0;
    p->limitReached = false;
    rcRelease(p->stream);
    p->stream = nullptr;
    return p->portsDeclared ? declareSource(e, p) : 0;
  }
  if (state == DF_STATE_END_OF_INPUT && !p->targetName.empty()) {
    DataFlow* target = nullptr;
    if (int rc = dfFind(e, p->targetName.c_str(), &target); rc != 0) return rc;
    return dfStateChange(target, DF_STATE_END_OF_INPUT);
  }
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC b52fp(void) {
  return registerType({kHistoryBuffer, "history-buffer", "channel history buffer", "b52fp", hbCreate,
                       hbState, hbInit, hbPush, hbSetting},
                      {{kMaxChunk, nullptr},
                       {kIsOptional, nullptr},
                       {kElementLimit, nullptr},
                       {kEventTarget, kNameTypes},
                       {kReadIndex, nullptr}});
}
