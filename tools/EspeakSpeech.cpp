#include "tools/EspeakSpeech.h"

#include <espeak-ng/speak_lib.h>
#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <cstring>

namespace tools::speech {
namespace {

struct Event {
  std::string name;
  int startMs;
};

struct Collected {
  std::vector<Event> events;  // pauses included
  std::vector<int> wordStarts;
  std::vector<int16_t> samples;
};

int collect(short* wav, int count, espeak_EVENT* events) {
  auto* c = static_cast<Collected*>(events->user_data);
  if (c == nullptr) return 0;
  if (wav != nullptr && count > 0) c->samples.insert(c->samples.end(), wav, wav + count);
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    if (e->type == espeakEVENT_PHONEME)
      c->events.push_back({std::string(e->id.string, strnlen(e->id.string, sizeof e->id.string)), e->audio_position});
    else if (e->type == espeakEVENT_WORD)
      c->wordStarts.push_back(e->audio_position);
  }
  return 0;
}

}  // namespace

int durationMs(const Speech& speech) {
  return speech.rate > 0 ? static_cast<int>(int64_t{1000} * static_cast<int64_t>(speech.samples.size()) / speech.rate) : 0;
}

bool speak(const std::string& text, const Voice& voice, Speech* out, std::string* error) {
  // Started once per process and never stopped: libespeak-ng does not come back cleanly from
  // espeak_Terminate (a second synthesis then waits for ever).
  static const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_PHONEME_EVENTS);
  if (rate <= 0) {
    *error = "libespeak-ng cannot start";
    return false;
  }
  if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK) {
    *error = "no voice " + voice.name;
    return false;
  }
  espeak_SetParameter(espeakRATE, voice.rate, 0);
  espeak_SetParameter(espeakPITCH, voice.pitch, 0);
  espeak_SetSynthCallback(collect);
  Collected c;
  // Synchronous output: the synthesis is complete when espeak_Synth returns.
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &c) != EE_OK) {
    *error = "synthesis failed";
    return false;
  }
  *out = Speech{};
  out->rate = rate;
  out->samples = std::move(c.samples);
  out->wordStartsMs = std::move(c.wordStarts);
  const int endMs = durationMs(*out);
  for (size_t k = 0; k < c.events.size(); ++k) {
    const Event& e = c.events[k];
    const int end = k + 1 < c.events.size() ? c.events[k + 1].startMs : endMs;
    if (e.name.empty() || e.name[0] == '_' || end <= e.startMs) continue;  // pauses
    out->phonemes.push_back({e.name, e.startMs, end});
  }
  return true;
}

bool resample(const Speech& in, int rate, Speech* out, std::string* error) {
  *out = in;
  if (in.rate == rate) return true;
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, static_cast<spx_uint32_t>(in.rate), static_cast<spx_uint32_t>(rate),
                                                SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
  if (r == nullptr) {
    *error = std::string("resampler: ") + speex_resampler_strerror(err);
    return false;
  }
  // The filter's delay is dropped from the front and flushed out with zeros at the back, so
  // that sample n of the output sits where the phoneme times say.
  const int latency = speex_resampler_get_output_latency(r);
  std::vector<int16_t> input = in.samples;
  input.resize(input.size() + static_cast<size_t>(speex_resampler_get_input_latency(r)) * 2, 0);
  std::vector<int16_t> output(input.size() * static_cast<size_t>(rate) / static_cast<size_t>(in.rate) + 64);
  auto inLength = static_cast<spx_uint32_t>(input.size());
  auto outLength = static_cast<spx_uint32_t>(output.size());
  speex_resampler_process_int(r, 0, input.data(), &inLength, output.data(), &outLength);
  speex_resampler_destroy(r);
  const size_t wanted = in.samples.size() * static_cast<size_t>(rate) / static_cast<size_t>(in.rate);
  const size_t first = static_cast<size_t>(latency);
  if (outLength < first + wanted) {
    *error = "resampler returned too few samples";
    return false;
  }
  out->samples.assign(output.begin() + static_cast<std::ptrdiff_t>(first),
                      output.begin() + static_cast<std::ptrdiff_t>(first + wanted));
  out->rate = rate;
  return true;
}

void pad(Speech* speech, int ms) {
  const auto n = static_cast<size_t>(int64_t{speech->rate} * ms / 1000);
  speech->samples.insert(speech->samples.begin(), n, 0);
  speech->samples.insert(speech->samples.end(), n, 0);
  for (Phoneme& p : speech->phonemes) {
    p.startMs += ms;
    p.endMs += ms;
  }
  for (int& start : speech->wordStartsMs) start += ms;
}

bool writeWav(const std::string& path, const Speech& speech, std::string* error) {
  SF_INFO info{};
  info.samplerate = speech.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path;
    return false;
  }
  const auto count = static_cast<sf_count_t>(speech.samples.size());
  const bool ok = sf_write_short(file, speech.samples.data(), count) == count;
  sf_close(file);
  if (!ok) *error = "short write to " + path;
  return ok;
}

}  // namespace tools::speech
