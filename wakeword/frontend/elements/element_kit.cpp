/*
 * Carries out the steps that element types share: reading setting values, refusing bad ones with a
 * standard text, declaring ports, registering a type and walking an element's operating points. A
 * numeric setting passes through validate, which asks satisfies and lets refuse write the text and
 * supply the error code. The point iterator keeps its position in a cursor inside the element and
 * not in itself, so readAvailablePoint can report the current point while the iteration runs. A
 * cursor of 0 means that no iteration is active, hence 0 cannot serve as a point.
 */
#include "wakeword/frontend/elements/element_kit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "wakeword/frontend/frontend_install.h"

namespace wwe::element {

// Returns a copy that stops at the first zero byte or at valueLength, whichever comes first, so
// the stored text need not be terminated. An 8-byte value holding "abc" and zeros gives "abc". A
// missing value, object, payload or text pointer gives an empty string.
std::string keyedText(const DataFlowSetting* record) {
  const auto* object = hasValue(record) ? static_cast<const CntrObject*>(record->value.p) : nullptr;
  const auto* text = object != nullptr ? static_cast<const KeyedString*>(object->data) : nullptr;
  return text != nullptr && text->value != nullptr ? std::string(text->value, strnlen(text->value, text->valueLength))
                                                   : std::string();
}

// Unlike keyedText this does not look at the has-value flag, so the caller must pass a record
// whose pointer member is set or null.
const char* objectTypeName(const DataFlowSetting* record) {
  auto* object = static_cast<const CntrObject*>(record->value.p);
  return object != nullptr && object->def != nullptr ? Cntr_DefName(object->def) : "";
}

namespace {

struct RuleText {
  Rule rule;
  const char* format;
  // Must agree with the conversion in `format`: true for %f and %.0f, false for %i. It decides
  // whether refuse passes a double or an int to the variadic call, and a mismatch there is
  // undefined.
  bool real;
};

// Looked up by rule, so the order of rows is free. A rule without a row would still be refused,
// but with no text written.
constexpr RuleText kRules[] = {
    {Rule::kPositive, "%s must be > 0, not %i.", false},
    {Rule::kNonNegative, "%s must be >= 0, not %i.", false},
    {Rule::kAtLeastOne, "%s must be >= 1, not %i.", false},
    {Rule::kFlag, "%s must be 0 or 1, not %i.", false},
    {Rule::kTwoOrFour, "%s must be 2 or 4, not %i.", false},
    {Rule::kShift, "%s must be >=0 and < 64, not %i.", false},
    {Rule::kAtLeastOneReal, "%s must be >= 1, not %f.", true},
    {Rule::kPositiveCount, "%s must be positive, not %i.", false},
    {Rule::kLargerThanZero, "%s must be larger than zero, not %i.", false},
    {Rule::kPositiveRealCount, "%s must be positive, not %.0f.", true},
    {Rule::kLargerThanZeroReal, "%s must be larger than zero, not %f.", true},
    {Rule::kLargerThanZeroRealCount, "%s must be larger than zero, not %.0f.", true},
};

}  // namespace

// Every rule is a comparison that NaN fails, so NaN satisfies none. For kShift, 63 passes and 64
// does not.
bool satisfies(Rule rule, double value) {
  switch (rule) {
    case Rule::kPositive:
    case Rule::kPositiveCount:
    case Rule::kLargerThanZero:
    case Rule::kPositiveRealCount:
    case Rule::kLargerThanZeroReal:
    case Rule::kLargerThanZeroRealCount:
      return value > 0;
    case Rule::kNonNegative:
      return value >= 0;
    case Rule::kAtLeastOne:
    case Rule::kAtLeastOneReal:
      return value >= 1;
    case Rule::kFlag:
      return value == 0 || value == 1;
    case Rule::kTwoOrFour:
      return value == 2 || value == 4;
    case Rule::kShift:
      return value >= 0 && value < 64;
  }
  return false;
}

int refuse(DataFlow* element, Rule rule, const char* key, double value) {
  for (const RuleText& r : kRules) {
    if (r.rule != rule) continue;
    if (r.real) {
      dfSetDetail(element, r.format, key, value);
    } else {
      // A stored value may be anything a double holds: print what an int32 setting could.
      const double clamped = std::clamp(value, -2147483648.0, 2147483647.0);
      // The cast is made only for finite values, after clamping, since converting NaN or an
      // oversized double to int is undefined. So 3e9 is shown as 2147483647, and NaN or infinity
      // as 0.
      const int shown = std::isfinite(value) ? static_cast<int>(clamped) : 0;
      dfSetDetail(element, r.format, key, shown);
    }
    break;
  }
  return DF_RC_OUT_OF_RANGE;
}

int validate(DataFlow* element, Rule rule, const char* key, double value) {
  return satisfies(rule, value) && !std::isnan(value) ? 0 : refuse(element, rule, key, value);
}

int requireConfig(DataFlow* element, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    int rc = 0;
    // An error code from the lookup itself takes precedence; 11 is used when the key is simply
    // absent.
    if (!dfHasConfig(element, key, &rc)) return rc != 0 ? rc : DF_RC_CONFIG_MISSING;
  }
  return 0;
}

// The key is shown in hex so that its digits can be read apart: variantKey(2, 4, 1) is 0x241 and
// prints as "0241".
int unsupportedVariant(DataFlow* element, uint32_t key) {
  dfSetDetail(element, "%04x flag combination is not supported.", key);
  return DF_RC_FAILED;
}

