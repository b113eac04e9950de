// Feature extractor and spectral elements: "feature-fbank" (the filter-bank feature object in a
// graph), "psd-magphase", "psdfilter-mel", "transform-cepstrum" and "synth-psd".

#include <algorithm>
#include <cstring>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/elements/spectral_kit.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_features.h"

namespace wwe::element {
namespace {

// Takes (or, without a value, drops) a configuration Object after checking its contents, and
// asks for a new init.
template <typename C>
int replaceConfig(DataFlow* e, const DataFlowSetting* record, CntrObject** config,
                  const C** contents, int (*check)(const C*), const char* type) {
  // A record without a value and a record with a null pointer both mean removal. The contents
  // pointer is cleared together with the held object, because it refers to data inside that object
  // and would otherwise dangle.
  if (!hasValue(record) || record->value.p == nullptr) {
    keep<CntrObject>(config, nullptr);
    *contents = nullptr;
  } else {
    auto* c = objectData<C>(record);
    // The check comes before any field changes, so a refused object leaves the previous
    // configuration and its contents in place.
    if (check(c) != 0) return inconsistent(e, type);
    keep(config, static_cast<CntrObject*>(record->value.p));
    *contents = c;
  }
  // Port sizes and derived objects are worked out from the contents during init, so setting and
  // removing a configuration both make the earlier init stale.
  return dfRequireInit(e);
}

// ---------------------------------------------------------------------------------------
// feature-fbank

const char* const kFbankConfigs[] = {"fbank/iconstant2", nullptr};
// Upper bound on the feature frames one ffPush writes. It sizes both the output ports in ffInit
// and the local pointer array in ffPush, so the two stay in step through this constant.
constexpr int kFramesPerPush = 4;

// Private state of one filter-bank element. The contents pointer is usable only while config holds
// its object. After remake(), ob is null if there are no contents or if fbankCreate could not
// build an object, so users of ob test it first.
struct FeatureFbank {
  static constexpr const char* kTypeName = "feature-fbank";
  CntrObject* config = nullptr;
  const FbankC* contents = nullptr;
  FbankOb* ob = nullptr;
  // This flag is passed to fbankCreate and so is fixed inside ob; changing it takes a new object.
  // useLogEnergy is instead read by ffInit and ffPush directly.
  int32_t useAgc = 0;
  int32_t useLogEnergy = 0;

