// The feature object of an adaptation recogniser: kind selection, whole-recording frames per
// kind and the feature identity CRC.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wakeword/adapt/library/adapt_crc.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/frontend/wwe_modfeature.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr char kGetFeatsNull[] = "called adaptSpeech_getFeats() with NULL pointer(s)";
constexpr char kCantCompute[] = "adaptSpeech_getFeats(): can't compute features";

// A stored configuration's float as a 32-bit field (not-a-number as 0, the rest saturated).
int32_t storedInt(double v) {
  // The test has to come first: std::clamp passes a not-a-number through, and converting one to an
  // integer is undefined.
  if (std::isnan(v)) return 0;
  // The limits are symmetric, so INT32_MIN is never returned. The cast truncates toward zero: 2.9
  // gives 2 and -2.9 gives -2.
  return static_cast<int32_t>(std::clamp(v, -2147483647.0, 2147483647.0));
}

// A context over `def` (int16 form) with a history buffer of one window of frames, reset so
// that the left context holds zero frames.
FcontextOb* openContext(const FcontextDef* def) {
  if (def == nullptr || fcontextCheck(def) != 0) return nullptr;
  // The window counts the current frame as well as its neighbours: 5 frames left and 5 right need
  // 11 slots.
  const int32_t window = def->left + def->right + 1;
  // Slots are sized in bytes, two per int16 value. The reference taken here belongs to the open
  // context; closeContext gives it back, or the failure branch below when no context comes into
  // being.
  auto* history = static_cast<buffer*>(
      rcRetain(bufferNew(static_cast<size_t>(window), static_cast<size_t>(def->frameDim) * 2, 1, 0)));
  FcontextOb* context = fcontextCreate(def, 0, history);
  if (context == nullptr) {
    rcRelease(history);
    return nullptr;
  }
  fcontextReset(context);
  return context;
}

// Undoes openContext. The history buffer must be fetched while the context still exists, and it is
// released last because the context works on it until it is freed.
void closeContext(FcontextOb* context) {
  if (context == nullptr) return;
  buffer* history = fcontextGetBuffer(context);
  fcontextFree(context);
  rcRelease(history);
}

// The stored pipeline as a borrowed container Object (never freed through it).
CntrObject borrowedStream(const KeyedStream* stream) {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "keyed/stream", &def);
  return CntrObject{const_cast<KeyedStream*>(stream), def, 1};
}

// Builds a live modfeature pipeline from its stored form. The caller owns the one reference taken
// here and must balance it with rcRelease, as destoryFeatureOb and featureConfigFeed do. A null
// stream, an error code or a null result each give null.
ModfeatureOb* openModfeature(const KeyedStream* stream) {
  if (stream == nullptr) return nullptr;
  CntrObject config = borrowedStream(stream);
  wwe::detail::ResultHolder holder;
  ModfeatureOb* mf = nullptr;
  if (modfeatureCreate(holder, &config, &mf) != 0 || mf == nullptr) return nullptr;
  return static_cast<ModfeatureOb*>(rcRetain(mf));
}

// The whole-utterance frames of a kind computed through the recogniser's context: 1 or 0.
template <typename Ob, typename Config, typename GetFeats>
int contextKindFeats(Ob* ob, const Config* (*config)(const Ob*), GetFeats getFeats, FcontextOb* context, int passes,
                     const int16_t* samples, int count, int16_t*** frames, int* frameCount, int* dimension,
                     int16_t** logEnergy) {
  // Shared by the three kinds that always run through the recogniser's context. A missing front
  // end or context counts as a failed computation, which adaptSpeech_getFeats then reports. Both
  // definitions are read back from the live objects, so they match what was actually opened.
  if (ob == nullptr || context == nullptr) return 0;
  return getFeats(ob, config(ob), context, fcontextGetDef(context), passes, samples, count, frames, frameCount,
                  dimension, logEnergy);
}

// The configurations a feature identity is computed over, from a stored configuration or
// from the objects of a run-time feature object.
struct Identity {
  // The order of the counts is the order in which feedIdentity feeds the sections, so it is part
  // of the identity.
  int16_t counts[6];  // IMFCCDD, context, float PMVDR, PMVDR, fbank, modfeature
  const ImfccddC* imfccdd;
  const FcontextDef* context;
  const FpmvdrC* fpmvdr;
  const PmvdrC* pmvdr;
  const FbankC* fbank;
  ModfeatureOb* modfeature;
};

