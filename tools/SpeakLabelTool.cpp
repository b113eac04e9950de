// wwe-speak: synthetic speech with its phoneme timing. libespeak-ng speaks a text with a voice,
// rate and pitch into a 16-bit mono WAV at its own rate, and reports when each phoneme begins;
// those times label the frames of training and test corpora.
//
//   wwe-speak --voice en-us --rate 175 --pitch 50 --text "hey quillwren" -o out.wav
//
// Standard output: "rate <Hz>", then one line "<phoneme> <start ms> <end ms>" per phoneme
// (pauses left out), the end being the next phoneme's start or the end of the audio.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tools/EspeakSpeech.h"

int main(int argc, char** argv) {
  CLI::App app{"Synthetic speech with phoneme times (libespeak-ng)"};
  tools::speech::Voice voice;
  std::string text, output;
  app.add_option("--voice", voice.name);
  app.add_option("--rate", voice.rate)->check(CLI::Range(80, 450));
  app.add_option("--pitch", voice.pitch)->check(CLI::Range(0, 99));
  app.add_option("--text", text)->required();
  app.add_option("-o", output)->required();
  CLI11_PARSE(app, argc, argv);

  tools::speech::Speech speech;
  std::string error;
  if (!tools::speech::speak(text, voice, &speech, &error) || !tools::speech::writeWav(output, speech, &error)) {
    std::fprintf(stderr, "wwe-speak: %s\n", error.c_str());
    return 1;
  }
  std::printf("rate %d\n", speech.rate);
  for (const tools::speech::Phoneme& p : speech.phonemes) std::printf("%s %d %d\n", p.name.c_str(), p.startMs, p.endMs);
  return 0;
}