int declarePort(DataFlow* element, int direction, const char* port, int32_t elementSize,
                size_t minChunk, size_t maxChunk, unsigned flags) {
  // The limit applies to the larger of the two chunks. It is tested by division because a product
  // could wrap: with 4-byte elements, up to 4194304 fit in kMaxPortBytes. An element size of 0
  // passes only when both chunks are 0, and the peer's size skips the test because it is not known
  // here.
  const size_t chunk = std::max(minChunk, maxChunk);
  if (elementSize != DF_USE_PEER_ELEMENT_SIZE &&
      (elementSize < 0 || (elementSize == 0 && chunk != 0) ||
       (elementSize > 0 && chunk > kMaxPortBytes / static_cast<size_t>(elementSize)))) {
    dfSetDetail(element, "%sput \"%s\": %zu elements of %i bytes do not fit in %zu bytes.",
                direction == DF_INPUT ? "In" : "Out", port, chunk, elementSize, kMaxPortBytes);
    return DF_RC_OUT_OF_RANGE;
  }
  if (int rc = dfPortSetup(element, direction, port, elementSize, minChunk, maxChunk); rc != 0) {
    return rc;
  }
  return dfPortSetFlags(element, direction, port, flags);
}

WweRC registerType(const TypeSpec& spec, std::initializer_list<DataFlowSettingEntry> settings) {
  // Comes first because setting entries may name container types.
  if (wwe::frontend::installDefinitions() != 0) return static_cast<WweRC>(DF_RC_REGISTRATION_FAILED);
  std::vector<DataFlowSettingEntry> list(settings);
  // The count passed on includes this end entry, so the denoiser's eight settings register as
  // nine. The vector lives only until this function returns.
  list.push_back({kEndOfList, nullptr});
  return static_cast<WweRC>(dfRegister(spec.category, spec.name, spec.description, spec.code,
                    static_cast<uint32_t>(list.size()), list.data(), spec.create,
                    spec.stateChange, spec.init, spec.push, spec.settingChange));
}

int ignoreStates(DataFlow*, int) { return 0; }

namespace {

// The public iterator first, so that the payload is the DataFlowPointIterator handed out.
struct SourcedIterator {
  DataFlowPointIterator it;
  // Not owned: the PointSource must outlive the iterator, since even iteratorDestroy uses it.
  const PointSource* source;
};

// Finds the next offered point from `first` up to `last` and stores it in the element's cursor
// before returning. With points 1 to 4 of which 2 and 4 are offered, the start yields 2, the next
// step 4, and the one after sets both `more` and the cursor to 0.
int offerFrom(DataFlowPointIterator* it, int32_t first, int* more) {
  auto* sourced = reinterpret_cast<SourcedIterator*>(it);
  auto* element = static_cast<DataFlow*>(it->state);
  int32_t* cursor = sourced->source->cursor(element);
  for (int32_t point = first; point <= sourced->source->last; ++point) {
    if (!sourced->source->offers(element, point)) continue;
    *cursor = point;
    *more = 1;
    return 0;
  }
  *cursor = 0;
  *more = 0;
  return 0;
}
int iteratorStart(DataFlowPointIterator* it, void*, int* more) {
  return offerFrom(it, reinterpret_cast<SourcedIterator*>(it)->source->first, more);
}
int iteratorStep(DataFlowPointIterator* it, void*, int* more) {
  const auto* sourced = reinterpret_cast<SourcedIterator*>(it);
  // Continues after the point held in the element, so two iterators on one element would move each
  // other's position.
  return offerFrom(it, *sourced->source->cursor(static_cast<DataFlow*>(it->state)) + 1, more);
}
void* iteratorInit(void* payload, size_t size) {
  // The zero fill lets iteratorDestroy recognise an iterator that never received its element.
  std::memset(payload, 0, size);
  return payload;
}
void iteratorDestroy(void* payload) {
  auto* sourced = static_cast<SourcedIterator*>(payload);
  // The cursor is cleared before the release, because the release may drop the last reference to
  // the element that holds it.
  if (sourced->it.state == nullptr) return;
  *sourced->source->cursor(static_cast<DataFlow*>(sourced->it.state)) = 0;
  rcRelease(sourced->it.state);
}
const RcType kIteratorType = {"operating-point iterator", iteratorInit, nullptr, iteratorDestroy};

}  // namespace

DataFlowPointIterator* newPointIterator(DataFlow* element, const PointSource* source) {
  auto* sourced = static_cast<SourcedIterator*>(rcAlloc(sizeof(SourcedIterator), &kIteratorType));
  if (sourced == nullptr) return nullptr;
  sourced->it.start = iteratorStart;
  sourced->it.step = iteratorStep;
  // This reference keeps the element alive for as long as the iterator exists; iteratorDestroy
  // gives it back.
  sourced->it.state = rcRetain(element);
  sourced->source = source;
  // Also the address of the payload, as `it` is the first member, so the caller can release the
  // iterator through this pointer.
  return &sourced->it;
}

int readAvailablePoint(DataFlow* element, const char* key, int32_t cursor, DataFlowSetting* record) {
  if (cursor == 0) {
    dfSetDetail(element,
                "Result setting \"%s\" is not available, valid only during operating-point-iterator callbacks.", key);
    return DF_RC_NOT_AVAILABLE;
  }
  record->value.i = cursor;
  return 0;
}

}  // namespace wwe::element