// Feeds a fixed sequence of 16-bit words: for each kind its count, then its fields when the count
// is positive and the configuration is there. Adding, dropping or reordering a field changes the
// CRC of existing configurations. Gives 1 when a modfeature is counted but no object is at hand,
// else 0.
int feedIdentity(const Identity& id, wwe::adapt::CrcFeed& words) {
  // Just the low 16 bits of a value enter the CRC: 70000 is fed as 4464.
  auto feed = [&words](uint32_t value) { words(static_cast<uint16_t>(value)); };
  auto feedCount = [&](int16_t count) { feed(static_cast<uint16_t>(count)); };
  // A count is fed even when it is zero, so an absent kind still takes up one word and the
  // sections keep their places.
  feedCount(id.counts[0]);
  if (id.counts[0] > 0 && id.imfccdd != nullptr) {
    const ImfccddC& c = *id.imfccdd;
    for (int v : {int{c.sampleRate}, int{c.shift}, int{c.length}, int{c.unused4}, int{c.cepstra}, int{c.deltaWindow},
                  int{c.flags}}) {
      feed(static_cast<uint32_t>(v));
    }
  }
  feedCount(id.counts[1]);
  if (id.counts[1] > 0 && id.context != nullptr) {
    const FcontextDef& d = *id.context;
    for (int32_t v : {d.frameDim, d.left, d.right, d.capacity, d.blockCount}) feed(static_cast<uint32_t>(v));
  }
  feedCount(id.counts[2]);
  if (id.counts[2] > 0 && id.fpmvdr != nullptr) {
    const FpmvdrC& c = *id.fpmvdr;
    const int16_t words[] = {c.unused0,   c.shift,         c.length,       c.halfCount,  c.unused4,
                             c.bandWidth, c.firstLag,      c.counterCap,   c.fftSize,    c.twiddleCount,
                             c.firstMeanBin, c.order,      c.lastCepstrum, c.warpedBins, c.dimension};
    for (int16_t w : words) feed(static_cast<uint16_t>(w));
  }
  feedCount(id.counts[3]);
  if (id.counts[3] > 0 && id.pmvdr != nullptr) {
    const PmvdrC& c = *id.pmvdr;
    const int words[] = {c.shiftMs, c.windowMs, c.sampleRate, c.unused5, c.shift, c.length, c.energyCount,
                         c.logSize, c.dimension};
    for (int w : words) feed(static_cast<uint32_t>(w));
  }
  feedCount(id.counts[4]);
  if (id.counts[4] > 0 && id.fbank != nullptr) {
    const FbankC& c = *id.fbank;
    // These periods lose their fraction before they are fed: 10.5 gives the same word as 10.
    feed(static_cast<uint32_t>(storedInt(c.framePeriodMs)));
    feed(static_cast<uint32_t>(storedInt(c.period2)));
    const int words[] = {c.sampleRate, c.unused3,     c.channels,     c.shift,        c.length,
                         c.windowCount, c.fftSize,    c.logSize,      c.edgeCount,    c.weightCount,
                         c.twiddleCount, c.extraCount, c.unused14};
    for (int w : words) feed(static_cast<uint32_t>(w));
  }
  feedCount(id.counts[5]);
  if (id.counts[5] > 0) {
    // The count words have already gone into the feed by now. The CRC functions below drop such a
    // partial value, but a sink attached to the feed has seen the words.
    if (id.modfeature == nullptr) return 1;
    feed(modfeatureGetInfo(id.modfeature, 6));
    feed(modfeatureGetInfo(id.modfeature, 7));
  }
  return 0;
}

}  // namespace

