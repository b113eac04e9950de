// Context elements: "featfilter-context" (the block pipeline over stacked windows),
// "window-sliding" (a window over its input, shown in place) and "constant-vector" (a model
// vector offered on every push).

#include <cstring>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace wwe::element {
namespace {

// ---------------------------------------------------------------------------------------
// featfilter-context

const char* const kContextConfigs[] = {"fcontext/def", nullptr};

// The definition lies inside the `config` object, so that reference must be held for as long as
// `def` is used.
struct FeatureContext {
  static constexpr const char* kTypeName = "featfilter-context";
  CntrObject* config = nullptr;
  const FcontextDef* def = nullptr;
  FcontextOb* context = nullptr;
  int32_t scalarSize = 0;
  int32_t stride = 1;
  // Windows pushed since the last output, compared with `stride`.
  int32_t windows = 0;

  // The context was built from the definition, so it is freed before the object that holds the
  // definition is released.
  ~FeatureContext() { drop(); keep<CntrObject>(&config, nullptr); }
  // Clears the pointer, so it may be called repeatedly; it runs on every init and on every change
  // of the configuration.
  void drop() {
    fcontextFree(context);
    context = nullptr;
  }
};

int fcCreate(DataFlow* e) {
  FeatureContext* p = nullptr;
  return createPrivate(e, &p);
}

int fcSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<FeatureContext>(e);
  const int32_t id = settingId(record);
  if (!hasValue(record)) {
    if (id == kConfig) {
      // The context goes first, for the same reason as in the destructor. fcPush recognises the
      // NULL it leaves.
      p->drop();
      keep<CntrObject>(&p->config, nullptr);
      p->def = nullptr;
    }
    return 0;
  }
  switch (id) {
    case kConfig: {
      auto* def = objectData<FcontextDef>(record);
      // Checked before anything is dropped, so a refused definition leaves the previous one and
      // its context in use.
      if (def != nullptr && fcontextCheck(def) != 0) {
        dfSetDetail(e, "Feature context definition is inconsistent: its sizes must be positive "
                       "and its capacity must hold the window and every block.");
        return DF_RC_NOT_APPLIED;
      }
      p->drop();
      keep(&p->config, static_cast<CntrObject*>(record->value.p));
      p->def = def;
      return dfRequireInit(e);
    }
    case kScalarSize:
      // The size in bytes of one feature value. fcInit tells the pipeline which of the two it is,
      // and the port sizes are multiples of it.
      if (record->value.i != 2 && record->value.i != 4) {
        dfSetDetail(e, "Scalar size must be %zu or %zu not \"%i\"", size_t{2}, size_t{4},
                    record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->scalarSize = record->value.i;
      return dfRequireInit(e);
    case kStrideOut0:
      if (record->value.i <= 0) {
        dfSetDetail(e, "%s must be > 0, not \"%i\"", "stride-out:0", record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      // Needs no new init: the port sizes do not depend on the stride, and fcPush compares against
      // it on each push.
      p->stride = record->value.i;
      return 0;
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
}

int fcInit(DataFlow* e) {
  auto* p = privateOf<FeatureContext>(e);
  if (int rc = requireConfig(e, {"config", "scalar-size"}); rc != 0) return rc;
  // Each init starts with a fresh context, so nothing stacked before it is carried over.
  p->drop();
  p->context = fcontextCreate(p->def, p->scalarSize == 4, nullptr);
  if (p->context == nullptr) return DF_RC_NO_MEMORY;
  const int32_t s = p->scalarSize;
  // A port element is one whole window: 2-byte values and a window of 40 make 80 bytes. Both ports
  // move exactly one element at a time.
  int rc = declarePort(e, DF_INPUT, "feature", s * fcontextWindowDim(p->context), 1, 1);
  if (rc != 0) return rc;
  return declarePort(e, DF_OUTPUT, "feature", s * fcontextOutputDim(p->context), 1, 1);
}

int fcPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<FeatureContext>(e);
  if (p->context == nullptr) {
    // "config" was removed after init (that needs no new init): nothing to run the blocks of.
    dfSetDetail(e, "Configuration for \"%s\" not found.", "config");
    return DF_RC_CONFIG_MISSING;
  }
  const size_t s = static_cast<size_t>(p->scalarSize);
  // The window is placed in the buffer that also yields the result; the blocks work from there,
  // and the pointer is asked for again afterwards.
  std::memcpy(fcontextGetOutput(p->context), in[0].data,
              s * static_cast<size_t>(fcontextWindowDim(p->context)));
  // Runs for every window, including those that give no output, because the blocks stack them. On
  // an error `done` is left alone, so the window is not marked as consumed.
  if (int code = fcontextApplyBlocks(p->context); code != 0) {
    dfSetDetail(e, "fcontextPipe error: %s", fcontextErrorText(code));
    return DF_RC_FAILED;
  }
  in[0].done = 1;
  // With a stride of 3, the first two windows are consumed without output; the third is written
  // out and the count starts again.
  if (++p->windows >= p->stride) {
    std::memcpy(out[0].data, fcontextGetOutput(p->context),
                s * static_cast<size_t>(fcontextOutputDim(p->context)));
    out[0].done = 1;
    p->windows = 0;
  }
  return 0;
}

int fcState(DataFlow* e, int state) {
  // A reset restarts the stride count only; the context itself is rebuilt by fcInit.
  if (isReset(state)) privateOf<FeatureContext>(e)->windows = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------
// window-sliding

struct SlidingWindow {
  static constexpr const char* kTypeName = "window-sliding";
  // Numbers of elements: those after and before the centre element, and how far the window moves
  // per push.
  int32_t after = 0, before = 0, slide = 0;
  int32_t sizeIn = -1, sizeOut = -1;
  // True only between a successful init and the next changed setting; swState relies on it to know
  // that the input port is declared.
  bool initialised = false;
};

int swCreate(DataFlow* e) {
  SlidingWindow* p = nullptr;
  if (int rc = createPrivate(e, &p); rc != 0) return rc;
  // Until a size is set, each port takes its element size from the element it is connected to.
  p->sizeIn = DF_USE_PEER_ELEMENT_SIZE;
  p->sizeOut = DF_USE_PEER_ELEMENT_SIZE;
  return 0;
}

// A window that does not move (slide 0) would be shown for ever without consuming anything.
const IntSetting<SlidingWindow> kWindowSettings[] = {
    {kContextAfter, &SlidingWindow::after, Rule::kNonNegative},
    {kContextBefore, &SlidingWindow::before, Rule::kNonNegative},
    {kContextSlide, &SlidingWindow::slide, Rule::kAtLeastOne},
    {kElementSizeIn0, &SlidingWindow::sizeIn, Rule::kPositive},
    {kElementSizeOut0, &SlidingWindow::sizeOut, Rule::kPositive},
};

int swSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<SlidingWindow>(e);
  // Removing a setting is accepted and changes nothing; the stored number stays.
  if (!hasValue(record)) return 0;
  if (int rc = storeIntSetting(e, key, record, p, kWindowSettings); rc != 0) return rc;
  p->initialised = false;
  return dfRequireInit(e);
}

int swInit(DataFlow* e) {
  auto* p = privateOf<SlidingWindow>(e);
  if (int rc = requireConfig(e, {"context-after", "context-before", "context-slide"}); rc != 0) {
    return rc;
  }
  // The chunk must hold the elements slid over plus the window itself, slide + before + 1 + after,
  // which is a + 1. With before 2, after 1 and slide 1, `a` is 4, so at least 5 and at most 8
  // elements are asked for.
  const size_t a = static_cast<size_t>(p->after) + p->before + p->slide;
  int rc = declarePort(e, DF_INPUT, "source", p->sizeIn, a + 1, a + 4);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "context", p->sizeOut, 1, 1);
  // The output starts with nothing bound; swPush points it at the real window each time.
  if (rc == 0) rc = dfPortBind(e, DF_OUTPUT, "context", nullptr, 0);
  if (rc == 0) p->initialised = true;
  return rc;
}

int swPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<SlidingWindow>(e);
  // The consumer reads its element size from the window in place: it must stay inside the
  // before + 1 + after elements the input chunk guarantees.
  const int64_t window = (int64_t{p->before} + 1 + p->after) * in[0].elementSize;
  // Equal sizes are fine, and a consumer that reads less than the whole window is accepted too.
  if (out[0].elementSize > window) {
    dfSetDetail(e, "element-size-out:0 (%i) is larger than the window of %lld bytes.",
                static_cast<int>(out[0].elementSize), static_cast<long long>(window));
    return DF_RC_INCONSISTENT;
  }
  // The window starts `slide` elements into the chunk. Only `slide` elements are consumed, so the
  // rest stays in the input for the next, overlapping window.
  auto* first = static_cast<uint8_t*>(in[0].data) +
                static_cast<size_t>(p->slide) * static_cast<size_t>(in[0].elementSize);
  if (int rc = dfPortBind(e, DF_OUTPUT, "context", first, 1); rc != 0) return rc;
  // The binding is the output: the consumer reads the window in place.
  in[0].done = static_cast<size_t>(p->slide);
  out[0].done = 1;
  return 0;
}

int swState(DataFlow* e, int state) {
  auto* p = privateOf<SlidingWindow>(e);
  if (!p->initialised) return 0;
  if (state != DF_STATE_INITIALIZED && !isReset(state)) return 0;
  // Puts before + slide filler elements ahead of the input so that the first real element lands in
  // the centre. With before 2 and slide 1, three fillers are written; the window skips one, shows
  // two and then the first real element. Without them the first window would start inside the real
  // input. A reset repeats this for the new run.
  return dfPortWrite(e, DF_INPUT, "source", nullptr,
                     static_cast<size_t>(p->before) + static_cast<size_t>(p->slide));
}

// ---------------------------------------------------------------------------------------
// constant-vector

const char* const kConstantConfigs[] = {"raw", "arrayS2D", "keyed/s16", "keyed/s32", nullptr};

// `data` points into the `config` object, which must therefore stay referenced while the vector is
// in use.
struct ConstantVector {
  static constexpr const char* kTypeName = "constant-vector";
  CntrObject* config = nullptr;
  const void* data = nullptr;
  uint32_t valueSize = 0;
  uint32_t count = 0;
  ~ConstantVector() { keep<CntrObject>(&config, nullptr); }
};

int cvCreate(DataFlow* e) {
  ConstantVector* p = nullptr;
  if (int rc = createPrivate(e, &p); rc != 0) return rc;
  GS_Result* holder = GS_ResultNew();
  int rc = 0;
  // Looks up all the accepted container types at creation, so a missing one is reported here and
  // not when a configuration arrives. The names must match kConstantConfigs.
  for (const char* name : {"raw", "arrayS2D", "keyed/s16", "keyed/s32"}) {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(holder, name, &def) != 0) {
      dfSetDetail(e, "%s", holder->text);
      rc = DF_RC_FAILED;
      break;
    }
  }
  GS_ResultFree(holder);
  return rc;
}

int cvDeclare(DataFlow* e, ConstantVector* p) {
  // The whole vector travels as a single element: 10 values of 4 bytes make an element of 40
  // bytes.
  int rc = declarePort(e, DF_OUTPUT, "out:0", static_cast<int32_t>(p->valueSize * p->count), 1, 2);
  if (rc != 0) return rc;
  // Binds the output to the vector itself, so it can be shown without a copy. The cast is needed
  // only because the port takes a plain pointer; this element does not write through it.
  return dfPortBind(e, DF_OUTPUT, "out:0", const_cast<void*>(p->data), 1);
}

int cvSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<ConstantVector>(e);
  const int32_t id = settingId(record);
  if (id != kConfig) return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  // A NULL object is treated like a removed setting. The vector is forgotten and a new init asked
  // for, where requireConfig checks for "config" again.
  if (!hasValue(record) || record->value.p == nullptr) {
    keep<CntrObject>(&p->config, nullptr);
    p->data = nullptr;
    p->count = 0;
    return dfRequireInit(e);
  }
  const char* type = objectTypeName(record);
  const void* data = nullptr;
  uint32_t size = 0, count = 0;
  if (std::strcmp(type, "raw") == 0) {
    auto* raw = objectData<CntrRaw>(record);
    data = raw->bytes;
    size = 1;
    count = raw->length;
  } else if (std::strcmp(type, "arrayS2D") == 0) {
    auto* array = objectData<ArrayS2D>(record);
    // Accepts 1 x 5 and 5 x 1 but not 2 x 3, since the values are read as one flat run.
    if (array->dims[0] != 1 && array->dims[1] != 1) {
      dfSetDetail(e, "%s must be a row or a column vector, not a%u x %u matrix.", key,
                  array->dims[0], array->dims[1]);
      return DF_RC_OUT_OF_RANGE;
    }
    data = array->data;
    size = 2;
    count = array->length;
  } else if (std::strcmp(type, "keyed/s16") == 0) {
    auto* values = objectData<KeyedS16>(record);
    data = values->values;
    size = 2;
    count = values->count;
  } else if (std::strcmp(type, "keyed/s32") == 0) {
    auto* values = objectData<KeyedS32>(record);
    data = values->values;
    size = 4;
    count = values->count;
  } else {
    dfSetDetail(e, "Object \"%s\" is not valid for setting \"%s\"", type, key);
    return DF_RC_INCONSISTENT;
  }
  if (count == 0 || data == nullptr) {
    // An element of no bytes cannot travel through a channel.
    dfSetDetail(e, "%s must not be empty.", key);
    return DF_RC_OUT_OF_RANGE;
  }
  // Taken over only after every check has passed, so a refused object leaves the previous vector
  // in place.
  keep(&p->config, static_cast<CntrObject*>(record->value.p));
  p->data = data;
  p->valueSize = size;
  p->count = count;
  // Binds the port anew at once, because the old binding points into the object that was just
  // replaced.
  if (int rc = cvDeclare(e, p); rc != 0) return rc;
  // A vector of another size needs its channel sized again.
  return dfRequireInit(e);
}

int cvInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"config"}); rc != 0) return rc;
  return cvDeclare(e, privateOf<ConstantVector>(e));
}

int cvPush(DataFlow* e, DataFlowPort*, DataFlowPort* out) {
  auto* p = privateOf<ConstantVector>(e);
  // When the channel shows the bound vector, both pointers are equal and there is nothing to copy.
  // Otherwise the vector is copied into the buffer the channel supplied.
  if (out[0].data != p->data) std::memcpy(out[0].data, p->data, size_t{p->valueSize} * p->count);
  out[0].done = 1;
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC h52bc(void) {
  return registerType({kFeatureFilter, "featfilter-context", "feature context sliding window",
                       "h52bc", fcCreate, fcState, fcInit, fcPush, fcSetting},
                      {{kConfig, kContextConfigs}, {kStrideOut0, nullptr}});
}

extern "C" WweRC x553u(void) {
  return registerType({kContextWindow, "window-sliding", "sliding context window", "x553u",
                       swCreate, swState, swInit, swPush, swSetting},
                      {{kContextAfter, nullptr},
                       {kContextBefore, nullptr},
                       {kContextSlide, nullptr},
                       {kElementSizeIn0, nullptr},
                       {kElementSizeOut0, nullptr}});
}

extern "C" WweRC l524p(void) {
  // ignoreStates fits here because a push depends on nothing but the configuration, so a reset has
  // nothing to undo.
  return registerType({kConstantSource, "constant-vector", "constant vector source", "l524p",
                       cvCreate, ignoreStates, cvInit, cvPush, cvSetting},
                      {{kConfig, kConstantConfigs}});
}