  // The feature object is freed before the configuration it was created from is released.
  ~FeatureFbank() {
    fbankFree(ob);
    keep<CntrObject>(&config, nullptr);
  }
  // Rebuilds ob from the current contents and AGC flag. Callers update those fields first, since
  // they are the only inputs.
  void remake() {
    fbankFree(ob);
    ob = contents != nullptr ? fbankCreate(contents, useAgc) : nullptr;
  }
};

int ffCreate(DataFlow* e) { return createPrivate<FeatureFbank>(e); }

// Handles both writes and result reads. A config change builds the feature object here rather than
// in ffInit, which only verifies that it exists and resets it.
int ffSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<FeatureFbank>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  switch (id) {
    case kConfig: {
      if (!has || record->value.p == nullptr) {
        keep<CntrObject>(&p->config, nullptr);
        p->contents = nullptr;
        p->remake();
        return 0;
      }
      auto* contents = objectData<FbankC>(record);
      // Refusing here, before the fields are touched, keeps the element running on the
      // configuration it already has.
      if (fbankCheck(contents) != 0) return inconsistent(e, "fbank/iconstant2");
      keep(&p->config, static_cast<CntrObject*>(record->value.p));
      p->contents = contents;
      p->remake();
      return dfRequireInit(e);
    }
    case kUseAgc:
      // A record without a value leaves the flag as it was; it does not put back the default.
      if (!has) return 0;
      if (int rc = storeFlag(e, key, record, &p->useAgc); rc != 0) return rc;
      // Port sizes do not depend on this flag, so swapping the object is enough and no new init is
      // requested. With no object yet, the flag is only stored and the next remake picks it up.
      if (p->ob != nullptr) p->remake();
      return 0;
    case kUseLogEnergy:
      if (!has) return 0;
      if (int rc = storeFlag(e, key, record, &p->useLogEnergy); rc != 0) return rc;
      // The flag decides whether ffInit asks for room on the "log-energy" port, so the ports have
      // to be declared again.
      return dfRequireInit(e);
    case kSamplesPerSecond:
      if (!has || !isRead(record)) return 0;
      if (p->contents == nullptr) return notAvailable(e, key);
      record->value.i = p->contents->sampleRate;
      return 0;
    case kFrameSizeMs:
      if (!has || !isRead(record)) return 0;
      if (p->contents == nullptr) return notAvailable(e, key);
      record->value.d = p->contents->framePeriodMs;
      return 0;
    case kSampleCount:
      if (!has || !isRead(record)) return 0;
      // The count comes from the position of the input port, not from the configuration, so it
      // needs no test of the contents.
      return dfPortPosition(e, DF_INPUT, "audio-pcm", &record->value.d);
    case kCallback:
      return 0;
    default:
      // An unknown setting is an error only when it carries a value; without one it is passed
      // over.
      return has ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

int ffInit(DataFlow* e) {
  auto* p = privateOf<FeatureFbank>(e);
  if (int rc = requireConfig(e, {"config"}); rc != 0) return rc;
  // A configuration can be present and still leave ob null, when fbankCreate returned nothing for
  // it. This case gets its own detail text.
  if (p->ob == nullptr) {
    dfSetDetail(e, "No feature object: the configuration could not be used.");
    return DF_RC_CONFIG_MISSING;
  }
  // A (re)initialised bin restarts its positions with fresh connections: a partial frame held
  // from before would put every later frame a few samples' worth ahead of the audio buffers.
  fbankReset(p->ob);
  const FbankC* c = p->contents;
  // One shift of audio is the input step. With a shift of 160 samples the port is declared with
  // 160 elements of 2 bytes.
  const size_t S = static_cast<size_t>(c->shift);
  int rc = declarePort(e, DF_INPUT, "audio-pcm", 2, S, S);
  // A feature element is one whole frame of 16-bit channels: 40 channels make 80 bytes, and four
  // such frames are declared.
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "feature", 2 * c->channels, kFramesPerPush, kFramesPerPush);
  if (rc == 0) {
    // The port is declared even when log energy is off, with a minimum of 0, so the port order
    // that ffPush indexes stays the same.
    rc = declarePort(e, DF_OUTPUT, "log-energy", 2, p->useLogEnergy != 0 ? kFramesPerPush : 0,
                     kFramesPerPush);
  }
  return rc;
}

// Turns as much audio as the output can take into feature frames. The callback runs first, and a
// nonzero result from it ends the push before any port is touched.
int ffPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  if (int rc = dfCallHandler(e, "callback"); rc != 0) return rc;
  auto* p = privateOf<FeatureFbank>(e);
  // A null ob also covers null contents, so this test has to precede the use of c below.
  if (p->ob == nullptr) return noObject(e);
  const FbankC* c = p->contents;
  size_t slots = std::min<size_t>(out[0].available, kFramesPerPush);
  // Features and energies are written in step, so the port with less room sets the limit for both.
  if (p->useLogEnergy != 0) slots = std::min(slots, out[1].available);
  // Input is limited to what the free output slots can absorb. With a shift of 160, 3 free slots
  // and 1000 samples waiting, n is min(1000, 480) = 480, and the other 520 samples stay in the
  // port.
  const size_t n = std::min(in[0].available, slots * static_cast<size_t>(c->shift));
  // The feature object works out how many frames these n samples complete, counting what it
  // already holds. The cap keeps the loop below inside the frames array.
  const int ready = std::min(fbankFramesReady(p->ob, static_cast<int>(n)), kFramesPerPush);
  int16_t* frames[kFramesPerPush] = {};
  for (int k = 0; k < ready; ++k) {
    // Frames lie back to back in the output buffer, so frame k starts k * channels values in.
    frames[k] = static_cast<int16_t*>(out[0].data) + static_cast<size_t>(k) * c->channels;
  }
  int16_t* energy = p->useLogEnergy != 0 ? static_cast<int16_t*>(out[1].data) : nullptr;
  const int written = fbankProcess(p->ob, static_cast<const int16_t*>(in[0].data), static_cast<int>(n),
                                   frames, ready, energy);
  out[0].done = static_cast<size_t>(written);
  if (p->useLogEnergy != 0) out[1].done = static_cast<size_t>(written);
  // All n samples are reported as used, even when they complete no frame, because the feature
  // object keeps the partial frame itself.
  in[0].done = n;
  return 0;
}

int ffState(DataFlow* e, int state) {
  if (isReset(state)) fbankReset(privateOf<FeatureFbank>(e)->ob);
  return 0;
}

// ---------------------------------------------------------------------------------------
// psd-magphase

const char* const kPsdConfigs[] = {"modfeature/psd", nullptr};

// Private state of the magnitude and phase element. The psd object reads from contents, so it must
// never outlive the object held by config.
struct PsdMagPhase {
  static constexpr const char* kTypeName = "psd-magphase";
  CntrObject* config = nullptr;
  const PsdC* contents = nullptr;
  PsdOb* psd = nullptr;
  int32_t usePhase = 0;
  int32_t allowFlushing = 0;
  bool flushing = false;

