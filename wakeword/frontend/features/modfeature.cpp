// The modfeature: a stored feature pipeline loaded into a bin of its own and run as a feature
// extractor over attached streams.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/frontend/wwe_modfeature.h"

// Loads a stored dataflow pipeline into a bin and runs it over blocks of 16-bit samples.
// modfeatureCreate checks and hashes the stored bytes, loads and initialises the bin, and copies
// its frame sizes into the object. modfeatureGetFeats sizes its arrays from those numbers,
// attaches memory streams to the bin's channels and runs it to the end of the input. The bin keeps
// its state and its last error between calls, so the error is cleared around runs and
// modfeatureReset starts a new stream. The object is reference counted and holds one reference to
// the bin.
struct ModfeatureOb {
  DataFlow* bin;
  // SHA-1 of the stored pipeline as 40 hex digits and a terminator.
  char digest[41];
  double frameSize;   // ms
  double windowSize;  // ms
  int32_t frameStep;  // samples
  int32_t window;     // samples
  int32_t rate;
  int32_t channels;
  // Frames a call may yield beyond count / frameStep; used to size the output arrays.
  int32_t frameExtra;
  // 2 means 16-bit features; any other value is handled as a pipeline with 32-bit spectra.
  int32_t elementSize;
  int32_t elements;
};

namespace {

constexpr const char* kConfigKey = "modfeature::config";
// A call's arrays stay far below what a 32-bit size can count.
constexpr int64_t kMaxFrames = int64_t{1} << 24;
// At four bytes each this is 2^28 bytes.
constexpr int64_t kMaxValues = int64_t{1} << 26;

// Zeroing leaves the bin pointer null until modfeatureCreate sets it, so destroy does not read
// garbage after an early failure.
void* zeroInit(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}
// Gives back the reference that modfeatureCreate took on the bin.
void destroy(void* payload) { rcRelease(static_cast<ModfeatureOb*>(payload)->bin); }
const RcType kModfeatureType = {"modfeature", zeroInit, nullptr, destroy};

// The stored length may or may not count the terminator, so 18 and 19 both match. The comparison
// goes by length because the key need not end in a zero.
bool keyMatches(const KeyedStream* s) {
  if (s->key == nullptr) return false;
  size_t length = s->keyLength;
  if (length > 0 && s->key[length - 1] == '\0') --length;  // the stored terminator
  return length == std::strlen(kConfigKey) && std::memcmp(s->key, kConfigKey, length) == 0;
}

// Hands the code back so that a caller can report and return in one statement. The text goes
// through "%s", so percent signs in it are not read as formats.
int fail(GS_Result* holder, int code, const char* text) {
  if (holder != nullptr) GS_SpfResult(holder, "%s", text);
  return code;
}

// A held stream over memory (0 read, 1 write), NULL when it cannot be made.
ByteStream* memoryStream(void* bytes, size_t size, int mode) {
  // The reference taken here belongs to the caller, who must release it.
  ByteStream* s = wweStreamFromMemory(bytes, size, mode);
  return s != nullptr ? static_cast<ByteStream*>(rcRetain(s)) : nullptr;
}

}  // namespace

