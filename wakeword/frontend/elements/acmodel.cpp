// "acmodel-cdnn", the acoustic model of the spotting road, and "transform-cdnn", a vector
// transform through a deep net; both evaluate an int8 net once per frame.

#include <cstring>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

constexpr char kAligned[] = "dnn/cAlignedC";
constexpr char kInt8[] = "dnn/cC";
constexpr char kInt4[] = "dnn/nC2";
const char* const kAcousticConfigs[] = {kInt8, kAligned, kInt4, nullptr};
const char* const kTransformConfigs[] = {kInt8, kAligned, nullptr};
const char* const kSpeakerConfigs[] = {"dnn/cC/array", nullptr};

// A net setting: the retained config Object, its model in the matching form and the handle.
struct NetConfig {
  CntrObject* object = nullptr;
  const DnnCC* c = nullptr;
  const DnnAlignedC* aligned = nullptr;
  const DnnNC2* n = nullptr;
  DnnNet* net = nullptr;

  ~NetConfig() { clear(); }
  void clear() {
    dnnFree(net);
    net = nullptr;
    c = nullptr;
    aligned = nullptr;
    n = nullptr;
    keep<CntrObject>(&object, nullptr);
  }
  // Builds the handle for the record's Object; the previous net stays when none can be made.
  bool take(const DataFlowSetting* record, bool int4) {
    auto* candidate = static_cast<CntrObject*>(record->value.p);
    const char* type = objectTypeName(record);
    NetConfig next;
    if (std::strcmp(type, kAligned) == 0) {
      next.aligned = static_cast<const DnnAlignedC*>(candidate->data);
      next.net = dnnInitAlignedC(next.aligned);
    } else if (std::strcmp(type, kInt8) == 0) {
      next.c = static_cast<const DnnCC*>(candidate->data);
      next.net = dnnInitC(next.c);
    } else if (int4 && std::strcmp(type, kInt4) == 0) {
      next.n = static_cast<const DnnNC2*>(candidate->data);
      next.net = dnnInitN(next.n);
    }
    if (next.net == nullptr) return false;
    clear();
    keep(&object, candidate);
    c = next.c;
    aligned = next.aligned;
    n = next.n;
    net = next.net;
    next.net = nullptr;
    return true;
  }
  uint32_t inputs() const;
  int saveAligned(DataFlow* e) const { return dfSetAlignedDnnConfig(e, c, aligned); }
};

// ---------------------------------------------------------------------------------------
// acmodel-cdnn

constexpr char kFeature[] = "feature";
constexpr char kStateMask[] = "state-mask";
constexpr char kStateLogProb[] = "state-log-prob";

struct AcousticModel {
  static constexpr const char* kTypeName = "acmodel-dnnc";
  NetConfig config;
  CntrObject* names = nullptr;
  CntrObject* speakerConfig = nullptr;
  uint32_t speakerCount = 0;
  DnnNet** speakers = nullptr;  // NULL entries for nets without layers
  int32_t useExtras = 0;
  int16_t any = 0, garbage = 0, nota = 0;
  // The output layout the ports were declared with (push never writes beyond it), and the
  // declared sizes of the feature and score vectors (0: not declared yet).
  uint32_t outputs = 0;
  bool extrasDeclared = false;
  bool speakersDeclared = false;
  uint32_t declaredInputs = 0, declaredWidth = 0;

  ~AcousticModel() {
    freeSpeakers();
    keep<CntrObject>(&names, nullptr);
  }
  void freeSpeakers() {
    for (uint32_t k = 0; k < speakerCount; ++k) dnnFree(speakers[k]);
    memFree(speakers);
    speakers = nullptr;
    speakerCount = 0;
    keep<CntrObject>(&speakerConfig, nullptr);
  }
  uint32_t liveSpeakers() const {
    uint32_t live = 0;
    for (uint32_t k = 0; k < speakerCount; ++k) live += speakers[k] != nullptr;
    return live;
  }
};