  // The order matters: psd refers to the configuration, so it goes first.
  ~PsdMagPhase() {
    keep<PsdOb>(&psd, nullptr);
    keep<CntrObject>(&config, nullptr);
  }
};

int pmCreate(DataFlow* e) { return createPrivate<PsdMagPhase>(e); }

// The results every spectral element over a "modfeature/psd" answers.
int psdResult(DataFlow* e, const char* key, int32_t id, const PsdC* c, DataFlowSetting* record) {
  // The position is answered before the configuration test because it depends on the port alone.
  if (id == kSampleCount) return dfPortPosition(e, DF_INPUT, "audio-pcm", &record->value.d);
  if (c == nullptr) return notAvailable(e, key);
  switch (id) {
    case kSamplesPerSecond: record->value.i = c->rate; break;
    // The factor 1000.0 makes the division floating point, so fractions of a millisecond survive.
    // A shift of 160 at 16000 samples per second gives 160 * 1000.0 / 16000 = 10 ms.
    case kFrameSizeMs: record->value.d = c->shift * 1000.0 / c->rate; break;
    case kWindowSizeMs: record->value.d = c->window * 1000.0 / c->rate; break;
    default: break;
  }
  return 0;
}

int pmSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<PsdMagPhase>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  switch (id) {
    case kConfig:
      keep<PsdOb>(&p->psd, nullptr);  // it reads the configuration being replaced
      return replaceConfig(e, record, &p->config, &p->contents, psdCheck, "modfeature/psd");
    case kAllowFlushing:
      return has ? storeFlag(e, key, record, &p->allowFlushing) : 0;
    case kUsePhase:
      if (!has) return 0;
      if (int rc = storeFlag(e, key, record, &p->usePhase); rc != 0) return rc;
      // Whether the "phase" port needs room is settled in pmInit, so a change of this flag takes
      // effect through a new init.
      return dfRequireInit(e);
    case kSamplesPerSecond:
    case kFrameSizeMs:
    case kWindowSizeMs:
    case kSampleCount:
      // Result settings ignore records that are not reads and leave them unchanged.
      if (!has || !isRead(record)) return 0;
      return psdResult(e, key, id, p->contents, record);
    case kCallback:
      return 0;
    default:
      return has ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

// Declares the audio input for normal running or for a flush. An element of work is the window
// plus the one sample before it, so a window of 400 needs 401 samples. During a flush the minimum
// falls to 0, which lets pmPush see the short remainder.
int pmDeclareInput(DataFlow* e, const PsdMagPhase* p, bool flushing) {
  const size_t frame = static_cast<size_t>(p->contents->window) + 1;
  return declarePort(e, DF_INPUT, "audio-pcm", 2, flushing ? 0 : frame, frame);
}

int pmInit(DataFlow* e) {
  auto* p = privateOf<PsdMagPhase>(e);
  if (int rc = requireConfig(e, {"config", "allow-flushing", "use-phase"}); rc != 0) return rc;
  // The object is built anew on each init, because pmSetting drops it whenever the configuration
  // changes.
  keep<PsdOb>(&p->psd, psdCreate(p->contents));
  if (p->psd == nullptr) return DF_RC_INIT_FAILED;
  const int32_t bins = p->contents->fftSize / 2;
  int rc = pmDeclareInput(e, p, false);
  // Each bin takes 4 bytes as an unsigned 32-bit magnitude and 2 bytes as a 16-bit phase. An
  // fftSize of 512 gives 256 bins, so 1024 bytes of magnitude and 512 of phase per frame.
  // "right-shift" is a single 16-bit value that goes with the whole frame.
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "magnitude", 4 * bins, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "right-shift", 2, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "phase", 2 * bins, p->usePhase != 0 ? 1 : 0, 1);
  return rc;
}

int pmPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  if (int rc = dfCallHandler(e, "callback"); rc != 0) return rc;
  auto* p = privateOf<PsdMagPhase>(e);
  if (p->psd == nullptr) return noObject(e);
  // One remaining sample is only the predecessor of a frame that has no samples of its own, so
  // fewer than 2 cannot produce output.
  if (in[0].available < 2) {
    // The end of a flush: the frame size applies again.
    p->flushing = false;
    return pmDeclareInput(e, p, false);
  }
  int16_t* phase = p->usePhase != 0 ? static_cast<int16_t*>(out[2].data) : nullptr;
  // The available count is held to 1 << 20 so that converting size_t to int cannot overflow.
  const int consumed = psdFrame(p->psd, static_cast<int>(std::min<size_t>(in[0].available, 1 << 20)),
                                static_cast<const int16_t*>(in[0].data),
                                static_cast<uint32_t*>(out[0].data), static_cast<int16_t*>(out[1].data),
                                phase);
  // psdFrame decides how many samples are finished with; the rest stay in the port for the next
  // frame.
  in[0].done = static_cast<size_t>(consumed);
  out[0].done = 1;
  out[1].done = 1;
  if (phase != nullptr) out[2].done = 1;
  return 0;
}

