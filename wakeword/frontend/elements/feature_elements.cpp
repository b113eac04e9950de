// The cepstral feature extractor elements: "feature-imfccdd" and "feature-pmvdr" (the IMFCCDD
// and integer PMVDR objects in a graph).
// One template over a kind's traits: the configuration it takes, its object's operations, how
// many frames one push may write and what a flush does.

#include <algorithm>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/elements/spectral_kit.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_feature_kinds.h"

namespace wwe::element {
namespace {

// Adapts the IMFCCDD functions to the names that the Extractor template calls. The members are
// static, so a kind is chosen at compile time and has no instance.
struct ImfccddKind {
  using Config = ImfccddC;
  using Object = ImfccddOb;
  static constexpr const char* kTypeName = "feature-imfccdd";
  static constexpr const char* kContainer = "mfccdd/iconstant6";
  // Bounds the frame pointers of one push and is also the chunk size declared for "feature".
  static constexpr int kFramesPerPush = 5;
  // A new configuration re-declares the ports at once instead of asking for a new init.
  static constexpr bool kDeclareOnConfig = true;
  static int check(const Config* c) { return imfccddCheck(c); }
  static Object* create(const Config* c) { return imfccddCreate(c); }
  static void free(Object* ob) { imfccddFree(ob); }
  static void reset(Object* ob, int full) { imfccddReset(ob, full); }
  static int framesReady(const Object* ob, int n, bool flush) { return imfccddFramesReady(ob, n, flush ? 1 : 0); }
  static int process(Object* ob, const int16_t* x, int n, int16_t** frames, int max, int16_t* energy, bool flush) {
    return imfccddProcess(ob, x, n, frames, max, energy, flush ? 1 : 0);
  }
  // Six bytes are three int16 values for each cepstrum: 13 cepstra give 78 bytes, which
  // extractorPush turns into 39 values.
  static int32_t frameBytes(const Config* c) { return 6 * c->cepstra; }
  static int32_t shift(const Config* c) { return c->shift; }
  static int32_t sampleRate(const Config* c) { return c->sampleRate; }
  static double frameSizeMs(const Config* c) { return c->framePeriodMs; }
};

// The PMVDR counterpart of ImfccddKind. A new configuration here waits for the next init before
// the ports change.
struct PmvdrKind {
  using Config = PmvdrC;
  using Object = PmvdrOb;
  static constexpr const char* kTypeName = "feature-pmvdr";
  static constexpr const char* kContainer = "pmvdr/iconstant";
  static constexpr int kFramesPerPush = 2;
  static constexpr bool kDeclareOnConfig = false;
  static int check(const Config* c) { return pmvdrCheck(c); }
  static Object* create(const Config* c) { return pmvdrCreate(c); }
  static void free(Object* ob) { pmvdrFree(ob); }
  static void reset(Object* ob, int full) { pmvdrReset(ob, full); }
  // No frame is held back: a flush only lets the last partial chunk in.
  static int framesReady(const Object* ob, int n, bool) { return pmvdrFramesReady(ob, n); }
  static int process(Object* ob, const int16_t* x, int n, int16_t** frames, int max, int16_t* energy, bool) {
    return pmvdrProcess(ob, x, n, frames, max, energy);
  }
  static int32_t frameBytes(const Config* c) { return 2 * c->dimension; }
  static int32_t shift(const Config* c) { return c->shift; }
  static int32_t sampleRate(const Config* c) { return c->sampleRate; }
  // Derived from the shift: 160 samples at 16000 per second give 10.0 ms. The 1000.0 makes the
  // whole calculation floating point.
  static double frameSizeMs(const Config* c) { return c->shift * 1000.0 / c->sampleRate; }
};

// Private data of either extractor. `contents` points into the payload of `config`, so it is valid
// only while that reference is held, and the two are set and cleared together. `ob` is built from
// them and can be null even with a configuration, when its creation failed.
template <typename Kind>
struct Extractor {
  static constexpr const char* kTypeName = Kind::kTypeName;
  CntrObject* config = nullptr;
  const typename Kind::Config* contents = nullptr;
  typename Kind::Object* ob = nullptr;
  int32_t useLogEnergy = 0;
  // Set by the flush state and cleared once the held-back frames are out, or by a flush end,
  // reset, discard or new configuration.
  bool flushing = false;