// Input values of a net per frame (the bias unit of layer 0 is not fed).
uint32_t inputsOf(const DnnNet* net) {
  const uint8_t* kinds = nullptr;
  dnnGetLayerKinds(net, &kinds);
  return dnnNumInputs(net) - (kinds != nullptr ? kinds[0] >> 7 : 0u);
}

uint32_t NetConfig::inputs() const { return inputsOf(net); }

// Declares the ports for the nets held. `initialising`: the bin is initialising the element;
// otherwise a setting brought new nets, and when they keep the declared layout they take the
// old ones' place at once: the bin's channels fit them, so it need not initialise again (which
// would restart the running tree, a model adapted from its own spots among them).
int acDeclarePorts(DataFlow* e, AcousticModel* p, bool initialising) {
  if (p->config.net == nullptr) return 0;
  // The speaker nets read the same feature vector as the acoustic net.
  const uint32_t inputs = p->config.inputs();
  for (uint32_t k = 0; k < p->speakerCount; ++k) {
    if (p->speakers[k] != nullptr && inputsOf(p->speakers[k]) != inputs) {
      dfSetDetail(e, "nnSV model #%u has %u inputs, expecting %u.", k, inputsOf(p->speakers[k]),
                  inputs);
      dfRequireInit(e);  // no push before an init that agrees
      return DF_RC_INCONSISTENT;
    }
  }
  uint32_t outputs = dnnNumOutputs(p->config.net);
  uint32_t width = outputs + (p->useExtras != 0 ? 3u : 0u) +
                   (p->speakerCount > 0 ? p->liveSpeakers() + 1 : 0u);
  if (!initialising && inputs == p->declaredInputs && width == p->declaredWidth && outputs == p->outputs &&
      p->extrasDeclared == (p->useExtras != 0) && p->speakersDeclared == (p->speakerCount > 0))
    return 0;
  int rc = declarePort(e, DF_INPUT, kFeature, static_cast<int32_t>(2 * p->config.inputs()), 1, 2);
  if (rc == 0) rc = declarePort(e, DF_INPUT, kStateMask, static_cast<int32_t>(width), 0, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, kStateLogProb, static_cast<int32_t>(2 * width), 1, 2);
  if (rc == 0) {
    p->outputs = outputs;
    p->extrasDeclared = p->useExtras != 0;
    p->speakersDeclared = p->speakerCount > 0;
    p->declaredInputs = inputs;
    p->declaredWidth = width;
    // The channels were sized for the old vectors: the bin sizes them again before the next push.
    rc = dfRequireInit(e);
  }
  return rc;
}

int acTakeSpeakers(DataFlow* e, AcousticModel* p, const DataFlowSetting* record) {
  auto* object = static_cast<CntrObject*>(record->value.p);
  const auto* list = static_cast<const DnnCCArray*>(object->data);
  uint32_t count = list != nullptr ? list->count : 0;
  auto** handles = static_cast<DnnNet**>(memAlloc((count + 1) * sizeof(DnnNet*)));
  std::memset(handles, 0, (count + 1) * sizeof(DnnNet*));
  auto fail = [&](int rc) {
    for (uint32_t k = 0; k < count; ++k) dnnFree(handles[k]);
    memFree(handles);
    return rc;
  };
  for (uint32_t k = 0; k < count; ++k) {
    if (list->nets[k].layerCount == 0) continue;
    handles[k] = dnnInitC(&list->nets[k]);
    if (handles[k] == nullptr) {
      dfSetDetail(e, "Acoustic model initialization for nnSV[%u] failed.", k);
      return fail(DF_RC_NOT_APPLIED);
    }
    if (uint32_t outputs = dnnNumOutputs(handles[k]); outputs != 2) {
      dfSetDetail(e, "nnSV model #%u has %u outputs, expecting 2.", k, outputs);
      return fail(DF_RC_OUT_OF_RANGE);
    }
  }
  p->freeSpeakers();
  keep(&p->speakerConfig, object);
  p->speakers = handles;
  p->speakerCount = count;
  return acDeclarePorts(e, p, false);
}

int acSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<AcousticModel>(e);
  const int32_t id = settingId(record);
  if (!hasValue(record)) {
    switch (id) {
      case kConfig:
        p->config.clear();
        return dfRequireInit(e);
      case kNnsvConfig:
        p->freeSpeakers();
        return dfRequireInit(e);
      case kNames:
        keep<CntrObject>(&p->names, nullptr);
        return 0;
      default:
        return 0;
    }
  }
  switch (id) {
    case kConfig:
      if (record->value.p == nullptr) {
        p->config.clear();
        return dfRequireInit(e);
      }
      if (!p->config.take(record, true)) {
        dfSetDetail(e, "Acoustic model initialization failed.");
        return DF_RC_NOT_APPLIED;
      }
      return acDeclarePorts(e, p, false);
    case kNnsvConfig:
      if (record->value.p == nullptr) {
        p->freeSpeakers();
        return dfRequireInit(e);
      }
      return acTakeSpeakers(e, p, record);
    case kNames:
      keep(&p->names, static_cast<CntrObject*>(record->value.p));
      return 0;
    case kUseExtras:
      // The output width follows: the bin declares the ports again before the next push (the
      // same value, written again with an adapted model, changes nothing).
      if ((record->value.i != 0) == (p->useExtras != 0)) {
        p->useExtras = record->value.i;
        return 0;
      }
      p->useExtras = record->value.i;
      return dfRequireInit(e);
    case kAny:
      p->any = static_cast<int16_t>(record->value.i);
      return 0;
    case kGarbage:
      p->garbage = static_cast<int16_t>(record->value.i);
      return 0;
    case kNota:
      p->nota = static_cast<int16_t>(record->value.i);
      return 0;
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
}

int acInit(DataFlow* e) {
  auto* p = privateOf<AcousticModel>(e);
  if (int rc = requireConfig(e, {"config", "names", "use-extras"}); rc != 0) return rc;
  if (p->useExtras != 0) {
    if (int rc = requireConfig(e, {"any", "garbage", "nota"}); rc != 0) return rc;
  }
  return acDeclarePorts(e, p, true);
}

int acPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<AcousticModel>(e);
  DataFlowPort& feature = in[0];
  DataFlowPort& mask = in[1];
  DataFlowPort& scores = out[0];
  const bool masked = mask.available > 0 && mask.data != nullptr;
  DnnVector input = {0, feature.data};
  DnnVector output = {0, scores.data};
  if (int r = dnnThink(p->config.net, &input, &output,
                       masked ? static_cast<const uint8_t*>(mask.data) : nullptr);
      r != 0) {
    dfSetDetail(e, "dnnThink() failed with code %i", r);
    return DF_RC_PUSH_FAILED;
  }
  auto* slots = static_cast<int16_t*>(scores.data);
  uint32_t position = p->outputs;
  if (p->extrasDeclared) {
    slots[position++] = p->garbage;
    slots[position++] = p->any;
    slots[position++] = p->nota;
  }
  if (p->speakersDeclared) {
    for (uint32_t k = 0; k < p->speakerCount; ++k) {
      if (p->speakers[k] == nullptr) continue;
      int16_t pair[2] = {0, 0};
      DnnVector probabilities = {2, pair};
      dnnThink(p->speakers[k], &input, &probabilities, nullptr);
      slots[position++] = static_cast<int16_t>(pair[0] - pair[1]);
    }
    // The slot after the speaker scores belongs to the score vector of the search; a neutral
    // difference keeps runs deterministic.
    slots[position] = 0;
  }
  feature.done = 1;
  if (masked) mask.done = 1;
  scores.done = 1;
  return 0;
}

