#pragma once
// libespeak-ng as a speech source for the search tests: a phrase's samples with the time each
// phoneme starts and ends.

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wwsearch::testing {

struct Phoneme {
  std::string name;
  int startMs;
};

struct Utterance {
  std::vector<Phoneme> phonemes;  // pauses dropped
  std::vector<int> endsMs;        // where each phoneme ends (the next event, or the audio's end)
  std::vector<short> samples;
  int sampleRate = 0;
};

namespace detail {
struct Collector {
  std::vector<Phoneme> events;  // every phoneme event, pauses included
  std::vector<short> samples;
};

inline int collect(short* wav, int count, espeak_EVENT* events) {
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    auto* collector = static_cast<Collector*>(e->user_data);
    if (collector == nullptr) continue;
    if (e->type == espeakEVENT_PHONEME)
      collector->events.push_back({std::string(e->id.string, strnlen(e->id.string, sizeof e->id.string)),
                                   e->audio_position});
    if (e == events && wav != nullptr) collector->samples.insert(collector->samples.end(), wav, wav + count);
  }
  return 0;
}
}  // namespace detail

// Synthesises `text` with the en-us voice; false when libespeak-ng cannot start here.
inline bool synthesise(const char* text, Utterance* out) {
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_PHONEME_EVENTS);
  if (rate <= 0 || espeak_SetVoiceByName("en-us") != EE_OK) return false;
  espeak_SetSynthCallback(detail::collect);
  detail::Collector collector;
  if (espeak_Synth(text, std::strlen(text) + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &collector) != EE_OK)
    return false;
  espeak_Synchronize();
  const int endMs = static_cast<int>(static_cast<long>(collector.samples.size()) * 1000 / rate);
  for (size_t k = 0; k < collector.events.size(); ++k) {
    const Phoneme& p = collector.events[k];
    const int end = k + 1 < collector.events.size() ? collector.events[k + 1].startMs : endMs;
    if (p.name.empty() || p.name[0] == '_' || end <= p.startMs) continue;  // pauses
    out->phonemes.push_back(p);
    out->endsMs.push_back(end);
  }
  out->samples = std::move(collector.samples);
  out->sampleRate = rate;
  espeak_Terminate();
  return !out->phonemes.empty();
}

// The phonemes the utterance holds, each once, in the order first spoken.
inline std::vector<std::string> distinctPhonemes(const Utterance& speech) {
  std::vector<std::string> distinct;
  for (const Phoneme& p : speech.phonemes)
    if (std::find(distinct.begin(), distinct.end(), p.name) == distinct.end()) distinct.push_back(p.name);
  return distinct;
}

// Oracle scores at 10 ms frames with `leadFrames` of pause before the speech: Q10 log scores,
// 0 for the output of the phoneme spoken at the frame's middle (`pause` outside the speech),
// -4096 for every other output, noise of +-256 on all; the garbage reference (outputCount - 3)
// sits at -1024. `outputOf` maps a phoneme name to its output.
template <typename OutputOf, typename Random>
void oracleFrame(const Utterance& speech, int leadFrames, int frame, OutputOf outputOf, uint16_t pause,
                 uint16_t outputCount, Random& random, int16_t* vector) {
  const int middleMs = (frame - leadFrames) * 10 + 5;
  uint16_t spoken = pause;
  for (size_t k = 0; k < speech.phonemes.size(); ++k)
    if (middleMs >= speech.phonemes[k].startMs && middleMs < speech.endsMs[k]) spoken = outputOf(speech.phonemes[k].name);
  for (uint16_t o = 0; o < outputCount; ++o)
    vector[o] = static_cast<int16_t>((o == spoken ? 0 : -4096) + static_cast<int>(random() % 513) - 256);
  vector[outputCount - 3] = -1024;
}

}  // namespace wwsearch::testing