extern "C" {

// Opens the first feature kind the configuration offers: IMFCCDD by itself, otherwise a context
// plus one of float PMVDR, PMVDR, fbank or modfeature, tried in that order. Only a null
// configuration gives null. When no kind can be opened, an error is recorded and an object of kind
// ADAPT_FEATURES_NONE comes back, so callers must look at the kind and still release the object.
AdaptFeatureOb* createRecog(AdaptObject* adapt, const AdaptFeatureObC* config) {
  if (config == nullptr) {
    adaptError(adapt, "createFeatureOb(): input is NULL");
    return nullptr;
  }
  auto* ob = static_cast<AdaptFeatureOb*>(memAlloc(sizeof(AdaptFeatureOb)));
  // Kinds that are not opened keep null pointers and zero counts, which the identity CRC and
  // destoryFeatureOb both read.
  std::memset(ob, 0, sizeof(AdaptFeatureOb));
  // Rate and period are kept in Q9, that is times 512. A rate of 16000 Hz with a shift of 160
  // samples gives 8192000 and a period of 10 ms, stored as 5120. A rate of zero gives period 0
  // instead of a division by zero.
  auto setTiming = [ob](double rate, double shift) {
    ob->sampleRateQ9 = storedInt(rate * 512);
    ob->framePeriodQ9 = rate > 0 ? storedInt(shift / (rate * 0.001) * 512) : 0;
    ob->frameShift = static_cast<int16_t>(shift);
  };
  if (config->imfccddCount == 1 && config->imfccdd != nullptr) {
    const ImfccddC& c = *config->imfccdd;
    ob->imfccdd = imfccddCreate(&c);
    if (ob->imfccdd != nullptr) {
      ob->imfccddCount = 1;
      ob->kind = ADAPT_FEATURES_IMFCCDD;
      ob->sampleRateQ9 = static_cast<int32_t>(c.sampleRate) * 512;
      ob->framePeriodQ9 = storedInt(c.framePeriodMs * 512.0);
      // Here the period is the given value and the shift is derived from it: 10 ms at 16000 Hz
      // gives 160 samples.
      ob->frameShift = static_cast<int16_t>(storedInt(c.framePeriodMs * 0.001 * c.sampleRate));
      // Each cepstrum yields three output values, so 13 cepstra give 39 columns.
      ob->dimension = static_cast<int16_t>(3 * c.cepstra);
      return ob;
    }
  }
  if (config->contextCount == 1 && config->context != nullptr) {
    // The remaining kinds all need this context. It stays in the object even if the front end
    // below cannot be created, and destoryFeatureOb then releases it.
    ob->context = openContext(config->context);
    if (ob->context != nullptr) {
      ob->contextCount = 1;
      // The dimension is that of the stacked context output, not of a single front-end frame.
      ob->dimension = static_cast<int16_t>(fcontextOutputDim(static_cast<FcontextOb*>(ob->context)));
      // The first kind present decides. If creating it fails, the later kinds in this chain are
      // not tried and control falls through to the error at the end.
      if (config->fpmvdrCount == 1 && config->fpmvdr != nullptr) {
        // The float form keeps its rate in its first field.
        const FpmvdrC& c = *config->fpmvdr;
        if ((ob->fpmvdr = fpmvdrCreate(&c)) != nullptr) {
          ob->fpmvdrCount = 1;
          ob->kind = ADAPT_FEATURES_FPMVDR;
          // The cast through uint16_t recovers rates above 32767 from a signed 16-bit field: 44100
          // is held there as -21436.
          setTiming(static_cast<uint16_t>(c.unused0), c.shift);
          return ob;
        }
      } else if (config->pmvdrCount == 1 && config->pmvdr != nullptr) {
        const PmvdrC& c = *config->pmvdr;
        if ((ob->pmvdr = pmvdrCreate(&c)) != nullptr) {
          ob->pmvdrCount = 1;
          ob->kind = ADAPT_FEATURES_PMVDR;
          setTiming(c.sampleRate, c.shift);
          return ob;
        }
      } else if (config->fbankCount == 1 && config->fbank != nullptr) {
        const FbankC& c = *config->fbank;
        if ((ob->fbank = fbankCreate(&c, 0)) != nullptr) {
          ob->fbankCount = 1;
          ob->kind = ADAPT_FEATURES_FBANK;
          setTiming(c.sampleRate, c.shift);
          return ob;
        }
      } else if (config->modfeatureCount == 1 && config->modfeature != nullptr) {
        if ((ob->modfeature = openModfeature(config->modfeature)) != nullptr) {
          ob->modfeatureCount = 1;
          ob->kind = ADAPT_FEATURES_MODFEATURE;
          // For this kind the timing comes from the feature configuration itself, not from the
          // front end's own settings.
          ob->sampleRateQ9 = storedInt(config->sampleRate * 512.0);
          ob->framePeriodQ9 = storedInt(config->framePeriodMs * 512.0);
          // The product is formed in 64 bits so that a high rate cannot overflow it. The result is
          // cut to whole samples: 22050 Hz and 10 ms give 220.
          ob->frameShift = static_cast<int16_t>(int64_t{config->sampleRate} * config->framePeriodMs / 1000);
          return ob;
        }
      }
    }
  }
  adaptError(adapt, "createRecog(): can't determine feature type");
  return ob;
}

// Runs a whole recording through the modfeature pipeline, then optionally through the context, and
// hands the caller a new row matrix. Pipeline and context are both reset afterwards, so the next
// recording starts without history. On success the caller owns *frames and, if asked for,
// *logEnergy.
int adaptModfeatureGetFeats(AdaptObject* adapt, ModfeatureOb* modfeature, FcontextOb* context, int passes,
                            const int16_t* samples, int count, int16_t*** frames, int* frameCount, int* dimension,
                            int16_t** logEnergy, int useContext) {
  if (modfeature == nullptr || samples == nullptr || frames == nullptr || frameCount == nullptr ||
      dimension == nullptr || (useContext != 0 && context == nullptr)) {
    adaptError(adapt, kGetFeatsNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  // Code 2 is kept apart from the internal errors: adaptSpeech_getFeats returns it as it is,
  // without adding its own message.
  if (passes != 0) {
    adaptError(adapt, "Error: can't use multiple passes with modfeature");
    return 2;
  }
  wwe::detail::ResultHolder holder;
  int count2 = 0, elements = 0;
  int16_t** rows = nullptr;
  int16_t* energy = nullptr;
  if (modfeatureGetFeats(holder, modfeature, 1, count, samples, &count2, &elements, &rows, &energy, nullptr) != 0) {
    adaptError(adapt, "Error: internal error computing modfeature");
    return ADAPT_ERROR_INTERNAL;
  }
  // The frames lie in one block that rows[0] points to, so two frees release them: the block
  // first, then the pointer table.
  auto freeRows = [&rows]() {
    if (rows != nullptr) memFree(rows[0]);
    memFree(rows);
  };
  // The reset comes before the rows are used, so it takes place on the later failure paths too.
  // The rows and energies are already held here and have to be freed if it fails.
  if (modfeatureReset(holder, modfeature) != 0) {
    freeRows();
    memFree(energy);
    adaptError(adapt, "Error: internal error resetting modfeature");
    return ADAPT_ERROR_INTERNAL;
  }
  int rc = 0;
  *frames = nullptr;
  if (useContext != 0) {
    // Rows of one block are contiguous, so the context takes them as one array.
    int16_t* flat = nullptr;
    int outFrames = 0, outDim = 0;
    // A recording too short for even one frame is treated as an error, here and in the branch
    // without context.
    rc = count2 > 0 ? fcontextUpdateS16(context, rows[0], count2, elements, 1, &flat, &outFrames, &outDim) : 1;
    if (rc == 0) {
      *frames = wwe::features::rowMatrix(flat, outFrames, outDim);
      *frameCount = outFrames;
      *dimension = outDim;
    }
    // The flat array is temporary: the caller's matrix has been built from it by now.
    memFree(flat);
    fcontextReset(context);
  } else if (count2 > 0) {
    // The pipeline's rows share one data block.
    *frames = wwe::features::rowMatrix(rows[0], count2, elements);
    *frameCount = count2;
    *dimension = elements;
    // The context is put back to its start state even though this call did not use it.
    if (context != nullptr) fcontextReset(context);
  } else {
    rc = 1;
  }
  freeRows();
  if (rc != 0) {
    // *frames was set to null before the computation, so a caller sees no matrix after this
    // failure.
    memFree(energy);
    adaptError(adapt, "Error: internal error computing modfeature");
    return ADAPT_ERROR_INTERNAL;
  }
  if (logEnergy != nullptr) {
    *logEnergy = energy;
  } else {
    memFree(energy);
  }
  return 0;
}

// Dispatches on the kind chosen by createRecog. logEnergy may be null, unlike the other output
// pointers. useContext reaches only the modfeature kind: IMFCCDD has no context here, and the
// other kinds always apply theirs.
int adaptSpeech_getFeats(AdaptObject* adapt, AdaptFeatureOb* ob, int passes, const int16_t* samples, int count,
                         int16_t*** frames, int* frameCount, int* dimension, int16_t** logEnergy, int useContext) {
  if (ob == nullptr || samples == nullptr || frames == nullptr || frameCount == nullptr || dimension == nullptr) {
    adaptError(adapt, kGetFeatsNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  auto* context = static_cast<FcontextOb*>(ob->context);
  int ok = 0;
  switch (ob->kind) {
    case ADAPT_FEATURES_NONE:
      adaptError(adapt, "called adaptSpeech_getFeats() with uninitialized fOb");
      return ADAPT_ERROR_INTERNAL;
    case ADAPT_FEATURES_IMFCCDD: {
      auto* f = static_cast<ImfccddOb*>(ob->imfccdd);
      ok = f != nullptr && imfccddGetFeats(f, imfccddConfig(f), passes, samples, count, frames, frameCount,
                                           dimension, logEnergy);
      break;
    }
    case ADAPT_FEATURES_FPMVDR:
      ok = contextKindFeats(static_cast<FpmvdrOb*>(ob->fpmvdr), fpmvdrConfig, fpmvdrGetFeats, context, passes, samples,
                            count, frames, frameCount, dimension, logEnergy);
      break;
    case ADAPT_FEATURES_PMVDR:
      ok = contextKindFeats(static_cast<PmvdrOb*>(ob->pmvdr), pmvdrConfig, pmvdrGetFeats, context, passes, samples,
                            count, frames, frameCount, dimension, logEnergy);
      break;
    case ADAPT_FEATURES_FBANK:
      ok = contextKindFeats(static_cast<FbankOb*>(ob->fbank), fbankConfig, fbankGetFeats, context, passes, samples,
                            count, frames, frameCount, dimension, logEnergy);
      break;
    case ADAPT_FEATURES_MODFEATURE: {
      const int rc = adaptModfeatureGetFeats(adapt, static_cast<ModfeatureOb*>(ob->modfeature), context, passes,
                                             samples, count, frames, frameCount, dimension, logEnergy, useContext);
      if (rc == 2) return rc;
      // The front-end functions return non-zero for success, while adaptModfeatureGetFeats returns
      // 0, hence the inversion.
      ok = rc == 0;
      break;
    }
    default:
      adaptError(adapt, "adaptSpeech_getFeats(): unknown feature type");
      return ADAPT_ERROR_TASK_TYPE;
  }
  if (!ok) {
    adaptError(adapt, kCantCompute);
    return ADAPT_ERROR_INTERNAL;
  }
  return 0;
}

// Releases what the object holds but not the struct itself, which stays with the caller. Pointers,
// counts and kind are cleared, so a later adaptSpeech_getFeats call reports an uninitialised
// object instead of touching freed memory.
int destoryFeatureOb(AdaptObject* adapt, AdaptFeatureOb* ob) {
  if (ob == nullptr) {
    adaptError(adapt, "called destoryFeatureOb() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  imfccddFree(static_cast<ImfccddOb*>(ob->imfccdd));
  closeContext(static_cast<FcontextOb*>(ob->context));
  fpmvdrFree(static_cast<FpmvdrOb*>(ob->fpmvdr));
  pmvdrFree(static_cast<PmvdrOb*>(ob->pmvdr));
  fbankFree(static_cast<FbankOb*>(ob->fbank));
  // Gives back the reference that openModfeature took.
  rcRelease(ob->modfeature);
  ob->imfccdd = ob->context = ob->fpmvdr = ob->pmvdr = ob->fbank = ob->modfeature = nullptr;
  ob->imfccddCount = ob->contextCount = ob->fpmvdrCount = ob->pmvdrCount = ob->fbankCount = ob->modfeatureCount = 0;
  ob->kind = ADAPT_FEATURES_NONE;
  return 0;
}

// Frees a stored configuration together with its struct, unlike destoryFeatureOb, so the pointer
// is dead after a successful call.
int destoryFeatureObC(AdaptObject* adapt, AdaptFeatureObC* config) {
  if (config == nullptr) {
    adaptError(adapt, "called destoryFeatureObC() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (config->imfccdd != nullptr) imfccddFreeC(config->imfccdd);
  if (config->context != nullptr) fcontextFreeC(config->context);
  if (config->fpmvdr != nullptr) fpmvdrFreeC(config->fpmvdr);
  if (config->pmvdr != nullptr) pmvdrFreeC(config->pmvdr);
  if (config->fbank != nullptr) fbankFreeC(config->fbank);
  if (config->modfeature != nullptr) {
    const Cntr_Def* def = nullptr;
    // Cntr_Free releases what the stream holds, using the container definition; the stream's own
    // memory is freed separately afterwards.
    if (Cntr_DefFind(nullptr, "keyed/stream", &def) == 0) Cntr_Free(nullptr, def, config->modfeature);
    memFree(config->modfeature);
  }
  memFree(config);
  return 0;
}

// *crc is both the start value and the result, so the identity can be chained onto an earlier CRC.
// On an error it keeps its old value.
int featureConfigCrc(const AdaptFeatureObC* config, uint32_t* crc) {
  if (config == nullptr || crc == nullptr) return ADAPT_ERROR_ARGUMENT;
  wwe::adapt::CrcFeed feed(*crc);
  const int rc = wwe::adapt::featureConfigFeed(config, feed);
  if (rc == 0) *crc = feed.value();
  return rc;
}

// Same contract as featureConfigCrc, but computed from the live objects.
int featureObCrc(const AdaptFeatureOb* ob, uint32_t* crc) {
  if (ob == nullptr || crc == nullptr) return ADAPT_ERROR_ARGUMENT;
  wwe::adapt::CrcFeed feed(*crc);
  const int rc = wwe::adapt::featureObFeed(ob, feed);
  if (rc == 0) *crc = feed.value();
  return rc;
}

}  // extern "C"

namespace wwe::adapt {

// The sink, when set, receives the same words in the same order as the CRC, after the CRC has
// taken them in.
void CrcFeed::operator()(uint16_t word) {
  m_crc = crcUpdate16(m_crc, word, NAMES_CRC_POLYNOMIAL);
  if (m_sink != nullptr) m_sink(m_context, word);
}

int featureConfigFeed(const AdaptFeatureObC* config, CrcFeed& feed) {
  if (config == nullptr) return ADAPT_ERROR_ARGUMENT;
  Identity id{{config->imfccddCount, config->contextCount, config->fpmvdrCount, config->pmvdrCount,
               config->fbankCount, config->modfeatureCount},
              config->imfccdd, config->context, config->fpmvdr, config->pmvdr, config->fbank, nullptr};
  if (config->modfeatureCount > 0) {
    // The stored form cannot be asked for the modfeature's identity values, so a live pipeline is
    // opened just for the feed and released right after it.
    id.modfeature = openModfeature(config->modfeature);
    if (id.modfeature == nullptr) {
      adaptError(nullptr, "Error creating modfeature object");
      return ADAPT_ERROR_INTERNAL;
    }
  }
  const int rc = feedIdentity(id, feed);
  rcRelease(id.modfeature);
  return rc == 0 ? 0 : ADAPT_ERROR_INTERNAL;
}

int featureObFeed(const AdaptFeatureOb* ob, CrcFeed& feed) {
  if (ob == nullptr) return ADAPT_ERROR_ARGUMENT;
  // The counts are those createRecog set, so they cover just the kind it opened and its context.
  // All pointers are borrowed; unlike featureConfigFeed, nothing has to be released here.
  const Identity id{{ob->imfccddCount, ob->contextCount, ob->fpmvdrCount, ob->pmvdrCount, ob->fbankCount,
                     ob->modfeatureCount},
                    imfccddConfig(static_cast<const ImfccddOb*>(ob->imfccdd)),
                    fcontextGetDef(static_cast<const FcontextOb*>(ob->context)),
                    fpmvdrConfig(static_cast<const FpmvdrOb*>(ob->fpmvdr)),
                    pmvdrConfig(static_cast<const PmvdrOb*>(ob->pmvdr)),
                    fbankConfig(static_cast<const FbankOb*>(ob->fbank)),
                    static_cast<ModfeatureOb*>(ob->modfeature)};
  return feedIdentity(id, feed) == 0 ? 0 : ADAPT_ERROR_INTERNAL;
}

}  // namespace wwe::adapt