// Keeps the declared input size in line with the stream state, and supplies the first frame's
// missing predecessor sample after an init, discard or reset.
int pmState(DataFlow* e, int state) {
  auto* p = privateOf<PsdMagPhase>(e);
  // Without an object or contents there is no window size to declare the input with.
  if (p->psd == nullptr || p->contents == nullptr) return 0;
  switch (state) {
    case DF_STATE_INITIALIZED:
    case DF_STATE_DISCARD:
    case DF_STATE_RESET: {
      p->flushing = false;
      // The port is declared again because a flush may have left its minimum at 0. This comes
      // before the write of the leading sample below.
      if (int rc = pmDeclareInput(e, p, false); rc != 0) return rc;
      // The sample that precedes the first frame.
      return dfPortWrite(e, DF_INPUT, "audio-pcm", nullptr, 1);
    }
    case DF_STATE_FLUSH:
      // If flushing is not allowed, the full frame stays required and a short remainder is not
      // pushed through as a frame.
      p->flushing = p->allowFlushing != 0;
      return pmDeclareInput(e, p, p->flushing);
    case DF_STATE_FLUSH_END:
      p->flushing = false;
      return pmDeclareInput(e, p, false);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------
// psdfilter-mel

const char* const kFilterConfigs[] = {"modfeature/filter", nullptr};

// Private state of the mel filter element. The filter is created in mfInit, not when the
// configuration arrives, so it is null between a config change and the next init.
struct PsdFilterMel {
  static constexpr const char* kTypeName = "psdfilter-mel";
  CntrObject* config = nullptr;
  const MelFilterC* contents = nullptr;
  MelFilterOb* filter = nullptr;
  int32_t useLogEnergy = 0;
  int32_t logPlusOne = 0;
  // The filter reads the configuration, so it is dropped before the configuration is.
  ~PsdFilterMel() {
    keep<MelFilterOb>(&filter, nullptr);
    keep<CntrObject>(&config, nullptr);
  }
};

int mfCreate(DataFlow* e) { return createPrivate<PsdFilterMel>(e); }

int mfSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<PsdFilterMel>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record);
  switch (id) {
    case kConfig:
      keep<MelFilterOb>(&p->filter, nullptr);  // it reads the configuration being replaced
      return replaceConfig(e, record, &p->config, &p->contents, melFilterCheck, "modfeature/filter");
    case kUseLogEnergy:
      if (!has) return 0;
      if (int rc = storeFlag(e, key, record, &p->useLogEnergy); rc != 0) return rc;
      return dfRequireInit(e);
    case kLogPlusOne:
      if (!has) return 0;
      if (int rc = storeFlag(e, key, record, &p->logPlusOne); rc != 0) return rc;
      // This flag is an argument of melFilterCreate, so only a new init brings it into effect.
      return dfRequireInit(e);
    case kOutputElementSize:
      // Features are 16-bit values, so the element size is 2 bytes whatever the configuration.
      if (has && isRead(record)) record->value.i = 2;
      return 0;
    case kOutputElementsPerFrame:
      if (!has || !isRead(record)) return 0;
      // The count is asked of the filter itself, so it can be read only after a successful mfInit,
      // not as soon as a configuration is set.
      if (p->filter == nullptr) return notAvailable(e, key);
      record->value.i = melFilterInfo(p->filter, 0);
      return 0;
    default:
      return has ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

int mfInit(DataFlow* e) {
  auto* p = privateOf<PsdFilterMel>(e);
  if (int rc = requireConfig(e, {"config"}); rc != 0) return rc;
  keep<MelFilterOb>(&p->filter, melFilterCreate(p->contents, p->logPlusOne));
  if (p->filter == nullptr) return DF_RC_INIT_FAILED;
  // The input sizes follow the same formula as the outputs in pmInit, so this element fits a
  // "psd-magphase" whose configuration has the same fftSize.
  const int32_t bins = p->contents->fftSize / 2, C = p->contents->channels;
  int rc = declarePort(e, DF_INPUT, "magnitude", 4 * bins, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "right-shift", 2, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "feature", 2 * C, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "log-energy", 2, p->useLogEnergy != 0 ? 1 : 0, 1);
  return rc;
}

int mfPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<PsdFilterMel>(e);
  if (p->filter == nullptr) return noObject(e);
  // Log energy is chosen by the room on the port rather than by the flag; a null pointer tells the
  // filter not to write it.
  int16_t* energy = out[1].available > 0 ? static_cast<int16_t*>(out[1].data) : nullptr;
  // The right shift belongs to this very magnitude frame, so both inputs are read and marked done
  // together.
  melFilterProcess(p->filter, *static_cast<const int16_t*>(in[1].data),
                   static_cast<const uint32_t*>(in[0].data), static_cast<int16_t*>(out[0].data), energy);
  in[0].done = 1;
  in[1].done = 1;
  out[0].done = 1;
  if (energy != nullptr) out[1].done = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------
// transform-cepstrum

const char* const kCepstrumConfigs[] = {"modfeature/cepstrum", nullptr};

// Holds nothing but the configuration: the transform works straight from the contents, with no
// derived object to create or reset.
struct TransformCepstrum {
  static constexpr const char* kTypeName = "transform-cepstrum";
  CntrObject* config = nullptr;
  const CepstrumC* contents = nullptr;
  ~TransformCepstrum() { keep<CntrObject>(&config, nullptr); }
};

int tcCreate(DataFlow* e) { return createPrivate<TransformCepstrum>(e); }

int tcSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<TransformCepstrum>(e);
  const bool has = hasValue(record);
  // "config" is the one setting this element knows, so any other id with a value is reported as
  // not found.
  if (settingId(record) != kConfig) return has ? DF_RC_SETTING_NOT_FOUND : 0;
  return replaceConfig(e, record, &p->config, &p->contents, cepstrumCheck, "modfeature/cepstrum");
}

int tcInit(DataFlow* e) {
  auto* p = privateOf<TransformCepstrum>(e);
  if (int rc = requireConfig(e, {"config"}); rc != 0) return rc;
  // Vectors are of 16-bit values: 40 inputs make a source element of 80 bytes. The outputs count
  // sizes "transform" in the same way.
  int rc = declarePort(e, DF_INPUT, "source", 2 * p->contents->inputs, 1, 1);
  return rc != 0 ? rc : declarePort(e, DF_OUTPUT, "transform", 2 * p->contents->outputs, 1, 1);
}

int tcPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<TransformCepstrum>(e);
  // The contents stand in for the object here, as they become null when the configuration is
  // removed.
  if (p->contents == nullptr) return noObject(e);
  cepstrumApply(p->contents, static_cast<const int16_t*>(in[0].data), static_cast<int16_t*>(out[0].data));
  in[0].done = 1;
  out[0].done = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------
// synth-psd

const char* const kNameConfigs[] = {"keyed/string", nullptr};

// Private state of the synthesis element. The configuration comes either from its own "config" or
// from another element named by "psd-name"; spInit picks one, and contents then refers to the
// object held in borrowed.
struct SynthPsd {
  static constexpr const char* kTypeName = "synth-psd";
  CntrObject* config = nullptr;    // this element's own "config"
  CntrObject* borrowed = nullptr;  // the configuration of the element named by "psd-name"
  const PsdC* contents = nullptr;
  ResynthOb* resynth = nullptr;
  std::vector<char> psdName;
  // Samples carried from one frame to the next: window minus shift of them.
  std::vector<int16_t> overlap;
  int32_t bins = 0;
  int16_t lastSample = 0;
  bool flushing = false;
  ~SynthPsd() {
    keep<ResynthOb>(&resynth, nullptr);
    keep<CntrObject>(&borrowed, nullptr);
    keep<CntrObject>(&config, nullptr);
  }
};

int spCreate(DataFlow* e) { return createPrivate<SynthPsd>(e); }

// Settings are only stored here; the choice between the two sources is made in spInit. Setting a
// name asks for no new init, so it is used at the next one.
int spSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<SynthPsd>(e);
  const int32_t id = settingId(record);
  const bool has = hasValue(record) && record->value.p != nullptr;
  if (id == kConfig) {
    keep(&p->config, has ? static_cast<CntrObject*>(record->value.p) : nullptr);
    return dfRequireInit(e);
  }
  if (id == kPsdName) {
    // The old name is dropped first, so a missing, null or empty text leaves the element without a
    // name.
    p->psdName.clear();
    auto* text = has ? objectData<KeyedString>(record) : nullptr;
    if (text != nullptr && text->value != nullptr && text->valueLength > 0) {
      p->psdName.assign(text->value, text->value + text->valueLength);
      p->psdName.push_back('\0');  // stored texts carry their terminator; a hostile one may not
    }
    return 0;
  }
  return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
}