int acState(DataFlow* e, int state) {
  if (state != DF_STATE_SAVE) return 0;
  return privateOf<AcousticModel>(e)->config.saveAligned(e);
}

// ---------------------------------------------------------------------------------------
// transform-cdnn

struct Transform {
  static constexpr const char* kTypeName = "transform-dnnc";
  NetConfig config;
  int32_t sourceType = 0;
  int32_t transformType = 0;
};

uint32_t vectorBytes(int32_t type) { return type == 1 || type == 3 ? 4u : 2u; }

int trDeclarePorts(DataFlow* e, Transform* p) {
  if (p->config.net == nullptr) return 0;
  int rc = declarePort(e, DF_INPUT, "source",
                       static_cast<int32_t>(p->config.inputs() * vectorBytes(p->sourceType)), 1, 1);
  if (rc != 0) return rc;
  return declarePort(
      e, DF_OUTPUT, "transform",
      static_cast<int32_t>(dnnNumOutputs(p->config.net) * vectorBytes(p->transformType)), 1, 2);
}

int trType(DataFlow* e, int32_t* slot, int32_t value, const char* format) {
  if (value < 0 || value > 3) {
    dfSetDetail(e, format, value, 0, 3);
    return DF_RC_OUT_OF_RANGE;
  }
  *slot = value;
  return dfRequireInit(e);
}

int trSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<Transform>(e);
  const int32_t id = settingId(record);
  if (!hasValue(record)) {
    if (id != kConfig) return 0;
    p->config.clear();
    return dfRequireInit(e);
  }
  switch (id) {
    case kConfig:
      if (record->value.p == nullptr) {
        p->config.clear();
        return dfRequireInit(e);
      }
      if (!p->config.take(record, false)) {
        dfSetDetail(e, "Deep net model initialization failed.");
        return DF_RC_NOT_APPLIED;
      }
      // Another net may read and write vectors of other sizes: init declares them again.
      return dfRequireInit(e);
    case kSourceType:
      return trType(e, &p->sourceType, record->value.i,
                    "Input type %i is not valid. Valid range is [%i,%i]");
    case kTransformType:
      return trType(e, &p->transformType, record->value.i,
                    "Output type %i is not valid. Valid range is [%i,%i]");
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
}

int trInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"config", "source-type", "transform-type"}); rc != 0) return rc;
  return trDeclarePorts(e, privateOf<Transform>(e));
}

int trPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<Transform>(e);
  DnnVector source = {p->sourceType, in[0].data};
  DnnVector target = {p->transformType, out[0].data};
  if (int r = dnnThink(p->config.net, &source, &target, nullptr); r != 0) {
    dfSetDetail(e, "dnnThink() failed with code %i", r);
    return DF_RC_PUSH_FAILED;
  }
  in[0].done = 1;
  out[0].done = 1;
  return 0;
}

int trState(DataFlow* e, int state) {
  if (state != DF_STATE_SAVE) return 0;
  return privateOf<Transform>(e)->config.saveAligned(e);
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC d51cl(void) {
  return registerType({kAcousticModel, "acmodel-cdnn", "deep net acoustic model with char weights",
                       "d51cl", createZeroed<AcousticModel>, acState, acInit, acPush, acSetting},
                      {{kConfig, kAcousticConfigs},
                       {kNnsvConfig, kSpeakerConfigs},
                       {kAny, nullptr},
                       {kUseExtras, nullptr},
                       {kGarbage, nullptr},
                       {kNota, nullptr}});
}

extern "C" WweRC e54ec(void) {
  return registerType({kVectorTransform, "transform-cdnn",
                       "vector transform using a deep net with char weights", "e54ec",
                       createZeroed<Transform>, trState, trInit, trPush, trSetting},
                      {{kConfig, kTransformConfigs}, {kSourceType, nullptr}, {kTransformType, nullptr}});
}