  ~Extractor() {
    Kind::free(ob);
    keep<CntrObject>(&config, nullptr);
  }
  // Replaces the object after `contents` changed; all state in the old one is lost. A failed
  // creation is not reported here but shows as a null `ob`, which init and push turn into errors.
  void remake() {
    Kind::free(ob);
    ob = contents != nullptr ? Kind::create(contents) : nullptr;
    flushing = false;
  }
};

// Declares one frame shift as the input chunk. During a flush the minimum falls to 0, so the tail
// of the audio may be shorter than a shift: with a shift of 160, the range goes from 160..160 to
// 0..160. Reads `contents`, which must not be null.
template <typename Kind>
int declareInput(DataFlow* e, const Extractor<Kind>* p, bool flushing) {
  const size_t S = static_cast<size_t>(Kind::shift(p->contents));
  return declarePort(e, DF_INPUT, "audio-pcm", 2, flushing ? 0 : S, S);
}

// Needs an accepted configuration. The order of the outputs matters, as extractorPush takes
// "feature" as out[0] and "log-energy" as out[1].
template <typename Kind>
int declarePorts(DataFlow* e, const Extractor<Kind>* p) {
  const size_t frames = Kind::kFramesPerPush;
  int rc = declareInput(e, p, p->flushing);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "feature", Kind::frameBytes(p->contents), frames, frames);
  // The port is declared even when log energy is off, but with a minimum of 0, so it asks for no
  // space and out[1] still exists.
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "log-energy", 2, p->useLogEnergy != 0 ? frames : 0, frames);
  return rc;
}

template <typename Kind>
int extractorCreate(DataFlow* e) {
  return createPrivate<Extractor<Kind>>(e);
}

template <typename Kind>
int extractorSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<Extractor<Kind>>(e);
  const bool has = hasValue(record);
  // Any setting removed asks for a new init when the kind says so.
  if (!has && !Kind::kDeclareOnConfig) dfRequireInit(e);
  switch (settingId(record)) {
    case kConfig: {
      if (!has || record->value.p == nullptr) {
        // Removing the configuration also drops the object, so a push before the next valid
        // configuration ends in noObject.
        keep<CntrObject>(&p->config, nullptr);
        p->contents = nullptr;
        p->remake();
        return dfRequireInit(e);
      }
      auto* contents = objectData<typename Kind::Config>(record);
      // Checked before anything is replaced: a refused configuration leaves the earlier one and
      // its object working.
      if (Kind::check(contents) != 0) return inconsistent(e, Kind::kContainer);
      // keep retains the new object before releasing the old one, so setting the same
      // configuration again does not destroy it.
      keep(&p->config, static_cast<CntrObject*>(record->value.p));
      p->contents = contents;
      p->remake();
      if (Kind::kDeclareOnConfig) return declarePorts(e, p);
      return dfRequireInit(e);
    }
    case kUseLogEnergy:
      if (!has) return 0;
      // Any non-zero value turns it on; the "log-energy" chunk follows at the next init.
      p->useLogEnergy = record->value.i != 0 ? 1 : 0;
      return dfRequireInit(e);
    case kSamplesPerSecond:
      // Answers reads only; a record that is not a read returns 0 and changes nothing. The value
      // comes from the configuration, so without one the setting is not available.
      if (!has || !isRead(record)) return 0;
      if (p->contents == nullptr) return notAvailable(e, key);
      record->value.i = Kind::sampleRate(p->contents);
      return 0;
    case kFrameSizeMs:
      if (!has || !isRead(record)) return 0;
      if (p->contents == nullptr) return notAvailable(e, key);
      record->value.d = Kind::frameSizeMs(p->contents);
      return 0;
    case kSampleCount:
      if (!has || !isRead(record)) return 0;
      // Taken from the input port's position and not from the feature object, so it works without
      // a configuration.
      return dfPortPosition(e, DF_INPUT, "audio-pcm", &record->value.d);
    case kCallback:
      return 0;
    default:
      // Removing an unknown setting is harmless and gives 0; giving it a value returns 36.
      return has ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

template <typename Kind>
int extractorInit(DataFlow* e) {
  auto* p = privateOf<Extractor<Kind>>(e);
  if (int rc = requireConfig(e, {"config"}); rc != 0) return rc;
  // The configuration can be present and still have produced no object, so this is tested
  // separately from requireConfig. It also ensures that `contents` is set before declarePorts
  // reads it.
  if (p->ob == nullptr) {
    dfSetDetail(e, "No feature object: the configuration could not be used.");
    return DF_RC_CONFIG_MISSING;
  }
  return declarePorts(e, p);
}

// Turns the available audio into as many frames as the outputs can take. Input is limited by
// output space first, so that no frame is produced without a place to go.
template <typename Kind>
int extractorPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  // Runs before any port is touched, so a non-zero code from the handler ends the push with
  // nothing consumed.
  if (int rc = dfCallHandler(e, "callback"); rc != 0) return rc;
  auto* p = privateOf<Extractor<Kind>>(e);
  if (p->ob == nullptr) return noObject(e);
  constexpr int kMax = Kind::kFramesPerPush;
  // Free frame slots, capped by the size of the `frames` array below. With log energy on, both
  // outputs must have room, since each frame writes to both.
  size_t slots = std::min<size_t>(out[0].available, kMax);
  if (p->useLogEnergy != 0) slots = std::min(slots, out[1].available);
  // At most one shift of input per free slot: two slots and a shift of 160 allow 320 samples, so
  // 160 available samples are all taken. Without a slot n is 0.
  const size_t n = std::min(in[0].available, slots * static_cast<size_t>(Kind::shift(p->contents)));
  // The held-back frames come out with the last of the input, and only when they all fit:
  // a frame the push has no slot for would be lost.
  const bool flushNow = p->flushing && n == in[0].available &&
                        static_cast<size_t>(Kind::framesReady(p->ob, static_cast<int>(n), true)) <= slots;
  // When the flush does not fit this time, the frames are counted without it; `flushing` stays set
  // and a later push tries again.
  const int ready = std::min<int>(Kind::framesReady(p->ob, static_cast<int>(n), flushNow), static_cast<int>(slots));
  int16_t* frames[kMax] = {};
  const size_t frameValues = static_cast<size_t>(Kind::frameBytes(p->contents)) / 2;
  // The frames lie back to back in the output: with 39 values per frame, frame 2 starts at value
  // 78.
  for (int k = 0; k < ready; ++k) frames[k] = static_cast<int16_t*>(out[0].data) + static_cast<size_t>(k) * frameValues;
  int16_t* energy = p->useLogEnergy != 0 ? static_cast<int16_t*>(out[1].data) : nullptr;
  const int written = Kind::process(p->ob, static_cast<const int16_t*>(in[0].data), static_cast<int>(n), frames,
                                    ready, energy, flushNow);
  out[0].done = static_cast<size_t>(written);
  if (p->useLogEnergy != 0) out[1].done = static_cast<size_t>(written);
  // All n samples count as consumed even when no frame was written, so the object has to keep
  // whatever later frames need from them.
  in[0].done = n;
  if (flushNow) {
    p->flushing = false;
    // Restores the full-shift minimum that the flush had lowered, ready for the audio that
    // follows.
    return declareInput(e, p, false);
  }
  return 0;
}