int spInit(DataFlow* e) {
  auto* p = privateOf<SynthPsd>(e);
  // The element's own configuration takes precedence; the name is looked at only when there is
  // none.
  CntrObject* source = p->config;
  if (source == nullptr) {
    if (p->psdName.empty() || p->psdName[0] == '\0') {
      dfSetDetail(e, "No configuration, and no psd-name set.");
      return DF_RC_CONFIG_MISSING;
    }
    char key[256];
    // Builds the key of the named element's "config" setting, through which the object is then
    // fetched. A name too long for the buffer must not get further than this.
    if (keyJoin(p->psdName.data(), "config", key, sizeof key) != 0) {
      dfSetDetail(e, "Element %s is NULL.", p->psdName.data());
      return DF_RC_CONFIG_MISSING;
    }
    if (int rc = dfGetObject(e, key, &source); rc != 0) return rc;
    if (source == nullptr) {
      dfSetDetail(e, "Element %s is NULL.", key);
      return DF_RC_CONFIG_MISSING;
    }
    // The object belongs to another element, so its type is compared by name before its data is
    // read as a PsdC.
    const char* type = source->def != nullptr ? Cntr_DefName(source->def) : "";
    if (std::strcmp(type, "modfeature/psd") != 0) {
      dfSetDetail(e, "Expecting configuration type \"%s\" for \"%s\", found \"%s\" instead.",
                  "modfeature/psd", key, type);
      return DF_RC_INCONSISTENT;
    }
  }
  // The object is held here even when it is this element's own, so contents stays valid if
  // "config" is replaced before the next init.
  keep(&p->borrowed, source);
  p->contents = static_cast<const PsdC*>(source->data);
  keep<ResynthOb>(&p->resynth, psdResynthCreate(p->contents));
  if (p->resynth == nullptr) return DF_RC_INIT_FAILED;
  const int32_t S = p->contents->shift, M = p->contents->window;
  p->bins = p->contents->fftSize / 2;
  // Consecutive windows share window minus shift samples: a window of 400 and a shift of 160 leave
  // 240 to carry over. The max keeps a shift larger than the window from turning into a huge size.
  p->overlap.assign(static_cast<size_t>(std::max(M - S, 0)), 0);
  int rc = declarePort(e, DF_INPUT, "magnitude", 4 * p->bins, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "right-shift", 2, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "phase", 2 * p->bins, 1, 1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "audio-pcm", 2, static_cast<size_t>(S), static_cast<size_t>(S));
  return rc;
}