extern "C" {

// Returns 0 on success, 4 for a bad configuration or pipeline, 5 for a null out, 3 when
// registration or initialisation fails, 2 for memory and 1 for unusable properties. *out is set on
// success alone, to an object whose count is still 0, so the caller has to retain it.
int modfeatureCreate(GS_Result* holder, const CntrObject* config, ModfeatureOb** out) {
  if (out != nullptr) *out = nullptr;
  if (config == nullptr) return 4;
  if (out == nullptr) return 5;
  if (dfRegisterFeatureElements() != 0) return fail(holder, 3, "The feature element types could not be registered.");
  auto* mf = static_cast<ModfeatureOb*>(rcAlloc(sizeof(ModfeatureOb), &kModfeatureType));
  if (mf == nullptr) return 2;
  auto done = [&](int code) {
    rcRelease(mf);  // a new object's count is 0: this frees it
    return code;
  };
  const char* type = config->def != nullptr ? Cntr_DefName(config->def) : "";
  const auto* stored = static_cast<const KeyedStream*>(config->data);
  // The type test comes first: the data may be read as a keyed stream once the type name matches.
  if (std::strcmp(type, "keyed/stream") != 0 || stored == nullptr || !keyMatches(stored)) {
    if (holder != nullptr) GS_SpfResult(holder, "config->key != \"%s\"\n", kConfigKey);
    return done(4);
  }
  Sha1Context* sha = sha1New(nullptr);
  if (sha == nullptr) return done(2);
  // The key is left out of the hash, so the digest depends on the pipeline bytes alone.
  sha1Update(sha, stored->data, stored->dataLength);
  sha1Hex(sha, mf->digest);
  ByteStream* stream = memoryStream(stored->data, stored->dataLength, 0);
  if (stream == nullptr || wweStreamRC(stream) != 0) {
    if (holder != nullptr) GS_SpfResult(holder, "%s", stream != nullptr ? wweStreamErrorDetail(stream) : "no stream");
    rcRelease(stream);
    return done(4);
  }
  DataFlow* bin = nullptr;
  int rc = dfElementNew(nullptr, "dataflow-bin", "modfeature", &bin);
  if (rc != 0) {
    rcRelease(stream);
    return done(fail(holder, 4, dfRCMessage(rc)));
  }
  // From here on the object owns the bin, and done frees both on every later failure.
  mf->bin = static_cast<DataFlow*>(rcRetain(bin));
  rc = dfLoad(bin, stream);
  // Released before the result is looked at, so both outcomes give the stream back.
  rcRelease(stream);
  if (rc != 0) return done(fail(holder, 4, dfErrorDetail(bin)));
  if (dfInitialize(bin) != 0) return done(fail(holder, 3, dfErrorDetail(bin)));
  dfGetInt(bin, "samples-per-second", &mf->rate);
  dfGetDouble(bin, "frame-size-ms", &mf->frameSize);
  dfGetDouble(bin, "window-size-ms", &mf->windowSize);
  dfGetInt(bin, "output-element-size", &mf->elementSize);
  dfGetInt(bin, "output-elements-per-frame", &mf->elements);
  dfGetInt(bin, "frame-extra", &mf->frameExtra);
  dfGetInt(bin, "audio-channels", &mf->channels);
  // One test covers the property reads above, whose own results are not looked at.
  if (dfRC(bin) != 0) return done(fail(holder, 1, dfErrorDetail(bin)));
  // At 16000 samples per second, 10 ms make a step of 160.
  const double step = mf->rate * mf->frameSize / 1000.0, window = mf->rate * mf->windowSize / 1000.0;
  // A pipeline that cannot say how many frames some samples make is refused here: get feats
  // divides by the frame step and sizes its arrays by the frames.
  if (!(step >= 1 && step < 1e6) || !(window >= 0 && window < 1e6) || mf->frameExtra < 0 || mf->elements < 1) {
    return done(fail(holder, 1, "The pipeline's frame step, window, frame extra or elements per frame are out of range."));
  }
  mf->frameStep = static_cast<int32_t>(step);
  mf->window = static_cast<int32_t>(window);
  *out = mf;
  return 0;
}

// Returns 0 on success, 1 for refused arguments or a failed run and 2 for lack of memory. The outs
// are cleared first, so a failure leaves them null or 0. The caller owns the arrays it receives:
// all rows lie in one block, so free features[0] or spectra[0] and then the pointer array.
int modfeatureGetFeats(GS_Result* holder, ModfeatureOb* mf, int flush, int count, const int16_t* samples,
                       int* frames, int* elements, int16_t*** features, int16_t** perFrame, uint32_t*** spectra) {
  if (frames != nullptr) *frames = 0;
  if (elements != nullptr) *elements = 0;
  if (features != nullptr) *features = nullptr;
  if (perFrame != nullptr) *perFrame = nullptr;
  if (spectra != nullptr) *spectra = nullptr;
  if (mf == nullptr || count < 0 || (samples == nullptr && count > 0)) return fail(holder, 1, "Invalid arguments.");
  dfClearRC(mf->bin);
  const bool psd = mf->elementSize != 2;
  // Asking for the other kind of output is an error, while perFrame works with both and carries
  // the right shifts or the log energies.
  if (!psd && spectra != nullptr) return fail(holder, 1, "Feature pipeline does not support PSD output.");
  if (psd && features != nullptr) return fail(holder, 1, "Feature pipeline supports PSD output only.");
  // An upper bound: 1600 samples with a step of 160 and 2 extra frames give room for 12.
  const int64_t F = count / mf->frameStep + int64_t{mf->frameExtra};
  const size_t valueSize = psd ? 4 : 2;
  if (F > kMaxFrames || F * mf->elements > kMaxValues) return fail(holder, 1, "Too many frames for one call.");
  const size_t rows = static_cast<size_t>(F > 0 ? F : 1);
  const size_t dataBytes = static_cast<size_t>(F) * static_cast<size_t>(mf->elements) * valueSize;
  auto* energies = static_cast<int16_t*>(memAlloc(rows * sizeof(int16_t)));
  auto** pointers = static_cast<uint8_t**>(memAlloc(rows * sizeof(void*)));
  // The extra byte keeps the block non-empty when there are no frames.
  auto* data = static_cast<uint8_t*>(memAlloc(dataBytes + 1));
  if (energies == nullptr || pointers == nullptr || data == nullptr) {
    memFree(energies);
    memFree(pointers);
    memFree(data);
    return 2;
  }
  std::memset(energies, 0, rows * sizeof(int16_t));
  std::memset(data, 0, dataBytes + 1);
  for (size_t k = 0; k < rows; ++k) pointers[k] = data + k * static_cast<size_t>(mf->elements) * valueSize;
  ByteStream* perFrameSink = memoryStream(energies, static_cast<size_t>(F) * sizeof(int16_t), 1);
  ByteStream* dataSink = memoryStream(data, dataBytes, 1);
  ByteStream* source = memoryStream(const_cast<int16_t*>(samples), static_cast<size_t>(count) * 2, 0);
  int rc = perFrameSink != nullptr && dataSink != nullptr && source != nullptr ? 0 : DF_RC_NO_MEMORY;
  if (rc == 0) rc = dfSetChannelStream(mf->bin, DF_OUTPUT, psd ? "right-shift" : "log-energy", perFrameSink);
  if (rc == 0) rc = dfSetChannelStream(mf->bin, DF_OUTPUT, psd ? "magnitude" : "feature", dataSink);
  if (rc == 0) rc = dfSetChannelStream(mf->bin, DF_INPUT, "audio-pcm", source);
  // Only the value 1 turns flushing on; other non-zero values do not.
  if (rc == 0) rc = dfSetInt(mf->bin, "allow-flushing", flush == 1 ? 1 : 0);
  if (rc == 0) rc = dfRun(mf->bin);
  // The count has to be read while the sink is still held.
  const size_t written = dataSink != nullptr ? wweStreamGetMeta(dataSink, 1) : 0;
  rcRelease(perFrameSink);
  rcRelease(dataSink);
  rcRelease(source);
  // A good run ends by using up the audio, so end of stream is the success code here and even 0
  // counts as a failure.
  if (rc != DF_RC_END_OF_STREAM) {
    memFree(energies);
    memFree(pointers);
    memFree(data);
    if (rc == DF_RC_NO_MEMORY) return 2;
    return fail(holder, 1, dfErrorDetail(mf->bin));
  }
  // Otherwise the end of stream would stay on the bin as its last error.
  dfClearRC(mf->bin);
  // Bytes to whole frames: 960 bytes of 2-byte values with 40 elements make 12 frames. An
  // incomplete last frame is not counted.
  if (frames != nullptr) *frames = static_cast<int>(written / valueSize / static_cast<size_t>(mf->elements));
  if (elements != nullptr) *elements = mf->elements;
  // The frames go to the out of the pipeline's kind; without that out they are not wanted.
  if (psd && spectra != nullptr) {
    *spectra = reinterpret_cast<uint32_t**>(pointers);
  } else if (!psd && features != nullptr) {
    *features = reinterpret_cast<int16_t**>(pointers);
  } else {
    memFree(pointers);
    memFree(data);
  }
  if (perFrame != nullptr) {
    *perFrame = energies;
  } else {
    memFree(energies);
  }
  return 0;
}

int modfeatureReset(GS_Result* holder, ModfeatureOb* mf) {
  if (mf == nullptr) return 1;
  dfClearRC(mf->bin);
  if (dfStateChange(mf->bin, DF_STATE_RESET) != 0) return fail(holder, 1, dfErrorDetail(mf->bin));
  return 0;
}

// The text lives inside the object and is valid as long as the object is.
const char* modfeatureDigest(const ModfeatureOb* mf) { return mf != nullptr ? mf->digest : ""; }

// Returns 0xFFFFFFFF for a null object, an unknown selector and a failed silence run.
uint32_t modfeatureGetInfo(ModfeatureOb* mf, int what) {
  if (mf == nullptr) return 0xFFFFFFFFu;
  // Four digits of the digest as a number, so "00ff" gives 255. They are copied out first because
  // strtoul would read on into the following digits.
  auto hexAt = [&](int at) {
    char part[5] = {};
    std::memcpy(part, mf->digest + at, 4);
    return static_cast<uint32_t>(std::strtoul(part, nullptr, 16));
  };
  switch (what) {
    case 0: return static_cast<uint32_t>(mf->channels);
    case 1: return static_cast<uint32_t>(mf->elements);
    case 2: return static_cast<uint32_t>(mf->frameStep);
    case 3: return static_cast<uint32_t>(mf->rate);
    case 4: return static_cast<uint32_t>(mf->window);
    case 5: return static_cast<uint32_t>(mf->elementSize);
    case 6: return hexAt(0);
    case 7: return hexAt(4);
    case 8: {
      // The log energy of silence: a run over window + 1 zero samples, the pipeline reset
      // before and after.
      std::vector<int16_t> silence(static_cast<size_t>(mf->window) + 1, 0);
      int16_t** frames = nullptr;
      int16_t* energies = nullptr;
      int count = 0, elements = 0;
      // This discards the state of a stream in progress, so ask for the value between utterances.
      modfeatureReset(nullptr, mf);
      // A pipeline with spectra refuses the feature out, which leaves the result at 0xFFFFFFFF.
      const int rc = modfeatureGetFeats(nullptr, mf, 0, static_cast<int>(silence.size()), silence.data(), &count,
                                        &elements, &frames, &energies, nullptr);
      modfeatureReset(nullptr, mf);
      uint32_t value = 0xFFFFFFFFu;
      // The energy is returned negated: -5 gives 5. Widening first lets -32768 be negated as well.
      if (rc == 0 && count > 0) value = static_cast<uint32_t>(-int32_t{energies[0]});
      // frames[0] is the start of the data block and must be read before the pointer array is
      // freed.
      if (frames != nullptr) memFree(frames[0]);
      memFree(frames);
      memFree(energies);
      return value;
    }
    case 9: {
      int32_t mean = 0;
      // A pipeline without this property reports 0, and the error is cleared so that it does not
      // linger on the bin.
      if (dfGetInt(mf->bin, "sub.mean:0", &mean) != 0) {
        dfClearRC(mf->bin);
        mean = 0;
      }
      return static_cast<uint32_t>(mean);
    }
    default:
      return 0xFFFFFFFFu;
  }
}

}  // extern "C"