template <typename Kind>
int extractorState(DataFlow* e, int state) {
  auto* p = privateOf<Extractor<Kind>>(e);
  // Without an object there is nothing to flush or reset, and `contents` may be null, which
  // declareInput could not handle.
  if (p->ob == nullptr) return 0;
  switch (state) {
    case DF_STATE_FLUSH:
      // Only marks the flush and lets short input in; the held-back frames are written by
      // extractorPush.
      p->flushing = true;
      return declareInput(e, p, true);
    case DF_STATE_FLUSH_END:
      p->flushing = false;
      return declareInput(e, p, false);
    case DF_STATE_DISCARD:
    case DF_STATE_RESET:
      // Only DF_STATE_RESET asks for a full reset; a discard passes 0. Both also end a pending
      // flush and restore the normal input chunk.
      Kind::reset(p->ob, state == DF_STATE_RESET ? 1 : 0);
      p->flushing = false;
      return declareInput(e, p, false);
    default:
      return 0;
  }
}

template <typename Kind>
WweRC registerExtractor(const char* description, const char* code) {
  // Static, so the array outlives the registration call, and each kind's instantiation has its
  // own. The null ends the list of container types accepted for the configuration.
  static const char* const kConfigs[] = {Kind::kContainer, nullptr};
  return registerType({kFeatureExtractor, Kind::kTypeName, description, code, extractorCreate<Kind>,
                       extractorState<Kind>, extractorInit<Kind>, extractorPush<Kind>, extractorSetting<Kind>},
                      {{kConfig, kConfigs}});
}

}  // namespace
}  // namespace wwe::element

extern "C" WweRC n52dn(void) {
  return wwe::element::registerExtractor<wwe::element::ImfccddKind>("integer IMFCCDD feature extractor", "n52dn");
}

extern "C" WweRC f52ey(void) {
  return wwe::element::registerExtractor<wwe::element::PmvdrKind>("PMVDR feature extractor with integer calculations",
                                                                  "f52ey");
}
