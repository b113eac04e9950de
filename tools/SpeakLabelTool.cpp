// wwe-speak: synthetic speech with its phoneme timing. libespeak-ng speaks a text with a voice,
// rate and pitch into a 16-bit mono WAV at its own rate, and reports when each phoneme begins;
// those times label the frames of training and test corpora.
//
//   wwe-speak --voice en-us --rate 175 --pitch 50 --text "hey quillwren" -o out.wav
//
// Standard output: "rate <Hz>", then one line "<phoneme> <start ms> <end ms>" per phoneme
// (pauses left out), the end being the next phoneme's start or the end of the audio.
#include <CLI/CLI.hpp>
#include <espeak-ng/speak_lib.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Event {
  std::string name;
  int startMs;
};

struct Speech {
  std::vector<Event> events;  // pauses included
  std::vector<short> samples;
};

int collect(short* wav, int count, espeak_EVENT* events) {
  auto* speech = static_cast<Speech*>(events->user_data);
  if (speech == nullptr) return 0;
  if (wav != nullptr && count > 0) speech->samples.insert(speech->samples.end(), wav, wav + count);
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e)
    if (e->type == espeakEVENT_PHONEME)
      speech->events.push_back({std::string(e->id.string, strnlen(e->id.string, sizeof e->id.string)),
                                e->audio_position});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Synthetic speech with phoneme times (libespeak-ng)"};
  std::string voice = "en-us", text, output;
  int rate = 175, pitch = 50;
  app.add_option("--voice", voice);
  app.add_option("--rate", rate)->check(CLI::Range(80, 450));
  app.add_option("--pitch", pitch)->check(CLI::Range(0, 99));
  app.add_option("--text", text)->required();
  app.add_option("-o", output)->required();
  CLI11_PARSE(app, argc, argv);

  const int sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr,
                                           espeakINITIALIZE_PHONEME_EVENTS);
  if (sampleRate <= 0) {
    std::fprintf(stderr, "wwe-speak: libespeak-ng cannot start\n");
    return 1;
  }
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
    std::fprintf(stderr, "wwe-speak: no voice %s\n", voice.c_str());
    return 1;
  }
  espeak_SetParameter(espeakRATE, rate, 0);
  espeak_SetParameter(espeakPITCH, pitch, 0);
  espeak_SetSynthCallback(collect);
  Speech speech;
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                   &speech) != EE_OK) {
    std::fprintf(stderr, "wwe-speak: synthesis failed\n");
    return 1;
  }
  espeak_Synchronize();
  espeak_Terminate();

  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(output.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "wwe-speak: cannot write %s\n", output.c_str());
    return 1;
  }
  const auto written = sf_write_short(file, speech.samples.data(), static_cast<sf_count_t>(speech.samples.size()));
  sf_close(file);
  if (written != static_cast<sf_count_t>(speech.samples.size())) return 1;

  const int endMs = static_cast<int>(speech.samples.size() * 1000 / sampleRate);
  std::printf("rate %d\n", sampleRate);
  for (size_t k = 0; k < speech.events.size(); ++k) {
    const Event& e = speech.events[k];
    const int end = k + 1 < speech.events.size() ? speech.events[k + 1].startMs : endMs;
    if (e.name.empty() || e.name[0] == '_' || end <= e.startMs) continue;  // pauses
    std::printf("%s %d %d\n", e.name.c_str(), e.startMs, end);
  }
  return 0;
}