// Uses one frame of magnitude, right shift and phase to write one shift of audio, with overlap and
// lastSample linking it to the frame before.
int spPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<SynthPsd>(e);
  if (p->resynth == nullptr) return noObject(e);
  auto* samples = static_cast<int16_t*>(out[0].data);
  const int S = psdResynthFrame(p->resynth, p->bins, static_cast<const uint32_t*>(in[0].data),
                                *static_cast<const int16_t*>(in[1].data),
                                static_cast<const int16_t*>(in[2].data), p->lastSample, samples,
                                p->overlap.data());
  // Remembered for the next call; the test avoids reading before the buffer when no samples were
  // written.
  if (S > 0) p->lastSample = samples[S - 1];
  for (int k = 0; k < 3; ++k) in[k].done = 1;
  out[0].done = static_cast<size_t>(S);
  return 0;
}

int spState(DataFlow* e, int state) {
  auto* p = privateOf<SynthPsd>(e);
  // A new stream must not inherit the tail of the old one, so both carried values return to zero.
  if (state == DF_STATE_INITIALIZED || isReset(state)) {
    p->lastSample = 0;
    p->flushing = false;
    std::fill(p->overlap.begin(), p->overlap.end(), int16_t{0});
  } else if (state == DF_STATE_FLUSH) {
    p->flushing = true;
  } else if (state == DF_STATE_FLUSH_END) {
    p->flushing = false;
  }
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// The callbacks are passed in the order create, state, init, push, setting. The second list pairs
// settings with the object types they take; kUseAgc holds a plain number and so has no type list.
extern "C" WweRC v52cf(void) {
  return registerType({kFeatureExtractor, "feature-fbank", "integer filter bank feature extractor", "v52cf",
                       ffCreate, ffState, ffInit, ffPush, ffSetting},
                      {{kConfig, kFbankConfigs}, {kUseAgc, nullptr}});
}

extern "C" WweRC t53cc(void) {
  return registerType({kPowerSpectrum, "psd-magphase", "power spectral density magnitude and phase", "t53cc",
                       pmCreate, pmState, pmInit, pmPush, pmSetting},
                      {{kConfig, kPsdConfigs}, {kAllowFlushing, nullptr}});
}

// The filter element has no state handler of its own, so stream state changes pass through
// ignoreStates.
extern "C" WweRC b53ao(void) {
  return registerType({kPowerSpectrumFilter, "psdfilter-mel", "power spectrum triangular filter bank", "b53ao",
                       mfCreate, ignoreStates, mfInit, mfPush, mfSetting},
                      {{kConfig, kFilterConfigs}});
}

// No field of this element carries over between frames, so there is nothing for a state change to
// reset.
extern "C" WweRC w54fq(void) {
  return registerType({kGenericTransform, "transform-cepstrum", "cepstral transformation", "w54fq",
                       tcCreate, ignoreStates, tcInit, tcPush, tcSetting},
                      {{kConfig, kCepstrumConfigs}});
}

// Both sources of the configuration are listed: the object itself, and the text naming the element
// to take it from.
extern "C" WweRC d54df(void) {
  return registerType({kAudioSynthesis, "synth-psd", "synthesize audio from power spectrum magnitude and phase",
                       "d54df", spCreate, spState, spInit, spPush, spSetting},
                      {{kConfig, kPsdConfigs}, {kPsdName, kNameConfigs}});
}
