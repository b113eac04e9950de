// wwe-speak: synthetic speech with its phoneme timing. libespeak-ng speaks a text with a voice,
// rate and pitch into a 16-bit mono WAV at its own rate, and reports when each phoneme begins;
// those times label the frames of training and test corpora.
//
//   wwe-speak --voice en-us --rate 175 --pitch 50 --text "hey quillwren" -o out.wav
//   wwe-speak --batch list.txt
//
// Standard output: "rate <Hz>", then one line "<phoneme> <start ms> <end ms>" per phoneme
// (pauses left out), the end being the next phoneme's start or the end of the audio. A batch
// list holds one utterance a line, "<voice>\t<rate>\t<pitch>\t<text>\t<output>"; each is spoken
// as the single form would speak it (one process start for many takes) and its lines follow a
// line "file <output>".
#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tools/EspeakSpeech.h"
#include "tools/FileBytes.h"
#include "tools/SpeechBatch.h"

namespace {

// `where` names the take in an error (a batch line), empty for the single form.
bool speakOne(const std::string& text, const tools::speech::Voice& voice, const std::string& output,
              const std::string& where) {
  tools::speech::Speech speech;
  std::string error;
  if (!tools::speech::speak(text, voice, &speech, &error) || !tools::speech::writeWav(output, speech, &error)) {
    std::fprintf(stderr, "wwe-speak: %s%s\n", where.c_str(), error.c_str());
    return false;
  }
  std::printf("rate %d\n", speech.rate);
  for (const tools::speech::Phoneme& p : speech.phonemes) std::printf("%s %d %d\n", p.name.c_str(), p.startMs, p.endMs);
  return true;
}

// Every line of `list` spoken; false at the first line that cannot be read or spoken.
bool speakBatch(const std::string& list) {
  try {
    tools::speech::forEachBatchTake(tools::readFile(list), list, [&](const tools::speech::BatchTake& t) {
      std::printf("file %s\n", t.output.c_str());
      if (!speakOne(t.text, t.voice, t.output, t.output + ": ")) throw std::runtime_error("");
    });
  } catch (const std::exception& e) {
    if (*e.what()) std::fprintf(stderr, "wwe-speak: %s\n", e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Synthetic speech with phoneme times (libespeak-ng)"};
  tools::speech::Voice voice;
  std::string text, output, batch;
  app.add_option("--voice", voice.name);
  app.add_option("--rate", voice.rate)->check(CLI::Range(80, 450));
  app.add_option("--pitch", voice.pitch)->check(CLI::Range(0, 99));
  auto* textOption = app.add_option("--text", text);
  auto* outputOption = app.add_option("-o", output);
  app.add_option("--batch", batch,
                 "Speak every line of this file, \"voice<TAB>rate<TAB>pitch<TAB>text<TAB>output\", in one run; "
                 "each take's lines follow \"file <output>\"")
      ->excludes(textOption)
      ->excludes(outputOption);
  CLI11_PARSE(app, argc, argv);
  if (batch.empty() && (text.empty() || output.empty())) {
    std::fprintf(stderr, "wwe-speak: --text and -o are required (or --batch)\n");
    return 1;
  }
  return (batch.empty() ? speakOne(text, voice, output, "") : speakBatch(batch)) ? 0 : 1;
}
