#pragma once
// espeak-ng speech for the wake-word benchmarks that run a whole chain, and pocketsphinx's keyword
// spotting over the same audio as their anchor.

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tools/EspeakSpeech.h"

namespace wwbench {

struct SpeechCorpus {
  std::vector<int16_t> samples;  // every sentence, 16 kHz, 300 ms of silence around each
  std::string wav;               // the same audio as one WAV file (empty on failure)
  std::string error;
};

// Each text said at each rate (words a minute, the texts in order for every rate), written as
// <temp>/<dir>/speech.wav too.
inline SpeechCorpus speakCorpus(const std::vector<std::string>& texts, const std::vector<int>& rates,
                                const std::string& dir) {
  SpeechCorpus out;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / dir;
  std::filesystem::create_directories(folder);
  tools::speech::Speech all;
  all.rate = 16000;
  for (int rate : rates) {
    for (const std::string& text : texts) {
      tools::speech::Speech raw, said;
      tools::speech::Voice voice;
      voice.rate = rate;
      if (!tools::speech::speak(text, voice, &raw, &out.error) ||
          !tools::speech::resample(raw, 16000, &said, &out.error))
        return out;
      tools::speech::pad(&said, 300);
      all.samples.insert(all.samples.end(), said.samples.begin(), said.samples.end());
    }
  }
  const std::string wav = (folder / "speech.wav").string();
  if (!tools::speech::writeWav(wav, all, &out.error)) return out;
  out.samples = std::move(all.samples);
  out.wav = wav;
  return out;
}

struct PocketsphinxRun {
  double cpuSeconds = 0;  // its own "TOTAL kws ... CPU" (features and scoring included)
  double xrt = 0;         // the same over the audio, as it prints it
  int spots = 0;          // lines of its output that match the spot pattern
};

// One run of a pocketsphinx_continuous command line (its log on standard output too).
inline PocketsphinxRun runPocketsphinx(const std::string& command, const std::regex& spot) {
  static const std::regex total(R"(TOTAL kws ([\d.]+) CPU ([\d.]+) xRT)");
  PocketsphinxRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::cmatch m;
    if (std::regex_search(line, m, total)) {
      run.cpuSeconds += std::stod(m[1].str());
      run.xrt = std::stod(m[2].str());
    }
    if (std::regex_search(line, spot)) ++run.spots;
  }
  pclose(pipe);
  return run;
}

}  // namespace wwbench
