#pragma once
// A small EFT recogniser for enrollment tests: filter-bank features, a one-phone "spk"
// phrase search and a one-layer linear net whose speech score is positive while a frame's loudness
// is above a threshold learnt from the recording's own frames (negative below), so that the best
// spot covers the whole spoken span. It locates a phrase by its sound, as a
// trained net would on clean enrollment audio, without a trained net.

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/tests/EspeakSpeech.h"

namespace wwe_adapt_enroll::testing {

// Speech by one espeak-ng voice with its phoneme times (pauses dropped) at espeak's rate.
inline bool speak(const char* text, const char* voice, int pitch, int wordsPerMinute,
                  wwsearch::testing::Utterance* out) {
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_PHONEME_EVENTS);
  if (rate <= 0 || espeak_SetVoiceByName(voice) != EE_OK) return false;
  espeak_SetParameter(espeakPITCH, pitch, 0);
  espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
  espeak_SetSynthCallback(wwsearch::testing::detail::collect);
  wwsearch::testing::detail::Collector collector;
  if (espeak_Synth(text, std::strlen(text) + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &collector) != EE_OK)
    return false;
  espeak_Synchronize();
  const int endMs = static_cast<int>(static_cast<long>(collector.samples.size()) * 1000 / rate);
  for (size_t k = 0; k < collector.events.size(); ++k) {
    const wwsearch::testing::Phoneme& p = collector.events[k];
    const int end = k + 1 < collector.events.size() ? collector.events[k + 1].startMs : endMs;
    if (p.name.empty() || p.name[0] == '_' || end <= p.startMs) continue;
    out->phonemes.push_back(p);
    out->endsMs.push_back(end);
  }
  out->samples = std::move(collector.samples);
  out->sampleRate = rate;
  return !out->phonemes.empty();
}

// Frees a wave that resampleWave made.
inline void freeWave(CntrWave* wave) {
  if (wave == nullptr) return;
  memFree(wave->samples);
  memFree(wave->values);
  memFree(wave);
}

// The samples at 16 kHz.
inline std::vector<int16_t> at16k(const std::vector<int16_t>& samples, int rate) {
  float inRate = static_cast<float>(rate);
  std::vector<int16_t> copy = samples;
  const CntrWave in{static_cast<uint32_t>(copy.size()), copy.data(), 1, &inRate};
  CntrWave* out = resampleWave(nullptr, &in, 16000);
  std::vector<int16_t> result(out->samples, out->samples + out->sampleCount);
  freeWave(out);
  return result;
}

// `leadMs` and `trailMs` of silence around the samples, and a microphone's noise floor of a
// few LSB over everything (digital silence is not what a device records).
inline std::vector<int16_t> padded(const std::vector<short>& speech, int rate, int leadMs, int trailMs,
                                   unsigned seed = 7) {
  std::vector<int16_t> out(static_cast<size_t>(rate) * leadMs / 1000, 0);
  out.insert(out.end(), speech.begin(), speech.end());
  out.resize(out.size() + static_cast<size_t>(rate) * trailMs / 1000, 0);
  std::mt19937 random(seed);
  for (int16_t& v : out) v = static_cast<int16_t>(std::clamp(v + static_cast<int>(random() % 9) - 4, -32768, 32767));
  return out;
}

struct Recogniser {
  AdaptObject* adapt = nullptr;
  AdaptFeatureObC* config = nullptr;
  AdaptTask task{};
  AdaptRecog recog{};
  AdaptAcousticModel model{};
  Names* names = nullptr;
  wwenroll::testing::OwnedSearch search;
  int32_t searchParams[2] = {0, 0};

  Recogniser() {
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
    std::memset(config, 0, sizeof(AdaptFeatureObC));
    config->fbank = wwe::features::buildFbank(wwe::features::FbankParams{});
    config->fbankCount = 1;
    config->context = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
    *config->context = FcontextDef{config->fbank->channels, 0, 0, config->fbank->channels, 0, nullptr};
    config->contextCount = 1;
    recog.features = createRecog(adapt, config);
    recog.featureCount = 1;
    recog.recogType = 1;
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"spk"}));
    search = wwenroll::testing::phraseChain(names, {"spk"}, "phrase");
    recog.names = names;
    recog.namesCount = 1;
    recog.searchModel = search.get();
    recog.searchCount = 1;
    const Names* list[] = {names};
    recog.search = initFastSearch(search.get(), list, RESULT_PHONES | RESULT_STATES | RESULT_STATE_LEVEL, 0, 1.0f, 100,
                                  200, 0.5f, 0.5f, 300, 0);
    recog.searchParamCount = 2;
    recog.searchParams = searchParams;
    recog.acousticModels = &model;
    recog.acousticModelCount = 1;
    task.objectVersion = 800;
    task.recogs = &recog;
    task.recogCount = 1;
  }
  ~Recogniser() {
    fastSearchFree(static_cast<FastSearch*>(recog.search));
    dnnFreeC(model.dnn);
    destoryFeatureOb(adapt, recog.features);
    memFree(recog.features);
    destoryFeatureObC(adapt, config);
    namesFree(names);
    Adapt_destroy(adapt);
  }
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  uint16_t output(const char* state) const { return namesIndexOf(names, state); }

  // Fits the loudness threshold to the frames of `samples` (at the task's rate): half-way
  // between the quiet and the loud tenth of the frames of one mid-band channel. A spotting net
  // also has the three filler outputs; a phoneme recogniser's net has the real states only.
  bool fit(const std::vector<int16_t>& samples, bool fillers = true) {
    int16_t** rows = nullptr;
    int16_t* energy = nullptr;
    int frames = 0, dim = 0;
    const int rc = adaptSpeech_getFeats(adapt, recog.features, 0, samples.data(), static_cast<int>(samples.size()),
                                        &rows, &frames, &dim, &energy, 1);
    if (rc != 0 || frames < 20) {
      return false;
    }
    std::vector<float> loud(static_cast<size_t>(frames));
    for (int t = 0; t < frames; ++t) loud[t] = rows[t][kChannel] / 4096.0f;
    memFree(rows);
    memFree(energy);
    std::vector<float> sorted = loud;
    std::sort(sorted.begin(), sorted.end());
    const float quiet = sorted[sorted.size() / 10], high = sorted[sorted.size() * 9 / 10];
    if (!(high > quiet)) return false;
    threshold = (quiet + high) / 2, slope = 8.0f / (high - quiet);
    buildNet(static_cast<uint32_t>(dim), fillers);
    return true;
  }

  float threshold = 0, slope = 1;
  static constexpr int kChannel = 12;

 private:
  void buildNet(uint32_t dim, bool fillers) {
    const uint32_t outputs = names->realStateCount + (fillers ? 3u : 0u);
    const uint32_t sizes[] = {dim + 1, outputs}, kinds[] = {3, 3}, bias[] = {1, 0};
    DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 1);
    std::fill(f->weights, f->weights + dnnNumWeightsF(f), 0.0f);
    const uint16_t spk = output("spk-C"), pau = output(".pau-C");
    for (uint32_t r = 0; r < outputs; ++r) {
      float* row = f->weights + r * (dim + 1);
      if (r == spk || r == pau) {
        const float sign = r == spk ? 1.0f : -1.0f;
        row[kChannel] = sign * slope;
        row[dim] = -sign * slope * threshold;
      } else {
        row[dim] = -8.0f;
      }
    }
    dnnFreeC(model.dnn);
    model.dnn = dnnFToC(f);
    model.dnnCount = 1;
    dnnFreeF(f);
  }
};

}  // namespace wwe_adapt_enroll::testing
